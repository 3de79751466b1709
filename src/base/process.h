// Running an outside program directly (no shell), capturing its output, within a time limit and, where
// asked, a memory limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chenglan {

inline constexpr std::chrono::milliseconds DEFAULT_PROGRAM_TIME_LIMIT{std::chrono::minutes(2)};
// The most of each output stream a program's result keeps: a renderer that prints without end must not
// grow this process; what it says that matters comes first.
inline constexpr std::size_t MAX_CAPTURED_OUTPUT = 64 * 1024;

struct ProcessOptions {
    std::chrono::milliseconds time_limit = DEFAULT_PROGRAM_TIME_LIMIT;
    // The most address space the program may map, in bytes (RLIMIT_AS, set in the child before it starts):
    // an allocation beyond it fails inside the program instead of taking the machine. 0: no limit.
    std::uint64_t memory_limit = 0;
    // Variables set (or replaced) in the program's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> environment;
    // The program's working folder; empty: this process's.
    std::string working_directory;
    // When set, the program (with its process group) is killed as soon as this turns true; when not,
    // the flag of the thread's StopScope, if any, is watched.
    const std::atomic<bool>* stop = nullptr;
};

struct ProcessResult {
    bool started = false;   // false: the program could not be started (see `error`)
    bool timed_out = false; // the time limit expired and the program was killed
    bool stopped = false;   // the stop flag was set and the program was killed (or never started)
    int exit_status = -1;   // the program's exit status; -1 when it ended by a signal or never ran
    std::string out;        // standard output: its first MAX_CAPTURED_OUTPUT bytes, then how much more
    std::string err;        // standard error, the same
    std::string error;      // why it could not be started or waited for

    bool succeeded() const { return started && !timed_out && !stopped && exit_status == 0; }
};

// Makes every outside program started on this thread while it lives watch `stop` (a run's stop flag),
// so that a stopped run never waits for a renderer deep inside an item.
class StopScope {
public:
    explicit StopScope(const std::atomic<bool>& stop);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// Kills every outside program running at this moment, with everything it started in its process group.
// Async-signal-safe: for a program that is about to end at once (a second Ctrl-C, say).
void kill_running_programs() noexcept;

// The full path of `name` found on the executable search path (PATH), or nullopt.
std::optional<std::string> find_program(std::string_view name);

// Starts `program` (a path, not looked up) with `args`, each one argument, without a shell; standard input
// is empty. Waits for it to exit while reading both output streams. The program runs in a process group of
// its own and dies with this process whatever ends it. When the time limit expires or the stop
// flag is set, the program and whatever it started in its group are killed and the result says so.
// Safe to call from several threads at once.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options);
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit = DEFAULT_PROGRAM_TIME_LIMIT);

} // namespace chenglan
