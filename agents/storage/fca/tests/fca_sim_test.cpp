// vokfcad's access layer against the simulated torf node of the storage
// model (profile rows, journal, simctl torf), served by sim::NodeServer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "agents/storage/fca/fca_groups.h"
#include "framework/agent.h"
#include "framework/registry.h"
#include "sim/control.h"
#include "sim/machine.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/storage_model.h"
#include "tests/support/test_root.h"
#include "vnl/vnl_path.h"

namespace {

// The rows stand in the order of their node numbers, and box_of indexes model.torf by that
// position, so a row added in the middle shifts the hosts the tests name. "drives" and "spares"
// are bit masks: drives 15 is drives 0 to 3, spares 8 is drive 3, which leaves 0, 1 and 2 as
// members. BOX1 is written out under both torf2 and torf3 because it is one box reached from two
// hosts; a change to it has to be made in both rows.
const char *kProfile = R"({"storage": {"torf": [
    {"node": "/dev/hba/torf0", "id": "0x59CCA0EC", "wwn": "50060B0000112233",
     "boxes": [{"state": 1}, {"state": 2, "silent": true}, {"state": 3, "logical_status": 2}]},
    {"node": "/dev/hba/torf1", "driver": "ciss", "board_id": "0x59CC409D", "slot": 3, "instance": 2},
    {"node": "/dev/hba/torf2", "id": "0x59CC7200",
     "boxes": [{"serial": "BOX1", "name": "east", "logical": 1, "drives": 15, "spares": 8},
               {"serial": "BOX2", "redundancy": 1, "logical": 1, "drives": 3}]},
    {"node": "/dev/hba/torf3", "id": "0x59CC7200",
     "boxes": [{"serial": "BOX1", "name": "east", "logical": 1, "drives": 15, "spares": 8}]},
    {"node": "/dev/hba/torf4", "id": "0x59CC7200",
     "boxes": [{"serial": "BOX3", "logical": 2, "drives": 7, "spares": 4, "monitoring": true,
                "threshold_passed": 1}]},
    {"node": "/dev/hba/torf5", "id": "0x59CC7200",
     "boxes": [{"serial": "BOX5", "board": "0xE00159CC", "logical": 1, "drives": 3},
               {"serial": "BOX6", "logical": 1, "drives": 3, "backplane_product": "MERVANTA 8S8I DB"}]},
    {"node": "/dev/hba/torf6", "id": "0x59CC7200",
     "boxes": [{"serial": "BOX7", "wide": true, "ports": 4, "per_port": 32, "logical": 1,
                "drives": "0x30003", "spares": "0x20000"}]},
    {"node": "/dev/hba/torf7", "id": "0x59CC7200",
     "boxes": [{"serial": "BOX4", "name": "south",
                "controllers": [
                    {"index": 0, "slot": 0, "board_id": "0x59CCE001", "serial": "CTRL-A",
                     "present": [0, 1, 2, 3], "redundant": {"type": 1, "members": [0, 1]},
                     "logical_drives": [{"drives": [0, 1, 2], "spares": [3], "blocks": 4000,
                                         "rebuild_base": 4000, "fault_tolerance": 1}]},
                    {"index": 1, "slot": 1, "serial": "CTRL-B"}]}]}]}})";

