// Pool strings: copies, joins, the form-style append and the one-pass search.
#include <cstring>

#include "kivo_test.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"

using namespace kivo_test;

namespace {

// Every pointer handed out has its block header in the 32 bytes just before it, so stepping back
// 32 bytes reaches Size, the rounded byte count and not the length asked for.
uint32_t block_size(const void *p) {
    return reinterpret_cast<const KivoMemoryBlock *>(static_cast<const char *>(p) - 32)->Size;
}

// Both variables start unassigned, and the first allocation of a test fills them in. A root still
// 0 at TearDown means that nothing was allocated. The pools go before the base teardown, while the
// debug file of the base fixture is still set up.
class KivoPoolStrings : public DebugFileTest {
protected:
    void TearDown() override {
        if (root_) VnlKivoFreePools(root_, "test", __LINE__);
        DebugFileTest::TearDown();
    }
    uint32_t root_ = 0, group_ = KIVO_FREE_GROUP;
};

}  // namespace

TEST(KivoSubString, OnePassWithoutBackingUp) {
    // An `at` of -1 stands for a null result, and flag 1 ignores case. The search never returns to
    // text it has passed: for "aaab" and "aab" the third 'a' breaks the match begun at index 0,
    // and the match at index 1 is then missed. Callers must not expect strstr results for patterns
    // that repeat their own beginning.
    struct Case { const char *text, *pattern; int flag; int at; } cases[] = {
        {"xxabcxx", "abc", 0, 2}, {"xxabc", "ABC", 1, 2}, {"xxabc", "ABC", 0, -1}, {"aaab", "aab", 0, -1},
        {"aab", "aab", 0, 0},     {"abab", "ab", 0, 0},   {"xab", "abc", 0, -1},  {"abc", "", 0, -1},
        {"a", "a", 0, 0},         {"xyzA", "a", 1, 3},
    };
    for (const auto &c : cases) {
        const char *r = VnlKivoSubString(c.text, c.pattern, c.flag);
        EXPECT_EQ(r ? int(r - c.text) : -1, c.at) << c.text << " / " << c.pattern;
    }
    EXPECT_EQ(VnlKivoSubString(nullptr, "a", 0), nullptr);
    EXPECT_EQ(VnlKivoSubString("a", nullptr, 0), nullptr);
    const char *ws = " \t\r\n\v\fword";
    EXPECT_STREQ(VnlKivoSkipWhiteSpace(ws), "word");
}

TEST_F(KivoPoolStrings, TranslateEscapesFormCharacters) {
    // Reserved characters are escaped twice: '=' becomes %3D, whose percent sign becomes %25,
    // giving %253D. In the same way '&' gives %2526, while a space becomes a single '+'. Only the
    // appended text is translated, so the '=' already in "k=" stays.
    struct Case { const char *start, *text, *out; } cases[] = {
        {"", "a=b c", "a%253Db+c"}, {"x", "&y", "x%2526y"}, {nullptr, "plain", "plain"}, {"k=", "", "k="},
    };
    for (const auto &c : cases) {
        // The start text is a literal and not a pool block, so the function must leave it unfreed
        // and point s at a new pool string. The check below confirms that it did.
        char *s = const_cast<char *>(c.start);
        EXPECT_STREQ(VnlKivoTranslateString(&s, c.text, &root_, &group_, "test", __LINE__), c.out);
        EXPECT_EQ(VnlKivoCheckMemory(s, "test", __LINE__), 1);
    }
    // An old pool string is freed.
    char *s = VnlKivoDuplicateString("a", &root_, &group_, "test", __LINE__);
    // The old address is kept only to ask about it later; its text must not be read once the
    // append has replaced s.
    char *old = s;
    VnlKivoTranslateString(&s, " ", &root_, &group_, "test", __LINE__);
    EXPECT_STREQ(s, "a+");
    EXPECT_EQ(VnlKivoCheckMemory(old, "test", __LINE__), 0);
}

