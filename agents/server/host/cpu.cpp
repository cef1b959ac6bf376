// cpu group: per-processor load from the metric registry, averaged over a
// minute, 5, 30 and 60 minutes in rings kept in the objects' data.
#include "agents/server/host/host_objects.h"

#include "framework/registry.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Turns each processor's idle, wait, user and sys counters into a load percentage and keeps
// averages of it. On each poll host_cpu samples the counters into g_now, compares them with
// g_last, feeds the result to the rings and then makes g_now the new g_last. The minute ring takes
// every load; the longer rings take the minute average when the minute ring stands at position 1.
// The first call must pass true, since that creates the objects the later calls update.
void cpu_rings_init(cpu_data *d, int poll_period);

namespace {

constexpr const char *kMetricRegistry = "/var/adm/metreg.data";
// cpu_load counts on this order: idle and wait come first and are taken off the total, and the
// rest is busy time.
constexpr unsigned kCounters[4] = {MAS_CPU_IDLE, MAS_CPU_WAIT, MAS_CPU_USER, MAS_CPU_SYS};

bool g_open = false;
int g_count = 0;
unsigned long g_now[HOST_MAX_CPUS][4];
unsigned long g_last[HOST_MAX_CPUS][4];
registry_object *g_objects[HOST_MAX_CPUS];
time_t g_first = 0;

int open_registry() {
    if (g_open) return 0;
    if (mas_open(kMetricRegistry, MAS_MODE_READ) != 0) return -1;
    g_open = true;
    auto *n = static_cast<const std::uint16_t *>(mas_get_met(MAS_NCPU, 0));
    // The count bounds the loops over the fixed arrays. A missing count or one outside 1 to
    // HOST_MAX_CPUS gives one processor, so 24 gives 1 and not 16.
    g_count = n && *n >= 1 && *n <= HOST_MAX_CPUS ? *n : 1;
    // With zeros as the previous sample, the first load covers the counters' growth since they
    // started, not one poll period.
    std::memset(g_last, 0, sizeof g_last);
    return 0;
}

void sample() {
    for (int i = 0; i < g_count; ++i)
        for (int c = 0; c < 4; ++c) {
            auto *v = static_cast<const unsigned long *>(mas_get_met(kCounters[c], (unsigned)i));
            g_now[i][c] = v ? *v : 0;
        }
}

constexpr object_item kCpuItems[] = {
    {"vnlHoCpuUtilUnitIndex", 4, REG_UNSIGNED, offsetof(cpu_data, index)},
    {"vnlHoCpuUtilMin", 4, REG_UNSIGNED, offsetof(cpu_data, util_min)},
    {"vnlHoCpuUtilFiveMin", 4, REG_UNSIGNED, offsetof(cpu_data, util_five)},
    {"vnlHoCpuUtilThirtyMin", 4, REG_UNSIGNED, offsetof(cpu_data, util_thirty)},
    {"vnlHoCpuUtilHour", 4, REG_UNSIGNED, offsetof(cpu_data, util_hour)},
};

int create_objects() {
    g_first = time(nullptr);
    for (int i = 0; i < g_count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "cpu.%d", i);
        registry_object *o = make_object(&agent_objects, nullptr, host_path(name).c_str(), 1, sizeof(cpu_data),
                                         kCpuItems);
        if (!o) return -1;
        auto *d = data_of<cpu_data>(o);
        d->index = (unsigned long)i;
        // The minute ring is sized for the poll period in force now; a later change of the period
        // does not resize it.
        cpu_rings_init(d, host_poll_period());
        g_objects[i] = o;
    }
    return 0;
}

}  // namespace

unsigned long cpu_load(const unsigned long now[4], const unsigned long last[4]) {
    // Unsigned arithmetic: counters that wrapped still give their growth.
    unsigned long delta = (now[0] + now[1] + now[2] + now[3]) - (last[0] + last[1] + last[2] + last[3]);
    // Counters that did not move would otherwise cause a division by zero.
    if (delta == 0) return 0;
    unsigned long busy = delta - (now[0] - last[0]) - (now[1] - last[1]);
    // With growth of idle 240, wait 10, user 30 and sys 20, delta is 300 and busy 50; 16.67 plus
    // 0.5 is cut to 17. The product is formed in double because busy * 100 could overflow a 32-bit
    // long.
    return (unsigned long)((double)busy * 100.0 / (double)delta + 0.5);
}

void ring_put(cpu_ring *ring, unsigned long *samples, unsigned long value) {
    if (ring->capacity == 0) return;
    samples[ring->position] = value;
    if (ring->count < ring->capacity) ++ring->count;
    if (++ring->position >= ring->capacity) ring->position = 0;
}

unsigned long ring_average(const cpu_ring *ring, const unsigned long *samples) {
    // Until the ring is full, the valid samples are slots 0 to count - 1; after that every slot is
    // valid. The average does not depend on where the position stands.
    unsigned long n = ring->count < ring->capacity ? ring->count : ring->capacity;
    if (n == 0) return CPU_UNKNOWN;
    unsigned long long sum = 0;
    for (unsigned long i = 0; i < n; ++i) sum += samples[i];
    return (unsigned long)(sum / n);
}

void cpu_rings_init(cpu_data *d, int poll_period) {
    d->util_min = d->util_five = d->util_thirty = d->util_hour = CPU_UNKNOWN;
    unsigned long per_minute = poll_period > 0 ? 60ul / (unsigned long)poll_period : 60ul;
    // A period above a minute still keeps the last sample.
    if (per_minute < 1) per_minute = 1;
    if (per_minute > 60) per_minute = 60;
    d->min_ring = {0, per_minute, 0};
    d->five_ring = {0, 5, 0};
    d->thirty_ring = {0, 30, 0};
    d->hour_ring = {0, 60, 0};
}

void cpu_update(cpu_data *d, unsigned long load, long elapsed) {
    ring_put(&d->min_ring, d->min_samples, load);
    d->util_min = ring_average(&d->min_ring, d->min_samples);
    // With a 30-second period the capacity is 2 and the position runs 1, 0, 1, 0, so the longer
    // rings gain one value a minute.
    if (d->min_ring.position != 1) return;
    ring_put(&d->five_ring, d->five_samples, d->util_min);
    ring_put(&d->thirty_ring, d->thirty_samples, d->util_min);
    ring_put(&d->hour_ring, d->hour_samples, d->util_min);
    // The ring already holds values before its span has passed, but an average over a shorter time
    // would mislead, so the item stays unknown until then.
    d->util_five = elapsed < 300 ? CPU_UNKNOWN : ring_average(&d->five_ring, d->five_samples);
    d->util_thirty = elapsed < 1800 ? CPU_UNKNOWN : ring_average(&d->thirty_ring, d->thirty_samples);
    d->util_hour = elapsed < 3600 ? CPU_UNKNOWN : ring_average(&d->hour_ring, d->hour_samples);
}

int host_cpu(bool first) {
    if (open_registry() != 0) return -1;
    sample();
    if (first && create_objects() != 0) return -1;
    long elapsed = (long)(time(nullptr) - g_first);
    for (int i = 0; i < g_count; ++i) {
        registry_object *o = g_objects[i];
        if (!o) continue;
        cpu_update(data_of<cpu_data>(o), cpu_load(g_now[i], g_last[i]), elapsed);
        log_data(o);
    }
    // This must follow the loop: copied earlier, every difference would be zero and so would every
    // load.
    std::memcpy(g_last, g_now, sizeof g_last);
    return 0;
}
