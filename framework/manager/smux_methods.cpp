// GET, GETNEXT and SET of the package's MIB objects: the request walk, the
// methods bound to the objects of registry.mib, and the registry reads behind them.
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"
#include "framework/manager/registry_watch.h"
#include "framework/manager/smux_manager.h"

#include "framework/config/config.h"
#include "framework/log.h"
#include "framework/registry.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

pairs_entry *row_of(const smux_object *ot) {
    if (ot->info < 0 || (std::size_t)ot->info >= pairs_table.size()) return nullptr;
    return &pairs_table[(std::size_t)ot->info];
}

// The row's item of an object registry_entry_read or registry_entry_take
// gave: 0; -1 when the item is DISABLED; -2 when there is no object.
int value_of(pairs_entry *row, registry_object *obj, unsigned char **value, registry_item **item,
             registry_object **object) {
    if (!obj) return -2;
    registry_item *it = &obj->items[row->item_index];
    *object = obj;
    *item = it;
    *value = registry_item_value(it);
    return it->state == REG_DISABLED ? -1 : 0;
}

// One item as the registry dump writes it, on standard output.
void debug_item(const registry_object *obj, const registry_item *it, const unsigned char *v) {
    static const char *const types[] = {"UNSIGNED", "SIGNED", "STRING", "RAW", "OID"};
    static const char *const states[] = {"DISABLED", "ENABLED", "?", "RESET"};
    static const char *const access[] = {"RD/WR", "WR", "RD"};
    std::printf("%.60s: \"%20.60s\" %9s %7s %5s: ", obj->subpath, it->name, it->type < 5 ? types[it->type] : "?",
                it->state < 4 ? states[it->state] : "?", it->access < 3 ? access[it->access] : "?");
    std::uint32_t u;
    switch (it->type) {
    case REG_UNSIGNED:
        std::memcpy(&u, v, 4);
        std::printf("%u\n", (unsigned)u);
        break;
    case REG_SIGNED:
        std::memcpy(&u, v, 4);
        std::printf("%d\n", (int)u);
        break;
    case REG_STRING:
    case REG_OID: std::printf("\n%.*s\n", (int)it->max_size, (const char *)v); break;
    case REG_RAW:
        std::putchar('\n');
        for (unsigned j = 0; j < it->length; ++j) std::printf("%X ", v[j]);
        std::putchar('\n');
        break;
    default: std::putchar('\n'); break;
    }
    std::fflush(stdout);
}

// The item's value into the varbind, by the item's type.
int encode(smux_instance *oi, smux_varbind *v, const registry_object *obj, const registry_item *item,
           const unsigned char *value) {
    int rc;
    switch (item->type) {
    case REG_UNSIGNED:
    case REG_SIGNED: {
        std::uint32_t n;
        std::memcpy(&n, value, 4);
        rc = o_longword(oi, v, n);
        break;
    }
    case REG_STRING:
        rc = o_string(oi, v, value, strnlen(reinterpret_cast<const char *>(value), item->max_size));
        break;
    case REG_RAW: rc = o_string(oi, v, value, item->length); break;
    case REG_OID: {
        char text[1024];
        std::size_t n = strnlen(reinterpret_cast<const char *>(value), item->max_size);
        if (n >= sizeof text) return smux_badValue;
        std::memcpy(text, value, n);
        text[n] = '\0';
        smux_oid id;
        // Dotted numbers or a MIB name with its sub-identifiers.
        if (n == 0 || text2oid(text, &id) != 0) return smux_badValue;
        rc = o_specific(oi, v, &id);
        break;
    }
    default: return smux_noSuchName;
    }
    if (debug_flag) debug_item(obj, item, value);
    return rc;
}

// The last `count` sub-identifiers of the name; false when it has fewer
// after the object's own OID.
bool instance_of(const smux_instance *oi, int count, const unsigned int **out) {
    if (oi->name.len < oi->type->oid.len + count) return false;
    *out = oi->name.ids + (oi->name.len - count);
    return true;
}

// Reads the row's item for the instance and encodes it; `missing` is the
// answer when there is nothing to read.
int read_and_encode(smux_instance *oi, smux_varbind *v, pairs_entry *row, const unsigned int *instance,
                    int count, int missing) {
    unsigned char *value;
    registry_item *item;
    registry_object *obj;
    if (read_registry_value(row, instance, count, &value, &item, &obj) != 0) return missing;
    return encode(oi, v, obj, item, value);
}

// The same with the row's object already read (nullptr: none).
int take_and_encode(smux_instance *oi, smux_varbind *v, pairs_entry *row, registry_object *obj, int missing) {
    unsigned char *value;
    registry_item *item;
    if (value_of(row, obj, &value, &item, &obj) != 0) return missing;
    return encode(oi, v, obj, item, value);
}

