// The SMUX session against a master played by the test on a loopback port:
// open, registration, PDUs split and joined on the stream, traps, answers
// too large, and garbage from the master.
#include "platform/smux/smux.h"
#include "platform/smux/smux_ber.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

smux_oid oid(const char *text) {
    smux_oid o;
    EXPECT_EQ(make_obj_id_from_dot(text, &o), 0) << text;
    return o;
}

// The master's side: listens, accepts the library's connection, reads and writes PDUs.
class Master {
public:
    Master() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, (sockaddr *)&sa, sizeof sa);
        listen(lfd_, 1);
        socklen_t len = sizeof sa;
        getsockname(lfd_, (sockaddr *)&sa, &len);
        std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
        setenv("VARNEL_SMUX_ADDR", addr.c_str(), 1);
    }
    ~Master() {
        if (fd_ >= 0) close(fd_);
        close(lfd_);
        smux_close(SMUX_goingDown);
    }
    void accept_peer() { fd_ = accept(lfd_, nullptr, nullptr); }
    void send_bytes(const bytes &b) { ASSERT_EQ(write(fd_, b.data(), b.size()), (ssize_t)b.size()); }
    void hang_up() {
        close(fd_);
        fd_ = -1;
    }
    // One whole PDU from the peer, or empty at end of stream.
    bytes read_pdu() {
        bytes b;
        unsigned char c;
        std::size_t total = 0;
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0 || read(fd_, &c, 1) != 1) return b;
            b.push_back(c);
            if (smux_ber_frame(b.data(), b.size(), &total) == 1) return b;
        }
    }

private:
    int lfd_ = -1;
    int fd_ = -1;
};

bytes encode_int(int type, long v) {
    unsigned char buf[16];
    std::size_t n = smux_ber_int(buf, sizeof buf, type, v);
    return bytes(buf, buf + n);
}

bytes encode_request(int type, long id, const char *name) {
    smux_pdu p;
    p.request_id = id;
    smux_oid n = oid(name);
    smux_value null_value;
    make_varbind(&p.varbinds, &n, &null_value);
    unsigned char buf[SMUX_PDU_MAX];
    std::size_t len = smux_ber_snmp(buf, sizeof buf, type, &p);
    return bytes(buf, buf + len);
}

// smux_wait without blocking until it answers something other than in-progress.
int wait_pdu(smux_pdu **p) {
    for (int i = 0; i < 200; ++i) {
        if (smux_wait(p, 0) == 0) return 0;
        if (smux_errno != SMUX_E_INPROGRESS) return -1;
        pollfd pf{smux_fd(), POLLIN, 0};
        poll(&pf, 1, 50);
    }
    return -1;
}

