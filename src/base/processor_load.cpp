#include "base/processor_load.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace chenglan {

namespace {

// Below these a reading says nothing: a tick of the system's clock is 10 ms per processor.
constexpr double SHORTEST_SPAN = 0.5;
// Other programs' share of the machine, and this process's waiting threads on average, that count as
// "held up".
constexpr double OTHERS_SHARE = 0.5;
constexpr double WAITING_THREADS = 0.5;

// The sum of the second field of every thread's schedstat ("run time, wait time, slices" in ns).
std::optional<double> own_waiting_seconds() {
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/self/task", ec);
    if (ec) {
        return std::nullopt;
    }
    double waited = 0.0;
    bool any = false;
    for (const auto& entry : tasks) {
        std::ifstream in(entry.path() / "schedstat");
        unsigned long long ran = 0;
        unsigned long long wait = 0;
        if (in >> ran >> wait) {
            waited += static_cast<double>(wait) / 1e9;
            any = true;
        }
    }
    if (!any) {
        return std::nullopt;
    }
    return waited;
}

} // namespace

std::optional<MachineTimes> parse_machine_times(std::string_view proc_stat, long ticks_per_second) {
    if (!proc_stat.starts_with("cpu ") || ticks_per_second <= 0) {
        return std::nullopt;
    }
    // user nice system idle iowait irq softirq steal (guest times are inside user and nice already)
    std::string line(proc_stat.substr(4, proc_stat.find('\n') - 4));
    const char* p = line.c_str();
    unsigned long long fields[8] = {};
    for (unsigned long long& field : fields) {
        char* end = nullptr;
        field = std::strtoull(p, &end, 10);
        if (end == p) {
            return std::nullopt;
        }
        p = end;
    }
    const unsigned long long idle = fields[3] + fields[4];
    const unsigned long long busy = fields[0] + fields[1] + fields[2] + fields[5] + fields[6] + fields[7];
    const double ticks = static_cast<double>(ticks_per_second);
    return MachineTimes{static_cast<double>(busy) / ticks, static_cast<double>(busy + idle) / ticks};
}

std::optional<ProcessorReading> read_processor_load() {
    ProcessorReading reading;
    reading.at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::ifstream stat("/proc/stat");
    std::string first;
    if (!std::getline(stat, first)) {
        return std::nullopt;
    }
    std::optional<MachineTimes> machine = parse_machine_times(first, sysconf(_SC_CLK_TCK));
    timespec own{};
    std::optional<double> waiting = own_waiting_seconds();
    if (!machine || !waiting || clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) {
        return std::nullopt;
    }
    reading.machine_busy = machine->busy;
    reading.machine_all = machine->all;
    reading.own_busy = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
    reading.own_waiting = *waiting;
    return reading;
}

bool others_hold_the_processors(double stalled_seconds, const ProcessorReading& from,
                                const ProcessorReading& to) {
    const double span = to.at - from.at;
    const double all = to.machine_all - from.machine_all;
    if (stalled_seconds < STALL_SECONDS || span < SHORTEST_SPAN || all <= 0.0) {
        return false;
    }
    // A thread that ended between the readings takes its waiting time with it: that difference may come
    // out short, never too large, so the rule errs towards saying nothing.
    const double others = (to.machine_busy - from.machine_busy) - (to.own_busy - from.own_busy);
    const double waited = to.own_waiting - from.own_waiting;
    return others >= OTHERS_SHARE * all && waited >= WAITING_THREADS * span;
}

} // namespace chenglan
