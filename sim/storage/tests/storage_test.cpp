// The simulated SDI: targets' answers read back by sg3-utils (an outside
// decoder, so model and agent cannot share a misreading), the device table,
// the profile's errors and the simctl controls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "sim/control.h"
#include "sim/machine.h"
#include "sim/storage/storage_model.h"
#include "tests/support/test_root.h"

namespace {

// The text is gathered in pieces of up to 511 characters, so a longer line is joined again by the
// appending. If popen fails the result is empty, the same as for a command that printed nothing.
// The exit status is dropped, so callers judge by the text alone and add 2>&1 where a tool's
// complaint should show in the failure message.
std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// The shell's "command -v" prints something on standard output only for a name it can resolve, so
// non-empty output means the tool is there.
bool have(const char *tool) { return run(std::string("command -v ") + tool).size() > 0; }

// Writes an answer under the test root for a decoder to read. A second call with the same name
// replaces the first file, so run the tool before reusing the name.
std::string file_of(const std::vector<std::uint8_t> &bytes, const char *name) {
    std::string path = vnl_test::root() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream would still be open, perhaps with unwritten bytes, when the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), (long)bytes.size());
    return path;
}

// The command block is taken by value so that tests can pass a braced byte list. The target
// carries state from one call to the next: sense left by a failed command is fetched by a later
// REQUEST SENSE sent to the same target.
sim::ScsiOutcome send(sim::ScsiTarget &t, std::vector<std::uint8_t> cdb) { return t.execute(cdb.data(), cdb.size()); }

// Each profile row is made into a target and its raw answers go to the decoders as binary files,
// so a field at a wrong offset shows up as missing text. The first row sets "wide" and expects
// WBus16=1, while the second omits it and expects 0.
TEST(ScsiTargetAnswers, InquiryAndSerialPageAsSgUtilsReadThem) {
    if (!have("sg_inq") || !have("sg_vpd")) GTEST_SKIP() << "sg3-utils not installed";
    struct Case {
        const char *row;
        std::vector<std::string> inq;     // lines sg_inq prints
        const char *serial;
    } cases[] = {
        {R"({"id": 5, "type": 0, "vendor": "VARNEL", "product": "BD0366459B", "revision": "3B05", "wide": true,
             "serial": "3HX0L2AB00007412"})",
         {"PDT=0 ", "WBus16=1", "Vendor identification: VARNEL", "Product identification: BD0366459B",
          "Product revision level: 3B05"},
         "3HX0L2AB00007412"},
        {R"({"id": 2, "type": 1, "removable": true, "vendor": "QUANTUM", "product": "DLT8000", "revision": "0119",
             "serial": "PXB12S0042"})",
         {"PDT=1 ", "RMB=1", "WBus16=0", "Vendor identification: QUANTUM", "Product identification: DLT8000"},
         "PXB12S0042"},
    };
    for (const Case &c : cases) {
        sim::ScsiTarget t = sim::ScsiTarget::from_profile(nlohmann::json::parse(c.row));
        // INQUIRY with 96 in byte 4, the allocation length; the target must fill exactly that many
        // bytes.
        sim::ScsiOutcome inq = send(t, {0x12, 0, 0, 0, 96, 0});
        ASSERT_EQ(inq.comp_code, SDI_ASW);
        ASSERT_EQ(inq.data.size(), 96u);
        std::string out = run("sg_inq --inhex=" + file_of(inq.data, "inq.bin") + " --raw --page=sinq 2>&1");
        for (const std::string &want : c.inq) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        // Byte 1 set to 1 asks for a vital product data page and byte 2 names it: 0x80 is the unit
        // serial number.
        sim::ScsiOutcome vpd = send(t, {0x12, 1, 0x80, 0, 68, 0});
        ASSERT_EQ(vpd.comp_code, SDI_ASW);
        out = run("sg_vpd --inhex=" + file_of(vpd.data, "vpd.bin") + " --raw 2>&1");
        EXPECT_NE(out.find(std::string("Unit serial number: ") + c.serial), std::string::npos) << out;
        // A page the target lacks: CHECK CONDITION, illegal request.
        sim::ScsiOutcome other = send(t, {0x12, 1, 0xCC, 0, 36, 0});
        // A failed command is reported twice, as the driver interface's completion code and as the
        // SCSI status byte, and both must agree.
        EXPECT_EQ(other.comp_code, SDI_CKSTAT);
        EXPECT_EQ(other.status, S_CKCON);
        // This must directly follow the refused command, since it collects the sense that command
        // left. In fixed format the low four bits of byte 2 are the sense key.
        sim::ScsiOutcome sense = send(t, {0x03, 0, 0, 0, 23, 0});
        EXPECT_EQ(sense.data[2], 5);
    }
}

