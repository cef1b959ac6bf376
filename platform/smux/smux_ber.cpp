// BER encoding and decoding of SMUX PDUs on libnetsnmp's ASN.1 functions.
// The decoder reads every TLV header itself and hands libnetsnmp exactly the
// bytes of one element, so no length in the input can make it read past the
// PDU.
#include "platform/smux/smux_ber.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>
#include <net-snmp/library/asn1.h>

namespace {

// Turns PDU structures into BER bytes and received bytes back into smux_pdu objects. The encoders
// write through one out cursor whose ok flag stays false after a failure, so finish gives the full
// length or 0. For input, smux_ber_frame tells where a PDU ends, and smux_ber_decode then takes
// exactly those bytes, splits them with read_tlv and passes the elements to the get_ functions.
// Decoding failures leave their cause in smux_info; the encoders report only the 0.
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kConstructed = 0x20;

void set_info(const char *what) { std::snprintf(smux_info, sizeof smux_info, "%s", what); }

// ---- encoding ----

// A cursor over the output buffer; every call checks room through libnetsnmp.
struct out {
    u_char *p;
    size_t left;
    // Nothing sets this back to true, and each put function tests it before building, so p stays
    // after the last element that fitted.
    bool ok = true;
    void done(u_char *next) {
        if (!next) ok = false;
        else p = next;
    }
};

// Sequences reserve the 4-byte header (tag, 0x82, two length bytes) that
// asn_build_sequence writes and fill it in once the contents are known.
u_char *begin_seq(out &o, u_char tag) {
    // The caller keeps this position for end_seq; the length 0 written here is only a placeholder.
    u_char *start = o.p;
    if (o.ok) o.done(asn_build_sequence(o.p, &o.left, tag, 0));
    return start;
}

void end_seq(out &o, u_char *start, u_char tag) {
    if (!o.ok) return;
    // A separate count of 4, because begin_seq already took the header's room from o.left.
    size_t hdr = 4;
    // With p 34 bytes past start the contents are 30 bytes, and the header becomes the tag, 82 00
    // 1E.
    size_t len = (size_t)(o.p - start) - 4;
    if (!asn_build_sequence(start, &hdr, tag, len)) o.ok = false;
}

void put_int(out &o, u_char tag, long v) {
    if (o.ok) o.done(asn_build_int(o.p, &o.left, tag, &v, sizeof v));
}

void put_uint(out &o, u_char tag, unsigned long v) {
    u_long u = v;
    if (o.ok) o.done(asn_build_unsigned_int(o.p, &o.left, tag, &u, sizeof u));
}

void put_octets(out &o, u_char tag, const unsigned char *b, size_t n) {
    // An empty vector may have a null data pointer, so a zero-length string points at this byte
    // instead.
    static const u_char empty = 0;
    if (o.ok) o.done(asn_build_string(o.p, &o.left, tag, n ? b : &empty, n));
}

void put_oid(out &o, u_char tag, const smux_oid *id) {
    if (!o.ok) return;
    // BER packs the first two sub-identifiers together, so a shorter OID cannot be written; the
    // upper bound keeps the copy below inside ids. Either case fails the whole PDU.
    if (id->len < 2 || id->len > SMUX_OID_MAX) {
        o.ok = false;
        return;
    }
    ::oid ids[SMUX_OID_MAX];
    // Copied one by one because libnetsnmp's oid type need not be as wide as unsigned int.
    for (int i = 0; i < id->len; ++i) ids[i] = id->ids[i];
    o.done(asn_build_objid(o.p, &o.left, tag, ids, (size_t)id->len));
}

void put_null(out &o) {
    if (o.ok) o.done(asn_build_null(o.p, &o.left, ASN_NULL));
}

void put_value(out &o, const smux_value &v) {
    switch (v.type) {
    // The cast brings back the sign: -1 is held as an unsigned long with all bits set.
    case SMUX_INTEGER: put_int(o, v.type, (long)v.number); break;
    case SMUX_COUNTER:
    case SMUX_GAUGE:
    // These types are 32 bits wide in SNMP, so a larger count wraps: 0x100000005 goes out as 5.
    case SMUX_TIMETICKS: put_uint(o, v.type, v.number & 0xFFFFFFFFul); break;
    case SMUX_OBJID: put_oid(o, v.type, &v.oid); break;
    case SMUX_NULL: put_null(o); break;
    default:
        // OCTET STRING, IpAddress, Opaque and types we only carry through.
        put_octets(o, v.type, v.octets.data(), v.octets.size());
        break;
    }
}

// Each varbind is a sequence inside the list's sequence, and the inner ones are closed first so
// that the outer length covers them. An empty list still writes a sequence with length 0.
void put_varbinds(out &o, const smux_varbind *list) {
    u_char *all = begin_seq(o, kSequence);
    for (const smux_varbind *v = list; v && o.ok; v = v->next) {
        u_char *one = begin_seq(o, kSequence);
        put_oid(o, ASN_OBJECT_ID, &v->name);
        put_value(o, v->value);
        end_seq(o, one, kSequence);
    }
    end_seq(o, all, kSequence);
}

// 0 can only mean failure, since every encoded element has at least a tag and a length.
size_t finish(out &o, unsigned char *buf) { return o.ok ? (size_t)(o.p - buf) : 0; }

// ---- decoding ----

struct tlv {
    unsigned char tag = 0;
    const unsigned char *start = nullptr;   // first byte of the tag
    size_t total = 0;                       // tag + length + contents
    const unsigned char *content = nullptr;
    size_t len = 0;
};

// One TLV header at p (bounded by end). Only low tag numbers and definite
// lengths of at most four length bytes are taken.
bool read_tlv(const unsigned char *p, const unsigned char *end, tlv &t, const char **why) {
    if (end - p < 2) { *why = "truncated header"; return false; }
    t.start = p;
    t.tag = p[0];
    // Five set low bits mean that the tag number continues in further bytes, which a one-byte tag
    // cannot hold.
    if ((t.tag & 0x1F) == 0x1F) { *why = "high tag number"; return false; }
    size_t avail = (size_t)(end - p) - 2;
    const unsigned char *q = p + 2;
    size_t len = p[1];
    if (len == 0x80) { *why = "indefinite length"; return false; }
    if (len > 0x80) {
        size_t nb = len & 0x7F;
        if (nb > 4) { *why = "length field too long"; return false; }
        if (avail < nb) { *why = "truncated length"; return false; }
        len = 0;
        // For the length bytes 82 01 2C, nb is 2 and len becomes 0x012C, 300; with the four header
        // bytes total is 304.
        for (size_t i = 0; i < nb; ++i) len = (len << 8) | q[i];
        q += nb;
        avail -= nb;
    }
    // Compared with the count of bytes left, not by moving a pointer, so a huge length cannot form
    // an address past the buffer.
    if (len > avail) { *why = "length beyond the data"; return false; }
    t.content = q;
    t.len = len;
    t.total = (size_t)(q - p) + len;
    return true;
}

// libnetsnmp's parsers want the universal tag of the type; SMUX's implicit
// application tags (close, registerResponse, commitOrRollback, IpAddress,
// Opaque) are handed over as a copy under that tag.
struct as_universal {
    std::vector<u_char> copy;
    u_char *p;
    // p points into the received bytes when the tag already fits, otherwise into copy. Callers
    // must therefore measure the parser's end from p, not from t.start, and keep this object alive
    // while they use it.
    as_universal(const tlv &t, u_char tag) {
        if (t.tag == tag) {
            p = const_cast<u_char *>(t.start);
            return;
        }
        copy.assign(t.start, t.start + t.total);
        copy[0] = tag;
        p = copy.data();
    }
};

bool get_long(const tlv &t, long *v) {
    if (t.len < 1 || t.len > sizeof(long)) return false;
    as_universal u(t, ASN_INTEGER);
    size_t n = t.total;
    u_char type;
    u_char *next = asn_parse_int(u.p, &n, &type, v, sizeof *v);
    // The parser must stop exactly at the element's end; a null return fails the same test.
    return next == u.p + t.total;
}

// 4294967295 arrives as 00 FF FF FF FF and is taken, while 01 00 00 00 00 is refused as wider than
// 32 bits. The result is stored even when false is returned, so callers must look at the return
// value.
bool get_ulong(const tlv &t, unsigned long *v) {
    // Up to four value bytes, five when the first is the sign pad 0.
    if (t.len < 1 || t.len > 5 || (t.len == 5 && t.content[0] != 0)) return false;
    size_t n = t.total;
    u_char type;
    u_long u = 0;
    u_char *next = asn_parse_unsigned_int(const_cast<u_char *>(t.start), &n, &type, &u, sizeof u);
    *v = u;
    return next == t.start + t.total;
}

bool get_oid(const tlv &t, smux_oid *id) {
    if (t.len < 1) return false;
    ::oid ids[SMUX_OID_MAX];
    // Goes in as the room in ids and comes back as the number of sub-identifiers found.
    size_t count = SMUX_OID_MAX;
    size_t n = t.total;
    u_char type;
    u_char *next = asn_parse_objid(const_cast<u_char *>(t.start), &n, &type, ids, &count);
    if (next != t.start + t.total || count > (size_t)SMUX_OID_MAX) return false;
    id->len = (int)count;
    for (size_t i = 0; i < count; ++i) id->ids[i] = (unsigned int)ids[i];
    return true;
}

bool get_octets(const tlv &t, std::vector<unsigned char> *out) {
    // The contents are taken as they are; libnetsnmp checks the header again.
    out->assign(t.content, t.content + t.len);
    if (t.len == 0) return true;
    std::vector<unsigned char> tmp(t.len);
    as_universal u(t, ASN_OCTET_STR);
    size_t cap = tmp.size();
    size_t n = t.total;
    u_char type;
    u_char *next = asn_parse_string(u.p, &n, &type, tmp.data(), &cap);
    return next == u.p + t.total && cap == t.len && tmp == *out;
}

bool get_value(const tlv &t, smux_value *v, const char **why) {
    v->type = t.tag;
    bool ok = true;
    switch (t.tag) {
    case SMUX_INTEGER: {
        long l = 0;
        ok = get_long(t, &l);
        // A negative value is kept as its two's complement, which put_value casts back.
        v->number = (unsigned long)l;
        break;
    }
    case SMUX_COUNTER:
    case SMUX_GAUGE:
    case SMUX_TIMETICKS: ok = get_ulong(t, &v->number); break;
    case SMUX_OBJID: ok = get_oid(t, &v->oid); break;
    case SMUX_NULL: ok = t.len == 0; break;
    case SMUX_OCTETS:
    case SMUX_IPADDRESS:
    case SMUX_OPAQUE: ok = get_octets(t, &v->octets); break;
    default:
        // Tag bit 0x20 means that the contents are further elements, as in a sequence, not plain
        // value bytes.
        if (t.tag & kConstructed) { *why = "constructed value"; return false; }
        v->octets.assign(t.content, t.content + t.len);   // carried through as is
        break;
    }
    if (!ok) *why = "bad value";
    return ok;
}

// Reads the three header integers in their fixed order, then the varbind list. On failure the PDU
// may be partly filled, with some varbinds already linked; smux_ber_decode then frees it.
bool decode_snmp(const tlv &pdu_tlv, smux_pdu *pdu, const char **why) {
    const unsigned char *p = pdu_tlv.content;
    const unsigned char *end = p + pdu_tlv.len;
    tlv t;
    long fields[3];
    for (long &f : fields) {
        if (!read_tlv(p, end, t, why)) return false;
        if (t.tag != ASN_INTEGER || !get_long(t, &f)) { *why = "bad request header"; return false; }
        p += t.total;
    }
    pdu->request_id = fields[0];
    pdu->error_status = (int)fields[1];
    pdu->error_index = (int)fields[2];
    tlv list;
    if (!read_tlv(p, end, list, why)) return false;
    if (list.tag != kSequence) { *why = "varbind list is not a sequence"; return false; }
    if (p + list.total != end) { *why = "bytes after the varbind list"; return false; }
    const unsigned char *q = list.content;
    const unsigned char *qend = q + list.len;
    // Points at the link to fill next, so varbinds keep the order in which they arrived.
    smux_varbind **tail = &pdu->varbinds;
    while (q < qend) {
        tlv vb;
        if (!read_tlv(q, qend, vb, why)) return false;
        if (vb.tag != kSequence) { *why = "varbind is not a sequence"; return false; }
        q += vb.total;
        const unsigned char *r = vb.content;
        const unsigned char *rend = r + vb.len;
        tlv name, value;
        if (!read_tlv(r, rend, name, why)) return false;
        if (name.tag != ASN_OBJECT_ID) { *why = "varbind name is not an OID"; return false; }
        r += name.total;
        if (!read_tlv(r, rend, value, why)) return false;
        if (r + value.total != rend) { *why = "bytes after a varbind value"; return false; }
        // Linked into the PDU before its name and value are parsed, so an error in either still
        // frees it with the PDU.
        smux_varbind *v = smux_new_varbind();
        if (!v) { *why = "out of memory"; return false; }
        *tail = v;
        tail = &v->next;
        v->pdu = pdu;
        if (!get_oid(name, &v->name)) { *why = "bad varbind name"; return false; }
        if (!get_value(value, &v->value, why)) return false;
    }
    return true;
}

}  // namespace

