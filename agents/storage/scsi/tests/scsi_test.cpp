// The SDI pass-through object, the SCSI command kinds and the controller
// steps against simkernel's SDI nodes, served in this process from a small
// storage profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "agents/storage/scsi/scsi_groups.h"
#include "sim/machine.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/storage_model.h"
#include "tests/support/test_root.h"

namespace {

// ctl 1: vnlsc, slot 3, a disk at target 5 and a second one at 6;
// ctl 4: vnlsc with the management board; ctl 2: adst70 with a disk at 3.
const char *kProfile = R"({
  "storage": {"sdi_device": "0x00C80000", "adapters": [
    {"driver": "vnlsc", "controller": 1, "slot": 3, "bus": 0, "board_id": "0x000F1000", "state": 1, "width": 16,
     "serial": "SER-0001", "counters": {"soft_resets": 3, "hard_resets": 2, "timeouts": 1},
     "targets": [{"id": 5, "type": 0, "vendor": "VARNEL", "product": "BD0366459B", "revision": "3B05", "wide": true,
                  "stats": {"parity_errors": 7, "neg_speed": 80000000, "neg_width": 16}},
                 {"id": 6, "type": 0, "vendor": "VARNEL", "product": "BD0096349A", "revision": "3B01"}]},
    {"driver": "adst70", "controller": 2, "slot": 5, "board_id": "0x00809005",
     "targets": [{"id": 3, "type": 5, "vendor": "TEAC", "product": "CD-532E", "revision": "1.0A"}]},
    {"driver": "vnlsc", "controller": 4, "slot": 6, "board_id": "0x000F1000", "smgr_board_id": "0xB1A959CC"}
  ]}})";

