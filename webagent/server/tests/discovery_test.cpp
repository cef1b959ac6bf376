// Discovery in process: datagrams entered by the monitor, the record file of
// outside senders, the pass's ageing, master choice, answers and countdowns,
// the datagrams it sends on veth segments of the test's own network
// namespace, and the notifier's report to a stand-in management server.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "extension_fixture.h"
#include "instance_fixture.h"
#include "kivo_test.h"
#include "webagent/app/extension.h"
#include "webagent/app/management.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"
#include "webagent/server/discovery.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

uint32_t ip(const char *text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A working set on the primary port with active discovery on, host
// addresses of its own and the discovery arrays of start-up.
class Segments {
public:
    // Takes at most eight addresses, the size of addresses_. The host entry points into this
    // object's own arrays, so a Segments has to stay where it was built and must not be copied.
    explicit Segments(std::vector<const char *> addresses) {
        ws = bare_.ws;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            addresses_[i] = ip(addresses[i]);
            list_[i] = reinterpret_cast<char *>(&addresses_[i]);
        }
        // The address list of a hostent ends with a null pointer, which is why list_ has one more
        // element than addresses_.
        list_[addresses.size()] = nullptr;
        host_.h_name = const_cast<char *>("host1");
        host_.h_aliases = aliases_;
        host_.h_addrtype = AF_INET;
        host_.h_length = 4;
        host_.h_addr_list = list_;
        ws->HostEntity = &host_;
        uint32_t n = ws->AddressCount = uint32_t(addresses.size());
        auto words = [&] { return static_cast<uint32_t *>(VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, n, 4, "test", __LINE__)); };
        ws->BroadcastSockets = reinterpret_cast<int *>(words());
        ws->DiscoveryInterval = words();
        ws->DiscoveryGroup = words();
        ws->DeviceTables = reinterpret_cast<KivoDeviceEntry **>(words());
        ws->ManagementServers = reinterpret_cast<void **>(words());
        ws->MasterSlot = words();
        // Each segment gets 32 bytes, one bit for each of its 256 slots, so the map of segment i
        // starts at byte 32 * i.
        ws->AnswerMaps = static_cast<uint8_t *>(VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, n, 32, "test", __LINE__));
        for (uint32_t i = 0; i < n; ++i) {
            ws->DeviceTables[i] = static_cast<KivoDeviceEntry *>(
                VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 256, sizeof(KivoDeviceEntry), "test", __LINE__));
            // -1 stands for "no socket". A zero would be a real descriptor, and the destructor
            // would close it.
            ws->BroadcastSockets[i] = -1;
        }
        SetOptionDefaults(ws);
        // Has to follow SetOptionDefaults, which would otherwise be free to set the bit again.
        ws->Flags &= ~0x4u;  // ActiveDiscovery on
        ws->Port = 2301;
        // A fixed start time, because the instance sends it as its Update word: the cases expect
        // 1234 in datagrams and 000004D2 in the posted body.
        ws->StartTime = 1234;
        std::strcpy(ws->SystemName, "host1");
        std::strcpy(ws->DeviceId, "host1");
        static int serial = 0;
        // Process id and a running number give each instance its own directory, so a record file
        // left by one case is not found by the next.
        dir_ = vnl_test::root() + "/discovery/" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        fs::create_directories(dir_);
        std::snprintf(ws->StartupBlock->WBEMDirectory, sizeof ws->StartupBlock->WBEMDirectory, "%s", dir_.c_str());
        // No notifier unless a case lets one start.
        ws->NotifierThread = 1;
    }
    ~Segments() {
        // Any value but the constructor's 1 means that a case let a notifier start. The wait for 0
        // comes before the sockets are closed and the members go away, since the notifier still
        // works on this working set.
        if (ws->NotifierThread != 1) eventually([&] { return ws->NotifierThread == 0; }, 10000);
        if (ws->MonitorSocket != -1) close(ws->MonitorSocket);
        for (uint32_t i = 0; i < ws->AddressCount; ++i)
            if (ws->BroadcastSockets[i] != -1) close(ws->BroadcastSockets[i]);
    }
    KivoDeviceEntry &entry(uint32_t i, int slot) { return ws->DeviceTables[i][slot]; }
    // Gives a view into the table entry and not a copy: what the monitor or a pass changes later
    // shows through a reference taken earlier, and writing to it changes the table.
    KivoDiscoveryDatagram &datagram(uint32_t i, int slot) {
        return *reinterpret_cast<KivoDiscoveryDatagram *>(entry(i, slot).Datagram);
    }
    std::string file(const char *name) const { return dir_ + "/" + name; }
    // The order of the pointers differs from the call beneath: send comes before notify here and
    // after it there. The last argument is fixed at 0, so cases that need a 1 there call the
    // function directly.
    void pass(uint32_t kind, uint32_t i = 0, uint32_t *ticks = nullptr, uint32_t *send = nullptr,
              uint32_t *smallest = nullptr, uint32_t *notify = nullptr) {
        VnlKivoBroadcastAndNotifyServer(ws, ticks, notify, send, smallest, kind, i, "test", 0, 0, 0);
    }
    KIVOWorkingSet *ws;

private:
    BareWorkingSet bare_;
    struct hostent host_{};
    uint32_t addresses_[8]{};
    char *list_[9]{};
    char *aliases_[1]{nullptr};
    std::string dir_;
};

