// Process helper: fork and exec with pipes, a hard time limit, a bounded wait
// for the exit once output has come, bounded output.
#include "vnl/run_program.h"

#include "vnl/vnl_path.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// The monotonic clock keeps the deadlines right when the wall clock is set; 12 s and 345678901 ns
// give 12345.
long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The child gets a fixed search path and the C locale, so what it prints doesn't depend on the
// caller's language; of the caller's own variables just those matching the tests below pass.
std::vector<std::string> child_environment() {
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C"};
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, "VARNEL_", 7) == 0 || std::strncmp(*e, "VNL_", 4) == 0 ||
            std::strncmp(*e, "HOME=", 5) == 0)
            env.emplace_back(*e);
    return env;
}

// Runs in the forked child and never returns. Either execve replaces the image, which closes
// err_pipe because it is close-on-exec, or the errno is written to err_pipe and the child exits;
// the parent tells the two apart by what it reads there.
[[noreturn]] void exec_child(const run_request &req, const std::string &prog, int in_fd, int out_fd,
                             int err_pipe) {
    // A process group of its own lets the parent's kill(-pid) reach grandchildren too.
    setpgid(0, 0);
    // Fresh signal state: nothing the parent ignores or blocks leaks into the child.
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The sources may already sit on 0, 1 or 2 (a caller that closed its own
    // standard descriptors gets them back from open and pipe): lift them
    // above 2 first, so that no dup2 below overwrites a source it still needs
    // and none is a no-op that keeps close-on-exec.
    auto lift = [](int fd) { return fd >= 0 && fd <= 2 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; };
    in_fd = lift(in_fd);
    out_fd = lift(out_fd);
    err_pipe = lift(err_pipe);
    if (in_fd < 0) in_fd = lift(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (out_fd < 0) out_fd = lift(open("/dev/null", O_WRONLY | O_CLOEXEC));
    // dup2 onto another number clears close-on-exec on the target.
    if (in_fd >= 0) dup2(in_fd, 0);
    // Without merge_stderr the child keeps the descriptor 2 it inherited.
    if (out_fd >= 0) {
        dup2(out_fd, 1);
        if (req.merge_stderr) dup2(out_fd, 2);
    }
    // This must follow the dup2 calls, as it closes their sources. err_pipe stays open to report a
    // failed execve.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != err_pipe) close(fd);
    std::vector<std::string> env = child_environment();
    std::vector<char *> envp;
    // envp points into the strings of env, so env must not change from here on.
    for (auto &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (const char *const *a = req.argv; *a; ++a) argv.push_back(const_cast<char *>(*a));
    argv.push_back(nullptr);
    execve(prog.c_str(), argv.data(), envp.data());
    // Taken before write, which may set errno itself.
    int e = errno;
    ssize_t w = write(err_pipe, &e, sizeof e);
    (void)w;
    // _exit skips the exit handlers and stdio buffers copied from the parent by fork, which would
    // otherwise run or be flushed twice.
    _exit(127);
}

}  // namespace

// Returns 0 when the program ran, whatever its exit status or signal, and also when it was ended
// by the exit wait. Bad arguments, a failed pipe, fork or exec, and the overall time limit give
// -1. `res` may be null; the result then goes to a local and is dropped.
int run_program(const run_request &req, run_result *res) {
    run_result local;
    run_result &r = res ? *res : local;
    r = run_result{};
    if (req.output && req.output_size) req.output[0] = '\0';
    if (!req.argv || !req.argv[0]) {
        r.error = EINVAL;
        return -1;
    }
    std::string prog = vnl_path(req.argv[0]);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int *p : {in_pipe, out_pipe, err_pipe})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0) close(p[i]), p[i] = -1;
    };
    // A failure part way leaves earlier pipes open, hence close_all; errno is saved first because
    // close may change it.
    if ((req.input && pipe2(in_pipe, O_CLOEXEC) < 0) || pipe2(out_pipe, O_CLOEXEC) < 0 ||
        pipe2(err_pipe, O_CLOEXEC) < 0) {
        r.error = errno;
        close_all();
        return -1;
    }

    // A parent that ignores SIGCHLD (the managers do) would lose the status.
    struct sigaction old_chld, old_pipe, dfl{}, ign{};
    dfl.sa_handler = SIG_DFL;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &dfl, &old_chld);
    // With SIGPIPE ignored, writing to a child that has closed its input fails with EPIPE instead
    // of killing the caller. Both dispositions are process-wide and are put back on every return
    // below.
    sigaction(SIGPIPE, &ign, &old_pipe);

    pid_t pid = fork();
    if (pid < 0) {
        r.error = errno;
        close_all();
        sigaction(SIGCHLD, &old_chld, nullptr);
        sigaction(SIGPIPE, &old_pipe, nullptr);
        return -1;
    }
    if (pid == 0)
        exec_child(req, prog, in_pipe[0] >= 0 ? in_pipe[0] : req.input_fd, out_pipe[1],
                   err_pipe[1]);

    setpgid(pid, pid);  // both sides set it, whichever runs first
    if (in_pipe[0] >= 0) close(in_pipe[0]), in_pipe[0] = -1;
    // The parent's copies of the write ends must go, or the reads below would never see end of
    // file.
    close(out_pipe[1]), out_pipe[1] = -1;
    close(err_pipe[1]), err_pipe[1] = -1;

    int exec_errno = 0;
    {
        // Blocks until the exec is decided: a successful one closes the pipe and read returns 0, a
        // failed one delivers a whole int. The time limits start after this.
        ssize_t n;
        do n = read(err_pipe[0], &exec_errno, sizeof exec_errno);
        while (n < 0 && errno == EINTR);
        if (n != (ssize_t)sizeof exec_errno) exec_errno = 0;
    }
    // A blocking write could deadlock: the child stuck on a full output pipe, the parent stuck on
    // a full input pipe.
    if (in_pipe[1] >= 0) fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    std::size_t in_off = 0;
    // Empty input still means end of file for the child, so the pipe is closed at once.
    if (in_pipe[1] >= 0 && req.input_len == 0) close(in_pipe[1]), in_pipe[1] = -1;
    long long deadline = req.timeout_ms > 0 ? now_ms() + req.timeout_ms : 0;
    long long exit_by = 0;  // set once output has come or ended
    // Only the first call sets the bound; later output does not extend it.
    auto output_seen = [&] {
        if (req.exit_wait_ms > 0 && !exit_by) exit_by = now_ms() + req.exit_wait_ms;
    };
    // Whichever bound comes first; 0 when there is none.
    auto next_bound = [&] {
        // With output first seen at 1000, an exit wait of 5000 and a deadline of 30000, the bound
        // is 6000; before any output it is 30000.
        if (exit_by && (!deadline || exit_by <= deadline)) return exit_by;
        return deadline;
    };
    bool killed = false, ended = false;
    // The bound that is nearer decides the outcome: the exit wait sets `ended`, which still counts
    // as success, and the overall limit sets `killed`, a failure. On a tie the exit wait wins.
    auto end_group = [&] {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        if (exit_by && exit_by == next_bound())
            ended = true;
        else
            killed = true;
    };
    char sink[4096];
    while (out_pipe[0] >= 0) {
        pollfd fds[2];
        int n = 0;
        fds[n++] = {out_pipe[0], POLLIN, 0};
        if (in_pipe[1] >= 0) fds[n++] = {in_pipe[1], POLLOUT, 0};
        int wait_ms = -1;
        if (long long bound = next_bound()) {
            long long left = bound - now_ms();
            if (left <= 0) {
                end_group();
                break;
            }
            wait_ms = (int)left;
        }
        int pr = poll(fds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Hang-up and error events also lead to the read, which then reports the end of the
        // output.
        if (fds[0].revents) {
            // Output that doesn't fit is still read, into sink, so the child never blocks on a
            // full pipe. With a 16-byte buffer and 10 bytes stored, room is 5; at 15 stored, reads
            // go to sink.
            char *dst = sink;
            std::size_t room = sizeof sink;
            // Keep one byte for the terminator.
            if (req.output && r.output_len + 1 < req.output_size) {
                dst = req.output + r.output_len;
                room = req.output_size - 1 - r.output_len;
            }
            ssize_t got = read(out_pipe[0], dst, room);
            if (got > 0) {
                if (dst != sink) r.output_len += (std::size_t)got;
                output_seen();
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(out_pipe[0]), out_pipe[0] = -1;
                output_seen();
            }
        }
        if (n > 1 && fds[1].revents) {
            ssize_t w = write(in_pipe[1], req.input + in_off, req.input_len - in_off);
            if (w > 0) in_off += (std::size_t)w;
            // Closing on completion gives the child its end of file; on EPIPE the rest of the
            // input is dropped and the run goes on.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= req.input_len)
                close(in_pipe[1]), in_pipe[1] = -1;
        }
    }
    if (req.output && req.output_size) req.output[r.output_len] = '\0';
    close_all();

    // Output is closed; the child may still run (it closed stdout itself).
    int status = 0;
    for (;;) {
        // After SIGKILL a blocking wait is fine, as the signal cannot be caught. Before that the
        // wait must return at once, so that the time bounds are still checked between 5 ms sleeps.
        pid_t w = waitpid(pid, &status, killed || ended ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            // Marks the status as unknown, so neither the exit status nor the signal is filled in
            // below.
            status = -1;
            break;
        }
        if (w == 0) {
            long long bound = next_bound();
            if (bound && now_ms() >= bound) {
                end_group();
                continue;
            }
            struct timespec ts{0, 5 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    sigaction(SIGCHLD, &old_chld, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);

    if (killed) {
        r.timed_out = true;
        r.term_signal = SIGKILL;
        return -1;
    }
    if (exec_errno) {
        r.error = exec_errno;
        r.exit_status = 127;
        return -1;
    }
    r.ended_after_output = ended;
    if (status != -1 && WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    return 0;
}
