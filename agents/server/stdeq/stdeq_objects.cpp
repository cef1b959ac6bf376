// vokstdeqd's state, its own objects misc, common.1 and sinfo1.1, the
// reboot request, the board names file and the calculations the groups
// share.
#include "agents/server/stdeq/stdeq_objects.h"

#include "framework/log.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Fills the misc, common.1 and sinfo1.1 records from command output, CMOS bytes and fixed texts,
// and hands each finished record to log_data. The pointers to misc and sinfo1.1 are kept here and
// shared by the later calls. do_stdeq_misc has to succeed first: until then set_mib_condition and
// the misc setters return -1 and change nothing. The start's decisions are read from stdeq_start,
// while the poll period comes from the agent framework.
const char *stdeq_program = "vokstdeqd";
stdeq_settings stdeq_start;

namespace {

registry_object *g_misc = nullptr;
registry_object *g_sinfo1 = nullptr;
// Lies outside the accepted range 1 to 4, so the first valid condition is written even when it
// equals the 2 that do_stdeq_misc stores.
long g_last_condition = -9;
bool g_reboot_requested = false;
std::string g_board_names;

// The lines of a command's output.
std::vector<std::string> output_lines(const char *command, int size) {
    std::vector<char> out(static_cast<std::size_t>(size));
    std::vector<std::string> lines;
    // A failed command looks the same to callers as one without output: an empty list.
    if (read_command_output(command, out.data(), size) != 0) return lines;
    for (const char *line = out.data(); *line;) {
        const char *end = std::strchr(line, '\n');
        // A last line without a newline is still kept, and blank lines between others become empty
        // strings.
        lines.emplace_back(line, end ? static_cast<std::size_t>(end - line) : std::strlen(line));
        if (!end) break;
        line = end + 1;
    }
    return lines;
}

// "pkginfo -l voksvr | grep VERSION | sed 's|.* ||'": the last word of the
// first VERSION line, read as a line of at most 79 characters that loses its
// last one (the newline); its first 6 characters.
std::string package_version() {
    for (const std::string &line : output_lines("/usr/bin/pkginfo -l voksvr", 4096)) {
        if (line.find("VERSION") == std::string::npos) continue;
        std::size_t blank = line.rfind(' ');
        // output_lines has removed the newline, so one is put back for pop_back to take. A short
        // word thus survives whole, and pop_back never meets an empty string, even when the line
        // ends in a blank.
        std::string v = (blank == std::string::npos ? line : line.substr(blank + 1)) + "\n";
        if (v.size() > 79) v.resize(79);
        v.pop_back();
        return v.substr(0, 6);
    }
    return "";
}

// swver's lines that contain "Agents": the text after the first ":" up to
// the next ":" or the line's end, cut to 6 characters; the last one wins.
std::string swver_version() {
    std::string version;
    for (std::string line : output_lines("/opt/varnel/server/etc/swver", 8192)) {
        // "Agents" and its colon must fall within the same 79-character piece; a colon in the next
        // piece is not found.
        for (std::size_t at = 0; at < line.size(); at += 79) {   // read in lines of at most 79 characters
            std::string part = line.substr(at, 79);
            if (part.find("Agents") == std::string::npos) continue;
            std::size_t colon = part.find(':');
            if (colon == std::string::npos) continue;
            std::string rest = part.substr(colon + 1);
            rest = rest.substr(0, rest.find(':'));
            // A blank after the colon counts towards the six: "Agents: 7.1.0: x" gives " 7.1.0".
            version = rest.substr(0, 6);
        }
    }
    return version;
}

// The rows follow module_data's member order and sizes: 4 + 256 + 6 + 7 + 256 = 529 bytes. A
// change to one needs the same change in the other.
constexpr object_item kSeModuleItems[] = {
    {"vnlSeOsCommonModuleIndex", 4, REG_SIGNED},    {"vnlSeOsCommonModuleName", 256, REG_STRING},
    {"vnlSeOsCommonModuleVersion", 6, REG_STRING},  {"vnlSeOsCommonModuleDate", 7, REG_RAW},
    {"vnlSeOsCommonModulePurpose", 256, REG_STRING},
};
constexpr object_item kSiModuleItems[] = {
    {"vnlSiOsCommonModuleIndex", 4, REG_SIGNED},    {"vnlSiOsCommonModuleName", 256, REG_STRING},
    {"vnlSiOsCommonModuleVersion", 6, REG_STRING},  {"vnlSiOsCommonModuleDate", 7, REG_RAW},
    {"vnlSiOsCommonModulePurpose", 256, REG_STRING},
};

// Row order matches misc_data, and the sizes add up to its 1624 bytes. Row 3 is the one
// MISC_POLL_FREQ names, so inserting a row before it would move the settable item.
constexpr object_item kMiscItems[] = {
    {"vnlSeMibRevMajor", 4, REG_SIGNED},          {"vnlSeMibRevMinor", 4, REG_SIGNED},
    {"vnlSeMibCondition", 4, REG_SIGNED},         {"vnlSeOsCommonPollFreq", 4, REG_SIGNED},
    {"vnlSeSysRomVer", 256, REG_STRING},          {"vnlSeBaseMem", 4, REG_UNSIGNED},
    {"vnlSeTotalMem", 4, REG_UNSIGNED},           {"vnlSeVideoDesc", 256, REG_STRING},
    {"vnlSeKeyboardDesc", 256, REG_STRING},       {"vnlSeIsaCmosRaw", 64, REG_RAW},
    {"vnlSeRedundantSysRomVer", 256, REG_STRING}, {"vnlSeBiosRomDataRaw", 256, REG_STRING},
    {"vnlSeSmbiosVer", 256, REG_STRING},
};

// A module object: index 1 and the purpose.
registry_object *module_object(const char *name, long data_size, const object_item (&items)[5]) {
    registry_object *o = make_inventory_object(name, data_size, items);
    if (!o) return nullptr;
    auto *d = data_of<module_data>(o);
    d->index = 1;
    std::snprintf(d->purpose, sizeof d->purpose, "%s", STDEQ_PURPOSE);
    return o;
}

unsigned long total_memory_kb() {
    static bool read = false;
    static unsigned long kb = 0;
    if (read) return kb;
    // Set before the command runs, so a failure is not retried and the size stays 0 for the life
    // of the process.
    read = true;
    char out[128];
    if (read_command_output("/sbin/memsize", out, sizeof out) == 0) kb = memsize_kilobytes(out);
    return kb;
}

int set_misc_text(char *field, const char *text) {
    if (!g_misc) return -1;
    // Longer text is refused rather than cut; 255 characters is the most that leaves room for the
    // terminating zero.
    if (std::strlen(text) >= 256) return -1;
    // Clearing the whole field removes the tail of a longer earlier text and supplies the
    // terminator that the memcpy leaves out.
    std::memset(field, 0, 256);
    std::memcpy(field, text, std::strlen(text));
    return log_data(g_misc);
}

}  // namespace

