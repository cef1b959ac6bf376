// vokfcad in process: the command line, the pass and its failure count, the
// trap-object housekeeping, the access layer against a torf node served by
// sim::NodeServer (a journal of every request), the drive bay maps and the
// registry object layer on hand-built records.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agents/storage/fca/fca_groups.h"
#include "framework/agent.h"
#include "framework/list.h"
#include "framework/registry.h"
#include "platform/ddi/ddi.h"
#include "sim/simkernel/node_server.h"
#include "tests/support/test_root.h"
#include "vnl/torf.h"
#include "vnl/vnl_path.h"

namespace {

// The torf argument blocks carry buffer addresses as 32-bit numbers. Widening through uintptr_t
// first gives a zero-extended pointer that copyin and copyout can take.
void *uaddr(std::uint32_t a) { return reinterpret_cast<void *>(std::uintptr_t(a)); }

// One request as the node saw it. ioctl fills entries by position, as in {cmd, 0, 0, {}, 0,
// r.length, 0, {}, r.code}, so a field added in the middle shifts the values after it. Requests
// that are not pass-through leave header, unit, length and type zero, except that controller
// information requests also record their length.
struct journal_entry {
    int ioctl;
    std::uint32_t controller, box;
    std::uint8_t header[16];
    int unit;
    std::uint32_t length;
    int type;
    std::vector<std::uint8_t> data;   // what a command that sends data carried
    std::uint32_t code;               // controller information requests
};

// One torf (or ciss) controller with its boxes.
class TorfNode : public sim::NodeOps {
public:
    // Counts opens so that a test can tell a shared descriptor from a second open. reset() leaves
    // the count alone, so compare it with a figure saved beforehand, as HandlesAndIteration does.
    int open(int, cred_t *) override {
        std::lock_guard lk(m);
        ++opens;
        return 0;
    }
    int close(int, cred_t *) override { return 0; }
    // Answers in the order the checks stand: controller information, forced ioctl failure, then
    // the command itself. Requests are journaled before they are failed on purpose, so a test can
    // see that a failing request was really sent.
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        std::lock_guard lk(m);
        // This command has its own argument structure, so it must be taken out before the general
        // torf_ioctl_arg is copied in. It is journaled and answered 0 without filling the caller's
        // buffer.
        if (cmd == TORF_IOC_CNTLR_INFO) {
            torf_cntlr_info_request r;
            if (copyin(reinterpret_cast<void *>(arg), &r, sizeof r)) return EFAULT;
            journal.push_back({cmd, 0, 0, {}, 0, r.length, 0, {}, r.code});
            return 0;
        }
        torf_ioctl_arg a;
        if (copyin(reinterpret_cast<void *>(arg), &a, sizeof a)) return EFAULT;
        journal_entry e{cmd, a.controller, a.box, {}, 0, 0, 0, {}, 0};
        // A forced failure returns the mapped value as the error number. It comes before a
        // pass-through block is read, so such an entry has an empty header.
        if (fail_ioctl.count(cmd)) {
            journal.push_back(e);
            return fail_ioctl[cmd];
        }
        switch (cmd) {
        case TORF_IOC_DRIVER_NAME: {
            char name[TORF_NAME_SIZE] = {};
            std::strcpy(name, driver.c_str());
            journal.push_back(e);
            return copyout(name, uaddr(a.data), sizeof name);
        }
        case TORF_IOC_NODE_INFO: {
            journal.push_back(e);
            // A ciss driver answers this ioctl with a two-byte instance number and not the long
            // information block, so only two bytes may be copied out here.
            if (driver == "ciss") {
                std::uint16_t inst = instance;
                return copyout(&inst, uaddr(a.data), 2);
            }
            std::uint8_t info[TORF_NODE_INFO_SIZE] = {};
            // The id is stored high byte first: 0x59CC7200 becomes 59 CC 72 00. Read back as a
            // little-endian word it is 0x0072CC59, the slot value HandlesAndIteration expects for
            // the torf controller.
            info[8] = id >> 24; info[9] = id >> 16; info[10] = id >> 8; info[11] = id;
            // Bytes 0x50 to 0x57 are all different and none is zero, so the text form
            // 5051525354555657 shows a swapped or dropped byte.
            for (int i = 0; i < 8; ++i) info[TORF_NODE_WWN + i] = std::uint8_t(0x50 + i);
            info[TORF_NODE_BOXES] = std::uint8_t(boxes);
            return copyout(info, uaddr(a.data), sizeof info);
        }
        case TORF_IOC_SLOT_INFO: {
            journal.push_back(e);
            std::uint8_t s[TORF_SLOT_ANSWER_SIZE] = {};
            std::memcpy(s + TORF_SLOT_BOARD, &board, 4);
            std::memcpy(s + TORF_SLOT_SLOT, &slot, 2);
            return copyout(s, uaddr(a.data), sizeof s);
        }
        case TORF_IOC_BOX_PROBE: {
            journal.push_back(e);
            // The probe is journaled before the silence is applied, so a test can tell a box that
            // was asked and did not answer from one that was never asked.
            if (silent.count(a.box)) return ENXIO;
            std::uint8_t p[TORF_PROBE_SIZE] = {1};
            return copyout(p, uaddr(a.data), sizeof p);
        }
        // The argument's data field points to a second block, which holds the command header and
        // the address of the real buffer. Two copies in are therefore needed before the transfer
        // data can be reached.
        case TORF_IOC_PASSTHRU: {
            torf_passthru_block b;
            if (copyin(uaddr(a.data), &b, sizeof b)) return EFAULT;
            std::memcpy(e.header, b.header, 16);
            e.unit = b.unit;
            e.length = b.length;
            e.type = b.type;
            // The caller's buffer is read in whatever the direction, and the same bytes are copied
            // back at the end. A command without a special answer thus leaves the caller's data as
            // it was.
            std::vector<std::uint8_t> buf(b.length);
            if (b.length && copyin(uaddr(b.data), buf.data(), buf.size())) return EFAULT;
            // Type 0x27 marks a command that sends data, and for that type the journal keeps the
            // bytes. For the other types data stays empty.
            if (b.type == 0x27) e.data = buf;
            journal.push_back(e);
            // Header byte 6 is the command number. Its presence in the map is enough: the mapped
            // value is not read and the answer is EIO, unlike fail_ioctl, whose value is the error
            // returned.
            if (fail_command.count(b.header[6])) return EIO;
            // Command 0x12 reports the logical drive status in its first byte. FcaPassthrough asks
            // for it before a 0x50, so a logical_status of 2 here is how a test makes the 0x50 be
            // held back.
            if (b.header[6] == 0x12 && !buf.empty()) buf[0] = logical_status;
            if (b.length && copyout(buf.data(), uaddr(b.data), buf.size())) return EFAULT;
            return 0;
        }
        }
        return EINVAL;
    }
    // Copies and empties the journal under one lock, so the next call returns what arrived after
    // this one. Tests call it once just to drop earlier requests before the step they examine.
    std::vector<journal_entry> take() {
        std::lock_guard lk(m);
        auto j = journal;
        journal.clear();
        return j;
    }
    // Puts back the torf defaults, the driver name included, so it must not be called on the ciss
    // node, which would then answer as torf. The board, slot, instance and open count are left as
    // they are.
    void reset() {
        std::lock_guard lk(m);
        journal.clear();
        fail_ioctl.clear();
        fail_command.clear();
        silent.clear();
        driver = "torf";
        id = 0x59CC7200;
        boxes = 2;
        logical_status = 0;
    }
    // Held by open, ioctl, take and reset. ioctl keeps it until its answer is copied out, so
    // take() cannot cut a request in half.
    std::mutex m;
    std::vector<journal_entry> journal;
    // Keyed by ioctl command; the value is the error number to return.
    std::map<int, int> fail_ioctl;
    // Keyed by the pass-through command in header byte 6.
    std::map<int, int> fail_command;
    // Keyed by box number. A listed box still counts in boxes, so the agent sees it announced but
    // gets ENXIO when it probes it.
    std::map<std::uint32_t, int> silent;
    std::string driver = "torf";
    std::uint32_t id = 0x59CC7200, board = 0x59CC409D;
    std::uint16_t slot = 3, instance = 4;
    int boxes = 2;
    std::uint8_t logical_status = 0;
    int opens = 0;
};

// These are logical paths. fca_add_node takes them as they stand, while the server is given the
// vnl_path form, the place under the test root where the node really lives.
constexpr const char *kNode = "/dev/hba/c2b0t7";
constexpr const char *kCissNode = "/dev/hba/c3b0t7";

