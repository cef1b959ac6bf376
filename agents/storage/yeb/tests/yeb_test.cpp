// vokyebd's command layer against simkernel's array driver nodes, served in
// this process from a small storage profile, and the helpers of the maps,
// pairs, spares, blink buffers and the misc condition.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "agents/storage/yeb/yeb_groups.h"
#include "framework/agent.h"
#include "framework/registry.h"
#include "platform/devio/devio.h"
#include "platform/sdi/sdi.h"
#include "sim/machine.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/storage_model.h"
#include "tests/support/test_root.h"
#include "vnl/vnl_path.h"
#include "vnl/byte_fields.h"

namespace {

// Two CISS nodes (1 and 3: only 1 is used), a yeb node 2 and a SAS node 4.
const char *kProfile = R"({"storage": {"arrays": [
  {"node": 3, "kind": "ciss", "controllers": [{"index": 0, "slot": 9, "board_id": "0x59CC4070"}]},
  {"node": 1, "kind": "ciss", "controllers": [{"index": 0, "slot": 3, "board_id": "0x59CC409D"},
                                             {"index": 2, "slot": 5, "board_id": "0x12345678"}]},
  {"node": 2, "kind": "yeb", "controllers": [{"index": 1, "slot": 4, "board_id": "0x59CC4051"},
                                            {"index": 5, "slot": 40, "board_id": "0x59CC4051"},
                                            {"index": 6, "slot": 90, "board_id": "0x59CC4051"}]},
  {"node": 4, "kind": "zorvsas", "controllers": [{"index": 3, "slot": 6, "board_id": "0x59CC4091"}]}
]}})";

// A tape target's node (its SDI device number by B_GETDEV) and the SDI
// device of that number, counting what reaches them.
constexpr std::uint32_t kTapeDevice = 0x00C80042;
// The counts are never reset, so the test of the tape nodes can compare absolute numbers only as
// long as it alone reaches these nodes.
struct TapeNodes {
    int getdev = 0, device_opens = 0, device_ioctls = 0;
};
TapeNodes tape_nodes;
// Stands for the tape's own node. It answers the one question asked of it, the number of the SDI
// device behind it, and refuses other commands, so a request sent to the wrong node shows up as an
// error.
struct TapeNode : sim::NodeOps {
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        if (cmd != B_GETDEV) return EINVAL;
        ++tape_nodes.getdev;
        // Hands the device number to the caller in four bytes; a bad address gives EFAULT, as a
        // driver would.
        return copyout(&kTapeDevice, reinterpret_cast<void *>(arg), 4) ? EFAULT : 0;
    }
};
// Accepts whatever command arrives and counts it. That is enough to prove that a descriptor kept
// by the agent really leads to the device named by kTapeDevice.
struct TapeSdiDevice : sim::NodeOps {
    int open(int, cred_t *) override { return ++tape_nodes.device_opens, 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int, std::uintptr_t, int, cred_t *, int *) override { return ++tape_nodes.device_ioctls, 0; }
};

// An SDI device that keeps the last command block of ioctl 0x81 and
// answers with `first` in the first data byte; `fail` refuses it.
struct RecordingSdi : sim::NodeOps {
    // The raw command block as the agent laid it out, kept so that a test can check fields by
    // offset and not through the agent's own struct.
    std::vector<std::uint8_t> block;
    std::vector<std::uint8_t> cdb;
    std::uint8_t first = 0;
    bool fail = false;
    int calls = 0;
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        if (cmd != 0x81) return EINVAL;
        ++calls;
        if (fail) return EIO;
        // The block is 68 bytes long. The buffer is zeroed first, so nothing of an earlier command
        // can satisfy a later check.
        block.assign(68, 0);
        if (copyin(reinterpret_cast<void *>(arg), block.data(), 68)) return EFAULT;
        // The offsets are written out by hand: CDB address at 16, data address at 20, CDB length
        // at 52, data length at 56. A change in the agent's struct layout therefore fails here
        // instead of passing unseen.
        std::uint32_t cdb_at, buffer, cdb_length, length;
        std::memcpy(&cdb_at, &block[16], 4);
        std::memcpy(&buffer, &block[20], 4);
        std::memcpy(&cdb_length, &block[52], 4);
        std::memcpy(&length, &block[56], 4);
        cdb.assign(cdb_length, 0);
        // The CDB is fetched through the address in the block, which also proves that the 32-bit
        // address still points at it.
        if (copyin(reinterpret_cast<void *>(std::uintptr_t(cdb_at)), cdb.data(), cdb.size())) return EFAULT;
        // Blanks everywhere but in the first byte, so that byte and the length alone decide what
        // note_sdi_reply makes of the answer.
        std::vector<std::uint8_t> answer(length, 0x20);
        if (!answer.empty()) answer[0] = first;
        return copyout(answer.data(), reinterpret_cast<void *>(std::uintptr_t(buffer)), answer.size()) ? EFAULT : 0;
    }
};
// Held here as well as by the server, because the tests set first and fail and read the recorded
// commands while the nodes are being served.
auto sdi_bus0 = std::make_shared<RecordingSdi>(), sdi_bus1 = std::make_shared<RecordingSdi>();

// One simulated machine for the whole program. The model keeps a reference to the machine, so the
// machine is declared before it, and members are destroyed in the reverse order, the server first.
struct Machine {
    sim::Machine machine;
    sim::StorageModel model{machine};
    sim::NodeServer server;
    Machine() {
        vnl_test::root();
        setenv("VNL_TEST_SDI_SLEEP_MS", "0", 1);
        std::string err;
        // EXPECT is used throughout because a fatal assertion returns from its function, which a
        // constructor does not allow.
        EXPECT_TRUE(model.load(nlohmann::json::parse(kProfile), &err)) << err;
        EXPECT_TRUE(sim::add_storage_nodes(server, model, &err)) << err;
        std::filesystem::create_directories(vnl_path("/dev/rmt"));
        std::filesystem::create_directories(vnl_path("/dev/.devnum"));
        // Node names count buses from 1: c0b2t3l0 is bus index 1, target 3, and c0b1t9l0 below is
        // bus index 0, target 9. Other targets have no node on purpose.
        EXPECT_TRUE(server.add(vnl_path("/dev/rmt/c0b2t3l0"), std::make_shared<TapeNode>(), &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/rmt/c0b1t9l0"), std::make_shared<TapeNode>(), &err)) << err;
        // The path is derived from the same number that TapeNode hands out, which ties the two
        // fake nodes together.
        EXPECT_TRUE(server.add(vnl_path(sdi_devnum_node(kTapeDevice)), std::make_shared<TapeSdiDevice>(), &err))
            << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/sditest0"), sdi_bus0, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/sditest1"), sdi_bus1, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
    }
};
// Built at the first call and shared by the tests after it. Whatever a test changes in the model
// stays, so each has to undo its own edits.
Machine &machine() {
    static Machine m;
    return m;
}

// Gives the text of the array commands logged after the given sequence number. Entries of other
// kinds are left out, so lists can be compared exactly.
std::vector<std::string> journal_after(std::uint64_t after) {
    std::vector<std::string> out;
    for (auto &e : machine().machine.journal.since(after))
        if (e.kind == "array") out.push_back(e.text);
    return out;
}
// Taken before an action and handed to journal_after later. An empty journal gives 0, which lets
// the next call return the journal from its start.
std::uint64_t journal_end() {
    auto all = machine().machine.journal.since(0);
    return all.empty() ? 0 : all.back().seq;
}

// Discovery fills the global contexts, so it runs once per process. The flag is set before the
// assertions: if a scan fails, the later tests do not repeat it and report their own failures.
void scan_once() {
    static bool done = false;
    if (done) return;
    done = true;
    machine();
    ASSERT_EQ(find_yeb_controllers(), 0);
    ASSERT_EQ(find_ciss_controllers(), 0);
    ASSERT_EQ(find_sas_controllers(), 0);
}

// Puts the globals in the state the collection has while it works on one controller: the two kind
// flags, the context with its descriptor, and the index. array_command takes its request form from
// these, so a test must call this before it sends anything.
void select(int kind, int index) {
    yeb.ciss_controller = kind == YEB_KIND_CISS;
    yeb.sas_controller = kind == YEB_KIND_SAS;
    yeb.current = yeb.contexts[kind];
    yeb.descriptor = yeb.current.descriptor;
    yeb.controller_index = index;
}

// Captures the output of the discovery itself, so it relies on being the first test to call
// scan_once; after an earlier scan there would be no lines to find.
TEST(YebDiscovery, FirstNodeOfEachKindAndItsControllers) {
    testing::internal::CaptureStderr();
    scan_once();
    std::string err = testing::internal::GetCapturedStderr();
    // Slot values past the 32-entry reverse map: kept forward only, one line each.
    EXPECT_NE(err.find("Controller 5: slot value 40 out of range\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Controller 6: slot value 90 out of range\n"), std::string::npos) << err;
    // The forward map takes a slot of 40, but the reverse map has 32 entries. The loop below
    // therefore accepts just -1 and index 1, the controller in slot 4.
    EXPECT_EQ(yeb.contexts[YEB_KIND_YEB].index_to_slot[5], 40);
    for (long e : yeb.contexts[YEB_KIND_YEB].slot_to_index) EXPECT_TRUE(e == -1 || e == 1) << e;
    // The profile lists node 3 before node 1, so finding hba1 shows that the lower node number
    // wins and not the order of the profile.
    EXPECT_STREQ(yeb.contexts[YEB_KIND_CISS].path, "/dev/hba/hba1");
    EXPECT_STREQ(yeb.contexts[YEB_KIND_YEB].path, "/dev/hba/hba2");
    EXPECT_STREQ(yeb.contexts[YEB_KIND_SAS].path, "/dev/hba/hba4");
    EXPECT_EQ(yeb.contexts[YEB_KIND_CISS].index_to_slot[0], 3);
    // Index 1 does not exist on the CISS node, and -1 marks the hole between the indexes 0 and 2.
    EXPECT_EQ(yeb.contexts[YEB_KIND_CISS].index_to_slot[1], -1);
    EXPECT_EQ(yeb.contexts[YEB_KIND_CISS].index_to_slot[2], 5);
    EXPECT_EQ(yeb.contexts[YEB_KIND_CISS].slot_to_index[5], 2);
    EXPECT_EQ(yeb.contexts[YEB_KIND_YEB].index_to_slot[1], 4);
    // One bit per controller index: 0 and 2 on the CISS node give 0x5, index 3 on the SAS node
    // gives 0x8.
    EXPECT_EQ(yeb.ciss_mask, 0x5u);
    EXPECT_EQ(yeb.sas_mask, 0x8u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(yeb.node_count[k], 1);
}

// Request bytes of the three forms; "..." marks a four-byte address.
struct Golden {
    // The arguments of one array_command call. The expected bytes stand in a separate list with
    // the same order, so rows must be added to both.
    int kind;
    int index, code, length, unit;
    std::uint32_t parameter;
    int direction, drive;
};

// Addresses differ from run to run, so the four bytes from each given offset are printed as dots
// and the rest of the request can be compared exactly.
std::string hex_with_addresses(const std::vector<std::uint8_t> &b, std::initializer_list<std::size_t> addresses) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        bool masked = false;
        for (std::size_t a : addresses)
            if (i >= a && i < a + 4) masked = true;
        // Room for two hex digits and the terminating NUL, with one byte to spare.
        char t[4];
        std::snprintf(t, sizeof t, "%02X", b[i]);
        out += masked ? ".." : t;
    }
    return out;
}

TEST(YebArrayCommand, RequestBytesInTheThreeForms) {
    scan_once();
    // The head of the CISS request takes 42 bytes and the whole request 314. The 272 bytes between
    // must be zero, at two digits per byte.
    const std::string zeros_ciss_tail(2 * (314 - 42), '0');
    const Golden cases[] = {
        // IDENTIFY_CONTROLLER to yeb controller 1: code, unit, parameter, 0, direction, buffer, 512, no second.
        {YEB_KIND_YEB, 1, 0x11, 512, 0, 0, 0, 0},
        // RET_PHYS_STAT, second page of drive 5 on CISS controller 0.
        {YEB_KIND_CISS, 0, 0xA0, 256, 0, (5u << 24) + 0x10200, 0, 0},
        // RET_PHYS_STAT, first page of drive 5 on SAS controller 3, drive field 5.
        {YEB_KIND_SAS, 3, 0xA0, 256, 0, 0x20005, 0, 5},
    };
    // Field by field: 24 zero bytes of LUN address and CDB, the direction, one zero byte, the data
    // address, length 256 as 00 01, the header address, header length 16 and the drive. That puts
    // the two addresses at offsets 27 and 33.
    const std::string ciss_head = std::string(48, '0') + "0000" + "00" + "........" + "0001" + "........" +
                                  "10000000" + "00";
    // Expected: the request, then the header it points to (CISS, SAS).
    const std::string expected[] = {
        "1100000000000000........000200000000000000000000",
        ciss_head + zeros_ciss_tail + "A000" + "00020105",
        ciss_head + zeros_ciss_tail + "0500" + "A0" + "0000" + "05000200",
    };
    // The result of the call is dropped because the subject is the bytes sent, not whether the
    // simulated controller accepts the command.
    for (std::size_t i = 0; i < 3; ++i) {
        const Golden &g = cases[i];
        select(g.kind, g.index);
        std::vector<std::uint8_t> buffer(g.length);
        int rc = array_command(yeb.descriptor, g.index, g.code, buffer.data(), g.length, g.unit, g.parameter,
                               g.direction, g.drive, nullptr);
        (void)rc;
        std::vector<std::uint8_t> got;
        {
            // The model is shared with the node server, so the recorded request is copied under
            // its lock and examined after the lock is gone.
            std::lock_guard lk(machine().model.lock());
            got = machine().model.last_array_request;
        }
        // The yeb form carries one address to hide, at offset 8. The other two forms carry the
        // data address at 27 and the header address at 33.
        std::string hex = g.kind == YEB_KIND_YEB ? hex_with_addresses(got, {8}) : hex_with_addresses(got, {27, 33});
        EXPECT_EQ(hex, expected[i]) << "case " << i;
    }
}

// The yeb request is 24 bytes long and ends with the address and length of a second buffer. The
// previous test shows these 8 bytes as zero when no second buffer is given.
TEST(YebArrayCommand, SecondBufferOnlyInTheYebForm) {
    scan_once();
    select(YEB_KIND_YEB, 1);
    std::uint8_t data[8] = {};
    yeb_scsi_passthrough d{};
    array_command(yeb.descriptor, 1, YEB_SCSI_PASSTHROUGH, data, 8, 0, 0, 0, 0, &d);
    std::lock_guard lk(machine().model.lock());
    const auto &r = machine().model.last_array_request;
    ASSERT_EQ(r.size(), 24u);
    std::uint32_t second, length;
    std::memcpy(&second, r.data() + 16, 4);
    std::memcpy(&length, r.data() + 20, 4);
    // The address is compared in the same 32-bit cut in which the request carries it. The length
    // of 40 is that of the pass-through block itself.
    EXPECT_EQ(second, (std::uint32_t)(std::uintptr_t)&d);
    EXPECT_EQ(length, 40u);
}

