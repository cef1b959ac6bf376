// The device steps of the SCSI agent (storage box, hard drives) against
// simkernel's SDI nodes and the box LED node, served in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "agents/storage/scsi/scsi_groups.h"
#include "sim/machine.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/storage_model.h"
#include "tests/support/test_root.h"

namespace {

// One vnlsc adapter (slot 3) on a narrow bus with an external box (code
// "30AE00 ": backplane 4, 10 bays, not duplex) whose controller sits at id 8;
// disks at 0 (in a hot-plug bay, with every page) and 1 (removed from its bay).
const char *kProfile = R"({
  "storage": {"sdi_device": "0x00C80000", "adapters": [
    {"driver": "vnlsc", "controller": 1, "slot": 3, "bus": 0, "board_id": "0x000F1000", "state": 1, "width": 8,
     "base_io": "0x00051234",
     "box": {"board_revision": 5, "model": "MERVANTA 30AE00 ", "firmware": "1.20",
             "bays": [{"id": 0, "flags": "0x0300"}, {"id": 1, "flags": "0x1200"}]},
     "targets": [
       {"id": 0, "type": 0, "vendor": "VARNEL", "product": "BD0366459B", "revision": "3B05",
        "serial": "ABCDEFGHIJKLMNOPQRST", "capacity": {"blocks": 4194304, "block_size": 512},
        "stats": {"start_time": 0, "bytes_read": "0x20000000400", "hard_reads": 4, "timeouts": 9},
        "pages": {"mode 1C": "00 00 00 00 00 00 00 00 00 00 00 00",
                  "mode 04": "0000000000000000000000000000000000000000000000002729",
                  "log 2F": "2F 00 00 06 00 00 00 00 00 00",
                  "defects": "00 0C 00 18"}},
       {"id": 1, "type": 0, "vendor": "VARNEL", "product": "BD0096349A", "revision": "3B01",
        "pages": {"mode 1C": "00 00 08 00 00 00 00 00 00 00 00 00",
                  "mode 04": "0000000000000000000000000000000000000000000000001C84"}},
       {"id": 3, "type": 3, "vendor": "VARNEL", "product": "CD Storage 100", "revision": "3.07",
        "serial": "CDL-0042", "pages": {"log 3E": "3E 00 00 06 00 01 00 02 00 02"}},
       {"id": 3, "lun": 1, "type": 5, "vendor": "TEAC", "product": "CD-532E", "revision": "1.0A"},
       {"id": 3, "lun": 2, "type": 5, "vendor": "TEAC", "product": "CD-540E", "revision": "1.0B"},
       {"id": 3, "lun": 3, "type": 0, "vendor": "VARNEL", "product": "NOT A CD", "revision": "0001"},
       {"id": 8, "type": 3, "vendor": "VARNEL", "product": "MERVANTA 30AE00", "revision": "1.20",
        "pages": {"receive": "0000 53 42 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D"}}]}
  ]}})";

