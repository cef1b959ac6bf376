// The builders against hand-written tables.
#include <gtest/gtest.h>

#include "sim/tables/fru_builder.h"
#include "sim/tables/shaft_builder.h"
#include "sim/tables/smbios_builder.h"

using namespace sim::tables;

namespace {

// A file that cannot be read records a failure with the reader's reason, yet the test runs on, so
// the comparison that follows may fail as well.
Bytes fixture(const char *name) {
    Bytes b;
    std::string error;
    EXPECT_TRUE(hex_file(std::string(VNL_TABLE_FIXTURES) + "/" + name, &b, &error)) << error;
    return b;
}

// The same fan is spelled out as JSON in ProfileFormAndMalformedTables, and both must give
// shaft_one_fan.hex, so a change here has to be made in all three places.
Feature one_fan() {
    Feature f;
    f.type = 0x20;
    f.id = 1;
    f.sub = 1;
    f.location = 1;
    f.reaction = 0x0008;
    f.fields = {0x01, 0x00, 0x40, 0x00, 0x00};
    f.mechanisms = {{5, 0x20, 2, {3, 0, 0, 0, 0}}};
    return f;
}

TEST(TableBuilders, MatchTheHandWrittenTables) {
    Table shaft;
    shaft.regions = {{1, record_bytes(revision_record(0x0102, "P52"))}, {2, feature_bytes(one_fan())}};
    // Comparing hex text rather than byte vectors makes a mismatch print in the same form as the
    // fixture.
    EXPECT_EQ(to_hex(build_table(shaft)), to_hex(fixture("shaft_one_fan.hex")));

    Table patch;
    patch.signature = "$SHP";
    patch.end = "$ENDSHP";
    patch.regions = {{1, record_bytes(revision_record(0x0102, "P52"))}, {2, record_bytes(fixed_patch(0x33, {0x40}, {0x48}))}};
    EXPECT_EQ(to_hex(build_table(patch)), to_hex(fixture("patch_one_byte.hex")));

    SmbProcessor p;
    p.handle = 0x0400;
    p.l2 = 0x0700;
    Bytes smb = smbios_processor(p);
    // The second argument repeats p.handle, which ties this record to the processor structure
    // before it; the fixture holds the two back to back.
    const Bytes qx = smbios_qx_processor(0xC500, 0x0400, 0, true, 1, 1);
    smb.insert(smb.end(), qx.begin(), qx.end());
    EXPECT_EQ(to_hex(smb), to_hex(fixture("smbios_processor.hex")));
    // The expected bytes read as type d7 (215), length 06, handle 00d7 with the low byte first,
    // flags 01, threshold 05, then the two zeros that end a structure without strings.
    EXPECT_EQ(to_hex(smbios_structure_from_json(nlohmann::json::parse(
                  R"({"mca_threshold": {"handle": "0xD700", "flags": 1, "threshold": 5}})"))),
              "d70600d701050000");
}

TEST(TableBuilders, ProfileFormAndMalformedTables) {
    // Numbers may be JSON numbers or "0x" strings, and spaces in hex are skipped: "0100 40 0000"
    // is the five bytes 01 00 40 00 00.
    const auto j = nlohmann::json::parse(R"({"regions": [
        {"id": 1, "records": [{"revision": {"version": "0x0102", "family": "P52"}}]},
        {"id": 2, "features": [{"type": "0x20", "id": 1, "sub": 1, "location": 1, "reaction": 8,
                                "fields": "0100 40 0000",
                                "mechanisms": [{"slot": 5, "kind": "0x20", "sub": 2, "payload": "03 00 00 00 00"}]}]}]})");
    Table t;
    std::string error;
    ASSERT_TRUE(table_from_json(j, false, &t, &error)) << error;
    EXPECT_EQ(build_table(t), fixture("shaft_one_fan.hex"));

    t.end_offset_delta = 1;   // one byte more than the regions account for
    // The end mark moves together with the offset that points to it: both are at 0x3F here, one
    // past the 0x3E the regions alone would give.
    const Bytes off = build_table(t);
    EXPECT_EQ(off[6], 0x3F);
    EXPECT_EQ(std::string(off.begin() + 0x3F, off.begin() + 0x3F + 7), "$ENDSHF");
    // This overrides only the count written in byte 8; the table still has two regions.
    t.num_regions = 4;
    EXPECT_EQ(build_table(t)[8], 4);

    // nlohmann reads a braced list of string-keyed pairs as an object, so the extra braces around
    // the system_division object are what make "records" an array.
    nlohmann::json profile = {{"rom", {{"shaft", {{"table", j}}}, {"sit", {{"records", {{{"system_division", {{"threshold", 6}}}}}}}}}}};
    ASSERT_TRUE(expand_tables(profile, &error)) << error;
    EXPECT_EQ(profile["rom"]["shaft"]["bytes"], to_hex(fixture("shaft_one_fan.hex")));
    // Type 0f (15), then a length of 08 that counts only the bytes after this two-byte head, with
    // the threshold in the last of them.
    EXPECT_EQ(profile["rom"]["sit"]["bytes"], "0f080000000000000006");
    nlohmann::json bad = {{"rom", {{"shaft", {{"table", {{"regions", {{{"id", 2}, {"bytes", "0g"}}}}}}}}}}};
    EXPECT_FALSE(expand_tables(bad, &error));
}

