// BER framing of SMUX PDUs (RFC 1227), on libnetsnmp's ASN.1 functions.
// Used by the session code and by tests that play the SNMP daemon's side.
#pragma once
#include "platform/smux/smux.h"

#include <cstddef>

// Looks at the head of a byte stream: 1 when a whole PDU of *total bytes is
// there, 0 when more bytes are needed, -1 when the head cannot start a PDU we
// take (high tag number, indefinite or over-long length, a PDU longer than
// SMUX_PDU_IN_MAX). smux_info tells why on -1.
int smux_ber_frame(const unsigned char *buf, std::size_t n, std::size_t *total);

// Decodes one whole PDU of exactly n bytes. Open, registerRequest, trap and
// unknown PDUs carry only their type. nullptr, with smux_info, when the
// contents are malformed.
smux_pdu *smux_ber_decode(const unsigned char *buf, std::size_t n);

// Encoders write into buf and return the length, or 0 when the PDU does not
// fit in cap bytes or a value cannot be encoded.
std::size_t smux_ber_open(unsigned char *buf, std::size_t cap, const smux_oid *identity,
                          const char *description, const unsigned char *password,
                          std::size_t passlen);
std::size_t smux_ber_rreq(unsigned char *buf, std::size_t cap, const smux_oid *subtree,
                          long priority, long operation);
// close, registerResponse and commitOrRollback: an INTEGER under the PDU's tag.
std::size_t smux_ber_int(unsigned char *buf, std::size_t cap, int type, long value);
// get, getnext, set, get-response: request id, error status and index, varbinds.
std::size_t smux_ber_snmp(unsigned char *buf, std::size_t cap, int type, const smux_pdu *pdu);
std::size_t smux_ber_trap(unsigned char *buf, std::size_t cap, const smux_oid *enterprise,
                          const unsigned char agent_addr[4], long generic, long specific,
                          unsigned long time_stamp, const smux_varbind *list);
