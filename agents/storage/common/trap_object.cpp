/*
 * Names, creates and raises trap objects; trap_object_send frees the object, so callers must not
 * use it afterwards.
 */
#include "agents/storage/common/trap_object.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/agent.h"

// Each call uses up a number: id 12 at counter 65535 gives trap12.65535, then trap12.0.
void trap_object_path(char *out, int size, const char *dir, int id, trap_counter *counter) {
    std::snprintf(out, (std::size_t)size, "%s/trap%d.%u", dir, id, counter->take());
}

registry_object *trap_object_create(const char *path, long data_size, const object_item *items, int count) {
    registry_object *o = make_object(nullptr, nullptr, path, 1, data_size, items, count);
    if (!o) {
        std::printf("can't create trap obj  path=%s\n", path);
        std::fflush(stdout);
    }
    return o;
}

int trap_object_send(registry_object *object, const long *items, int count, const char *text, int trap_id) {
    log_data(object);
    int rc = send_trap(object, items, count, text, trap_id);
    std::free(object);
    return rc;
}