// Shows a good answer and two kinds of refusal on the same node, so the refusals can't be blamed
// on a broken connection.
TEST(YebArrayCommand, IdentifyAnswerAndRefusals) {
    scan_once();
    select(YEB_KIND_CISS, 0);
    std::uint8_t id[512] = {};
    ASSERT_EQ(array_command(yeb.descriptor, 0, YEB_IDENTIFY_CONTROLLER, id, 512, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(identify_board_id(id), 0x59CC409Du);
    // For board 0x59CC409D the stored bytes begin CC 59. Checking them beside identify_board_id
    // pins down both the stored order and the reordering.
    EXPECT_EQ(id[YEB_ID_BOARD_ID], 0xCC);  // stored b1 b0 b3 b2
    EXPECT_EQ(id[YEB_ID_BOARD_ID + 1], 0x59);
    std::uint8_t buf[512];
    EXPECT_NE(array_command(yeb.descriptor, 0, 0x20, buf, 512, 0, 0, 0, 0, nullptr), 0);   // not a command the model knows
    // Index 1 is the hole in the CISS node's controllers, so a known command fails here for the
    // controller and not for its code.
    EXPECT_NE(array_command(yeb.descriptor, 1, YEB_IDENTIFY_CONTROLLER, buf, 512, 0, 0, 0, 0, nullptr), 0);
}

// Covers the order of the first pass across the nodes, the commands it sends and the two
// controllers it turns away. The journal is compared as a whole, so an extra command fails the
// test as much as a missing one.
TEST(YebCollection, FirstPassIdentifiesEveryControllerOnTheLowerCissNode) {
    scan_once();
    // The pass number selects how much do_yeb does. It is set by hand because other tests have
    // moved it.
    yeb.pass_count = 1;
    std::uint64_t mark = journal_end();
    testing::internal::CaptureStderr();
    ASSERT_EQ(do_yeb(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Slot 5 holds the board 0x12345678. The expected list shows how far it gets: code 17 is sent
    // to index 2, but code 100 is not.
    EXPECT_NE(err.find("Controller not supported on slot 5\n"), std::string::npos) << err;
    // Slot key 90 is past every per-controller table: refused with one line.
    EXPECT_NE(err.find("Controller 6: slot key 90 out of range, refused\n"), std::string::npos) << err;
    // The first pass identifies up to the controller parameters.
    std::vector<std::string> expect = {
        "hba1 ciss 0 code 17 unit 0 param 0 dir 0 len 512 drive 0",
        "hba1 ciss 0 code 100 unit 0 param 0 dir 0 len 512 drive 0",
        "hba2 yeb 1 code 17 unit 0 param 0 dir 0 len 512 drive 0",
        "hba2 yeb 1 code 100 unit 0 param 0 dir 0 len 512 drive 0",
        "hba1 ciss 2 code 17 unit 0 param 0 dir 0 len 512 drive 0",
        "hba4 zorvsas 3 code 17 unit 0 param 0 dir 0 len 512 drive 0",
        "hba4 zorvsas 3 code 100 unit 0 param 0 dir 0 len 512 drive 0",
        "hba2 yeb 5 code 17 unit 0 param 0 dir 0 len 512 drive 0",
        "hba2 yeb 5 code 100 unit 0 param 0 dir 0 len 512 drive 0",
        "hba2 yeb 6 code 17 unit 0 param 0 dir 0 len 512 drive 0",
    };
    // The list runs by controller index, 0, 1, 2, 3, 5, 6, going back and forth between the nodes.
    // Index 6 stops after code 17 because its slot 90 is refused as a key.
    EXPECT_EQ(journal_after(mark), expect);
    // The pass moves the number on itself, so a second call would do the work of pass 2.
    EXPECT_EQ(yeb.pass_count, 2);
    // The CISS board 0x59CC409D takes the slot key slot + 0x40; a yeb board keeps its slot.
    yeb.pass_count = 1;
    select(YEB_KIND_CISS, 0);
    // Slot 3 plus 0x40 gives the key 67. The key separates this controller from one in slot 3 of
    // another kind, while controller_slot keeps the plain number.
    ASSERT_EQ(init_controller(0, 1), 0);
    EXPECT_EQ(yeb.controller_slot, 3);
    EXPECT_EQ(yeb.controller_slot_key, 67);
    select(YEB_KIND_YEB, 1);
    ASSERT_EQ(init_controller(1, 1), 0);
    EXPECT_EQ(yeb.controller_slot_key, 4);
    // Each identification leaves a working map behind. It is given back here, before do_yeb runs
    // its own identifications.
    release_working_map();
    yeb.pass_count = 2;
    // The second pass logs the unsupported board again.
    testing::internal::CaptureStderr();
    // Run once more to show that the line about the board is not held back after the first time.
    ASSERT_EQ(do_yeb(), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Controller not supported on slot 5\n"), std::string::npos) << err;
}

// The model's controller `index` on node `node`, edited under the lock.
template <typename F>
void edit_controller(int node, int index, F f) {
    // The function is called with the lock held, so the server cannot see a half-made change. When
    // no controller has that node and index, nothing is called and nothing reported.
    std::lock_guard lk(machine().model.lock());
    for (auto &n : machine().model.arrays)
        if (n.node == node)
            for (auto &c : n.controllers)
                if (c.index == index) f(c);
}

// Reduces the journal to the command codes of one controller. The blank after the prefix keeps
// "yeb 1" from matching an index such as 10.
std::vector<int> codes_since(std::uint64_t mark, const std::string &prefix) {
    std::vector<int> out;
    for (const std::string &l : journal_after(mark))
        if (l.compare(0, prefix.size() + 1, prefix + " ") == 0) out.push_back(std::stoi(l.substr(l.find(" code ") + 6)));
    return out;
}

// Puts the tests below in the second pass, and cleans up when they end, also when a fatal
// assertion leaves them early.
struct PassTwo {
    PassTwo() {
        scan_once();
        yeb.pass_count = 2;
    }
    // The pair count and the table are cleared together, because a row left from one test would
    // change what the next identification finds.
    ~PassTwo() {
        release_working_map();
        yeb.redundant_pair_count = 0;
        std::memset(yeb.redundant_pair_table, 0, sizeof yeb.redundant_pair_table);
    }
};

// Follows one controller through a full identification. Drives 0 and 1 form a logical drive with
// spare 2, drive 3 is a failed member of the second, and drive 8 is present but unused. These five
// drives cover the maps checked below.
TEST(YebIdentification, LogicalDrivesMapsAndPerDriveReplies) {
    PassTwo two;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.present = {0, 1, 2, 3, 8};
        c.logical_drives.assign(2, {});
        c.logical_drives[0].drives = {0, 1};
        c.logical_drives[0].spares = {2};
        c.logical_drives[0].blocks = 1000;
        c.logical_drives[1].drives = {3};
        c.logical_drives[1].failed = {3};
        c.logical_drives[1].rebuild_base = 77;
    });
    select(YEB_KIND_YEB, 1);
    std::uint64_t mark = journal_end();
    // The second argument is 1 for the identification that starts the saved maps and 0 for the
    // later passes further down.
    ASSERT_EQ(init_controller(1, 1), 0);
    EXPECT_EQ(yeb.controller_slot_key, 4);
    EXPECT_TRUE(yeb.extended_commands && yeb.perf_supported);
    // Two buses with 7 drives each, the small form, in which drive d is bit d mod 7 of word d / 7.
    EXPECT_EQ(yeb.drive_count, 14);
    EXPECT_EQ(yeb.drives_per_bus, 7);
    EXPECT_EQ(yeb.logical_drive_map, 0x3u);
    // Bits 0, 1 and 3 are members and bit 2 is the spare, together 0xF.
    EXPECT_EQ(yeb.configured_drive_map[0], 0xF);  // members and, with extended commands, the spare
    EXPECT_EQ(yeb.failed_drive_map[0], 1 << 3);
    EXPECT_EQ(yeb.spare_union[4][0], 1 << 2);
    EXPECT_EQ(yeb.ld_spare_map[4][0][0], 1 << 2);
    EXPECT_EQ(yeb.ld_total_blocks[4][0], 1000u);
    // The stripe is kept in kilobytes: 16 blocks of 512 bytes are 8.
    EXPECT_EQ(yeb.ld_stripe[4][0], 16 * 512 / 1024);
    EXPECT_EQ(yeb.ld_rebuild_base[4][1], 77u);
    // Drive 8, present and in no logical drive: word 1, bit 1 of the small form.
    ASSERT_NE(yeb.unconf_phys_map, nullptr);
    // 8 / 7 is word 1 and 8 mod 7 is bit 1. The map is then saved under the slot key, which the
    // later pass at the end of the test reads back.
    EXPECT_EQ(yeb.unconf_phys_map[1], 1 << 1);
    EXPECT_EQ(yeb.saved_unconf_map[4][1], 1 << 1);
    // Replies are kept for drives that are present. Drive 5 is in range but absent, so it has no
    // reply.
    EXPECT_NE(yeb.drives[4][8].id_pdrive, nullptr);
    EXPECT_EQ(yeb.drives[4][5].id_pdrive, nullptr);
    // The codes asked per logical drive and per physical drive. The expected sequence is put
    // together from these, so the order of the commands is checked along with their number.
    std::vector<int> ld = {0x12, 0x50, 0x10}, per_drive = {0x15, 0xA0, 0xA0, 0xA2, 0xA4};
    std::vector<int> want = {0x11, 0x64};
    want.insert(want.end(), ld.begin(), ld.end());
    want.insert(want.end(), ld.begin(), ld.end());
    // Two of the 32 possible logical drives exist and have been asked for three replies. The
    // remaining 30 are asked for their status alone.
    want.insert(want.end(), 30, 0x12);
    // Five drives are present, 0 to 3 and 8, and each costs the same five commands.
    for (int i = 0; i < 5; ++i) want.insert(want.end(), per_drive.begin(), per_drive.end());
    // The closing commands of the controller: 0x65 appears twice, once for each of the two buses.
    for (int c : {0xC1, 0x65, 0x65, 0xA3}) want.push_back(c);
    EXPECT_EQ(codes_since(mark, "hba2 yeb 1"), want);
    // The codes alone don't show the parameters. Drive 8 goes into the top byte, 8 << 24 =
    // 134217728, and the two pages of code 160 add 0x200 and 0x10200 to it.
    auto lines = journal_after(mark);
    for (const char *l : {"hba2 yeb 1 code 21 unit 0 param 134217728 dir 0 len 1536 drive 0",
                          "hba2 yeb 1 code 160 unit 0 param 134218240 dir 0 len 256 drive 0",
                          "hba2 yeb 1 code 160 unit 0 param 134283776 dir 0 len 256 drive 0",
                          "hba2 yeb 1 code 18 unit 1 param 0 dir 0 len 1024 drive 0",
                          "hba2 yeb 1 code 101 unit 0 param 1 dir 0 len 512 drive 0"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l;
    // Later passes: the saved map, and the drives neither present nor configured as missing.
    ASSERT_EQ(init_controller(1, 0), 0);
    EXPECT_EQ(yeb.unconf_phys_map[1], 1 << 1);
    // Drives 4, 5 and 6 are neither present nor configured, which gives bits 0x70 in word 0. In
    // word 1 every drive but 8 is missing, so bit 1 is clear and the word is 0x7D.
    EXPECT_EQ(yeb.missing_drive_map[0], 0x70);  // 4, 5, 6
    EXPECT_EQ(yeb.missing_drive_map[1], 0x7D);  // 7, 9 to 13
    // A failing logical drive status fails the identification.
    edit_controller(2, 1, [](sim::ArrayController &c) { c.failing = {0x12}; });
    testing::internal::CaptureStderr();
    // A reply that is essential makes the whole identification fail, and the log line names the
    // device and slot.
    EXPECT_EQ(init_controller(1, 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\nCan't identify logical drive status, device: /dev/hba/hba2, slot: 4\n"), std::string::npos)
        << err;
    // The model outlives the test, so the drives and the failing code are taken out again for the
    // tests that use controller 1 next.
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.failing.clear();
        c.present.clear();
        c.logical_drives.clear();
    });
}

// Each case patches bytes in the controller's answers and expects one log line. Figures that would
// run past a table end the identification with -1; those that can be cut or ignored let it go on
// with 0.
TEST(YebIdentification, HostileAnswersAreRefused) {
    PassTwo two;
    // Replaces the bytes from offset in the answer to one command code.
    struct Edit {
        int code;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    };
    // One controller with its patches, the expected line and the expected result. In the first
    // three, 0x80 at offset 41 selects the big form, which is the one that takes its bus and drive
    // counts from the answer.
    struct Case {
        int node, index, kind;
        std::vector<Edit> edits;
        const char *line;
        int rc;
    } cases[] = {
        {2, 1, YEB_KIND_YEB, {{0x11, 41, {0x80}}, {0x11, 44, {12}}, {0x11, 53, {4}}},
         "Controller 1: bus count 12 out of range, refused\n", -1},
        {2, 1, YEB_KIND_YEB, {{0x11, 41, {0x80}}, {0x11, 53, {0}}},
         "Controller 1: drives per bus 0 out of range, refused\n", -1},
        {2, 1, YEB_KIND_YEB, {{0x11, 41, {0x80}}, {0x11, 44, {8}}, {0x11, 53, {20}}},
         "Controller 1: drives per bus 20 out of range, refused\n", -1},
        {2, 1, YEB_KIND_YEB, {{0x11, 105, {1}}, {0x82, 120, {200, 201}}},
         "Controller 1: redundant pair members 200 and 201 out of range, pair ignored\n", 0},
        {2, 1, YEB_KIND_YEB, {{0x11, 0, {40}}},
         "Controller 1: logical drive count 40 out of range, only 32 read\n", 0},
        {4, 3, YEB_KIND_SAS, {{0x11, 160, {20}}}, "Controller 3: box count 22 out of range, only 8 read\n", 0},
    };
    for (const Case &c : cases) {
        edit_controller(c.node, c.index, [&](sim::ArrayController &a) {
            // The -1 stands where edit_bytes passes its default unit, so the patch is not tied to
            // one logical drive.
            for (const Edit &e : c.edits) a.edits.push_back({e.code, -1, e.offset, e.bytes});
        });
        select(c.kind, c.index);
        std::uint64_t mark = journal_end();
        testing::internal::CaptureStderr();
        EXPECT_EQ(init_controller(c.index, 1), c.rc) << c.line;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        // No case may leave a pair behind, not even the one whose members are out of range but
        // which still returns 0.
        EXPECT_EQ(yeb.redundant_pair_count, 0);
        // The answer claims 22 boxes and the tables hold 8, so exactly 8 bus parameter commands
        // may reach the controller.
        if (c.kind == YEB_KIND_SAS) {
            auto codes = codes_since(mark, "hba4 zorvsas 3");
            EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x65), 8);
        }
        // Patches would otherwise add up and the next case on the same controller would fail for
        // the wrong reason.
        edit_controller(c.node, c.index, [](sim::ArrayController &a) { a.edits.clear(); });
    }
    // An eighth pair: the table holds seven rows.
    yeb.redundant_pair_count = YEB_PAIR_ROWS;
    // Byte 6 holds a pair's first member. The values from 20 up match neither 4 nor 40, so the new
    // pair can't be taken for one already in the table and needs a row of its own.
    for (int i = 0; i < YEB_PAIR_ROWS; ++i) yeb.redundant_pair_table[i][6] = (std::uint8_t)(20 + i);
    edit_controller(2, 1, [](sim::ArrayController &a) {
        a.redundant = true;
        a.members[0] = 4, a.members[1] = 40;
    });
    select(YEB_KIND_YEB, 1);
    testing::internal::CaptureStderr();
    // A full table costs the pair, not the controller: the identification still succeeds.
    EXPECT_EQ(init_controller(1, 1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Controller 1: redundant pair table full, pair 4 and 40 ignored\n"), std::string::npos) << err;
    edit_controller(2, 1, [](sim::ArrayController &a) { a.redundant = false; });
}

// Controllers 1 and 5 in the slots 4 and 40 name each other as members, the first active, the
// second standby. Both identifications must end up in one row of the pair table.
TEST(YebIdentification, RedundantPairActiveAndStandby) {
    PassTwo two;
    edit_controller(2, 1, [](sim::ArrayController &a) {
        a.redundant = true, a.active = true, a.members[0] = 4, a.members[1] = 40;
        a.present = {0};
    });
    edit_controller(2, 5, [](sim::ArrayController &a) {
        a.redundant = true, a.active = false, a.members[0] = 4, a.members[1] = 40;
        a.present = {0};
    });
    std::uint64_t mark = journal_end();
    select(YEB_KIND_YEB, 1);
    ASSERT_EQ(init_controller(1, 1), 0);
    select(YEB_KIND_YEB, 5);
    ASSERT_EQ(init_controller(5, 1), 0);
    // The second member finds the row the first one made and completes it instead of adding
    // another.
    EXPECT_EQ(yeb.redundant_pair_count, 1);
    const std::uint8_t *row = yeb.redundant_pair_table[0];
    // Bytes 0 and 3 hold the active and the standby member as their identifications reported it;
    // bytes 6 and 7 hold the two members in the order the controller names them.
    EXPECT_EQ(row[0], 4);
    EXPECT_EQ(row[3], 40);
    EXPECT_EQ(row[6], 4);
    EXPECT_EQ(row[7], 40);
    EXPECT_EQ(controller_is_secondary(40), 1);
    // Both members share one instance number, here slot 4, so the standby in slot 40 is published
    // under its partner's.
    EXPECT_EQ(controller_instance_slot(40), 4);
    // The standby member reads no drive replies and no threshold status.
    auto active = codes_since(mark, "hba2 yeb 1"), standby = codes_since(mark, "hba2 yeb 5");
    // The active member is checked for the same codes that must be absent from the standby.
    // Without that, a pass that sent nothing would satisfy the checks below.
    EXPECT_NE(std::find(active.begin(), active.end(), 0x82), active.end());
    EXPECT_NE(std::find(active.begin(), active.end(), 0xA3), active.end());
    EXPECT_NE(std::find(active.begin(), active.end(), 0x15), active.end());
    EXPECT_EQ(std::find(standby.begin(), standby.end(), 0xA3), standby.end());
    EXPECT_EQ(std::find(standby.begin(), standby.end(), 0x15), standby.end());
    // Both members are put back to single controllers. The pair table itself is cleared by the
    // destructor of PassTwo.
    for (int i : {1, 5})
        edit_controller(2, i, [](sim::ArrayController &a) {
            a.redundant = false;
            a.present.clear();
        });
}

// A controller that can no longer be identified has no fresh values, so the collection changes the
// object it published earlier. The object is made by hand with the three items concerned, for slot
// 4, while the CISS controller in slot 3 has none.
TEST(YebCollection, FailedIdentificationMarksAnActiveControllerObject) {
    scan_once();
    yeb_registry_dirs("/var/spool/varnel/storage/registry");
    registry_object *o = create_obj(&agent_objects, next_object_key(),
                                    "/var/spool/varnel/storage/registry/yeb/ctlr.4", 1, 12, 3);
    ASSERT_NE(o, nullptr);
    const char *names[] = {"vnlDaCntlrCurrentRole", "vnlDaCntlrBoardStatus", "vnlDaCntlrBoardCondition"};
    // The start values are an active role and a good status and condition.
    const std::int32_t start[] = {3, 2, 2};
    for (int i = 0; i < 3; ++i) {
        // The items point straight into the object's data, four bytes apart, so the result can be
        // read from the data below without the item functions.
        item_init(i, &o->items[i], names[i], 4, REG_SIGNED, REG_RD, REG_ENABLED, o->data + 4 * i, nullptr);
        std::memcpy(o->data + 4 * i, &start[i], 4);
    }
    yeb.pass_count = 3;
    // The identify command fails on both controllers: for index 1 the object exists, for the CISS
    // controller the missing object is reported by its name.
    edit_controller(2, 1, [](sim::ArrayController &a) { a.failing = {0x11}; });
    edit_controller(1, 0, [](sim::ArrayController &a) { a.failing = {0x11}; });
    testing::internal::CaptureStderr();
    ASSERT_EQ(do_yeb(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\nCan't identify controller, device: /dev/hba/hba2, lc = 1 slot: 4\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("\nController initialization failed, device: /dev/hba/hba2, slot: "), std::string::npos);
    EXPECT_NE(err.find("\nCan't find controller obj: yeb/ctlr.3 for device: /dev/hba/hba1\n"), std::string::npos)
        << err;
    std::int32_t v[3];
    std::memcpy(v, o->data, 12);
    // The role goes from 3 to 4, the status from 2 to 3 and the condition from 2 to 4.
    EXPECT_EQ(v[0], 4);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[2], 4);
    edit_controller(2, 1, [](sim::ArrayController &a) { a.failing.clear(); });
    edit_controller(1, 0, [](sim::ArrayController &a) { a.failing.clear(); });
    // Removed so that later tests don't take this three-item object for the full controller object
    // of the same name.
    delete_obj(&agent_objects, o, 0);
}

TEST(YebHelpers, SpareRebuildPercent) {
    // -1 marks a logical drive that is not rebuilding.
    for (long &p : yeb.ld_percent_rebuild[7]) p = -1;
    yeb.spare_building_flag = false;
    yeb.ld_percent_rebuild[7][3] = 40;
    yeb.ld_percent_rebuild[7][5] = 60;
    EXPECT_EQ(spare_rebuild_percent(7), -1);  // the flag is clear
    yeb.spare_building_flag = true;
    // A percentage that is handed out also uses up the flag: the next call would give -1 until
    // something sets it again.
    EXPECT_EQ(spare_rebuild_percent(7), 40);
    EXPECT_FALSE(yeb.spare_building_flag);
    yeb.spare_building_flag = true;
    EXPECT_EQ(spare_rebuild_percent(8), -1);  // nothing rebuilding: the flag stays
    EXPECT_TRUE(yeb.spare_building_flag);
    // YEB_SLOT_KEYS is one past the last key, so it is turned away before the table is read.
    EXPECT_EQ(spare_rebuild_percent(YEB_SLOT_KEYS), -1);
    yeb.spare_building_flag = false;
    yeb.ld_percent_rebuild[7][3] = yeb.ld_percent_rebuild[7][5] = -1;
}

// Fills the replies by hand to check the maps without a controller. In the big form with 4 drives
// per bus, drive d is bit d mod 4 of word d / 4.
TEST(YebHelpers, LogicalDriveMapsBigAndSasForms) {
    std::memset(yeb.identify, 0, sizeof yeb.identify);
    std::memset(yeb.configured_drive_map, 0, sizeof yeb.configured_drive_map);
    std::memset(yeb.failed_drive_map, 0, sizeof yeb.failed_drive_map);
    yeb.sas_controller = yeb.ciss_controller = false;
    // An arbitrary slot key. The spare maps are stored under it, so its rows are cleared
    // beforehand.
    yeb.controller_slot_key = 9;
    std::memset(yeb.spare_union[9], 0, sizeof yeb.spare_union[9]);
    yeb.identify[YEB_ID_FLAGS] = 0x80;
    yeb.identify[YEB_ID_DRIVES_PER_BUS] = 4;
    std::memset(yeb.ld_config[2], 0, 512);
    std::memset(yeb.ld_status[2], 0, 1024);
    // Words are 2 bytes apart from offset 98 in the configuration reply, so word 2 is at 102.
    yeb.ld_config[2][98 + 2 * 2] = 0x3;   // word 2: drives 8 and 9
    yeb.ld_config[2][114 + 2 * 2] = 0x4;  // spare drive 10
    yeb.ld_status[2][539 + 2 * 2] = 0x2;  // drive 9 failed
    // Runs past the four drives in use, so that a drive without a bit is seen to add nothing.
    for (int d = 0; d < 16; ++d) {
        add_logical_drive_maps(2, d);
        add_logical_drive_spares(2, d);
    }
    // Members 8 and 9 give 0x3 and the spare 10 adds 0x4, which is why drive 10 counts as
    // configured below.
    EXPECT_EQ(yeb.configured_drive_map[2], 0x7);
    EXPECT_EQ(yeb.failed_drive_map[2], 0x2);
    EXPECT_EQ(yeb.spare_union[9][2], 0x4);
    EXPECT_EQ(yeb.ld_spare_map[9][2][2], 0x4);
    EXPECT_EQ(drive_configured(10), 1);
    EXPECT_EQ(drive_configured(11), 0);
    // SAS: word d / 16; a drive past the 8 words changes nothing.
    yeb.sas_controller = true;
    std::memset(yeb.configured_drive_map, 0, sizeof yeb.configured_drive_map);
    // Bit 0 of word 1 is drive 8 or 4 in other forms but drive 16 here, since a SAS word holds 16
    // drives.
    yeb.ld_config[2][98 + 2 * 1] = 0x1;  // drive 16
    add_logical_drive_maps(2, 16);
    // 500 / 16 is word 31, far past the 8 words of the map.
    add_logical_drive_maps(2, 500);
    EXPECT_EQ(yeb.configured_drive_map[1], 0x1);
    EXPECT_EQ(drive_configured(16), 1);
    // The helpers read these globals directly, so the flags and the identify bytes must not leak
    // into the next test.
    yeb.sas_controller = false;
    std::memset(yeb.identify, 0, sizeof yeb.identify);
}

TEST(YebHelpers, BoardIdsAndByteSwap) {
    EXPECT_EQ(byte_swap32(0x11223344u), 0x44332211u);
    // 0x403059CC is accepted although its halves are the other way round from 0x59CC4030.
    for (std::uint32_t b : {0x59CC4001u, 0x403059CCu, 0x10110046u, 0x4D2A3237u, 0x59CC409Du})
        EXPECT_EQ(controller_supported(b), 0) << std::hex << b;
    // Swapping the bytes inside one half is not accepted, and neither is 0 or an id missing from
    // the table.
    for (std::uint32_t b : {0u, 0x59CC4003u, 0x12345678u, 0xCC594001u}) EXPECT_EQ(controller_supported(b), -1);
}

// The same drive number means a different word and bit in each of the three forms. The test takes
// one map through each of them and adds the numbers that must not be looked up.
TEST(YebHelpers, DriveMapsByForm) {
    std::memset(yeb.identify, 0, sizeof yeb.identify);
    yeb.sas_controller = yeb.ciss_controller = false;
    std::uint16_t map[8] = {};
    // Small form: word d / 7, bit d mod 7; the flat map tests bit d of word 0.
    map[0] = 1 << 5;
    // Bit 2 of word 1 is drive 7 + 2 = 9 in the small form.
    map[1] = 1 << 2;
    EXPECT_EQ(drive_in_map(5, map), 1);
    EXPECT_EQ(drive_in_map(9, map), 1);
    EXPECT_EQ(drive_in_map(2, map), 0);
    // The flat map looks for drive 9 at bit 9 of word 0, so the bit that the word form accepts
    // does not count here.
    EXPECT_EQ(drive_in_flat_map(9, map), 0);
    map[0] = 1 << 9;
    EXPECT_EQ(drive_in_flat_map(9, map), 1);
    // Big form with 4 drives per bus: drive 9 is word 2 bit 1.
    yeb.identify[YEB_ID_FLAGS] = 0x80;
    yeb.identify[YEB_ID_DRIVES_PER_BUS] = 4;
    std::uint16_t big[8] = {};
    // With 4 drives per bus, 9 / 4 is word 2 with bit 1 left over.
    big[2] = 1 << 1;
    EXPECT_EQ(drive_in_map(9, big), 1);
    EXPECT_EQ(drive_map_word(9), 2);
    // Drives per bus 0 never divides: nothing is in any map.
    yeb.identify[YEB_ID_DRIVES_PER_BUS] = 0;
    // A count of 0 would be a division by zero in the big form, so the three helpers answer 0
    // before they compute a word.
    EXPECT_EQ(drive_in_map(9, big), 0);
    EXPECT_EQ(drive_present(9), 0);
    EXPECT_EQ(drive_map_word(9), 0);
    // SAS: word d / 16; a drive past the 8 words is in no map.
    yeb.sas_controller = true;
    std::uint16_t sas[8] = {};
    // 19 is 16 + 3: word 1, bit 3.
    sas[1] = 1 << 3;
    EXPECT_EQ(drive_in_map(19, sas), 1);
    // 128 / 16 would be word 8, one past the end; a negative drive is refused as well.
    EXPECT_EQ(drive_in_map(128, sas), 0);
    EXPECT_EQ(drive_in_map(-1, sas), 0);
    yeb.sas_controller = false;
    std::memset(yeb.identify, 0, sizeof yeb.identify);
}

// A drive is unconfigured when present but in no logical drive, and missing when it is neither.
// The working map belongs to this test, so yeb.unconf_phys_map points at a local array until the
// last lines.
TEST(YebHelpers, MissingAndUnconfiguredDrives) {
    std::memset(yeb.identify, 0, sizeof yeb.identify);
    yeb.sas_controller = yeb.ciss_controller = false;
    std::memset(yeb.configured_drive_map, 0, sizeof yeb.configured_drive_map);
    std::memset(yeb.missing_drive_map, 0, sizeof yeb.missing_drive_map);
    std::uint16_t working[8] = {};
    yeb.unconf_phys_map = working;
    // Drives 2 and 3 are present and only 3 is configured, so 2 is the one drive to be marked as
    // unconfigured.
    std::uint32_t present = 1u << 2 | 1u << 3;
    std::memcpy(yeb.identify + YEB_ID_SMALL_PRESENT_MAP, &present, 4);
    yeb.configured_drive_map[0] = 1 << 3;
    // The small form has 7 drives per bus whatever the identify answer's figure says.
    yeb.identify[YEB_ID_DRIVES_PER_BUS] = 0;
    for (int d = 0; d < 14; ++d) {
        mark_missing_drive(d);
        mark_unconfigured_drive(d);
    }
    EXPECT_EQ(yeb.unconf_phys_map[0], 1 << 2);
    // Of the first seven drives, 2 and 3 are present. The other five are missing, 0x7F without
    // 0x0C, or 0x73.
    EXPECT_EQ(yeb.missing_drive_map[0], 0x7F & ~(1 << 2 | 1 << 3));
    EXPECT_EQ(yeb.missing_drive_map[1], 0x7F);
    // Big form with drives per bus 0: no word can be named, nothing marked.
    std::memset(yeb.missing_drive_map, 0, sizeof yeb.missing_drive_map);
    yeb.identify[YEB_ID_FLAGS] = 0x80;
    // The loop marks the same 14 drives as before, so the empty map is due to the drive count of
    // 0.
    for (int d = 0; d < 14; ++d) mark_missing_drive(d);
    for (std::uint16_t w : yeb.missing_drive_map) EXPECT_EQ(w, 0);
    // Big form, 4 per bus: drive 9 (bus 2, bit 1) present, drives 6 and 2 configured.
    yeb.identify[YEB_ID_DRIVES_PER_BUS] = 4;
    yeb.identify[YEB_ID_BUSES] = 3;
    std::memset(yeb.identify + YEB_ID_BIG_PRESENT_MAP, 0, 16);
    // The present map of the big form has 2 bytes per bus, so bus 2 starts 4 bytes in. Bit 1 there
    // is drive 2 x 4 + 1 = 9.
    yeb.identify[YEB_ID_BIG_PRESENT_MAP + 4] = 1 << 1;
    std::memset(yeb.configured_drive_map, 0, sizeof yeb.configured_drive_map);
    std::memset(working, 0, sizeof working);
    // Word 1, bit 2 is drive 4 + 2 = 6. It is configured, yet the check that follows expects
    // any_configured_drive to overlook it because it reads just the first word.
    yeb.configured_drive_map[1] = 1 << 2;
    EXPECT_EQ(drive_configured(6), 1);
    EXPECT_EQ(drive_configured(2), 0);
    // Any configured drive looks at the first (3 x 4 + 15) / 16 = 1 word.
    EXPECT_EQ(any_configured_drive(), 0);
    yeb.configured_drive_map[0] = 1 << 2;
    EXPECT_EQ(drive_configured(2), 1);
    EXPECT_EQ(any_configured_drive(), 1);
    // Drive 9 is the one present drive of this part and is not configured, so exactly one bit
    // appears.
    for (int d = 0; d < 12; ++d) mark_unconfigured_drive(d);
    EXPECT_EQ(working[2], 1 << 1);
    // The pointer still names the local array and would dangle after the test.
    yeb.unconf_phys_map = nullptr;
    std::memset(yeb.identify, 0, sizeof yeb.identify);
}

// Builds one complete row and one whose partner is unknown, then asks the five lookups about both
// members, the half-known one and a key in no row.
TEST(YebHelpers, RedundantPairs) {
    std::memset(yeb.redundant_pair_table, 0, sizeof yeb.redundant_pair_table);
    yeb.redundant_pair_table[0][0] = 5;
    yeb.redundant_pair_table[0][3] = 3;
    yeb.redundant_pair_table[1][0] = 7;  // partner not known yet
    yeb.redundant_pair_count = 2;
    // For the pair 5 and 3 both keys give instance 3, the lower one, although 5 is the primary.
    // Key 7 has partner 0 and counts as its own instance, and so does 9, which has no row and
    // index -1.
    struct {
        int key, instance, partner, index, secondary;
    } cases[] = {{5, 3, 3, 0, 0}, {3, 3, 5, 0, 1}, {7, 7, 0, 1, 0}, {9, 9, 0, -1, 0}};
    for (auto &c : cases) {
        EXPECT_EQ(controller_instance_slot(c.key), c.instance) << c.key;
        EXPECT_EQ(partner_slot(c.key), c.partner) << c.key;
        EXPECT_EQ(pair_index(c.key), c.index) << c.key;
        EXPECT_EQ(controller_is_secondary(c.key), c.secondary) << c.key;
        // Primary is the opposite of secondary for the four keys, also for one that belongs to no
        // pair.
        EXPECT_EQ(controller_is_primary(c.key), !c.secondary) << c.key;
    }
    yeb.redundant_pair_count = 0;
}

// The table is searched by slot, logical drive and spare id together. Before the first entry is
// made, a search gives -1 and logs the three values.
TEST(YebHelpers, SpareStatus) {
    yeb.spare_status_count = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetSpareStatus(3, 1, 9), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("GetSpareStatus Error: slot 3 logic drive id 1 spare id 9 \n"), std::string::npos) << err;
    remember_spare_status(3, 1, 9, 2);
    // The same three values again replace the stored status and take no second row.
    remember_spare_status(3, 1, 9, 5);
    EXPECT_EQ(GetSpareStatus(3, 1, 9), 5);
    EXPECT_EQ(yeb.spare_status_count, 1);
    // One row is in use already, so these entries are more than the table can take. The count has
    // to stop at YEB_SPARE_ROWS.
    for (int i = 0; i < YEB_SPARE_ROWS + 2; ++i) remember_spare_status(4, 0, i, i);
    EXPECT_EQ(yeb.spare_status_count, YEB_SPARE_ROWS);
    // An entry close to the end of the table must still be found after the surplus ones were
    // offered.
    EXPECT_EQ(GetSpareStatus(4, 0, 126), 126);
    yeb.spare_status_count = 0;
}

// The 512-byte buffer has the time in its first 4 bytes and one byte per drive tray from offset 8.
// Outside the SAS form the trays start at 0x80, so drive 5 is 0x85 there and 5 in the SAS form.
TEST(YebHelpers, BlinkBuffers) {
    std::uint8_t b[512];
    struct {
        long value;
        yeb_blink_target target;
        bool sas;
        int drive;
        // A time of 0 or -1 is sent as 1; other values go out as given.
        std::int32_t time;
        int first, last;  // bytes set from offset 8
    } cases[] = {
        {0, YEB_BLINK_CONTROLLER, false, 0, 1, 0x80, 0xFF},
        {-1, YEB_BLINK_CONTROLLER, true, 0, 1, 0, 255},
        {20, YEB_BLINK_PHYSICAL, false, 5, 20, 0x85, 0x85},
        {7, YEB_BLINK_PHYSICAL, true, 5, 7, 5, 5},
    };
    for (auto &c : cases) {
        blink_buffer(b, c.value, c.target, c.sas, c.drive);
        std::int32_t time;
        std::memcpy(&time, b, 4);
        EXPECT_EQ(time, c.time);
        // Checks each of the 504 tray bytes, so one set outside the expected range is found as
        // well.
        for (int i = 0; i < 504; ++i) EXPECT_EQ(b[8 + i], (i >= c.first && i <= c.last) ? 1 : 0) << i;
    }
}

// An object with the blink-time items: key at 0, drive at 4, the
// logical drive's member and spare lists beside.
registry_object *blink_object(int key, int drive) {
    // Room for 56 numbers of 4 bytes, which is 224, followed by two lists of 256 bytes each.
    registry_object *o = create_obj(&agent_objects, next_object_key(),
                                    "/var/spool/varnel/storage/registry/yeb/blinktest", 1, 4 * 56 + 512, 56);
    for (int i = 0; i < 56; ++i) {
        // The callback needs the two lists by name; the other items can share a dummy name because
        // the tests pass them by index.
        const char *name = i == 7 ? "vnlDaLogDrvAvailSpares" : i == 9 ? "vnlDaLogDrvPhyDrvIDs" : "item";
        const bool raw = i == 7 || i == 9;
        // A number sits at 4 times its index. The spare list starts at 224 and the member list at
        // 480, behind the numbers.
        item_init(i, &o->items[i], name, raw ? 256 : 4, raw ? REG_RAW : REG_SIGNED, REG_RDWR, REG_ENABLED,
                  raw ? o->data + 224 + (i == 7 ? 0 : 256) : o->data + 4 * i, nullptr);
    }
    std::memcpy(o->data, &key, 4);
    std::memcpy(o->data + 4, &drive, 4);
    return o;
}

// Turns the last blink buffer that reached the model into text and clears it, so a second look
// shows "none" unless another command arrived in between.
std::string last_blink(int node, int index) {
    std::string out = "none";
    edit_controller(node, index, [&](sim::ArrayController &c) {
        // Without the 8 header bytes there is no complete buffer to read.
        if (c.last_blink.size() < 8) return;
        std::int32_t t;
        std::memcpy(&t, c.last_blink.data(), 4);
        out = "time " + std::to_string(t) + " drives";
        // Drive bytes start at offset 8, so the printed number is the tray's position: 133 for
        // drive 5 in the form that starts at 128.
        for (std::size_t i = 8; i < c.last_blink.size(); ++i)
            if (c.last_blink[i]) out += " " + std::to_string(i - 8);
        c.last_blink.clear();
    });
    return out;
}

// The callback has to work for an object of any controller, whichever one the collection used
// last. It finds the controller from the key in the object and the path code stored under that
// key.
TEST(YebBlink, CallbackSendsTheBufferToTheObjectsController) {
    scan_once();
    // The path code joins kind and index: plain 1 is yeb controller 1, 203 is index 3 plus 200 for
    // SAS, and -1 means that no controller is known for the key.
    yeb.controller_path_code[4] = 1;        // yeb controller 1
    yeb.controller_path_code[6] = 203;      // SAS controller 3
    yeb.controller_path_code[12] = -1;
    registry_object *o = blink_object(4, 5);
    std::int32_t v = 0;
    // Test accepts for a known controller; an unknown one is refused.
    EXPECT_EQ(blink_drive_trays(1, o, &o->items[55], &v), 0);
    // Key 12 has the path code -1, so even the test operation is refused.
    std::int32_t unknown = 12;
    std::memcpy(o->data, &unknown, 4);
    EXPECT_EQ(blink_drive_trays(1, o, &o->items[55], &v), -1);
    std::memcpy(o->data, &o->data[0], 0);
    std::int32_t key = 4;
    std::memcpy(o->data, &key, 4);
    // Physical drive 5 on the yeb controller: byte 0x85, time 1 for 0.
    EXPECT_EQ(blink_drive_trays(2, o, &o->items[55], &v), 0);
    EXPECT_EQ(last_blink(2, 1), "time 1 drives 133");
    // The time is sent as 1, but the item must hold the 0 that was asked for.
    std::int32_t stored;
    std::memcpy(&stored, registry_item_value(&o->items[55]), 4);
    EXPECT_EQ(stored, 0);
    // Logical drive item: the members 1 and 2 and the spare 6.
    std::uint8_t members[] = {1, 2}, spares[] = {6};
    std::memcpy(registry_item_value(&o->items[9]), members, 2);
    // The lists are raw items whose length tells how many entries count. It has to be set along
    // with the bytes.
    o->items[9].length = 2;
    std::memcpy(registry_item_value(&o->items[7]), spares, 1);
    o->items[7].length = 1;
    v = 30;
    // Item 14 belongs to the logical drive, so the members 1 and 2 and the spare 6 blink together,
    // each 128 higher in the buffer.
    EXPECT_EQ(blink_drive_trays(2, o, &o->items[14], &v), 0);
    EXPECT_EQ(last_blink(2, 1), "time 30 drives 129 130 134");
    std::memcpy(&stored, registry_item_value(&o->items[14]), 4);
    EXPECT_EQ(stored, 30);
    // SAS physical drive 5: byte 5 and the drive as the parameter and drive field.
    key = 6;
    std::memcpy(o->data, &key, 4);
    std::uint64_t mark = journal_end();
    v = 9;
    EXPECT_EQ(blink_drive_trays(2, o, &o->items[55], &v), 0);
    EXPECT_EQ(last_blink(4, 3), "time 9 drives 5");
    // Code 22 is 0x16, with direction 1 because data goes to the controller. Drive 5 appears as
    // parameter and as drive field.
    EXPECT_EQ(journal_after(mark), std::vector<std::string>{"hba4 zorvsas 3 code 22 unit 0 param 5 dir 1 len 512 drive 5"});
    // A failing command: its line and a refusal.
    edit_controller(4, 3, [](sim::ArrayController &c) { c.failing = {0x16}; });
    testing::internal::CaptureStderr();
    // A refused command must give -1 to the caller, so that the manager does not believe the trays
    // are blinking.
    EXPECT_EQ(blink_drive_trays(2, o, &o->items[21], &v), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("BLINK_DRIVE_TRAY Failed for controller num 3\n"), std::string::npos) << err;
    edit_controller(4, 3, [](sim::ArrayController &c) { c.failing.clear(); });
    // The SAS controller was used last. The callback has to put the kind flags back, or the
    // collection would send its next command in the wrong form.
    EXPECT_FALSE(yeb.sas_controller || yeb.ciss_controller);
    delete_obj(&agent_objects, o, 0);
}

// The pkginfo stand-in under the test root: a script that prints `line`.
void fake_pkginfo(const std::string &line) {
    // The agent looks for the tool below the test root, so nothing of the real system is run or
    // changed.
    std::string bin = vnl_test::root() + "/usr/bin";
    std::filesystem::create_directories(bin);
    FILE *f = std::fopen((bin + "/pkginfo").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The line is printed just for the arguments "-l mpio". Other calls print nothing and still
    // succeed, as the check must go by the text.
    std::fprintf(f, "#!/bin/sh\n[ \"$1 $2\" = \"-l mpio\" ] && echo '%s'\nexit 0\n", line.c_str());
    std::fclose(f);
    // The agent starts the file as a program, so it needs the execute bits.
    chmod((bin + "/pkginfo").c_str(), 0755);
}

TEST(YebHelpers, MultipathPackage) {
    fake_pkginfo("   NAME:  Varnel Multipath I/O Driver");
    EXPECT_EQ(check_multipath_package(), 1);
    // In this style the child process starts the test program anew up to the tested statement.
    // That suits a process in which a node server is already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake_pkginfo("   NAME:  Varnel Disk Driver");
    EXPECT_EXIT(check_multipath_package(), testing::ExitedWithCode(255),
                "Multipath I/O package required for redundancy support is not installed. Please do manual page on "
                "yeb to see the details.");
}

// The result is the worst entry of the table, but never below 2: entries of 0 and 1 stand for no
// known state and do not lower it.
TEST(YebHelpers, MiscConditionScan) {
    struct {
        std::vector<std::pair<int, int>> set;
        int result;
    } cases[] = {{{}, 2}, {{{5, 3}}, 3}, {{{5, 3}, {70, 4}}, 4}, {{{1, 4}, {9, 3}}, 4}, {{{2, 0}, {3, 1}}, 2}};
    for (auto &c : cases) {
        std::uint8_t table[YEB_SLOT_KEYS] = {};
        for (auto &p : c.set) table[p.first] = (std::uint8_t)p.second;
        EXPECT_EQ(misc_condition_of(table), c.result);
    }
}

// -99 is none of the expected values, so a missing object fails the comparison instead of passing
// as 0.
std::int32_t misc_item(int index) {
    registry_object *o = find_obj(&agent_objects, 0, "yeb/misc");
    std::int32_t v = -99;
    if (o) std::memcpy(&v, registry_item_value(&o->items[index]), 4);
    return v;
}

// Checks the object's first values, then which polling intervals a manager may set, and at last
// that an accepted one survives the next pass.
TEST(YebFrame, MiscObjectConditionAndPollSets) {
    machine();
    yeb_registry_dirs("/var/spool/varnel/storage/registry");
    // An interval of 0 is out of range and must be published as 1, the fourth value of the list
    // below.
    set_poll_interval(0);
    std::memset(yeb.controller_condition_table, 0, sizeof yeb.controller_condition_table);
    yeb.controller_condition_table[12] = 3;
    ASSERT_EQ(do_misc(), 0);
    registry_object *o = find_obj(&agent_objects, 0, "yeb/misc");
    ASSERT_NE(o, nullptr);
    const std::int32_t first[] = {1, 35, 3, 1, 3, 1, 27, 2};  // poll 0 is taken as 1
    for (int i = 0; i < 8; ++i) EXPECT_EQ(misc_item(i), first[i]) << i;
    struct {
        int item;
        std::int32_t value;
        int result;
    } sets[] = {{3, 0, -1}, {3, -5, -1}, {4, 60, -1}, {4, 0, -1}, {3, 60, 0}};
    // Operation 1 tests a value and 2 sets it. Both must come to the same verdict, or a set could
    // fail after its test has passed.
    for (auto &c : sets)
        for (long op : {1L, 2L}) {
            std::int32_t v = c.value;
            EXPECT_EQ(set_poll_frequency(op, o, &o->items[c.item], &v), c.result) << c.item << " " << c.value;
        }
    // Cancels whatever alarm the accepted set may have started, so that no signal reaches the
    // tests that follow.
    alarm(0);
    // Of the five values just 60 for item 3 was accepted; item 4 still holds 3.
    EXPECT_EQ(misc_item(3), 60);
    EXPECT_EQ(misc_item(4), 3);
    EXPECT_EQ(agent_poll_interval(), 60);
    yeb.controller_condition_table[70] = 4;
    ASSERT_EQ(do_misc(), 0);
    EXPECT_EQ(misc_item(2), 4);
    // The second pass raises the condition to 4 and must leave the interval the manager chose.
    EXPECT_EQ(misc_item(3), 60);
}

}  // namespace

// ---- the controller, accelerator and logical drive objects ----

std::string registry_file(const std::string &name) {
    return vnl_path("/var/spool/varnel/storage/registry/yeb/" + name);
}
// Looks the item up by name, so the tests don't depend on its position. A missing item is reported
// once and gives 0, and the test goes on.
std::int32_t item32(registry_object *o, const char *name) {
    int i = find_item(o, name);
    EXPECT_GE(i, 0) << name;
    std::int32_t v = 0;
    if (i >= 0) std::memcpy(&v, registry_item_value(&o->items[i]), 4);
    return v;
}
std::string item_text(registry_object *o, const char *name) {
    int i = find_item(o, name);
    if (i < 0) return "?";
    // A text as long as its item has no NUL of its own: the item's size bounds it, as for the manager.
    const char *v = reinterpret_cast<const char *>(registry_item_value(&o->items[i]));
    return std::string(v, strnlen(v, o->items[i].max_size));
}
registry_object *object_named(const std::string &sub) { return find_obj(&agent_objects, 0, sub.c_str()); }
// Counts the files of one trap number. The dot after the number keeps 303 from matching 3033. The
// tests compare counts before and after, since files of earlier tests stay.
int trap_files(int id) {
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator(registry_file("")))
        if (e.path().filename().string().rfind("trap" + std::to_string(id) + ".", 0) == 0) ++n;
    return n;
}
// Adds a patch without removing earlier ones. Tests patch the same offset several times in a row
// and rely on the newest being the one seen.
void edit_bytes(int node, int index, int code, std::size_t offset, std::vector<std::uint8_t> bytes, int unit = -1) {
    edit_controller(node, index, [&](sim::ArrayController &c) {
        sim::ArrayEdit e;
        e.code = code, e.unit = unit, e.offset = offset, e.bytes = bytes;
        c.edits.push_back(e);
    });
}
// Spelled out byte by byte, so the order in the answer does not depend on the machine that runs
// the test.
std::vector<std::uint8_t> le32_bytes(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// Controller 1 of the yeb node (slot 4, board 0x59CC4051), identified for a pass.
struct ObjectPass {
    // Pass 2 is chosen so that the objects are made and filled as in the running collection, and
    // the registry directories must exist before the first object is written.
    ObjectPass() {
        scan_once();
        yeb_registry_dirs("/var/spool/varnel/storage/registry");
        yeb.pass_count = 2;
    }
    // Refreshes the global replies from the model. After each edit a test has to call this first,
    // as the object functions work from those replies.
    void identify() {
        select(YEB_KIND_YEB, 1);
        ASSERT_EQ(init_controller(1, 0), 0);
    }
    // Undoes patches, drives and failing codes. The board id is not restored here, so tests that
    // change it put it back themselves.
    ~ObjectPass() {
        release_working_map();
        edit_controller(2, 1, [](sim::ArrayController &c) {
            c.edits.clear();
            c.logical_drives.clear();
            c.present.clear();
            c.failing.clear();
        });
    }
};

// Takes the controller object from its creation through unchanged, blinking and failed states. The
// tables compare items by name, the file sizes check the layout of the written records.
TEST(YebControllerObject, ValuesFileAndTraps) {
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) { c.present = {0, 1}; });
    // The sample time of 4 is at offset 0 and the command count of 6 at 16. The rate is 6 x 10 / 4
    // = 15.
    edit_bytes(2, 1, YEB_READ_PERFORMANCE, 0, le32_bytes(4));
    edit_bytes(2, 1, YEB_READ_PERFORMANCE, 16, le32_bytes(6));
    p.identify();
    // The performance functions read this buffer instead of asking the controller themselves, so
    // the test has to fill it first.
    ASSERT_EQ(array_command(yeb.descriptor, 1, YEB_READ_PERFORMANCE, yeb.perf_buffer, 2136, 0, 0x100, 0, 0, nullptr), 0);
    // Argument 1 makes the object, 0 updates one that exists.
    ASSERT_EQ(do_ctlr(1), 0);
    ASSERT_EQ(do_ctlr_perf(1), 0);
    registry_object *o = object_named("yeb/ctlr.4");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(std::filesystem::file_size(registry_file("ctlr.4")), 3448u);
    struct {
        const char *item;
        std::int32_t want;
    } rows[] = {{"vnlDaCntlrIndex", 4},         {"vnlDaCntlrModel", 13},        {"vnlDaCntlrStndIntr", 5},
                {"vnlDaCntlrSlot", 4},          {"vnlDaCntlrCondition", 2},     {"vnlDaCntlrPartnerSlot", -1},
                {"vnlDaCntlrCurrentRole", 2},   {"vnlDaCntlrBoardStatus", 2},   {"vnlDaCntlrDriveOwnership", 2},
                {"vnlDaCntlrRedundancyError", 1}, {"vnlDaCntlrRedundancyType", 2}, {"vnlDaCntlrRebuildPriority", 3},
                {"vnlDaCntlrExpandPriority", 2}, {"vnlDaCntlrAccessModuleStatus", 2},
                {"vnlDaCntlrDaughterBoardType", 2}, {"vnlDaCntlrNumberOfBuses", 2}, {"vnlDaCntlrBlinkTime", 0}};
    for (auto &r : rows) EXPECT_EQ(item32(o, r.item), r.want) << r.item;
    EXPECT_EQ(item_text(o, "vnlDaCntlrHwLocation"), "Slot 4");
    EXPECT_EQ(item_text(o, "vnlDaCntlrFWRev"), "1.50");
    EXPECT_EQ(item_text(o, "vnlDaCntlrProductRev"), "B");
    // The plain index is the path code of a yeb controller, and it is what the blink callback
    // later looks up by slot.
    EXPECT_EQ(yeb.controller_path_code[4], 1);
    EXPECT_STREQ(yeb.location_text[4], "Slot 4");
    ASSERT_NE(controller_list, nullptr);
    EXPECT_STREQ(controller_list->subpath, "yeb/ctlr.4");
    // The second entry of the handle is the controller index, the same layout that tape_command
    // expects.
    EXPECT_EQ(controller_list->command_handle[1], 1);

    registry_object *pf = object_named("yeb/ctlrpf.4.1");
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(std::filesystem::file_size(registry_file("ctlrpf.4.1")), 844u);
    EXPECT_EQ(item32(pf, "vnlDaCntlrPerfCommandCount"), 6 * 10 / 4);
    EXPECT_EQ(item32(pf, "vnlDaCntlrPerfInstance"), 1);

    // Unchanged: the file is not rewritten.
    struct stat before {};
    ASSERT_EQ(stat(registry_file("ctlr.4").c_str(), &before), 0);
    // The file is deleted on purpose: if the update finds nothing changed it writes nothing, and
    // the file stays away.
    ASSERT_EQ(std::filesystem::remove(registry_file("ctlr.4")), true);
    p.identify();
    ASSERT_EQ(do_ctlr(0), 0);
    EXPECT_FALSE(std::filesystem::exists(registry_file("ctlr.4")));

    // The drive tray of drive 1 blinking: duration minus elapsed; elapsed past it gives 0.
    std::vector<std::uint8_t> on(1, 1);
    // Drive 1's tray byte: 8 header bytes, then 128 for the first tray outside the SAS form, then
    // 1.
    edit_bytes(2, 1, YEB_SENSE_BLINKING_DRIVE_TRAY, 8 + 1 + 128, on);
    // With 60 seconds asked and 20 gone, 40 are left; 10 asked and 30 gone gives 0 and not -20. A
    // lit tray with both figures 0 is reported as -2.
    for (auto [duration, elapsed, want] : {std::tuple{60u, 20u, 40}, {0u, 0u, -2}, {10u, 30u, 0}}) {
        edit_bytes(2, 1, YEB_SENSE_BLINKING_DRIVE_TRAY, 0, le32_bytes(duration));
        edit_bytes(2, 1, YEB_SENSE_BLINKING_DRIVE_TRAY, 4, le32_bytes(elapsed));
        p.identify();
        ASSERT_EQ(do_ctlr(0), 0);
        EXPECT_EQ(item32(o, "vnlDaCntlrBlinkTime"), want) << duration << " " << elapsed;
    }
    // The blink read failing: logged, the cleared buffer gives 0.
    edit_controller(2, 1, [](sim::ArrayController &c) { c.failing = {YEB_SENSE_BLINKING_DRIVE_TRAY}; });
    testing::internal::CaptureStderr();
    // The failure is logged, but it is no reason to give up the controller: do_ctlr still returns
    // 0.
    p.identify();
    ASSERT_EQ(do_ctlr(0), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SENSE_BLINKING_DRIVE_TRAY Failed for drive 1, lc"),
              std::string::npos);
    EXPECT_EQ(item32(o, "vnlDaCntlrBlinkTime"), 0);
    edit_controller(2, 1, [](sim::ArrayController &c) { c.failing.clear(); });

    // A logical drive failed (condition 4) makes the controller 4.
    yeb.logical_drive_map = 1;
    yeb.identify[0] = 1;
    // Drive conditions are taken from the global table, so setting one entry is enough to act out
    // a failed logical drive. The map and the count must name the drive as well, or it would not
    // be looked at.
    yeb.ld_condition[4][0] = 4;
    yeb.redundancy_error = -1;
    ASSERT_EQ(do_ctlr(0), 0);
    EXPECT_EQ(item32(o, "vnlDaCntlrCondition"), 4);
    // The result also goes into the table by slot key, from which the condition of the whole
    // subsystem is worked out.
    EXPECT_EQ(yeb.controller_condition_table[4], 4);
    yeb.ld_condition[4][0] = 0;

    // Performance with no sample time: 0.
    edit_bytes(2, 1, YEB_READ_PERFORMANCE, 0, le32_bytes(0));
    std::memset(yeb.perf_buffer, 0, 4);
    // A sample time of 0 would be a divisor of 0, so the rate becomes 0.
    ASSERT_EQ(do_ctlr_perf(0), 0);
    EXPECT_EQ(item32(pf, "vnlDaCntlrPerfCommandCount"), 0);
}

TEST(YebControllerObject, ModelAndStatusTables) {
    // Some boards share an id and differ by revision: 0x403059CC is model 11 with revision C and 6
    // with B. An unknown id gives 1.
    struct {
        std::uint32_t board;
        char revision;
        int model;
    } models[] = {{0x59CC4032, 'B', 10}, {0x403059CC, 'C', 11}, {0x403059CC, 'B', 6}, {0x59CC4030, 'C', 11},
                  {0x59CCAE10, 0, 7},    {0x59CC4001, 0, 2},    {0x4D2A3237, 0, 35},  {0x12345678, 0, 1}};
    for (auto &m : models) EXPECT_EQ(controller_model(m.board, m.revision), m.model) << std::hex << m.board;
    std::uint8_t cfg[512] = {};
    // For this board the interface is fixed, so the cleared configuration does not matter.
    EXPECT_EQ(controller_standard_interface(0x59CC4032, cfg), 5);
    // For the others the word at offset 4 decides: 0, 1 and 2 give 2, 3 and 4, and anything else
    // gives 1.
    for (auto [word, want] : {std::pair{0, 2}, {1, 3}, {2, 4}, {7, 1}}) {
        cfg[4] = (std::uint8_t)word;
        EXPECT_EQ(controller_standard_interface(0x59CC4001, cfg), want);
        EXPECT_EQ(controller_standard_interface(0x12345678, cfg), want);
    }
}

// Runs a sequence of redundancy codes through one object. What a code means depends on the state
// before it, so the rows have to stay in this order.
TEST(YebControllerObject, RedundancyErrorTrapOnce) {
    ObjectPass p;
    p.identify();
    // An earlier test may have made the object already, and it must not be made twice.
    if (!object_named("yeb/ctlr.4")) ASSERT_EQ(do_ctlr(1), 0);
    registry_object *o = object_named("yeb/ctlr.4");
    ASSERT_NE(o, nullptr);
    const int before = trap_files(3033);
    // Error 1: 3, board status stays 2.
    p.identify();
    yeb.redundancy_error = 1;
    ASSERT_EQ(do_ctlr(0), 0);
    EXPECT_EQ(item32(o, "vnlDaCntlrRedundancyError"), 3);
    EXPECT_EQ(trap_files(3033), before);
    // Error 3 after an error other than 2: cable problem, one trap.
    struct {
        int code, error, status, condition;
    } rows[] = {{3, 5, 4, 4}, {3, 5, 4, 4}, {0, 2, 2, 2}, {3, 2, 2, 2}, {4, 6, 2, 2}, {8, 10, 2, 2}, {9, 1, 2, 2}};
    // The expected number of traps is worked out from the rows: one for each change of the board
    // status, which starts at 2.
    int traps = 0, last = 2;
    for (auto &r : rows) {
        p.identify();
        yeb.redundancy_error = r.code;
        // The published error is the code plus 2, and 9 gives 1. Code 3 is the exception: it is a
        // cable problem with status 4 when it follows code 1 or itself, but 2 when it follows code
        // 0.
        ASSERT_EQ(do_ctlr(0), 0);
        EXPECT_EQ(item32(o, "vnlDaCntlrRedundancyError"), r.error) << r.code;
        EXPECT_EQ(item32(o, "vnlDaCntlrBoardStatus"), r.status) << r.code;
        EXPECT_EQ(item32(o, "vnlDaCntlrBoardCondition"), r.condition) << r.code;
        if (r.status != last) ++traps;
        last = r.status;
    }
    EXPECT_EQ(trap_files(3033), before + traps);
    // Guards the table itself: the status goes from 2 to 4 and back once, and the repeated row
    // must add nothing.
    EXPECT_EQ(traps, 2);
}

// The accelerator object is made in steps 1 and 2 and filled and written in step 3. The test then
// patches the posted write status and follows status, batteries and memory.
TEST(YebAccelerator, StatusBatteryAndTraps) {
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.present = {0};
        c.logical_drives.assign(1, {});
        c.logical_drives[0].drives = {0};
    });
    p.identify();
    if (!object_named("yeb/ctlr.4")) ASSERT_EQ(do_ctlr(1), 0);
    ASSERT_EQ(do_accel(1), 0);
    ASSERT_EQ(do_accel(2), 0);
    registry_object *o = object_named("yeb/accel.4");
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(std::filesystem::exists(registry_file("accel.4")));
    // Counts of the three trap numbers before anything is sent: status 3038, bad data 3039,
    // battery 3040.
    const int t38 = trap_files(3038), t39 = trap_files(3039), t40 = trap_files(3040);
    // Status bits clear and byte 8 = 1: disabled, one 3038; no batteries: 6 and no 3040.
    edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 8, {1});
    p.identify();
    ASSERT_EQ(do_accel(3), 0);
    EXPECT_EQ(std::filesystem::file_size(registry_file("accel.4")), 1684u);
    EXPECT_EQ(item32(o, "vnlDaAccelStatus"), 2);
    EXPECT_EQ(item32(o, "vnlDaAccelBattery"), 6);
    EXPECT_EQ(item32(o, "vnlDaAccelCondition"), 1);
    // The cache split is not part of the older layout, so it is -1 here. The end of the test turns
    // it on.
    EXPECT_EQ(item32(o, "vnlDaAccelReadCachePercent"), -1);
    EXPECT_EQ(trap_files(3038), t38 + 1);
    EXPECT_EQ(trap_files(3040), t40);
    // Enabled with 4 batteries, all charged: a battery table.
    edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 32, le32_bytes(1 | 2));
    // Four batteries at offset 40 and the charged mask 0xF at 42, one bit each.
    edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 40, {4, 0, 0xF, 0});
    // One failed battery gives 5, two give 4. With none failed but just two of four charged, the
    // state is 3. The condition follows: 2 for good, 3 for degraded, 4 for failed.
    struct {
        std::uint8_t failed, charged;
        int battery, condition;
    } rows[] = {{0x0, 0xF, 2, 2}, {0x1, 0xF, 5, 3}, {0x3, 0xF, 4, 4}, {0x0, 0x3, 3, 3}, {0x0, 0xF, 2, 2}};
    // Starts at 6, the state without batteries published above, so the first row already counts as
    // a change.
    int sent = 0, last = 6;
    for (auto &r : rows) {
        edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 208, {r.failed, 0});
        edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 42, {r.charged, 0});
        p.identify();
        ASSERT_EQ(do_accel(3), 0);
        EXPECT_EQ(item32(o, "vnlDaAccelStatus"), 3);  // bit 0 before bit 1
        EXPECT_EQ(item32(o, "vnlDaAccelBattery"), r.battery) << int(r.failed) << " " << int(r.charged);
        EXPECT_EQ(item32(o, "vnlDaAccelCondition"), r.condition);
        // The condition is also stored by slot key, apart from the published item.
        EXPECT_EQ(yeb.accel_condition[4], r.condition);
        if (r.battery != last) ++sent;
        last = r.battery;
    }
    EXPECT_EQ(trap_files(3040), t40 + sent);
    // Bad data set, then cleared: two 3039.
    for (std::uint32_t bits : {1u | 8u, 1u}) {
        edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 32, le32_bytes(bits));
        p.identify();
        ASSERT_EQ(do_accel(3), 0);
    }
    EXPECT_EQ(trap_files(3039), t39 + 2);
    // Memory: unit 10 multiplies by 1024; the newer layout's total wins.
    edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 4, {2, 0, 3, 0});
    edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 38, {5, 0});
    edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 217, {10});
    p.identify();
    ASSERT_EQ(do_accel(3), 0);
    // The figures 2, 3 and 5 are in units that byte 217 gives: with unit 10 they become 2048, 3072
    // and 5120.
    EXPECT_EQ(item32(o, "vnlDaAccelMemory"), 3 * 1024);
    EXPECT_EQ(item32(o, "vnlDaAccelReadMemory"), 2 * 1024);
    EXPECT_EQ(item32(o, "vnlDaAccelTotalMemory"), 5 * 1024);
    // From offset 222: the total of 7 in two bytes, then 25 and 75 percent for reading and
    // writing.
    edit_bytes(2, 1, YEB_RETURN_POSTED_WRITE_STATUS, 222, {7, 0, 25, 75});
    p.identify();
    ASSERT_EQ(do_accel(3), 0);
    EXPECT_EQ(item32(o, "vnlDaAccelTotalMemory"), 7 * 1024);
    EXPECT_EQ(item32(o, "vnlDaAccelReadCachePercent"), 25);
    EXPECT_EQ(item32(o, "vnlDaAccelWriteCachePercent"), 75);
}

