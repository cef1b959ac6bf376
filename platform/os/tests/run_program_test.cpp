#include "vnl/run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

TEST(RunProgram, ReadsOutputAndStatus) {
    const char *argv[] = {"/bin/sh", "-c", "echo hello; echo err >&2; exit 3", nullptr};
    char out[64];
    run_request rq;
    rq.argv = argv;
    rq.output = out;
    rq.output_size = sizeof out;
    run_result rs;
    ASSERT_EQ(run_program(rq, &rs), 0);
    EXPECT_EQ(rs.exit_status, 3);
    EXPECT_STREQ(out, "hello\n");
    rq.merge_stderr = true;
    ASSERT_EQ(run_program(rq, &rs), 0);
    EXPECT_STREQ(out, "hello\nerr\n");
}

TEST(RunProgram, InputReachesStandardInputVerbatim) {
    const char *argv[] = {"/bin/cat", nullptr};
    std::string text = "a 'quoted' ; $(text) `x`\n";
    char out[64];
    run_request rq;
    rq.argv = argv;
    rq.input = text.data();
    rq.input_len = text.size();
    rq.output = out;
    rq.output_size = sizeof out;
    run_result rs;
    ASSERT_EQ(run_program(rq, &rs), 0);
    EXPECT_EQ(std::string(out), text);
}

TEST(RunProgram, OutputBeyondBufferIsDroppedNotBlocking) {
    const char *argv[] = {"/bin/sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; exit 0", nullptr};
    char out[16];
    run_request rq;
    rq.argv = argv;
    rq.output = out;
    rq.output_size = sizeof out;
    run_result rs;
    ASSERT_EQ(run_program(rq, &rs), 0);
    EXPECT_EQ(rs.output_len, 15u);
    EXPECT_STREQ(out, "xxxxxxxxxxxxxxx");
}

TEST(RunProgram, TimeLimitKillsTheWholeGroup) {
    // The grandchild keeps stdout open; the limit must still end the run.
    const char *argv[] = {"/bin/sh", "-c", "sleep 30 & sleep 30", nullptr};
    char out[16];
    run_request rq;
    rq.argv = argv;
    rq.output = out;
    rq.output_size = sizeof out;
    rq.timeout_ms = 300;
    run_result rs;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_program(rq, &rs), -1);
    EXPECT_TRUE(rs.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(RunProgram, MissingProgramFails) {
    const char *argv[] = {"/nonexistent/prog", nullptr};
    run_request rq;
    rq.argv = argv;
    run_result rs;
    EXPECT_EQ(run_program(rq, &rs), -1);
    EXPECT_EQ(rs.error, ENOENT);
}

TEST(RunProgram, StatusSurvivesIgnoredSigchld) {
    struct sigaction ign{}, old;
    ign.sa_handler = SIG_IGN;
    ign.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &ign, &old);
    const char *argv[] = {"/bin/sh", "-c", "exit 5", nullptr};
    run_request rq;
    rq.argv = argv;
    run_result rs;
    EXPECT_EQ(run_program(rq, &rs), 0);
    EXPECT_EQ(rs.exit_status, 5);
    sigaction(SIGCHLD, &old, nullptr);
}
