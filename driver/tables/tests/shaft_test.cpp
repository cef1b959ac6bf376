// The hardware description table parser, called directly with a
// HEALTH_DATA and the test services table; tables come from the builders.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "driver/tables/kinds.h"
#include "driver/tables/shaft.h"
#include "driver/tables/tests/shaft_test_support.h"
#include "sim/tables/shaft_builder.h"

using namespace sim::tables;

// Two kinds' insert functions, so the tests see what the parser hands over.
struct Inserted {
    const char *kind;
    int index;
    // Held by value, so the recording stays as it was at the moment of the call. Pointers inside
    // it still lead into the HEALTH_DATA of that test.
    OSFEATUREHNDLERS block;
};
// Global because the parser calls plain functions, which cannot carry a reference to the fixture.
// SetUp empties it.
static std::vector<Inserted> g_inserted;
// What both recorders answer: 0 accepts the feature, and the failure test sets 1 to have it
// refused.
static int g_insert_result;

int insert_basic_fan(HEALTH_DATA *, std::uint8_t index, OSFEATUREHNDLERS *block) {
    g_inserted.push_back({"BasicFan", index, *block});
    return g_insert_result;
}
int insert_adt74xx_fan(HEALTH_DATA *, std::uint8_t index, OSFEATUREHNDLERS *block) {
    g_inserted.push_back({"ADT74XXFan", index, *block});
    return g_insert_result;
}
int insert_nothing(HEALTH_DATA *, std::uint8_t, OSFEATUREHNDLERS *) { return 0; }

// The parser's kinds in these tests: the two recorders, every other kind inserts nothing.
const KINDINSERT *shaft_kinds() {
    // Static, so that the returned pointer stays valid after the call. The loop fills every slot
    // first and the two recorders replace theirs afterwards; in the other order the loop would
    // overwrite them.
    static KINDINSERT kinds[KIND_SLOTS];
    for (int i = 0; i < KIND_SLOTS; ++i) kinds[i] = {KIND_SLOT(i), insert_nothing};
    kinds[KIND_BASIC_FAN].pInsert = insert_basic_fan;
    kinds[KIND_ADT74XX_FAN].pInsert = insert_adt74xx_fan;
    return kinds;
}

