// Trap relay of the foundation build: varbinds from registry objects, the
// board packet bytes through a fake /dev/rcard node, the board path's
// messages, mail commands, and trap mails that must not be trusted.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/config/config.h"
#include "framework/log.h"
#include "framework/manager/manager.h"
#include "framework/manager/trap.h"
#include "framework/registry.h"
#include "platform/devio/devio_wire.h"
#include "platform/smux/smux.h"
#include "tests/support/test_root.h"
#include "vnl/rcard.h"

using namespace devio_wire;

namespace {

// The path as the registry functions take it; a test that touches the files directly has to put
// vnl_test::root() in front, as UnreadableHostMiscOnlyMails does.
const char *kRoot = "/var/spool/varnel/foundation/registry";

// Reads four bytes with the lowest first, whatever the host's order: 10 27 00 00 gives 0x2710,
// 10000. at() throws on a packet that is too short, which fails the test instead of reading past
// the end.
std::uint32_t u32(const std::vector<unsigned char> &b, std::size_t at) {
    return (std::uint32_t)b.at(at) | (std::uint32_t)b.at(at + 1) << 8 | (std::uint32_t)b.at(at + 2) << 16 |
           (std::uint32_t)b.at(at + 3) << 24;
}
std::uint16_t u16(const std::vector<unsigned char> &b, std::size_t at) {
    return (std::uint16_t)(b.at(at) | b.at(at + 1) << 8);
}

// The board driver's node: answers OPEN with `open_error`, KCB_SENDPKT by
// reading the header and the packet and writing `answer` back.
class FakeRcard {
public:
    // Atomic because the test sets these while the server thread is already running; they are
    // errno values, 0 for success.
    std::atomic<int> open_error{0};
    std::atomic<int> ioctl_error{0};
    // Bytes 4 and 5 hold the command word and 8 to 11 the error code. The array has no lock, so a
    // test must fill it before the code under test opens the node.
    unsigned char answer[KCB_TRAP_ANSWER_SIZE] = {};

    // The socket is bound and listening before the constructor returns, so a client can connect at
    // once. A stale node is unlinked first, as bind fails on an existing path.
    FakeRcard() {
        path_ = vnl_test::root() + "/dev/rcard";
        unlink(path_.c_str());
        lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path_.c_str());
        EXPECT_EQ(bind(lfd_, (sockaddr *)&a, sizeof a), 0);
        listen(lfd_, 4);
        answer[4] = 14;
        answer[5] = 0x80;  // the board's answer to a trap
        // Started last, because serve() uses the listening socket and the answer set up above.
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown makes a blocked accept return with an error, which ends serve(). The join also
    // waits for a connection still being served, so a client that keeps its descriptor open would
    // hold up the destructor.
    ~FakeRcard() {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        thread_.join();
        unlink(path_.c_str());
    }
    // Returns a copy taken under the lock, since the server thread may append while the test
    // reads.
    std::vector<std::vector<unsigned char>> packets() {
        std::lock_guard lk(m_);
        return packets_;
    }
    // Counts every OPEN request that arrived, those answered with an error included.
    int opens() { return opens_; }
    std::vector<std::uint32_t> header_words() {
        std::lock_guard lk(m_);
        return header_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = accept(lfd_, nullptr, nullptr);
            if (c < 0) return;
            one(c);
            close(c);
        }
    }
    // Takes the client's reply to a COPYIN: a DATA message with status 0, then h.len bytes. An
    // empty reply is accepted without a second read.
    bool read_copy(int c, std::vector<unsigned char> *out) {
        Header h;
        if (!recv_all(c, &h, sizeof h) || h.op != DATA || h.a != 0) return false;
        out->resize(h.len);
        return h.len == 0 || recv_all(c, out->data(), h.len);
    }
    // Serves one connection: OPEN is answered with RESULT, then each IOCTL runs as COPYIN of the
    // header, COPYIN of the packet, COPYOUT of the answer, the client's ACK, and RESULT. An
    // unexpected message drops the connection; the client's close ends the loop.
    void one(int c) {
        Header h;
        if (!recv_all(c, &h, sizeof h) || h.op != OPEN) return;
        ++opens_;
        EXPECT_EQ(h.a & O_ACCMODE, (std::uint32_t)O_RDWR);
        send_msg(c, RESULT, (std::uint32_t)open_error.load(), 0, 0);
        if (open_error) return;
        while (recv_all(c, &h, sizeof h)) {
            if (h.op != IOCTL) return;
            EXPECT_EQ(h.a, (std::uint32_t)KCB_SENDPKT);
            std::vector<unsigned char> hdr, pkt;
            // h.b is the argument's address in the client, which this side cannot read directly,
            // so it asks the client to send the bytes.
            send_msg(c, COPYIN, h.b, sizeof(KCB_IOCTL_HEADER), 0);
            if (!read_copy(c, &hdr) || hdr.size() != 16) return;
            // The header is four 32-bit words: request address, request length, answer address,
            // answer length.
            std::uint32_t req = u32(hdr, 0), req_len = u32(hdr, 4), ans = u32(hdr, 8), ans_len = u32(hdr, 12);
            // Only the low 16 bits of a length word are used as the length; header_words() keeps
            // the full word, so a test would notice stray high bits.
            send_msg(c, COPYIN, req, req_len & 0xFFFF, 0);
            if (!read_copy(c, &pkt)) return;
            {
                // Recorded before RESULT goes out, so the packet is already in the list when the
                // client's ioctl returns.
                std::lock_guard lk(m_);
                packets_.push_back(pkt);
                header_ = {req_len, ans_len};
            }
            // Bounded by both the client's buffer and the array here, so neither side is overrun.
            std::uint32_t n = std::min<std::uint32_t>(ans_len & 0xFFFF, sizeof answer);
            send_msg(c, COPYOUT, ans, n, 0, answer, n);
            Header ack;
            if (!recv_all(c, &ack, sizeof ack) || ack.op != ACK) return;
            // The answer has already been copied out, so a test can combine a good answer with a
            // failing ioctl.
            send_msg(c, RESULT, (std::uint32_t)ioctl_error.load(), 0, 0);
        }
    }
    std::string path_;
    int lfd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> opens_{0};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::vector<unsigned char>> packets_;
    // The request and answer length words of the latest ioctl only, while packets_ keeps all of
    // them.
    std::vector<std::uint32_t> header_;
};

