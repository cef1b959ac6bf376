// Object building, SMBIOS access and cached table entries of the inventory collectors.
#include "agents/server/stdeq/stdeq_objects.h"

#include "agents/server/common/hwaccess.h"
#include "framework/agent.h"
#include "framework/registry.h"
#include "framework/smbios.h"
#include "vnl/byte_fields.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Gives the collectors their common tools: building and finding objects in agent_objects,
// bounds-checked reads of SMBIOS fields, a keyword search in text, ROM table entries read once and
// kept, and the text form of an EISA id. The smb_..._at readers accept the null that smb_nth
// returns for a missing structure and answer 0 or "".
registry_object *make_inventory_object(const char *name, long data_size, const object_item *items, int count) {
    return make_object(&agent_objects, nullptr, stdeq_path(name).c_str(), 1, data_size, items, count);
}

registry_object *find_inventory_object(const char *name) {
    std::string sub = std::string("stdeq/") + name;
    return find_obj(&agent_objects, 0, sub.c_str());
}

// s[1] is the structure's length: with 26, offset 25 is the last one read and 26 gives 0.
unsigned smb_byte_at(const unsigned char *s, int offset) { return s && s[1] > offset ? s[offset] : 0; }
unsigned smb_word_at(const unsigned char *s, int offset) {
    return s && s[1] > offset + 1 ? le16(s + offset) : 0;
}
std::uint32_t smb_dword_at(const unsigned char *s, int offset) {
    return s && s[1] > offset + 3 ? le32(s + offset) : 0;
}
const char *smb_string_at(const unsigned char *s, int offset) {
    // String number 0 means that the structure names no string.
    const int n = static_cast<int>(smb_byte_at(s, offset));
    const char *t = s && n ? smbios_get_string(s, n) : nullptr;
    return t ? t : "";
}
const unsigned char *smb_nth(int type, int n) {
    unsigned char *s = nullptr;
    return smbios_present() && smbios_find_structure(type, n, &s) ? s : nullptr;
}
// Needs a real structure: unlike the readers above, it does not test for null.
int smb_handle(const unsigned char *s) { return le16(s + 2); }

// The keyword must be a whole word, in either case. "Slot J12" with "slot" gives 12, from the
// first digit of the next word; if that word has no digit the answer is -1, and later matches are
// not tried.
int keyword_number(const char *text, const char *keyword) {
    if (!text) return -1;
    const std::size_t klen = std::strlen(keyword);
    bool next_is_it = false;
    for (const char *p = text; *p;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        const std::size_t len = static_cast<std::size_t>(p - start);
        if (next_is_it) {
            for (const char *q = start; q < p; ++q)
                if (std::isdigit(static_cast<unsigned char>(*q))) return std::atoi(q);
            return -1;
        }
        next_is_it = len == klen && strncasecmp(start, keyword, klen) == 0;
    }
    return -1;
}

namespace {

// The length goes in as the room and comes back as the entry's size, cut to the room; -1 marks a
// failed read.
sit_cached read_once(int type, int room) {
    sit_cached e{};
    e.length = room;
    if (rom_sit_first(type, e.data, &e.length) != 0) e.length = -1;
    else if (e.length > room) e.length = room;
    return e;
}

}  // namespace

// Read on the first call; a failure is kept as well and not tried again.
const sit_cached &sit_entry6() {
    static const sit_cached e = read_once(6, 21);
    return e;
}
const sit_cached &sit_entry8() {
    static const sit_cached e = read_once(8, 144);
    return e;
}

std::string eisa_id_text(const std::uint8_t id[4]) {
    char text[16];
    // Two bytes pack three 5-bit letters, 1 standing for A: 04 43 12 0A gives 1, 2, 3 and so
    // "ABC120A".
    std::snprintf(text, sizeof text, "%c%c%c%02X%02X", ((id[0] >> 2) & 0x1F) | 0x40,
                  ((id[0] & 3) << 3 | id[1] >> 5) | 0x40, (id[1] & 0x1F) | 0x40, id[2], id[3]);
    return text;
}