int write_common() {
    registry_object *o = module_object("common.1", COMMON_DATA_SIZE, kSeModuleItems);
    if (!o) return -1;
    auto *d = data_of<module_data>(o);
    std::snprintf(d->name, sizeof d->name, "%s", STDEQ_COMMON_NAME);
    std::string v = package_version();
    // A six-character version fills the field and leaves no terminating zero, so readers must stop
    // at the field's size.
    std::memcpy(d->version, v.data(), v.size() < sizeof d->version ? v.size() : sizeof d->version);
    return log_data(o);
}

// With create 0 it writes the existing object and returns it, or null when there is none.
// Otherwise it builds the object once and returns it without writing it, so a call with 0 has to
// follow once the data is to go out.
registry_object *do_sinfo1(int create) {
    if (!create) {
        if (g_sinfo1) log_data(g_sinfo1);
        return g_sinfo1;
    }
    if (g_sinfo1) return g_sinfo1;
    registry_object *o = module_object("sinfo1.1", SINFO1_DATA_SIZE, kSiModuleItems);
    if (!o) return nullptr;
    auto *d = data_of<module_data>(o);
    std::snprintf(d->name, sizeof d->name, "%s", STDEQ_SINFO1_NAME);
    std::string v = swver_version();
    std::memcpy(d->version, v.data(), v.size() < sizeof d->version ? v.size() : sizeof d->version);
    g_sinfo1 = o;
    return o;
}

int stdeq_poll_period() {
    int p = agent_poll_interval();
    return p > 0 ? p : 30;
}

// These settings are stored inverted: zero means yes in all three.
bool stdeq_is_eisa() { return stdeq_start.non_eisa == 0; }
bool stdeq_sets_on() { return stdeq_start.sets == 0; }
bool stdeq_reboots_on() { return stdeq_start.reboots == 0; }

int stdeq_board_id(std::uint8_t id[5]) {
    // On failure the caller's buffer is left untouched, so the result must be checked before id is
    // used.
    if (stdeq_start.board_result == 0) std::memcpy(id, stdeq_start.board_id, sizeof stdeq_start.board_id);
    return stdeq_start.board_result;
}

std::string stdeq_dir() { return std::string(vnl_package.registry_root) + "/stdeq"; }

std::string stdeq_path(const char *name) { return stdeq_dir() + "/" + name; }