// Answers 1 when a whole PDU is in buf, 0 when more bytes are needed and -1 when the input cannot
// be accepted. The total is set once the header is complete, even with 0, but stays untouched
// while the header itself is short.
int smux_ber_frame(const unsigned char *buf, std::size_t n, std::size_t *total) {
    if (n < 2) return 0;
    if ((buf[0] & 0x1F) == 0x1F) { set_info("bad BER: high tag number"); return -1; }
    size_t len = buf[1];
    size_t hdr = 2;
    if (len == 0x80) { set_info("bad BER: indefinite length"); return -1; }
    if (len > 0x80) {
        size_t nb = len & 0x7F;
        if (nb > 4) { set_info("bad BER: length field too long"); return -1; }
        if (n < 2 + nb) return 0;
        len = 0;
        for (size_t i = 0; i < nb; ++i) {
            len = (len << 8) | buf[2 + i];
            // Stopping early is enough: len is already above the limit, so the check below refuses
            // the PDU.
            if (len > SMUX_PDU_IN_MAX) break;
        }
        hdr += nb;
    }
    // The limit of 4096 includes the header: with a four-byte header 4092 content bytes pass and
    // 4093 do not.
    if (len > SMUX_PDU_IN_MAX || hdr + len > SMUX_PDU_IN_MAX) {
        set_info("bad BER: PDU too long");
        return -1;
    }
    *total = hdr + len;
    return n >= *total ? 1 : 0;
}