// Both simulated nodes and the server that answers for them. The order in the constructor matters:
// the ciss name is set before the server starts, and the directory must exist before a node is
// added in it.
struct Nodes {
    sim::NodeServer server;
    std::shared_ptr<TorfNode> torf = std::make_shared<TorfNode>();
    std::shared_ptr<TorfNode> ciss = std::make_shared<TorfNode>();
    Nodes() {
        vnl_test::root();
        ciss->driver = "ciss";
        std::filesystem::create_directories(vnl_path("/dev/hba"));
        std::string err;
        EXPECT_TRUE(server.add(vnl_path(kNode), torf, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path(kCissNode), ciss, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
    }
};
// A function static, so the server starts with the first test that needs it and is then shared for
// the rest of the run. State left on a node therefore reaches later tests unless it is reset.
Nodes &nodes() {
    static Nodes n;
    return n;
}

// A fresh access layer with the torf node as controller 0 (and the ciss node as 1).
void fresh_access() {
    // Only the torf node is reset, because reset() would rename the ciss node's driver.
    nodes().torf->reset();
    fca_access_reset();
    fca_add_node(kNode);
    fca_add_node(kCissNode);
}

// Returns the object layer to its starting state. The frame is replaced before fca_registry_dirs,
// since fca_dir lives in the frame and would otherwise be lost. The default steps undo
// replacements such as failing_update. The list is emptied without deleting its boxes, so a test
// that used hand_built_list calls free_list first.
void fresh_objects() {
    delete_obj(&agent_objects, nullptr, 0);
    fca_frame = fca_frame_state{};
    fca_registry_dirs("/var/spool/varnel/storage/registry");
    fca_steps_default();
    fca_list = FcaList{};
}

// The records without their time stamps ("Mon DD HH:MM:SS ").
std::string texts(const std::string &out) {
    // Works line by line and keeps each newline, so that callers can compare whole outputs. A last
    // line without a newline is kept as it is.
    std::string r;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t next = out.find('\n', at);
        std::string line = out.substr(at, next == std::string::npos ? std::string::npos : next - at + 1);
        // Checks the separators of the stamp, not its digits. In "Jan 02 03:04:05 text" the spaces
        // are at 3 and 6, the colons at 9 and 12, and the text starts at 16. Lines without this
        // shape pass through unchanged.
        if (line.size() > 16 && line[3] == ' ' && line[6] == ' ' && line[9] == ':' && line[12] == ':')
            line = line.substr(16);
        r += line;
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return r;
}

// Runs f and returns what it wrote to stderr, without stamps. gtest allows one stderr capture at a
// time, so f must not call captured() itself. An ASSERT inside f would leave f and not the test,
// which is why the lambdas use EXPECT.
std::string captured(const std::function<void()> &f) {
    testing::internal::CaptureStderr();
    f();
    return texts(testing::internal::GetCapturedStderr());
}

// The search moves on by one character after a match, so overlapping matches are counted too.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Takes a logical path and maps it itself. The entries of fca_frame.trap_objects are already
// mapped and must not be passed here.
bool file_exists(const std::string &logical) {
    struct stat st;
    return stat(vnl_path(logical).c_str(), &st) == 0;
}

// ---- command line ----

TEST(FcaOptions, ControllerNodesEndTheOptions) {
    // After -c the remaining words can only name nodes. In the first row "-p" and "60" follow -c,
    // so they neither change the interval nor count as nodes: one node, interval still 7. In the
    // second row -p comes first and the interval becomes 60.
    struct row {
        std::vector<std::string> words;
        int nodes, poll;
    };
    const row rows[] = {
        {{"vokfcad", "-c", "/dev/hba/c2b0t7", "-p", "60"}, 1, 7},
        {{"vokfcad", "-p", "60", "-c", "/dev/hba/c2b0t7"}, 1, 60},
        {{"vokfcad", "-c", "/dev/hba/a", "/dev/hba/b", "x/dev/hba/c"}, 3, 7},
    };
    for (const auto &r : rows) {
        fca_access_reset();
        // A starting value that no row sets, so that a result of 7 proves the option was left
        // unread.
        set_poll_interval(7);
        std::vector<char *> argv;
        for (const auto &w : r.words) argv.push_back(const_cast<char *>(w.c_str()));
        // Ends the vector with a null pointer, as main's argv does. The other pointers refer to
        // the strings in rows, which outlive the call.
        argv.push_back(nullptr);
        EXPECT_EQ(fca_parse_options(int(r.words.size()), argv.data()), 0);
        EXPECT_EQ(fca_access.node_count, r.nodes) << r.words[1];
        EXPECT_EQ(agent_poll_interval(), r.poll) << r.words[1];
    }
    fca_access_reset();
}

TEST(FcaOptions, LongNamesAndTheTwelfthAreRefused) {
    fca_access_reset();
    std::string out = captured([] {
        EXPECT_EQ(fca_add_node("/dev/hba/c2b0t7_0123456789abcd"), 0);   // 30 characters
        EXPECT_EQ(fca_add_node("/dev/hba/c2b0t7_0123456789abc"), 1);    // 29
        // One node is already in, so ten of these eleven are accepted and the last is refused.
        // With the 30-character name that makes two "not used" lines and a count of 11.
        for (int i = 0; i < 11; ++i) fca_add_node("/dev/hba/c0b0t0");
    });
    EXPECT_EQ(fca_access.node_count, 11);
    EXPECT_EQ(count_of(out, "not used"), 2) << out;
    EXPECT_STREQ(fca_access.nodes[0], "/dev/hba/c2b0t7_0123456789abc");
    fca_access_reset();
}

// ---- the pass ----

bool fail_update = false;
// Takes the place of the update_lists step. The flag lets a test switch between good and failed
// passes without changing the step table.
int failing_update(FcaList *) { return fail_update ? -1 : 0; }

// Four failures, one good pass and four more failures each answer 0. The next failure is the fifth
// in a row and answers -1, which shows that the good pass started the row again.
TEST(FcaFrame, FiveFailedPassesInARowEndTheAgent) {
    fresh_objects();
    fca_access_reset();
    ASSERT_EQ(CreateFcaLists(), 0);
    fca_steps.update_lists = failing_update;
    std::string out = captured([] {
        fail_update = true;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(get_data(), 0);
        fail_update = false;
        EXPECT_EQ(get_data(), 0);
        fail_update = true;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(get_data(), 0);
        EXPECT_EQ(get_data(), -1);
    });
    // Cancels any alarm still pending after the passes, since a SIGALRM arriving in a later test
    // would end the process by default.
    alarm(0);
    fail_update = false;
    // Four failures before the good pass and five after it make nine. The printed fail count also
    // reaches 9, so it is a running total that a good pass does not clear, unlike the count of
    // failures in a row.
    EXPECT_EQ(count_of(out, "vokfcad: do_fca() failed\n"), 9);
    EXPECT_EQ(count_of(out, "\n Cannot update global FcaList \n"), 9);
    EXPECT_NE(out.find("fail count = 4\n"), std::string::npos);
    EXPECT_NE(out.find("fail count = 9\n"), std::string::npos);
    fresh_objects();
}

int lost_events(FcaList *) { return -1; }
int quiet_events(FcaList *) { return 0; }
// Succeeds but asks for a rebuild through the list, the way an event check tells the pass that the
// configuration has changed.
int rebuild_events(FcaList *l) {
    l->rebuild_request = 1;
    return 0;
}

// Two lost passes give a single Lost line, and the first good check gives the Restored line. The
// output is compared whole, so a repeated message would fail the test.
TEST(FcaFrame, ConnectionLostOnceThenRestored) {
    fresh_objects();
    ASSERT_EQ(CreateFcaLists(), 0);
    std::string out = captured([] {
        fca_steps.check_events = lost_events;
        EXPECT_EQ(CreateFcaLists(), 0);
        EXPECT_EQ(CreateFcaLists(), 0);
        fca_steps.check_events = quiet_events;
        EXPECT_EQ(CreateFcaLists(), 0);
        fca_steps.check_events = rebuild_events;
        EXPECT_EQ(CreateFcaLists(), 0);
    });
    EXPECT_EQ(out, "Connection to FCA Storage Box Lost\nConnection to FCA Storage Box Restored\n"
                   "Received event change data\n");
    fresh_objects();
}

TEST(FcaFrame, HousekeepingOnThe101stPassDeletesOnThe202nd) {
    fresh_objects();
    const std::string dir = fca_frame.fca_dir;
    ASSERT_EQ(CreateFcaLists(), 0);   // pass 1 writes common.0/.1
    {
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before the next pass looks.
        std::ofstream(vnl_path(dir + "/trap16001.0")) << "x";
    }
    for (int pass = 2; pass <= 100; ++pass) ASSERT_EQ(CreateFcaLists(), 0);
    EXPECT_FALSE(file_exists(dir + "/trap.0"));
    ASSERT_EQ(CreateFcaLists(), 0);   // 101st
    EXPECT_TRUE(file_exists(dir + "/trap.0"));
    EXPECT_TRUE(file_exists(dir + "/trap16001.0"));
    // The list holds trap.0 and trap16001.0. The common objects written by the first pass share
    // the directory but are not trap objects and stay out of it.
    ASSERT_EQ(fca_frame.trap_objects.size(), 2u);
    EXPECT_EQ(fca_frame.trap_objects[0], vnl_path(dir + "/trap.0"));
    {
        std::ofstream(vnl_path(dir + "/trap16002.0")) << "x";   // written after the listing
    }
    for (int pass = 102; pass <= 201; ++pass) ASSERT_EQ(CreateFcaLists(), 0);
    EXPECT_TRUE(file_exists(dir + "/trap16001.0"));
    ASSERT_EQ(CreateFcaLists(), 0);   // 202nd
    EXPECT_FALSE(file_exists(dir + "/trap16001.0"));
    EXPECT_TRUE(file_exists(dir + "/trap16002.0"));
    EXPECT_TRUE(file_exists(dir + "/trap.0"));   // made again and listed
    EXPECT_TRUE(file_exists(dir + "/common.1"));
    // The trap tests list every file in this directory whose name begins with "trap", so these two
    // are removed here.
    unlink(vnl_path(dir + "/trap16002.0").c_str());
    unlink(vnl_path(dir + "/trap.0").c_str());
    fresh_objects();
}

// ---- access layer ----

fca_handle *box_handle(int box = 0) {
    // Opens controller 0 and then the box, and lets the controller handle go, since the box handle
    // works without it. Returns null when an open fails, so callers assert on the result. The
    // caller owns the handle and must release it.
    fca_handle *c = nullptr, *b = nullptr;
    EXPECT_EQ(OpenFcaHostCntrlHandle(0, &c), 0);
    if (!c) return nullptr;
    EXPECT_EQ(OpenFcaBoxHandle(c, box, &b), 0);
    release_fca_handle(c);
    return b;
}

// Searches from the end because a call may send a preliminary request first, as 0x50 does with
// 0x12. Without a pass-through it returns an entry of zeros, which then fails the caller's
// comparisons.
journal_entry last_passthru(const std::vector<journal_entry> &j) {
    for (auto it = j.rbegin(); it != j.rend(); ++it)
        if (it->ioctl == TORF_IOC_PASSTHRU) return *it;
    return {};
}

// Shows where each command puts its unit and its four parameters. The parameters differ from each
// other and from unit 5, so a misplaced one is seen. For 0xA3 the unit goes to byte 1 and the
// parameters to bytes 2 to 5; for 0x15 the unit is dropped and the last parameter, 4, serves as
// byte 5 and block unit.
TEST(FcaAccess, ArrayCommandPlacements) {
    nodes();
    fresh_access();
    struct row {
        int command;
        std::uint8_t unit, p[4];
        std::vector<int> header;   // bytes 0-6
        int block_unit, type;
    };
    const row rows[] = {
        {0x10, 5, {1, 2, 3, 4}, {0x26, 5, 0, 0, 0, 0, 0x10}, 0, 0x26},
        {0x12, 5, {1, 2, 3, 4}, {0x26, 5, 0, 0, 0, 0, 0x12}, 5, 0x26},
        {0x15, 5, {1, 2, 3, 4}, {0x26, 0, 0, 0, 0, 4, 0x15}, 4, 0x26},
        {0x50, 5, {1, 2, 3, 4}, {0x26, 5, 0, 0, 0, 0, 0x50}, 5, 0x26},
        {0xA0, 5, {1, 2, 3, 4}, {0x26, 0, 1, 2, 3, 0, 0xA0}, 1, 0x26},
        {0xA2, 5, {1, 2, 3, 4}, {0x26, 0, 1, 0, 0, 0, 0xA2}, 1, 0x26},
        {0xA3, 5, {1, 2, 3, 4}, {0x26, 5, 1, 2, 3, 4, 0xA3}, 0, 0x26},
        {0xA4, 5, {1, 2, 3, 4}, {0x26, 0, 1, 2, 3, 4, 0xA4}, 1, 0x26},
        {0xD0, 5, {1, 2, 3, 4}, {0x26, 0, 0, 0, 0, 1, 0xD0}, 0, 0x26},
        {0x66, 5, {1, 2, 3, 4}, {0x26, 0, 0, 0, 0, 0, 0x66}, 0, 0x26},
        {0x16, 5, {1, 2, 3, 4}, {0x27, 0, 0, 0, 0, 0, 0x16}, 0, 0x27},
    };
    fca_handle *b = box_handle(1);
    ASSERT_TRUE(b);
    for (const auto &r : rows) {
        nodes().torf->take();
        // A filler the node does not produce itself. For the sending command 0x16 it shows that
        // the caller's bytes reached the node.
        std::vector<std::uint8_t> buf(300, 0xAB);
        fca_request req = fca_make_request(r.command, r.unit, 0, r.p, 300);
        EXPECT_EQ(FcaPassthrough(b, &req, buf.data()), 0) << r.command;
        journal_entry e = last_passthru(nodes().torf->take());
        for (int i = 0; i < 7; ++i) EXPECT_EQ(e.header[i], r.header[i]) << "command " << r.command << " byte " << i;
        EXPECT_EQ(e.header[7], 1) << r.command;      // 300 big-endian
        EXPECT_EQ(e.header[8], 44) << r.command;
        EXPECT_EQ(e.unit, r.block_unit) << r.command;
        EXPECT_EQ(e.length, 300u) << r.command;
        EXPECT_EQ(e.type, r.type) << r.command;
        EXPECT_EQ(e.box, 1u) << r.command;
        if (r.command == 0x16) {
            ASSERT_EQ(e.data.size(), 300u);
            EXPECT_EQ(e.data[0], 0xAB);   // the caller's data went out
        }
    }
    // a transfer length the header cannot hold is refused before any request
    fca_request big = fca_make_request(0x66, 0, 0, nullptr, 65536);
    // The header has two bytes for the length, so 65535 is the largest it can carry, and 65536
    // would appear there as 0.
    std::string out = captured([&] { EXPECT_EQ(FcaPassthrough(b, &big, nullptr), -1); });
    EXPECT_TRUE(nodes().torf->take().empty());
    EXPECT_EQ(FcaPassthrough(nullptr, &big, nullptr), -1);
    release_fca_handle(b);
}

TEST(FcaAccess, FailuresAndLogicalDriveCheck) {
    nodes();
    fresh_access();
    fca_handle *b = box_handle(0);
    ASSERT_TRUE(b);
    std::uint8_t buf[512];
    // 0x15 with a failing ioctl still answers 0
    nodes().torf->fail_command[0x15] = 1;
    fca_request r15 = fca_make_request(0x15, 0, 0, nullptr, 64);
    EXPECT_EQ(FcaPassthrough(b, &r15, buf), 0);
    // 0x50 after a status answer of 2: no 0x50 sent
    nodes().torf->take();
    nodes().torf->logical_status = 2;
    fca_request r50 = fca_make_request(0x50, 3, 0, nullptr, 64);
    std::string out = captured([&] { EXPECT_EQ(FcaPassthrough(b, &r50, buf), -1); });
    EXPECT_EQ(out, "ioctl: No Logical Drives configured\n");
    auto j = nodes().torf->take();
    // The single request is the 0x12 status question for unit 3. Its answer of 2 stops the call,
    // so the caller's own command never reaches the node.
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].header[6], 0x12);
    EXPECT_EQ(j[0].header[1], 3);
    nodes().torf->logical_status = 0;
    // the same failing command on the same box logs once; another command its own line
    nodes().torf->fail_command[0x66] = 1;
    nodes().torf->fail_command[0xD0] = 1;
    // Each command fails twice on one box. The error comes back both times, while the log keeps
    // one line per command, so a box that stays broken does not fill the log.
    out = captured([&] {
        fca_request r66 = fca_make_request(0x66, 0, 0, nullptr, 64);
        EXPECT_NE(FcaPassthrough(b, &r66, buf), 0);
        EXPECT_NE(FcaPassthrough(b, &r66, buf), 0);
        EXPECT_NE(fca_box_command_d0(b, buf), 0);
        EXPECT_NE(fca_box_command_d0(b, buf), 0);
    });
    EXPECT_EQ(count_of(out, "FcaPassthrough: torf_ioctl error: cmd = x66 fd="), 1) << out;
    EXPECT_EQ(count_of(out, "FcaPassthrough: torf_ioctl error: cmd = xd0 fd="), 1) << out;
    EXPECT_NE(out.find(" lc =0 node=0\n"), std::string::npos) << out;
    release_fca_handle(b);
}

