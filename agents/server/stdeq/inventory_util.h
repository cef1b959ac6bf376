// Helpers the inventory collectors share: read-only objects built from an
// item table, SMBIOS field access, the keyword-number rule and the ROM
// system information table's entries the collectors read once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/registry.h"
#include "vnl/byte_fields.h"

// <registry root>/stdeq/<name> with its items (all RD, ENABLED), instance
// parsed; null when it exists already or cannot be made.
registry_object *make_inventory_object(const char *name, long data_size, const object_item *items, int count);
template <std::size_t N>
registry_object *make_inventory_object(const char *name, long data_size, const object_item (&items)[N]) {
    return make_inventory_object(name, data_size, items, static_cast<int>(N));
}
// The agent's object of that file name under stdeq, or null.
registry_object *find_inventory_object(const char *name);

// SMBIOS fields: 0 beyond the formatted part.
unsigned smb_byte_at(const unsigned char *s, int offset);
unsigned smb_word_at(const unsigned char *s, int offset);
std::uint32_t smb_dword_at(const unsigned char *s, int offset);
const char *smb_string_at(const unsigned char *s, int offset);   // "" when none
const unsigned char *smb_nth(int type, int n);
int smb_handle(const unsigned char *s);

// Words split at blanks and tabs; the first number in the word after the
// keyword (compared without regard to case); -1 when none.
int keyword_number(const char *text, const char *keyword);

// Entries of the ROM system information table read once; length -1 when not read.
struct sit_cached {
    unsigned char data[256];
    int length;
};
const sit_cached &sit_entry6();   // up to 21 bytes
const sit_cached &sit_entry8();   // up to 144 bytes

// The three-letter, four-digit text of an EISA compressed id.
std::string eisa_id_text(const std::uint8_t id[4]);
