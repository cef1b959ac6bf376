// Processors, coprocessors, caches and microcode patches from SMBIOS, the
// ROM's processor records, the EISA type strings and model tables; the
// corrected-error threshold taken from the shared segment.
#include "agents/server/stdeq/stdeq_objects.h"

#include "agents/server/common/hwaccess.h"
#include "agents/server/common/segment.h"
#include "framework/agent.h"
#include "framework/log.h"
#include "framework/smbios.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Defined below.
unsigned long smbios_cache_kb(unsigned word);
int smbios_cache_policy(unsigned config);

namespace {

constexpr const char *kThresholdText = "CPU internal corrected errors have passed a set threshold.";
constexpr int kThresholdTrap = 1005;
constexpr int NVFW_CPU_TABLE = 0x4501;
constexpr int MCHK_SUPPORT = 3;

// Offsets into the packed cpu_data, so table and struct must change together. The jump from 288 to
// 293 passes over thresh and the one-byte rom_bit, which has no item of its own.
constexpr object_item kCpuItems[] = {
    {"vnlSeCpuUnitIndex", 4, REG_UNSIGNED, 0},      {"vnlSeCpuSlot", 4, REG_UNSIGNED, 4},
    {"vnlSeCpuName", 256, REG_STRING, 8},           {"vnlSeCpuSpeed", 4, REG_UNSIGNED, 264},
    {"vnlSeCpuStep", 4, REG_UNSIGNED, 268},         {"vnlSeCpuStatus", 4, REG_UNSIGNED, 272},
    {"vnlSeCpuExtSpeed", 4, REG_UNSIGNED, 276},     {"vnlSeCpuDesigner", 4, REG_UNSIGNED, 280},
    {"vnlSeCpuSocketNumber", 4, REG_UNSIGNED, 284}, {"vnlSeCpuThreshPassed", 4, REG_UNSIGNED, 288},
    {"vnlSeCpuCore", 4, REG_UNSIGNED, 293},         {"vnlSeCPUCoreIndex", 4, REG_UNSIGNED, 297},
    {"vnlSeCPUCoreThreadIndex", 4, REG_UNSIGNED, 301}, {"vnlSeCPUCoreMaxThreads", 4, REG_UNSIGNED, 305},
};
constexpr object_item kFpuItems[] = {
    {"vnlSeFpuUnitIndex", 4, REG_UNSIGNED, 0}, {"vnlSeFpuChipIndex", 4, REG_UNSIGNED, 4},
    {"vnlSeFpuSlot", 4, REG_UNSIGNED, 8},      {"vnlSeFpuName", 256, REG_STRING, 12},
    {"vnlSeFpuSpeed", 4, REG_UNSIGNED, 268},   {"vnlSeFpuType", 4, REG_UNSIGNED, 272},
};
constexpr object_item kCacheItems[] = {
    {"vnlSeCpuCacheUnitIndex", 4, REG_UNSIGNED, 0}, {"vnlSeCpuCacheLevelIndex", 4, REG_UNSIGNED, 4},
    {"vnlSeCpuCacheSize", 4, REG_UNSIGNED, 8},      {"vnlSeCpuCacheSpeed", 4, REG_UNSIGNED, 12},
    {"vnlSeCpuCacheStatus", 4, REG_UNSIGNED, 16},   {"vnlSeCpuCacheWritePolicy", 4, REG_UNSIGNED, 20},
};
// These offsets have no struct behind them: do_cpumicropatch fills the 18 bytes by hand at 0, 4, 8
// and 15.
constexpr object_item kPatchItems[] = {
    {"vnlSiProcMicroPatchIndex", 4, REG_SIGNED, 0},
    {"vnlSiProcMicroPatchId", 4, REG_SIGNED, 4},
    {"vnlSiProcMicroPatchDate", 7, REG_RAW, 8},
    {"vnlSiProcMicroPatchFamily", 3, REG_RAW, 15},
};

constexpr struct {
    int code;
    const char *name;
} kFamilies[] = {
    {1, "Other"},          {2, "Unknown"},      {3, "8086"},           {4, "80286"},
    {5, "80386"},          {6, "80486"},        {7, "8087"},           {8, "80287"},
    {9, "80387"},          {10, "80487"},       {11, "Pentium"},       {12, "Pentium Pro"},
    {13, "Pentium II"},    {16, "Pentium II Xeon"}, {14, "Pentium MMX"}, {17, "Pentium III"},
    {176, "Pentium III Xeon"}, {177, "Pentium III SpeedStep"}, {15, "Celeron"}, {18, "M1"},
    {25, "K5"},            {48, "Alpha"},       {130, "Itanium"},      {178, "Pentium 4"},
    {179, "Intel Xeon"},   {181, "Intel Xeon MP"},
};
// Families 9 and 10 are missing here because smbios_cpu_tables names their coprocessor "80387"
// before it asks family_has_fpu.
constexpr int kFpuFamilies[] = {11, 12, 13, 16, 14, 17, 176, 177, 15, 130, 178, 179, 181};
// Indexed by the low four bits of byte 5 of a ROM record. The limit of 8 in rom_cpu_type_name and
// rom_cpu_records goes with these nine entries.
constexpr const char *kRomTypes[] = {"386",        "486",        "Pentium",          "Pentium Pro",     "Pentium II",
                                     "Pentium II Xeon", "Pentium II", "Pentium III", "Pentium III Xeon"};
constexpr struct {
    const char *key;
    int code;
} kDesigners[] = {{"INTEL", 2}, {"AMD", 3},     {"CYRIX", 4},      {"TI", 5},   {"NEXGEN", 6},
                  {"VARNEL", 7}, {"SAMSUNG", 8}, {"MITSUBISHI", 9}, {"MIPS", 10}};

// Second-level cache sizes by system id, in 64 KB units, and the
// replacements by the second table's ids.
constexpr struct {
    // Zero units means a listed system without a second-level cache object; one unit is 64 KB, so
    // 4 stands for 256 KB.
    long id;
    int units;
} kModelCaches[] = {{0x601, 4},  {0x609, 4},  {0x621, 4},  {0x629, 4},  {0x641, 4},  {0x611, 4},
                    {0x631, 4},  {0x639, 4},  {0x1201, 4}, {0x1301, 4}, {0x401, 0},  {0x501, 0},
                    {0x509, 0},  {0x519, 0},  {0x511, 0},  {0x101, 8},  {0x109, 8},  {0x1501, 4},
                    {0x1519, 4}, {0x1539, 4}, {0x1509, 4}, {0x1529, 4}};
constexpr struct {
    long id;
    int units;
} kModelCacheOverrides[] = {{0x9990, 0}, {0x5000, 0}, {0x9016, 4}, {0x9017, 4}, {0x9042, 4},
                            {0x9043, 4}, {0x9046, 4}, {0x9047, 4}, {0x999A, 2}};

// A processor of the SMBIOS path.
struct cpu_record {
    int unit, slot;
    std::string name;
    unsigned speed, step;
    int status, designer;
    unsigned ext_speed;
    int socket, rom_bit, thresh, cores, threads;
};
// Filled by smbios_cpu_tables and reread by do_cpu, which needs each rom_bit to work out the
// status again.
std::vector<cpu_record> g_records;
// do_cpu_caches walks this list, so it adds caches only for processors made before it runs.
std::vector<int> g_cpu_units;   // every cpu object made, in order
int g_eisa_cpus = 0;            // "CPU" functions seen
int g_npx_chip = 0;             // NPX functions since the last CPU function
// Stays -1 until the first EISA "CPU" function; eisa_npx_object makes nothing before that.
int g_last_cpu = -1;

std::string cpu_name(int unit) { return "cpu." + std::to_string(unit); }

// The whole field is cleared first so that no old bytes remain after a shorter name. A null text
// gives an empty name, and the array reference fixes the size at 256.
void put_name(char (&field)[256], const char *text) {
    std::memset(field, 0, sizeof field);
    std::snprintf(field, sizeof field, "%s", text ? text : "");
}

cpu_data *cpu_of(registry_object *o) { return reinterpret_cast<cpu_data *>(o->data); }

// The unit joins g_cpu_units only when the object could be made. Setting the other fields and
// logging the object are left to the caller.
registry_object *new_cpu(int unit) {
    registry_object *o = make_inventory_object(cpu_name(unit).c_str(), sizeof(cpu_data), kCpuItems);
    if (!o) return nullptr;
    cpu_of(o)->unit = static_cast<unsigned long>(unit);
    g_cpu_units.push_back(unit);
    return o;
}

int add_fpu(int unit, int chip, int slot, const char *name, unsigned long speed, int type) {
    const std::string n = "fpu." + std::to_string(unit) + "." + std::to_string(chip);
    registry_object *o = make_inventory_object(n.c_str(), sizeof(fpu_data), kFpuItems);
    if (!o) return -1;
    auto *d = reinterpret_cast<fpu_data *>(o->data);
    d->unit = static_cast<unsigned long>(unit);
    d->chip = static_cast<unsigned long>(chip);
    d->slot = static_cast<unsigned long>(slot);
    put_name(d->name, name);
    d->speed = speed;
    d->type = static_cast<unsigned long>(type);
    return log_data(o);
}

// A cache object; one that exists already is left alone.
int add_cache(int unit, int level, unsigned long size, unsigned long speed, int status, int policy) {
    const std::string n = "cache." + std::to_string(unit) + "." + std::to_string(level);
    // The first source to report a level keeps it, so the tables in do_cpu_caches cannot overwrite
    // a cache already taken from SMBIOS or the ROM records.
    if (find_inventory_object(n.c_str())) return 0;
    registry_object *o = make_inventory_object(n.c_str(), sizeof(cache_data), kCacheItems);
    if (!o) return -1;
    auto *d = reinterpret_cast<cache_data *>(o->data);
    d->unit = static_cast<unsigned long>(unit);
    d->level = static_cast<unsigned long>(level);
    d->size = size;
    d->speed = speed;
    d->status = static_cast<unsigned long>(status);
    d->policy = static_cast<unsigned long>(policy);
    return log_data(o);
}

// A variable that cannot be read gives 0, which callers cannot tell from a map with no bits set;
// failed_map keeps the two apart.
unsigned read_map_byte(const char *name) {
    unsigned char v[4] = {};
    unsigned size = 1;
    return rom_read_variable(name, v, &size) == 0 ? v[0] : 0;
}

// QXHCPF's 4 bytes; false when it cannot be read.
bool failed_map(std::uint32_t *map) {
    unsigned char v[4] = {};
    unsigned size = sizeof v;
    if (read_cpu_failed_map(v, &size) != 0) return false;
    *map = le32(v);
    return true;
}

// Support for the corrected-error threshold from the machine-check device (cached).
bool machine_check_support() {
    // -1 means not asked yet, 0 no support and 1 support.
    static int support = -1;
    if (support >= 0) return support == 1;
    // Set before the device is opened, so a failed open is remembered as no support and not tried
    // again.
    support = 0;
    int fd = -1;
    if (open_file("/dev/mchk", O_RDONLY, &fd) != 0) return false;
    // Up to 101 tries with 3 seconds between them, none after the last, so a device that keeps
    // failing holds the caller for about 300 seconds, once per process.
    for (int attempt = 0; attempt < 101; ++attempt) {
        std::uint32_t answer = 0;
        if (devio_ioctl(fd, MCHK_SUPPORT, &answer) == 0) {
            // Both four-bit fields must be non-zero: 0x0301 gives 1, while 0x0300 and 0x0001 give
            // 0.
            support = (answer & 0x0F00) && (answer & 0x000F) ? 1 : 0;
            break;
        }
        if (attempt < 100) sleep(3);
    }
    devio_close(fd);
    return support == 1;
}

void register_row(const cpu_data *d) {
    register_cpu_in_segment({static_cast<int>(d->unit), static_cast<int>(d->slot), static_cast<int>(d->socket),
                             static_cast<int>(d->status)});
}

// The n-th field (from 0) of a type string split at "," and ";".
std::string type_field(const char *type, int n) {
    // With "CPU,80486;SPD=33", field 0 is "CPU", field 1 is "80486" and field 2 is "SPD=33".
    std::string field;
    int at = 0;
    for (const char *p = type; *p; ++p) {
        if (*p == ',' || *p == ';') {
            if (at++ == n) return field;
            field.clear();
            continue;
        }
        field += *p;
    }
    // The last field has no separator after it and is returned here; a number past the end gives
    // an empty string.
    return at == n ? field : std::string();
}

// The skipped characters are not checked: "SPD=33" with skip 4 gives 33. A field with nothing
// after the prefix gives 0.
unsigned long number_after(const std::string &field, std::size_t skip) {
    return field.size() > skip ? std::strtoul(field.c_str() + skip, nullptr, 10) : 0;
}

const unsigned char *smb_by_handle(int type, int handle) {
    for (int n = 0;; ++n) {
        const unsigned char *s = smb_nth(type, n);
        if (!s) return nullptr;
        if (smb_handle(s) == handle) return s;
    }
}

void smbios_cache_of(int unit, const unsigned char *proc, int offset) {
    // proc[1] is the structure's length, and the handle takes the bytes at offset and offset + 1.
    // Shorter structures of older SMBIOS levels lack these fields and must not be read there.
    if (proc[1] <= offset + 1) return;
    const unsigned handle = smb_word_at(proc, offset);
    // SMBIOS uses 0xFFFF for a processor without a cache at this level.
    if (handle == 0xFFFF) return;
    const unsigned char *c = smb_by_handle(7, static_cast<int>(handle));
    if (!c) return;
    const unsigned config = smb_word_at(c, 5);
    // The low three bits hold the level counted from 0. A configuration of 0x0181 gives level 2
    // and, from bits 8 and 9, policy 2.
    add_cache(unit, static_cast<int>((config & 7) + 1), smbios_cache_kb(smb_word_at(c, 9)), smb_byte_at(c, 0x0F), 1,
              smbios_cache_policy(config));
}

}  // namespace

