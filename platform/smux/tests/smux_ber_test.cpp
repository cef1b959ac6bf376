// BER framing of SMUX PDUs: hand-written bytes for what goes to the master,
// round trips, and malformed input that must be refused without over-reading.
#include "platform/smux/smux_ber.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes hex(const char *s) {
    bytes out;
    for (; *s; ++s) {
        if (*s == ' ') continue;
        unsigned v = 0;
        std::sscanf(s, "%2x", &v);
        out.push_back((unsigned char)v);
        ++s;
    }
    return out;
}

smux_oid oid(const char *text) {
    smux_oid o;
    EXPECT_EQ(make_obj_id_from_dot(text, &o), 0) << text;
    return o;
}

bytes encoded(std::size_t (*fn)(unsigned char *, std::size_t)) {
    unsigned char buf[SMUX_PDU_MAX];
    std::size_t n = fn(buf, sizeof buf);
    return bytes(buf, buf + n);
}

// Decodes from a heap copy of exactly n bytes, so a read past the end is a
// real out-of-bounds read for the sanitizers.
smux_pdu *decode(const bytes &b) {
    auto *copy = new unsigned char[b.size() ? b.size() : 1];
    if (!b.empty()) std::memcpy(copy, b.data(), b.size());
    smux_pdu *p = smux_ber_decode(copy, b.size());
    delete[] copy;
    return p;
}

TEST(SmuxBer, PdusToTheMasterHaveTheRfcLayout) {
    static const smux_oid id = oid("1.3.6.1.4.1.48391.99");
    static const smux_oid sub = oid("1.3.6.1.4.1.48391.10");
    EXPECT_EQ(encoded([](unsigned char *b, std::size_t c) {
                  return smux_ber_open(b, c, &id, "d", (const unsigned char *)"pw", 2);
              }),
              hex("60 82 00 15 02 01 00 06 09 2b 06 01 04 01 82 fa 07 63 04 01 64 04 02 70 77"));
    EXPECT_EQ(encoded([](unsigned char *b, std::size_t c) { return smux_ber_rreq(b, c, &sub, -1, 2); }),
              hex("62 82 00 11 06 09 2b 06 01 04 01 82 fa 07 0a 02 01 ff 02 01 02"));
    EXPECT_EQ(encoded([](unsigned char *b, std::size_t c) { return smux_ber_int(b, c, SMUX_CLOSE, 3); }),
              hex("41 01 03"));
    // A trap with no varbinds: enterprise, agent address, generic, specific, time.
    EXPECT_EQ(encoded([](unsigned char *b, std::size_t c) {
                  static const unsigned char addr[4] = {127, 0, 0, 1};
                  return smux_ber_trap(b, c, &id, addr, 0, 0, 1234, nullptr);
              }),
              hex("a4 82 00 1f 06 09 2b 06 01 04 01 82 fa 07 63 40 04 7f 00 00 01 02 01 00 02 01 00"
                  " 43 02 04 d2 30 82 00 00"));
}