// Clearing the whole structure first leaves the server fields and the tails of the texts zero,
// which lets a case compare all 212 bytes. A text as long as its field is stored without a
// terminator, as strncpy adds none then.
KivoDiscoveryDatagram full(uint32_t type, const char *id, const char *name, uint32_t update = 0x499602D2,
                           uint32_t interval = 900) {
    KivoDiscoveryDatagram d;
    std::memset(&d, 0, sizeof d);
    d.Type = type;
    d.Update = update;
    d.Interval = interval;
    std::strncpy(d.Id, id, sizeof d.Id);
    std::strncpy(d.Name, name, sizeof d.Name);
    return d;
}

// The sender's address alone decides segment and slot. The length is passed on as given and may be
// less than the data holds, which is how a full structure is entered as a 12-byte short datagram.
void enter(KIVOWorkingSet *ws, const char *from, const void *data, int length) {
    VnlKivoEnterDiscoveryDatagram(ws, ip(from), static_cast<const uint8_t *>(data), length);
}

// Slots run from the low bit of each byte upwards: slot 3 is mask 0x08 of byte 0, slot 200 is mask
// 0x01 of byte 25.
bool bit(const uint8_t *map, int slot) { return (map[slot / 8] >> (slot % 8)) & 1; }

int bits(const uint8_t *map) {
    int n = 0;
    for (int slot = 0; slot < 256; ++slot) n += bit(map, slot);
    return n;
}

// Veth segments of the test's namespace: 10.1.2.3 and 10.1.2.9 on one,
// 10.1.3.3 on another.
bool segments_up() {
    // Three states: -1 for not tried, 0 for failed, 1 for made. The result is kept for the
    // process, because adding a link under a name that exists would fail on a second try.
    static int made = -1;
    if (made == -1) {
        // The && chain makes one failed step fail the whole. Both ends of each pair are set up,
        // since a veth end has no carrier while its peer is down.
        made = std::system("ip link add kva type veth peer name kvb && ip addr add 10.1.2.3/24 dev kva && "
                           "ip addr add 10.1.2.9/24 dev kva && ip link set kva up && ip link set kvb up && "
                           "ip link add kvc type veth peer name kvd && ip addr add 10.1.3.3/24 dev kvc && "
                           "ip link set kvc up && ip link set kvd up") == 0;
    }
    return made == 1;
}

// This has to be a macro, because GTEST_SKIP returns from the function it is written in, and that
// must be the test itself. The check for a private network stands first so that the links are made
// only after it.
#define NEED_SEGMENTS()                                                                     \
    do {                                                                                    \
        KIVO_NEED_PRIVATE_NETWORK();                                                        \
        if (!segments_up()) GTEST_SKIP() << "no veth pair could be made in the namespace"; \
    } while (0)

struct Received {
    uint32_t from;
    std::string bytes;
    // The pointer looks into bytes and is good only as long as this Received is. For a 12-byte
    // datagram just Type, Update and Interval may be read; the texts would lie past the end.
    const KivoDiscoveryDatagram *datagram() const {
        return reinterpret_cast<const KivoDiscoveryDatagram *>(bytes.data());
    }
};

// The datagrams the monitor socket holds (our own broadcasts come back to it).
std::vector<Received> drain(KIVOWorkingSet *ws, int waitMs = 200) {
    std::vector<Received> out;
    for (int n = 0; n < 1000; ++n) {
        pollfd p{ws->MonitorSocket, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) break;
        // Larger than the 212 bytes of a full datagram, so a datagram sent too long would show in
        // its size and not be cut to the expected one.
        char buffer[300];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t got = recvfrom(ws->MonitorSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (got <= 0) break;
        out.push_back({from.sin_addr.s_addr, std::string(buffer, std::size_t(got))});
        waitMs = 20;
    }
    return out;
}

// The assertions leave only this helper, not the calling test, which goes on after a failure here.
// The socket is closed by the Segments destructor.
void open_monitor(KIVOWorkingSet *ws) {
    ASSERT_EQ(ConnectUdpPort(ws, &ws->MonitorSocket, -1, KIVO_UDP_REUSE), 0);
    ASSERT_NE(ws->MonitorSocket, -1);
}

// One HTTP request read whole (headers and Content-Length bytes) and
// answered with the given status line; empty when nobody came.
class StandIn {
public:
    // The socket listens before the thread starts and before the constructor returns, so a client
    // that connects at once is queued and not refused. Port 0 lets the kernel pick a free port,
    // which is then read back for the caller. The status text is kept as a pointer and has to
    // outlive the object.
    explicit StandIn(const char *status) : status_(status) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 4);
        port = bound_port(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    // The join comes first because serve() still uses the listening socket. It ends without help:
    // the wait for a client is limited to ten seconds, and so is the idle time while reading.
    ~StandIn() {
        thread_.join();
        close(fd_);
    }
    // Joining waits until the exchange is over and makes text_ readable without a lock. An empty
    // thread then takes the old one's place, since the destructor joins again and joining a thread
    // twice throws.
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return text_;
    }
    uint16_t port;

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        for (int i = 0; i < 500; ++i) {
            // The request is complete when the blank line has been seen and the announced body is
            // there. With the blank line at 100 and a Content-Length of 10, that is at 114 bytes:
            // 100, the 4 of the line ends, and 10. Without the header a body of 0 is assumed.
            std::size_t end = text_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t at = text_.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", so the number starts right there; stoul
                // stops at the carriage return.
                std::size_t want = at == std::string::npos ? 0 : std::stoul(text_.substr(at + 16));
                if (text_.size() >= end + 4 + want) break;
            }
            pollfd q{c, POLLIN, 0};
            // An idle round costs 20 ms, so 500 of them limit a stalled client to about ten
            // seconds.
            if (poll(&q, 1, 20) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text_.append(buffer, std::size_t(n));
        }
        std::string answer = std::string(status_) + "\r\nContent-Length: 0\r\n\r\n";
        // MSG_NOSIGNAL turns a client that has already gone into an error result; otherwise
        // SIGPIPE would end the whole test process.
        send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
        close(c);
    }
    int fd_;
    const char *status_;
    std::string text_;
    std::thread thread_;
};

}  // namespace