const char *smbios_family_name(int family) {
    for (auto &f : kFamilies)
        if (f.code == family) return f.name;
    return "Other";
}

bool family_has_fpu(int family) {
    for (int f : kFpuFamilies)
        if (f == family) return true;
    return false;
}

const char *rom_cpu_type_name(int type) { return type >= 0 && type <= 8 ? kRomTypes[type] : "Unknown"; }

// The key may stand anywhere in the text, so "Intel Corp", folded to "INTEL Corp", gives 2. A null
// or unlisted manufacturer gives 1.
int designer_of(const char *manufacturer) {
    std::string m = manufacturer ? manufacturer : "";
    for (std::size_t i = 0; i < m.size() && i < 5; ++i)
        m[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[i])));
    for (auto &d : kDesigners)
        if (m.find(d.key) != std::string::npos) return d.code;
    return 1;
}

// The top bit selects units of 64 KB instead of 1 KB: 0x0200 is 512 KB and 0x8010 is 16 * 64 =
// 1024 KB.
unsigned long smbios_cache_kb(unsigned word) {
    const unsigned long v = word & 0x7FFF;
    return (word & 0x8000) ? v * 64 : v;
}

int smbios_cache_policy(unsigned config) {
    switch ((config >> 8) & 3) {
    case 0: return 3;
    case 1: return 2;
    default: return 1;
    }
}

