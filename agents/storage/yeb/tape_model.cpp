// The tape drive model's helpers: the maker's model table, the vendor
// check, log page parameters and a drive's status, counters and cleaning
// state from its log pages.
#include "agents/storage/yeb/yeb_objects.h"

#include <cstring>

namespace {

// Turns the names and raw log pages of tape drives into the numbers their records carry.
// log_parameter finds one parameter in a page; the counter and cleaning functions call it for each
// value and choose what a missing one becomes. tape_condition then joins a drive's status with the
// cleaning values. Nothing here keeps state between calls.
struct model_row {
    std::uint8_t code;
    char text[27];
};
// The maker's tape drives as they name themselves (vendor, a blank, product).
const model_row kModels[14] = {
    {6, "VARNEL DAT 4"},      {7, "VARNEL DAT 8"},     {7, "VARNEL DAT 8e"},     {8, "VARNEL DAT 24"},
    {9, "VARNEL DAT 40"},     {10, "VARNEL DLT 40"},   {11, "VARNEL DLT 80"},    {12, "VARNEL DAT AUTOLDR"},
    {13, "VARNEL SDLT 220"},  {14, "VARNEL SDLT 320"}, {15, "VARNEL LTO 100"},   {16, "VARNEL LTO 200"},
    {17, "VARNEL LTO 400"},   {18, "VARNEL DLT AUTOLDR"},
};

}  // namespace

void trim_trailing_blanks(char *text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
}

// The match is exact, so trailing blanks must be gone beforehand. Names not in the table give 1.
int model_code(const char *name) {
    for (const model_row &r : kModels)
        if (std::strcmp(r.text, name) == 0) return r.code;
    return 1;
}

bool maker_vendor(const char *vendor) {
    // The ninth byte stays zero, so a vendor field that fills all eight still ends properly.
    char v[9] = {};
    std::strncpy(v, vendor, 8);
    trim_trailing_blanks(v);
    return std::strcmp(v, "VARNEL") == 0 || std::strcmp(v, "ZORV") == 0;
}

// Each parameter is a two-byte code, a control byte that is skipped, a length byte and the value.
// Returns 0 with the value, or -1 with *value set to -1.
int log_parameter(const std::uint8_t *page, int code, long *value, int length) {
    *value = -1;
    if (length <= 0) return -1;
    int end = page[2] << 8 | page[3];
    // The page's own length leaves out its four header bytes and may exceed what was received. A
    // page claiming 60 with 40 received gives 36, and adding 4 makes the end 40.
    if (end > length - 4) end = length - 4;
    if (end > 1024 - 4) end = 1024 - 4;
    end += 4;
    for (int at = 4; at + 4 <= end;) {
        const int c = page[at] << 8 | page[at + 1], n = page[at + 3];
        if (at + 4 + n > end) return -1;   // runs past the page: missing
        if (c == code) {
            const std::uint8_t *v = page + at + 4;
            if (n >= 1 && n <= 4) {
                std::uint32_t x = 0;
                // Most significant byte first: 01 02 gives 258.
                for (int i = 0; i < n; ++i) x = x << 8 | v[i];
                *value = (long)x;
                return 0;
            }
            // Only the low four bytes of an eight-byte value are kept, so larger counts wrap at
            // 2^32.
            if (n == 8) {
                *value = (long)((std::uint32_t)v[4] << 24 | v[5] << 16 | v[6] << 8 | v[7]);
                return 0;
            }
            return -1;
        }
        at += 4 + n;
    }
    return -1;
}

void tape_counters_from_pages(tape_counters *t, const std::uint8_t *write_page, int write_length,
                              const std::uint8_t *read_page, int read_length) {
    long w2, r2, w3, r3, w5, r5, w6, r6;
    const bool hw3 = log_parameter(write_page, 3, &w3, write_length) == 0;
    const bool hr3 = log_parameter(read_page, 3, &r3, read_length) == 0;
    const bool hw5 = log_parameter(write_page, 5, &w5, write_length) == 0;
    const bool hr5 = log_parameter(read_page, 5, &r5, read_length) == 0;
    const bool hw6 = log_parameter(write_page, 6, &w6, write_length) == 0;
    const bool hr6 = log_parameter(read_page, 6, &r6, read_length) == 0;
    // No result check is needed: a missing value is -1, which the cast below turns into
    // 0xFFFFFFFF.
    log_parameter(write_page, 2, &w2, write_length);
    log_parameter(read_page, 2, &r2, read_length);
    auto v = [](bool has, long x) { return has ? (std::uint32_t)x : 0u; };
    t->rewrites = (std::uint32_t)w2;
    t->rereads = (std::uint32_t)r2;
    // Codes 6 alone decide whether a total exists. With write values 5 and 1, no read code 3 and a
    // read code 6 of 0, the total is 6.
    t->total_errors = !hw6 && !hr6   // also when all four are missing
                          ? 0xFFFFFFFFu
                          : v(hw3, w3) + v(hw6, w6) + v(hr3, r3) + v(hr6, r6);
    t->total_uncorrectable = v(hw6, w6) + v(hr6, r6);
    t->total_bytes = !hw5 && !hr5 ? 0xFFFFFFFFu : v(hw5, w5) + v(hr5, r5);
}

void tape_cleaning_from_page(tape_counters *t, const std::uint8_t *page, int length) {
    long p1, p3;
    if (log_parameter(page, 1, &p1, length) == 0) {
        const std::uint32_t bits = (std::uint32_t)p1;
        // In these fields 2 means the bit is on and 3 that it is off or the parameter is missing.
        // A value of 0x02000000 gives required 2 and replace 3.
        t->clean_replace = bits >> 24 & 1 ? 2 : 3;
        t->clean_required = (bits >> 26 & 1) || (bits >> 25 & 1) ? 2 : 3;
    } else {
        t->clean_replace = t->clean_required = 3;
    }
    t->clean_count = log_parameter(page, 3, &p3, length) == 0 ? (std::uint32_t)p3 : 0xFFFFFFFFu;
}

int tape_condition(int status, int clean_required, int clean_replace) {
    int c = status == 5 ? 4 : status == 2 ? 2 : 1;
    // Cleaning raises conditions 1 and 2 to 3 but never hides a 4.
    if (c < 4 && (clean_required == 2 || clean_replace == 2)) c = 3;
    return c;
}