TEST(SmuxBer, RequestRoundTripKeepsEveryValueType) {
    smux_pdu req;
    req.request_id = 70000;
    req.error_status = 0;
    req.error_index = 0;
    smux_value v;
    make_number(SMUX_INTEGER, (unsigned long)-5, &v);
    smux_oid n = oid("1.3.6.1.4.1.48391.10.1.0");
    make_varbind(&req.varbinds, &n, &v);
    make_number(SMUX_COUNTER, 0xFFFFFFFFul, &v);
    make_varbind(&req.varbinds, &n, &v);
    const unsigned char raw[] = {'a', 0, 'b'};
    make_octetstring(raw, sizeof raw, &v);
    make_varbind(&req.varbinds, &n, &v);
    smux_oid val = oid("1.3.6.1.4.1.48391.4294967295");
    make_objid(&val, &v);
    make_varbind(&req.varbinds, &n, &v);
    smux_value null_value;
    make_varbind(&req.varbinds, &n, &null_value);

    unsigned char buf[SMUX_PDU_MAX];
    std::size_t len = smux_ber_snmp(buf, sizeof buf, SMUX_SET, &req);
    ASSERT_GT(len, 0u);
    std::size_t total = 0;
    EXPECT_EQ(smux_ber_frame(buf, len, &total), 1);
    EXPECT_EQ(total, len);
    smux_pdu *p = decode(bytes(buf, buf + len));
    ASSERT_NE(p, nullptr) << smux_info;
    EXPECT_EQ(p->type, SMUX_SET);
    EXPECT_EQ(p->request_id, 70000);
    smux_varbind *vb = p->varbinds;
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(oid_cmp(&vb->name, &n), 0);
    EXPECT_EQ(vb->value.type, SMUX_INTEGER);
    EXPECT_EQ((long)vb->value.number, -5);
    EXPECT_EQ(vb->pdu, p);
    vb = vb->next;
    EXPECT_EQ(vb->value.type, SMUX_COUNTER);
    EXPECT_EQ(vb->value.number, 0xFFFFFFFFul);
    vb = vb->next;
    EXPECT_EQ(vb->value.type, SMUX_OCTETS);
    EXPECT_EQ(vb->value.octets, bytes(raw, raw + 3));
    vb = vb->next;
    EXPECT_EQ(vb->value.type, SMUX_OBJID);
    EXPECT_EQ(oid_cmp(&vb->value.oid, &val), 0);
    vb = vb->next;
    EXPECT_EQ(vb->value.type, SMUX_NULL);
    EXPECT_EQ(vb->next, nullptr);
    smux_free_pdu(p);
}

TEST(SmuxBer, MasterPdusDecode) {
    struct {
        const char *hex;
        int type;
        long value;
    } cases[] = {
        {"43 04 00 00 00 00", SMUX_RRSP, 0},
        {"43 04 ff ff ff ff", SMUX_RRSP, -1},
        {"44 01 01", SMUX_SOUT, 1},
        {"41 01 05", SMUX_CLOSE, 5},
        // Types the master should not send still arrive as their type.
        {"a4 02 05 00", SMUX_TRAP, 0},
        {"62 00", SMUX_RREQ, 0},
        {"a5 00", 0xA5, 0},
        {"30 00", 0x30, 0},
    };
    for (const auto &c : cases) {
        smux_pdu *p = decode(hex(c.hex));
        ASSERT_NE(p, nullptr) << c.hex << ": " << smux_info;
        EXPECT_EQ(p->type, c.type) << c.hex;
        EXPECT_EQ(p->value, c.value) << c.hex;
        smux_free_pdu(p);
    }
    // A get as snmpd sends it: long-form sequence lengths, Counter64 in a set.
    smux_pdu *p = decode(hex("a3 82 00 1e 02 01 03 02 01 00 02 01 00 30 82 00 11 30 82 00 0d"
                             " 06 06 2b 06 01 04 01 01 46 03 01 00 00"));
    ASSERT_NE(p, nullptr) << smux_info;
    ASSERT_NE(p->varbinds, nullptr);
    EXPECT_EQ(p->varbinds->value.type, 0x46);
    EXPECT_EQ(p->varbinds->value.octets, hex("01 00 00"));
    smux_free_pdu(p);
}

TEST(SmuxBer, FramingWaitsForWholePdusAndRefusesBadHeads) {
    bytes ok = hex("a0 82 00 05 01 02 03 04 05");   // framing looks at the header only
    std::size_t total = 0;
    for (std::size_t n = 0; n < ok.size(); ++n)
        EXPECT_EQ(smux_ber_frame(ok.data(), n, &total), 0) << n;
    EXPECT_EQ(smux_ber_frame(ok.data(), ok.size(), &total), 1);
    EXPECT_EQ(total, ok.size());

    const char *bad[] = {
        "bf 01 00",                 // high tag number
        "a0 80 00 00",              // indefinite length
        "a0 85 00 00 00 00 10",     // five length bytes
        "a0 84 ff ff ff ff",        // length far beyond any PDU
        "a0 82 10 01",              // 4097 bytes: over the limit
    };
    for (const char *b : bad) {
        bytes in = hex(b);
        EXPECT_EQ(smux_ber_frame(in.data(), in.size(), &total), -1) << b;
    }
}