TEST(KivoDiscovery, TypeClassesAndTexts) {
    struct Row {
        uint32_t type;
        int expected;
    } rows[] = {
        {0x40000002, 2}, {0x70000002, 2}, {0x30000002, 1}, {0x10000002, 0},
        {0x20000002, 3}, {0x00000002, 3}, {0x80000001, 3}, {0x10000401, 0},
    };
    for (const Row &r : rows) EXPECT_EQ(VnlKivoInterpretType(r.type), r.expected) << std::hex << r.type;
    char text[64];
    // The address goes in as network order and the port as a plain host-order number.
    EXPECT_STREQ(CreateUrlTarget(text, ip("10.1.2.50"), 8080), "10.1.2.50:8080");
    EXPECT_STREQ(FormatString(text, "%08X", 0x499602D2), "499602D2");
}

TEST(KivoDiscovery, MonitorEntersDatagramsBySegmentAndSlot) {
    Segments s({"10.1.2.3", "10.1.3.3"});
    KivoDiscoveryDatagram d = full(0x40000002, "DEV-A", "alpha");
    // The low byte of Type tells the form: 2 for a full datagram of 212 bytes, 1 for a short one
    // of 12 bytes with only the three leading numbers.
    enter(s.ws, "10.1.2.7", &d, 212);
    EXPECT_EQ(s.entry(0, 7).State, 1);
    EXPECT_EQ(bits(s.ws->AnswerMaps), 256) << "a full announcement asks every device for an answer";
    EXPECT_EQ(bits(s.ws->AnswerMaps + 32), 0) << "the other segment owes nothing";
    // Cleared so that the later count of 0 proves that the short datagram sets no bit.
    std::memset(s.ws->AnswerMaps, 0, 32);

    // A short one refreshes the numbers and keeps the texts.
    KivoDiscoveryDatagram shortOne = full(0x40000001, "", "", 0x11111111, 600);
    // A fixed clock makes the entry's Broadcast stamp predictable; the real clock is back before
    // the checks.
    OSSetManualClock(5000);
    enter(s.ws, "10.1.2.7", &shortOne, 12);
    OSUseRealClock();
    EXPECT_EQ(s.datagram(0, 7).Type, 0x40000001u);
    EXPECT_EQ(s.datagram(0, 7).Update, 0x11111111u);
    EXPECT_EQ(s.datagram(0, 7).Interval, 600u);
    EXPECT_STREQ(s.datagram(0, 7).Id, "DEV-A");
    EXPECT_STREQ(s.datagram(0, 7).Name, "alpha");
    EXPECT_EQ(s.entry(0, 7).Broadcast, 5000u);
    EXPECT_EQ(s.entry(0, 7).State, 1);
    EXPECT_EQ(bits(s.ws->AnswerMaps), 0);

    // An answer sets no bit; the second segment takes its own senders.
    KivoDiscoveryDatagram answer = full(0x80000002 | 0x10000000, "DEV-B", "beta");
    enter(s.ws, "10.1.3.8", &answer, 212);
    EXPECT_STREQ(s.datagram(1, 8).Id, "DEV-B");
    EXPECT_EQ(bits(s.ws->AnswerMaps + 32), 0);
    // The sender shares its last octet with slot 8 of the first segment, which must stay empty.
    EXPECT_EQ(s.datagram(0, 8).Type, 0u);
}

TEST(KivoDiscovery, ManagementServersFromDatagramsByGroupAndMasterBits) {
    Segments s({"10.1.2.3"});
    s.ws->DiscoveryGroup[0] = 3;
    auto with_server = [](uint32_t type, const char *name) {
        KivoDiscoveryDatagram d = full(type, "DEV", "dev");
        std::strncpy(d.ServerName, name, sizeof d.ServerName);
        uint32_t a = ip("10.1.2.50");
        std::memcpy(d.ServerAddress, &a, 4);
        d.ServerPort = 0xABCD0000u | 8080;  // only the low 16 bits count
        return d;
    };
    // Reads the list head anew at each call, because the record appears only in the course of the
    // case.
    auto first = [&] { return static_cast<EventNotification *>(s.ws->ManagementServers[0]); };
    // The group stands above the low byte of Type: 0x0402 is group 4, 0x0302 is group 3, the one
    // this segment belongs to. Only a sender of the same group with a master bit brings its server
    // into the list.
    KivoDiscoveryDatagram other = with_server(0x10000402, "ms-other");  // group 4
    enter(s.ws, "10.1.2.10", &other, 212);
    EXPECT_STREQ(s.datagram(0, 10).Id, "DEV") << "entered all the same";
    EXPECT_EQ(first(), nullptr);
    KivoDiscoveryDatagram noBits = with_server(0x00000302, "ms-none");
    enter(s.ws, "10.1.2.11", &noBits, 212);
    EXPECT_EQ(first(), nullptr);
    KivoDiscoveryDatagram may = with_server(0x10000302, "ms1");
    enter(s.ws, "10.1.2.12", &may, 212);
    ASSERT_NE(first(), nullptr);
    EXPECT_STREQ(first()->HostName, "ms1");
    EXPECT_EQ(first()->IpPort, 8080);
    EXPECT_EQ(std::memcmp(first()->IpAddress, &may.ServerAddress, 4), 0);
    EXPECT_STREQ(first()->Registration, "server=pending");
    EXPECT_STREQ(first()->Url, "/ActiveDiscovery");
    EXPECT_EQ(first()->Flags & KIVO_SERVER_LISTED, 1u);
    // The same server again keeps one record; a 64-character name is used within its field.
    enter(s.ws, "10.1.2.13", &may, 212);
    EXPECT_EQ(first()->Next, nullptr);
    // Another name and another port make this a second server at the same address. The name fills
    // its field to the last byte with no terminator, so the reader has to stop at 64 by itself.
    KivoDiscoveryDatagram longName = with_server(0x10000302, "");
    std::memset(longName.ServerName, 'n', 64);
    longName.ServerPort = 81;
    enter(s.ws, "10.1.2.14", &longName, 212);
    ASSERT_NE(first()->Next, nullptr);
    EXPECT_EQ(std::string(first()->Next->HostName, 64), std::string(64, 'n'));
}

