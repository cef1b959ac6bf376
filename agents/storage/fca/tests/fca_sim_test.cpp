// vokfcad's access layer against the simulated torf node of the storage
// model (profile rows, journal, simctl torf), served by sim::NodeServer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/storage/fca/fca.h"
#include "sim/control.h"
#include "sim/machine.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/storage_model.h"
#include "tests/support/test_root.h"
#include "vnl/vnl_path.h"

namespace {

const char *kProfile = R"({"storage": {"torf": [
    {"node": "/dev/hba/torf0", "id": "0x59CCA0EC", "wwn": "50060B0000112233",
     "boxes": [{"state": 1}, {"state": 2, "silent": true}, {"state": 3, "logical_status": 2}]},
    {"node": "/dev/hba/torf1", "driver": "ciss", "board_id": "0x59CC409D", "slot": 3, "instance": 2}]}})";

struct Sim {
    sim::Machine m;
    sim::StorageModel model{m};
    sim::NodeServer server;
    sim::ControlServer control;
    Sim() {
        vnl_test::root();
        std::string err;
        EXPECT_TRUE(model.load(nlohmann::json::parse(kProfile), &err)) << err;
        EXPECT_TRUE(sim::add_storage_nodes(server, model, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
        sim::add_storage_controls(control, model);
    }
    std::vector<std::string> journal() {
        std::vector<std::string> out;
        for (const auto &e : m.journal.of_kind("torf")) out.push_back(e.text);
        return out;
    }
};
Sim &sim_nodes() {
    static Sim s;
    return s;
}

bool has(const std::vector<std::string> &lines, const std::string &line) {
    for (const auto &l : lines)
        if (l == line) return true;
    return false;
}

TEST(FcaOnTheSimulatedNode, DiscoveryPathCommandsAndControls) {
    Sim &s = sim_nodes();
    fca_access_reset();
    fca_add_node("/dev/hba/torf0");
    fca_add_node("/dev/hba/torf1");
    fca_handle *c = nullptr;
    int index = -1;
    std::uint32_t slot = 0;
    ASSERT_EQ(next_fca_controller(nullptr, &c, &index, &slot), 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, FCA_KIND_TORF);
    EXPECT_EQ(slot, 0xECA0CC59u);
    fca_host_record rec;
    EXPECT_EQ(fca_controller_identify(c, &rec, 1), 0);
    EXPECT_EQ(rec.model, 2);
    EXPECT_STREQ(rec.wwn, "50060B0000112233");
    // box 0 answers, box 1 is silent, box 2 answers
    std::vector<std::uint8_t> id(1024);
    fca_handle *b = nullptr;
    int number = -1, retry = -1;
    ASSERT_EQ(next_fca_box(c, nullptr, &b, &number, id.data(), &retry), 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(number, 0);
    fca_handle *b2 = nullptr;
    ASSERT_EQ(next_fca_box(c, b, &b2, &number, id.data(), &retry), 0);
    ASSERT_TRUE(b2);
    EXPECT_EQ(number, 2);
    auto j = s.journal();
    EXPECT_TRUE(has(j, "/dev/hba/torf0 command controller 0 box 0 header 26000000000066040000000000000000 unit 0 "
                       "length 1024 type 38"));
    EXPECT_TRUE(has(j, "/dev/hba/torf0 probe controller 0 box 1"));
    EXPECT_FALSE(has(j, "/dev/hba/torf0 command controller 0 box 1 header 26000000000066040000000000000000 unit 0 "
                        "length 1024 type 38"));
    // box 2 has no logical drives: 0x50 stops after its status read
    std::uint8_t buf[512];
    fca_request r50 = fca_make_request(0x50, 1, 0, nullptr, 64);
    EXPECT_EQ(FcaPassthrough(b2, &r50, buf), -1);
    // a command failing on a box, then the node information failing
    EXPECT_EQ(s.control.answer("torf fail /dev/hba/torf0 0 0xD0 on").rfind("ok\n", 0), 0u);
    EXPECT_NE(fca_box_status_d0(b, buf), 0);
    EXPECT_EQ(s.control.answer("torf fail /dev/hba/torf0 0 0xD0 off").rfind("ok\n", 0), 0u);
    EXPECT_EQ(fca_box_status_d0(b, buf), 0);
    EXPECT_EQ(s.control.answer("torf info /dev/hba/torf0 6").rfind("ok\n", 0), 0u);
    EXPECT_EQ(fca_controller_identify(c, &rec, 1), -1);
    EXPECT_EQ(s.control.answer("torf info /dev/hba/torf0 0").rfind("ok\n", 0), 0u);
    EXPECT_EQ(s.control.answer("torf silent /dev/hba/torf0 0 on").rfind("ok\n", 0), 0u);
    EXPECT_EQ(fca_box_responds(b), 0);
    EXPECT_EQ(s.control.answer("torf silent /dev/hba/torf0 0 off").rfind("ok\n", 0), 0u);
    EXPECT_EQ(fca_box_responds(b), 1);
    for (const char *bad : {"torf silent /dev/hba/torf0 9 on", "torf info /dev/hba/none 1", "torf fail x"})
        EXPECT_EQ(s.control.answer(bad).rfind("error: ", 0), 0u) << bad;
    // the ciss node: its instance and slot
    fca_handle *ciss = nullptr;
    ASSERT_EQ(next_fca_controller(c, &ciss, &index, &slot), 0);
    ASSERT_TRUE(ciss);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(ciss->kind, FCA_KIND_CISS);
    EXPECT_EQ(ciss->lc, 2);
    EXPECT_EQ(slot, 0x43u);
    for (fca_handle *h : {c, b, b2, ciss}) release_fca_handle(h);
    fca_access_reset();
}

TEST(FcaOnTheSimulatedNode, ProfileErrors) {
    const char *bad[] = {
        R"({"storage": {"torf": [{"node": "/dev/other/x"}]}})",
        R"({"storage": {"torf": [{"node": "/dev/hba/t", "driver": "yeb"}]}})",
        R"({"storage": {"torf": [{"node": "/dev/hba/t", "wwn": "0011"}]}})",
    };
    for (const char *text : bad) {
        sim::Machine m;
        sim::StorageModel model(m);
        std::string err;
        EXPECT_FALSE(model.load(nlohmann::json::parse(text), &err)) << text;
    }
}

}  // namespace
