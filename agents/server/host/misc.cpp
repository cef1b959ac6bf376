// misc group: MIB revision and condition, poll frequency, the MIB status
// array of the installed agent groups, the host GUID and the user trap.
#include "agents/server/host/host_objects.h"

#include "framework/log.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// Keeps the registry object host/misc, which carries the agent's revision, poll frequency, GUID
// and a status array summing up the agent groups. host_misc creates the object when told it is the
// first call; a successful call then refreshes the poll frequency, the status array and the GUID
// and logs the object. host_misc_set_action serves SETs on the same object: it refuses a bad
// frequency or text whatever the operation, and changes state on commit alone. A committed text
// goes out through sendVnlUserTrap, which finds the object by name, so host_misc(true) has to come
// first.
int host_misc_set_action(long op, registry_object *obj, registry_item *item, void *value);

namespace {

constexpr const char *kGuidFile = "vnlhoguid.dat";
constexpr int kOwnCondition = 1;
// The groups under enterprises.48391 whose entries the local SNMP daemon gives.
constexpr int kSnmpGroups[] = {1, 2, 3, 5, 6, 8, 9, 12, 16, 18};
constexpr int kThresholdGroup = 10, kHostGroup = 11;

registry_object *g_misc = nullptr;

// The GUID stays all zero when the file cannot be opened or holds fewer than GUID_SIZE bytes. The
// bytes go through buf, so a short file does not leave part of a GUID behind.
void read_guid(unsigned char *guid) {
    std::memset(guid, 0, GUID_SIZE);
    int fd = open(vnl_path(host_root_path(kGuidFile)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char buf[GUID_SIZE];
    if (read(fd, buf, sizeof buf) == (ssize_t)sizeof buf) std::memcpy(guid, buf, GUID_SIZE);
    close(fd);
}

void write_guid(const unsigned char *guid) {
    int fd = open(vnl_path(host_root_path(kGuidFile)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return;
    ssize_t w = write(fd, guid, GUID_SIZE);
    (void)w;
    close(fd);
}

// A row's position is its item index. create_misc and the set callback rely on it: 3 (poll
// frequency), 6 (generic data) and 11 (GUID) are the items a SET may change, so a row inserted in
// the middle shifts those numbers.
constexpr object_item kMiscItems[] = {
    {"vnlHoMibRevMajor", 4, REG_SIGNED, offsetof(misc_data, rev_major)},
    {"vnlHoMibRevMinor", 4, REG_SIGNED, offsetof(misc_data, rev_minor)},
    {"vnlHoMibCondition", 4, REG_SIGNED, offsetof(misc_data, condition)},
    {"vnlHoOsCommonPollFreq", 4, REG_SIGNED, offsetof(misc_data, poll_freq)},
    {"vnlHoSwVerNextIndex", 4, REG_SIGNED, offsetof(misc_data, swver_next_index)},
    {"vnlHoSwVerAgentsVer", 11, REG_STRING, offsetof(misc_data, agents_ver)},
    {"vnlHoGenericData", 255, REG_STRING, offsetof(misc_data, generic_data)},
    {"vnlHoClientLastModified", 7, REG_RAW, offsetof(misc_data, client_last_modified)},
    {"vnlHoMibStatusArray", 256, REG_RAW, offsetof(misc_data, status_array)},
    {"vnlHoTrapFlags", 4, REG_SIGNED, offsetof(misc_data, trap_flags)},
    {"vnlHoConfigChangedDate", 7, REG_RAW, offsetof(misc_data, config_changed_date)},
    {"vnlHoGUID", (int)GUID_SIZE, REG_RAW, offsetof(misc_data, guid)},
    {"vnlHoCodeServer", 4, REG_SIGNED, offsetof(misc_data, code_server)},
    {"vnlHoWebMgmtPort", 4, REG_SIGNED, offsetof(misc_data, web_mgmt_port)},
};

int create_misc() {
    registry_object *o = make_object(&agent_objects, nullptr, host_path("misc").c_str(), 0, sizeof(misc_data),
                                     kMiscItems, 3, host_misc_set_action);
    if (!o) return -1;
    auto *d = data_of<misc_data>(o);
    make_item_writable(o, 6, host_misc_set_action);
    make_item_writable(o, 11, host_misc_set_action);
    // Replaces the 256 given in the table; host_misc sets the same length again before each
    // rebuild of the array.
    o->items[8].length = STATUS_ARRAY_LENGTH;
    d->rev_major = 1;
    // build_status_array writes this revision, 1 and 21, a second time in the host group's entry,
    // so the two places have to change together.
    d->rev_minor = 21;
    d->condition = kOwnCondition;
    d->poll_freq = host_poll_period();
    std::snprintf(d->generic_data, sizeof d->generic_data, "%s", "generic trap data");
    d->client_last_modified[0] = d->client_last_modified[1] = 0xFF;
    read_guid(d->guid);
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    int year = t.tm_year + 1900;
    unsigned char *c = d->config_changed_date;
    // The year takes two bytes, high byte first: 2024 is 0x07E8 and gives 7, then 0xE8. The date
    // is local time.
    c[0] = (unsigned char)(year >> 8);
    c[1] = (unsigned char)year;
    c[2] = (unsigned char)(t.tm_mon + 1);
    c[3] = (unsigned char)t.tm_mday;
    c[4] = (unsigned char)t.tm_hour;
    c[5] = (unsigned char)t.tm_min;
    c[6] = (unsigned char)t.tm_sec;
    d->web_mgmt_port = 2301;
    // Set last, so a failed creation leaves g_misc null and later host_misc calls return -1.
    g_misc = o;
    return 0;
}

// The first byte of an item's value, 0 when the object has no such item.
unsigned char first_byte(registry_object *o, int index) {
    if (index >= o->item_count) return 0;
    return *registry_item_value(&o->items[index]);
}

// The array has four bytes per group, at 4 * group: a present mark, the condition, the major and
// the minor revision. Group 3, for example, fills bytes 12 to 15. Bytes 0 to 3 belong to no group
// and serve as the header, with the overall condition in byte 1.
void build_status_array(misc_data *d) {
    unsigned char *a = d->status_array;
    a[0] = 1;
    a[2] = 8;
    unsigned char overall = 0;
    for (int g : kSnmpGroups) {
        const int fields[3][2] = {{3, 1}, {1, 2}, {2, 3}};  // (OID leaf, byte): condition, major, minor
        for (const auto &f : fields) {
            char oid[64];
            std::snprintf(oid, sizeof oid, "enterprises.48391.%d.1.%d.0", g, f[0]);
            int value;
            // A failed get skips this one byte and the other fields are still asked for.
            if (snmp_getone(oid, &value) != 0) continue;
            a[4 * g + f[1]] = (unsigned char)value;
            if (f[0] == 3) {
                // The present mark depends on the condition alone: a group that answers with just
                // its revision is not marked here.
                a[4 * g] = 1;
                if ((unsigned char)value > overall) overall = (unsigned char)value;
            }
        }
    }
    d->condition = kOwnCondition;
    log_data(g_misc);
    unsigned char *own = a + 4 * kHostGroup;
    own[0] = 1;
    own[1] = kOwnCondition;
    own[2] = 1;
    own[3] = 21;
    // The host group counts too, so the overall condition is at least 1 even when no other group
    // answers.
    if (kOwnCondition > overall) overall = kOwnCondition;
    if (registry_object *th = object_read(host_root_path("threshold/misc").c_str())) {
        unsigned char *t = a + 4 * kThresholdGroup;
        t[0] = 1;
        // Items 2, 0 and 1 go to bytes 1, 2 and 3, the same condition, major, minor order as in
        // the other entries.
        t[1] = first_byte(th, 2);
        t[2] = first_byte(th, 0);
        t[3] = first_byte(th, 1);
        if (t[1] > overall) overall = t[1];
    }
    // The overall condition is the highest one met: conditions 2, 1 and 3 give 3.
    a[1] = overall;
}

void smbios_guid(misc_data *d) {
    if (!smbios_load()) return;
    unsigned char *s = nullptr;
    // The system UUID at offset 8 and the byte after it.
    if (smbios_find_structure(1, 0, &s) && s && s[1] > 23) std::memcpy(d->guid, s + 8, GUID_SIZE);
    smbios_free();
}

}  // namespace

int host_misc(bool first) {
    if (first && create_misc() != 0) return -1;
    if (!g_misc) return -1;
    auto *d = data_of<misc_data>(g_misc);
    d->poll_freq = host_poll_period();
    g_misc->items[MISC_STATUS_ARRAY].length = STATUS_ARRAY_LENGTH;
    build_status_array(d);
    // Runs on each refresh, so a GUID found in the firmware takes the place of the one read from
    // the file.
    smbios_guid(d);
    log_data(g_misc);
    return 0;
}

int sendVnlUserTrap(const char *text) {
    registry_object *o = find_obj(&agent_objects, 0, "host/misc");
    if (!o) return -1;
    auto *d = data_of<misc_data>(o);
    // The buffer is cleared before text is read, so text must not point into generic_data.
    std::memset(d->generic_data, 0, sizeof d->generic_data);
    std::snprintf(d->generic_data, sizeof d->generic_data, "%s", text);
    std::string trap = std::string("sendVnlUserTrap: ") + d->generic_data;
    const long items[] = {MISC_GENERIC_DATA};
    send_trap(o, items, 1, trap.c_str(), HOST_USER_TRAP);
    log_data(o);
    return 0;
}

int host_misc_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    auto *d = data_of<misc_data>(obj);
    switch (item->index) {
    case MISC_POLL_FREQ: {
        long v;
        std::memcpy(&v, value, sizeof v);
        // Signed: a negative frequency is no frequency.
        if (v < 2) return -1;
        if (op == SET_OP_COMMIT) {
            d->poll_freq = v;
            set_poll_interval((int)v);
            // Restarts the timer with the new period instead of letting the old one run out first.
            alarm((unsigned)v);
        }
        return 0;
    }
    case MISC_GENERIC_DATA: {
        const char *text = static_cast<const char *>(value);
        // 254 characters pass and 255 are refused. The bound of 256 keeps the scan short on a text
        // without an end.
        if (strnlen(text, 256) > 254) return -1;
        if (op == SET_OP_COMMIT) {
            // Zero-filled and one byte longer than the longest text, so the copy is terminated.
            char copy[255] = {};
            std::memcpy(copy, text, strnlen(text, 254));
            sendVnlUserTrap(copy);
        }
        return 0;
    }
    case MISC_GUID:
        // Stored only on commit, so that a SET that is rolled back leaves it as it was.
        if (op == SET_OP_COMMIT) {
            std::memcpy(d->guid, value, GUID_SIZE);
            write_guid(d->guid);
            log_data(obj);
        }
        return 0;
    default:
        return -1;
    }
}
