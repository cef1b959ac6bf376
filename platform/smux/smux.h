// Stand-in for the operating system's SMUX peer library: the peer table, the
// MIB text loader and object tree, OID helpers, value encoders and one SMUX
// session (RFC 1227) over TCP to the SNMP daemon at $VARNEL_SMUX_ADDR
// (default 127.0.0.1:199).
//
// Calls return 0 (or a pointer) on success and -1 (or nullptr) on failure;
// the session calls then leave the cause in smux_errno (a SMUX_E_* code,
// text by smux_error()) and a detail line in smux_info. smux_info never holds
// the peer password.
#pragma once
#include <cstddef>
#include <vector>

// ---- limits ----
constexpr int SMUX_OID_MAX = 128;               // sub-identifiers of one OID
constexpr std::size_t SMUX_PDU_MAX = 1500;      // largest PDU this side sends
constexpr std::size_t SMUX_PDU_IN_MAX = 4096;   // largest PDU accepted from the master

// ---- OIDs ----
struct smux_oid {
    int len = 0;
    unsigned int ids[SMUX_OID_MAX] = {};
};

// -1, 0 or 1 in lexicographic (MIB) order.
int oid_cmp(const smux_oid *a, const smux_oid *b);
// 1 when `prefix` is a prefix of (or equal to) `name`.
int oid_is_prefix(const smux_oid *prefix, const smux_oid *name);
// Appends one sub-identifier; -1 when the OID is full.
int oid_append(smux_oid *name, unsigned int id);
// Sets the length; new positions are 0. -1 when len is out of range.
int oid_resize(smux_oid *name, int len);
// Dotted text of an OID ("1.3.6.1"), in a buffer that the next call reuses.
const char *sprintoid(const smux_oid *name);
// Dotted numeric text ("1.3.6.1.4" or ".1.3.6.1.4") to an OID; -1 for an
// empty or unparsable text, or one that BER cannot carry (fewer than two
// sub-identifiers, first above 2, second above 39 under 0 or 1).
int make_obj_id_from_dot(const char *text, smux_oid *out);
// A MIB name with optional ".n.n" suffix ("sysName.0") or dotted numbers.
int text2oid(const char *text, smux_oid *out);

// ---- values ----
enum smux_value_type : unsigned char {
    SMUX_INTEGER = 0x02,
    SMUX_OCTETS = 0x04,
    SMUX_NULL = 0x05,
    SMUX_OBJID = 0x06,
    SMUX_IPADDRESS = 0x40,
    SMUX_COUNTER = 0x41,
    SMUX_GAUGE = 0x42,
    SMUX_TIMETICKS = 0x43,
    SMUX_OPAQUE = 0x44,
};

// One value. Other BER types received from the master (Counter64, exception
// values) keep their tag in `type` and their content bytes in `octets`.
struct smux_value {
    unsigned char type = SMUX_NULL;
    unsigned long number = 0;           // INTEGER (two's complement), Counter, Gauge, TimeTicks
    std::vector<unsigned char> octets;  // OCTET STRING, IpAddress, Opaque, other types
    smux_oid oid;                       // OBJECT IDENTIFIER
};

struct smux_pdu;
struct smux_varbind {
    smux_oid name;
    smux_value value;
    smux_varbind *next = nullptr;
    smux_pdu *pdu = nullptr;            // the PDU the varbind came in, if any
};

// Varbind lists (traps): a copy of name and value appended at the tail.
smux_varbind *make_varbind(smux_varbind **list, const smux_oid *name, const smux_value *value);
void free_varbind_list(smux_varbind *list);
int make_octet_from_text(const char *text, smux_value *out);
int make_octetstring(const unsigned char *bytes, std::size_t len, smux_value *out);
void make_number(unsigned char type, unsigned long number, smux_value *out);
void make_objid(const smux_oid *oid, smux_value *out);

// ---- MIB text and object tree ----
struct smux_syntax {
    const char *name;       // word of the MIB text
    unsigned char type;     // BER type of its values
};

enum smux_access { SMUX_NOT_ACCESSIBLE = 0, SMUX_READ_ONLY = 1, SMUX_READ_WRITE = 2, SMUX_WRITE_ONLY = 3 };

struct smux_instance;
// Method bound to an object type: (instance, varbind, PDU type) -> an SNMP
// error status, or -1 (GETNEXT: nothing here, try the next object).
using smux_method = int (*)(smux_instance *oi, smux_varbind *v, int pdu_type);

struct smux_object {
    char name[64] = {};
    smux_oid oid;
    const smux_syntax *syntax = nullptr;   // nullptr: syntax undefined
    int access = SMUX_NOT_ACCESSIBLE;
    smux_method get_method = nullptr;
    smux_method set_method = nullptr;
    long info = 0;                         // the caller's number
    bool leaf = true;                      // no other object below it
    smux_object *next = nullptr;           // next object in MIB order
};

// An object instance: the name asked for and the object type it falls under.
struct smux_instance {
    smux_oid name;
    smux_object *type = nullptr;
};

