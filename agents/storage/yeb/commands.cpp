// Controller discovery on the /dev/hba nodes, the one array command entry
// in the three request forms, the drive maps, pair, spare and board helpers.
#include "agents/storage/yeb/yeb_objects.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "framework/log.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "platform/devio/devio.h"
#include "vnl/vnl_path.h"
#include "vnl/byte_fields.h"

// The one state object shared by the functions here and in the other sources of this agent. Many
// helpers take no controller argument and work on the current one through it: identify,
// ciss_controller, sas_controller, board_id and controller_slot_key must be set for that
// controller before they are called.
yeb_state yeb;

yeb_state::yeb_state() {
    // A negative code marks a slot key with no known controller; blink_drive_trays refuses such a
    // key.
    for (long &c : controller_path_code) c = -1;
    // Set element by element because memset writes bytes: filling an int with 2 that way would
    // give 0x02020202.
    for (int &b : last_board_status) b = 2;
    std::memset(spare_condition, 2, sizeof spare_condition);
    for (auto &row : ld_percent_rebuild)
        for (long &p : row) p = -1;
    for (auto &g : group_pass) g = 1;
    std::memset(last_ld_status, 2, sizeof last_ld_status);
    std::memset(box_conditions, 2, sizeof box_conditions);
}

namespace {

// The request blocks carry addresses as 32-bit numbers, so pointers are narrowed to that width
// here.
std::uint32_t addr(const void *p) { return (std::uint32_t)(std::uintptr_t)p; }

// One driver kind's scan: the first node that names the driver, then the
// controller information of every index on it.
int find_controllers(int kind, const char *name, int name_ioctl, int info_ioctl) {
    // The context is cleared first, so a driver that isn't found leaves descriptor -1, an empty
    // path and both maps at -1.
    hba_driver_context &c = yeb.contexts[kind];
    std::memset(c.path, 0, sizeof c.path);
    for (long &e : c.index_to_slot) e = -1;
    for (long &e : c.slot_to_index) e = -1;
    c.descriptor = -1;
    yeb.node_count[kind] = 0;
    // Nodes that can't be opened are skipped, and the search ends at the first node whose driver
    // gives the wanted name.
    for (int n = 0; n < 32 && !yeb.node_count[kind]; ++n) {
        char path[64];
        std::snprintf(path, sizeof path, "/dev/hba/hba%d", n);
        int fd = devio_open(vnl_path(path).c_str(), O_RDONLY);
        if (fd < 0) continue;
        char answer[256] = {};
        hba_ioctl_block block{0, sizeof answer, addr(answer)};
        answer[255] = 0;
        // The last byte is set to zero again after the ioctl, since the driver may have filled the
        // whole buffer and strcmp needs an end.
        if (devio_ioctl(fd, name_ioctl, &block) == 0 && (answer[255] = 0, std::strcmp(answer, name) == 0)) {
            yeb.node_count[kind] = 1;
            // The descriptor of the matching node stays open, because later commands for this kind
            // go through it.
            c.descriptor = fd;
            std::snprintf(c.path, sizeof c.path, "%s", path);
        } else {
            devio_close(fd);
        }
    }
    if (!yeb.node_count[kind]) return -1;
    for (int i = 0; i < YEB_CONTROLLERS; ++i) {
        std::uint8_t info[256] = {};
        hba_ioctl_block block{i, sizeof info, addr(info)};
        // An index that doesn't answer keeps its -1. The function still returns 0, even when no
        // index answered, since the result tells whether the driver was found.
        if (devio_ioctl((int)c.descriptor, info_ioctl, &block) != 0) continue;
        long value;
        // The yeb driver puts a signed 32-bit value at the start of its answer, the other two an
        // unsigned 16-bit one at CISS_INFO_SLOT_OFFSET. Going through memcpy avoids an unaligned
        // read.
        if (kind == YEB_KIND_YEB) {
            std::int32_t v;
            std::memcpy(&v, info, 4);
            value = v;
        } else {
            std::uint16_t v;
            std::memcpy(&v, info + CISS_INFO_SLOT_OFFSET, 2);
            value = v;
        }
        c.index_to_slot[i] = value;
        // The reverse map holds 32 entries: a value outside it is kept only forward.
        if (value >= 0 && value < YEB_CONTROLLERS) c.slot_to_index[value] = i;
        else log_message(stderr, "Controller %d: slot value %ld out of range\n", i, value);
        // One bit per controller index, set for the indexes that answered: indexes 0 and 2 give
        // mask 5.
        if (kind == YEB_KIND_CISS) yeb.ciss_mask |= 1u << i;
        if (kind == YEB_KIND_SAS) yeb.sas_mask |= 1u << i;
    }
    return 0;
}

}  // namespace