// n must be the length of exactly one PDU, since trailing bytes are refused as well as missing
// ones. The caller owns the result and gives it back with smux_free_pdu.
smux_pdu *smux_ber_decode(const unsigned char *buf, std::size_t n) {
    const char *why = "bad BER";
    tlv t;
    bool framed = read_tlv(buf, buf + n, t, &why);
    if (framed && t.total != n) why = "PDU length does not match";
    if (!framed || t.total != n) {
        std::snprintf(smux_info, sizeof smux_info, "bad BER: %s", why);
        return nullptr;
    }
    smux_pdu *pdu = smux_new_pdu();
    if (!pdu) { set_info("out of memory"); return nullptr; }
    pdu->type = t.tag;
    bool ok = true;
    switch (t.tag) {
    case SMUX_CLOSE:
    case SMUX_RRSP:
    case SMUX_SOUT:
        // These PDUs are a single integer under their own tag: 41 01 05 is a close with reason 5.
        ok = get_long(t, &pdu->value);
        if (!ok) why = "bad integer";
        break;
    case SMUX_GET:
    case SMUX_GETNEXT:
    case SMUX_SET:
    case SMUX_RESPONSE:
        ok = decode_snmp(t, pdu, &why);
        break;
    default:
        // open, registerRequest, trap and unknown PDUs: the type says it all.
        break;
    }
    if (!ok) {
        std::snprintf(smux_info, sizeof smux_info, "bad BER in PDU 0x%02x: %s", t.tag, why);
        smux_free_pdu(pdu);
        return nullptr;
    }
    return pdu;
}

