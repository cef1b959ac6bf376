// The SDI stand-in: record layouts, the temporary node of a device number.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sdi/sdi.h"
#include "tests/support/test_root.h"

namespace {

// Follows a temporary device-number node from creation through opening to removal, then checks how
// sysi86 and plock answer. The node tests build a RootDir first and work with paths under it. A
// failed ASSERT ends its test before the removal step, while a failed EXPECT lets it run on.
struct RootDir {
    std::string path = vnl_test::root();
};

TEST(SdiTempNode, PrivateDirectoryRegularNodeRemovedTogether) {
    RootDir root;
    std::string node;
    // The leading zeros matter: the node's text must pad the number to eight digits.
    ASSERT_EQ(sdi_make_temp_node(0x00C80000, &node), 0);
    EXPECT_EQ(node.rfind(root.path + "/tmp/scsi", 0), 0u) << node;
    struct stat dir_st, node_st;
    std::string dir = node.substr(0, node.rfind('/'));
    ASSERT_EQ(lstat(dir.c_str(), &dir_st), 0);
    EXPECT_TRUE(S_ISDIR(dir_st.st_mode));
    EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(node.c_str(), &node_st), 0);
    EXPECT_TRUE(S_ISREG(node_st.st_mode));
    EXPECT_EQ(node_st.st_mode & 07777, 0400u);
    std::ifstream in(node);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "char 00c80000\n");
    // No machine serves the number: the open fails, nothing is made.
    EXPECT_LT(sdi_open_temp_node(node, O_RDONLY), 0);
    sdi_remove_temp_node(node);
    EXPECT_NE(access(node.c_str(), F_OK), 0);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

TEST(SdiTempNode, LinksAndForeignFilesAreRefused) {
    RootDir root;
    std::string node;
    ASSERT_EQ(sdi_make_temp_node(0x1234, &node), 0);
    std::string link = node + ".link";
    ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_LT(sdi_open_temp_node(link, O_RDONLY), 0);
    EXPECT_EQ(errno, ELOOP);
    // Leaves the node alone in its directory again before both are removed.
    unlink(link.c_str());
    // Unlike a made node, this file lies outside /tmp/scsi* and holds four digits, not eight.
    std::string other = root.path + "/other";
    { std::ofstream(other) << "char 1234\n"; }
    errno = 0;
    EXPECT_LT(sdi_open_temp_node(other, O_RDONLY), 0);
    EXPECT_EQ(errno, ENXIO);
    sdi_remove_temp_node(node);
}

TEST(SdiDeviceNumber, WithoutAMachineTheCallFails) {
    RootDir root;
    // A marker value, to show that the failed call leaves the caller's number untouched.
    std::uint32_t number = 7;
    EXPECT_EQ(sysi86(SI86SDIDEV, &number), -1);
    EXPECT_EQ(number, 7u);
}

TEST(Plock, RecordedOnly) {
    // Earlier calls in the process may have been counted, so only the difference is checked.
    int before = plock_calls();
    EXPECT_EQ(plock(PROCLOCK), 0);
    EXPECT_EQ(plock_calls(), before + 1);
}

}  // namespace