int set_mib_condition(int condition) {
    if (!g_misc || condition < 1 || condition > 4) return -1;
    // An unchanged condition is not written again but still returns 0.
    if (condition != g_last_condition) {
        data_of<misc_data>(g_misc)->condition = condition;
        log_data(g_misc);
        g_last_condition = condition;
    }
    return 0;
}

int do_stdeq_misc() {
    // Creation happens once; later calls only refresh the poll period and write the record again.
    if (!g_misc) {
        registry_object *o =
            make_object(&agent_objects, stdeq_dir().c_str(), "misc", 0, sizeof(misc_data), kMiscItems, MISC_POLL_FREQ,
                        set_poll_frequency);
        if (!o) return -1;
        auto *d = data_of<misc_data>(o);
        d->rev_major = 1;
        d->rev_minor = 19;
        d->condition = 2;
        int low = get_byte(21), high = get_byte(22);
        // The two bytes form a 16-bit KB count, low byte first: 0x80 and 0x02 give 0x280, or 640
        // KB. If either read is negative the size is 0.
        d->base_mem = low >= 0 && high >= 0 ? static_cast<unsigned long>(high << 8 | low) : 0;
        d->total_mem = total_memory_kb();
        g_misc = o;
    }
    data_of<misc_data>(g_misc)->poll_freq = stdeq_poll_period();
    log_data(g_misc);
    return 0;
}

int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value) {
    if (item->index != MISC_POLL_FREQ) return -1;
    long v;
    std::memcpy(&v, value, sizeof v);
    if (v < 1) return -1;
    // Other operations only check the value; the record and the agent's interval change at commit
    // alone.
    if (op != SET_OP_COMMIT) return 0;
    data_of<misc_data>(obj)->poll_freq = v;
    set_poll_interval(static_cast<int>(v));
    log_data(obj);
    return 0;
}

int set_misc_rom_texts(const char *rom, const char *redundant, const char *bios_data) {
    // The length check comes before the first copy, so a refused rom text leaves all three fields
    // as they were.
    if (!g_misc || std::strlen(rom) >= 256) return -1;
    auto *d = data_of<misc_data>(g_misc);
    std::snprintf(d->sys_rom_ver, sizeof d->sys_rom_ver, "%s", rom);
    std::snprintf(d->redundant_rom_ver, sizeof d->redundant_rom_ver, "%s", redundant);
    std::snprintf(d->bios_rom_data, sizeof d->bios_rom_data, "%s", bios_data);
    return log_data(g_misc);
}

// g_misc is tested here as well because the field's address is worked out before set_misc_text can
// make its own test.
int set_misc_video(const char *text) { return g_misc ? set_misc_text(data_of<misc_data>(g_misc)->video_desc, text) : -1; }

int set_misc_keyboard(const char *text) {
    return g_misc ? set_misc_text(data_of<misc_data>(g_misc)->keyboard_desc, text) : -1;
}

int set_misc_cmos(const unsigned char bytes[64]) {
    if (!g_misc) return -1;
    std::memcpy(data_of<misc_data>(g_misc)->isa_cmos_raw, bytes, 64);
    return log_data(g_misc);
}

int set_misc_smbios_version(const char *text) {
    return g_misc ? set_misc_text(data_of<misc_data>(g_misc)->smbios_ver, text) : -1;
}

void request_reboot() {
    // Set before the tick is raised, so that a poll started by the tick already finds the request.
    g_reboot_requested = true;
    agent_raise_tick();
}

bool reboot_requested() { return g_reboot_requested; }

// Drops the pointers without releasing the objects; the next do_stdeq_misc or do_sinfo1(1) then
// creates new ones.
void stdeq_forget_objects() { g_misc = g_sinfo1 = nullptr; }

void set_board_names_file(const char *path) { g_board_names = path ? path : ""; }
// The pointer is valid only until the next set_board_names_file call.
const char *board_names_file() { return g_board_names.c_str(); }

unsigned long memsize_kilobytes(const char *text) {
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    // Only leading blanks, tabs and newlines are skipped, so a word or sign before the number
    // gives 0. The test also keeps strtoull from accepting a minus sign.
    if (*p < '0' || *p > '9') return 0;
    unsigned long long bytes = std::strtoull(p, nullptr, 10);
    // For example, 536870912 bytes become 524288 KB.
    return static_cast<unsigned long>(bytes >> 10);
}

long disk_capacity_mb(long cylinders, long heads, long sectors) {
    // With 512-byte sectors, 2048 make one MB, and adding 1024 rounds to the nearest: 1023 x 16 x
    // 63 = 1031184 sectors, about 503.5 MB, gives 504. The product is taken in 64 bits because it
    // can exceed a 32-bit long.
    return static_cast<long>((static_cast<long long>(cylinders) * heads * sectors + 1024) / 2048);
}