TEST(FcaAccess, HandlesAndIteration) {
    nodes();
    fresh_access();
    // Saved first because the counter runs on through all tests in the process.
    const int opens = nodes().torf->opens;
    fca_handle *a = nullptr, *c = nullptr;
    ASSERT_EQ(OpenFcaHostCntrlHandle(0, &a), 0);
    ASSERT_EQ(OpenFcaHostCntrlHandle(0, &c), 0);
    // Two handles on one controller share a descriptor. The later release of c must leave it open,
    // since a is used for the rest of the test.
    EXPECT_EQ(a->fd, c->fd);
    EXPECT_EQ(nodes().torf->opens, opens + 1);
    EXPECT_EQ(a->kind, FCA_KIND_TORF);
    EXPECT_EQ(a->slot, 0x0072CC59u);   // the node's word at 8, little-endian
    release_fca_handle(c);
    // a box number equal to the count: -1 without a probe
    nodes().torf->take();
    fca_handle *b = nullptr;
    EXPECT_EQ(OpenFcaBoxHandle(a, 2, &b), -1);
    for (const auto &e : nodes().torf->take()) EXPECT_NE(e.ioctl, TORF_IOC_BOX_PROBE);
    // a silent box is passed over by the box iteration
    nodes().torf->silent[0] = 1;
    int number = -1, retry = -1;
    std::vector<std::uint8_t> id(1024);
    // Box 0 is announced but silent, so the iteration goes on and returns box 1.
    std::string out = captured([&] { EXPECT_EQ(next_fca_box(a, nullptr, &b, &number, id.data(), &retry), 0); });
    ASSERT_TRUE(b);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(retry, 0);
    EXPECT_NE(out.find("The value of ulPort in fcauwlow.c is 0\n"), std::string::npos);
    fca_handle *after = nullptr;
    // The end of the iteration is a success with a null handle, so callers must test the handle
    // and not the return value. next_fca_controller ends in the same way.
    EXPECT_EQ(next_fca_box(a, b, &after, &number, id.data(), &retry), 0);
    EXPECT_EQ(after, nullptr);
    release_fca_handle(b);
    // the ciss node: slot 3 on board 0x59CC409D is 0x43, the instance is the logical controller
    fca_handle *ch = nullptr;
    ASSERT_EQ(OpenFcaHostCntrlHandle(1, &ch), 0);
    EXPECT_EQ(ch->kind, FCA_KIND_CISS);
    EXPECT_EQ(ch->slot, 0x43u);
    EXPECT_EQ(ch->lc, 4);
    EXPECT_EQ(fca_box_status_d0(ch, id.data()), 0);
    std::uint8_t address[3];
    // Here a is a controller handle and has no box, so no address can be given.
    EXPECT_EQ(fca_box_address(a, address), -1);
    release_fca_handle(ch);
    // controllers in node order; none after the last
    fca_handle *n = nullptr;
    int index = -1;
    std::uint32_t slot = 0;
    EXPECT_EQ(next_fca_controller(nullptr, &n, &index, &slot), 0);
    EXPECT_EQ(index, 0);
    fca_handle *n2 = nullptr;
    EXPECT_EQ(next_fca_controller(n, &n2, &index, &slot), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(slot, 0x43u);
    fca_handle *n3 = nullptr;
    EXPECT_EQ(next_fca_controller(n2, &n3, &index, &slot), 0);
    EXPECT_EQ(n3, nullptr);
    release_fca_handle(n);
    release_fca_handle(n2);
    // node information failing: the error number comes back
    nodes().torf->fail_ioctl[TORF_IOC_NODE_INFO] = 6;
    // The 6 put into fail_ioctl appears in the message, while the function itself answers -1.
    // OpenFcaHostCntrlHandle, tested next, returns the error number instead.
    out = captured([&] { EXPECT_EQ(fca_controller_identify(a, nullptr, 1), -1); });
    EXPECT_EQ(out, "errno = 6 lc = 0\n");
    // Forgets the controller that is already open. Without this the next open could share the
    // existing descriptor and might never ask for the node information that is set to fail.
    fca_access_reset();
    fca_add_node(kNode);
    fca_handle *x = nullptr;
    out = captured([&] { EXPECT_EQ(OpenFcaHostCntrlHandle(0, &x), 6); });
    EXPECT_EQ(out, "OpenFcaHostCntrlHandle: torf_ioctl error 6\n");
    nodes().torf->fail_ioctl.clear();
    release_fca_handle(a);
    // a node that does not open
    fca_access_reset();
    fca_add_node("/dev/hba/c9b0t7");
    out = captured([&] { EXPECT_EQ(OpenFcaHostCntrlHandle(0, &x), -1); });
    EXPECT_EQ(out, " Controller Not Found\n");
    // sequence and list head
    set_box_restart();
    // The sequence counts up with each call, and set_box_restart makes it begin again at 1.
    EXPECT_EQ(next_discovery_sequence(1), 1);
    EXPECT_EQ(next_discovery_sequence(1), 2);
    EXPECT_EQ(next_discovery_sequence(2), 0);
    set_box_restart();
    EXPECT_EQ(next_discovery_sequence(1), 1);
    int head = 0;
    // With a last argument of 1 the pointer is stored; with 0 the stored one is returned and the
    // second argument is ignored. A first argument other than 1, here 2, gives null.
    EXPECT_EQ(fca_list_head(1, &head, 1), &head);
    EXPECT_EQ(fca_list_head(1, nullptr, 0), &head);
    EXPECT_EQ(fca_list_head(2, &head, 1), nullptr);
}

TEST(FcaAccess, ControllerIdentify) {
    nodes();
    struct row {
        std::uint32_t id;
        int model;
        const char *log;
    };
    const row rows[] = {{0x59CC7200, 3, ""}, {0x59CCA0EC, 2, ""}, {0x59CCA0FC, 4, ""},
                        {0x12345678, 1, "Unknown controller 0x12345678\n"}};
    for (const auto &r : rows) {
        fresh_access();
        // Must come after fresh_access, whose reset puts the default id back, and before the open,
        // which reads the node information.
        nodes().torf->id = r.id;
        fca_handle *c = nullptr;
        ASSERT_EQ(OpenFcaHostCntrlHandle(0, &c), 0);
        fca_host_record rec;
        std::string out = captured([&] { EXPECT_EQ(fca_controller_identify(c, &rec, 1), 0); });
        EXPECT_EQ(out, r.log);
        EXPECT_EQ(rec.model, r.model);
        EXPECT_EQ(rec.state, 2);
        EXPECT_STREQ(rec.wwn, "5051525354555657");
        release_fca_handle(c);
    }
    // The last row leaves an unknown id on the shared node, so the defaults are put back for the
    // tests that follow.
    nodes().torf->reset();
}

// The low part of a code selects the command and the top byte is the drive or unit. 0x03000012
// becomes command 0x12 with 3 in byte 1; 0x02000015 puts its 2 in byte 5 and 0x010000A8 its 1 in
// byte 4. The row 0x168 shows that the command can differ from the low byte: it is sent as 0xC1.
TEST(FcaAccess, DiagnosticCodes) {
    nodes();
    fresh_access();
    fca_handle *b = box_handle(0);
    ASSERT_TRUE(b);
    struct row {
        std::uint32_t code;
        std::vector<int> header;   // bytes 0-6
        int unit, type;
        std::uint32_t length;
    };
    const row rows[] = {
        {0x03000012, {0x26, 3, 0, 0, 0, 0, 0x12}, 3, 0x26, 64},
        {0x02000015, {0x26, 0, 0, 0, 0, 2, 0x15}, 2, 0x26, 64},
        {0x02000065, {0x26, 0, 0, 0, 0, 2, 0x65}, 0, 0x26, 64},
        {0x000000A7, {0x27, 0, 0, 0, 0, 0, 0xA7}, 0, 0x26, 0},
        {0x010000A8, {0x26, 0, 0, 0, 1, 0, 0xA8}, 0, 0x26, 64},
        {0x00000168, {0x26, 0, 0, 0, 0, 0, 0xC1}, 0, 0x26, 64},
        {0x050000E0, {0x27, 5, 0, 0, 0, 0, 0xE0}, 5, 0x27, 64},
        {0x000000C2, {0x27, 0, 0, 0, 0, 0, 0xC2}, 0, 0x27, 64},
    };
    std::uint8_t buf[64];
    for (const auto &r : rows) {
        // Drops the requests of the previous row, so the entry read below belongs to this code.
        nodes().torf->take();
        torf_drive_info(b->fd, r.code, buf, sizeof buf);
        journal_entry e = last_passthru(nodes().torf->take());
        for (int i = 0; i < 7; ++i) EXPECT_EQ(e.header[i], r.header[i]) << std::hex << r.code << " byte " << i;
        EXPECT_EQ(e.unit, r.unit) << std::hex << r.code;
        EXPECT_EQ(e.type, r.type) << std::hex << r.code;
        EXPECT_EQ(e.length, r.length) << std::hex << r.code;
    }
    // An unknown code is refused before anything is sent. The message shows the low byte, 1, and
    // not the whole 0x0101.
    std::string out = captured([&] { EXPECT_EQ(torf_drive_info(b->fd, 0x0101, buf, sizeof buf), -1); });
    EXPECT_EQ(out, "torfdiag: Unsupported bmic code [1]\n");
    EXPECT_TRUE(nodes().torf->take().empty());
    // outside pass-through mode the controller information ioctl
    fca_access.torf_mode = 0;
    EXPECT_EQ(torf_drive_info(b->fd, 0x03000012, buf, sizeof buf), 0);
    auto j = nodes().torf->take();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].ioctl, TORF_IOC_CNTLR_INFO);
    // In this mode the code is handed over whole and not split into command and drive.
    EXPECT_EQ(j[0].code, 0x03000012u);
    release_fca_handle(b);
}

