// The SMUX side of the manager without a daemon: the GETNEXT directory scan,
// the pairs table and the prerequisite check.
#include "framework/manager/manager.h"
#include "framework/manager/registry_watch.h"
#include "framework/manager/smux_manager.h"
#include "tests/support/test_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kRegistry = "/var/spool/varnel/foundation/registry";

void touch(const std::string &subpath) {
    std::string path = vnl_test::root() + kRegistry + "/" + subpath;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path).put('x');
}

pairs_entry table_row(const char *subpath) {
    pairs_entry row;
    std::snprintf(row.sub_path, sizeof row.sub_path, "%s", subpath);
    row.table_flag = 1;
    row.index_count = 1;
    return row;
}

// The found instance as text ("2.1"), n positions; "none" for no result.
std::string next_of(const char *subpath, std::vector<unsigned int> given, int n = 1) {
    pairs_entry row = table_row(subpath);
    const long *found = registry_entry_next(&row, given.data(), (int)given.size());
    if (!found) return "none";
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "." : "") + std::to_string(found[i]);
    return s;
}

class RegistryNext : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::snprintf(registry_root, sizeof registry_root, "%s", kRegistry.c_str());
        for (const char *f : {"t.10", "t.1", "t.3", "t.-2", "tt.2", "t.x", "t", "t.5.tmp", "t.0x7", "t.v2.9",
                              "u.1.5", "u.2.0", "u.1.7", "a.b.4", "a.b.2", "big.2", "big.1124139520"})
            touch(std::string("grp/") + f);
    }
};

TEST_F(RegistryNext, RowsInNumericOrderAndOnlyTheTablesOwnFiles) {
    EXPECT_EQ(next_of("grp/t", {}), "1");  // -2 is below "no instance" (-1)
    EXPECT_EQ(next_of("grp/t", {1}), "3");
    EXPECT_EQ(next_of("grp/t", {3}), "10");
    EXPECT_EQ(next_of("grp/t", {4}), "10");
    EXPECT_EQ(next_of("grp/t", {10}), "none");
    EXPECT_EQ(next_of("grp/t", {0}), "1");
    // A longer name compares on the file's own positions.
    EXPECT_EQ(next_of("grp/t", {1, 7}), "3");
    // A sub-identifier above the signed range has nothing after it.
    EXPECT_EQ(next_of("grp/t", {0x80000000u}), "none");
    // A dot inside the file name is part of it.
    EXPECT_EQ(next_of("grp/a.b", {}), "2");
    EXPECT_EQ(next_of("grp/a.b", {2}), "4");
    EXPECT_EQ(next_of("nothere/t", {}), "none");
    // A packed index far above 0x0FFFFFFF is a row like any other.
    EXPECT_EQ(next_of("grp/big", {2}), "1124139520");
    EXPECT_EQ(next_of("grp/big", {1124139520u}), "none");
}

TEST_F(RegistryNext, TwoIndexTables) {
    EXPECT_EQ(next_of("grp/u", {}, 2), "1.5");
    EXPECT_EQ(next_of("grp/u", {1}, 2), "1.5");
    EXPECT_EQ(next_of("grp/u", {1, 5}, 2), "1.7");
    EXPECT_EQ(next_of("grp/u", {1, 7}, 2), "2.0");
    EXPECT_EQ(next_of("grp/u", {2, 0}, 2), "none");
}

