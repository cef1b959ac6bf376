#include "agents/storage/common/trap_object.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/agent.h"

void trap_object_path(char *out, int size, const char *dir, int id, trap_counter *counter) {
    std::snprintf(out, (std::size_t)size, "%s/trap%d.%u", dir, id, counter->take());
}

registry_object *trap_object_create(const char *path, long data_size, const trap_item *items, int count) {
    long need = 0;
    for (int i = 0; i < count; ++i) need += items[i].size;
    registry_object *o = need <= data_size ? create_obj(nullptr, next_object_key(), path, 1, data_size, count) : nullptr;
    if (!o) {
        std::printf("can't create trap obj  path=%s\n", path);
        std::fflush(stdout);
        return nullptr;
    }
    long at = 0;
    for (int i = 0; i < count; ++i) {
        item_init(i, &o->items[i], items[i].name, items[i].size, items[i].type, REG_RD, REG_ENABLED, o->data + at,
                  nullptr);
        at += items[i].size;
    }
    return o;
}

unsigned char *trap_value(registry_object *object, int item) { return registry_item_value(&object->items[item]); }

void trap_put32(registry_object *object, int item, std::int32_t value) {
    std::memcpy(trap_value(object, item), &value, 4);
}

void trap_put_text(registry_object *object, int item, const char *text) {
    registry_item *it = &object->items[item];
    std::snprintf(reinterpret_cast<char *>(registry_item_value(it)), it->max_size, "%s", text ? text : "");
}

int trap_object_send(registry_object *object, const long *items, int count, const char *text, int trap_id) {
    log_data(object);
    int rc = send_trap(object, items, count, text, trap_id);
    std::free(object);
    return rc;
}