// Loads a MIB text (format beside the loader in smux_mib.cpp) into the tree;
// 0, or -1 with the file and line in smux_info (the tree is then unchanged).
int readobjects(const char *file);
smux_object *text2obj(const char *name);
smux_object *smux_first_object();   // the tree in MIB order, then ->next
void smux_clear_objects();
// The instance of `name`: the leaf object whose OID prefixes it. nullptr if none.
smux_instance *name2inst(const smux_oid *name, smux_instance *out);
// The first leaf object after `name` in MIB order, named by its own OID.
smux_instance *next2inst(const smux_oid *name, smux_instance *out);

// Value encoders: put a value into the varbind with the SNMP type chosen by the
// instance's object syntax. They answer an SNMP error status: 0, badValue (3)
// when the answer PDU would pass SMUX_PDU_MAX with it, genErr (5) when the
// syntax does not take such a value.
int o_longword(smux_instance *oi, smux_varbind *v, unsigned long number);
int o_string(smux_instance *oi, smux_varbind *v, const void *bytes, std::size_t len);
int o_specific(smux_instance *oi, smux_varbind *v, const smux_oid *value);

// ---- SNMP error statuses ----
enum smux_snmp_error {
    smux_noError = 0,
    smux_tooBig = 1,
    smux_noSuchName = 2,
    smux_badValue = 3,
    smux_readOnly = 4,
    smux_genErr = 5,
};

// ---- peer table ----
struct smux_peer {
    char name[64];
    smux_oid identity;
    char password[256];
};
// The entry of `name` in /etc/netmgt/snmpd.peers (format beside the loader in
// smux_peers.cpp), in storage the next call reuses; nullptr when missing.
smux_peer *getsmuxEntrybyname(const char *name);

// ---- PDUs ----
// PDU types are the BER tags of RFC 1227; an unknown PDU keeps its tag.
enum smux_pdu_type {
    SMUX_OPEN = 0x60,
    SMUX_CLOSE = 0x41,
    SMUX_RREQ = 0x62,       // registerRequest
    SMUX_RRSP = 0x43,       // registerResponse
    SMUX_SOUT = 0x44,       // commitOrRollback
    SMUX_GET = 0xA0,
    SMUX_GETNEXT = 0xA1,
    SMUX_RESPONSE = 0xA2,
    SMUX_SET = 0xA3,
    SMUX_TRAP = 0xA4,
};

enum smux_close_reason {
    SMUX_goingDown = 0,
    SMUX_unsupportedVersion = 1,
    SMUX_packetFormat = 2,
    SMUX_protocolError = 3,
    SMUX_internalError = 4,
    SMUX_authenticationFailure = 5,
};

enum smux_reg_operation { SMUX_DELETE = 0, SMUX_READONLY = 1, SMUX_READWRITE = 2 };

struct smux_pdu {
    int type = 0;
    // get, getnext, set (and the response made from them)
    long request_id = 0;
    int error_status = 0;
    int error_index = 0;
    smux_varbind *varbinds = nullptr;
    // close: reason; registerResponse: priority or -1; commitOrRollback: 0 commit, 1 rollback
    long value = 0;

    smux_pdu() = default;
    smux_pdu(const smux_pdu &) = delete;
    smux_pdu &operator=(const smux_pdu &) = delete;
    ~smux_pdu() { free_varbind_list(varbinds); }
};
// PDUs and varbinds for received requests: a few freed ones are kept and
// handed out again (their value buffers with them). nullptr without memory.
smux_pdu *smux_new_pdu();
smux_varbind *smux_new_varbind();
// A PDU from smux_wait (or smux_new_pdu) and its varbinds, done with.
void smux_free_pdu(smux_pdu *pdu);

// ---- session ----
enum smux_errors {
    SMUX_E_PARAMETER = -1,    // bad argument
    SMUX_E_STATE = -2,        // no session, or not in the state for this call
    SMUX_E_SYSTEM = -3,       // system call failed (smux_info has the text)
    SMUX_E_PROTOCOL = -4,     // malformed PDU from the master; session ended
    SMUX_E_TOOBIG = -5,       // PDU would pass SMUX_PDU_MAX; nothing sent
    SMUX_E_INPROGRESS = -6,   // not done yet: call again when the descriptor is ready
};
extern int smux_errno;
extern char smux_info[256];
const char *smux_error(int code);

// Starts connecting to the master; the descriptor (wait for it writable), or -1.
int smux_init(int debug);
// Sends the simple open once the connection stands; SMUX_E_INPROGRESS while it
// is still being made.
int smux_simple_open(const smux_oid *identity, const char *description,
                     const char *password, int passlen);
int smux_register(const smux_oid *subtree, int priority, int operation);
// One PDU from the master, waiting at most `secs` seconds (0: do not block).
// A connection the master dropped arrives as a close PDU (reason goingDown);
// after a close PDU or an error other than SMUX_E_INPROGRESS the session is over.
int smux_wait(smux_pdu **pdu, int secs);
// Answers a get, getnext or set PDU with its error status, index and varbinds.
int smux_response(smux_pdu *pdu);
// Trap with the session's identity as enterprise.
int smux_trap(int generic, int specific, smux_varbind *bindings);
// Sends close with the reason and ends the session.
int smux_close(int reason);
// The session's descriptor, -1 without a session.
int smux_fd();