// Of four logical drives the second and third have status 2, not configured, and must get no
// object. The first has two spares and fault tolerance, the last has neither, so both forms of the
// lists are covered.
TEST(YebLogicalDrives, ObjectsStatusTrapAndValues) {
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.present = {0, 1, 2, 5};
        c.logical_drives.assign(4, {});
        c.logical_drives[0].drives = {0, 1};
        c.logical_drives[0].spares = {2, 5};
        c.logical_drives[0].rebuild_base = 1000;
        c.logical_drives[0].blocks = 4096;
        c.logical_drives[1].status = 2;
        c.logical_drives[2].status = 2;
        c.logical_drives[3].drives = {0};
    });
    // Patched for unit 0 alone, so the fourth logical drive keeps its own fault tolerance.
    edit_bytes(2, 1, YEB_SENSE_CONFIGURATION, 12, {3, 0}, 0);  // fault tolerance code 3
    p.identify();
    if (!object_named("yeb/ctlr.4")) ASSERT_EQ(do_ctlr(1), 0);
    ASSERT_EQ(do_log_drives(1), 0);
    ASSERT_EQ(do_log_drives(2), 0);
    // Objects number logical drives from 1: log.4.1 is index 0 and log.4.4 is index 3.
    registry_object *a = object_named("yeb/log.4.1"), *b = object_named("yeb/log.4.4");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(object_named("yeb/log.4.2"), nullptr);
    ASSERT_NE(object_named("yeb/logpf.4.1.1"), nullptr);
    // Steps 1 and 2 make the objects, and the files appear with step 3.
    EXPECT_FALSE(std::filesystem::exists(registry_file("log.4.1")));
    const int traps = trap_files(3034);
    p.identify();
    ASSERT_EQ(do_log_drives(3), 0);
    EXPECT_EQ(std::filesystem::file_size(registry_file("log.4.1")), 2692u);
    EXPECT_EQ(std::filesystem::file_size(registry_file("logpf.4.1.1")), 1348u);
    // The first status of a drive is taken as it is and sends no trap.
    EXPECT_EQ(trap_files(3034), traps);
    EXPECT_EQ(item32(a, "vnlDaLogDrvFaultTol"), 5);
    EXPECT_EQ(item32(a, "vnlDaLogDrvStatus"), 2);
    EXPECT_EQ(item32(a, "vnlDaLogDrvCondition"), 2);
    EXPECT_EQ(item32(a, "vnlDaLogDrvPercentRebuild"), -1);
    EXPECT_EQ(item32(a, "vnlDaLogDrvHasAccel"), 3);
    EXPECT_EQ(item32(a, "vnlDaLogDrvAutoRel"), 0);
    // The spares are published as a list of drive numbers, one byte each, so the length is the
    // number of spares.
    const registry_item &spares = a->items[find_item(a, "vnlDaLogDrvAvailSpares")];
    ASSERT_EQ(spares.length, 2);
    EXPECT_EQ(registry_item_value(&a->items[find_item(a, "vnlDaLogDrvAvailSpares")])[0], 2);
    EXPECT_EQ(registry_item_value(&a->items[find_item(a, "vnlDaLogDrvAvailSpares")])[1], 5);
    EXPECT_EQ(a->items[find_item(a, "vnlDaLogDrvPhyDrvIDs")].length, 2);
    // No fault tolerance: no spares listed.
    EXPECT_EQ(item32(b, "vnlDaLogDrvFaultTol"), 2);
    EXPECT_EQ(b->items[find_item(b, "vnlDaLogDrvAvailSpares")].length, 0);

    // Nothing changed: the file is not rewritten.
    std::filesystem::remove(registry_file("log.4.1"));
    p.identify();
    ASSERT_EQ(do_log_drives(3), 0);
    EXPECT_FALSE(std::filesystem::exists(registry_file("log.4.1")));

    // OK to Failed: one 3034 (840 bytes), condition 4; none the next pass.
    edit_controller(2, 1, [](sim::ArrayController &c) { c.logical_drives[0].status = 1; });
    p.identify();
    ASSERT_EQ(do_log_drives(3), 0);
    // The trap belongs to the change from OK to failed, so the second pass with the same status
    // must not add one.
    EXPECT_EQ(trap_files(3034), traps + 1);
    EXPECT_EQ(item32(a, "vnlDaLogDrvStatus"), 3);
    EXPECT_EQ(item32(a, "vnlDaLogDrvCondition"), 4);
    EXPECT_EQ(yeb.ld_condition[4][0], 4);
    p.identify();
    ASSERT_EQ(do_log_drives(3), 0);
    EXPECT_EQ(trap_files(3034), traps + 1);

    // Status table: code, status, condition; rebuilding percentages.
    struct {
        int code;
        std::uint32_t left;
        std::uint32_t base;
        int status, condition;
        std::int32_t percent;
    } rows[] = {{13, 0, 1000, 1, 1, -1},     {5, 250, 1000, 7, 3, 75},  {5, 250, 0, 7, 3, -1},
                {5, 2000, 1000, 7, 3, 0},    {10, 1024, 4096, 12, 3, 75}, {8, 0, 1000, 10, 3, -1}, {9, 0, 1000, 11, 4, -1},
                {0, 0, 1000, 2, 2, -1}};
    for (auto &r : rows) {
        edit_controller(2, 1, [&](sim::ArrayController &c) {
            c.logical_drives[0].status = r.code;
            c.logical_drives[0].rebuild_base = r.base;
        });
        // The blocks left are at offset 421 of the status answer, patched for logical drive 0.
        edit_bytes(2, 1, YEB_SENSE_LOGICAL_DRIVE_STATUS, 421, le32_bytes(r.left), 0);
        p.identify();
        ASSERT_EQ(do_log_drives(3), 0);
        EXPECT_EQ(item32(a, "vnlDaLogDrvStatus"), r.status) << r.code;
        EXPECT_EQ(item32(a, "vnlDaLogDrvCondition"), r.condition) << r.code;
        EXPECT_EQ(item32(a, "vnlDaLogDrvPercentRebuild"), r.percent) << r.code << " " << r.base;
    }

    // Rates: count x 10 / T, TotalIO their sum; 0 while T is 0.
    registry_object *pf = object_named("yeb/logpf.4.1.1");
    // With T = 20, 6 writes give 6 x 10 / 20 = 3 and 4 reads give 2, together 5.
    edit_bytes(2, 1, YEB_READ_PERFORMANCE, 0, le32_bytes(20));
    edit_bytes(2, 1, YEB_READ_PERFORMANCE, 88, le32_bytes(6));
    edit_bytes(2, 1, YEB_READ_PERFORMANCE, 92, le32_bytes(4));
    ASSERT_EQ(array_command(yeb.descriptor, 1, YEB_READ_PERFORMANCE, yeb.perf_buffer, 2136, 0, 0x100, 0, 0, nullptr), 0);
    ASSERT_EQ(do_log_drive_perf(3, 0, 1), 0);
    EXPECT_EQ(item32(pf, "vnlDaLogDrvPerfWrites"), 3);
    EXPECT_EQ(item32(pf, "vnlDaLogDrvPerfReads"), 2);
    EXPECT_EQ(item32(pf, "vnlDaLogDrvPerfTotalIO"), 5);
    std::memset(yeb.perf_buffer, 0, 4);
    ASSERT_EQ(do_log_drive_perf(3, 0, 1), 0);
    EXPECT_EQ(item32(pf, "vnlDaLogDrvPerfTotalIO"), 0);

    // A trap object that cannot be made: the line, the object not written,
    // the status kept for the next pass.
    edit_controller(2, 1, [](sim::ArrayController &c) { c.logical_drives[0].status = 1; });
    // No directory of that name exists, so the trap's file cannot be created.
    yeb.yeb_registry_dir = std::string(120, 'x');
    p.identify();
    testing::internal::CaptureStdout();
    registry_object *keep = a;
    std::uint8_t blink[512] = {}, id_ld[512] = {};
    EXPECT_NE(do_log_drive(3, 0, 1, blink, id_ld), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("can't create trap obj  path=" + std::string(120, 'x') + "/trap3034."), std::string::npos)
        << out;
    // The item already shows the failure, but the remembered status is still the old one. The next
    // pass therefore sees a change again and can send the trap it owes.
    EXPECT_EQ(yeb.last_ld_status[4][0], 2);
    EXPECT_EQ(item32(keep, "vnlDaLogDrvStatus"), 3);
    // The directory is a global, and the tests after this one write their files there.
    yeb_registry_dirs("/var/spool/varnel/storage/registry");
}