// Sense bytes set on the target must come back unchanged through REQUEST SENSE. In the first row
// byte 2 is key 6, and bytes 12 and 13 are 29 and 01, the additional code and qualifier that the
// decoder puts into words.
TEST(ScsiTargetAnswers, InjectedSenseAsSgUtilsDecodesIt) {
    if (!have("sg_decode_sense")) GTEST_SKIP() << "sg3-utils not installed";
    struct Case {
        const char *hex;
        std::vector<std::string> lines;
    } cases[] = {
        {"70 00 06 00 00 00 00 0F 00 00 00 00 29 01", {"Sense key: Unit Attention", "Power on occurred"}},
        {"70 00 03 00 00 00 00 0F 00 00 00 00 11 00", {"Sense key: Medium Error", "Unrecovered read error"}},
        {"70 00 02 00 00 00 00 0F 00 00 00 00 04 01", {"Sense key: Not Ready", "in process of becoming ready"}},
    };
    for (const Case &c : cases) {
        sim::ScsiTarget t = sim::ScsiTarget::from_profile(nlohmann::json::parse(R"({"id": 0})"));
        // One command is to fail. The TEST UNIT READY below uses this up, which is why the later
        // one can succeed.
        t.check = 1;
        t.check_sense = sim::scsi_hex_bytes(c.hex);
        // The rows give 14 bytes, and the rest is filled with zeros. Byte 7 is 0F, so the sense
        // claims 15 bytes after the first 8, which is the 23 asked for below.
        t.check_sense.resize(sim::kSenseSize, 0);
        sim::ScsiOutcome first = send(t, {0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(first.status, S_CKCON);
        sim::ScsiOutcome sense = send(t, {0x03, 0, 0, 0, 23, 0});
        ASSERT_EQ(sense.data.size(), 23u);
        std::string out = run("sg_decode_sense --binary=" + file_of(sense.data, "sense.bin") + " 2>&1");
        for (const std::string &want : c.lines) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        // Then no sense is pending and commands succeed again.
        EXPECT_EQ(send(t, {0x00, 0, 0, 0, 0, 0}).status, S_GOOD);
        // The earlier REQUEST SENSE consumed the sense, so key 0 is expected here, not a repeat of
        // the injected one.
        EXPECT_EQ(send(t, {0x03, 0, 0, 0, 23, 0}).data[2], 0);
    }
}

// READ CAPACITY reports the address of the last block, not the number of blocks: 71132960 - 1 =
// 71132959 = 0x043D671F. The block size follows, 512 = 0x00000200, both with the high byte first.
TEST(ScsiTargetAnswers, ReadCapacity) {
    sim::ScsiTarget t = sim::ScsiTarget::from_profile(
        nlohmann::json::parse(R"({"id": 0, "capacity": {"blocks": 71132960, "block_size": 512}})"));
    sim::ScsiOutcome o = send(t, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(o.data, (std::vector<std::uint8_t>{0x04, 0x3D, 0x67, 0x1F, 0, 0, 2, 0}));
}

// The adapters stand out of controller order, 3, 1, 0, so that the device table test can tell
// profile order from controller order. The controls test loads the same text and relies on
// controller 3 having targets 0 and 4, the latter at unit 1.
const char *kProfile = R"({"storage": {"adapters": [
    {"driver": "vnlsc", "controller": 3, "targets": [{"id": 0}, {"id": 4, "lun": 1, "type": 8, "vendor": "V"}]},
    {"driver": "adst70", "controller": 1},
    {"driver": "vnlsc", "controller": 0}]}})";