TEST(KivoDiscovery, BadDatagramsKeepTheEntryWordsAndTheNextIsEntered) {
    Segments s({"10.1.2.3"});
    KivoDeviceEntry &e = s.entry(0, 7);
    struct Case {
        int length;
        bool entered;
    } cases[] = {{1, true}, {11, true}, {213, true}, {221, true}, {222, false}, {256, false}};
    for (const Case &c : cases) {
        std::memset(&e, 0, sizeof e);
        // Threshold and Check hold marker values that must survive: a datagram of up to 221 bytes
        // is entered although it is longer than the 212-byte form, and its surplus may not spill
        // into these words. From 222 bytes on the entry is left untouched.
        e.Threshold = 5;
        e.Check = 77;
        std::vector<uint8_t> junk(std::size_t(c.length), 0xFF);
        enter(s.ws, "10.1.2.7", junk.data(), c.length);
        EXPECT_EQ(e.Threshold, 5) << c.length;
        EXPECT_EQ(e.Check, 77u) << c.length;
        EXPECT_EQ(e.State, c.entered ? 1 : 0) << c.length;
        // The pass reads the all-ones texts within their fields.
        s.pass(KIVO_DISCOVERY_SHORT);
    }
    // An empty datagram and one with an interval of 0 are the remaining odd inputs; the short one
    // after them has to be entered as usual.
    enter(s.ws, "10.1.2.7", "", 0);
    KivoDiscoveryDatagram zero = full(0x40000002, "Z", "z", 1, 0);
    enter(s.ws, "10.1.2.7", &zero, 212);
    s.pass(KIVO_DISCOVERY_SHORT);
    KivoDiscoveryDatagram next = full(0x40000001, "", "", 42, 900);
    enter(s.ws, "10.1.2.7", &next, 12);
    EXPECT_EQ(s.datagram(0, 7).Update, 42u);
    EXPECT_EQ(e.State, 1);
}

TEST(KivoDiscovery, OutsideSendersGoToTheRecordFileWhenFullDiscoveryIsOn) {
    Segments s({"10.1.2.3"});
    KivoDiscoveryDatagram d = full(0x40000002, "OUT-1", "outside");
    enter(s.ws, "10.9.9.9", &d, 212);
    EXPECT_FALSE(fs::exists(s.file("discover.dat")));
    s.ws->Flags |= 0x800;
    ManualClock clock(2000000);
    // The same sender twice gives one record of 226 bytes and not two: the second datagram goes
    // over the first.
    enter(s.ws, "10.9.9.9", &d, 212);
    enter(s.ws, "10.9.9.9", &d, 212);
    std::string bytes = read_file(s.file("discover.dat"));
    ASSERT_EQ(bytes.size(), 226u);
    // A record starts with the sender's address in network order, followed by 212 bytes of
    // datagram from offset 4, the time of entry at 216 and a final byte at 225.
    EXPECT_EQ(std::memcmp(bytes.data(), "\x0a\x09\x09\x09", 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 4, &d, 212), 0);
    uint32_t when;
    std::memcpy(&when, bytes.data() + 216, 4);
    EXPECT_EQ(when, 2000000u);
    EXPECT_EQ(bytes[225], 1);
    KivoDiscoveryDatagram shortOne = full(0x40000001, "", "", 7, 900);
    enter(s.ws, "10.9.9.9", &shortOne, 12);
    // A second sender gets a record of its own; a long datagram is cut to 212 bytes.
    std::vector<uint8_t> big(300, 0x41);
    enter(s.ws, "10.9.9.10", big.data(), 256);
    bytes = read_file(s.file("discover.dat"));
    ASSERT_EQ(bytes.size(), 452u);
    // The short datagram replaced just the first 12 datagram bytes. Update, at 4 + 4, is now 7,
    // while Name, at 4 + 12 + 64 = 80, still holds the old text.
    EXPECT_EQ(std::string(bytes.data() + 80, 7), "outside");
    EXPECT_EQ(bytes[4 + 4], 7);
    EXPECT_EQ(std::string(bytes.data() + 226 + 4, 212), std::string(212, 'A'));
    EXPECT_EQ(bytes[226 + 225], 1);
}

