// Sampled variables: read straight from the registry file of the foundation
// agent that publishes them (through the manager's registry.mib and MIB text
// in the working directory), else asked of the local SNMP daemon.
#include "agents/server/threshold/threshold_objects.h"

#include "agents/server/threshold/messages.h"

#include "framework/config/config.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "platform/smux/smux.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kManager = "vokfdtnsmuxd";
constexpr const char *kRegistryMib = "registry.mib";

// Both flags are set on success alone, so a failed load is tried again on the next read and the
// agent can start before these files exist.
bool g_mib_loaded = false;
bool g_registry_loaded = false;

bool load_mib() {
    if (g_mib_loaded) return true;
    char defs[80];
    std::snprintf(defs, sizeof defs, "%s.defs", kManager);
    if (!getsmuxEntrybyname(kManager) || readobjects(defs) != 0) {
        log_message(stderr, THRESH_MSG_MIB, kRegistryMib);
        return false;
    }
    g_mib_loaded = true;
    return true;
}

bool load_registry() {
    if (g_registry_loaded) return true;
    // Drops the rows a failed earlier attempt may have left, which would otherwise stand beside
    // the new ones.
    registry_mib_rows.clear();
    table_index_count = 0;
    set_parse_program(threshold_program);
    // A file that parses but gives no rows counts as a failure too, so it isn't taken as loaded
    // for good.
    if (parse_registry_mib(kRegistryMib) != 0 || registry_mib_rows.empty()) {
        log_message(stderr, THRESH_MSG_REGISTRY, kRegistryMib);
        return false;
    }
    g_registry_loaded = true;
    return true;
}

pairs_entry *row_named(const char *name) {
    // The bound is the size of the field, so a name that fills it without a terminator is still
    // compared within it.
    for (pairs_entry &row : registry_mib_rows)
        if (strncmp(row.name, name, sizeof row.name) == 0) return &row;
    return nullptr;
}

// The MIB object of a dotted text and the sub-identifiers after its OID.
smux_object *object_of(const char *text, smux_oid *id) {
    if (text2oid(text, id) != 0) return nullptr;
    smux_instance inst;
    smux_instance *oi = name2inst(id, &inst);
    return oi ? oi->type : nullptr;
}

// A TABLE row's instance: the last n sub-identifiers of the OID.
bool table_instance(const pairs_entry *row, const smux_oid *id, const smux_object *ot, unsigned *out, int *count) {
    int n = row->index_count;
    // Checks the size of out, and that the OID has n sub-identifiers beyond the object's own. With
    // an object OID of 10 and n = 2, an id of 12 gives ids[10] and ids[11]; one of 11 is refused,
    // as part of the object's OID would be taken for an instance.
    if (n > (int)REGISTRY_MAX_INSTANCES || id->len < ot->oid.len + n) return false;
    for (int i = 0; i < n; ++i) out[i] = id->ids[id->len - n + i];
    *count = n;
    return true;
}

// Any -1 here means "not available from the registry"; read_alarm_variable then asks the SNMP
// daemon.
int registry_lookup(const char *variable, std::int32_t *value) {
    if (!load_mib() || !load_registry()) return -1;
    std::string name = variable;
    smux_oid id;
    smux_object *ot = nullptr;
    // A text with a dot is resolved through the MIB to an object name and perhaps an instance. One
    // without a dot is itself taken as the row's name, and the row is read with an instance count
    // of 0.
    bool dotted = std::strchr(variable, '.') != nullptr;
    if (dotted) {
        ot = object_of(variable, &id);
        if (!ot) return -1;
        name = ot->name;
    }
    pairs_entry *row = row_named(name.c_str());
    if (!row) return -1;
    unsigned instance[REGISTRY_MAX_INSTANCES] = {};
    int count = 0;
    if (row->table_flag && dotted && !table_instance(row, &id, ot, instance, &count)) return -1;
    registry_object *obj = registry_entry_read(row, instance, count);
    if (!obj) return -1;
    const registry_item *item = &obj->items[row->item_index];
    if (item->state != REG_ENABLED) return -1;
    const unsigned char *v = registry_item_value(item);
    // The first 32-bit word of the value, whatever the item's type; inside the image.
    if ((const unsigned char *)v < (const unsigned char *)obj ||
        v + 4 > (const unsigned char *)obj + obj->total_size)
        return -1;
    std::uint32_t word;
    // Copied rather than cast, since the value need not be aligned for a 32-bit read.
    std::memcpy(&word, v, sizeof word);
    *value = (std::int32_t)word;
    return 0;
}

}  // namespace

int read_alarm_variable(const char *variable, std::int32_t *value) {
    if (!variable || !*variable) return -1;
    // The registry comes first and saves a request to the daemon. *value is written on success
    // alone, so the caller's old value survives a failure.
    if (registry_lookup(variable, value) == 0) return 0;
    int v;
    if (snmp_getone(variable, &v) != 0) return -1;
    *value = v;
    return 0;
}

std::string alarm_display_name(const char *variable) {
    smux_oid id;
    smux_object *ot = object_of(variable, &id);
    if (!ot) return variable;
    std::string shown = ot->name;
    // Uses the registry if a read has already loaded it but doesn't load it for a name; until then
    // a table variable is shown without its instances.
    pairs_entry *row = g_registry_loaded ? row_named(ot->name) : nullptr;
    unsigned instance[REGISTRY_MAX_INSTANCES];
    int count = 0;
    if (row && row->table_flag && table_instance(row, &id, ot, instance, &count))
        for (int i = 0; i < count; ++i) shown += " [" + std::to_string(instance[i]) + "]";
    return shown;
}