int rom_cpu_table_probe(int *count) {
    static int probed = -1, counted = 0;
    if (probed < 0) {
        // Cleared before the attempt, so a failure is cached like a success and the device is
        // opened at most once.
        probed = 0;
        int fd = -1;
        if (open_file("/dev/nvfw", O_RDWR, &fd) == 0) {
            // Static, since 64 KB is a lot for the stack. The request below carries its address in
            // 32 bits, which relies on a process with 32-bit pointers.
            static std::uint8_t table[0x10000];
            std::memset(table, 0, sizeof table);
            const std::uint32_t head = 32;
            std::memcpy(table, &head, 4);
            std::memcpy(table + 4, "CPU", 3);
            struct {
                std::uint32_t buffer;
                std::uint32_t size;
            } request{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table)), 0x10000};
            if (devio_ioctl(fd, NVFW_CPU_TABLE, &request) == 0) {
                probed = 1;
                // The count comes from what the size leaves over after whole blocks of 320 bytes,
                // in entries of 14: a size of 348 leaves 28, so 2 processors.
                counted = static_cast<int>((request.size % 320) / 14);
            }
            devio_close(fd);
        }
    }
    if (count) *count = probed == 1 ? counted : 0;
    return probed;
}

int smbios_cpu_tables() {
    // 0 tells the caller that SMBIOS describes no processor and nothing was made.
    if (!smbios_present() || !smb_nth(4, 0)) return 0;
    int total = 0;
    while (smb_nth(4, total)) ++total;
    read_map_byte("QXHCPD");
    read_map_byte("QXHCPF");
    int p = 0, u = 0;
    // The structures are taken from last to first, so the last populated one becomes cpu.0.
    for (int n = total - 1; n >= 0; --n) {
        const unsigned char *s = smb_nth(4, n);
        // Processor type 3 is a central processor; others, such as math or video processors, take
        // neither a position nor a unit.
        if (!s || smb_byte_at(s, 5) != 3) continue;
        // The position also counts empty sockets, while u counts only populated ones. With three
        // sockets and the middle one empty, units 0 and 1 get rom_bit 0 and 2, which keeps them in
        // step with the ROM's maps.
        const int position = p++;
        // Bit 6 of the status byte is set when the socket is populated.
        if (!(smb_byte_at(s, 0x18) & 0x40)) continue;
        cpu_record r{};
        r.unit = u;
        r.designer = designer_of(smb_string_at(s, 7));
        r.name = smbios_family_name(static_cast<int>(smb_byte_at(s, 6)));
        r.speed = smb_word_at(s, 0x16);
        r.ext_speed = smb_word_at(s, 0x12);
        r.step = smb_byte_at(s, 8) & 0x0F;
        r.status = 2;
        r.thresh = 2;
        r.rom_bit = position;
        r.slot = 0;
        r.socket = u + 1;
        // When this block is skipped, cores and threads stay 0 from the initialisation of r.
        if (s[1] > 0x23 && smb_byte_at(s, 0x24) != 0) {
            r.cores = static_cast<int>(smb_byte_at(s, 0x23));
            r.threads = static_cast<int>(smb_byte_at(s, 0x25));
        }
        const unsigned char *q = nullptr;
        // Looks for the type 197 structure that carries this processor's handle; q is null when
        // the search runs out.
        for (int k = 0; (q = smb_nth(197, k)); ++k)
            if (static_cast<int>(smb_word_at(q, 4)) == smb_handle(s)) break;
        if (q) {
            // 255 means the value is not given, so the defaults of slot 0 and socket u + 1 stay.
            if (smb_byte_at(q, 8) != 255) r.slot = static_cast<int>(smb_byte_at(q, 8));
            if (smb_byte_at(q, 9) != 255) r.socket = static_cast<int>(smb_byte_at(q, 9));
        } else {
            // Without a type 197 structure the numbers are taken from the socket designation text;
            // a negative result leaves the default.
            const char *designation = smb_string_at(s, 4);
            int v = keyword_number(designation, "SLOT");
            if (v >= 0) r.slot = v;
            v = keyword_number(designation, "Proc");
            if (v >= 0) r.socket = v;
        }
        registry_object *o = new_cpu(u);
        if (o) {
            cpu_data *d = cpu_of(o);
            d->slot = static_cast<unsigned long>(r.slot);
            put_name(d->name, r.name.c_str());
            d->speed = r.speed;
            d->step = r.step;
            d->status = static_cast<unsigned long>(r.status);
            d->ext_speed = r.ext_speed;
            d->designer = static_cast<unsigned long>(r.designer);
            d->socket = static_cast<unsigned long>(r.socket);
            d->thresh = static_cast<unsigned long>(r.thresh);
            d->rom_bit = static_cast<unsigned char>(r.rom_bit);
            d->cores = static_cast<unsigned long>(r.cores);
            d->threads = static_cast<unsigned long>(r.threads);
            log_data(o);
            // Kept only with an object behind it. The coprocessor and the caches below are added
            // either way, and the unit number is used up.
            g_records.push_back(r);
        }
        const int family = static_cast<int>(smb_byte_at(s, 6));
        const char *fpu = family == 9 || family == 10 ? "80387" : family_has_fpu(family) ? "FPU" : "Unknown";
        add_fpu(u, 0, 0, fpu, r.speed, 2);
        // 0x1C and 0x1E hold the second- and third-level cache handles; the first-level handle at
        // 0x1A is not followed.
        smbios_cache_of(u, s, 0x1C);
        smbios_cache_of(u, s, 0x1E);
        ++u;
    }
    return 1;
}

