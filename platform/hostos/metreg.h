// Stand-in for the target's metric registry library: the processor count and
// per-processor time counters, read from Linux's /proc/stat.
//
// mas_open takes the registry file's path (/var/adm/metreg.data, under the
// root). An empty file means "this machine": the counters come from
// /proc/stat. A file with text in /proc/stat's format is itself the source
// (a fixed machine for tests). Every mas_get_met reads the source again.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Metric ids.
constexpr unsigned MAS_NCPU = 4;        // processor count, 16-bit
constexpr unsigned MAS_CPU_IDLE = 66;   // per processor: idle time
constexpr unsigned MAS_CPU_WAIT = 67;   // per processor: idle waiting for I/O
constexpr unsigned MAS_CPU_USER = 68;   // per processor: user time (with nice)
constexpr unsigned MAS_CPU_SYS = 69;    // per processor: system and interrupt time

constexpr int MAS_MODE_READ = 2;

// 0, or -1 when the registry file cannot be opened.
int mas_open(const char *path, int mode);
// The metric's value (std::uint16_t for MAS_NCPU, unsigned long for the
// counters) in storage the library keeps until the next call; NULL when the
// registry is not open, the metric is unknown or the processor does not exist.
void *mas_get_met(unsigned id, unsigned resource);
int mas_close();

// One processor's counters as /proc/stat gives them, grouped as the metrics.
struct mas_cpu_times {
    unsigned long idle = 0, wait = 0, user = 0, sys = 0;
};
// The "cpuN" lines of /proc/stat text, in order of N (the summary "cpu" line
// is not a processor).
std::vector<mas_cpu_times> mas_parse_stat(const std::string &text);