// The description ends at its NUL, but the password is taken by length and may hold any bytes.
std::size_t smux_ber_open(unsigned char *buf, std::size_t cap, const smux_oid *identity,
                          const char *description, const unsigned char *password,
                          std::size_t passlen) {
    out o{buf, cap};
    u_char *s = begin_seq(o, SMUX_OPEN);
    put_int(o, ASN_INTEGER, 0);   // version-1
    put_oid(o, ASN_OBJECT_ID, identity);
    put_octets(o, ASN_OCTET_STR, (const unsigned char *)description, std::strlen(description));
    put_octets(o, ASN_OCTET_STR, password, passlen);
    end_seq(o, s, SMUX_OPEN);
    return finish(o, buf);
}

std::size_t smux_ber_rreq(unsigned char *buf, std::size_t cap, const smux_oid *subtree,
                          long priority, long operation) {
    out o{buf, cap};
    u_char *s = begin_seq(o, SMUX_RREQ);
    put_oid(o, ASN_OBJECT_ID, subtree);
    put_int(o, ASN_INTEGER, priority);
    put_int(o, ASN_INTEGER, operation);
    end_seq(o, s, SMUX_RREQ);
    return finish(o, buf);
}

// The tag stands directly on the integer with no sequence around it, the form smux_ber_decode
// reads for close, registerResponse and commitOrRollback.
std::size_t smux_ber_int(unsigned char *buf, std::size_t cap, int type, long value) {
    out o{buf, cap};
    put_int(o, (u_char)type, value);
    return finish(o, buf);
}

