// GET, GETNEXT and SET of the package's MIB objects: the request walk, the
// methods bound to the objects of registry.mib, and the registry reads behind them.
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"
#include "framework/manager/smux_manager.h"

#include "framework/config/config.h"
#include "framework/log.h"
#include "framework/registry.h"
#include "vnl/vnl_path.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

pairs_entry *row_of(const smux_object *ot) {
    if (ot->info < 0 || (std::size_t)ot->info >= pairs_table.size()) return nullptr;
    return &pairs_table[(std::size_t)ot->info];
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

bool whole_number(const char *s, long *out) {
    if (*s == '\0') return false;
    char *end;
    errno = 0;
    long n = std::strtol(s, &end, 10);
    if (*end != '\0' || errno == ERANGE || !(std::isdigit((unsigned char)*s) || *s == '-')) return false;
    *out = n;
    return true;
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
    registry_object *obj = registry_entry_read(row, instance, count);
    if (!obj) return -2;
    registry_item *it = &obj->items[row->item_index];
    *object = obj;
    *item = it;
    *value = registry_item_value(it);
    return it->state == REG_DISABLED ? -1 : 0;
}

namespace {

// The instances of one table's files, as the directory listing named them.
struct Instance {
    long ids[REGISTRY_NEXT_MAX];   // positions the name lacks are 0
    int n;
};

bool instance_less(const Instance &a, const Instance &b) {
    for (int i = 0; i < REGISTRY_NEXT_MAX; ++i)
        if (a.ids[i] != b.ids[i]) return a.ids[i] < b.ids[i];
    return a.n < b.n;
}

// One directory's listing, by table file base name, sorted; kept while the
// directory is the same one and unchanged since.
struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    std::map<std::string, std::vector<Instance>> tables;
    std::map<std::string, bool> mixed;   // instances of more than one length
};
std::map<std::string, Listing> g_listings;

long long ns_of(const timespec &t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }
bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A listing holds while the directory is the same inode with the same times,
// and its time stood more than a clock tick before the listing was taken:
// file systems stamp from a coarse clock, so a change made within the tick of
// the listing can carry the time the listing saw. Times in whole seconds mark
// a coarse file system: there the margin is two seconds.
bool listing_holds(const Listing &l, const struct stat &st) {
    return l.dev == st.st_dev && l.ino == st.st_ino && same_time(l.mtime, st.st_mtim) &&
           same_time(l.ctime, st.st_ctim);
}

bool settled(const struct stat &st, const timespec &listed) {
    long long tick = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0 ? 2000000000LL : 20000000LL;
    long long changed = std::max(ns_of(st.st_mtim), ns_of(st.st_ctim));
    return changed + tick < ns_of(listed);
}

// The base name ends at the first "." followed by a digit or "-"; the rest is
// the instance, whole numbers between dots.
bool parse_name(const char *name, std::string *base, Instance *out) {
    const char *dot = name;
    while ((dot = std::strchr(dot, '.')) && !(std::isdigit((unsigned char)dot[1]) || dot[1] == '-')) ++dot;
    if (!dot) return false;
    base->assign(name, (std::size_t)(dot - name));
    *out = Instance{};
    const char *at = dot + 1;
    for (;;) {
        const char *end = std::strchr(at, '.');
        std::string part = end ? std::string(at, (std::size_t)(end - at)) : std::string(at);
        long v;
        if (out->n >= REGISTRY_NEXT_MAX || !whole_number(part.c_str(), &v)) return false;
        out->ids[out->n++] = v;
        if (!end) break;
        at = end + 1;
    }
    return out->n > 0;
}

// The listing of `path`, from the cache when it still holds; nullptr when the
// directory cannot be read.
const Listing *listing_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        g_listings.erase(path);
        return nullptr;
    }
    auto it = g_listings.find(path);
    if (it != g_listings.end() && listing_holds(it->second, st)) return &it->second;
    timespec listed;
    clock_gettime(CLOCK_REALTIME, &listed);
    DIR *d = opendir(path.c_str());
    if (!d) {
        g_listings.erase(path);
        return nullptr;
    }
    Listing l;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    std::string base;
    Instance inst;
    while (struct dirent *e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (parse_name(e->d_name, &base, &inst)) l.tables[base].push_back(inst);
    }
    closedir(d);
    for (auto &[name, list] : l.tables) {
        std::sort(list.begin(), list.end(), instance_less);
        bool mixed = false;
        for (const Instance &i : list) mixed = mixed || i.n != list.front().n;
        l.mixed[name] = mixed;
    }
    // A listing taken too soon after a change is used once and not kept.
    if (settled(st, listed)) {
        l.mtime = st.st_mtim;
        l.ctime = st.st_ctim;
    } else {
        l.mtime = timespec{-1, -1};
    }
    Listing &kept = g_listings[path];
    kept = std::move(l);
    return &kept;
}

// A row's table directory (under the root) and file base name, worked out
// again only when the row, its sub-path or the root changes.
struct RowPlace {
    const pairs_entry *row = nullptr;
    std::string sub, root, under;
    std::string dir, file;
};

const RowPlace &place_of(const pairs_entry *row) {
    static RowPlace p;
    if (p.row == row && p.sub == row->sub_path && p.root == registry_root && p.under == vnl_root()) return p;
    p.row = row;
    p.sub = row->sub_path;
    p.root = registry_root;
    p.under = vnl_root();
    std::size_t slash = p.sub.rfind('/');
    p.file = slash == std::string::npos ? p.sub : p.sub.substr(slash + 1);
    p.dir = registry_root[0] ? vnl_path(registry_root) : std::string(".");
    if (slash != std::string::npos && slash > 0) p.dir += "/" + p.sub.substr(0, slash);
    return p;
}

}  // namespace

const long *registry_entry_next(const pairs_entry *row, const unsigned int *instance, int count) {
    static long best[REGISTRY_NEXT_MAX];
    long given[REGISTRY_NEXT_MAX];
    for (int i = 0; i < REGISTRY_NEXT_MAX; ++i) {
        // Sub-identifiers above the signed range stay the largest there are.
        given[i] = i < count ? (instance[i] > (unsigned)LONG_MAX ? LONG_MAX : (long)instance[i]) : -1;
    }
    const RowPlace &place = place_of(row);
    const Listing *l = listing_of(place.dir);
    if (!l) return nullptr;
    auto t = l->tables.find(place.file);
    if (t == l->tables.end()) return nullptr;
    const std::vector<Instance> &list = t->second;
    // The smallest instance after the given one, on the instance's own positions.
    auto after = [&](const Instance &i) { return compare(i.ids, given, i.n) > 0; };
    const Instance *found = nullptr;
    if (!l->mixed.at(place.file)) {
        // One length: those after `given` are the tail of the sorted list.
        auto it = std::partition_point(list.begin(), list.end(), [&](const Instance &i) { return !after(i); });
        if (it != list.end()) found = &*it;
    } else {
        for (const Instance &i : list)
            if (after(i)) {
                found = &i;
                break;
            }
    }
    // Every instance counts, however large (a packed index can pass 0x0FFFFFFF).
    if (!found) return nullptr;
    std::memcpy(best, found->ids, sizeof best);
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
    return read_and_encode(oi, v, row, instance, count, -1);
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
