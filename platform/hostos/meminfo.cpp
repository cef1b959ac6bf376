/*
 * Finds single values in /proc/meminfo text and formats swap totals as one line; reading the file
 * and searching it are separate, so the search works on any text.
 */
#include "platform/hostos/meminfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

long long meminfo_kb(const std::string &text, const char *key) {
    // The colon makes the whole key match, not just a prefix of a longer one.
    std::string want = std::string(key) + ":";
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, want.size(), want) == 0) return std::strtoll(line.c_str() + want.size(), nullptr, 10);
    return -1;
}

std::string meminfo_text() {
    std::ifstream in("/proc/meminfo");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string swap_summary(long long total_kb, long long free_kb) {
    if (total_kb < 0) total_kb = 0;
    if (free_kb < 0 || free_kb > total_kb) free_kb = total_kb;
    // One kB is two 512-byte blocks: total 1000 and free 400 give 1200 used and 800 available.
    long long used = (total_kb - free_kb) * 2, avail = free_kb * 2;
    char buf[160];
    std::snprintf(buf, sizeof buf, "total: %lld allocated + 0 reserved = %lld blocks used, %lld blocks available\n",
                  used, used, avail);
    return buf;
}