// Works the status out again for processors from the SMBIOS path only; without such records it
// does nothing.
int do_cpu() {
    if (g_records.empty()) return 0;
    // A lone processor must be working for this code to run, so the maps are not consulted.
    if (g_records.size() == 1) {
        g_records[0].status = 2;
    } else {
        const unsigned failed = read_map_byte("QXHCPF"), disabled = read_map_byte("QXHCPD");
        for (cpu_record &r : g_records) {
            // The maps are one byte each, so a processor at position 8 or above has no bit and
            // ends with status 2.
            const unsigned bit = r.rom_bit < 8 ? 1u << r.rom_bit : 0;
            // Failed wins over disabled. With failed 0x02 and disabled 0x06, rom_bit 1 gives 4,
            // rom_bit 2 gives 5 and rom_bit 0 gives 2.
            r.status = (failed & bit) ? 4 : (disabled & bit) ? 5 : 2;
        }
    }
    for (const cpu_record &r : g_records)
        if (registry_object *o = find_inventory_object(cpu_name(r.unit).c_str())) {
            cpu_of(o)->status = static_cast<unsigned long>(r.status);
            log_data(o);
        }
    return 0;
}

int rom_cpu_records(const std::uint8_t *records, int length) {
    if (!records || length <= 0) return 0;
    unsigned char stepping[33] = {};
    unsigned step_size = sizeof stepping;
    const bool have_steps = rom_read_variable("QXHCPU", stepping, &step_size) == 0;
    // The size comes back from the read, so it is limited to the array before it serves as the
    // bound for the stepping lookup.
    if (step_size > sizeof stepping) step_size = sizeof stepping;
    int probe_count = 0;
    const bool probe = rom_cpu_table_probe(&probe_count) == 1;
    std::uint32_t failed = 0;
    const bool failed_read = failed_map(&failed);
    // A trailing partial record is ignored: 30 bytes hold 2 records.
    const int count = length / 13;
    int u = 0;
    const std::uint8_t *l2_from = nullptr, *l3_from = nullptr;
    for (int j = 0; j < count; ++j) {
        const std::uint8_t *r = records + 13 * j;
        const unsigned speed = le16(r);
        // An empty record uses up no unit, so j can run ahead of u. A speed of 0xFFFF is
        // different: that processor keeps its unit but is shown with status 5 and no speed.
        if (speed == 0) continue;
        const int type = r[5] & 0x0F;
        const int slot = r[12] & 0x0F;
        // The high four bits give the socket, with 0 meaning not given: 0x21 is slot 1 and socket
        // 2, while 0x01 is slot 1 and socket u + 1.
        const int socket = (r[12] >> 4) ? (r[12] >> 4) : u + 1;
        // Processor objects depend on the probe; the coprocessors and caches further down are made
        // without it.
        if (probe) {
            if (registry_object *o = new_cpu(u)) {
                cpu_data *d = cpu_of(o);
                d->slot = static_cast<unsigned long>(slot);
                d->socket = static_cast<unsigned long>(socket);
                put_name(d->name, rom_cpu_type_name(type));
                d->rom_bit = static_cast<unsigned char>(j);
                if (speed == 0xFFFF) {
                    d->status = 5;
                    d->thresh = 1;
                    d->designer = 1;
                    log_data(o);
                } else {
                    d->speed = speed;
                    // The variable holds one leading byte and then three bytes for each unit, so
                    // unit 2 is found at index 7.
                    const unsigned at = 3u * static_cast<unsigned>(u) + 1;
                    d->step = have_steps && at < step_size ? stepping[at] : 0;
                    // 0x0F means not known and gives 1; other values are moved up by 2 to fit the
                    // codes of kDesigners, so 0 becomes 2.
                    d->designer = (r[4] & 0x0F) == 0x0F ? 1 : (r[4] & 0x0F) + 2u;
                    d->ext_speed = le16(r + 2);
                    // 1 marks a processor without threshold support, and cpu_threshold_check then
                    // sends no trap for it.
                    d->thresh = machine_check_support() ? 2 : 1;
                    // Stays 1 when the failed map cannot be read, unless the probe counted exactly
                    // one processor.
                    d->status = 1;
                    if (failed_read) {
                        const int bit = j ? j : u;
                        // The limit also keeps the shift within the 32 bits of the map.
                        if (bit < 32 && (failed >> bit & 1)) {
                            d->status = 4;
                            set_mib_condition(3);
                        } else {
                            d->status = 2;
                        }
                    } else if (probe_count == 1) {
                        d->status = 2;
                    }
                    // Processors with speed 0xFFFF do not get here, so they have no row in the
                    // shared segment.
                    register_row(d);
                    log_data(o);
                }
            }
        }
        // Types 0 and 1, the 386 and 486, get an "80387"; the later ones get the built-in "FPU".
        if (type <= 8) {
            if (speed == 0xFFFF) add_fpu(u, 0, slot, "Unknown", 0, 1);
            else add_fpu(u, 0, slot, type <= 1 ? "80387" : "FPU", speed, 2);
        }
        if (speed != 0xFFFF) {
            const std::uint8_t *l2 = nullptr, *l3 = nullptr;
            // Bit 0 says the record describes its own cache. Bit 5 instead reuses the latest
            // earlier record that did, and with no such record no cache is added. Level 3 works
            // the same way with bits 1 and 5 of byte 9.
            if (r[6] & 1) l2 = l2_from = r;
            else if (r[6] & 0x20) l2 = l2_from;
            if (r[9] & 2) l3 = l3_from = r;
            else if (r[9] & 0x20) l3 = l3_from;
            // Sizes are in 64 KB units, so 8 gives 512 KB. The policy is bits 2 to 4 plus 2: a
            // byte of 0x05 gives 3.
            if (l2) add_cache(u, 2, l2[7] * 64ul, l2[8], 1, ((l2[6] >> 2) & 7) + 2);
            if (l3) add_cache(u, 3, l3[10] * 64ul, l3[11], 1, ((l3[9] >> 2) & 7) + 2);
        }
        ++u;
    }
    return 0;
}

