// OID helpers, values and varbind lists, the MIB text loader, the object tree
// and the value encoders of the SMUX peer library stand-in.
#include "platform/smux/smux.h"
#include "platform/smux/smux_ber.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

// ---- OIDs ----

int oid_cmp(const smux_oid *a, const smux_oid *b) {
    int n = std::min(a->len, b->len);
    for (int i = 0; i < n; ++i)
        if (a->ids[i] != b->ids[i]) return a->ids[i] < b->ids[i] ? -1 : 1;
    return a->len == b->len ? 0 : (a->len < b->len ? -1 : 1);
}

int oid_is_prefix(const smux_oid *prefix, const smux_oid *name) {
    if (prefix->len > name->len) return 0;
    for (int i = 0; i < prefix->len; ++i)
        if (prefix->ids[i] != name->ids[i]) return 0;
    return 1;
}

int oid_append(smux_oid *name, unsigned int id) {
    if (name->len < 0 || name->len >= SMUX_OID_MAX) return -1;
    name->ids[name->len++] = id;
    return 0;
}

int oid_resize(smux_oid *name, int len) {
    if (len < 0 || len > SMUX_OID_MAX) return -1;
    for (int i = name->len; i < len; ++i) name->ids[i] = 0;
    name->len = len;
    return 0;
}

const char *sprintoid(const smux_oid *name) {
    static char buf[SMUX_OID_MAX * 11 + 1];
    size_t at = 0;
    buf[0] = '\0';
    for (int i = 0; i < name->len && i < SMUX_OID_MAX; ++i)
        at += (size_t)std::snprintf(buf + at, sizeof buf - at, i ? ".%u" : "%u", name->ids[i]);
    return buf;
}

namespace {

// Dotted decimal sub-identifiers into out (appended); false on any junk.
bool parse_dotted(const char *text, smux_oid *out) {
    const char *p = text;
    if (*p == '\0') return false;
    while (true) {
        if (!std::isdigit((unsigned char)*p)) return false;
        unsigned long long v = 0;
        while (std::isdigit((unsigned char)*p)) {
            v = v * 10 + (unsigned)(*p - '0');
            if (v > 0xFFFFFFFFull) return false;
            ++p;
        }
        if (oid_append(out, (unsigned int)v) != 0) return false;
        if (*p == '\0') return true;
        if (*p != '.') return false;
        ++p;
    }
}

// What BER can carry: two sub-identifiers at least, the first two packed in one.
bool ber_encodable(const smux_oid *id) {
    if (id->len < 2 || id->ids[0] > 2) return false;
    if (id->ids[0] < 2) return id->ids[1] < 40;
    return id->ids[1] <= 0xFFFFFFFFu - 80;
}

}  // namespace

int make_obj_id_from_dot(const char *text, smux_oid *out) {
    if (!text || !out) return -1;
    smux_oid id;
    const char *p = text[0] == '.' ? text + 1 : text;
    if (!parse_dotted(p, &id) || !ber_encodable(&id)) return -1;
    *out = id;
    return 0;
}

int text2oid(const char *text, smux_oid *out) {
    if (!text || !out || !*text) return -1;
    if (text[0] == '.' || std::isdigit((unsigned char)text[0])) return make_obj_id_from_dot(text, out);
    const char *dot = std::strchr(text, '.');
    std::string name = dot ? std::string(text, dot) : std::string(text);
    smux_object *ot = text2obj(name.c_str());
    if (!ot) return -1;
    smux_oid id = ot->oid;
    if (dot && !parse_dotted(dot + 1, &id)) return -1;
    *out = id;
    return 0;
}

// ---- values and varbind lists ----

smux_varbind *make_varbind(smux_varbind **list, const smux_oid *name, const smux_value *value) {
    if (!list || !name || !value) return nullptr;
    auto *v = new (std::nothrow) smux_varbind;
    if (!v) return nullptr;
    v->name = *name;
    v->value = *value;
    smux_varbind **tail = list;
    while (*tail) tail = &(*tail)->next;
    *tail = v;
    return v;
}

void free_varbind_list(smux_varbind *list) {
    while (list) {
        smux_varbind *next = list->next;
        delete list;
        list = next;
    }
}

int make_octet_from_text(const char *text, smux_value *out) {
    if (!text || !out) return -1;
    return make_octetstring((const unsigned char *)text, std::strlen(text), out);
}

int make_octetstring(const unsigned char *bytes, std::size_t len, smux_value *out) {
    if (!out || (!bytes && len) || len > SMUX_PDU_MAX) return -1;
    out->type = SMUX_OCTETS;
    out->number = 0;
    out->octets.assign(bytes, bytes + len);
    return 0;
}