TEST(FcaAccess, TextHelpers) {
    char t[40];
    const std::uint8_t w[8] = {0x50, 0x0a, 0, 0xff, 1, 2, 3, 4};
    EXPECT_STREQ(hex_text(t, w, 8), "500A00FF01020304");
    const std::uint8_t z[8] = {};
    // A value of zero bytes gives an empty text and not a row of zeros. The last argument counts
    // bytes, so 2 gives four digits.
    EXPECT_STREQ(hex_text_or_empty(t, z, 8), "");
    EXPECT_STREQ(hex_text_or_empty(t, w, 2), "500A");
    std::uint8_t list[40];
    // The first byte of the list is the number of entries. 0x80000005 has bits 0, 2 and 31 set,
    // and the offset 10 makes them 10, 12 and 41.
    bitmap_to_list(list, 0x80000005u, 32, 10);
    EXPECT_EQ(list[0], 3);
    EXPECT_EQ(list[1], 10);
    EXPECT_EQ(list[2], 12);
    EXPECT_EQ(list[3], 41);
    // The third argument limits the result: 32 bits are set, but the count stops at 2.
    bitmap_to_list(list, 0xFFFFFFFFu, 2, 0);
    EXPECT_EQ(list[0], 2);
}

// ---- drive bay maps ----

