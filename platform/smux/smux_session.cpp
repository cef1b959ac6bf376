// The SMUX session of the peer library stand-in: one TCP connection to the
// SNMP daemon (the SMUX master) at $VARNEL_SMUX_ADDR, default 127.0.0.1:199.
#include "platform/smux/smux.h"
#include "platform/smux/smux_ber.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Keeps one non-blocking connection to the SNMP daemon and carries SMUX PDUs over it, with all
// state in the single object g. smux_init starts the connect, smux_simple_open finishes it and
// sends the open PDU, and after that register, wait, response and trap are accepted. Outgoing PDUs
// are built in a local buffer by the smux_ber_* encoders and written by send_pdu. Incoming bytes
// collect in g.in across smux_wait calls until one PDU is complete. Failures return -1 with a code
// in smux_errno, and fatal ones also end the session through drop, so the caller must start again
// at smux_init.
int smux_errno = 0;
// Text for the last failure, cut to 255 characters. It is not proof of failure: smux_wait and
// smux_response also write it on paths that return 0.
char smux_info[256] = "";

namespace {

// smux_init moves none to connecting, smux_simple_open moves connecting to open, and drop leads
// back to none from either.
enum class state { none, connecting, open };

struct session {
    int fd = -1;
    state st = state::none;
    bool debug = false;
    smux_oid identity;
    // Survives between smux_wait calls: the first `have` bytes belong to a PDU whose rest has not
    // arrived yet.
    unsigned char in[SMUX_PDU_IN_MAX];   // bytes of the PDU being received
    std::size_t have = 0;
    // Monotonic time of the last smux_init that got a socket; trap time stamps count from here,
    // not from the open PDU.
    timespec started{};
    std::string addr;
};

session g;

// Limit for one wait on a full socket buffer, not for a whole PDU: progress starts a new wait.
constexpr int kSendWaitMs = 5000;

// Takes a single string argument, so messages with two parts are formatted by the callers
// themselves. Without fmt the text already in smux_info stays.
int fail(int code, const char *fmt = nullptr, const char *arg = nullptr) {
    smux_errno = code;
    if (fmt) std::snprintf(smux_info, sizeof smux_info, fmt, arg ? arg : "");
    return -1;
}

// Works with no session too. addr and identity are kept, so messages can still name the peer
// afterwards. close may change errno, which is why callers copy errno before calling this.
void drop() {
    if (g.fd >= 0) close(g.fd);
    g.fd = -1;
    g.st = state::none;
    g.have = 0;
}

const char *type_name(int type) {
    switch (type) {
    case SMUX_OPEN: return "open";
    case SMUX_CLOSE: return "close";
    case SMUX_RREQ: return "registerRequest";
    case SMUX_RRSP: return "registerResponse";
    case SMUX_SOUT: return "commitOrRollback";
    case SMUX_GET: return "get";
    case SMUX_GETNEXT: return "getnext";
    case SMUX_RESPONSE: return "get-response";
    case SMUX_SET: return "set";
    case SMUX_TRAP: return "trap";
    default: return "unknown";
    }
}

// Only PDU types and lengths are traced: the open PDU carries the password.
void trace(const char *dir, int type, std::size_t len) {
    if (g.debug) std::fprintf(stderr, "smux: %s %s (0x%02x, %zu bytes)\n", dir, type_name(type), type, len);
}

// Splits at the last colon and takes a numeric IPv4 host or "localhost"; no name lookup is done,
// so other host names fail in inet_pton. Ports outside 1 to 65535 and trailing characters are
// refused.
bool parse_addr(const char *text, sockaddr_in *sa) {
    std::string s = text && *text ? text : "127.0.0.1:199";
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = s.substr(0, colon), port = s.substr(colon + 1);
    if (host == "localhost") host = "127.0.0.1";
    char *end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || p <= 0 || p > 65535) return false;
    std::memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons((unsigned short)p);
    return inet_pton(AF_INET, host.c_str(), &sa->sin_addr) == 1;
}

// Writes a whole PDU; the connection is dropped when that fails.
int send_pdu(const unsigned char *buf, std::size_t n, int type) {
    // A short write is normal on a non-blocking socket: if 100 of 300 bytes are taken, the next
    // round sends from offset 100. Giving up midway must drop the connection, since the master
    // would read the next PDU as the tail of this one.
    std::size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // could end the process.
        ssize_t w = send(g.fd, buf + done, n - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += (std::size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{g.fd, POLLOUT, 0};
            int r = poll(&p, 1, kSendWaitMs);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            drop();
            return fail(SMUX_E_SYSTEM, "send to %s: timed out", g.addr.c_str());
        }
        int e = errno;
        drop();
        std::snprintf(smux_info, sizeof smux_info, "send to %s: %s", g.addr.c_str(), std::strerror(e));
        smux_errno = SMUX_E_SYSTEM;
        return -1;
    }
    trace("sent", type, n);
    return 0;
}

