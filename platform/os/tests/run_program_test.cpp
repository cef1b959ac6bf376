/*
 * Runs real shell commands through run_program and checks the captured output, the exit status,
 * the error fields and the time taken. The limits are tested with children that sleep far longer
 * than the limit, so a run that ends early shows that the kill worked. Two tests change
 * process-wide state: one sets SIGCHLD and restores it, the other closes standard descriptors and
 * does so in a forked child. The programs are found by absolute path and need a Unix system with
 * /bin/sh, /bin/cat and /proc.
 */
#include "vnl/run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The script writes to both streams and exits with 3, so a nonzero status must still return 0 from
// run_program. The first run must leave "err" out of the buffer.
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
    // The same request is reused: the second run must start the buffer afresh rather than append
    // to the first output.
    rq.merge_stderr = true;
    ASSERT_EQ(run_program(rq, &rs), 0);
    EXPECT_STREQ(out, "hello\nerr\n");
}

// Quotes, semicolon, $() and backquotes would be altered if the text ever passed through a shell;
// cat must return them byte for byte.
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

// 200000 bytes are more than a pipe holds by default on Linux, so the child can only finish if the
// excess is read and dropped. The 16-byte buffer keeps 15 characters and the terminator.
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
    // The limit is 300 ms and the sleeps last 30 s; 5 s leaves room for a slow machine and still
    // proves that nobody waited for the sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

namespace {

// Running and not a zombie (an orphan waits for init to reap it).
bool alive(long pid) {
    // A process that is gone has no stat file, so the read fails and it counts as not alive.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // The program name stands in parentheses and may itself hold a ')', so the last one is
    // searched. In "12 (a) b) S 1" the state letter S is two characters after it.
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace

// Once output has come (or ended) the child has exit_wait_ms to exit; then
// its group is ended and the run still counts, with what was read. Without
// output the overall limit alone ends it, as a failure.
TEST(RunProgram, ExitWaitAfterOutput) {
    // Each row gives a script, both limits and the expected outcome. The time window checks both
    // sides: min_s that the wait was not cut short, max_s that it did not run on to the sleep's
    // end.
    struct Case {
        const char *what, *script;
        int timeout_ms, exit_wait_ms;
        int rc;
        bool ended;
        const char *out;   // nullptr: the output is a process id that must be gone afterwards
        double min_s, max_s;
    } cases[] = {
        {"prints, then sleeps", "echo answer; sleep 30", 30000, 5000, 0, true, "answer\n", 4.8, 8.0},
        {"prints nothing and hangs", "sleep 30", 1000, 5000, -1, false, "", 0.9, 4.0},
        {"closes its output and runs on", "echo $$; exec >&-; sleep 30", 30000, 300, 0, true, nullptr, 0.25, 3.0},
        {"leaves a child holding the output", "sleep 30 & echo $!", 30000, 300, 0, true, nullptr, 0.25, 3.0},
        {"more output within the wait", "echo one; sleep 0.3; echo two", 30000, 5000, 0, false, "one\ntwo\n", 0.25,
         3.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const char *argv[] = {"/bin/sh", "-c", c.script, nullptr};
        char out[64];
        run_request rq;
        rq.argv = argv;
        rq.output = out;
        rq.output_size = sizeof out;
        rq.timeout_ms = c.timeout_ms;
        rq.exit_wait_ms = c.exit_wait_ms;
        run_result rs;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run_program(rq, &rs), c.rc);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(took, c.min_s);
        EXPECT_LE(took, c.max_s);
        EXPECT_EQ(rs.ended_after_output, c.ended);
        // In these rows -1 can only come from the overall limit, so timed_out must go with rc.
        EXPECT_EQ(rs.timed_out, c.rc != 0);
        if (c.out) {
            EXPECT_STREQ(out, c.out);
            continue;
        }
        // The script printed a process id: $$ is the shell itself, $! its background child.
        long pid = std::atol(out);
        ASSERT_GT(pid, 0) << out;
        // Allows up to 100 times 20 ms, 2 s in all, because a killed grandchild is not reaped by
        // run_program and may take a moment to vanish.
        for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(alive(pid)) << pid;
    }
}

// The program is never started; the ENOENT of execve must travel from the child back to the
// caller.
TEST(RunProgram, MissingProgramFails) {
    const char *argv[] = {"/nonexistent/prog", nullptr};
    run_request rq;
    rq.argv = argv;
    run_result rs;
    EXPECT_EQ(run_program(rq, &rs), -1);
    EXPECT_EQ(rs.error, ENOENT);
}

// With SIGCHLD ignored the kernel discards a child's status and waitpid fails, so 5 arrives only
// if run_program puts the default back for the run.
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

// The child's standard descriptors are the ones asked for, also when the
// caller's own standard descriptors are closed and the input file or the
// pipes got their numbers (a daemon that closed descriptor 0).
TEST(RunProgram, StandardDescriptorsWhateverTheCallerClosed) {
    struct Case {
        const char *what;
        int close_upto;  // the caller closes 0 .. close_upto before it opens its input
        bool merge;
    } cases[] = {
        {"input file on descriptor 0", 0, false},
        {"input, output and error pipes on 0, 1 and 2", 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        // The descriptors are closed in a forked child, so the test runner keeps its own.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Keep the report pipe out of the way, then close the standard ones.
            int rep = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
            // New descriptors take the lowest free number. With close_upto 2 the input file gets 0
            // and run_program's output pipe gets 1 and 2, the very numbers the child has to fill.
            for (int fd = 0; fd <= c.close_upto; ++fd) close(fd);
            char name[] = "/tmp/vnl_runprog_XXXXXX";
            int fd = mkostemp(name, O_CLOEXEC);
            unlink(name);
            // The exit codes 3, 4 and 5 tell the parent which step failed: preparing the input,
            // the run, or the report.
            if (fd != 0 || write(fd, "mail body\n", 10) != 10 || lseek(fd, 0, SEEK_SET) != 0) _exit(3);
            const char *argv[] = {"/bin/sh", "-c", "cat; echo err >&2", nullptr};
            char out[64];
            run_request rq;
            rq.argv = argv;
            rq.input_fd = fd;
            rq.output = out;
            rq.output_size = sizeof out;
            rq.merge_stderr = c.merge;
            run_result rs;
            if (run_program(rq, &rs) != 0 || rs.exit_status != 0) _exit(4);
            ssize_t w = write(rep, out, rs.output_len);
            _exit(w == (ssize_t)rs.output_len ? 0 : 5);
        }
        // The parent's own write end must be closed, or the loop below would never reach end of
        // file.
        close(report[1]);
        std::string got;
        char buf[64];
        for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(got, c.merge ? "mail body\nerr\n" : "mail body\n");
    }
}
