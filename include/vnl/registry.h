// Data registry object: the record an agent keeps in memory and writes whole
// to its registry file; the file is the memory image (i386 layout), read by
// the manager and other agents. Byte-exact: every program has its own copy.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "the registry records are i386 layouts");

constexpr std::size_t REGISTRY_PATH_SIZE = 100;     // full path, NUL-terminated
constexpr std::size_t REGISTRY_SUBPATH_SIZE = 60;   // group/name, NUL-terminated
constexpr std::size_t REGISTRY_MAX_INSTANCES = 15;
constexpr std::size_t REGISTRY_ITEM_NAME_SIZE = 60; // NUL-padded; not terminated at 60
constexpr std::size_t REGISTRY_HEADER_SIZE = 252;
constexpr std::size_t REGISTRY_ITEM_SIZE = 80;

// Item type (a value of UNSIGNED or SIGNED takes 4 bytes; OID is dotted text).
enum registry_type : unsigned char {
    REG_UNSIGNED = 0,
    REG_SIGNED = 1,
    REG_STRING = 2,
    REG_RAW = 3,
    REG_OID = 4,
};

enum registry_access : unsigned char {
    REG_RDWR = 0,
    REG_WR = 1,
    REG_RD = 2,
};

// 2 has no meaning.
enum registry_state : unsigned char {
    REG_DISABLED = 0,
    REG_ENABLED = 1,
    REG_RESET = 3,
};

struct registry_object;
struct registry_item;

// Called by the owner agent for a SET: operation 1 test, 2 commit. -1 refuses;
// 0 accepts and the object is rewritten; any other value accepts without writing.
typedef int (*set_action_fn)(long operation, registry_object *object, registry_item *item,
                             void *value);

struct registry_item {
    char name[REGISTRY_ITEM_NAME_SIZE];  // 0x00
    std::uint16_t max_size;              // 0x3C
    std::uint16_t length;                // 0x3E: raw items: the bytes that count
    unsigned char type;                  // 0x40: registry_type
    unsigned char access;                // 0x41: registry_access
    unsigned char state;                 // 0x42: registry_state
    unsigned char reserved1;             // 0x43
    set_action_fn set_action;            // 0x44: meaningful only inside the owner
    long value_offset;                   // 0x48: from this descriptor to the value
    std::uint16_t index;                 // 0x4C
    unsigned char reserved2[2];          // 0x4E
};
static_assert(sizeof(registry_item) == REGISTRY_ITEM_SIZE);
static_assert(offsetof(registry_item, name) == 0x00);
static_assert(offsetof(registry_item, max_size) == 0x3C);
static_assert(offsetof(registry_item, length) == 0x3E);
static_assert(offsetof(registry_item, type) == 0x40);
static_assert(offsetof(registry_item, access) == 0x41);
static_assert(offsetof(registry_item, state) == 0x42);
static_assert(offsetof(registry_item, set_action) == 0x44);
static_assert(offsetof(registry_item, value_offset) == 0x48);
static_assert(offsetof(registry_item, index) == 0x4C);

struct registry_object {
    long owner;                               // 0x00: pid SETs are mailed to
    char path[REGISTRY_PATH_SIZE];            // 0x04: full path of the file
    char subpath[REGISTRY_SUBPATH_SIZE];      // 0x68: group/name
    unsigned long sort_key;                   // 0xA4
    long instance[REGISTRY_MAX_INSTANCES];    // 0xA8
    long instance_count;                      // 0xE4: 0 for a scalar object
    long total_size;                          // 0xE8: 252 + 80 * item_count + data_size
    long item_count;                          // 0xEC
    long data_size;                           // 0xF0
    registry_item *items;                     // 0xF4: rebuilt by every reader
    unsigned char *data;                      // 0xF8: rebuilt by every reader
};
static_assert(sizeof(registry_object) == REGISTRY_HEADER_SIZE);
static_assert(offsetof(registry_object, owner) == 0x00);
static_assert(offsetof(registry_object, path) == 0x04);
static_assert(offsetof(registry_object, subpath) == 0x68);
static_assert(offsetof(registry_object, sort_key) == 0xA4);
static_assert(offsetof(registry_object, instance) == 0xA8);
static_assert(offsetof(registry_object, instance_count) == 0xE4);
static_assert(offsetof(registry_object, total_size) == 0xE8);
static_assert(offsetof(registry_object, item_count) == 0xEC);
static_assert(offsetof(registry_object, data_size) == 0xF0);
static_assert(offsetof(registry_object, items) == 0xF4);
static_assert(offsetof(registry_object, data) == 0xF8);

constexpr std::size_t registry_object_size(std::size_t item_count, std::size_t data_size) {
    return REGISTRY_HEADER_SIZE + REGISTRY_ITEM_SIZE * item_count + data_size;
}

// The item's value: at the descriptor's address plus its value offset.
inline unsigned char *registry_item_value(registry_item *item) {
    return reinterpret_cast<unsigned char *>(item) + item->value_offset;
}
inline const unsigned char *registry_item_value(const registry_item *item) {
    return reinterpret_cast<const unsigned char *>(item) + item->value_offset;
}
