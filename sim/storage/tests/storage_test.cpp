// The simulated SDI: targets' answers read back by sg3-utils (an outside
// decoder, so model and agent cannot share a misreading), the device table,
// the profile's errors and the simctl controls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "sim/control.h"
#include "sim/machine.h"
#include "sim/storage/storage_model.h"
#include "tests/support/test_root.h"

namespace {

std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

bool have(const char *tool) { return run(std::string("command -v ") + tool).size() > 0; }

std::string file_of(const std::vector<std::uint8_t> &bytes, const char *name) {
    std::string path = vnl_test::root() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), (long)bytes.size());
    return path;
}

sim::ScsiOutcome send(sim::ScsiTarget &t, std::vector<std::uint8_t> cdb) { return t.execute(cdb.data(), cdb.size()); }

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
        sim::ScsiOutcome inq = send(t, {0x12, 0, 0, 0, 96, 0});
        ASSERT_EQ(inq.comp_code, SDI_ASW);
        ASSERT_EQ(inq.data.size(), 96u);
        std::string out = run("sg_inq --inhex=" + file_of(inq.data, "inq.bin") + " --raw --page=sinq 2>&1");
        for (const std::string &want : c.inq) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        sim::ScsiOutcome vpd = send(t, {0x12, 1, 0x80, 0, 68, 0});
        ASSERT_EQ(vpd.comp_code, SDI_ASW);
        out = run("sg_vpd --inhex=" + file_of(vpd.data, "vpd.bin") + " --raw 2>&1");
        EXPECT_NE(out.find(std::string("Unit serial number: ") + c.serial), std::string::npos) << out;
        // A page the target lacks: CHECK CONDITION, illegal request.
        sim::ScsiOutcome other = send(t, {0x12, 1, 0xCC, 0, 36, 0});
        EXPECT_EQ(other.comp_code, SDI_CKSTAT);
        EXPECT_EQ(other.status, S_CKCON);
        sim::ScsiOutcome sense = send(t, {0x03, 0, 0, 0, 23, 0});
        EXPECT_EQ(sense.data[2], 5);
    }
}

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
        t.check = 1;
        t.check_sense = sim::scsi_hex_bytes(c.hex);
        t.check_sense.resize(sim::kSenseSize, 0);
        sim::ScsiOutcome first = send(t, {0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ(first.status, S_CKCON);
        sim::ScsiOutcome sense = send(t, {0x03, 0, 0, 0, 23, 0});
        ASSERT_EQ(sense.data.size(), 23u);
        std::string out = run("sg_decode_sense --binary=" + file_of(sense.data, "sense.bin") + " 2>&1");
        for (const std::string &want : c.lines) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
        // Then no sense is pending and commands succeed again.
        EXPECT_EQ(send(t, {0x00, 0, 0, 0, 0, 0}).status, S_GOOD);
        EXPECT_EQ(send(t, {0x03, 0, 0, 0, 23, 0}).data[2], 0);
    }
}

TEST(ScsiTargetAnswers, ReadCapacity) {
    sim::ScsiTarget t = sim::ScsiTarget::from_profile(
        nlohmann::json::parse(R"({"id": 0, "capacity": {"blocks": 71132960, "block_size": 512}})"));
    sim::ScsiOutcome o = send(t, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(o.data, (std::vector<std::uint8_t>{0x04, 0x3D, 0x67, 0x1F, 0, 0, 2, 0}));
}

const char *kProfile = R"({"storage": {"adapters": [
    {"driver": "vnlsc", "controller": 3, "targets": [{"id": 0}, {"id": 4, "lun": 1, "type": 8, "vendor": "V"}]},
    {"driver": "adst70", "controller": 1},
    {"driver": "vnlsc", "controller": 0}]}})";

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
    ASSERT_EQ(edt.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(edt[i].xedt_ctl, want[i].ctl) << i;
        EXPECT_EQ(edt[i].xedt_target, want[i].target) << i;
        EXPECT_EQ((int)edt[i].xedt_lun, want[i].lun) << i;
        EXPECT_EQ(edt[i].xedt_pdtype, want[i].type) << i;
        EXPECT_EQ(edt[i].xedt_bus, 0) << i;
        EXPECT_EQ(std::string(edt[i].xedt_tcinq).rfind(want[i].text, 0), 0u) << i << edt[i].xedt_tcinq;
    }
    {
        std::lock_guard lk(model.lock());
        model.adapter(3)->target(0, 0)->gone = true;
    }
    EXPECT_EQ(model.edt().size(), 4u);
}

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
    EXPECT_TRUE(none.load(nlohmann::json::parse("{}"), &err));
    EXPECT_TRUE(none.empty());
}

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
    EXPECT_EQ(a->target(4, 1)->check, 2);
    EXPECT_EQ(a->target(4, 1)->check_sense.size(), sim::kSenseSize);
    EXPECT_EQ(a->failing.count(9), 1u);
}

}  // namespace
