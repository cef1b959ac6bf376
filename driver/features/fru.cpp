// IPMI FRU records: product information fields and multirecords of a FRU
// image held in memory. Every offset the image gives is checked against the
// image size before it is read.
#include "driver/features/fru.h"

#include <cstring>

namespace {

// Reads text fields and multirecords out of a FRU image without changing or copying the image
// itself. The three string getters go through get_string, which has IPMIFRUGetProductInformation
// locate the field and then copies, truncates and cleans it. Both walkers check the header
// checksum first, then follow area offsets stored in 8-byte units. Results are pointers into the
// image, so the image must outlive them; the string and multirecord getters return 0 for success
// and 1 for failure.
constexpr std::uint8_t FRU_END_OF_FIELDS = 0xC1;
constexpr std::uint32_t FRU_HEADER = 8;

// The buffer is cleared before the lookup result is tested, so a missing field leaves an empty
// string along with the return of 1. A field of length zero still has a data pointer and counts as
// success.
std::uint32_t get_string(std::uint8_t field, const std::uint8_t *image, std::uint32_t image_size, char *buffer,
                         std::uint32_t size) {
    if (!image || !buffer || size == 0) return 1;
    std::uint32_t length = 0;
    const std::uint8_t *data = nullptr;
    IPMIFRUGetProductInformation(field, image, image_size, &length, &data);
    std::memset(buffer, 0, size);
    if (!data) return 1;
    // One byte is kept for the terminator: with size 8, a 12-byte field is cut to 7 characters.
    if (length > size - 1) length = size - 1;
    std::memcpy(buffer, data, length);
    buffer[length] = 0;
    CleanUpString(buffer, length);
    return 0;
}

}  // namespace

// Sums modulo 256 and returns 1 when the total is zero; a count of zero therefore passes.
std::uint32_t VerifyZeroCheckSum(const std::uint8_t *bytes, std::uint32_t count) {
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum = std::uint8_t(sum + bytes[i]);
    return sum == 0 ? 1 : 0;
}

void CleanUpString(char *text, std::uint32_t length) {
    if (!text) return;
    for (std::uint32_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c >= 127) text[i] = '.';
    }
}

void IPMIFRUGetProductInformation(std::uint8_t field, const std::uint8_t *image, std::uint32_t image_size,
                                  std::uint32_t *length, const std::uint8_t **data) {
    if (length) *length = 0;
    if (data) *data = nullptr;
    if (!image || !length || !data || image_size < FRU_HEADER) return;
    if (!VerifyZeroCheckSum(image, FRU_HEADER)) return;
    const std::uint32_t area = std::uint32_t(image[4]) * 8;
    if (area == 0 || area + 3 > image_size) return;
    const std::uint32_t area_len = std::uint32_t(image[area + 1]) * 8;
    if (area_len < 3 || area + area_len > image_size) return;
    if (!VerifyZeroCheckSum(image + area, area_len)) return;
    if ((image[area] & 0x0F) != 1) return;

    const std::uint32_t end = area + area_len;
    std::uint32_t at = area + 3;
    // Each field is one type/length byte followed by its data. 0xC5 means type 3 with 5 bytes, so
    // the next field starts 6 bytes on.
    for (std::uint8_t n = 0; at < end; ++n) {
        const std::uint8_t tl = image[at];
        if (tl == FRU_END_OF_FIELDS) return;
        const std::uint32_t len = tl & 0x3F;
        if (n == field) {
            // Only type 3 fields are handed out, as their bytes are plain characters; the packed
            // encodings leave the outputs at 0 and null.
            if ((tl >> 6) != 3 || at + 1 + len > end) return;
            *length = len;
            *data = image + at + 1;
            return;
        }
        at += 1 + len;
    }
}

std::uint32_t IPMIFRUGetModelNumberString(const std::uint8_t *image, std::uint32_t image_size, char *buffer,
                                          std::uint32_t size) {
    return get_string(FRU_FIELD_MODEL, image, image_size, buffer, size);
}
std::uint32_t IPMIFRUGetSerialNumberString(const std::uint8_t *image, std::uint32_t image_size, char *buffer,
                                           std::uint32_t size) {
    return get_string(FRU_FIELD_SERIAL, image, image_size, buffer, size);
}
std::uint32_t IPMIFRUGetProductVersionString(const std::uint8_t *image, std::uint32_t image_size, char *buffer,
                                             std::uint32_t size) {
    return get_string(FRU_FIELD_VERSION, image, image_size, buffer, size);
}

// Instances count from 0 among records of the wanted type with a good header checksum. The length
// is not returned, but it sits three bytes before the returned data.
std::uint32_t IPMIFRUGetMultiRecord(std::uint8_t type, std::uint32_t instance, const std::uint8_t *image,
                                    std::uint32_t image_size, const std::uint8_t **data) {
    if (!data) return 1;
    *data = nullptr;
    if (!image || image_size < 9) return 1;
    if (!VerifyZeroCheckSum(image, FRU_HEADER)) return 1;
    std::uint32_t at = std::uint32_t(image[5]) * 8;
    if (at == 0) return 1;
    std::uint32_t seen = 0;
    while (at + 5 <= image_size) {
        const std::uint8_t *rec = image + at;
        const std::uint32_t len = rec[2];
        if (at + 5 + len > image_size) break;
        if (VerifyZeroCheckSum(rec, 5) && rec[0] == type) {
            if (seen == instance) {
                // the data bytes with the record checksum sum to zero
                std::uint8_t sum = rec[3];
                for (std::uint32_t i = 0; i < len; ++i) sum = std::uint8_t(sum + rec[5 + i]);
                if (sum == 0) *data = rec + 5;
                break;
            }
            ++seen;
        }
        // Bit 7 of the second header byte marks the last record of the list.
        if (rec[1] & 0x80) break;
        at += 5 + len;
    }
    return *data ? 0 : 1;
}