TEST_F(KivoPoolStrings, ConcatenateLeavesLiteralsAlone) {
    static const char literal[] = "lit";
    char *s = const_cast<char *>(literal);
    EXPECT_STREQ(VnlKivoConcatenateString(&s, "+x", &root_, &group_, "test", __LINE__), "lit+x");
    EXPECT_STREQ(literal, "lit");
    EXPECT_EQ(VnlKivoCheckMemory(s, "test", __LINE__), 1);
    // Now s is a pool string, so this second append must free it, unlike the literal above.
    char *old = s;
    VnlKivoConcatenateString(&s, "!", &root_, &group_, "test", __LINE__);
    EXPECT_STREQ(s, "lit+x!");
    EXPECT_EQ(VnlKivoCheckMemory(old, "test", __LINE__), 0);
    char *none = nullptr;
    // Appending null to null still yields an empty string, so the result can be used without a
    // null test.
    EXPECT_STREQ(VnlKivoConcatenateString(&none, nullptr, &root_, &group_, "test", __LINE__), "");
}

TEST_F(KivoPoolStrings, CopyHonoursTheMinimumSize) {
    Categories = KIVO_DEBUG_MEMORY;
    char *s = nullptr;
    EXPECT_STREQ(CopyStringEx(&s, "short", 260, &root_, &group_, "minimum", 1), "short");
    EXPECT_NE(text().find(" 260/1 group "), std::string::npos);
    // 260 bytes round up to the next multiple of 32, which is 288. The plain copy below needs 6
    // bytes with its terminator and gets 32.
    EXPECT_EQ(block_size(s), 288u);
    char *t = nullptr;
    VnlKivoCopyString(&t, "short", &root_, &group_, "test", __LINE__);
    EXPECT_EQ(block_size(t), 32u);
    // The same string again changes nothing; without a pointer nothing is returned.
    EXPECT_EQ(VnlKivoCopyString(&t, t, &root_, &group_, "test", __LINE__), t);
    EXPECT_EQ(VnlKivoCopyString(nullptr, "x", &root_, &group_, "test", __LINE__), nullptr);
    EXPECT_EQ(VnlKivoCopyString(&t, nullptr, &root_, &group_, "test", __LINE__), t);
}

// The source lies within the block that is about to be replaced. The new copy must therefore be
// complete before the old block is freed, or "world", at offset 6, would be read from released
// memory.
TEST_F(KivoPoolStrings, CopyFromInsideTheOldString) {
    char *s = VnlKivoDuplicateString("hello world", &root_, &group_, "test", __LINE__);
    char *old = s;
    EXPECT_STREQ(VnlKivoCopyString(&s, s + 6, &root_, &group_, "test", __LINE__), "world");
    EXPECT_EQ(VnlKivoCheckMemory(old, "test", __LINE__), 0);
    char *d = VnlKivoDuplicateString("abcdef", &root_, &group_, "test", __LINE__);
    EXPECT_STREQ(DuplicateString(&d, d + 3, &root_, &group_, "test", __LINE__), "def");
}

TEST_F(KivoPoolStrings, DuplicateReplacesThePoolString) {
    EXPECT_EQ(VnlKivoDuplicateString(nullptr, &root_, &group_, "test", __LINE__), nullptr);
    char *d = nullptr;
    EXPECT_STREQ(DuplicateString(&d, "one", &root_, &group_, "test", __LINE__), "one");
    char *old = d;
    EXPECT_STREQ(DuplicateString(&d, "two", &root_, &group_, "test", __LINE__), "two");
    EXPECT_EQ(VnlKivoCheckMemory(old, "test", __LINE__), 0);
    // A null source leaves the present string alone and returns it; it does not clear the
    // variable.
    EXPECT_EQ(DuplicateString(&d, nullptr, &root_, &group_, "test", __LINE__), d);
    EXPECT_STREQ(d, "two");
}
