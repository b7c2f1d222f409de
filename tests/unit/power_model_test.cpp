// The simulated device's runtime power management on scripted timelines, in ms.
#include "power_model.h"

#include <gtest/gtest.h>

namespace {

using namespace simulated_device;

// The transitions as "MS WHAT" in order.
std::vector<std::string> story(const Device& device)
{
    std::vector<std::string> lines;
    for (const Transition& transition : device.transitions)
        lines.push_back(std::to_string(transition.ms) + " " + transition.what);
    return lines;
}

// With a delay of 1000 ms and a transition of 50 ms, an untouched device is active up to 1000,
// suspending until 1050 and suspended after that. The stops at 999, 1020 and 5000 land in one span
// each.
TEST(PowerModel, SuspendsOnlyOnceNothingHeldItForTheDelay)
{
    Device device = makeDevice(Kind::Discrete);
    advance(device, 999);
    EXPECT_EQ(device.status, Status::Active);
    advance(device, 1020);
    EXPECT_EQ(device.status, Status::Suspending);
    advance(device, 5000);
    EXPECT_EQ(device.status, Status::Suspended);
    EXPECT_EQ(story(device), (std::vector<std::string>{"1000 suspending", "1050 suspended"}));
    // Suspending counts as active, as the PM core accounts it.
    EXPECT_EQ(device.activeMs, 1050);
    EXPECT_EQ(device.suspendedMs, 3950);
}

TEST(PowerModel, ReadWhileSuspendedIsCountedResumesAndRestartsTheDelay)
{
    Device device = makeDevice(Kind::Discrete);
    // No advance comes first: xeAccess itself carries the device from 0 to 2000, through the
    // suspend at 1000, before it judges the read.
    xeAccess(device, 2000, "temp2_input");
    EXPECT_EQ(device.status, Status::Resuming);
    advance(device, 4000);
    // The delay runs from the end of the resume and not from the read: 2000 + 50 = 2050 active,
    // 2050 + 1000 = 3050 suspending. The read is logged before the resume it causes.
    EXPECT_EQ(story(device),
              (std::vector<std::string>{"1000 suspending", "1050 suspended",
                                        "2000 read temp2_input", "2000 resuming", "2050 active",
                                        "3050 suspending", "3100 suspended"}));
    EXPECT_EQ(device.xeAccesses, 1u);
    EXPECT_EQ(device.xeAccessesWhileSuspended, 1u);
    EXPECT_EQ(device.resumes, 1u);
}

// A client's fdinfo wakes the device as an xe file does, and is counted apart as well.
TEST(PowerModel, FdinfoReadIsAnXeAccessCountedApart)
{
    Device device = makeDevice(Kind::Discrete);
    // The read at 500 finds the device active, so it moves the suspend from 1000 to 1500 and
    // leaves the suspended counts alone. The one at 2000 finds it suspended and adds to them.
    fdinfoAccess(device, 500, "5");
    fdinfoAccess(device, 2000, "5");
    advance(device, 2100);
    EXPECT_EQ(story(device),
              (std::vector<std::string>{"500 read fdinfo 5", "1500 suspending", "1550 suspended",
                                        "2000 read fdinfo 5", "2000 resuming", "2050 active"}));
    EXPECT_EQ(device.fdinfoAccesses, 2u);
    EXPECT_EQ(device.fdinfoAccessesWhileSuspended, 1u);
    EXPECT_EQ(device.xeAccesses, 2u);
    EXPECT_EQ(device.xeAccessesWhileSuspended, 1u);
}

TEST(PowerModel, ReadWhileActiveRestartsTheDelayAndIsNotCounted)
{
    Device device = makeDevice(Kind::Discrete);
    // The read at 900 moves the suspend to 1900, then the one at 1800 moves it to 2800. At 2799
    // the delay is one ms short, and at exactly 2800 it has run out.
    xeAccess(device, 900, "idle_residency_ms");
    xeAccess(device, 1800, "idle_residency_ms");
    advance(device, 2799);
    EXPECT_EQ(device.status, Status::Active);
    advance(device, 2800);
    EXPECT_EQ(device.status, Status::Suspending);
    EXPECT_EQ(device.xeAccessesWhileSuspended, 0u);
}

// The PM core lets a suspend finish before it resumes; every status but active counts.
TEST(PowerModel, ReadWhileSuspendingWaitsForTheSuspendThenResumes)
{
    Device device = makeDevice(Kind::Discrete);
    // 1010 falls within the suspend from 1000 to 1050, so the resume waits 40 ms and the device is
    // active at 1100, not at 1060.
    xeAccess(device, 1010, "energy1_input");
    advance(device, 1200);
    EXPECT_EQ(story(device),
              (std::vector<std::string>{"1000 suspending", "1010 read energy1_input",
                                        "1050 suspended", "1050 resuming", "1100 active"}));
    EXPECT_EQ(device.xeAccessesWhileSuspended, 1u);
    xeAccess(device, 1200, "energy1_input");
    EXPECT_EQ(device.xeAccessesWhileSuspended, 1u);
}

TEST(PowerModel, OpenCounterKeepsTheDeviceAwakeAndItsGtOutOfC6UntilClosed)
{
    Device device = makeDevice(Kind::Discrete, true);
    // Three counters are open, with two forcewakes on GT 0 and none on GT 1. The open count keeps
    // the device from suspending, while the forcewakes keep a GT out of C6.
    setCounters(device, 0, 3, {2, 0});
    advance(device, 600'000);
    EXPECT_EQ(device.status, Status::Active);
    EXPECT_EQ(device.suspends, 0u);
    EXPECT_EQ(device.gts[0].residencyMs, 0);
    EXPECT_STREQ(idleStatusText(device, device.gts[0]), "gt-c0");
    // The media GT holds no forcewake, so it rests while the device is awake.
    EXPECT_EQ(device.gts[1].residencyMs, 600'000);
    EXPECT_STREQ(idleStatusText(device, device.gts[1]), "gt-c6");
    // Closing starts the delay: suspending at 601'000, suspended at 601'050. GT 0 gains 1000 ms
    // and not 1050, because residency stops growing as the suspend begins.
    setCounters(device, 600'000, 0, {0, 0});
    advance(device, 602'000);
    EXPECT_EQ(device.status, Status::Suspended);
    EXPECT_EQ(device.gts[0].residencyMs, 1000);
}

TEST(PowerModel, CounterOpenedWhileSuspendedResumesTheDevice)
{
    Device device = makeDevice(Kind::Discrete);
    advance(device, 5000);
    // Opening a counter resumes the device without a read. It is active at 5050 and stays so past
    // 6050, since the open counter holds off the suspend.
    setCounters(device, 5000, 1, {0});
    advance(device, 9000);
    EXPECT_EQ(device.status, Status::Active);
    EXPECT_EQ(device.resumes, 1u);
    // A counter that holds no forcewake, such as one of another GT, lets GT 0 rest.
    EXPECT_EQ(device.gts[0].residencyMs, 1000 + 3950);
}

TEST(PowerModel, IntegratedNeverSuspendsButItsGtsRest)
{
    Device device = makeDevice(Kind::Integrated, true);
    advance(device, 600'000);
    EXPECT_EQ(device.status, Status::Active);
    EXPECT_EQ(device.suspends, 0u);
    EXPECT_EQ(device.gts[0].residencyMs, 600'000);
    EXPECT_EQ(device.idleAsleepOrRestingMs, 600'000);
    // From here GT 0 is held out of C6. idleAsleepOrRestingMs stands still although GT 1 holds no
    // forcewake, so one GT kept awake is enough to stop it. idleMs still grows, since an open
    // counter is not work.
    setCounters(device, 600'000, 1, {1, 0});
    advance(device, 660'000);
    EXPECT_EQ(device.gts[0].residencyMs, 600'000);
    EXPECT_EQ(device.idleAsleepOrRestingMs, 600'000);
    EXPECT_EQ(device.idleMs, 660'000);
}

TEST(PowerModel, WorkloadHoldsTheDeviceAndItsGtRestsLittle)
{
    Device device = makeDevice(Kind::Discrete, true);
    setWorkload(device, 0, {0});
    advance(device, 30'000);
    EXPECT_EQ(device.status, Status::Active);
    EXPECT_DOUBLE_EQ(device.gts[0].residencyMs, 30'000 * workingRestShare);
    EXPECT_EQ(device.gts[1].residencyMs, 30'000);
    EXPECT_EQ(device.idleMs, 0);
    // An empty list ends the work and starts both the idle time and the delay. Of the 10'000 idle
    // ms, 1000 pass in the delay and 50 in the suspend, which leaves 8950 suspended.
    setWorkload(device, 30'000, {});
    advance(device, 40'000);
    EXPECT_EQ(device.status, Status::Suspended);
    EXPECT_EQ(device.idleMs, 10'000);
    EXPECT_EQ(device.idleSuspendedMs, 10'000 - 1050);
}

TEST(PowerModel, ResidencyStandsStillWhileSuspendedAndGoesBackWhenTheDriverReloads)
{
    Device device = makeDevice(Kind::Discrete);
    advance(device, 10'000);
    EXPECT_EQ(device.gts[0].residencyMs, 1000);
    // Residency stopped at 1000 when the suspend began. The read has the device active again at
    // 10'050, and the 500 ms up to 10'550 bring it to 1500.
    xeAccess(device, 10'000, "idle_residency_ms");
    advance(device, 10'550);
    EXPECT_EQ(device.gts[0].residencyMs, 1500);
    reloadDriver(device, 10'550);
    EXPECT_EQ(device.gts[0].residencyMs, 0);
    advance(device, 10'600);
    EXPECT_EQ(device.gts[0].residencyMs, 50);
}

TEST(PowerModel, NamesAsTheDriverGivesThem)
{
    const Device device = makeDevice(Kind::Discrete, true);
    EXPECT_EQ(gtName(device.gts[0]), "gt0-rc");
    EXPECT_EQ(gtName(device.gts[1]), "gt1-mc");
    EXPECT_STREQ(statusText(Status::Suspending), "suspending");
    EXPECT_STREQ(statusText(Status::Resuming), "resuming");
}

struct HeldCase {
    std::string name;
    std::vector<std::string> published;
    bool frequencyForcewake;
    int open;
    std::vector<int> forcewake;
};

class HeldTest : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldTest, AddsWhatEachProcessHolds)
{
    // One Held gathers the texts of all processes, so addHeld has to add to what is there. Its
    // last argument is the number of GTs, and even an empty text must give that many zeros.
    Held held;
    for (const std::string& text : GetParam().published)
        addHeld(held, text, GetParam().frequencyForcewake, 2);
    EXPECT_EQ(held.open, GetParam().open);
    EXPECT_EQ(held.forcewakePerGt, GetParam().forcewake);
}

// In EnginesAndFrequency GT 0 gets 2 from its engine line and 1 from the frequency line, which
// makes 3. Without frequency forcewake that line adds nothing and GT 0 stays at 2. The open count
// comes from the open lines, so a line for GT 7 is dropped while its process still counts 1.
INSTANTIATE_TEST_SUITE_P(
    Published, HeldTest,
    ::testing::Values(HeldCase{"Nothing", {""}, true, 0, {0, 0}},
                      HeldCase{"EnginesAndFrequency",
                               {"open 5\nengine 0 2\nengine 1 2\nfrequency 0 1\n"},
                               true,
                               5,
                               {3, 2}},
                      HeldCase{"FrequencyWithoutForcewake",
                               {"open 3\nengine 0 2\nfrequency 0 1\n"},
                               false,
                               3,
                               {2, 0}},
                      HeldCase{"TwoProcesses",
                               {"open 1\nfrequency 0 1\n", "open 2\nengine 1 2\n"},
                               true,
                               3,
                               {1, 2}},
                      HeldCase{"GtOutOfRangeIgnored", {"open 1\nengine 7 1\n"}, true, 1, {0, 0}}));

TEST(Timeline, ReadsEveryLine)
{
    std::string error;
    const auto timeline = parseTimeline("kind integrated # a laptop\nmedia-gt\n"
                                        "autosuspend-delay 500\ntransition 20ms\n"
                                        "frequency-forcewake no\nidle 60s\nwork 30s 0 1\n"
                                        "reload\nidle 1500\nidle until /tmp/go\n",
                                        error);
    ASSERT_TRUE(timeline) << error;
    EXPECT_EQ(timeline->kind, Kind::Integrated);
    EXPECT_TRUE(timeline->media);
    EXPECT_FALSE(timeline->frequencyForcewake);
    EXPECT_EQ(timeline->autosuspendDelayMs, 500);
    EXPECT_EQ(timeline->transitionMs, 20);
    // The settings lines add no phase, so five remain: idle, work, reload, idle and idle until. A
    // duration without a unit is in ms: 1500 stays 1500 while 60s becomes 60'000.
    ASSERT_EQ(timeline->phases.size(), 5u);
    EXPECT_EQ(timeline->phases[0].ms, 60'000);
    EXPECT_TRUE(timeline->phases[1].work);
    EXPECT_EQ(timeline->phases[1].gts, (std::vector<int>{0, 1}));
    EXPECT_TRUE(timeline->phases[2].reload);
    EXPECT_EQ(timeline->phases[3].ms, 1500);
    EXPECT_EQ(timeline->phases[4].until, "/tmp/go");
    EXPECT_FALSE(timeline->phases[4].work);
}

class BadTimelineTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BadTimelineTest, IsRefusedWithTheLine)
{
    std::string error;
    EXPECT_FALSE(parseTimeline("idle 1s\n" + GetParam() + "\n", error));
    EXPECT_EQ(error, "line 2: " + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lines, BadTimelineTest,
                         ::testing::Values("kind laptop", "idle", "idle 5x", "idle 1s 0", "work 1s",
                                           "work 1s 2", "reload now", "sleep 1s",
                                           "frequency-forcewake maybe", "transition", "idle until",
                                           "idle until /tmp/go now"));

} // namespace