// One item for write_object. value may be shorter than size; a raw_length of -1 keeps the length
// that item_init sets.
struct item_spec {
    const char *name;
    int type;
    int size;
    std::vector<unsigned char> value;
    int raw_length = -1;  // RAW: the item's length
};

// A registry file of the package written the way an agent writes it.
void write_object(const std::string &subpath, const std::vector<item_spec> &items, int instances = 0) {
    // The values lie one after the other without padding, so the data size is the plain sum of the
    // item sizes.
    long data = 0;
    for (const item_spec &s : items) data += s.size;
    std::string path = std::string(kRoot) + "/" + subpath;
    // Adds one sub-identifier per instance level, 11 for the first and 22 for the second:
    // instances = 2 turns test/row into test/row.11.22.
    for (int i = 1; i <= instances; ++i) path += "." + std::to_string(i * 10 + i);
    registry_object *o = create_obj(nullptr, next_object_key(), path.c_str(), 1, data, (long)items.size());
    ASSERT_NE(o, nullptr);
    unsigned char *at = o->data;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const item_spec &s = items[i];
        // The smaller of the two sizes is copied, so a long value is cut to its item and a short
        // one is not read past its end.
        std::memcpy(at, s.value.data(), std::min<std::size_t>(s.value.size(), (std::size_t)s.size));
        item_init((int)i, &o->items[i], s.name, s.size, s.type, REG_RD, REG_ENABLED, at, nullptr);
        // Has to follow item_init, which is given the full size: an item of 16 bytes can then
        // claim a length of 6.
        if (s.raw_length >= 0) o->items[i].length = (std::uint16_t)s.raw_length;
        at += s.size;
    }
    ASSERT_EQ(log_data(o), 0);
    std::free(o);
}

