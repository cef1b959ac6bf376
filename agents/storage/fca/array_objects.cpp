// vokfcad's array-side objects: the common module rows, the misc object,
// and one object per host controller, box controller, logical drive,
// physical drive (with its threshold object) and spare, written each pass.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agents/storage/fca/fca_objects.h"
#include "framework/agent.h"
#include "framework/log.h"
#include "framework/package_version.h"
#include "framework/util.h"

// Turns the controller list gathered by a pass into flat value images and hands each one to
// write_fca_object under a path built from the object's kind and indexes. update_array_objects
// drives it: the common rows first, then for each host its own object and misc, then the
// controllers, logical drives, physical drives and spares of each box behind it. Each writer fills
// an image at fixed byte offsets that must agree with the matching item template. The first failed
// write ends the pass with -1, so later objects keep their earlier values. The package texts are
// read once per process and shared by the common rows.
std::string fca_package_name(const std::string &out) {
    std::string line;
    std::size_t colon = std::string::npos;
    if (first_line_with(out, "NAME", &line)) colon = line.find(':');
    if (colon == std::string::npos) return "QLM agent for Unixware 7";
    std::size_t at = line.find_first_not_of(" :", colon);
    return at == std::string::npos ? "" : line.substr(at);
}

// Takes up to two characters before the first dot, the dot and three after it, which fills the
// six-byte version item: "VERSION:  12.345" gives "12.345". Without a VERSION line or a dot the
// result is "00.00".
std::string fca_package_version(const std::string &out) {
    std::string line;
    std::size_t dot = std::string::npos;
    if (first_line_with(out, "VERSION", &line)) dot = line.find('.');
    if (dot == std::string::npos) return "00.00";
    // The test keeps the unsigned subtraction from wrapping when the dot is at position 0 or 1.
    std::size_t from = dot >= 2 ? dot - 2 : 0;
    return line.substr(from, dot - from + 1 + 3);
}

