// /proc/meminfo for the memsize and swap stand-ins.
#pragma once
#include <string>

// The value in kB of a "Key:  N kB" line of /proc/meminfo text; -1 when absent.
long long meminfo_kb(const std::string &text, const char *key);

// The text of /proc/meminfo.
std::string meminfo_text();

// The line "swap -s" prints for the swap figures in kB (blocks of 512 bytes).
std::string swap_summary(long long total_kb, long long free_kb);