// A SET's value as forward_set takes it.
int set_value(smux_instance *oi, smux_varbind *v, const unsigned int *instance) {
    smux_object *ot = oi->type;
    pairs_entry *row = row_of(ot);
    if (!row) return smux_noSuchName;
    if (!ot->syntax) {
        log_message(stderr, "%s: syntax undefined for object \"%s\"  (SMUX4015)\n", manager_program(), ot->name);
        return smux_genErr;
    }
    std::uint32_t number;
    const void *bytes;
    std::size_t length;
    std::string text;
    set_value_kind kind;
    switch (v->value.type) {
    case SMUX_INTEGER:
    case SMUX_TIMETICKS:
    case SMUX_COUNTER:
    case SMUX_GAUGE:
        number = (std::uint32_t)v->value.number;
        bytes = &number;
        length = sizeof number;
        kind = set_value_kind::number;
        break;
    case SMUX_OCTETS:
        bytes = v->value.octets.data();
        length = v->value.octets.size();
        kind = set_value_kind::octets;
        break;
    case SMUX_OBJID:
        text = sprintoid(&v->value.oid);
        bytes = text.data();
        length = text.size();
        kind = set_value_kind::oid_text;
        break;
    default: return smux_noSuchName;
    }
    switch (forward_set(row->row, instance, bytes, length, kind)) {
    case 0: return smux_noError;
    case -3: return smux_badValue;
    case -2: return smux_noSuchName;
    default: return smux_genErr;
    }
}

// Signed comparison over the first n positions.
int compare(const long *a, const long *b, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

}  // namespace

int read_registry_value(pairs_entry *row, const unsigned int *instance, int count, unsigned char **value,
                        registry_item **item, registry_object **object) {
    return value_of(row, registry_entry_read(row, instance, count, registry_watch_read), value, item, object);
}

namespace {

// A row's table directory (under the root) and file base name, worked out
// again only when the row, its sub-path or the root changes.
struct RowPlace {
    const pairs_entry *row = nullptr;
    std::string sub, root;
    std::string dir, file;
};

const RowPlace &place_of(const pairs_entry *row) {
    static RowPlace p;
    const std::string &root = registry_root_dir();
    if (p.row == row && p.sub == row->sub_path && p.root == root) return p;
    p.row = row;
    p.sub = row->sub_path;
    p.root = root;
    std::size_t slash = p.sub.rfind('/');
    if (slash == std::string::npos) p.file.assign(p.sub);
    else p.file.assign(p.sub, slash + 1);
    p.dir.assign(root.empty() ? "." : root.c_str());
    if (slash != std::string::npos && slash > 0) {
        if (p.dir != "/") p.dir += '/';
        p.dir.append(p.sub, 0, slash);
    }
    return p;
}

// The table row registry_entry_next found last, and the listing's epoch then.
const registry_instance *g_found = nullptr;
unsigned long g_found_epoch = 0;

}  // namespace

const long *registry_entry_next(const pairs_entry *row, const unsigned int *instance, int count) {
    static long best[REGISTRY_NEXT_MAX];
    g_found = nullptr;
    long given[REGISTRY_NEXT_MAX];
    for (int i = 0; i < REGISTRY_NEXT_MAX; ++i) {
        // Sub-identifiers above the signed range stay the largest there are.
        given[i] = i < count ? (instance[i] > (unsigned)LONG_MAX ? LONG_MAX : (long)instance[i]) : -1;
    }
    const RowPlace &place = place_of(row);
    const registry_table *t = registry_watch_table(place.dir, place.file);
    if (!t) return nullptr;
    const std::vector<registry_instance> &list = t->rows;
    // The smallest instance after the given one, on the instance's own positions.
    auto after = [&](const registry_instance &i) { return compare(i.ids, given, i.n) > 0; };
    const registry_instance *found = nullptr;
    if (!t->mixed) {
        // One length: those after `given` are the tail of the sorted list. A
        // walk gives the row found last: the answer is the one after it.
        std::size_t at = t->last;
        if (at < list.size() && !after(list[at]) && (at + 1 == list.size() || after(list[at + 1]))) {
            ++at;
        } else {
            at = (std::size_t)(std::partition_point(list.begin(), list.end(),
                                                    [&](const registry_instance &i) { return !after(i); }) -
                               list.begin());
        }
        if (at < list.size()) {
            found = &list[at];
            t->last = at;
        }
    } else {
        for (const registry_instance &i : list)
            if (after(i)) {
                found = &i;
                break;
            }
    }
    // Every instance counts, however large (a packed index can pass 0x0FFFFFFF).
    if (!found) return nullptr;
    std::memcpy(best, found->ids, sizeof best);
    g_found = found;
    g_found_epoch = registry_watch_epoch();
    return best;
}

