// IPMI FRU images: product fields from good and corrupt images, the image
// size bound, and multirecords.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/features/fru.h"
#include "sim/tables/fru_builder.h"

namespace {

using Bytes = sim::tables::Bytes;

// Header, a product area (version 1) with the given serial type, and two
// multirecords of type 1 and one of type 2.
Bytes image(const std::string &model, std::uint8_t serial_type = 3) {
    sim::tables::FruImage f;
    f.manufacturer.text = "Maker";
    f.product.text = "Supply";
    f.model.text = model;
    f.version.text = "B2";
    // The literal is split because a hex escape takes in every hex digit after it: "\x0142" would
    // be one character, not 0x01, '4' and '2'.
    f.serial = {"SN\x01" "42", serial_type};
    // The type 2 record sits between the two of type 1, so reaching instance 1 of type 1 means
    // stepping over a record of another type.
    f.multirecords = {{1, {0x10, 0x11}}, {2, {0x20}}, {1, {0x30, 0x31, 0x32}}};
    return sim::tables::fru_image(f);
}

// The hand-written image of a supply (sim/tables/fixtures).
Bytes golden() {
    Bytes b;
    std::string error;
    EXPECT_TRUE(sim::tables::hex_file(std::string(VNL_TABLE_FIXTURES) + "/fru_supply.hex", &b, &error)) << error;
    return b;
}

}  // namespace

TEST(Fru, ProductFieldsFromAGoodImage) {
    const Bytes b = image("MODEL-0123456789ABCD");   // 20 characters
    char buf[16];
    // A field too long for the buffer is cut to fit and still counts as found, so the result stays
    // 0.
    EXPECT_EQ(IPMIFRUGetModelNumberString(b.data(), std::uint32_t(b.size()), buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf), "MODEL-012345678");   // 15 and the zero
    char wide[64];
    EXPECT_EQ(IPMIFRUGetModelNumberString(b.data(), std::uint32_t(b.size()), wide, sizeof wide), 0u);
    EXPECT_EQ(std::string(wide), "MODEL-0123456789ABCD");
    EXPECT_EQ(IPMIFRUGetProductVersionString(b.data(), std::uint32_t(b.size()), wide, sizeof wide), 0u);
    EXPECT_EQ(std::string(wide), "B2");
    EXPECT_EQ(IPMIFRUGetSerialNumberString(b.data(), std::uint32_t(b.size()), wide, sizeof wide), 0u);
    EXPECT_EQ(std::string(wide), "SN.42");   // unprintable byte replaced
}

TEST(Fru, FieldsOfTheHandWrittenImage) {
    const Bytes b = golden();
    // This has to be fatal: with an empty image, size() - 1 below would wrap to 0xFFFFFFFF as the
    // size handed over.
    ASSERT_EQ(b.size(), 56u);
    char buf[32];
    struct Case {
        std::uint32_t (*get)(const std::uint8_t *, std::uint32_t, char *, std::uint32_t);
        const char *text;
    };
    for (const Case &c : {Case{IPMIFRUGetModelNumberString, "PS-450W-A"}, Case{IPMIFRUGetSerialNumberString, "SN0042"},
                          Case{IPMIFRUGetProductVersionString, "B2"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.get(b.data(), std::uint32_t(b.size()), buf, sizeof buf), 0u);
        EXPECT_EQ(std::string(buf), c.text);
        // the size handed over bounds the read: one byte short of the area finds nothing
        EXPECT_EQ(c.get(b.data(), std::uint32_t(b.size() - 1), buf, sizeof buf), 1u);
    }
}

TEST(Fru, CorruptOrForeignImagesGiveNoField) {
    // Two of the cases repair the checksum so that only the intended check can reject the image.
    // Version 1 becomes 2, so the area's last byte, found from its length b[9] in units of 8
    // bytes, drops by 1. The area offset b[4] goes from 1 to 200, which is byte 1600, so the
    // header checksum b[7] drops by the same 199.
    struct Case {
        const char *name;
        std::function<void(Bytes &)> spoil;
        std::uint32_t size_cut;   // bytes taken off the size handed over
    } cases[] = {
        {"bad product checksum", [](Bytes &b) { b[12] ^= 1; }, 0},
        {"bad header checksum", [](Bytes &b) { b[7] ^= 1; }, 0},
        {"format version 2", [](Bytes &b) { b[8] = 2; b[8 + b[9] * 8 - 1] -= 1; }, 0},
        {"image shorter than its area", [](Bytes &) {}, 60},
        {"area offset past the image", [](Bytes &b) { b[4] = 200; b[7] -= 199; }, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = image("M1");
        c.spoil(b);
        char buf[16];
        // The fill makes the check below prove that a failed call clears the whole buffer, not
        // just its first byte.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(IPMIFRUGetModelNumberString(b.data(), std::uint32_t(b.size() - c.size_cut), buf, sizeof buf), 1u);
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(16, '\0'));
    }
}

TEST(Fru, SixBitSerialCountsAsAbsent) {
    // Type 2 is packed six-bit ASCII, where the default of 3 is plain text.
    const Bytes b = image("M1", 2);
    char buf[16];
    EXPECT_EQ(IPMIFRUGetSerialNumberString(b.data(), std::uint32_t(b.size()), buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(IPMIFRUGetModelNumberString(nullptr, 100, buf, sizeof buf), 1u);
    EXPECT_EQ(IPMIFRUGetModelNumberString(b.data(), std::uint32_t(b.size()), buf, 0), 1u);
}

TEST(Fru, MultiRecordInstances) {
    const Bytes b = image("M1");
    const std::uint8_t *d = nullptr;
    // Instances count from 0 within one type, and the pointer returned is to the record's data,
    // past its header.
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 0, b.data(), std::uint32_t(b.size()), &d), 0u);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], 0x10);
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 1, b.data(), std::uint32_t(b.size()), &d), 0u);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], 0x30);
    EXPECT_EQ(IPMIFRUGetMultiRecord(2, 0, b.data(), std::uint32_t(b.size()), &d), 0u);
    EXPECT_EQ(d[0], 0x20);
    // There are only two records of type 1. d still points at the type 2 data here, so the null
    // shows that a failed search resets it.
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 2, b.data(), std::uint32_t(b.size()), &d), 1u);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 1, b.data(), std::uint32_t(b.size() - 1), &d), 1u);   // record cut off
    // Eight bytes hold the common header alone, so no record lies within the size.
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 0, b.data(), 8, &d), 1u);
    EXPECT_EQ(VerifyZeroCheckSum(b.data(), 0), 1u);
}