namespace {

// Stored in an item whose value is not known or does not apply, such as a percentage that arrives
// as 255.
constexpr std::int32_t kNone = -1;

// A value image in item order (the data area without alignment).
struct image {
    // Starts zeroed, so an item that no writer sets reads as 0 or as empty text.
    std::vector<unsigned char> d;
    explicit image(int data_size) : d(data_size, 0) {}
    // Copies bytes because offsets need not be aligned. There is no bounds check: at + 4 must stay
    // within the size given to the constructor.
    void put(int at, std::int32_t v) { std::memcpy(d.data() + at, &v, 4); }
    // Clears the whole field of size bytes, then copies at most limit bytes. A text as long as its
    // field fills it with no ending zero, so a reader must go by the field size.
    void text(int at, const std::string &t, std::size_t limit, std::size_t size) {
        std::memset(d.data() + at, 0, size);
        std::memcpy(d.data() + at, t.data(), t.size() < limit ? t.size() : limit);
    }
    const unsigned char *data() const { return d.data(); }
};

// A negative index means no suffix: path_of("misc") ends in "/misc", path_of("host", 2) in
// "/host.2" and path_of("phy", 1, 3) in "/phy.1.3". A result longer than 199 characters is cut.
std::string path_of(const char *kind, int a = -1, int b = -1) {
    char p[200];
    if (a < 0) std::snprintf(p, sizeof p, "%s/%s", fca_frame.fca_dir.c_str(), kind);
    else if (b < 0) std::snprintf(p, sizeof p, "%s/%s.%d", fca_frame.fca_dir.c_str(), kind, a);
    else std::snprintf(p, sizeof p, "%s/%s.%d.%d", fca_frame.fca_dir.c_str(), kind, a, b);
    return p;
}

// Reduces every write failure to -1 after logging the path, so the writers need only pass the
// result on. l may be null for objects without variable-length items.
int write_or_log(const std::string &path, const image &im, const fca_item_template *t, const fca_lengths *l,
                 int rebuild) {
    if (write_fca_object(path.c_str(), im.data(), t, int(im.d.size()), l, rebuild) == 0) return 0;
    log_message(stderr, "\nCannot update table, path = %s\n", path.c_str());
    return -1;
}

// Maps the host state to the condition scale, where update_array_objects takes a larger number as
// worse: 3, 4 and 6 give 4, 5 gives 3, 1 gives 1, and anything else, unknown states included,
// gives 2.
int host_condition(int status) {
    if (status == 3 || status == 4 || status == 6) return 4;
    if (status == 5) return 3;
    if (status == 1) return 1;
    return 2;
}

// Repeats the shift that write_logical uses for its status item, so the two must change together.
// Code 0 becomes 2 and gives 2, code 1 becomes 3 and gives 4, codes 2 to 12 give 3, and a code
// above 12 gives 1.
int log_condition(int status_code) {
    // by the item's status: 3 failed, 4/5/6/7 degraded states, 2 ok
    const int s = status_code <= 12 ? status_code + 2 : 1;
    if (s == 3) return 4;
    if (s == 2) return 2;
    if (s == 1) return 1;
    return 3;
}

std::string common_name, common_version;
// Set before the command runs, so a failed pkginfo is not tried again; the fallback texts then
// stay for the life of the process, even across a rebuild.
bool common_read = false;

void read_common_texts() {
    if (common_read) return;
    common_read = true;
    std::string out;
    read_command_output({"/usr/bin/pkginfo", "-l", "vokstor"}, &out, false, 16384);
    common_name = fca_package_name(out);
    common_version = fca_package_version(out);
}

// Writes two rows with the same texts; only the index and the path differ.
int write_common(int rebuild) {
    read_common_texts();
    for (int n = 0; n < 2; ++n) {
        image im(534);
        im.put(0, n);
        im.text(4, common_name, 256, 256);
        im.text(260, common_version, 6, 6);
        im.text(274, "Fibre Channel Controller Agent", 256, 256);
        fca_lengths l;
        l.count = 1;
        // A length pair holds an item's position, counted from zero, and the bytes of it in use.
        l.pair[0] = {3, 7};
        if (write_or_log(path_of("common", n), im, common_template, &l, rebuild) != 0) return -1;
    }
    return 0;
}

int write_misc(int condition, int rebuild) {
    image im(20);
    im.put(0, 1);
    im.put(4, 19);
    // Keeps the stored condition at 1 or more whatever the caller passes.
    im.put(8, condition < 1 ? 1 : condition);
    im.put(12, fca_poll_period());
    return write_or_log(path_of("misc"), im, misc_template, nullptr, rebuild);
}

int write_host(const fca_host &h, int rebuild) {
    image im(546);
    im.put(0, h.number);
    im.put(4, std::int32_t(h.slot));
    im.put(8, h.record.model);
    im.put(12, h.record.state);
    im.put(16, host_condition(h.record.state));
    im.text(20, h.record.wwn, 18, 256);
    // chassis indexes of the boxes behind this host, ascending, each once
    std::vector<int> boxes;
    for (const auto &p : h.paths)
        if (p.box) boxes.push_back(p.box->chassis_index);
    // std::unique drops only neighbouring duplicates, so the sort has to come first. Indexes 5, 2,
    // 5 become 2, 5.
    std::sort(boxes.begin(), boxes.end());
    boxes.erase(std::unique(boxes.begin(), boxes.end()), boxes.end());
    // The item has 72 bytes, room for 36 two-byte indexes; the highest indexes are dropped beyond
    // that.
    if (boxes.size() > 36) boxes.resize(36);
    std::memset(im.d.data() + 276, 0, 72);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        std::uint16_t v = std::uint16_t(boxes[i]);
        std::memcpy(im.d.data() + 276 + 2 * i, &v, 2);
    }
    im.put(348, h.overall);
    std::string location = h.record.location;
    // A host that reports no location is described by its slot, for example "Slot 3".
    if (location.empty()) location = "Slot " + std::to_string(h.slot);
    im.text(414, location, 128, 128);
    fca_lengths l;
    l.count = 2;
    // The length is in bytes, so two boxes give 4. Item 6 is the list at offset 276.
    l.pair[0] = {6, int(2 * boxes.size())};
    // Nothing is written between 352 and 414, so item 8 is given no length.
    l.pair[1] = {8, 0};
    return write_or_log(path_of("host", h.number), im, host_template, &l, rebuild);
}