// Rows come sorted by controller, each adapter's own entry at target 7 ahead of its devices. The
// number after a driver's name counts that driver's adapters in profile order: controller 3 is
// listed first and is (vnlsc,0), controller 0 comes later and is (vnlsc,1).
TEST(StorageModel, DeviceTableAsTheOsListsIt) {
    sim::Machine m;
    sim::StorageModel model(m);
    std::string err;
    ASSERT_TRUE(model.load(nlohmann::json::parse(kProfile), &err)) << err;
    EXPECT_EQ(model.sdi_device(), 0x00C80000u);
    auto edt = model.edt();
    struct Row {
        int ctl, target, lun, type;
        const char *text;
    } want[] = {{0, 7, 0, 3, "(vnlsc,1) "}, {1, 7, 0, 3, "(adst70,0) "}, {3, 7, 0, 3, "(vnlsc,0) "},
                {3, 0, 0, 0, "        "}, {3, 4, 1, 8, "V       "}};
    // A fatal check, because the loop below indexes five entries.
    ASSERT_EQ(edt.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(edt[i].xedt_ctl, want[i].ctl) << i;
        EXPECT_EQ(edt[i].xedt_target, want[i].target) << i;
        EXPECT_EQ((int)edt[i].xedt_lun, want[i].lun) << i;
        EXPECT_EQ(edt[i].xedt_pdtype, want[i].type) << i;
        EXPECT_EQ(edt[i].xedt_bus, 0) << i;
        // rfind with position 0 tests for a prefix, so only the start of the inquiry text is
        // compared. The expected vendor is padded with blanks to 8 characters, and a target
        // without one gives 8 blanks.
        EXPECT_EQ(std::string(edt[i].xedt_tcinq).rfind(want[i].text, 0), 0u) << i << edt[i].xedt_tcinq;
    }
    {
        // The model is changed directly, so its lock is held; the braces release it before edt()
        // is called again. A target marked gone drops out of the table, leaving 4 of the 5 rows.
        std::lock_guard lk(model.lock());
        model.adapter(3)->target(0, 0)->gone = true;
    }
    EXPECT_EQ(model.edt().size(), 4u);
}

// The rows are an unknown driver, a controller number used twice, controller 32, target 16 and an
// inquiry string with an odd number of hex digits. Each gets a fresh model, and the message must
// begin with "storage: " to show which section was at fault.
TEST(StorageModel, ProfileErrors) {
    const char *bad[] = {
        R"({"storage": {"adapters": [{"driver": "other", "controller": 0}]}})",
        R"({"storage": {"adapters": [{"controller": 0}, {"controller": 0}]}})",
        R"({"storage": {"adapters": [{"controller": 32}]}})",
        R"({"storage": {"adapters": [{"controller": 1, "targets": [{"id": 16}]}]}})",
        R"({"storage": {"adapters": [{"controller": 1, "targets": [{"id": 1, "inquiry": "0"}]}]}})",
    };
    for (const char *text : bad) {
        sim::Machine m;
        sim::StorageModel model(m);
        std::string err;
        EXPECT_FALSE(model.load(nlohmann::json::parse(text), &err)) << text;
        EXPECT_EQ(err.rfind("storage: ", 0), 0u) << err;
    }
    sim::Machine m;
    sim::StorageModel none(m);
    std::string err;
    // A profile without a storage section is valid and gives an empty model.
    EXPECT_TRUE(none.load(nlohmann::json::parse("{}"), &err));
    EXPECT_TRUE(none.empty());
}

// The lines run in order against one model, so later lines build on earlier ones: "gone" is undone
// by "back", and the refused lines come after the accepted ones they might disturb. The state is
// inspected once, at the end.
TEST(StorageControls, FaultsAndTheirErrors) {
    sim::Machine m;
    sim::StorageModel model(m);
    std::string err;
    ASSERT_TRUE(model.load(nlohmann::json::parse(kProfile), &err)) << err;
    sim::ControlServer control;
    sim::add_storage_controls(control, model);
    struct Case {
        const char *line;
        bool ok;
    } cases[] = {
        {"scsi fault 3 8", true},       {"scsi state 3 0x0", true},     {"scsi busy 3 0 0 4", true},
        {"scsi check 3 4 1 2 700006", true}, {"scsi gone 3 0", true},   {"scsi back 3 0", true},
        {"scsi fail 3 9 on", true},     {"scsi fail 3 99 off", true},   {"scsi fail 3 6 on", false},
        {"scsi fault 5 8", false},      {"scsi busy 3 9 0 1", false},   {"scsi check 3 4 1 1 zz", false},
        {"scsi check 3 4 1 1 " "000102030405060708090A0B0C0D0E0F1011121314151617", false},
        {"scsi fault 3", false},        {"scsi gone 3 16", false},      {"scsi", false},
    };
    // An accepted line answers with "ok" and a newline, a refused one with "error: " and a reason.
    // Only these beginnings are compared, so the wording of a reason may change freely.
    for (const Case &c : cases) {
        std::string answer = control.answer(c.line);
        EXPECT_EQ(answer.rfind(c.ok ? "ok\n" : "error: ", 0), 0u) << c.line << ": " << answer;
    }
    std::lock_guard lk(model.lock());
    sim::HostAdapter *a = model.adapter(3);
    EXPECT_EQ(a->info.fault, 8u);
    EXPECT_EQ(a->info.state, 0u);
    EXPECT_EQ(a->target(0, 0)->busy, 4);
    EXPECT_FALSE(a->target(0, 0)->gone);
    // Still 2 from the accepted line: the two later "check" lines for this target, one not hex and
    // one of 24 bytes, were refused without touching it. The three sense bytes given were padded
    // to the full size.
    EXPECT_EQ(a->target(4, 1)->check, 2);
    EXPECT_EQ(a->target(4, 1)->check_sense.size(), sim::kSenseSize);
    // Turning 99 off, which had not been turned on, is accepted and leaves 9 in place.
    EXPECT_EQ(a->failing.count(9), 1u);
}