TEST(KivoDiscovery, AgeingTurnsDevicesOfflineThenEmptiesTheirSlot) {
    Segments s({"10.1.2.3"});
    ManualClock clock(1000000);
    KivoDiscoveryDatagram d = full(0x40000002, "DEV-A", "alpha", 1, 60);
    enter(s.ws, "10.1.2.7", &d, 212);
    KivoDiscoveryDatagram noInterval = full(0x40000002, "DEV-Z", "zero", 1, 0);
    enter(s.ws, "10.1.2.8", &noInterval, 212);
    // The limits are multiples of the sender's interval. With 60 s the device turns to state 3 at
    // 5 * 60 = 300 and its slot is empty at 11 * 60 = 660; with the fallback of 900 s the same
    // happens at 4500 and 9900. The steps must stay in time order, as each pass builds on the
    // state the one before it left.
    struct Step {
        uint32_t at;
        int state7;
        bool slot7;
        int state8;
    } steps[] = {
        {299, 1, true, 1}, {300, 3, true, 1}, {600, 3, true, 1}, {660, 0, false, 1},
        {4500, 0, false, 3}, {9900, 0, false, 0},
    };
    for (const Step &step : steps) {
        OSSetManualClock(1000000 + step.at);
        s.pass(KIVO_DISCOVERY_SHORT);
        EXPECT_EQ(s.entry(0, 7).State, step.state7) << step.at;
        EXPECT_EQ(s.datagram(0, 7).Type != 0, step.slot7) << step.at;
        EXPECT_EQ(s.entry(0, 7).Threshold, 5) << step.at;
        EXPECT_EQ(s.entry(0, 8).State, step.state8) << step.at;
        if (step.slot7) {
            // While the slot is in use, Check carries the time of the latest pass.
            EXPECT_EQ(s.entry(0, 7).Check, 1000000 + step.at);
        }
    }
    EXPECT_EQ(s.datagram(0, 8).Type, 0u) << "an interval of 0 ages by the segment's 900 s";
}

TEST(KivoDiscovery, VerificationAsksForFullPassesWhileIdIsEmpty) {
    Segments s({"10.1.2.3"});
    ManualClock clock(1000000);
    KivoDiscoveryDatagram shortOne = full(0x40000001, "", "", 1, 900);
    enter(s.ws, "10.1.2.7", &shortOne, 12);
    uint32_t smallest = 0;
    for (int pass = 1; pass <= 5; ++pass) {
        s.pass(KIVO_DISCOVERY_SHORT, 0, nullptr, nullptr, &smallest);
        // As long as Id is empty, its first byte is 0 and the second one counts the passes, up to
        // four: 1, 2, 3, 4, 4.
        EXPECT_EQ(s.datagram(0, 7).Id[1], std::min(pass, 4)) << pass;
    }
    EXPECT_EQ(smallest, 900u);
}

TEST(KivoDiscovery, MasterIsTheLowestCapableSlot) {
    NEED_SEGMENTS();
    struct Case {
        const char *own;
        uint32_t flags;       // DiscoveryMaster off when 0x400
        uint32_t sentBits;
        uint32_t masterSlot;
    } cases[] = {
        {"10.1.2.3", 0, 0x30000000, 3 | 0x20000000},
        {"10.1.2.9", 0, 0x10000000, 0},
        {"10.1.2.3", 0x400, 0x40000000, 0},
    };
    for (const Case &c : cases) {
        Segments s({c.own});
        s.ws->Flags = (s.ws->Flags & ~0x400u) | c.flags;
        // The instance that becomes master may start a notifier, which needs 0 here in place of
        // the constructor's 1.
        s.ws->NotifierThread = 0;
        EventNotification *none = nullptr;
        (void)none;
        open_monitor(s.ws);
        ManualClock clock(1000000);
        // Filling both slots beforehand, the instance's own among them, lets the first pass
        // already choose the master.
        for (int slot : {3, 9}) {
            KivoDiscoveryDatagram d = full(0x10000002, "DEV", "dev", 1, 900);
            std::string from = "10.1.2." + std::to_string(slot);
            enter(s.ws, from.c_str(), &d, 212);
        }
        // The full datagrams just entered set every answer bit; left there, they would turn the
        // announcement into an answer with 0x80000000 in its Type.
        std::memset(s.ws->AnswerMaps, 0, 32);
        s.pass(KIVO_DISCOVERY_FULL);
        EXPECT_EQ(s.ws->MasterSlot[0], c.masterSlot) << c.own;
        std::vector<Received> got = drain(s.ws);
        ASSERT_EQ(got.size(), 1u) << c.own;
        EXPECT_EQ(got[0].from, ip(c.own));
        EXPECT_EQ(got[0].bytes.size(), 212u);
        EXPECT_EQ(got[0].datagram()->Type, 2 | c.sentBits) << c.own;
        EXPECT_EQ(got[0].datagram()->Update, 1234u);
        EXPECT_EQ(got[0].datagram()->Interval, 900u);
        EXPECT_STREQ(got[0].datagram()->Id, "host1");
        EXPECT_STREQ(got[0].datagram()->Name, "host1");
        ASSERT_TRUE(eventually([&] { return s.ws->NotifierThread == 0; }));
    }
}