TEST(FcaMaps, PortAndFlatOperations) {
    // A port map names a bay in two ways. Counted through, port 1 bay 2 with 7 bays to a port is 1
    // * 7 + 2 = 9; coded, it is 0x80 with the port in the next bits and the bay in the low four,
    // 0x92. map_test takes either form, map_next returns the coded one, and 255 means there is no
    // further bay.
    drive_bay_map port, flat, other, r;
    map_init(&port, 1, 2, 7, 0, nullptr);
    std::uint8_t src[16] = {};
    // Each port has two bytes in the source, so port 1 starts at index 2, and 0x04 is bit 2 of it.
    src[2] = 0x04;   // port 1, bay 2
    map_init(&other, 1, 2, 7, 0, src);
    EXPECT_EQ(map_test(&other, 9), 1);
    EXPECT_EQ(map_test(&other, 0x92), 1);
    EXPECT_EQ(map_test(&other, 8), 0);
    EXPECT_EQ(map_next(&other, 0), 0x92);
    EXPECT_EQ(map_next(&other, 0x93), 255);
    EXPECT_EQ(map_next(&other, 0x16), 255);   // from the last bay of the last port
    // A flat map is one word of bits: 0x0A sets 1 and 3. There map_next returns the plain bit
    // number.
    map_init(&flat, 0, 0, 0, 0x0Au, nullptr);
    EXPECT_EQ(map_next(&flat, 0), 1);
    EXPECT_EQ(map_next(&flat, 2), 3);
    EXPECT_EQ(map_next(&flat, 4), 255);
    // Maps of different modes cannot be combined. The operations return null and the comparison
    // -1, so a caller must check before using the result.
    EXPECT_EQ(map_or(&flat, &other, &r), nullptr);
    EXPECT_EQ(map_and(&flat, nullptr, &r), nullptr);
    EXPECT_EQ(map_compare(&flat, &other), -1);
    EXPECT_EQ(map_or(&port, &other, &r), &r);
    EXPECT_EQ(map_compare(&r, &other), 0);
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.bays, 7);
    // The result may be the same map as an operand. Equal maps cancel out and leave the empty map
    // that port still is.
    EXPECT_EQ(map_xor(&r, &other, &r), &r);
    EXPECT_EQ(map_compare(&r, &port), 0);
    EXPECT_EQ(map_not(&port, &r), &r);
    // The inverse of an empty map has its last bay set: index 13 is port 1 bay 6.
    EXPECT_EQ(map_test(&r, 13), 1);
    std::uint8_t list[40];
    map_init(&r, 1, 2, 7, 0, nullptr);
    std::uint8_t two[16] = {0x01, 0, 0x41, 0};   // port 0 bay 0; port 1 bays 0 and 6
    map_init(&r, 1, 2, 7, 0, two);
    map_to_list(list, &r, 10, 0);
    ASSERT_EQ(list[0], 3);
    EXPECT_EQ(list[1], 0x80);
    EXPECT_EQ(list[2], 0x90);
    EXPECT_EQ(list[3], 0x96);
    map_to_list(list, &r, 2, 0);
    EXPECT_EQ(list[0], 2);
    // For a flat map the last argument is added to each number, so bits 1 and 3 are listed as 2
    // and 4.
    map_to_list(list, &flat, 10, 1);
    ASSERT_EQ(list[0], 2);
    EXPECT_EQ(list[1], 2);
    EXPECT_EQ(list[2], 4);
    drive_bay_map a, b;
    // 6 is bits 1 and 2 and 3 is bits 0 and 1, so the intersection is bit 1 alone. The larger word
    // also compares as greater.
    map_init(&a, 0, 0, 0, 6, nullptr);
    map_init(&b, 0, 0, 0, 3, nullptr);
    EXPECT_EQ(map_and(&a, &b, &r), &r);
    EXPECT_EQ(map_test(&r, 1), 1);
    EXPECT_EQ(map_test(&r, 2), 0);
    EXPECT_GT(map_compare(&a, &b), 0);
}

// ---- registry objects ----

registry_object *find(const std::string &sub) { return find_obj(&agent_objects, 0, sub.c_str()); }

// Reads the whole file as bytes. A missing file gives an empty vector, so a size check reports it
// as 0.
std::vector<unsigned char> file_data(const std::string &logical) {
    std::ifstream f(vnl_path(logical), std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Copied with memcpy because an offset need not be aligned. The offset counts from the object's
// value area and is not checked against its length.
std::int32_t word(registry_object *o, int offset) {
    std::int32_t v;
    std::memcpy(&v, o->data + offset, 4);
    return v;
}

// One host with one box of two controllers, a logical drive of drives 4
// and 5, physical drives 4, 5 and 6, and a spare.
void hand_built_list(fca_handle *path_handle) {
    // Builds the list that a collection would deliver. The box is allocated here and held by a
    // plain pointer in the path, so free_list has to delete it. The handle is borrowed: tests that
    // send no command pass null, and BlinkTimeSets releases its own.
    fca_list = FcaList{};
    fca_box *box = new fca_box;
    box->chassis_index = 1;
    box->model = 2;
    box->controller[0].present = true;
    box->controller[0].slot = 0;
    // One character longer than the firmware text the array object shows, so the cut to "2.50" can
    // be checked.
    box->controller[0].firmware = "2.50x";
    box->controller[1].present = true;
    box->controller[1].slot = 1;
    box->controller[1].standby = true;
    box->controller[1].role = 4;
    fca_logical_drive ld;
    ld.number = 1;
    ld.members = {4, 5};
    ld.spares = {6};
    box->logical.push_back(ld);
    // Model, serial and size are derived from the drive number, so a value in the wrong object is
    // recognised. Drive 4 has size 4000. In the vector, drive 4 is index 0 and drive 5 is index 1.
    for (int d = 4; d <= 6; ++d) {
        fca_phy_drive p;
        p.number = d;
        p.bay = d;
        p.model = "DRIVE" + std::to_string(d);
        p.serial = "SER" + std::to_string(d);
        p.size_mib = 1000u * d;
        box->physical.push_back(p);
    }
    box->spares.push_back({6, 0, 6, 2});
    fca_host h;
    h.number = 0;
    h.slot = 3;
    h.record.model = 3;
    h.record.state = 2;
    std::strcpy(h.record.wwn, "5051525354555657");
    h.paths.push_back({path_handle, 2, 1, box});
    fca_list.hosts.push_back(h);
}

// Deletes the box of each host's first path, which suits a list where every host has its own box.
// Hosts that share a box would delete it twice, so TwoPathsToOneBoxAndALongLocation takes its list
// apart by hand.
void free_list() {
    for (auto &h : fca_list.hosts)
        if (!h.paths.empty()) delete h.paths[0].box;
    fca_list = FcaList{};
}

TEST(FcaObjects, WritesSizesLengthsAndNoRewrite) {
    fresh_objects();
    hand_built_list(nullptr);
    ASSERT_EQ(update_array_objects(&fca_list, 0), 0);
    const std::string dir = fca_frame.fca_dir;
    struct row {
        const char *name;
        std::size_t size;
    };
    // A file is 252 bytes, then 80 for each item, then the value area. phy.1.5 with 52 items and
    // 968 bytes of values is 252 + 4160 + 968 = 5380 bytes.
    const row rows[] = {{"misc", 252 + 80 * 4 + 20},   {"common.0", 1186},         {"common.1", 1186},
                        {"host.0", 252 + 80 * 10 + 546}, {"array.1.1", 252 + 80 * 15 + 1072},
                        {"array.1.2", 252 + 80 * 15 + 1072}, {"accel.1.1", 252 + 80 * 13 + 308},
                        {"log.1.1", 252 + 80 * 15 + 820}, {"phy.1.5", 252 + 80 * 52 + 968},
                        {"threshold.1.5", 252 + 80 * 12 + 52}, {"spare.1.6", 252 + 80 * 9 + 40}};
    for (const auto &r : rows) EXPECT_EQ(file_data(dir + "/" + r.name).size(), r.size) << r.name;
    registry_object *common = find("fca/common.1");
    ASSERT_TRUE(common);
    EXPECT_EQ(word(common, 0), 1);
    EXPECT_EQ(common->items[3].length, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(common->data + 274)), "Fibre Channel Controller Agent");
    registry_object *host = find("fca/host.0");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->items[6].length, 2);
    EXPECT_EQ(host->items[8].length, 0);
    // The hand-built record has no location, so the text is made from the slot number. A record
    // with a location shows that instead, as the test with the long location checks.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(host->data + 414)), "Slot 3");
    registry_object *log = find("fca/log.1.1");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->items[7].length, 1);
    // A list item has its length set to the entries in use: two members, drives 4 and 5, at 288
    // and 289.
    EXPECT_EQ(log->items[9].length, 2);
    EXPECT_EQ(log->data[288], 4);
    EXPECT_EQ(log->data[289], 5);
    registry_object *array = find("fca/array.1.2");
    ASSERT_TRUE(array);
    EXPECT_EQ(word(array, 1044), 4);   // standby
    EXPECT_EQ(std::string(reinterpret_cast<char *>(find("fca/array.1.1")->data + 12)), "2.50");
    // Sets are accepted by position: item 12 of a controller and item 48 of a physical drive. The
    // neighbour 47 has no action, so an index off by one is noticed.
    EXPECT_EQ(array->items[12].set_action, fca_set_blink_time);
    EXPECT_EQ(find("fca/phy.1.4")->items[48].set_action, fca_set_blink_time);
    EXPECT_EQ(find("fca/phy.1.4")->items[47].set_action, nullptr);
    // nothing changed: no file is written (a removed file stays away)
    for (const auto &r : rows) unlink(vnl_path(dir + "/" + r.name).c_str());
    ASSERT_EQ(update_array_objects(&fca_list, 0), 0);
    for (const auto &r : rows) EXPECT_FALSE(file_exists(dir + "/" + r.name)) << r.name;
    // a changed value rewrites only its object
    fca_list.hosts[0].paths[0].box->physical[1].status = 6;
    ASSERT_EQ(update_array_objects(&fca_list, 0), 0);
    EXPECT_TRUE(file_exists(dir + "/phy.1.5"));
    for (const auto &r : rows)
        if (std::string(r.name) != "phy.1.5") EXPECT_FALSE(file_exists(dir + "/" + r.name)) << r.name;
    free_list();
    fresh_objects();
}

