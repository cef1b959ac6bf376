// vokfcad's CISS box path against simulated ciss hosts of the storage model:
// the physical LUN report walk, INQUIRY and the known box table, the box's
// commands in their CISS form, the status check and the pass-through rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/storage/fca/fca_groups.h"
#include "sim/control.h"
#include "sim/machine.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/storage_model.h"
#include "tests/support/test_root.h"
#include "vnl/fca_known_boxes.h"
#include "vnl/vnl_path.h"

namespace {

using nlohmann::json;

// Drives the box walk and the pass-through calls against a simulated storage model and checks both
// the results and the journal of commands that reached the hosts. One static Sim serves all the
// tests, built from a profile that holds a main host, ciss0, and one host for each walk case. Its
// journal and fault settings therefore outlive a test: checks that count lines first note the
// journal's size, and faults are switched off again after use. Each test that opens a host
// releases its handles and resets the access state.
const char *kBoxLun = "010000C000000000";   // bus 0, target 1

// Builds a host profile with fixed defaults, among them instance 2, which shows up as "ciss 2" in
// the journal lines the tests expect.
json ciss_host(const std::string &node, json boxes, json extra = json::object()) {
    json h = {{"node", node}, {"driver", "ciss"}, {"board_id", "0x59CC409D"}, {"slot", 3}, {"instance", 2},
              {"boxes", std::move(boxes)}};
    // update replaces keys already present, so a case can override a default as well as add a
    // field such as report_length.
    h.update(extra);
    return h;
}

// The serial is derived from the first four digits of the LUN, so the box at 010000C000000000 has
// the serial CB0100. The tests look for that text in the identify data.
json box(const std::string &lun, json extra = json::object()) {
    json b = {{"lun", lun}, {"serial", "CB" + lun.substr(0, 4)}, {"logical", 1}, {"drives", 3}};
    b.update(extra);
    return b;
}

// One report walk case: a host, and the box words the walk must find.
struct WalkCase {
    const char *what;
    json host;
    std::vector<std::uint32_t> found;
    std::vector<std::string> not_asked;   // LUN addresses no INQUIRY may name
};

// Each case has a node of its own, so its report cannot affect another. The expected box word is
// the first four LUN bytes read with the lowest byte first: 02 00 01 C0 becomes 0xC0010002.
std::vector<WalkCase> walk_cases() {
    std::vector<WalkCase> v;
    // A box is present here, but a list length of 0 means that no entry may be looked at, so
    // neither a find nor an INQUIRY is expected.
    v.push_back({"list length 0", ciss_host("/dev/hba/w0", {box(kBoxLun)}, {{"report_length", 0}}), {}, {"010000c000000000"}});
    v.push_back({"fourth byte 0x40", ciss_host("/dev/hba/w1", {box("0100004000000000")}), {}, {"0100004000000000"}});
    v.push_back({"last four bytes set", ciss_host("/dev/hba/w2", {box("010000C001000000")}), {}, {"010000c001000000"}});
    // These cases leave not_asked empty: the address itself is acceptable, and the box is turned
    // down on its INQUIRY data.
    v.push_back({"type 0x0C without a table row",
                 ciss_host("/dev/hba/w3", {box(kBoxLun, {{"vendor", "OTHERCO"}, {"product", "LUMERIS FC ARRAY"}})}), {}, {}});
    v.push_back({"a known vendor with another product",
                 ciss_host("/dev/hba/w4", {box(kBoxLun, {{"vendor", "VARNEL"}, {"product", "LUMERIS DISK 9"}})}), {}, {}});
    v.push_back({"a table row on another device type", ciss_host("/dev/hba/w5", {box(kBoxLun, {{"type", 0}})}), {}, {}});
    // The first box differs from its table row only in letter case. The second has an extra X
    // after the product text, which must not matter because only the row's length is compared.
    v.push_back({"rows compared case-insensitively over their lengths",
                 ciss_host("/dev/hba/w6", {box(kBoxLun, {{"vendor", "varnel"}, {"product", "lumeris san 8000"}}),
                                           box("020001C000000000", {{"vendor", "VN"}, {"product", "SAN ARRAYX"}})}),
                 {0xC0000001u, 0xC0010002u}, {}});
    // a list length of 2000 entries: only the 1000 the buffer holds are looked at
    json entries = json::array();
    // 999 entries with 0x40 in the fourth byte are passed over, and the real box is the 1000th,
    // the last one that fits. The length of 16000 bytes claims 2000 entries of 8 bytes.
    for (int i = 0; i < 999; ++i) entries.push_back("0000004000000000");
    entries.push_back("050000C000000000");
    v.push_back({"entry count past 1000",
                 ciss_host("/dev/hba/w7", {box("050000C000000000")}, {{"report", entries}, {"report_length", 16000}}),
                 {0xC0000005u}, {}});
    return v;
}

json profile() {
    json hosts = json::array();
    // The report is given by hand and differs from the box list: one entry has 0x40 in its fourth
    // byte, one names an address with no box behind it, and the last is the real box.
    hosts.push_back(ciss_host("/dev/hba/ciss0",
                              {box(kBoxLun, {{"wwn", "50060B00000000C1"}})},
                              {{"wwn", "50060B0000AABBCC"}, {"wwn2", "50060B0000AABBCD"},
                               {"report", {"0200004000000000", "030000C000000000", kBoxLun}}}));
    // The walk hosts join the same model, so their nodes must exist here before the walk test
    // opens them.
    for (const WalkCase &c : walk_cases()) hosts.push_back(c.host);
    return {{"storage", {{"torf", hosts}}}};
}

// Member order matters: model is built with a reference to m, so m has to be declared first and is
// destroyed last.
struct Sim {
    sim::Machine m;
    sim::StorageModel model{m};
    sim::NodeServer server;
    sim::ControlServer control;
    // The profile is loaded before the nodes are made from it, and the nodes are added before the
    // server starts. The expectations are not fatal, so a failed step is reported and construction
    // goes on.
    Sim() {
        vnl_test::root();
        std::string err;
        EXPECT_TRUE(model.load(profile(), &err)) << err;
        EXPECT_TRUE(sim::add_storage_nodes(server, model, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
        sim::add_storage_controls(control, model);
    }
    // Returns a copy of the texts so far, so a caller must ask again after a command to see its
    // line.
    std::vector<std::string> journal() {
        std::vector<std::string> out;
        for (const auto &e : m.journal.of_kind("torf")) out.push_back(e.text);
        return out;
    }
    // rfind with position 0 tests for a prefix. ASSERT_EQ leaves only this function on failure;
    // the calling test goes on.
    void ctl(const std::string &line) { ASSERT_EQ(control.answer(line).rfind("ok\n", 0), 0u) << line; }
};
// Built on the first call and shared from then on, so the order of tests decides what the journal
// already holds.
Sim &sim_nodes() {
    static Sim s;
    return s;
}

// Needs the whole line to match, so it pins cdb, length, direction and tag at once; any_with
// accepts a part of a line and suits checks that something was not sent.
bool has(const std::vector<std::string> &lines, const std::string &line) {
    for (const auto &l : lines)
        if (l == line) return true;
    return false;
}
bool any_with(const std::vector<std::string> &lines, const std::string &part) {
    for (const auto &l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Resets the access state and adds a single node, so the first controller returned is that host.
// The caller owns the handle and must check it, since a failure here is only recorded and leaves
// it null.
fca_handle *open_host(const char *node) {
    fca_access_reset();
    fca_add_node(node);
    fca_handle *c = nullptr;
    int index = -1;
    std::uint32_t slot = 0;
    EXPECT_EQ(next_fca_controller(nullptr, &c, &index, &slot), 0);
    return c;
}

TEST(FcaCissWalk, ReportEntriesAndTheKnownBoxTable) {
    Sim &s = sim_nodes();
    for (const WalkCase &c : walk_cases()) {
        SCOPED_TRACE(c.what);
        const std::string node = c.host["node"];
        // Marks where this case begins in the shared journal, so lines from earlier cases cannot
        // satisfy or spoil its checks.
        const std::size_t before = s.journal().size();
        fca_handle *host = open_host(node.c_str());
        ASSERT_TRUE(host);
        std::vector<std::uint32_t> found;
        fca_handle *previous = nullptr;
        std::vector<std::uint8_t> id(1024);
        // The limit of eight steps keeps a walk that does not end from hanging the test; no case
        // expects more than two boxes.
        for (int guard = 0; guard < 8; ++guard) {
            fca_handle *b = nullptr;
            int number = 0, retry = -1;
            // The end of the walk is a return of 0 with a null box, so an empty host is not an
            // error either.
            ASSERT_EQ(next_fca_box(host, previous, &b, &number, id.data(), &retry), 0);
            EXPECT_EQ(retry, 0);
            if (!b) break;
            // The box word has its top bit set, so as an int it is negative; the cast brings back
            // the unsigned value.
            EXPECT_EQ(std::uint32_t(number), b->ciss_box);
            found.push_back(b->ciss_box);
            // The previous handle is the walk's position and may be released only after the call
            // that continues from it. On the first pass it is null.
            release_fca_handle(previous);
            previous = b;
        }
        release_fca_handle(previous);
        EXPECT_EQ(found, c.found);
        const std::vector<std::string> all = s.journal();
        const std::vector<std::string> j(all.begin() + std::ptrdiff_t(before), all.end());
        // The report is sent to the all-zero LUN. 0x1f48 is 8008 bytes: an 8-byte header and 1000
        // entries of 8 bytes.
        EXPECT_TRUE(any_with(j, node + " ciss 2 lun 0000000000000000 cdb c3000000000000001f480000 length 8008 dir 0 tag 10"));
        for (const std::string &lun : c.not_asked) EXPECT_FALSE(any_with(j, "lun " + lun + " cdb 12")) << lun;
        release_fca_handle(host);
    }
    fca_access_reset();
}

// Checks every row of the known box table for correct stored lengths, then builds an INQUIRY
// answer from the row and expects a match.
TEST(FcaCissWalk, TableRowsAreFortyBytesWithTheirLengths) {
    std::uint8_t inquiry[96] = {};
    for (const fca_known_box &k : fca_known_boxes) {
        EXPECT_EQ(int(std::strlen(k.vendor)), k.vendor_length);
        EXPECT_EQ(int(std::strlen(k.product)), k.product_length);
        // Fields are padded with spaces, as in a real INQUIRY answer, with the vendor at byte 8
        // and the product at 16.
        std::memset(inquiry, ' ', sizeof inquiry);
        inquiry[0] = 0x0C;
        std::memcpy(inquiry + 8, k.vendor, std::size_t(k.vendor_length));
        std::memcpy(inquiry + 16, k.product, std::size_t(k.product_length));
        EXPECT_EQ(is_known_box(inquiry), 1) << k.product;
        inquiry[0] = 0x2C;   // the qualifier bits do not count
        EXPECT_EQ(is_known_box(inquiry), 1) << k.product;
        // Changes the last byte that is compared. Flipping bit 0x01 makes it another character;
        // flipping 0x20 could merely change a letter's case, which the comparison ignores.
        inquiry[16 + k.product_length - 1] ^= 0x01;
        EXPECT_EQ(is_known_box(inquiry), 0) << k.product;
    }
}

// Runs as one long sequence on ciss0, where later steps rely on the handles opened and the
// simulator state left by earlier ones.
TEST(FcaCissHost, BoxCommandsStatusAndThePassThroughRules) {
    Sim &s = sim_nodes();
    fca_handle *c = open_host("/dev/hba/ciss0");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, FCA_KIND_CISS);
    EXPECT_EQ(c->slot, 0x43u);   // slot 3 on board 0x59CC409D
    fca_host_record rec;
    EXPECT_EQ(fca_controller_identify(c, &rec, 1), 0);
    EXPECT_EQ(rec.model, 1);
    EXPECT_EQ(rec.state, 2);
    EXPECT_EQ(rec.ciss, 1);
    EXPECT_STREQ(rec.wwn, "50060B0000AABBCC");
    EXPECT_STREQ(rec.wwn2, "50060B0000AABBCD");

    // of three entries the one with 0x40 in its fourth byte gets no INQUIRY
    std::vector<std::uint8_t> id(1024);
    fca_handle *b = nullptr;
    int number = 0, retry = -1;
    ASSERT_EQ(next_fca_box(c, nullptr, &b, &number, id.data(), &retry), 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::uint32_t(number), 0xC0000001u);
    EXPECT_EQ(b->kind, FCA_KIND_CISS);
    EXPECT_EQ(std::string(id.begin() + 4, id.begin() + 10), "CB0100");   // the identify answer, box serial at 4
    auto j = s.journal();
    EXPECT_TRUE(has(j, "/dev/hba/ciss0 ciss 2 lun 010000c000000000 cdb 120000006000 length 96 dir 0 tag 10"));
    // The entry at 03 is asked although no box answers there. On failure the lambda adds the ciss0
    // lines to the message; the macro evaluates it only then.
    EXPECT_TRUE(has(j, "/dev/hba/ciss0 ciss 2 lun 030000c000000000 cdb 120000006000 length 96 dir 0 tag 10")) << [&] {
        std::string t;
        for (const auto &l : j)
            if (l.find("ciss0") != std::string::npos) t += l + "\n";
        return t;
    }();
    EXPECT_FALSE(any_with(j, "lun 0200004000000000"));
    // Array commands carry their code in byte 6 of the cdb and the length in bytes 7 and 8: 0x66
    // and 0x0400, which is 1024.
    EXPECT_TRUE(has(j, "/dev/hba/ciss0 ciss 2 lun 010000c000000000 cdb 26000000000066040000 length 1024 dir 0 tag 10"));
    fca_handle *none = nullptr;
    ASSERT_EQ(next_fca_box(c, b, &none, &number, id.data(), &retry), 0);
    EXPECT_EQ(none, nullptr);
    // Filled with 9 so that the expected zeros prove the call wrote them.
    std::uint8_t address[3] = {9, 9, 9};
    ASSERT_EQ(fca_box_address(b, address), 0);
    EXPECT_EQ(address[0], 0);
    EXPECT_EQ(address[1], 1);
    EXPECT_EQ(address[2], 0);
    // Twenty bytes hold the 16 hex digits and a terminator. The profile gives this box only one
    // name, so the second comes back empty.
    std::uint8_t names[2][20] = {};
    EXPECT_EQ(ciss_world_wide_names(b, b->lun, reinterpret_cast<char *>(names[0]), reinterpret_cast<char *>(names[1])), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(names[0]), "50060B00000000C1");
    EXPECT_STREQ(reinterpret_cast<char *>(names[1]), "");   // all zero

    // array commands in the 10-byte form, SCSI commands as given
    std::uint8_t buf[1024] = {};
    // The last parameter byte, 2, ends up in byte 5 of the cdb, and the answer shows it as D2 at
    // offset 52.
    const std::uint8_t params[4] = {0, 0, 0, 2};
    fca_request r15 = fca_make_request(0x15, 0, 0, params, 512);
    EXPECT_EQ(FcaPassthrough(b, &r15, buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 52, 2), "D2");
    // The cdb sits at the front of the request and byte 15 gives its length, so six bytes are
    // sent; 252 appears there as fc.
    std::uint8_t scsi[FCA_SCSI_REQUEST_SIZE] = {0x08, 0, 0, 0x84, 252};
    scsi[15] = 6;
    EXPECT_EQ(FcaScsiPassthrough(b, scsi, 252, buf), 0);
    j = s.journal();
    EXPECT_TRUE(has(j, "/dev/hba/ciss0 ciss 2 lun 010000c000000000 cdb 26000000000215020000 length 512 dir 0 tag 10"));
    EXPECT_TRUE(has(j, "/dev/hba/ciss0 ciss 2 lun 010000c000000000 cdb 08000084fc00 length 252 dir 0 tag 10"));
    const std::uint8_t blink[4] = {};
    // The third argument of 1 turns the transfer round: the cdb begins with 27 instead of 26, and
    // the journal shows dir 1.
    fca_request r16 = fca_make_request(0x16, 0, 1, blink, 16);
    std::uint8_t block[16] = {30};
    EXPECT_EQ(FcaPassthrough(b, &r16, block), 0);
    EXPECT_TRUE(has(s.journal(), "/dev/hba/ciss0 ciss 2 lun 010000c000000000 cdb 27000000000016001000 length 16 dir 1 tag 10"));

    // the controller status byte 6: 0 and 2 answer
    EXPECT_EQ(fca_box_responds(b), 1);
    EXPECT_TRUE(has(s.journal(), "/dev/hba/ciss0 ciss 2 lun 010000c000000000 cdb c00100000000000000000000"
                                 "00 length 28 dir 0 tag 10"));
    // The list ends with 0 so that the box answers again for the steps that follow.
    for (int status : {1, 2, 3, 0}) {
        s.ctl("torf set /dev/hba/ciss0 0 status " + std::to_string(status));
        EXPECT_EQ(fca_box_responds(b), status == 0 || status == 2 ? 1 : 0) << status;
    }

    // 0xA0 and 0xA4 refused without an ioctl while the performance flag is set
    fca_access.performance_monitoring = 1;
    std::size_t before = s.journal().size();
    for (int code : {0xA0, 0xA4}) {
        fca_request r = fca_make_request(code, 0, 0, params, 128);
        EXPECT_EQ(FcaPassthrough(b, &r, buf), -1) << code;
    }
    // An unchanged journal shows the refusal came before the device was reached; 0x11 below still
    // gets through while the flag is set.
    EXPECT_EQ(s.journal().size(), before);
    fca_request r11 = fca_make_request(0x11, 0, 0, nullptr, 512);
    EXPECT_EQ(FcaPassthrough(b, &r11, buf), 0);
    EXPECT_EQ(s.journal().size(), before + 1);
    // With the flag cleared the same 0xA4 request goes out, which makes two journal lines since
    // the count was taken: one for 0x11 and one for 0xA4.
    fca_access.performance_monitoring = 0;
    fca_request ra4 = fca_make_request(0xA4, 0, 0, params, 128);
    EXPECT_EQ(FcaPassthrough(b, &ra4, buf), 0);
    EXPECT_EQ(s.journal().size(), before + 2);

    // a command the device fails: status byte 1, the error number and one
    // line; 0x15, 0xA2 and the SCSI forms (code byte 0) count as answered
    s.ctl("torf fail /dev/hba/ciss0 0 0x11 on");
    s.ctl("torf fail /dev/hba/ciss0 0 0x15 on");
    s.ctl("torf fail /dev/hba/ciss0 0 0xA2 on");
    testing::internal::CaptureStderr();
    EXPECT_EQ(FcaPassthrough(b, &r11, buf), EIO);
    EXPECT_EQ(FcaPassthrough(b, &r15, buf), 0);
    fca_request ra2 = fca_make_request(0xA2, 0, 0, params, 160);
    EXPECT_EQ(FcaPassthrough(b, &ra2, buf), 0);
    s.ctl("torf silent /dev/hba/ciss0 0 on");
    EXPECT_EQ(FcaScsiPassthrough(b, scsi, 252, buf), 0);
    s.ctl("torf silent /dev/hba/ciss0 0 off");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" FcCissPassthrough: Ioctl error for cmd 11 is 5 for /dev/hba/ciss0\n"), std::string::npos) << log;
    // The first and last positions being equal means a single error line, so the failures of 0x15,
    // 0xA2 and the SCSI form logged none.
    EXPECT_EQ(log.find("Ioctl error"), log.rfind("Ioctl error")) << log;
    s.ctl("torf fail /dev/hba/ciss0 0 0x11 off");
    s.ctl("torf fail /dev/hba/ciss0 0 0x15 off");
    s.ctl("torf fail /dev/hba/ciss0 0 0xA2 off");
    // an ioctl failure that leaves the status byte 0 counts as success (the
    // host refuses another instance without a status)
    fca_handle other = *b;
    other.lc = 7;
    EXPECT_EQ(FcaPassthrough(&other, &r11, buf), 0);
    EXPECT_TRUE(has(s.journal(), "/dev/hba/ciss0 ciss 7 lun 010000c000000000 cdb 26000000000011020000 length 512 dir 0 tag 10"));
    // refusals before any ioctl: a torf handle, an over-long transfer
    fca_handle torf;
    torf.kind = FCA_KIND_TORF;
    std::uint8_t req[FCA_CISS_REQUEST_SIZE] = {};
    EXPECT_EQ(FcCissPassthrough(&torf, req, 16, buf, nullptr), -1);
    EXPECT_EQ(FcCissPassthrough(nullptr, req, 16, buf, nullptr), -1);
    before = s.journal().size();
    // 70000 is more than 16 bits can hold (65535), and the unchanged journal shows that nothing
    // was sent.
    EXPECT_EQ(FcCissPassthrough(b, req, 70000, buf, nullptr), -1);
    EXPECT_EQ(s.journal().size(), before);
    std::uint32_t got = 0;
    // The cdb starts at byte 24 of the raw request, so byte 28 is the INQUIRY's length of 96, and
    // byte 48 gives the cdb length, 6.
    req[24] = 0x12, req[28] = 96, req[48] = 6;
    EXPECT_EQ(FcCissPassthrough(c, req, 96, buf, &got), 0);
    EXPECT_EQ(got, 96u);

    // an empty report finds no box; the next walk from the start reads the report again
    s.ctl("torf report /dev/hba/ciss0 none");
    fca_handle *b2 = nullptr;
    ASSERT_EQ(next_fca_box(c, nullptr, &b2, &number, id.data(), &retry), 0);
    EXPECT_EQ(b2, nullptr);
    s.ctl("torf report /dev/hba/ciss0 boxes");
    // Passing null as the previous box starts a new walk. Had the empty report been kept, the box
    // would not be found here.
    ASSERT_EQ(next_fca_box(c, nullptr, &b2, &number, id.data(), &retry), 0);
    ASSERT_TRUE(b2);
    EXPECT_EQ(std::uint32_t(number), 0xC0000001u);
    for (fca_handle *h : {c, b, b2}) release_fca_handle(h);
    fca_access_reset();
}

// Malformed input must be refused: an address that is too short, a length or status that is not a
// number, and an address of the right length with a G in it.
TEST(FcaCissHost, ProfileAndControlErrors) {
    Sim &s = sim_nodes();
    for (const char *bad : {"torf report /dev/hba/ciss0 0102", "torf report /dev/hba/ciss0 length x",
                            "torf set /dev/hba/ciss0 0 status x", "torf report /dev/hba/ciss0 010000C00000000G"})
        EXPECT_EQ(s.control.answer(bad).rfind("error: ", 0), 0u) << bad;
    // The same kind of mistakes in a profile must raise an exception while the host is being read.
    for (const char *row : {R"({"node": "/dev/hba/x", "driver": "ciss", "boxes": [{"lun": "0102"}]})",
                            R"({"node": "/dev/hba/x", "driver": "ciss", "report": ["zz"]})"})
        EXPECT_THROW(sim::torf_host_from_profile(json::parse(row)), std::exception) << row;
}

}  // namespace
