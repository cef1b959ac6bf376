// The storage box array controllers vokfcad accepts behind a ciss adapter:
// INQUIRY vendor (answer byte 8) and product (answer byte 16) texts, each
// compared over its length, case-insensitively. The simulated boxes answer
// INQUIRY with these texts (sim/storage/torf_nodes.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct fca_known_box {
    std::int32_t vendor_length;
    char vendor[12];
    std::int32_t product_length;
    char product[20];
};
#pragma pack(pop)
static_assert(sizeof(fca_known_box) == 40);

constexpr std::size_t FCA_KNOWN_BOXES = 5;
inline constexpr fca_known_box fca_known_boxes[FCA_KNOWN_BOXES] = {
    {6, "VARNEL", 16, "LUMERIS FC ARRAY"},
    {6, "VARNEL", 16, "LUMERIS SAN 8000"},
    {6, "VARNEL", 14, "LUMERIS ENCL 2"},
    {2, "VN", 9, "SAN ARRAY"},
    {2, "VN", 16, "LUMERIS SAN 9000"},
};
