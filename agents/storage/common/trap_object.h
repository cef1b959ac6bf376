// Trap objects of the storage agents: made off the object list, filled,
// written once, raised with send_trap and released; the file stays.
#pragma once
#include <cstdint>

#include "framework/registry.h"

// A 16-bit running number of one trap or of a family of traps.
struct trap_counter {
    std::uint16_t next = 0;
    // The number to use now; the counter moves on (wrapping after 65535).
    unsigned take() { return next++; }
};

// "<dir>/trap<id>.<n>" with the counter's next number.
void trap_object_path(char *out, int size, const char *dir, int id, trap_counter *counter);

// An object off the list with the items (all RD and ENABLED; packed at their
// sizes from offset 0 unless placed). NULL after
// "can't create trap obj  path=%s\n" on standard output.
registry_object *trap_object_create(const char *path, long data_size, const object_item *items, int count);

// Writes the object, raises it with the items and the text, releases it.
// The send's result.
int trap_object_send(registry_object *object, const long *items, int count, const char *text, int trap_id);
