// The host agent's calculations and set callbacks, without the run time.
#include "agents/server/host/host_groups.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "tests/support/test_root.h"

#include <cstring>
#include <fstream>
#include <string>

namespace {

// Checks the host agent in three ways: calculations on plain values, the cpu group against a
// made-up counter file, and the set callbacks on real registry objects. The tables of cases carry
// a text that names the failing row. The group and callback tests work under the test root and
// share process-wide state such as agent_objects and the poll interval. The HostSets tests also
// share one misc object, so what one of them commits is still there for the next.
struct load_case {
    const char *what;
    unsigned long last[4], now[4];  // idle, wait, user, sys
    unsigned long load;
};

// The load is the user and system share of the ticks passed, rounded to the nearest percent: 1 of
// 3 gives 33, 2 of 3 gives 67. Wait counts with idle, so 30, 30, 20, 20 gives 40. When no ticks
// have passed the result has to be 0, not a division by zero.
TEST(HostCpu, LoadFromTheCounters) {
    const load_case cases[] = {
        {"idle only", {100, 10, 50, 50}, {200, 10, 50, 50}, 0},
        {"busy only", {100, 10, 50, 50}, {100, 10, 80, 70}, 100},
        {"wait counts as idle", {0, 0, 0, 0}, {30, 30, 20, 20}, 40},
        {"one in three rounds down", {0, 0, 0, 0}, {2, 0, 1, 0}, 33},
        {"two in three rounds up", {0, 0, 0, 0}, {1, 0, 1, 1}, 67},
        {"no time passed", {5, 5, 5, 5}, {5, 5, 5, 5}, 0},
        {"counters wrapped", {0xFFFFFFF0ul, 0, 0xFFFFFFF0ul, 0}, {0x10, 0, 0x10, 0}, 50},
        {"since boot", {0, 0, 0, 0}, {750, 0, 200, 50}, 25},
    };
    // The current counters come first, the earlier ones second, the reverse of the order in
    // load_case.
    for (const auto &c : cases) EXPECT_EQ(cpu_load(c.now, c.last), c.load) << c.what;
}

TEST(HostCpu, ThirtySecondPollKeepsTwoSamplesAndLongAveragesWaitTheirTime) {
    cpu_data d{};
    // The minute ring holds as many samples as fit in 60 seconds: 2 at a 30 second poll.
    cpu_rings_init(&d, 30);
    EXPECT_EQ(d.min_ring.capacity, 2u);
    EXPECT_EQ(d.util_min, CPU_UNKNOWN);
    EXPECT_EQ(d.util_five, CPU_UNKNOWN);
    // Time is passed in by hand, so hours of polling run without waiting. t counts from the first
    // collection.
    long t = 0;
    cpu_update(&d, 10, t);  // position becomes 1: a minute value goes to the long rings
    EXPECT_EQ(d.util_min, 10u);
    EXPECT_EQ(d.five_ring.count, 1u);
    EXPECT_EQ(d.util_five, CPU_UNKNOWN);  // less than 5 minutes since the first collection
    cpu_update(&d, 21, t += 30);
    EXPECT_EQ(d.util_min, 15u);           // (10 + 21) / 2, fraction dropped
    EXPECT_EQ(d.five_ring.count, 1u);     // position back at 0: nothing for the long rings
    // Once a minute from here on; after 5 minutes the 5-minute average shows.
    while (t < 300) {
        // t goes from 30 to 330 in five rounds, which adds five minute values to the first one.
        cpu_update(&d, 40, t += 30);
        cpu_update(&d, 40, t += 30);
    }
    EXPECT_EQ(d.util_min, 40u);
    EXPECT_NE(d.util_five, CPU_UNKNOWN);
    EXPECT_EQ(d.util_thirty, CPU_UNKNOWN);
    EXPECT_EQ(d.util_hour, CPU_UNKNOWN);
    EXPECT_EQ(d.five_ring.count, 5u);
    // Minute values 10, 30, 40, 40, 40, 40: the first has rolled out of the five.
    EXPECT_EQ(d.util_five, (30u + 40u + 40u + 40u + 40u) / 5);
    while (t < 3600) cpu_update(&d, 40, t += 30);
    // Two more samples, at 3630 and 3660 seconds. The one at 3660 completes another step to
    // position 1, so the long averages are worked out again past the full hour.
    cpu_update(&d, 40, t += 30);
    cpu_update(&d, 40, t += 30);
    EXPECT_NE(d.util_thirty, CPU_UNKNOWN);
    EXPECT_NE(d.util_hour, CPU_UNKNOWN);
    EXPECT_EQ(d.hour_ring.count, 60u);
}

// With a capacity of 1 the ring position returns to 0 after each sample and never becomes 1, the
// position at which minute values go to the long rings. They stay empty even after two hours,
// while the minute value itself is right.
TEST(HostCpu, SixtySecondPollNeverFillsTheLongAverages) {
    cpu_data d{};
    cpu_rings_init(&d, 60);
    EXPECT_EQ(d.min_ring.capacity, 1u);
    for (long t = 0; t <= 7200; t += 60) cpu_update(&d, 7, t);
    EXPECT_EQ(d.util_min, 7u);
    EXPECT_EQ(d.util_five, CPU_UNKNOWN);
    EXPECT_EQ(d.util_hour, CPU_UNKNOWN);
    EXPECT_EQ(d.five_ring.count, 0u);
    // Setting up the same data again replaces the old capacity: a 1 second poll needs 60 samples a
    // minute.
    cpu_rings_init(&d, 1);
    EXPECT_EQ(d.min_ring.capacity, 60u);
}

// The first group of numbers is what the file system reports, in blocks and file counts. The rest
// is what is expected: sizes in megabytes, the percentage, and the file units.
struct fs_case {
    const char *what;
    unsigned long frsize;
    unsigned long long blocks, bavail, files, ffree;
    long total, used;
    unsigned long percent, units_total, units_used;
};

TEST(HostFilesys, SizesAndPercentages) {
    const unsigned long long mb = 256;  // 4 KB blocks in a megabyte
    // When some megabytes are used, the percentage is the whole percent plus one, up to 100: 40 of
    // 100 gives 41, 1 of 2 gives 51, and 2048 of 3072 gives 66 + 1 = 67. With 0 megabytes used it
    // stays 0, even if a single block is taken. Used units are files less free files: 1000 - 400 =
    // 600.
    const fs_case cases[] = {
        {"40 percent full reports 41", 4096, 100 * mb, 60 * mb, 1000, 400, 100, 40, 41, 1000, 600},
        {"full reports 100", 4096, 100 * mb, 0, 10, 0, 100, 100, 100, 10, 10},
        {"empty", 4096, 100 * mb, 100 * mb, 10, 10, 100, 0, 0, 10, 0},
        {"no blocks", 4096, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"fragment size 0 counts 512", 0, 4096, 2048, 0, 0, 2, 1, 51, 0, 0},
        {"past 4 GB", 4096, 3ull * 1024 * mb, 1024 * mb, 0, 0, 3072, 2048, 67, 0, 0},
        {"below a megabyte used", 4096, 100 * mb, 100 * mb - 1, 0, 0, 100, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        struct statvfs64 st{};
        st.f_frsize = c.frsize;
        st.f_blocks = c.blocks;
        st.f_bavail = c.bavail;
        // Free and available blocks are given the same number, so these cases do not show which of
        // the two the calculation uses.
        st.f_bfree = c.bavail;
        st.f_files = c.files;
        st.f_ffree = c.ffree;
        filesys_data d{};
        filesys_compute(st, &d);
        EXPECT_EQ(d.space_total, c.total) << c.what;
        EXPECT_EQ(d.space_used, c.used) << c.what;
        EXPECT_EQ(d.percent_used, c.percent) << c.what;
        EXPECT_EQ(d.units_total, c.units_total) << c.what;
        EXPECT_EQ(d.units_used, c.units_used) << c.what;
    }
}

TEST(HostFilesys, DescriptionCutsLongNamesAndPseudoFileSystemsAreSkipped) {
    char out[256];
    filesys_desc("/home", "/dev/sda2", out, sizeof out);
    EXPECT_STREQ(out, "/home on /dev/sda2");
    // A name of up to 99 characters is kept whole. A longer one is cut to 96 characters plus
    // "...", which makes 99 again; the 99 and 100 character names test both sides of that limit.
    std::string longer(120, 'm'), edge(99, 'e'), hundred(100, 'h');
    filesys_desc(longer.c_str(), "tmpfs", out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(96, 'm') + "... on tmpfs");
    filesys_desc(edge.c_str(), hundred.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), edge + " on " + std::string(96, 'h') + "...");
    // File systems that hold no stored files of their own are skipped, whereas tmpfs and overlay
    // in the next list are reported.
    for (const char *t : {"proc", "fdfs", "specfs", "memfs", "processorfs", "sysfs", "cgroup2", "devpts"})
        EXPECT_TRUE(filesys_skipped(t)) << t;
    for (const char *t : {"tmpfs", "ext4", "vxfs", "overlay", "xfs"}) EXPECT_FALSE(filesys_skipped(t)) << t;
}

TEST(HostMemory, MemsizeAndSwapOutput) {
    EXPECT_EQ(memsize_megabytes("25273036800\n"), 24102);      // 24102.3 MB
    EXPECT_EQ(memsize_megabytes("1572864\n"), 2);              // 1.5 MB rounds up
    EXPECT_EQ(memsize_megabytes("5000000000\n"), 4768);        // past 32 bits
    // Text that does not start with a number gives -1, so an error message is not taken for a
    // size.
    EXPECT_EQ(memsize_megabytes("memsize: not found\n"), -1);
    long long used, avail;
    ASSERT_TRUE(swap_parse("total: 2048 allocated + 0 reserved = 2048 blocks used, 6144 blocks available\n", &used,
                           &avail));
    // The used figure is the number just before "blocks used", not the one before "allocated". The
    // next sample has 10 and 99 there to tell them apart.
    EXPECT_EQ(used, 2048);
    EXPECT_EQ(avail, 6144);
    // Short lines before the summary are passed over; blanks between number and word.
    ASSERT_TRUE(swap_parse("\nok\ntotal: 10 allocated =   99\tblocks used, 7 blocks available\n", &used, &avail));
    EXPECT_EQ(used, 99);
    EXPECT_EQ(avail, 7);
    // Without a summary line the parser returns false, and the same goes for empty output.
    EXPECT_FALSE(swap_parse("swap: no paging space\n", &used, &avail));
    EXPECT_FALSE(swap_parse("", &used, &avail));
}

TEST(HostSwver, PackageLines) {
    EXPECT_EQ(pkg_vendor_position("libipt2        Intel Processor Trace Decoder Library"), 15);
    // Vendor words are tried in their order, wherever they are in the line.
    const char *both = "pkg  Intel and Varnel";
    // Intel stands at 5 and Varnel at 15. The expected answer is 15, since Varnel comes earlier in
    // the vendor table.
    EXPECT_EQ(pkg_vendor_position(both), (int)(std::strstr(both, "Varnel") - both));
    EXPECT_EQ(pkg_vendor_position("bash           GNU Bourne Again SHell"), -1);
    EXPECT_EQ(pkg_vendor_position("vokfdtn   ZORV Lumeris Foundation Agent"), 10);
    EXPECT_EQ(pkg_mapped_name("vokfdtn   ZORV Lumeris Foundation Agent"), "UW7vokfdtn");
    EXPECT_EQ(pkg_mapped_name("voknic ZORV Lumeris NIC Agent"), "UW7voknic");
    EXPECT_EQ(pkg_mapped_name("qlm Agent"), "Agent");
    EXPECT_EQ(pkg_mapped_name("varnel Varnel tools"), "varnel");
    // One extra character is enough to miss the name table, so the package keeps its own name.
    EXPECT_EQ(pkg_mapped_name("vokfdtnx Varnel"), "vokfdtnx");
    std::string v;
    ASSERT_TRUE(pkg_version("               (i386) 7.80\n", &v));
    EXPECT_EQ(v, "7.80");
    ASSERT_TRUE(pkg_version("(amd64) 2.0.5-1", &v));
    EXPECT_EQ(v, "2.0.5-1");
    // No ")" in the line means no version, which take_package turns into status 1.
    EXPECT_FALSE(pkg_version("               no architecture", &v));
}

TEST(HostSwver, RomUtilityVersions) {
    // Bytes not set below stay zero, so DISKDR, whose bytes are 21 to 23, comes out as "0.0".
    unsigned char q[136] = {};
    q[3] = 2, q[4] = 40, q[5] = 0x41;  // CONFIG
    q[9] = 1, q[10] = 5;               // DIAGS, no letter
    q[15] = 0, q[16] = 0, q[17] = 'B'; // SYSTEMFERNOK: "0.0" takes no letter
    q[33] = 3, q[34] = 7, q[35] = 'c'; // OPTIONFERNOK
    EXPECT_EQ(rom_utility_version(q, sizeof q, "CONFIG"), "2.40A");
    EXPECT_EQ(rom_utility_version(q, sizeof q, "DIAGS"), "1.5");
    EXPECT_EQ(rom_utility_version(q, sizeof q, "SYSTEMFERNOK"), "0.0");
    EXPECT_EQ(rom_utility_version(q, sizeof q, "OPTIONFERNOK"), "3.7c");
    EXPECT_EQ(rom_utility_version(q, sizeof q, "DISKDR"), "0.0");
    // vnlsc has no row in the byte table and falls through to the same "0.0" as an empty utility.
    EXPECT_EQ(rom_utility_version(q, sizeof q, "vnlsc"), "0.0");
}

// The cpu group on a fixed machine: the metric registry file holds the counters.
TEST(HostCpuGroup, TwentyProcessorsReportOneAndTheFirstLoadIsSinceBoot) {
    std::string dir = vnl_test::root() + "/var/adm";
    std::filesystem::create_directories(dir);
    std::string stat = "cpu  0 0 0 0 0 0 0 0\n";
    // The columns are user, nice, system, idle and wait, then three unused here. Each processor
    // adds up to 100 ticks, so the expected load can be read off directly.
    for (int i = 0; i < 20; ++i) stat += "cpu" + std::to_string(i) + " 20 5 10 60 5 0 0 0\n";
    std::ofstream(dir + "/metreg.data") << stat;
    // The registry path is made before the group starts, since the test later looks for the stored
    // cpu.0 there. The poll interval, too, has to be set before host_cpu(true), as it fixes the
    // size of the minute ring.
    make_registry_path(host_path("").c_str(), 1);
    set_poll_interval(30);  // two samples a minute
    ASSERT_EQ(host_cpu(true), 0);
    registry_object *cpu0 = find_obj(&agent_objects, 0, "host/cpu.0");
    ASSERT_NE(cpu0, nullptr);
    // Twenty processors are in the file, yet only one object is made.
    EXPECT_EQ(find_obj(&agent_objects, 0, "host/cpu.1"), nullptr);
    // user 20 + nice 5 + system 10 busy of 100 since boot.
    EXPECT_EQ(data_of<cpu_data>(cpu0)->util_min, 35u);
    EXPECT_EQ(data_of<cpu_data>(cpu0)->util_five, CPU_UNKNOWN);
    EXPECT_TRUE(std::filesystem::exists(vnl_test::root() + host_path("cpu.0")));
    // Next poll: 50 more ticks, 10 of them busy.
    stat = "cpu0 25 5 15 100 5 0 0 0\n";
    std::ofstream(dir + "/metreg.data", std::ios::trunc) << stat;
    ASSERT_EQ(host_cpu(false), 0);
    EXPECT_EQ(data_of<cpu_data>(cpu0)->util_min, 27u);  // the minute ring: (35 + 20) / 2
    // Takes the object out of the shared list, so tests that run later do not find it.
    delete_obj(&agent_objects, cpu0, 0);
}

// The misc and swver callbacks on objects built as the agent builds them.
class HostSets : public ::testing::Test {
protected:
    // Runs once for the whole suite. Traps are configured before the misc object exists, so that
    // no commit in these tests can reach the mail path.
    static void SetUpTestSuite() {
        vnl_test::root();
        configure_traps(-1);  // the user trap would mail: not here
        make_registry_path(host_path("").c_str(), 1);
        ASSERT_EQ(host_misc(true), 0);
    }
    static registry_object *misc() { return find_obj(&agent_objects, 0, "host/misc"); }
    static registry_item *item(registry_object *o, int i) { return &o->items[i]; }
    static std::string guid_file() { return vnl_test::root() + host_root_path("vnlhoguid.dat"); }
};

// The refused values are tried with both operations, since the callback checks the range before it
// looks at the operation. A good value must change nothing on test and change both the object and
// the agent's interval on commit.
TEST_F(HostSets, PollFrequency) {
    registry_object *o = misc();
    ASSERT_NE(o, nullptr);
    auto *d = data_of<misc_data>(o);
    for (long v : {1L, 0L, -1L, -45L}) {
        EXPECT_EQ(host_misc_set_action(SET_OP_TEST, o, item(o, MISC_POLL_FREQ), &v), -1) << v;
        EXPECT_EQ(host_misc_set_action(SET_OP_COMMIT, o, item(o, MISC_POLL_FREQ), &v), -1) << v;
    }
    long v = 45;
    EXPECT_EQ(host_misc_set_action(SET_OP_TEST, o, item(o, MISC_POLL_FREQ), &v), 0);
    EXPECT_NE(d->poll_freq, 45);
    EXPECT_NE(agent_poll_interval(), 45);
    EXPECT_EQ(host_misc_set_action(SET_OP_COMMIT, o, item(o, MISC_POLL_FREQ), &v), 0);
    // Cancels the alarm(45) that the commit started. Left running, it would send SIGALRM into a
    // later test, and that ends the process by default.
    alarm(0);
    EXPECT_EQ(d->poll_freq, 45);
    EXPECT_EQ(agent_poll_interval(), 45);
}

TEST_F(HostSets, GenericDataLengthAndTheUserTrapText) {
    registry_object *o = misc();
    auto *d = data_of<misc_data>(o);
    // Needs a misc object whose text has not been set yet, so no earlier test in the suite may
    // commit generic data.
    EXPECT_STREQ(d->generic_data, "generic trap data");
    std::string too_long(255, 'x'), longest(254, 'y');
    EXPECT_EQ(host_misc_set_action(SET_OP_TEST, o, item(o, MISC_GENERIC_DATA), too_long.data()), -1);
    EXPECT_EQ(host_misc_set_action(SET_OP_TEST, o, item(o, MISC_GENERIC_DATA), longest.data()), 0);
    EXPECT_STREQ(d->generic_data, "generic trap data");
    // The commit goes through sendVnlUserTrap, which fills generic_data itself; the callback does
    // not write the field directly.
    EXPECT_EQ(host_misc_set_action(SET_OP_COMMIT, o, item(o, MISC_GENERIC_DATA), longest.data()), 0);
    EXPECT_EQ(std::string(d->generic_data), longest);
}

TEST_F(HostSets, GuidIsStoredOnlyOnCommit) {
    registry_object *o = misc();
    auto *d = data_of<misc_data>(o);
    // Removes a file left from an earlier run; otherwise the check that the test operation creates
    // none would fail.
    std::remove(guid_file().c_str());
    unsigned char guid[GUID_SIZE];
    // Gives each byte a different value, so a shifted or shortened copy shows up in the
    // comparisons.
    for (std::size_t i = 0; i < GUID_SIZE; ++i) guid[i] = (unsigned char)(0xA0 + i);
    EXPECT_EQ(host_misc_set_action(SET_OP_TEST, o, item(o, MISC_GUID), guid), 0);
    EXPECT_NE(std::memcmp(d->guid, guid, GUID_SIZE), 0);
    EXPECT_FALSE(std::filesystem::exists(guid_file()));
    EXPECT_EQ(host_misc_set_action(SET_OP_COMMIT, o, item(o, MISC_GUID), guid), 0);
    EXPECT_EQ(std::memcmp(d->guid, guid, GUID_SIZE), 0);
    std::ifstream in(guid_file(), std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds the raw GUID bytes and nothing else, which is the form read_guid expects at
    // the next start.
    EXPECT_EQ(file, std::string(reinterpret_cast<char *>(guid), GUID_SIZE));
    long v = 5;
    // These eleven indexes together with the writable 3, 6 and 11 make up the fourteen rows of the
    // misc table. A new writable item has to be taken out of this list.
    for (int i : {0, 1, 2, 4, 5, 7, 8, 9, 10, 12, 13})
        EXPECT_EQ(host_misc_set_action(SET_OP_TEST, o, item(o, i), &v), -1) << i;
}

TEST_F(HostSets, SoftwareRowItems) {
    // The row is built by hand instead of by create_swver, so it does not join g_swver or use up
    // an index.
    registry_object *o = create_obj(nullptr, 0, host_path("swver.99").c_str(), 1, sizeof(swver_data), 8);
    ASSERT_NE(o, nullptr);
    // The callback picks the field by item->index and ignores the name, length and data of the
    // item. That is why the eight items can share the same dummy settings.
    for (int i = 0; i < 8; ++i) item_init(i, &o->items[i], "x", 4, REG_SIGNED, REG_RD, REG_ENABLED, o->data, nullptr);
    auto *d = data_of<swver_data>(o);
    for (long v : {0L, 5L, -1L}) EXPECT_EQ(swver_set_action(SET_OP_COMMIT, o, item(o, SWVER_TYPE), &v), -1) << v;
    long v = 4;
    EXPECT_EQ(swver_set_action(SET_OP_TEST, o, item(o, SWVER_TYPE), &v), 0);
    // Still 0 after the test operation, although 4 is a valid type.
    EXPECT_EQ(d->type, 0);
    EXPECT_EQ(swver_set_action(SET_OP_COMMIT, o, item(o, SWVER_TYPE), &v), 0);
    EXPECT_EQ(d->type, 4);
    // Each pair sits on both sides of a limit: the name field takes 127 characters and the
    // location field 255, leaving one byte for the terminator.
    std::string n128(128, 'n'), n127(127, 'n'), l256(256, 'l'), l255(255, 'l');
    EXPECT_EQ(swver_set_action(SET_OP_TEST, o, item(o, SWVER_NAME), n128.data()), -1);
    EXPECT_EQ(swver_set_action(SET_OP_COMMIT, o, item(o, SWVER_NAME), n127.data()), 0);
    EXPECT_EQ(std::string(d->name), n127);
    EXPECT_EQ(swver_set_action(SET_OP_TEST, o, item(o, SWVER_LOCATION), l256.data()), -1);
    EXPECT_EQ(swver_set_action(SET_OP_COMMIT, o, item(o, SWVER_LOCATION), l255.data()), 0);
    EXPECT_EQ(std::string(d->location), l255);
    // The five read-only items of the row; 2, 3 and 6 are the ones tested above.
    for (int i : {0, 1, 4, 5, 7}) EXPECT_EQ(swver_set_action(SET_OP_TEST, o, item(o, i), &v), -1) << i;
    std::free(o);
}

}  // namespace