cpu_data *eisa_cpu_object(int create, const char *type, int slot, int unit) {
    // With create 0 the type, slot and unit are ignored; null means cpu.0 was never made.
    if (!create) {
        registry_object *o = find_inventory_object("cpu.0");
        if (!o) return nullptr;
        register_row(cpu_of(o));
        log_data(o);
        return cpu_of(o);
    }
    (void)unit;
    if (rom_cpu_table_probe(nullptr) != 1) return nullptr;
    // Units are numbered in the order the "CPU" functions arrive. The chip count restarts here so
    // that the NPX functions that follow are numbered from 0 under this processor.
    const int n = g_eisa_cpus++;
    g_npx_chip = 0;
    g_last_cpu = n;
    registry_object *o = new_cpu(n);
    if (!o) return nullptr;
    cpu_data *d = cpu_of(o);
    d->slot = static_cast<unsigned long>(slot);
    d->socket = 1;
    d->thresh = 2;
    d->status = 1;
    d->designer = 1;
    put_name(d->name, type_field(type, 1).c_str());
    // Four characters are passed over before the speed and five before the step; a missing field
    // gives 0.
    d->speed = number_after(type_field(type, 2), 4);
    d->step = number_after(type_field(type, 3), 5);
    std::uint32_t failed = 0;
    // If the map cannot be read the status stays 1; otherwise bit n decides between 4 and 2.
    if (failed_map(&failed)) {
        if (n < 32 && (failed >> n & 1)) {
            d->status = 4;
            set_mib_condition(3);
        } else {
            d->status = 2;
        }
    }
    register_row(d);
    log_data(o);
    return d;
}

