/*
 * Checks the judgement that other programs hold the processors, and the counters it rests on. The
 * first test builds pairs of readings by adding a span of differences to a fixed start, so a case
 * states just what happened in between. The second feeds fixed text to the parser of /proc/stat.
 * The last takes two live readings around a busy loop and checks how they relate, since exact
 * values depend on the machine.
 */
#include "base/processor_load.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chenglan {
namespace {

// Two readings of a two-processor machine, two seconds apart (4 processor-seconds of capacity), from the
// differences given: machine busy, this process busy, this process's threads waiting.
struct Span {
    double busy, own, waiting;
};
ProcessorReading reading_at(double at) {
    // The totals are arbitrary and far from zero, as on a machine long running: a verdict drawn
    // from them instead of from the differences would fail some cases.
    ProcessorReading r;
    r.at = at;
    r.machine_busy = 1000.0;
    r.machine_all = 5000.0;
    r.own_busy = 30.0;
    r.own_waiting = 70.0;
    return r;
}
ProcessorReading after(const ProcessorReading& from, double seconds, double capacity, const Span& span) {
    ProcessorReading r = from;
    r.at += seconds;
    r.machine_all += capacity;
    r.machine_busy += span.busy;
    r.own_busy += span.own;
    r.own_waiting += span.waiting;
    return r;
}

TEST(OthersHoldTheProcessors, SaidOnlyWhenOthersTakeTheCoresTheRunWaitsFor) {
    struct Case {
        const char* what;
        // Seconds the run has stood still: with the same span, 4.9 is too short and 6.0 is long
        // enough.
        double stalled;
        double seconds;  // between the readings
        double capacity; // processor-seconds in that time
        Span span;
        bool expected;
    };
    const ProcessorReading from = reading_at(100.0);
    for (const Case& c : std::vector<Case>{
             {"two busy programs take both cores; the workers wait", 6.0, 2.0, 4.0, {4.0, 0.1, 3.5}, true},
             {"the workers still get a share, others hold half", 9.0, 2.0, 4.0, {4.0, 2.0, 2.0}, true},
             {"the same, but not standing still long enough", 4.9, 2.0, 4.0, {4.0, 0.1, 3.5}, false},
             {"a large item on a quiet machine", 30.0, 2.0, 4.0, {2.1, 2.0, 0.0}, false},
             {"sixteen workers on two cores, nothing else running", 8.0, 2.0, 4.0, {4.0, 3.95, 28.0}, false},
             {"others busy on cores the one running item does not need",
              8.0,
              2.0,
              16.0,
              {16.0, 2.0, 0.1},
              false},
             {"the run waits on a slow disk", 20.0, 2.0, 4.0, {0.2, 0.05, 0.0}, false},
             {"others busy, the workers waiting little", 8.0, 2.0, 4.0, {3.8, 1.0, 0.5}, false},
             {"readings too close together", 8.0, 0.2, 0.4, {0.4, 0.0, 0.4}, false},
             {"a thread ended and took its waiting time along", 8.0, 2.0, 4.0, {4.0, 0.1, -5.0}, false},
             {"the machine's counters did not move", 8.0, 2.0, 0.0, {0.0, 0.0, 2.0}, false},
         }) {
        // Busy less own is what others used: 4.0 - 2.0 = 2.0 of 4 is enough, while 4.0 - 3.95 =
        // 0.05 is not, even with 28 seconds of waiting.
        EXPECT_EQ(others_hold_the_processors(c.stalled, from, after(from, c.seconds, c.capacity, c.span)),
                  c.expected)
            << c.what;
    }
}

TEST(ParseMachineTimes, BusyAndAllFromTheFirstLineOfProcStat) {
    // user nice system idle iowait irq softirq steal guest guest_nice: waiting for a disk is idle, guest
    // time is inside user time already, time taken by the host is busy.
    std::optional<MachineTimes> times =
        parse_machine_times("cpu  100 20 30 400 50 6 7 8 90 10\ncpu0 50 10 15 200 25 3 3 4 45 5\n", 100);
    ASSERT_TRUE(times.has_value());
    // Busy is 100+20+30+6+7+8 = 171 ticks, 1.71 s at 100 ticks a second; idle 400 and iowait 50
    // bring all to 621. Adding the guest fields would count 90 and 10 twice.
    EXPECT_DOUBLE_EQ(times->busy, 1.71);
    EXPECT_DOUBLE_EQ(times->all, 6.21);
    // An older kernel's line without the guest fields.
    ASSERT_TRUE(parse_machine_times("cpu  100 20 30 400 50 6 7 8", 100).has_value());
    for (const char* bad : {"", "cpu0 100 20 30 400 50 6 7 8 90 10", "cpu  100 20 30", "intr 5 6 7",
                            "cpu  100 20 x 400 50 6 7 8"}) {
        EXPECT_FALSE(parse_machine_times(bad, 100).has_value()) << bad;
    }
    // The ticks per second are a divisor, so zero must give no value.
    EXPECT_FALSE(parse_machine_times("cpu  100 20 30 400 50 6 7 8", 0).has_value());
}

TEST(ReadProcessorLoad, ReadsThisMachineAndThisProcess) {
    std::optional<ProcessorReading> first = read_processor_load();
    ASSERT_TRUE(first.has_value()) << "/proc without per-thread scheduler statistics";
    // volatile keeps the compiler from dropping the loop, which has to use processor time for
    // own_busy to grow.
    volatile double sink = 0.0;
    for (int i = 0; i < 2'000'000; ++i) {
        sink = sink + i;
    }
    std::optional<ProcessorReading> second = read_processor_load();
    ASSERT_TRUE(second.has_value());
    EXPECT_GT(first->machine_all, 0.0);
    EXPECT_LE(first->machine_busy, first->machine_all);
    EXPECT_GT(second->own_busy, first->own_busy);
    // Equal is allowed: with a processor free, no thread has to queue between the readings.
    EXPECT_GE(second->own_waiting, first->own_waiting);
    EXPECT_GE(second->machine_all, first->machine_all);
    EXPECT_GT(second->at, first->at);
}

} // namespace
} // namespace chenglan