int find_yeb_controllers() { return find_controllers(YEB_KIND_YEB, "yeb", YEB_IOC_DRIVER_NAME, YEB_IOC_CNTLR_INFO); }
int find_ciss_controllers() {
    return find_controllers(YEB_KIND_CISS, "ciss", CISS_IOC_DRIVER_NAME, CISS_IOC_CNTLR_INFO);
}
int find_sas_controllers() {
    // Uses the same ioctl codes as the ciss scan, so the driver name alone tells the two kinds
    // apart.
    return find_controllers(YEB_KIND_SAS, "zorvsas", CISS_IOC_DRIVER_NAME, CISS_IOC_CNTLR_INFO);
}

// Sends one command in the form chosen by the global kind flags, not by the descriptor, so the
// flags must fit the controller addressed. Returns the ioctl's result; callers take non-zero as
// failure.
int array_command(long descriptor, int controller, int command, void *buffer, int length, int unit,
                  std::uint32_t parameter, int direction, int drive, void *second) {
    if (yeb.ciss_controller || yeb.sas_controller) {
        ciss_passthru_request req{};
        // Both headers are built and one is used. They live on this stack frame, which is enough
        // because the request is finished with when the ioctl returns.
        ciss_command_header ciss{(std::uint8_t)command, (std::uint8_t)unit, parameter};
        sas_command_header sas{(std::uint8_t)command, (std::uint16_t)unit, parameter};
        req.direction = (std::uint8_t)direction;
        req.buffer = addr(buffer);
        // The length field has 16 bits here, so a transfer must stay below 65536 bytes; the yeb
        // form below has 32.
        req.length = (std::uint16_t)length;
        // The SAS flag wins if both are set, here and in the drive and size fields.
        req.header = yeb.sas_controller ? addr(&sas) : addr(&ciss);
        req.header_length = 16;
        req.drive = yeb.sas_controller ? (std::uint16_t)drive : 0;
        hba_ioctl_block block{controller, yeb.sas_controller ? (int)SAS_REQUEST_SIZE : (int)CISS_REQUEST_SIZE,
                              addr(&req)};
        return devio_ioctl((int)descriptor, CISS_IOC_PASSTHRU, &block);
    }
    yeb_array_request req{};
    req.command = (std::uint8_t)command;
    req.unit = (std::uint8_t)unit;
    req.parameter = parameter;
    req.direction = (std::uint8_t)direction;
    req.buffer = addr(buffer);
    req.length = (std::uint32_t)length;
    // The second buffer exists in this form only and is taken as 40 bytes long; the passthrough
    // forms ignore the argument.
    if (second) {
        req.second_buffer = addr(second);
        req.second_length = 40;
    }
    hba_ioctl_block block{controller, (int)sizeof req, addr(&req)};
    return devio_ioctl((int)descriptor, YEB_IOC_ARRAY_COMMAND, &block);
}

