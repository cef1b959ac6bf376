// Stand-in for the target's memsize: the machine's memory in bytes, one
// decimal number, from /proc/meminfo's MemTotal.
#include "platform/hostos/meminfo.h"

#include <cstdio>

int main() {
    long long kb = meminfo_kb(meminfo_text(), "MemTotal");
    if (kb < 0) {
        std::fprintf(stderr, "memsize: cannot read /proc/meminfo\n");
        return 1;
    }
    std::printf("%llu\n", (unsigned long long)kb * 1024ull);
    return 0;
}