// Makes the objects of both members and updates them in a second pass. The partner is known just
// after both have been identified, so roles are checked only then.
TEST(YebControllerObject, RedundantPairRolesAndStandbyAccelerator) {
    ObjectPass p;
    for (int i : {1, 5})
        edit_controller(2, i, [i](sim::ArrayController &a) {
            a.redundant = true, a.active = i == 1, a.members[0] = 4, a.members[1] = 40;
            a.redundancy_type = 3;
            a.present = {0};
            a.logical_drives.assign(1, {});
            a.logical_drives[0].drives = {0};
        });
    // Identifies one member and leaves it as the current controller, so the object calls that
    // follow belong to it.
    auto turn = [](int index) {
        select(YEB_KIND_YEB, index);
        ASSERT_EQ(init_controller(index, 0), 0);
    };
    // Rows left by earlier tests could already name slot 4 or 40.
    yeb.redundant_pair_count = 0;
    std::memset(yeb.redundant_pair_table, 0, sizeof yeb.redundant_pair_table);
    turn(1);
    ASSERT_EQ(do_ctlr(1), 0);
    ASSERT_EQ(do_accel(1), 0);
    ASSERT_EQ(do_accel(2), 0);
    turn(5);
    ASSERT_EQ(do_ctlr(1), 0);
    ASSERT_EQ(do_accel(2), 0);
    // The next pass: the pair row complete from the first member's turn on.
    yeb.redundant_pair_count = 0;
    // The count starts again with each pass while the rows keep their contents, which is how the
    // first member can know its partner now.
    turn(1);
    ASSERT_EQ(do_ctlr(0), 0);
    turn(5);
    ASSERT_EQ(do_ctlr(0), 0);
    registry_object *a = object_named("yeb/ctlr.4"), *b = object_named("yeb/ctlr.40");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Role 3 is the active member and 4 the standby. The drives belong to the active one, so the
    // ownership items are 2 and 3.
    EXPECT_EQ(item32(a, "vnlDaCntlrCurrentRole"), 3);
    EXPECT_EQ(item32(b, "vnlDaCntlrCurrentRole"), 4);
    EXPECT_EQ(item32(a, "vnlDaCntlrPartnerSlot"), 40);
    EXPECT_EQ(item32(b, "vnlDaCntlrPartnerSlot"), 4);
    EXPECT_EQ(item32(a, "vnlDaCntlrDriveOwnership"), 2);
    EXPECT_EQ(item32(b, "vnlDaCntlrDriveOwnership"), 3);
    EXPECT_EQ(item32(a, "vnlDaCntlrRedundancyType"), 1);
    // The standby member's accelerator file is removed every pass.
    yeb.redundant_pair_count = 0;
    turn(1);
    turn(5);
    // The standby has no accelerator of its own to show, so its file must be gone while the active
    // member's stays.
    ASSERT_EQ(do_accel(3), 0);
    EXPECT_FALSE(std::filesystem::exists(registry_file("accel.40")));
    turn(1);
    ASSERT_EQ(do_accel(3), 0);
    EXPECT_TRUE(std::filesystem::exists(registry_file("accel.4")));
    for (int i : {1, 5})
        edit_controller(2, i, [](sim::ArrayController &c) { c.redundant = false; });
    yeb.redundant_pair_count = 0;
    std::memset(yeb.redundant_pair_table, 0, sizeof yeb.redundant_pair_table);
}

