// Compare-before-write against a private copy (stored_object.h).
#include "agents/storage/common/stored_object.h"

#include <cstring>

// Holds a zeroed copy as large as the object's data, which each store compares with before it
// calls log_data.
void stored_attach(stored_object *s, registry_object *object) {
    s->object = object;
    s->last.assign(object ? (std::size_t)object->data_size : 0, 0);
}

int store_if_changed(stored_object *s) {
    registry_object *o = s->object;
    if (!o) return 0;
    const std::size_t n = (std::size_t)o->data_size;
    if (s->last.size() == n && std::memcmp(s->last.data(), o->data, n) == 0) return 0;
    // The copy is updated after success alone, so a failed write is tried again next time.
    if (log_data(o) != 0) return -1;
    s->last.assign(o->data, o->data + n);
    return 1;
}