int get_scalar(smux_instance *oi, smux_varbind *v, int type) {
    if (smux_init_state != 0) return smux_noSuchName;
    smux_object *ot = oi->type;
    pairs_entry *row = row_of(ot);
    if (!row) return type == SMUX_GETNEXT ? -1 : smux_noSuchName;
    if (type == SMUX_GETNEXT) {
        if (oi->name.len > ot->oid.len) return -1;
        v->name = ot->oid;
        oid_append(&v->name, 0);
        return read_and_encode(oi, v, row, nullptr, 0, -1);
    }
    // Any one sub-identifier names the scalar.
    if (oi->name.len != ot->oid.len + 1) return smux_noSuchName;
    return read_and_encode(oi, v, row, nullptr, 0, smux_noSuchName);
}

int get_table(smux_instance *oi, smux_varbind *v, int type) {
    if (smux_init_state != 0) return smux_noSuchName;
    smux_object *ot = oi->type;
    pairs_entry *row = row_of(ot);
    if (!row) return type == SMUX_GETNEXT ? -1 : smux_noSuchName;
    int count = row->index_count;
    if (type != SMUX_GETNEXT) {
        const unsigned int *instance;
        if (!instance_of(oi, count, &instance)) return smux_noSuchName;
        return read_and_encode(oi, v, row, instance, count, smux_noSuchName);
    }
    const long *next;
    if (oi->name.len > ot->oid.len)
        next = registry_entry_next(row, oi->name.ids + ot->oid.len, oi->name.len - ot->oid.len);
    else
        next = registry_entry_next(row, nullptr, 0);
    if (!next) return -1;
    unsigned int instance[REGISTRY_NEXT_MAX];
    if (count > REGISTRY_NEXT_MAX || ot->oid.len + count > SMUX_OID_MAX) return -1;
    v->name = ot->oid;
    for (int i = 0; i < count; ++i) {
        instance[i] = (unsigned int)next[i];
        oid_append(&v->name, instance[i]);
    }
    // The row's file as its listing keeps it, once read; the listing
    // stands while the epoch is the one of the scan.
    const registry_instance *found = g_found;
    registry_object *obj;
    if (found && found->fd >= 0 && g_found_epoch == registry_watch_epoch()) {
        obj = registry_entry_take(row, object_reread(found->fd));
    } else {
        obj = registry_entry_read(row, instance, count, registry_watch_read);
        if (found && g_found_epoch == registry_watch_epoch()) found->fd = registry_watch_last_fd();
    }
    return take_and_encode(oi, v, row, obj, -1);
}

int set_scalar(smux_instance *oi, smux_varbind *v, int) {
    if (smux_init_state != 0) return smux_noSuchName;
    return set_value(oi, v, nullptr);
}

int set_table(smux_instance *oi, smux_varbind *v, int) {
    if (smux_init_state != 0) return smux_noSuchName;
    pairs_entry *row = row_of(oi->type);
    const unsigned int *instance;
    if (!row || !instance_of(oi, row->index_count, &instance)) return smux_noSuchName;
    return set_value(oi, v, instance);
}

void smux_request(smux_pdu *pdu, int type) {
    int index = 0, status = smux_noError;
    for (smux_varbind *v = pdu->varbinds; v; v = v->next) {
        ++index;
        smux_instance inst;
        smux_instance *oi = name2inst(&v->name, &inst);
        int rc;
        if (type != SMUX_GETNEXT) {
            smux_method m = oi ? (type == SMUX_GET ? oi->type->get_method : oi->type->set_method) : nullptr;
            rc = m ? m(oi, v, type) : smux_noSuchName;
            if (rc < 0) rc = smux_noSuchName;  // only GETNEXT moves on to the next object
        } else {
            if (!oi) oi = next2inst(&v->name, &inst);
            if (!oi) {
                status = smux_noSuchName;
                break;
            }
            rc = oi->type->get_method ? oi->type->get_method(oi, v, type) : -1;
            // Nothing here: the next object with a get method, named by its own OID.
            for (smux_object *ot = oi->type->next; rc == -1; ot = ot->next) {
                if (!ot) {
                    rc = smux_noSuchName;
                    break;
                }
                if (!ot->get_method) continue;
                smux_instance next;
                next.name = ot->oid;
                next.type = ot;
                rc = ot->get_method(&next, v, type);
            }
        }
        if (rc != smux_noError) {
            status = rc;
            break;
        }
    }
    pdu->error_status = status;
    pdu->error_index = status == smux_noError ? 0 : index;
    if (smux_response(pdu) != 0) {
        log_message(stderr, "%s: %s: %s [%s]  (SMUX4004)\n", manager_program(), "smux_response",
                    smux_error(smux_errno), smux_info);
        smux_session.fd = -1;
        manager_terminate();
    }
}