namespace {

// The path from a tape node to its SDI device: the node gives the device number, a temporary node
// is made for that number and opened, and the descriptor is kept. The counters in the fake nodes
// show each step.
TEST(YebControllerObject, TapeNodeMakesTheSdiDevice) {
    ObjectPass p;
    p.identify();
    // Taken from the identified controller and put back after the call, because the board used
    // here differs from the one in the model.
    const std::uint32_t board = yeb.board_id;
    yeb.board_id = 0x59CC4040;
    // The identify bytes are written straight into the globals, so no further identification may
    // run before open_tape_nodes.
    yeb.identify[YEB_ID_BUSES] = 2;
    yeb.drives_per_bus = 7;
    // Bus 0 names target 1 (no node), bus 1 targets 1 (no node) and 3.
    yeb.identify[86] = 0x02, yeb.identify[87] = 0;
    // 0x0A has bits 1 and 3 set. On bus index 1 target 1 has no node and target 3 does, as
    // c0b2t3l0.
    yeb.identify[88] = 0x0A, yeb.identify[89] = 0;
    const int fd_before = sdi_device_fd;
    // The /tmp/scsi* entries already there (other programs' files) are not ours.
    const auto scsi_entries = [] {
        std::vector<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(vnl_path("/tmp")))
            if (e.path().filename().string().rfind("scsi", 0) == 0) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> scsi_before = scsi_entries();
    open_tape_nodes();
    yeb.board_id = board;
    // One of the three named targets has a node, so one question and one open are expected.
    EXPECT_EQ(tape_nodes.getdev, 1);
    EXPECT_EQ(tape_nodes.device_opens, 1);
    ASSERT_GE(sdi_device_fd, 0);
    EXPECT_NE(sdi_device_fd, fd_before);
    std::uint32_t n = 0;
    // The command goes through the kept descriptor, and the count in the next line proves that it
    // reached the SDI device.
    EXPECT_EQ(devio_ioctl(sdi_device_fd, B_EDT_CNT, &n), 0);
    EXPECT_EQ(tape_nodes.device_ioctls, 1);
    // The temporary node is gone.
    EXPECT_EQ(scsi_entries(), scsi_before);
    // Other boards open nothing.
    open_tape_nodes();
    EXPECT_EQ(tape_nodes.getdev, 1);
    // An id past the drives per bus (bus 0, target 9) still has its node opened.
    yeb.board_id = 0x59CC4040;
    yeb.identify[YEB_ID_BUSES] = 1;
    // The high byte of the word holds targets 8 to 15, so 0x02 is target 9. Its node is c0b1t9l0.
    yeb.identify[86] = 0x00, yeb.identify[87] = 0x02;
    open_tape_nodes();
    yeb.board_id = board;
    EXPECT_EQ(tape_nodes.getdev, 2);
    EXPECT_EQ(tape_nodes.device_opens, 2);
}

// First the rule for the flag alone, then its effect. A controller turns to condition 4 just when
// a tape is present, the flag is set and its index is 0.
TEST(YebControllerObject, EmptyReplyFlagAndTheControllerCondition) {
    empty_reply_flag = false;
    std::uint8_t answer[512] = {};
    struct {
        std::uint8_t first;
        std::uint32_t length;
        bool want;
    } rows[] = {{0, 512, true}, {7, 256, true}, {7, 512, false}, {0, 1024, false}, {0, 512, true}, {1, 512, false}};
    // Replies of 512 bytes alone move the flag: a first byte of 0 sets it, another clears it. The
    // rows with 256 and 1024 keep the value of the row before, so the order matters.
    for (auto &r : rows) {
        answer[0] = r.first;
        note_sdi_reply(answer, r.length);
        EXPECT_EQ(empty_reply_flag, r.want) << int(r.first) << " " << r.length;
    }

    // Controller index 0 (the CISS node's, slot key 67) with a tape present and the flag set: 4.
    scan_once();
    yeb_registry_dirs("/var/spool/varnel/storage/registry");
    yeb.pass_count = 2;
    // The controller in slot 3 has the key 67, which gives the object name used below.
    select(YEB_KIND_CISS, 0);
    ASSERT_EQ(init_controller(0, 0), 0);
    if (!object_named("yeb/ctlr.67")) {
        ASSERT_EQ(do_ctlr(1), 0);
    }
    registry_object *o = object_named("yeb/ctlr.67");
    ASSERT_NE(o, nullptr);
    // A tape may have been found by an earlier test; the value is put back at the end.
    const bool tape = yeb.tape_present;
    for (auto [present, flag, want] : {std::tuple{true, true, 4}, {true, false, 2}, {false, true, 2}}) {
        yeb.tape_present = present;
        empty_reply_flag = flag;
        ASSERT_EQ(do_ctlr(0), 0);
        EXPECT_EQ(item32(o, "vnlDaCntlrCondition"), want) << present << flag;
    }
    // This part runs without ObjectPass, so the map is given back by hand before the next one
    // begins.
    release_working_map();
    // Another controller index is not raised.
    ObjectPass p;
    p.identify();
    if (!object_named("yeb/ctlr.4")) {
        ASSERT_EQ(do_ctlr(1), 0);
    }
    yeb.tape_present = true;
    empty_reply_flag = true;
    ASSERT_EQ(do_ctlr(0), 0);
    // The same tape and flag as in the case above, but controller index 1, so the condition stays
    // 2.
    EXPECT_EQ(item32(object_named("yeb/ctlr.4"), "vnlDaCntlrCondition"), 2);
    yeb.tape_present = tape;
    empty_reply_flag = false;
}

}  // namespace

namespace {

// Covers the arithmetic of drive values. The test results fit current x 100 / base, cut down to
// tens and at most 100: 70 of 75 is 93 and gives 90. Without the 0x2000 bit, or with a current
// value of 0, there is no figure, shown as 0xFFFFFFFF.
TEST(YebPhysicalDrives, FunctionalTestsAndSizes) {
    struct {
        std::uint16_t control, current, base;
        std::uint32_t want;
    } tests[] = {{0x2000, 70, 60, 100},  {0x2000, 79, 90, 80},  {0x2000, 0, 60, 0xFFFFFFFF}, {0x2000, 50, 0, 100},
                 {0x2000, 80, 60, 100},  {0x2000, 80, 90, 80},  {0x2000, 80, 80, 100},       {0x0000, 70, 60, 0xFFFFFFFF},
                 {0x3000, 60, 60, 100},  {0x2000, 70, 75, 90}};
    for (auto &t : tests)
        EXPECT_EQ(functional_test_percent(t.control, t.current, t.base), t.want)
            << t.control << " " << t.current << " " << t.base;
    // READ CAPACITY: big-endian last block and block length; 64-bit products.
    struct {
        // The answer names the last block, so the count is one more: 0x1000000 blocks of 512 bytes
        // are 8192 MB. For 0xFFFFFFFF that step would wrap to 0 in 32 bits.
        std::uint32_t last, length, want;
    } probes[] = {{0x00FFFFFF, 512, 8192}, {0x7FFFFFFF, 512, 1048576}, {0xFFFFFFFF, 4096, 16777216}, {0, 512, 0}};
    for (auto &p : probes) {
        std::uint8_t answer[8];
        // The helper numbers are turned round so that the bytes lie in memory as a SCSI device
        // sends them.
        const std::uint32_t a = byte_swap32(p.last), b = byte_swap32(p.length);
        std::memcpy(answer, &a, 4);
        std::memcpy(answer + 4, &b, 4);
        EXPECT_EQ(probe_size_mb(answer), p.want) << std::hex << p.last;
    }
    std::uint8_t id[1536] = {};
    for (auto [blocks, size, want] : {std::tuple{0x1000000u, 512, 8192u}, {0x10000000u, 512, 131072u},
                                      {0xFFFFFFFFu, 4096, 16777215u}}) {
        // The identity holds a block count and not a last block, so nothing is added: 0xFFFFFFFF
        // blocks of 4096 bytes fall one block short of 16777216 MB and give 16777215.
        std::memcpy(id + 4, &blocks, 4);
        id[2] = std::uint8_t(size), id[3] = std::uint8_t(size >> 8);
        EXPECT_EQ(identity_size_mb(id), want) << blocks;
    }
}

std::string description(const std::vector<std::uint8_t> &entry, std::uint32_t *code) {
    // Laid out like the object's data: 13 numbers, a text of 256 bytes, then the code.
    unsigned char data[316] = {};
    // The code starts at 0x63, a value none of the descriptions use, so an untouched field can be
    // told from a written one.
    std::memcpy(data + 13 * 4 + 256, "\x63\0\0\0", 4);
    error_entry_description(data, entry.data());
    std::memcpy(code, data + 13 * 4 + 256, 4);
    return reinterpret_cast<const char *>(data + 13 * 4);
}

TEST(YebErrorLog, DescriptionsBySenseAndCamStatus) {
    // Type 1 goes by the sense code. Type 2 goes by the CAM status, and for 0x04 and 0x84 on to
    // the sense code; statuses without a text of their own are printed in hex.
    struct {
        std::uint8_t type, cam, sense;
        const char *text;
        std::uint32_t code;
    } rows[] = {
        {1, 0, 0x21, "Varnel EISA Configuration Utility or OS upgrade required", 5},
        {1, 0, 0x07, "SCSI Error, Sense Code =0x7", 12},
        {1, 0, 0x00, "SCSI Error, Sense Code =0x0", 12},
        {1, 0, 0x63, "SCSI Error, Sense Code =0x63", 12},
        {1, 0, 0x62, "Internal Drive Failure", 11},
        {1, 0, 0x01, "Drive Failure", 1},
        {1, 0, 0x5A, "Drive Write Protected - Check Drive Jumpers", 6},
        {2, 0x84, 0x21, "Varnel EISA Configuration Utility or OS upgrade required", 5},
        {2, 0x04, 0x07, "SCSI Error, Sense Code =0x7", 12},
        {2, 0x90, 0x21, "CAM Error, CAM status =90h", 13},
        {2, 0x00, 0x21, "CAM Error, CAM status =0h", 13},
        {2, 0x50, 0x21, "CAM Error, CAM status =50h", 13},
        {2, 0x0B, 0x00, "Drive Failure", 1},
        {2, 0x1F, 0x00, "Internal/External Conflict on Port 1", 10},
        {2, 0x0D, 0x00, "SCSI Message Error", 8},
        {3, 0x0B, 0x21, "", 0x63},   // other types keep what was there
    };
    for (auto &r : rows) {
        std::vector<std::uint8_t> entry(16, 0);
        // Type, CAM status and sense code sit at the offsets 0, 3 and 6 of an entry.
        entry[0] = r.type, entry[3] = r.cam, entry[6] = r.sense;
        std::uint32_t code = 0;
        EXPECT_EQ(description(entry, &code), r.text) << int(r.type) << " " << int(r.cam) << " " << int(r.sense);
        EXPECT_EQ(code, r.code) << int(r.type) << " " << int(r.cam) << " " << int(r.sense);
    }
}

// Error log answer bytes: entry size, slots, next position, logged; slot k
// holds a SCSI entry with sense 0x21 and block k.
std::vector<std::uint8_t> error_log(int size, int slots, int next, std::uint32_t logged, int filled) {
    // Header of 8 bytes: entry size in one byte, slots in two, the next position in one, then the
    // number logged in four.
    std::vector<std::uint8_t> b(8, 0);
    b[0] = std::uint8_t(size), b[1] = std::uint8_t(slots), b[2] = std::uint8_t(slots >> 8), b[3] = std::uint8_t(next);
    std::memcpy(b.data() + 4, &logged, 4);
    // The block number equals the slot, so a published block tells which slot it came from.
    for (int k = 0; k < filled; ++k) {
        std::vector<std::uint8_t> e(size, 0);
        e[0] = 1, e[6] = 0x21;
        // 600 minutes, published as 10 hours.
        const std::uint32_t block = k, time = 600;
        std::memcpy(e.data() + 8, &block, 4);
        std::memcpy(e.data() + 12, &time, 4);
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

// The log is a ring and the newest entry is just before the next position. Objects are numbered
// from the newest, so object 0 changes its contents whenever something is logged.
TEST(YebErrorLog, WalkFromTheNewestAndOverflow) {
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.present = {2};
        c.logical_drives.assign(1, {});
        c.logical_drives[0].drives = {2};
    });
    // Three entries logged and the next position 3: the slots 2, 1 and 0 are valid, and the other
    // filled slots must not be published.
    edit_bytes(2, 1, YEB_RETURN_ERROR_LOG, 0, error_log(16, 16, 3, 3, 16));
    p.identify();
    const std::uint64_t mark = journal_end();
    ASSERT_EQ(do_error_logs(1), 0);
    ASSERT_EQ(do_error_logs(2), 0);
    ASSERT_EQ(do_error_logs(3), 0);
    // Drive 2 of a small-form controller: its number in the top byte.
    bool asked = false;
    for (const std::string &l : journal_after(mark))
        asked |= l == "hba2 yeb 1 code 166 unit 0 param " + std::to_string(2u << 24) + " dir 0 len 1024 drive 0";
    EXPECT_TRUE(asked);
    // -1 stands for an object that does not exist and can't be mistaken for a block.
    auto block = [](int i) {
        registry_object *o = object_named("yeb/phys_err.4.2." + std::to_string(i));
        return o ? item32(o, "vnlDaPhyDrvBlock") : -1;
    };
    // Newest first: slot 2 becomes object 0.
    EXPECT_EQ(block(0), 2);
    EXPECT_EQ(block(1), 1);
    EXPECT_EQ(block(2), 0);
    EXPECT_EQ(object_named("yeb/phys_err.4.2.3"), nullptr);
    registry_object *e = object_named("yeb/phys_err.4.2.0");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::filesystem::file_size(registry_file("phys_err.4.2.0")), 1768u);
    EXPECT_EQ(item_text(e, "vnlDaPhyDrvUserDesc"), "Varnel EISA Configuration Utility or OS upgrade required");
    EXPECT_EQ(item32(e, "vnlDaPhyDrvErrDesc"), 5);
    EXPECT_EQ(item32(e, "vnlDaPhyDrvErrType"), 3);
    EXPECT_EQ(item32(e, "vnlDaPhyDrvTime"), 10);
    EXPECT_EQ(item32(e, "vnlDaPhyDrvErrCntlrIndex"), 4);

    // Wrapped: 20 logged, next 5. Positions 0-4 from slots 4-0, 5-15 from 15-5.
    edit_bytes(2, 1, YEB_RETURN_ERROR_LOG, 0, error_log(16, 16, 5, 20, 16));
    p.identify();
    ASSERT_EQ(do_error_logs(3), 0);
    // With 20 logged in 16 slots each slot is valid. Next position 5 means slot 4 is the newest:
    // objects 0 to 4 come from slots 4 to 0 and objects 5 to 15 from slots 15 to 5.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(block(i), i < 5 ? 4 - i : 15 - (i - 5)) << i;

    // 255-byte entries in 257 slots pass a 16-bit sum; refused in 32 bits, the pass goes on.
    for (auto [size, slots, next] : {std::tuple{255, 257, 0}, {0, 300, 0}, {16, 16, 16}}) {
        edit_bytes(2, 1, YEB_RETURN_ERROR_LOG, 0, error_log(size, slots, next, 20, 0));
        testing::internal::CaptureStderr();
        p.identify();
        EXPECT_EQ(do_error_logs(3), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "\nError log buffer overflow, device: /dev/hba/hba2, slot: 4\n"),
                  std::string::npos)
            << size << " " << slots << " " << next;
        EXPECT_EQ(block(0), 4);   // kept
    }
    // The read failing ends the pass.
    edit_controller(2, 1, [](sim::ArrayController &c) { c.failing = {YEB_RETURN_ERROR_LOG}; });
    testing::internal::CaptureStderr();
    p.identify();
    // A log that can't be read is different from one with bad figures: the command failed, so the
    // pass ends with -1.
    EXPECT_EQ(do_error_logs(3), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\nCan't return error log info, device: /dev/hba/hba2, slot: 4\n"),
              std::string::npos);
}

