/*
 * Models a device's runtime power management as a state machine on a millisecond clock that moves
 * only when a caller passes in a time. Each event function first calls advance, which charges the
 * elapsed time to the old state, and only then changes the device, so calls must come in time
 * order. Usage above zero holds the device awake; at zero it suspends once the autosuspend delay
 * since lastBusy has run out. Transitions and events go to one log, and summary prints the totals.
 * parseTimeline and addHeld turn text into the phases and counter holds of a run.
 */
#include "power_model.h"

#include <algorithm>
#include <sstream>

namespace simulated_device {
namespace {

void record(Device& device, const std::string& what)
{
    device.transitions.push_back({device.now, what});
}

void beginSuspend(Device& device)
{
    device.status = Status::Suspending;
    device.transitionEnds = device.now + device.transitionMs;
    ++device.suspends;
    record(device, "suspending");
}

void beginResume(Device& device)
{
    device.status = Status::Resuming;
    device.transitionEnds = device.now + device.transitionMs;
    ++device.resumes;
    record(device, "resuming");
}

// A reference taken now: a suspended device resumes; one still suspending finishes first,
// as the PM core waits for the callback before it resumes.
void wake(Device& device)
{
    if (device.status == Status::Suspended)
        beginResume(device);
    else if (device.status == Status::Suspending)
        device.resumePending = true;
}

// Applies every transition due at the current time.
void settle(Device& device)
{
    // One transition can make the next due at the same instant, as when transitionMs is 0, so the
    // checks repeat until nothing changes.
    for (bool changed = true; changed;) {
        changed = false;
        if (device.status == Status::Suspending && device.now >= device.transitionEnds) {
            device.status = Status::Suspended;
            record(device, "suspended");
            // A read gives its reference back at once and leaves the usage count as it was, so
            // only resumePending remembers that it came during the suspend.
            if (device.resumePending || usageCount(device) > 0)
                beginResume(device);
            device.resumePending = false;
            changed = true;
        } else if (device.status == Status::Resuming && device.now >= device.transitionEnds) {
            device.status = Status::Active;
            // The delay starts afresh on waking. With the old lastBusy, already a full delay in
            // the past, a device woken by a read would suspend again in this same loop.
            device.lastBusy = device.now;
            record(device, "active");
            changed = true;
        } else if (device.status == Status::Active && usageCount(device) == 0 &&
                   device.now >= device.lastBusy + device.autosuspendDelayMs) {
            beginSuspend(device);
            changed = true;
        }
    }
}

// The time from now to the next transition, or to the target when none comes first.
std::int64_t nextStop(const Device& device, std::int64_t target)
{
    // The stops and the result are absolute times on the device's clock. A device in use has no
    // autosuspend deadline, so once active it runs straight to the target.
    std::int64_t next = target;
    if (device.status == Status::Suspending || device.status == Status::Resuming)
        next = std::min(next, device.transitionEnds);
    if (device.status == Status::Active && usageCount(device) == 0)
        next = std::min(next, device.lastBusy + device.autosuspendDelayMs);
    return std::max(next, device.now);
}

void accumulate(Device& device, std::int64_t ms)
{
    // Time in Suspending or Resuming goes to activeMs. No GT rests then, so without a workload it
    // adds to idleMs but not to idleAsleepOrRestingMs.
    const bool suspended = device.status == Status::Suspended;
    (suspended ? device.suspendedMs : device.activeMs) += ms;
    bool allResting = device.status == Status::Active;
    for (std::size_t i = 0; i < device.gts.size(); ++i) {
        Gt& gt = device.gts[i];
        const bool rests = resting(device, gt);
        allResting = allResting && rests;
        // Residency and rest differ: a working GT gains workingRestShare of the time as residency
        // but never counts as resting, and a held forcewake stops both.
        if (device.status == Status::Active && gt.forcewake == 0)
            gt.residencyMs += static_cast<double>(ms) * (gt.working ? workingRestShare : 1.0);
        if (!device.workload && rests)
            device.idleRestMs[i] += static_cast<double>(ms);
    }
    if (device.workload)
        return;
    device.idleMs += ms;
    if (suspended)
        device.idleSuspendedMs += ms;
    if (suspended || allResting)
        device.idleAsleepOrRestingMs += ms;
}

std::optional<std::int64_t> duration(const std::string& word)
{
    // "3s" gives 3000, while "250ms" and a bare "250" both give 250. "ms" ends in s as well, so it
    // has to be ruled out here; a unit without digits is refused.
    const bool seconds = word.ends_with("s") && !word.ends_with("ms");
    const std::string digits = word.substr(0, word.size() - (seconds                ? 1
                                                             : word.ends_with("ms") ? 2
                                                                                    : 0));
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
    const std::int64_t value = std::stoll(digits);
    return seconds ? value * 1000 : value;
}

} // namespace

const char* statusText(Status status)
{
    switch (status) {
    case Status::Active:
        return "active";
    case Status::Suspending:
        return "suspending";
    case Status::Suspended:
        return "suspended";
    case Status::Resuming:
        return "resuming";
    }
    return "active";
}

Device makeDevice(Kind kind, bool media)
{
    Device device;
    device.kind = kind;
    device.gts.push_back(Gt{0, false});
    if (media)
        device.gts.push_back(Gt{1, true});
    device.idleRestMs.assign(device.gts.size(), 0);
    return device;
}

int usageCount(const Device& device)
{
    // The term for Integrated keeps the count above 0, so such a device never autosuspends.
    return device.counters + (device.workload ? 1 : 0) + (device.kind == Kind::Integrated ? 1 : 0);
}

void advance(Device& device, std::int64_t nowMs)
{
    settle(device);
    while (device.now < nowMs) {
        // Stopping at each transition charges time to the right state. For an active, unused
        // device with lastBusy 0, a delay of 100 and a transition of 20, going from 0 to 150 stops
        // at 100 and 120: activeMs gains 120 and suspendedMs 30.
        const std::int64_t next = nextStop(device, nowMs);
        accumulate(device, next - device.now);
        device.now = next;
        settle(device);
    }
}

void xeAccess(Device& device, std::int64_t nowMs, const std::string& name)
{
    advance(device, nowMs);
    ++device.xeAccesses;
    // Suspending and Resuming count here too, as the access did not find the device awake.
    if (device.status != Status::Active)
        ++device.xeAccessesWhileSuspended;
    record(device, "read " + name);
    wake(device);
    // The reference goes back at once, and the put marks the device busy.
    if (device.status == Status::Active)
        device.lastBusy = device.now;
}

void fdinfoAccess(Device& device, std::int64_t nowMs, const std::string& name)
{
    // The status tested below has to be that of nowMs. xeAccess then finds the clock already there
    // and counts the same access among the xe ones.
    advance(device, nowMs);
    ++device.fdinfoAccesses;
    if (device.status != Status::Active)
        ++device.fdinfoAccessesWhileSuspended;
    xeAccess(device, nowMs, "fdinfo " + name);
}

void setCounters(Device& device, std::int64_t nowMs, int open,
                 const std::vector<int>& forcewakePerGt)
{
    advance(device, nowMs);
    // Only a fall from in use to unused restarts the autosuspend delay: going from 2 counters to 0
    // can move lastBusy, while a repeated 0 does not put off the suspend.
    const int before = usageCount(device);
    if (open != device.counters)
        record(device, "counters " + std::to_string(open));
    device.counters = open;
    for (std::size_t i = 0; i < device.gts.size(); ++i)
        device.gts[i].forcewake = i < forcewakePerGt.size() ? forcewakePerGt[i] : 0;
    if (usageCount(device) > 0)
        wake(device);
    else if (before > 0)
        device.lastBusy = device.now;
}

void setWorkload(Device& device, std::int64_t nowMs, const std::vector<int>& gtIds)
{
    advance(device, nowMs);
    const int before = usageCount(device);
    device.workload = !gtIds.empty();
    std::string what = device.workload ? "work" : "idle";
    for (Gt& gt : device.gts) {
        gt.working = std::find(gtIds.begin(), gtIds.end(), gt.id) != gtIds.end();
        if (gt.working)
            what += " gt" + std::to_string(gt.id);
    }
    record(device, what);
    if (usageCount(device) > 0)
        wake(device);
    else if (before > 0)
        device.lastBusy = device.now;
}

void reloadDriver(Device& device, std::int64_t nowMs)
{
    advance(device, nowMs);
    // Residency starts again from zero, including the time advance has just charged; the power
    // state, the holds and the other totals stay.
    for (Gt& gt : device.gts)
        gt.residencyMs = 0;
    record(device, "reload");
}

bool resting(const Device& device, const Gt& gt)
{
    return device.status == Status::Active && gt.forcewake == 0 && !gt.working;
}

const char* idleStatusText(const Device& device, const Gt& gt)
{
    return resting(device, gt) ? "gt-c6" : "gt-c0";
}

std::string gtName(const Gt& gt)
{
    return "gt" + std::to_string(gt.id) + (gt.media ? "-mc" : "-rc");
}

std::optional<Timeline> parseTimeline(const std::string& text, std::string& error)
{
    Timeline timeline;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // The comment goes before the words are split, so a line of comment alone is skipped, yet
        // still counted for the error text.
        if (const auto comment = line.find('#'); comment != std::string::npos)
            line.resize(comment);
        std::istringstream words(line);
        std::string command, argument;
        if (!(words >> command))
            continue;
        const bool hasArgument = static_cast<bool>(words >> argument);
        const auto fail = [&]() -> std::optional<Timeline> {
            error = "line " + std::to_string(number) + ": " + line;
            return std::nullopt;
        };
        if (command == "media-gt" && !hasArgument) {
            timeline.media = true;
        } else if (command == "reload" && !hasArgument) {
            timeline.phases.push_back(Phase{false, true, 0, {}, {}});
        } else if (command == "kind" && (argument == "discrete" || argument == "integrated")) {
            timeline.kind = argument == "discrete" ? Kind::Discrete : Kind::Integrated;
        } else if (command == "frequency-forcewake" && (argument == "yes" || argument == "no")) {
            timeline.frequencyForcewake = argument == "yes";
        } else if ((command == "autosuspend-delay" || command == "transition") && hasArgument &&
                   duration(argument)) {
            (command == "transition" ? timeline.transitionMs : timeline.autosuspendDelayMs) =
                *duration(argument);
        } else if (command == "idle" && argument == "until") {
            Phase phase;
            if (!(words >> phase.until))
                return fail();
            timeline.phases.push_back(phase);
        } else if ((command == "idle" || command == "work") && hasArgument && duration(argument)) {
            Phase phase{command == "work", false, *duration(argument), {}, {}};
            for (std::string gt; words >> gt;) {
                if (gt != "0" && gt != "1")
                    return fail();
                phase.gts.push_back(gt == "1" ? 1 : 0);
            }
            // Work needs at least one GT and idle takes none: "work 3s" compares true with true
            // and "idle 3s 0" false with false, and both are refused.
            if (phase.work == phase.gts.empty())
                return fail();
            timeline.phases.push_back(phase);
            continue;
        } else {
            return fail();
        }
        // Catches a word too many, as in "kind discrete extra"; the GT loop above reads to the end
        // of its line itself.
        if (words >> argument)
            return fail();
    }
    return timeline;
}

