// Whether other programs hold the processors while a run stands still: readings of the whole machine and
// of this process, and the rule that turns two of them into "other programs are in the way".
#pragma once

#include <optional>
#include <string_view>

namespace chenglan {

// Running sums up to one moment, as the system counts them; only the differences between two readings
// mean anything. Processor times are in processor-seconds summed over every processor.
struct ProcessorReading {
    double at = 0.0;           // seconds on a steady clock
    double machine_busy = 0.0; // every program's work, this process's included (and time taken by a host)
    double machine_all = 0.0;  // busy and idle time together: the machine's capacity
    double own_busy = 0.0;     // this process's work
    double own_waiting = 0.0;  // time this process's threads were ready to run but had no processor
};

// This moment's reading; nullopt where the system does not tell all of it (a /proc without
// scheduler statistics). A run then never says that others are in the way.
std::optional<ProcessorReading> read_processor_load();

// The machine's totals from the first line of /proc/stat, in seconds: {busy, all}; nullopt for a text
// that is not such a line. Waiting for a disk counts as idle: a run that waits on its files is not held
// up by other programs.
struct MachineTimes {
    double busy = 0.0;
    double all = 0.0;
};
std::optional<MachineTimes> parse_machine_times(std::string_view proc_stat, long ticks_per_second);

// How long a run must stand still before it says why.
inline constexpr double STALL_SECONDS = 5.0;

// True when a run that has finished no item for `stalled_seconds` is held up by other programs, judged
// over the time from `from` to `to`: the run has stood still for STALL_SECONDS, other programs kept at
// least half the machine busy, and this process's threads were kept waiting for a processor (on average
// at least half a thread at any moment). A large item on a quiet machine, a run waiting on a slow disk and
// other programs busy on processors the run does not need are none of this.
bool others_hold_the_processors(double stalled_seconds, const ProcessorReading& from,
                                const ProcessorReading& to);

} // namespace chenglan
