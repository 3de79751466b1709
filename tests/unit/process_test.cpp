#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace chenglan {
namespace {

TEST(RunProgram, CapturesBothStreamsInFullAndTheExitStatus) {
    const std::string sh = find_program("sh").value();
    // More than a pipe's buffer on both streams at once: reading only one of them would deadlock.
    ProcessResult r = run_program(sh, {"-c", "head -c 300000 /dev/zero | tr '\\0' o; "
                                             "head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, std::string(300000, 'o'));
    EXPECT_EQ(r.err, std::string(200000, 'e'));
    EXPECT_FALSE(r.succeeded());
}

TEST(RunProgram, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    const std::string printf_path = find_program("printf").value();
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
    ProcessResult r = run_program(sh, {"-c", "echo done; sleep 20 & exit 0"}, std::chrono::seconds(15));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "done\n");
}

TEST(RunProgram, MissingProgramIsNotStarted) {
    EXPECT_FALSE(find_program("no-such-program-anywhere").has_value());
    ProcessResult r = run_program("/nonexistent/program", {});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
}

TEST(RunProgram, ManyThreadsAtOnceEachGetTheirOwnOutput) {
    const std::string sh = find_program("sh").value();
    std::vector<std::thread> threads;
    std::vector<std::string> outputs(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) {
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

} // namespace
} // namespace chenglan