void addHeld(Held& held, const std::string& published, bool frequencyForcewake, int gtCount)
{
    // Calls for several texts add up in held: resizing to the same gtCount keeps the earlier sums,
    // and even an empty text leaves an entry for each GT.
    held.forcewakePerGt.resize(static_cast<std::size_t>(gtCount), 0);
    std::istringstream lines(published);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        int first = 0, second = 0;
        if (!(words >> kind >> first))
            continue;
        // With one GT, "open 2" adds 2 to open and "engine 0 1" adds 1 to GT 0, while "engine 1 1"
        // is out of range and ignored.
        if (kind == "open") {
            held.open += first;
        } else if ((kind == "engine" || (kind == "frequency" && frequencyForcewake)) &&
                   words >> second && first >= 0 && first < gtCount) {
            held.forcewakePerGt[static_cast<std::size_t>(first)] += second;
        }
    }
}

std::string summary(const Device& device, std::int64_t workStartedMs)
{
    std::ostringstream out;
    out << "kind " << (device.kind == Kind::Discrete ? "discrete" : "integrated") << "\n"
        << "idle_ms " << device.idleMs << "\n"
        << "idle_suspended_ms " << device.idleSuspendedMs << "\n"
        << "idle_asleep_or_resting_ms " << device.idleAsleepOrRestingMs << "\n";
    // The cast cuts rest time to whole milliseconds, and gtName gives keys such as
    // idle_gt0-rc_rest_ms.
    for (std::size_t i = 0; i < device.gts.size(); ++i)
        out << "idle_" << gtName(device.gts[i]) << "_rest_ms "
            << static_cast<std::int64_t>(device.idleRestMs[i]) << "\n";
    out << "work_started_ms " << workStartedMs << "\n"
        << "xe_accesses " << device.xeAccesses << "\n"
        << "xe_accesses_while_suspended " << device.xeAccessesWhileSuspended << "\n"
        << "fdinfo_accesses " << device.fdinfoAccesses << "\n"
        << "fdinfo_accesses_while_suspended " << device.fdinfoAccessesWhileSuspended << "\n"
        << "suspends " << device.suspends << "\n"
        << "resumes " << device.resumes << "\n"
        << "runtime_suspended_time " << device.suspendedMs << "\n"
        << "runtime_active_time " << device.activeMs << "\n";
    return out.str();
}

} // namespace simulated_device
