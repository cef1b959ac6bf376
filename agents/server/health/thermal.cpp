// The cooling objects: thermal, fan.<n>, temperature.<c>.<n> and
// redundantfan.<c>.<n>, with their traps.
#include "agents/server/health/health_objects.h"

#include "framework/log.h"
#include "framework/registry.h"
#include "vnl/byte_fields.h"
#include "vnl/tovek_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Publishes cooling state as registry objects and sends traps when the thermal, sensor or
// redundant fan state changes. The do_ functions are repeatable passes: a first one makes its
// objects, later ones look them up, refill them and compare against values remembered in
// file-level variables. Conditions share one scale: 1 when nothing can be concluded, 2 ok, 3
// degraded, 4 failed. do_thermal folds temperature, system fans and processor fans into one such
// condition. When redundant fans exist it takes their conditions from the objects do_redundantfan
// published, so that pass must have run before the fan result means anything.
int thermal_set_action(long op, registry_object *obj, registry_item *item, void *value);

namespace {

// Limits trap tracking, not publishing: sensors and redundant fans beyond the twentieth still get
// objects but send no traps of their own.
constexpr int kTracked = 20;
constexpr unsigned kQxhcsmSize = 6;
const char *const kShutdownLine = "The system will be shutdown.\n";

// Maps a severity to a condition by threshold: 8 gives 2, 9 gives 3, 15 gives 4.
int severity_condition(int severity) { return severity >= 15 ? 4 : severity >= 9 ? 3 : 2; }

// ---- thermal ----
registry_object *g_thermal = nullptr;
bool g_thermal_first = true;
// Set when the first pass finds no source of data; later passes then return at once and the object
// keeps its values of 1.
bool g_thermal_static = false;
// Last logged values, compared bytewise so that an unchanged object is not logged again.
std::int32_t g_thermal_copy[5];
int g_thermal_reported = -1;
// All three at -1 means no earlier pass. Real states run from 1 to 4, so that combination cannot
// come back.
int g_last_temp = -1, g_last_sysfan = -1, g_last_cpufan = -1;

// Index both the object's data and kThermalItems, so the two must keep the same order.
enum { T_COND, T_ACTION, T_TEMP, T_SYSFAN, T_CPUFAN };

// Bit 0 of the first QXHCSM byte selects the action: set gives 3, clear gives 2, and a failed read
// gives 1. thermal_traps adds the shutdown sentence only for 3.
int degraded_action() {
    unsigned char v[kQxhcsmSize] = {};
    unsigned int size = kQxhcsmSize;
    if (health_rom.read("QXHCSM", v, &size) != 0) return 1;
    return (v[0] & 1) ? 3 : 2;
}

// Worst of the data-table sensors' conditions.
int table_temperature_state();

// Uses the data tables when they describe sensors, otherwise a single status word from the driver.
// In that word bit 0x80 outranks the rest: 0 gives 2, 0x01 gives 3, 0x81 gives 4.
int temperature_state() {
    if (health.temperature_absent == 0) return table_temperature_state();
    std::uint32_t v = 0;
    if (sysst_ioctl(0x23, &v, sizeof v) != 0) return 1;
    if (v == 0) return 2;
    return (v & 0x80) ? 4 : 3;
}

// Yields one condition for system fans and one for processor fans, from the published redundantfan
// objects when they exist and otherwise from the driver's mask of failed fans.
void fan_states(int *system, int *cpu) {
    if (health.redundantfan_absent == 0) {
        unsigned char h[4];
        // The first header byte is the number of entries; a zero second byte means the table
        // offers nothing, so both results become 1.
        if (dt_request(DT_FANHEADER, 0, h, sizeof h) != 0 || !h[1]) {
            *system = *cpu = 1;
            return;
        }
        bool sys4 = false, sys3 = false, cpu4 = false, cpu3 = false;
        for (int n = 1; n <= h[0]; ++n) {
            std::string path = health_path(("redundantfan.1." + std::to_string(n)).c_str());
            registry_object *o = object_read(path.c_str());
            if (!o) break;
            auto *d = data_of<std::int32_t>(o);
            // Element 2 is the locale and element 8 the condition, as laid out by the F_
            // constants. Locale 4 comes from a raw location of 1, since fan_entry adds 3.
            bool is_cpu = d[2] == 4;
            int c = d[8];
            if (c == 4) (is_cpu ? cpu4 : sys4) = true;
            if (c == 3) (is_cpu ? cpu3 : sys3) = true;
        }
        *system = sys4 ? 4 : sys3 ? 3 : 2;
        *cpu = cpu4 ? 4 : cpu3 ? 3 : 2;
        return;
    }
    // Bit n-1 stands for fan n. With required_fans 0x03, a failed mask of 0x04 gives a system
    // state of 3, while 0x02 gives 4. A failed processor fan also counts towards the system state,
    // because the whole mask is tested there.
    std::uint32_t failed = 0;
    if (sysst_ioctl(0x22, &failed, sizeof failed) != 0) {
        *system = *cpu = 1;
        return;
    }
    *system = failed == 0 ? 2 : (failed & health.required_fans) ? 4 : 3;
    *cpu = (failed & health.cpu_fans) ? 4 : 2;
}

// With with_action the trap carries the degraded action item; without it the item list is null and
// the count 0.
void thermal_trap(int number, bool with_action, const char *text, bool shutdown_line) {
    std::string t = text;
    if (shutdown_line) t += kShutdownLine;
    static const long action_item[] = {T_ACTION};
    health_send_trap(g_thermal, with_action ? action_item : nullptr, with_action ? 1 : 0, t.c_str(), number);
}

// Compares the new states with those of the previous pass and sends one trap per changed source. A
// change to 1 sends nothing but is still remembered, so 4, 1, 2 ends with the return-to-normal
// trap.
void thermal_traps(const std::int32_t *v) {
    bool first = g_last_temp == -1 && g_last_sysfan == -1 && g_last_cpufan == -1;
    int temp = v[T_TEMP], sys = v[T_SYSFAN], cpu = v[T_CPUFAN];
    bool shut = v[T_ACTION] == 3;
    // The first pass only records a baseline, so a state that was already bad at start sends no
    // trap from here.
    if (!first) {
        if (temp != g_last_temp) {
            if (temp == 4) thermal_trap(6017, false, "The system will be shutdown due to a thermal condition.\n", false);
            else if (temp == 3)
                thermal_trap(6018, true, "The server's temperature is outside of normal operating range.\n", shut);
            else if (temp == 2)
                thermal_trap(6019, false, "The server's temperature has returned to normal operating range.\n",
                             false);
        }
        // For state 3 the shutdown sentence is added only if redundant fans are absent, that is,
        // when the state came from the failed mask.
        if (sys != g_last_sysfan) {
            if (sys == 4) thermal_trap(6020, true, "A required system fan is not operating normally.\n", shut);
            else if (sys == 3)
                thermal_trap(6021, false, "A system fan is not operating normally.\n",
                             health.redundantfan_absent != 0 && shut);
            else if (sys == 2)
                thermal_trap(6022, false, "A non-operational system fan has returned to normal operation.\n", false);
        }
        if (cpu != g_last_cpufan) {
            if (cpu == 4)
                thermal_trap(6023, false, "A processor fan is not operating normally.  The system will be shutdown.\n",
                             false);
            else if (cpu == 2)
                thermal_trap(6024, false, "A non-operational processor fan has returned to normal operation.\n",
                             false);
        }
    }
    g_last_temp = temp;
    g_last_sysfan = sys;
    g_last_cpufan = cpu;
}

// ---- fan.<n> ----
bool g_fan_first = true;
// One row for each of the eight fans do_fan can visit, indexed by fan number minus one.
std::int32_t g_fan_copy[8][5];

// Fills one fan's five values. For n = 3 the bit is 0x04, tested against each mask; in the three
// flag fields 3 means set and 2 clear. If the failed mask cannot be read, everything but the index
// becomes 1.
void fill_fan(std::int32_t *d, int n) {
    std::uint32_t failed = 0;
    unsigned bit = 1u << (n - 1);
    d[0] = n;
    if (sysst_ioctl(0x22, &failed, sizeof failed) != 0) {
        d[1] = d[2] = d[3] = d[4] = 1;
        return;
    }
    d[1] = (health.required_fans & bit) ? 3 : 2;
    d[2] = (health.present_fans & bit) ? 3 : 2;
    d[3] = (health.cpu_fans & bit) ? 3 : 2;
    d[4] = (failed & bit) ? 4 : 2;
}

// ---- temperature.<c>.<n> ----
bool g_temp_first = true;
// Condition last seen for each tracked sensor, used to send a trap only on change.
int g_temp_last[kTracked];

struct sensor_entry {
    std::int32_t v[7];
};

// 0 complete, 1 no data (skipped), -1 a failing request.
int sensor_entry_read(int n, sensor_entry *e) {
    std::int32_t *v = e->v;
    // Defaults for values the tables leave out: 1 for locale, condition and threshold type, -1 for
    // the two temperatures, where 1 would look like a real reading.
    v[0] = 1, v[1] = n, v[2] = 1, v[3] = -1, v[4] = -1, v[5] = 1, v[6] = 1;
    unsigned char basic[5];
    if (dt_request(DT_TEMPERATUREBASIC, n - 1, basic, sizeof basic) != 0) return -1;
    // A nonzero first byte means the detailed tables describe this sensor; otherwise the 48-byte
    // block further down is used.
    if (basic[0]) {
        bool over = le16(basic + 3) != 0;
        unsigned char num[6];
        if (dt_request(DT_TEMPERATURENUMBERS, n - 1, num, sizeof num) != 0) return -1;
        if (!num[0]) return 1;
        // Each value is preceded by a flag byte; a zero flag leaves the default of -1.
        if (num[1]) v[3] = num[2];
        if (num[3]) v[4] = num[4];
        unsigned char ci[13];
        if (dt_request(DT_TEMPERATURECOMMON, n - 1, ci, sizeof ci) != 0) return -1;
        if (ci[0]) {
            int loc = le16(ci + 7) & 0x1F;
            // All five location bits set means no known location and maps to 1; other values are
            // shifted by 3, so 0 becomes 3.
            v[2] = loc == 0x1F ? 1 : loc + 3;
            int reaction = le16(ci + 11);
            // The strongest reaction wins, so the order of these tests matters. With reaction 0x21
            // and a nonzero over word the result is condition 4 and threshold type 15; 0x01 alone
            // would give 3 and 9. Under 0x04 the condition stays 2 even when over is set.
            if (reaction & 0x20) {
                v[5] = over ? 4 : 2;
                v[6] = 15;
            } else if (reaction & 0x03) {
                v[5] = over ? 3 : 2;
                v[6] = 9;
            } else if (reaction & 0x04) {
                v[5] = 2;
                v[6] = 5;
            }
        }
        return 0;
    }
    unsigned char p[48];
    if (dt_request(DT_TEMPERATURELM75DATA, n - 1, p, sizeof p) != 0) return -1;
    // In this block 255 marks a missing value, turned into 1 for the locale and -1 for the
    // temperatures.
    v[2] = p[10] == 255 ? 1 : p[10] + 3;
    v[3] = p[11] == 255 ? -1 : p[11];
    v[4] = p[44] == 255 ? -1 : p[44];
    v[5] = severity_condition(p[5]);
    return 0;
}

// Takes the worst condition over all sensors, skipping those without data. One failing request
// makes the whole answer 1, even if an earlier sensor was at 4, because the survey is then
// incomplete.
int table_temperature_state() {
    unsigned char h[3];
    if (dt_request(DT_TEMPERATUREHEADER, 0, h, sizeof h) != 0 || !h[1]) return 1;
    bool any2 = false, any3 = false, any4 = false;
    for (int n = 1; n <= h[0]; ++n) {
        sensor_entry e;
        int r = sensor_entry_read(n, &e);
        if (r < 0) return 1;
        if (r > 0) continue;
        any4 |= e.v[5] == 4;
        any3 |= e.v[5] == 3;
        any2 |= e.v[5] == 2;
    }
    return any4 ? 4 : any3 ? 3 : any2 ? 2 : 1;
}

// The order must match sensor_entry::v, which do_temperature copies into the object as raw bytes.
constexpr object_item kTemperatureItems[] = {
    {"vnlHeTemperatureChassis", 4, REG_SIGNED},   {"vnlHeTemperatureIndex", 4, REG_SIGNED},
    {"vnlHeTemperatureLocale", 4, REG_SIGNED},    {"vnlHeTemperatureCelsius", 4, REG_SIGNED},
    {"vnlHeTemperatureThreshold", 4, REG_SIGNED}, {"vnlHeTemperatureCondition", 4, REG_SIGNED},
    {"vnlHeTemperatureThresholdType", 4, REG_SIGNED},
};

// Sends the degraded trap from a temporary three-item object, because it carries the degraded
// action, which the sensor's own object lacks.
void trap_6041(const std::int32_t *sensor) {
    char name[64];
    std::snprintf(name, sizeof name, "trap_6041.%d.%d", sensor[0], sensor[1]);
    registry_object *o = create_obj(nullptr, 0, health_path(name).c_str(), 0, 12, 3);
    if (!o) {
        log_message(stderr, "Error in creating trap 6041\n");
        return;
    }
    auto *d = data_of<std::int32_t>(o);
    item_init(0, &o->items[0], "vnlHeTemperatureChassis", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d[0], nullptr);
    item_init(1, &o->items[1], "vnlHeTemperatureIndex", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d[1], nullptr);
    item_init(2, &o->items[2], "vnlHeTemperatureLocale", 4, REG_SIGNED, REG_RD, REG_ENABLED, &d[2], nullptr);
    d[0] = sensor[0];
    d[1] = sensor[2];
    // Before do_thermal has made its object, the action is read directly from ROM instead.
    d[2] = g_thermal ? data_of<std::int32_t>(g_thermal)[T_ACTION] : degraded_action();
    log_data(o);
    // Puts item 2, the action, ahead of the other two in the trap.
    static const long items[] = {2, 0, 1};
    health_send_trap(o, items, 3, "The temperature status is degraded.\n", 6041);
    // The object serves this one trap, so it is released only after logging and sending are done
    // with it.
    std::free(o);
}

// ---- redundantfan.<c>.<n> ----
struct fan_group {
    bool lost = false;
    int group = 0;
    bool in_group = false;
    int minimum = 0;
    bool failing = false;
};
// What the last pass saw for one fan, kept so that a trap goes out on the change and not on every
// pass.
struct fan_trap_state {
    int condition = 2, presence = 3, lost = 0;
    registry_object *object = nullptr;
};
constexpr int kMaxFans = 256;
bool g_rfan_first = true;
// Set once any fan is described by the detailed tables, and not cleared afterwards. From then on
// conditions and lost redundancy come from group_pass.
bool g_basic_data = false;
// One-based number of the first failing group member found, 0 while there is none. It persists
// between passes.
int g_first_failing = 0;
fan_group g_groups[kMaxFans];
fan_trap_state g_fan_traps[kTracked];
std::int32_t g_rows[kMaxFans][10];
registry_object *g_rfan_objects[kMaxFans];

enum { F_CHASSIS, F_INDEX, F_LOCALE, F_PRESENT, F_TYPE, F_SPEED, F_REDUNDANT, F_PARTNER, F_COND, F_HOTPLUG };

// Reads fan n into the row v and its group facts into g. Returns 0 on success and -1 on a failing
// request. On the detailed path the condition is left at 1, since group_pass must see all fans
// before it can decide it.
int fan_entry(int n, std::int32_t *v, fan_group *g) {
    unsigned char basic[11];
    if (dt_request(DT_FANBASIC, n - 1, basic, sizeof basic) != 0) return -1;
    v[F_CHASSIS] = 1, v[F_INDEX] = n, v[F_LOCALE] = 1, v[F_PRESENT] = 1, v[F_TYPE] = 1, v[F_SPEED] = 1,
    v[F_REDUNDANT] = 1, v[F_PARTNER] = 0, v[F_COND] = 1, v[F_HOTPLUG] = 1;
    if (basic[0]) {
        if (basic[3]) v[F_TYPE] = basic[4] == 1 ? 2 : 3;
        if (basic[5]) v[F_SPEED] = basic[6] == 1 ? 2 : basic[6] == 2 ? 3 : 1;
        v[F_HOTPLUG] = (le16(basic + 1) & 4) ? 3 : 2;
        unsigned char ci[13];
        if (dt_request(DT_FANCOMMON, n - 1, ci, sizeof ci) != 0) return -1;
        if (ci[0]) {
            v[F_LOCALE] = (le16(ci + 7) & 0x1F) + 3;
            // Bit 0 is presence, bit 1 failure and bit 2 redundancy.
            int state = le16(ci + 1);
            v[F_PRESENT] = (state & 1) ? 3 : 2;
            v[F_REDUNDANT] = (state & 4) ? 3 : 2;
            g->failing = (state & 2) != 0;
            // Packs three fields: bit 0 membership, bits 1 to 5 the minimum of working fans, bits
            // 6 to 10 the group number. 0xC5 means a member of group 3 that needs 2 working fans.
            int red = le16(ci + 9);
            g->group = (red >> 6) & 0x1F;
            g->in_group = (red & 1) != 0;
            g->minimum = (red >> 1) & 0x1F;
            // An absent or failing fan has no meaningful speed, so the value read above is
            // replaced by 1.
            if (v[F_PRESENT] != 3 || g->failing) v[F_SPEED] = 1;
        }
        g_basic_data = true;
        return 0;
    }
    unsigned char p[47];
    if (dt_request(DT_FANDDATA, n - 1, p, sizeof p) != 0) return -1;
    bool present = p[0] != 0;
    v[F_PRESENT] = present ? 3 : 2;
    v[F_LOCALE] = p[10] == 255 ? 1 : p[10] + 3;
    v[F_TYPE] = p[43] == 1 ? 2 : 3;
    v[F_SPEED] = (p[44] == 1 || p[44] == 2) ? 2 : 1;
    v[F_REDUNDANT] = !present ? 1 : p[45] ? 3 : 2;
    v[F_PARTNER] = p[46];
    v[F_COND] = severity_condition(p[5]);
    // Has to follow the assignments above, as it overrides what the block says about a fan that is
    // not there.
    if (!present) v[F_SPEED] = v[F_TYPE] = v[F_COND] = 1;
    return 0;
}

// The order must match the F_ constants, because whole rows are copied into the object data.
constexpr object_item kRedundantFanItems[] = {
    {"vnlHeFltTolFanChassis", 4, REG_SIGNED},   {"vnlHeFltTolFanIndex", 4, REG_SIGNED},
    {"vnlHeFltTolFanLocale", 4, REG_SIGNED},    {"vnlHeFltTolFanPresent", 4, REG_SIGNED},
    {"vnlHeFltTolFanType", 4, REG_SIGNED},      {"vnlHeFltTolFanSpeed", 4, REG_SIGNED},
    {"vnlHeFltTolFanRedundant", 4, REG_SIGNED}, {"vnlHeFltTolFanRedundantPartner", 4, REG_SIGNED},
    {"vnlHeFltTolFanCondition", 4, REG_SIGNED}, {"vnlHeFltTolFanHotPlug", 4, REG_SIGNED},
};

// Decides conditions, partners and lost redundancy once every row is filled. Fans outside a group
// are judged alone: 4 if failing, otherwise 2, and absent ones keep 1.
void group_pass(int count) {
    for (int i = 0; i < count; ++i)
        if (!g_groups[i].in_group && g_rows[i][F_PRESENT] == 3) g_rows[i][F_COND] = g_groups[i].failing ? 4 : 2;
    // Counts members not yet handled, so the search over group numbers ends as soon as every group
    // has been seen.
    int remaining = 0;
    for (int i = 0; i < count; ++i) remaining += g_groups[i].in_group;
    for (int id = 0; remaining > 0 && id < 255; ++id) {
        int members[kMaxFans], m = 0;
        for (int i = 0; i < count; ++i)
            if (g_groups[i].in_group && g_groups[i].group == id) members[m++] = i;
        if (!m) continue;
        remaining -= m;
        int ok = 0, last_failing = -1;
        for (int k = 0; k < m; ++k) {
            int i = members[k];
            g_groups[i].lost = false;
            // Links the members in a ring of one-based numbers. Rows 0, 2 and 5 get partners 3, 6
            // and 1; a lone member gets its own number.
            g_rows[i][F_PARTNER] = members[(k + 1) % m] + 1;
            if (g_rows[i][F_PRESENT] != 3) continue;
            if (g_groups[i].failing) {
                if (g_first_failing == 0) g_first_failing = i + 1;
                // The first failing fan counts as degraded while others can still carry the load;
                // further failing ones count as failed.
                g_rows[i][F_COND] = g_first_failing == i + 1 ? 3 : 4;
                last_failing = i;
            } else {
                g_rows[i][F_COND] = 2;
                ++ok;
            }
        }
        // With no working member left, degraded would be too mild, so the last failing fan is
        // raised to 4.
        if (last_failing >= 0 && ok == 0) g_rows[last_failing][F_COND] = 4;
        // Absent fans do not count as working. With three members and a minimum of 2, one failure
        // leaves ok at 2 and redundancy holds; a second brings it to 1 and marks the loss.
        if (ok < g_groups[members[0]].minimum) g_groups[members[0]].lost = true;
    }
}

// Sends the first items entries of the list: 1 for the chassis alone, 2 for chassis and index.
void fan_trap(int number, registry_object *o, int items, const char *text) {
    static const long list[] = {0, 1};
    health_send_trap(o, list, items, text, number);
}

}  // namespace

