// SMUX PDUs from the master: the stream framing, then the decoder of each
// whole PDU, as the session reads them. A PDU that decodes and that this
// side can encode (the SNMP PDUs, close, registerResponse, commitOrRollback)
// decodes again, from its encoding, to the same PDU.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/smux/smux_ber.h"

namespace {

bool same_value(const smux_value &a, const smux_value &b) {
    if (a.type != b.type || a.octets != b.octets || a.oid.len != b.oid.len) return false;
    if (std::memcmp(a.oid.ids, b.oid.ids, sizeof(unsigned) * (std::size_t)a.oid.len) != 0) return false;
    switch (a.type) {
    case SMUX_INTEGER:
        // Two's complement in 32 bits: the sign-extended forms are one value.
        return (std::uint32_t)a.number == (std::uint32_t)b.number;
    case SMUX_COUNTER:
    case SMUX_GAUGE:
    case SMUX_TIMETICKS: return a.number == b.number;
    default: return true;
    }
}

bool same(const smux_pdu *a, const smux_pdu *b) {
    if (a->type != b->type || a->request_id != b->request_id || a->error_status != b->error_status ||
        a->error_index != b->error_index || a->value != b->value)
        return false;
    const smux_varbind *x = a->varbinds, *y = b->varbinds;
    for (; x && y; x = x->next, y = y->next)
        if (oid_cmp(&x->name, &y->name) != 0 || !same_value(x->value, y->value)) return false;
    return !x && !y;
}

// The PDU encoded again as this side would send it: its length, or 0.
std::size_t encode(const smux_pdu *p, unsigned char *buf, std::size_t cap) {
    switch (p->type) {
    case SMUX_GET:
    case SMUX_GETNEXT:
    case SMUX_SET:
    case SMUX_RESPONSE: return smux_ber_snmp(buf, cap, p->type, p);
    case SMUX_CLOSE:
    case SMUX_RRSP:
    case SMUX_SOUT: return smux_ber_int(buf, cap, p->type, p->value);
    default: return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    static std::vector<unsigned char> again(SMUX_PDU_IN_MAX * 2);
    std::size_t off = 0;
    for (int guard = 0; off < size && guard < 64; ++guard) {
        std::size_t total = 0;
        int r = smux_ber_frame(data + off, size - off, &total);
        if (r <= 0) break;
        if (total == 0 || total > size - off) __builtin_trap();  // the frame must lie within what was given
        smux_pdu *p = smux_ber_decode(data + off, total);
        if (p) {
            if (std::size_t n = encode(p, again.data(), again.size())) {
                std::size_t t = 0;
                if (n <= SMUX_PDU_IN_MAX && (smux_ber_frame(again.data(), n, &t) != 1 || t != n)) __builtin_trap();
                smux_pdu *q = smux_ber_decode(again.data(), n);
                if (!q || !same(p, q)) __builtin_trap();
                smux_free_pdu(q);
            }
            smux_free_pdu(p);
        }
        off += total;
    }
    return 0;
}
