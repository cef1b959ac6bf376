// The SHAFT patch table: corrections of single bytes or byte runs of the
// kernel copy of the SHAFT, each applied only where the copy holds exactly
// the bytes the patch expects.
#include <cstring>

#include "driver/os/osptrs.h"
#include "driver/tables/shaft.h"

// Applies a patch table to the in-memory SHAFT copy. PatchSHAFT checks the patch's header and end
// signature, then walks its regions: the SSR region only compares family text and reports a
// difference, while the data region hands its records to ParseFixedData or ParseVarData. Those
// check the target range and then compare and replace in place through compare_replace. Records
// take effect as they are reached and nothing is rolled back, so a failing result can still leave
// earlier records applied. The helpers return 0 on success, whereas PatchSHAFT returns 1.
#define PATCH_MSG(...)                                              \
    do {                                                            \
        if (OSPtrs.OutErr) OSPtrs.OutErr(SHAFT_MSG_LEVEL, __VA_ARGS__); \
    } while (0)

namespace {

constexpr int PATCH_MAX_REGIONS = 2;
constexpr std::uint32_t FAMILY_MAX = 31;

std::uint16_t le16(const std::uint8_t *p) { return std::uint16_t(p[0] | p[1] << 8); }

// Every byte of the patch lies inside the SHAFT copy (offsets wrap at 16 bits).
bool inside(std::uint16_t offset, std::uint32_t count, std::uint32_t shaft_size) {
    // Each address is wrapped before the test, the same way compare_replace computes it: offset
    // 0xFFFF with count 2 tests 0xFFFF and then 0. A count of zero always fits.
    for (std::uint32_t i = 0; i < count; ++i)
        if (std::uint16_t(offset + i) >= shaft_size) return false;
    return true;
}

// Compares and replaces byte by byte from the lowest address; the index of
// the first byte that differed, or -1.
int compare_replace(std::uint8_t *shaft, std::uint16_t offset, const std::uint8_t *expected, const std::uint8_t *fresh,
                    std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t &b = shaft[std::uint16_t(offset + i)];
        // The bytes before index i have been replaced by the time this returns.
        if (b != expected[i]) return int(i);
        b = fresh[i];
    }
    return -1;
}

// Builds a little-endian number for the messages: bytes 34 12 give 0x1234. Callers reading from
// the SHAFT copy must have passed the range through inside() first.
std::uint32_t value_at(const std::uint8_t *shaft, std::uint16_t offset, std::uint32_t count) {
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < count; ++i) v |= std::uint32_t(shaft[std::uint16_t(offset + i)]) << (8 * i);
    return v;
}

}  // namespace

int ParseFixedData(const std::uint8_t *data, std::uint32_t record_length, std::uint8_t *shaft, std::uint32_t shaft_size) {
    std::uint32_t n;
    switch (data[0]) {
    case 1: n = 1; break;
    case 2: n = 2; break;
    case 3: n = 4; break;
    default:
        PATCH_MSG("Unknown fixed length patch subtype: 0x%x", data[0]);
        return 1;
    }
    // The data is a subtype byte, a 16-bit offset, n expected bytes and n new ones, so the only
    // valid lengths are 5, 7 and 11.
    if (record_length != 3 + 2 * n) {
        PATCH_MSG("Fixed patch data length %d not as expected", int(record_length));
        return 1;
    }
    const std::uint16_t offset = le16(data + 1);
    const std::uint8_t *expected = data + 3, *fresh = data + 3 + n;
    // A patch reaching past the copy is a mismatch; nothing is replaced.
    const bool fits = inside(offset, n, shaft_size);
    // The range test has to come first because compare_replace does no bounds check of its own.
    // Its -1 means that all n bytes matched and were replaced.
    if (fits && compare_replace(shaft, offset, expected, fresh, n) < 0) return 0;
    switch (n) {
    case 1:
        PATCH_MSG("Single byte patch mis-match at offset %d in the SHAFT", offset);
        // The expected bytes come from the patch and can always be shown; the actual ones are read
        // only when the range lies inside the copy.
        if (fits) PATCH_MSG("Expected SHAFT data in the Patch: 0x%02x did not match the actual data: 0x%02x", expected[0], shaft[offset]);
        break;
    case 2:
        PATCH_MSG("Two byte patch mis-match beginning at offset %d in the SHAFT", offset);
        PATCH_MSG("Expected SHAFT data in the Patch is: 0x%04x", value_at(expected, 0, 2));
        if (fits) PATCH_MSG("Actual SHAFT data is: 0x%04x", value_at(shaft, offset, 2));
        break;
    default:
        PATCH_MSG("Four byte patch mis-match beginning at offset %d in the SHAFT", offset);
        PATCH_MSG("Expected SHAFT data in the Patch is: 0x%08x", value_at(expected, 0, 4));
        if (fits) PATCH_MSG("Actual SHAFT data is: 0x%08x", value_at(shaft, offset, 4));
        break;
    }
    return 1;
}

