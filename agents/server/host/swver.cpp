// swver group: the built-in ROM utility rows and the installed packages of
// known vendors, read once at start, with the utilities' versions from the
// firmware variable QXHUV.
#include "agents/server/host/host_objects.h"

#include "framework/log.h"
#include "framework/registry.h"
#include "framework/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Builds the software version rows and fills them from two sources, the package listing and the
// firmware. host_swver drives it: it creates the built-in rows while the row list is empty, runs
// pkginfo, pairs each vendor line with the line after it and hands both to take_package, then lets
// rom_pass set the versions of the ROM utilities. The rows live in g_swver, which serves for
// finding a row by name and for choosing a free instance number. The index counter and the agents'
// version are kept in the host/misc object, so that object must exist before host_swver runs.
// Later SETs on a row go through swver_set_action.
int swver_set_action(long op, registry_object *obj, registry_item *item, void *value);
std::string pkg_mapped_name(const char *line);
bool pkg_version(const char *line, std::string *version);
std::string rom_utility_version(const unsigned char *qxhuv, std::size_t size, const char *name);

namespace {

struct builtin_row {
    long status, type;
    const char *name, *description, *version;
};

// Type 4 marks the rows that rom_pass refreshes from the firmware; vnlsc has type 2 and is passed
// over there. Status 1 stands until a version is found.
constexpr builtin_row kBuiltins[] = {
    {1, 4, "CONFIG", "Varnel System Configuration Utility", "0.0"},
    {1, 4, "SYSTEMFERNOK", "Varnel System FERNOK Utility", "0.0"},
    {1, 4, "DIAGS", "Varnel Diagnostics Utility", "0.0"},
    {1, 4, "DISKDR", "Varnel Drive Array Diagnostic Utility", "0.0"},
    {1, 2, "vnlsc", "", "0.0"},
};

// The order matters: the first entry found in a line decides where the description starts, even if
// a later entry stands further left. The search is case sensitive.
constexpr const char *kVendors[] = {
    "zorv", "ZORV Lumeris Foundation Agent", "ZORV Lumeris Server Agent", "ZORV Lumeris Storage Agent",
    "ZORV Lumeris NIC Agent", "Varnel", "Intel", "Broadcom", "Adaptec", "LSI", "ptfibmmpc",
};

struct name_change {
    const char *from, *to;
};
// Compared with the whole package name, so vokfdtn becomes UW7vokfdtn while vokfdtnx keeps its
// name.
constexpr name_change kNames[] = {
    {"qlm", "Agent"}, {"vokfdtn", "UW7vokfdtn"}, {"voksvr", "UW7voksvr"},
    {"vokstor", "UW7vokstor"}, {"voknic", "UW7voknic"},
};

// The bytes of QXHUV per utility: major, minor, letter.
struct rom_bytes {
    const char *name;
    int major, minor, letter;
};
// In each row the letter has the highest offset, and rom_utility_version relies on that for its
// single bounds check. OPTIONFERNOK can be looked up here but has no built-in row.
constexpr rom_bytes kRomBytes[] = {
    {"CONFIG", 3, 4, 5}, {"SYSTEMFERNOK", 15, 16, 17}, {"OPTIONFERNOK", 33, 34, 35},
    {"DIAGS", 9, 10, 11}, {"DISKDR", 21, 22, 23},
};
constexpr int kQxhuvSize = 136;

std::vector<registry_object *> g_swver;

// Clears the whole field first, so no bytes of an older, longer text remain to disturb the memcmp
// in rom_pass. A null source gives an empty text, and one that is too long is cut to size - 1
// characters.
void copy_text(char *dst, std::size_t size, const char *src) {
    std::memset(dst, 0, size);
    std::snprintf(dst, size, "%s", src ? src : "");
}

bool instance_used(long n) {
    for (registry_object *o : g_swver)
        if (o->instance[0] == n) return true;
    return false;
}

// The positions are the item indexes: 2 (type), 3 (name) and 6 (location) are the ones
// swver_set_action accepts.
constexpr object_item kSwverItems[] = {
    {"vnlHoSwVerIndex", 4, REG_SIGNED, offsetof(swver_data, index)},
    {"vnlHoSwVerStatus", 4, REG_SIGNED, offsetof(swver_data, status)},
    {"vnlHoSwVerType", 4, REG_SIGNED, offsetof(swver_data, type)},
    {"vnlHoSwVerName", 128, REG_STRING, offsetof(swver_data, name)},
    {"vnlHoSwVerDescription", 128, REG_STRING, offsetof(swver_data, description)},
    {"vnlHoSwVerDate", 7, REG_RAW, offsetof(swver_data, date)},
    {"vnlHoSwVerLocation", 256, REG_STRING, offsetof(swver_data, location)},
    {"vnlHoSwVerVersion", 11, REG_STRING, offsetof(swver_data, version)},
};

// Takes the lowest instance number not in use: with swver.0 to swver.4 present the next row is
// swver.5. The row's index is a separate number, drawn from the counter in misc.
registry_object *create_swver(misc_data *misc) {
    long n = 0;
    while (instance_used(n)) ++n;
    char name[32];
    std::snprintf(name, sizeof name, "swver.%ld", n);
    registry_object *o = make_object(&agent_objects, nullptr, host_path(name).c_str(), 1, sizeof(swver_data),
                                     kSwverItems, 2, swver_set_action);
    if (!o) return nullptr;
    auto *d = data_of<swver_data>(o);
    make_item_writable(o, 3, swver_set_action);
    make_item_writable(o, 6, swver_set_action);
    d->index = misc->swver_next_index++;
    // Added only after the creation succeeded; from here on instance_used and find_by_name see the
    // row.
    g_swver.push_back(o);
    return o;
}

const builtin_row *builtin(const char *name) {
    for (const builtin_row &r : kBuiltins)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

registry_object *find_by_name(const char *name) {
    for (registry_object *o : g_swver)
        if (strncmp(data_of<swver_data>(o)->name, name, sizeof swver_data::name) == 0) return o;
    return nullptr;
}

// Returns -1 so that callers can log and leave in one statement.
int fail(const char *what, const char *name) {
    log_message(stderr, HOST_MSG_OBJECT, host_program, what, name);
    return -1;
}

// One package: the vendor line and its version line.
int take_package(misc_data *misc, const char *line, int vendor_at, const char *version_line) {
    std::string name = pkg_mapped_name(line);
    std::string description(line + vendor_at);
    std::string version;
    bool known = version_line && pkg_version(version_line, &version);
    if (known && name == "UW7vokfdtn") {
        std::memset(misc->agents_ver, 0, sizeof misc->agents_ver);
        // At most four characters are kept: "7.80" is stored whole, "2.0.5-1" as "2.0.".
        std::memcpy(misc->agents_ver, version.data(), version.size() < 4 ? version.size() : 4);
    }
    registry_object *o = find_by_name(name.c_str());
    if (!o && !(o = create_swver(misc))) return fail("create", name.c_str());
    auto *d = data_of<swver_data>(o);
    // A package that bears a built-in name takes over that row. Its type becomes 2 or 3 below, so
    // rom_pass no longer touches the version found here.
    if (const builtin_row *r = builtin(name.c_str())) {
        copy_text(d->name, sizeof d->name, r->name);
        std::memset(d->date, 0, sizeof d->date);
        copy_text(d->location, sizeof d->location, "");
    } else {
        copy_text(d->name, sizeof d->name, name.c_str());
    }
    copy_text(d->description, sizeof d->description, description.c_str());
    copy_text(d->version, sizeof d->version, version.c_str());
    // A version line without ")" gives no version: the row stays "not known".
    d->status = known ? 2 : 1;
    // A result of 0 from wildcard_match selects type 3, any other result type 2.
    d->type = wildcard_match(d->description, "*Agent*") == 0 ? 3 : 2;
    if (log_data(o) != 0) return fail("update OS swver", name.c_str());
    return 0;
}

// When the variable cannot be read, the type 4 rows get status 1 and keep their version text.
// Otherwise version and status are both set anew.
void rom_pass() {
    unsigned char qxhuv[kQxhuvSize] = {};
    unsigned int size = kQxhuvSize;
    bool read = rom_read_variable("QXHUV", qxhuv, &size) == 0;
    for (registry_object *o : g_swver) {
        auto *d = data_of<swver_data>(o);
        if (d->type != 4) continue;
        swver_data before = *d;
        if (!read) {
            d->status = 1;
        } else {
            std::string v = rom_utility_version(qxhuv, sizeof qxhuv, d->name);
            copy_text(d->version, sizeof d->version, v.c_str());
            // The numbers are printed without leading zeros, so the prefix "0.0" means that both
            // bytes are zero; 0 and 5 give "0.5" and status 2.
            d->status = v.compare(0, 3, "0.0") == 0 ? 1 : 2;
        }
        // Logs a row only if the pass changed it.
        if (std::memcmp(&before, d, sizeof before) != 0) log_data(o);
    }
}

}  // namespace

// Blank lines are kept as empty strings, since host_swver pairs lines by position: "a\n\nb" gives
// three lines. A final newline adds no empty line, and a line is cut at 1023 characters.
std::vector<std::string> pkg_listing_lines(const char *out) {
    std::vector<std::string> lines;
    for (const char *line = out; *line;) {
        const char *end = std::strchr(line, '\n');
        std::size_t n = end ? (std::size_t)(end - line) : std::strlen(line);
        lines.emplace_back(line, n < 1023 ? n : 1023);
        if (!end) break;
        line = end + 1;
    }
    return lines;
}

int pkg_vendor_position(const char *line) {
    for (const char *v : kVendors)
        if (const char *at = std::strstr(line, v)) return (int)(at - line);
    return -1;
}

std::string pkg_mapped_name(const char *line) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    const char *end = p;
    while (*end && *end != ' ' && *end != '\t' && *end != '\n') ++end;
    // The name is the first word of the line; a blank line gives an empty name.
    std::string name(p, end);
    for (const name_change &c : kNames)
        if (name == c.from) return c.to;
    return name;
}