// The simulated machine that the tests run the agent code against. The model is built on the
// machine, so machine has to be declared before it; members are destroyed in reverse order, which
// takes the server down before the model whose nodes it serves.
struct Machine {
    sim::Machine machine;
    sim::StorageModel model{machine};
    sim::NodeServer server;
    // The order matters: the model is filled from kProfile before its nodes are added, and the
    // nodes are added before the server starts. The checks are EXPECT because the fatal ASSERT
    // macros return from the function and cannot be used in a constructor.
    Machine() {
        vnl_test::root();
        setenv("VNL_TEST_SDI_SLEEP_MS", "0", 1);
        std::string err;
        EXPECT_TRUE(model.load(nlohmann::json::parse(kProfile), &err)) << err;
        EXPECT_TRUE(sim::add_storage_nodes(server, model, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
    }
};
// Built on the first call and then shared by each test in the process. A box byte or page that one
// test changes therefore stays changed for the tests that run after it, unless the test puts it
// back.
Machine &machine() {
    static Machine m;
    return m;
}

// Asks for entries from position 0 of the shared machine's journal, so lines from earlier tests
// can be among the result. Search it for a line; do not rely on the number of lines.
std::vector<std::string> journal(const std::string &kind) {
    std::vector<std::string> out;
    for (auto &e : machine().machine.journal.since(0))
        if (e.kind == kind) out.push_back(e.text);
    return out;
}

// Copies the item up to its first zero byte, so it suits text items only. The object must not be
// null; binary items are compared with memcmp instead.
std::string text_item(registry_object *o, int index) { return reinterpret_cast<const char *>(item_value(o, index)); }

class Devices : public ::testing::Test {
protected:
    // Brings the agent's global state to a known start before each test: the nodes are served
    // first, then the adapters are scanned, the box device is looked up and controller 0 is
    // discovered. A fatal failure here skips the test body, so the tests can use c without
    // checking it.
    void SetUp() override {
        machine();
        std::string dir = vnl_test::root() + "/var/spool/varnel/storage/registry";
        std::filesystem::create_directories(dir);
        // The working directory belongs to the whole process and is not restored afterwards. The
        // directory is created first, since chdir fails on a missing path.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        scan_hbas();
        for (int i = 0; i < SDI_COMBINED_SIZE; ++i) sdi.combined[i] = -1;
        sdi.adapter_kind = SDI_KIND_VNLSC;
        scsi.box_count = find_storage_box_device();
        scsi.scan_count = 7;
        scsi.pass_count = 0;
        // An even value, so the first step() discovers the targets.
        scsi.rediscovery = 0;
        // SPINUPTIME: key 0x1234, id 0, flag 0, 12; a flagged record for id 1.
        const std::uint8_t spinup[] = {0x34, 0x12, 0, 0, 12, 0, 0, 0, 0, 0x34, 0x12, 1, 1, 30, 0, 0, 0, 0};
        // Two packed records of 9 bytes each, with the key low byte first (0x34, 0x12) and the
        // value 12 or 30 at byte 4. spinup_records must agree with the number of records copied.
        std::memcpy(scsi.spinup, spinup, sizeof spinup);
        scsi.spinup_records = 2;
        // The capture stays open through the test body and is closed in TearDown(). Only one
        // stderr capture may be open at a time, so a test must not start its own.
        testing::internal::CaptureStderr();
        discover_controller(0);
        ASSERT_NE(scsi.contexts[0], nullptr);
        c = scsi.contexts[0];
    }
    void TearDown() override {
        testing::internal::GetCapturedStderr();
        // Drops the registry objects and then the context pointers, so the next SetUp() cannot
        // take an old context for a newly discovered one. Object pointers obtained in a test are
        // not valid beyond this point.
        delete_obj(&agent_objects, nullptr, 0);
        for (auto &x : scsi.contexts) x = nullptr;
    }
    // One controller step as the collection pass runs it.
    void step() {
        // The condition is worked out last, after the box, drive and CD steps, so a change that
        // they find reaches the controller in the same pass.
        controller_statistics(c);
        storage_box_step(c);
        // Targets are discovered on even counts only. Starting from 0, passes one and three
        // discover and pass two does not. A trap sets the counter to -1, the increment below makes
        // it 0, and so the next pass discovers again.
        if ((scsi.rediscovery & 1) == 0) discover_targets(c);
        target_statistics(c);
        hard_drive_step(c);
        cd_step(c);
        controller_condition(0);
        ++scsi.pass_count;
        ++scsi.rediscovery;
    }
    sim::HostAdapter *adapter() {
        std::lock_guard lk(machine().model.lock());
        return machine().model.adapter(1);
    }
    // Stores a 16-bit status word low byte first at byte offset at, not at a word index:
    // set_box(48, 3) writes 3 to byte 48 and 0 to byte 49. The lock is held because the node
    // server is already running on the same model.
    void set_box(int at, std::uint16_t value) {
        std::lock_guard lk(machine().model.lock());
        auto &s = machine().model.adapter(1)->box_status;
        s[at] = std::uint8_t(value);
        s[at + 1] = std::uint8_t(value >> 8);
    }
    // Replaces the page, or adds it if the key is new, on LUN 0 of the given id. The target must
    // exist in kProfile, as the result of the lookup is not checked.
    void set_page(int id, const char *key, const std::string &hex) {
        std::lock_guard lk(machine().model.lock());
        machine().model.adapter(1)->target(id, 0)->pages[key] = sim::scsi_hex_bytes(hex);
    }
    // Gives null when no object has this path; the tests use that to show that a device was not
    // registered.
    registry_object *object(const char *path) { return find_obj(&agent_objects, 0, path); }
    scsi_controller_context *c = nullptr;
};

// Item positions within the agent's registry objects, passed to get_item32() and text_item(). They
// must follow the agent's own item order; a shifted item would make a test read a neighbouring
// value.
enum { SS_FAN = 2, SS_CONDITION = 3, SS_TEMP = 4, SS_PANEL = 5, SS_POWER = 6, SS_BACKPLANE = 7, SS_BAYS = 8,
       SS_PLACEMENT = 9, SS_DUPLEX = 10, SS_BOARD_REV = 11, SS_MODEL = 12, SS_FW = 13, SS_SERIAL = 15,
       SS_HW_LOCATION = 16 };
enum { HD_SIZE = 6, HD_STATUS = 8, HD_HIGH_READ = 10, HD_LOW_READ = 11, HD_HARD_READ = 14, HD_SPINUP = 20,
       HD_REALLOCS = 21, HD_TIMEOUTS = 22, HD_CONDITION = 25, HD_SERIAL = 29, HD_LOCATION = 30, HD_HOT_PLUG = 33,
       HD_PLACEMENT = 34, HD_PREFAIL = 35, HD_SPEED = 37 };
constexpr int HA_CONDITION = 9;

TEST_F(Devices, BoxObjectSerialReadAndDrives) {
    step();   // the box state is made after the controller statistics: its bays show from the next pass
    step();
    registry_object *ss = object("stsys/ss.3.0");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(get_item32(ss, SS_BACKPLANE), 4u);
    EXPECT_EQ(get_item32(ss, SS_BAYS), 10u);
    EXPECT_EQ(get_item32(ss, SS_PLACEMENT), 3u);
    EXPECT_EQ(get_item32(ss, SS_DUPLEX), 2u);
    EXPECT_EQ(get_item32(ss, SS_BOARD_REV), 5u);
    EXPECT_EQ(text_item(ss, SS_MODEL), "MERVANTA 30AE00 ");
    EXPECT_EQ(text_item(ss, SS_FW), "1.20");
    EXPECT_EQ(text_item(ss, SS_HW_LOCATION), "Slot 3");
    // The page carries two more letters, 4C and 4D, after the K, so this also checks that the copy
    // stops at 23.
    EXPECT_EQ(text_item(ss, SS_SERIAL), "SB0123456789ABCDEFGHIJK");   // 23 characters from byte 2
    bool serial_read = false;
    for (auto &line : journal("passthru"))
        if (line.find("cdb 08 00 00 93 20 00 len 16384") != std::string::npos) serial_read = true;
    EXPECT_TRUE(serial_read);
    EXPECT_EQ(get_item32(ss, SS_CONDITION), 2u);

    registry_object *hd = object("scsi/hd.3.0.0");
    ASSERT_NE(hd, nullptr);
    // The profile has 4194304 blocks, exactly 2048 MiB, but the size is worked out from the last
    // block address: 4194303 / 2048 rounds down to 2047.
    EXPECT_EQ(get_item32(hd, HD_SIZE), 2047u);
    // The profile's serial has 20 letters; the item keeps the first 13.
    EXPECT_EQ(text_item(hd, HD_SERIAL), "ABCDEFGHIJKLM");
    EXPECT_EQ(get_item32(hd, HD_SPINUP), 12u);
    EXPECT_EQ(get_item32(hd, HD_REALLOCS), 3u);
    EXPECT_EQ(get_item32(hd, HD_PREFAIL), 3u);
    EXPECT_EQ(get_item32(hd, HD_SPEED), 3u);   // 10025
    EXPECT_EQ(get_item32(hd, HD_STATUS), 2u);
    EXPECT_EQ(get_item32(hd, HD_LOCATION), 2u);
    EXPECT_EQ(get_item32(hd, HD_HOT_PLUG), 2u);
    EXPECT_EQ(get_item32(hd, HD_PLACEMENT), 3u);
    // 0x20000000400 bytes: 0x100000002 sectors.
    EXPECT_EQ(get_item32(hd, HD_HIGH_READ), 1u);
    EXPECT_EQ(get_item32(hd, HD_LOW_READ), 2u);
    EXPECT_EQ(get_item32(hd, HD_HARD_READ), 4u);
    EXPECT_EQ(get_item32(hd, HD_TIMEOUTS), 9u);

    registry_object *removed = object("scsi/hd.3.0.1");
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(get_item32(removed, HD_STATUS), 6u);
    EXPECT_EQ(get_item32(removed, HD_CONDITION), 4u);
    EXPECT_EQ(get_item32(removed, HD_LOCATION), 2u);
    EXPECT_EQ(get_item32(removed, HD_PREFAIL), 2u);
    EXPECT_EQ(get_item32(removed, HD_SPEED), 1u);       // 7300
    EXPECT_EQ(get_item32(removed, HD_SPINUP), 0xFFFFFFFFu);   // its record is flagged
    EXPECT_EQ(get_item32(removed, HD_SIZE), 0xFFFFFFFFu);     // no capacity answer
    // The controller takes the worst condition below it. Drive 0 and the box are at 2, but the
    // removed drive is at 4.
    EXPECT_EQ(get_item32(c->controller.object, HA_CONDITION), 4u);
    // The box controller is no drive.
    EXPECT_EQ(object("scsi/hd.3.0.8"), nullptr);
}

TEST_F(Devices, PreFailureTrapsAndRediscovers) {
    for (int i = 0; i < 6; ++i) step();
    registry_object *hd = object("scsi/hd.3.0.0");
    ASSERT_NE(hd, nullptr);
    ASSERT_EQ(get_item32(hd, HD_STATUS), 2u);
    set_page(0, "log 2F", "2F 00 00 06 00 00 00 00 5D 00");
    // With 1 the counter ends at 2 if nothing traps and at 0 if something does, which is how the
    // check below tells the two apart.
    scsi.rediscovery = 1;   // no target discovery in this pass
    step();
    EXPECT_EQ(get_item32(hd, HD_STATUS), 8u);
    EXPECT_EQ(get_item32(hd, HD_CONDITION), 3u);
    EXPECT_EQ(get_item32(hd, HD_SPINUP), 0xFFFFFFFFu);
    EXPECT_EQ(scsi.rediscovery, 0);   // -1 from the trap, then the pass's increment
    // The pre-failure code cleared: back to 2 (with another trap).
    set_page(0, "log 2F", "2F 00 00 06 00 00 00 00 00 00");
    // The counter is 0 here, so this pass also discovers the targets. The checks go on using hd,
    // so discovery has to keep the existing object rather than replace it.
    step();
    EXPECT_EQ(get_item32(hd, HD_STATUS), 2u);
    EXPECT_EQ(get_item32(hd, HD_CONDITION), 2u);
}

TEST_F(Devices, BoxStatusChangesAndCondition) {
    // During the first passes a fan change is taken silently.
    step();
    // Only one pass has run, so the new value must reach the object while the counter simply goes
    // from 1 to 2, without a trap.
    set_box(48, 3);
    scsi.rediscovery = 1;
    step();
    registry_object *ss = object("stsys/ss.3.0");
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(get_item32(ss, SS_FAN), 3u);
    EXPECT_EQ(scsi.rediscovery, 2);
    set_box(48, 2);
    for (int i = 0; i < 5; ++i) step();
    ASSERT_GE(scsi.pass_count, 5);
    EXPECT_EQ(get_item32(ss, SS_FAN), 2u);

    // The rows build on each other: each changes one status word and leaves the rest as the row
    // before left them. Row two removes the panel while the fan is still failed and gives 3; row
    // three puts the panel back and the fan's 4 shows again. Reordering rows changes the expected
    // conditions.
    struct Case {
        int at;
        std::uint16_t value;
        bool trap;
        std::uint32_t condition;
    } cases[] = {
        {48, 3, true, 4},    // fan failed
        {56, 3, true, 3},    // side panel removed (tested before the fan)
        {56, 2, true, 4},    // back in place
        {48, 2, true, 2},
        {52, 3, true, 3},    // temperature degraded
        {52, 2, true, 2},
        {58, 4, false, 2},   // power supply failed: silent
        {58, 3, true, 3},    // degraded
        {58, 2, false, 2},
    };
    for (const auto &k : cases) {
        set_box(k.at, k.value);
        // Set again for each row, because the previous pass left 0 or 2, and from an even value
        // the pass would discover targets too.
        scsi.rediscovery = 1;
        step();
        EXPECT_EQ(scsi.rediscovery, k.trap ? 0 : 2) << k.at << " " << k.value;
        EXPECT_EQ(get_item32(ss, SS_CONDITION), k.condition) << k.at << " " << k.value;
    }
}

TEST_F(Devices, CdLibraryDrivesStatusAndTrap) {
    step();
    step();
    registry_object *lib = object("scsi/cdlib.3.0.3.0");
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(text_item(lib, 7), "VARNEL");
    EXPECT_EQ(text_item(lib, 6), "CD Storage 100");
    EXPECT_EQ(text_item(lib, 8), "CDL-0042");
    // Seven entries of four bytes, each pairing the library (id 3, LUN 0) with one LUN from 1 to
    // 7. LUNs 3 to 7 are listed although no CD object is made for them.
    const std::uint8_t list[28] = {3, 0, 3, 1, 3, 0, 3, 2, 3, 0, 3, 3, 3, 0, 3, 4, 3, 0, 3, 5, 3, 0, 3, 6, 3, 0, 3, 7};
    EXPECT_EQ(std::memcmp(item_value(lib, 9), list, sizeof list), 0);
    // Value byte 2 of parameter 1 is 0x02: condition 4, status 2.
    EXPECT_EQ(get_item32(lib, 4), 4u);
    EXPECT_EQ(get_item32(lib, 5), 2u);
    ASSERT_NE(object("scsi/cd.3.0.3.1"), nullptr);
    EXPECT_EQ(text_item(object("scsi/cd.3.0.3.2"), 4), "CD-540E");
    EXPECT_EQ(object("scsi/cd.3.0.3.3"), nullptr);   // LUN 3 is no CD-ROM
    EXPECT_EQ(object("scsi/cd.3.0.3.4"), nullptr);   // nothing answers there

    // Value bits 0 with firmware "3.07": condition 1, which does not lower the controller's.
    set_page(3, "log 3E", "3E 00 00 06 00 01 00 02 00 00");
    for (const char *path : {"scsi/hd.3.0.0", "scsi/hd.3.0.1"}) ASSERT_NE(object(path), nullptr);
    {
        // Drive 1 has to recover first, or its condition 4 would hide what the library does to the
        // controller. Each bay takes 12 bytes of box_info with its flags in the last two, so bay 1
        // has them at bytes 22 and 23.
        std::lock_guard lk(machine().model.lock());
        auto &info = machine().model.adapter(1)->box_info;
        info[12 * 1 + 10] = 0x00;   // drive 1 back in a plain bay
        info[12 * 1 + 11] = 0x00;
        machine().model.adapter(1)->box_status[48] = 2;
    }
    for (int i = 0; i < 7; ++i) step();
    EXPECT_EQ(get_item32(lib, 4), 1u);
    EXPECT_EQ(get_item32(lib, 5), 1u);
    EXPECT_EQ(get_item32(object("scsi/hd.3.0.1"), HD_CONDITION), 2u);
    EXPECT_EQ(get_item32(c->controller.object, HA_CONDITION), 2u);
    // No answer: status and condition 4.
    set_page(3, "log 3E", "");
    {
        std::lock_guard lk(machine().model.lock());
        machine().model.adapter(1)->target(3, 0)->pages.erase("log 3E");
    }
    step();
    EXPECT_EQ(get_item32(lib, 4), 4u);
    EXPECT_EQ(get_item32(lib, 5), 4u);
    // One pass is enough, since the CD step runs before the controller's condition is worked out.
    EXPECT_EQ(get_item32(c->controller.object, HA_CONDITION), 4u);
}

TEST(ScsiDrives, CapacityAndSpeedRules) {
    // The first argument is the last block address, not the block count. At 512 bytes there are
    // 2048 blocks to a MiB, and the fraction is dropped.
    EXPECT_EQ(capacity_mib(4194303, 512), 2047u);
    // At 4096 bytes, 256 blocks make a MiB. Multiplying blocks by block size in 32 bits would
    // wrap, so the expected value is written as a division.
    EXPECT_EQ(capacity_mib(0xFFFFFFFFu, 4096), 0xFFFFFFFFu / 256);   // no overflow
    // 2048 blocks of 520 bytes are 1064960 bytes, slightly over one MiB, which rounds down to 1.
    EXPECT_EQ(capacity_mib(2048, 520), 1u);
    // A block size of zero gives the same all-ones value that a drive without a capacity answer
    // shows, not a division by zero.
    EXPECT_EQ(capacity_mib(100, 0), 0xFFFFFFFFu);
    // The values sit on both sides of the class limits. 7101 and 7299 are in class 2 while 7100
    // and 7300 are not, and 10100 is already outside class 3. Class 1 takes what fits no range,
    // including 0.
    const struct {
        std::uint32_t rpm;
        int speed;
    } speeds[] = {{7100, 1}, {7101, 2}, {7299, 2}, {7300, 1}, {9901, 3}, {10025, 3}, {10100, 1},
                  {14901, 4}, {15099, 4}, {0, 1}};
    for (auto s : speeds) EXPECT_EQ(rotational_speed_class(s.rpm), s.speed) << s.rpm;
}

}  // namespace