// The order of members matters: the model keeps working on the machine built before it, and the
// server is torn down first. The constructor needs its steps in this order too, because the nodes
// come from the loaded profile and must be in place before the server starts.
struct Machine {
    sim::Machine machine;
    sim::StorageModel model{machine};
    sim::NodeServer server;
    Machine() {
        vnl_test::root();
        // Cuts the pass-through's waits to nothing for this process and for children that inherit
        // its environment; passthru_to_index_8 unsets it again to get the real delay.
        setenv("VNL_TEST_SDI_SLEEP_MS", "0", 1);
        std::string err;
        EXPECT_TRUE(model.load(nlohmann::json::parse(kProfile), &err)) << err;
        EXPECT_TRUE(sim::add_storage_nodes(server, model, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
    }
};
// Built on first use and shared by the whole process, so the journal and any change to the model
// carry over from one test to the next. The fixtures therefore put back what a test may have
// altered.
Machine &machine() {
    static Machine m;
    return m;
}

// Journal texts of a kind after a sequence number.
std::vector<std::string> journal(const std::string &kind, std::uint64_t after) {
    std::vector<std::string> out;
    for (auto &e : machine().machine.journal.since(after))
        if (e.kind == kind) out.push_back(e.text);
    return out;
}
// Taken just before an action, it makes journal(kind, start) return the entries of that action
// alone. An empty journal gives 0, which stands for everything.
std::uint64_t journal_end() {
    auto all = machine().machine.journal.since(0);
    return all.empty() ? 0 : all.back().seq;
}

class Sdi : public ::testing::Test {
protected:
    void SetUp() override {
        machine();
        scan_hbas();
        // With -1 an entry names no controller, so a test that needs the combined map must fill it
        // in itself.
        for (int i = 0; i < SDI_COMBINED_SIZE; ++i) sdi.combined[i] = -1;
        // The adapter kind is global, and CheckConditionFetchesTheSense ends with it set to
        // adst70; without this line the next test would go through the wrong map.
        sdi.adapter_kind = SDI_KIND_VNLSC;
        auto &m = machine().model;
        std::lock_guard lk(m.lock());
        // Both fields count answers still to be given. A count left by an earlier test would spoil
        // the first commands of the next one.
        for (auto &a : m.adapters())
            for (auto &t : a.targets) t.busy = t.check = 0;
    }
    // The lock covers the lookup alone. Tests change the returned target between requests, never
    // while one is being served. The LUN is fixed at 0.
    sim::ScsiTarget *target(int ctl, int id) {
        std::lock_guard lk(machine().model.lock());
        return machine().model.adapter(ctl)->target(id, 0);
    }
};

// Each map turns an index into a controller number, closed by -1: the vnlsc adapters 1 and 4
// become indexes 0 and 1, while adst70 controller 2 is index 0 of its own map. Indexes are thus
// per driver, not per machine.
TEST_F(Sdi, ScanBuildsTheMapsAndTheNameTable) {
    EXPECT_EQ(sdi.maps[SDI_VNLSC][0], 1);
    EXPECT_EQ(sdi.maps[SDI_VNLSC][1], 4);
    EXPECT_EQ(sdi.maps[SDI_VNLSC][2], -1);
    EXPECT_EQ(sdi.maps[SDI_ADST70][0], 2);
    EXPECT_EQ(sdi.maps[SDI_ADSS][0], -1);
    const hba_name_row *rows = hba_name_table();
    struct Row {
        const char *description;
        int count, kind;
    } want[] = {{"Varnel Fast-SCSI-2 Controller", 2, 1}, {"Adaptec Ultra 160/m", 1, 4}, {"LAST ENTRY", 0, 0}, {"", 0, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(rows[i].description, want[i].description) << i;
        EXPECT_EQ(rows[i].count, want[i].count) << i;
        EXPECT_EQ(rows[i].kind, want[i].kind) << i;
    }
    EXPECT_EQ(count_vnlsc_hbas(), 2);
    EXPECT_EQ(count_adst70_hbas(), 1);
    EXPECT_EQ(find_storage_box_device(), -1);
    EXPECT_EQ(count_edt_devices("(adss,"), 0);
}

// The first argument sits at bits 5 to 9 and the second from bit 15. The third is split, its low
// three bits at bit 2 and its next bit at bit 10; so is the fourth, with its low two bits at bit 0
// and the rest at bit 12. For {1, 0, 5, 0} that is 1 << 5 | 5 << 2 = 0x34 over the base
// 0x00C40000.
TEST_F(Sdi, DeviceNumberPacking) {
    struct Case {
        int c, b, t, l;
        std::uint32_t want;
    } cases[] = {
        {1, 0, 5, 0, 0x00C40034},
        {0, 0, 0, 0, 0x00C40000},
        {31, 7, 15, 31, 0x00C40000 | (7u << 15) | (7u << 12) | (1u << 10) | (31u << 5) | (7u << 2) | 3u},
        {2, 0, 8, 4, 0x00C40000 | (1u << 12) | (1u << 10) | (2u << 5)},
    };
    for (const Case &k : cases) EXPECT_EQ(sdi_device_number(k.c, k.b, k.t, k.l), k.want) << k.c << k.t << k.l;
}

TEST_F(Sdi, PassthroughReadsTheTargetAndKeepsTheJournal) {
    std::uint8_t inq[96] = {};
    auto start = journal_end();
    scsi_controller_context c;
    c.index = 0;
    ASSERT_EQ(scsi_inquiry(&c, 5, inq), 0);
    // Vendor, product and revision lie side by side as blank-padded fields of 8, 16 and 4 bytes,
    // hence 28 characters from byte 8.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(inq + 8), 28), "VARNEL  BD0366459B      3B05");
    // Bit 0x20 of INQUIRY byte 7 is the 16-bit wide flag, which the profile sets for this target.
    EXPECT_EQ(inq[7] & 0x20, 0x20);
    auto lines = journal("passthru", start);
    ASSERT_EQ(lines.size(), 1u);
    // Index 0 has become controller 1, and the CDB's length byte 0x60 agrees with the 96 bytes of
    // data.
    EXPECT_EQ(lines[0], "c1 dev 0x00C40034 cdb 12 00 00 00 60 00 len 96 mode 1 time 3600000 -> 0x00000001 status 0");
    EXPECT_EQ(journal("sdi", start)[0], "SI86SDIDEV 0x00C80000");
    // A target that is not in the table: -1, nothing sent.
    start = journal_end();
    EXPECT_EQ(scsi_inquiry(&c, 9, inq), -1);
    EXPECT_TRUE(journal("passthru", start).empty());
}

// Four busy answers leave the fifth call to succeed. Five use up every call, so there is no sixth
// and the caller gets the host status. Both rows therefore journal five lines and differ in the
// result alone.
TEST_F(Sdi, BusyAnswersAreRetriedFiveCallsInAll) {
    scsi_controller_context c;
    c.index = 0;
    std::uint8_t inq[96];
    for (int busy : {4, 5}) {
        target(1, 5)->busy = busy;
        auto start = journal_end();
        int rc = scsi_inquiry(&c, 5, inq);
        auto lines = journal("passthru", start);
        ASSERT_EQ(lines.size(), 5u) << busy;
        int busy_lines = 0;
        for (auto &l : lines) busy_lines += l.ends_with("-> busy");
        EXPECT_EQ(busy_lines, busy);
        EXPECT_EQ(rc, busy == 4 ? 0 : 16) << busy;   // vnlsc: the host status 16
        target(1, 5)->busy = 0;
    }
}

TEST_F(Sdi, CheckConditionFetchesTheSense) {
    const std::vector<std::uint8_t> sense = {0x70, 0, 0x06, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0x29, 0x01};
    for (int kind : {SDI_KIND_VNLSC, SDI_KIND_ADST70}) {
        sdi.adapter_kind = kind;
        // Index 0 is used for both kinds below; the adapter kind decides whether it leads to
        // controller 1 or to controller 2.
        const int ctl = kind == SDI_KIND_VNLSC ? 1 : 2, id = kind == SDI_KIND_VNLSC ? 5 : 3;
        {
            auto *t = target(ctl, id);
            t->check = 1;
            t->check_sense = sense;
            // Padded to 23 bytes, the length the sense command asks for (0x17 in its CDB).
            t->check_sense.resize(23, 0);
        }
        std::uint8_t inq[96];
        std::uint8_t got[23] = {};
        scsi_command_record record{};
        scsi_command_bytes(5, 0, record.cdb, &record.length);
        record.data = inq;
        scsi_request request{0, (std::uint8_t)id, 0, &record, got};
        auto start = journal_end();
        // The call returns 0 although the target reported a check condition: the pass-through
        // result covers the transport, and target_status 2 carries the SCSI outcome.
        EXPECT_EQ(unixware_passthru(&request), 0);
        EXPECT_EQ(record.target_status, 2);
        EXPECT_EQ(record.host_status, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(got, got + 14), sense);
        auto lines = journal("passthru", start);
        // The INQUIRY itself comes first, then the REQUEST SENSE that the pass-through adds on its
        // own, with a time of 30000 in place of 3600000.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find("cdb 03 00 00 00 17 00 len 23 mode 1 time 30000"), std::string::npos) << lines[1];
        // The command layer's outcome: vnlsc gives the target status, adst70 0.
        target(ctl, id)->check = 1;
        scsi_controller_context c;
        c.index = 0;
        EXPECT_EQ(scsi_inquiry(&c, id, inq), kind == SDI_KIND_VNLSC ? 2 : 0);
    }
}

// Index 3 is within the map's range but holds -1, since there are two vnlsc adapters. That gives
// an error return and host status 19, unlike index 8 in SdiFatal, which ends the process.
TEST_F(Sdi, MissingMapEntryOpensNothing) {
    scsi_command_record record{};
    scsi_command_bytes(5, 0, record.cdb, &record.length);
    std::uint8_t inq[96];
    record.data = inq;
    scsi_request request{3, 5, 0, &record, nullptr};
    long before = machine().server.accepted();
    EXPECT_EQ(unixware_passthru(&request), -1);
    EXPECT_EQ(record.host_status, 19);
    // The server's count of accepted connections shows that no node was opened, which the journal
    // alone could not prove.
    EXPECT_EQ(machine().server.accepted(), before);
    EXPECT_NE(request.sense, nullptr);   // the process-wide buffer
}

TEST_F(Sdi, CommandKindsSendTheirBytes) {
    // Where a kind carries the LUN, it goes into the top three bits of CDB byte 1: LUN 1 adds
    // 0x20, so 0x01 becomes 0x21. Kinds 10, 16 and 31 are given a LUN here and leave it out. In
    // the LOG SENSE rows (4D), byte 2 is the page code with 0x40 added, so page 0x3E is sent as
    // 7E.
    struct Case {
        int kind;
        int lun;
        const char *cdb;
        std::uint32_t length;
    } cases[] = {
        {5, 2, "12 40 00 00 60 00", 96},
        {6, 1, "00 20 00 00 00 00", 0},
        {7, 0, "25 00 00 00 00 00 00 00 00 00", 8},
        {9, 1, "12 21 CC 00 24 00", 36},
        {10, 3, "4D 00 42 00 00 00 00 00 FF 00", 255},
        {12, 0, "4D 00 7E 00 00 00 00 00 FF 40", 255},
        {13, 1, "1A 28 1D 00 18 00", 24},
        {16, 3, "12 00 00 00 60 00", 96},
        {20, 1, "12 21 80 00 44 00", 68},
        {21, 1, "37 20 0D 00 00 00 00 00 04 00", 4},
        {23, 1, "4D 20 6F 00 00 00 00 00 0A 00", 10},
        {26, 0, "1A 08 04 00 1A 00", 26},
        {31, 2, "B8 14 00 00 00 04 00 00 00 D0 00 00", 2000},
    };
    scsi_controller_context c;
    c.index = 0;
    // Sized for kind 31, the largest transfer in the table.
    static std::uint8_t buffer[2000];
    for (const Case &k : cases) {
        scsi_current_lun = (std::uint8_t)k.lun;
        auto start = journal_end();
        // The result is ignored because the profile need not serve the page; what counts is the
        // command sent. A failure may add journal lines, so the check below looks at the first
        // one.
        scsi_command(k.kind, &c, 5, buffer);
        auto lines = journal("passthru", start);
        ASSERT_FALSE(lines.empty()) << k.kind;
        // The closing blank ends the number; without it, "len 4" would also accept "len 44".
        std::string want = std::string("cdb ") + k.cdb + " len " + std::to_string(k.length) + " ";
        EXPECT_NE(lines[0].find(want), std::string::npos) << k.kind << ": " << lines[0];
    }
    // The fixed wrappers reset the LUN first; the plain INQUIRY keeps it.
    scsi_current_lun = 3;
    scsi_serial_page(&c, 5, buffer);
    EXPECT_EQ(scsi_current_lun, 0);
    scsi_current_lun = 3;
    auto start = journal_end();
    scsi_inquiry(&c, 5, buffer);
    // LUN 3 is still in force: 3 << 5 = 0x60 in byte 1.
    EXPECT_NE(journal("passthru", start)[0].find("cdb 12 60"), std::string::npos);
    // Kinds not in the table: 1, nothing sent.
    for (int kind : {15, 0, 24, 33}) {
        start = journal_end();
        // An unknown kind gives 1, not the -1 that a missing target gives, so callers can tell the
        // two apart.
        EXPECT_EQ(scsi_command(kind, &c, 5, buffer), 1) << kind;
        EXPECT_TRUE(journal("passthru", start).empty()) << kind;
    }
    // SetUp does not reset this global, and a LUN left here would change the CDB bytes that other
    // tests compare.
    scsi_current_lun = 0;
}

TEST_F(Sdi, ControllerIoctlsReplaceTheIndexByte) {
    auto start = journal_end();
    vnlsc_cntlr_info info{};
    // The request holds the buffer's address in a 32-bit field, so the cast keeps the whole
    // address only where pointers fit in 32 bits.
    vnlsc_request req{0, 0, sizeof info, (std::uint32_t)reinterpret_cast<std::uintptr_t>(&info)};
    ASSERT_EQ(controller_ioctl(9, &req), 0);
    EXPECT_EQ(info.slot, 3);
    EXPECT_EQ(info.board_id, 0x000F1000u);
    EXPECT_EQ(info.state, 1u);
    // adst70: operation 7 takes the combined map's number, 9 the adst70 map's.
    sdi.adapter_kind = SDI_KIND_ADST70;
    // SetUp left this entry at -1, so operation 7 would have no controller number to send.
    sdi.combined[0] = 2;
    vnlsc_cntlr_stats stats{};
    vnlsc_request sreq{0, 0, sizeof stats, (std::uint32_t)reinterpret_cast<std::uintptr_t>(&stats)};
    ASSERT_EQ(controller_ioctl(7, &sreq), 0);
    sdi.adapter_kind = SDI_KIND_VNLSC;
    // Operation 99 on the second vnlsc adapter: the driver version word, the board id.
    vnlsc_request mreq{1, 0, 0, 0};
    // Cleared first, so that the value checked below must have been stored by this call.
    sdi.management_board_id = 0;
    ASSERT_EQ(controller_ioctl(99, &mreq), 0);
    EXPECT_EQ(sdi.management_board_id, 0xB1A959CCu);
    auto lines = journal("hbaioctl", start);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "c1 op 9 index 1");
    EXPECT_EQ(lines[1], "c2 op 7 index 2");
    // The request reaches controller 4's node, but the index byte shown is 1, whereas operation 9
    // above sent the controller number itself.
    EXPECT_EQ(lines[2], "c4 op 99 index 1 version 0x382E3234");
    // Operation 99 where the board does not answer: the model falls back.
    EXPECT_EQ(model_code(0x000F1000, 0), 8);
    // The same board id gives 8 for index 0 and 13 for index 1, because the management board on
    // the second adapter answers and overrides the id.
    EXPECT_EQ(model_code(0x000F1000, 1), 13);
}

TEST(ScsiModel, BoardIdsAndSpeedsAndConditions) {
    struct Model {
        std::uint32_t id;
        int model;
    } models[] = {{0x00011000, 4}, {0x00031000, 6}, {0x000A1000, 11}, {0x000B1000, 11}, {0x000C1000, 10},
                  {0x00121000, 10}, {0x00809005, 12}, {0x00C09005, 12}, {0x1044CC59, 2}, {0x1144CC59, 2},
                  {0x3044CC59, 5}, {0x3144CC59, 5}, {0, 1}, {0x12345678, 1}};
    // An id outside the table, 0 included, gives model 1.
    for (const Model &m : models) EXPECT_EQ(model_code(m.id, 0), m.model) << std::hex << m.id;
    struct Speed {
        std::uint32_t s;
        int cls;
    } speeds[] = {{0, 1}, {1, 2}, {4999999, 2}, {5000000, 7}, {9999999, 7}, {10000000, 3}, {20000000, 4},
                  {40000000, 5}, {79999999, 5}, {80000000, 6}, {160000000, 8}, {0xFFFFFFFF, 8}};
    // The rows sit on both sides of the limits. Class numbers do not rise with speed: 5000000
    // gives 7, yet 10000000 gives 3. Speed 0 has a class of its own.
    for (const Speed &s : speeds) EXPECT_EQ(speed_class(s.s), s.cls) << s.s;
    struct Worse {
        std::uint32_t cur, value, want;
    } rules[] = {{2, 1, 1}, {3, 1, 3}, {4, 1, 4}, {2, 3, 3}, {1, 3, 3}, {4, 3, 4}, {2, 4, 4}, {2, 2, 2}, {2, 0, 2},
                 {3, 5, 3}};
    // The order from best to worst is 2, 1, 3, 4, not the numeric one: 1 replaces 2 but not 3, and
    // 4 replaces them all. Values outside 1 to 4, here 0 and 5, leave the current condition alone.
    for (const Worse &w : rules) EXPECT_EQ(worsen(w.cur, w.value), w.want) << w.cur << " " << w.value;
}

TEST(ScsiLogPages, ParameterLookup) {
    // Page 0x02: parameter 1 of 2 bytes, parameter 2 of 8 bytes, parameter 0x0105 of 3 bytes.
    std::uint8_t page[255] = {0x02, 0x00, 0x00, 23,
                              0x00, 0x01, 0x00, 2, 0x12, 0x34,
                              0x00, 0x02, 0x00, 8, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4,
                              0x01, 0x05, 0x00, 3, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(log_param_value(page, 1), 0x1234);
    // Of an 8-byte parameter the first four bytes make the value; the 1, 2, 3, 4 behind them are
    // left out.
    EXPECT_EQ(log_param_value(page, 2), (long)0xDEADBEEF);
    EXPECT_EQ(log_param_value(page, 5), 0xAABBCC);   // only the low byte of the code is compared
    EXPECT_EQ(log_param_value(page, 9), -1);
    int length = -1;
    const std::uint8_t *p = log_param_find(page, 2, &length);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(length, 8);
    // 4 bytes of page header, 6 for the first parameter and 4 for this one's own header make 14,
    // so the pointer is to the value itself.
    EXPECT_EQ(p, page + 14);
    // A 5-byte parameter gives 0.
    std::uint8_t odd[32] = {0x03, 0, 0, 9, 0, 7, 0, 5, 1, 2, 3, 4, 5};
    EXPECT_EQ(log_param_value(odd, 7), 0);
    // Page length 0: nothing found.
    std::uint8_t empty[255] = {0x02, 0, 0, 0, 0, 1, 0, 2, 9, 9};
    // A matching parameter does follow the header, but the page length of 0 keeps the walk from
    // reading it.
    EXPECT_EQ(log_param_value(empty, 1), -1);
    EXPECT_EQ(log_param_find(empty, 1, &length), nullptr);
    EXPECT_EQ(length, 0);
    // A page length past the buffer: the walk stays inside it.
    std::uint8_t big[255] = {0x02, 0, 0xFF, 0xFF};
    for (int at = 4; at + 4 <= 255; at += 4) big[at + 3] = 0;
    // Zero-length parameters move the walk on by just four bytes at a time, and the declared
    // 0xFFFF would carry it far past the 255 bytes. No code here is 0x42, so nothing stops it
    // early.
    EXPECT_EQ(log_param_value(big, 0x42), -1);
}

TEST(ScsiText, TrimBlanks) {
    struct Case {
        const char *in;
        int length;
        const char *out;
    } cases[] = {{"DLT     ", 8, "DLT"}, {"ABCDEFGH", 8, "ABCDEFGH"}, {"        ", 8, ""}, {"A B     ", 8, "A B"}};
    for (const Case &c : cases) {
        char buf[16] = {};
        std::memcpy(buf, c.in, 8);
        // Stands where the terminator belongs. "ABCDEFGH" comes out right only if trim_blanks
        // writes a zero at index 8, so a caller's buffer needs one byte more than the length it
        // passes.
        buf[8] = 'X';
        trim_blanks(buf, c.length);
        EXPECT_STREQ(buf, c.out);
    }
}

// Runs in the death test's child process, so unsetting the variable there leaves the parent's zero
// wait in place.
void passthru_to_index_8() {
    unsetenv("VNL_TEST_SDI_SLEEP_MS");
    scsi_command_record record{};
    scsi_command_bytes(5, 0, record.cdb, &record.length);
    std::uint8_t inq[96];
    record.data = inq;
    scsi_request request{8, 0, 0, &record, nullptr};
    unixware_passthru(&request);
}

// A bad host adapter index ends the process: the message, 5 seconds, status 255.
TEST(SdiFatal, InvalidHostAdapterNumber) {
    // This style runs the test binary afresh for the child instead of carrying on from a bare
    // fork, which matters in a process that may already have server threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EXIT(passthru_to_index_8(), ::testing::ExitedWithCode(255),
                "ERROR: Invalid host adapter number \\(VNL1028\\)\\.\n");
    // Slightly under 5 seconds, to allow for timer tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4900));
}

}  // namespace

namespace {

// Controller discovery on the in-process nodes, in the storage registry of the test root.
class Discovery : public Sdi {
protected:
    void SetUp() override {
        // Must come first: it builds the machine and the maps that discover_controller goes
        // through.
        Sdi::SetUp();
        std::string dir = vnl_test::root() + "/var/spool/varnel/storage/registry";
        std::filesystem::create_directories(dir);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        delete_obj(&agent_objects, nullptr, 0);
        // The contexts point at objects of the list just deleted, so they have to be cleared along
        // with it.
        for (auto &c : scsi.contexts) c = nullptr;
        auto &m = machine().model;
        std::lock_guard lk(m.lock());
        // Undoes what the tests here change in the shared model; Sdi::SetUp resets only the busy
        // and check counts.
        m.adapter(1)->failing.clear();
        m.adapter(1)->info.fault = 0;
        m.adapter(1)->info.state = 1;
        m.adapter(4)->info.slot = 6;
    }
    sim::HostAdapter *adapter(int ctl) {
        std::lock_guard lk(machine().model.lock());
        return machine().model.adapter(ctl);
    }
};

TEST_F(Discovery, AFailedInformationRequestDropsTheContextAndTheIndexTakesItBack) {
    testing::internal::CaptureStderr();
    discover_controller(0);
    ASSERT_NE(scsi.contexts[0], nullptr);
    registry_object *object = scsi.contexts[0]->controller.object;
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->subpath, "scsi/ha.3.0");
    EXPECT_EQ(scsi.contexts[0]->status, 2u);