// The model holds a reference to the machine, so m has to be declared before it: members are built
// in declaration order and destroyed in reverse.
struct Sim {
    sim::Machine m;
    sim::StorageModel model{m};
    sim::NodeServer server;
    sim::ControlServer control;
    // The nodes come from the loaded profile and are added before the server starts, so the order
    // of the calls matters. The checks are EXPECT and not ASSERT because a fatal gtest assertion
    // returns from its function, which a constructor does not allow; after a failed load the
    // remaining steps still run.
    Sim() {
        vnl_test::root();
        std::string err;
        EXPECT_TRUE(model.load(nlohmann::json::parse(kProfile), &err)) << err;
        EXPECT_TRUE(sim::add_storage_nodes(server, model, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
        sim::add_storage_controls(control, model);
    }
    // Returns a copy of the "torf" entries recorded so far. The journal belongs to the shared Sim
    // and also holds what earlier tests caused, so a test that needs exact numbers takes a count
    // before and after.
    std::vector<std::string> journal() {
        std::vector<std::string> out;
        for (const auto &e : m.journal.of_kind("torf")) out.push_back(e.text);
        return out;
    }
};
// Built on first use and then shared by the tests of this process. A switched-on failure, a
// changed mask or a moved clock would carry over into the next test, which is why tests put the
// model back before they end.
Sim &sim_nodes() {
    static Sim s;
    return s;
}

// Compares whole lines, so a journal text must match to the last character; count_lines is the one
// that takes a part of a line. The position in the journal is not checked.
bool has(const std::vector<std::string> &lines, const std::string &line) {
    for (const auto &l : lines)
        if (l == line) return true;
    return false;
}

// Walks the access layer by hand, one controller and one box at a time, without fca_list. Each
// call of the walk takes the previous handle, and null starts it.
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
    // The profile's id 0x59CCA0EC with its four bytes reversed: 59 CC A0 EC becomes EC A0 CC 59.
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
    // The silent box is passed over but keeps its number: the second box found is number 2, not 1.
    // Box numbers are therefore not positions in the walk's results.
    EXPECT_EQ(number, 2);
    auto j = s.journal();
    EXPECT_TRUE(has(j, "/dev/hba/torf0 command controller 0 box 0 header 26000000000066040000000000000000 unit 0 "
                       "length 1024 type 38"));
    EXPECT_TRUE(has(j, "/dev/hba/torf0 probe controller 0 box 1"));
    // The silent box was probed but got no identify command, so the probe comes first and decides
    // whether the box is asked at all.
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
    // A nonzero value makes the node information fail and 0 restores it. The box commands just
    // tested are a separate switch, so the controller's identify can fail while box 0 still
    // answers.
    EXPECT_EQ(s.control.answer("torf info /dev/hba/torf0 6").rfind("ok\n", 0), 0u);
    EXPECT_EQ(fca_controller_identify(c, &rec, 1), -1);
    EXPECT_EQ(s.control.answer("torf info /dev/hba/torf0 0").rfind("ok\n", 0), 0u);
    EXPECT_EQ(s.control.answer("torf silent /dev/hba/torf0 0 on").rfind("ok\n", 0), 0u);
    EXPECT_EQ(fca_box_responds(b), 0);
    EXPECT_EQ(s.control.answer("torf silent /dev/hba/torf0 0 off").rfind("ok\n", 0), 0u);
    EXPECT_EQ(fca_box_responds(b), 1);
    // Three ways to be refused: box 9 where the row has three boxes, a node that is not in the
    // profile, and a command with too few arguments.
    for (const char *bad : {"torf silent /dev/hba/torf0 9 on", "torf info /dev/hba/none 1", "torf fail x"})
        EXPECT_EQ(s.control.answer(bad).rfind("error: ", 0), 0u) << bad;
    // the ciss node: its instance and slot
    fca_handle *ciss = nullptr;
    ASSERT_EQ(next_fca_controller(c, &ciss, &index, &slot), 0);
    ASSERT_TRUE(ciss);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(ciss->kind, FCA_KIND_CISS);
    EXPECT_EQ(ciss->lc, 2);
    // The profile's slot 3 with 0x40 added, unlike the torf node above, whose slot came from its
    // id.
    EXPECT_EQ(slot, 0x43u);
    // The walk hands each handle to its caller, so the four collected here are released one by one
    // before the access layer is reset.
    for (fca_handle *h : {c, b, b2, ciss}) release_fca_handle(h);
    fca_access_reset();
}

// Puts torf2 and torf3 behind the global fca_list for the length of a test. The destructor also
// runs when an ASSERT leaves the test early, which the tests that clean up in their last lines do
// not get; those rely on the reset at the start of the next test.
struct Lists {
    // The order of the two calls sets the host numbers: torf2 becomes host 0 and torf3 host 1. The
    // list is emptied by assignment first, so no record of an earlier test is matched by serial
    // number.
    Lists() {
        fca_access_reset();
        fca_list = FcaList{};
        fca_add_node("/dev/hba/torf2");
        fca_add_node("/dev/hba/torf3");
    }
    // The lists are freed before the access layer is reset, the same order as at the end of the
    // other tests that use fca_list.
    ~Lists() {
        free_fca_lists(&fca_list);
        fca_access_reset();
    }
};
// host is the row in kProfile, not the number in fca_list: torf3 is row 3 here but host 1 in the
// list. This takes no lock itself; set_box calls it with the model's lock held.
sim::TorfBox &box_of(Sim &s, int host, int box) { return s.model.torf[std::size_t(host)].boxes[std::size_t(box)]; }
// Edits the model directly, for changes that cover several fields at once. f runs with the model's
// lock held, so it should do no more than change the box. The agent's records are untouched until
// the next build or update reads the new values.
void set_box(Sim &s, int host, int box, const std::function<void(sim::TorfBox &)> &f) {
    std::lock_guard lk(s.model.lock());
    f(box_of(s, host, box));
}

// Reads the lists after build_fca_lists alone, before a status pass, so what is checked here comes
// from discovery: numbers, serials, members and the sharing of one box between two hosts.
TEST(FcaDiscoveryOnTheSimulatedNode, HostsPathsSharedBoxesAndDrives) {
    Sim &s = sim_nodes();
    Lists lists;
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(fca_list.hosts.size(), 2u);
    EXPECT_EQ(fca_list.hosts[0].number, 0);
    EXPECT_EQ(fca_list.hosts[1].number, 1);
    EXPECT_EQ(fca_list.hosts[0].record.model, 3);
    ASSERT_EQ(fca_list.hosts[0].paths.size(), 2u);
    ASSERT_EQ(fca_list.hosts[1].paths.size(), 1u);
    // the box behind both hosts is one record, matched by its serial number
    ASSERT_EQ(fca_list.boxes.size(), 2u);
    fca_box *east = fca_list.hosts[0].paths[0].box;
    EXPECT_EQ(east, fca_list.hosts[1].paths[0].box);
    EXPECT_EQ(east->chassis_index, 1);
    // One path through each host. The count is kept for the box and again for its controller,
    // while each host still has a path record of its own pointing at the same box.
    EXPECT_EQ(east->path_count, 2);
    EXPECT_EQ(east->name, "east");
    EXPECT_EQ(east->controller[0].path_count, 2);
    EXPECT_FALSE(east->controller[1].present);
    ASSERT_EQ(east->logical.size(), 1u);
    // The members are the drive mask without the spare mask: 15 without 8 leaves bits 0, 1 and 2.
    // The physical list below still holds four drives, since the spare is a drive as well.
    EXPECT_EQ(east->logical[0].members, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(east->logical[0].spares, (std::vector<int>{3}));
    // 4000 times 512 is 2048000 bytes, just under 2 MiB, so the size is rounded down.
    EXPECT_EQ(east->logical[0].size_mib, 1u);   // 4000 blocks of 512 bytes
    ASSERT_EQ(east->physical.size(), 4u);
    EXPECT_EQ(east->physical[3].serial, "D3");
    EXPECT_EQ(east->physical[0].size_mib, 1024u);
    ASSERT_EQ(east->spares.size(), 1u);
    EXPECT_EQ(east->spares[0].number, 3);
    // the redundant box: the partner record from the identify-box answer
    fca_box *west = fca_list.hosts[0].paths[1].box;
    EXPECT_EQ(west->chassis_index, 2);
    EXPECT_TRUE(west->controller[1].present);
    EXPECT_EQ(west->controller[1].record_state, 2);
    EXPECT_EQ(west->controller[1].serial, "C1BOX2");
    EXPECT_EQ(west->name, "BOX2");   // no name: the serial number

    // a rebuild finds the same records again; a drive with a new serial gets a new record
    // (the box behind two hosts is one row on each torf node)
    for (int host : {2, 3}) set_box(s, host, 0, [](sim::TorfBox &b) { b.drive_serials = {"", "NEW1"}; });
    // In these tests this call comes before each build that follows an earlier one on the same
    // list; keep the two together when adding a rebuild.
    set_box_restart();
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    EXPECT_EQ(fca_list.boxes.size(), 2u);
    // The same address and not just equal contents: a rebuild reuses the record it matches by
    // serial number. The pointers east and west taken before the rebuild depend on this.
    EXPECT_EQ(fca_list.hosts[0].paths[0].box, east);
    EXPECT_EQ(east->chassis_index, 1);
    EXPECT_EQ(east->physical[1].serial, "NEW1");
    EXPECT_EQ(west->chassis_index, 2);
    // The renamed drive is put back in both rows, since later tests expect the default serials
    // such as D1.
    for (int host : {2, 3}) set_box(s, host, 0, [](sim::TorfBox &b) { b.drive_serials.clear(); });
}

// Runs a long series of passes over one list. Each step changes the model, calls update_fca_lists
// and reads the result, then puts the model back; a step left in place would colour the conditions
// checked further down.
TEST(FcaDiscoveryOnTheSimulatedNode, StatusCollection) {
    Sim &s = sim_nodes();
    Lists lists;
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    fca_box *east = fca_list.hosts[0].paths[0].box;
    fca_box *west = fca_list.hosts[0].paths[1].box;
    EXPECT_EQ(east->controller[0].status, 2);
    // 255 stands for no figure while nothing is rebuilding, so a reader must not take it for a
    // percentage.
    EXPECT_EQ(east->logical[0].percent_rebuilt, 255);
    EXPECT_EQ(east->physical[0].status, 3);   // a member
    EXPECT_EQ(east->physical[3].status, 2);   // used by no logical drive
    EXPECT_EQ(fca_list.hosts[1].overall, 2);
    // the partner of a redundant box with one answering controller: the box degraded
    EXPECT_EQ(west->controller[1].status, 4);
    EXPECT_EQ(west->controller[1].role, 4);
    EXPECT_EQ(west->controller[1].redundancy_type, 3);   // byte 106 = 1, copied from the answering one
    EXPECT_EQ(west->controller[0].redundancy_type, 3);
    EXPECT_EQ(east->controller[0].redundancy_type, 2);
    EXPECT_EQ(east->controller[0].redundancy_error, 2);
    EXPECT_EQ(west->condition, 3);
    // The worst box decides. Host 0 reaches both boxes and takes the 3 of the degraded one, host 1
    // reaches only the healthy box and stays at 2, and the condition over all hosts is 3.
    EXPECT_EQ(fca_list.hosts[0].overall, 3);
    EXPECT_EQ(fca_list.mib_condition, 3);

    // rebuilding: 1000 of 4000 blocks left, drive 3 rebuilding; drive 1 failed
    for (int host : {2, 3}) set_box(s, host, 0, [](sim::TorfBox &b) {
        b.logical_status = 5;
        b.blocks_left = 1000;
        // A drive number, unlike the failed field below.
        b.rebuilding = 3;
        // A mask: 2 is bit 1, so drive 1 has failed.
        b.failed = 2;
    });
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    // 1000 of 4000 blocks are left, so 3000 are done: 3000 / 4000 is 75 percent.
    EXPECT_EQ(east->logical[0].percent_rebuilt, 75);
    EXPECT_EQ(east->logical[0].rebuilding, 3);
    EXPECT_EQ(east->physical[1].status, 6);
    EXPECT_EQ(east->physical[1].condition, 4);
    EXPECT_EQ(east->condition, 3);   // a failed drive raises the box to 3 only
    ASSERT_EQ(east->spares.size(), 1u);
    EXPECT_EQ(east->spares[0].status, 4);   // building
    // The mask is replaced, not added to: 8 is bit 3, so the spare has now failed and drive 1 is
    // good again.
    for (int host : {2, 3}) set_box(s, host, 0, [](sim::TorfBox &b) { b.failed = 8; });
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(east->spares[0].status, 3);   // failed wins over building
    EXPECT_EQ(east->physical[0].blink_time, 0);
    // Failed and rebuilding drives change states but not the layout, so they do not ask for a new
    // discovery.
    EXPECT_EQ(fca_list.rebuild_request, 0);
    for (int host : {2, 3}) set_box(s, host, 0, [](sim::TorfBox &b) {
        b.logical_status = 0;
        b.blocks_left = 0;
        // 255 means no drive is rebuilding; 0 would name drive 0.
        b.rebuilding = 255;
        b.failed = 0;
    });

    // one of the box's two paths silent: 5; the silent path skips identify controller
    EXPECT_EQ(s.control.answer("torf silent /dev/hba/torf2 0 on").rfind("ok\n", 0), 0u);
    // A silent box is a state to be recorded, so the update still returns 0. Compare the identify
    // failure near the end of this test, which does end it.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(fca_list.hosts[0].paths[0].state, 3);
    EXPECT_EQ(east->controller[0].status, 5);
    // a rebuild keeps the silent path
    set_box_restart();
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(fca_list.hosts[0].paths.size(), 2u);
    EXPECT_EQ(fca_list.hosts[0].paths[0].state, 3);
    EXPECT_EQ(fca_list.hosts[0].paths[0].box, east);
    // both paths silent: 4, the role opposite the partner's (none: 4)
    EXPECT_EQ(s.control.answer("torf silent /dev/hba/torf3 0 on").rfind("ok\n", 0), 0u);
    // Now no path is left. With one silent path the controller was at 5; with both it goes to 4,
    // and host 1, which has no other box, goes to 4 with it.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(east->controller[0].status, 4);
    EXPECT_EQ(east->controller[0].condition, 4);
    EXPECT_EQ(fca_list.hosts[1].overall, 4);
    // Both paths are brought back before the next step. The following update returns the
    // controller to 2, which shows that the status is worked out anew and does not stick at the
    // failed value.
    for (const char *c : {"torf silent /dev/hba/torf2 0 off", "torf silent /dev/hba/torf3 0 off"})
        EXPECT_EQ(s.control.answer(c).rfind("ok\n", 0), 0u);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(east->controller[0].status, 2);
    // a path the walk leaves out (identify fails) while its box answers the probe stays, with its box
    EXPECT_EQ(s.control.answer("torf fail /dev/hba/torf2 0 102 on").rfind("ok\n", 0), 0u);
    // The command switched off is 102, that is 0x66, the identify byte seen in the journal lines
    // of the first test. Discovery needs it, the probe does not, so the two can disagree about the
    // same box.
    set_box_restart();
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(fca_list.hosts[0].paths.size(), 2u);
    EXPECT_EQ(fca_list.hosts[0].paths[0].box, east);
    // State 2 and not the 3 of a silent path, because the box still answers the probe.
    EXPECT_EQ(fca_list.hosts[0].paths[0].state, 2);
    EXPECT_EQ(east->controller[0].path_count, 2);
    EXPECT_EQ(s.control.answer("torf fail /dev/hba/torf2 0 102 off").rfind("ok\n", 0), 0u);

    // 4 batteries, 2 failed: battery 4, accelerator condition 4, the controller 3
    for (const char *c : {"torf set /dev/hba/torf2 0 batteries 4", "torf set /dev/hba/torf2 0 batteries_charged 15",
                          "torf set /dev/hba/torf2 0 batteries_failed 3"})
        EXPECT_EQ(s.control.answer(c).rfind("ok\n", 0), 0u) << c;
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    // The values are masks over four batteries: charged 15 is all four, failed 3 is batteries 0
    // and 1. Only torf2's row was given batteries, so these figures reached the shared controller
    // through host 0's path.
    EXPECT_EQ(east->controller[0].accel.battery, 4);
    EXPECT_EQ(east->controller[0].accel.condition, 4);
    // A failed accelerator degrades the controller but does not fail it: condition 4 below becomes
    // 3 here.
    EXPECT_EQ(east->controller[0].condition, 3);
    // Only the count is set to 0; the charged and failed masks keep their bits. The result is
    // still 6, so a count of zero is decided before the masks are looked at.
    EXPECT_EQ(s.control.answer("torf set /dev/hba/torf2 0 batteries 0").rfind("ok\n", 0), 0u);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(east->controller[0].accel.battery, 6);
    EXPECT_EQ(east->controller[0].condition, 2);
    EXPECT_EQ(s.control.answer("torf set /dev/hba/torf2 0 nothing 1").rfind("error: ", 0), 0u);
    // a renamed box asks for a rebuild
    EXPECT_EQ(s.control.answer("torf name /dev/hba/torf2 0 north").rfind("ok\n", 0), 0u);
    // The update notices the new name but only leaves a request for a rebuild; the test does not
    // carry it out and clears the flag by hand. The old name is set again before the next pass.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(fca_list.rebuild_request, 1);
    fca_list.rebuild_request = 0;
    EXPECT_EQ(s.control.answer("torf name /dev/hba/torf2 0 east").rfind("ok\n", 0), 0u);
    // identify controller failing on an answering box ends the update
    EXPECT_EQ(s.control.answer("torf fail /dev/hba/torf3 0 0x11 on").rfind("ok\n", 0), 0u);
    // The box answers but its identify controller command fails, and that is reported to the
    // caller. The nonzero result is tested and not its exact value.
    EXPECT_NE(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(s.control.answer("torf fail /dev/hba/torf3 0 0x11 off").rfind("ok\n", 0), 0u);
    // a failing event command on one path
    EXPECT_EQ(check_fca_events(&fca_list), 0);
    EXPECT_EQ(s.control.answer("torf fail /dev/hba/torf3 0 0xD0 on").rfind("ok\n", 0), 0u);
    // One failing path is enough for -1, although the path through torf2 still answers.
    EXPECT_EQ(check_fca_events(&fca_list), -1);
    EXPECT_EQ(s.control.answer("torf fail /dev/hba/torf3 0 0xD0 off").rfind("ok\n", 0), 0u);
}

// A box whose controllers are the drive array controller model: discovery
// and status read the model's answers with the box's own over them.
TEST(FcaDiscoveryOnTheSimulatedNode, BoxControllersFromTheArrayModel) {
    Sim &s = sim_nodes();
    fca_access_reset();
    fca_list = FcaList{};
    fca_add_node("/dev/hba/torf7");
    // Names the refused command in the failure message, which matters where it is called from a
    // loop.
    auto ok = [&](const std::string &c) { EXPECT_EQ(s.control.answer(c).rfind("ok\n", 0), 0u) << c; };
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    ASSERT_EQ(fca_list.boxes.size(), 1u);
    fca_box *box = fca_list.boxes[0];
    EXPECT_EQ(box->serial, "BOX4");
    EXPECT_EQ(box->name, "south");
    EXPECT_EQ(box->model, 2);   // the model's board id 0x59CCE001 as the box reads it
    EXPECT_EQ(box->controller[0].serial, "CTRL-A");
    EXPECT_EQ(box->controller[0].firmware, "1.50");
    EXPECT_EQ(box->controller[0].status, 2);
    EXPECT_EQ(box->controller[1].record_state, 2);   // the partner, from the identify-box answer
    EXPECT_EQ(box->controller[1].serial, "CTRL-B");
    ASSERT_EQ(box->logical.size(), 1u);
    EXPECT_EQ(box->logical[0].members, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(box->logical[0].spares, (std::vector<int>{3}));
    // The profile's fault_tolerance 1 is not stored as it is; fca_fault_tolerance turns 1 into 4.
    EXPECT_EQ(box->logical[0].fault_tolerance, 4);
    ASSERT_EQ(box->physical.size(), 4u);
    EXPECT_EQ(box->physical[0].serial, "D0");
    EXPECT_EQ(box->physical[0].status, 3);
    EXPECT_EQ(box->physical[3].status, 2);

    // the model's logical drive rebuilding with 1000 of 4000 blocks left, drive 1 failed
    for (const char *c : {"torf unit /dev/hba/torf7 0 0 status 5", "torf unit /dev/hba/torf7 0 0 blocks_left 1000",
                          "torf unit /dev/hba/torf7 0 0 rebuilding 3", "torf unit /dev/hba/torf7 0 0 failed 2"})
        ok(c);
    // The same numbers as for the plain box, now set on the array model's logical drive: 1000 of
    // 4000 blocks left gives 75, and the failed mask 2 is drive 1.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(box->logical[0].status_code, 5);
    EXPECT_EQ(box->logical[0].percent_rebuilt, 75);
    EXPECT_EQ(box->logical[0].rebuilding, 3);
    EXPECT_EQ(box->physical[1].status, 6);
    EXPECT_EQ(box->spares[0].status, 4);

    // a blink set through the object layer runs on the model's clock
    EXPECT_EQ(blink_physical_drive(&fca_list, box->chassis_index, 2, 30), 0);
    // The drive is listed by number: drive 2 appears as 2, where a mask would have shown 4.
    EXPECT_EQ(s.control.answer("torf blink /dev/hba/torf7 0"), "ok\ntime 30 drives 2\n");
    // The clock counts microseconds, so this is 10 seconds. Of the 30 set above, 20 are left at
    // the next update.
    s.m.clock.advance(10'000'000);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(box->physical[2].blink_time, 20);
    EXPECT_EQ(box->physical[0].blink_time, 0);

    // the answering controller down: identify controller fails and ends the update
    ok("torf down /dev/hba/torf7 0 0 on");
    // The box has a second controller, CTRL-B, but the update does not succeed through it: with
    // controller 0 down the whole pass fails, and it succeeds again as soon as controller 0 is
    // back.
    EXPECT_NE(update_fca_lists(&fca_list), 0);
    ok("torf down /dev/hba/torf7 0 0 off");
    EXPECT_EQ(update_fca_lists(&fca_list), 0);
    // Four refusals: logical drive 5 does not exist, "colour" is no field of a logical drive,
    // controller 2 is outside 0 and 1, and torf0's box has no controllers from the array model.
    for (const char *bad : {"torf unit /dev/hba/torf7 0 5 status 1", "torf unit /dev/hba/torf7 0 0 colour 1",
                            "torf down /dev/hba/torf7 0 2 on", "torf unit /dev/hba/torf0 0 0 status 1"})
        EXPECT_EQ(s.control.answer(bad).rfind("error: ", 0), 0u) << bad;
    free_fca_lists(&fca_list);
    fca_access_reset();
}

// The object layer on discovered records: the host and misc objects of a
// real pass, and the sweep after a rebuild that no longer finds a drive.
TEST(FcaObjectsOnTheSimulatedNode, DiscoveredRecordsAndTheSweep) {
    Sim &s = sim_nodes();
    // The object tree, the frame state and fca_list are globals of the process, so what earlier
    // tests left in them is dropped before the first pass.
    delete_obj(&agent_objects, nullptr, 0);
    fca_frame = fca_frame_state{};
    fca_registry_dirs("/var/spool/varnel/storage/registry");
    fca_access_reset();
    fca_list = FcaList{};
    fca_add_node("/dev/hba/torf7");
    // Reads four bytes at a byte offset of the object's data, in the machine's byte order. memcpy
    // is used because the data is a plain byte block, where a cast pointer could be misaligned.
    // The offset is not checked, so the caller must stay inside the data.
    auto word = [](registry_object *o, int at) {
        std::int32_t v;
        std::memcpy(&v, o->data + at, 4);
        return v;
    };
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_array_objects(&fca_list, 1), 0);
    // The sweep removes the objects that the pass before it did not visit, so it has to follow
    // update_array_objects; run ahead of it, there would be no visited objects to keep.
    sweep_unvisited_objects();
    const std::string dir = fca_frame.fca_dir;
    registry_object *host = find_obj(&agent_objects, 0, "fca/host.0");
    ASSERT_TRUE(host);
    EXPECT_EQ(word(host, 0), 0);
    EXPECT_EQ(word(host, 8), 3);   // 0x59CC7200
    EXPECT_EQ(std::string(reinterpret_cast<char *>(host->data + 20)), "50060B0000112233");
    EXPECT_EQ(host->items[6].length, 2);   // one box: its chassis index
    EXPECT_EQ(host->data[276], 1);
    EXPECT_EQ(host->items[8].length, 0);
    // Only the beginning is compared, as the rest of the text depends on the slot value.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(host->data + 414)).rfind("Slot ", 0), 0u);
    registry_object *misc = find_obj(&agent_objects, 0, "fca/misc");
    ASSERT_TRUE(misc);
    EXPECT_EQ(word(misc, 8), fca_list.mib_condition);
    // Each object is also a file below the registry directory, and vnl_path maps the name for the
    // test. The first number is the box's chassis index. The second is the drive number from 0 for
    // phy, threshold and spare, so phy.1.3 is the fourth drive, while the logical drive counts
    // from 1.
    for (const char *n : {"host.0", "misc", "array.1.1", "log.1.1", "phy.1.2", "phy.1.3", "threshold.1.3", "spare.1.3"})
        EXPECT_EQ(access(vnl_path(dir + "/" + n).c_str(), F_OK), 0) << n;

    // drive 3 (the spare) leaves the box: a rebuild's sweep removes its objects
    set_box(s, 7, 0, [](sim::TorfBox &b) {
        // The drive leaves both lists: the spare list would otherwise still name drive 3 after it
        // is gone from the present ones.
        b.controllers[0].model.present = {0, 1, 2};
        b.controllers[0].model.logical_drives[0].spares.clear();
    });
    set_box_restart();
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_array_objects(&fca_list, 1), 0);
    sweep_unvisited_objects();
    for (const char *n : {"phy.1.3", "threshold.1.3", "spare.1.3"})
        EXPECT_NE(access(vnl_path(dir + "/" + n).c_str(), F_OK), 0) << n;
    // The sweep must not take more than the missing drive: objects that the second pass visited
    // keep their files.
    for (const char *n : {"host.0", "misc", "phy.1.2"}) EXPECT_EQ(access(vnl_path(dir + "/" + n).c_str(), F_OK), 0) << n;
    set_box(s, 7, 0, [](sim::TorfBox &b) {
        b.controllers[0].model.present = {0, 1, 2, 3};
        b.controllers[0].model.logical_drives[0].spares = {3};
    });
    free_fca_lists(&fca_list);
    fca_access_reset();
    delete_obj(&agent_objects, nullptr, 0);
}

// Counts lines that contain part, one for each line however often it occurs there; the comparison
// yields 0 or 1 and is added. The node is not looked at unless part includes it.
int count_lines(const std::vector<std::string> &lines, const std::string &part) {
    int n = 0;
    for (const auto &l : lines) n += l.find(part) != std::string::npos;
    return n;
}

// Follows the monitoring pages through three situations: read once when a drive is first seen, not
// read again on later passes, and read again when another drive turns up in the same place. The
// journal counts are what tell a fresh read from a kept value.
TEST(FcaDiscoveryOnTheSimulatedNode, DriveMonitoringAndThresholds) {
    Sim &s = sim_nodes();
    fca_access_reset();
    fca_list = FcaList{};
    fca_add_node("/dev/hba/torf4");
    // drive 0 monitoring page 0, drive 0 page 1, drive 0 threshold flags, drive 2 page 0
    const std::string page0 = "header 260000000200a00100", page1 = "header 260000010200a00100", page0_d2 = "header 260002000200a00100";
    // In these headers the third byte is the drive and the fourth the page: 26 00 02 00 is drive
    // 2, page 0. The text carries no node name, so the lines already in the journal have to be
    // counted before this test starts.
    const int before = count_lines(s.journal(), page0);
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    fca_box *b = fca_list.hosts[0].paths[0].box;
    ASSERT_EQ(b->physical.size(), 3u);
    // A reference into the box's drive vector, so it is used for the first pass only; after the
    // rebuild further down the drives are reached through b again.
    const fca_phy_drive &d0 = b->physical[0];
    EXPECT_EQ(d0.mon_flag, 2);
    EXPECT_EQ(d0.prefail, 3);
    // 150 lies half way between 100 and 200 and scores 90; a value that has reached 200 scores 80.
    // The Tables test checks both.
    for (int t : d0.tests) EXPECT_EQ(t, 90);   // current 150, page 0 100, threshold 200
    for (int t : d0.thr_tests) EXPECT_EQ(t, 80);
    EXPECT_EQ(d0.thr_spinup, 300);
    EXPECT_EQ(d0.thr_realloc, 50);
    EXPECT_EQ(d0.spinup, 250);
    // The index is worked out from byte offsets: the counters are four bytes each and start at
    // 528, so offset 532 is counter 1 and offset 628 is counter 25.
    EXPECT_EQ(d0.counters[(532 - 528) / 4], 1000);   // reference hours
    EXPECT_EQ(d0.counters[(528 - 528) / 4], 7);      // used reallocations
    EXPECT_EQ(d0.counters[(628 - 528) / 4], 4);      // hot plugs
    // drive 0's used-reallocation flag shows its threshold passed: status 4
    EXPECT_EQ(d0.indicators[0], 2);
    EXPECT_EQ(d0.indicators[1], 1);
    // Drive 0 is a member and would show 3 like drive 1 below; the passed threshold replaces that
    // with 4.
    EXPECT_EQ(d0.status, 4);
    EXPECT_EQ(d0.condition, 3);
    EXPECT_EQ(b->physical[1].prediction, 2);
    EXPECT_EQ(b->physical[1].status, 3);
    EXPECT_EQ(b->physical[2].status, 2);   // the spare, in no logical drive
    EXPECT_EQ(b->physical[2].condition, 1);
    // Build and update together read the page once.
    EXPECT_EQ(count_lines(s.journal(), page0), before + 1);
    // A lower bound only, because no count of this header was taken beforehand.
    EXPECT_GE(count_lines(s.journal(), page1), 1);

    // every pass: drive 1 predicts a failure, drive 2 failed with its code; pages not read again
    for (const char *c : {"torf set /dev/hba/torf4 0 predicted 2", "torf set /dev/hba/torf4 0 failed 4",
                          "torf set /dev/hba/torf4 0 failure_code 9"})
        EXPECT_EQ(s.control.answer(c).rfind("ok\n", 0), 0u) << c;
    // The masks again: predicted 2 is drive 1 and failed 4 is drive 2. The failure code is set for
    // the box as a whole, yet it reaches drive 2 alone; drive 0, which has not failed, keeps 0.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(b->physical[1].prediction, 3);
    EXPECT_EQ(b->physical[1].status, 5);
    EXPECT_EQ(b->physical[1].condition, 3);
    EXPECT_EQ(b->physical[2].status, 6);
    EXPECT_EQ(b->physical[2].failure_code, 9);
    EXPECT_EQ(b->physical[0].failure_code, 0);
    EXPECT_EQ(count_lines(s.journal(), page0), before + 1);

    // a drive with another serial is a new record whose pages are read again
    const int d2_before = count_lines(s.journal(), page0_d2);
    // Renames one drive, so the rebuild meets two known serials and one unknown. Only the unknown
    // one may cost new page reads, which the two counts after the update confirm.
    EXPECT_EQ(s.control.answer("torf serial /dev/hba/torf4 0 2 OTHER").rfind("ok\n", 0), 0u);
    // Drive 32 is out of range, as the drives are bits of a 32-bit mask, and the second command
    // lacks the serial.
    for (const char *bad : {"torf serial /dev/hba/torf4 0 32 X", "torf serial /dev/hba/torf4 0 2"})
        EXPECT_EQ(s.control.answer(bad).rfind("error: ", 0), 0u) << bad;
    set_box_restart();
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(b->physical[2].serial, "OTHER");
    EXPECT_EQ(count_lines(s.journal(), page0_d2), d2_before + 1);
    EXPECT_EQ(count_lines(s.journal(), page0), before + 1);
    // Only the fields changed by this test are cleared; the monitoring and threshold settings come
    // from the profile and stay, since the next test loads the same row.
    set_box(s, 4, 0, [](sim::TorfBox &x) {
        x.drive_serials.clear();
        x.predicted = x.failed = 0;
        x.failure_code = 0;
    });
    EXPECT_EQ(s.control.answer("torf set /dev/hba/torf4 0 nothing 1").rfind("error: ", 0), 0u);
    free_fca_lists(&fca_list);
    fca_access_reset();
}

TEST(FcaDiscoveryOnTheSimulatedNode, SignatureChangeAndAvailableSpares) {
    Sim &s = sim_nodes();
    fca_access_reset();
    fca_list = FcaList{};
    fca_add_node("/dev/hba/torf4");
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    fca_box *b = fca_list.hosts[0].paths[0].box;
    // Looks at b at the time of each call, so it can be used before and after an update. The
    // numbers come in list order, so the comparisons also check that the drives stay sorted.
    auto numbers = [&] {
        std::vector<int> n;
        for (const auto &d : b->physical) n.push_back(d.number);
        return n;
    };
    ASSERT_EQ(numbers(), (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(b->logical.size(), 2u);
    EXPECT_EQ(b->logical[0].auto_rel, 15);
    EXPECT_EQ(b->logical[0].stripe_kib, 64u);   // 128 blocks of 512 bytes
    EXPECT_EQ(b->logical[0].accel_use, 3);
    // both logical drives share spare 2; nobody uses it: available to both
    EXPECT_EQ(b->logical[0].available, (std::vector<int>{2}));
    EXPECT_EQ(b->logical[1].available, (std::vector<int>{2}));
    // the first logical drive has it in use: no longer available to the second
    for (const char *c : {"torf set /dev/hba/torf4 0 spare_in_use 4", "torf set /dev/hba/torf4 0 spare_user 0"})
        EXPECT_EQ(s.control.answer(c).rfind("ok\n", 0), 0u) << c;
    // spare_in_use 4 is bit 2, so drive 2, and spare_user 0 names the first logical drive. The
    // user itself still lists the spare as available.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(b->logical[0].available, (std::vector<int>{2}));
    EXPECT_TRUE(b->logical[1].available.empty());
    EXPECT_EQ(b->logical[1].spares, (std::vector<int>{2}));   // the spare map stays

    // drive 3 added: nothing changes until the configuration signature does
    EXPECT_EQ(s.control.answer("torf set /dev/hba/torf4 0 drives 15").rfind("ok\n", 0), 0u);
    // The model now has four drives, but its signature is unchanged, so the pass reads status for
    // the three known ones and leaves the list alone.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(numbers(), (std::vector<int>{0, 1, 2}));
    const std::string page0_d3 = "header 260003000200a00100";
    const int d3 = count_lines(s.journal(), page0_d3);
    EXPECT_EQ(s.control.answer("torf set /dev/hba/torf4 0 signature 1").rfind("ok\n", 0), 0u);
    // No build is called here: update_fca_lists finds the changed signature and discovers the
    // box's drives again by itself, keeping the record b points to.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(numbers(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(count_lines(s.journal(), page0_d3), d3 + 1);   // the new node's monitoring pages
    EXPECT_EQ(b->physical[3].status, 2);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    // The signature is now the known one, so a further pass neither rediscovers nor reads the new
    // drive's pages a second time.
    EXPECT_EQ(count_lines(s.journal(), page0_d3), d3 + 1);
    // drive 3 pulled: gone with the next signature; spare 2 is still listed
    for (const char *c : {"torf set /dev/hba/torf4 0 drives 7", "torf set /dev/hba/torf4 0 signature 2"})
        EXPECT_EQ(s.control.answer(c).rfind("ok\n", 0), 0u) << c;
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(numbers(), (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(b->spares.size(), 1u);
    // The drive mask was already set back to 7 by command above; these are the two fields still
    // changed.
    set_box(s, 4, 0, [](sim::TorfBox &x) { x.spare_in_use = 0, x.signature = 0; });
    free_fca_lists(&fca_list);
    fca_access_reset();
}

TEST(FcaDiscoveryOnTheSimulatedNode, BoxEnvironmentAndBackplanes) {
    Sim &s = sim_nodes();
    fca_access_reset();
    fca_list = FcaList{};
    fca_add_node("/dev/hba/torf5");
    // Sets one field or one answer byte of the simulated box and expects to be obeyed. The change
    // is seen at the next update_fca_lists, not before.
    auto ctl = [&](const std::string &c) { EXPECT_EQ(s.control.answer(c).rfind("ok\n", 0), 0u) << c; };
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    ASSERT_EQ(fca_list.boxes.size(), 2u);
    // References to the records and not copies, so each later check sees what the last update
    // wrote. The first box carries an environment processor, the second a backplane processor.
    fca_box &env = *fca_list.boxes[0], &bp = *fca_list.boxes[1];
    // the box with an environment processor: identification and its rows
    EXPECT_EQ(env.model, 2);
    EXPECT_EQ(env.connection_type, 2);
    EXPECT_EQ(env.controller_type[0], 4);
    EXPECT_EQ(env.controller_type[1], 2);
    // The model builds these serials from the box's own: a prefix such as SB, PB, PS2 or FAN
    // before BOX5.
    EXPECT_EQ(env.system_serial, "SBBOX5");
    EXPECT_EQ(env.system_rev, "010203");
    EXPECT_EQ(env.power_serial, "PBBOX5");
    EXPECT_EQ(env.power[1].serial, "PS2BOX5");
    EXPECT_EQ(env.power[0].firmware, "2.05");
    EXPECT_EQ(env.fans[0].serial, "FANBOX5");
    EXPECT_EQ(env.fans[1].serial, "");   // the model has one fan
    EXPECT_EQ(env.env_flags, FCA_ENV_PROCESSOR);
    EXPECT_FALSE(env.backplanes[0].absent);
    EXPECT_FALSE(env.backplanes[1].absent);
    EXPECT_TRUE(env.backplanes[2].absent);
    EXPECT_EQ(env.backplanes[0].bays, 7);
    EXPECT_EQ(env.backplanes[0].duplex, 3);
    EXPECT_EQ(env.backplanes[0].firmware, "0100");
    EXPECT_EQ(env.power[0].bay, 2);
    EXPECT_EQ(env.power[1].bay, 3);
    EXPECT_EQ(env.power[0].status, 3);
    EXPECT_EQ(env.power_condition, 2);
    EXPECT_EQ(env.fans[0].status, 3);
    EXPECT_EQ(env.temps[0].status, 2);
    EXPECT_EQ(env.temps[0].location, 1);
    EXPECT_EQ(env.temps[0].current, 30);
    EXPECT_EQ(env.condition, 2);
    // the fibre-connected box has an attachment row; the other box none
    ASSERT_EQ(fca_list.fibre_attachments.size(), 1u);
    const fca_fibre_attach &fa = fca_list.fibre_attachments[0];
    EXPECT_EQ(fa.host, 0);
    EXPECT_EQ(fa.device_index, env.chassis_index);
    EXPECT_EQ(fa.device_port, 1);
    // Host 0 adds nothing to the top byte, so with chassis index 1 the value is 1 << 2, that is 4.
    // The two low bits are zero for this path.
    EXPECT_EQ(fa.index, std::uint32_t(env.chassis_index) << 2);
    EXPECT_TRUE(fca_list.scsi_attachments.empty());
    // a sensor at its threshold byte: 3, the box degraded
    ctl("torf set /dev/hba/torf5 0 page.1.133.3 50");
    // The sensor read 30 before; 50 is its threshold, and reaching it is enough, it need not be
    // passed.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(env.temps[0].status, 3);
    EXPECT_EQ(env.temp_condition, 3);
    EXPECT_EQ(env.condition, 3);
    // The reading goes back to 30 before the power supplies are tested, otherwise the box would
    // already be at 3 for another reason.
    ctl("torf set /dev/hba/torf5 0 page.1.133.3 30");
    // supply 1 failed on the first page only: installed, one report; on both pages: 4
    ctl("torf set /dev/hba/torf5 0 page.1.132.2 0xC0");
    // The two pages disagree about the supply, and the status stays 3 until both say it failed;
    // the disagreement is still counted in reports[0].
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(env.power[0].status, 3);
    EXPECT_EQ(env.power[0].reports[0], 1);
    ctl("torf set /dev/hba/torf5 0 page.2.132.2 0xC0");
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    // A second pass over the same failed state, so that the count checked below can show that it
    // did not grow again.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(env.power[0].status, 4);
    EXPECT_EQ(env.power[0].condition, 4);
    EXPECT_EQ(env.power[0].reports[2], 1);   // counted once, while the previous status was not 4
    EXPECT_EQ(env.power_condition, 3);      // one of two failed
    EXPECT_EQ(env.condition, 3);
    // The second supply is set on both pages as well, because one page alone does not fail a
    // supply. One failed supply of two gave 3; now none is left and the condition is 4.
    ctl("torf set /dev/hba/torf5 0 page.1.132.4 0xC1");
    ctl("torf set /dev/hba/torf5 0 page.2.132.4 0xC1");
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(env.power_condition, 4);   // both failed
    EXPECT_EQ(env.condition, 4);
    // the fan failed (bits 7 and 3)
    ctl("torf set /dev/hba/torf5 0 page.1.131.2 0xC8");
    // 0xC8 is 1100 1000 in binary, so bits 7, 6 and 3 are set.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(env.fans[0].status, 5);
    EXPECT_EQ(env.fan_condition, 4);
    // Drops the bytes laid over the model's pages, which brings back its own answers for tests
    // that use this row later.
    set_box(s, 5, 0, [](sim::TorfBox &x) { x.page_bytes.clear(); });

    // the box with a backplane processor: product parse, speed, I/O module type
    EXPECT_EQ(bp.env_flags, FCA_BACKPLANE_PROCESSOR);
    // Kept through the updates below, so an update has to change the row in place and not replace
    // it.
    const fca_backplane_row &row = bp.backplanes[0];
    EXPECT_FALSE(row.absent);
    EXPECT_EQ(row.version, 8);
    EXPECT_EQ(row.bays, 8);
    EXPECT_EQ(row.placement, 2);
    EXPECT_EQ(row.duplex, 4);
    EXPECT_EQ(row.speed, 4);
    EXPECT_EQ(row.vendor, "SIMBP");
    EXPECT_EQ(row.serial, "BPBOX6");
    EXPECT_EQ(row.board_rev, 2);
    EXPECT_EQ(bp.io_module_type, 5);
    EXPECT_EQ(row.fan_status, 2);
    EXPECT_EQ(row.condition, 1);
    // the second backplane, internal: 6 for its three statuses
    EXPECT_EQ(bp.backplanes[1].fan_status, 6);
    EXPECT_EQ(bp.backplanes[1].condition, 2);
    EXPECT_EQ(bp.backplane_condition, 2);
    // fan failed (A bit 0, B bit 0), power redundant and failed (A and B bit 3), temperature (C bit 1)
    for (const char *c : {"torf set /dev/hba/torf5 1 backplane.109 11", "torf set /dev/hba/torf5 1 backplane.107 9",
                          "torf set /dev/hba/torf5 1 backplane.108 2"})
        ctl(c);
    // In binary, byte 109 is 1011, byte 107 is 1001 and byte 108 is 0010. The pairs in bits 0 and
    // 3 of the first two decide fan and power; bit 1 of the third decides the temperature.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(row.fan_status, 5);
    EXPECT_EQ(row.temp_status, 5);
    EXPECT_EQ(row.power_status, 4);
    EXPECT_EQ(row.condition, 4);
    EXPECT_EQ(bp.backplane_condition, 4);
    // A failed backplane brings the box to 4, where a failed drive raises it to 3 only.
    EXPECT_EQ(bp.condition, 4);
    // the fan and power table: the first entries with both low bits set; then a table past the answer
    for (const char *c : {"torf set /dev/hba/torf5 1 backplane.109 0", "torf set /dev/hba/torf5 1 backplane.416 200",
                          "torf set /dev/hba/torf5 1 backplane.200 2", "torf set /dev/hba/torf5 1 backplane.201 1",
                          "torf set /dev/hba/torf5 1 backplane.202 1", "torf set /dev/hba/torf5 1 backplane.203 3",
                          "torf set /dev/hba/torf5 1 backplane.204 7"})
        ctl(c);
    // Byte 416 says where the table starts, so the bytes from 200 on are the table. Of the values
    // written there, 3 and 7 have both low bits set and 1 has not. Byte 109 was cleared first so
    // that the failure bits of the step before do not decide the result.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(row.fan_status, 8);
    EXPECT_EQ(row.power_status, 7);
    EXPECT_EQ(row.condition, 3);
    for (const char *c : {"torf set /dev/hba/torf5 1 backplane.416 255", "torf set /dev/hba/torf5 1 backplane.417 1"})
        ctl(c);
    // The start is now 255 + 1 * 256 = 511, which leaves no room for a table. Both statuses fall
    // back to 2 and nothing is read past the answer.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(row.fan_status, 2);
    EXPECT_EQ(row.power_status, 2);
    // an absent backplane answer asks for a rebuild
    EXPECT_EQ(fca_list.rebuild_request, 0);
    // The flag was still 0 after all the failures above, so a bad status alone asks for no
    // rebuild; a backplane that disappears changes the layout and does.
    ctl("torf set /dev/hba/torf5 1 backplane.36 0");
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(fca_list.rebuild_request, 1);
    set_box(s, 5, 1, [](sim::TorfBox &x) { x.backplane_bytes.clear(); });
    // An offset beyond the answer is refused when it is set.
    EXPECT_EQ(s.control.answer("torf set /dev/hba/torf5 1 backplane.600 1").rfind("error: ", 0), 0u);
    free_fca_lists(&fca_list);
    fca_access_reset();
}

TEST(FcaDiscoveryOnTheSimulatedNode, WideAddressing) {
    Sim &s = sim_nodes();
    fca_access_reset();
    fca_list = FcaList{};
    fca_add_node("/dev/hba/torf6");
    auto ctl = [&](const std::string &c) { EXPECT_EQ(s.control.answer(c).rfind("ok\n", 0), 0u) << c; };
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    fca_box &b = *fca_list.boxes[0];
    EXPECT_TRUE(b.wide);
    // The total is the same either way: 4 * 32 and 8 * 16 are both 128 drives.
    EXPECT_EQ(b.ports, 8);   // 4 ports of 32 taken as 8 of 16
    EXPECT_EQ(b.per_port, 16);
    auto numbers = [&] {
        std::vector<int> n;
        for (const auto &d : b.physical) n.push_back(d.number);
        return n;
    };
    // Bit n of the mask is drive 0x80 + n. The mask 0x30003 has bits 0, 1, 16 and 17, which gives
    // 0x80, 0x81, 0x90 and 0x91. With 16 drives on a port, bit 16 is the first drive of the second
    // port, so its bus is 2, counted from 1.
    EXPECT_EQ(numbers(), (std::vector<int>{0x80, 0x81, 0x90, 0x91}));
    EXPECT_EQ(b.physical[2].bus, 2);
    ASSERT_EQ(b.logical.size(), 1u);
    EXPECT_EQ(b.logical[0].members, (std::vector<int>{0x80, 0x81, 0x90}));
    EXPECT_EQ(b.logical[0].spares, (std::vector<int>{0x91}));
    ASSERT_EQ(b.spares.size(), 1u);
    EXPECT_EQ(b.spares[0].bus, 2);
    EXPECT_EQ(b.physical[3].status, 2);
    // rebuilding onto the spare (byte 987), drive 0x81 failed (image at 539), the spare in use (image at 827)
    for (const char *c : {"torf set /dev/hba/torf6 0 logical_status 5", "torf set /dev/hba/torf6 0 blocks_left 1000",
                          "torf set /dev/hba/torf6 0 rebuilding 17", "torf set /dev/hba/torf6 0 failed 2",
                          "torf set /dev/hba/torf6 0 spare_in_use 0x20000"})
        ctl(c);
    // The numbers set above are in the model's own count: rebuilding 17 is 0x80 + 17 = 0x91,
    // failed 2 is bit 1 and so 0x81, and 0x20000 is bit 17, again the spare 0x91.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(b.logical[0].percent_rebuilt, 75);
    EXPECT_EQ(b.logical[0].rebuilding, 0x91);
    EXPECT_EQ(b.physical[1].status, 6);
    EXPECT_EQ(b.physical[0].status, 3);
    EXPECT_EQ(b.spares[0].status, 4);
    EXPECT_EQ(b.spares[0].percent, 75);
    EXPECT_EQ(b.logical[0].available, (std::vector<int>{0x91}));
    // a drive added changes the present image, which is the signature: rediscovered
    ctl("torf set /dev/hba/torf6 0 drives 0x30007");
    // 0x30007 adds bit 2, so drive 0x82. No signature has to be set here, unlike for the box on
    // torf4, where the added drive stayed unseen until the signature changed.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(numbers(), (std::vector<int>{0x80, 0x81, 0x82, 0x90, 0x91}));
    set_box(s, 6, 0, [](sim::TorfBox &x) {
        x.logical_status = 0, x.blocks_left = 0, x.rebuilding = 255, x.failed = 0, x.spare_in_use = 0;
        x.drives = 0x30003;
    });
    free_fca_lists(&fca_list);
    fca_access_reset();
}

TEST(FcaDiscoveryOnTheSimulatedNode, BlinkTimesFromTheBlinkState) {
    Sim &s = sim_nodes();
    // Time must move only when the test advances it, otherwise the remaining seconds below could
    // come out one short.
    s.m.clock.set_manual();
    fca_access_reset();
    fca_list = FcaList{};
    fca_add_node("/dev/hba/torf5");
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    fca_box &b = *fca_list.boxes[1];   // drives 0 and 1, one logical drive over both
    ASSERT_EQ(b.physical.size(), 2u);
    EXPECT_EQ(b.physical[0].blink_time, 0);
    EXPECT_EQ(b.logical[0].blink_time, 0);
    // drive 0 blinks for 30 s; 10 s later: 20 left, drive 1 and the logical drive 0, the controller 0
    ASSERT_EQ(blink_physical_drive(&fca_list, b.chassis_index, 0, 30), 0);
    // Ten seconds in microseconds: 30 set, 10 gone, 20 left.
    s.m.clock.advance(10'000'000);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(b.physical[0].blink_time, 20);
    EXPECT_EQ(b.physical[1].blink_time, 0);
    EXPECT_EQ(b.logical[0].blink_time, 0);
    EXPECT_EQ(b.controller[0].blink_time, 0);
    // the logical drive's members: every drive marked, so the controller too
    ASSERT_EQ(blink_logical_drive(&fca_list, b.chassis_index, 1, 30), 0);
    // The logical drive was blinked by its number from 1, the physical drive by its number from 0.
    // The new blink replaces the earlier one, so 30 - 5 = 25 seconds are left for the members.
    s.m.clock.advance(5'000'000);
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(b.logical[0].blink_time, 25);
    EXPECT_EQ(b.physical[1].blink_time, 25);
    EXPECT_EQ(b.controller[0].blink_time, 25);
    // past its duration: 0, not a wrapped difference
    s.m.clock.advance(40'000'000);
    // 45 seconds have passed of a blink of 30, so the difference would be -15; it must come out as
    // 0.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(b.logical[0].blink_time, 0);
    EXPECT_EQ(b.physical[0].blink_time, 0);
    // the stop block clears the marks
    ASSERT_EQ(blink_physical_drive(&fca_list, b.chassis_index, 0, 1), 0);
    // The clock has not moved since the call, so the 0 comes from the cleared mark and not from
    // time running out.
    ASSERT_EQ(update_fca_lists(&fca_list), 0);
    EXPECT_EQ(b.physical[0].blink_time, 0);
    EXPECT_EQ(b.controller[0].blink_time, 0);
    set_box(s, 5, 1, [](sim::TorfBox &x) { x.last_blink.clear(); });
    free_fca_lists(&fca_list);
    fca_access_reset();
}

// Feeds event records to the box and checks two things for each: whether it asks for a rebuild,
// and how many reads of the event command it took. A build is enough before this; check_fca_events
// needs no status pass.
TEST(FcaDiscoveryOnTheSimulatedNode, EventRecords) {
    Sim &s = sim_nodes();
    fca_access_reset();
    fca_list = FcaList{};
    fca_add_node("/dev/hba/torf6");
    ASSERT_EQ(build_fca_lists(&fca_list), 0);
    const std::string d0 = "/dev/hba/torf6 command controller 0 box 0 header 2600000000";
    // Counts the event command 0xD0 sent to this one box. The line has to start with the node and
    // box, and "d0" has to occur in it; the prefix itself holds no "d0", so it cannot match by
    // accident.
    auto d0_count = [&] {
        int n = 0;
        for (const auto &l : s.journal()) n += l.rfind(d0, 0) == 0 && l.find("d0") != std::string::npos;
        return n;
    };
    // The fields of a record stand in the order class, sub, detail and then bytes 12 and 13, as in
    // the events of the Tables test, which passes such values straight to fca_event_is_news.
    struct { const char *record; std::uint8_t news; } cases[] = {
        {"2 0 0", 0}, {"1 0 0", 1}, {"5 0 0 2 0", 1}, {"5 0 0 1 3", 0}, {"0 1 0", 1},
    };
    for (const auto &c : cases) {
        // Cleared for each case, or the request left by a record that is news would make the next
        // quiet one look wrong.
        fca_list.rebuild_request = 0;
        EXPECT_EQ(s.control.answer(std::string("torf event /dev/hba/torf6 0 ") + c.record).rfind("ok\n", 0), 0u);
        const int before = d0_count();
        EXPECT_EQ(check_fca_events(&fca_list), 0);
        EXPECT_EQ(fca_list.rebuild_request, c.news) << c.record;
        EXPECT_EQ(d0_count(), before + 2) << c.record;   // the record, then the empty answer
    }
    // three queued: read until the empty answer
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.control.answer("torf event /dev/hba/torf6 0 2 0 0").rfind("ok\n", 0), 0u);
    // Three records are waiting, so the check has to read four times: three answers and the empty
    // one that ends the loop.
    const int before = d0_count();
    EXPECT_EQ(check_fca_events(&fca_list), 0);
    EXPECT_EQ(d0_count(), before + 4);
    // Refused for a missing field, for a field that is no number, and for 70000, which does not
    // fit in 16 bits.
    for (const char *bad : {"torf event /dev/hba/torf6 0 1", "torf event /dev/hba/torf6 0 1 2 x",
                            "torf event /dev/hba/torf6 0 70000 0 0"})
        EXPECT_EQ(s.control.answer(bad).rfind("error: ", 0), 0u) << bad;
    free_fca_lists(&fca_list);
    fca_access_reset();
}

// A host of the CISS kind with two box paths, one box of connection type 3 and
// one fibre-connected: the SCSI row carries the path's address and state.
TEST(FcaAttachments, RowsPerPathInIndexOrder) {
    fca_access_reset();
    // A list of its own, filled by hand, with handles and boxes that are locals of this test. The
    // records only point at them, so they must outlive the list's use, and nothing here is given
    // to free_fca_lists or release_fca_handle.
    FcaList list;
    fca_handle host_handle, box_a, box_b, box_c;
    host_handle.kind = box_a.kind = box_b.kind = box_c.kind = FCA_KIND_CISS;
    box_a.ciss_box = 0x03000009;   // bus 3, target 9
    box_b.ciss_box = 0x01000002;   // bus 1, target 2
    fca_box scsi_box, fibre_box;
    scsi_box.chassis_index = 4, scsi_box.connection_type = 3;
    fibre_box.chassis_index = 2, fibre_box.connection_type = 2;
    fca_host h;
    h.number = 1;
    h.slot = 5;
    h.handle = &host_handle;
    // io_slot is made one higher than slot, so a row that took the wrong one of the two would show
    // it.
    auto path = [](fca_handle *hd, fca_box *b, int number, int slot) {
        fca_box_path p;
        p.handle = hd, p.box = b, p.number = number, p.slot = slot, p.io_slot = slot + 1;
        return p;
    };
    // The path on bus 3 comes before the one on bus 1, so the ascending order checked below has to
    // come from the update and not from the input.
    h.paths = {path(&box_a, &scsi_box, 0, 0), path(&box_b, &scsi_box, 1, 1), path(&box_c, &fibre_box, 2, 1)};
    list.hosts.push_back(h);
    EXPECT_EQ(update_fca_lists(&list), 0);
    // The same box gives two rows, one for each path that leads to it; the third path belongs to
    // the fibre box and goes to the other list.
    ASSERT_EQ(list.scsi_attachments.size(), 2u);
    const fca_scsi_attach &first = list.scsi_attachments[0], &second = list.scsi_attachments[1];
    EXPECT_EQ(first.bus, 1);   // ascending index: bus 1 before bus 3
    EXPECT_EQ(first.target, 2);
    EXPECT_EQ(first.io_slot, 2);
    EXPECT_EQ(second.bus, 3);
    EXPECT_EQ(second.target, 9);
    EXPECT_EQ(second.slot, 5u);
    EXPECT_EQ(second.chassis_index, 4);
    EXPECT_EQ(second.lun, 0);
    // no node behind these handles: the failed status ioctl leaves the status
    // byte 0, which the CISS pass-through counts as an answer
    EXPECT_EQ(second.state, 2);
    EXPECT_EQ(second.condition, 2);
    // One byte each, from the top: slot 5, bus 3, target 9, lun 0. The first byte is the host's
    // slot and not its number, which is 1.
    EXPECT_EQ(second.index, 0x05030900u);
    ASSERT_EQ(list.fibre_attachments.size(), 1u);
    // Host number 1 in the top byte, chassis index 2 shifted by two, and 1 in the low bits:
    // 0x01000000 + 8 + 1 = 0x01000009.
    EXPECT_EQ(list.fibre_attachments[0].index, 0x01000000u | 2u << 2 | 1u);
    // rebuilt every pass
    list.hosts[0].paths.pop_back();
    // The fibre path was removed from list.hosts[0], since push_back had stored a copy of h. The
    // SCSI rows are still two and not four, so the rows are replaced on each update and not
    // appended.
    EXPECT_EQ(update_fca_lists(&list), 0);
    EXPECT_EQ(list.scsi_attachments.size(), 2u);
    EXPECT_TRUE(list.fibre_attachments.empty());
    fca_access_reset();
}

TEST(FcaStatusRules, BackplaneProductParse) {
    struct { const char *product; int model; bool ok; int version, bays, placement, duplex, io_type; } cases[] = {
        {"MERVANTA 8S8I DB", 1, true, 8, 8, 2, 4, 5},
        {"MERVANTA 8S8I DB", 8, true, 8, 8, 2, 4, 7},
        {"MERVANTA 5S4E", 1, true, 5, 4, 3, 2, 4},
        {"MERVANTA 5SCE DT", 1, true, 5, 12, 3, 3, 4},
        {"MERVANTA 5SCE", 1, true, 5, 12, 3, 2, 3},
        {"MERVANTA 4S8I", 1, true, 4, 8, 2, 2, 2},
        {"MERVANTA 7SFI", 1, true, 7, 15, 2, 2, 6},
        {"MERVANTA 6S8I", 1, true, 6, 8, 2, 2, 5},
        {"MERVANTA 8S8", 1, false}, {"MERVANTA 0S8I", 1, false}, {"MERVANTA 8SGI", 1, false},
        {"MERVANTA 8S8X", 1, false}, {"MERVANTA 8S8I DX", 1, false}, {"MERVANTA 8S8i", 1, false},
    };
    for (const auto &c : cases) {
        fca_box box;
        box.model = c.model;
        // A value that none of the good rows yields, so a refused product that still wrote to the
        // box would be noticed.
        box.io_module_type = 1;
        fca_backplane_row row;
        EXPECT_EQ(fca_parse_backplane_product(box, row, c.product), c.ok) << c.product;
        if (!c.ok) {
            EXPECT_EQ(row.version, 0) << c.product;   // the row keeps its values
            EXPECT_EQ(box.io_module_type, 1) << c.product;
            continue;
        }
        EXPECT_EQ(row.version, c.version) << c.product;
        EXPECT_EQ(row.bays, c.bays) << c.product;
        EXPECT_EQ(row.placement, c.placement) << c.product;
        EXPECT_EQ(row.duplex, c.duplex) << c.product;
        EXPECT_EQ(box.io_module_type, c.io_type) << c.product;
    }
}

TEST(FcaStatusRules, Tables) {
    // A score needs usable input: 65535 as the first value, 0 as the third or 0 as the last gives
    // 255, no result. In the last row all three numbers are 100, so there is no distance to divide
    // by, and the answer is 80, as for a value at its threshold.
    struct { int c, r, t, e, want; } tests[] = {
        {150, 100, 200, 1, 90}, {200, 100, 200, 1, 80}, {65535, 100, 200, 1, 255},
        {150, 100, 200, 0, 255}, {150, 100, 0, 1, 255}, {100, 100, 100, 1, 80},
    };
    for (const auto &t : tests)
        EXPECT_EQ(fca_functional_test(t.c, t.r, t.t, t.e), t.want) << t.c << " " << t.r << " " << t.t;
    // charged and failed are masks over the batteries. With four of them, two failed gives 4, and
    // one failed gives 5 when all are charged but 3 when only two are. No batteries at all gives
    // 6.
    struct { int n; std::uint16_t charged, failed; int want; } batteries[] = {
        {4, 0x3, 0x3, 4}, {0, 0, 0, 6}, {4, 0xF, 0, 2}, {4, 0xF, 0x1, 5}, {4, 0x3, 0x1, 3},
    };
    for (const auto &b : batteries) EXPECT_EQ(fca_battery_status(b.n, b.charged, b.failed), b.want) << b.n;
    // The order of the results does not follow the input, so this is a table and not a formula; 4
    // and 6 have no entry of their own and fall to 1.
    for (auto [type, want] : std::vector<std::pair<int, int>>{{0, 2}, {1, 4}, {2, 3}, {3, 5}, {5, 7}, {4, 1}, {6, 1}})
        EXPECT_EQ(fca_fault_tolerance(type), want) << type;
    // the sense bytes a check condition leaves (key at 14, code at 24)
    struct { int key, asc; bool ok; } senses[] = {{5, 0x3A, true}, {0x25, 0x3A, true}, {5, 0x3B, false}, {2, 0x3A, false}};
    // Both bytes must match. The row with 0x25 passes because only the low four bits are the key:
    // 0x25 & 0x0F is 5.
    for (const auto &c : senses) {
        fca_request r;
        r.b[14] = std::uint8_t(c.key), r.b[24] = std::uint8_t(c.asc);
        EXPECT_EQ(fca_no_medium(r), c.ok) << c.key << " " << c.asc;
    }
    EXPECT_EQ(fca_percent_rebuilt(1000, 4000), 75);
    EXPECT_EQ(fca_percent_rebuilt(1, 0), 255);
    // More blocks left than there are gives no figure, where an unsigned difference would have
    // wrapped to a huge one.
    EXPECT_EQ(fca_percent_rebuilt(5, 4), 255);
    EXPECT_EQ(fca_combine_twins(4, 4), 4);
    // Failed and good together make degraded; it takes both at 4 to give 4.
    EXPECT_EQ(fca_combine_twins(4, 2), 3);
    EXPECT_EQ(fca_combine_twins(2, 3), 3);
    struct { int cls, sub, detail, b12, b13; bool news; } events[] = {
        {1, 0, 0, 0, 0, true}, {2, 0, 0, 0, 0, false}, {5, 0, 0, 2, 0, true}, {5, 0, 0, 1, 3, false},
        {5, 3, 0, 0, 0, true}, {6, 0, 0, 0, 0, true}, {0, 1, 0, 0, 0, true}, {5, 0, 0, 4, 4, true},
    };
    for (const auto &e : events) {
        // The record is zeroed for each row, so the bytes not set here cannot carry over from the
        // row before.
        std::uint8_t a[512] = {};
        a[4] = std::uint8_t(e.cls), a[6] = std::uint8_t(e.sub), a[8] = std::uint8_t(e.detail);
        a[12] = std::uint8_t(e.b12), a[13] = std::uint8_t(e.b13);
        EXPECT_EQ(fca_event_is_news(a), e.news) << e.cls << "/" << e.sub;
    }
}

TEST(FcaOnTheSimulatedNode, ProfileErrors) {
    // Each text is well-formed JSON, so parsing passes and the refusal has to come from the model:
    // a node outside /dev/hba, an unknown driver, controller index 2, the same index used twice,
    // and a wwn of 4 digits where the good profile has 16.
    const char *bad[] = {
        R"({"storage": {"torf": [{"node": "/dev/other/x"}]}})",
        R"({"storage": {"torf": [{"node": "/dev/hba/t", "driver": "yeb"}]}})",
        R"({"storage": {"torf": [{"node": "/dev/hba/t", "boxes": [{"controllers": [{"index": 2, "slot": 0}]}]}]}})",
        R"({"storage": {"torf": [{"node": "/dev/hba/t", "boxes": [{"controllers": [{"index": 0, "slot": 0},
                                                                                {"index": 0, "slot": 1}]}]}]}})",
        R"({"storage": {"torf": [{"node": "/dev/hba/t", "wwn": "0011"}]}})",
    };
    // A machine and a model of their own for each text, so a half-loaded profile cannot touch the
    // shared Sim or the next case.
    for (const char *text : bad) {
        sim::Machine m;
        sim::StorageModel model(m);
        std::string err;
        EXPECT_FALSE(model.load(nlohmann::json::parse(text), &err)) << text;
    }
}

}  // namespace
