// The checking switch of the critical sections: a section taken twice by
// one thread or against the lock order aborts with both callers.
#include <atomic>

#include "kivo_test.h"

namespace {

void take(int n, const char *file, int line) { OSCriticalSection(n, file, line); }
void give(int n) { OSEndCriticalSection(n, "test", __LINE__); }

}  // namespace

TEST(KivoSectionCheckDeathTest, AgainstTheOrderAborts) {
    struct Case { int held, taken; } cases[] = {
        {2, 5},  // 5 before 2
        {6, 5},  // 5 before 6
        {7, 8},  // 8 before 7
        {4, 2},  // 2 before 4
        {7, 5},  // 5 before 2 before 7
        {0, 3},  // pools after every other
        {1, 0},  // debug output innermost
        {2, 6},  // 6 before 2 (logins, then accounts)
        {4, 6},  // 6 before 2 before 4
    };
    for (const auto &c : cases) {
        std::string expect = "OSCriticalSection " + std::to_string(c.taken) +
                             " b.cpp#20: taken against the order: section " + std::to_string(c.held) +
                             " held since a.cpp#10";
        EXPECT_DEATH(
            {
                take(c.held, "a.cpp", 10);
                take(c.taken, "b.cpp", 20);
            },
            expect)
            << c.held << " then " << c.taken;
    }
}

TEST(KivoSectionCheckDeathTest, ReentryAborts) {
    EXPECT_DEATH(
        {
            take(3, "a.cpp", 1);
            take(3, "b.cpp", 2);
        },
        "OSCriticalSection 3 b.cpp#2: re-entered while this thread holds section 3 held since a.cpp#1");
}

TEST(KivoSectionCheck, OrderedAndUnorderedPairsPass) {
    // The longest chain the order allows, then pairs it leaves unordered.
    for (int n : {5, 2, 7, 0, 1}) take(n, "test", __LINE__);
    for (int n : {1, 0, 7, 2, 5}) give(n);
    take(3, "test", __LINE__);
    take(7, "test", __LINE__);
    give(7);
    give(3);
    take(7, "test", __LINE__);
    take(3, "test", __LINE__);
    give(3);
    give(7);
    take(6, "test", __LINE__);
    take(2, "test", __LINE__);
    give(2);
    give(6);
    for (int n : {5, 6, 2, 4}) take(n, "test", __LINE__);
    for (int n : {4, 2, 6, 5}) give(n);
}

TEST(KivoSectionCheck, ASectionLeftByAnotherThreadIsFree) {
    static std::atomic<int> done{0};
    done = 0;
    take(4, "test", __LINE__);
    OSStartThread("leaver", [](void *) {
        OSEndCriticalSection(4, "test", __LINE__);
        done = 1;
        OSEndThread("leaver");
    }, 0, nullptr);
    for (int i = 0; i < 500 && !done; ++i) OSSleep(10);
    ASSERT_EQ(done.load(), 1);
    take(4, "test", __LINE__);  // no stale record of the first entry
    give(4);
}
