// Registry object files through object_read (the variant linked decides
// the current or the older reader) and what readers do with the record:
// the dump and each item's value.
#include "framework/registry.h"
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static FILE *null_out = std::fopen("/dev/null", "w");
    const std::string sub = "/var/spool/varnel/fuzz/registry/obj";
    vnl_fuzz::put_file(sub, data, size);
    registry_object *obj = object_read(sub.c_str());
    if (!obj) return 0;
    dump_object(null_out, obj, 1);
    for (long i = 0; i < obj->item_count; ++i) {
        const registry_item *it = &obj->items[i];
        const unsigned char *v = registry_item_value(it);
        unsigned sum = 0;
        for (unsigned j = 0; j < it->max_size; ++j) sum += v[j];
        asm volatile("" : : "r"(sum));
        find_item(obj, it->name);
    }
    return 0;
}