    // Makes operation 9, the information request, fail on controller 1 until the set is cleared.
    adapter(1)->failing.insert(9);
    discover_controller(0);
    EXPECT_EQ(scsi.contexts[0], nullptr);
    EXPECT_NE(find_obj(&agent_objects, 0, "scsi/ha.3.0"), nullptr);   // its object stays on the list

    // Back, and failed meanwhile: the same object, the new answer's status.
    adapter(1)->failing.clear();
    adapter(1)->info.fault = 8;
    adapter(1)->info.state = 0;
    discover_controller(0);
    ASSERT_NE(scsi.contexts[0], nullptr);
    // The object is found again by its path, which is built from slot and bus, so registry data
    // outlives the loss of the context.
    EXPECT_EQ(scsi.contexts[0]->controller.object, object);
    EXPECT_EQ(scsi.contexts[0]->status, 3u);
    EXPECT_EQ(scsi.contexts[0]->own_condition, 4u);

    // Another controller on that slot and bus is refused with the warning.
    adapter(4)->info.slot = 3;
    discover_controller(1);
    EXPECT_EQ(scsi.contexts[1], nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "WARNING! The SCSI controller in slot 3 need to upgrade its ROM firmware\n";
    ASSERT_NE(err.find(warning), std::string::npos) << err;
    // The capture spans the whole test, so a single match also shows that rediscovering index 0 on
    // its own slot gives no warning.
    EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;   // once: for the other one
}

TEST_F(Discovery, StatusTrapAndConditions) {
    // A working controller's first status is set silently.
    discover_controller(0);
    // An arbitrary mark: if it is still 5 after the call, no status trap was taken.
    scsi.rediscovery = 5;
    controller_condition(0);
    registry_object *o = scsi.contexts[0]->controller.object;
    EXPECT_EQ(get_item32(o, 4), 2u);
    EXPECT_EQ(get_item32(o, 9), 2u);
    EXPECT_EQ(scsi.rediscovery, 5);
    // 2 to 3: the trap resets the rediscovery counter; fault word 8 gives condition 4.
    adapter(1)->info.fault = 8;
    adapter(1)->info.state = 0;
    discover_controller(0);
    testing::internal::CaptureStderr();
    controller_condition(0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(get_item32(o, 4), 3u);
    EXPECT_EQ(get_item32(o, 9), 4u);
    // The pass loop adds one after each pass, so -1 becomes 0 and targets are discovered again on
    // the next pass.
    EXPECT_EQ(scsi.rediscovery, -1);
}

}  // namespace