// Opens a session with the master and answers its open.
void open_session(Master &m, const smux_oid &identity) {
    int fd = smux_init(0);
    ASSERT_GE(fd, 0) << smux_info;
    m.accept_peer();
    int rc;
    for (int i = 0; i < 100; ++i) {
        rc = smux_simple_open(&identity, "test peer", "pw", 2);
        if (rc == 0 || smux_errno != SMUX_E_INPROGRESS) break;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    ASSERT_EQ(rc, 0) << smux_error(smux_errno) << " " << smux_info;
}

TEST(SmuxSession, OpenRegisterAndRequests) {
    Master m;
    smux_oid identity = oid("1.3.6.1.4.1.48391.99");
    open_session(m, identity);
    bytes open = m.read_pdu();
    unsigned char want[SMUX_PDU_MAX];
    std::size_t n = smux_ber_open(want, sizeof want, &identity, "test peer", (const unsigned char *)"pw", 2);
    EXPECT_EQ(open, bytes(want, want + n));

    smux_oid sub = oid("1.3.6.1.4.1.48391.10");
    ASSERT_EQ(smux_register(&sub, -1, SMUX_READWRITE), 0);
    n = smux_ber_rreq(want, sizeof want, &sub, -1, SMUX_READWRITE);
    EXPECT_EQ(m.read_pdu(), bytes(want, want + n));

    // Nothing there yet: in progress, quietly.
    smux_pdu *p = nullptr;
    EXPECT_EQ(smux_wait(&p, 0), -1);
    EXPECT_EQ(smux_errno, SMUX_E_INPROGRESS);

    // Three PDUs in one write come out one by one, and the descriptor stays
    // readable while any is left.
    bytes joined = encode_int(SMUX_RRSP, -1);
    bytes get = encode_request(SMUX_GET, 7, "1.3.6.1.4.1.48391.10.1.0");
    bytes sout = encode_int(SMUX_SOUT, 1);
    joined.insert(joined.end(), get.begin(), get.end());
    joined.insert(joined.end(), sout.begin(), sout.end());
    m.send_bytes(joined);
    const int types[] = {SMUX_RRSP, SMUX_GET, SMUX_SOUT};
    const long values[] = {-1, 0, 1};
    for (int i = 0; i < 3; ++i) {
        pollfd pf{smux_fd(), POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, 2000), 1) << i;
        ASSERT_EQ(smux_wait(&p, 0), 0) << smux_info;
        EXPECT_EQ(p->type, types[i]);
        EXPECT_EQ(p->value, values[i]);
        if (p->type == SMUX_GET) {
            // Answer it: the master gets a get-response with the same id.
            smux_instance oi;
            (void)oi;
            smux_value v;
            make_number(SMUX_INTEGER, 42, &v);
            p->varbinds->value = v;
            ASSERT_EQ(smux_response(p), 0);
            bytes resp = m.read_pdu();
            smux_pdu *r = smux_ber_decode(resp.data(), resp.size());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->type, SMUX_RESPONSE);
            EXPECT_EQ(r->request_id, 7);
            EXPECT_EQ(r->varbinds->value.number, 42u);
            smux_free_pdu(r);
        }
        smux_free_pdu(p);
    }

    // A PDU arriving byte by byte is in progress until its last byte.
    bytes next = encode_request(SMUX_GETNEXT, 8, "1.3.6.1.4.1.48391.10");
    for (std::size_t i = 0; i < next.size(); ++i) {
        m.send_bytes(bytes(1, next[i]));
        pollfd pf{smux_fd(), POLLIN, 0};
        poll(&pf, 1, 2000);
        int rc = smux_wait(&p, 0);
        if (i + 1 < next.size()) {
            ASSERT_EQ(rc, -1) << i;
            ASSERT_EQ(smux_errno, SMUX_E_INPROGRESS);
        } else {
            ASSERT_EQ(rc, 0) << smux_info;
            EXPECT_EQ(p->type, SMUX_GETNEXT);
            EXPECT_EQ(p->request_id, 8);
            smux_free_pdu(p);
        }
    }

    // Trap: enterprise is the identity, then the agent address.
    smux_varbind *list = nullptr;
    smux_value v;
    make_octet_from_text("node", &v);
    smux_oid sysname = oid("1.3.6.1.2.1.1.5.0");
    make_varbind(&list, &sysname, &v);
    ASSERT_EQ(smux_trap(6, 42, list), 0);
    free_varbind_list(list);
    bytes trap = m.read_pdu();
    ASSERT_GT(trap.size(), 20u);
    EXPECT_EQ(trap[0], SMUX_TRAP);
    bytes ent = {0x06, 0x09, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xfa, 0x07, 0x63, 0x40, 0x04, 127, 0, 0, 1};
    EXPECT_EQ(bytes(trap.begin() + 4, trap.begin() + 4 + (long)ent.size()), ent);

    // Close: reason to the master, session gone.
    ASSERT_EQ(smux_close(SMUX_goingDown), 0);
    EXPECT_EQ(m.read_pdu(), encode_int(SMUX_CLOSE, 0));
    EXPECT_EQ(m.read_pdu(), bytes());
    EXPECT_EQ(smux_fd(), -1);
    EXPECT_EQ(smux_register(&sub, -1, SMUX_READWRITE), -1);
    EXPECT_EQ(smux_errno, SMUX_E_STATE);
    EXPECT_EQ(smux_close(SMUX_goingDown), -1);
}

TEST(SmuxSession, MasterGoneArrivesAsClose) {
    Master m;
    open_session(m, oid("1.3.6.1.4.1.48391.99"));
    m.read_pdu();
    m.hang_up();
    smux_pdu *p = nullptr;
    ASSERT_EQ(wait_pdu(&p), 0) << smux_info;
    EXPECT_EQ(p->type, SMUX_CLOSE);
    EXPECT_EQ(p->value, SMUX_goingDown);
    smux_free_pdu(p);
    EXPECT_EQ(smux_fd(), -1);
    EXPECT_EQ(smux_trap(0, 0, nullptr), -1);
    EXPECT_EQ(smux_errno, SMUX_E_STATE);
}