// The reverse of u32(): 7 gives 07 00 00 00 and -5 gives FB FF FF FF.
std::vector<unsigned char> le32(std::uint32_t v) {
    return {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
}
// Fills up with zero bytes to the item's size; a text as long as the size or longer ends without a
// NUL.
std::vector<unsigned char> text_bytes(const char *t, int size) {
    std::vector<unsigned char> v(size, 0);
    std::memcpy(v.data(), t, std::min<std::size_t>(std::strlen(t), (std::size_t)size));
    return v;
}

// host/misc as the host agent writes it: 14 items, item 8 the 76-byte status array.
void write_host_misc() {
    // The thirteen other items put the array at index 8. Its room is 256 bytes but its length 76,
    // and the bytes count up from 1, so a packet that used the room or a wrong start would show
    // it.
    std::vector<item_spec> items;
    for (int i = 0; i < 14; ++i) {
        if (i == 8) {
            std::vector<unsigned char> status(256);
            for (int k = 0; k < 256; ++k) status[k] = (unsigned char)(k + 1);
            items.push_back({"vnlHoMibStatusArray", REG_RAW, 256, status, 76});
        } else {
            items.push_back({"vnlHoOther", REG_SIGNED, 4, le32(i)});
        }
    }
    write_object("host/misc", items);
}

// A trap mail as an agent sends it; returns the length the manager received.
std::size_t make_mail(std::vector<unsigned char> *buf, long trap, const char *subpath,
                      const std::vector<long> &items, const char *text) {
    // Zeroing the whole buffer gives the fields not set below a known value.
    buf->assign(MAIL_MANAGER_BUFSIZE + 8, 0);
    auto *t = reinterpret_cast<trap_request *>(buf->data());
    t->head.destination = MAIL_MANAGER;
    // UntrustedMailsSendNothing looks for this number in the log line about a malformed mail.
    t->head.sender = 4242;
    t->head.command = MAIL_TRAP;
    std::snprintf(t->subpath, sizeof t->subpath, "%s", subpath);
    t->trap_number = trap;
    t->item_count = (long)items.size();
    // Indices are packed four bytes apart and the text follows directly: with two items it starts
    // 8 bytes after the items offset.
    for (std::size_t i = 0; i < items.size(); ++i)
        std::memcpy(buf->data() + TRAP_REQUEST_ITEMS_OFFSET + 4 * i, &items[i], 4);
    std::strcpy(reinterpret_cast<char *>(buf->data()) + TRAP_REQUEST_ITEMS_OFFSET + 4 * items.size(), text);
    t->total_size = (long)trap_request_size(std::strlen(text), items.size());
    return (std::size_t)t->total_size + 4;
}

// A file that does not exist reads as an empty string, so an expected "" also covers a command
// that never ran.
std::string read_file(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The board varbind at `at`: (type, name, value length, value bytes); `at` moves past it.
struct board_varbind {
    // value_length is counted in bytes for type 4 and in sub-identifiers for type 6, so it is not
    // always value.size().
    std::uint32_t type;
    std::vector<std::uint32_t> name;
    std::uint32_t value_length;
    std::vector<unsigned char> value;
};
// Reads a 12-byte head (type, number of name sub-identifiers, value length), then the name at 4
// bytes each, then the value. Nothing is padded: 10 sub-identifiers and 6 value bytes take 12 + 40
// + 6 = 58.
board_varbind take_varbind(const std::vector<unsigned char> &p, std::size_t *at) {
    board_varbind v;
    v.type = u32(p, *at);
    std::uint32_t k = u32(p, *at + 4);
    v.value_length = u32(p, *at + 8);
    *at += 12;
    for (std::uint32_t i = 0; i < k; ++i, *at += 4) v.name.push_back(u32(p, *at));
    // An OID of 8 sub-identifiers has value length 8 but takes 32 bytes; types other than 4 and 6
    // are read as one 32-bit word.
    std::size_t bytes = v.type == 4 ? v.value_length : v.type == 6 ? 4 * v.value_length : 4;
    v.value.assign(p.begin() + (long)*at, p.begin() + (long)(*at + bytes));
    *at += bytes;
    return v;
}

// "1.3.6" gives {1, 3, 6}; a part that does not start with a number makes stoul throw.
std::vector<std::uint32_t> ids(const char *dotted) {
    std::vector<std::uint32_t> out;
    std::stringstream s(dotted);
    std::string part;
    while (std::getline(s, part, '.')) out.push_back((std::uint32_t)std::stoul(part));
    return out;
}

// The relay is expected to send this as sysName. The last byte is held back so the buffer stays
// terminated even if the name is cut.
std::string node_name() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

class TrapRelay : public ::testing::Test {
protected:
    // The object definitions, registry root, mail list and relay state are shared by the whole
    // process, so each test puts them back to the same start here and rewrites the registry files.
    void SetUp() override {
        std::string defs = vnl_test::root() + "/tmp/trap_test.defs";
        std::ofstream(defs) << "sysName 1.3.6.1.2.1.1.5 DisplayString read-write\n"
                               "vnlHostOs 1.3.6.1.4.1.48391.11\n"
                               "vnlHoMibStatusArray vnlHostOs.2.11.1 OctetString read-only\n"
                               "vnlHoOther vnlHostOs.9.1 INTEGER read-only\n"
                               "vnlTest 1.3.6.1.4.1.48391.99\n"
                               "vnlTestU vnlTest.1 Counter read-only\n"
                               "vnlTestS vnlTest.2 INTEGER read-only\n"
                               "vnlTestStr vnlTest.3 DisplayString read-only\n"
                               "vnlTestRaw vnlTest.4 OctetString read-only\n"
                               "vnlTestOid vnlTest.5 ObjectID read-only\n";
        // A static local is initialised once, so logging is set up once per process and not again
        // for every test.
        static int logged = log_init("vokfdtnsmuxd");
        (void)logged;
        // Comes before readobjects so that the definitions of the previous test are gone when the
        // file is read again.
        smux_clear_objects();
        ASSERT_EQ(readobjects(defs.c_str()), 0) << smux_info;
        std::snprintf(registry_root, sizeof registry_root, "%s", kRoot);
        mail_list.clear();
        trap_relay_reset();
        write_host_misc();
        // One item for each registry type, at indices 0 to 4. Item 5 has a name that the
        // definitions above lack, and index 6 is the first one out of range. 3000000000 does not
        // fit a signed 32-bit number, so a wrong conversion would show.
        write_object("test/obj", {{"vnlTestU", REG_UNSIGNED, 4, le32(3000000000u)},
                                  {"vnlTestS", REG_SIGNED, 4, le32((std::uint32_t)-5)},
                                  {"vnlTestStr", REG_STRING, 16, text_bytes("warm", 16)},
                                  {"vnlTestRaw", REG_RAW, 16, {1, 2, 3, 4, 5, 6, 7, 8}, 6},
                                  {"vnlTestOid", REG_OID, 32, text_bytes("1.3.6.1.4.1.48391.7", 32)},
                                  {"vnlTestMissing", REG_SIGNED, 4, le32(1)}});
    }
    void TearDown() override { unlink((vnl_test::root() + "/dev/rcard").c_str()); }

    // Hands the mail straight to relay_trap with no queue in between and passes its result on.
    int relay(long trap, const char *subpath, const std::vector<long> &items, const char *text = "text") {
        std::vector<unsigned char> buf;
        std::size_t len = make_mail(&buf, trap, subpath, items, text);
        return relay_trap(reinterpret_cast<const trap_request *>(buf.data()), len);
    }
};

// Compares the whole packet: a 52-byte head, then sysName, the host item and the items in the
// order the mail lists them, which differs from their order in the object.
TEST_F(TrapRelay, BoardPacketBytes) {
    FakeRcard board;
    testing::internal::CaptureStderr();
    // Listed items in the mail's order: RAW of length 6, UNSIGNED, SIGNED, STRING, OID.
    ASSERT_EQ(relay(1234, "test/obj", {3, 0, 1, 2, 4}), 0);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(board.packets().size(), 1u) << err;
    const std::vector<unsigned char> p = board.packets()[0];
    const std::string node = node_name();

    // Head and trap fields.
    const std::size_t sysname_bytes = 12 + 4 * 9 + node.size();
    // The host item's name has 12 sub-identifiers, so it takes 12 + 48 + 76 = 136 bytes.
    const std::size_t host_bytes = 12 + 4 * 12 + 76;
    // Names vnlTest.n.0: 10 sub-identifiers.
    const std::size_t item_bytes = (12 + 4 * 10 + 6) + 3 * (12 + 4 * 10 + 4) + (12 + 4 * 10 + 4 * 8);
    // For a node name of n bytes: 52 + (48 + n) + 136 + 310 = 546 + n.
    EXPECT_EQ(u16(p, 0), 52 + sysname_bytes + host_bytes + item_bytes);
    EXPECT_EQ(p.size(), (std::size_t)u16(p, 0));
    EXPECT_EQ(board.header_words()[0], u16(p, 0));  // request length = the length word
    EXPECT_EQ(board.header_words()[1], 12u);       // the answer buffer
    EXPECT_EQ(u16(p, 2), 0);
    // The command word; the fake board's good answer, 0x800E, is the same number with the top bit
    // set.
    EXPECT_EQ(u16(p, 4), 14);
    EXPECT_EQ(u16(p, 6), 0);
    EXPECT_EQ(u32(p, 8), 6u);
    EXPECT_EQ(u32(p, 12), 1234u);
    // Seven varbinds: sysName, the host item and the five listed ones. The 7 in the next word is
    // the number of enterprise sub-identifiers.
    EXPECT_EQ(u32(p, 16), 7u);
    EXPECT_EQ(u32(p, 20), 7u);
    const std::uint32_t enterprise[] = {1, 3, 6, 1, 4, 1, 48391};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(u32(p, 24 + 4 * i), enterprise[i]);

    // The head ends here: the enterprise starts at 24 and takes 7 * 4 bytes. From now on
    // take_varbind moves the position.
    std::size_t at = 52;
    board_varbind v = take_varbind(p, &at);
    EXPECT_EQ(v.type, 4u);
    EXPECT_EQ(v.name, ids("1.3.6.1.2.1.1.5.0"));
    EXPECT_EQ(std::string(v.value.begin(), v.value.end()), node);

    v = take_varbind(p, &at);  // the host item: vnlHoMibStatusArray.0, 76 bytes
    EXPECT_EQ(v.type, 4u);
    EXPECT_EQ(v.name, ids("1.3.6.1.4.1.48391.11.2.11.1.0"));
    ASSERT_EQ(v.value_length, 76u);
    for (int k = 0; k < 76; ++k) EXPECT_EQ(v.value[k], k + 1);

    v = take_varbind(p, &at);  // RAW of length 6
    EXPECT_EQ(v.type, 4u);
    EXPECT_EQ(v.name, ids("1.3.6.1.4.1.48391.99.4.0"));
    EXPECT_EQ(v.value, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));

    v = take_varbind(p, &at);  // UNSIGNED: Counter, written as type 2 length 4
    EXPECT_EQ(v.type, 2u);
    EXPECT_EQ(v.value_length, 4u);
    // The type is the same as for the signed item, so the 32 bits must arrive unchanged even with
    // the top bit set.
    EXPECT_EQ(v.value, le32(3000000000u));

    v = take_varbind(p, &at);  // SIGNED
    EXPECT_EQ(v.type, 2u);
    EXPECT_EQ(v.name, ids("1.3.6.1.4.1.48391.99.2.0"));
    EXPECT_EQ(v.value, le32((std::uint32_t)-5));

    v = take_varbind(p, &at);  // STRING without its terminator
    EXPECT_EQ(v.type, 4u);
    // The text's own length counts, not the item's 16 bytes.
    EXPECT_EQ(std::string(v.value.begin(), v.value.end()), "warm");

    v = take_varbind(p, &at);  // OID: sub-identifiers, 4 bytes each
    EXPECT_EQ(v.type, 6u);
    // Counted in sub-identifiers; the loop below turns the 32 value bytes back into eight numbers.
    EXPECT_EQ(v.value_length, 8u);
    std::vector<std::uint32_t> oid;
    for (std::size_t k = 0; k < v.value.size(); k += 4) oid.push_back(u32(v.value, k));
    EXPECT_EQ(oid, ids("1.3.6.1.4.1.48391.7"));
    // Nothing may follow the last varbind.
    EXPECT_EQ(at, p.size());
    // No session: SMUX failed and the board still got the trap.
    EXPECT_NE(err.find("Can't send snmp trap"), std::string::npos) << err;
    EXPECT_NE(err.find("(SMUX4022)"), std::string::npos) << err;
}

TEST_F(TrapRelay, TrapWithoutItemsCarriesSysNameAndHostItem) {
    FakeRcard board;
    testing::internal::CaptureStderr();
    // With no items listed, an empty sub-path is accepted: there is no object to read.
    ASSERT_EQ(relay(7, "", {}), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(board.packets().size(), 1u);
    // The varbind count at offset 16 holds just the two that every packet carries.
    EXPECT_EQ(u32(board.packets()[0], 16), 2u);
}

TEST_F(TrapRelay, TableObjectNamesCarryTheInstance) {
    write_object("test/row", {{"vnlTestS", REG_SIGNED, 4, le32(9)}}, 2);  // test/row.11.22
    smux_varbind *list = nullptr;
    registry_object *o = object_read((std::string(kRoot) + "/test/row.11.22").c_str());
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(build_varbind(&list, o, &o->items[0], registry_item_value(&o->items[0])), 0);
    std::vector<std::uint32_t> name(list->name.ids, list->name.ids + list->name.len);
    // The numbers after the object's name in the path take the place of the final 0 that a plain
    // object gets.
    EXPECT_EQ(name, ids("1.3.6.1.4.1.48391.99.2.11.22"));
    EXPECT_EQ(list->value.type, SMUX_INTEGER);
    // An item whose name is not in the MIB makes no varbind.
    registry_item unknown = o->items[0];
    std::strcpy(unknown.name, "vnlNotInTheMib");
    // The failed call must leave the list usable, as it is freed afterwards with the one varbind
    // made before.
    EXPECT_EQ(build_varbind(&list, o, &unknown, registry_item_value(&o->items[0])), -1);
    free_varbind_list(list);
}

// The relay remembers what it has already reported. The steps of a scenario share that memory, and
// trap_relay_reset clears it between scenarios.
TEST_F(TrapRelay, BoardOpenFailures) {
    struct step {
        int open_error;  // 0: the node answers; -1: no node at all
        int expected;
        const char *logged;  // nullptr: nothing
    };
    const char *denied = "vokfdtnsmuxd : Traps will not be sent through PPP connection, if any configured. \n"
                         "        -  Superuser permission required to send traps through PPP connection.\n";
    const char *broken = "vokfdtnsmuxd : Traps will not be sent through PPP connection, if any configured. \n"
                         "        -  Initialisation of Varnel Remote Lumeris Board failed, check Varnel Remote "
                         "Lumeris Board configuraion. \n";
    struct scenario {
        const char *what;
        std::vector<step> steps;
    };
    // A missing node gives 0 the first time and -1 after that, with no log. In the EPERM rows a
    // successful send logs its own line once and makes the next failure logged again. In the last
    // row EIO stays quiet because EBUSY was already reported, although the error differs.
    const scenario scenarios[] = {
        {"no driver: quiet, then quietly failing", {{-1, 0, nullptr}, {-1, -1, nullptr}}},
        {"EPERM: logged once until a send succeeds",
         {{EPERM, -1, denied}, {EPERM, -1, nullptr}, {0, 0, "PPP trap is being sent for trap # 5 \n"},
          {0, 0, nullptr}, {EPERM, -1, denied}}},
        {"other open errors", {{EBUSY, -1, broken}, {EIO, -1, nullptr}}},
    };
    for (const scenario &s : scenarios) {
        trap_relay_reset();
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const step &st = s.steps[i];
            // Lives for one step only, so its node is gone before the next; at -1 none is made and
            // the open finds no node.
            std::unique_ptr<FakeRcard> board;
            if (st.open_error >= 0) {
                board = std::make_unique<FakeRcard>();
                // Set before the send below, which is when the server thread reads it.
                board->open_error = st.open_error;
            }
            smux_varbind *list = nullptr;
            ASSERT_EQ(build_varbind_sysname(&list), 0);
            testing::internal::CaptureStderr();
            // Called directly, without relay_trap, so nothing from SMUX or the mail commands gets
            // into the captured output.
            int rc = send_ppp_trap(5, list);
            std::string err = testing::internal::GetCapturedStderr();
            free_varbind_list(list);
            SCOPED_TRACE(std::string(s.what) + " step " + std::to_string(i));
            EXPECT_EQ(rc, st.expected);
            if (st.logged) {
                // Each line carries the log prefix; compare the texts after it.
                std::string texts;
                // Cuts each line after its first "]: " and keeps a line without it whole, which
                // suits the second line of a two-line message. getline drops the newline, so it is
                // put back for the comparison.
                std::stringstream lines(err);
                std::string line;
                const std::string prefix = "]: ";
                while (std::getline(lines, line)) {
                    std::size_t at = line.find(prefix);
                    texts += (at == std::string::npos ? line : line.substr(at + prefix.size())) + "\n";
                }
                EXPECT_EQ(texts, st.logged);
            } else {
                // The whole output must be empty, so an unexpected message of any kind fails the
                // step.
                EXPECT_EQ(err, "");
            }
        }
    }
}

// A send succeeds only if the ioctl works, the command word is 0x800E and the error code is 0;
// each failing row breaks exactly one of these.
TEST_F(TrapRelay, BoardErrorAnswers) {
    struct answer_case {
        std::uint16_t command;
        std::uint32_t error;
        int ioctl_error;
        const char *logged;
    };
    const answer_case cases[] = {
        {0x800E, 0, 0, nullptr},
        {0xFFFF, 0, 0, "Quarl Error Response / error code received"},
        {0x800E, 3, 0, "Quarl Error Response / error code received"},
        {0x800E, 0, 5, "KCB_SENDPKT-send trap failed"},
    };
    // The relay is not reset between cases, and the second and third expect the same text in a
    // row: unlike a failed open, an error answer is logged each time.
    for (const answer_case &c : cases) {
        FakeRcard board;
        // Stored low byte first: 0x800E becomes 0E 80.
        board.answer[4] = (unsigned char)c.command;
        board.answer[5] = (unsigned char)(c.command >> 8);
        std::memcpy(board.answer + 8, &c.error, 4);
        board.ioctl_error = c.ioctl_error;
        smux_varbind *list = nullptr;
        ASSERT_EQ(build_varbind_sysname(&list), 0);
        testing::internal::CaptureStderr();
        int rc = send_ppp_trap(9, list);
        std::string err = testing::internal::GetCapturedStderr();
        free_varbind_list(list);
        EXPECT_EQ(rc, c.logged ? -1 : 0) << c.command << " " << c.error;
        if (c.logged) EXPECT_NE(err.find(c.logged), std::string::npos) << err;
        else EXPECT_EQ(err, "");
        // One open per send: a failed send is not tried again.
        EXPECT_EQ(board.opens(), 1);
    }
}

// A varbind that would pass the limit is left out whole, and the count and the length word in the
// head must describe what was really written.
TEST_F(TrapRelay, PacketStopsBeforeItsLimit) {
    smux_varbind *list = nullptr;
    smux_value big;
    std::vector<unsigned char> bytes(1000, 0xAB);
    ASSERT_EQ(make_octetstring(bytes.data(), bytes.size(), &big), 0);
    smux_oid name;
    ASSERT_EQ(text2oid("vnlTestRaw.0", &name), 0);
    // Ten of them must be more than fits: the test has force only while KCB_TRAP_PACKET_SIZE is
    // below 52 + 10 * 1052 = 10572.
    for (int i = 0; i < 10; ++i) ASSERT_NE(make_varbind(&list, &name, &big), nullptr);
    smux_value null_value;
    make_varbind(&list, &name, &null_value);  // no board encoding: left out
    std::vector<unsigned char> p(KCB_TRAP_PACKET_SIZE);
    std::size_t len = build_ppp_packet(1, list, p.data(), p.size());
    // The head, a name of 10 sub-identifiers and the 1000 value bytes: 1052.
    const std::size_t each = 12 + 4 * 10 + 1000;
    // The division rounds down to the number of whole varbinds that fit behind the 52-byte head.
    EXPECT_EQ(u32(p, 16), (std::uint32_t)((KCB_TRAP_PACKET_SIZE - 52) / each));
    EXPECT_EQ(len, 52 + u32(p, 16) * each);
    EXPECT_EQ(u16(p, 0), len);
    free_varbind_list(list);
}

TEST_F(TrapRelay, MailCommandsGetTheTextInOrder) {
    std::string bin = vnl_test::root() + "/opt/varnel/foundation/bin";
    std::filesystem::create_directories(bin);
    for (const char *n : {"m1", "m2"}) {
        std::string script = bin + "/" + n;
        // Each script appends its name, its arguments and then its standard input to one shared
        // file, so the file shows the order of the calls as well as the text.
        std::ofstream(script) << "#!/bin/sh\n{ echo \"" << n << " $*\"; cat; } >> \"$VARNEL_ROOT/tmp/mails.out\"\n";
        chmod(script.c_str(), 0755);
    }
    std::string out = vnl_test::root() + "/tmp/mails.out";
    unlink(out.c_str());
    mail_list.clear();
    // The paths leave out the test root although the scripts lie below it. The quoted argument
    // checks that the command line is split with its quotes respected.
    for (const char *cmd : {"/opt/varnel/foundation/bin/m1 root", "/opt/varnel/foundation/bin/m2 'a b'"}) {
        mail_entry e;
        std::snprintf(e.command, sizeof e.command, "%s", cmd);
        mail_list.push_back(e);
    }
    testing::internal::CaptureStderr();
    // Only the mail commands matter in this part; no board exists, so the result is not looked at.
    relay(3, "", {}, "Derodaruvo Zezaro Trap-ID=3\n\nhot");
    testing::internal::GetCapturedStderr();
    // Both commands get the full text, with a newline added after "hot".
    EXPECT_EQ(read_file(out), "m1 root\nDerodaruvo Zezaro Trap-ID=3\n\nhot\nm2 a b\nDerodaruvo Zezaro Trap-ID=3\n\nhot\n");

    // The first failing command stops the walk; the trap still goes on.
    unlink(out.c_str());
    mail_list.front().command[0] = '\0';
    // No such program exists. m2 is still second in the list and would work, so an empty output
    // file shows that the walk stopped at the first failure.
    std::snprintf(mail_list.front().command, sizeof mail_list.front().command, "/opt/varnel/foundation/bin/gone");
    // Needed now because the trap is expected to arrive at the board despite the failed command.
    FakeRcard board;
    testing::internal::CaptureStderr();
    EXPECT_EQ(relay(3, "", {}, "again"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(SMUX3021)"), std::string::npos) << err;
    EXPECT_EQ(read_file(out), "");
    EXPECT_EQ(board.packets().size(), 1u);
    // The list is global, and the next user should not run these scripts.
    mail_list.clear();
}

TEST_F(TrapRelay, UntrustedMailsSendNothing) {
    std::string bin = vnl_test::root() + "/opt/varnel/foundation/bin";
    std::filesystem::create_directories(bin);
    std::string script = bin + "/m1";
    std::ofstream(script) << "#!/bin/sh\ncat >> \"$VARNEL_ROOT/tmp/untrusted.out\"\n";
    chmod(script.c_str(), 0755);
    mail_list.clear();
    mail_entry e;
    std::snprintf(e.command, sizeof e.command, "/opt/varnel/foundation/bin/m1");
    mail_list.push_back(e);
    // An object outside the registry root that a sub-path could reach.
    write_object("../outside", {{"vnlTestS", REG_SIGNED, 4, le32(1)}});
    write_object("test/x/deep", {{"vnlTestS", REG_SIGNED, 4, le32(1)}});

    struct untrusted {
        const char *what;
        const char *subpath;
        std::vector<long> items;
        bool mailed;  // the text still goes to the mail commands
    };
    // The mail itself is well formed in each row and only the object reference is bad: the text is
    // mailed, nothing is sent and the result is -1. test/obj has six items, so index 6 is one too
    // many, and the good index 0 before it does not save the trap.
    const untrusted cases[] = {
        {"parent directory", "../outside", {0}, true},
        {"absolute path", "/var/spool/varnel/foundation/registry/test/obj", {0}, true},
        {"more than group/name", "test/x/deep", {0}, true},
        {"dot component", "./obj", {0}, true},
        {"index at the item count", "test/obj", {0, 6}, true},
        {"negative index", "test/obj", {-1}, true},
        {"missing object", "test/none", {0}, true},
    };
    FakeRcard board;
    std::string out = vnl_test::root() + "/tmp/untrusted.out";
    for (const untrusted &c : cases) {
        unlink(out.c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(relay(11, c.subpath, c.items, "bad"), -1) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(out), c.mailed ? "bad\n" : "") << c.what;
    }
    // Checked once after the loop: no case even opened the node.
    EXPECT_EQ(board.opens(), 0);

    // Counts past what was received: neither mailed nor sent.
    std::vector<unsigned char> buf;
    // One well-formed mail serves all rows below; they change just the item count and the length
    // passed in.
    std::size_t len = make_mail(&buf, 12, "test/obj", {0}, "short");
    auto *t = reinterpret_cast<trap_request *>(buf.data());
    struct bad_length {
        const char *what;
        long item_count;
        std::size_t length;
    };
    // The count has to be checked before it is multiplied: 0x7FFFFFFF * 4 does not fit 32 bits.
    // With one item the text starts at the offset plus 4; a length ending there leaves no text,
    // and 5 more bytes cover "short" but not its NUL.
    const bad_length lengths[] = {
        {"n far past the mail", 100000, len},
        {"n huge", 0x7FFFFFFF, len},
        {"n negative", -3, len},
        {"indices end where the mail ends", 1, TRAP_REQUEST_ITEMS_OFFSET + 4},
        {"text without its NUL", 1, TRAP_REQUEST_ITEMS_OFFSET + 4 + 5},
        {"shorter than the head", 0, 100},
    };
    for (const bad_length &c : lengths) {
        unlink(out.c_str());
        t->item_count = c.item_count;
        const char *text = nullptr;
        // Asked directly first, then through relay_trap, which must also log the sender and run no
        // mail command, as such a mail has no text that can be relied on.
        EXPECT_FALSE(trap_mail_ok(t, c.length, &text)) << c.what;
        testing::internal::CaptureStderr();
        EXPECT_EQ(relay_trap(t, c.length), -1) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("malformed trap mail from 4242"), std::string::npos) << err;
        EXPECT_EQ(read_file(out), "") << c.what;
    }
    // With the count back at 1 and the real length, the same mail passes, so the rows above failed
    // because of the values they changed.
    t->item_count = 1;
    const char *text = nullptr;
    ASSERT_TRUE(trap_mail_ok(t, len, &text));
    EXPECT_STREQ(text, "short");
    EXPECT_EQ(board.opens(), 0);
    mail_list.clear();
}

TEST_F(TrapRelay, UnreadableHostMiscOnlyMails) {
    // Removes the file itself, hence the test root in front. Every packet carries the host item,
    // so without this file no trap can be built, although test/obj is still readable.
    unlink((vnl_test::root() + kRoot + "/host/misc").c_str());
    // The node is present, so zero opens below means that the relay did not try, not that it
    // failed to connect.
    FakeRcard board;
    testing::internal::CaptureStderr();
    EXPECT_EQ(relay(1, "test/obj", {0}), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("SMUX4022"), std::string::npos) << err;  // SMUX was not tried either
    EXPECT_EQ(board.opens(), 0);
}

}  // namespace
