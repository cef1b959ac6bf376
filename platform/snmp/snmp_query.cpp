// One GET or SET to an SNMP agent over libnetsnmp, SNMPv1, no MIB files.
#include "platform/snmp/snmp_query.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <cstring>

namespace {

struct base_name {
    const char *name;
    const char *oid;
};
// Names are matched whole and with their case, and only as the first component of an OID text.
constexpr base_name kBases[] = {
    {"iso", "1"},
    {"org", "1.3"},
    {"dod", "1.3.6"},
    {"internet", "1.3.6.1"},
    {"mgmt", "1.3.6.1.2"},
    {"mib-2", "1.3.6.1.2.1"},
    {"system", "1.3.6.1.2.1.1"},
    {"sysDescr", "1.3.6.1.2.1.1.1"},
    {"sysObjectID", "1.3.6.1.2.1.1.2"},
    {"sysUpTime", "1.3.6.1.2.1.1.3"},
    {"sysContact", "1.3.6.1.2.1.1.4"},
    {"sysName", "1.3.6.1.2.1.1.5"},
    {"sysLocation", "1.3.6.1.2.1.1.6"},
    {"interfaces", "1.3.6.1.2.1.2"},
    {"transmission", "1.3.6.1.2.1.10"},
    {"private", "1.3.6.1.4"},
    {"enterprises", "1.3.6.1.4.1"},
};

// An unset or empty variable gives the fallback; text that does not start with a number gives 0,
// as atoi does.
int env_int(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::string dotted(const oid *o, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        if (i) s += '.';
        s += std::to_string((unsigned long)o[i]);
    }
    return s;
}

const char *type_name(u_char t) {
    switch (t) {
    case ASN_INTEGER: return "INTEGER";
    case ASN_OCTET_STR: return "OCTET STRING";
    case ASN_OBJECT_ID: return "OBJECT IDENTIFIER";
    case ASN_IPADDRESS: return "IpAddress";
    case ASN_COUNTER: return "Counter";
    case ASN_GAUGE: return "Gauge";
    case ASN_TIMETICKS: return "TimeTicks";
    case ASN_OPAQUE: return "Opaque";
    case ASN_COUNTER64: return "Counter64";
    case ASN_NULL: return "NULL";
    default: return "UNKNOWN";
    }
}

// False for the exception values of SNMPv2 (no such object, end of view).
bool print_binding(const netsnmp_variable_list *v, FILE *out) {
    // Tested before anything is printed, so a missing variable leaves no partial output; the
    // caller reports it on err.
    if (v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE ||
        v->type == SNMP_ENDOFMIBVIEW)
        return false;
    // The value and the closing newline are written separately below, so a type without a case
    // still gets a complete, empty Value line.
    std::fprintf(out, "Name: %s\nType: %s\nValue: ", dotted(v->name, v->name_length).c_str(),
                 type_name(v->type));
    switch (v->type) {
    case ASN_INTEGER:
        std::fprintf(out, "%ld", *v->val.integer);
        break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
        std::fprintf(out, "%lu", (unsigned long)*v->val.integer);
        break;
    case ASN_COUNTER64: {
        // The 64-bit value comes in two 32-bit halves: high 1 and low 5 make 4294967301. Widening
        // before the shift keeps the high half.
        unsigned long long c = ((unsigned long long)v->val.counter64->high << 32) |
                               (unsigned long)v->val.counter64->low;
        std::fprintf(out, "%llu", c);
        break;
    }
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
        // Written by length, since the octets may contain zero bytes and need no terminator.
        std::fwrite(v->val.string, 1, v->val_len, out);
        break;
    case ASN_OBJECT_ID:
        // val_len counts bytes, not sub-identifiers; with a 4-byte oid, 40 bytes are 10 of them.
        std::fputs(dotted(v->val.objid, v->val_len / sizeof(oid)).c_str(), out);
        break;
    case ASN_IPADDRESS:
        if (v->val_len == 4)
            std::fprintf(out, "%u.%u.%u.%u", v->val.string[0], v->val.string[1], v->val.string[2],
                         v->val.string[3]);
        break;
    default:
        break;
    }
    std::fputc('\n', out);
    return true;
}

}  // namespace

