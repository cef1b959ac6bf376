// The system lifetime, EISA bus utilisation (health/sysutil) and the PCI
// buses' utilisation (health/sysutilpci.<n>) over the last minute, 5, 30 and
// 60 minutes, from the system status node's sampling answers.
#include "agents/server/health/health_objects.h"

#include "agents/server/common/segment.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "vnl/tovek_records.h"
#include "vnl/byte_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/shm.h>

// Measures system lifetime and bus utilisation and keeps averages over several time spans.
// do_sysutil and do_sysutilpci are the two polls: the first one that succeeds creates objects with
// unset values, and later ones add samples to a 60-slot ring and average the newest of them. The
// EISA side takes its figures from a fixed-size answer, the PCI side from a buffer whose size is
// asked for once and whose header is checked before use. Both take the time through sysutil_clock,
// so intervals and averages follow one replaceable clock.
unsigned uptime_minutes();
unsigned rom_lifetime();

namespace {

// Test-only: VNL_TEST_HEALTH_CLOCK_SPEED=N (2 to 3600) runs the groups' clock
// N times faster than the real one from its first reading.
std::time_t system_time() {
    // The setting is read once, at the first call. With a speed of 60, five real seconds after the
    // start count as 300, enough for a five-minute average.
    static const long speed = test_setting("VNL_TEST_HEALTH_CLOCK_SPEED", 1, 2, 3600);
    static const std::time_t start = std::time(nullptr);
    const std::time_t now = std::time(nullptr);
    return speed == 1 ? now : start + (now - start) * speed;
}

// Published for an average that does not have enough samples yet, which keeps it apart from a real
// utilisation of 0.
constexpr std::uint32_t kUnset = 0xFFFFFFFF;
constexpr std::size_t kPciBufferMax = 10240;
constexpr std::size_t kPciHeader = 24;

#pragma pack(push, 1)
struct sysutil_data {
    std::uint32_t lifetime, min, five, thirty, hour;
};
struct sysutilpci_data {
    std::uint32_t index, bus, device, min, five, thirty, hour;
};
#pragma pack(pop)
static_assert(sizeof(sysutil_data) == 20);
static_assert(sizeof(sysutilpci_data) == 28);

constexpr object_item kSysutilItems[] = {
    {"vnlHeSysUtilLifeTime", 4, REG_UNSIGNED},         {"vnlHeSysUtilEisaBusMin", 4, REG_UNSIGNED},
    {"vnlHeSysUtilEisaBusFiveMin", 4, REG_UNSIGNED},   {"vnlHeSysUtilEisaBusThirtyMin", 4, REG_UNSIGNED},
    {"vnlHeSysUtilEisaBusHour", 4, REG_UNSIGNED},
};
constexpr object_item kSysutilPciItems[] = {
    {"vnlHeSysUtilPciIndex", 4, REG_UNSIGNED},     {"vnlHeSysUtilPciBus", 4, REG_UNSIGNED},
    {"vnlHeSysUtilPciDevice", 4, REG_UNSIGNED},    {"vnlHeSysUtilPciMin", 4, REG_UNSIGNED},
    {"vnlHeSysUtilPciFiveMin", 4, REG_UNSIGNED},   {"vnlHeSysUtilPciThirtyMin", 4, REG_UNSIGNED},
    {"vnlHeSysUtilPciHour", 4, REG_UNSIGNED},
};

std::int32_t s32_at(const std::uint8_t *p) { return static_cast<std::int32_t>(le32(p)); }

// The first line of a command's output, at most 79 characters.
std::string first_line(const std::vector<std::string> &argv) {
    std::string out;
    if (read_command_output(argv, &out, false) != 0) return "";
    out = out.substr(0, out.find('\n'));
    if (out.size() > 79) out.resize(79);
    return out;
}

// ---- sysutil ----
struct {
    bool first = true;
    bool board = false;
    std::time_t start = 0, minute = 0;
    std::uint32_t eisa_flag = 0;
    std::int32_t ring[60] = {};
    int write = 0, fill = 0;
} su;

// "/sbin/resmgr -p BRDID | grep 0x4D2A3302 | wc -l", without a shell.
void board_check() {
    std::string out;
    if (read_command_output({"/sbin/resmgr", "-p", "BRDID"}, &out, false) != 0) return;
    int count = 0;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (out.substr(at, end - at).find("0x4D2A3302") != std::string::npos) ++count;
        at = end + 1;
    }
    if (count > 0) su.board = true;
}