// Ends the session after a PDU that cannot be taken, telling the master why.
int protocol_failure() {
    unsigned char buf[8];
    // Best effort: the send does not wait and its result is ignored, as the session ends either
    // way. smux_info is left alone because it already holds the reason.
    std::size_t n = smux_ber_int(buf, sizeof buf, SMUX_CLOSE, SMUX_packetFormat);
    if (n) send(g.fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Take what the master has sent already, so that the close ends the
    // stream in order rather than with a reset.
    shutdown(g.fd, SHUT_WR);
    unsigned char junk[512];
    // At most 64 reads of 512 bytes, so a master that keeps sending cannot hold the caller here.
    for (int i = 0; i < 64 && recv(g.fd, junk, sizeof junk, MSG_DONTWAIT) > 0; ++i) {
    }
    drop();
    smux_errno = SMUX_E_PROTOCOL;
    return -1;
}

// Bytes still missing from the PDU being received (its header first), so that
// only one PDU is taken off the socket at a time and select keeps seeing the
// next one.
long bytes_wanted() {
    if (g.have < 2) return (long)(2 - g.have);
    // Long form: the low seven bits count the length bytes that follow. With 0x82 the header is 4
    // bytes, so 2 more are asked for first; if they are 01 00, the PDU has 4 + 256 = 260 bytes and
    // 256 are still wanted. Other values go straight to smux_ber_frame, which refuses indefinite
    // and over-long lengths.
    if (g.in[1] > 0x80 && g.in[1] <= 0x84) {
        std::size_t hdr = 2 + (g.in[1] & 0x7F);
        if (g.have < hdr) return (long)(hdr - g.have);
    }
    std::size_t total = 0;
    int r = smux_ber_frame(g.in, g.have, &total);
    if (r < 0) return -1;
    return (long)(total - g.have);
}

unsigned long ticks_since_start() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Hundredths of a second. The nanosecond part may be negative: from 10.9 s to 12.1 s gives 200
    // - 80 = 120.
    long long cs = (long long)(now.tv_sec - g.started.tv_sec) * 100 +
                   (now.tv_nsec - g.started.tv_nsec) / 10000000;
    return (unsigned long)(cs < 0 ? 0 : cs);
}

}  // namespace

const char *smux_error(int code) {
    switch (code) {
    case 0: return "no error";
    case SMUX_E_PARAMETER: return "invalid parameter";
    case SMUX_E_STATE: return "invalid operation";
    case SMUX_E_SYSTEM: return "system error";
    case SMUX_E_PROTOCOL: return "protocol error";
    case SMUX_E_TOOBIG: return "PDU too large";
    case SMUX_E_INPROGRESS: return "operation in progress";
    default: return "unknown error";
    }
}

// -1 without a session. Any call that drops the session changes it, so select loops should fetch
// it anew rather than keep a copy.
int smux_fd() { return g.fd; }

int smux_init(int debug) {
    // An earlier session is closed without a close PDU; call smux_close first to tell the master.
    drop();
    smux_info[0] = '\0';
    g.debug = debug != 0;
    const char *env = std::getenv("VARNEL_SMUX_ADDR");
    g.addr = env && *env ? env : "127.0.0.1:199";
    sockaddr_in sa;
    if (!parse_addr(g.addr.c_str(), &sa)) return fail(SMUX_E_PARAMETER, "bad SMUX address: %s", g.addr.c_str());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(SMUX_E_SYSTEM, "socket: %s", std::strerror(errno));
    // EINPROGRESS is the usual result on a non-blocking socket. The descriptor is returned before
    // the connection stands, and becomes writable once the attempt has succeeded or failed.
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
        int e = errno;
        close(fd);
        std::snprintf(smux_info, sizeof smux_info, "connect to %s: %s", g.addr.c_str(), std::strerror(e));
        smux_errno = SMUX_E_SYSTEM;
        return -1;
    }
    g.fd = fd;
    g.st = state::connecting;
    clock_gettime(CLOCK_MONOTONIC, &g.started);
    return fd;
}

