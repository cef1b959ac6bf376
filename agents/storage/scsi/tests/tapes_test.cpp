// The tape steps of the SCSI agent (tape drives, their counters, tape
// libraries) against simkernel's SDI nodes served in this process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "agents/storage/scsi/products.h"
#include "agents/storage/scsi/scsi_groups.h"
#include "sim/machine.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/storage_model.h"
#include "tests/support/test_root.h"

namespace {

// Builds a 96-byte standard INQUIRY answer; byte 4 holds 91, the bytes that follow it. The last
// three arguments fill vendor-specific bytes: 41 helps the type tables choose a code, and 43 comes
// back as a drive's subtype.
std::vector<std::uint8_t> inquiry_bytes(int type, const std::string &vendor, const std::string &product,
                                        std::uint8_t b36 = 0, std::uint8_t b41 = 0, std::uint8_t b43 = 0) {
    std::vector<std::uint8_t> b(96, 0);
    b[0] = std::uint8_t(type);
    b[2] = 2;
    b[3] = 2;
    b[4] = 91;
    b[7] = 0x12;
    auto put = [&b](std::size_t at, std::size_t width, const std::string &t) {
        // Pads a short text with blanks and cuts a long one at the field's width, so no field runs
        // into the next.
        for (std::size_t i = 0; i < width; ++i) b[at + i] = i < t.size() ? std::uint8_t(t[i]) : ' ';
    };
    put(8, 8, vendor);
    put(16, 16, product);
    put(32, 4, "0100");
    b[36] = b36;
    b[41] = b41;
    b[43] = b43;
    return b;
}

std::string hex(const std::vector<std::uint8_t> &b) {
    std::string s;
    // Two digits and the terminator.
    char x[3];
    for (auto v : b) {
        std::snprintf(x, sizeof x, "%02X", v);
        s += x;
    }
    return s;
}

std::string inquiry(int type, const std::string &vendor, const std::string &product, std::uint8_t b36 = 0,
                    std::uint8_t b41 = 0, std::uint8_t b43 = 0) {
    return hex(inquiry_bytes(type, vendor, product, b36, b41, b43));
}

// The identification page 0xCC: vendor, product and firmware revision.
std::string ident_page(const std::string &vendor, const std::string &product, const std::string &fw) {
    std::vector<std::uint8_t> b(36, ' ');
    b[0] = 1;
    b[1] = 0xCC;
    b[2] = 0;
    // The bytes after the 4-byte header: 36 - 4 = 32.
    b[3] = 32;
    for (int i = 4; i < 8; ++i) b[std::size_t(i)] = 0;
    // These copies are not cut to width, so callers must keep to 8, 16 and 4 characters; the
    // revision ends exactly at the end of the buffer.
    for (std::size_t i = 0; i < vendor.size(); ++i) b[8 + i] = std::uint8_t(vendor[i]);
    for (std::size_t i = 0; i < product.size(); ++i) b[16 + i] = std::uint8_t(product[i]);
    for (std::size_t i = 0; i < fw.size(); ++i) b[32 + i] = std::uint8_t(fw[i]);
    return hex(b);
}

// READ ELEMENT STATUS: data transfer elements with 20-byte identifiers,
// after a 36-byte primary volume tag when `tag`; `count_field` and
// `declared` (descriptors the byte count covers) override the header.
std::string elements(const std::vector<std::string> &ids, int count_field = -1, bool tag = false,
                     int declared = -1) {
    // The 20-byte identifier closes the descriptor: 16 + 20 = 36, or 52 + 20 = 72 once the 36-byte
    // tag has moved it along.
    const std::size_t d = tag ? 72 : 36, at = tag ? 52 : 16;
    std::vector<std::uint8_t> b(16 + d * ids.size(), 0);
    const int count = count_field < 0 ? int(ids.size()) : count_field;
    b[2] = std::uint8_t(count >> 8);
    b[3] = std::uint8_t(count);
    // The report's byte count leaves out its first 8 bytes but includes the 8-byte page header:
    // two plain descriptors give 8 + 72 = 80. With `declared` at 1 it says 44, although both
    // descriptors are still in the buffer.
    const std::size_t bytes = 8 + d * (declared < 0 ? ids.size() : std::size_t(declared));
    b[6] = std::uint8_t(bytes >> 8);
    b[7] = std::uint8_t(bytes);
    // Element type 4 is a data transfer element, that is, a drive.
    b[8] = 4;
    b[9] = tag ? 0x80 : 0;
    b[11] = std::uint8_t(d);
    b[14] = std::uint8_t((d * ids.size()) >> 8);
    b[15] = std::uint8_t(d * ids.size());
    for (std::size_t e = 0; e < ids.size(); ++e) {
        std::uint8_t *desc = &b[16 + e * d];
        // The identifier's own small header: code set 2 for ASCII, identifier type 1, and a length
        // of 20.
        desc[at - 4] = 2;
        desc[at - 3] = 1;
        desc[at - 1] = 20;
        for (std::size_t i = 0; i < 20; ++i) desc[at + i] = i < ids[e].size() ? std::uint8_t(ids[e][i]) : ' ';
    }
    return hex(b);
}

// Slot 3: a magazine drive at 0 (its changer LUN 1 answers MODE SENSE
// 0x1D), an unsupported drive at 1 (held gone until its test), a drive of
// the maker at 3, a type 3 library at 2 whose element status names drive
// 0, a type 2 library at 4 listing drives 0 and 5.
nlohmann::json profile() {
    using nlohmann::json;
    json targets = json::array();
    // The log pages hold parameters of a two-byte code, a control byte, a length and a value. On
    // page 2, parameter 5 is 0x3E8 = 1000, and on page 3 it is 0x1F4 = 500; the counter test adds
    // the two.
    targets.push_back({{"id", 0}, {"inquiry", inquiry(1, "ORTELLA", "ORX-12 DAT DRIVE", 0, 0, 6)},
                       {"serial", "DRV0SERIAL0001"},
                       {"pages",
                        {{"vpd CC", ident_page("ORTELLA ", "ORX-12 DAT DRIVE", "A1B2")},
                         {"log 02", "02 00 00 20  0002 00 04 00000005  0003 00 04 00000007  0005 00 04 000003E8"
                                    "  0006 00 04 00000001"},
                         {"log 03", "03 00 00 20  0002 00 04 0000000B  0003 00 04 00000002  0005 00 04 000001F4"
                                    "  0006 00 04 00000001"},
                         {"log 3E", "3E 00 00 06 00 01 00 02 00 00"},
                         {"log 3C", "3C 00 00 05 00 11 00 01 00"},
                         {"mode 1F", "13 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}}}});
    // The same target id under LUN 1: the changer half of the drive above, reached only by
    // commands that carry the LUN.
    targets.push_back({{"id", 0}, {"lun", 1}, {"inquiry", inquiry(8, "ORTELLA", "ORX MAGAZINE")},
                       {"pages", {{"mode 1D", "17 00 00 00 00 00 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 00 00 00"}}}});
    targets.push_back({{"id", 1}, {"inquiry", inquiry(1, "ACMEX", "STREAMER 9")}, {"serial", "ACM-1"}});
    // It has no log pages 2 and 3 and no identification page, which makes it the case for counters
    // that cannot be read. The lower-case vendor tests the comparison.
    targets.push_back({{"id", 3}, {"inquiry", inquiry(1, "varnel", "VTD-2000", 0, 0, 9)}, {"serial", "VTD-3"},
                       {"pages", {{"log 3E", "3E 00 00 06 00 01 00 02 00 00"}}}});
    // The second identifier matches no serial number in this profile, so the drive list has to
    // cope with a name it cannot resolve.
    targets.push_back({{"id", 2}, {"inquiry", inquiry(8, "VARNEL", "TL-16 LIBRARY")}, {"serial", "LIB-2"},
                       {"pages",
                        {{"vpd CC", ident_page("VARNEL  ", "TL-16 LIBRARY", "2.10")},
                         {"log 3E", "3E 00 00 06 00 01 00 02 00 01"},
                         {"log 37", "37 00 00 14 00 00 01 2C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 30"},
                         {"log 30", "30 00 00 04 00 00 00 09"},
                         {"elements", elements({"DRV0SERIAL0001", "NO SUCH DRIVE"})}}}});
    // Page 0x35 holds two 10-byte entries, each ending in a target and a zero byte. The second
    // names target 5, which the profile does not have.
    targets.push_back({{"id", 4}, {"inquiry", inquiry(8, "VARNEL", "TL-08 LIBRARY")}, {"serial", "LIB-4"},
                       {"pages",
                        {{"vpd CC", ident_page("VARNEL  ", "TL-08 LIBRARY", "1.00")},
                         {"log 35", "35 00 00 14 0000000000000000 00 00 0000000000000000 05 00"}}}});
    return json{{"storage",
                 {{"sdi_device", "0x00C80000"},
                  {"adapters",
                   json::array({{{"driver", "vnlsc"}, {"controller", 1}, {"slot", 3}, {"bus", 0},
                                 {"board_id", "0x000F1000"}, {"state", 1}, {"width", 8}, {"targets", targets}}})}}}};
}

// The model refers to the machine declared before it, and the nodes must be added before the
// server starts.
struct Machine {
    sim::Machine machine;
    sim::StorageModel model{machine};
    sim::NodeServer server;
    Machine() {
        vnl_test::root();
        setenv("VNL_TEST_SDI_SLEEP_MS", "0", 1);
        std::string err;
        EXPECT_TRUE(model.load(profile(), &err)) << err;
        EXPECT_TRUE(sim::add_storage_nodes(server, model, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
    }
};
// One instance serves every test, so the journal keeps growing and page changes last until a test
// undoes them.
Machine &machine() {
    static Machine m;
    return m;
}

// Counts from the beginning of the process, not of the test. Callers therefore compare two counts
// or ask for a minimum, except where a test relies on running first.
int journal_count(const std::string &kind, const std::string &part) {
    int n = 0;
    for (auto &e : machine().machine.journal.since(0))
        if (e.kind == kind && e.text.find(part) != std::string::npos) ++n;
    return n;
}

std::string text_item(registry_object *o, int index) { return reinterpret_cast<const char *>(item_value(o, index)); }

// Item numbers within the registry objects, counted up from 4, so the order of the names is part
// of their meaning: PHY_NAME is 11, and PHY_FW skips 12. A name added in the middle would shift
// those after it.
enum { PHY_TYPE = 4, PHY_CONDITION, PHY_MAG_SIZE, PHY_SERIAL, PHY_CLEAN_REQ, PHY_CLEAN_TAPE, PHY_SUBTYPE, PHY_NAME,
       PHY_FW = 13, PHY_STATUS, PHY_HOT_PLUG };
enum { CNT_REWRITES = 4, CNT_REREADS, CNT_ERRORS, CNT_UNCORRECTABLE, CNT_BYTES };
// Runs from LIB_CONDITION = 4 to LIB_STATE = 12, then jumps to 16.
enum { LIB_CONDITION = 4, LIB_STATUS, LIB_DOOR, LIB_HOURS, LIB_MOVES, LIB_NAME, LIB_SERIAL, LIB_DRIVES, LIB_STATE,
       LIB_FW = 16 };
constexpr int HA_CONDITION = 9;

// Every test starts from an empty registry and fresh agent globals, discovers the controller and
// then drives the agent's steps by hand. The simulated devices are not reset, apart from the drive
// at 1.
class Tapes : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        std::string dir = vnl_test::root() + "/var/spool/varnel/storage/registry";
        std::filesystem::create_directories(dir);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        scan_hbas();
        for (int i = 0; i < SDI_COMBINED_SIZE; ++i) sdi.combined[i] = -1;
        sdi.adapter_kind = SDI_KIND_VNLSC;
        scsi.box_count = -1;
        scsi.scan_count = 7;
        // Starting rediscovery at an even number makes the first pass discover the targets.
        scsi.pass_count = 0;
        scsi.rediscovery = 0;
        // The seen marks are globals that would otherwise tell the agent it has already met the
        // drives and libraries whose objects TearDown deleted.
        std::memset(scsi.tape_drive_seen, 0, sizeof scsi.tape_drive_seen);
        std::memset(scsi.tape_library_seen, 0, sizeof scsi.tape_library_seen);
        std::memset(scsi.tape_status_seen, 0, sizeof scsi.tape_status_seen);
        scsi.tape_unsupported = false;
        // Done before discovery, so the unsupported drive never shows up unless a test brings it
        // back.
        set_gone(1, true);
        // Only one capture of stderr can be active at a time, and TearDown ends it; a test that
        // reads the output midway must start a new capture.
        testing::internal::CaptureStderr();
        discover_controller(0);
        ASSERT_NE(scsi.contexts[0], nullptr);
        c = scsi.contexts[0];
    }
    void TearDown() override {
        testing::internal::GetCapturedStderr();
        // The contexts refer to objects of this list, so both are emptied together.
        delete_obj(&agent_objects, nullptr, 0);
        for (auto &x : scsi.contexts) x = nullptr;
    }
    // One agent pass over the controller. Targets are discovered when rediscovery is even, so
    // every second pass unless a status trap resets the counter. The controller's condition comes
    // after the device steps because it gathers what they found: a library lost in this pass
    // already shows in it. The counters move last, so all steps of a pass see the same values.
    void step() {
        controller_statistics(c);
        if ((scsi.rediscovery & 1) == 0) discover_targets(c);
        target_statistics(c);
        hard_drive_step(c);
        cd_step(c);
        tape_step(c);
        controller_condition(0);
        ++scsi.pass_count;
        ++scsi.rediscovery;
    }
    // Passes until the tapes are in and their first status is taken (pass 3).
    void settle() {
        for (int i = 0; i < 3; ++i) step();
    }
    // Traps sent by one pass.
    int traps_of_step() {
        // The difference is used because the trap count runs on through the whole process.
        const int before = agent_queued_traps();
        step();
        return agent_queued_traps() - before;
    }
    // The lock is needed because the node server works on the same model. This reaches LUN 0 only.
    void set_gone(int id, bool gone) {
        std::lock_guard lk(machine().model.lock());
        machine().model.adapter(1)->target(id, 0)->gone = gone;
    }
    void set_page(int id, int lun, const char *key, const std::string &bytes) {
        std::lock_guard lk(machine().model.lock());
        auto *t = machine().model.adapter(1)->target(id, lun);
        // An empty string removes the page altogether, which is not the same as a page with no
        // parameters.
        if (bytes.empty()) t->pages.erase(key);
        else t->pages[key] = sim::scsi_hex_bytes(bytes);
    }
    registry_object *object(const char *path) { return find_obj(&agent_objects, 0, path); }
    scsi_controller_context *c = nullptr;
};

TEST_F(Tapes, DrivesCountersAndLibrariesAppear) {
    settle();
    // The path begins with slot 3 and bus 0, followed by the target id.
    registry_object *phy = object("scsi/tapephy.3.0.0.0"), *cnt = object("scsi/tapecounter.3.0.0.0");
    registry_object *lib = object("scsi/tapelib.3.0.2.0"), *lib2 = object("scsi/tapelib.3.0.4.0");
    ASSERT_NE(phy, nullptr);
    ASSERT_NE(cnt, nullptr);
    ASSERT_NE(lib, nullptr);
    ASSERT_NE(lib2, nullptr);
    EXPECT_EQ(object("scsi/tapephy.3.0.1.0"), nullptr);   // gone from the start
    // The magazine changer on drive 0's LUN 1 does not become a library of its own.
    EXPECT_EQ(object("scsi/tapelib.3.0.0.0"), nullptr);

    EXPECT_EQ(get_item32(phy, PHY_TYPE), 3u);
    EXPECT_EQ(text_item(phy, PHY_SERIAL), "DRV0SERIAL0001");
    EXPECT_EQ(text_item(phy, PHY_NAME), "ORTELLA ORX-12 DAT DRIVE");
    EXPECT_EQ(text_item(phy, PHY_FW), "A1B2");
    EXPECT_EQ(get_item32(phy, PHY_MAG_SIZE), 8u);   // page 0x1D from LUN 1
    // Byte 43 of the INQUIRY answer, set to 6 in the profile.
    EXPECT_EQ(get_item32(phy, PHY_SUBTYPE), 6u);
    EXPECT_EQ(get_item32(phy, PHY_STATUS), 2u);
    EXPECT_EQ(get_item32(phy, PHY_CONDITION), 2u);
    EXPECT_EQ(get_item32(phy, PHY_CLEAN_REQ), 3u);
    EXPECT_EQ(get_item32(phy, PHY_CLEAN_TAPE), 3u);
    EXPECT_EQ(get_item32(phy, PHY_HOT_PLUG), 3u);
    // Byte 1 is 0x28: LUN 1 as 0x20, plus the 0x08 that asks for no block descriptors.
    EXPECT_GE(journal_count("passthru", "cdb 1A 28 1D"), 1);   // MODE SENSE with LUN 1

    // Pages 2 and 3 together.
    struct {
        int item;
        std::uint32_t value;
    } counters[] = {{CNT_REWRITES, 5}, {CNT_REREADS, 11}, {CNT_ERRORS, 7 + 2 + 2}, {CNT_UNCORRECTABLE, 2},
                    {CNT_BYTES, 1500}};
    // Rewrites come from page 2 and rereads from page 3. Uncorrectable adds parameter 6 of both, 1
    // + 1 = 2, and errors add that sum to parameter 3 of both, 7 + 2 + 2 = 11. Bytes are 1000 +
    // 500.
    for (const auto &k : counters) EXPECT_EQ(get_item32(cnt, k.item), k.value) << k.item;

    registry_object *maker = object("scsi/tapephy.3.0.3.0");
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(get_item32(maker, PHY_TYPE), 15u);   // the maker's word compared without case
    EXPECT_EQ(get_item32(maker, PHY_SUBTYPE), 9u);
    // No write counters: the totals stay as made.
    registry_object *maker_cnt = object("scsi/tapecounter.3.0.3.0");
    EXPECT_EQ(get_item32(maker_cnt, CNT_ERRORS), 0u);

    EXPECT_EQ(get_item32(lib, LIB_CONDITION), 2u);
    EXPECT_EQ(get_item32(lib, LIB_STATE), 2u);
    EXPECT_EQ(get_item32(lib, LIB_DOOR), 2u);
    // 0x12C on page 0x37; the hours are the 0x30 that closes the same page.
    EXPECT_EQ(get_item32(lib, LIB_MOVES), 300u);
    EXPECT_EQ(get_item32(lib, LIB_HOURS), 48u);
    EXPECT_EQ(get_item32(lib, LIB_STATUS), 9u);
    EXPECT_EQ(text_item(lib, LIB_SERIAL), "LIB-2");
    // The 8-character vendor field keeps its padding, hence two blanks after VARNEL, while the
    // product follows directly.
    EXPECT_EQ(text_item(lib, LIB_NAME), "VARNEL  TL-16 LIBRARY");
    EXPECT_EQ(text_item(lib, LIB_FW), "2.10");
    // The matched drive takes four bytes, beginning with slot 3, bus 0 and target 0, and 255
    // follows. The unknown identifier adds no four-byte entry. There is no count byte, unlike in
    // the type 2 list below.
    const std::uint8_t list[] = {3, 0, 0, 0, 255, 0};
    EXPECT_EQ(std::memcmp(item_value(lib, LIB_DRIVES), list, sizeof list), 0);
    // One element status read per library: the list of 2 is built once, that of
    // 4 comes from page 0x35 once 4 is known as type 2.
    const int element_reads = journal_count("passthru", "cdb B8");
    // An absolute count over the whole journal, so this must be the first test in the process to
    // bring the libraries in; each later test rebuilds them and reads again.
    EXPECT_EQ(element_reads, 2);
    step();
    EXPECT_EQ(journal_count("passthru", "cdb B8"), element_reads);

    // Type 2: the drive list of page 0x35, count byte first; other, door not present.
    EXPECT_EQ(get_item32(lib2, LIB_CONDITION), 1u);
    // Page 0x3E is not served for this library, and its state and condition stay at 1. That 1 also
    // colours the controller's condition in later tests.
    EXPECT_EQ(get_item32(lib2, LIB_STATE), 1u);
    EXPECT_EQ(get_item32(lib2, LIB_DOOR), 4u);
    // 8 bytes follow the count: target 0 and target 5, four bytes each. Target 5 is listed
    // although no such device exists, so the page is taken at its word.
    const std::uint8_t list2[] = {8, 3, 0, 0, 0, 3, 0, 5, 0};
    EXPECT_EQ(std::memcmp(item_value(lib2, LIB_DRIVES), list2, sizeof list2), 0);
    // Byte 2 is page 0x35 with 0x40 added, and 0x9A = 154 is the length asked for.
    EXPECT_GE(journal_count("passthru", "cdb 4D 00 75 00 00 00 00 00 9A 00"), 3);   // rebuilt every pass
}

TEST_F(Tapes, DriveStopsAnsweringAndComesBack) {
    settle();
    registry_object *phy = object("scsi/tapephy.3.0.0.0");
    ASSERT_NE(phy, nullptr);
    // Checks that a pass without changes is silent, so the single traps below can be put down to
    // the change made just before them.
    EXPECT_EQ(traps_of_step(), 0);
    set_gone(0, true);
    EXPECT_EQ(traps_of_step(), 1);   // 5019 from the drive part of the library step
    EXPECT_EQ(get_item32(phy, PHY_STATUS), 4u);
    EXPECT_EQ(get_item32(phy, PHY_CONDITION), 4u);
    // The drive is still gone, but its status has not changed since the last pass, and the trap
    // follows the change.
    EXPECT_EQ(traps_of_step(), 0);
    set_gone(0, false);
    EXPECT_EQ(traps_of_step(), 1);   // status 2 again
    EXPECT_EQ(get_item32(phy, PHY_STATUS), 2u);
}

TEST_F(Tapes, LibraryGoneThenBackAndDoor) {
    settle();
    registry_object *lib = object("scsi/tapelib.3.0.2.0");
    ASSERT_NE(lib, nullptr);
    set_gone(2, true);
    EXPECT_EQ(traps_of_step(), 1);   // 5018
    EXPECT_EQ(get_item32(lib, LIB_STATE), 5u);
    EXPECT_EQ(get_item32(lib, LIB_CONDITION), 4u);
    // The library's condition 4 reaches the controller within the same pass.
    EXPECT_EQ(get_item32(c->controller.object, HA_CONDITION), 4u);
    EXPECT_EQ(traps_of_step(), 0);
    set_gone(2, false);
    EXPECT_EQ(traps_of_step(), 1);   // 5018 again
    EXPECT_EQ(get_item32(lib, LIB_STATE), 2u);
    EXPECT_EQ(get_item32(lib, LIB_CONDITION), 2u);

    // The controller: the type 2 library at 4 (condition 1) lowers only an ok.
    struct {
        // In the page, 0x08 in the last byte but one means the door is open, and the last byte
        // gives the state less one: 01 leads to 2, 02 to 3 and 03 to 4.
        const char *page;
        int traps;
        // The controller shows 1 while this library is well, because the other library's 1 ranks
        // worse than 2; conditions 3 and 4 rank above both.
        std::uint32_t door, state, controller;
    } cases[] = {
        {"3E 00 00 06 00 01 00 02 08 01", 1, 3, 2, 1},   // door opened: 5013
        {"3E 00 00 06 00 01 00 02 08 01", 0, 3, 2, 1},   // still open
        {"3E 00 00 06 00 01 00 02 00 01", 1, 2, 2, 1},   // closed: 5014
        {"3E 00 00 06 00 01 00 02 00 02", 1, 2, 3, 3},   // degraded: 5018
        {"3E 00 00 06 00 01 00 02 08 03", 2, 3, 4, 4},   // both
        {"", 1, 3, 5, 4},                                // no page: offline
    };
    // Each row starts from the state the row before it left, so the trap counts hold only in this
    // order. The fifth row sends two because the door goes from 2 to 3 and the state from 3 to 4.
    // In the last row the missing page sets the state to 5 and leaves the door at its last known
    // value.
    for (const auto &k : cases) {
        set_page(2, 0, "log 3E", k.page);
        EXPECT_EQ(traps_of_step(), k.traps) << k.page;
        EXPECT_EQ(get_item32(lib, LIB_DOOR), k.door) << k.page;
        EXPECT_EQ(get_item32(lib, LIB_STATE), k.state) << k.page;
        EXPECT_EQ(get_item32(c->controller.object, HA_CONDITION), k.controller) << k.page;
    }
    // Puts the profile's page back, since SetUp does not restore pages and the next test uses the
    // same library.
    set_page(2, 0, "log 3E", "3E 00 00 06 00 01 00 02 00 01");
}

TEST_F(Tapes, CleaningTrapsAndRollUp) {
    settle();
    registry_object *phy = object("scsi/tapephy.3.0.0.0"), *maker = object("scsi/tapephy.3.0.3.0");
    ASSERT_NE(phy, nullptr);
    ASSERT_NE(maker, nullptr);
    // Type 3: cleaning tape from MODE SENSE 0x1F byte 7, cleaning required from log 0x3C.
    set_page(0, 0, "mode 1F", "13 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(traps_of_step(), 1);   // 5009
    EXPECT_EQ(get_item32(phy, PHY_CLEAN_TAPE), 2u);
    // A cleaning tape in the drive is enough to degrade it, even with no cleaning required.
    EXPECT_EQ(get_item32(phy, PHY_CONDITION), 3u);
    EXPECT_EQ(traps_of_step(), 0);   // only when newly 2
    set_page(0, 0, "log 3C", "3C 00 00 05 00 11 00 01 01");
    // One trap, not two: the cleaning tape item is still 2 from before and does not count as new.
    EXPECT_EQ(traps_of_step(), 1);   // 5008
    EXPECT_EQ(get_item32(phy, PHY_CLEAN_REQ), 2u);
    set_page(0, 0, "log 3C", "3C 00 00 00");
    set_page(0, 0, "mode 1F", "13 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Falling back from 2 to 3 sends nothing, for either item.
    EXPECT_EQ(traps_of_step(), 0);
    EXPECT_EQ(get_item32(phy, PHY_CLEAN_REQ), 3u);   // parameter 0x11 absent
    EXPECT_EQ(get_item32(phy, PHY_CONDITION), 2u);

    // Another type: the device status page's bits.
    set_page(3, 0, "log 3E", "3E 00 00 06 00 01 00 02 06 00");
    EXPECT_EQ(traps_of_step(), 1);   // 5008
    EXPECT_EQ(get_item32(maker, PHY_CLEAN_REQ), 2u);
    EXPECT_EQ(get_item32(maker, PHY_CONDITION), 3u);
    set_page(3, 0, "log 3E", "3E 00 00 06 00 01 00 02 01 00");
    // The requirement goes away in the same pass as the tape appears, and only the appearance is
    // reported.
    EXPECT_EQ(traps_of_step(), 1);   // 5009
    EXPECT_EQ(get_item32(maker, PHY_CLEAN_TAPE), 2u);
    EXPECT_EQ(get_item32(maker, PHY_CLEAN_REQ), 3u);
    // A degraded drive beside the type 2 library at 1: the controller is degraded.
    EXPECT_EQ(get_item32(c->controller.object, HA_CONDITION), 3u);
    set_page(3, 0, "log 3E", "3E 00 00 06 00 01 00 02 00 00");
    step();
    EXPECT_EQ(get_item32(c->controller.object, HA_CONDITION), 1u);   // the type 2 library's 1
}

TEST_F(Tapes, ElementStatusReadInsideItsBytes) {
    // Stays null until a pass has made the library; the final assertion makes sure that the rows
    // were not all skipped.
    registry_object *lib = nullptr;
    // With no drive matched the list stays all zeros, without even the 255 that follows a matched
    // drive.
    const std::uint8_t none[8] = {};
    const std::uint8_t drive0[] = {3, 0, 0, 0, 255, 0};
    struct {
        std::string answer;
        bool listed;
    } cases[] = {
        {elements({"DRV0SERIAL0001"}, 16), false},                      // 16 elements or more: none read
        {elements({"NO SUCH DRIVE", "DRV0SERIAL0001"}, -1, false, 1), false},   // past the bytes returned
        {elements({"", "DRV0SERIAL0001"}, -1, true), true},             // volume tags; a blank names no drive
    };
    // One pass per row. The listed row comes last because a list that has been built is not read
    // again, so an answer after it would have no effect. In the second row the real serial number
    // sits in the second descriptor, beyond the 44 bytes the header declares.
    for (const auto &k : cases) {
        set_page(2, 0, "elements", k.answer);
        step();
        if (!lib) lib = object("scsi/tapelib.3.0.2.0");
        if (!lib) continue;   // the first passes make it
        if (k.listed) EXPECT_EQ(std::memcmp(item_value(lib, LIB_DRIVES), drive0, sizeof drive0), 0);
        else EXPECT_EQ(std::memcmp(item_value(lib, LIB_DRIVES), none, sizeof none), 0);
    }
    ASSERT_NE(lib, nullptr);
    // Restores the profile's answer in the shared model.
    set_page(2, 0, "elements", elements({"DRV0SERIAL0001", "NO SUCH DRIVE"}));
}

// Last: the unsupported type stays seen for the life of the process.
TEST_F(Tapes, UnsupportedTypeStopsTheStatusPage) {
    // Reverses what SetUp did, before the first pass, so this drive is discovered together with
    // the others.
    set_gone(1, false);
    settle();
    const std::string err = testing::internal::GetCapturedStderr();
    // Started again at once, because TearDown expects a capture to be active.
    testing::internal::CaptureStderr();
    const std::string line = "Found not supported tape type. \n";
    std::size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    // Three passes, one message: the warning is not repeated while the drive remains.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos);
    registry_object *odd = object("scsi/tapephy.3.0.1.0");
    ASSERT_NE(odd, nullptr);
    // The code for a type not in the table; the drive still gets its object.
    EXPECT_EQ(get_item32(odd, PHY_TYPE), 255u);
    const int reads = journal_count("passthru", "cdb 4D 00 7E 00 00 00 00 00 FF 40");
    // Two passes may add just two reads, one per pass for the library at 2. The drives at 0 and 3,
    // which read this page themselves in the other tests, no longer do so.
    step();
    step();
    // The libraries' own page 0x3E (kind 17) is the same command: only they read it.
    EXPECT_EQ(journal_count("passthru", "cdb 4D 00 7E 00 00 00 00 00 FF 40"), reads + 2);
    const std::string more = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(more.find(line), std::string::npos);
}

// Some makers are matched with case and others without: "ortella" fails, while "magneta" and
// "Varnel" pass. KTD-200 is decided by byte 41, where 16 and 28 give 7, 0x0C gives 5 and 0 gives
// 255. An unknown maker still gets 21 when that byte is 0x0C.
TEST(TapeTypes, DriveTable) {
    struct {
        const char *vendor, *product;
        std::uint8_t b41;
        int code;
    } cases[] = {
        {"ORTELLA", "ORX-12 DAT DRIVE", 0, 3},  {"ORTELLA", "ORX-08 DAT DRIVE", 0, 2},
        {"ORTELLA", "ORX-24 DAT DRIVE", 0, 4},  {"ortella", "ORX-12 DAT DRIVE", 0, 255},
        {"ORTELLA", "ORX-99 DAT DRIVE", 0, 255}, {"KSN", "KTD-200", 16, 7},
        {"KSN", "KTD-200", 28, 7},              {"KSN", "KTD-200", 0x0C, 5},
        {"KSN", "KTD-200", 0, 255},             {"TQ", "TQ-800", 0, 9},
        {"TQ", "TQ-900", 0, 11},                {"TQ", "TQ-950", 0, 12},
        {"magneta", "mgx-220", 0x0C, 6},        {"MAGNETA", "MGX-220", 0, 255},
        {"MAGNETA", "MGX-440", 0x1C, 8},        {"MAGNETA", "mgx-440", 0x0C, 255},
        {"Varnel", "vtd-100", 0, 17},           {"VARNEL", "VTD-2000", 0, 15},
        {"VARNEL", "VTD-4000", 0, 20},          {"VARNEL", "VTS-80000", 0, 16},
        {"silvante", "SV-DLT-7000", 0, 10},     {"SILVANTE", "sv40", 0, 13},
        {"OTHERCO", "ANY TAPE", 0x0C, 21},      {"OTHERCO", "ANY TAPE", 0, 255},
    };
    for (const auto &k : cases) {
        const auto b = inquiry_bytes(1, k.vendor, k.product, 0, k.b41);
        EXPECT_EQ(tape_drive_type(b.data()), k.code) << k.vendor << " " << k.product << " " << int(k.b41);
    }
}

// The vendor is "ANY" throughout, so only the product and byte 41 decide. "TL-16" is enough for
// type 3, but "VAL-1610" without LIBRARY falls back to 1. For an unknown product 0x1C gives 240,
// and 0x0D gives 1.
TEST(TapeTypes, LibraryTable) {
    struct {
        const char *product;
        std::uint8_t b41;
        int code;
    } cases[] = {
        {"TL-08 LIBRARY", 0, 2}, {"TL-16", 0, 3}, {"VAL-1610 LIBRARY", 0, 4}, {"VAL-1610", 0, 1},
        {"OTHER CHANGER", 0x1C, 240}, {"OTHER CHANGER", 0x0D, 1},
    };
    for (const auto &k : cases) {
        const auto b = inquiry_bytes(8, "ANY", k.product, 0, k.b41);
        EXPECT_EQ(tape_library_type(b.data()), k.code) << k.product;
    }
}

}  // namespace