int write_controller(const fca_box &b, const fca_box_controller &c, int rebuild) {
    // The same slot value goes into both objects and both paths, which ties the accel object to
    // its array object.
    const int slot = controller_slot_item(b, c);
    image im(1072);
    im.put(0, b.chassis_index);
    im.put(4, slot);
    im.put(8, b.model);
    im.text(12, c.firmware, 4, 256);
    im.put(268, c.status);
    im.put(272, c.condition);
    char wwn[20];
    im.text(532, hex_text_or_empty(wwn, c.wwn, 8), 256, 256);
    im.text(788, c.serial, 32, 256);
    im.text(276, c.product, 1, 256);
    im.put(1044, c.role);
    im.put(1048, c.redundancy_type);
    im.put(1052, c.redundancy_error);
    im.put(1056, c.blink_time);
    im.put(1060, c.rebuild_priority);
    im.put(1064, c.expand_priority);
    if (write_or_log(path_of("array", b.chassis_index, slot), im, array_template, nullptr, rebuild) != 0) return -1;
    image ac(308);
    ac.put(0, b.chassis_index);
    ac.put(4, slot);
    ac.put(8, c.accel.status);
    ac.put(12, c.accel.bad_data);
    ac.put(16, c.accel.error_code);
    ac.put(20, c.accel.battery);
    ac.put(24, c.accel.read_errors);
    ac.put(28, c.accel.write_errors);
    ac.put(32, c.accel.condition);
    ac.put(36, c.accel.write_cache);
    ac.put(40, c.accel.read_cache);
    ac.text(44, c.accel_serial, 32, 256);
    ac.put(300, c.accel.total_memory);
    return write_or_log(path_of("accel", b.chassis_index, slot), ac, accel_template, nullptr, rebuild);
}

int write_logical(const fca_box &b, const fca_logical_drive &ld, int rebuild) {
    image im(820);
    im.put(0, b.chassis_index);
    im.put(4, ld.number);
    im.put(8, ld.fault_tolerance);
    // Codes 0 to 12 are stored two higher, and anything above becomes 1, the value log_condition
    // also treats as its own case.
    im.put(12, ld.status_code <= 12 ? ld.status_code + 2 : 1);
    im.put(16, ld.auto_rel);
    im.put(20, ld.percent_rebuilt == 255 ? kNone : ld.percent_rebuilt);
    im.put(24, ld.accel_use);
    // The drive's own available list wins once it has been set, even if it is empty; otherwise the
    // spares list stands in.
    const std::vector<int> &avail = ld.available_set ? ld.available : ld.spares;
    // One byte per drive, and the cap of 256 makes the list end exactly where the size item begins
    // at 284. The members list is capped in the same way and ends at 544.
    const std::size_t spares = avail.size() < 256 ? avail.size() : 256;
    for (std::size_t i = 0; i < spares; ++i) im.d[28 + i] = std::uint8_t(avail[i]);
    im.put(284, std::int32_t(ld.size_mib));
    const std::size_t members = ld.members.size() < 256 ? ld.members.size() : 256;
    for (std::size_t i = 0; i < members; ++i) im.d[288 + i] = std::uint8_t(ld.members[i]);
    im.put(544, log_condition(ld.status_code));
    im.put(548, std::int32_t(ld.stripe_kib));
    im.put(808, ld.blink_time);
    im.put(812, ld.rebuilding == 255 ? kNone : ld.rebuilding);
    fca_lengths l;
    l.count = 2;
    // Tells the writer how much of each list is in use, since unused bytes are zero and zero could
    // also be a drive number.
    l.pair[0] = {7, int(spares)};
    l.pair[1] = {9, int(members)};
    return write_or_log(path_of("log", b.chassis_index, ld.number), im, log_template, &l, rebuild);
}