TEST(SmuxBer, MalformedContentsAreRefused) {
    const char *bad[] = {
        "",                                                     // nothing
        "41 00",                                                // close without a value
        "43 05 00 00 00 00 01",                                 // integer too long for a long
        "41 02 00",                                             // length past the data
        "41 01 03 00",                                          // bytes after the PDU
        "a0 03 02 01 01",                                       // request cut after the id
        "a0 0b 02 01 01 02 01 00 02 01 00 04 00",               // varbind list is not a sequence
        "a0 0f 02 01 01 02 01 00 02 01 00 30 04 04 02 05 00",   // varbind is not a sequence
        "a0 0f 02 01 01 02 01 00 02 01 00 30 04 30 02 04 00",   // varbind name is not an OID
        "a0 0f 02 01 01 02 01 00 02 01 00 30 04 30 02 06 00",   // empty OID, no value
        "a0 11 02 01 01 02 01 00 02 01 00 30 06 30 04 06 01 2b",  // OID without a value
        "a0 13 02 01 01 02 01 00 02 01 00 30 08 30 06 06 01 2b 05 05", // value length past the varbind
        "a0 14 02 01 01 02 01 00 02 01 00 30 09 30 07 06 01 2b 05 00 05", // bytes after a value
        "a0 12 02 01 01 02 01 00 02 01 00 30 07 30 05 06 01 2b 05 01 00", // NULL with contents
        "a0 13 02 01 01 02 01 00 02 01 00 30 08 30 06 06 01 2b 41 00", // empty Counter
        "a0 0e 02 01 01 02 01 00 02 01 00 30 03 30 01 06",      // cut inside a varbind
        "a0 0f 04 01 01 02 01 00 02 01 00 30 00",               // request id is not an INTEGER
        "a0 0e 02 01 01 02 01 00 02 01 00 30 00 00",            // bytes after the varbind list
        "a0 13 02 01 01 02 01 00 02 01 00 30 08 30 06 06 01 2b 30 01 00", // constructed value
        "a0 84 00 00 00 0d 02 01 01 02 01 00 02 01 00 30 84 ff ff ff f0", // inner length huge
    };
    for (const char *b : bad) {
        smux_pdu *p = decode(hex(b));
        EXPECT_EQ(p, nullptr) << b;
        smux_free_pdu(p);
    }
}

TEST(SmuxBer, EveryTruncationAndByteFlipIsSafe) {
    smux_pdu req;
    req.request_id = 9;
    smux_value v;
    make_octet_from_text("some text", &v);
    smux_oid n = oid("1.3.6.1.4.1.48391.10.3.1.2.10");
    make_varbind(&req.varbinds, &n, &v);
    make_number(SMUX_GAUGE, 77, &v);
    make_varbind(&req.varbinds, &n, &v);
    unsigned char buf[SMUX_PDU_MAX];
    std::size_t len = smux_ber_snmp(buf, sizeof buf, SMUX_GETNEXT, &req);
    ASSERT_GT(len, 0u);
    bytes good(buf, buf + len);
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        smux_pdu *p = decode(bytes(good.begin(), good.begin() + (long)cut));
        EXPECT_EQ(p, nullptr) << cut;
        smux_free_pdu(p);
    }
    const unsigned char flips[] = {0x00, 0xff, 0x80, 0x7f, 0x84, 0x30};
    for (std::size_t i = 0; i < good.size(); ++i)
        for (unsigned char f : flips) {
            bytes b = good;
            b[i] = f;
            smux_free_pdu(decode(b));   // refused or decoded: never a crash
        }
}

TEST(SmuxBer, AnswersPastTheLimitDoNotEncode) {
    smux_pdu resp;
    smux_value v;
    std::string big(760, 'x');
    make_octet_from_text(big.c_str(), &v);
    smux_oid n = oid("1.3.6.1.4.1.48391.10.1.0");
    make_varbind(&resp.varbinds, &n, &v);
    unsigned char buf[SMUX_PDU_MAX];
    EXPECT_GT(smux_ber_snmp(buf, sizeof buf, SMUX_RESPONSE, &resp), 0u);
    make_varbind(&resp.varbinds, &n, &v);
    EXPECT_EQ(smux_ber_snmp(buf, sizeof buf, SMUX_RESPONSE, &resp), 0u);
}

}  // namespace
