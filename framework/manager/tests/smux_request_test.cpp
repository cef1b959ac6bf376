// The manager's request path against its registry files: a value rewritten
// between two requests is answered new however it was rewritten (in place
// with the same size and the times put back, replaced, removed, its directory
// or one above replaced, a mount over it), with inotify and with the status
// checks alone; and in the steady state a request allocates nothing.
#include "framework/manager/manager.h"
#include "framework/manager/registry_watch.h"
#include "framework/manager/smux_manager.h"
#include "framework/registry.h"
#include "platform/smux/smux_ber.h"
#include "tests/support/test_root.h"
#include "vnl/vnl_path.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// Every operator new of the program, counted.
namespace {
// Only grows, as releases are not subtracted; a measurement is the difference between two
// readings.
std::size_t g_news = 0;
[[gnu::noinline]] void *counted(std::size_t n) {
    ++g_news;
    // malloc(0) may return null, which operator new would take for a failure, so a size of zero
    // asks for one byte.
    return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void release(void *p) { std::free(p); }
}  // namespace
void *operator new(std::size_t n) {
    if (void *p = counted(n)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) {
    if (void *p = counted(n)) return p;
    throw std::bad_alloc();
}
// The nothrow forms hand a null from malloc to the caller instead of throwing.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return counted(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return counted(n); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
// The sized forms must be replaced too: the memory came from malloc, so each delete has to end in
// free.
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }

namespace {

const std::string kRegistry = "/var/spool/varnel/foundation/registry";

// One registry object as an agent keeps it: a SIGNED count and a 16-byte name.
struct agent_object {
    // Owned by this struct. The two pointers below point into its data and are valid only as long
    // as it is.
    registry_object *obj = nullptr;
    std::int32_t *count = nullptr;
    char *name = nullptr;
    std::string path;   // as the agent names it (under the root when written)

    // The data area has 4 + 16 = 20 bytes: the count at offset 0 and the name at offset 4, one
    // item for each. If the object cannot be created, all three pointers stay null, so a test
    // checks obj before it writes. The count's item name can be changed so that the same layout
    // also serves as a table row.
    explicit agent_object(const std::string &p, const char *count_item = "vnlReqCount") : path(p) {
        obj = create_obj(nullptr, 1, p.c_str(), 1, 4 + 16, 2);
        if (!obj) return;
        count = reinterpret_cast<std::int32_t *>(obj->data);
        name = reinterpret_cast<char *>(obj->data + 4);
        item_init(0, &obj->items[0], count_item, 4, REG_SIGNED, 2, REG_ENABLED, count, nullptr);
        item_init(1, &obj->items[1], "vnlReqName", 16, REG_STRING, 2, REG_ENABLED, name, nullptr);
    }
    // Frees the memory only; the file stays on disk until a test unlinks it.
    ~agent_object() { std::free(obj); }
    // A copy would free the same object twice.
    agent_object(const agent_object &) = delete;
    agent_object &operator=(const agent_object &) = delete;

    // The path under the test root, for system calls and the reader; create_obj gets the agent's
    // own path instead.
    std::string file() const { return vnl_path(path); }
    // The new values, written in place as the agent does.
    void write(std::int32_t c, const char *n) {
        *count = c;
        // Clears what a longer earlier name left behind its new end; at most 15 characters and the
        // NUL are then written.
        std::memset(name, 0, 16);
        std::snprintf(name, 16, "%s", n);
        ASSERT_EQ(log_data(obj), 0) << path;
    }
};

struct timespec_pair {
    timespec t[2];
};

// Access time first, then modification time, the order utimensat expects, so the pair can be
// passed back unchanged.
timespec_pair times_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {{st.st_atim, st.st_mtim}};
}

// Access and modification times back to what they were: a change within
// the file system's clock tick looks like this.
void put_back(const std::string &path, const timespec_pair &t) {
    // The status change time cannot be put back this way: the call itself moves it to the present.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t.t, 0), 0) << path;
}

// The count the manager's reader sees in the file, or -1000 when it has no object.
std::int32_t seen_count(const std::string &file) {
    // The object is read and not freed here. A file without a vnlReqCount item gives -1001, apart
    // from the -1000 for no object; the tests write only counts of zero or more, so neither can be
    // mistaken for a value.
    registry_object *obj = registry_watch_read(file.c_str());
    if (!obj) return -1000;
    int i = find_item(obj, "vnlReqCount");
    if (i < 0) return -1001;
    std::int32_t v;
    // Copied byte by byte, so the value needs no particular alignment.
    std::memcpy(&v, registry_item_value(&obj->items[i]), 4);
    return v;
}

// ---- the reader with inotify and with status checks alone ----

class Freshness : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the mode: true reads with inotify, false with status checks alone. The
    // reset also comes before each test's first read, so that nothing kept from the test before
    // can answer it.
    void SetUp() override {
        vnl_test::root();
        registry_watch_reset(GetParam());
        // A directory of each test's own (names stay short: paths have 99 characters at most).
        static int tests = 0;
        // The first test of a process gets "w1" or "s1" by mode, the next one the number 2. The
        // numbers start again in a new process, so leftovers under the same name are removed.
        base_ = kRegistry + "/" + (GetParam() ? "w" : "s") + std::to_string(++tests);
        fs::remove_all(vnl_path(base_));
    }
    // Back to inotify, whichever mode this test ran in, for the tests that follow in the process.
    void TearDown() override { registry_watch_reset(true); }
    // The agent's path of a file in a directory of this test.
    std::string path(const std::string &sub) const { return base_ + "/" + sub; }
    std::string base_;
};