TEST(SmuxSession, NoMasterListening) {
    {
        Master m;   // takes a free port, then gives it up
    }
    int fd = smux_init(0);
    if (fd < 0) {
        EXPECT_EQ(smux_errno, SMUX_E_SYSTEM);
        return;
    }
    smux_oid id = oid("1.3.6.1.4.1.48391.99");
    int rc = -1;
    for (int i = 0; i < 100; ++i) {
        rc = smux_simple_open(&id, "d", "", 0);
        if (rc == 0 || smux_errno != SMUX_E_INPROGRESS) break;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(smux_errno, SMUX_E_SYSTEM);
    EXPECT_NE(std::string(smux_info).find("refused"), std::string::npos) << smux_info;
    EXPECT_EQ(smux_fd(), -1);
    setenv("VARNEL_SMUX_ADDR", "127.0.0.1:99999", 1);
    EXPECT_EQ(smux_init(0), -1);
    EXPECT_EQ(smux_errno, SMUX_E_PARAMETER);
}

TEST(SmuxSession, GarbageFromTheMasterEndsTheSession) {
    const char *garbage[] = {
        "bf 01 00",                                    // high tag number
        "a0 80 00 00",                                 // indefinite length
        "a0 85 01 02 03 04 05",                        // five length bytes
        "a0 84 7f ff ff ff",                           // oversized length
        "43 05 01 02 03 04 05",                        // integer too long
        "a0 06 02 01 01 04 01 00",                     // wrong tag inside a request
        "a0 0b 02 01 01 02 01 00 02 01 00 30 10",      // varbind list longer than the PDU
    };
    for (const char *g : garbage) {
        Master m;
        open_session(m, oid("1.3.6.1.4.1.48391.99"));
        m.read_pdu();
        bytes b;
        for (const char *s = g; *s; ++s) {
            if (*s == ' ') continue;
            unsigned v;
            std::sscanf(s, "%2x", &v);
            b.push_back((unsigned char)v);
            ++s;
        }
        m.send_bytes(b);
        smux_pdu *p = nullptr;
        EXPECT_EQ(wait_pdu(&p), -1) << g;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(smux_errno, SMUX_E_PROTOCOL) << g << ": " << smux_info;
        EXPECT_EQ(smux_fd(), -1) << g;
        // The master is told packetFormat, then the connection ends.
        EXPECT_EQ(m.read_pdu(), encode_int(SMUX_CLOSE, SMUX_packetFormat)) << g;
        EXPECT_EQ(m.read_pdu(), bytes()) << g;
    }
    // A PDU cut short by the end of the connection is an error too.
    Master m;
    open_session(m, oid("1.3.6.1.4.1.48391.99"));
    m.read_pdu();
    bytes get = encode_request(SMUX_GET, 1, "1.3.6.1.4.1.48391.10.1.0");
    get.resize(get.size() - 3);
    m.send_bytes(get);
    m.hang_up();
    smux_pdu *p = nullptr;
    EXPECT_EQ(wait_pdu(&p), -1);
    EXPECT_EQ(smux_errno, SMUX_E_PROTOCOL);
    EXPECT_EQ(smux_fd(), -1);
}

TEST(SmuxSession, AnswerTooLargeGoesBackAsTooBig) {
    Master m;
    open_session(m, oid("1.3.6.1.4.1.48391.99"));
    m.read_pdu();
    m.send_bytes(encode_request(SMUX_GET, 5, "1.3.6.1.4.1.48391.10.1.0"));
    smux_pdu *p = nullptr;
    ASSERT_EQ(wait_pdu(&p), 0);
    // Bypass the encoders: a value far past the limit.
    p->varbinds->value.type = SMUX_OCTETS;
    p->varbinds->value.octets.assign(3000, 'x');
    ASSERT_EQ(smux_response(p), 0);
    smux_free_pdu(p);
    bytes resp = m.read_pdu();
    EXPECT_LE(resp.size(), SMUX_PDU_MAX);
    smux_pdu *r = smux_ber_decode(resp.data(), resp.size());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->request_id, 5);
    EXPECT_EQ(r->error_status, smux_tooBig);
    ASSERT_NE(r->varbinds, nullptr);
    EXPECT_EQ(r->varbinds->value.type, SMUX_NULL);
    smux_free_pdu(r);

    // A trap that cannot fit is not sent at all.
    smux_varbind *list = nullptr;
    smux_value v;
    v.type = SMUX_OCTETS;
    v.octets.assign(1490, 'y');
    smux_oid n = oid("1.3.6.1.4.1.48391.10.1.0");
    make_varbind(&list, &n, &v);
    EXPECT_EQ(smux_trap(6, 1, list), -1);
    EXPECT_EQ(smux_errno, SMUX_E_TOOBIG);
    free_varbind_list(list);
    EXPECT_GE(smux_fd(), 0);
}

}  // namespace