// For "(i386) 7.80\n" it skips the blank after the ")" and strips the line end, leaving "7.80". A
// ")" at the very end gives true with an empty version. Without a ")" *version is left untouched.
bool pkg_version(const char *line, std::string *version) {
    const char *paren = std::strchr(line, ')');
    if (!paren) return false;
    // From the second character after the ")".
    const char *p = paren[1] ? paren + 2 : paren + 1;
    std::string v(p);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    *version = v;
    return true;
}

std::string rom_utility_version(const unsigned char *qxhuv, std::size_t size, const char *name) {
    for (const rom_bytes &r : kRomBytes) {
        if (std::strcmp(r.name, name) != 0) continue;
        if ((std::size_t)r.letter >= size) break;
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d", qxhuv[r.major], qxhuv[r.minor]);
        std::string v = text;
        // The letter is added only to a real version and only when its byte is not zero: bytes 2,
        // 40, 0x41 give "2.40A".
        if (v.compare(0, 3, "0.0") != 0 && qxhuv[r.letter]) v += (char)qxhuv[r.letter];
        return v;
    }
    return "0.0";
}

int host_swver() {
    registry_object *misc = find_obj(&agent_objects, 0, "host/misc");
    if (!misc) return -1;
    auto *m = data_of<misc_data>(misc);
    if (g_swver.empty()) {
        for (const builtin_row &r : kBuiltins) {
            registry_object *o = create_swver(m);
            if (!o) return fail("do_init", r.name);
            auto *d = data_of<swver_data>(o);
            d->status = r.status;
            d->type = r.type;
            copy_text(d->name, sizeof d->name, r.name);
            copy_text(d->description, sizeof d->description, r.description);
            copy_text(d->version, sizeof d->version, r.version);
            log_data(o);
        }
    }
    // The whole listing: the Debian database makes it long.
    std::vector<char> out(1 << 20);
    if (read_command_output("pkginfo -x", out.data(), (int)out.size()) != 0) return fail("popen", "pkginfo");
    std::vector<std::string> lines = pkg_listing_lines(out.data());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int at = pkg_vendor_position(lines[i].c_str());
        if (at < 0) continue;
        // A vendor line that ends the listing has no version line; take_package then gives the row
        // status 1.
        const char *version_line = i + 1 < lines.size() ? lines[i + 1].c_str() : nullptr;
        if (take_package(m, lines[i].c_str(), at, version_line) != 0) return -1;
        // Steps over the version line, so a vendor word inside it does not start another package.
        if (version_line) ++i;
    }
    // Runs after the packages, because take_package can change the type that decides which rows
    // are refreshed.
    rom_pass();
    // Both the index counter and agents_ver in misc may have changed above.
    log_data(misc);
    return 0;
}