std::uint32_t lifetime_value() { return su.board ? uptime_minutes() : rom_lifetime(); }

// The mean of the n newest ring values, rounded as the group does, or unset.
std::uint32_t ring_mean(int n, bool enough) {
    if (!enough) return kUnset;
    std::int64_t sum = 0;
    int at = su.write;
    for (int k = 0; k < n; ++k) {
        at = at == 0 ? 59 : at - 1;
        sum += su.ring[at];
    }
    return static_cast<std::uint32_t>(static_cast<std::int32_t>((sum + n / 2) / n));
}

// ---- sysutilpci ----
struct {
    bool first = true;
    std::time_t minute = 0;
    int records = 0;
    std::vector<std::vector<double>> history;
    int cursor = 0;
    bool size_asked = false;
    std::vector<std::uint8_t> buffer;
} pci;

}  // namespace

std::time_t (*sysutil_clock)() = system_time;

// Takes the running time out of a line of uptime output, in minutes. "up 3 days, 2:05" gives 3 *
// 1440 + 2 * 60 + 5 = 4445, and "up 45 min" gives 45. A line without "up" or without a number
// after it gives 0.
unsigned uptime_minutes_from(const std::string &line) {
    std::size_t at = line.find(" up ");
    if (at == std::string::npos) {
        if (line.rfind("up ", 0) != 0) return 0;
        at = 3;
    } else {
        at += 4;
    }
    const char *p = line.c_str() + at;
    // Skips spaces, reads a decimal number and moves p past it. Without a digit it returns false
    // and leaves the value alone, so strtoul never gets to accept a sign.
    auto number = [&](unsigned long *v) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') return false;
        char *end = nullptr;
        *v = std::strtoul(p, &end, 10);
        p = end;
        return true;
    };
    unsigned long total = 0, v = 0;
    if (!number(&v)) return 0;
    if (std::strncmp(p, " day", 4) == 0) {
        total = v * 1440;
        // Hours or minutes follow the comma after the days. If either is missing, the days alone
        // are the result.
        p = std::strchr(p, ',');
        if (!p) return static_cast<unsigned>(total);
        ++p;
        if (!number(&v)) return static_cast<unsigned>(total);
    }
    if (*p == ':') {
        ++p;
        unsigned long m = 0;
        if (!number(&m)) m = 0;
        total += v * 60 + m;
    } else if (std::strncmp(p, " min", 4) == 0) {
        total += v;
    }
    return static_cast<unsigned>(total);
}

unsigned uptime_minutes() { return uptime_minutes_from(first_line({"uptime"})); }

// A failed read gives 0, which cannot be told apart from a stored lifetime of 0.
unsigned rom_lifetime() {
    std::uint32_t word = 0;
    unsigned int size = sizeof word;
    if (health_rom.read("QXPHOB", &word, &size) != 0) return 0;
    return word;
}

// Computes a percentage from an answer of 496 bytes: a 16-byte header and two arrays of 60 words,
// at 16 and 256. The second sum is scaled by the first two header words and 1e-9, and what it
// leaves of the first sum is the utilisation. With sums of 1000 and 750000000 and header words 100
// and 10, t is 750 and the value 25. Returns false, with value untouched, if the count is not 60
// or the first sum is zero.
bool eisa_utilisation(const std::uint8_t *answer, std::int32_t *value) {
    if (s32_at(answer + 8) != 60) return false;
    float sx = 0, sy = 0;
    for (int i = 0; i < 60; ++i) {
        sx += static_cast<float>(le32(answer + 16 + 4 * i));
        sy += static_cast<float>(le32(answer + 256 + 4 * i));
    }
    if (sx == 0) return false;   // nothing sampled: the items keep their values
    float t = sy * static_cast<float>(s32_at(answer));
    t = t / 1e9f * static_cast<float>(s32_at(answer + 4));
    const double q = (static_cast<double>(sx) - static_cast<double>(t)) / static_cast<double>(sx);
    double v = 100.0 * q + 0.5;
    // The range has to be enforced before the cast, because converting a double that does not fit
    // an int32 is undefined. The negated comparison would catch a NaN as well.
    if (!(v > -2147483648.0)) v = -2147483648.0;   // no clamping to 0..100; only to the item's width
    if (v > 2147483647.0) v = 2147483647.0;
    *value = static_cast<std::int32_t>(v);
    return true;
}

