/*
 * Checks which absolute paths are moved under the root and which pass unchanged. One root is set
 * before the first test and holds for the whole binary, so the expected strings all build on
 * /tmp/vr.
 */
#include "vnl/vnl_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

// vnl_root() reads VARNEL_ROOT once, so the whole binary runs with one root.
class VnlPath : public ::testing::Test {
protected:
    // The trailing slash is deliberate input: vnl_root() must strip it, as the check for "/tmp/vr"
    // shows.
    static void SetUpTestSuite() { setenv("VARNEL_ROOT", "/tmp/vr/", 1); }
};

TEST_F(VnlPath, PrefixesOnlyListedRoots) {
    // Many rows come in pairs: a listed name is moved while a longer name that merely starts the
    // same, such as /devices beside /dev, is not.
    struct Case { const char *in, *out; } cases[] = {
        {"/etc/netmgt/snmpd.peers", "/tmp/vr/etc/netmgt/snmpd.peers"},
        {"/dev/hwtbl", "/tmp/vr/dev/hwtbl"},
        {"/dev", "/tmp/vr/dev"},
        {"/devices", "/devices"},
        {"/var/spool/varnel/server/registry", "/tmp/vr/var/spool/varnel/server/registry"},
        {"/var/spool/other", "/var/spool/other"},
        {"/opt/varnel/foundation", "/tmp/vr/opt/varnel/foundation"},
        {"/etc/imlxdm.conf", "/tmp/vr/etc/imlxdm.conf"},
        {"/tmp/mail.1234", "/tmp/vr/tmp/mail.1234"},
        {"/tmp/mailbox", "/tmp/mailbox"},
        {"/etc/passwd", "/etc/passwd"},
        {"/proc/stat", "/proc/stat"},
        {"/usr/bin/pkginfo", "/tmp/vr/usr/bin/pkginfo"},
        {"/usr/bin/pkginfox", "/usr/bin/pkginfox"},
        {"/bin/mailx", "/tmp/vr/bin/mailx"},
        {"/sbin/mount", "/tmp/vr/sbin/mount"},
        {"/sbin/mountall", "/sbin/mountall"},
        {"/usr/sbin/wall", "/tmp/vr/usr/sbin/wall"},
        {"/CFmnt", "/tmp/vr/CFmnt"},
        {"/CFmnt/cf.exe", "/tmp/vr/CFmnt/cf.exe"},
        {"relative/path", "relative/path"},
        {"//dev//x", "/tmp/vr//dev//x"},
        {"/tmp/vr/dev/hwtbl", "/tmp/vr/dev/hwtbl"},  // already rooted
        {"", ""},
    };
    EXPECT_STREQ(vnl_root(), "/tmp/vr");
    for (const auto &c : cases) EXPECT_EQ(vnl_path(c.in), c.out) << c.in;
}

TEST_F(VnlPath, BufferTooSmallFails) {
    char small[8];
    // The result has 17 characters and needs 18 bytes with its terminator, so 8 must give null
    // rather than a cut path.
    EXPECT_EQ(vnl_path_buf("/dev/hwtbl", small, sizeof small), nullptr);
    char big[64];
    EXPECT_STREQ(vnl_path_buf("/dev/hwtbl", big, sizeof big), "/tmp/vr/dev/hwtbl");
}
