// The host OS stand-ins' parsers: /proc/stat, /proc/self/mounts, /proc/meminfo.
#include "platform/hostos/meminfo.h"
#include "platform/hostos/metreg.h"
#include "platform/hostos/mnttab.h"
#include "tests/support/test_root.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Checks the parsers against small fixed texts with known results, then against the live /proc
// files where the values vary by machine. The registry and mount table tests write their input
// under the test root and read it back through the same open and read calls a program uses. The
// sample below is shared by both registry tests; its summary line and its cpufreq line both begin
// with "cpu" but must not count as processors.
const char *kStat =
    "cpu  100 20 30 400 50 6 7 8 0 0\n"
    "cpu0 10 2 3 40 5 1 1 1 0 0\n"
    "cpu1 20 0 10 80 4 0 0 0 0 0\n"
    "intr 12345 0 0\n"
    "cpufreq 1 2 3\n"
    "ctxt 999\n";

TEST(MetricRegistry, ParsesPerProcessorLinesAndGroupsTheCounters) {
    auto cpus = mas_parse_stat(kStat);
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].user, 12u);  // user + nice
    // For cpu0 this is 3 + 1 + 1 + 1 = 6; the last two columns of the sample are 0.
    EXPECT_EQ(cpus[0].sys, 6u);    // system + irq + softirq + steal
    EXPECT_EQ(cpus[0].idle, 40u);
    EXPECT_EQ(cpus[0].wait, 5u);
    EXPECT_EQ(cpus[1].user, 20u);
    EXPECT_EQ(cpus[1].sys, 10u);
    // Old kernels give only four counters: the rest read as 0.
    cpus = mas_parse_stat("cpu0 1 2 3 4\n");
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_EQ(cpus[0].idle, 4u);
    EXPECT_EQ(cpus[0].wait, 0u);
}

TEST(MetricRegistry, AFilledRegistryFileIsTheSourceAndAnEmptyOneIsThisMachine) {
    // This must run before the file is created below, as it relies on the path being absent under
    // the test root.
    EXPECT_EQ(mas_open("/var/adm/metreg.data", MAS_MODE_READ), -1);  // no file yet
    std::string file = vnl_test::root() + "/var/adm/metreg.data";
    std::filesystem::create_directories(vnl_test::root() + "/var/adm");
    // The temporary stream closes at the end of this statement, so the text is on file before
    // mas_open runs.
    std::ofstream(file) << kStat;
    ASSERT_EQ(mas_open("/var/adm/metreg.data", MAS_MODE_READ), 0);
    auto *n = static_cast<std::uint16_t *>(mas_get_met(MAS_NCPU, 0));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*n, 2);
    // Processors count from 0, so resource 1 is the cpu1 line with its idle value of 80.
    auto *v = static_cast<unsigned long *>(mas_get_met(MAS_CPU_IDLE, 1));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 80u);
    EXPECT_EQ(mas_get_met(MAS_CPU_IDLE, 2), nullptr);   // no such processor
    // 70 is one past MAS_CPU_SYS, the highest id defined.
    EXPECT_EQ(mas_get_met(70, 0), nullptr);             // no such metric

    // Truncating the file to nothing switches the source to the live machine.
    std::ofstream(file, std::ios::trunc).flush();
    ASSERT_EQ(mas_open("/var/adm/metreg.data", MAS_MODE_READ), 0);
    // The pointer is fetched anew because the library's storage is good only until the next call.
    n = static_cast<std::uint16_t *>(mas_get_met(MAS_NCPU, 0));
    ASSERT_NE(n, nullptr);
    std::ifstream in("/proc/stat");
    std::string line;
    unsigned count = 0;
    // Counts the processors independently of the parser, taking only lines with a digit right
    // after "cpu".
    while (std::getline(in, line))
        if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && isdigit((unsigned char)line[3])) ++count;
    EXPECT_EQ(*n, count);
    mas_close();
    EXPECT_EQ(mas_get_met(MAS_NCPU, 0), nullptr);
}

TEST(MountTable, ReadsEntriesWithEscapedBlanks) {
    std::string file = vnl_test::root() + "/tmp/mounts";
    std::ofstream(file) << "/dev/sda1 / ext4 rw,relatime 0 0\n"
                           "tmpfs /mnt/with\\040blank tmpfs rw 0 0\n"
                           "short line\n"
                           "proc /proc proc rw,nosuid 0 0\n";
    FILE *f = mnttab_open(file.c_str());
    ASSERT_NE(f, nullptr);
    struct mnttab m;
    ASSERT_EQ(getmntent(f, &m), 0);
    EXPECT_STREQ(m.mnt_special, "/dev/sda1");
    EXPECT_STREQ(m.mnt_mountp, "/");
    EXPECT_STREQ(m.mnt_fstype, "ext4");
    EXPECT_STREQ(m.mnt_mntopts, "rw,relatime");
    ASSERT_EQ(getmntent(f, &m), 0);
    // The \040 in the file must come back as a real blank, without having split the field.
    EXPECT_STREQ(m.mnt_mountp, "/mnt/with blank");
    ASSERT_EQ(getmntent(f, &m), 0);  // the short line is skipped
    EXPECT_STREQ(m.mnt_fstype, "proc");
    EXPECT_EQ(getmntent(f, &m), -1);
    std::fclose(f);
    EXPECT_EQ(mnttab_open("/no/such/table"), nullptr);
    // MNTTAB is this process's own table.
    f = mnttab_open(MNTTAB);
    ASSERT_NE(f, nullptr);
    // The live table differs by machine, so the test only asks that some entry is mounted on "/".
    bool root_seen = false;
    while (getmntent(f, &m) == 0) root_seen |= std::strcmp(m.mnt_mountp, "/") == 0;
    std::fclose(f);
    EXPECT_TRUE(root_seen);
}

TEST(MemInfo, FieldsAndTheSwapSummary) {
    const std::string text = "MemTotal:       16314580 kB\nMemFree:  100 kB\nSwapTotal: 2097148 kB\nSwapFree: 1048574 kB\n";
    EXPECT_EQ(meminfo_kb(text, "MemTotal"), 16314580);
    EXPECT_EQ(meminfo_kb(text, "SwapFree"), 1048574);
    // "Mem" is a prefix of two keys in the text, yet must match neither.
    EXPECT_EQ(meminfo_kb(text, "Mem"), -1);  // whole keys only
    // One kB is two 512-byte blocks: 2097148 - 1048574 = 1048574 kB in use gives 2097148 blocks,
    // and the 1048574 kB free gives the same number.
    EXPECT_EQ(swap_summary(2097148, 1048574),
              "total: 2097148 allocated + 0 reserved = 2097148 blocks used, 2097148 blocks available\n");
    // A machine without swap still gets a full line of zeros.
    EXPECT_EQ(swap_summary(0, 0), "total: 0 allocated + 0 reserved = 0 blocks used, 0 blocks available\n");
}

}  // namespace
