// Running an outside program directly (no shell), capturing its output, within a time limit and, where
// asked, a memory limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chenglan {

inline constexpr std::chrono::milliseconds DEFAULT_PROGRAM_TIME_LIMIT{std::chrono::minutes(2)};

struct ProcessOptions {
    std::chrono::milliseconds time_limit = DEFAULT_PROGRAM_TIME_LIMIT;
    // The most address space the program may map, in bytes (RLIMIT_AS, set in the child before it starts):
    // an allocation beyond it fails inside the program instead of taking the machine. 0: no limit.
    std::uint64_t memory_limit = 0;
    // Variables set (or replaced) in the program's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> environment;
    // The program's working folder; empty: this process's.
    std::string working_directory;
};

struct ProcessResult {
    bool started = false;   // false: the program could not be started (see `error`)
    bool timed_out = false; // the time limit expired and the program was killed
    int exit_status = -1;   // the program's exit status; -1 when it ended by a signal or never ran
    std::string out;        // standard output, in full
    std::string err;        // standard error, in full
    std::string error;      // why it could not be started or waited for

    bool succeeded() const { return started && !timed_out && exit_status == 0; }
};

// The full path of `name` found on the executable search path (PATH; on Windows with the executable
// extensions), or nullopt.
std::optional<std::string> find_program(std::string_view name);

// Starts `program` (a path, not looked up) with `args`, each one argument, without a shell; standard input
// is empty. Waits for it to exit while reading both output streams. When the time limit expires the program
// (and whatever it started in its process group) is killed and the result is marked timed out.
// Safe to call from several threads at once.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options);
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit = DEFAULT_PROGRAM_TIME_LIMIT);

} // namespace chenglan