// GETNEXT keeps each directory's listing between requests: every change made
// between two requests must still be seen by the second one, with inotify
// and with the directory's status alone.
class RegistryNextFreshness : public RegistryNext, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { registry_watch_reset(GetParam()); }
    void TearDown() override { registry_watch_reset(true); }
    static std::string dir(const char *name) { return vnl_test::root() + kRegistry + "/" + name; }
    static struct stat stat_of(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st;
    }
    // The directory's times as they were in `st`.
    static void set_times(const std::string &path, const struct stat &st) {
        timespec t[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }
    // A directory last changed long ago, whose listing the next request may keep.
    static void age(const std::string &path) {
        timespec t[2];
        clock_gettime(CLOCK_REALTIME, &t[0]);
        t[0].tv_sec -= 3600;
        t[1] = t[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        // The status change time moves with it; let it fall behind the listing.
        usleep(60 * 1000);
    }
};

TEST_P(RegistryNextFreshness, RowCreatedThenRemovedBetweenTwoRequests) {
    touch("fresh/t.1");
    touch("fresh/t.5");
    std::string d = dir("fresh");
    age(d);
    EXPECT_EQ(next_of("fresh/t", {1}), "5");
    EXPECT_EQ(next_of("fresh/t", {1}), "5");
    touch("fresh/t.3");
    EXPECT_EQ(next_of("fresh/t", {1}), "3");
    fs::remove(d + "/t.3");
    EXPECT_EQ(next_of("fresh/t", {1}), "5");
    fs::remove(d + "/t.5");
    EXPECT_EQ(next_of("fresh/t", {1}), "none");
}

TEST_P(RegistryNextFreshness, ChangesWithinTheListingsOwnClockTick) {
    touch("tick/t.1");
    touch("tick/t.5");
    std::string d = dir("tick");
    for (int round = 0; round < 50; ++round) {
        // Each change lands right after a listing, and the directory's
        // modification time is put back to what that listing saw.
        struct stat seen = stat_of(d);
        ASSERT_EQ(next_of("tick/t", {1}), "5") << "round " << round;
        touch("tick/t.3");
        set_times(d, seen);
        ASSERT_EQ(next_of("tick/t", {1}), "3") << "round " << round;
        seen = stat_of(d);
        fs::remove(d + "/t.3");
        set_times(d, seen);
        ASSERT_EQ(next_of("tick/t", {1}), "5") << "round " << round;
    }
}

TEST_P(RegistryNextFreshness, DirectoryReplacedByAnotherOfTheSameName) {
    touch("swap/t.1");
    touch("swap/t.2");
    std::string d = dir("swap");
    age(d);
    EXPECT_EQ(next_of("swap/t", {}), "1");
    struct stat old = stat_of(d);
    fs::rename(d, d + ".old");
    touch("swap/t.7");
    set_times(d, old);
    EXPECT_EQ(next_of("swap/t", {}), "7");
    EXPECT_EQ(next_of("swap/t", {7}), "none");
    fs::remove_all(d);
    EXPECT_EQ(next_of("swap/t", {}), "none");
    fs::rename(d + ".old", d);
    EXPECT_EQ(next_of("swap/t", {1}), "2");
}

INSTANTIATE_TEST_SUITE_P(Listing, RegistryNextFreshness, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Watched" : "StatusOnly"; });

TEST(PairsTable, RowsBoundToTheirMibObjects) {
    std::string defs = vnl_test::root() + "/tmp/pairs.defs";
    std::ofstream(defs) << "vnlGroup 1.3.6.1.4.1.48391.10\n"
                           "vnlScalar vnlGroup.1 INTEGER read-only\n"
                           "vnlColumn vnlGroup.2.1.1 DisplayString read-only\n";
    ASSERT_EQ(readobjects(defs.c_str()), 0);
    registry_mib_rows.clear();
    pairs_entry a, b, c;
    std::strcpy(a.name, "vnlScalar");
    std::strcpy(a.sub_path, "grp/s");
    std::strcpy(b.name, "vnlMissing");
    std::strcpy(b.sub_path, "grp/m");
    std::strcpy(c.name, "vnlColumn");
    std::strcpy(c.sub_path, "grp/t");
    c.table_flag = 1;
    c.index_count = 1;
    registry_mib_rows = {a, b, c};
    ASSERT_EQ(build_pairs_table(), 0);
    ASSERT_EQ(pairs_table.size(), 3u);
    for (long i = 0; i < 3; ++i) {
        EXPECT_EQ(pairs_table[(std::size_t)i].row, i);
        EXPECT_EQ(pairs_table[(std::size_t)i].item_index, -1);
    }
    smux_object *s = text2obj("vnlScalar"), *t = text2obj("vnlColumn");
    EXPECT_EQ(s->get_method, &get_scalar);
    EXPECT_EQ(s->set_method, &set_scalar);
    EXPECT_EQ(s->info, 0);
    EXPECT_EQ(t->get_method, &get_table);
    EXPECT_EQ(t->set_method, &set_table);
    EXPECT_EQ(t->info, 2);
    EXPECT_EQ(text2obj("vnlGroup")->get_method, nullptr);

    registry_mib_rows.clear();
    EXPECT_EQ(build_pairs_table(), -1);
    EXPECT_EQ(smux_init_state, 255);
    smux_clear_objects();
}

TEST(PackageGroups, FoundationRegistersItsTwoGroups) {
    std::vector<std::string> names;
    for (mib_group *g = manager_groups(); g->name; ++g) {
        names.push_back(g->name);
        EXPECT_EQ(g->mode, 2);
        EXPECT_EQ(g->init, &mib_group_init);
        EXPECT_EQ(g->commit, &sync_vnl);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"vnlThresholdMgmt", "vnlHostOs"}));
}

class Prerequisites : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char *build = std::getenv("VNL_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        fs::create_directories(vnl_test::root() + "/usr/bin");
        fs::copy_file(std::string(build) + "/platform/cmds/pkginfo", vnl_test::root() + "/usr/bin/pkginfo",
                      fs::copy_options::overwrite_existing);
        fs::create_directories(vnl_test::root() + "/opt/varnel");
        std::ofstream(vnl_test::root() + "/opt/varnel/pkginfo.list")
            << "ptf3238 1.0 system SNMP patch\nptf3107 1.0 system Not the thing\n";
    }
};

TEST_F(Prerequisites, PatchesByRelease) {
    // Other releases need nothing.
    check_prerequisites_for("5");
    check_prerequisites_for("2.1.3");
    // 2.1.2 needs ptf3238 only, which is there.
    check_prerequisites_for("2.1.2");
    // 2.1.1: ptf3107 is listed but is no patch.
    EXPECT_EXIT(check_prerequisites_for("2.1.1"), ::testing::ExitedWithCode(1),
                "Did not find patch ptf3107! Exiting \\.\\.\\.\n.*vokfdtnsmux: ");
}

}  // namespace
