// Compare-before-write of the storage agents: an object's file is rewritten
// only when its data differs from a private copy of what was last written
// (zero-filled when the object is made, so a new object reaches its file
// at its first store).
#pragma once
#include <vector>

#include "framework/registry.h"

struct stored_object {
    registry_object *object = nullptr;
    std::vector<unsigned char> last;   // the data last written
};

// Takes a new object (from create_obj); a null object leaves it empty.
void stored_attach(stored_object *s, registry_object *object);
// 1 written, 0 unchanged (or no object), -1 the write failed (the copy is kept).
int store_if_changed(stored_object *s);
