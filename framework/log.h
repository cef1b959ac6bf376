// Log lines of every daemon: time stamp, blank, prefix, text; flushed at once.
#pragma once
#include <cstdio>

// Sets the prefix "%s %s[%d]: " (node name, program base name, pid); returns its length.
int log_init(const char *program_path);

// The current prefix ("" until log_init).
const char *log_prefix();

// One record on `stream`; returns the characters written or -1 when a write fails.
int log_message(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// log_message on stderr with one string argument, a newline, then exit(1).
[[noreturn]] void log_fatal(const char *format, const char *arg);