TEST(FcaObjects, FailedDriveKeepsItsIdentification) {
    fresh_objects();
    hand_built_list(nullptr);
    // The first pass must see the drive healthy, since the object is the only place where its
    // identification survives once the record is blank.
    ASSERT_EQ(update_array_objects(&fca_list, 0), 0);
    fca_phy_drive &d = fca_list.hosts[0].paths[0].box->physical[0];
    d.failed = true;
    d.model = "";
    d.serial = "";
    d.size_mib = 0;
    d.status = 6;
    d.condition = 4;
    ASSERT_EQ(update_array_objects(&fca_list, 0), 0);
    registry_object *o = find("fca/phy.1.4");
    ASSERT_TRUE(o);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(o->data + 8)), "DRIVE4");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(o->data + 672)), "SER4");
    // The size is kept with the texts, 1000 * 4, although the record now says 0. Status and
    // condition do follow the record, so the object shows a failed drive that can still be
    // identified.
    EXPECT_EQ(word(o, 652), 4000);
    EXPECT_EQ(word(o, 524), 6);
    EXPECT_EQ(word(o, 624), 4);
    EXPECT_EQ(word(o, 532), -1);
    free_list();
    fresh_objects();
}

TEST(FcaObjects, SweepAfterARebuildRemovesUnvisited) {
    fresh_objects();
    hand_built_list(nullptr);
    // The last argument 1 marks each object that the pass visits. The sweep deletes unmarked
    // objects and clears the marks, so every sweep needs its own marking pass just before it.
    ASSERT_EQ(update_array_objects(&fca_list, 1), 0);
    sweep_unvisited_objects();
    const std::string dir = fca_frame.fca_dir;
    EXPECT_TRUE(file_exists(dir + "/phy.1.6"));
    auto &box = *fca_list.hosts[0].paths[0].box;
    box.physical.pop_back();   // drive 6 is gone
    box.spares.clear();
    ASSERT_EQ(update_array_objects(&fca_list, 0), 0);   // an ordinary pass leaves it
    EXPECT_TRUE(file_exists(dir + "/phy.1.6"));
    ASSERT_EQ(update_array_objects(&fca_list, 1), 0);
    sweep_unvisited_objects();
    EXPECT_FALSE(file_exists(dir + "/phy.1.6"));
    EXPECT_FALSE(file_exists(dir + "/threshold.1.6"));
    EXPECT_FALSE(file_exists(dir + "/spare.1.6"));
    EXPECT_EQ(find("fca/phy.1.6"), nullptr);
    EXPECT_TRUE(find("fca/phy.1.5"));
    // The last four bytes of the value area hold the visit mark, which starts at 968 - 4 = 964 for
    // a physical drive.
    EXPECT_EQ(find("fca/phy.1.5")->data[968 - 4], 0);   // marks cleared
    // a second rebuild visiting everything keeps everything
    ASSERT_EQ(update_array_objects(&fca_list, 1), 0);
    sweep_unvisited_objects();
    EXPECT_TRUE(find("fca/phy.1.5"));
    EXPECT_TRUE(find("fca/common.0"));
    free_list();
    fresh_objects();
}

TEST(FcaObjects, BlinkTimeSets) {
    nodes();
    fresh_access();
    fresh_objects();
    fca_handle *b = box_handle(0);
    ASSERT_TRUE(b);
    hand_built_list(b);
    auto &box = *fca_list.hosts[0].paths[0].box;
    // Starting values other than 0, so that the clearing done by a set on another drive can be
    // seen.
    box.physical[0].blink_time = 7;
    box.logical[0].blink_time = 7;
    ASSERT_EQ(update_array_objects(&fca_list, 0), 0);
    registry_object *phy5 = find("fca/phy.1.5");
    ASSERT_TRUE(phy5);
    // A set runs in two calls: 1 checks the item and the value, 2 carries it out. The check is
    // expected to pass here, and the result of the second call is handed back.
    auto set = [](registry_object *o, int item, std::int32_t v) {
        EXPECT_EQ(fca_set_blink_time(1, o, &o->items[item], &v), 0);
        return fca_set_blink_time(2, o, &o->items[item], &v);
    };
    // 30 on physical drive 5: duration and value 30, byte 13 marked, the box's other blink times 0
    nodes().torf->take();
    EXPECT_EQ(set(phy5, 48, 30), 0);
    journal_entry e = last_passthru(nodes().torf->take());
    EXPECT_EQ(e.header[6], 0x16);
    ASSERT_EQ(e.data.size(), 512u);
    std::int32_t duration, value;
    std::memcpy(&duration, e.data.data(), 4);
    std::memcpy(&value, e.data.data() + 4, 4);
    EXPECT_EQ(duration, 30);
    EXPECT_EQ(value, 30);
    // The drive bytes start at 8, after the two words, and are indexed by drive number: drive 5 is
    // byte 8 + 5 = 13.
    for (int i = 8; i < 512; ++i) EXPECT_EQ(e.data[i], i == 13 ? 1 : 0) << i;
    EXPECT_EQ(box.physical[1].blink_time, 30);
    EXPECT_EQ(box.physical[0].blink_time, 0);
    EXPECT_EQ(box.logical[0].blink_time, 0);
    EXPECT_EQ(word(phy5, 948), 30);
    // 1 on the controller stops every blink: duration 1, value 0, no drive byte
    registry_object *array = find("fca/array.1.1");
    ASSERT_TRUE(array);
    EXPECT_EQ(set(array, 12, 1), 0);
    e = last_passthru(nodes().torf->take());
    ASSERT_EQ(e.data.size(), 512u);
    std::memcpy(&duration, e.data.data(), 4);
    std::memcpy(&value, e.data.data() + 4, 4);
    EXPECT_EQ(duration, 1);
    EXPECT_EQ(value, 0);
    for (int i = 8; i < 512; ++i) EXPECT_EQ(e.data[i], 0) << i;
    EXPECT_EQ(word(array, 1056), 1);
    // the logical drive marks its members and its spare
    EXPECT_EQ(set(find("fca/log.1.1"), 13, 45), 0);
    e = last_passthru(nodes().torf->take());
    ASSERT_EQ(e.data.size(), 512u);
    EXPECT_EQ(e.data[12], 1);
    EXPECT_EQ(e.data[13], 1);
    EXPECT_EQ(e.data[14], 1);
    EXPECT_EQ(e.data[11], 0);
    EXPECT_EQ(box.physical[2].blink_time, 45);
    // a failing command: the line, and the item still reads the value
    nodes().torf->fail_command[0x16] = 1;
    // The failure is logged, yet the item and the record take the requested value. A reader of the
    // object therefore cannot tell that the command failed.
    std::string out = captured([&] { set(phy5, 48, 30); });
    EXPECT_NE(out.find("SetFcaPhyDriveBlinkTime Failed for drive - 5\n"), std::string::npos) << out;
    EXPECT_EQ(word(phy5, 948), 30);
    EXPECT_EQ(box.physical[1].blink_time, 30);
    // the standby controller's path is not used; another item is refused
    nodes().torf->fail_command.clear();
    std::int32_t v = 5;
    EXPECT_EQ(fca_set_blink_time(1, phy5, &phy5->items[47], &v), -1);
    // The check call passes, because item 12 is the right item. The second call finds no usable
    // path through the standby controller and logs the failure, with the controller's number where
    // the text says drive.
    out = captured([&] { set(find("fca/array.1.2"), 12, 20); });
    EXPECT_NE(out.find("SetFcaCntlrBlinkTime Failed for drive - 2\n"), std::string::npos) << out;
    release_fca_handle(b);
    free_list();
    fresh_objects();
}

TEST(FcaObjects, TwoPathsToOneBoxAndALongLocation) {
    fresh_objects();
    hand_built_list(nullptr);
    // Copying the host copies the box pointer, so both hosts lead to the same box.
    fca_host second = fca_list.hosts[0];
    second.number = 1;
    // 128 characters fill the location field of the object completely: it starts at 414 and ends
    // at 541. Byte 542 begins the four-byte visit mark that ends the 546-byte value area.
    std::memset(second.record.location, 'L', 128);
    second.record.location[128] = 0;
    fca_list.hosts.push_back(second);
    ASSERT_EQ(update_array_objects(&fca_list, 0), 0);
    int arrays = 0;
    list_node *cursor = agent_objects;
    while (void *p = list_walk(&agent_objects, &cursor, LIST_CURSOR))
        if (std::strncmp(static_cast<registry_object *>(p)->subpath, "fca/array.", 10) == 0) ++arrays;
    EXPECT_EQ(arrays, 2);   // one per controller slot, not one per path
    registry_object *h1 = find("fca/host.1");
    ASSERT_TRUE(h1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h1->data + 414), 128), std::string(128, 'L'));
    EXPECT_EQ(h1->data[542], 0);   // the visit mark follows, not more text
    // Cleared so that the shared box is deleted through the second host only.
    fca_list.hosts[0].paths[0].box = nullptr;   // one box, freed once
    delete fca_list.hosts[1].paths[0].box;
    fca_list = FcaList{};
    fresh_objects();
}

