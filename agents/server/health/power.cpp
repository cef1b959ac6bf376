// The power objects: ftps, ps.<c>.<n>, power_conv_status and
// power_conv.<c>.<n>, with their traps.
#include "agents/server/health/health_objects.h"

#include "framework/registry.h"
#include "vnl/byte_fields.h"
#include "vnl/tovek_records.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Polls power supplies and DC-DC converters, publishes one object per unit plus a summary object
// for each kind, and sends traps when a state changes. Each poll function fetches records with
// dt_request, decodes their flag bits into small condition numbers, logs the objects and compares
// with values kept in file-level variables from the poll before. The first poll creates the
// objects and sets those baselines, and later polls look the objects up by name. do_ftps decodes
// bays with the same ps_entry as do_ps but keeps separate state. Conditions share one scale: 1
// unknown or absent, 2 ok, 3 degraded, 4 failed.
constexpr int kTrackedBays = 20;
constexpr int kTrackedConverters = 10;
constexpr int kMaxBays = 256;

// ---- ps.<c>.<n> ----
bool g_ps_first = true;
// Indexed by bay number minus one. Bays above kTrackedBays still get objects, but no insertion,
// removal or condition traps.
int g_ps_last_condition[kTrackedBays];
int g_ps_last_presence[kTrackedBays];
int g_last_redundant = 0;

// Builds bay n's entry: 0, or -1 when a request fails.
int ps_entry(int n, int subsystem_redundant, ps_data *e) {
    // Zeroing the whole entry also leaves the byte after the 32 copied serial and model characters
    // as their terminator.
    std::memset(e, 0, sizeof *e);
    unsigned char d[136];
    if (dt_request(DT_POWERSUPPLYPOWERDATA, n - 1, d, sizeof d) != 0) return -1;
    e->chassis = 0;
    e->bay = n;
    e->status = 1;
    e->present = d[0] ? 3 : 2;
    // An empty bay is a valid result: the fields are set to 1 for unknown, and the two further
    // requests are not made.
    if (!d[0]) {
        e->condition = 1;
        e->redundant = 1;
        e->hot_plug = 1;
        return 0;
    }
    int sev = d[17];
    // Severity 15 and up is failed, 9 to 14 degraded, anything lower ok; a severity of 12 gives
    // condition 3.
    e->condition = sev >= 15 ? 4 : sev >= 9 ? 3 : 2;
    if (e->condition > 2) e->status = d[22] + 2;
    e->main_voltage = static_cast<std::int32_t>(le32(d + 1) / 1000);
    e->capacity_used = static_cast<std::int32_t>(le32(d + 9) / 1000);
    e->capacity_maximum = static_cast<std::int32_t>(le32(d + 5) / 1000);
    e->redundant = subsystem_redundant ? 3 : 2;
    std::memcpy(e->serial, d + 67, 32);
    std::memcpy(e->model, d + 99, 32);
    std::memcpy(e->auto_rev, d + 131, 4);
    if (d[134] || d[135]) std::snprintf(e->firmware_rev, sizeof e->firmware_rev, "%u.%u", d[134], d[135]);
    unsigned char ci[13];
    if (dt_request(DT_POWERSUPPLYCOMMON, n - 1, ci, sizeof ci) != 0) return -1;
    // When this record is filled in, its presence and redundancy bits replace the values set
    // above; otherwise those stand.
    if (ci[0]) {
        int state = le16(ci + 1);
        e->present = (state & 1) ? 3 : 2;
        e->redundant = (state & 4) ? 3 : 2;
        if (state & 1) {
            // Without bit 1 the supply is ok; with it, it is degraded if bit 2 says redundant and
            // failed if not. State 7 gives 3, state 3 gives 4. The result can only raise the
            // condition taken from the severity, never lower it.
            int v = !(state & 2) ? 2 : (state & 4) ? 3 : 4;
            if (v > e->condition) e->condition = v;
            if ((state & 2) || e->condition > 2) e->status = d[22] ? d[22] + 2 : 2;
        } else {
            // Not present according to this record, so a condition derived from the severity no
            // longer applies.
            e->condition = 1;
        }
    }
    unsigned char b[3];
    if (dt_request(DT_POWERSUPPLYBASIC, n - 1, b, sizeof b) != 0) return -1;
    e->hot_plug = (le16(b + 1) & 1) ? 3 : 2;
    return 0;
}