int eisa_npx_object(const char *type, int slot) {
    // The coprocessor goes to the latest "CPU" function, so the functions must arrive in the
    // configuration's order. Anything but an "80387" in field 1 is passed over without an error.
    if (g_last_cpu < 0 || std::strlen(type) <= 4 || type_field(type, 1) != "80387") return 0;
    registry_object *o = find_inventory_object(cpu_name(g_last_cpu).c_str());
    if (!o) return 0;
    const cpu_data *c = cpu_of(o);
    unsigned long speed = c->speed;
    int kind = 2;
    // Only beside an "80386" does the coprocessor take its speed from its own type string, with
    // kind 3; otherwise it shares the processor's speed.
    if (std::strcmp(c->name, "80386") == 0) {
        speed = number_after(type_field(type, 2), 4);
        kind = 3;
    }
    return add_fpu(g_last_cpu, g_npx_chip++, slot, "80387", speed, kind);
}

int do_cpumicropatch() {
    std::uint8_t data[256] = {};
    int length = 0;
    if (const unsigned char *s = smb_nth(199, 0)) {
        // Four bytes of structure header are left out. The length is a single byte, so at most 251
        // bytes are copied and data holds them.
        length = s[1] > 4 ? s[1] - 4 : 0;
        std::memcpy(data, s + 4, static_cast<std::size_t>(length));
    } else {
        int room = 255;
        if (rom_sit_first(18, data, &room) == 0) length = room < 255 ? room : 255;
    }
    // Only whole 12-byte entries are taken: 30 bytes give 2.
    for (int n = 0; 12 * (n + 1) <= length; ++n) {
        const std::uint8_t *r = data + 12 * n;
        const std::string name = "cpumicropatch." + std::to_string(n);
        registry_object *o = make_inventory_object(name.c_str(), 18, kPatchItems);
        if (!o) return -1;
        // The index item counts from 1 while the object name counts from 0, so cpumicropatch.0 has
        // index 1.
        const long index = n + 1;
        const long id = static_cast<long>(le32(r));
        std::memcpy(o->data, &index, 4);
        std::memcpy(o->data + 4, &id, 4);
        // Bytes 6 and 7 change places, and three zero bytes fill up the 7-byte item.
        const std::uint8_t date[7] = {r[4], r[5], r[7], r[6], 0, 0, 0};
        std::memcpy(o->data + 8, date, 7);
        std::memcpy(o->data + 15, r + 8, 3);
        log_data(o);
    }
    return 0;
}

