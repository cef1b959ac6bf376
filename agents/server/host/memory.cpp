// memory group: physical memory from memsize (once), paging space from "swap -s".
#include "agents/server/host/host_objects.h"

#include "framework/registry.h"
#include "framework/util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Obtains memory sizes by running system commands and picking numbers out of their text, with -1
// for a value that is not known. Physical memory is read once, when host_memory(true) creates the
// object; paging space is read on every call. Without that first call this pointer stays null and
// host_memory returns -1.
registry_object *g_memory = nullptr;

// The number right in front of `word` (white space between them allowed); -1 when none.
long long number_before(const char *line, const char *word) {
    const char *at = std::strstr(line, word);
    if (!at) return -1;
    const char *p = at;
    while (p > line && (p[-1] == ' ' || p[-1] == '\t')) --p;
    // From the word, p first moves back over blanks and then over digits. In "= 12800 blocks used"
    // it stops on the 1, and strtoll reads 12800 up to the blank. If no digit was passed, p still
    // equals end.
    const char *end = p;
    while (p > line && std::isdigit((unsigned char)p[-1])) --p;
    if (p == end) return -1;
    return std::strtoll(p, nullptr, 10);
}

// Adding half the divisor rounds to the nearest whole number for values that are not negative.
long round_div(long long value, long long by) { return (long)((value + by / 2) / by); }

}  // namespace

long memsize_megabytes(const char *text) {
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    if (!std::isdigit((unsigned char)*p)) return -1;
    unsigned long long bytes = std::strtoull(p, nullptr, 10);
    // 524288 is half a megabyte: 267911168 bytes, which is 255.5 MB, gives 256.
    return (long)((bytes + 524288ull) / 1048576ull);
}

bool swap_parse(const char *text, long long *used, long long *available) {
    *used = *available = -1;
    // The first line of at least 5 characters.
    const char *line = text;
    std::string l;
    while (*line) {
        const char *end = std::strchr(line, '\n');
        std::size_t n = end ? (std::size_t)(end - line) : std::strlen(line);
        // Shorter lines, such as empty ones, are passed over. Only the first line that is long
        // enough is searched.
        if (n >= 5) {
            l.assign(line, n);
            break;
        }
        if (!end) break;
        line = end + 1;
    }
    if (l.empty()) return false;
    *available = number_before(l.c_str(), "blocks available");
    *used = number_before(l.c_str(), "blocks used");
    // Only the used number is required; available may still be -1 on success, and the caller
    // allows for that.
    return *used >= 0;
}

constexpr object_item kMemoryItems[] = {
    {"vnlHoPhysicalMemorySize", 4, REG_SIGNED, offsetof(memory_data, physical_size)},
    {"vnlHoPhysicalMemoryFree", 4, REG_SIGNED, offsetof(memory_data, physical_free)},
    {"vnlHoPagingMemorySize", 4, REG_SIGNED, offsetof(memory_data, paging_size)},
    {"vnlHoPagingMemoryFree", 4, REG_SIGNED, offsetof(memory_data, paging_free)},
};

int host_memory(bool first) {
    if (first) {
        registry_object *o = make_object(&agent_objects, nullptr, host_path("memory").c_str(), 0,
                                         sizeof(memory_data), kMemoryItems);
        if (!o) return -1;
        auto *d = data_of<memory_data>(o);
        char out[128];
        d->physical_size = read_command_output("/sbin/memsize", out, sizeof out) == 0 ? memsize_megabytes(out) : -1;
        d->physical_free = -1;
        g_memory = o;
    }
    if (!g_memory) return -1;
    auto *d = data_of<memory_data>(g_memory);
    // Reset on each poll so that old figures do not outlive output that cannot be parsed.
    d->paging_size = d->paging_free = -1;
    char out[1024];
    // A failed command is not a group failure: -1 here would make init_agent give up the start.
    if (read_command_output("swap -s", out, sizeof out) != 0) return 0;
    long long used, available;
    if (swap_parse(out, &used, &available)) {
        // 2048 blocks of 512 bytes make a megabyte. With 12800 used and 249952 available, the size
        // is 128 and the free part 122. An unknown available number adds nothing to the size.
        d->paging_size = round_div(used + (available > 0 ? available : 0), 2048);
        d->paging_free = available >= 0 ? round_div(available, 2048) : -1;
    }
    log_data(g_memory);
    return 0;
}