namespace {

// A fan that parses without a message. The five field bytes are the descriptor 0x0001 (low byte
// first), the parameter 0x40 and a shared group of 0. The fan's id doubles as the GPI bit, and the
// mechanism goes to slot 5, the interrupt slot.
Feature fan(std::uint8_t id, std::uint8_t sub = 1) {
    Feature f;
    f.type = SHAFT_FAN;
    f.id = id;
    f.sub = sub;
    f.fields = {0x01, 0x00, 0x40, 0x00, 0x00};    // descriptor, fan parameter, shared group
    f.mechanisms = {{5, MECH_ASIC, MECH_ASIC_GPI, {std::uint8_t(id), 0, 0, 0, 0}}};
    return f;
}

Record revision(const std::string &family = "P52", std::uint16_t version = 0x0102) {
    return revision_record(version, family);
}

// Puts the set-up records ahead of the features. Tests that alter a table rely on this order and
// use regions[1] for the feature region.
Table table(std::vector<Record> ssr, std::vector<Feature> features) {
    Table t;
    t.regions.push_back({SHAFT_REGION_SSR, records_body(ssr)});
    t.regions.push_back({SHAFT_REGION_FEATURE, features_body(features)});
    return t;
}

// Besides the HEALTH_DATA, the parser has state of its own that outlives a parse. SetUp renews
// everything: messages, kinds, parser state, recordings and the block. Tests that loop over cases
// call it for each one, as leftovers such as seen ids or counts would change the next result.
class Shaft : public ::testing::Test {
protected:
    void SetUp() override {
        test_services_install();
        test_parser_install(shaft_kinds());
        ShaftParserUnload();
        g_inserted.clear();
        g_insert_result = 0;
        hd = new_health_data();
    }
    // Keeps the built bytes in the fixture, so they outlive the call to the parser.
    int parse(const Table &t) {
        bytes = build_table(t);
        return ParseSHAFT(bytes.data(), hd.get());
    }
    std::unique_ptr<HEALTH_DATA> hd;
    Bytes bytes;
};

TEST_F(Shaft, HeaderAndRegionEdges) {
    struct Case {
        const char *name;
        Table t;
        int result;
        std::vector<std::string> messages;
    };
    const Table good = table({revision()}, {fan(1)});
    // Three bytes of region header plus the body: what is still unread when the parser stands in
    // front of the feature region. The expected messages are computed from it.
    const std::size_t feature_region = 3 + good.regions[1].body.size();
    auto with = [&](auto change) {
        Table t = good;
        change(t);
        return t;
    };
    // The remaining length in a message includes the region header, while the region's own length
    // does not. With a body of 40 bytes, a region length of 41 is refused against a remainder of
    // 43, because 41 + 3 exceeds it. A table may have three regions at most, and the environment
    // region is accepted here without being read into HEALTH_DATA.
    const std::vector<Case> cases = {
        {"complete", good, 1, {}},
        {"lengths one byte short of the end", with([](Table &t) { t.end_offset_delta = 1; }), 0,
         {"Parsing of SHAFT incomplete. Remaining SHAFT length: 1\n"}},
        {"a fourth region", with([](Table &t) {
             t.regions.push_back({SHAFT_REGION_ENV, {}});
             t.regions.push_back({SHAFT_REGION_ENV, {}});
         }),
         0, {"Number of Region IDs 4 is more than maximum allowed\n"}},
        {"two feature regions", with([&](Table &t) { t.regions.push_back(t.regions[1]); }), 0,
         {"Attempting to parse the Feature Region twice\n",
          "Parsing of SHAFT incomplete. Remaining SHAFT length: " + std::to_string(feature_region) + "\n"}},
        {"end signature", with([](Table &t) { t.end = "$ENDSHX"; }), 0, {"SHAFT end signature is incorrect\n"}},
        {"identifier", with([](Table &t) { t.signature = "$SHG"; }), 0, {"SHAFT identifier or version incorrect\n"}},
        {"major version 2", with([](Table &t) { t.major = 2; }), 0, {"SHAFT identifier or version incorrect\n"}},
        {"unknown region", with([](Table &t) { t.regions[1].id = 7; }), 0,
         {"Unknown Region ID: 0x7\n",
          "Parsing of SHAFT incomplete. Remaining SHAFT length: " + std::to_string(feature_region) + "\n"}},
        {"region longer than the rest", with([&](Table &t) { t.regions[1].length = int(feature_region - 3 + 1); }), 0,
         {"Region length: " + std::to_string(feature_region - 2) + " greater than remaining SHAFT length: " +
              std::to_string(feature_region) + "\n",
          "Parsing of SHAFT incomplete. Remaining SHAFT length: " + std::to_string(feature_region) + "\n"}},
        {"environment region passed over",
         with([](Table &t) { t.regions.push_back({SHAFT_REGION_ENV, record_bytes({9, 1, {1, 2, 3}})}); }), 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(parse(c.t), c.result);
        // Compares the whole list, so an additional message fails the case just as a missing one
        // does.
        EXPECT_EQ(test_texts(), c.messages);
    }
}

// Separates two kinds of refusal. Too many regions is found in the header, before any region is
// read, and HEALTH_DATA stays untouched. A repeated region is found only on reaching it, when the
// first one has already been applied.
TEST_F(Shaft, RegionsAreReadOnlyAfterTheHeaderChecks) {
    Table t = table({revision()}, {fan(1)});
    t.regions.push_back({SHAFT_REGION_ENV, {}});
    t.regions.push_back({SHAFT_REGION_ENV, {}});
    EXPECT_EQ(parse(t), 0);
    EXPECT_EQ(hd->ShaftVersionInfo.ucDataAvailable, 0);
    EXPECT_EQ(hd->ShaftVersionInfo.ucVersionValid, 0);
    EXPECT_EQ(hd->FanHeader.ucNumSupportedByChassis, 0);

    SetUp();
    t = table({revision()}, {fan(1)});
    t.regions.push_back(t.regions[1]);
    EXPECT_EQ(parse(t), 0);
    // A result of 0 therefore does not mean that HEALTH_DATA is empty: what was stored before the
    // error is not taken back.
    EXPECT_EQ(hd->FanHeader.ucNumSupportedByChassis, 1);   // the first feature region was applied
}

// Going over the limit costs only the surplus fan: the table is still accepted and the first ten
// are handed over. Indexes count from zero, so the tenth fan has index 9, while the highest id is
// 10.
TEST_F(Shaft, EleventhFanIsSkipped) {
    std::vector<Feature> fans;
    for (int i = 1; i <= 11; ++i) fans.push_back(fan(std::uint8_t(i)));
    EXPECT_EQ(parse(table({revision()}, fans)), 1);
    EXPECT_EQ(test_texts(), std::vector<std::string>{"The number of fans present: 11 is more than the maximum allowed: 10\n"});
    EXPECT_EQ(hd->FanHeader.ucNumSupportedByChassis, 10);
    EXPECT_EQ(hd->FanHeader.ucMaximum_ucID, 10);
    ASSERT_EQ(g_inserted.size(), 10u);
    EXPECT_EQ(g_inserted[9].index, 9);
}

// A refused fan leaves two different traces. Its entry is not used up, so the next fan goes into
// the same index 0, but its id is remembered. Another fan with id 3 is then a duplicate and
// rejects the whole table, whereas id 4 is accepted.
TEST_F(Shaft, UnknownSubTypeThenDuplicate) {
    struct Case {
        std::uint8_t next_id;
        int result;
        std::vector<std::string> first_messages;
    };
    const std::vector<Case> cases = {
        {4, 1, {"Unknown Fan Type: Fan #3\n"}},
        {3, 0, {"Unknown Fan Type: Fan #3\n", "Duplicate Fan IDs: Two Fans have ID #3\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.next_id));
        SetUp();
        EXPECT_EQ(parse(table({revision()}, {fan(3, 5), fan(c.next_id)})), c.result);
        auto texts = test_texts();
        // Cuts the list to the messages under test; the duplicate case may be followed by more.
        // Taking the smaller size avoids padding a short list with empty strings, which would hide
        // how many messages really came.
        texts.resize(std::min(texts.size(), c.first_messages.size()));
        EXPECT_EQ(texts, c.first_messages);
        // The result serves as the expected count too: one fan is stored when the table is
        // accepted, none when it is refused.
        EXPECT_EQ(hd->FanHeader.ucNumSupportedByChassis, c.result);
        if (c.result) {
            EXPECT_EQ(hd->FansData[0].CommonInfo.ucId, 4);   // stored in the refused record's entry
            EXPECT_EQ(hd->FansData[0].CommonInfo.ucDataAvailable, 1);
        }
    }
}

// One mechanism that the parser does not take costs the feature its place, although the table as a
// whole is accepted and nothing is reported. The valid mechanism that fan() brings along does not
// save it.
TEST_F(Shaft, MechanismKindsDroppedQuietly) {
    struct Case {
        const char *name;
        Mechanism mech;
    };
    // Slots run from 1 to 8, so 0 and 9 are the nearest values outside. The short GPI payload has
    // three bytes where the accepted one has five.
    const std::vector<Case> cases = {
        {"kind 0x21", {1, 0x21, 1, {0, 0}}},
        {"kind 0x23", {1, 0x23, 1, {0, 0}}},
        {"kind 0x2A", {1, 0x2A, 1, {0}}},
        {"kind 0x1F", {1, 0x1F, 1, {0}}},
        {"ASIC sub-type 8", {1, MECH_ASIC, 8, {0}}},
        {"I2C device sub-type 4", {1, MECH_IIC, 4, {0, 0, 0, 0, 0}}},
        {"short GPI payload", {1, MECH_ASIC, MECH_ASIC_GPI, {0, 0, 0}}},
        {"blowout controller without its last group", {8, MECH_BLOWOUT_CTLR, 1, {1, 2, 3, 4}}},
        {"slot 0", {0, MECH_ASIC, MECH_ASIC_BLOWOUT, {0}}},
        {"slot 9", {9, MECH_ASIC, MECH_ASIC_BLOWOUT, {0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Feature f = fan(1);
        f.mechanisms.push_back(c.mech);
        EXPECT_EQ(parse(table({revision()}, {f})), 1);
        EXPECT_TRUE(test_texts().empty());
        EXPECT_EQ(hd->FanHeader.ucNumSupportedByChassis, 0);
        EXPECT_TRUE(g_inserted.empty());
    }
}

// The mechanisms are listed out of order on purpose: the slot number in the record decides where
// each one goes, not its position. Slots 1 to 8 are status, second status, presence, setup,
// interrupt, reading, polling and blowout.
TEST_F(Shaft, MechanismsLandInTheirSlots) {
    Feature f = fan(1);
    f.mechanisms = {
        {5, MECH_ASIC, MECH_ASIC_COMPOSITE, {0x05, 0x00}},
        {1, MECH_ASIC, MECH_ASIC_GPI, {33, 1, 2, 3, 0}},
        {3, MECH_ASIC, MECH_ASIC_FUNCREAD, {1, 2, 3, 4, 5, 0}},
        {6, MECH_IIC, 2, {0x90, 1, 2, 0xFF, 0x10}},
        {7, MECH_ASIC, MECH_ASIC_POLLING, {0x3C, 0, 0}},
        {8, MECH_BLOWOUT_CTLR, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {4, MECH_ASIC, MECH_ASIC_FIELD, {0x05, 0, 0, 0, 1, 2, 3}},
        {2, 0x26, 1, {0x34, 0x12, 7, 8}},
    };
    ASSERT_EQ(parse(table({revision()}, {f})), 1);
    const auto *m = reinterpret_cast<const SHAFTMECHBLOCK *>(hd->FanStats[0].Mechanisms);
    // Multi-byte values are stored low byte first, so the bytes 0x05, 0x00 become 0x0005. The
    // four-byte mask of the setup mechanism is read in the same way.
    EXPECT_EQ(m->MechInterrupt.Asic.usComposite, 0x0005);
    EXPECT_EQ(m->MechStatus.Asic.Gpi.ucGpiBit, 33);
    EXPECT_EQ(m->MechPresence.Asic.FuncRead.ucValue, 5);
    EXPECT_EQ(m->MechReading.Iic.ucDevAddr, 0x90);
    EXPECT_EQ(m->MechReading.Iic.ucBus, 1);
    EXPECT_EQ(m->MechPolling.Asic.Poll.ucPollPeriod, 0x3C);
    // The blowout controller's eleven payload bytes are kept unchanged behind the kind and the
    // sub-type, which gives thirteen consecutive bytes to compare.
    const std::uint8_t blowout[] = {MECH_BLOWOUT_CTLR, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(std::memcmp(&m->MechBlowout, blowout, sizeof blowout), 0);
    EXPECT_EQ(m->MechSetup.Asic.Field.ulMask, 0x5u);
    EXPECT_EQ(m->MechStatus2.ucData[0], 0x34);
    ASSERT_EQ(g_inserted.size(), 1u);
    // The handler gets the address of the mechanisms inside HEALTH_DATA and not a copy, so both
    // see the same bytes.
    EXPECT_EQ(g_inserted[0].block.pFtrMechs, hd->FanStats[0].Mechanisms);
}

// The low six bits are the number and the top two the unit: 00 microseconds, 10 milliseconds, 01
// seconds. 0x85 is 5 with the millisecond bits, hence 5000, and 0x45 is 5 seconds, hence 5000000.
// With both bits set the result is 0, whatever the number.
TEST(ShaftDelay, Units) {
    const struct {
        std::uint8_t byte;
        std::uint32_t usec;
    } cases[] = {{0x05, 5}, {0x3F, 63}, {0x85, 5000}, {0xBF, 63000}, {0x45, 5000000}, {0xC5, 0}, {0x00, 0}};
    for (auto c : cases) EXPECT_EQ(ShaftDelayMicroseconds(c.byte), c.usec) << std::hex << int(c.byte);
}

TEST_F(Shaft, CommonDataReachesTheHandlerBlock) {
    Feature f = fan(7);
    // The three delays go to reading, verifying and setting, in this order. Each has a different
    // unit so that a swap would show; the last has both unit bits set and arrives as 0.
    f.delays[0] = 0x85;
    f.delays[1] = 0x45;
    f.delays[2] = 0xC5;
    f.count = 0x43;
    f.location = 0x0123;
    f.red_group = 0x0801;
    f.reaction = 0x0018;
    f.red_reaction = 0x0008;
    f.params[0] = 9;
    ASSERT_EQ(parse(table({revision()}, {f})), 1);
    ASSERT_EQ(g_inserted.size(), 1u);
    const OSFEATUREHNDLERS &b = g_inserted[0].block;
    EXPECT_EQ(b.ulReadDelay, 5000u);
    EXPECT_EQ(b.ulVerifyDelay, 5000000u);
    EXPECT_EQ(b.ulSetDelay, 0u);
    EXPECT_EQ(b.ucFtrFlags, 0x43);
    const COMMONFEATUREINFO &ci = hd->FansData[0].CommonInfo;
    EXPECT_EQ(ci.ucId, 7);
    EXPECT_EQ(ci.Location, 0x0123);
    EXPECT_EQ(ci.RedGroup, 0x0801);
    // The public block carries the ordinary reaction. The one for redundant operation is found
    // only in the parser's own entry, next to a second copy of the ordinary one.
    EXPECT_EQ(ci.Reaction, 0x0018);
    EXPECT_EQ(ci.FeatureState & bit_Detected, bit_Detected);
    const SHAFTFEATUREENTRY *e = ShaftEntry(hd.get(), SHAFT_FAN, 0);
    EXPECT_EQ(e->NonRedReaction, 0x0018);
    EXPECT_EQ(e->RedReaction, 0x0008);
    EXPECT_EQ(e->ucFeatureParam1, 9);
    // The fan entry starts with the common feature entry, so the pointer returned by ShaftEntry
    // can be read as the fan type once the feature type is known.
    EXPECT_EQ(reinterpret_cast<const SHAFTFANENTRY *>(e)->ucFanParam, 0x40);
    EXPECT_EQ(hd->FansData[0].FanBasic.FanDescriptor, 1);
    EXPECT_EQ(hd->FansData[0].FanBasic.ucDataAvailable, 1);
}

// At most 32 registers are copied, but the count keeps the announced number. With 40 announced,
// ucNmiRegisterCount is 40 and only 32 values are stored, so code that walks the list must limit
// itself to the array and not trust the count alone.
TEST_F(Shaft, NmiRegisterListCap) {
    struct Case {
        int announced;
        int copied;
    };
    for (Case c : {Case{40, 32}, Case{3, 3}}) {
        SCOPED_TRACE(c.announced);
        SetUp();
        std::vector<std::uint32_t> regs;
        for (int i = 0; i < c.announced; ++i) regs.push_back(0xC00u + i);
        ASSERT_EQ(parse(table({revision(), nmi_record(2, regs)}, {})), 1);
        EXPECT_EQ(hd->ucNmiPresent, 1);
        EXPECT_EQ(hd->ucNmiSourceKind, 2);
        EXPECT_EQ(hd->ucNmiRegisterCount, c.announced);
        EXPECT_EQ(hd->ucNmiSourceRegsValid, 1);
        for (int i = 0; i < MGMT_NMI_SOURCE_REGS; ++i)
            EXPECT_EQ(hd->ulNmiSourceRegs[i], i < c.copied ? 0xC00u + i : 0u) << i;
    }
    // A list that does not fit in the record is not taken.
    SetUp();
    Record r = nmi_record(1, {0xCA0});
    // Raises the announced count to 40 while the record still holds a single register. The list is
    // then left out as a whole, not shortened, and the table is accepted all the same.
    r.data[3] = 40;
    ASSERT_EQ(parse(table({revision(), r}, {})), 1);
    EXPECT_EQ(hd->ucNmiSourceRegsValid, 0);
    EXPECT_EQ(hd->ulNmiSourceRegs[0], 0u);
}

TEST_F(Shaft, SystemSetUpRecords) {
    // sub-type 5: engine A Pildor, 7-bit address, interrupt driven; engine B number 1
    Record asic{SSR_ASIC_INFO, 1, {5, 0x02, 0x40, 0x41, 0x05, 0x34, 0x12, 7, 0x03, 0x01, 0x20, 0x01, 9, 0xAA, 0xBB}};
    // The first data byte is the sub-type and is not stored, so the 6 at position 2 of the record
    // ends up in ucMcaInfo[1].
    Record mca{SSR_MCA_INFO, 1, {1, 0, 6, 0, 0}};
    const Record blowout{SSR_BLOWOUT_INFO, 1, {1, 0x5A}};
    // The family name has 40 characters to overrun its field: 31 are kept, followed by the
    // terminating zero.
    ASSERT_EQ(parse(table({revision(std::string(40, 'F'), 0x0304), asic, mca, blowout}, {})), 1);
    const ASICTABLEINFO &a = hd->AsicData.TableInfo;
    EXPECT_EQ(a.ucPresent, 1);
    EXPECT_EQ(a.usFeatures & 1, 1);
    EXPECT_EQ(a.bGenerationB, 1);
    EXPECT_EQ(a.ucLocationFlag, 1);
    EXPECT_EQ(a.ucEngineKind, 1);
    EXPECT_EQ(a.ucParam1, 0xAA);
    EXPECT_EQ(a.Engines[0].ucPresent, 1);
    EXPECT_EQ(a.Engines[0].ucOwnAddress, 0x34);
    EXPECT_EQ(a.Engines[0].bIntDriven, 1);
    EXPECT_EQ(a.Engines[0].ucClock, 7);
    EXPECT_EQ(a.Engines[1].ucEngineNumber, 1);
    EXPECT_EQ(a.Engines[1].ucEngineValue, 8);
    EXPECT_EQ(a.Engines[1].bIntDriven, 1);   // taken from descriptor A
    EXPECT_EQ(hd->ucMcaPresent, 1);
    EXPECT_EQ(hd->ucMcaInfo[1], 6);
    EXPECT_EQ(hd->ucBlowoutInfo, 0x5A);
    const PUBSHAFTVERSIONINFO &v = hd->ShaftVersionInfo;
    EXPECT_EQ(v.ucVersionValid, 1);
    // Read as single bytes to fix the order in memory: version 0x0304 has 0x03 first and 0x04
    // second.
    const auto *ver = reinterpret_cast<const std::uint8_t *>(&v.ShaftVersion);
    EXPECT_EQ(ver[0], 0x03);
    EXPECT_EQ(ver[1], 0x04);
    EXPECT_EQ(std::string(v.szRomFamily), std::string(31, 'F'));

    struct Bad {
        const char *name;
        std::vector<Record> ssr;
        std::string message;
    };
    // A second record of a kind that may occur once rejects the table, even when it is identical
    // to the first. In the last case a record announces five data bytes in a region of four bytes
    // in total; the length complaint comes first although type 9 is unknown as well.
    const std::vector<Bad> bad = {
        {"ASIC sub-type 4", {{SSR_ASIC_INFO, 1, {4, 0, 0, 0}}}, "Unknown ASIC Info subtype: 0x4\n"},
        {"two revisions", {revision(), revision()}, "Attempting to parse the SHAFT Revision Info Record in SSR twice\n"},
        {"two NMI records", {nmi_record(1, {}), nmi_record(1, {})}, "Attempting to parse the NMI Info Record in SSR twice\n"},
        {"two MCA records", {mca, mca}, "Attempting to parse the MCA Info Record in SSR twice\n"},
        {"two blowout records", {blowout, blowout}, "Attempting to parse the Blowout Info Record in SSR twice\n"},
        {"record past the region", {{9, 1, {1}, 5}}, "SSR Region length invalid: 4\n"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.name);
        SetUp();
        EXPECT_EQ(parse(table(b.ssr, {})), 0);
        ASSERT_FALSE(test_texts().empty());
        EXPECT_EQ(test_texts()[0], b.message);
    }
    SetUp();
    // An unknown record type is merely reported and stepped over, unlike an unknown ASIC sub-type,
    // which rejects the table.
    EXPECT_EQ(parse(table({{9, 1, {1}}, {SSR_ASIC_INFO, 1, {1, 0, 0x01, 0, 0, 0, 0}}}, {})), 1);   // ASIC 1 ignored
    EXPECT_EQ(test_texts(), std::vector<std::string>{"Unknown SSR Record Type: 0x9\n"});
    EXPECT_EQ(hd->AsicData.TableInfo.ucPresent, 0);
}

// The features are split over two parses because a power supply of sub-type 2 also fills in the
// power switch. In one table it would hide that the power switch record of sub-type 2 adds
// nothing.
TEST_F(Shaft, KindSpecifics) {
    // a temperature sensor without a reading mechanism, one with
    Feature t1{SHAFT_TEMP, 1, 1, 4};
    t1.fields = {0, 0, 70};
    // Has an interrupt mechanism but none in slot 6, the reading slot. Such a sensor shows 255 and
    // an invalid temperature, while its threshold of 70 is still valid. The second sensor has a
    // reading mechanism and starts at 0.
    t1.mechanisms = {{5, MECH_ASIC, MECH_ASIC_GPI, {1, 0, 0, 0, 0}}};
    Feature t2 = t1;
    t2.id = 2;
    t2.location = 0x0045;
    t2.mechanisms.push_back({6, MECH_IIC, 2, {0x90, 0, 2, 0xFF, 0}});
    // power switch sub-type 2 and a power supply of sub-type 2
    Feature sw{SHAFT_POWER_SWITCH, 1, 9, 2};
    Feature ps{SHAFT_POWER_SUPPLY, 1, 1, 2};
    ps.fields = {0x02, 0x00};
    ps.mechanisms = {{8, MECH_ASIC, MECH_ASIC_BLOWOUT, {0xFF}}};
    ASSERT_EQ(parse(table({revision()}, {t1, t2, sw})), 1);
    EXPECT_EQ(hd->TempHeader.ucNumSupportedByChassis, 2);
    EXPECT_EQ(hd->TempData[0].TempNumbers.ucCelciusTemperature, 255);
    EXPECT_EQ(hd->TempData[0].TempNumbers.ucTemperatureIsValid, 0);
    EXPECT_EQ(hd->TempData[0].TempNumbers.ucCelciusThreshold, 70);
    EXPECT_EQ(hd->TempData[0].TempNumbers.ucThresholdIsValid, 1);
    EXPECT_EQ(hd->TempData[1].TempNumbers.ucCelciusTemperature, 0);
    // The location 0x0045 is reduced to 0x05 in the sensor's entry, so bit 6 is not kept there.
    EXPECT_EQ(reinterpret_cast<SHAFTTEMPENTRY *>(ShaftEntry(hd.get(), SHAFT_TEMP, 1))->ucLocation, 0x05);
    EXPECT_EQ(hd->PowerSwitchHeader.ucNumSupportedByChassis, 0);
    EXPECT_EQ(hd->PowerSwitchHeader.ucDataAvailable, 0);
    EXPECT_TRUE(test_texts().empty());

    SetUp();
    ASSERT_EQ(parse(table({revision()}, {ps})), 1);
    EXPECT_EQ(hd->PowerSwitchHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->PowerSwitchData.ucPresent, 1);
    EXPECT_EQ(hd->PowerSwitchData.ulPowerSwitchState, 1u);
    const auto *m = reinterpret_cast<const SHAFTMECHBLOCK *>(hd->PowerStats[0].Mechanisms);
    // The record says 0xFF here, and the parser replaces it with 0x80 for this sub-type.
    EXPECT_EQ(m->MechBlowout.Asic.ucBlowoutAsic, 0x80);
    EXPECT_EQ(hd->PowerHeader.ucNumSupportedByChassis, 1);
}

// The correction applies to this family at this version and raises the stored version byte from
// 0x00 to 0x01. It takes two fans to see which value is tested: the second is parsed after the
// change and still gets the ADT74XX handler.
TEST_F(Shaft, FanCorrectionsOfOneRomFamily) {
    Table t = table({revision("T61x", 0x0100)}, {fan(1, 1), fan(2, 1)});
    t.minor = 23;
    ASSERT_EQ(parse(t), 1);
    ASSERT_EQ(g_inserted.size(), 2u);
    EXPECT_STREQ(g_inserted[0].kind, "ADT74XXFan");
    EXPECT_STREQ(g_inserted[1].kind, "ADT74XXFan");   // the saved version byte decides, not the corrected one
    EXPECT_EQ(hd->FansData[1].CommonInfo.ucTypeOf, 8);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(&hd->ShaftVersionInfo.ShaftVersion)[1], 0x01);
}

// A handler that returns an error counts as a fault of the table, unlike a mechanism that is not
// taken, and the fan is not added to the count.
TEST_F(Shaft, HandlerFailureRejectsTheTable) {
    g_insert_result = 1;
    EXPECT_EQ(parse(table({revision()}, {fan(5)})), 0);
    EXPECT_EQ(test_texts()[0], "Handler for fan ID 5 returned an error\n");
    EXPECT_EQ(hd->FanHeader.ucNumSupportedByChassis, 0);
}

// A record without any bytes has no id to report, so the message names #0. Once the id can be
// read, the message names it, as with #3 and #4.
TEST_F(Shaft, RecordLengths) {
    struct Case {
        const char *name;
        Feature f;
        int result;
        std::string message;
    };
    Feature zero = fan(3);
    zero.length = 0;
    zero.fixed = 0;
    Feature short_fixed = fan(3);
    short_fixed.fixed = 10;
    Feature fixed_past_record = fan(3);
    // Without mechanisms the record consists of its fixed part alone, so an announced 30 bytes
    // must reach beyond the record's end.
    fixed_past_record.mechanisms.clear();
    fixed_past_record.fixed = 30;
    Feature genint{SHAFT_GENERIC_INT, 1, 4, 1};
    genint.fixed = 8;
    Feature genint0{SHAFT_GENERIC_INT, 1, 4, 1};
    genint0.length = 0;
    genint0.fixed = 0;
    // Generic interrupts have two message texts that differ in the capital letter of Interrupt,
    // depending on whether the record is empty or its fixed part is short. The comparison is
    // exact, so both spellings matter.
    const std::vector<Case> cases = {
        {"no bytes", zero, 1, "The record length for Fan #0 is invalid\n"},
        {"short fixed part", short_fixed, 1, "The record length for Fan #3 is invalid\n"},
        {"fixed part past the record", fixed_past_record, 1, "The record length for Fan #3 is invalid\n"},
        {"generic interrupt, short fixed part", genint, 1, "The record length for Generic Interrupt #4 is invalid\n"},
        {"generic interrupt, no bytes", genint0, 1, "The record length for Generic interrupt #0 is invalid\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(parse(table({revision()}, {c.f})), 0);
        ASSERT_FALSE(test_texts().empty());
        EXPECT_EQ(test_texts()[0], c.message);
    }
}

// Needs only the services table: the environment parser is called here without the kinds and
// without a HEALTH_DATA. The record of type 7 stands between the two known ones to show that it is
// stepped over.
TEST(ShaftEnv, EnvironmentBlock) {
    test_services_install();
    Table t;
    t.regions.push_back({SHAFT_REGION_SSR, records_body({revision()})});
    // One sub-type byte and 24 bytes of content. The sub-type is not stored, so position 24 of the
    // record becomes ucOs[23], the last byte checked.
    Bytes os(25, 0);
    os[0] = 1;
    os[24] = 0x77;
    t.regions.push_back({SHAFT_REGION_ENV, records_body({{1, 1, {1, 0x10, 0x04, 0, 0}}, {7, 1, {1}}, {2, 1, os}})});
    Bytes b = build_table(t);
    SHAFTENVDATA env{};
    EXPECT_EQ(ParseSHAFTEnv(b.data(), &env), 1);
    EXPECT_EQ(env.ucRomPresent, 1);
    EXPECT_EQ(env.ucRom[0], 0x10);
    EXPECT_EQ(env.ucOsPresent, 1);
    EXPECT_EQ(env.ucOs[23], 0x77);

    t.regions[1] = {SHAFT_REGION_ENV, records_body({{1, 1, {1, 0x10}}})};   // ROM record too short
    b = build_table(t);
    env = {};
    EXPECT_EQ(ParseSHAFTEnv(b.data(), &env), 0);
    EXPECT_EQ(ParseSHAFTEnv(nullptr, &env), 0);
}

// Damaged tables are refused or parsed without reading past the table: every
// byte but the end offset is fair game (the copy holds the table up to its end mark).
TEST_F(Shaft, DamagedTablesStayInside) {
    std::ifstream f(VNL_DEFAULT_PROFILE);
    std::stringstream ss;
    ss << f.rdbuf();
    auto profile = nlohmann::json::parse(ss.str());
    std::string error;
    ASSERT_TRUE(expand_tables(profile, &error)) << error;
    const Bytes good = from_hex(profile["rom"]["shaft"]["bytes"].get<std::string>());
    // A fixed seed makes every run damage the same bytes, so a failure can be repeated. The
    // unsigned arithmetic wraps around by definition.
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; ++round) {
        Bytes t = good;   // exactly the table: a read past its end is a fault under the sanitizers
        // Damages one to four bytes per round. Subtracting 7 from the size leaves out the end
        // mark, and a draw that hits the end offset is used up without a change.
        for (int n = 1 + next() % 4; n > 0; --n) {
            std::size_t at = next() % (t.size() - 7);
            if (at == 6 || at == 7) continue;
            // Takes the second byte of the random number, because the lowest bits of such a
            // generator repeat after very few steps.
            t[at] = std::uint8_t(next() >> 8);
        }
        ShaftParserUnload();
        auto fresh = new_health_data();
        SHAFTENVDATA env{};
        // Neither result is checked, since damage may or may not make a table invalid. The test is
        // passed when no read leaves the buffer.
        ParseSHAFT(t.data(), fresh.get());
        ParseSHAFTEnv(t.data(), &env);
    }
}

// Hand-written tables, so that builder and parser do not share a misreading.
TEST_F(Shaft, HandWrittenTables) {
    Bytes shaft, patch;
    std::string error;
    ASSERT_TRUE(hex_file(std::string(VNL_TABLE_FIXTURES) + "/shaft_one_fan.hex", &shaft, &error)) << error;
    ASSERT_TRUE(hex_file(std::string(VNL_TABLE_FIXTURES) + "/patch_one_byte.hex", &patch, &error)) << error;
    shaft.resize(shaft.size() + 64, 0);
    // Patching has to come before parsing, because the parser copies values out of the table. The
    // byte at 0x33 becomes 0x48, and the fan parameter read afterwards shows the new value.
    EXPECT_EQ(PatchSHAFT(shaft.data(), std::uint32_t(shaft.size()), patch.data()), 1);
    EXPECT_EQ(shaft[0x33], 0x48);
    EXPECT_EQ(ParseSHAFT(shaft.data(), hd.get()), 1);
    EXPECT_TRUE(test_texts().empty());
    EXPECT_EQ(hd->FanHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->FansData[0].CommonInfo.Reaction, 0x0008);
    EXPECT_EQ(reinterpret_cast<const SHAFTFANENTRY *>(ShaftEntry(hd.get(), SHAFT_FAN, 0))->ucFanParam, 0x48);
    const auto *m = reinterpret_cast<const SHAFTMECHBLOCK *>(hd->FanStats[0].Mechanisms);
    EXPECT_EQ(m->MechInterrupt.ucKind, MECH_ASIC);
    EXPECT_EQ(m->MechInterrupt.Asic.Gpi.ucGpiBit, 3);
    EXPECT_STREQ(hd->ShaftVersionInfo.szRomFamily, "P52");
}

// The default machine's table parses completely into HEALTH_DATA.
TEST_F(Shaft, DefaultMachineProfile) {
    std::ifstream f(VNL_DEFAULT_PROFILE);
    ASSERT_TRUE(f) << VNL_DEFAULT_PROFILE;
    std::stringstream ss;
    ss << f.rdbuf();
    auto profile = nlohmann::json::parse(ss.str());
    std::string error;
    ASSERT_TRUE(expand_tables(profile, &error)) << error;
    Bytes shaft = from_hex(profile["rom"]["shaft"]["bytes"].get<std::string>());
    const Bytes patch = from_hex(profile["rom"]["shaft_patch"]["bytes"].get<std::string>());
    shaft.resize(shaft.size() + 1024, 0);   // the ROM interface's copy has room behind the table

    // The same order as for the hand-written tables: patch, then parse, then the environment block
    // from the same patched copy. Any message at all fails the test, even one that would not
    // change a result.
    EXPECT_EQ(PatchSHAFT(shaft.data(), std::uint32_t(shaft.size()), patch.data()), 1);
    EXPECT_EQ(ParseSHAFT(shaft.data(), hd.get()), 1);
    EXPECT_TRUE(test_texts().empty()) << test_texts()[0];
    SHAFTENVDATA env{};
    EXPECT_EQ(ParseSHAFTEnv(shaft.data(), &env), 1);
    EXPECT_EQ(env.ucRomPresent, 1);

    EXPECT_EQ(hd->FanHeader.ucNumSupportedByChassis, 4);
    EXPECT_EQ(hd->FanHeader.ucNumFanControllers, 1);
    EXPECT_EQ(hd->TempHeader.ucNumSupportedByChassis, 3);
    EXPECT_EQ(hd->PowerHeader.ucNumSupportedByChassis, 2);
    EXPECT_EQ(hd->DcDcHeader.ucNumSupportedByChassis, 2);
    EXPECT_EQ(hd->AsrHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->EccHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->ResMemHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->IndcHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->ShutdownHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->PowerStateHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->HealthRequestHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->CrashCartHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->GenIntHeader.ucNumSupportedByChassis, 1);
    EXPECT_EQ(hd->OsFeatureHeader.ucNumSupportedByChassis, 1);
    // The feature is counted above, yet its data is not marked available: being present in the
    // table and having values to show are separate things.
    EXPECT_EQ(hd->PowerStateHeader.ucDataAvailable, 0);
    EXPECT_EQ(hd->ShaftVersionInfo.ucFamilyValid, 1);
    EXPECT_STREQ(hd->ShaftVersionInfo.szRomFamily, "P52");
    // The second version byte comes from the patch, so this line also shows that the parser saw
    // the patched copy.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(&hd->ShaftVersionInfo.ShaftVersion)[1], 0x03);   // patched
    EXPECT_EQ(hd->AsicData.TableInfo.ucPresent, 1);
    EXPECT_EQ(hd->ucNmiRegisterCount, 2);
    const auto *ctlr = reinterpret_cast<const SHAFTFANCTLRENTRY *>(ShaftEntry(hd.get(), SHAFT_FAN_CONTROLLER, 0));
    EXPECT_EQ(ctlr->usInitDataLength, 4);
    EXPECT_EQ(ctlr->ucInitTable[0], 0x40);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hd->FansData[i].CommonInfo.ucDataAvailable, 1) << i;
}

}  // namespace
