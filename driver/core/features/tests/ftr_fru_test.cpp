// IPMI FRU images: product fields from good and corrupt images, the image
// size bound, and multirecords.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/core/features/fru.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The last byte of the range gets the two's complement of the sum of the others, so the whole
// range adds up to 0 modulo 256. The header of image("M1") sums to 1 + 1 + 5 = 7, so its byte 7
// becomes 0xF9.
void checksum(Bytes &b, std::size_t from, std::size_t to) {   // sets b[to - 1]
    std::uint8_t s = 0;
    for (std::size_t i = from; i + 1 < to; ++i) s = std::uint8_t(s + b[i]);
    b[to - 1] = std::uint8_t(-s);
}

// The type sits in the top two bits and the length in the low six: "Maker" with type 3 gives 0xC5.
// Text over 63 characters would spill into the type bits.
void field(Bytes &area, const std::string &text, std::uint8_t type = 3) {
    area.push_back(std::uint8_t(type << 6 | text.size()));
    area.insert(area.end(), text.begin(), text.end());
}

// Header, a product area (version 1) with the given serial type, and two
// multirecords of type 1 and one of type 2.
Bytes image(const std::string &model, std::uint8_t serial_type = 3) {
    // Format version, area length (filled in below) and language. The fields that follow carry no
    // names, so their order alone tells the model from the version and the serial.
    Bytes area = {1, 0, 0};
    field(area, "Maker");
    field(area, "Supply");
    field(area, model);
    field(area, "B2");
    // The literal is split because \x would otherwise take the digits 4 and 2 into the escape.
    field(area, "SN\x01" "42", serial_type);
    // 0xC1 ends the field list; zeros then pad the area so that with its checksum it fills whole
    // 8-byte units.
    area.push_back(0xC1);
    while ((area.size() + 1) % 8) area.push_back(0);
    area.push_back(0);
    // The length must be in place before the checksum that covers it. For "M1" the area is 32
    // bytes, so 4.
    area[1] = std::uint8_t(area.size() / 8);
    checksum(area, 0, area.size());

    Bytes b = {1, 0, 0, 0, 1, 0, 0, 0};
    b.insert(b.end(), area.begin(), area.end());
    // Offsets in the header count 8-byte units; the multirecords start right after the product
    // area, at 5 (byte 40) for "M1".
    b[5] = std::uint8_t(b.size() / 8);
    auto record = [&](std::uint8_t type, Bytes data, bool last) {
        const std::size_t at = b.size();
        b.insert(b.end(), {type, std::uint8_t(last ? 0x82 : 0x02), std::uint8_t(data.size()), 0, 0});
        std::uint8_t s = 0;
        for (auto d : data) s = std::uint8_t(s + d);
        b[at + 3] = std::uint8_t(-s);
        // The header checksum also covers the data checksum at byte 3, so it comes second.
        checksum(b, at, at + 5);
        b.insert(b.end(), data.begin(), data.end());
    };
    record(1, {0x10, 0x11}, false);
    record(2, {0x20}, false);
    record(1, {0x30, 0x31, 0x32}, true);
    checksum(b, 0, 8);
    return b;
}

}  // namespace

TEST(Fru, ProductFieldsFromAGoodImage) {
    const Bytes b = image("MODEL-0123456789ABCD");   // 20 characters
    char buf[16];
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

// The version and offset cases adjust a checksum byte to keep the sum at zero, so the checksum
// cannot be what rejects them: b[4] rises by 199 and b[7] falls by 199. The size cut leaves 1 of
// the 61 bytes.
TEST(Fru, CorruptOrForeignImagesGiveNoField) {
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
        // The filler shows that a failed call clears the whole buffer, not just its first byte.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(IPMIFRUGetModelNumberString(b.data(), std::uint32_t(b.size() - c.size_cut), buf, sizeof buf), 1u);
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(16, '\0'));
    }
}

TEST(Fru, SixBitSerialCountsAsAbsent) {
    const Bytes b = image("M1", 2);
    char buf[16];
    EXPECT_EQ(IPMIFRUGetSerialNumberString(b.data(), std::uint32_t(b.size()), buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(IPMIFRUGetModelNumberString(nullptr, 100, buf, sizeof buf), 1u);
    EXPECT_EQ(IPMIFRUGetModelNumberString(b.data(), std::uint32_t(b.size()), buf, 0), 1u);
}

// Instances count within one type, so instance 1 of type 1 skips the type 2 record between. The
// pointer handed back is to the data behind the 5-byte record header.
TEST(Fru, MultiRecordInstances) {
    const Bytes b = image("M1");
    const std::uint8_t *d = nullptr;
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 0, b.data(), std::uint32_t(b.size()), &d), 0u);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], 0x10);
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 1, b.data(), std::uint32_t(b.size()), &d), 0u);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], 0x30);
    EXPECT_EQ(IPMIFRUGetMultiRecord(2, 0, b.data(), std::uint32_t(b.size()), &d), 0u);
    EXPECT_EQ(d[0], 0x20);
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 2, b.data(), std::uint32_t(b.size()), &d), 1u);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 1, b.data(), std::uint32_t(b.size() - 1), &d), 1u);   // record cut off
    // Eight bytes hold the header alone, while its multirecord offset points to byte 40.
    EXPECT_EQ(IPMIFRUGetMultiRecord(1, 0, b.data(), 8, &d), 1u);
    EXPECT_EQ(VerifyZeroCheckSum(b.data(), 0), 1u);
}
