// Fields of byte records, read without alignment: little-endian (firmware
// tables, driver and board answers, array controller replies) and
// big-endian (SCSI command answers). The offset forms read at p + at.
#pragma once
#include <cstddef>
#include <cstdint>

inline std::uint16_t le16(const void *p) {
    const auto *b = static_cast<const unsigned char *>(p);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}
inline std::uint32_t le32(const void *p) {
    const auto *b = static_cast<const unsigned char *>(p);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
inline std::uint64_t le64(const void *p) {
    return static_cast<std::uint64_t>(le32(static_cast<const unsigned char *>(p) + 4)) << 32 | le32(p);
}
inline std::uint16_t be16(const void *p) {
    const auto *b = static_cast<const unsigned char *>(p);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}
inline std::uint32_t be32(const void *p) {
    const auto *b = static_cast<const unsigned char *>(p);
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}

inline std::uint16_t le16(const void *p, std::size_t at) { return le16(static_cast<const unsigned char *>(p) + at); }
inline std::uint32_t le32(const void *p, std::size_t at) { return le32(static_cast<const unsigned char *>(p) + at); }