TEST(KivoDiscovery, AnswerBitTurnsAShortPassIntoAFullAnswer) {
    NEED_SEGMENTS();
    Segments s({"10.1.3.3", "10.1.2.3"});
    open_monitor(s.ws);
    s.ws->DiscoveryGroup[1] = 5;
    ManualClock clock(1000000);
    uint8_t *map = s.ws->AnswerMaps + 32;
    map[0] = 0x08 | 0x01;  // slots 3 and 0
    // The start values differ from the expected 3 and 14, so those can only come from the pass.
    uint32_t ticks = 120, send = 0;
    s.pass(KIVO_DISCOVERY_SHORT, 1, &ticks, &send);
    // Only the instance's own bit, slot 3, is used up; the bit of slot 0 stays.
    EXPECT_EQ(map[0], 0x01);
    EXPECT_EQ(ticks, 3u);
    EXPECT_EQ(send, 14u);
    std::vector<Received> got = drain(s.ws);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, ip("10.1.2.3"));
    EXPECT_EQ(got[0].bytes.size(), 212u);
    // Answer and full form (0x80000002), not a master candidate (0x40000000), and group 5 shifted
    // above the low byte (0x500).
    EXPECT_EQ(got[0].datagram()->Type, 0x80000002u | 0x40000000u | 0x500u);
    // The sending instance's own slot holds what it sent.
    EXPECT_EQ(s.datagram(1, 3).Type, got[0].datagram()->Type);
    EXPECT_EQ(s.entry(1, 3).State, 1);
    // Without an answer bit a short pass stays short.
    s.pass(KIVO_DISCOVERY_SHORT, 0, nullptr, nullptr);
    got = drain(s.ws);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), 12u);
    EXPECT_EQ(got[0].from, ip("10.1.3.3"));
}

TEST(KivoDiscovery, BroadcasterSendsAtPassesOneSixteenAndThirtyOne) {
    NEED_SEGMENTS();
    Segments s({"10.1.2.3", "10.1.3.3"});
    open_monitor(s.ws);
    ManualClock clock(1000000);
    KivoBroadcasterState state{};
    std::vector<std::pair<int, std::size_t>> sent;  // pass, size (first segment)
    // One tick stands for one second and a pass falls on every 60th, so 45 minutes make 45 passes.
    // Pass 16 is tick 900 and pass 31 is tick 1800; pass 46 would be tick 2700, just past the end.
    for (int tick = 0; tick < 60 * 45; ++tick) {
        ASSERT_TRUE(KIVOBroadcasterTick(s.ws, &state));
        // Draining once per pass keeps the real waiting short. A datagram sent at a tick in
        // between would still be seen, counted to the next pass. The sender filter is needed
        // because the second segment's broadcasts reach the same socket.
        if (tick % 60 == 0) {
            for (const Received &r : drain(s.ws, 50))
                if (r.from == ip("10.1.2.3")) sent.push_back({tick / 60 + 1, r.bytes.size()});
        }
        OSAdvanceClock(1000);
    }
    std::vector<std::pair<int, std::size_t>> expected = {{1, 212}, {16, 12}, {31, 12}};
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(state.Ticks[1], 60u * 45);
    // Off the primary port the broadcaster is not active.
    s.ws->Port = 49400;
    EXPECT_FALSE(KIVOBroadcasterTick(s.ws, &state));
}

TEST(KivoDiscovery, ServerFieldsOnlyFromAListedFirstRecord) {
    NEED_SEGMENTS();
    Segments s({"10.1.2.3"});
    open_monitor(s.ws);
    ASSERT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms1", ip("10.1.2.50"), 8080, 1), 1);
    ASSERT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms1", ip("10.1.2.50"), 8080, 1), 0);
    ASSERT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms2", ip("10.1.2.51"), 8081, 1), 1);
    s.pass(KIVO_DISCOVERY_FULL);
    std::vector<Received> got = drain(s.ws);
    // A full pass sends one datagram for each of the two listed servers, in list order.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got[0].datagram()->ServerName, "ms1");
    EXPECT_EQ(std::memcmp(got[0].datagram()->ServerAddress, "\x0a\x01\x02\x32", 4), 0);
    EXPECT_EQ(got[0].datagram()->ServerPort, 8080u);
    EXPECT_STREQ(got[1].datagram()->ServerName, "ms2");
    auto *first = static_cast<EventNotification *>(s.ws->ManagementServers[0]);
    // With the first record no longer listed, the pass sends a single datagram without server
    // fields, although ms2 further down is still listed.
    first->Flags = 0;
    s.pass(KIVO_DISCOVERY_FULL);
    got = drain(s.ws);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].datagram()->ServerName[0], '\0');
    EXPECT_EQ(got[0].datagram()->ServerPort, 0u);
}