void make_number(unsigned char type, unsigned long number, smux_value *out) {
    out->type = type;
    out->number = number & 0xFFFFFFFFul;
    out->octets.clear();
}

void make_objid(const smux_oid *oid, smux_value *out) {
    out->type = SMUX_OBJID;
    out->oid = *oid;
    out->octets.clear();
}

// ---- the PDUs and varbinds of received requests, kept for the next ones ----

namespace {

// A few of each are kept; more go back to the heap.
constexpr int kKeptPdus = 4;
constexpr int kKeptVarbinds = 64;

smux_pdu *g_free_pdus[kKeptPdus];
int g_free_pdu_count = 0;
smux_varbind *g_free_varbinds = nullptr;   // linked through next
int g_free_varbind_count = 0;

}  // namespace

smux_pdu *smux_new_pdu() {
    if (g_free_pdu_count > 0) return g_free_pdus[--g_free_pdu_count];
    return new (std::nothrow) smux_pdu;
}

smux_varbind *smux_new_varbind() {
    smux_varbind *v = g_free_varbinds;
    if (!v) return new (std::nothrow) smux_varbind;
    g_free_varbinds = v->next;
    --g_free_varbind_count;
    v->next = nullptr;
    return v;
}

void smux_free_pdu(smux_pdu *pdu) {
    if (!pdu) return;
    // Each varbind as new (its value's buffer kept), or back to the heap.
    while (smux_varbind *v = pdu->varbinds) {
        pdu->varbinds = v->next;
        if (g_free_varbind_count >= kKeptVarbinds) {
            v->next = nullptr;
            delete v;
            continue;
        }
        v->name.len = 0;
        v->value.type = SMUX_NULL;
        v->value.number = 0;
        v->value.octets.clear();
        v->value.oid.len = 0;
        v->pdu = nullptr;
        v->next = g_free_varbinds;
        g_free_varbinds = v;
        ++g_free_varbind_count;
    }
    if (g_free_pdu_count >= kKeptPdus) {
        delete pdu;
        return;
    }
    pdu->type = 0;
    pdu->request_id = 0;
    pdu->error_status = 0;
    pdu->error_index = 0;
    pdu->value = 0;
    g_free_pdus[g_free_pdu_count++] = pdu;
}

// ---- MIB text and object tree ----