// The tag comes from the type argument and pdu->type is not read, so a received request can be
// encoded as a response without changing it.
std::size_t smux_ber_snmp(unsigned char *buf, std::size_t cap, int type, const smux_pdu *pdu) {
    out o{buf, cap};
    u_char *s = begin_seq(o, (u_char)type);
    put_int(o, ASN_INTEGER, pdu->request_id);
    put_int(o, ASN_INTEGER, pdu->error_status);
    put_int(o, ASN_INTEGER, pdu->error_index);
    put_varbinds(o, pdu->varbinds);
    end_seq(o, s, (u_char)type);
    return finish(o, buf);
}

// agent_addr must hold four bytes, and a null list is written as an empty varbind sequence.
std::size_t smux_ber_trap(unsigned char *buf, std::size_t cap, const smux_oid *enterprise,
                          const unsigned char agent_addr[4], long generic, long specific,
                          unsigned long time_stamp, const smux_varbind *list) {
    out o{buf, cap};
    u_char *s = begin_seq(o, SMUX_TRAP);
    put_oid(o, ASN_OBJECT_ID, enterprise);
    put_octets(o, SMUX_IPADDRESS, agent_addr, 4);
    put_int(o, ASN_INTEGER, generic);
    put_int(o, ASN_INTEGER, specific);
    put_uint(o, SMUX_TIMETICKS, time_stamp);
    put_varbinds(o, list);
    end_seq(o, s, SMUX_TRAP);
    return finish(o, buf);
}