// For each processor the ROM's entry 6 comes first, then the ISA system id, then the model table.
// The first source that can be read settles it, even when it reports no cache.
int do_cpu_caches() {
    const sit_cached &e6 = sit_entry6();
    for (int u : g_cpu_units) {
        if (!rom_sit_absent() && e6.length >= 0) {
            const std::uint8_t *b = e6.data;
            if (b[0] & 2) {
                // Bit 1 says there is a second-level cache, and bit 0 that its size and speed
                // bytes can be used; without bit 0 both are stored as 0. A size byte of 32 gives
                // 512 KB.
                if (b[0] & 1) add_cache(u, 2, b[1] * 16ul, b[2], 1, 1);
                else add_cache(u, 2, 0, 0, 1, 1);
            }
            if (e6.length == 21) {
                // Four bits for each unit, two units to a byte with the even unit in the low half:
                // unit 3 uses the high half of byte 9.
                const int nib = (u & 1) ? b[8 + u / 2] >> 4 : b[8 + u / 2] & 0x0F;
                // The unit's word must end within the 21 bytes, so units 0 to 4 can have a
                // third-level cache here.
                if (nib & 1 && 11 + 2 * u + 1 < 21) {
                    const unsigned w = le16(b + 11 + 2 * u);
                    // The low byte is the size in 64 KB units and the high byte the speed: 0x0A10
                    // gives 1024 KB and speed 10.
                    if (nib & 2) add_cache(u, 3, (w & 0xFF) * 64ul, w >> 8, 1, 1);
                    else add_cache(u, 3, 0, 0, 1, 1);
                }
            }
            continue;
        }
        unsigned id = 0, second = 0;
        if (!stdeq_is_eisa() && read_isa_system_id(&id, &second) == 0) {
            // The low four bits are masked off to pick the two id groups, and bit 3 then gives the
            // size: 0x18 gives 64 KB and 0x10 gives 0.
            if ((id & 0xFFF0) == 0x10 || (id & 0xFFF0) == 0x30) add_cache(u, 2, (id & 8) ? 64 : 0, 0, 1, 1);
            continue;
        }
        registry_object *s = stdeq_inventory.do_sinfo(0);
        const long system_id = s ? data_of<sinfo_data>(s)->system_id : 0;
        int units = -1;
        for (auto &m : kModelCaches)
            if (m.id == system_id) units = m.units;
        // -1 means the system is not in the table, so no cache is made up for it.
        if (units < 0) continue;
        for (auto &m : kModelCacheOverrides)
            if (m.id == system_id) units = m.units;
        if (units > 0) add_cache(u, 2, units * 64ul, 0, 1, 1);
    }
    return 0;
}

