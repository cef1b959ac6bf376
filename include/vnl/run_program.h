// Runs a program from an argument vector, never through a shell.
#pragma once
#include <cstddef>

struct run_request {
    const char *const *argv = nullptr;  // argv[0]: the program's absolute path (rooted by vnl_path)
    const char *input = nullptr;        // written to the child's standard input, then closed
    std::size_t input_len = 0;
    int input_fd = -1;                  // without `input`: the child's standard input from this descriptor
    char *output = nullptr;             // standard output (and error, with merge_stderr)
    std::size_t output_size = 0;        // kept NUL-terminated when there is room
    bool merge_stderr = false;
    int timeout_ms = 30000;             // the child's process group is killed past it; <= 0: no limit
    int exit_wait_ms = 0;               // > 0: once output has come (or ended), the child has this
                                        // long to exit before its group is ended; the run still counts
};

struct run_result {
    int exit_status = -1;     // 0..255 when the child exited
    int term_signal = 0;      // the signal that ended it, or 0
    bool timed_out = false;
    bool ended_after_output = false;  // still running exit_wait_ms after its output; its group was ended
    std::size_t output_len = 0;
    int error = 0;            // errno of a failure to start (fork, pipe, exec: 127 + ENOENT...)
};

// Returns 0 when the child ran to its end (whatever its status) or was ended
// after its exit wait, and -1 when it could not be started or was killed for
// its time limit. Output keeps being read during the exit wait; output past
// the buffer's size is read and dropped, so the child never blocks on a full pipe.
// The child gets a fixed PATH and the VARNEL_* variables of this process.
int run_program(const run_request &req, run_result *res);