// Turns the text into numbers after replacing a leading name by its numeric base. On false, *out
// may hold the components read so far, so callers must not use it.
bool parse_oid_text(const std::string &text, std::vector<unsigned long> *out) {
    out->clear();
    std::string s = text;
    if (!s.empty() && s[0] == '.') s.erase(0, 1);
    if (!s.empty() && !std::isdigit((unsigned char)s[0])) {
        std::size_t dot = s.find('.');
        std::string head = s.substr(0, dot);
        const char *base = nullptr;
        for (const auto &b : kBases)
            if (head == b.name) base = b.oid;
        if (!base) return false;
        // Only the name is replaced, the rest keeps its leading dot: "sysDescr.0" becomes
        // "1.3.6.1.2.1.1.1" plus ".0".
        s = std::string(base) + (dot == std::string::npos ? "" : s.substr(dot));
    }
    std::size_t pos = 0;
    // The <= lets the loop run once more at the end of the text, so an empty text or a trailing
    // dot yields an empty component and is refused. In "1.3.6." the last pass starts at 6, the
    // size.
    while (pos <= s.size()) {
        std::size_t end = s.find('.', pos);
        std::string tok = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Ten digits at most keep strtoull from overflowing, and the digit test keeps out the
        // signs and spaces it would accept.
        if (tok.empty() || tok.size() > 10 || tok.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long long v = std::strtoull(tok.c_str(), nullptr, 10);
        // Ten digits can still exceed 32 bits: 4294967295 passes and 4294967296 does not.
        if (v > 0xFFFFFFFFull) return false;
        out->push_back((unsigned long)v);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    // The upper bound is libnetsnmp's own limit on OID length. The lower one refuses a lone "1" or
    // "iso".
    return out->size() >= 2 && out->size() <= MAX_OID_LEN;
}

std::string snmp_peer_for(const std::string &host) {
    // Only the bare names are redirected; "localhost:162" carries its own port and is returned
    // unchanged.
    if (host == "127.0.0.1" || host == "localhost" || host == "0.0.0.0") {
        const char *addr = std::getenv("VARNEL_SNMP_ADDR");
        return addr && *addr ? addr : "127.0.0.1:161";
    }
    return host.find(':') == std::string::npos ? host + ":161" : host;
}

int snmp_query(const char *program, const std::string &host, const std::string &community,
               const std::vector<snmp_binding> &bindings, bool set, FILE *out, FILE *err) {
    // No MIB files and no configuration files: OIDs are numeric.
    setenv("MIBS", "", 1);
    // These settings take effect only if made before init_snmp, which does the loading.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    init_snmp(program);

    std::string peer = snmp_peer_for(host);
    netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_1;
    s.peername = const_cast<char *>(peer.c_str());
    // Passed with an explicit length, so no terminator is relied on. The strings behind both
    // pointers must live until snmp_open returns.
    s.community = (u_char *)const_cast<char *>(community.data());
    s.community_len = community.size();
    // libnetsnmp counts the timeout in microseconds, so the default of 1000 ms becomes 1000000. It
    // applies to each try, and one retry means up to two sends.
    s.timeout = (long)env_int("VNL_SNMP_TIMEOUT_MS", 1000) * 1000;
    s.retries = env_int("VNL_SNMP_RETRIES", 1);
    netsnmp_session *ss = snmp_open(&s);
    if (!ss) {
        std::fprintf(err, "%s: %s: cannot open a session\n", program, host.c_str());
        return 1;
    }
    netsnmp_pdu *pdu = snmp_pdu_create(set ? SNMP_MSG_SET : SNMP_MSG_GET);
    for (const auto &b : bindings) {
        std::vector<unsigned long> ids;
        if (!parse_oid_text(b.oid, &ids)) {
            std::fprintf(err, "%s: %s: bad object identifier\n", program, b.oid.c_str());
            // Until it is sent the PDU belongs to this function, so each early return frees it
            // along with the session. Nothing has gone to the agent yet, so one bad binding
            // cancels the whole request.
            snmp_free_pdu(pdu);
            snmp_close(ss);
            return 1;
        }
        std::vector<oid> o(ids.begin(), ids.end());
        if (!set) {
            snmp_add_null_var(pdu, o.data(), o.size());
        } else if (snmp_add_var(pdu, o.data(), o.size(), b.type, b.value.c_str()) != 0) {
            std::fprintf(err, "%s: %s: bad value for type %c\n", program, b.oid.c_str(), b.type);
            snmp_free_pdu(pdu);
            snmp_close(ss);
            return 1;
        }
    }
    netsnmp_pdu *resp = nullptr;
    // Takes over the request PDU, which must not be freed after this call; the response is the
    // caller's to free.
    int status = snmp_synch_response(ss, pdu, &resp);
    int rc = 1;
    if (status == STAT_SUCCESS && resp && resp->errstat == SNMP_ERR_NOERROR) {
        rc = 0;
        // A missing variable does not stop the loop: the others are still printed, but the exit
        // status becomes 1.
        for (netsnmp_variable_list *v = resp->variables; v; v = v->next_variable)
            if (!print_binding(v, out)) {
                std::fprintf(err, "%s: %s: no such variable\n", program,
                             dotted(v->name, v->name_length).c_str());
                rc = 1;
            }
    } else if (status == STAT_SUCCESS && resp) {
        // The agent answered but refused the request; errindex is the position of the offending
        // binding, counted from 1.
        std::fprintf(err, "%s: %s: error %s (index %ld)\n", program, host.c_str(),
                     snmp_errstring((int)resp->errstat), resp->errindex);
    } else if (status == STAT_TIMEOUT) {
        std::fprintf(err, "%s: %s: no response\n", program, host.c_str());
    } else {
        std::fprintf(err, "%s: %s: request failed\n", program, host.c_str());
    }
    // No response exists after a timeout, so resp may still be null.
    if (resp) snmp_free_pdu(resp);
    snmp_close(ss);
    std::fflush(out);
    return rc;
}