int do_sysutil() {
    board_check();
    registry_object *o;
    if (su.first) {
        su.first = false;
        // Both times start here, so the averages can only appear once their full span has passed
        // since this first call, which itself takes no sample.
        su.start = su.minute = sysutil_clock();
        o = make_object(&agent_objects, health_dir().c_str(), "sysutil", 1, sizeof(sysutil_data), kSysutilItems);
        if (!o) return -1;
        auto *d = data_of<sysutil_data>(o);
        d->lifetime = lifetime_value();
        d->min = d->five = d->thirty = d->hour = kUnset;
        log_data(o);
        std::uint32_t word = 0;
        if (health.rom < 0 || devio_ioctl(health.rom, NVFW_PRESENT, &word) != 0) {
            log_message(stderr, "Get EISA_SUPPORTED flag from nvfw failed!\n");
            // A failed request counts as flag 0, and that is the value that lets later polls
            // sample.
            word = 0;
        }
        su.eisa_flag = word;
        return 0;
    }
    o = health_find("sysutil");
    if (!o) return -1;
    auto *d = data_of<sysutil_data>(o);
    if (health_status_bit() && su.eisa_flag == 0) {
        const std::time_t now = sysutil_clock();
        const bool minute = now - su.minute >= 60;
        if (minute) su.minute = now;
        std::uint8_t answer[496];
        std::int32_t value;
        if (sysst_ioctl(0x32, answer, sizeof answer) == 0 && eisa_utilisation(answer, &value)) {
            // Each call that gets a usable answer adds one value and refreshes the one-minute
            // item; the longer averages are recomputed only when a minute has passed.
            su.ring[su.write] = value;
            su.write = su.write == 59 ? 0 : su.write + 1;
            if (su.fill < 60) ++su.fill;
            d->min = static_cast<std::uint32_t>(value);
        }
        if (minute) {
            const std::time_t up = now - su.start;
            // Both the number of samples and the running time must suffice: the five-minute item
            // needs at least six values and 300 seconds, and stays unset until then.
            d->five = ring_mean(5, su.fill > 5 && up >= 300);
            d->thirty = ring_mean(30, su.fill > 30 && up >= 1800);
            d->hour = ring_mean(60, su.fill == 60 && up >= 3600);
        }
    }
    // The lifetime is refreshed even when no sample was taken; the utilisation items then keep
    // their last values.
    d->lifetime = lifetime_value();
    log_data(o);
    return 0;
}

// Returns the first listed bus number greater than after, so passing each result back in walks the
// list, which has to be in ascending order. Buses 0, 1, 3 starting from -1 give 0, 1, 3 and then
// -2. The result -2 means the list is exhausted, and -1 that it cannot be read or is not collected
// yet.
int next_pci_bus(int after) {
    int id = shmget(stdeq_segment_key(), STDEQ_SEGMENT_SIZE, 0);
    if (id < 0) return -1;
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) return -1;
    const auto *s = static_cast<const stdeq_shared_segment *>(p);
    int result = -1;
    if (s->collection_done != 0) {
        result = -2;
        // The count comes from shared memory and is limited to the array's bounds before it is
        // used as a loop limit.
        const int count = s->pci_bus_count < 0                     ? 0
                          : s->pci_bus_count > STDEQ_SEGMENT_BUSES ? STDEQ_SEGMENT_BUSES
                                                                   : s->pci_bus_count;
        for (int i = 0; i < count; ++i)
            if (s->pci_buses[i] > after) {
                result = s->pci_buses[i];
                break;
            }
    }
    // The bus number has been copied out by now, so the segment can be detached on the found and
    // not-found paths alike.
    shmdt(p);
    return result;
}

