// Stand-in for the target's swap command: "swap -s" prints the paging space
// in 512-byte blocks, from /proc/meminfo's SwapTotal and SwapFree.
#include "platform/hostos/meminfo.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 2 || std::strcmp(argv[1], "-s") != 0) {
        std::fprintf(stderr, "Usage: swap -s\n");
        return 2;
    }
    std::string text = meminfo_text();
    std::fputs(swap_summary(meminfo_kb(text, "SwapTotal"), meminfo_kb(text, "SwapFree")).c_str(), stdout);
    return 0;
}