int cpu_threshold_check() {
    stdeq_shared_segment *s = stdeq_segment();
    if (!s) return 0;
    // The count comes from shared memory, so it is limited to the size of the row arrays.
    const int rows = s->cpu_count < STDEQ_SEGMENT_CPUS ? s->cpu_count : STDEQ_SEGMENT_CPUS;
    for (int i = 0; i < rows; ++i) {
        // Only rows whose status or flag changed since the last call are worked on; the others
        // keep the condition stored earlier, which the loop at the end still reads.
        if (s->cpu_status[i] == s->cpu_last_status[i] && s->cpu_corrected_flag[i] == s->cpu_last_flag[i]) continue;
        s->cpu_last_status[i] = s->cpu_status[i];
        s->cpu_last_flag[i] = s->cpu_corrected_flag[i];
        const bool flag = s->cpu_corrected_flag[i] != 0;
        // A failed processor outranks a passed threshold: status 4 gives 4, otherwise the flag
        // gives 3, and without it 2.
        s->cpu_condition[i] = static_cast<std::int8_t>(s->cpu_status[i] == 4 ? 4 : flag ? 3 : 2);
        registry_object *o = find_inventory_object(cpu_name(s->cpu_id[i]).c_str());
        if (!o) return -1;
        cpu_data *d = cpu_of(o);
        d->status = static_cast<unsigned long>(s->cpu_condition[i]);
        if (d->thresh != 1) {
            // The trap goes out once, when the flag is first seen; thresh 3 holds back repeats
            // until the flag clears and sets it to 2 again.
            if (flag && d->thresh != 3) {
                // Item numbers as in the comments of cpu_data: slot, socket, speed, external speed
                // and name.
                static const long items[] = {1, 8, 3, 6, 2};
                if (send_trap(o, items, 5, kThresholdText, kThresholdTrap) != 0)
                    log_message(stderr, "##### send trap failed\n");
                // Set even when the trap could not be sent, so it is not tried again while the
                // flag stays up.
                d->thresh = 3;
            } else if (!flag) {
                d->thresh = 2;
            }
        }
        log_data(o);
    }
    int condition = 0;
    for (int i = 0; i < rows; ++i) {
        // The overall condition is 2 only when each row is at 2: rows of 2, 4 and 2 give 3.
        if (i == 0) condition = s->cpu_condition[0] == 2 ? 2 : 3;
        else if (s->cpu_condition[i] != 2) condition = 3;
    }
    // With no rows the condition set by others is left alone.
    if (rows > 0) set_mib_condition(condition);
    return 0;
}