// Thresholds are read in one pass and used for the drive in a later one. The test checks the
// control words first, then the way the flag reaches the physical drive.
TEST(YebThresholds, ControlWordsAndTheDriveStatusNextPass) {
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.present = {2};
        c.logical_drives.assign(1, {});
        c.logical_drives[0].drives = {2};
    });
    // 120 minutes are published as 2 hours.
    edit_bytes(2, 1, YEB_RETURN_MP_THRESHOLDS, 2, le32_bytes(120));     // reference hours, in minutes
    edit_bytes(2, 1, YEB_RETURN_MP_CONTROLS, 6, {0x00, 0x20});    // monitored
    p.identify();
    yeb.threshold_failed[4] = false;
    // Steps 1 and 2 make the threshold and drive objects, before any values are filled in.
    ASSERT_EQ(do_thresholds(1), 0);
    ASSERT_EQ(do_thresholds(2), 0);
    ASSERT_EQ(do_phys_drives(1), 0);
    ASSERT_EQ(do_phys_drives(2), 0);
    registry_object *t = object_named("yeb/threshold.4.2");
    ASSERT_NE(t, nullptr);
    // Bit 0x2000 means monitored and 0x1000 violated; just both together give state 2. The last
    // row repeats the first control word yet expects -1, so the rows can't be reordered.
    struct {
        std::uint16_t control;
        std::int32_t state, value;
    } rows[] = {{0x3000, 2, 0}, {0x2000, 1, 0}, {0x1000, 1, -1}, {0x0000, 1, -1}, {0x3000, 2, -1}};
    for (auto &r : rows) {
        edit_bytes(2, 1, YEB_RETURN_MP_CONTROLS, 40, {std::uint8_t(r.control), std::uint8_t(r.control >> 8)});
        p.identify();
        ASSERT_EQ(do_thresholds(3), 0);
        EXPECT_EQ(item32(t, "vnlDaPhyDrvThrViUsedReallocs"), r.state) << r.control;
        EXPECT_EQ(item32(t, "vnlDaPhyDrvThrUsedReallocs"), r.value) << r.control;
        // The state is kept by slot key and drive as well, and do_phys_drives takes it from there.
        EXPECT_EQ(drive_threshold_flags[4][2][0], std::uint32_t(r.state));
    }
    EXPECT_EQ(std::filesystem::file_size(registry_file("threshold.4.2")), 3280u);
    EXPECT_EQ(item32(t, "vnlDaPhyDrvThrRefHours"), 2);
    // This counter's control word was left alone, so it isn't monitored and has no value.
    EXPECT_EQ(item32(t, "vnlDaPhyDrvThrHardReadErrs"), -1);
    EXPECT_EQ(item32(t, "vnlDaPhyDrvThrIndex"), 2);

    // The flag of 2 makes the drive predictive-failure on the physical pass: one 3046.
    const int before = trap_files(3046);
    p.identify();
    // The drive itself reports nothing wrong; status 4 comes from the flag alone.
    ASSERT_EQ(do_phys_drives(3), 0);
    registry_object *d = object_named("yeb/phys.4.2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::filesystem::file_size(registry_file("phys.4.2")), 6510u);
    EXPECT_EQ(item32(d, "vnlDaPhyDrvStatus"), 4);
    EXPECT_EQ(trap_files(3046), before + 1);
    p.identify();
    ASSERT_EQ(do_phys_drives(3), 0);
    // A second pass with the same status sends nothing more.
    EXPECT_EQ(trap_files(3046), before + 1);
}

// Follows drive 2 from good to failed and back, then over its threshold and back. The four changes
// send four traps of two kinds, whose files share one counter.
TEST(YebPhysicalDrives, FailedDriveThresholdPassedAndTraps) {
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        // This board is one for which the simulated drives give identity and monitoring data, as
        // the checks on HasMonInfo and size show below.
        c.board_id = 0x59CC4032;
        c.present = {0, 1, 2};
        c.logical_drives.assign(1, {});
        c.logical_drives[0].drives = {0, 1, 2};
    });
    p.identify();
    yeb.threshold_failed[4] = false;
    ASSERT_EQ(do_phys_drives(1), 0);
    ASSERT_EQ(do_phys_drives(2), 0);
    p.identify();
    ASSERT_EQ(do_phys_drives(3), 0);
    registry_object *o = object_named("yeb/phys.4.2");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvStatus"), 2);
    // Published buses count from 1, while bay and index keep the drive number 2.
    EXPECT_EQ(item32(o, "vnlDaPhyDrvBusNumber"), 1);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvBay"), 2);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvIndex"), 2);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvHasMonInfo"), 2);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvThreshPassed"), 1);
    EXPECT_EQ(item_text(o, "vnlDaPhyDrvLocationString"), "SCSI Port 1 Drive 2");

    // Drive 2 failed: status 3, condition 4, one 3046 (2221 bytes); the flag for the spares.
    const int before = trap_files(3046) + trap_files(3037);
    edit_controller(2, 1, [](sim::ArrayController &c) { c.logical_drives[0].failed = {2}; });
    // Cleared beforehand, as another test may have set it; the spare pass reads it.
    phys_failure_flag = false;
    p.identify();
    ASSERT_EQ(do_phys_drives(3), 0);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvStatus"), 3);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvCondition"), 4);
    EXPECT_TRUE(phys_failure_flag);
    EXPECT_EQ(trap_files(3046) + trap_files(3037), before + 1);
    edit_controller(2, 1, [](sim::ArrayController &c) { c.logical_drives[0].failed.clear(); });

    // Threshold passed (violation byte bit 0): one 3037; cleared: one more. Same counter as 3046.
    edit_bytes(2, 1, YEB_RETURN_THRESHOLD_VIOLATION_STATUS, 2, {1});
    p.identify();
    ASSERT_EQ(do_phys_drives(3), 0);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvThreshPassed"), 2);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvCondition"), 3);
    edit_bytes(2, 1, YEB_RETURN_THRESHOLD_VIOLATION_STATUS, 2, {0});
    p.identify();
    ASSERT_EQ(do_phys_drives(3), 0);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvThreshPassed"), 1);
    // 3046 back to OK, 3037 passed and reset: four files from one counter.
    EXPECT_EQ(trap_files(3046) + trap_files(3037), before + 4);
    std::vector<std::string> names;
    for (auto &e : std::filesystem::directory_iterator(registry_file("")))
        if (e.path().filename().string().rfind("trap30", 0) == 0) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The numbers run on across both kinds: failed and recovered take before and before + 1, so
    // the first 3037 gets before + 2.
    EXPECT_NE(std::find(names.begin(), names.end(), "trap3037." + std::to_string(before + 2)), names.end())
        << testing::PrintToString(names);
    EXPECT_EQ(std::filesystem::file_size(registry_file("trap3046." + std::to_string(before))), 2221u);

    // A drive that shows up later is published at once.
    EXPECT_EQ(object_named("yeb/phys.4.5"), nullptr);
    edit_controller(2, 1, [](sim::ArrayController &c) { c.present = {0, 1, 2, 5}; });
    // Drive 5 gets its object and file in the normal update, without the creation steps 1 and 2.
    p.identify();
    ASSERT_EQ(do_phys_drives(3), 0);
    registry_object *late = object_named("yeb/phys.4.5");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(item32(late, "vnlDaPhyDrvIndex"), 5);
    EXPECT_EQ(std::filesystem::file_size(registry_file("phys.4.5")), 6510u);
    // ObjectPass does not restore the board, and the later tests expect 0x59CC4051.
    edit_controller(2, 1, [](sim::ArrayController &c) { c.board_id = 0x59CC4051; });
}

// For this board the size comes from READ CAPACITY, sent through the controller. The single drive
// 9 checks the address, the size and what happens when the command is refused.
TEST(YebPhysicalDrives, CapacityProbeWithoutIdentity) {
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.board_id = 0x59CC4020;
        c.present = {9};
        c.logical_drives.assign(1, {});
        c.logical_drives[0].drives = {9};
    });
    // The answer in big-endian order: last block 0x00FFFFFF and block length 0x200, which is 8192
    // MB.
    edit_bytes(2, 1, YEB_SCSI_PASSTHROUGH, 0, {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00});
    p.identify();
    ASSERT_EQ(do_phys_drives(2), 0);
    const std::uint64_t mark = journal_end();
    p.identify();
    ASSERT_EQ(do_phys_drives(3), 0);
    // 0x25 is READ CAPACITY. Drive 9 is target 2 on bus index 1 in the small form, since 9 = 7 +
    // 2.
    const auto lines = journal_after(mark);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "hba2 yeb 1 scsi target 2 bus 1 cdb 25000000000000000000"),
              lines.end())
        << testing::PrintToString(lines);
    registry_object *o = object_named("yeb/phys.4.9");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvSize"), 8192);
    EXPECT_EQ(item32(o, "vnlDaPhyDrvStatus"), 2);
    // The probe failing: the lines every pass, status 3 and one 3046.
    const int before = trap_files(3046);
    edit_controller(2, 1, [](sim::ArrayController &c) { c.failing = {YEB_SCSI_PASSTHROUGH}; });
    // Two passes, since the log lines repeat each time but the trap belongs to the change of
    // status.
    for (int pass = 0; pass < 2; ++pass) {
        testing::internal::CaptureStderr();
        p.identify();
        ASSERT_EQ(do_phys_drives(3), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "\n  Read drive capacity cmd failed. (YEB3016)\n  Device: /dev/hba/hba2, Slot: 4 \n  Bus: 2  Drive: 2\n"),
                  std::string::npos);
        EXPECT_EQ(item32(o, "vnlDaPhyDrvStatus"), 3);
        EXPECT_EQ(item32(o, "vnlDaPhyDrvSize"), 8192);   // a failed drive keeps its last size
    }
    EXPECT_EQ(trap_files(3046), before + 1);
    edit_controller(2, 1, [](sim::ArrayController &c) { c.board_id = 0x59CC4051; });
}

// The probe answered by each drive's own model: sizes past 32 bits, one drive's probe refused.
TEST(YebPhysicalDrives, CapacityProbePerDrive) {
    // Two drives with sizes of their own, so a reply used for the wrong drive would show. The
    // first has 2 to the 31st blocks, or 1 TiB, which no longer fits in 32 bits when counted in
    // bytes.
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.board_id = 0x59CC4020;
        c.present = {2, 9};
        c.logical_drives.assign(1, {});
        c.logical_drives[0].drives = {2, 9};
        c.drives.clear();
        sim::array_drive(c, 2, true)->blocks = 0x80000000u;   // 1 TiB of 512-byte blocks
        sim::array_drive(c, 9, true)->blocks = 0x1000000u;
    });
    p.identify();
    ASSERT_EQ(do_phys_drives(2), 0);
    p.identify();
    ASSERT_EQ(do_phys_drives(3), 0);
    registry_object *two = object_named("yeb/phys.4.2"), *nine = object_named("yeb/phys.4.9");
    ASSERT_NE(two, nullptr);
    ASSERT_NE(nine, nullptr);
    EXPECT_EQ(item32(two, "vnlDaPhyDrvSize"), 1048576);
    EXPECT_EQ(item32(nine, "vnlDaPhyDrvSize"), 8192);
    // Just drive 2 refuses the probe. Drive 9 must keep its status and size and must not appear in
    // the log.
    edit_controller(2, 1, [](sim::ArrayController &c) { sim::array_drive(c, 2, false)->probe_fails = true; });
    testing::internal::CaptureStderr();
    p.identify();
    ASSERT_EQ(do_phys_drives(3), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\n  Read drive capacity cmd failed. (YEB3016)\n  Device: /dev/hba/hba2, Slot: 4 \n  Bus: 1  Drive: 2\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Drive: 9"), std::string::npos) << err;
    EXPECT_EQ(item32(two, "vnlDaPhyDrvStatus"), 3);
    EXPECT_EQ(item32(nine, "vnlDaPhyDrvStatus"), 2);
    EXPECT_EQ(item32(nine, "vnlDaPhyDrvSize"), 8192);
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.board_id = 0x59CC4051;
        c.drives.clear();
    });
}

// A spare in target `spare` of logical drive 0; the status answer's spare byte and fields.
void spare_fields(std::uint8_t status_byte, int building_drive, std::uint32_t left, std::uint16_t active_word) {
    // The fields of the status answer: spare byte at 498, drive being built at 425, blocks left at
    // 421, active spares at 827. They are patched together so that no value of an earlier call
    // remains.
    edit_bytes(2, 1, YEB_SENSE_LOGICAL_DRIVE_STATUS, 498, {status_byte}, 0);
    edit_bytes(2, 1, YEB_SENSE_LOGICAL_DRIVE_STATUS, 425, {std::uint8_t(building_drive)}, 0);
    edit_bytes(2, 1, YEB_SENSE_LOGICAL_DRIVE_STATUS, 421, le32_bytes(left), 0);
    edit_bytes(2, 1, YEB_SENSE_LOGICAL_DRIVE_STATUS, 827, {std::uint8_t(active_word), std::uint8_t(active_word >> 8)}, 0);
}

// Takes spare 2 from building to active and then through a pass without change. Each change sends
// one 3047, and the file is written just with a change.
TEST(YebSpares, BuildingActiveAndUnchanged) {
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.present = {0, 1, 2};
        c.logical_drives.assign(1, {});
        c.logical_drives[0].drives = {0, 1};
        c.logical_drives[0].spares = {2};
    });
    // Status byte 0x03 with drive 2 being built and 250 blocks left.
    spare_fields(0x03, 2, 250, 0);
    p.identify();
    // Filled by hand, as the physical and logical drive passes that would set such values are not
    // run here.
    yeb.ld_spare_ids[4][0][2] = 2;
    ASSERT_EQ(do_spares(1), 0);
    ASSERT_EQ(do_spares(2), 0);
    registry_object *o = object_named("yeb/spare.4.2");
    ASSERT_NE(o, nullptr);
    const int before = trap_files(3047);
    p.identify();
    // The percentage is not worked out again for the spare but taken from the logical drive's
    // entry. It must be set after identify and before the update.
    yeb.ld_percent_rebuild[4][0] = 75;
    ASSERT_EQ(do_spares(3), 0);
    EXPECT_EQ(std::filesystem::file_size(registry_file("spare.4.2")), 1516u);
    EXPECT_EQ(item32(o, "vnlDaSpareStatus"), 5);
    EXPECT_EQ(item32(o, "vnlDaSpareRebuildBlks"), 250);
    EXPECT_EQ(item32(o, "vnlDaSparePercentRebuild"), 75);
    EXPECT_EQ(item32(o, "vnlDaSpareBusNumber"), 1);
    EXPECT_EQ(item32(o, "vnlDaSpareBay"), 2);
    EXPECT_EQ(item32(o, "vnlDaSpareCntlrIndex"), 4);
    EXPECT_EQ(item_text(o, "vnlDaSpareLocationString"), "SCSI Port 1 Drive 2");
    EXPECT_EQ(trap_files(3047), before + 1);
    EXPECT_EQ(std::filesystem::file_size(registry_file("trap3047." + std::to_string(before))), 1260u);

    // Active (bit 4, bay bit in the active-spare word): 6, no blocks, no percentage.
    spare_fields(0x11, 0x7F, 0, 1u << 2);
    p.identify();
    ASSERT_EQ(do_spares(3), 0);
    EXPECT_EQ(item32(o, "vnlDaSpareStatus"), 6);
    EXPECT_EQ(item32(o, "vnlDaSpareRebuildBlks"), -1);
    EXPECT_EQ(item32(o, "vnlDaSparePercentRebuild"), -1);
    EXPECT_EQ(trap_files(3047), before + 2);

    // No change: no trap, the file untouched.
    std::filesystem::remove(registry_file("spare.4.2"));
    p.identify();
    ASSERT_EQ(do_spares(3), 0);
    EXPECT_EQ(trap_files(3047), before + 2);
    EXPECT_FALSE(std::filesystem::exists(registry_file("spare.4.2")));
}

// On this board drives are published from 1, so the spare at target 4 becomes number 5, in the
// name of the object as well as in its index item.
TEST(YebSpares, OneBasedBoardPublishesTheNextNumber) {
    ObjectPass p;
    edit_controller(2, 1, [](sim::ArrayController &c) {
        c.board_id = 0x59CC4002;
        c.present = {0, 4};
        c.logical_drives.assign(1, {});
        c.logical_drives[0].drives = {0};
        c.logical_drives[0].spares = {4};
    });
    edit_bytes(2, 1, YEB_SENSE_LOGICAL_DRIVE_STATUS, 498, {0x01}, 0);
    p.identify();
    // The 1-based boards keep the spare map only on extended boards: filled here as the pass would.
    yeb.spare_union[4][0] = 1u << 4;
    yeb.ld_spare_ids[4][0][4] = 5;
    ASSERT_EQ(do_spares(2), 0);
    registry_object *o = object_named("yeb/spare.4.5");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(do_spares(3), 0);
    EXPECT_EQ(item32(o, "vnlDaSparePhyDrvIndex"), 5);
    // No second object may appear under the 0-based number.
    EXPECT_EQ(object_named("yeb/spare.4.4"), nullptr);
    edit_controller(2, 1, [](sim::ArrayController &c) { c.board_id = 0x59CC4051; });
}

// ---- storage boxes ----

std::string stsys_file(const std::string &name) {
    return vnl_path("/var/spool/varnel/storage/registry/stsys/" + name);
}
// A bus parameter answer from the box model of the simulator.
std::vector<std::uint8_t> box_reply(const sim::ArrayBox &x) {
    // Uses the simulator's own encoder on a controller that holds just this box, so the tests
    // describe a box by its properties and not by offsets.
    sim::ArrayController c;
    c.storage_boxes.push_back(x);
    std::vector<std::uint8_t> b;
    EXPECT_TRUE(sim::array_box_answer(c, x.position, &b));
    return b;
}
sim::ArrayBox scsi_box(int state, int temperature, int sensors, bool fan_degraded = false) {
    // The letters are decoded by the code under test: backplane '2' is published as version 3,
    // bays 'c' as 12 and placement 'E' as 3. Board revision 0xFF means none and becomes -1.
    sim::ArrayBox x;
    x.vendor = "VARNEL", x.model = "DISK CAGE", x.firmware = "1.20", x.serial = "SB1234";
    x.backplane = '2', x.bays = 'c', x.placement = 'E', x.duplex = "DB";
    x.state = state, x.temperature = temperature, x.sensors = sensors, x.fan_degraded = fan_degraded;
    x.speed = 3, x.board_revision = 0xFF;
    return x;
}

// One box is taken through ten states. A sensor that is missing beats the state bit that belongs
// to it.
TEST(YebStorageBoxes, StatusBitsGiveStatusesAndCondition) {
    ObjectPass p;
    p.identify();
    // 2 is the good condition. The table is global, and the boxes of another test must not count
    // here.
    std::memset(yeb.box_conditions, 2, sizeof yeb.box_conditions);
    ASSERT_EQ(do_storage_box(1, 1, box_reply(scsi_box(0, 0, 15)).data()), 0);
    // Step 1 leaves no object behind; step 2 makes it.
    ASSERT_EQ(object_named("stsys/ss.4.1"), nullptr);
    ASSERT_EQ(do_storage_box(2, 1, box_reply(scsi_box(0, 0, 15)).data()), 0);
    registry_object *o = object_named("stsys/ss.4.1");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->data_size, 658);
    struct row {
        int state, temperature, sensors;
        bool fan_degraded;
        int fan, temp, panel, power, condition;
    };
    // State bit 0 is the fan, 4 the side panel and 8 the power supply. The sensor mask uses one
    // bit each: with 14 the fan sensor is missing, so a failed fan is 4 and the condition stays 2.
    // With mask 0 nothing counts at all.
    const row rows[] = {
        {0, 0, 15, false, 2, 2, 2, 2, 2},  {1, 0, 15, false, 3, 2, 2, 2, 4},  {0, 0, 15, true, 5, 2, 2, 2, 3},
        {0, 1, 15, false, 2, 3, 2, 2, 3},  {0, 2, 15, false, 2, 4, 2, 2, 4},  {0, 3, 15, false, 2, 3, 2, 2, 3},
        {4, 0, 15, false, 2, 2, 3, 2, 3},  {8, 0, 15, false, 2, 2, 2, 3, 3},  {15, 3, 0, true, 4, 5, 4, 5, 2},
        {1, 0, 14, false, 4, 2, 2, 2, 2},
    };
    for (const row &r : rows) {
        ASSERT_EQ(do_storage_box(4, 1, box_reply(scsi_box(r.state, r.temperature, r.sensors, r.fan_degraded)).data()), 0);
        SCOPED_TRACE(testing::Message() << r.state << " " << r.temperature << " " << r.sensors);
        EXPECT_EQ(item32(o, "vnlSsBoxFanStatus"), r.fan);
        EXPECT_EQ(item32(o, "vnlSsBoxTempStatus"), r.temp);
        EXPECT_EQ(item32(o, "vnlSsBoxSidePanelStatus"), r.panel);
        EXPECT_EQ(item32(o, "vnlSsBoxFltTolPwrSupplyStatus"), r.power);
        EXPECT_EQ(item32(o, "vnlSsBoxCondition"), r.condition);
    }
    EXPECT_EQ(item32(o, "vnlSsBoxCntlrIndex"), 4);
    EXPECT_EQ(item32(o, "vnlSsBoxBusIndex"), 1);
    EXPECT_EQ(item32(o, "vnlSsBoxBackPlaneVersion"), 3);
    EXPECT_EQ(item32(o, "vnlSsBoxTotalBays"), 12);
    EXPECT_EQ(item32(o, "vnlSsBoxPlacement"), 3);
    EXPECT_EQ(item32(o, "vnlSsBoxDuplexOption"), 4);
    EXPECT_EQ(item32(o, "vnlSsBoxBoardRevision"), -1);
    EXPECT_EQ(item32(o, "vnlSsBoxBackplaneSpeed"), 3);
    EXPECT_EQ(item32(o, "vnlSsBoxConnectionType"), 2);
    // The 16 model characters take in the backplane digit at 25.
    EXPECT_EQ(item_text(o, "vnlSsBoxModel"), "DISK CAGE2");
    EXPECT_EQ(item_text(o, "vnlSsBoxFWRev"), "1.20");
    EXPECT_EQ(item_text(o, "vnlSsBoxVendor"), "VARNEL");
    EXPECT_EQ(item_text(o, "vnlSsBoxSerialNumber"), "SB1234");
    EXPECT_EQ(item_text(o, "vnlSsBoxLocationString"), "Port 1");
    EXPECT_EQ(item_text(o, "vnlSsBoxHostConnector"), "");
    // Bus numbers past the previous-state tables are refused.
    EXPECT_EQ(do_storage_box(4, 9, box_reply(scsi_box(0, 0, 15)).data()), -1);
    EXPECT_EQ(do_storage_box(4, 0, box_reply(scsi_box(0, 0, 15)).data()), -1);
    EXPECT_EQ(do_storage_box(4, 3, box_reply(scsi_box(0, 0, 15)).data()), -1);   // never made
}