TEST_P(Freshness, RewrittenInPlaceWithTheSameSizeAndTimes) {
    agent_object a(path("grp/obj"));
    ASSERT_TRUE(a.obj);
    a.write(1, "first");
    ASSERT_EQ(seen_count(a.file()), 1);
    for (int round = 2; round < 200; ++round) {
        // Same size, same times: nothing but the bytes tells the change.
        timespec_pair t = times_of(a.file());
        // The record has a fixed layout, so a shorter or longer name does not change the file's
        // size. The count is the round's number, so an answer kept from the round before is off by
        // one and fails at once.
        a.write(round, round % 2 ? "odd" : "even");
        put_back(a.file(), t);
        ASSERT_EQ(seen_count(a.file()), round) << "round " << round;
    }
}

TEST_P(Freshness, RewrittenByATruncatingWriter) {
    agent_object a(path("grp/obj"));
    ASSERT_TRUE(a.obj);
    a.write(1, "first");
    ASSERT_EQ(seen_count(a.file()), 1);
    *a.count = 2;
    // Unlike write(), this goes through log_data_stream; the name keeps "first" and only the count
    // differs.
    ASSERT_EQ(log_data_stream(a.obj), 0);
    EXPECT_EQ(seen_count(a.file()), 2);
}

TEST_P(Freshness, ReplacedRemovedAndCreatedAgain) {
    // Two objects with the same items but different files, so that b's file can take the place of
    // a's.
    agent_object a(path("grp/obj")), b(path("grp/obj.new"));
    ASSERT_TRUE(a.obj && b.obj);
    a.write(1, "first");
    ASSERT_EQ(seen_count(a.file()), 1);
    std::string dir = vnl_path(path("grp"));
    // A new file renamed over the old one; the directory's times put back.
    timespec_pair td = times_of(dir);
    // Creating obj.new already changes the directory's modification time, so the times were taken
    // before this write and not just before the rename.
    b.write(2, "second");
    ASSERT_EQ(std::rename(b.file().c_str(), a.file().c_str()), 0);
    put_back(dir, td);
    EXPECT_EQ(seen_count(a.file()), 2);
    // Removed: no object; written again: the new value.
    ASSERT_EQ(unlink(a.file().c_str()), 0);
    EXPECT_EQ(seen_count(a.file()), -1000);
    // The object in memory outlives its file, and writing it makes the file again under the same
    // name.
    a.write(3, "third");
    EXPECT_EQ(seen_count(a.file()), 3);
}

// Three versions of the file exist at the end of the replacements: 1 in up.old/grp.old, 2 in
// up.old/grp and 3 in up/grp. Putting up.old back therefore shows 2, and putting grp.old back
// shows 1. The path asked for is the same throughout; only the directories behind it change.
TEST_P(Freshness, DirectoryOrOneAboveItReplaced) {
    agent_object a(path("up/grp/obj"));
    ASSERT_TRUE(a.obj);
    a.write(1, "first");
    ASSERT_EQ(seen_count(a.file()), 1);
    std::string grp = vnl_path(path("up/grp")), up = vnl_path(path("up"));
    // The file's own directory replaced by another of the same name.
    fs::rename(grp, grp + ".old");
    fs::create_directories(grp);
    a.write(2, "second");
    EXPECT_EQ(seen_count(a.file()), 2);
    // A directory further up replaced.
    fs::rename(up, up + ".old");
    fs::create_directories(grp);
    a.write(3, "third");
    EXPECT_EQ(seen_count(a.file()), 3);
    // Both put back, one after the other.
    fs::remove_all(up);
    fs::rename(up + ".old", up);
    EXPECT_EQ(seen_count(a.file()), 2);
    fs::remove_all(grp);
    fs::rename(grp + ".old", grp);
    EXPECT_EQ(seen_count(a.file()), 1);
}