TEST(FcaObjects, PackageTexts) {
    const std::string listing = "   PKGINST:  vokstor\n      NAME:  ZORV Lumeris Storage Agent\n"
                                "   VERSION:  7.80\n";
    EXPECT_EQ(fca_package_name(listing), "ZORV Lumeris Storage Agent");
    // One character after the colon is skipped, so the second space of the listing stays in the
    // version. The name loses both.
    EXPECT_EQ(fca_package_version(listing), " 7.80");
    EXPECT_EQ(fca_package_name("NAME without colon\n"), "QLM agent for Unixware 7");
    // A line without a colon, like an empty listing, gives the built-in name. A version of one
    // character gives "00.00" in the same way, and a long one is cut to six characters.
    EXPECT_EQ(fca_package_version("VERSION: 7\n"), "00.00");
    EXPECT_EQ(fca_package_version("VERSION: 12.34567\n"), "12.345");
    EXPECT_EQ(fca_package_name(""), "QLM agent for Unixware 7");
}

// ---- traps ----

TEST(FcaTraps, SendRules) {
    struct row {
        fca_trap_rule rule;
        int remembered, current;
        bool sends;
    };
    // A remembered 0 means the part was not seen before. Then a normal status is taken in silently
    // and a bad one is sent: a controller first seen with 2 is quiet, with 3 it sends. Later a
    // change sends in either direction, 2 to 1 as well as 3 to 2, and an unchanged status does
    // not.
    const row rows[] = {
        {FCA_RULE_CONTROLLER, 0, 2, false}, {FCA_RULE_CONTROLLER, 0, 3, true},  {FCA_RULE_CONTROLLER, 2, 1, true},
        {FCA_RULE_CONTROLLER, 4, 4, false}, {FCA_RULE_ACCEL, 0, 3, false},      {FCA_RULE_ACCEL, 0, 4, true},
        {FCA_RULE_ACCEL, 3, 2, true},       {FCA_RULE_LOGICAL, 0, 2, false},    {FCA_RULE_LOGICAL, 0, 3, true},
        {FCA_RULE_LOGICAL, 3, 2, true},     {FCA_RULE_SPARE, 0, 2, false},      {FCA_RULE_SPARE, 0, 4, true},
        {FCA_RULE_PHYSICAL_FIRST, 0, 3, false}, {FCA_RULE_PHYSICAL_FIRST, 0, 4, true},
        {FCA_RULE_PHYSICAL_FIRST, 0, 6, true},  {FCA_RULE_PHYSICAL, 0, 2, true}, {FCA_RULE_PHYSICAL, 3, 6, true},
        {FCA_RULE_PHYSICAL, 6, 6, false},   {FCA_RULE_POWER, 0, 3, false},      {FCA_RULE_POWER, 0, 4, true},
        {FCA_RULE_POWER, 2, 3, true},       {FCA_RULE_FAN, 0, 3, false},        {FCA_RULE_FAN, 0, 5, true},
        {FCA_RULE_TEMP, 0, 2, false},       {FCA_RULE_TEMP, 0, 3, true},        {FCA_RULE_TEMP, 2, 1, true},
        {FCA_RULE_BACKPLANE, 0, 3, false},  {FCA_RULE_BACKPLANE, 0, 6, false},  {FCA_RULE_BACKPLANE, 0, 4, true},
        {FCA_RULE_BACKPLANE, 0, 5, true},   {FCA_RULE_BACKPLANE, 3, 2, true},
    };
    for (const auto &r : rows)
        EXPECT_EQ(fca_trap_sends(r.rule, r.remembered, r.current), r.sends)
            << int(r.rule) << " " << r.remembered << " -> " << r.current;
}

TEST(FcaTraps, StatusWords) {
    struct row {
        const char *(*word)(int);
        int status;
        const char *text;
    };
    // The same number has a different meaning for each part: 3 is Failed for a controller, Enabled
    // for an accelerator and Ok for a physical drive. The function pointer in each row keeps them
    // in one table.
    const row rows[] = {
        {fca_controller_word, 1, "Other"},   {fca_controller_word, 3, "Failed"},
        {fca_controller_word, 4, "Offline"}, {fca_controller_word, 5, "Unknown"},
        {fca_accel_word, 3, "Enabled"},      {fca_accel_word, 4, "Temp Disabled"},
        {fca_accel_word, 5, "Perm Disabled"}, {fca_accel_word, 2, "Unknown"},
        {fca_logical_word, 2, "Ok"},         {fca_logical_word, 6, "Ready to Rebuild"},
        {fca_logical_word, 7, "Rebuilding"}, {fca_logical_word, 4, "Unknown"},
        {fca_physical_word, 3, "Ok"},        {fca_physical_word, 5, "Prefail"},
        {fca_physical_word, 6, "Failed"},    {fca_physical_word, 4, "Unknown"},
    };
    for (const auto &r : rows) EXPECT_STREQ(r.word(r.status), r.text) << r.status;
    // The backplane word depends on the trap number as well. Status 2 means that the part is not
    // monitored and names the part by trap, while 3, 4 and 5 read the same for fan, temperature
    // and supply.
    EXPECT_STREQ(fca_backplane_word(8022, 2), "No Fan Monitoring");
    EXPECT_STREQ(fca_backplane_word(8023, 2), "No temperature Monitoring");
    EXPECT_STREQ(fca_backplane_word(8024, 2), "No Redundant supply");
    EXPECT_STREQ(fca_backplane_word(8024, 3), "OK");
    EXPECT_STREQ(fca_backplane_word(8022, 4), "Degraded");
    EXPECT_STREQ(fca_backplane_word(8023, 5), "Failed");
    EXPECT_STREQ(fca_backplane_word(8022, 7), "Unknown");
}

// The trap object files of one check, name and size.
std::map<std::string, std::size_t> trap_files() {
    std::map<std::string, std::size_t> r;
    // directory_iterator throws when the directory does not exist, which can be so before the
    // first object is written.
    std::filesystem::create_directories(vnl_path(fca_frame.fca_dir));
    for (const auto &e : std::filesystem::directory_iterator(vnl_path(fca_frame.fca_dir)))
        if (e.path().filename().string().rfind("trap", 0) == 0) r[e.path().filename().string()] = e.file_size();
    return r;
}

void clear_trap_files() {
    // trap_files returns a finished map, so no directory is being read while files are removed.
    for (const auto &f : trap_files()) unlink(vnl_path(fca_frame.fca_dir + "/" + f.first).c_str());
}

