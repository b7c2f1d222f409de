// Any two group records over a group of any shape: the decode stays inside each record and
// the report line keeps its format, whatever the counters and times say.
#include "counter_group.h"
#include "fuzz_check.h"
#include "group_read.h"
#include "report.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <regex>
#include <string>

namespace {

// A record has 0 to 24 words, so it may be empty or break off within a pair. Its leading count is
// any 64-bit number and may claim far more pairs than follow.
std::vector<std::uint64_t> recordFrom(FuzzedDataProvider& input)
{
    // Small ids so that records often name the group's counters.
    std::vector<std::uint64_t> record(input.ConsumeIntegralInRange<std::size_t>(0, 24));
    // Odd positions from 3 on are ids from 0 to 15, the range the opened counters draw from;
    // position 1 is the time and stays unrestricted.
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = i % 2 == 1 && i > 1 ? input.ConsumeIntegralInRange<std::uint64_t>(0, 15)
                                        : input.ConsumeIntegral<std::uint64_t>();
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::vector<EngineInfo> engines;
    std::vector<OpenedCounter> opened;
    // Ids are drawn independently, so two counters may share one; indexCounterGroup then keeps the
    // first.
    if (input.ConsumeBool())
        opened.push_back({frequencyConfig, input.ConsumeIntegralInRange<std::uint64_t>(0, 15)});
    for (int engineClass = 0; engineClass < engineClassCount; ++engineClass) {
        for (int instance = 0; instance < 2; ++instance) {
            if (!input.ConsumeBool())
                continue;
            const EngineInfo engine{engineClass, instance, 0,
                                    makeConfig(ActiveTicks, engineClass, instance, 0),
                                    makeConfig(TotalTicks, engineClass, instance, 0)};
            engines.push_back(engine);
            // Each of the two counters may be missing on its own, which covers engines that have
            // only active or only total ticks and so get no pair in the group.
            for (const std::uint64_t config : {engine.activeConfig, engine.totalConfig})
                if (input.ConsumeBool())
                    opened.push_back({config, input.ConsumeIntegralInRange<std::uint64_t>(0, 15)});
        }
    }
    // The 3 is merely stored as the leader's descriptor; indexCounterGroup opens and reads
    // nothing.
    const CounterGroup group = indexCounterGroup(3, opened, engines);

    Sample previous = makeSample(group);
    Sample current = makeSample(group);
    const auto firstRecord = recordFrom(input);
    const auto secondRecord = recordFrom(input);
    decodeGroupRecord(firstRecord, group.idToConfig, previous);
    decodeGroupRecord(secondRecord, group.idToConfig, current);
    // Either answer is acceptable here; the call is made only to run the check on arbitrary
    // records.
    static_cast<void>(pmuMayBeGone(secondRecord, group, current, previous));
    const ReportLine line = formatReport(current, previous, group);

    // Static, so the pattern is compiled once and not for every input. Each field may be absent,
    // but the order is fixed and the newline required: a lone newline matches, Video before Render
    // does not.
    static const std::regex format(R"((\|Frequency\|\d+)?(\|Render\|\d+)?(\|Video\|\d+)?\n)");
    const std::string text(line.view());
    FUZZ_CHECK(std::regex_match(text, format));
    return 0;
}