TEST(KivoDiscovery, ManagementServerStates) {
    Segments s({"10.1.2.3"});
    // A reference to the list head itself, so it shows the record as soon as the first add has
    // stored it.
    auto *&first = reinterpret_cast<EventNotification *&>(s.ws->ManagementServers[0]);
    EXPECT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms1", 0, 8080, 0), 1);
    // Known by name only: a later add with an address matches it.
    EXPECT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms1", ip("10.1.2.50"), 8080, 1), 0);
    EXPECT_EQ(first->Next, nullptr);
    EXPECT_EQ(std::memcmp(first->IpAddress, "\x0a\x01\x02\x32", 4), 0);
    EXPECT_EQ(VnlKivoUnRegisterManagementServer(s.ws, 0, "ms1", 0, 8080), 1);
    EXPECT_STREQ(first->Registration, "server=unregistered");
    EXPECT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms1", 0, 8080, 0), 0);
    EXPECT_STREQ(first->Registration, "server=unregistered") << "only an update brings it back";
    VnlKivoAddManagementServer(s.ws, 0, "ms1", 0, 8080, 1);
    EXPECT_STREQ(first->Registration, "server=pending");
    // The state is changed with section 2 held, which the caller takes and releases.
    OSCriticalSection(2, "test", __LINE__);
    VnlKivoSetServerState(s.ws, first, "approved");
    OSEndCriticalSection(2, "test", __LINE__);
    // A server in the approved state cannot be unregistered: the call returns 0 and leaves the
    // text alone, whereas the pending one above went to unregistered.
    EXPECT_EQ(VnlKivoUnRegisterManagementServer(s.ws, 0, "ms1", 0, 8080), 0);
    EXPECT_STREQ(first->Registration, "server=approved");
    OSCriticalSection(2, "test", __LINE__);
    VnlKivoSetServerState(s.ws, first, "disabled");
    OSEndCriticalSection(2, "test", __LINE__);
    // A disabled server returns to pending even on an add without update, unlike an unregistered
    // one.
    VnlKivoAddManagementServer(s.ws, 0, "ms1", 0, 8080, 0);
    EXPECT_STREQ(first->Registration, "server=pending");
    EXPECT_EQ(VnlKivoAddManagementServer(s.ws, 5, "ms1", 0, 8080, 0), 0) << "no such adapter";
}

TEST(KivoDiscovery, NotifyBodyOfASegment) {
    Segments s({"10.1.2.3"});
    // The slots are filled by hand here, past the monitor, so State has to be set along with each
    // datagram.
    KivoDiscoveryDatagram own = full(0x30000002, "host1", "host1", 0x4D2, 900);
    std::memcpy(s.entry(0, 3).Datagram, &own, 212);
    s.entry(0, 3).State = 1;
    KivoDiscoveryDatagram a = full(0x10000002, "DEV-A", "alpha");
    std::memcpy(s.entry(0, 7).Datagram, &a, 212);
    s.entry(0, 7).State = 1;
    KivoDiscoveryDatagram b = full(0x40000001, "", "", 5, 900);
    // Only the 12 bytes of a short datagram are copied. The texts stay empty, and the body then
    // shows "0=" without a value and leaves out field 5.
    std::memcpy(s.entry(0, 200).Datagram, &b, 12);
    s.entry(0, 200).State = 3;
    char body[KIVO_NOTIFY_BUFFER_SIZE];
    std::size_t n = VnlKivoBuildNotifyBody(s.ws, 0, 900, body, sizeof body);
    EXPECT_EQ(std::string(body, n),
              "0=host1&1=000004D2&2=1&3=10.1.2.3&4=1&5=host1&6=15&0=DEV-A&1=499602D2&2=1&3=10.1.2.7&5=alpha"
              "&0=&1=00000005&2=3&3=10.1.2.200\r\n");
    // Every slot with the longest texts still fits the buffer.
    KivoDiscoveryDatagram longest = full(0x30000002, "", "");
    // Id runs straight into Name without a terminator, so a reader that went past its field would
    // produce the run of 65 that the last check looks for.
    std::memset(longest.Id, 'i', 64);
    std::memset(longest.Name, 'n', 64);
    for (int slot = 0; slot < 256; ++slot) {
        std::memcpy(s.entry(0, slot).Datagram, &longest, 212);
        s.entry(0, slot).State = 0xFF;
    }
    n = VnlKivoBuildNotifyBody(s.ws, 0, 60, body, sizeof body);
    EXPECT_LT(n, sizeof body);
    std::string text(body, n);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_NE(text.find("3=10.1.2.255&4=1&5=" + std::string(64, 'n') + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(65, 'i')), std::string::npos);
}