// A trap is sent for a change against the state remembered from the last update, not for the state
// as such. The same box therefore goes through a sequence, and the lines can't be swapped.
TEST(YebStorageBoxes, TrapsFollowThePreviousStates) {
    ObjectPass p;
    p.identify();
    std::memset(yeb.box_conditions, 2, sizeof yeb.box_conditions);
    ASSERT_EQ(do_storage_box(2, 2, box_reply(scsi_box(0, 0, 15)).data()), 0);
    auto traps = [](std::uint8_t stage, const sim::ArrayBox &x) {
        // Reports how many traps one update adds to the queue, which leaves what is already
        // waiting out of the count.
        const int before = agent_queued_traps();
        EXPECT_EQ(do_storage_box(stage, 2, box_reply(x).data()), 0);
        return agent_queued_traps() - before;
    };
    // First update: the failed fan and degraded supply are taken as they are.
    EXPECT_EQ(traps(3, scsi_box(1 | 8, 0, 15)), 0);
    EXPECT_EQ(traps(4, scsi_box(1 | 8, 0, 15)), 0);
    EXPECT_EQ(traps(4, scsi_box(0, 0, 15)), 1);          // fan OK again; supply back to 2 sends nothing
    // A supply sends when it becomes degraded but not when it recovers, whereas the fan sends on
    // its return.
    EXPECT_EQ(traps(4, scsi_box(8, 0, 15)), 1);          // supply degraded again
    EXPECT_EQ(traps(4, scsi_box(0, 1, 15)), 1);          // temperature degraded
    EXPECT_EQ(traps(4, scsi_box(0, 0, 15)), 1);          // and OK
    EXPECT_EQ(traps(4, scsi_box(4, 0, 15)), 1);          // side panel removed
    EXPECT_EQ(traps(4, scsi_box(0, 0, 15)), 1);          // in place
    EXPECT_EQ(traps(4, scsi_box(0, 3, 13)), 0);          // no temperature sensor: never 8030
    EXPECT_EQ(traps(4, scsi_box(0, 0, 15)), 0);
    // A fresh box: a degraded temperature and a removed panel send at once.
    ASSERT_EQ(do_storage_box(2, 5, box_reply(scsi_box(0, 0, 15)).data()), 0);
    const int before = agent_queued_traps();
    EXPECT_EQ(do_storage_box(3, 5, box_reply(scsi_box(4, 1, 15)).data()), 0);
    EXPECT_EQ(agent_queued_traps() - before, 2);
    // Nothing changed: the file is not written again.
    ASSERT_EQ(std::remove(stsys_file("ss.4.5").c_str()), 0);
    EXPECT_EQ(do_storage_box(4, 5, box_reply(scsi_box(4, 1, 15)).data()), 0);
    EXPECT_FALSE(std::filesystem::exists(stsys_file("ss.4.5")));
    // The panel goes back in place, which is a change, so the deleted file is written again.
    EXPECT_EQ(do_storage_box(4, 5, box_reply(scsi_box(0, 1, 15)).data()), 0);
    EXPECT_EQ(std::filesystem::file_size(stsys_file("ss.4.5")) > 0, true);
}

// SAS boxes are known by port and position. An empty position still gets an object, so its states
// have to be filled with neutral values.
TEST(YebStorageBoxes, SasPositionsEmptyAndPresent) {
    ObjectPass p;
    p.identify();
    std::memset(yeb.box_conditions, 2, sizeof yeb.box_conditions);
    sim::ArrayBox empty;
    empty.present = false, empty.port = "1I", empty.box_on_port = 2, empty.total_bays = 8;
    ASSERT_EQ(do_storage_box_sas(2, 3, box_reply(empty).data()), 0);
    const int before = agent_queued_traps();
    ASSERT_EQ(do_storage_box_sas(3, 3, box_reply(empty).data()), 0);
    // An empty position is no fault and sends nothing.
    EXPECT_EQ(agent_queued_traps(), before);
    registry_object *o = object_named("stsys/ss.4.3");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(item32(o, "vnlSsBoxCondition"), 2);
    // 1 is the value of a state that can't be told. The condition above stays 2 all the same.
    for (const char *name : {"vnlSsBoxFanStatus", "vnlSsBoxTempStatus", "vnlSsBoxSidePanelStatus",
                             "vnlSsBoxFltTolPwrSupplyStatus", "vnlSsBoxBackplaneSpeed"})
        EXPECT_EQ(item32(o, name), 1) << name;
    EXPECT_EQ(item_text(o, "vnlSsBoxLocationString"), "Port 1I, Box 2");
    // The last letter of the port decides: 1I is inside and gives 2, 2E is outside and gives 3.
    EXPECT_EQ(item32(o, "vnlSsBoxPlacement"), 2);
    EXPECT_EQ(item32(o, "vnlSsBoxConnectionType"), 3);
    sim::ArrayBox x = scsi_box(0, 0, 15);
    // The serial fills its 40-byte item exactly and leaves no NUL, which is why item_text bounds
    // the read by the item's size.
    x.port = "2E", x.box_on_port = 1, x.total_bays = 25, x.serial = std::string(40, 'S');
    ASSERT_EQ(do_storage_box_sas(2, 4, box_reply(x).data()), 0);
    ASSERT_EQ(do_storage_box_sas(3, 4, box_reply(x).data()), 0);
    o = object_named("stsys/ss.4.4");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(item_text(o, "vnlSsBoxHostConnector"), "2E");
    EXPECT_EQ(item_text(o, "vnlSsBoxLocationString"), "Port 2E, Box 1");
    EXPECT_EQ(item32(o, "vnlSsBoxBoxOnConnector"), 1);
    EXPECT_EQ(item32(o, "vnlSsBoxTotalBays"), 25);
    EXPECT_EQ(item32(o, "vnlSsBoxPlacement"), 3);
    EXPECT_EQ(item32(o, "vnlSsBoxBackPlaneVersion"), 0);
    EXPECT_EQ(item32(o, "vnlSsBoxDuplexOption"), 0);
    EXPECT_EQ(item_text(o, "vnlSsBoxSerialNumber"), std::string(40, 'S'));   // the whole 40-byte item
    EXPECT_EQ(item32(o, "vnlSsBoxCondition"), 2);
}

// ---- the tape path ----

void add_tape(int node, int index, int bus, int id) {
    // Puts a tape behind a controller of the model. Bus and id are the address at which the CISS
    // or SAS LUN must reach it.
    edit_controller(node, index, [&](sim::ArrayController &c) {
        sim::ArrayTape t;
        t.bus = bus;
        t.target = sim::ScsiTarget::from_profile(
            nlohmann::json{{"id", id}, {"type", 1}, {"vendor", "VARNEL"}, {"product", "TAPE DRIVE"}});
        c.tapes.push_back(t);
    });
}
scsi_request inquiry(int bus, int target) {
    scsi_request r{};
    r.bus = std::uint8_t(bus), r.target = std::uint8_t(target), r.cdb_length = 6;
    // A standard INQUIRY: command 0x12 with 96 bytes allowed in the fifth byte.
    const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    std::memcpy(r.cdb, cdb, 6);
    return r;
}

// The form must come from the handle and not from the globals, as a tape is polled while another
// controller is current. A yeb controller is selected on purpose.
TEST(YebTapePath, ScsiFormsFollowTheHandlesController) {
    scan_once();
    add_tape(1, 0, 0, 5);
    add_tape(4, 3, 1, 2);
    // The collection's current controller is a yeb one: each handle keeps its own form.
    select(YEB_KIND_YEB, 1);
    // Descriptor, controller index, SAS mark, pass-through mark. The handle below has the SAS mark
    // set as well.
    const long ciss[4] = {yeb.contexts[YEB_KIND_CISS].descriptor, 0, 0, 1};
    const long sas[4] = {yeb.contexts[YEB_KIND_SAS].descriptor, 3, 1, 1};
    const std::uint64_t mark = journal_end();
    std::uint8_t answer[96] = {};
    std::uint32_t length = sizeof answer;
    scsi_request r = inquiry(0, 5);
    ASSERT_EQ(tape_command(ciss, &r, &length, answer), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(answer + 8), 6), "VARNEL");
    // Cleared so that the second check can't be met by the first tape's answer.
    std::memset(answer, 0, sizeof answer);
    r = inquiry(1, 2);
    ASSERT_EQ(tape_command(sas, &r, &length, answer), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(answer + 16), 10), "TAPE DRIVE");
    // No tape at that address: the device does not answer.
    testing::internal::CaptureStderr();
    r = inquiry(1, 5);
    // Bus 1, target 5 is free on this controller, so the pass-through error has to come back to
    // the caller.
    EXPECT_NE(tape_command(ciss, &r, &length, answer), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CISS_PASS_THRU ioctl failed \n"), std::string::npos);
    const auto j = journal_after(mark);
    ASSERT_GE(j.size(), 3u);
    // The LUN ends in 05 01, target 5 on bus 0 + 1. The SAS line has 02 02: target 2 on bus 1 + 1.
    EXPECT_NE(j[0].find("ciss 0 lun 0000000000000501 cdb 120000006000"), std::string::npos) << j[0];
    EXPECT_NE(j[1].find("zorvsas 3 lun 0000000000000202 cdb 120000006000"), std::string::npos) << j[1];
    EXPECT_NE(j[2].find("lun 0000000000000502"), std::string::npos) << j[2];
}

TEST(YebTapePath, ArrayCommandsThroughTheHandle) {
    scan_once();
    const long yebh[4] = {yeb.contexts[YEB_KIND_YEB].descriptor, 1, 0, 0};
    const long ciss[4] = {yeb.contexts[YEB_KIND_CISS].descriptor, 0, 0, 1};
    const long sas[4] = {yeb.contexts[YEB_KIND_SAS].descriptor, 3, 1, 1};
    // The current controller is a CISS one, while the three handles in the loop belong to three
    // kinds.
    select(YEB_KIND_CISS, 0);
    std::uint8_t request[17], answer[1536];
    // Drive 9 is written into the top byte of the parameter: 9 << 24 = 150994944.
    tape_array_request_for(request, YEB_ID_PDRIVE, 0, 9, 1536);
    EXPECT_EQ(request[6], 1);
    EXPECT_EQ(request[7], 1);
    const std::uint64_t mark = journal_end();
    // One request sent through the three forms. The journal must show the same code and parameter
    // in each, and the drive field filled just for SAS.
    for (const long *h : {yebh, ciss, sas}) EXPECT_EQ(tape_array_command(h, request, answer), 0);
    tape_array_request_for(request, YEB_SENSE_BUS_PARAMETERS, 1, 0, 512);
    EXPECT_EQ(tape_array_command(ciss, request, answer), 0);
    const auto j = journal_after(mark);
    ASSERT_EQ(j.size(), 4u);
    EXPECT_NE(j[0].find("yeb 1 code 21 unit 0 param 150994944 dir 0 len 1536"), std::string::npos) << j[0];
    EXPECT_NE(j[1].find("ciss 0 code 21 unit 0 param 150994944 dir 0 len 1536 drive 0"), std::string::npos) << j[1];
    EXPECT_NE(j[2].find("zorvsas 3 code 21 unit 0 param 150994944 dir 0 len 1536 drive 9"), std::string::npos) << j[2];
    // The bus goes into the low byte, so bus 1 is simply parameter 1.
    EXPECT_NE(j[3].find("ciss 0 code 101 unit 0 param 1 dir 0 len 512"), std::string::npos) << j[3];
}

