// The patch table applied to a SHAFT copy.
#include <gtest/gtest.h>

#include "driver/tables/shaft.h"
#include "driver/tables/tests/shaft_test_support.h"
#include "sim/tables/shaft_builder.h"

using namespace sim::tables;

namespace {

// A SHAFT whose revision record leads its first region, then free bytes to patch.
Bytes shaft_copy(const std::string &family = "P52") {
    // The sixteen free bytes run from 0xA0 to 0xAF and all differ, so a patch written one place
    // off would show. The 64 zero bytes added behind the finished table belong to the copy but not
    // to the table, and they count towards the length that PatchSHAFT is given.
    Table t;
    t.regions.push_back({SHAFT_REGION_SSR, record_bytes(revision_record(0x0102, family))});
    Bytes free_bytes(16);
    for (int i = 0; i < 16; ++i) free_bytes[i] = std::uint8_t(0xA0 + i);
    t.regions.push_back({SHAFT_REGION_ENV, record_bytes({9, 1, free_bytes})});
    Bytes b = build_table(t);
    b.resize(b.size() + 64, 0);
    return b;
}

// Offset of the free bytes inside shaft_copy().
std::uint16_t free_at(const Bytes &shaft) {
    // Searches for the pair 0xA0, 0xA1 instead of a single 0xA0, which makes a chance hit in the
    // header or the revision record less likely. Testing i + 1 against the size keeps the second
    // read inside the copy, also when the copy is empty.
    for (std::size_t i = 0; i + 1 < shaft.size(); ++i)
        if (shaft[i] == 0xA0 && shaft[i + 1] == 0xA1) return std::uint16_t(i);
    return 0;
}

// Builds a table that PatchSHAFT accepts as it stands: the revision record in the first region,
// the patch records in the second. The error tests start from this and damage one thing at a time.
Table patch_table(std::vector<Record> patches, const std::string &family = "P52") {
    Table t;
    t.signature = "$SHP";
    t.end = "$ENDSHP";
    t.regions.push_back({SHAFT_REGION_SSR, record_bytes(revision_record(0x0102, family))});
    t.regions.push_back({SHAFT_REGION_FEATURE, records_body(patches)});
    return t;
}

// PatchSHAFT changes the copy in place, so each case needs a new one. Tests with several cases
// call SetUp again by hand between them, which also gives them an empty message list to compare
// against.
class Patch : public ::testing::Test {
protected:
    void SetUp() override {
        test_services_install();
        shaft = shaft_copy();
        at = free_at(shaft);
    }
    // The built table stays in the fixture, so a test can look at its bytes after the call. The
    // copy's full size is passed, padding included, and that is the limit for patch offsets.
    int apply(const Table &t) {
        patch = build_table(t);
        return PatchSHAFT(shaft.data(), std::uint32_t(shaft.size()), patch.data());
    }
    Bytes shaft, patch;
    std::uint16_t at = 0;
};

// A table without regions is valid and is applied as nothing to do. Bytes 6 and 7 hold the offset
// of the end mark, low byte first: eight header bytes and the region count put it at 9.
TEST_F(Patch, EmptyTableChangesNothing) {
    Table t;
    t.signature = "$SHP";
    t.end = "$ENDSHP";
    const Bytes before = shaft;
    EXPECT_EQ(apply(t), 1);
    EXPECT_EQ(patch[6] | patch[7] << 8, 9);
    EXPECT_EQ(shaft, before);
    EXPECT_TRUE(test_texts().empty());
}

// Comparing and replacing go on together, one byte at a time, and nothing is rolled back on a
// mismatch. With 0xA0, 0xCC expected, the first byte matches and becomes 0x11, then 0xCC fails
// against 0xA1. The message therefore shows the actual data as 0xa111, low byte first, with the
// new byte already in it.
TEST_F(Patch, ComparesAndReplacesByteByByte) {
    struct Case {
        const char *name;
        Bytes expected, fresh;
        int result;
        Bytes after;   // the free bytes' first four afterwards
        std::vector<std::string> messages;
    };
    const std::string o = std::to_string(at);
    const std::vector<Case> cases = {
        {"one byte", {0xA0}, {0x11}, 1, {0x11, 0xA1, 0xA2, 0xA3}, {}},
        {"two bytes", {0xA0, 0xA1}, {0x11, 0x22}, 1, {0x11, 0x22, 0xA2, 0xA3}, {}},
        {"four bytes", {0xA0, 0xA1, 0xA2, 0xA3}, {1, 2, 3, 4}, 1, {1, 2, 3, 4}, {}},
        {"one byte differs", {0xA5}, {0x11}, 0, {0xA0, 0xA1, 0xA2, 0xA3},
         {"Single byte patch mis-match at offset " + o + " in the SHAFT",
          "Expected SHAFT data in the Patch: 0xa5 did not match the actual data: 0xa0"}},
        {"two bytes, the second differs", {0xA0, 0xCC}, {0x11, 0x22}, 0, {0x11, 0xA1, 0xA2, 0xA3},
         {"Two byte patch mis-match beginning at offset " + o + " in the SHAFT",
          "Expected SHAFT data in the Patch is: 0xcca0", "Actual SHAFT data is: 0xa111"}},
        {"four bytes, the third differs", {0xA0, 0xA1, 0x00, 0xA3}, {1, 2, 3, 4}, 0, {1, 2, 0xA2, 0xA3},
         {"Four byte patch mis-match beginning at offset " + o + " in the SHAFT",
          "Expected SHAFT data in the Patch is: 0xa300a1a0", "Actual SHAFT data is: 0xa3a20201"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(apply(patch_table({fixed_patch(at, c.expected, c.fresh)})), c.result);
        EXPECT_EQ(Bytes(shaft.begin() + at, shaft.begin() + at + 4), c.after);
        auto texts = test_texts();
        // A failed patch also leaves a closing message about the unread rest of the record. Only
        // its beginning is compared, since the number depends on where the patch stopped; it is
        // then removed so that the remaining messages can be matched exactly.
        if (c.result == 0) {
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts.back().rfind("End of the Patch Record was not reached. Remaining patch length: ", 0), 0u);
            texts.pop_back();
        }
        EXPECT_EQ(texts, c.messages);
    }
}

// The three expected and three new bytes take six of the eleven data bytes, and the other five
// describe the patch.
TEST_F(Patch, VariablePatches) {
    Record var = var_patch(at, {0xA0, 0xA1, 0xA2}, {7, 8, 9});
    EXPECT_EQ(var.data.size(), 11u);   // three bytes need the length byte 11
    EXPECT_EQ(apply(patch_table({var})), 1);
    EXPECT_EQ(Bytes(shaft.begin() + at, shaft.begin() + at + 4), (Bytes{7, 8, 9, 0xA3}));

    SetUp();
    var = var_patch(at, {0xA0, 0xA1, 0xA2}, {7, 8, 9});
    // The length byte and the data shrink together, so the record still fills its region exactly
    // and only the check of the variable patch's own length can refuse it.
    var.length = 10;
    var.data.pop_back();
    EXPECT_EQ(apply(patch_table({var})), 0);
    EXPECT_EQ(test_texts()[0], "Variable patch data length 10 not as expected");

    SetUp();
    EXPECT_EQ(apply(patch_table({var_patch(at, {0xA0, 0xFF}, {7, 8})})), 0);
    EXPECT_EQ(test_texts()[0], "Variable byte patch mis-match for data beginning at offset " + std::to_string(at) + " in the SHAFT");
    EXPECT_EQ(shaft[at], 7);   // bytes already replaced stay replaced
}

// The last byte of the copy is a padding zero and equals the first expected byte, so a bytewise
// start would overwrite it. That it stays unchanged shows that the whole span is checked before
// anything is written. 0xFFFF is the highest offset that 16 bits can hold.
TEST_F(Patch, PatchReachingPastTheCopyIsAMismatch) {
    const std::uint16_t last = std::uint16_t(shaft.size() - 1);
    const Bytes before = shaft;
    EXPECT_EQ(apply(patch_table({fixed_patch(last, {0, 0}, {1, 1})})), 0);
    EXPECT_EQ(test_texts()[0], "Two byte patch mis-match beginning at offset " + std::to_string(last) + " in the SHAFT");
    EXPECT_EQ(shaft, before);
    SetUp();
    EXPECT_EQ(apply(patch_table({var_patch(0xFFFF, {0, 0}, {1, 1})})), 0);
    EXPECT_EQ(shaft, before);
}

// The family strings are compared for information only: a difference is reported and the patch
// still goes in. Positions count from zero, so P62 against P52 differs at byte #1.
TEST_F(Patch, AnotherRomFamilyStillPatches) {
    EXPECT_EQ(apply(patch_table({fixed_patch(at, {0xA0}, {0x55})}, "P62")), 1);
    EXPECT_EQ(test_texts(), std::vector<std::string>{"SHAFT and Patch signature strings do not match at byte #1"});
    EXPECT_EQ(shaft[at], 0x55);
}

TEST_F(Patch, TableAndRegionErrors) {
    struct Case {
        const char *name;
        Table t;
        std::string first;
    };
    // Starts from a table that would patch successfully and applies one change, so the refusal can
    // only come from that change.
    auto with = [&](auto change) {
        Table t = patch_table({fixed_patch(at, {0xA0}, {0x55})});
        change(t);
        return t;
    };
    // Where a length is computed, 3 + 7 + 1 stands for the record's three header bytes, its seven
    // data bytes and the one stray byte. The SSR record with length byte 3 is reported as 2, one
    // less than the byte in the table.
    const std::vector<Case> cases = {
        {"three regions", with([](Table &t) { t.regions.push_back(t.regions[0]); }),
         "Number of Region IDs 3 is more than the maximum allowed"},
        {"end signature", with([](Table &t) { t.end = "$ENDSHX"; }),
         "Patch end signature is incorrect: $ENDSHX instead of $ENDSHP"},
        {"identifier", with([](Table &t) { t.signature = "$SHF"; }), "Patch Identifier/Version incorrect"},
        {"version", with([](Table &t) { t.major = 2; }), "Patch Identifier/Version incorrect"},
        {"two SSR regions", with([](Table &t) { t.regions[1] = t.regions[0]; }),
         "Attempting to parse the Patch SSR region twice"},
        {"two data regions", with([](Table &t) { t.regions[0] = t.regions[1]; }),
         "Attempting to parse the Patch Data region twice"},
        {"unknown region", with([](Table &t) { t.regions[1].id = 5; }), "Unknown Patch Region ID: 0x5"},
        {"region too long", with([](Table &t) { t.regions[1].length = 200; }),
         "Region length 200 is greater than the remaining Patch length"},
        {"SSR record short of its region", with([](Table &t) { t.regions[0].body.push_back(0); }),
         "SSR Region length " + std::to_string(3 + 7 + 1) + " is not as expected"},
        {"SSR record length 0", with([](Table &t) { t.regions[0].body = {2, 1, 0}; }), "SSR record length 0 is zero"},
        {"SSR record length 1", with([](Table &t) { t.regions[0].body = {2, 1, 1, 1}; }),
         "Record length 1 less than or equal to one byte"},
        {"SSR record length 3", with([](Table &t) { t.regions[0].body = {2, 1, 3, 1, 0, 0}; }),
         "Record length 2 incorrect"},
        {"unknown patch type", with([](Table &t) { t.regions[1].body = record_bytes({3, 1, {1}}); }),
         "Unknown patch type: 0x3"},
        {"fixed patch sub-type", with([](Table &t) { t.regions[1].body = record_bytes({1, 1, {4, 0, 0, 0, 0}}); }),
         "Unknown fixed length patch subtype: 0x4"},
        {"fixed patch length", with([](Table &t) { t.regions[1].body = record_bytes({1, 1, {2, 0, 0, 0, 0}}); }),
         "Fixed patch data length 5 not as expected"},
        {"variable patch sub-type", with([](Table &t) { t.regions[1].body = record_bytes({2, 1, {2, 0, 0, 0, 0}}); }),
         "Unknown variable patch subtype: 0x2"},
        {"record past the region", with([](Table &t) { t.regions[1].body = {1, 1, 9, 1}; }),
         "Patch Data Region length 4 invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(apply(c.t), 0);
        ASSERT_FALSE(test_texts().empty());
        // Only the first message is compared, because further ones may follow once parsing has
        // been given up.
        EXPECT_EQ(test_texts()[0], c.first);
    }
    SetUp();
    EXPECT_EQ(PatchSHAFT(nullptr, 0, shaft.data()), 0);
    EXPECT_EQ(test_texts()[0], "Incorrect SHAFT or Patch pointer");
    // A table whose end offset (1) leaves it 8 bytes long, copied as the
    // driver copies it: no region count is read past it.
    SetUp();
    // The end mark is looked for at offset 1, so the seven bytes read there begin with S, H, P and
    // a zero, which is why the message prints SHP.
    const Bytes short_table = {'$', 'S', 'H', 'P', 0, 1, 1, 0};
    EXPECT_EQ(PatchSHAFT(shaft.data(), std::uint32_t(shaft.size()), short_table.data()), 0);
    EXPECT_EQ(test_texts()[0], "Patch end signature is incorrect: SHP instead of $ENDSHP");
}

// The expected byte 0x00 does not match the 0xA0 in the copy, so a result of 1 proves that the
// record is skipped without being compared. The second patch shows that stepping over it lands on
// the next record.
TEST_F(Patch, RecordsWithoutThePresentBitAreStepped) {
    Record off = fixed_patch(at, {0x00}, {0x55});
    off.flags = 0;
    Table t = patch_table({off, fixed_patch(std::uint16_t(at + 1), {0xA1}, {0x66})});
    t.regions[0].body[1] = 0;   // the revision record too
    EXPECT_EQ(apply(t), 1);
    EXPECT_EQ(shaft[at], 0xA0);
    EXPECT_EQ(shaft[at + 1], 0x66);
    EXPECT_TRUE(test_texts().empty());
}

}  // namespace