// The trap item lists are positions in this table, counted from zero. Inserting or moving an entry
// changes what the traps carry.
constexpr object_item kPsItems[] = {
    {"vnlHeFltTolPowerSupplyChassis", 4, REG_SIGNED, offsetof(ps_data, chassis)},
    {"vnlHeFltTolPowerSupplyBay", 4, REG_SIGNED, offsetof(ps_data, bay)},
    {"vnlHeFltTolPowerSupplyPresent", 4, REG_SIGNED, offsetof(ps_data, present)},
    {"vnlHeFltTolPowerSupplyCondition", 4, REG_SIGNED, offsetof(ps_data, condition)},
    {"vnlHeFltTolPowerSupplyStatus", 4, REG_SIGNED, offsetof(ps_data, status)},
    {"vnlHeFltTolPowerSupplyMainVoltage", 4, REG_SIGNED, offsetof(ps_data, main_voltage)},
    {"vnlHeFltTolPowerSupplyCapacityUsed", 4, REG_SIGNED, offsetof(ps_data, capacity_used)},
    {"vnlHeFltTolPowerSupplyCapacityMaximum", 4, REG_SIGNED, offsetof(ps_data, capacity_maximum)},
    {"vnlHeFltTolPowerSupplyRedundant", 4, REG_SIGNED, offsetof(ps_data, redundant)},
    {"vnlHeFltTolPowerSupplyModel", 33, REG_STRING, offsetof(ps_data, model)},
    {"vnlHeFltTolPowerSupplySerialNumber", 33, REG_STRING, offsetof(ps_data, serial)},
    {"vnlHeFltTolPowerSupplyAutoRev", 4, REG_RAW, offsetof(ps_data, auto_rev)},
    {"vnlHeFltTolPowerSupplyHotPlug", 4, REG_SIGNED, offsetof(ps_data, hot_plug)},
    {"vnlHeFltTolPowerSupplyFirmwareRev", 25, REG_STRING, offsetof(ps_data, firmware_rev)},
};

// Sends chassis, bay, status, model, serial number and firmware revision, by their positions in
// kPsItems.
void ps_trap(registry_object *o, int number, const char *text) {
    static const long items[] = {0, 1, 4, 9, 10, 13};
    health_send_trap(o, items, 6, text, number);
}

// ---- ftps ----
registry_object *g_ftps = nullptr;
// Status and condition as last logged. The -1 pair matches no real reading, so the first one is
// logged.
std::int32_t g_ftps_written[2] = {-1, -1};
int g_ftps_trap_condition = -1;
// 0 once condition 2 has been passed to the group, -1 when the next condition 2 has to be passed
// on again.
int g_ftps_reported = -1;
// sysst 0x24's last answer; before any (the health driver keeps the state)
// the first poll reads condition 1, status 3.
std::int32_t g_ftps_status = 0, g_ftps_condition = 0;

// ---- converters ----
bool g_conv_first = true;
// Indexed by the converter number itself, hence one element more; element 0 is not used.
int g_conv_condition[kTrackedConverters + 1];
int g_conv_redundant[kTrackedConverters + 1];
registry_object *g_conv_status = nullptr;

constexpr object_item kConverterItems[] = {
    {"vnlHePwrConvChassis", 4, REG_SIGNED},   {"vnlHePwrConvIndex", 4, REG_SIGNED},
    {"vnlHePwrConvPresent", 4, REG_SIGNED},   {"vnlHePwrConvSlot", 4, REG_SIGNED},
    {"vnlHePwrConvSocket", 4, REG_SIGNED},    {"vnlHePwrConvRedundant", 4, REG_SIGNED},
    {"vnlHePwrConvRedundantGroupId", 4, REG_SIGNED}, {"vnlHePwrConvCondition", 4, REG_SIGNED},
};