int swver_set_action(long op, registry_object *obj, registry_item *item, void *value) {
    auto *d = data_of<swver_data>(obj);
    switch (item->index) {
    case SWVER_TYPE: {
        long v;
        std::memcpy(&v, value, sizeof v);
        // The range holds for test and commit; types 1 to 4 are accepted.
        if (v < 1 || v > 4) return -1;
        if (op == SET_OP_COMMIT) d->type = v;
        return 0;
    }
    case SWVER_NAME: {
        const char *text = static_cast<const char *>(value);
        std::size_t n = strnlen(text, sizeof d->name);
        // strnlen returns the full field size when no terminator lies within it. So 127 characters
        // pass and 128 are refused, rather than cut by copy_text.
        if (n >= sizeof d->name) return -1;
        if (op == SET_OP_COMMIT) copy_text(d->name, sizeof d->name, text);
        return 0;
    }
    case SWVER_LOCATION: {
        const char *text = static_cast<const char *>(value);
        std::size_t n = strnlen(text, sizeof d->location);
        // The same rule with the larger field: 255 characters pass, 256 do not.
        if (n >= sizeof d->location) return -1;
        if (op == SET_OP_COMMIT) copy_text(d->location, sizeof d->location, text);
        return 0;
    }
    default:
        return -1;
    }
}