int ParseVarData(const std::uint8_t *data, std::uint32_t record_length, std::uint8_t *shaft, std::uint32_t shaft_size) {
    // The byte count sits in data bytes 3 and 4, so it is read only when the record is long enough
    // to hold it. A count of 6 needs a record length of 2 * 6 + 5 = 17.
    const std::uint32_t n = record_length >= 5 ? le16(data + 3) : 0;
    if (record_length < 5 || record_length != 2 * n + 5) {
        PATCH_MSG("Variable patch data length %d not as expected", int(record_length));
        return 1;
    }
    if (data[0] != 1) {
        PATCH_MSG("Unknown variable patch subtype: 0x%x", data[0]);
        return 1;
    }
    const std::uint16_t offset = le16(data + 1);
    // The n expected bytes start at data + 5 and the n new ones follow directly. A count of zero
    // compares nothing and succeeds.
    if (inside(offset, n, shaft_size) && compare_replace(shaft, offset, data + 5, data + 5 + n, n) < 0) return 0;
    PATCH_MSG("Variable byte patch mis-match for data beginning at offset %d in the SHAFT", offset);
    return 1;
}

int ParsePatchRevision(const std::uint8_t *record, const std::uint8_t *shaft, std::uint32_t shaft_size) {
    const std::uint32_t len = record[2];
    if (len == 0) {
        PATCH_MSG("SSR record length %d is zero", 0);
        return 1;
    }
    if (len == 1) {
        PATCH_MSG("Record length %d less than or equal to one byte", 1);
        return 1;
    }
    // An unknown subtype is reported but does not stop the patch, unlike a bad length.
    if (record[3] != 1) {
        PATCH_MSG("Patch revision subtype 0x%x unknown", record[3]);
        return 0;
    }
    // The text starts at record byte 6, and a length of 2 or 3 ends the record at or before that
    // byte. The message gives the length without the subtype byte.
    if (len == 2 || len == 3) {
        PATCH_MSG("Record length %d incorrect", int(len - 1));
        return 1;
    }
    // The patch's family text, up to its NUL, the record's end or 31 characters.
    const std::uint8_t *family = record + 6;
    std::uint32_t n = 0;
    while (n < FAMILY_MAX && 6 + n < 3 + len && family[n]) ++n;
    // The SHAFT's family text, where its revision record leads its first region.
    const std::uint32_t at = 18u + 2u * shaft[8];
    // The start `at` adds the 9 fixed header bytes, 2 per region offset, a 3-byte region head and
    // the 6 record bytes before the text: with 3 regions it is 24. A difference is only logged,
    // and the result stays 0.
    for (std::uint32_t i = 0; i < n; ++i)
        if (at + i >= shaft_size || shaft[at + i] != family[i]) {
            PATCH_MSG("SHAFT and Patch signature strings do not match at byte #%d", int(i));
            break;
        }
    return 0;
}

int ParsePatchSSRData(const std::uint8_t *record, std::uint32_t region_length, const std::uint8_t *shaft,
                      std::uint32_t shaft_size) {
    // The region must hold exactly one record. Testing for 3 bytes first keeps the read of
    // record[2] inside the region.
    if (region_length < 3 || record[2] + 3u != region_length) {
        PATCH_MSG("SSR Region length %d is not as expected", int(region_length));
        return 1;
    }
    if (!(record[1] & SHAFT_PRESENT)) return 0;
    if (record[0] != SSR_REVISION) {
        PATCH_MSG("SSR record type 0x%x unknown", record[0]);
        // Unknown record types are tolerated here, while an unknown type in the data region fails
        // the patch.
        return 0;
    }
    return ParsePatchRevision(record, shaft, shaft_size);
}

