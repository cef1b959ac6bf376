// Metric registry stand-in on /proc/stat (see metreg.h).
#include "platform/hostos/metreg.h"

#include "vnl/vnl_path.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

bool g_open = false;
std::string g_source;  // the registry file when it holds counters, else /proc/stat
// Results live in these two variables, so the next mas_get_met call may overwrite what an earlier
// pointer shows.
std::uint16_t g_ncpu;
unsigned long g_value;

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::vector<mas_cpu_times> mas_parse_stat(const std::string &text) {
    std::vector<mas_cpu_times> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Skips the machine-wide "cpu" line, whose fourth character is a blank, and keeps "cpu0",
        // "cpu1" and so on.
        if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream f(line);
        std::string name;
        // user nice system idle iowait irq softirq steal (later kernels add more)
        unsigned long long v[8] = {};
        f >> name;
        // Columns a shorter line lacks stay 0.
        for (auto &x : v)
            if (!(f >> x)) break;
        unsigned long n = std::strtoul(name.c_str() + 3, nullptr, 10);
        // Bounds the vector, whose size follows the highest processor number.
        if (n > 4096) continue;
        // The index is the processor number: with only cpu0 and cpu2 listed the size is 3 and
        // entry 1 is a filler.
        if (out.size() <= n) out.resize(n + 1);
        mas_cpu_times &t = out[n];
        // Counters wrap at 32 bits as the target's do.
        t.user = (unsigned long)(v[0] + v[1]);
        t.sys = (unsigned long)(v[2] + v[5] + v[6] + v[7]);
        t.idle = (unsigned long)v[3];
        t.wait = (unsigned long)v[4];
    }
    return out;
}

int mas_open(const char *path, int) {
    struct stat st;
    std::string p = vnl_path(path ? path : "");
    if (!path || stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    // The choice is made once, at open: an empty registry file still has to exist, but the
    // counters then come from /proc/stat.
    g_source = st.st_size > 0 ? p : "/proc/stat";
    g_open = true;
    return 0;
}

int mas_close() {
    g_open = false;
    return 0;
}

// Reads and parses the source afresh on each call, so values are current but two calls may see
// different moments. Null means not open, no such processor or an unknown id.
void *mas_get_met(unsigned id, unsigned resource) {
    if (!g_open) return nullptr;
    std::vector<mas_cpu_times> cpus = mas_parse_stat(read_all(g_source));
    // The count ignores resource and is answered before the range check.
    if (id == MAS_NCPU) {
        g_ncpu = (std::uint16_t)cpus.size();
        return cpus.empty() ? nullptr : &g_ncpu;
    }
    if (resource >= cpus.size()) return nullptr;
    const mas_cpu_times &t = cpus[resource];
    switch (id) {
    case MAS_CPU_IDLE: g_value = t.idle; break;
    case MAS_CPU_WAIT: g_value = t.wait; break;
    case MAS_CPU_USER: g_value = t.user; break;
    case MAS_CPU_SYS: g_value = t.sys; break;
    default: return nullptr;
    }
    return &g_value;
}