// The devices and the mark for the log line live as long as the process. The part without a device
// therefore has to come before the first call of remember_sdi_device.
TEST(YebTapePath, SdiDevicePerBusAndTheEmptyReplyFlag) {
    scan_once();
    const long h[4] = {yeb.contexts[YEB_KIND_YEB].descriptor, 1, 0, 0};
    std::uint8_t answer[512];
    std::uint32_t length = sizeof answer;
    // None made yet: like a silent device, logged once.
    testing::internal::CaptureStderr();
    scsi_request r = inquiry(0, 3);
    EXPECT_EQ(tape_command(h, &r, &length, answer), -1);
    EXPECT_EQ(tape_command(h, &r, &length, answer), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The first and the last match at the same place mean that the line appears once, although two
    // commands failed.
    EXPECT_EQ(err.find("No SDI device"), err.rfind("No SDI device")) << err;
    EXPECT_NE(err.find("No SDI device"), std::string::npos) << err;
    // Two devices for controller 1, bus 0 first and bus 1 second, which makes sditest1 the newest.
    remember_sdi_device(devio_open(vnl_path("/dev/sditest0").c_str(), O_RDONLY), 1, 0);
    remember_sdi_device(devio_open(vnl_path("/dev/sditest1").c_str(), O_RDONLY), 1, 1);
    sdi_bus0->first = 0;
    ASSERT_EQ(tape_command(h, &r, &length, answer), 0);
    ASSERT_EQ(sdi_bus0->calls, 1);
    EXPECT_EQ(sdi_bus1->calls, 0);
    // A 512-byte reply that starts with 0 sets the flag.
    EXPECT_TRUE(empty_reply_flag);
    // The fixed fields of the command block at their offsets: 2 at the start, 1 at 44, then CDB
    // length 6 and data length 512.
    const std::vector<std::uint8_t> &b = sdi_bus0->block;
    EXPECT_EQ(le32(b.data(), 0), 2u);
    EXPECT_EQ(le16(b.data(), 44), 1u);
    EXPECT_EQ(le32(b.data(), 52), 6u);
    EXPECT_EQ(le32(b.data(), 56), 512u);
    EXPECT_EQ(sdi_bus0->cdb, (std::vector<std::uint8_t>{0x12, 0, 0, 0, 96, 0}));
    // Bus 1's tape reaches bus 1's device; a non-empty answer clears the flag.
    sdi_bus1->first = 1;
    r = inquiry(1, 4);
    ASSERT_EQ(tape_command(h, &r, &length, answer), 0);
    EXPECT_EQ(sdi_bus1->calls, 1);
    EXPECT_FALSE(empty_reply_flag);
    // Another length leaves the flag alone; another controller's bus: the newest device.
    sdi_bus1->first = 0;
    std::uint32_t short_length = 96;
    // Controller 5 has no device, so the command goes to the newest one, sditest1.
    const long other[4] = {h[0], 5, 0, 0};
    r = inquiry(0, 3);
    ASSERT_EQ(tape_command(other, &r, &short_length, answer), 0);
    EXPECT_EQ(sdi_bus1->calls, 2);
    EXPECT_FALSE(empty_reply_flag);
    // A failing command ends the agent.
    sdi_bus0->fail = true;
    r = inquiry(0, 3);
    // The exit happens in a child process, so this process goes on after the check.
    EXPECT_EXIT(tape_command(h, &r, &length, answer), testing::ExitedWithCode(255), "ioctl test for opcode: 12 failed");
}

// ---- the tape drive model's helpers ----

// A log page of (code, value bytes) parameters.
std::vector<std::uint8_t> log_page(int page, std::initializer_list<std::pair<int, std::vector<std::uint8_t>>> ps) {
    // A full 1024-byte buffer, the size drive_status uses, with zeros behind the last parameter.
    std::vector<std::uint8_t> b(1024, 0);
    b[0] = std::uint8_t(page);
    // The page header takes 4 bytes, and so does the header of each parameter: code in two bytes,
    // a flag byte, then the length.
    std::size_t at = 4;
    for (const auto &p : ps) {
        b[at] = std::uint8_t(p.first >> 8), b[at + 1] = std::uint8_t(p.first);
        b[at + 3] = std::uint8_t(p.second.size());
        std::copy(p.second.begin(), p.second.end(), b.begin() + long(at + 4));
        at += 4 + p.second.size();
    }
    // The page length counts what follows its own header, hence the 4 taken off.
    b[2] = std::uint8_t((at - 4) >> 8), b[3] = std::uint8_t(at - 4);
    return b;
}

// Parameters are walked by the lengths the device gives, so the test covers value sizes, a missing
// code and lengths that point past the data.
TEST(YebTapeModel, LogParametersWithinThePage) {
    long v = 0;
    auto page = log_page(2, {{2, {7}}, {3, {0, 5}}, {5, {0, 0, 3, 0xE8}}, {6, {0, 0, 0, 0, 0, 0, 0, 2}}, {9, {1, 2, 3, 4, 5}}});
    EXPECT_EQ(log_parameter(page.data(), 2, &v, 1024), 0);
    EXPECT_EQ(v, 7);
    // Four bytes in big-endian order: 0x03E8 is 1000.
    EXPECT_EQ(log_parameter(page.data(), 5, &v, 1024), 0);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(log_parameter(page.data(), 6, &v, 1024), 0);   // 8 bytes: the last 4
    EXPECT_EQ(v, 2);
    EXPECT_EQ(log_parameter(page.data(), 9, &v, 1024), -1);  // 5 bytes
    EXPECT_EQ(log_parameter(page.data(), 4, &v, 1024), -1);
    // A failed search also sets the value to -1, so an old figure can't be read by mistake.
    EXPECT_EQ(v, -1);
    EXPECT_EQ(log_parameter(page.data(), 2, &v, 0), -1);      // no usable length
    // A usable length that ends inside parameter 5: it is missing.
    EXPECT_EQ(log_parameter(page.data(), 5, &v, 16), -1);
    EXPECT_EQ(log_parameter(page.data(), 3, &v, 16), 0);
    // A page length of 2000 and a last parameter claiming 255 bytes: read within 1024.
    std::vector<std::uint8_t> hostile(1024, 0);
    // The zeros in between read as parameters of length 0, so the walk moves on 4 bytes at a time
    // and does reach the one at 1016.
    hostile[2] = 2000 >> 8, hostile[3] = 2000 & 0xFF;
    // Its value would start at 1020 and end far past the 1024 bytes, so it must count as missing.
    hostile[1016] = 0, hostile[1017] = 1, hostile[1019] = 255;
    EXPECT_EQ(log_parameter(hostile.data(), 1, &v, 1024), -1);
}

TEST(YebTapeModel, CountersCleaningAndCondition) {
    tape_counters t{};
    auto write = log_page(2, {{2, {7}}, {3, {5}}, {5, {0x03, 0xE8}}, {6, {2}}});
    auto read = log_page(3, {{2, {4}}, {3, {1}}, {5, {0x01, 0xF4}}, {6, {1}}});
    // Rewrites and rereads are parameter 2 of each page. The errors add the parameters 3 and 6 of
    // both, 5 + 2 + 1 + 1 = 9, the uncorrectable ones 2 + 1 = 3 and the bytes 1000 + 500 = 1500.
    tape_counters_from_pages(&t, write.data(), 1024, read.data(), 1024);
    EXPECT_EQ(std::vector<std::uint32_t>({t.rewrites, t.rereads, t.total_errors, t.total_uncorrectable, t.total_bytes}),
              (std::vector<std::uint32_t>{7, 4, 9, 3, 1500}));
    // Write parameters 3 and 6 only, the read page empty.
    auto w36 = log_page(2, {{3, {5}}, {6, {2}}});
    auto none = log_page(3, {});
    tape_counters_from_pages(&t, w36.data(), 1024, none.data(), 1024);
    // One page with both parameters is enough for a total, 5 + 2 = 7. Figures with no source at
    // all are 0xFFFFFFFF.
    EXPECT_EQ(t.total_errors, 7u);
    EXPECT_EQ(t.total_uncorrectable, 2u);
    EXPECT_EQ(t.total_bytes, 0xFFFFFFFFu);
    EXPECT_EQ(t.rewrites, 0xFFFFFFFFu);
    // Parameter 3 without 6 on either page: no total.
    auto w3 = log_page(2, {{3, {5}}});
    tape_counters_from_pages(&t, w3.data(), 1024, none.data(), 1024);
    EXPECT_EQ(t.total_errors, 0xFFFFFFFFu);

    // The flags are the low bits of the first byte: bit 24 asks for a new cleaning tape, bits 25
    // and 26 ask for cleaning. 2 means yes and 3 no.
    struct row {
        std::uint32_t bits;
        int required, replace;
    };
    for (const row &r : {row{0, 3, 3}, row{1u << 24, 3, 2}, row{1u << 25, 2, 3}, row{1u << 26, 2, 3},
                         row{7u << 24, 2, 2}}) {
        auto status = log_page(0x3E, {{1, {std::uint8_t(r.bits >> 24), std::uint8_t(r.bits >> 16), 0, 0}}, {3, {0, 9}}});
        tape_cleaning_from_page(&t, status.data(), 1024);
        EXPECT_EQ(t.clean_required, r.required) << r.bits;
        EXPECT_EQ(t.clean_replace, r.replace) << r.bits;
        EXPECT_EQ(t.clean_count, 9u);
    }
    auto only1 = log_page(0x3E, {{1, {0, 0, 0, 0}}});
    tape_cleaning_from_page(&t, only1.data(), 1024);
    EXPECT_EQ(t.clean_count, 0xFFFFFFFFu);

    // Status 5 gives 4 whatever the flags say. Otherwise a flag of 2 gives 3, even with the
    // unknown status 1, and without one the status is passed on.
    struct cond {
        int status, required, replace, condition;
    };
    for (const cond &c : {cond{5, 3, 3, 4}, cond{5, 2, 2, 4}, cond{1, 1, 1, 1}, cond{2, 3, 3, 2}, cond{2, 2, 3, 3},
                          cond{2, 3, 2, 3}, cond{1, 2, 3, 3}})
        EXPECT_EQ(tape_condition(c.status, c.required, c.replace), c.condition) << c.status;
}

TEST(YebTapeModel, ModelTableAndVendorCheck) {
    EXPECT_EQ(model_code("VARNEL DAT 40"), 9);
    EXPECT_EQ(model_code("VARNEL DAT AUTOLDR"), 12);
    EXPECT_EQ(model_code("VARNEL DLT AUTOLDR"), 18);
    // The vendor is part of the name looked up, so the same product from another maker is the
    // general model 1.
    EXPECT_EQ(model_code("OTHER DAT 40"), 1);
    // The field comes blank-padded to 8 characters, and the check must accept it that way.
    EXPECT_TRUE(maker_vendor("VARNEL  "));
    EXPECT_TRUE(maker_vendor("ZORV    "));
    EXPECT_FALSE(maker_vendor("OTHERCO "));
    char text[] = "DAT 40   ";
    trim_trailing_blanks(text);
    EXPECT_STREQ(text, "DAT 40");
}

// ---- tape drives and libraries ----

std::string hex(const std::vector<std::uint8_t> &b) {
    std::string out;
    char x[4];
    for (std::uint8_t v : b) std::snprintf(x, sizeof x, "%02X", v), out += x;
    return out;
}
std::vector<std::uint8_t> inquiry_data(int type, const std::string &vendor, const std::string &product, bool cc) {
    // Text fields are blank-padded as in real inquiry data, while the header and the part from 36
    // on are zero.
    std::vector<std::uint8_t> b(96, ' ');
    std::fill(b.begin(), b.begin() + 8, 0);
    b[0] = std::uint8_t(type);
    std::fill(b.begin() + 36, b.end(), 0);
    std::memcpy(&b[8], vendor.data(), std::min<std::size_t>(vendor.size(), 8));
    std::memcpy(&b[16], product.data(), std::min<std::size_t>(product.size(), 16));
    std::memcpy(&b[32], "V100", 4);
    // The low half of byte 41 announces page 0xCC, and byte 43 carries the subtype that identity
    // returns.
    if (cc) b[41] = 0x0C, b[43] = 7;
    return b;
}
// The simulated target answers with just the given pages. One left out is refused, which is how
// the tests make a drive silent.
nlohmann::json tape_row(int id, int type, const std::vector<std::uint8_t> &standard, const std::string &serial,
                        nlohmann::json pages) {
    return nlohmann::json{{"id", id}, {"inquiry", hex(standard)}, {"serial", serial}, {"pages", pages}, {"type", type}};
}
// The identify answer of a tape-capable board with a non-disk map word on bus 0.
std::vector<std::uint8_t> tape_identify(std::uint32_t board, std::uint16_t bus0_map) {
    std::vector<std::uint8_t> id(512, 0);
    // The board id is stored as b1 b0 b3 b2, the order identify_board_id undoes.
    id[YEB_ID_BOARD_ID + 1] = std::uint8_t(board >> 24), id[YEB_ID_BOARD_ID] = std::uint8_t(board >> 16);
    id[YEB_ID_BOARD_ID + 3] = std::uint8_t(board >> 8), id[YEB_ID_BOARD_ID + 2] = std::uint8_t(board);
    id[86] = std::uint8_t(bus0_map), id[87] = std::uint8_t(bus0_map >> 8);
    // Two buses with 16 ids, so the targets used in the tests are in range.
    id[44] = 2, id[53] = 16;
    return id;
}

// The whole way of a tape drive: found through the map, named by its own page, polled, and at last
// silent. A second drive of another vendor shows what is left out for it.
TEST(YebTapes, DiscoveryStatusCountersAndCleaning) {
    scan_once();
    // The maker's drive at target 5 (page 0xCC names it), another vendor's at 6.
    auto maker = inquiry_data(1, "OEMCO", "DAT", true);
    auto cc = inquiry_data(1, "VARNEL", "DAT 40", false);
    auto write = log_page(2, {{2, {7}}, {3, {5}}, {5, {0x03, 0xE8}}, {6, {2}}});
    auto read = log_page(3, {{2, {4}}, {3, {1}}, {5, {0x01, 0xF4}}, {6, {1}}});
    auto status = log_page(0x3E, {{1, {0x04, 0, 0, 0}}, {3, {0, 3}}});
    // Cut to the real page length, as a device would send it. The lengths are below 256, so the
    // low byte is enough.
    write.resize(write[3] + 4), read.resize(read[3] + 4), status.resize(status[3] + 4);
    edit_controller(1, 0, [&](sim::ArrayController &c) {
        c.tapes.clear();
        sim::ArrayTape a, b;
        a.target = sim::ScsiTarget::from_profile(tape_row(5, 1, maker, "SERIAL5", {{"vpd CC", hex(cc)},
            {"log 02", hex(write)}, {"log 03", hex(read)}, {"log 3E", hex(status)}}));
        b.target = sim::ScsiTarget::from_profile(
            tape_row(6, 1, inquiry_data(1, "OTHERCO", "TAPE 20 CHARACTERS", false), "SERIAL6", {{"log 02", hex(write)}}));
        c.tapes = {a, b};
    });
    select(YEB_KIND_CISS, 0);
    const long handle[4] = {yeb.contexts[YEB_KIND_CISS].descriptor, 0, 0, 1};
    // A board without tapes: no record.
    tape_controller *made = nullptr;
    // This board is not among the tape-capable ones. That is no error, so the result is 0, and the
    // pointer is null.
    EXPECT_EQ(tape_add_controller(handle, 3, tape_identify(0x59CC4051, 0x60).data(), &made, "Slot 3"), 0);
    EXPECT_EQ(made, nullptr);
    const std::uint64_t mark = journal_end();
    // 0x60 has bits 5 and 6 set, the targets of the two drives.
    ASSERT_EQ(tape_add_controller(handle, 3, tape_identify(0x59CC409D, 0x60).data(), &made, "Slot 3"), 0);
    ASSERT_NE(made, nullptr);
    // A second record for slot 3 is refused, whatever its contents.
    EXPECT_EQ(tape_add_controller(handle, 3, tape_identify(0x59CC409D, 0x60).data(), nullptr, "Slot 3"), -1);
    ASSERT_EQ(made->drives.size(), 2u);
    tape_drive *d = made->drives[0], *other = made->drives[1];
    EXPECT_EQ(d->target, 5);
    EXPECT_TRUE(d->maker);
    EXPECT_STREQ(d->name, "VARNEL DAT 40");
    EXPECT_EQ(d->type, 9);
    EXPECT_EQ(d->firmware_subtype, 7);
    EXPECT_STREQ(d->serial, "SERIAL5");
    EXPECT_STREQ(d->location, "Slot 3");
    EXPECT_FALSE(other->maker);
    EXPECT_STREQ(other->name, "OTHERCO TAPE 20 CHARACTE");   // 16 product characters
    EXPECT_EQ(other->type, 1);
    EXPECT_EQ(find_drive_by_serial("SERIAL6"), other);
    EXPECT_EQ(DatpUpdateArrayTape(), 0);
    EXPECT_EQ(d->status, 2);
    // Bit 26 in the status page asks for cleaning, so a drive that works has the condition 3 and
    // not 2.
    EXPECT_EQ(d->condition, 3);
    EXPECT_EQ(d->clean_required, 2);
    EXPECT_EQ(d->clean_replace, 3);
    EXPECT_EQ(d->clean_count, 3u);
    EXPECT_EQ(std::vector<std::uint32_t>({d->rewrites, d->rereads, d->total_errors, d->total_uncorrectable, d->total_bytes}),
              (std::vector<std::uint32_t>{7, 4, 9, 3, 1500}));
    // Log pages are read for the maker's drives alone. The other keeps its start values, although
    // the simulated target has a write page to offer.
    EXPECT_EQ(other->status, 1);
    EXPECT_EQ(other->condition, 1);
    EXPECT_EQ(other->total_bytes, 0xFFFFFFFFu);
    const auto j = journal_after(mark);
    EXPECT_TRUE(std::any_of(j.begin(), j.end(), [](const std::string &l) {
        // The bytes 4D 00 42 are LOG SENSE with page 2 and cumulative values, sent to target 5 on
        // bus 1 in the address.
        return l.find("lun 0000000000000501 cdb 4D0042") != std::string::npos;
    }));
    // The drive goes silent: status 5, condition 4.
    edit_controller(1, 0, [](sim::ArrayController &c) { c.tapes[0].target.gone = true; });
    // Found drives stay in the list when they stop answering; only the status tells.
    EXPECT_EQ(DatpUpdateArrayTape(), 0);
    EXPECT_EQ(d->status, 5);
    EXPECT_EQ(d->condition, 4);
    edit_controller(1, 0, [](sim::ArrayController &c) { c.tapes.clear(); });
}

// Works on records built by hand, without a device, so the objects alone are tested. The
// descriptor of -1 makes sure that nothing can be asked.
TEST(YebTapeObjects, NamesCountersAndTheSamePathRule) {
    ObjectPass p;
    auto *c = new tape_controller();
    c->handle[0] = -1, c->slot = 12;
    auto *a = new tape_drive();
    a->slot = 12, a->bus = 1, a->target = 3;
    // Twenty letters, of which the item takes 18.
    std::snprintf(a->name, sizeof a->name, "%s", "ABCDEFGHIJKLMNOPQRST");
    a->counter_index[0] = 2, a->counter_index[1] = 3, a->counter_index[3] = 12;
    a->total_bytes = 1500;
    c->drives.push_back(a);
    tape_controllers.push_back(c);
    // Step 2 comes too early for tapes: it succeeds without making an object. Step 3 makes them
    // and step 4 fills them.
    EXPECT_EQ(get_tape_info(2), 0);
    EXPECT_EQ(object_named("yeb/tapedrv.12.1.3.0"), nullptr);
    ASSERT_EQ(get_tape_info(3), 0);
    ASSERT_EQ(get_tape_counter_info(3), 0);
    registry_object *o = object_named("yeb/tapedrv.12.1.3.0"), *n = object_named("yeb/tapecnt.12.1.3.0");
    ASSERT_NE(o, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(o->data_size, 848);
    EXPECT_EQ(n->data_size, 40);
    ASSERT_EQ(get_tape_info(4), 0);
    ASSERT_EQ(get_tape_counter_info(4), 0);
    EXPECT_EQ(item_text(o, "vnlDaTapeDrvName"), "ABCDEFGHIJKLMNOPQR");
    EXPECT_EQ(item32(o, "vnlDaTapeDrvBusIndex"), 1);
    // The drive object has bus 1 as addressed, but the counter object has 2 because it uses
    // counter_index, which starts at 1.
    EXPECT_EQ(item32(n, "vnlDaTapeCountersBusIndex"), 2);
    EXPECT_EQ(item32(n, "vnlDaTapeCountersTotalBytes"), 1500);
    // Counters that were never read are published as -1.
    EXPECT_EQ(item32(n, "vnlDaTapeCountersReWrites"), -1);
    // A drive found after the objects were made: reported, the others still written.
    auto *late = new tape_drive();
    late->slot = 12, late->bus = 0, late->target = 1;
    // Put in front of the known drive, so the test shows that the loop goes on after the missing
    // object.
    c->drives.insert(c->drives.begin(), late);
    a->total_bytes = 2000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_tape_counter_info(4), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\nCan't find tape counter obj: yeb/tapecnt.12.0.1.0\n"), std::string::npos) << err;
    EXPECT_EQ(item32(n, "vnlDaTapeCountersTotalBytes"), 2000);
    // Two drives differing only in the LUN share a path: the second is refused.
    auto *lun1 = new tape_drive(*a);
    lun1->lun = 1;
    c->drives.assign({a, lun1});
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_tape_drive_obj(5, 5, 12) != nullptr, true);
    EXPECT_EQ(create_tape_drive_obj(5, 5, 12), nullptr);
    testing::internal::GetCapturedStderr();
    // Empties the list, as the records made here must not be polled by the tests that follow.
    tape_controllers.clear();
}

// A READ ELEMENT STATUS answer: `count` descriptors of `length` bytes, the
// identifiers at 16 within each (no volume tags).
std::vector<std::uint8_t> elements(int count, int length, const std::vector<std::string> &ids, int report = -1) {
    // A header of 16 bytes in front of the descriptors: 8 for the whole answer and 8 for the
    // element page.
    std::vector<std::uint8_t> b(16 + std::size_t(count) * std::size_t(std::max(length, 0)), 0);
    // The true number of bytes after the first 8, unless a test wants the answer to claim
    // something else.
    const int bytes = report >= 0 ? report : int(b.size()) - 8;
    b[2] = std::uint8_t(count >> 8), b[3] = std::uint8_t(count);
    b[5] = std::uint8_t(bytes >> 16), b[6] = std::uint8_t(bytes >> 8), b[7] = std::uint8_t(bytes);
    // Element type 4, a tape drive, and the descriptor length that the scan uses as its step.
    b[8] = 4, b[10] = std::uint8_t(length >> 8), b[11] = std::uint8_t(length);
    for (std::size_t i = 0; i < ids.size() && length > 0; ++i) {
        std::string id = ids[i];
        id.resize(20, ' ');
        // No more than the room behind the first 16 bytes is copied, so a descriptor of 26 bytes
        // gets 10 characters.
        std::memcpy(&b[16 + i * std::size_t(length) + 16], id.data(), std::min<std::size_t>(20, std::size_t(length) - 16));
    }
    return b;
}

// Each row gives a library another element answer and starts from fresh records. It says how many
// drives are linked and whether the scan is still owed afterwards.
TEST(YebTapes, LibraryElementScanLinksItsDrives) {
    scan_once();
    auto drive = [](int id, const std::string &serial) {
        sim::ArrayTape t;
        t.target = sim::ScsiTarget::from_profile(tape_row(id, 1, inquiry_data(1, "OTHERCO", "DAT", false), serial, {}));
        return t;
    };
    struct row {
        std::vector<std::uint8_t> answer;
        int linked;
        bool pending;
    };
    // Ten or more elements leave the scan pending. A length of 0 or descriptors past the reported
    // bytes end it with nothing linked, and it is not repeated.
    const row rows[] = {
        {elements(3, 36, {"SERIAL1", "SERIAL2", "NOSUCH"}), 2, false},
        {elements(10, 36, {"SERIAL1", "SERIAL2"}), 0, true},     // 10 elements: never linked
        {elements(12, 36, {"SERIAL1"}), 0, true},
        {elements(2, 0, {}), 0, false},                          // descriptor length 0
        {elements(2, 5000, {}, 100), 0, false},                  // descriptors past the answer
        {elements(2, 26, {"SERIAL1", "SERIAL2"}), 2, false},     // room for 10 characters: "SERIAL1   " cut
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "elements " << int(r.answer[3]) << " length " << (r.answer[10] << 8 | r.answer[11]));
        edit_controller(1, 0, [&](sim::ArrayController &c) {
            sim::ArrayTape lib;
            lib.target = sim::ScsiTarget::from_profile(
                tape_row(9, 8, inquiry_data(8, "OEMCO", "LIBRARY", true), "LIB1",
                         {{"vpd CC", hex(inquiry_data(8, "VARNEL", "AUTOLOADER", false))}, {"elements", hex(r.answer)}}));
            c.tapes = {drive(1, "SERIAL1"), drive(2, "SERIAL2"), lib};
        });
        // Slot 3 must be free again, or tape_add_controller would refuse the next record.
        for (tape_controller *c : tape_controllers) delete c;
        tape_controllers.clear();
        select(YEB_KIND_CISS, 0);
        const long handle[4] = {yeb.contexts[YEB_KIND_CISS].descriptor, 0, 0, 1};
        tape_controller *made = nullptr;
        // 0x206 has the bits 1, 2 and 9: two drives and the library.
        ASSERT_EQ(tape_add_controller(handle, 3, tape_identify(0x59CC409D, 0x206).data(), &made, "Slot 3"), 0);
        ASSERT_NE(made, nullptr);
        ASSERT_EQ(made->drives.size(), 2u);
        ASSERT_EQ(made->libraries.size(), 1u);
        tape_library *l = made->libraries[0];
        EXPECT_TRUE(l->maker);
        // The library is on the first bus, which its record numbers as 1.
        EXPECT_EQ(l->bus, 1);
        EXPECT_EQ(DatpUpdateArrayTape(), 0);
        int linked = 0;
        for (tape_drive *d : made->drives) linked += d->library_drive == 2;
        // The mark on the drive and the count in the library are set together in the scan, so both
        // are compared with the same number.
        EXPECT_EQ(linked, r.linked);
        EXPECT_EQ(l->drive_count, r.linked);
        EXPECT_EQ(l->scan_pending, r.pending);
    }
    tape_controllers.clear();
    edit_controller(1, 0, [](sim::ArrayController &c) { c.tapes.clear(); });
}

// A drive in a hot-plug bay is known by the bay word. When the word changes the record is dropped,
// even though the new drive sits at the same target and has the same serial.
TEST(YebTapes, NewBayWordDropsTheDriveAndTheRescanFindsIt) {
    scan_once();
    auto maker = inquiry_data(1, "OEMCO", "DAT", true);
    auto cc = inquiry_data(1, "VARNEL", "DAT 40", false);
    edit_controller(1, 0, [&](sim::ArrayController &c) {
        sim::ArrayTape t;
        t.target = sim::ScsiTarget::from_profile(tape_row(5, 1, maker, "SERIAL5", {{"vpd CC", hex(cc)}}));
        c.tapes = {t};
        sim::ArrayBox b;
        // Bit 5 of the map makes target 5 a hot-plug bay, and the first word is the one the record
        // starts with.
        b.position = 0, b.placement = 'E', b.hot_plug_map = 1 << 5, b.bay_words[5] = 0x0101;
        c.storage_boxes = {b};
    });
    for (tape_controller *c : tape_controllers) delete c;
    tape_controllers.clear();
    select(YEB_KIND_CISS, 0);
    const long handle[4] = {yeb.contexts[YEB_KIND_CISS].descriptor, 0, 0, 1};
    tape_controller *made = nullptr;
    ASSERT_EQ(tape_add_controller(handle, 3, tape_identify(0x59CC409D, 1 << 5).data(), &made, "Slot 3"), 0);
    ASSERT_EQ(made->drives.size(), 1u);
    EXPECT_EQ(made->drives[0]->hot_plug, 2);
    EXPECT_EQ(made->drives[0]->placement, 3);
    EXPECT_EQ(made->drives[0]->bay_word, 0x0101);
    EXPECT_EQ(DatpUpdateArrayTape(), 0);
    ASSERT_EQ(made->drives.size(), 1u);   // the same bay word: kept (silent pages: status 5)
    // The target offers no log pages, so the status is 5. That alone must not remove the drive.
    EXPECT_EQ(made->drives[0]->status, 5);
    edit_controller(1, 0, [](sim::ArrayController &c) { c.storage_boxes[0].bay_words[5] = 0x0202; });
    EXPECT_EQ(DatpUpdateArrayTape(), 0);
    // Discovery comes first in a rescan and the status last, so the drive is gone after this call
    // and found again by the next.
    EXPECT_TRUE(made->drives.empty());
    // The cleared bit is what makes the next rescan take target 5 for new.
    EXPECT_EQ(made->map[0], 0);
    EXPECT_EQ(DatpUpdateArrayTape(), 0);
    ASSERT_EQ(made->drives.size(), 1u);
    // The new record starts with the new word, so it won't be dropped again at the next
    // comparison.
    EXPECT_EQ(made->drives[0]->bay_word, 0x0202);
    EXPECT_STREQ(made->drives[0]->serial, "SERIAL5");
    for (tape_controller *c : tape_controllers) delete c;
    tape_controllers.clear();
    // The box and the tape are taken out of the shared model again.
    edit_controller(1, 0, [](sim::ArrayController &c) {
        c.tapes.clear();
        c.storage_boxes.clear();
    });
}

}  // namespace
