// Product data lookups: the autoloader codes and the tape drive and tape
// library type tables.
#include "agents/storage/scsi/products.h"

#include <cctype>
#include <cstring>

bool is_autoloader_product(const char *product) {
    for (const char *code : kAutoloaderCodes)
        if (std::strstr(product, code)) return true;
    return false;
}

namespace {

constexpr int kUnsupported = 255;

struct product_row {
    const char *product;   // compared over its own length
    int code;
    bool exact;            // compared as it is, not upper-cased
};

// How a vendor's code is finally checked against INQUIRY byte 41.
enum byte41_rule { NO_RULE, RULE, RULE_FOR_5 };

struct vendor_row {
    const char *vendor;    // compared over its own length
    bool exact;
    product_row products[4];
    int count;
    byte41_rule rule;
};

// In the order of comparison. Table texts are upper case.
constexpr vendor_row kDriveTypes[] = {
    {"ORTELLA", true, {{"ORX-12 DAT DRIVE", 3, true}, {"ORX-08 DAT DRIVE", 2, true}, {"ORX-24 DAT DRIVE", 4, true}},
     3, NO_RULE},
    {"KSN", true, {{"KTD-200", 5, true}}, 1, RULE_FOR_5},
    {"TQ", true, {{"TQ-800", 9, true}, {"TQ-900", 11, true}, {"TQ-950", 12, true}}, 3, NO_RULE},
    {"MAGNETA", false, {{"MGX-220", 6, false}, {"MGX-440", 8, true}}, 2, RULE},
    {"VARNEL", false, {{"VTD-100", 17, false}, {"VTD-2000", 15, false}, {"VTD-4000", 20, false},
                       {"VTS-80000", 16, false}}, 4, NO_RULE},
    {"SILVANTE", false, {{"SV-DLT-7000", 10, false}, {"SV40", 13, false}}, 2, NO_RULE},
};

bool same(const std::uint8_t *device, const char *table, bool exact) {
    for (std::size_t i = 0, n = std::strlen(table); i < n; ++i) {
        const int c = exact ? device[i] : std::toupper(device[i]);
        if (c != (unsigned char)table[i]) return false;
    }
    return true;
}

int byte41_mark(const std::uint8_t *inquiry, int code) { return (inquiry[41] & 0x0F) == 0x0C ? code : kUnsupported; }

// The maker's libraries: two model codes at the start of the product text
// and one full product text.
constexpr product_row kLibraryTypes[] = {
    {"TL-08", 2, true}, {"TL-16", 3, true}, {"VAL-1610 LIBRARY", 4, true},
};

}  // namespace

int tape_drive_type(const std::uint8_t *inquiry) {
    const std::uint8_t *vendor = inquiry + 8, *product = inquiry + 16;
    for (const vendor_row &v : kDriveTypes) {
        if (!same(vendor, v.vendor, v.exact)) continue;
        for (int i = 0; i < v.count; ++i) {
            const product_row &p = v.products[i];
            if (!same(product, p.product, p.exact)) continue;
            int code = p.code;
            if (v.rule == RULE_FOR_5 && (inquiry[41] == 16 || inquiry[41] == 28)) return 7;
            if (v.rule != NO_RULE) code = byte41_mark(inquiry, code);
            return code;
        }
        return kUnsupported;
    }
    return byte41_mark(inquiry, 21);
}

int tape_library_type(const std::uint8_t *inquiry) {
    for (const product_row &p : kLibraryTypes)
        if (same(inquiry + 16, p.product, p.exact)) return p.code;
    return (inquiry[41] & 0x0F) == 12 ? 240 : 1;
}
