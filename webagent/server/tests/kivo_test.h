// Shared set-up of the web agent tests: a private root, the critical
// sections, a fresh debug file per test and the manual clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_root.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"

namespace kivo_test {

// True when the process runs in a network namespace of its own (the tests'
// main made it). Tests that bind a port or look a name up need it: outside,
// port 2301 is shared and a look-up would reach the machine's resolver.
bool private_network();

#define KIVO_NEED_PRIVATE_NETWORK()                                                                \
    do {                                                                                           \
        if (!kivo_test::private_network())                                                         \
            GTEST_SKIP() << "needs a network namespace of its own (root, unshare)";               \
    } while (0)

inline const bool kSectionsReady = (vnl_test::root(), OSInitializeCriticalSections("test", __LINE__), true);

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline mode_t file_mode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

inline std::string wbem_dir() {
    char dir[260];
    return OSGetDefaultWBEMDirectory(dir, sizeof dir);
}

// A print callback of the page tags that collects the text.
struct PrintedPage {
    std::string text;
};
inline int print_to_page(void *context, const char *format, ...) {
    char line[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    static_cast<PrintedPage *>(context)->text += line;
    return n;
}

// A test with debug output into a file of its own, categories restored after.
class DebugFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Categories;
        DebugSupportClose();
        static int serial = 0;
        path_ = vnl_test::root() + "/debug/" + std::to_string(getpid()) + "_" + std::to_string(++serial) + ".bug";
        DebugSupportOpen(nullptr, path_.c_str(), -1);
        ASSERT_EQ(DebugInputActive, 0);
        ASSERT_EQ(DebugOutputActive, 1);
    }
    void TearDown() override {
        DebugSupportClose();
        Categories = saved_;
        DebugByteLimit = 0;
    }
    // The text written since the file was made, in writing order (no wrap).
    std::string text() const {
        std::string all = read_file(path_);
        if (all.size() < 9) return std::string();
        unsigned long end = std::stoul(all.substr(0, 8), nullptr, 16);
        return all.substr(9, end - 9);
    }
    std::string path_;
    uint32_t saved_ = 0;
};

// The clock stands still at a known time for the test.
class ManualClock {
public:
    explicit ManualClock(time_t at = 1000000000) { OSSetManualClock(at); }
    ~ManualClock() { OSUseRealClock(); }
};

}  // namespace kivo_test