// Fills snapshot with a checked copy of the driver's sampling buffer. The same request first
// yields the size, in a single word, and then the data. A size of zero turns the feature off
// through health.util_supported and returns 0 with an empty snapshot, so the caller has to test
// both.
int read_pci_utilisation(std::vector<std::uint8_t> *snapshot) {
    snapshot->clear();
    if (!pci.size_asked) {
        pci.size_asked = true;
        // Starts above kPciBufferMax, so a request that succeeds without writing a size is refused
        // below.
        std::uint32_t word = 0xFFFFFFFF;
        int r;
        if (health.sysst < 0) {
            errno = EBADF;
            r = -1;
        } else {
            r = devio_ioctl(health.sysst, 0x34, &word);
        }
        if (r != 0) {
            log_message(stderr, "PCI BUS Util Size ioctl failed! err=%dh\n", errno);
            return -1;
        }
        if (word == 0) {
            health.util_supported = 0;
            return 0;
        }
        if (word > kPciBufferMax) {
            log_message(stderr, "Can't get size for PCI BUS Util buffer!\n");
            return -1;
        }
        pci.buffer.assign(word, 0);
    }
    // The size is asked for only once. If that failed, the buffer stays empty and later calls end
    // here.
    if (pci.buffer.empty()) {
        errno = EFAULT;   // as the request with no buffer would answer
        log_message(stderr, "PCI BUS Util ioctl failed! err=%dh\n", errno);
        return -1;
    }
    if (sysst_ioctl(0x34, pci.buffer.data(), static_cast<unsigned>(pci.buffer.size())) != 0) {
        log_message(stderr, "PCI BUS Util ioctl failed! err=%dh\n", errno);
        return -1;
    }
    // Widened to 64 bits for the product below. The check limits each factor to the buffer size
    // first, at most 10240, so the multiplication cannot overflow. Two buses of 60 samples need 24
    // + 480 = 504 bytes.
    const std::uint64_t buses = le32(&pci.buffer[12]);
    const std::int32_t samples = s32_at(&pci.buffer[16]);
    const std::uint64_t per_bus = samples < 0 ? 0 : static_cast<std::uint64_t>(samples);
    // The header may not describe more samples than the buffer holds (the
    // copy never reads past it).
    if (pci.buffer.size() < kPciHeader || buses > pci.buffer.size() || per_bus > pci.buffer.size() ||
        kPciHeader + 4 * buses * per_bus > pci.buffer.size()) {
        log_message(stderr, "Invalid PCI utilization information: %lu buses of %d samples exceed the buffer\n",
                    static_cast<unsigned long>(buses), samples);
        return -1;
    }
    // Keeps up to four bytes beyond the last sample, but never more than the buffer holds.
    const std::uint64_t need = 28 + 4 * buses * per_bus;
    const std::size_t n = need < pci.buffer.size() ? static_cast<std::size_t>(need) : pci.buffer.size();
    snapshot->assign(pci.buffer.begin(), pci.buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return 0;
}

// Averages the samples of the last minute into a fraction from 0 to 1. The argument bus is the
// position of the bus in the buffer, not its PCI bus number. Inconsistent headers are logged and
// give 0.
double pci_minute_utilisation(const std::vector<std::uint8_t> &snapshot, int bus) {
    if (snapshot.size() < kPciHeader) return 0;
    const double c = le32(&snapshot[4]);
    if (c == 0) {
        log_message(stderr, "Invalid PCI utilization information: sampling_interval is zero\n");
        return 0;
    }
    // Whole samples per minute, rounded down: an interval of 5 gives 12, an interval of 7 gives 8.
    const int count = static_cast<int>(60 / c);
    const std::int32_t i = s32_at(&snapshot[20]), samples = s32_at(&snapshot[16]);
    if (i >= samples || i < 0) {
        log_message(stderr, "Invalid PCI utilization information: current index greater than number of samples\n");
        return 0;
    }
    if (count <= 0) return 0;   // an interval above a minute: no sample falls in it
    const double g = le32(&snapshot[8]) * 1e-9;
    double sum = 0;
    int s = i;
    for (int k = 0; k < count; ++k) {
        const std::size_t at = kPciHeader + 4 * (static_cast<std::size_t>(bus) * samples + s);
        if (at + 4 > snapshot.size()) break;
        // The scaled sample is the idle part of the interval. With an interval of 5, a scale word
        // of 30 and a sample of 100000000, 3 of 5 seconds are idle and the sample adds 0.4.
        sum += (c - g * le32(&snapshot[at])) / c;
        // Walks back in time from the current index; the samples of one bus form a ring, so index
        // 0 is followed by the last one.
        s = s == 0 ? samples - 1 : s - 1;
    }
    double r = sum / count;
    return r < 0 ? 0 : r > 1 ? 1 : r;
}

// Cuts off the fraction, unlike ring_mean, which rounds: 0.429 gives 42.
std::uint32_t util_percent(double x) {
    const double p = 100 * x;
    if (p > 100) return 100;
    if (p < 0) return 0;
    return static_cast<std::uint32_t>(p);
}

int do_sysutilpci() {
    if (!health.util_supported) return 0;
    std::vector<std::uint8_t> snap;
    if (read_pci_utilisation(&snap) != 0) return -1;
    // Checked again because read_pci_utilisation may just have switched the feature off and
    // returned an empty snapshot.
    if (!health.util_supported || snap.size() < kPciHeader) return 0;
    const std::uint32_t buses = le32(&snap[12]);
    if (pci.first) {
        pci.minute = sysutil_clock();
        int bus = -1, n = 0;
        // Object n takes the nth bus of the shared list and later the nth block of samples, so the
        // two are matched by position. Creation stops at the shorter of the two.
        while (static_cast<std::uint32_t>(n) < buses) {
            bus = next_pci_bus(bus);
            if (bus < 0) break;
            const std::string name = "sysutilpci." + std::to_string(n);
            registry_object *o = make_object(&agent_objects, health_dir().c_str(), name.c_str(), 1,
                                             sizeof(sysutilpci_data), kSysutilPciItems);
            if (!o) return -1;
            auto *d = data_of<sysutilpci_data>(o);
            d->index = static_cast<std::uint32_t>(n);
            d->bus = static_cast<std::uint32_t>(bus);
            d->device = d->min = d->five = d->thirty = d->hour = kUnset;
            log_data(o);
            ++n;
        }
        if (n == 0 && bus == -1) return 0;   // the bus list is not there yet
        pci.records = n;
        // Real values lie between 0 and 1, so -1 can mark a slot that has not been filled.
        pci.history.assign(static_cast<std::size_t>(n), std::vector<double>(60, -1.0));
        pci.first = false;
    }
    const std::time_t now = sysutil_clock();
    if (now - pci.minute < 60) return 0;
    pci.minute = now;
    const std::uint32_t interval = le32(&snap[4]);
    const std::int32_t samples = s32_at(&snap[16]);
    // With fewer samples than a minute needs, the walk back through the ring would count some of
    // them twice. Since pci.minute has already moved on, the next attempt comes a minute later.
    if (interval != 0 && samples < static_cast<std::int32_t>(60 / interval)) return 0;
    for (int n = 0; n < pci.records && static_cast<std::uint32_t>(n) < buses; ++n) {
        const std::string name = "sysutilpci." + std::to_string(n);
        registry_object *o = health_find(name.c_str());
        if (!o) return -1;
        auto *d = data_of<sysutilpci_data>(o);
        std::vector<double> &h = pci.history[static_cast<std::size_t>(n)];
        const double u = pci_minute_utilisation(snap, n);
        h[static_cast<std::size_t>(pci.cursor)] = u;
        d->min = util_percent(u);
        double sum = 0;
        int at = pci.cursor;
        for (int k = 1; k <= 60; ++k) {
            const double x = h[static_cast<std::size_t>(at)];
            // An empty slot ends the sum, so an item is set only once its whole span is filled:
            // after seven minutes the five-minute item has a value and the thirty-minute item is
            // still unset.
            if (x < 0) break;
            sum += x;
            if (k == 5) d->five = util_percent(sum / 5);
            if (k == 30) d->thirty = util_percent(sum / 30);
            if (k == 60) d->hour = util_percent(sum / 60);
            at = at == 0 ? 59 : at - 1;
        }
        log_data(o);
    }
    // Moves on only after all buses have written to the current slot, which keeps their rings in
    // step.
    pci.cursor = pci.cursor == 59 ? 0 : pci.cursor + 1;
    return 0;
}