int write_physical(const fca_box &b, const fca_phy_drive &pd, int rebuild) {
    const std::string path = path_of("phy", b.chassis_index, pd.number);
    image im(968);
    // The earlier object has to be looked up before the write below, while it still holds the
    // values of the last pass.
    registry_object *old = find_obj(&agent_objects, 0, path_tail(path.c_str(), PATH_TAIL_SUBPATH));
    // A drive that has already failed when first seen has no earlier object, so it takes the
    // normal branch and shows what was read.
    const bool keep = pd.failed && old;
    if (keep) {
        // a failed drive keeps what it showed before (identification included)
        std::memcpy(im.d.data(), old->data, 964);
    } else {
        // The 33 counters cover 528 to 659 and must go in first, because later puts replace some
        // of them: spinup at 584 takes the place of counter 14, the tests at 588 those of 15 to
        // 17, and size_mib at 652 that of 31.
        for (int i = 0; i < 33; ++i) im.put(528 + 4 * i, pd.counters[i]);
        im.text(8, pd.model, 40, 256);
        im.text(264, pd.firmware, 8, 256);
        im.put(520, pd.bay);
        im.put(584, pd.spinup);
        for (int i = 0; i < 3; ++i) im.put(588 + 4 * i, pd.tests[i]);
        im.put(652, std::int32_t(pd.size_mib));
        im.put(660, 2);
        im.put(664, pd.external ? 3 : 2);
        im.put(668, pd.bus);
        im.text(672, pd.serial, 40, 256);
        im.put(932, pd.width);
        im.put(936, pd.speed);
        im.put(948, pd.blink_time);
        im.put(952, pd.rotation);
        im.put(956, pd.type);
        im.put(960, pd.sata);
    }
    // From here on the values are current for failed drives too, so the status and condition
    // replace those copied from the old object.
    im.put(0, b.chassis_index);
    im.put(4, pd.number);
    im.put(524, pd.status);
    // Offset 532 is counter 1; for a failed drive the old figure is not carried over but marked as
    // unknown.
    if (keep) im.put(532, kNone);
    im.put(620, pd.mon_flag);
    im.put(624, pd.condition);
    im.put(928, pd.prefail);
    im.put(940, pd.failure_code);
    im.put(944, pd.prediction);
    if (write_or_log(path, im, phy_template, nullptr, rebuild) != 0) return -1;
    image th(52);
    th.put(0, b.chassis_index);
    th.put(4, pd.number);
    th.put(8, pd.thr_realloc);
    th.put(12, pd.thr_spinup);
    for (int i = 0; i < 3; ++i) th.put(16 + 4 * i, pd.thr_tests[i]);
    for (int i = 0; i < 5; ++i) th.put(28 + 4 * i, pd.indicators[i]);
    return write_or_log(path_of("threshold", b.chassis_index, pd.number), th, threshold_template, nullptr, rebuild);
}

int write_spare(const fca_box &b, const fca_spare_drive &s, int rebuild) {
    image im(40);
    im.put(0, b.chassis_index);
    im.put(4, s.number);
    im.put(8, s.status);
    im.put(12, s.replaced_bay);
    im.put(16, s.percent == 255 ? kNone : s.percent);
    // The condition follows from the spare's status: 3 gives 4, 1 gives 1, and any other status
    // gives 2.
    im.put(20, s.status == 3 ? 4 : s.status == 1 ? 1 : 2);
    im.put(24, s.bus);
    im.put(28, s.bay);
    im.put(32, s.replaced_bus);
    return write_or_log(path_of("spare", b.chassis_index, s.number), im, spare_template, nullptr, rebuild);
}

}  // namespace

int update_array_objects(FcaList *list, int rebuild) {
    // The common rows are written once and again on a rebuild. The flag is set only after success,
    // so a failed attempt is repeated on the next pass.
    if (!fca_frame.common_written || rebuild) {
        if (write_common(rebuild) != 0) return -1;
        fca_frame.common_written = true;
    }
    // The worst condition is found over all hosts before anything is written for them, so misc
    // shows the same value whichever host is being handled. With no hosts it stays 1.
    int worst = 1;
    for (const auto &h : list->hosts)
        if (h.overall > worst) worst = h.overall;
    fca_frame.worst_condition = worst;
    for (const auto &h : list->hosts) {
        // A host with a nonzero ciss value gets no host object, but its boxes are still written
        // below.
        if (h.record.ciss == 0 && write_host(h, rebuild) != 0) return -1;
        if (write_misc(worst, rebuild) != 0) return -1;
        // Boxes are not made unique here: one that is reached over two paths is written twice, to
        // the same object paths.
        for (const auto &p : h.paths) {
            if (!p.box) continue;
            const fca_box &b = *p.box;
            for (const auto &c : b.controller)
                if (c.present && write_controller(b, c, rebuild) != 0) return -1;
            for (const auto &ld : b.logical)
                if (write_logical(b, ld, rebuild) != 0) return -1;
            for (const auto &pd : b.physical)
                if (write_physical(b, pd, rebuild) != 0) return -1;
            for (const auto &s : b.spares)
                if (write_spare(b, s, rebuild) != 0) return -1;
        }
    }
    return 0;
}