// ---- presence checks ----
int temperature_present() {
    unsigned char h[3];
    if (health.hwtbl < 0 || dt_request(DT_TEMPERATUREHEADER, 0, h, sizeof h) != 0) return -1;
    return h[1] ? 0 : -1;
}

int redundantfan_present() {
    unsigned char h[4];
    if (health.hwtbl < 0 || dt_request(DT_FANHEADER, 0, h, sizeof h) != 0) return -1;
    return h[1] ? 0 : -1;
}

constexpr object_item kThermalItems[] = {
    {"vnlHeThermalCondition", 4, REG_SIGNED},       {"vnlHeThermalDegradedAction", 4, REG_SIGNED},
    {"vnlHeThermalTempStatus", 4, REG_SIGNED},      {"vnlHeThermalSystemFanStatus", 4, REG_SIGNED},
    {"vnlHeThermalCpuFanStatus", 4, REG_SIGNED},
};

// Refreshes the overall thermal object. Returns 0 on success, also when there is nothing to
// measure, and -1 if the object or the ROM record fails.
int do_thermal() {
    bool sources = health_status_bit() || health.health_driver != 0;
    if (g_thermal_first) {
        g_thermal_first = false;
        g_thermal = make_object(&agent_objects, health_dir().c_str(), "thermal", 0, 20, kThermalItems, T_ACTION,
                                thermal_set_action);
        if (!g_thermal) return -1;
        auto *d = data_of<std::int32_t>(g_thermal);
        unsigned char v[kQxhcsmSize] = {};
        unsigned int size = kQxhcsmSize;
        if (health_rom.read("QXHCSM", v, &size) == 0) {
            // Bit 0 of byte 4 records an earlier thermal shutdown. It is reported before being
            // cleared below, so the next start does not report it again.
            if (v[4] & 1)
                health_send_trap(g_thermal, nullptr, 0,
                          "The server has previously been shutdown due to a thermal\nanonamly and has just become "
                          "operational again.\n",
                          6026);
            v[4] &= static_cast<unsigned char>(~0x05);
            if (health_rom.write("QXHCSM", v, kQxhcsmSize) != 0) return -1;
        }
        // No real value is -1, so this fill makes the first comparison differ and the first set of
        // values gets logged.
        std::memset(g_thermal_copy, 0xFF, sizeof g_thermal_copy);
        if (!sources) {
            g_thermal_static = true;
            for (int i = 0; i < 5; ++i) d[i] = 1;
            return log_data(g_thermal) == 0 ? 0 : -1;
        }
    } else {
        if (g_thermal_static || !sources) return 0;
        if (!health_find("thermal")) return -1;
    }
    auto *d = data_of<std::int32_t>(g_thermal);
    d[T_ACTION] = degraded_action();
    d[T_TEMP] = temperature_state();
    fan_states(&d[T_SYSFAN], &d[T_CPUFAN]);
    int t = d[T_TEMP], s = d[T_SYSFAN], c = d[T_CPUFAN];
    // A 4 from any source wins, then a 3 from temperature or system fans. Ok needs all three at 2,
    // so an unreadable temperature beside healthy fans gives 1.
    d[T_COND] = (t == 4 || s == 4 || c == 4)   ? 4
                : (t == 3 || s == 3)           ? 3
                : (t == 2 && s == 2 && c == 2) ? 2
                                               : 1;
    report_condition(d[T_COND], SLOT_THERMAL, &g_thermal_reported);
    if (std::memcmp(d, g_thermal_copy, sizeof g_thermal_copy) != 0) {
        log_data(g_thermal);
        std::memcpy(g_thermal_copy, d, sizeof g_thermal_copy);
    }
    thermal_traps(d);
    return 0;
}