// Offsets count from the start of the file, so callers add 252 and 80 for each item first. The
// text ends at the first zero byte.
std::string trap_text(const std::vector<unsigned char> &d, int at) {
    return std::string(reinterpret_cast<const char *>(d.data() + at));
}
std::int32_t trap_word(const std::vector<unsigned char> &d, int at) {
    std::int32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

TEST(FcaTraps, ChecksWriteTrapObjectsAndRemember) {
    fresh_objects();
    fca_traps_reset();
    configure_traps(-1);   // the objects are written; nothing is mailed
    hand_built_list(nullptr);
    fca_box &box = *fca_list.hosts[0].paths[0].box;
    // hand_built_list fills only the hosts, while the trap checks need the boxes list. The entry
    // does not own the box; free_list deletes it through the host.
    fca_list.boxes.push_back(&box);
    box.name = "BOX ONE";
    box.time = 77;
    box.controller[0].serial = "CSER0";
    box.controller[0].accel.status = 3;
    box.controller[1].accel.status = 3;
    // The collected code and the remembered status use different numbers: code 1 is remembered as
    // 3, Failed, and code 0 as 2, Ok.
    box.logical[0].status_code = 1;   // Failed when first seen
    fca_logical_drive ok = box.logical[0];
    ok.number = 2;
    ok.status_code = 0;   // Ok when first seen: nothing
    box.logical.push_back(ok);
    for (auto &p : box.power) p.status = 2;
    for (auto &f : box.fans) f.status = 2;
    for (auto &t : box.temps) t.status = 2;
    box.backplanes[0].absent = false;
    box.backplanes[0].fan_status = box.backplanes[0].temp_status = box.backplanes[0].power_status = 3;
    box.backplanes[1].fan_status = 4;   // absent: never watched
    // Writes the objects while the drives still have their names. The trap for a failed drive
    // later reads phy.1.5 from here.
    ASSERT_EQ(update_array_objects(&fca_list, 0), 0);
    clear_trap_files();
    const std::string dir = fca_frame.fca_dir;

    ASSERT_EQ(check_fca_traps(&fca_list), 0);
    EXPECT_EQ(trap_files(), (std::map<std::string, std::size_t>{{"trap16001.0", 840}}));
    auto ld = file_data(dir + "/trap16001.0");
    const int v4 = 252 + 80 * 4;
    EXPECT_EQ(trap_text(ld, v4), "BOX ONE");
    EXPECT_EQ(trap_word(ld, v4 + 256), 77);
    EXPECT_EQ(trap_word(ld, v4 + 260), 2);   // chassis model
    EXPECT_EQ(trap_word(ld, v4 + 264), 1);   // logical drive index
    EXPECT_EQ(box.logical[0].trap_status, 3);
    EXPECT_EQ(box.logical[1].trap_status, 2);
    EXPECT_EQ(box.physical[0].trap_status, 3);
    EXPECT_EQ(box.backplanes[1].trap_fan, 0);
    clear_trap_files();
    // Each check stores the status it has handled, so a second run over unchanged records writes
    // nothing.
    ASSERT_EQ(check_storage_system_traps(&fca_list), 0);   // nothing new
    ASSERT_EQ(check_fca_traps(&fca_list), 0);
    EXPECT_TRUE(trap_files().empty());

    // controller offline, back, the second drive fails, battery, supplies, backplane
    box.controller[0].status = 4;
    box.physical[1].status = 6;
    box.physical[1].model = box.physical[1].serial = "";
    box.physical[1].bus = 9;   // the record no longer knows it; the object does
    box.controller[0].accel.battery = 3;
    box.controller[1].accel.status = 4;
    box.power[0].status = 4;
    box.power[0].serial = "PS0";
    box.power[1].status = 3;
    box.power[1].serial = "PS1";
    box.fans[1].status = 4;
    box.temps[2].status = 3;
    box.backplanes[0].fan_status = 4;
    box.backplanes[0].vendor = "VENDOR";
    box.spares[0].status = 4;
    testing::internal::CaptureStderr();
    ASSERT_EQ(check_fca_traps(&fca_list), 0);
    testing::internal::GetCapturedStderr();
    // Ten changes give nine files. Trap 8017 has no running number in its name, so both supplies
    // use the same file, while the 16000 traps add a counter.
    const std::map<std::string, std::size_t> want = {
        {"trap16007.0", 252 + 80 * 7 + 532}, {"trap16004.0", 252 + 80 * 8 + 536}, {"trap16005.0", 252 + 80 * 6 + 528},
        {"trap16003.0", 252 + 80 * 9 + 1044}, {"trap16002.0", 252 + 80 * 5 + 272}, {"trap8017", 1848},
        {"trap8016", 252 + 80 * 6 + 780},   {"trap8019", 252 + 80 * 5 + 272},   {"trap8022", 252 + 80 * 7 + 334},
    };
    EXPECT_EQ(trap_files(), want);
    auto c = file_data(dir + "/trap16007.0");
    const int v7 = 252 + 80 * 7;
    EXPECT_EQ(trap_word(c, v7 + 260), 2);    // chassis model
    EXPECT_EQ(trap_word(c, v7 + 264), 1);    // box I/O slot
    EXPECT_EQ(trap_word(c, v7 + 268), 4);    // status
    EXPECT_EQ(trap_text(c, v7 + 276), "CSER0");
    auto p = file_data(dir + "/trap16003.0");
    const int v9 = 252 + 80 * 9;
    // The record says bus 9 and has no texts, so 0, DRIVE5 and SER5 can only have come from the
    // object.
    EXPECT_EQ(trap_word(p, v9 + 264), 0);    // bus from phy.1.5
    EXPECT_EQ(trap_word(p, v9 + 268), 5);    // bay
    EXPECT_EQ(trap_word(p, v9 + 272), 6);
    EXPECT_EQ(trap_text(p, v9 + 276), "DRIVE5");
    EXPECT_EQ(trap_text(p, v9 + 276 + 256), "SER5");
    auto s = file_data(dir + "/trap8017");   // the second supply overwrote the first
    const int v8017 = 252 + 80 * 7;
    EXPECT_EQ(trap_text(s, v8017 + 260), "2");   // the chassis model as text
    EXPECT_EQ(trap_word(s, v8017 + 520), 3);
    EXPECT_EQ(trap_text(s, v8017 + 524), "PS1");
    EXPECT_EQ(box.power[0].traps, 1);
    EXPECT_EQ(box.power[1].traps, 1);
    EXPECT_EQ(box.backplanes[0].traps, 1);
    auto b = file_data(dir + "/trap8022");
    const int v8022 = 252 + 80 * 7;
    EXPECT_EQ(trap_word(b, v8022 + 260), 1);
    EXPECT_EQ(trap_text(b, v8022 + 264), "VENDOR");
    EXPECT_EQ(trap_word(b, v8022 + 330), 4);

    // the battery staying 3 sends nothing more; failing sends 16019; the controller back: .1
    clear_trap_files();
    ASSERT_EQ(check_fca_traps(&fca_list), 0);
    EXPECT_TRUE(trap_files().empty());
    box.controller[0].accel.battery = 4;
    box.controller[0].status = 2;
    ASSERT_EQ(check_fca_traps(&fca_list), 0);
    // The controller going from 4 back to 2 is a change and is sent. Its file is .1 because .0 was
    // used for the offline trap; the counter goes on although that file has been removed.
    EXPECT_EQ(trap_files(), (std::map<std::string, std::size_t>{{"trap16007.1", 252 + 80 * 7 + 532},
                                                                 {"trap16006.0", 252 + 80 * 6 + 528}}));

    // an object that cannot be made stops that check and keeps the old status
    clear_trap_files();
    const std::string saved = fca_frame.fca_dir;
    // A directory under which the trap object cannot be made. The good one is saved, since the
    // files are looked up through fca_dir later.
    fca_frame.fca_dir = "/var/spool/varnel/storage/registry/" + std::string(60, 'x');
    box.controller[0].status = 4;
    box.controller[1].status = 4;
    box.power[0].status = 2;
    // This message goes to stdout, so captured(), which reads stderr, would miss it.
    testing::internal::CaptureStdout();
    check_fca_traps(&fca_list);
    const std::string out = testing::internal::GetCapturedStdout();
    // Both controllers changed but one line appears, so the controller check stopped at the first.
    // The 8017 line shows that the supply check still ran.
    EXPECT_EQ(count_of(out, "can't create trap obj  path=" + fca_frame.fca_dir + "/trap16007."), 1) << out;
    EXPECT_EQ(count_of(out, "can't create trap obj  path=" + fca_frame.fca_dir + "/trap8017\n"), 1) << out;
    // The old status is kept when no object could be made, so the next check sees the change again
    // and the trap is not lost.
    EXPECT_EQ(box.controller[0].trap_status, 2);
    EXPECT_EQ(box.controller[1].trap_status, 2);   // the check ended before it
    EXPECT_EQ(box.power[0].trap_status, 4);
    fca_frame.fca_dir = saved;
    ASSERT_EQ(check_fca_traps(&fca_list), 0);
    EXPECT_EQ(box.controller[1].trap_status, 4);
    EXPECT_EQ(trap_files().count("trap16007.3"), 1u);   // .2 went to the failed attempt
    EXPECT_EQ(trap_files().count("trap16007.4"), 1u);
    EXPECT_EQ(trap_files().count("trap8017"), 1u);
    clear_trap_files();
    configure_traps(0);
    free_list();
    fresh_objects();
}

// Changes no collection makes: a controller status of 3 and a UPS status.
TEST(FcaTraps, ControllerFailedAndUpsStatus) {
    fresh_objects();
    fca_traps_reset();
    configure_traps(-1);
    hand_built_list(nullptr);
    fca_box &box = *fca_list.hosts[0].paths[0].box;
    fca_list.boxes.push_back(&box);
    for (auto &p : box.power) p.status = 2;
    // Gives every part a remembered status first, so that the next check sends the two changes
    // below and not first sightings.
    ASSERT_EQ(check_fca_traps(&fca_list), 0);
    clear_trap_files();
    box.controller[1].status = 3;
    box.power[1].ups = 4;
    box.power[1].bay = 3;
    ASSERT_EQ(check_fca_traps(&fca_list), 0);
    EXPECT_EQ(trap_files(), (std::map<std::string, std::size_t>{{"trap16007.0", 252 + 80 * 7 + 532},
                                                                 {"trap8018", 252 + 80 * 4 + 268}}));
    auto c = file_data(fca_frame.fca_dir + "/trap16007.0");
    // The I/O slot is the controller slot plus one: slot 1 is reported as 2 here, and slot 0 as 1
    // in the test above.
    EXPECT_EQ(trap_word(c, 252 + 80 * 7 + 264), 2);   // slot 1's I/O slot
    EXPECT_EQ(trap_word(c, 252 + 80 * 7 + 268), 3);
    auto u = file_data(fca_frame.fca_dir + "/trap8018");
    EXPECT_EQ(trap_word(u, 252 + 80 * 4 + 264), 3);   // the bay
    EXPECT_EQ(box.power[1].traps, 1);
    EXPECT_EQ(box.power[1].trap_ups, 4);
    clear_trap_files();
    configure_traps(0);
    free_list();
    fresh_objects();
}

// update_array_objects is not called here, so there is no phy.1.6 to read. The trap is still
// written, with the missing object logged and the values taken from the record.
TEST(FcaTraps, FailedDriveWithoutItsObject) {
    fresh_objects();
    fca_traps_reset();
    configure_traps(-1);
    hand_built_list(nullptr);
    fca_box &box = *fca_list.hosts[0].paths[0].box;
    fca_list.boxes.push_back(&box);
    box.physical[2].status = 6;   // first run: 0 -> 6 is sent
    box.physical[2].bus = 2;
    std::string err = captured([] { check_fca_traps(&fca_list); });
    EXPECT_EQ(count_of(err, "can't find the object path = " + fca_frame.fca_dir + "/phy.1.6\n"), 1) << err;
    auto p = file_data(fca_frame.fca_dir + "/trap16003.0");
    ASSERT_FALSE(p.empty());
    const int v9 = 252 + 80 * 9;
    // The bus of 2 was set only in the record, which shows where the value came from.
    EXPECT_EQ(trap_word(p, v9 + 264), 2);   // the record's values
    EXPECT_EQ(trap_text(p, v9 + 276), "DRIVE6");
    clear_trap_files();
    configure_traps(0);
    free_list();
    fresh_objects();
}

}  // namespace