// The supply of the golden FRU image.
FruImage golden_supply() {
    FruImage f;
    f.manufacturer.text = "Varnel";
    f.product.text = "Power Supply";
    f.model.text = "PS-450W-A";
    f.version.text = "B2";
    f.serial.text = "SN0042";
    return f;
}

TEST(FruBuilder, MatchesTheHandWrittenImage) {
    EXPECT_EQ(to_hex(fru_image(golden_supply())), to_hex(fixture("fru_supply.hex")));

    FruImage padded = golden_supply();
    // The image itself takes 56 bytes; the checks below look at the first and the last of the 200
    // filler bytes.
    padded.size = 256;
    const Bytes b = fru_image(padded);
    ASSERT_EQ(b.size(), 256u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 56), fixture("fru_supply.hex"));
    EXPECT_EQ(b[56], 0xFF);
    EXPECT_EQ(b[255], 0xFF);
}

TEST(FruBuilder, MultiRecordsAndLongFields) {
    FruImage f = golden_supply();
    f.model.text = std::string(70, 'M');   // a field holds 63 bytes
    f.multirecords = {{1, {0x10, 0x11}}, {2, {}}};
    const Bytes b = fru_image(f);
    // Adds n bytes modulo 256; a range that includes its own checksum must come to 0.
    auto sum = [&](std::size_t from, std::size_t n) {
        std::uint8_t s = 0;
        for (std::size_t i = from; i < from + n; ++i) s = std::uint8_t(s + b[i]);
        return s;
    };
    EXPECT_EQ(sum(0, 8), 0);
    // The header gives offsets in units of 8 bytes, so a stored 1 means byte 8.
    const std::size_t area = b[4] * 8u, records = b[5] * 8u;
    EXPECT_EQ(sum(area, b[area + 1] * 8u), 0);
    // Skips 3 bytes of area head, 7 for "Varnel" with its length byte and 13 for "Power Supply"
    // with its own, to reach the model's length byte: type bits 0xC0 plus the capped length 63.
    EXPECT_EQ(b[area + 3 + 7 + 13], 0xC0 | 63);
    ASSERT_EQ(records, area + b[area + 1] * 8u);
    // each record: type, format (bit 7 on the last), length, data and header checksums
    EXPECT_EQ(Bytes(b.begin() + std::ptrdiff_t(records), b.begin() + std::ptrdiff_t(records) + 3), (Bytes{1, 0x02, 2}));
    EXPECT_EQ(sum(records, 5), 0);
    // The data checksum stands in the header: 0x10 + 0x11 is 0x21, so it must be 0xDF.
    EXPECT_EQ(std::uint8_t(b[records + 3] + 0x10 + 0x11), 0);
    // The first record takes 5 header bytes and 2 data bytes, so the second starts at 7; being
    // empty, it ends the image at 12.
    EXPECT_EQ(Bytes(b.begin() + std::ptrdiff_t(records) + 7, b.begin() + std::ptrdiff_t(records) + 10), (Bytes{2, 0x82, 0}));
    EXPECT_EQ(b.size(), records + 12);
}

TEST(FruBuilder, ProfileForm) {
    FruImage f;
    std::string error;
    ASSERT_TRUE(fru_from_json(nlohmann::json::parse(R"({"manufacturer": "Varnel", "product": "Power Supply",
        "model": "PS-450W-A", "version": "B2", "serial": "SN0042"})"), &f, &error)) << error;
    EXPECT_EQ(fru_image(f), fixture("fru_supply.hex"));
    // In turn: a field that is not a string, an unknown key, a refused size, and a document that
    // is not an object.
    for (const char *bad : {R"({"model": 7})", R"({"colour": "red"})", R"({"size": 300})", R"([1])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(fru_from_json(nlohmann::json::parse(bad), &f, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