namespace {

constexpr smux_syntax kSyntaxes[] = {
    {"INTEGER", SMUX_INTEGER},      {"Integer32", SMUX_INTEGER},
    {"OctetString", SMUX_OCTETS},   {"DisplayString", SMUX_OCTETS},
    {"PhysAddress", SMUX_OCTETS},   {"ObjectID", SMUX_OBJID},
    {"NULL", SMUX_NULL},            {"IpAddress", SMUX_IPADDRESS},
    {"NetworkAddress", SMUX_IPADDRESS},
    {"Counter", SMUX_COUNTER},      {"Counter32", SMUX_COUNTER},
    {"Gauge", SMUX_GAUGE},          {"Gauge32", SMUX_GAUGE},
    {"Unsigned32", SMUX_GAUGE},     {"TimeTicks", SMUX_TIMETICKS},
    {"Opaque", SMUX_OPAQUE},
};

constexpr struct {
    const char *word;
    int access;
} kAccess[] = {
    {"read-only", SMUX_READ_ONLY},
    {"read-write", SMUX_READ_WRITE},
    {"write-only", SMUX_WRITE_ONLY},
    {"not-accessible", SMUX_NOT_ACCESSIBLE},
};

// The tree: every object, kept sorted by OID, and an index by name.
std::vector<std::unique_ptr<smux_object>> g_objects;
std::map<std::string, smux_object *> g_by_name;

bool oid_less(const std::unique_ptr<smux_object> &a, const std::unique_ptr<smux_object> &b) {
    return oid_cmp(&a->oid, &b->oid) < 0;
}

void relink() {
    std::sort(g_objects.begin(), g_objects.end(), oid_less);
    for (size_t i = 0; i < g_objects.size(); ++i) {
        smux_object *o = g_objects[i].get();
        o->next = i + 1 < g_objects.size() ? g_objects[i + 1].get() : nullptr;
        o->leaf = !(o->next && oid_is_prefix(&o->oid, &o->next->oid));
    }
}

// Index of the first object whose OID is above `name`.
size_t upper(const smux_oid *name) {
    size_t lo = 0, hi = g_objects.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (oid_cmp(&g_objects[mid]->oid, name) <= 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

bool valid_name(const std::string &s) {
    if (s.empty() || s.size() >= sizeof(smux_object{}.name) || !std::isalpha((unsigned char)s[0]))
        return false;
    for (char c : s)
        if (!std::isalnum((unsigned char)c) && c != '-' && c != '_') return false;
    return true;
}

}  // namespace

// MIB text ("<program>.defs"): one object per line, fields separated by blanks,
// "#" starts a comment line, blank lines are skipped:
//
//     name  oid  [syntax  [access]]
//
//     vnlThresholdMgmt      1.3.6.1.4.1.48391.10
//     vnlThMibRevMajor      vnlThresholdMgmt.1.1   INTEGER        read-only
//     vnlThAlarmVariable    vnlThAlarmEntry.2      DisplayString  read-write
//
// name: a letter, then letters, digits, "-" or "_" (at most 63 characters).
// oid: dotted numbers, or an object named on an earlier line (or loaded
// before) followed by ".n" sub-identifiers.
// syntax: INTEGER, Integer32, OctetString, DisplayString, PhysAddress,
// ObjectID, NULL, IpAddress, NetworkAddress, Counter, Counter32, Gauge,
// Gauge32, Unsigned32, TimeTicks, Opaque; missing or "-": no syntax (groups,
// tables, entries). access: read-only, read-write, write-only,
// not-accessible (the default).
// A name or OID given twice must describe the same object.
int readobjects(const char *file) {
    FILE *f = file ? std::fopen(file, "r") : nullptr;
    if (!f) {
        std::snprintf(smux_info, sizeof smux_info, "%s: %s", file ? file : "(null)",
                      std::strerror(errno));
        return -1;
    }
    std::vector<std::unique_ptr<smux_object>> fresh;
    std::map<std::string, smux_object *> fresh_names;
    char line[1024];
    int lineno = 0;
    const char *err = nullptr;
    while (!err && std::fgets(line, sizeof line, f)) {
        ++lineno;
        if (!std::strchr(line, '\n') && !std::feof(f)) { err = "line too long"; break; }
        std::vector<std::string> fields;
        for (char *tok = std::strtok(line, " \t\r\n"); tok; tok = std::strtok(nullptr, " \t\r\n"))
            fields.emplace_back(tok);
        if (fields.empty() || fields[0][0] == '#') continue;
        if (fields.size() < 2 || fields.size() > 4) { err = "expected: name oid [syntax [access]]"; break; }
        if (!valid_name(fields[0])) { err = "bad object name"; break; }
        auto ot = std::make_unique<smux_object>();
        std::snprintf(ot->name, sizeof ot->name, "%s", fields[0].c_str());
        const std::string &o = fields[1];
        if (std::isdigit((unsigned char)o[0]) || o[0] == '.') {
            if (make_obj_id_from_dot(o.c_str(), &ot->oid) != 0) { err = "bad OID"; break; }
        } else {
            size_t dot = o.find('.');
            std::string parent = o.substr(0, dot);
            smux_object *p = fresh_names.count(parent) ? fresh_names[parent] : text2obj(parent.c_str());
            if (!p) { err = "unknown parent object"; break; }
            ot->oid = p->oid;
            if (dot != std::string::npos && !parse_dotted(o.c_str() + dot + 1, &ot->oid)) {
                err = "bad OID";
                break;
            }
        }
        if (fields.size() > 2 && fields[2] != "-") {
            for (const smux_syntax &s : kSyntaxes)
                if (fields[2] == s.name) ot->syntax = &s;
            if (!ot->syntax) { err = "unknown syntax"; break; }
        }
        if (fields.size() > 3) {
            ot->access = -1;
            for (const auto &a : kAccess)
                if (fields[3] == a.word) ot->access = a.access;
            if (ot->access < 0) { err = "unknown access"; break; }
        }
        // Same name or OID as an object already known: it must be the same one.
        smux_object *same = fresh_names.count(ot->name) ? fresh_names[ot->name] : text2obj(ot->name);
        bool duplicate = false;
        if (same) {
            if (oid_cmp(&same->oid, &ot->oid) != 0 || same->syntax != ot->syntax ||
                same->access != ot->access) {
                err = "object defined twice";
                break;
            }
            duplicate = true;
        }
        auto clash = [&](const std::unique_ptr<smux_object> &x) {
            return oid_cmp(&x->oid, &ot->oid) == 0 && std::strcmp(x->name, ot->name) != 0;
        };
        if (std::any_of(fresh.begin(), fresh.end(), clash) ||
            std::any_of(g_objects.begin(), g_objects.end(), clash)) {
            err = "OID given to two names";
            break;
        }
        if (duplicate) continue;
        fresh_names[ot->name] = ot.get();
        fresh.push_back(std::move(ot));
    }
    if (!err && std::ferror(f)) err = std::strerror(errno);
    std::fclose(f);
    if (err) {
        std::snprintf(smux_info, sizeof smux_info, "%s: line %d: %s", file, lineno, err);
        return -1;
    }
    for (auto &ot : fresh) {
        g_by_name[ot->name] = ot.get();
        g_objects.push_back(std::move(ot));
    }
    relink();
    return 0;
}

smux_object *text2obj(const char *name) {
    if (!name) return nullptr;
    auto it = g_by_name.find(name);
    return it == g_by_name.end() ? nullptr : it->second;
}

smux_object *smux_first_object() { return g_objects.empty() ? nullptr : g_objects.front().get(); }

void smux_clear_objects() {
    g_by_name.clear();
    g_objects.clear();
}

smux_instance *name2inst(const smux_oid *name, smux_instance *out) {
    if (!name || !out) return nullptr;
    // A leaf that prefixes the name is the last object at or before it.
    size_t i = upper(name);
    if (i == 0) return nullptr;
    smux_object *ot = g_objects[i - 1].get();
    if (!ot->leaf || !oid_is_prefix(&ot->oid, name)) return nullptr;
    out->name = *name;
    out->type = ot;
    return out;
}

smux_instance *next2inst(const smux_oid *name, smux_instance *out) {
    if (!name || !out) return nullptr;
    for (size_t i = upper(name); i < g_objects.size(); ++i) {
        smux_object *ot = g_objects[i].get();
        if (!ot->leaf) continue;
        out->name = ot->oid;
        out->type = ot;
        return out;
    }
    return nullptr;
}

// ---- value encoders ----

namespace {

// The answer that carries v must stay within SMUX_PDU_MAX.
bool answer_fits(const smux_varbind *v) {
    unsigned char buf[SMUX_PDU_MAX];
    if (v->pdu) return smux_ber_snmp(buf, sizeof buf, SMUX_RESPONSE, v->pdu) != 0;
    smux_pdu one;
    one.varbinds = const_cast<smux_varbind *>(v);
    smux_varbind *saved = v->next;
    const_cast<smux_varbind *>(v)->next = nullptr;
    bool ok = smux_ber_snmp(buf, sizeof buf, SMUX_RESPONSE, &one) != 0;
    const_cast<smux_varbind *>(v)->next = saved;
    one.varbinds = nullptr;
    return ok;
}

// The value being put into a varbind, built in place; the buffers of the
// two trade places, so that neither is allocated again.
smux_value &spare_value() {
    static smux_value spare;
    return spare;
}

void swap_values(smux_value &a, smux_value &b) {
    bool oids = a.type == SMUX_OBJID || b.type == SMUX_OBJID;
    std::swap(a.type, b.type);
    std::swap(a.number, b.number);
    a.octets.swap(b.octets);
    if (oids) std::swap(a.oid, b.oid);
}

// The spare value into the varbind, or back when the answer would not fit.
int store(smux_varbind *v) {
    smux_value &value = spare_value();
    swap_values(v->value, value);
    if (answer_fits(v)) return smux_noError;
    swap_values(v->value, value);
    return smux_badValue;
}

unsigned char syntax_type(const smux_instance *oi) {
    return oi && oi->type && oi->type->syntax ? oi->type->syntax->type : 0;
}

}  // namespace

int o_longword(smux_instance *oi, smux_varbind *v, unsigned long number) {
    unsigned char t = syntax_type(oi);
    if (!v || (t != SMUX_INTEGER && t != SMUX_COUNTER && t != SMUX_GAUGE && t != SMUX_TIMETICKS))
        return smux_genErr;
    make_number(t, number, &spare_value());
    return store(v);
}

int o_string(smux_instance *oi, smux_varbind *v, const void *bytes, std::size_t len) {
    unsigned char t = syntax_type(oi);
    if (!v || (t != SMUX_OCTETS && t != SMUX_OPAQUE && t != SMUX_IPADDRESS) ||
        (t == SMUX_IPADDRESS && len != 4) || (!bytes && len))
        return smux_genErr;
    if (len > SMUX_PDU_MAX) return smux_badValue;
    smux_value &value = spare_value();
    value.type = t;
    value.number = 0;
    value.octets.assign((const unsigned char *)bytes, (const unsigned char *)bytes + len);
    return store(v);
}

int o_specific(smux_instance *oi, smux_varbind *v, const smux_oid *id) {
    if (!v || !id || syntax_type(oi) != SMUX_OBJID) return smux_genErr;
    if (!ber_encodable(id)) return smux_badValue;
    make_objid(id, &spare_value());
    return store(v);
}