// Fills converter n's object in place, logs it and sends the traps for changes. The eight values
// v[0] to v[7] follow the order of kConverterItems. A failed request returns before the log and
// the comparison, so the stored state still describes the last complete reading.
int converter_entry(int n, bool first) {
    std::string name = "power_conv.0." + std::to_string(n);
    registry_object *o = first ? make_object(&agent_objects, health_dir().c_str(), name.c_str(), 0, 32, kConverterItems)
                               : health_find(name.c_str());
    if (!o) return -1;
    auto *v = data_of<std::int32_t>(o);
    v[0] = 0, v[1] = n, v[2] = 1, v[3] = 0, v[4] = 0, v[5] = 1, v[6] = 0, v[7] = 1;
    unsigned char b[6];
    if (dt_request(DT_DCDCBASIC, n - 1, b, sizeof b) != 0) return -1;
    if (b[0]) {
        v[3] = b[4];
        v[4] = b[5];
    }
    unsigned char ci[13];
    if (dt_request(DT_DCDCCOMMON, n - 1, ci, sizeof ci) != 0) return -1;
    if (ci[0]) {
        int state = le16(ci + 1), red = le16(ci + 9);
        v[2] = (state & 1) ? 3 : 2;
        v[5] = (state & 4) ? 3 : 2;
        v[6] = (red >> 6) & 0x1F;
        // A present converter with state bit 1 set is degraded if bits 1 to 5 of red hold exactly
        // 1, and failed otherwise. State 3 with red 0x42 gives group 1 and condition 3.
        if (state & 1) v[7] = !(state & 2) ? 2 : ((red >> 1) & 0x1F) == 1 ? 3 : 4;
    } else {
        v[2] = 2;
    }
    if (n <= kTrackedConverters) {
        static const long items[] = {0, 3, 4};
        if (v[7] != g_conv_condition[n]) {
            if (v[7] == 3)
                health_send_trap(o, items, 3, "The DC-DC Power Converter condition has been set to degraded\n", 6043);
            else if (v[7] == 4)
                health_send_trap(o, items, 3, "The DC-DC Power Converter condition has been set to Failed\n", 6044);
        }
        // In effect only a change from 3 to 2 counts. A stored 1 means redundancy was not known,
        // so the first reading cannot be reported as a loss.
        if (v[5] != g_conv_redundant[n] && g_conv_redundant[n] != 1 && v[5] == 2)
            health_send_trap(o, items, 1, "The DC-DC Power Converters have lost redundancy\n", 6045);
        g_conv_condition[n] = v[7];
        g_conv_redundant[n] = v[5];
    }
    return log_data(o);
}

}  // namespace

// Returns 0 when the header reports power supplies and -1 when it does not or cannot be read, so
// the result must not be used as a boolean.
int ps_present() {
    unsigned char h[5];
    if (health.hwtbl < 0 || dt_request(DT_POWERSUPPLYHEADER, 0, h, sizeof h) != 0) return -1;
    return h[1] ? 0 : -1;
}

