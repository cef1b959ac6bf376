// vokfcad's storage-system objects in process, on hand-built box records:
// sizes and value offsets of every kind, the packed attachment indexes, one
// attachment row per box, no rewrite of an unchanged object, the sweep of a
// rebuild and a failing write.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agents/storage/fca/fca_groups.h"
#include "framework/agent.h"
#include "framework/list.h"
#include "framework/registry.h"
#include "tests/support/test_root.h"
#include "vnl/vnl_path.h"

namespace {

// Every test calls this first and last. The first call matters because a failing ASSERT returns
// early and skips the last one, which would leave objects and frame state to the next test. The
// frame is reset before the registry directories are set, and tests read fca_dir from the frame
// only after this call.
void fresh_objects() {
    delete_obj(&agent_objects, nullptr, 0);
    fca_frame = fca_frame_state{};
    fca_registry_dirs("/var/spool/varnel/storage/registry");
    fca_list = FcaList{};
}

// A missing file yields an empty vector, not an error, so a size check reports 0 bytes where an
// object was never written.
std::vector<unsigned char> file_data(const std::string &logical) {
    std::ifstream f(vnl_path(logical), std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string &logical) {
    struct stat st;
    return stat(vnl_path(logical).c_str(), &st) == 0;
}

// Takes the subpath with its "fca/" prefix, as in "fca/chassis.1". The file helpers instead take
// fca_dir plus the bare name, so the two forms are not interchangeable. Null means no such object,
// which the tests assert on directly.
registry_object *find(const std::string &sub) { return find_obj(&agent_objects, 0, sub.c_str()); }

// Copies the bytes because the packed data puts words at offsets such as 306 and 310, which are
// not multiples of four and must not be read through a cast pointer. There is no bounds check: at
// + 4 has to stay within the object's data.
std::int32_t word(const registry_object *o, int at) {
    std::int32_t v;
    std::memcpy(&v, o->data + at, 4);
    return v;
}

// Stops at the first NUL or at size, whichever comes first. A field filled to its last byte has no
// terminator, and an unbounded read would run on into the next value.
std::string text(const registry_object *o, int at, int size) {
    return std::string(reinterpret_cast<const char *>(o->data + at), strnlen(reinterpret_cast<const char *>(o->data + at), size));
}

// f must report through EXPECT and not ASSERT: an ASSERT would return from the lambda alone and
// the test would carry on.
std::string captured(const std::function<void()> &f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Callers end the prefix with a dot so that one kind is matched as a whole. The set makes
// comparisons independent of list order.
std::set<std::string> objects_named(const char *prefix) {
    std::set<std::string> r;
    list_node *cursor = agent_objects;
    while (void *p = list_walk(&agent_objects, &cursor, LIST_CURSOR)) {
        const char *sub = static_cast<registry_object *>(p)->subpath;
        if (std::strncmp(sub, prefix, std::strlen(prefix)) == 0) r.insert(sub);
    }
    return r;
}

// Boxes owned by the test; the list holds plain pointers as discovery's does.
struct Boxes {
    // Each box has its own allocation, so the raw pointers in fca_list.boxes and the references
    // returned by add() stay valid when this vector grows.
    std::vector<std::unique_ptr<fca_box>> owned;
    fca_box &add(int chassis, int connection_type) {
        owned.push_back(std::make_unique<fca_box>());
        fca_box &b = *owned.back();
        b.chassis_index = chassis;
        b.connection_type = connection_type;
        fca_list.boxes.push_back(&b);
        return b;
    }
    // Runs before the owned boxes are freed, so the global list holds no dangling pointers even
    // when a failed ASSERT leaves the test early.
    ~Boxes() { fca_list = FcaList{}; }
};

// host_port and device_type keep their defaults, 1 and 2 as the fibreattach.4 words show. The
// index is computed last because it packs the other fields: host 0, box 1, port 1 gives 4, port 2
// gives 5, and host 1 with port 1 gives 16777220.
fca_fibre_attach fibre_row(int host, int chassis, int device_port) {
    fca_fibre_attach a;
    a.host = host;
    a.device_index = chassis;
    a.device_port = device_port;
    a.index = fca_fibre_attach_index(a.host, a.host_port, a.device_type, a.device_index, a.device_port);
    return a;
}

// A fibre box with every record field set to a value of its own.
void fill_box(fca_box &b) {
    // Array slots count from 0 but object names from 1: temps[2] is checked as temp.1.3 and
    // backplanes[1] as backplane.1.2. Some strings probe field limits: 23 characters plus a NUL
    // fill the fan serial's 24 bytes, and 40 fill the backplane serial with no NUL. Changing a
    // value here means changing the expected tables too.
    b.model = 2;
    b.serial = std::string(40, 'S');   // cut at 32
    b.name = "east";
    b.system_serial = "SBBOX1", b.system_rev = "010203";
    b.power_serial = "PBBOX1", b.power_rev = "040506";
    b.scsi_serial = "CBBOX1", b.scsi_rev = "0708A9";
    b.condition = 3, b.power_condition = 4, b.fan_condition = 2, b.temp_condition = 3;
    b.controller_condition = 2, b.logical_condition = 4, b.physical_condition = 3;
    b.time = 123456, b.backplane_condition = 2, b.io_module_type = 5;
    b.controller_type[0] = 4, b.controller_type[1] = 2;
    b.power[0].bay = 2, b.power[0].status = 3, b.power[0].condition = 2;
    b.power[0].serial = "PS1", b.power[0].board_rev = "0A0B0C", b.power[0].firmware = "2.05";
    b.power[1].bay = 3, b.power[1].status = 4, b.power[1].condition = 4;
    b.fans[0].status = 5, b.fans[0].condition = 4, b.fans[0].location = 2;
    b.fans[0].serial = std::string(23, 'F'), b.fans[0].board_rev = "112233";
    b.temps[2].status = 3, b.temps[2].condition = 3, b.temps[2].location = 2;
    b.temps[2].current = 55, b.temps[2].limit = 60, b.temps[2].threshold = 50;
    fca_backplane_row &bp = b.backplanes[1];
    bp.absent = false;
    bp.firmware = "0100", bp.vendor = "SIMBPVND", bp.product = "MERVANTA 8S4I DT";
    bp.serial = std::string(40, 'B');
    bp.bays = 8, bp.duplex = 3, bp.condition = 2, bp.version = 8;
    bp.fan_status = 7, bp.temp_status = 3, bp.power_status = 2, bp.placement = 2, bp.board_rev = 9, bp.speed = 4;
    b.backplanes[3].version = 12;   // not a generation digit
}

// Pins the byte layout of the objects, in memory and on disk. Moving, resizing or inserting a
// field shifts later offsets and fails here.
TEST(FcaStorageSystem, SizesAndValueOffsetsOfEveryKind) {
    fresh_objects();
    Boxes boxes;
    fca_box &b = boxes.add(1, 2);
    fill_box(b);
    fca_list.fibre_attachments = {fibre_row(0, 1, 1)};
    ASSERT_EQ(update_storage_system_objects(&fca_list, 0), 0);
    const std::string dir = fca_frame.fca_dir;
    struct size_row {
        const char *name;
        int items, data;
    };
    // Each data size is the sum of the item fields plus one trailing word that is not an item. For
    // chassis.1, two words, eight 256-byte strings and eleven words make 2100 bytes in 21 items,
    // and the last word brings it to 2104.
    const size_row sizes[] = {{"chassis.1", 21, 2104},   {"ioslot.1.1", 3, 16},   {"ioslot.1.2", 3, 16},
                              {"pwrbay.1.1", 9, 796},    {"pwrbay.1.2", 9, 796},  {"fan.1.1", 7, 56},
                              {"fan.1.2", 7, 56},        {"temp.1.1", 8, 36},     {"temp.1.4", 8, 36},
                              {"backplane.1.1", 16, 374}, {"backplane.1.8", 16, 374}, {"fibreattach.4", 6, 28}};
    for (const auto &s : sizes) {
        // A file holds 252 fixed bytes, 80 per item and then the data. For chassis.1 that is 252 +
        // 80 * 21 + 2104 = 4036, the literal checked again below the loop.
        EXPECT_EQ(file_data(dir + "/" + s.name).size(), std::size_t(252 + 80 * s.items + s.data)) << s.name;
        registry_object *o = find(std::string("fca/") + s.name);
        ASSERT_TRUE(o) << s.name;
        EXPECT_EQ(o->item_count, s.items) << s.name;
        for (int i = 0; i < s.items; ++i) {
            EXPECT_EQ(o->items[i].access, REG_RD) << s.name << " " << i;
            EXPECT_EQ(o->items[i].set_action, nullptr) << s.name << " " << i;
        }
    }
    EXPECT_EQ(file_data(dir + "/chassis.1").size(), 4036u);
    // The counts do not depend on what was filled in: all four sensors and all eight backplanes
    // get an object, though fill_box sets up only some of them.
    EXPECT_EQ(objects_named("fca/ioslot.").size(), 2u);
    EXPECT_EQ(objects_named("fca/temp.").size(), 4u);
    EXPECT_EQ(objects_named("fca/backplane.").size(), 8u);
    EXPECT_EQ(objects_named("fca/scsiattach.").size(), 0u);

    struct word_row {
        const char *object;
        int offset;
        std::int32_t value;
    };
    // Offsets are packed without padding. In a backplane the 9-byte string at 280 and the 17-byte
    // one at 289 push the next word to 306. The zero at 276 of backplane.1.4 comes from version
    // 12, which is not stored as given.
    const word_row words[] = {
        {"chassis.1", 0, 1}, {"chassis.1", 4, 2}, {"chassis.1", 2056, 3}, {"chassis.1", 2060, 4},
        {"chassis.1", 2064, 2}, {"chassis.1", 2068, 3}, {"chassis.1", 2072, 2}, {"chassis.1", 2076, 4},
        {"chassis.1", 2080, 3}, {"chassis.1", 2084, 123456}, {"chassis.1", 2088, 2}, {"chassis.1", 2092, 2},
        {"chassis.1", 2096, 5}, {"chassis.1", 2100, 0},   // the visit mark
        {"ioslot.1.1", 0, 1}, {"ioslot.1.1", 4, 1}, {"ioslot.1.1", 8, 4}, {"ioslot.1.2", 4, 2}, {"ioslot.1.2", 8, 2},
        {"pwrbay.1.1", 4, 1}, {"pwrbay.1.1", 8, 2}, {"pwrbay.1.1", 12, 3}, {"pwrbay.1.1", 16, 1},
        {"pwrbay.1.1", 20, 2}, {"pwrbay.1.2", 4, 2}, {"pwrbay.1.2", 8, 3}, {"pwrbay.1.2", 12, 4},
        {"pwrbay.1.2", 20, 4},
        {"fan.1.1", 4, 1}, {"fan.1.1", 8, 5}, {"fan.1.1", 12, 4}, {"fan.1.1", 16, 2}, {"fan.1.2", 4, 2},
        {"fan.1.2", 8, 1},
        {"temp.1.3", 0, 1}, {"temp.1.3", 4, 3}, {"temp.1.3", 8, 3}, {"temp.1.3", 12, 3}, {"temp.1.3", 16, 2},
        {"temp.1.3", 20, 55}, {"temp.1.3", 24, 60}, {"temp.1.3", 28, 50}, {"temp.1.4", 4, 4},
        {"backplane.1.2", 0, 1}, {"backplane.1.2", 4, 2}, {"backplane.1.2", 264, 8}, {"backplane.1.2", 268, 3},
        {"backplane.1.2", 272, 2}, {"backplane.1.2", 276, 8}, {"backplane.1.2", 306, 7},
        {"backplane.1.2", 310, 3}, {"backplane.1.2", 314, 2}, {"backplane.1.2", 358, 2},
        {"backplane.1.2", 362, 9}, {"backplane.1.2", 366, 4}, {"backplane.1.4", 276, 0},
        {"fibreattach.4", 0, 4}, {"fibreattach.4", 4, 0}, {"fibreattach.4", 8, 1}, {"fibreattach.4", 12, 2},
        {"fibreattach.4", 16, 1}, {"fibreattach.4", 20, 1},
    };
    for (const auto &w : words) {
        registry_object *o = find(std::string("fca/") + w.object);
        ASSERT_TRUE(o) << w.object;
        EXPECT_EQ(word(o, w.offset), w.value) << w.object << " @" << w.offset;
    }
    struct text_row {
        const char *object;
        int offset, size;
        std::string value;
    };
    // The serial of 40 characters comes back as 32, so the cut happens on the way into the object
    // and not at the 256-byte field. The backplane serial fills 318 to 357 and the next word
    // starts right at 358.
    const text_row texts[] = {
        {"chassis.1", 8, 256, std::string(32, 'S')}, {"chassis.1", 264, 256, "east"},
        {"chassis.1", 520, 256, "SBBOX1"}, {"chassis.1", 776, 256, "010203"}, {"chassis.1", 1032, 256, "PBBOX1"},
        {"chassis.1", 1288, 256, "040506"}, {"chassis.1", 1544, 256, "CBBOX1"}, {"chassis.1", 1800, 256, "0708A9"},
        {"pwrbay.1.1", 24, 256, "PS1"}, {"pwrbay.1.1", 280, 256, "0A0B0C"}, {"pwrbay.1.1", 536, 256, "2.05"},
        {"pwrbay.1.2", 536, 256, ""},
        {"fan.1.1", 20, 24, std::string(23, 'F')}, {"fan.1.1", 44, 8, "112233"},
        {"backplane.1.2", 8, 256, "0100"}, {"backplane.1.2", 280, 9, "SIMBPVND"},
        {"backplane.1.2", 289, 17, "MERVANTA 8S4I DT"}, {"backplane.1.2", 318, 40, std::string(40, 'B')},
    };
    for (const auto &t : texts) {
        registry_object *o = find(std::string("fca/") + t.object);
        ASSERT_TRUE(o) << t.object;
        EXPECT_EQ(text(o, t.offset, t.size), t.value) << t.object << " @" << t.offset;
    }
    fresh_objects();
}

TEST(FcaStorageSystem, PackedAttachmentIndexes) {
    struct fibre_row_case {
        int host, host_port, device_type, device, device_port;
        std::uint32_t index;
    };
    // The rows show the packing: host from bit 24, host_port - 1 from bit 20, device_type - 2 from
    // bit 18, the box from bit 2 and device_port - 1 in the lowest two. The last row sets the box
    // to 0xFFFF, which fills bits 2 to 17 and must not spill into bit 18.
    const fibre_row_case fibre[] = {
        {0, 1, 2, 1, 1, 4},          // host 0, box 1, controller slot 0
        {0, 1, 2, 1, 2, 5},          // the same box through slot 1
        {1, 1, 2, 1, 1, 16777220},   // box 1 through host 1
        {0, 1, 2, 2, 1, 8},
        {2, 2, 3, 0xFFFF, 4, 2u << 24 | 1u << 20 | 1u << 18 | 0xFFFFu << 2 | 3u},
    };
    for (const auto &c : fibre)
        EXPECT_EQ(fca_fibre_attach_index(c.host, c.host_port, c.device_type, c.device, c.device_port), c.index)
            << c.host << "/" << c.device << "/" << c.device_port;

    struct scsi_row_case {
        std::uint32_t slot;
        int bus, target, lun;
        std::uint32_t index;
    };
    // Slot, bus, target and LUN start at bits 24, 16, 8 and 0. Slot 1, bus 0, target 1, LUN 0 thus
    // gives 0x01000100.
    const scsi_row_case scsi[] = {
        {0, 0, 1, 0, 0x100},                 // slot 0 has a number of its own
        {0, 1, 0, 0, 0x10000},
        {1, 0, 1, 0, 0x01000100},            // divided by the slot these two would both be 0x100 + ...
        {2, 0, 2, 0, 0x02000200},
        {67, 0, 3, 0, 67u << 24 | 3u << 8},  // the ciss host of slot 3
        {67, 1, 4, 2, 67u << 24 | 1u << 16 | 4u << 8 | 2u},
    };
    for (const auto &c : scsi)
        EXPECT_EQ(fca_scsi_attach_index(c.slot, c.bus, c.target, c.lun), c.index) << c.slot << "/" << c.target;
    // every path of a small grid has its own index, ascending in (slot, bus, target, LUN) order
    std::uint32_t previous = 0;
    // The first path, all zeros, packs to 0, so comparing it with the initial previous would fail.
    // Strict growth over the rest proves order and uniqueness together.
    bool first = true;
    for (std::uint32_t slot = 0; slot < 4; ++slot)
        for (int bus = 0; bus < 3; ++bus)
            for (int target = 0; target < 16; ++target)
                for (int lun = 0; lun < 2; ++lun) {
                    const std::uint32_t x = fca_scsi_attach_index(slot, bus, target, lun);
                    if (!first) {
                        EXPECT_GT(x, previous) << slot << "/" << bus << "/" << target << "/" << lun;
                    }
                    previous = x;
                    first = false;
                }
}

// A box with several rows publishes the one with the lowest index. Box 1 has 4, 5 and 16777220 and
// keeps 4; box 2 has only 16777224, which is 1 << 24 plus 2 << 2. A box without a row is no error:
// the pass still returns 0.
TEST(FcaStorageSystem, OneAttachmentRowPerBox) {
    fresh_objects();
    Boxes boxes;
    // box 1 through host 0 (both controller slots) and host 1; box 2 reached
    // only through host 1; box 3 a CISS box with its row, box 4 one without
    boxes.add(1, 2);
    boxes.add(2, 2);
    boxes.add(3, 3);
    boxes.add(4, 3);
    boxes.add(5, 1);   // neither kind: no row looked for
    fca_list.fibre_attachments = {fibre_row(0, 1, 1), fibre_row(0, 1, 2), fibre_row(1, 1, 1), fibre_row(1, 2, 1)};
    fca_scsi_attach s;
    s.slot = 67, s.bus = 0, s.target = 3, s.lun = 0, s.chassis_index = 3, s.io_slot = 1, s.state = 3, s.condition = 4;
    s.index = fca_scsi_attach_index(s.slot, s.bus, s.target, s.lun);
    fca_list.scsi_attachments = {s};
    ASSERT_EQ(update_storage_system_objects(&fca_list, 0), 0);
    EXPECT_EQ(objects_named("fca/fibreattach."),
              (std::set<std::string>{"fca/fibreattach.4", "fca/fibreattach.16777224"}));
    const std::string scsi_name = "fca/scsiattach." + std::to_string(67u << 24 | 3u << 8);
    EXPECT_EQ(objects_named("fca/scsiattach."), (std::set<std::string>{scsi_name}));
    EXPECT_EQ(objects_named("fca/chassis.").size(), 5u);   // the box without a row is still published
    registry_object *o = find(scsi_name);
    ASSERT_TRUE(o);
    // The words are index, slot, bus, target, LUN, box, io_slot, state and condition, then a tenth
    // that is not an item. That is why the file size below counts 9 items but 40 data bytes.
    const std::int32_t want[] = {std::int32_t(67u << 24 | 3u << 8), 67, 0, 3, 0, 3, 1, 3, 4, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(word(o, 4 * i), want[i]) << i;
    // substr(4) drops "fca/", since fca_dir already names that directory.
    EXPECT_EQ(file_data(fca_frame.fca_dir + "/" + scsi_name.substr(4)).size(), std::size_t(252 + 80 * 9 + 40));
    registry_object *f = find("fca/fibreattach.16777224");
    ASSERT_TRUE(f);
    EXPECT_EQ(word(f, 4), 1);
    EXPECT_EQ(word(f, 16), 2);
    fresh_objects();
}

// Guards the row lookup against carrying its position from one box to the next. Box 1 has to pass
// row 8 to reach 16777220, and a scan resumed from there would find nothing for box 2.
TEST(FcaStorageSystem, ALowerBoxReachedOnlyThroughALaterHostKeepsItsRow) {
    fresh_objects();
    Boxes boxes;
    // ascending rows: box 2 through host 0 comes before box 1 through host 1
    boxes.add(1, 2);
    boxes.add(2, 2);
    fca_list.fibre_attachments = {fibre_row(0, 2, 1), fibre_row(1, 1, 1)};
    ASSERT_EQ(update_storage_system_objects(&fca_list, 0), 0);
    EXPECT_EQ(objects_named("fca/fibreattach."),
              (std::set<std::string>{"fca/fibreattach.8", "fca/fibreattach.16777220"}));
    fresh_objects();
}

TEST(FcaStorageSystem, UnchangedObjectsAreNotRewrittenAndARebuildSweepsAGoneBox) {
    fresh_objects();
    Boxes boxes;
    fill_box(boxes.add(1, 2));
    boxes.add(2, 2);
    fca_list.fibre_attachments = {fibre_row(0, 1, 1), fibre_row(0, 2, 1)};
    ASSERT_EQ(update_storage_system_objects(&fca_list, 1), 0);
    sweep_unvisited_objects();
    const std::string dir = fca_frame.fca_dir;
    const char *names[] = {"chassis.1", "pwrbay.1.2", "temp.1.3", "backplane.1.8", "fibreattach.4", "chassis.2"};
    // Removing the files behind the program's back makes a rewrite visible: whatever the next pass
    // writes reappears. The ASSERT before each unlink proves that the file had been there.
    for (const char *n : names) {
        ASSERT_TRUE(file_exists(dir + "/" + n)) << n;
        unlink(vnl_path(dir + "/" + n).c_str());
    }
    ASSERT_EQ(update_storage_system_objects(&fca_list, 0), 0);
    for (const char *n : names) EXPECT_FALSE(file_exists(dir + "/" + n)) << n;
    // a changed sensor rewrites its object only
    boxes.owned[0]->temps[2].current = 57;
    ASSERT_EQ(update_storage_system_objects(&fca_list, 0), 0);
    // Only the object whose data changed is written again. The chassis file is still missing from
    // the unlink above, so the sensor change did not touch it.
    EXPECT_TRUE(file_exists(dir + "/temp.1.3"));
    EXPECT_FALSE(file_exists(dir + "/chassis.1"));
    EXPECT_EQ(word(find("fca/temp.1.3"), 20), 57);
    // box 2 is gone: an ordinary pass keeps its objects, a rebuild's sweep removes them
    fca_list.boxes.pop_back();
    // Box and row must go together. The box itself stays alive in boxes.owned; only the list
    // forgets it.
    fca_list.fibre_attachments.pop_back();
    ASSERT_EQ(update_storage_system_objects(&fca_list, 0), 0);
    EXPECT_TRUE(find("fca/chassis.2"));
    // The sweep removes what the preceding pass did not visit, so it has to follow a complete pass
    // made with 1 over the current list.
    ASSERT_EQ(update_storage_system_objects(&fca_list, 1), 0);
    sweep_unvisited_objects();
    EXPECT_EQ(find("fca/chassis.2"), nullptr);
    EXPECT_EQ(find("fca/backplane.2.5"), nullptr);
    EXPECT_EQ(find("fca/fibreattach.8"), nullptr);
    // The loop above never unlinked ioslot.2.1, so its absence is the sweep's work. For the same
    // reason backplane.1.7 can show that a surviving box keeps its file, while backplane.1.8,
    // unlinked earlier, is looked up only as an object.
    EXPECT_FALSE(file_exists(dir + "/ioslot.2.1"));
    EXPECT_TRUE(find("fca/chassis.1"));
    EXPECT_TRUE(find("fca/fibreattach.4"));
    EXPECT_TRUE(file_exists(dir + "/backplane.1.7"));
    EXPECT_TRUE(find("fca/backplane.1.8"));
    fresh_objects();
}

TEST(FcaStorageSystem, AFailingWriteStopsThePass) {
    fresh_objects();
    Boxes boxes;
    boxes.add(1, 2);
    fca_list.fibre_attachments = {fibre_row(0, 1, 1)};
    // a directory whose path leaves room for "chassis.1" and "pwrbay.1.2" but not for "backplane.1.1"
    std::string dir = "/var/spool/varnel/storage/registry/";
    // The prefix is 35 characters, so 48 letters and "/fca" make 87. "/pwrbay.1.2" brings a path
    // to 98, which still fits, and "/backplane.1.1" to 101, which does not. A change to the path
    // limit or to the names needs new numbers here.
    dir += std::string(87 - dir.size() - 4, 'd') + "/fca";
    ASSERT_EQ(dir.size(), 87u);
    // Set after fresh_objects(), which resets the frame, and before the pass that builds its paths
    // from it.
    fca_frame.fca_dir = dir;
    std::string out = captured([] { EXPECT_EQ(update_storage_system_objects(&fca_list, 0), -1); });
    EXPECT_NE(out.find("\nCannot update table, path = " + dir + "/backplane.1.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Cannot create object with path = " + dir + "/backplane.1.1\n"), std::string::npos) << out;
    // The second backplane would fail in the same way, so its absence from the output shows that
    // the pass stopped at the first error. What came earlier stays: the sensors precede the
    // backplanes, so temp.1.4 exists.
    EXPECT_EQ(out.find("backplane.1.2"), std::string::npos) << out;
    EXPECT_TRUE(find("fca/temp.1.4"));
    EXPECT_TRUE(file_exists(dir + "/pwrbay.1.2"));
    EXPECT_EQ(find("fca/fibreattach.4"), nullptr);
    fresh_objects();
}

}  // namespace