TEST_P(Freshness, OneDescriptorPerFileGoneWithTheFile) {
    agent_object a(path("grp/obj"));
    ASSERT_TRUE(a.obj);
    a.write(1, "first");
    // Repeated reads must reuse the descriptor: a hundred reads still leave one open in the
    // watched mode and none in the other.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(seen_count(a.file()), 1);
    EXPECT_EQ(registry_watch_open_files(), GetParam() ? 1u : 0u);
    ASSERT_EQ(unlink(a.file().c_str()), 0);
    // The read comes before the count is checked, because it is the read that finds the file gone
    // and lets go of its descriptor. An open descriptor would keep the removed file's storage in
    // use.
    EXPECT_EQ(seen_count(a.file()), -1000);
    EXPECT_EQ(registry_watch_open_files(), 0u);
}

TEST_P(Freshness, PastTheDescriptorBudgetFilesAreReadByName) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 300;   // 256 stay free for the rest: 44 registry files kept open
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // SetUp ran under the old limit, so the reader is started again under the lowered one.
    registry_watch_reset(GetParam());
    std::vector<std::unique_ptr<agent_object>> objects;
    for (int i = 0; i < 80; ++i) {
        objects.push_back(std::make_unique<agent_object>(path("grp/obj" + std::to_string(i))));
        ASSERT_TRUE(objects.back()->obj);
    }
    // With 80 files and a budget of 44, at least 36 have to be read without a descriptor kept
    // open. Each file gets a different value in each round, file 5 for example 5, 105 and 205, so
    // an old value or another file's value is noticed.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 80; ++i) {
            objects[i]->write(round * 100 + i, "x");
            ASSERT_EQ(seen_count(objects[i]->file()), round * 100 + i) << "round " << round << ", file " << i;
        }
    // An upper bound rather than an exact count, as the mode with status checks alone keeps none
    // open.
    EXPECT_LE(registry_watch_open_files(), 44u);
    // The reader starts afresh with inotify before the old limit comes back.
    registry_watch_reset(true);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

// The mount hides the directory without changing it, so the file underneath keeps its bytes and
// times while the same path leads elsewhere. Making all mounts private keeps the new one from
// spreading to other namespaces; where the process may not do this, the test is skipped.
TEST_P(Freshness, MountOverTheDirectory) {
    agent_object a(path("grp/obj"));
    ASSERT_TRUE(a.obj);
    a.write(1, "first");
    // A mount namespace of this test's own, so that nothing else sees the mount.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here";
    // The baseline is read again inside the new namespace, so that what the reader keeps was set
    // up there.
    registry_watch_reset(GetParam());
    ASSERT_EQ(seen_count(a.file()), 1);
    std::string dir = vnl_path(path("grp"));
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr), 0);
    // The new file system is empty, so the path has no object until the agent writes one.
    EXPECT_EQ(seen_count(a.file()), -1000);
    a.write(2, "second");   // into the mounted file system
    EXPECT_EQ(seen_count(a.file()), 2);
    // Detached at once, though a file on it may still be open.
    ASSERT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
    // The value 2 went away with the mounted file system; the file with 1 was there underneath all
    // along.
    EXPECT_EQ(seen_count(a.file()), 1);
}

