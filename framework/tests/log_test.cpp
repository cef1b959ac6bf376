/*
 * Checks the text, return value and exit status of the log functions by sending their output to
 * memory streams, to a device that refuses writes and to a child's standard error. The line prefix
 * is process-wide state set by log_init, so the test of an empty prefix must run before the one
 * that calls log_init. Lines are matched by pattern because the time stamp changes.
 */
#include "framework/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Closing the stream settles buf and len, so the string is built only after fclose; the buffer
// then belongs to the caller and is freed by hand.
std::string capture(const std::function<void(FILE *)> &fn) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Makes literal text usable in a pattern: "vokhostd[12]: " becomes "vokhostd\[12\]: ", so the
// brackets are not read as a character class.
std::string escape(const std::string &s) {
    return std::regex_replace(s, std::regex(R"([\[\]().*+?^$|{}\\])"), R"(\$&)");
}

const char *kStamp = "[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

}  // namespace

// Runs first in the binary: the prefix starts empty (a manager's lines).
TEST(Log, AManagersLineHasNoPrefix) {
    std::string s = capture([](FILE *f) {
        EXPECT_GT(log_message(f, "Started %s\n", "Manager"), 0);
    });
    EXPECT_TRUE(std::regex_match(s, std::regex(std::string(kStamp) + " Started Manager\n"))) << s;
}

TEST(Log, AnAgentsLineNamesNodeProgramAndPid) {
    int n = log_init("/opt/varnel/foundation/bin/vokhostd");
    struct utsname un;
    uname(&un);
    std::string prefix = std::string(un.nodename) + " vokhostd[" + std::to_string(getpid()) + "]: ";
    EXPECT_EQ(n, (int)prefix.size());
    EXPECT_EQ(prefix, log_prefix());
    std::string s = capture([](FILE *f) {
        log_message(f, "%s: Receive failed: %s  (SMUX3004)\n", "vokhostd", "Invalid argument");
    });
    EXPECT_TRUE(std::regex_match(s, std::regex(std::string(kStamp) + " " + escape(prefix) +
                                               R"(vokhostd: Receive failed: Invalid argument  \(SMUX3004\)\n)")))
        << s;
    log_init("plainname");
    EXPECT_NE(std::string(log_prefix()).find(" plainname["), std::string::npos);
}

TEST(Log, ReturnsTheCharactersWrittenAndAddsNoNewline) {
    int total = 0;
    std::string s = capture([&](FILE *f) {
        total = log_message(f, "one");
        total += log_message(f, "two\n");
    });
    EXPECT_EQ((int)s.size(), total);
    // Two records on one line: the first had no "\n".
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
    EXPECT_NE(s.find("one"), std::string::npos);
}

TEST(Log, AFailedWriteGivesMinusOne) {
    FILE *f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    // Writes to /dev/full fail only when the stream's buffer is flushed, so -1 shows that the
    // failure is seen before log_message returns.
    EXPECT_EQ(log_message(f, "lost %d\n", 1), -1);
    fclose(f);
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsOne) {
    EXPECT_EXIT(log_fatal("parse: Can't open configuration file %s  (SM1106)", "config"),
                ::testing::ExitedWithCode(1),
                "parse: Can't open configuration file config  \\(SM1106\\)\n");
}
