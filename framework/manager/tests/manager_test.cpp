/*
 * Calls three kinds of manager helper directly: the check of a dump subpath, the preparation of a
 * value to be set, and the wait times taken from the environment. The first two run tables of
 * inputs and expected results, so a new case is a new row. The wait times come from variables that
 * belong to the whole process, so that test clears them before and after itself.
 */
#include "framework/manager/manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(DumpSubpath, OnlyGroupAndNameInsideTheRoot) {
    struct {
        const char *subpath;
        bool accepted;
    } cases[] = {
        {"host/misc", true},
        {"test/table.1.2", true},
        {"a/b", true},
        {"", false},
        {"misc", false},
        {"/etc/passwd", false},
        {"../registry/host", false},
        {"host/..", false},
        {"./misc", false},
        {"host/.", false},
        {"host/", false},
        {"/misc", false},
        {"host/sub/misc", false},
        {"..", false},
    };
    for (const auto &c : cases) EXPECT_EQ(dump_subpath_ok(c.subpath), c.accepted) << c.subpath;
    // The limit counts the whole subpath, group and slash included: 2 + 57 = 59 characters pass,
    // 60 are refused.
    std::string long_name = "g/" + std::string(57, 'x');  // 59 characters
    EXPECT_TRUE(dump_subpath_ok(long_name.c_str()));
    long_name += "x";
    EXPECT_FALSE(dump_subpath_ok(long_name.c_str()));
}

registry_item item_of(unsigned char type, unsigned short max_size) {
    registry_item it{};
    it.type = type;
    it.max_size = max_size;
    return it;
}

TEST(SetValue, TextGetsItsTerminatorAndIsCutToTheMaximum) {
    struct {
        unsigned char type;
        unsigned short max_size;
        std::string value;
        // Rows with a terminator give the length explicitly, because a std::string built from a
        // bare literal stops at the first NUL.
        std::string expected;  // the bytes carried, terminator included
    } cases[] = {
        {REG_STRING, 8, "abc", std::string("abc\0", 4)},
        {REG_STRING, 8, "abcdefg", std::string("abcdefg\0", 8)},
        {REG_STRING, 8, "abcdefgh", std::string("abcdefg\0", 8)},
        {REG_STRING, 8, "abcdefghijk", std::string("abcdefg\0", 8)},
        {REG_OID, 6, "1.3.6", std::string("1.3.6\0", 6)},
        {REG_OID, 6, "1.3.6.1.4", std::string("1.3.6\0", 6)},
        {REG_RAW, 4, "abcdef", "abcd"},
        {REG_RAW, 8, "ab", "ab"},
        {REG_UNSIGNED, 4, std::string("\x01\x02\x03\x04", 4), std::string("\x01\x02\x03\x04", 4)},
        {REG_STRING, 0, "abc", ""},
    };
    for (const auto &c : cases) {
        registry_item it = item_of(c.type, c.max_size);
        unsigned char out[32];
        // Filled with a non-zero byte so that a terminator that was not written cannot pass for
        // one by chance.
        std::memset(out, 0xAA, sizeof out);
        std::size_t n = prepare_set_value(&it, c.value.data(), c.value.size(), out, sizeof out);
        EXPECT_EQ(std::string((const char *)out, n), c.expected) << c.value << " max " << c.max_size;
    }
    // An empty OCTET STRING comes without bytes: a text of its NUL alone.
    registry_item it = item_of(REG_STRING, 8);
    unsigned char out[8];
    std::memset(out, 0xAA, sizeof out);
    ASSERT_EQ(prepare_set_value(&it, nullptr, 0, out, sizeof out), 1u);
    EXPECT_EQ(out[0], 0);
}

}  // namespace

namespace {

TEST(Waits, DefaultsAsOnTheTargetAndShortenedOnlyByValidSettings) {
    unsetenv("VNL_MANAGER_ACK_WAIT");
    unsetenv("VNL_MANAGER_STOP_WAIT_MS");
    EXPECT_EQ(manager_ack_wait_seconds(), 10);
    EXPECT_EQ(manager_stop_wait_ms(), 5000);
    setenv("VNL_MANAGER_ACK_WAIT", "2", 1);
    setenv("VNL_MANAGER_STOP_WAIT_MS", "250", 1);
    EXPECT_EQ(manager_ack_wait_seconds(), 2);
    EXPECT_EQ(manager_stop_wait_ms(), 250);
    // "3x" must give the default as a whole, not the 3 that a lenient number parser would take
    // from its start.
    for (const char *bad : {"0", "-1", "abc", "3x", ""}) {
        setenv("VNL_MANAGER_ACK_WAIT", bad, 1);
        EXPECT_EQ(manager_ack_wait_seconds(), 10) << bad;
    }
    unsetenv("VNL_MANAGER_ACK_WAIT");
    unsetenv("VNL_MANAGER_STOP_WAIT_MS");
}

}  // namespace