// The array controller's per-drive model: the answers its profile row and
// controls fill, and the controls' refusals.
const char *kArrays = R"({"storage": {"arrays": [{"node": 0, "kind": "yeb", "controllers": [
    {"index": 0, "slot": 3, "present": [0, 1, 2, 3, 9],
     "logical_drives": [{"drives": [0, 1, 2], "spares": [3, 9]}],
     "drives": [{"drive": 2, "model": "VX36LP", "serial": "3CD1QX", "firmware": "B016", "connector": "2I",
                 "box": 1, "bay": 4, "rpm": 15000, "type": 1, "sas_bus": 2, "link_rate": 9, "blocks": "0x1000000",
                 "block_size": 512, "features": 2, "stats": {"used_reallocs": 7, "drq_timeouts": 3},
                 "functional": [[70, 60]], "thresholds": {"hard_read_errs": {"control": "0x2000", "value": 50}},
                 "log": {"entry_size": 16, "slots": 16}}]}]}]}})";

// Reads a little-endian number of up to 4 bytes, starting from its last byte: 00 02 at width 2
// gives 0x0200 = 512. The caller must keep at + width inside the buffer.
std::uint32_t le(const std::vector<std::uint8_t> &b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | b[at + std::size_t(i)];
    return v;
}
// Reads a fixed-width text field, stopping at the first zero byte or after n bytes, so a field
// filled to its full width needs no terminator. Padding blanks are kept.
std::string str(const std::vector<std::uint8_t> &b, std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char *>(b.data() + at), strnlen(reinterpret_cast<const char *>(b.data() + at), n));
}

