// voknicd's condition rules, the overall condition, the poll-frequency set
// and the line rules of its commands, without the run time or interfaces.
#include "agents/server/nic/nic_groups.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "tests/support/test_root.h"

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Checks the agent's rules against objects built by hand in a test root, so no drivers or
// interfaces are needed. Fixture makes adapter and logical objects in the shared agent_objects
// list, and the tests then call the condition functions and read the results back from the
// objects, from the agent data or from trap files on disk. Trap files pile up between cases, so
// they are counted before and after each call. Two plain tests at the end cover the text parsing
// and the community file.
int trap_files(int id) {
    int n = 0;
    std::string prefix = std::to_string(id) + ".";
    for (auto &e : std::filesystem::directory_iterator(vnl_test::root() + "/var/spool/varnel/nic/registry/nic"))
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

// Gives each test a fresh d with net0 in slot 2 and net1 in slot 3. TearDown empties the shared
// list, so objects do not leak into the next test's lookups.
struct Fixture : ::testing::Test {
    nic_agent_data d;
    void SetUp() override {
        init_agent_data(&d);
        d.nic_name[2] = "net0";
        d.nic_name[3] = "net1";
        configure_traps(0);
    }
    void TearDown() override { delete_obj(&agent_objects, nullptr, 0); }
    // Slot 5 and port 1 are fixed values that the trap test expects to find again in the trap
    // object.
    registry_object *phys(int slot, std::int32_t cond, std::int32_t role, std::int32_t status) {
        registry_object *o = create_obj(&agent_objects, next_object_key(), nic_file("ifphys." + std::to_string(slot)).c_str(), 1,
                                         sizeof(ifphys_data), 35);
        EXPECT_NE(o, nullptr);
        auto *p = data_of<ifphys_data>(o);
        p->index = slot, p->condition = cond, p->role = role, p->status = status, p->slot = 5, p->port = 1;
        return o;
    }
    // m0 and m1 are the slots of the member adapters, with 0 for no member.
    registry_object *logical(int index, std::int32_t count, std::uint8_t m0, std::uint8_t m1) {
        registry_object *o = create_obj(&agent_objects, next_object_key(),
                                         nic_file("iflogmap." + std::to_string(index)).c_str(), 1, sizeof(iflogmap_data), 13);
        EXPECT_NE(o, nullptr);
        auto *g = data_of<iflogmap_data>(o);
        g->adapter_count = count, g->physical[0] = m0, g->physical[1] = m1;
        return o;
    }
};

// before is the condition saved from the last poll and now the one in the object; trap is the
// expected trap id, or 0 for none.
struct physical_case {
    const char *what;
    std::int32_t before, now, role, count, status;
    std::int32_t state_after, status_after, trap;
};

TEST_F(Fixture, PhysicalConditionsAndTraps) {
    // Leaving 2 for 3 or 4 sends 18006, and going from 4 to 2 sends 18005; the step from 3 to 2
    // sends nothing. On recovery the state follows the role: role 2 returns to state 2 and role 3
    // to state 3.
    const physical_case cases[] = {
        {"2 to 4, single", 2, 4, 2, 1, 4, 4, 4, 18006},
        {"2 to 3 in a team", 2, 3, 2, 2, 2, 4, 3, 18006},
        {"2 to 4 in a team, status 4 stays", 2, 4, 2, 2, 4, 4, 4, 18006},
        {"4 to 2, primary", 4, 2, 2, 1, 4, 2, 2, 18005},
        {"4 to 2, standby", 4, 2, 3, 2, 4, 3, 2, 18005},
        {"3 to 2: nothing", 3, 2, 2, 1, 3, 2, 2, 0},
        {"2 stays 2 (a first poll)", 2, 2, 2, 1, 2, 2, 2, 0},
        {"4 stays 4", 4, 4, 2, 1, 4, 4, 4, 0},
        {"condition 1", 2, 1, 2, 1, 2, 1, 1, 0},
    };
    for (const auto &c : cases) {
        registry_object *p = phys(2, c.now, c.role, c.status);
        registry_object *g = logical(2, c.count, 2, 3);
        // Only the saved condition varies between cases; the saved state and status stay at 2.
        d.previous[0] = {c.before, 2, 2};
        int lost = trap_files(18006), restored = trap_files(18005);
        physical_condition(&d, 2, g, 0, p, "net0");
        auto *pd = data_of<ifphys_data>(p);
        const std::int32_t state = pd->state, status = pd->status;   // packed: copied out
        EXPECT_EQ(state, c.state_after) << c.what;
        EXPECT_EQ(status, c.status_after) << c.what;
        EXPECT_EQ(trap_files(18006) - lost, c.trap == 18006 ? 1 : 0) << c.what;
        EXPECT_EQ(trap_files(18005) - restored, c.trap == 18005 ? 1 : 0) << c.what;
        // The next case creates ifphys.2 and iflogmap.2 again, so the old ones have to go first.
        delete_obj(&agent_objects, nullptr, 0);
    }
}

TEST_F(Fixture, TrapObjectCarriesTheAdapter) {
    registry_object *p = phys(2, 4, 2, 4);
    registry_object *g = logical(2, 1, 2, 0);
    d.previous[0] = {2, 2, 2};
    // Files from earlier tests may still be there, so the check is for one more than before.
    int before = trap_files(18006);
    physical_condition(&d, 2, g, 0, p, "net0");
    ASSERT_EQ(trap_files(18006), before + 1);
    // The newest 18006 file: 252 + 7 * 80 + 565 bytes, slot, port and status from the adapter.
    std::string newest;
    // The file names are not relied on for age: the latest write time wins, and on a tie the entry
    // visited later.
    for (auto &e : std::filesystem::directory_iterator(vnl_test::root() + "/var/spool/varnel/nic/registry/nic"))
        if (e.path().filename().string().rfind("18006.", 0) == 0 &&
            (newest.empty() || std::filesystem::last_write_time(e.path()) >= std::filesystem::last_write_time(newest)))
            newest = e.path().string();
    registry_object *t = object_read(newest.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->total_size, 1377);
    auto *td = data_of<nic_trap_data>(t);
    const std::int32_t slot = td->slot, port = td->port, status = td->status;
    EXPECT_EQ(slot, 5);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(status, 4);
}

// first and second are the conditions of the two members; condition and status are what the
// logical interface should end up with.
struct logical_case {
    const char *what;
    std::int32_t count, first, second;
    std::int32_t condition, status;
};

TEST_F(Fixture, LogicalConditions) {
    // In a team, one failed member gives condition 3, and the status tells which: members 2 and 4
    // give status 4 (standby), 4 and 2 give status 3 (primary). Two failed members give 4 and 5.
    // An unexpected condition such as 7 on a single adapter comes out as 2 and 2.
    const logical_case cases[] = {
        {"single ok", 1, 2, 0, 2, 2},          {"single 1", 1, 1, 0, 1, 1},
        {"single failed", 1, 4, 0, 4, 3},       {"single 3", 1, 3, 0, 4, 3},
        {"team, standby failed", 2, 2, 4, 3, 4}, {"team, primary failed", 2, 4, 2, 3, 3},
        {"team, both failed", 2, 4, 4, 4, 5},   {"team, both 3", 2, 3, 3, 4, 5},
        {"team, odd standby", 2, 4, 1, 4, 3},   {"odd condition", 1, 7, 0, 2, 2},
    };
    for (const auto &c : cases) {
        phys(2, c.first, 2, 2);
        // A single adapter gets no second object, in line with the 0 passed as its second member
        // below.
        if (c.count > 1) phys(3, c.second, 3, 2);
        registry_object *g = logical(2, c.count, 2, c.count > 1 ? 3 : 0);
        // Clears the logical state left by the previous case; this also drops the names, so net0
        // is set again.
        init_agent_data(&d);
        d.nic_name[2] = "net0";
        logical_condition(&d, 2, g);
        auto *gd = data_of<iflogmap_data>(g);
        const std::int32_t condition = gd->condition, status = gd->status;
        EXPECT_EQ(condition, c.condition) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(d.logical[2].pair, c.count > 1) << c.what;
        delete_obj(&agent_objects, nullptr, 0);
    }
}

TEST_F(Fixture, LoopbackAndMissingMembersAreLeftAlone) {
    // With no adapters the condition set by hand must survive, while the agent's own status for
    // the entry is 2.
    registry_object *g = logical(1, 0, 0, 0);
    data_of<iflogmap_data>(g)->condition = 1;
    logical_condition(&d, 1, g);
    std::int32_t condition = data_of<iflogmap_data>(g)->condition;
    EXPECT_EQ(condition, 1);
    EXPECT_EQ(d.logical[1].status, 2);
    registry_object *team = logical(2, 2, 2, 3);   // the second member has no object
    phys(2, 4, 2, 4);
    logical_condition(&d, 2, team);
    condition = data_of<iflogmap_data>(team)->condition;
    // One member is missing, so the condition stays at the 0 it had, even though the member that
    // exists has failed.
    EXPECT_EQ(condition, 0);
}

TEST_F(Fixture, OverallCondition) {
    struct overall_case {
        const char *what;
        // The columns are condition, status and pair, for the first three logical interfaces.
        nic_logical_state states[3];
        std::int32_t overall;
    } const cases[] = {
        {"all ok", {{2, 2, false}, {2, 2, true}, {1, 1, false}}, 2},
        {"a single failed", {{4, 3, false}, {2, 2, true}, {2, 2, false}}, 4},
        {"a team degraded", {{2, 2, false}, {3, 3, true}, {2, 2, false}}, 3},
        {"a team's standby failed", {{2, 2, false}, {3, 4, true}, {2, 2, false}}, 3},
        {"a team failed", {{2, 2, false}, {4, 5, true}, {2, 2, false}}, 4},
        {"degraded, then a single failed", {{3, 3, true}, {4, 3, false}, {2, 2, false}}, 4},
    };
    // Objects are not deleted between cases, so from the second case on do_ifmapall meets the
    // object it made before. The highest condition wins: 3, 4 and 2 give 4, and 2, 2 and 1 give 2.
    for (const auto &c : cases) {
        init_agent_data(&d);
        for (int i = 0; i < 3; ++i) d.logical[i] = c.states[i];
        ASSERT_EQ(do_ifmapall(&d), 0) << c.what;
        registry_object *o = find_obj(&agent_objects, 0, "nic/ifmapall");
        ASSERT_NE(o, nullptr);
        std::int32_t v;
        std::memcpy(&v, o->data, 4);
        EXPECT_EQ(v, c.overall) << c.what;
    }
}

TEST_F(Fixture, PollFrequencySet) {
    // An earlier do_nic_misc would have cleared the flag, and with its object deleted the call
    // below would look up nic/misc and fail.
    nic_reset_frame_state();
    ASSERT_EQ(do_nic_misc(), 0);
    registry_object *misc = find_obj(&agent_objects, 0, "nic/misc");
    ASSERT_NE(misc, nullptr);
    // 252 bytes, four items of 80 and 16 bytes of data make 588.
    EXPECT_EQ(misc->total_size, 588);
    registry_item *item = &misc->items[3];
    struct {
        long op;
        std::int32_t value;
        // Values below 2 fail, for operation 2 as well with -5. The accepted values use operation
        // 1, so nothing in this table changes the interval.
        int result;
    } const cases[] = {{1, 1, -1}, {1, 0, -1}, {1, -5, -1}, {2, -5, -1}, {1, 2, 0}, {1, 60, 0}};
    for (const auto &c : cases) EXPECT_EQ(set_poll_frequency(c.op, misc, item, (void *)&c.value), c.result) << c.value;
    std::int32_t two = 2;
    // The value is valid, but item 2 is the condition, so the set is refused by its index.
    EXPECT_EQ(set_poll_frequency(1, misc, &misc->items[2], &two), -1);
    EXPECT_EQ(set_poll_frequency(2, misc, item, &two), 0);
    // Cancels the two-second alarm the successful set has just started; its signal would otherwise
    // end the test process.
    alarm(0);
    const std::int32_t freq = data_of<nic_misc_data>(misc)->poll_freq;
    EXPECT_EQ(freq, 2);
    EXPECT_EQ(agent_poll_interval(), 2);
    EXPECT_EQ(reject_set(1, misc, item, &two), -1);
}

TEST(NicLines, AwkFieldsAndDescriptionFiles) {
    EXPECT_EQ(awk_field("net1 sibling_interface net2", 3), "net2");
    EXPECT_EQ(awk_field("net1 sibling_interface", 3), "");
    // Leading blanks do not create an empty field, and a tab separates like a space: Rx, In,
    // packets, 12, bytes, 698.
    EXPECT_EQ(awk_field("  Rx In packets 12\tbytes 698", 6), "698");
    EXPECT_TRUE(path_component_ok("plox0"));
    for (const char *bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(path_component_ok(bad)) << bad;

    std::filesystem::create_directories(vnl_test::root() + "/usr/lib/netcfg/info");
    {
        // Two DESC lines and two ZORV lines show which match each reader takes.
        std::ofstream f(vnl_test::root() + "/usr/lib/netcfg/info/plox7");
        f << "NAME=plox7\nDESC=\"Varnel NX120 Gigabit Server Adapter\"\nDESC=\"Varnel NX131 Fast\"\n"
             "first ZORV line of a description file that runs on past forty-two characters\nZORV second\n";
    }
    char part[256] = "";
    EXPECT_EQ(nic_model_lookup(part, "plox7"), 1);
    EXPECT_STREQ(part, "VP-131-001");   // the last matching row wins
    char board[256] = "";
    read_command_line({"/usr/lib/netcfg/info/plox7"}, 2, board, sizeof board);
    // The word before ZORV is dropped, the text stops after 42 characters, and the second ZORV
    // line is ignored.
    EXPECT_STREQ(board, "ZORV line of a description file that runs ");
    char none[256] = "";
    // This path would lead back to the existing file, so the 0 shows that the name itself is
    // refused.
    EXPECT_EQ(nic_model_lookup(none, "../info/plox7"), 0);
    EXPECT_EQ(nic_model_lookup(none, "missing"), 0);
    EXPECT_STREQ(none, "");
}

TEST(NicCommunity, SettingFileMustBeRootsAlone) {
    const std::string path = vnl_test::root() + "/opt/varnel/nic/etc/community";
    std::filesystem::create_directories(vnl_test::root() + "/opt/varnel/nic/etc");
    // Without a setting file the built-in default is returned.
    EXPECT_EQ(system_id_community(), "vestry");
    {
        std::ofstream f(path);
        f << "  other words\n";
    }
    chmod(path.c_str(), 0600);
    // The file belongs to whoever runs the test, so its first word, "other", is accepted only when
    // that is root; other users get the default.
    EXPECT_EQ(system_id_community(), geteuid() == 0 ? "other" : "vestry");
    // Write permission for group and others rules the file out, even when root owns it.
    chmod(path.c_str(), 0666);
    EXPECT_EQ(system_id_community(), "vestry");
    // Removed so that a later run on the same root starts without a setting file.
    std::filesystem::remove(path);
}

}  // namespace