TEST(KivoDiscovery, NotifierPostsTheSegmentToItsServers) {
    NEED_SEGMENTS();
    Segments s({"10.1.2.3"});
    s.ws->Flags &= ~0x400u;  // DiscoveryMaster on
    s.ws->NotifierThread = 0;
    KivoDiscoveryDatagram a = full(0x10000002, "DEV-A", "alpha", 0x499602D2, 900);
    enter(s.ws, "10.1.2.7", &a, 212);
    // Without this the entered announcement would make the first pass an answer.
    std::memset(s.ws->AnswerMaps, 0, 32);
    open_monitor(s.ws);
    // The first pass fills the own slot; the own slot is the master from then on.
    s.pass(KIVO_DISCOVERY_FULL);
    ASSERT_TRUE(eventually([&] { return s.ws->NotifierThread == 0; }));
    EXPECT_EQ(s.ws->MasterSlot[0], 0u);
    StandIn standIn("HTTP/1.0 200 OK");
    ASSERT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms1", htonl(INADDR_LOOPBACK), standIn.port, 1), 1);
    VnlKivoBroadcastAndNotifyServer(s.ws, nullptr, nullptr, nullptr, nullptr, KIVO_DISCOVERY_FULL, 0, "test", 0, 0, 1);
    EXPECT_EQ(s.ws->MasterSlot[0], 3u | 0x20000000u);
    std::string request = standIn.request();
    EXPECT_EQ(request.rfind("POST /ActiveDiscovery HTTP/1.0\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_NE(request.find("Varnel-WBEM-Flags: NoCookie\r\n"), std::string::npos);
    EXPECT_EQ(request.find("Cookie:"), std::string::npos);
    char update[16];
    std::snprintf(update, sizeof update, "%08X", 1234u);
    std::string body = std::string("0=host1&1=") + update + "&2=1&3=10.1.2.3&4=1&5=host1&6=15&0=DEV-A&1=499602D2&2=1&3=10.1.2.7&5=alpha\r\n";
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body);
    // The notifier stores the status only after it has read the answer, so the record is checked
    // once its thread has ended.
    ASSERT_TRUE(eventually([&] { return s.ws->NotifierThread == 0; }));
    auto *server = static_cast<EventNotification *>(s.ws->ManagementServers[0]);
    EXPECT_EQ(server->Status, 200u);
    EXPECT_STREQ(server->Registration, "server=pending");
    std::vector<Received> got = drain(s.ws);
    // The socket has been open since before the first pass and holds that pass's datagram too; the
    // last one is from the pass that knew of the server.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().datagram()->Type, 0x30000002u);
    EXPECT_STREQ(got.back().datagram()->ServerName, "ms1");
}

TEST(KivoDiscovery, UnansweredPendingServerDisabledOnlyWithAutoDisable) {
    NEED_SEGMENTS();
    for (bool autoDisable : {true, false}) {
        Segments s({"10.1.2.3"});
        s.ws->Flags &= ~0x400u;
        s.ws->Flags = autoDisable ? (s.ws->Flags | 0x4000u) : (s.ws->Flags & ~0x4000u);
        open_monitor(s.ws);
        // NotifierThread is still 1 here, so this pass fills the slot without starting a notifier.
        s.pass(KIVO_DISCOVERY_FULL);  // own slot filled: master from the next pass
        int free = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(free, reinterpret_cast<sockaddr *>(&a), sizeof a);
        uint16_t port = bound_port(free);  // bound, never listening: refused
        VnlKivoAddManagementServer(s.ws, 0, "ms1", htonl(INADDR_LOOPBACK), port, 1);
        s.ws->NotifierThread = 0;
        VnlKivoBroadcastAndNotifyServer(s.ws, nullptr, nullptr, nullptr, nullptr, KIVO_DISCOVERY_FULL, 0, "test", 0, 0, 1);
        ASSERT_TRUE(eventually([&] { return s.ws->NotifierThread == 0; }));
        auto *server = static_cast<EventNotification *>(s.ws->ManagementServers[0]);
        EXPECT_STREQ(server->Registration, autoDisable ? "server=disabled" : "server=pending");
        EXPECT_EQ(server->Status, 0u);
        // Held until the notifier has ended, so that nobody else can take the port and answer on
        // it.
        close(free);
    }
}

TEST(KivoDiscovery, ManagementServerModifiedByAddressAndPort) {
    Segments s({"10.1.2.3", "10.1.3.3"});
    auto *&first = reinterpret_cast<EventNotification *&>(s.ws->ManagementServers[0]);
    ASSERT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms1", ip("10.1.2.50"), 8080, 1), 1);
    ASSERT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms2", ip("10.1.2.51"), 8080, 1), 1);
    ModifyManagementServer(s.ws, 0, ip("10.1.2.51"), 8080, "approved");
    EXPECT_STREQ(first->Registration, "server=pending");
    EXPECT_STREQ(first->Next->Registration, "server=approved");
    // Out of range, another port, an unknown address: nothing changes.
    ModifyManagementServer(s.ws, 2, ip("10.1.2.50"), 8080, "approved");
    ModifyManagementServer(s.ws, 0, ip("10.1.2.50"), 8081, "approved");
    ModifyManagementServer(s.ws, 0, ip("10.1.2.99"), 8080, "approved");
    EXPECT_STREQ(first->Registration, "server=pending");
    // The state text is cut to 30 characters after the "server=" prefix, here from 40.
    ModifyManagementServer(s.ws, 0, ip("10.1.2.50"), 8080, std::string(40, 'w').c_str());
    EXPECT_EQ(std::string(first->Registration), "server=" + std::string(30, 'w'));
}

TEST(KivoDiscovery, PostedServerStatesNeedAnAdministrator) {
    Segments s({"10.1.2.3"});
    auto *&first = reinterpret_cast<EventNotification *&>(s.ws->ManagementServers[0]);
    ASSERT_EQ(VnlKivoAddManagementServer(s.ws, 0, "ms1", ip("10.1.2.50"), 8080, 1), 1);
    SocketRequest r(s.ws);
    r.block.PathInfo = const_cast<char *>("/vnlopts.htm");
    char field[80];
    std::snprintf(field, sizeof field, "Server:0:%d:8080=approved&ReleaseFreeMemoryMinutes=9", int(ip("10.1.2.50")));
    // Starts out non-empty, so that the empty page afterwards shows that the call cleared it.
    char page[260] = "x";
    EXPECT_EQ(SetObjectWorkingSet(&r.block, field, page), 1u);
    EXPECT_STREQ(page, "");
    EXPECT_STREQ(first->Registration, "server=pending");
    EXPECT_FALSE(std::filesystem::exists(s.file("homepage/vnlkivd.ini"))) << "no option changed";
    // Anyone may ask for the login; the flag is set and the result refuses.
    EXPECT_EQ(SetObjectWorkingSet(&r.block, "Login=yes", page), 1015u);
    EXPECT_EQ(s.ws->Flags & 0x10, 0u);
    EXPECT_EQ(SetObjectWorkingSet(&r.block, "LoginRequired=yes", page), 1015u);
    EXPECT_NE(s.ws->Flags & 0x10, 0u);
    EXPECT_NE(std::string(page).find("/vnllogin.htm"), std::string::npos) << page;
    EXPECT_EQ(SetObjectWorkingSet(&r.block, "LoginRequired=no", page), 1u);
    EXPECT_NE(s.ws->Flags & 0x10, 0u) << "only an administrator turns it off";
}
