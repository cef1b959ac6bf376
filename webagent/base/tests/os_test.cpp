// OS layer: sleeping, paths, run-time look-alikes, find-first, events,
// sections, sockets, language, directories and texts.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "kivo_test.h"
#include "webagent/base/directory.h"
#include "webagent/base/pool.h"
#include "webagent/base/time_text.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

// Pins down how the OS layer behaves at its edges: rounding of sleeps, buffers that are too small,
// null arguments, handles that are closed, and modes that must not depend on the umask. Most tests
// are tables of inputs and expected results. The thread tests poll an atomic stage in short sleeps
// with an upper bound, so a failure ends the test instead of hanging it. Tests that change the
// working directory, the umask or LANG put it back, since these belong to the whole process.
int open_descriptors() {
    int n = 0;
    for (auto &e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

}  // namespace

// Apart from 0 and 10, the time is cut to whole seconds but is at least one: 999 sleeps 1000 ms,
// 1999 also 1000, and 4500 sleeps 4000. Under the manual clock OSSleep moves the clock, so the
// test takes no real time.
TEST(KivoSleep, WholeSecondsExceptZeroAndTen) {
    ManualClock clock;
    struct Case { unsigned ms; int64_t slept; } cases[] = {
        {0, 0}, {1, 1000}, {10, 10}, {999, 1000}, {1000, 1000}, {1999, 1000}, {2000, 2000}, {4500, 4000},
    };
    for (const auto &c : cases) {
        int64_t before = OSClockMilliseconds();
        OSSleep(c.ms);
        EXPECT_EQ(OSClockMilliseconds() - before, c.slept) << c.ms << " ms";
    }
}

// The lower bound is the promise being tested. The upper bounds are wide, so a busy machine does
// not fail the test, yet a sleep rounded up to a second would.
TEST(KivoSleep, RealClockSleepsTenMillisecondsAndYieldsForZero) {
    using namespace std::chrono;
    auto t0 = steady_clock::now();
    OSSleep(10);
    auto t1 = steady_clock::now();
    OSSleep(0);
    auto t2 = steady_clock::now();
    EXPECT_GE(duration_cast<milliseconds>(t1 - t0).count(), 10);
    EXPECT_LT(duration_cast<milliseconds>(t1 - t0).count(), 500);
    EXPECT_LT(duration_cast<milliseconds>(t2 - t1).count(), 100);
}

TEST(KivoClock, ManualClockIsEveryReadersTime) {
    ManualClock clock(1000000000);
    EXPECT_EQ(OSGetTime(), 1000000000);
    char date[64];
    EXPECT_STREQ(HttpRequestDate(date, sizeof date), "Sun, 09 Sep 2001 01:46:40 GMT");
    // A size of 10 leaves room for 9 characters and the terminator.
    EXPECT_STREQ(HttpRequestDate(date, 10), "Sun, 09 S");
    // 61000 ms are 61 seconds, so every reader must now see 1000000061.
    OSAdvanceClock(61000);
    EXPECT_EQ(OSGetTime(), 1000000061);
    time_t t = 1000000061;
    char expect[32];
    // The expected text is made with the same time zone as the tested one and ends in a newline,
    // as ctime_r writes it.
    ctime_r(&t, expect);
    EXPECT_STREQ(VnlKivoLocalTimeStamp(), expect);
    struct tm tm = {};
    // The year counts from 1900 and the month from 0. The weekday stays 0, which is Sunday and
    // gives the "Sun" of the last check.
    tm.tm_year = 101, tm.tm_mon = 8, tm.tm_mday = 9, tm.tm_hour = 13, tm.tm_min = 46, tm.tm_sec = 40;
    EXPECT_STREQ(VnlKivoHttpFormatLocalDate(&tm, date, sizeof date), "September 09, 2001 01:46:40 PM");
    EXPECT_STREQ(VnlKivoHttpFormatDate(&tm, date, 6), "Sun, ");
}

// The extension starts at the last dot, so "y.tar.gz" splits into "y.tar" and ".gz". A leading
// double separator needs both host and share to count as a drive; "//host" alone becomes a
// directory and a name. In "a\\b/c.d" the backslash is the separator, and the slash stays part of
// the name.
TEST(KivoSplitPath, DrivesDirectoriesNamesAndExtensions) {
    struct Case { const char *path, *drive, *dir, *name, *ext; } cases[] = {
        {"c:\\dir\\file.txt", "c:", "\\dir\\", "file", ".txt"},
        {"//host/share/a/b.c", "//host/share", "/a/", "b", ".c"},
        {"\\\\host\\share\\a\\b.c", "\\\\host\\share", "\\a\\", "b", ".c"},
        {"//host/share", "//host/share", "", "", ""},
        {"//host", "", "//", "host", ""},
        {"a\\b/c.d", "", "a\\", "b/c", ".d"},
        {"/x/y.tar.gz", "", "/x/", "y.tar", ".gz"},
        {"file", "", "", "file", ""},
        {"LPT1:", "LPT1:", "", "", ""},
        {"", "", "", "", ""},
    };
    for (const auto &c : cases) {
        char drive[64], dir[64], name[64], ext[64];
        // Going in, these words are the buffer sizes; coming back, they hold the length of each
        // part with its terminator, so "c:" gives 3.
        uint32_t ds = 64, dirs = 64, ns = 64, es = 64;
        EXPECT_EQ(OSSplitPath(c.path, drive, &ds, dir, &dirs, name, &ns, ext, &es), 1) << c.path;
        EXPECT_STREQ(drive, c.drive) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
        EXPECT_EQ(ds, std::strlen(c.drive) + 1);
        EXPECT_EQ(es, std::strlen(c.ext) + 1);
    }
}

TEST(KivoSplitPath, PartsThatDoNotFitStayEmpty) {
    char name[8] = "x", ext[8];
    // "file" needs 5 bytes with its terminator and gets 4. The name stays empty, the word comes
    // back as 5, and the result is 0, but the extension that does fit is still copied.
    uint32_t ns = 4, es = 8;
    EXPECT_EQ(OSSplitPath("/d/file.txt", nullptr, nullptr, nullptr, nullptr, name, &ns, ext, &es), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(ns, 5u);
    EXPECT_STREQ(ext, ".txt");
    // A null path gives 0, and null part pointers are accepted.
    EXPECT_EQ(OSSplitPath(nullptr, name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Without size words every part is copied.
    char dir[16];
    // Nothing limits the copies here, so the caller must know that the buffers are large enough.
    EXPECT_EQ(OSSplitPath("/d/f.c", nullptr, nullptr, dir, nullptr, name, nullptr, nullptr, nullptr), 1);
    EXPECT_STREQ(dir, "/d/");
    EXPECT_STREQ(name, "f");
}

// Parts are added in order while the total with the terminator still fits, and the word comes back
// with the size needed for all of them. "ab" and "cde" need 6: a size of 5 leaves "ab" and gives
// 0, a size of 6 gives the whole path and 1. Without a size word the whole path is written, but
// the result is 0.
TEST(KivoMakePath, AppendsWhileTheRunningTotalFits) {
    struct Case {
        bool sized;
        uint32_t size;
        const char *drive, *dir, *name, *ext;
        const char *out;
        uint32_t word;
        int result;
    } cases[] = {
        {true, 5, nullptr, "ab", "cde", nullptr, "ab", 6, 0},
        {true, 6, nullptr, "ab", "cde", nullptr, "abcde", 6, 1},
        {true, 64, "c:", "/d/", "f", ".txt", "c:/d/f.txt", 11, 1},
        {true, 3, "c:", "/d/", "f", nullptr, "c:", 7, 0},
        {false, 0, "c:", "/d/", "f", ".txt", "c:/d/f.txt", 0, 0},
    };
    for (const auto &c : cases) {
        // Old content in the buffer must be replaced, not added to.
        char buffer[64] = "junk";
        uint32_t word = c.size;
        EXPECT_EQ(OSMakePath(buffer, c.sized ? &word : nullptr, c.drive, c.dir, c.name, c.ext), c.result);
        EXPECT_STREQ(buffer, c.out);
        if (c.sized) {
            EXPECT_EQ(word, c.word);
        }
    }
    EXPECT_EQ(OSMakePath(nullptr, nullptr, "a", nullptr, nullptr, nullptr), 0);
}

// Leading "./" and "../" steps are worked out: from full/a/b/c, "../../x" becomes full/a/x. A bare
// ".." is just appended, and an absolute path comes back unchanged. A name such as ".hidden" must
// not be taken for a step.
TEST(KivoFullPath, ResolvesAgainstTheCurrentDirectory) {
    std::string base = vnl_test::root() + "/full/a/b/c";
    fs::create_directories(base);
    std::string saved = fs::current_path();
    ASSERT_EQ(chdir(base.c_str()), 0);
    std::string root = vnl_test::root() + "/full";
    struct Case { const char *path; std::string out; } cases[] = {
        {"../../x", root + "/a/x"}, {"../x", root + "/a/b/x"}, {"./y", base + "/y"},
        {"y", base + "/y"},          {".hidden", base + "/.hidden"}, {"..", base + "/.."},
        {"/abs/p", "/abs/p"},
    };
    for (const auto &c : cases) {
        char buffer[260];
        EXPECT_EQ(_fullpath(buffer, c.path), buffer);
        EXPECT_EQ(std::string(buffer), c.out) << c.path;
    }
    // A path longer than the buffer is cut to 259 characters plus the terminator.
    std::string longPath(400, 'a');
    longPath[0] = '/';
    char buffer[260];
    _fullpath(buffer, longPath.c_str());
    EXPECT_EQ(std::strlen(buffer), 259u);
    // Later tests would otherwise run in the directory made here.
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

// stricmp gives -1, 0 or 1 whatever the distance between the letters. strnicmp stops after n
// characters, so "ab" equals "abc" for n = 2 but comes before it for n = 3, and n = 0 makes any
// two texts equal.
TEST(KivoRunTime, CaseInsensitiveComparisons) {
    struct Case { const char *a, *b; size_t n; int result; } cases[] = {
        {"abc", "ABCD", 0, -1}, {"abc", "abd", 0, -1}, {"ABD", "abc", 0, 1}, {"", "", 0, 0},
        {"Hello", "hELLO", 0, 0}, {"b", "A", 0, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(stricmp(c.a, c.b), c.result) << c.a << " " << c.b;
    struct NCase { const char *a, *b; size_t n; int result; } ncases[] = {
        {"abcx", "ABCy", 3, 0}, {"abcx", "ABCy", 4, 'x' - 'y'}, {"ab", "abc", 3, -1}, {"ab", "abc", 2, 0},
        {"x", "y", 0, 0},
    };
    for (const auto &c : ncases) EXPECT_EQ(strnicmp(c.a, c.b, c.n), c.result) << c.a << " " << c.b << " " << c.n;
    // An array and not a literal, because both conversions work in place.
    char s[] = "MiXed";
    EXPECT_STREQ(strlwr(s), "mixed");
    EXPECT_STREQ(strupr(s), "MIXED");
}

TEST(KivoRunTime, ListEntriesAndDirectorySplits) {
    // The first entry and its semicolon are dropped in place. A list without a semicolon has just
    // one entry, so it becomes empty.
    struct Case { const char *in, *out; } cases[] = {{"a;b;c", "b;c"}, {"abc", ""}, {";x", "x"}, {"", ""}};
    for (const auto &c : cases) {
        char list[16];
        std::strcpy(list, c.in);
        EXPECT_STREQ(VnlKivoRemoveEntry(list), c.out) << c.in;
    }
    // A name without a slash lies in ".", the root keeps its slash, and a path that ends in a
    // slash has an empty name. Wildcards pass through as plain text.
    struct Split { const char *path, *dir, *name; } splits[] = {
        {"/a/b/c", "/a/b", "c"}, {"c", ".", "c"}, {"/c", "/", "c"}, {"a/", "a", ""}, {"d/*.*", "d", "*.*"},
    };
    for (const auto &s : splits) {
        char dir[64], name[64];
        EXPECT_STREQ(GetDirFile(s.path, dir, name), s.name) << s.path;
        EXPECT_STREQ(dir, s.dir) << s.path;
    }
}

TEST(KivoRunTime, FileSizeOffsetAndMkdir) {
    std::string dir = vnl_test::root() + "/rt";
    // With this umask a plain mkdir could not give 0775, so the mode check shows that _mkdir sets
    // the mode regardless of it.
    mode_t old = umask(077);
    EXPECT_EQ(_mkdir(dir.c_str()), 0);
    umask(old);
    EXPECT_EQ(file_mode(dir), 0775u);
    // A directory that already exists is an error here, unlike in VnlKivoBuildDirectory.
    EXPECT_EQ(_mkdir(dir.c_str()), -1);
    std::string f = dir + "/f";
    write_file(f, "12345");
    int fd = open(f.c_str(), O_RDWR);
    EXPECT_EQ(filelength(fd), 5);
    lseek(fd, 3, SEEK_SET);
    EXPECT_EQ(tell(fd), 3);
    // Growing the file is allowed as well as cutting it: 5 bytes become 100.
    EXPECT_EQ(chsize(fd, 100), 0);
    EXPECT_EQ(filelength(fd), 100);
    close(fd);
}

// Fills a directory with names that differ in length, case, extension and a leading dot. Each file
// holds its own name as content, which gives the sizes a known value.
class KivoFindFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vnl_test::root() + "/find";
        fs::create_directories(dir_);
        for (const char *n : {"a.txt", "noext", "USER0001", "USER001", "USER00011", "user0002", ".hidden"})
            write_file(dir_ + "/" + n, n);
        // The link is listed by the directory, but its target cannot be looked up.
        symlink("missing-target", (dir_ + "/dangling").c_str());
    }
    // Collects the matches of a pattern as a set, since a directory has no promised order. When
    // the first search fails there is no handle to close.
    std::set<std::string> names(const std::string &pattern) {
        std::set<std::string> found;
        FindFileInformation info{};
        long h = OSFindFirstFile(pattern.c_str(), &info);
        if (h == -1) return found;
        found.insert(info.Name);
        // The bound stops a search that would never report its end.
        for (int i = 0; i < 100 && OSFindNextFile(h, &info) == 0; ++i) found.insert(info.Name);
        EXPECT_EQ(OSFindClose(h), 0);
        return found;
    }
    std::string dir_;
};

// "*.*" matches every entry, also those without a dot and those that start with one. Each question
// mark stands for exactly one character, so names of 7 and 9 characters are left out, and case
// counts. A backslash does not make the dot after it match.
TEST_F(KivoFindFile, PatternsMatchLikeTheShell) {
    std::set<std::string> all = {".", "..", "a.txt", "noext", "USER0001", "USER001", "USER00011",
                                 "user0002", ".hidden", "dangling"};
    EXPECT_EQ(names(dir_ + "/*.*"), all);
    EXPECT_EQ(names(dir_ + "/USER????"), (std::set<std::string>{"USER0001"}));
    EXPECT_EQ(names(dir_ + "/*.txt"), (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(names(dir_ + "/a\\.txt"), (std::set<std::string>{}));
}

TEST_F(KivoFindFile, StatusFieldsOnlyWhenReadable) {
    FindFileInformation info{};
    long h = OSFindFirstFile((dir_ + "/a.txt").c_str(), &info);
    ASSERT_NE(h, -1);
    // The file holds "a.txt", which is 5 bytes.
    EXPECT_EQ(info.Size, 5u);
    EXPECT_TRUE(S_ISREG(info.Attributes));
    EXPECT_STREQ(info.Pattern, "a.txt");
    EXPECT_NE(info.EntryInode, 0u);
    EXPECT_EQ(OSFindNextFile(h, &info), -1);
    OSFindClose(h);
    // A planted value: the link's target cannot be read, so the search must succeed by name and
    // leave this number alone.
    info.Size = 12345;
    h = OSFindFirstFile((dir_ + "/dangling").c_str(), &info);
    ASSERT_NE(h, -1);
    EXPECT_STREQ(info.Name, "dangling");
    EXPECT_EQ(info.Size, 12345u);
    OSFindClose(h);
}

// Failed searches must close the directory they opened. The count includes the descriptor used for
// counting, but it does so both times, so the comparison holds.
TEST_F(KivoFindFile, NothingFoundLeavesNoDescriptorOpen) {
    int before = open_descriptors();
    FindFileInformation info{};
    EXPECT_EQ(OSFindFirstFile((dir_ + "/nothing*").c_str(), &info), -1);
    EXPECT_EQ(OSFindFirstFile((dir_ + "/missing/*.*").c_str(), &info), -1);
    EXPECT_EQ(OSFindFirstFile("relative-missing/*", &info), -1);
    EXPECT_EQ(open_descriptors(), before);
    // 0 and -1 are not open searches: asking for the next file fails, while closing them is
    // harmless.
    EXPECT_EQ(OSFindNextFile(0, &info), -1);
    EXPECT_EQ(OSFindClose(0), 0);
    EXPECT_EQ(OSFindClose(-1), 0);
}

TEST(KivoEvents, CountingSignalsAndClosedHandles) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    uint32_t event = OSCreateSemaphoreEvent(&root, &group, "test", __LINE__);
    ASSERT_NE(event, 0u);
    // Two signals before the waits are both kept.
    OSSignalSemaphoreEvent(event, "test", __LINE__);
    OSSignalSemaphoreEvent(event, "test", __LINE__);
    // Both waits must return at once. An event that kept a single signal would block at the
    // second.
    OSWaitForSemaphoreEvent(event, "test", __LINE__);
    OSWaitForSemaphoreEvent(event, "test", __LINE__);

    std::atomic<int> stage{0};
    struct Arg { uint32_t event; std::atomic<int> *stage; } arg{event, &stage};
    OSStartThread("waiter", [](void *p) {
        auto *a = static_cast<Arg *>(p);
        a->stage->store(1);
        OSWaitForSemaphoreEvent(a->event, "test", __LINE__);
        a->stage->store(2);
        OSEndThread("waiter");
    }, 0, &arg);
    // At most 500 sleeps of 10 ms, so about five seconds before the test gives up.
    for (int i = 0; i < 500 && stage.load() < 1; ++i) OSSleep(10);
    // The stage is set just before the wait. This pause gives a wait that wrongly returns the time
    // to show itself.
    OSSleep(10);
    EXPECT_EQ(stage.load(), 1);  // waits for its signal
    OSSignalSemaphoreEvent(event, "test", __LINE__);
    for (int i = 0; i < 500 && stage.load() < 2; ++i) OSSleep(10);
    EXPECT_EQ(stage.load(), 2);

    // The handle is the address of a pool block written as a number, so the pool's own check can
    // tell whether the event is still alive.
    void *block = reinterpret_cast<void *>(uintptr_t(event));
    EXPECT_EQ(VnlKivoCheckMemory(block, "test", __LINE__), 1);
    // Closing frees the block and sets the caller's handle to 0. The calls that follow use that 0
    // and must neither block nor fail.
    OSCloseSemaphoreEvent(&event, "test", __LINE__);
    EXPECT_EQ(event, 0u);
    EXPECT_EQ(VnlKivoCheckMemory(block, "test", __LINE__), 0);
    OSSignalSemaphoreEvent(event, "test", __LINE__);     // ignored
    OSWaitForSemaphoreEvent(event, "test", __LINE__);    // returns at once
    OSCloseSemaphoreEvent(&event, "test", __LINE__);
    OSCloseSemaphoreEvent(nullptr, "test", __LINE__);
}

// The thread reports its own attributes into an object on the test's stack. The test therefore
// waits for `done` and stops at once if it does not come.
TEST(KivoThreads, DetachedOnTheLayersStack) {
    struct Seen {
        std::atomic<int> done{0};
        size_t stack = 0;
        int detach = -1;
        int value = 0;
    } seen;
    seen.value = 0;
    OSStartThread("probe", [](void *p) {
        auto *s = static_cast<Seen *>(p);
        pthread_attr_t attr;
        // Reads the attributes the running thread really has, not those that were asked for.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &s->stack);
        pthread_attr_getdetachstate(&attr, &s->detach);
        pthread_attr_destroy(&attr);
        s->value = 42;
        // Set after the other fields: once the test sees this atomic flag, the plain fields
        // written before it can be read too.
        s->done = 1;
        OSEndThread("probe");
    }, 1 << 20, &seen);
    for (int i = 0; i < 500 && !seen.done; ++i) OSSleep(10);
    ASSERT_EQ(seen.done.load(), 1);
    EXPECT_EQ(seen.value, 42);
    EXPECT_EQ(seen.detach, PTHREAD_CREATE_DETACHED);
    EXPECT_GE(seen.stack, 32768u);
    EXPECT_LT(seen.stack, size_t(1) << 20);  // the asked size is only logged
    EXPECT_EQ(seen.stack, OSThreadStackSize());
}

class KivoSectionTrace : public DebugFileTest {};

// The bad numbers are logged even with no category set. Since nothing is entered, there is nothing
// to leave afterwards.
TEST_F(KivoSectionTrace, InvalidNumbersAreLoggedAndEnterNothing) {
    Categories = 0;
    OSCriticalSection(9, "t", 7);
    OSCriticalSection(-1, "t", 8);
    OSEndCriticalSection(9, "t", 9);
    EXPECT_NE(text().find("OSCriticalSection 9 t#7 invalid\n"), std::string::npos);
    EXPECT_NE(text().find("OSCriticalSection -1 t#8 invalid\n"), std::string::npos);
    EXPECT_NE(text().find("OSEndCriticalSection 9 t#9 invalid\n"), std::string::npos);
}

// Entering writes one line before the wait and one after it, so a thread stuck at a section can be
// found by its missing "continue".
TEST_F(KivoSectionTrace, TraceLinesUnderThreads) {
    Categories = KIVO_DEBUG_THREADS;
    OSCriticalSection(2, "t", 1);
    OSEndCriticalSection(2, "t", 2);
    OSCriticalSection(0, "t", 3);
    OSEndCriticalSection(0, "t", 4);
    EXPECT_NE(text().find("OSCriticalSection 2 t#1 waiting...\nOSCriticalSection 2 t#1 continue...\n"
                          "OSEndCriticalSection 2 t#2\n"),
              std::string::npos);
    EXPECT_EQ(text().find("t#3"), std::string::npos);  // the pools' section is not traced
}

TEST(KivoSections, ExcludeOtherThreads) {
    // Static, because the thread function is a lambda without captures. It keeps its value between
    // runs, which is why it is set to 0 again.
    static std::atomic<int> stage{0};
    stage = 0;
    OSCriticalSection(3, "test", __LINE__);
    OSStartThread("taker", [](void *) {
        stage = 1;
        OSCriticalSection(3, "test", __LINE__);
        stage = 2;
        OSEndCriticalSection(3, "test", __LINE__);
        OSEndThread("taker");
    }, 0, nullptr);
    for (int i = 0; i < 500 && stage < 1; ++i) OSSleep(10);
    // The taker has said it is about to enter; the two pauses give it time to get through if the
    // section did not hold it back.
    OSSleep(10);
    OSSleep(10);
    EXPECT_EQ(stage.load(), 1);
    OSEndCriticalSection(3, "test", __LINE__);
    for (int i = 0; i < 500 && stage < 2; ++i) OSSleep(10);
    EXPECT_EQ(stage.load(), 2);
}

// With a null opener the call still succeeds, and a section can be entered and left afterwards.
TEST(KivoEnvironment, InitialisesTheSectionsWithoutAnOpener) {
    EXPECT_EQ(OSInitializeEnvironment(nullptr, "test", __LINE__), 0);
    OSCriticalSection(4, "test", __LINE__);
    OSEndCriticalSection(4, "test", __LINE__);
}

class KivoSocketErrors : public DebugFileTest {};

TEST_F(KivoSocketErrors, ClassifiersAndTheLastError) {
    Categories = KIVO_DEBUG_SOCKET | KIVO_DEBUG_PORT;
    // Some errors are turned into 0 and others come back as they are, so a caller cannot take 0 to
    // mean that errno was clear.
    struct Case { int error, result; } cases[] = {
        {EMFILE, 0}, {EPROTO, 0}, {ENOENT, 0}, {ECONNREFUSED, ECONNREFUSED}, {EADDRINUSE, EADDRINUSE},
    };
    for (const auto &c : cases) {
        errno = c.error;
        EXPECT_EQ(OSGetLastSocketError("op"), c.result) << c.error;
    }
    // With both the socket and the port category on, the same line is written twice in a row.
    std::string emfile = "Error: Function 'op' failure(" + std::to_string(EMFILE) + ")\n";
    EXPECT_NE(text().find(emfile + emfile), std::string::npos);  // once more under "port"

    EXPECT_EQ(OSSocketPortInUse(EADDRINUSE), 1);
    // A port that may not be bound counts as in use. AreWeListening relies on this test for its
    // answer.
    EXPECT_EQ(OSSocketPortInUse(EACCES), 1);
    EXPECT_EQ(OSSocketPortInUse(EINVAL), 0);
    EXPECT_EQ(OSSocketNotOpen(ENOTSOCK), 1);
    EXPECT_EQ(OSSocketNotOpen(ECONNABORTED), 1);
    // A bad descriptor is not reported as a socket that is not open, and EAGAIN below is not
    // reported as a timeout.
    EXPECT_EQ(OSSocketNotOpen(EBADF), 0);
    EXPECT_EQ(OSSocketTimedOut(ETIMEDOUT), 1);
    EXPECT_EQ(OSSocketTimedOut(EAGAIN), 0);

    // The handler gives back an error that matters and 0 for one the caller may pass over. Here
    // EBADF stays, while ENOTCONN and EINTR become 0.
    int e = EBADF;
    EXPECT_EQ(OSSocketErrorHandler(&e), EBADF);
    e = ENOTCONN;
    EXPECT_EQ(OSSocketErrorHandler(&e), 0);
    e = EINTR;
    EXPECT_EQ(OSSocketErrorHandler(&e), 0);
    EXPECT_NE(text().find("RECV Error: SocketErrorHandler(" + std::to_string(EBADF) + ")\n"), std::string::npos);
    EXPECT_NE(text().find("RECV ERR: ENOTCONN \n"), std::string::npos);
}

TEST(KivoSockets, BindReusesAndShutdownCloses) {
    EXPECT_EQ(OSInitializeSocket(), 0);
    int s = OSSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // The port stays 0, so the system picks a free one and the test cannot clash with a running
    // service.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = OSGetLocalNodeIpAddress("127.0.0.1");
    EXPECT_EQ(OSBind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    // The test never sets this option, so a value of 1 shows that OSBind did.
    getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 1);
    EXPECT_STREQ(OSInetNameToAddress(a.sin_addr), "127.0.0.1");
    EXPECT_EQ(OSShutdownSocket(s), 0);
    // The descriptor is no longer valid, so the shutdown call has closed it as well and the caller
    // must not close it again.
    EXPECT_EQ(fcntl(s, F_GETFD), -1);
    EXPECT_EQ(OSShutdownSocket(-1), 0);
    // The swapped bytes are what a little-endian machine gives.
    EXPECT_EQ(OShtons(0x1234), 0x3412);
    EXPECT_EQ(OShtonl(0x12345678u), 0x78563412u);
    EXPECT_EQ(OSntohl(0x78563412u), 0x12345678u);
}

TEST(KivoEnvironment, DefaultLanguageFromLang) {
    const char *saved = getenv("LANG");
    // Copied, because the pointer from getenv may no longer hold the old value once setenv has
    // run.
    std::string keep = saved ? saved : "";
    // "jp" counts in either case, but the usual "ja_JP" does not, and an unset LANG gives the
    // default "ENG".
    struct Case { const char *lang; const char *result; } cases[] = {
        {"jp_JP", "JPN"}, {"JP", "JPN"}, {"ja_JP.UTF-8", "ENG"}, {"en_US", "ENG"}, {nullptr, "ENG"},
    };
    for (const auto &c : cases) {
        if (c.lang) setenv("LANG", c.lang, 1);
        else unsetenv("LANG");
        EXPECT_STREQ(OSGetDefaultLanguage(), c.result) << (c.lang ? c.lang : "(unset)");
    }
    if (saved) setenv("LANG", keep.c_str(), 1);
    else unsetenv("LANG");
}

// Paths are put under the test's root. The small buffers check that each call cuts its text and
// still ends it.
TEST(KivoEnvironment, TargetPathsLieUnderTheRootAndFitTheirBuffers) {
    std::string wbem = vnl_test::root() + "/var/spool/varnel/wbem";
    char buffer[260];
    EXPECT_EQ(std::string(OSGetDefaultWBEMDirectory(buffer, sizeof buffer)), wbem);
    EXPECT_EQ(std::string(OSGetDefaultWBEMDirectoryEx("x.ini", buffer, sizeof buffer)), wbem + "/x.ini");
    char small[10];
    // Filled with letters, so that a missing terminator would show.
    std::memset(small, 'z', sizeof small);
    // 10 bytes hold the first 9 characters. The next call has no room left for a file name and
    // gives the same text.
    EXPECT_EQ(std::string(OSGetDefaultWBEMDirectory(small, sizeof small)), wbem.substr(0, 9));
    EXPECT_EQ(std::string(OSGetDefaultWBEMDirectoryEx("x", small, sizeof small)), wbem.substr(0, 9));
    EXPECT_EQ(std::string(OSGetBaseDirectory(buffer, sizeof buffer)), vnl_test::root() + "/");
    EXPECT_EQ(std::string(OSFindFirstVolume()), vnl_test::root() + "/");
    // The next volume is the first one again, so a loop over volumes needs an end condition of its
    // own.
    EXPECT_EQ(std::string(OSFindNextVolume(OSFindFirstVolume())), vnl_test::root() + "/");
    EXPECT_EQ(OSGetDriveType(OSFindFirstVolume()), 3);
    char one[1] = {'z'};
    EXPECT_STREQ(OSGetSystemName(one, sizeof one), "");
    char two[2];
    EXPECT_EQ(std::strlen(OSGetSystemName(two, sizeof two)), 1u);
    // The last byte must become the terminator even when the name is cut.
    char host[2] = {'z', 'z'};
    OSGetHostName(host, sizeof host);
    EXPECT_EQ(host[1], '\0');
    char cwd[4];
    EXPECT_EQ(std::strlen(OSGetCurrentDirectory(cwd, sizeof cwd)), 3u);
    char path[] = "a\\b\\c";
    // Turns backslashes into slashes in the caller's own buffer.
    EXPECT_STREQ(OSFileAffinity(path), "a/b/c");
    EXPECT_EQ(OSFileAffinity(nullptr), nullptr);
    EXPECT_EQ(OSFileCaseSensitivity(), 1);
    EXPECT_EQ(OSConsoleSupported(), 1);
    EXPECT_EQ(OSLoadIsapiExtension("x.so"), nullptr);
    EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);
}

TEST(KivoEnvironment, ConsoleFileIsPrivateAndAppended) {
    std::string wbem = wbem_dir();
    std::string console = wbem + "/console.bug";
    // Earlier tests may have made the directory, and the first message needs it to be missing.
    fs::remove_all(wbem);
    OSOutputConsole("dropped\n");  // no directory yet: nothing
    EXPECT_FALSE(fs::exists(console));
    fs::create_directories(wbem);
    OSOutputConsole("one\n");
    OSOutputConsole("two\n");
    EXPECT_EQ(read_file(console), "one\ntwo\n");
    EXPECT_EQ(file_mode(console), 0600u);
}

TEST(KivoFiles, TimesAndStatistics) {
    std::string f = vnl_test::root() + "/times";
    write_file(f, "x");
    // The first number is the access time and the second the modification time, as the checks on
    // st_atime and st_mtime show.
    FileTimeInformation t{1000, 2000};
    EXPECT_EQ(OSSetFileTime(f.c_str(), &t), 0);
    struct stat st;
    EXPECT_EQ(OSFileStatistics(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2000);
    EXPECT_EQ(st.st_atime, 1000);
    EXPECT_NE(OSFileStatistics((f + "-missing").c_str(), &st), 0);
    // Compares pointers, not texts: the call hands back the very name it was given.
    EXPECT_EQ(OSGetFileStatistics(nullptr, nullptr, f.c_str(), nullptr), f.c_str());
    // One day after the epoch. The day of the year depends on the time zone, so the expected value
    // comes from localtime_r and is not fixed.
    time_t epoch = 86400;
    struct tm expect;
    localtime_r(&epoch, &expect);
    EXPECT_EQ(OSLocalTime(epoch)->tm_yday, expect.tm_yday);
}

class KivoDirectories : public DebugFileTest {};

// Text after the last separator is taken for a file name and is not created, while a path that
// ends in a separator is created in full. Backslashes separate as well. The working directory must
// stay the same because all threads share it.
TEST_F(KivoDirectories, EveryMissingComponentWithoutChangingDirectory) {
    std::string base = vnl_test::root() + "/mk";
    std::string cwd = fs::current_path();
    mode_t old = umask(077);
    EXPECT_EQ(VnlKivoBuildDirectory((base + "/d1/d2/d3/file.txt").c_str()), 0);
    EXPECT_EQ(VnlKivoBuildDirectory((base + "\\bs\\x\\").c_str()), 0);
    umask(old);
    EXPECT_EQ(std::string(fs::current_path()), cwd);
    EXPECT_TRUE(fs::is_directory(base + "/d1/d2/d3"));
    EXPECT_FALSE(fs::exists(base + "/d1/d2/d3/file.txt"));
    EXPECT_TRUE(fs::is_directory(base + "/bs/x"));
    // The umask of 077 was in force when this was made, so intermediate directories get their full
    // mode too.
    EXPECT_EQ(file_mode(base + "/d1/d2"), 0775u);
    // Existing directories are fine; a file in the way is not.
    EXPECT_EQ(VnlKivoBuildDirectory((base + "/d1/d2/").c_str()), 0);
    write_file(base + "/plain", "x");
    // A component that exists but is a plain file stops the building with -1.
    EXPECT_EQ(VnlKivoBuildDirectory((base + "/plain/sub/").c_str()), -1);
    Categories = KIVO_DEBUG_ISAPI;
    EXPECT_EQ(VnlKivoUnsafeBuildDirectory((base + "/traced/").c_str()), 0);
    // A second argument of 0 keeps this call out of the trace although the category is on.
    EXPECT_EQ(VnlKivoUnsafeBuildDirectoryEx((base + "/quiet/").c_str(), 0), 0);
    EXPECT_NE(text().find("_mkdir " + base + "/traced\n"), std::string::npos);
    EXPECT_EQ(text().find("quiet"), std::string::npos);
}
