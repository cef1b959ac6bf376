// The system log client against a datagram socket at the root's /dev/log.
#include "vnl/vnl_syslog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "vnl/vnl_path.h"

namespace {

// vnl_root() reads VARNEL_ROOT once: one private root for the whole binary.
class SyslogRoot : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it has to be writable.
        char tmpl[] = "/tmp/vnlsyslog.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // This must come before the first vnl_path() call, which fixes the root for good.
        setenv("VARNEL_ROOT", tmpl, 1);
        std::filesystem::create_directories(root + "/dev");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::string root;
};
// Registered during static initialisation, so its SetUp runs before the first test. The test
// framework owns and deletes the object; g_root only borrows it.
SyslogRoot *g_root = static_cast<SyslogRoot *>(::testing::AddGlobalTestEnvironment(new SyslogRoot));

class Syslog : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = vnl_path("/dev/log");
        // Stops the setup unless the path lies in the private root, so that the unlink below
        // cannot remove the machine's own /dev/log.
        ASSERT_EQ(path, g_root->root + "/dev/log");
        strcpy(a.sun_path, path.c_str());
        // A socket file left behind would make bind fail with EADDRINUSE.
        unlink(path.c_str());
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // A datagram that never comes makes next() return an empty string after 2 s instead of
        // hanging the test.
        timeval tv{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override {
        // Resets the client's process-wide state, so ident, option and facility don't carry over
        // into the next test.
        vnl_closelog();
        close(fd_);
        unlink(vnl_path("/dev/log").c_str());
    }
    std::string next() {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
};

// The day is padded with a blank, as in "Jan  5", which is why its first character may be a space.
// The pattern ends with the blank before the ident.
const std::string kStamp = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] ";

TEST_F(Syslog, SendsOneRfc3164DatagramPerLine) {
    const std::string pid = std::to_string(getpid());
    // `pri` is facility plus severity: LOCAL3 is 152 and INFO 6, giving 158; DAEMON 24 and ALERT 1
    // give 25. In the last row the priority brings LOCAL7, 184, which beats the DAEMON of openlog,
    // and NOTICE 5 makes 189.
    struct Case {
        const char *ident;
        int option, facility, priority;
        std::string pri, head;
    } cases[] = {
        {"imlxd", LOG_PID, LOG_LOCAL3, LOG_INFO, "158", "imlxd[" + pid + "]: "},
        {"imlxd", LOG_PID, LOG_DAEMON, LOG_ALERT, "25", "imlxd[" + pid + "]: "},
        {"tool", 0, LOG_DAEMON, LOG_LOCAL7 | LOG_NOTICE, "189", "tool: "},   // a facility of its own
    };
    for (const Case &c : cases) {
        vnl_openlog(c.ident, c.option, c.facility);
        vnl_syslog(c.priority, "%s", "text");
        const std::string got = next();
        // The brackets round the process id are escaped, or the regex would take them for a
        // character class.
        EXPECT_TRUE(std::regex_match(got, std::regex("<" + c.pri + ">" + kStamp + std::regex_replace(c.head, std::regex(R"([\[\]])"), R"(\$&)") + "text")))
            << got;
        vnl_closelog();
    }
}

TEST_F(Syslog, PercentMOnlyInTheFixedText) {
    vnl_openlog("imlxd", 0, LOG_DAEMON);
    // %m must show the errno at the moment of the call, and the call must leave it unchanged.
    errno = ENOENT;
    vnl_syslog(LOG_ALERT, "Cannot open %s, disabled! Error:  %m 100%%\n", "/dev/vnlevt");
    EXPECT_EQ(errno, ENOENT);
    std::string got = next();
    // The comparison starts at the ident, since the time stamp before it varies.
    EXPECT_EQ(got.substr(got.find("imlxd: ")), "imlxd: Cannot open /dev/vnlevt, disabled! Error:  No such file or directory 100%\n");
    // outside text with printf and %m directives passes through as it is
    vnl_syslog(LOG_INFO, "%s", "WARNING: tovek: 50% %m %s %n\n");
    got = next();
    EXPECT_EQ(got.substr(got.find("imlxd: ")), "imlxd: WARNING: tovek: 50% %m %s %n\n");
}

TEST_F(Syslog, NoListenerLosesTheLineQuietly) {
    unlink(vnl_path("/dev/log").c_str());
    vnl_openlog("imlxd", LOG_PID, LOG_DAEMON);
    // A value that a missing socket would not produce, so an errno leaking from the failed send
    // would show.
    errno = EAGAIN;
    vnl_syslog(LOG_INFO, "%s", "lost");
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