// Handles a request to change the degraded action. Operations other than commit only validate, so
// a bad value is refused before anything is written.
int thermal_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    if (item->index != T_ACTION) return -1;
    std::int32_t v;
    std::memcpy(&v, value, sizeof v);
    int current = degraded_action();
    // Only 2 and 3 can be stored; a current action of 1 means the record could not be read, so
    // there is nothing to update.
    if (v < 2 || v > 3 || current == 1) return -1;
    if (op != SET_OP_COMMIT) return 0;
    unsigned char q[kQxhcsmSize] = {};
    unsigned int size = kQxhcsmSize;
    if (health_rom.read("QXHCSM", q, &size) != 0) return -1;
    // Keeps bits 1 to 3, clears the upper four and stores the action in bit 0, the reverse of
    // degraded_action. Writing 2 over 0x0B gives 0x0A, which reads back as 2.
    q[0] = static_cast<unsigned char>((q[0] & 0x0E) | (v - 2));
    if (health_rom.write("QXHCSM", q, kQxhcsmSize) != 0) return -1;
    data_of<std::int32_t>(obj)[T_ACTION] = v;
    return 0;
}

// Same order as the five values fill_fan writes.
constexpr object_item kFanItems[] = {
    {"vnlHeThermalFanIndex", 4, REG_SIGNED},  {"vnlHeThermalFanRequired", 4, REG_SIGNED},
    {"vnlHeThermalFanPresent", 4, REG_SIGNED}, {"vnlHeThermalFanCpuFan", 4, REG_SIGNED},
    {"vnlHeThermalFanStatus", 4, REG_SIGNED},
};