int do_ps() {
    unsigned char h[5];
    if (dt_request(DT_POWERSUPPLYHEADER, 0, h, sizeof h) != 0 || !h[1]) return 0;
    bool first = g_ps_first;
    if (first) {
        // Assume an ok, present supply in each bay, so that one already degraded or failed is
        // reported on the first poll.
        for (int i = 0; i < kTrackedBays; ++i) g_ps_last_condition[i] = 2, g_ps_last_presence[i] = 3;
        g_last_redundant = h[3];
    }
    g_ps_first = false;
    registry_object *last = nullptr;
    int count = h[0] < kMaxBays ? h[0] : kMaxBays;
    for (int n = 1; n <= count; ++n) {
        ps_data e;
        // The entry is built apart from the object, so a failed request leaves this bay's object
        // with its previous values. The remaining bays and the redundancy check are then skipped
        // for this poll.
        if (ps_entry(n, h[3], &e) != 0) return 0;
        std::string name = "ps.0." + std::to_string(n);
        registry_object *o =
            first ? make_object(&agent_objects, health_dir().c_str(), name.c_str(), 0, sizeof(ps_data), kPsItems)
                  : health_find(name.c_str());
        if (!o) return -1;
        std::memcpy(o->data, &e, sizeof e);
        log_data(o);
        last = o;
        if (n > kTrackedBays) continue;
        int i = n - 1;
        // On the first poll presence is only recorded: a bay that is empty from the start sends no
        // removal trap.
        if (first) {
            g_ps_last_presence[i] = e.present;
            if (e.present == 3) {
                if (e.condition == 4) ps_trap(o, 6050, "The power supply  has failed.\n");
                else if (e.condition == 3) ps_trap(o, 6049, "The power supply  has degraded.\n");
                g_ps_last_condition[i] = e.condition;
            }
            continue;
        }
        if (e.present != g_ps_last_presence[i]) {
            static const long items[] = {0, 1};
            if (e.present == 3) health_send_trap(o, items, 2, "The power supply was inserted.\n", 6033);
            else if (e.present == 2) health_send_trap(o, items, 2, "The power supply was removed.\n", 6034);
        }
        // An empty bay has condition 1, which sends nothing itself but is stored. Pulling an ok
        // supply therefore sends 6034, and putting it back sends 6033 followed by 6048, because
        // the condition goes from 1 to 2.
        if (e.condition != g_ps_last_condition[i]) {
            if (e.condition == 4) ps_trap(o, 6050, "The power supply  has failed.\n");
            else if (e.condition == 3) ps_trap(o, 6049, "The power supply  has degraded.\n");
            else if (e.condition == 2) ps_trap(o, 6048, "The power supply  been set back to Ok.\n");
        }
        g_ps_last_presence[i] = e.present;
        g_ps_last_condition[i] = e.condition;
    }
    if (h[3] != g_last_redundant && h[3] == 0) {
        // With no bay listed the trap goes out on the ftps object.
        registry_object *o = last ? last : health_find("ftps");
        static const long items[] = {0};
        if (o) health_send_trap(o, items, last ? 1 : 0, "The power supply has lost redundancy.\n", 6032);
    }
    g_last_redundant = h[3];
    return 0;
}

// The table order differs from the storage order: status is the first word of the object and
// condition the second, as do_ftps writes them.
constexpr object_item kFtpsItems[] = {
    {"vnlHeFltTolPwrSupplyCondition", 4, REG_SIGNED, 4},
    {"vnlHeFltTolPwrSupplyStatus", 4, REG_SIGNED, 0},
};