// One controller is loaded, changed step by step through the controls and read back after each
// group. The order matters: later checks expect the drives, log and spares as earlier lines left
// them.
TEST(ArrayDriveModel, AnswersOfTheProfileAndControls) {
    sim::Machine m;
    sim::StorageModel model(m);
    std::string err;
    ASSERT_TRUE(model.load(nlohmann::json::parse(kArrays), &err)) << err;
    sim::ControlServer control;
    sim::add_storage_controls(control, model);
    auto ok = [&](const std::string &line) {
        const std::string a = control.answer(line);
        EXPECT_EQ(a.rfind("ok\n", 0), 0u) << line << ": " << a;
    };
    // A reference into the model, so what the controls change is visible here without fetching it
    // again.
    sim::ArrayController &c = model.arrays[0].controllers[0];
    // The buffer starts as zeros and its size is the room the answer has, so a byte the model does
    // not write reads as 0.
    auto answer = [&](int code, int d, int page, std::size_t size) {
        std::vector<std::uint8_t> b(size, 0);
        sim::array_drive_answer(c, code, d, page, &b);
        return b;
    };

    std::vector<std::uint8_t> id = answer(0x15, 2, 0, 1536);
    EXPECT_EQ(le(id, 2, 2), 512u);
    EXPECT_EQ(le(id, 4, 4), 0x1000000u);
    EXPECT_EQ(str(id, 12, 40), "VX36LP");
    EXPECT_EQ(str(id, 52, 40), "3CD1QX");
    EXPECT_EQ(str(id, 92, 8), "B016");
    EXPECT_EQ(str(id, 112, 2), "2I");
    EXPECT_EQ(id[104], 2);
    EXPECT_EQ(id[114], 1);
    EXPECT_EQ(id[115], 4);
    EXPECT_EQ(le(id, 116, 4), 15000u);
    EXPECT_EQ(id[120], 1);
    EXPECT_EQ(id[1220], 2);
    EXPECT_EQ(id[1224], 9);
    // A drive without a row answers nothing of its own.
    EXPECT_EQ(answer(0x15, 1, 0, 1536), std::vector<std::uint8_t>(1536, 0));

    // Page 0 and page 1 of this answer split each functional pair: from [70, 60] the first page
    // carries 70 and the second 60, at the same offset.
    std::vector<std::uint8_t> first = answer(0xA0, 2, 0, 256), second = answer(0xA0, 2, 1, 256);
    EXPECT_EQ(str(first, 0, 20), "3CD1QX");
    EXPECT_EQ(le(first, 146, 4), 7u);
    EXPECT_EQ(le(first, 150, 2), 3u);
    EXPECT_EQ(le(first, 136, 2), 70u);
    EXPECT_EQ(str(second, 20, 4), "B016");
    EXPECT_EQ(le(second, 136, 2), 60u);
    // One threshold is spread over two answers, its control word in 0xA4 and its value in 0xA2, at
    // different offsets.
    EXPECT_EQ(le(answer(0xA4, 2, 0, 128), 10, 2), 0x2000u);
    EXPECT_EQ(le(answer(0xA2, 2, 0, 160), 6, 4), 50u);
    // Unlike the answers above, this one has its high byte first. It gives the last block,
    // 0x1000000 - 1 = 0x00FFFFFF, then the block size 512.
    EXPECT_EQ(answer(0x91, 2, 0, 8), (std::vector<std::uint8_t>{0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));

    // Controls: statistics, functional tests, thresholds, the violation bit.
    ok("array drive 0 0 2 stat ref_minutes 600");
    // Tests are numbered from 1 and take 2 bytes each from offset 136, so number 3 is at 136 + 2 *
    // 2 = 140. Number 4 is refused further down.
    ok("array drive 0 0 2 functional 3 79 90");
    ok("array drive 0 0 2 threshold used_reallocs 0x3000");
    ok("array drive 0 0 5 past on");
    ok("array drive 0 0 2 set model VX72");
    EXPECT_EQ(le(answer(0xA0, 2, 0, 256), 68, 4), 600u);
    EXPECT_EQ(le(answer(0xA0, 2, 0, 256), 140, 2), 79u);
    EXPECT_EQ(le(answer(0xA0, 2, 1, 256), 140, 2), 90u);
    EXPECT_EQ(le(answer(0xA4, 2, 0, 128), 40, 2), 0x3000u);
    EXPECT_EQ(str(answer(0x15, 2, 0, 1536), 12, 40), "VX72");
    // This answer covers the whole controller with one byte per drive: it is asked with drive 0,
    // yet byte 5 shows the bit set for drive 5. That drive is not in the present list, and the
    // control takes it all the same.
    std::vector<std::uint8_t> violation = answer(0xA3, 0, 0, 256);
    EXPECT_EQ(violation[5], 1);
    EXPECT_EQ(violation[2], 0);

    // The ring: 20 logged in 16 slots, next 4; slot 3 holds the newest.
    for (int k = 0; k < 19; ++k) ok("array drive 0 0 2 log scsi 0x21 " + std::to_string(k));
    ok("array drive 0 0 2 log cam 0x90 0x21 19");
    std::vector<std::uint8_t> log = answer(0xA6, 2, 0, 1024);
    EXPECT_EQ(log[0], 16);
    EXPECT_EQ(le(log, 1, 2), 16u);
    EXPECT_EQ(log[3], 4);
    EXPECT_EQ(le(log, 4, 4), 20u);
    EXPECT_EQ(le(log, 8 + 16 * 3 + 8, 4), 19u);
    EXPECT_EQ(log[8 + 16 * 3], 2);
    EXPECT_EQ(log[8 + 16 * 3 + 3], 0x90);
    EXPECT_EQ(le(log, 8 + 16 * 4 + 8, 4), 4u);
    EXPECT_EQ(log[8 + 16 * 4], 1);
    EXPECT_EQ(log[8 + 16 * 4 + 6], 0x21);
    EXPECT_EQ(log[8 + 16 * 4 + 7], 1);
    // A new layout empties it; a log larger than the answer is cut at 1024 bytes.
    ok("array drive 0 0 2 log layout 255 257");
    ok("array drive 0 0 2 log scsi 7");
    log = answer(0xA6, 2, 0, 1024);
    EXPECT_EQ(log[0], 255);
    EXPECT_EQ(le(log, 1, 2), 257u);
    EXPECT_EQ(le(log, 4, 4), 1u);

    // Failed and missing drives, the capacity probe refused.
    ok("array drive 0 0 9 failed on");
    ok("array drive 0 0 1 missing on");
    ok("array drive 0 0 2 probe on");
    // Drive 9 is a spare, and it is entered in the failed list of the logical drive it serves.
    EXPECT_EQ(c.logical_drives[0].failed, std::vector<int>{9});
    EXPECT_EQ(c.present, (std::vector<int>{0, 2, 3, 9}));
    EXPECT_TRUE(sim::array_drive(c, 2, false)->probe_fails);
    // Bringing the drive back restores the count to 5. Its position in the list is not checked.
    ok("array drive 0 0 1 missing off");
    EXPECT_EQ(c.present.size(), 5u);

    // Spares: 3 building 250 blocks, 9 (bus 2, bay 2) active for drive 1.
    ok("array spare 0 0 0 3 building 250");
    ok("array spare 0 0 0 9 active 1");
    std::vector<std::uint8_t> st(1024, 0);
    // Called directly on the logical drive, with a zeroed buffer like the other answers. The
    // tables at 499 and 843 are read at index 9, the number of the spare, not at that of the drive
    // it replaces.
    sim::array_spare_answer(c, c.logical_drives[0], false, 7, &st);
    EXPECT_EQ(st[498], 0x13);
    EXPECT_EQ(st[0], 5);
    EXPECT_EQ(le(st, 421, 4), 250u);
    EXPECT_EQ(st[425], 3);
    EXPECT_EQ(le(st, 827 + 2, 2), 1u << 2);
    EXPECT_EQ(st[499 + 9], 1);
    EXPECT_EQ(st[843 + 9], 1);

    // Several lines sit just past a limit: a model of 41 characters for a 40-byte field, box 256
    // for one byte, 70000 for a 16-bit counter whose top is 65535, drive 128. Others name
    // something that does not exist, such as logical drive 1 or controller 1, or leave out a
    // needed argument, such as the block count after "building".
    const char *refused[] = {
        "array drive 0 0 2 set colour red",          "array drive 0 0 2 set model 0123456789012345678901234567890123456789X",
        "array drive 0 0 2 set box 256",             "array drive 0 0 2 stat drq_timeouts 70000",
        "array drive 0 0 2 stat nothing 1",          "array drive 0 0 2 threshold nothing 0x2000",
        "array drive 0 0 2 functional 4 1 1",        "array drive 0 0 4 failed on",
        "array drive 0 0 128 past on",               "array drive 0 0 2 log layout 0 16",
        "array drive 0 0 2 log other 1",             "array drive 0 0 2 past maybe",
        "array spare 0 0 1 3 configured",            "array spare 0 0 0 3 resting",
        "array spare 0 0 0 3 building",              "array drive 0 1 2 past on",
    };
    for (const char *line : refused) {
        const std::string a = control.answer(line);
        EXPECT_EQ(a.rfind("error: ", 0), 0u) << line << ": " << a;
    }
    // A refused spare control keeps the state it would have replaced; none removes it.
    ASSERT_EQ(c.logical_drives[0].spare_states.size(), 2u);
    EXPECT_EQ(c.logical_drives[0].spare_states[0].state, "building");
    ok("array spare 0 0 0 3 none");
    EXPECT_EQ(c.logical_drives[0].spare_states.size(), 1u);

    // The first four rows are drive 128, a drive listed twice, an unknown statistic and an unknown
    // spare state. The rest concern tape nodes, which must be a single plain name directly under
    // /dev/rmt/: another directory, a nested path, ".." and an empty name are refused.
    const char *bad[] = {
        R"({"storage": {"arrays": [{"node": 0, "kind": "yeb", "controllers": [{"index": 0, "slot": 3, "drives": [{"drive": 128}]}]}]}})",
        R"({"storage": {"arrays": [{"node": 0, "kind": "yeb", "controllers": [{"index": 0, "slot": 3, "drives": [{"drive": 1}, {"drive": 1}]}]}]}})",
        R"({"storage": {"arrays": [{"node": 0, "kind": "yeb", "controllers": [{"index": 0, "slot": 3, "drives": [{"drive": 1, "stats": {"x": 1}}]}]}]}})",
        R"({"storage": {"arrays": [{"node": 0, "kind": "yeb", "controllers": [{"index": 0, "slot": 3, "logical_drives": [{"spare_states": [{"drive": 1, "state": "x"}]}]}]}]}})",
        R"({"storage": {"arrays": [{"node": 0, "kind": "yeb", "controllers": [{"index": 0, "slot": 3, "tapes": [{"id": 5, "nodes": ["/tmp/t5"]}]}]}]}})",
        R"({"storage": {"arrays": [{"node": 0, "kind": "yeb", "controllers": [{"index": 0, "slot": 3, "tapes": [{"id": 5, "nodes": ["/dev/rmt/x/t5"]}]}]}]}})",
        R"({"storage": {"arrays": [{"node": 0, "kind": "yeb", "controllers": [{"index": 0, "slot": 3, "tapes": [{"id": 5, "nodes": ["/dev/rmt/.."]}]}]}]}})",
        R"({"storage": {"arrays": [{"node": 0, "kind": "yeb", "controllers": [{"index": 0, "slot": 3, "tapes": [{"id": 5, "nodes": ["/dev/rmt/"]}]}]}]}})",
    };
    for (const char *text : bad) {
        sim::StorageModel other(m);
        EXPECT_FALSE(other.load(nlohmann::json::parse(text), &err)) << text;
    }
}

}  // namespace