// Publishes an object for each fan marked present and logs it again only when its values change.
int do_fan() {
    if (!health_status_bit()) return 0;
    for (int n = 1; n <= 8; ++n) {
        if (!(health.present_fans & (1u << (n - 1)))) continue;
        std::string name = "fan." + std::to_string(n);
        registry_object *o;
        if (g_fan_first) {
            o = make_object(&agent_objects, health_dir().c_str(), name.c_str(), 0, 20, kFanItems);
            if (!o) return -1;
            auto *d = data_of<std::int32_t>(o);
            fill_fan(d, n);
            log_data(o);
            std::memcpy(g_fan_copy[n - 1], d, 20);
            continue;
        }
        o = health_find(name.c_str());
        if (!o) return -1;
        auto *d = data_of<std::int32_t>(o);
        fill_fan(d, n);
        if (std::memcmp(d, g_fan_copy[n - 1], 20) != 0) {
            log_data(o);
            std::memcpy(g_fan_copy[n - 1], d, 20);
        }
    }
    // Cleared only after a full pass, so one that stopped early is followed by another creating
    // pass.
    g_fan_first = false;
    return 0;
}

int do_temperature() {
    unsigned char h[3];
    if (dt_request(DT_TEMPERATUREHEADER, 0, h, sizeof h) != 0 || !h[1]) return 0;
    bool first = g_temp_first;
    if (first)
        for (int &c : g_temp_last) c = 2;
    g_temp_first = false;
    for (int n = 1; n <= h[0]; ++n) {
        sensor_entry e;
        int r = sensor_entry_read(n, &e);
        if (r < 0) return 0;
        if (r > 0) continue;
        std::string name = "temperature.1." + std::to_string(n);
        registry_object *o = first ? make_object(&agent_objects, health_dir().c_str(), name.c_str(), 0, 28,
                                                 kTemperatureItems)
                                   : health_find(name.c_str());
        if (!o) return -1;
        std::memcpy(o->data, e.v, sizeof e.v);
        log_data(o);
        if (n <= kTracked && e.v[5] != g_temp_last[n - 1]) {
            static const long items[] = {0, 2};
            if (e.v[5] == 2) health_send_trap(o, items, 2, "The temperature status is ok.\n", 6042);
            else if (e.v[5] == 3) trap_6041(e.v);
            else if (e.v[5] == 4) health_send_trap(o, items, 2, "The temperature status has failed.\n", 6040);
            // Also stores 1, for which no trap exists, so a sensor going from 4 to 1 and back
            // sends the failed trap again.
            g_temp_last[n - 1] = e.v[5];
        }
    }
    return 0;
}

