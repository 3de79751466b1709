/*
 * Runs real system programs through run_program and checks what comes back: captured streams, exit
 * status, and whether the program started, timed out or was stopped. Tests about ending a wait let
 * a background sleep inherit the output pipes, then compare the elapsed time with a bound well
 * below the sleep, so a call that waited for the pipes to close would fail. Limits and environment
 * come in through ProcessOptions, while a stop flag comes from a StopScope that is alive on the
 * calling thread.
 */
#include "base/process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace chenglan {
namespace {

TEST(RunProgram, CapturesBothStreamsUpToTheirCapAndTheExitStatus) {
    const std::string sh = find_program("sh").value();
    // More than a pipe's buffer on both streams at once: reading only one of them would deadlock.
    ProcessResult r = run_program(sh, {"-c", "head -c 60000 /dev/zero | tr '\\0' o; "
                                             "head -c 65536 /dev/zero | tr '\\0' e >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, std::string(60000, 'o'));
    // Exactly as long as the cap, so it must come back whole and without the note about dropped
    // bytes.
    EXPECT_EQ(r.err, std::string(65536, 'e'));
    // Starting and finishing is not enough: a non-zero exit status is not a success.
    EXPECT_FALSE(r.succeeded());
    // A program that prints without end keeps its first bytes, and the rest is counted, not held.
    r = run_program(sh, {"-c", "head -c 50000000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero >&2"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(MAX_CAPTURED_OUTPUT, 'o') + "…（另有 " +
                         std::to_string(50000000 - MAX_CAPTURED_OUTPUT) + " 字节的输出未保留）");
    // 100000 bytes less the 65536 kept leaves 34464. The stream is all zero bytes, so comparing
    // the length is enough; the note is measured in bytes, not characters.
    EXPECT_EQ(r.err.size(), MAX_CAPTURED_OUTPUT + std::string("…（另有 34464 字节的输出未保留）").size());
}

TEST(RunProgram, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    const std::string printf_path = find_program("printf").value();
    // printf reuses its format for every argument, so each one shows up in its own brackets. An
    // argument split at the space, or a $HOME or * expanded by a shell, would change the output.
    ProcessResult r = run_program(printf_path, {"[%s]", "a b", "$HOME", "*", "-x;rm"});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "[a b][$HOME][*][-x;rm]");
}

TEST(RunProgram, TimeLimitKillsTheProgramAndWhatItStarted) {
    const std::string sh = find_program("sh").value();
    const auto start = std::chrono::steady_clock::now();
    // The child keeps the pipes open: the limit must still end the wait.
    ProcessResult r = run_program(sh, {"-c", "sleep 30 & sleep 30"}, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.succeeded());
}

TEST(RunProgram, ExitEndsTheWaitEvenWhenSomethingItStartedHoldsTheStreams) {
    const std::string sh = find_program("sh").value();
    const auto start = std::chrono::steady_clock::now();
    // The 10-second bound lies below both the 20-second sleep and the 15-second limit, so only the
    // shell's own exit can explain a return in time. What it printed before must still be
    // captured.
    ProcessResult r = run_program(sh, {"-c", "echo done; sleep 20 & exit 0"}, std::chrono::seconds(15));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "done\n");
}

TEST(RunProgram, MissingProgramIsNotStarted) {
    EXPECT_FALSE(find_program("no-such-program-anywhere").has_value());
    ProcessResult r = run_program("/nonexistent/program", {});
    // A path that cannot be run is reported in the result, with a reason in `error`, not thrown.
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
}

TEST(RunProgram, ManyThreadsAtOnceEachGetTheirOwnOutput) {
    const std::string sh = find_program("sh").value();
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates, and each thread appends
    // only to its own element; no lock is needed. The joins come before the strings are read.
    std::vector<std::string> outputs(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) {
                // With sh -c, the first argument after the script becomes $0, so thread 3 in round
                // 2 prints "3-2".
                ProcessResult r = run_program(sh, {"-c", "echo $0-$1", std::to_string(t), std::to_string(k)});
                outputs[t] += r.out;
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < 8; ++t) {
        std::string expected;
        for (int k = 0; k < 5; ++k) {
            expected += std::to_string(t) + "-" + std::to_string(k) + "\n";
        }
        EXPECT_EQ(outputs[t], expected);
    }
}

TEST(RunProgram, OptionsReachTheChildAlone) {
    const std::string sh = find_program("sh").value();
    ProcessOptions options;
    // The limit is given in bytes, while ulimit -v prints KiB: 2^30 / 1024 = 1048576, the first
    // line expected below.
    options.memory_limit = std::uint64_t{1} << 30;
    options.environment = {{"CHENGLAN_PROBE", "set for the child"}, {"HOME", "/nowhere"}};
    // pwd -P prints the path with links resolved, so the expected folder is made canonical before
    // comparing.
    const std::string folder = std::filesystem::temp_directory_path().string();
    options.working_directory = folder;
    ProcessResult r = run_program(sh, {"-c", "ulimit -v; echo \"$CHENGLAN_PROBE|$HOME\"; pwd -P"}, options);
    ASSERT_TRUE(r.succeeded()) << r.err;
    EXPECT_EQ(r.out,
              "1048576\nset for the child|/nowhere\n" + std::filesystem::canonical(folder).string() + "\n");
    EXPECT_EQ(std::getenv("CHENGLAN_PROBE"), nullptr) << "this process's environment is untouched";

    // Past the limit an allocation fails inside the program, which goes on to fail by itself.
    ProcessResult big = run_program(find_program("dd").value(),
                                    {"if=/dev/zero", "of=/dev/null", "bs=1200M", "count=1"}, options);
    // dd needs a 1200 MiB buffer under a limit of 1024 MiB. The limit must not prevent the start,
    // only the allocation.
    EXPECT_TRUE(big.started);
    EXPECT_FALSE(big.succeeded()) << big.err;

    ProcessResult unlimited = run_program(sh, {"-c", "ulimit -v"});
    EXPECT_EQ(unlimited.out, "unlimited\n") << "no limit unless asked for";
}

TEST(RunProgram, AStopKillsTheProgramAndItsGroupAtOnce) {
    const std::string sh = find_program("sh").value();
    // mkdtemp writes the final name into this array, so it has to be modifiable and not a string
    // literal.
    char folder_template[] = "/tmp/stop-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string pid_file = std::string(folder_template) + "/pid";
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // The delay gives the shell time to write the pid file, which is read after the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r;
    {
        // The flag reaches the program through the thread's scope, as a run's items do.
        StopScope scope(stop);
        // $! is the process id of the background sleep, a grandchild of this test; `wait` keeps
        // the shell alive until the stop arrives.
        r = run_program(sh, {"-c", "sleep 60 & echo $! > " + pid_file + "; wait"});
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.succeeded());
    FILE* f = std::fopen(pid_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int grandchild = 0;
    EXPECT_EQ(std::fscanf(f, "%d", &grandchild), 1);
    std::fclose(f);
    EXPECT_TRUE(chenglan::testing::process_gone(grandchild)) << "what the program started dies with it";
    std::filesystem::remove_all(folder_template);

    // Once stopped, nothing more is started.
    StopScope scope(stop);
    // The flag is still set from before, and the earlier scope ended with its block, so this call
    // sees the stop before it starts anything.
    ProcessResult later = run_program(sh, {"-c", "exit 0"});
    EXPECT_FALSE(later.started);
    EXPECT_TRUE(later.stopped);
}

} // namespace
} // namespace chenglan