int ParsePatchDataRegion(const std::uint8_t *data, std::uint32_t region_length, std::uint8_t *shaft,
                         std::uint32_t shaft_size) {
    std::uint32_t left = region_length;
    const std::uint8_t *p = data;
    while (left > 0) {
        // Both the 3-byte head and the data it announces must fit in what is left, which also
        // keeps the subtraction below from wrapping.
        if (left < 3 || p[2] + 3u > left) {
            PATCH_MSG("Patch Data Region length %d invalid", int(left));
            return 1;
        }
        const std::uint32_t size = p[2] + 3u;
        // A record without the present bit is not applied, but its length still counts towards the
        // region.
        if (p[1] & SHAFT_PRESENT) {
            int r;
            if (p[0] == 1)
                r = ParseFixedData(p + 3, p[2], shaft, shaft_size);
            else if (p[0] == 2)
                r = ParseVarData(p + 3, p[2], shaft, shaft_size);
            else {
                PATCH_MSG("Unknown patch type: 0x%x", p[0]);
                r = 1;
            }
            // The first failing record ends the region, and through PatchSHAFT the whole patch.
            if (r) return r;
        }
        p += size;
        left -= size;
    }
    return 0;
}

int PatchSHAFT(std::uint8_t *shaft, std::uint32_t shaft_size, const std::uint8_t *patch) {
    if (!shaft || !patch) {
        PATCH_MSG("Incorrect SHAFT or Patch pointer");
        return 0;
    }
    const std::uint32_t end = le16(patch + 6);
    // The copy holds the table up to its end signature (end + 7 bytes): one
    // that ends before byte 8 has no region count, only a wrong end.
    const std::uint32_t regions = end + SHAFT_END_SIGNATURE_LEN > 8 ? patch[8] : 0;
    if (regions > PATCH_MAX_REGIONS) {
        PATCH_MSG("Number of Region IDs %d is more than the maximum allowed", int(regions));
        return 0;
    }
    if (std::memcmp(patch + end, "$ENDSHP", SHAFT_END_SIGNATURE_LEN) != 0) {
        // The extra zeroed byte terminates the seven copied characters for %s.
        char found[SHAFT_END_SIGNATURE_LEN + 1] = {};
        std::memcpy(found, patch + end, SHAFT_END_SIGNATURE_LEN);
        PATCH_MSG("Patch end signature is incorrect: %s instead of %s", found, "$ENDSHP");
        return 0;
    }
    if (std::memcmp(patch, "$SHP", 4) != 0 || patch[5] > 1) {
        PATCH_MSG("Patch Identifier/Version incorrect");
        return 0;
    }
    // What the region heads and bodies must add up to: an end of 40 with 2 regions leaves 40 - 9 -
    // 4 = 27. It is signed because a small end offset makes it negative.
    long remaining = long(end) - SHAFT_HEADER_FIXED - 2 * long(regions);
    bool failed = false, ssr = false, data = false;
    for (std::uint32_t i = 0; i < regions && !failed; ++i) {
        const std::uint32_t off = le16(patch + SHAFT_HEADER_FIXED + 2 * i);
        // When the region head would cross the end, 0xFFFF stands in for the length. `remaining`
        // can be at most 65535 - 9, so the check below then always refuses the region.
        const std::uint32_t len = off + 3 <= end ? le16(patch + off + 1) : 0xFFFF;
        // The region must lie inside the patch table.
        if (long(len) > remaining || off + 3 + len > end) {
            PATCH_MSG("Region length %d is greater than the remaining Patch length", int(len));
            failed = true;
            break;
        }
        const std::uint8_t *body = patch + off + 3;
        switch (patch[off]) {
        case SHAFT_REGION_SSR:
            // Each region kind may appear once; the two may come in either order.
            if (ssr) {
                PATCH_MSG("Attempting to parse the Patch SSR region twice");
                failed = true;
            } else {
                ssr = true;
                failed = ParsePatchSSRData(body, len, shaft, shaft_size) != 0;
            }
            break;
        case SHAFT_REGION_FEATURE:
            if (data) {
                PATCH_MSG("Attempting to parse the Patch Data region twice");
                failed = true;
            } else {
                data = true;
                failed = ParsePatchDataRegion(body, len, shaft, shaft_size) != 0;
            }
            break;
        default:
            PATCH_MSG("Unknown Patch Region ID: 0x%x", patch[off]);
            failed = true;
            break;
        }
        if (!failed) remaining -= 3 + long(len);
    }
    // Only an exact zero is accepted, so bytes that belong to no region reject the patch even when
    // every record was applied.
    if (remaining == 0 && !failed) return 1;
    PATCH_MSG("End of the Patch Record was not reached. Remaining patch length: %d", int(remaining));
    return 0;
}