std::uint32_t byte_swap32(std::uint32_t v) {
    // Reverses the four bytes: 0x11223344 becomes 0x44332211.
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

std::uint32_t identify_board_id(const std::uint8_t *id) {
    const std::uint8_t *b = id + YEB_ID_BOARD_ID;
    // The ID is stored as two little-endian 16-bit halves, the upper half first: bytes CC 59 01 40
    // give 0x59CC4001.
    return (std::uint32_t)b[1] << 24 | (std::uint32_t)b[0] << 16 | (std::uint32_t)b[3] << 8 | b[2];
}

// Returns 0 for a listed board and -1 for others, so the result must not be used as a truth value.
int controller_supported(std::uint32_t board) {
    static const std::uint32_t kBoards[] = {
        0x59CC4001, 0x59CC4002, 0x59CC4010, 0x59CC4020, 0x403059CC, 0x59CC4030, 0x59CCAE10, 0x59CC4031, 0x59CC4033,
        0x59CC4032, 0x59CC4034, 0x59CC4040, 0x59CC4051, 0x59CC4050, 0x59CC4048, 0x59CC4058, 0x10110046, 0x59CC4070,
        0x59CC4080, 0x59CC4082, 0x59CC4083, 0x59CC409A, 0x59CC409B, 0x59CC409C, 0x59CC409D, 0x59CC4091, 0x4D2A3225,
        0x4D2A3234, 0x4D2A3235, 0x4D2A3212, 0x4D2A3223, 0x4D2A3211, 0x4D2A3237};
    for (std::uint32_t b : kBoards)
        if (b == board) return 0;
    return -1;
}

// ---- drive maps ----

int big_drive_maps() { return (yeb.identify[YEB_ID_FLAGS] & 0x80) != 0; }
// Big form: the identify answer's figure; the small form has 7 per bus.
int drives_per_bus() { return big_drive_maps() && !yeb.sas_controller ? yeb.identify[YEB_ID_DRIVES_PER_BUS] : 7; }

namespace {

enum Form { kSmall, kBig, kSas };
// SAS is tested first, so a SAS controller keeps its own form whatever its big-map bit says.
Form form() { return yeb.sas_controller ? kSas : big_drive_maps() ? kBig : kSmall; }

// Word and bit of drive d in a map of the form; false when the word is past the map.
bool word_bit(int d, int per_word, int *word, int *bit) {
    // A per-bus figure of zero can come from the identify answer and would divide by zero. On this
    // return word and bit are not set, so callers must check the result first.
    if (d < 0 || per_word <= 0) return false;
    *word = d / per_word;
    *bit = d % per_word;
    // With 7 per word, drive 17 gives word 2, bit 3. The bit limit matters when a bus holds more
    // than 16 drives: with 20 per word, drive 18 would need bit 18, which a 16-bit word lacks.
    return *word < 8 && *bit < 16;
}

std::uint32_t small_present() {
    std::uint32_t v;
    std::memcpy(&v, yeb.identify + YEB_ID_SMALL_PRESENT_MAP, 4);
    return v;
}

// small_per_word counts in the small form only; the other two forms have one layout for their
// maps. A drive that doesn't fit the map reads as 0.
int test_in(int d, const std::uint16_t *map, int small_per_word) {
    int w, b;
    switch (form()) {
    case kBig: return word_bit(d, drives_per_bus(), &w, &b) ? (map[w] >> b) & 1 : 0;
    case kSas: return word_bit(d, 16, &w, &b) ? (map[w] >> b) & 1 : 0;
    default: return word_bit(d, small_per_word, &w, &b) ? (map[w] >> b) & 1 : 0;
    }
}

void mark(int d, std::uint16_t *target) {
    int w, b;
    // drives_per_bus gives 7 for SAS, whose maps are packed 16 to a word, so that form must be
    // told apart here.
    const int per = form() == kSas ? 16 : drives_per_bus();
    if (form() == kSmall) {
        // The small form marks 7 to a word, so drive 9 sets bit 2 of word 1. A map filled this way
        // has to be read with drive_in_map, not drive_in_flat_map.
        if (d < 0 || d >= 16 || !word_bit(d, per, &w, &b)) return;
    } else if (!word_bit(d, per, &w, &b)) {
        return;
    }
    target[w] |= (std::uint16_t)(1u << b);
}

}  // namespace

// Reads the identify answer of the current controller. The small form keeps one 32-bit mask with
// bit d for drive d, not grouped by bus; the other forms use 16-bit words.
int drive_present(int d) {
    int w, b;
    switch (form()) {
    case kBig:
        return word_bit(d, drives_per_bus(), &w, &b) ? (le16(yeb.identify + YEB_ID_BIG_PRESENT_MAP, 2 * w) >> b) & 1
                                                     : 0;
    case kSas: return word_bit(d, 16, &w, &b) ? (le16(yeb.identify + YEB_ID_BIG_PRESENT_MAP, 2 * w) >> b) & 1 : 0;
    default: return d >= 0 && d < 32 ? (small_present() >> d) & 1 : 0;
    }
}

// The flat reading fits how add_logical_drive_maps fills the small form: 16 drives in word 0.
int drive_configured(int d) { return drive_in_flat_map(d, yeb.configured_drive_map); }

int any_configured_drive() {
    // The small form answers yes without looking at the map.
    if (!big_drive_maps()) return 1;
    int p = drives_per_bus();
    int words = (yeb.identify[YEB_ID_BUSES] * p + 15) / 16;
    // The map has eight words, the same limit word_bit keeps.
    if (words > 8) words = 8;
    for (int i = 0; i < words; ++i)
        if (yeb.configured_drive_map[i]) return 1;
    return 0;
}

// Differs from the flat variant in the small form only: drive 9 is word 1, bit 2 here and word 0,
// bit 9 there.
int drive_in_map(int d, const std::uint16_t *map) { return test_in(d, map, 7); }
int drive_in_flat_map(int d, const std::uint16_t *map) { return test_in(d, map, 16); }

int drive_map_word(int d) {
    switch (form()) {
    case kBig: return drives_per_bus() > 0 ? d / drives_per_bus() : 0;
    case kSas: return d / 16;
    // The word is not checked against the eight-word limit in this function; big_word is the
    // checked lookup for the big and SAS forms.
    default: return yeb.extended_commands && d > 6 ? 1 : 0;
    }
}

int mark_missing_drive(int d) {
    // A drive found in either map is left alone. The configured map must be complete by then, so
    // add_logical_drive_maps has to run first. The result is 1 whether or not a bit was set.
    if (!drive_present(d) && !drive_configured(d)) mark(d, yeb.missing_drive_map);
    return 1;
}

int mark_unconfigured_drive(int d) {
    // A null unconf_phys_map turns the marking off.
    if (yeb.unconf_phys_map && drive_present(d) && !drive_configured(d)) mark(d, yeb.unconf_phys_map);
    return 1;
}

namespace {

// The map word of drive d in the big and SAS forms; -1 when past the 8 words.
int big_word(int d) {
    int w, b;
    if (!word_bit(d, form() == kSas ? 16 : drives_per_bus(), &w, &b)) return -1;
    return w;
}

}  // namespace

// Merges one logical drive's assigned, spare and failed drives into the controller's maps. Bits
// are only added, so repeated calls do no harm, but the maps must be cleared before a new
// collection.
int add_logical_drive_maps(int ld, int d) {
    if (ld < 0 || ld >= YEB_LOGICAL_DRIVES) return 1;
    const std::uint8_t *cfg = yeb.ld_config[ld], *st = yeb.ld_status[ld];
    if (form() == kSmall) {
        // The small form takes 16 drives in one go and ignores d.
        yeb.configured_drive_map[0] |= (std::uint16_t)le32(cfg + 46);
        if ((yeb.board_id & 0xFF) == 0x10 || yeb.extended_commands)
            yeb.configured_drive_map[0] |= (std::uint16_t)le32(cfg + 52);
        yeb.failed_drive_map[0] |= (std::uint16_t)le32(st + 1);
        return 1;
    }
    int w = big_word(d);
    if (w < 0) return 1;
    // Here just the word holding d is merged, so the caller must pass a drive from each word it
    // wants covered. The words at 114 are the spares, as in add_logical_drive_spares.
    yeb.configured_drive_map[w] |= le16(cfg + 98, 2 * w) | le16(cfg + 114, 2 * w);
    yeb.failed_drive_map[w] |= le16(st + 539, 2 * w);
    return 1;
}

int add_logical_drive_spares(int ld, int d) {
    const int key = yeb.controller_slot_key;
    if (ld < 0 || ld >= YEB_LOGICAL_DRIVES || key < 0 || key >= YEB_SLOT_KEYS) return 1;
    const std::uint8_t *cfg = yeb.ld_config[ld];
    int w = 0;
    std::uint16_t spares;
    if (form() == kSmall) {
        spares = (std::uint16_t)le32(cfg + 52);
    } else {
        if ((w = big_word(d)) < 0) return 1;
        spares = le16(cfg + 114, 2 * w);
    }
    // The union gathers the spares of the slot's logical drives, while the per-drive map is
    // replaced and so shows the latest configuration.
    yeb.spare_union[key][w] |= spares;
    yeb.ld_spare_map[key][ld][w] = spares;
    return 1;
}

// ---- redundant pairs ----

int controller_is_secondary(int key) {
    // Columns 0 and 3 of a row hold the slot keys of the two members, the second being the
    // secondary. The loop keeps to the table even if the count exceeds it.
    for (int i = 0; i < yeb.redundant_pair_count && i < YEB_PAIR_ROWS; ++i)
        if (yeb.redundant_pair_table[i][3] == key) return 1;
    return 0;
}
// A controller in no pair counts as primary too.
int controller_is_primary(int key) { return !controller_is_secondary(key); }

int partner_slot(int key) {
    for (int i = 0; i < yeb.redundant_pair_count && i < YEB_PAIR_ROWS; ++i) {
        if (yeb.redundant_pair_table[i][0] == key) return yeb.redundant_pair_table[i][3];
        if (yeb.redundant_pair_table[i][3] == key) return yeb.redundant_pair_table[i][0];
    }
    // Zero also stands for "no partner", so callers who must tell that from slot key 0 ask
    // pair_index first, as partner_role_and_ownership does.
    return 0;
}

int pair_index(int key) {
    for (int i = 0; i < yeb.redundant_pair_count && i < YEB_PAIR_ROWS; ++i)
        if (yeb.redundant_pair_table[i][0] == key || yeb.redundant_pair_table[i][3] == key) return i;
    return -1;
}

// Gives both members of a pair one common number, the lower key: 10 and 11 both yield 10. A pair
// with a zero key, or no pair, yields the key itself.
int controller_instance_slot(int key) {
    int i = pair_index(key);
    if (i < 0) return key;
    int a = yeb.redundant_pair_table[i][0], b = yeb.redundant_pair_table[i][3];
    if (a == 0 || b == 0) return key;
    return a < b ? a : b;
}

// ---- spares ----

int remember_spare_status(int key, int logical, int spare, long status) {
    for (int i = 0; i < yeb.spare_status_count; ++i) {
        long *e = yeb.spare_status_table[i];
        if (e[0] == key && e[1] == logical && e[2] == spare) {
            e[3] = status;
            return 0;
        }
    }
    if (yeb.spare_status_count >= YEB_SPARE_ROWS) {
        log_message(stderr, "Spare status table full: slot %d logic drive id %d spare id %d \n", key, logical, spare);
        // The status is dropped when the table is full, and the result is still 0, so the caller
        // can't tell; GetSpareStatus will later return -1 for it.
        return 0;
    }
    long *e = yeb.spare_status_table[yeb.spare_status_count++];
    e[0] = key;
    e[1] = logical;
    e[2] = spare;
    e[3] = status;
    return 0;
}

long GetSpareStatus(int key, int logical, int spare) {
    for (int i = 0; i < yeb.spare_status_count; ++i) {
        const long *e = yeb.spare_status_table[i];
        if (e[0] == key && e[1] == logical && e[2] == spare) return e[3];
    }
    log_message(stderr, "GetSpareStatus Error: slot %d logic drive id %d spare id %d \n", key, logical, spare);
    return -1;
}

// Hands out one figure per raised flag: the first non-negative percentage is returned and the flag
// cleared, so the next call gives -1 until the flag is raised again. If no figure is found the
// flag stays up.
long spare_rebuild_percent(int key) {
    if (!yeb.spare_building_flag || key < 0 || key >= YEB_SLOT_KEYS) return -1;
    for (long p : yeb.ld_percent_rebuild[key])
        if (p >= 0) {
            yeb.spare_building_flag = false;
            return p;
        }
    return -1;
}

// ---- multipath and blink ----

int check_multipath_package() {
    // Returns 1 or ends the process. A pkginfo that fails leaves the line empty and ends the same
    // way as a missing package.
    std::string out;
    std::string line;
    if (read_command_output({"/usr/bin/pkginfo", "-l", "mpio"}, &out, false) == 0) {
        std::size_t at = 0;
        while (at < out.size()) {
            std::size_t end = out.find('\n', at);
            std::string l = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (l.find("Multipath") != std::string::npos) {
                // Cut to 79 characters before the final test, so the word must lie within that
                // part of the line.
                line = l.substr(0, 79);
                break;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    if (line.find("Multipath") != std::string::npos) return 1;
    log_message(stderr, "Multipath I/O package required for redundancy support is not installed. Please do manual "
                        "page on yeb to see the details.\n");
    // Exits without running atexit handlers or static destructors.
    std::_Exit(255);
}

// The buffer must hold 512 bytes: the duration in the first four, then one byte per drive from
// offset 8. Other forms than SAS start 128 bytes further on, so drive 3 is byte 11 for SAS and
// byte 139 otherwise.
void blink_buffer(std::uint8_t *buffer, long value, yeb_blink_target target, bool sas, int drive) {
    std::memset(buffer, 0, 512);
    // Both 0 and -1 are sent as a duration of 1.
    std::int32_t time = (value == 0 || value == -1) ? 1 : (std::int32_t)value;
    std::memcpy(buffer, &time, 4);
    const int base = sas ? 0 : 0x80;
    if (target == YEB_BLINK_CONTROLLER) {
        // Marks each drive position: bytes 8 to 263 for SAS, 136 to 263 otherwise.
        for (int i = base; i < base + (sas ? 256 : 128) && 8 + i < 512; ++i) buffer[8 + i] = 1;
    } else if (drive >= 0 && 8 + base + drive < 512) {
        buffer[8 + base + drive] = 1;
    }
}

void blink_buffer_drives(std::uint8_t *buffer, long value, bool sas, const std::uint8_t *drives, int count) {
    // Drive -1 marks nothing, so this call just clears the buffer and writes the duration.
    blink_buffer(buffer, value, YEB_BLINK_PHYSICAL, sas, -1);
    const int base = sas ? 0 : 0x80;
    for (int i = 0; i < count; ++i)
        if (8 + base + drives[i] < 512) buffer[8 + base + drives[i]] = 1;
}

namespace {

registry_item *item_named(registry_object *o, const char *name) {
    for (int i = 0; i < o->item_count; ++i)
        if (std::strcmp(o->items[i].name, name) == 0) return &o->items[i];
    return nullptr;
}

}  // namespace

// The blink-time items of the controller (21), logical drive (14) and
// physical drive (55) objects.
int blink_drive_trays(long operation, registry_object *object, registry_item *item, void *value) {
    if (!object || !item) return -1;
    std::int32_t key, drive = 0;
    // The objects start with the slot key of their controller, which leads to the path code stored
    // by identification_figures.
    std::memcpy(&key, object->data, 4);
    if (key < 0 || key >= YEB_SLOT_KEYS) return -1;
    const long code = yeb.controller_path_code[key];
    if (code < 0) return -1;
    // The hundreds of the code give the kind and the rest the controller index: 203 is index 3 on
    // the SAS driver. The subtraction below needs the kinds numbered 0, 1 and 2 in this order.
    const int kind = code < 100 ? YEB_KIND_YEB : code < 200 ? YEB_KIND_CISS : YEB_KIND_SAS;
    const int index = (int)(code - 100 * kind);
    // This operation ends after the checks, with no command sent and no value stored.
    if (operation == 1) return 0;
    std::int32_t v;
    std::memcpy(&v, value, 4);
    const bool sas = kind == YEB_KIND_SAS;
    std::uint8_t buffer[512];
    std::uint32_t parameter = 0;
    switch (item->index) {
    case 55:
        std::memcpy(&drive, object->data + 4, 4);
        blink_buffer(buffer, v, YEB_BLINK_PHYSICAL, sas, drive);
        // For a single SAS drive the number goes out in the command header as well as in the
        // request's drive field.
        if (sas) parameter = (std::uint32_t)drive;
        break;
    case 14: {
        std::uint8_t drives[512];
        int n = 0;
        // The blink covers the member drives and the spares. An object lacking one of the lists
        // still blinks the other.
        for (const char *name : {"vnlDaLogDrvPhyDrvIDs", "vnlDaLogDrvAvailSpares"}) {
            registry_item *list = item_named(object, name);
            if (!list) continue;
            const std::uint8_t *p = static_cast<const std::uint8_t *>(registry_item_value(list));
            // One byte per drive number, bounded by the list's length, its capacity and the local
            // array.
            for (int i = 0; i < list->length && i < list->max_size && n < 512; ++i) drives[n++] = p[i];
        }
        blink_buffer_drives(buffer, v, sas, drives, n);
        break;
    }
    default: blink_buffer(buffer, v, YEB_BLINK_CONTROLLER, sas, 0); break;
    }
    // The command goes out in the form of that controller's kind.
    const bool ciss = yeb.ciss_controller, was_sas = yeb.sas_controller;
    yeb.ciss_controller = kind == YEB_KIND_CISS;
    yeb.sas_controller = sas;
    int rc = array_command(yeb.contexts[kind].descriptor, index, YEB_BLINK_DRIVE_TRAY, buffer, 512, 0, parameter, 1,
                           sas ? drive : 0, nullptr);
    yeb.ciss_controller = ciss;
    yeb.sas_controller = was_sas;
    if (rc != 0) {
        log_message(stderr, "BLINK_DRIVE_TRAY Failed for controller num %d\n", index);
        return -1;
    }
    // The requested value is stored after the command has succeeded, and unchanged: a 0 stays 0
    // here though the buffer carried 1.
    std::memcpy(registry_item_value(item), &v, 4);
    return log_data(object);
}