int smux_simple_open(const smux_oid *identity, const char *description, const char *password,
                     int passlen) {
    // May be called repeatedly: SMUX_E_INPROGRESS leaves the state at connecting, while a failed
    // connect drops the session.
    if (g.st != state::connecting) return fail(SMUX_E_STATE, "no session being opened");
    if (!identity || !description || passlen < 0 || passlen > 255 || (!password && passlen) ||
        std::strlen(description) > 255)
        return fail(SMUX_E_PARAMETER, "bad open parameters");
    pollfd p{g.fd, POLLOUT, 0};
    int r = poll(&p, 1, 0);
    if (r == 0) return fail(SMUX_E_INPROGRESS, "connecting to %s", g.addr.c_str());
    int err = 0;
    // Writable does not mean connected; SO_ERROR holds the outcome of the connect, and getpeername
    // then confirms that there is a peer.
    socklen_t len = sizeof err;
    if (r < 0) err = errno;
    else if (getsockopt(g.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
        sockaddr_in peer;
        socklen_t plen = sizeof peer;
        if (getpeername(g.fd, (sockaddr *)&peer, &plen) != 0) err = ENOTCONN;
    }
    if (err == EINPROGRESS || err == EALREADY || err == EINTR)
        return fail(SMUX_E_INPROGRESS, "connecting to %s", g.addr.c_str());
    if (err != 0) {
        drop();
        std::snprintf(smux_info, sizeof smux_info, "connect to %s: %s", g.addr.c_str(), std::strerror(err));
        smux_errno = SMUX_E_SYSTEM;
        return -1;
    }
    unsigned char buf[SMUX_PDU_MAX];
    std::size_t n = smux_ber_open(buf, sizeof buf, identity, description,
                                  (const unsigned char *)password, (std::size_t)passlen);
    if (n == 0) return fail(SMUX_E_PARAMETER, "open PDU cannot be encoded");
    int rc = send_pdu(buf, n, SMUX_OPEN);
    std::memset(buf, 0, sizeof buf);
    if (rc != 0) return -1;
    g.identity = *identity;
    // Open means that the PDU was sent, not that the master accepted it. No reply is awaited; a
    // refusal shows up later as a close PDU from smux_wait.
    g.st = state::open;
    return 0;
}

int smux_register(const smux_oid *subtree, int priority, int operation) {
    if (g.st != state::open) return fail(SMUX_E_STATE, "no open session");
    // 0 from this function says only that the request went out. The master's answer arrives
    // through smux_wait as a registerResponse.
    if (!subtree || operation < SMUX_DELETE || operation > SMUX_READWRITE || priority < -1)
        return fail(SMUX_E_PARAMETER, "bad register parameters");
    unsigned char buf[SMUX_PDU_MAX];
    std::size_t n = smux_ber_rreq(buf, sizeof buf, subtree, priority, operation);
    if (n == 0) return fail(SMUX_E_PARAMETER, "subtree cannot be encoded: %s", sprintoid(subtree));
    return send_pdu(buf, n, SMUX_RREQ);
}

int smux_wait(smux_pdu **pdu, int secs) {
    if (!pdu) return fail(SMUX_E_PARAMETER, "no PDU pointer");
    *pdu = nullptr;
    if (g.st != state::open) return fail(SMUX_E_STATE, "no open session");
    int timeout_ms = secs > 0 ? secs * 1000 : 0;
    while (true) {
        // Asked before polling, and again after each read, as the amount wanted grows once the
        // header is known. Reading no more than this keeps the data inside g.in, because longer
        // PDUs are refused from their header.
        long want = bytes_wanted();
        if (want < 0) return protocol_failure();   // smux_info says why
        if (want == 0) {
            std::size_t n = g.have;
            // Emptied before decoding, so the next call starts on a new PDU.
            g.have = 0;
            smux_pdu *p = smux_ber_decode(g.in, n);
            if (!p) return protocol_failure();
            trace("received", p->type, n);
            // The session is gone, yet the call returns 0 and hands over the close PDU so that the
            // caller can read its reason.
            if (p->type == SMUX_CLOSE) drop();
            *pdu = p;
            return 0;
        }
        pollfd pf{g.fd, POLLIN, 0};
        int r = poll(&pf, 1, timeout_ms);
        if (r < 0 && errno == EINTR) return fail(SMUX_E_INPROGRESS, "interrupted");
        if (r <= 0) return fail(SMUX_E_INPROGRESS, "waiting for the rest of a PDU");
        // Only the first wait uses the caller's timeout. If the rest is not there yet, the call
        // returns SMUX_E_INPROGRESS and a later one continues from the bytes kept.
        timeout_ms = 0;
        ssize_t got = recv(g.fd, g.in + g.have, (std::size_t)want, 0);
        if (got > 0) {
            g.have += (std::size_t)got;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return fail(SMUX_E_INPROGRESS, "waiting for the rest of a PDU");
        if (got < 0 && errno != ECONNRESET) {
            int e = errno;
            drop();
            return fail(SMUX_E_SYSTEM, "receive: %s", std::strerror(e));
        }
        // The master went away.
        if (g.have > 0) {
            // An end of stream between PDUs is reported as a close PDU made up here, but inside a
            // PDU it is a protocol error.
            std::snprintf(smux_info, sizeof smux_info, "connection closed inside a PDU");
            drop();
            smux_errno = SMUX_E_PROTOCOL;
            return -1;
        }
        drop();
        smux_pdu *p = smux_new_pdu();
        if (!p) return fail(SMUX_E_SYSTEM, "out of memory");
        p->type = SMUX_CLOSE;
        p->value = SMUX_goingDown;
        std::snprintf(smux_info, sizeof smux_info, "connection closed by %s", g.addr.c_str());
        trace("received", p->type, 0);
        *pdu = p;
        return 0;
    }
}

int smux_response(smux_pdu *pdu) {
    if (g.st != state::open) return fail(SMUX_E_STATE, "no open session");
    if (!pdu) return fail(SMUX_E_PARAMETER, "no PDU");
    unsigned char buf[SMUX_PDU_MAX];
    std::size_t n = smux_ber_snmp(buf, sizeof buf, SMUX_RESPONSE, pdu);
    if (n == 0) {
        // The value encoders keep answers within the limit; what still does
        // not fit goes back as tooBig with the names alone, or with none.
        smux_pdu small;
        // The master matches answers by request id, so the replacement must carry the original
        // one.
        small.request_id = pdu->request_id;
        small.error_status = smux_tooBig;
        smux_value null_value;
        // make_varbind copies name and value, so this list is separate from the request's and is
        // freed here; pdu stays with the caller.
        for (smux_varbind *v = pdu->varbinds; v; v = v->next)
            make_varbind(&small.varbinds, &v->name, &null_value);
        n = smux_ber_snmp(buf, sizeof buf, SMUX_RESPONSE, &small);
        if (n == 0) {
            free_varbind_list(small.varbinds);
            small.varbinds = nullptr;
            n = smux_ber_snmp(buf, sizeof buf, SMUX_RESPONSE, &small);
        }
        free_varbind_list(small.varbinds);
        small.varbinds = nullptr;
        std::snprintf(smux_info, sizeof smux_info, "answer to request %ld too large: sent tooBig",
                      pdu->request_id);
    }
    // Returns 0 for a tooBig answer as well, if it was sent; smux_info alone shows the difference.
    return send_pdu(buf, n, SMUX_RESPONSE);
}

int smux_trap(int generic, int specific, smux_varbind *bindings) {
    if (g.st != state::open) return fail(SMUX_E_STATE, "no open session");
    unsigned char addr[4] = {0, 0, 0, 0};
    sockaddr_in local;
    socklen_t len = sizeof local;
    // The agent address is this end of the connection, and stays all zeros when it cannot be read.
    if (getsockname(g.fd, (sockaddr *)&local, &len) == 0 && local.sin_family == AF_INET)
        std::memcpy(addr, &local.sin_addr, 4);
    unsigned char buf[SMUX_PDU_MAX];
    std::size_t n = smux_ber_trap(buf, sizeof buf, &g.identity, addr, generic, specific,
                                  ticks_since_start(), bindings);
    // Nothing has been sent at this point, so the session stays open and a smaller trap can
    // follow.
    if (n == 0) return fail(SMUX_E_TOOBIG, "trap does not fit in %s bytes", std::to_string(SMUX_PDU_MAX).c_str());
    return send_pdu(buf, n, SMUX_TRAP);
}

int smux_close(int reason) {
    if (g.st == state::none) return fail(SMUX_E_STATE, "no session");
    if (g.st == state::open) {
        unsigned char buf[8];
        std::size_t n = smux_ber_int(buf, sizeof buf, SMUX_CLOSE, reason);
        // Does not wait for room in the socket buffer; the session ends even if the master never
        // gets the reason.
        if (n && send(g.fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)n) trace("sent", SMUX_CLOSE, n);
    }
    drop();
    return 0;
}