int do_redundantfan() {
    unsigned char h[4];
    if (dt_request(DT_FANHEADER, 0, h, sizeof h) != 0 || !h[1]) return 0;
    bool first = g_rfan_first;
    if (first)
        for (auto &t : g_fan_traps) t = fan_trap_state{};
    g_rfan_first = false;
    int count = h[0];
    for (int i = 0; i < count; ++i) {
        int n = i + 1;
        // A failing request ends the pass before any grouping or trap comparison, so no decision
        // is made on partly refreshed rows.
        if (fan_entry(n, g_rows[i], &g_groups[i]) != 0) return 0;
        std::string name = "redundantfan.1." + std::to_string(n);
        registry_object *o = first ? make_object(&agent_objects, health_dir().c_str(), name.c_str(), 0, 40,
                                                 kRedundantFanItems)
                                   : health_find(name.c_str());
        if (!o) return -1;
        g_rfan_objects[i] = o;
        if (i < kTracked) g_fan_traps[i].object = o;
        std::memcpy(o->data, g_rows[i], 40);
        log_data(o);
    }
    // The rows copied above still had condition 1 and no partner on the detailed path, so the
    // objects are written again after group_pass.
    if (g_basic_data) {
        group_pass(count);
        for (int i = 0; i < count; ++i) {
            std::memcpy(g_rfan_objects[i]->data, g_rows[i], 40);
            log_data(g_rfan_objects[i]);
        }
    }
    // Takes the current state as the baseline, so fans already absent or failed at start send no
    // trap. A fan not marked redundant starts as lost, which holds back its redundancy trap too.
    if (first)
        for (int i = 0; i < count && i < kTracked; ++i) {
            g_fan_traps[i].presence = g_rows[i][F_PRESENT];
            g_fan_traps[i].condition = g_rows[i][F_COND];
            g_fan_traps[i].lost = g_rows[i][F_REDUNDANT] != 3;
        }
    for (int i = 0; i < count && i < kTracked; ++i) {
        fan_trap_state &t = g_fan_traps[i];
        if (!t.object) continue;
        const std::int32_t *v = g_rows[i];
        if (v[F_PRESENT] != t.presence) {
            if (v[F_PRESENT] == 3) fan_trap(6038, t.object, 2, "The redundant fan was inserted.\n");
            else if (v[F_PRESENT] == 2) fan_trap(6039, t.object, 2, "The redundant fan was removed.\n");
            t.presence = v[F_PRESENT];
        }
        if (v[F_COND] != t.condition) {
            if (v[F_COND] == 4) fan_trap(6036, t.object, 2, "The redundant fan has failed.\n");
            else if (v[F_COND] == 3) fan_trap(6035, t.object, 2, "The redundant fan has degraded.\n");
            t.condition = v[F_COND];
        }
        bool lost;
        if (g_basic_data) {
            lost = g_groups[i].in_group && g_groups[i].lost;
        } else {
            int p = v[F_PARTNER];
            // Without group data, redundancy is judged by pairs: this fan is absent or above
            // condition 2 while its partner is present. Partner 0 falls outside the range and
            // means none.
            lost = p >= 1 && p <= count && (v[F_PRESENT] != 3 || v[F_COND] > 2) && g_rows[p - 1][F_PRESENT] == 3;
        }
        if (lost) {
            if (!t.lost) fan_trap(6037, t.object, 1, "The redundant fan has lost redundancy.\n");
            t.lost = 1;
        } else {
            // Rearms the trap, so a later loss is reported again.
            t.lost = 0;
        }
    }
    return 0;
}