// Finds the condition of the whole power subsystem from one of three sources, passes changes to
// the group and logs the object only when status or condition differs from the last time.
int do_ftps() {
    if (!g_ftps) {
        g_ftps_written[0] = g_ftps_written[1] = -1;
        g_ftps = make_object(&agent_objects, health_dir().c_str(), "ftps", 0, 8, kFtpsItems);
        if (!g_ftps) return -1;
    } else if (!health_find("ftps")) {
        return -1;
    }
    std::int32_t status, condition;
    if (!health_status_bit() && health.health_driver == 0) {
        status = 2;
        condition = 1;
    } else if (health.ps_absent == 0) {
        // Failed is the starting assumption. It stands if the header cannot be read, reports no
        // supplies, or any bay's request fails; otherwise the worst bay decides, so bays at 2, 3
        // and 1 give 3.
        status = 1;
        condition = 4;
        unsigned char h[5];
        if (dt_request(DT_POWERSUPPLYHEADER, 0, h, sizeof h) == 0 && h[1]) {
            bool any4 = false, any3 = false, failed = false;
            for (int n = 1; n <= h[0]; ++n) {
                // ps_entry only fills this local entry, so calling it here disturbs neither the ps
                // objects nor their trap state.
                ps_data e;
                if (ps_entry(n, h[3], &e) != 0) {
                    failed = true;
                    break;
                }
                any4 |= e.condition == 4;
                any3 |= e.condition == 3;
            }
            if (!failed) condition = any4 ? 4 : any3 ? 3 : 2;
        }
    } else {
        if (health.health_driver == 0) {
            std::int32_t answer[2] = {};
            if (sysst_ioctl(0x24, answer, sizeof answer) == 0) {
                g_ftps_status = answer[0];
                g_ftps_condition = answer[1];
            } else {
                g_ftps_status = 1;
                g_ftps_condition = 4;
            }
        }
        if (g_ftps_condition < 1) {
            g_ftps_condition = 1;
            g_ftps_status = 3;
        }
        status = g_ftps_status;
        condition = g_ftps_condition;
    }
    // Conditions 1 and 4 go to the group on every poll, while 2 and 3 go only on a change.
    // Readings 2, 2, 3, 3, 2 reach the group at the first, third and fifth.
    if (condition == 1 || condition == 4) {
        set_group_condition(condition, SLOT_FTPS);
        g_ftps_reported = -1;
    } else if (condition == 2) {
        if (g_ftps_reported == -1) {
            set_group_condition(condition, SLOT_FTPS);
            g_ftps_reported = 0;
        }
    } else if (condition == 3 && g_ftps_reported == 0) {
        set_group_condition(condition, SLOT_FTPS);
        g_ftps_reported = -1;
    }
    if (status == g_ftps_written[0] && condition == g_ftps_written[1]) return 0;
    auto *d = data_of<std::int32_t>(g_ftps);
    d[0] = status;
    d[1] = condition;
    log_data(g_ftps);
    // A change of status alone also gets this far, so the condition is compared again to keep 6028
    // to one trap per entry into condition 3.
    if (condition == 3 && condition != g_ftps_trap_condition)
        health_send_trap(g_ftps, nullptr, 0, "The server power supply status has become degraded.\n", 6028);
    g_ftps_trap_condition = condition;
    g_ftps_written[0] = status;
    g_ftps_written[1] = condition;
    return 0;
}

constexpr object_item kPowerConvStatusItems[] = {
    {"vnlHePowerConverterSupported", 4, REG_SIGNED, 0},
    {"vnlHePowerConverterCondition", 4, REG_SIGNED, 4},
};

// The flag h[1] must be set before anything is created; until then each poll starts over as the
// first. The per-converter results are ignored, so one failing converter does not hold up the
// rest.
int do_power_conv() {
    bool first = g_conv_first;
    if (first)
        for (int n = 1; n <= kTrackedConverters; ++n) g_conv_condition[n] = 2, g_conv_redundant[n] = 1;
    unsigned char h[3];
    if (dt_request(DT_DCDCHEADER, 0, h, sizeof h) != 0) return -1;
    if (!h[1]) return 0;
    g_conv_first = false;
    if (first) {
        g_conv_status = make_object(&agent_objects, health_dir().c_str(), "power_conv_status", 0, 8,
                                    kPowerConvStatusItems);
        if (!g_conv_status) return -1;
    } else if (!health_find("power_conv_status")) {
        return -1;
    }
    auto *d = data_of<std::int32_t>(g_conv_status);
    // The worst condition comes from the stored values, which converter_entry updates only further
    // down: a converter that fails in this poll shows in the summary at the next one. Converters
    // above kTrackedConverters are not counted.
    int worst = 2;
    for (int n = 1; n <= kTrackedConverters; ++n)
        if (g_conv_condition[n] > worst) worst = g_conv_condition[n];
    d[0] = 3;
    d[1] = worst;
    log_data(g_conv_status);
    for (int n = 1; n <= h[2]; ++n) converter_entry(n, first);
    return 0;
}