// The pages simctl array tape builds, read back as the tape path asks them
// (log pages also decoded by sg_logs); the controls' errors.
TEST(ArrayTapeModel, CountersCleaningAndElementsOfTheControls) {
    sim::Machine m;
    sim::StorageModel model(m);
    std::string err;
    ASSERT_TRUE(model.load(nlohmann::json::parse(R"({"storage": {"arrays": [{"node": 1, "kind": "ciss",
        "controllers": [{"index": 0, "slot": 4, "tapes": [{"bus": 0, "id": 5, "type": 1}]}]}]}})"),
                           &err))
        << err;
    sim::ControlServer control;
    sim::add_storage_controls(control, model);
    auto ok = [&](const std::string &line) {
        const std::string a = control.answer(line);
        EXPECT_EQ(a.rfind("ok\n", 0), 0u) << line << ": " << a;
    };
    // The array's tape is an ordinary SCSI target, so the pages built by the controls are read
    // back with real command blocks through send().
    sim::ScsiTarget &t = model.arrays[0].controllers[0].tapes[0].target;
    // LOG SENSE. The 0x40 in byte 2 asks for current cumulative values and the low bits name the
    // page. Bytes 7 and 8 allow 0x0400 = 1024 bytes, and a shorter page comes back at its own
    // length.
    auto log = [&](std::uint8_t page) { return send(t, {0x4D, 0, std::uint8_t(0x40 | page), 0, 0, 0, 0, 4, 0, 0}); };
    auto sg_logs = [&](const std::vector<std::uint8_t> &b) {
        return run("sg_logs --inhex=" + file_of(b, "log.bin") + " --raw 2>&1");
    };

    // The four values are rewrites, corrected errors, bytes and uncorrected errors, in that order.
    // A "-" leaves its parameter out of the page altogether, which differs from reporting 0.
    ok("array tape 1 0 0 5 counters write 7 5 1000 2");
    ok("array tape 1 0 0 5 counters read 4 - 500 1");
    sim::ScsiOutcome w = log(2), r = log(3);
    ASSERT_EQ(w.comp_code, SDI_ASW);
    ASSERT_EQ(w.data.size(), 4u + 4 * 8);
    // The page length of 32 does not count the 4-byte header: four parameters of 8 bytes. The
    // first is parameter 2, with a 4-byte value of 7.
    EXPECT_EQ(std::vector<std::uint8_t>(w.data.begin(), w.data.begin() + 12),
              (std::vector<std::uint8_t>{2, 0, 0, 32, 0, 2, 0, 4, 0, 0, 0, 7}));
    ASSERT_EQ(r.data.size(), 4u + 3 * 8);   // parameter 3 left out
    // Only the decoder's checks depend on the tool; the byte comparisons around them run without
    // it.
    if (have("sg_logs")) {
        const std::string out = sg_logs(w.data);
        for (const char *want : {"Total rewrites or rereads = 7", "Total errors corrected = 5",
                                 "Total bytes processed = 1000", "Total uncorrected errors = 2"})
            EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        const std::string read = sg_logs(r.data);
        EXPECT_NE(read.find("Total rewrites or rereads = 4"), std::string::npos) << read;
        EXPECT_EQ(read.find("Total errors corrected"), std::string::npos) << read;
    }

    ok("array tape 1 0 0 5 cleaning 0x04000000 3");
    // Two parameters of 4 bytes each: number 1 holds the flags 0x04000000 and number 3 holds the
    // count 3.
    EXPECT_EQ(log(0x3E).data, (std::vector<std::uint8_t>{0x3E, 0, 0, 16, 0, 1, 0, 4, 4, 0, 0, 0, 0, 3, 0, 4, 0, 0, 0, 3}));

    // 12 elements in the header, two 36-byte descriptors: a name and a blank one.
    ok("array tape 1 0 0 5 elements 12 DRV1 -");
    const std::vector<std::uint8_t> e =
        send(t, {0xB8, 0x14, 0, 0, 0, 16, 0, 0, 0x07, 0x90, 0, 0}).data;
    ASSERT_EQ(e.size(), 16u + 2 * 36);
    EXPECT_EQ(e[2] << 8 | e[3], 12);
    // The byte count leaves out the first 8 bytes: an 8-byte element page header plus 2 * 36 gives
    // 80, while the whole answer is 88.
    EXPECT_EQ(e[5] << 16 | e[6] << 8 | e[7], 8 + 72);
    EXPECT_EQ(e[10] << 8 | e[11], 36);
    // Descriptors start at 16 and 52, and the name lies 16 bytes into each, hence 32 and 68. Names
    // are padded with blanks to 20 characters, and "-" gives 20 blanks.
    EXPECT_EQ(std::string(e.begin() + 32, e.begin() + 52), "DRV1                ");
    EXPECT_EQ(std::string(e.begin() + 68, e.begin() + 88), std::string(20, ' '));

    // A page by its kind and code, as the scsi control names it.
    ok("array tape 1 0 0 5 page log 2f 2F000004AABBCCDD");
    ok("array tape 1 0 0 5 page vpd CC CC000002EEFF");
    EXPECT_EQ(log(0x2F).data, (std::vector<std::uint8_t>{0x2F, 0, 0, 4, 0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(t.pages.count("vpd CC"), 1u);

    // Two lines exceed the width of their field: 0x100000000 does not fit a 4-byte parameter and
    // 0x10000 does not fit the 2-byte element count. The last one names tape 6, which the profile
    // lacks.
    for (const char *bad : {"array tape 1 0 0 5 page log 02", "array tape 1 0 0 5 page colour 02 0102",
                            "array tape 1 0 0 5 page log xy 0102", "array tape 1 0 0 5 page elements 01 0102",
                            "array tape 1 0 0 5 counters write 7 5 1000", "array tape 1 0 0 5 counters both 1 2 3 4",
                            "array tape 1 0 0 5 counters read 1 2 3 0x100000000", "array tape 1 0 0 5 cleaning x 3",
                            "array tape 1 0 0 5 elements", "array tape 1 0 0 5 elements 0x10000 A",
                            "array tape 1 0 0 6 elements 1 A"}) {
        const std::string a = control.answer(bad);
        EXPECT_EQ(a.rfind("error: ", 0), 0u) << bad << ": " << a;
    }
}

// A torf box whose controllers are the array model answers the drive
// monitoring commands (drive in parameter byte 2, 0xA0's page in byte 3)
// for the drive asked.
TEST(TorfBoxModel, DriveMonitoringPagesOfTheDriveAsked) {
    sim::Machine m;
    sim::StorageModel model(m);
    std::string err;
    ASSERT_TRUE(model.load(nlohmann::json::parse(R"({"storage": {"torf": [{"node": "/dev/hba/torf0", "boxes": [
        {"serial": "BOX1", "controllers": [{"index": 0, "slot": 0, "present": [0, 1, 2],
            "drives": [{"drive": 0, "serial": "SER-ZERO", "firmware": "F000"},
                       {"drive": 2, "serial": "SER-TWO", "firmware": "F222",
                        "thresholds": {"hard_read_errs": {"control": "0x2000", "value": 50}}}]}]}]}]}})"),
                           &err))
        << err;
    sim::TorfBox &box = model.torf[0].boxes[0];
    // Builds the command header, runs it under the model's lock and returns the zeroed buffer as
    // the model filled it. A result of 0 is required even for drive 1, which has no row, so a
    // missing drive shows as empty fields, not as an error.
    auto ask = [&](int command, int drive, int page) {
        std::uint8_t header[16] = {0x26, 0, std::uint8_t(drive), std::uint8_t(page), 2, 0, std::uint8_t(command)};
        std::vector<std::uint8_t> buf(256, 0);
        std::lock_guard lk(model.lock());
        EXPECT_EQ(sim::torf_box_model_command(model, box, header, 0x26, buf), 0);
        return buf;
    };
    EXPECT_EQ(str(ask(0xA0, 2, 0), 0, 20), "SER-TWO");
    EXPECT_EQ(str(ask(0xA0, 0, 0), 0, 20), "SER-ZERO");
    EXPECT_EQ(str(ask(0xA0, 2, 1), 20, 4), "F222");
    EXPECT_EQ(str(ask(0xA0, 1, 0), 0, 20), "");   // no such drive in the model
    // Only drive 2 has a threshold, so equal answers would mean that the drive byte was ignored.
    std::vector<std::uint8_t> controls_two = ask(0xA4, 2, 0), controls_zero = ask(0xA4, 0, 0);
    EXPECT_NE(controls_two, controls_zero);
}