INSTANTIATE_TEST_SUITE_P(Reader, Freshness, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Watched" : "StatusOnly"; });

// ---- whole requests through the manager's SMUX side ----

constexpr const char *kGroup = "1.3.6.1.4.1.48391.10";

// The test plays the SMUX master on a loopback TCP connection while the manager's side runs in the
// same thread. A request is written to master_, smux_process() serves it from the registry files,
// and the answer is read back from master_. The kernel's socket buffers hold the bytes in between,
// so no second thread is needed. The connection is made once for the suite, while the registry
// reader is reset before each test.
class Requests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string &root = vnl_test::root();
        std::string etc = root + "/etc/netmgt/requests";
        fs::create_directories(etc);
        std::ofstream(etc + "/req.defs") << "vnlThresholdMgmt " << kGroup << "\n"
                                         << "vnlReqCount vnlThresholdMgmt.1 INTEGER read-only\n"
                                            "vnlReqName vnlThresholdMgmt.2 DisplayString read-only\n"
                                            "vnlReqTable vnlThresholdMgmt.3\n"
                                            "vnlReqEntry vnlReqTable.1\n"
                                            "vnlReqRow vnlReqEntry.1 INTEGER read-only\n"
                                            "vnlHostOs 1.3.6.1.4.1.48391.11\n";
        std::ofstream(etc + "/registry.mib") << "registry " << kRegistry << "\n"
                                             << "\"req/scalars\" \"vnlReqCount\" SCALAR\n"
                                                "\"req/scalars\" \"vnlReqName\" SCALAR\n"
                                                "table_index 1\n"
                                                "\"req/row\" \"vnlReqRow\" TABLE\n";
        // The objects must be known before the rows are bound to them by name in
        // build_pairs_table().
        ASSERT_EQ(readobjects((etc + "/req.defs").c_str()), 0) << smux_info;
        // Other tests in the process may have left rows here.
        registry_mib_rows.clear();
        // Takes the path as on the target, without the test root, although the file was written
        // under it; readobjects() above gets the full path.
        ASSERT_EQ(parse_registry_mib("/etc/netmgt/requests/registry.mib"), 0);
        for (mib_group *g = manager_groups(); g->name; ++g)
            if (smux_object *ot = text2obj(g->name)) g->subtree = ot->oid;
        ASSERT_EQ(build_pairs_table(), 0);
        smux_init_state = 0;

        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one; getsockname() reads it back for the
        // address given to the manager.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, (sockaddr *)&sa, sizeof sa), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        socklen_t len = sizeof sa;
        getsockname(listener_, (sockaddr *)&sa, &len);
        std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
        // Must be set before smux_init(), which connects to this address.
        setenv("VARNEL_SMUX_ADDR", addr.c_str(), 1);
        ASSERT_GE(smux_init(0), 0);
        master_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(master_, 0);
        smux_oid identity;
        make_obj_id_from_dot("1.3.6.1.4.1.48391.100.1", &identity);
        bool opened = false;
        // The connect may still be under way, in which case the open reports SMUX_E_INPROGRESS and
        // is tried again once the socket can be written. A hundred tries of at most 10 ms give it
        // about a second; any other error ends the setup at once.
        for (int i = 0; i < 100 && !opened; ++i) {
            opened = smux_simple_open(&identity, "requests", "pw", 2) == 0;
            if (!opened) {
                ASSERT_EQ(smux_errno, SMUX_E_INPROGRESS);
                pollfd p{smux_fd(), POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
        ASSERT_TRUE(opened);
        // The session is marked as open by hand, since the open was made here directly.
        smux_session.fd = smux_fd();
        smux_session.open_done = 1;
        // The bytes of the open request would otherwise be the first thing ask() reads and be
        // taken for an answer.
        drain();
    }
    static void TearDownTestSuite() {
        // Closed from the manager's side while the master's socket still exists, then the session
        // is marked as having none.
        smux_close(SMUX_goingDown);
        smux_session.fd = -1;
        close(master_);
        close(listener_);
    }
    void SetUp() override { registry_watch_reset(true); }

    // What the master has, thrown away.
    static void drain() {
        // Does not wait: it ends as soon as nothing more has arrived.
        unsigned char buf[4096];
        while (recv(master_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }

    // A request's bytes as the master sends them.
    static std::vector<unsigned char> pdu(int type, const std::string &oid) {
        // Encodes one name with a null value, as a GET or GETNEXT carries no value of its own. The
        // request id can be the same each time because only one request is under way at once.
        smux_pdu p;
        p.type = type;
        p.request_id = 7;
        smux_oid name;
        EXPECT_EQ(make_obj_id_from_dot(oid.c_str(), &name), 0) << oid;
        smux_value null_value;
        make_varbind(&p.varbinds, &name, &null_value);
        unsigned char buf[SMUX_PDU_MAX];
        std::size_t n = smux_ber_snmp(buf, sizeof buf, type, &p);
        return {buf, buf + n};
    }

    struct answer {
        // Stays -1 when no answer arrives or it cannot be decoded, so a check for 0 or for an
        // error status fails then.
        int status = -1;
        std::string name;
        long number = 0;
        std::string text;
    };

    // Sends the request, lets the manager serve it and reads its answer;
    // `news` gets the allocations made while the manager served it.
    static answer ask(const std::vector<unsigned char> &request, std::size_t *news = nullptr) {
        answer a;
        // EXPECT and not ASSERT: gtest's fatal checks return without a value and do not compile in
        // a function that has a result.
        EXPECT_EQ(send(master_, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
        pollfd p{smux_fd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        // Only smux_process() lies between the two readings of the counter; the test's own
        // sending, decoding and copying are left out. The difference is added to *news, so one
        // variable can sum up many requests.
        std::size_t before = g_news;
        smux_process();
        if (news) *news += g_news - before;
        unsigned char buf[SMUX_PDU_IN_MAX];
        std::size_t have = 0, total = 0;
        // TCP may deliver the answer in pieces, so reading goes on until a whole frame is there;
        // `total` is then its length. Silence for five seconds or a closed connection returns the
        // empty answer.
        while (smux_ber_frame(buf, have, &total) != 1) {
            pollfd m{master_, POLLIN, 0};
            if (poll(&m, 1, 5000) != 1) return a;
            ssize_t got = recv(master_, buf + have, sizeof buf - have, 0);
            if (got <= 0) return a;
            have += (std::size_t)got;
        }
        smux_pdu *r = smux_ber_decode(buf, total);
        if (!r || !r->varbinds) return a;
        a.status = r->error_status;
        a.name = sprintoid(&r->varbinds->name);
        a.number = (long)r->varbinds->value.number;
        // Everything wanted is copied out before the PDU is freed.
        a.text.assign(r->varbinds->value.octets.begin(), r->varbinds->value.octets.end());
        smux_free_pdu(r);
        return a;
    }

    static int listener_, master_;
};
int Requests::listener_ = -1;
int Requests::master_ = -1;

TEST_F(Requests, ValueRewrittenBetweenTwoGetsIsAnsweredNew) {
    agent_object scalars(kRegistry + "/req/scalars"), fresh(kRegistry + "/req/scalars.new");
    ASSERT_TRUE(scalars.obj && fresh.obj);
    scalars.write(1, "one");
    // Both requests are built once and sent in every round. Their two items live in the same file,
    // so one rewrite has to change both answers.
    auto count = pdu(SMUX_GET, std::string(kGroup) + ".1.0");
    auto name = pdu(SMUX_GET, std::string(kGroup) + ".2.0");
    ASSERT_EQ(ask(count).number, 1);
    std::string dir = vnl_path(kRegistry + "/req");
    for (int round = 2; round < 100; ++round) {
        // Within the same tick and with the same size, alternately in place
        // and by a new file renamed over the old one.
        timespec_pair t = times_of(scalars.file()), td = times_of(dir);
        char text[16];
        // Four characters in every round, from "r002" to "r099", so the length does not give the
        // change away either.
        std::snprintf(text, sizeof text, "r%03d", round);
        if (round % 2) {
            scalars.write(round, text);
        } else {
            fresh.write(round, text);
            ASSERT_EQ(std::rename(fresh.file().c_str(), scalars.file().c_str()), 0);
            put_back(dir, td);
        }
        // In an even round the name now leads to the new file, which thus gets the times of the
        // one it replaced.
        put_back(scalars.file(), t);
        answer c = ask(count), n = ask(name);
        ASSERT_EQ(c.status, 0) << "round " << round;
        ASSERT_EQ(c.number, round) << "round " << round;
        ASSERT_EQ(n.text, text) << "round " << round;
    }
    // Removed: noSuchName; back: answered again.
    ASSERT_EQ(unlink(scalars.file().c_str()), 0);
    // The file is gone but the object is still registered, so the manager answers with an error
    // status instead of keeping silent.
    EXPECT_EQ(ask(count).status, smux_noSuchName);
    scalars.write(5, "five");
    EXPECT_EQ(ask(count).number, 5);
}

TEST_F(Requests, RowRewrittenBetweenTwoGetnextsIsAnsweredNew) {
    std::string row = kRegistry + "/req/row.";
    // Rows 1 and 3 leave a gap, so a row 2 that comes and goes changes what follows row 1.
    agent_object one(row + "1", "vnlReqRow"), three(row + "3", "vnlReqRow");
    ASSERT_TRUE(one.obj && three.obj);
    one.write(1, "");
    three.write(3, "");
    std::string column = std::string(kGroup) + ".3.1.1";
    auto after_one = pdu(SMUX_GETNEXT, column + ".1");
    // Also makes the manager list the directory once before the first change.
    ASSERT_EQ(ask(after_one).name, column + ".3");
    std::string dir = vnl_path(kRegistry + "/req");
    for (int round = 0; round < 50; ++round) {
        // "row.2.new" lies in the same directory but is no row, as what follows the table's name
        // is not a number.
        agent_object two(row + "2", "vnlReqRow"), fresh(row + "2.new", "vnlReqRow");
        ASSERT_TRUE(two.obj && fresh.obj);
        // Added, rewritten in place, replaced, removed: each seen by the next walk step.
        timespec_pair td = times_of(dir);
        // The three writes of a round use ranges that do not overlap: round 3 writes 203, 303 and
        // 403. The value answered therefore tells which of the versions was read.
        two.write(200 + round, "");
        put_back(dir, td);
        answer a = ask(after_one);
        ASSERT_EQ(a.name, column + ".2") << "round " << round;
        ASSERT_EQ(a.number, 200 + round);
        timespec_pair t = times_of(two.file());
        two.write(300 + round, "");
        put_back(two.file(), t);
        ASSERT_EQ(ask(after_one).number, 300 + round) << "round " << round;
        // Taken again before fresh's file is created, and used twice: after the rename and after
        // the removal.
        td = times_of(dir);
        fresh.write(400 + round, "");
        ASSERT_EQ(std::rename(fresh.file().c_str(), two.file().c_str()), 0);
        put_back(dir, td);
        ASSERT_EQ(ask(after_one).number, 400 + round) << "round " << round;
        ASSERT_EQ(unlink(two.file().c_str()), 0);
        put_back(dir, td);
        ASSERT_EQ(ask(after_one).name, column + ".3") << "round " << round;
    }
    // The rows must not be left for another test's walk of the same table.
    unlink(one.file().c_str());
    unlink(three.file().c_str());
}

TEST_F(Requests, SteadyStateRequestsAllocateNothing) {
    agent_object scalars(kRegistry + "/req/scalars");
    ASSERT_TRUE(scalars.obj);
    scalars.write(42, "steady");
    std::vector<std::unique_ptr<agent_object>> rows;
    // Row i holds 100 + i, so a number in an answer shows which row it came from.
    for (int i = 1; i <= 20; ++i) {
        rows.push_back(std::make_unique<agent_object>(kRegistry + "/req/row." + std::to_string(i), "vnlReqRow"));
        ASSERT_TRUE(rows.back()->obj);
        rows.back()->write(100 + i, "row");
    }
    std::string column = std::string(kGroup) + ".3.1.1";
    std::vector<std::vector<unsigned char>> requests = {pdu(SMUX_GET, std::string(kGroup) + ".1.0"),
                                                        pdu(SMUX_GET, std::string(kGroup) + ".2.0"),
                                                        pdu(SMUX_GET, column + ".7"), pdu(SMUX_GETNEXT, column)};
    // The request at index 3 starts the walk with the bare column, and index 3 + i asks for what
    // follows row i.
    for (int i = 1; i <= 20; ++i) requests.push_back(pdu(SMUX_GETNEXT, column + "." + std::to_string(i)));
    // The first passes may allocate while the manager reads the files and its buffers grow; no
    // counter is handed over, so these are not counted.
    for (int warm = 0; warm < 3; ++warm)
        for (const auto &r : requests) ask(r);
    std::size_t news = 0;
    for (int pass = 0; pass < 20; ++pass) {
        ASSERT_EQ(ask(requests[0], &news).number, 42);
        ASSERT_EQ(ask(requests[1], &news).text, "steady");
        ASSERT_EQ(ask(requests[2], &news).number, 107);
        answer first = ask(requests[3], &news);
        ASSERT_EQ(first.name, column + ".1");
        ASSERT_EQ(first.number, 101);
        for (int i = 1; i < 20; ++i) {
            // For i = 7 this sends the request at index 10, which asks for what follows row 7, and
            // expects row 8 with 101 + 7 = 108. The loop ends at 19, whose successor is the last
            // row, 20.
            answer a = ask(requests[3 + i], &news);
            ASSERT_EQ(a.name, column + "." + std::to_string(i + 1));
            ASSERT_EQ(a.number, 101 + i);
        }
    }
    // The sum runs over all twenty passes, so a single allocation in any one of them fails the
    // test.
    EXPECT_EQ(news, 0u) << "allocations while serving " << 20 * requests.size() << " requests";
    for (auto &r : rows) unlink(r->file().c_str());
}

}  // namespace
