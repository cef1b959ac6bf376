// Server instances end to end inside the test process: start-up, ports,
// connection acceptance and request threads, shutdown and the process-wide
// handshake. Every test runs in the network namespace of its process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "instance_fixture.h"
#include "webagent/app/extension.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_request.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"

using namespace kivo_test;
using Clock = std::chrono::steady_clock;

namespace {

// What the replaced request parser does.
std::atomic<int> g_result{0};
// Counts entries into the replaced parser. It is atomic because request threads raise it while the
// test thread polls it.
std::atomic<int> g_entered{0};
// Time of the last access to the working set by block_then_touch, with 0 meaning that it has not
// happened yet.
std::atomic<int64_t> g_touched_at{0};

// Taken from the steady clock, so times stored by a request thread can be compared with times
// taken in the test.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int answer_ok(HTTPRequestPacket *request, char **, uint32_t *, uint32_t *, uint32_t *) {
    // Without MSG_NOSIGNAL a client that has already gone would raise SIGPIPE and end the whole
    // test process.
    send(request->Socket, "ok\n", 3, MSG_NOSIGNAL);
    return 0;
}

// Answers nothing to the client. The return value is the point: the server acts on it after the
// parser is done.
int answer_result(HTTPRequestPacket *, char **, uint32_t *, uint32_t *, uint32_t *) {
    ++g_entered;
    return g_result.load();
}

// Blocks 5 s, then reads and writes the working set it was handed.
int block_then_touch(HTTPRequestPacket *request, char **, uint32_t *, uint32_t *, uint32_t *) {
    // Counted before the sleep, so the test can start the shutdown while this request is surely
    // still running.
    ++g_entered;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    KIVOWorkingSet *ws = request->WorkingSet;
    // The volatile copy forces a real read of the set, so memory freed too early has a chance to
    // show.
    volatile uint32_t size = ws->Size;
    ws->Error = size == KIVO_WORKING_SET_SIZE ? 0 : 1;
    // Stored after the last access, so if this time lies before the return of the shutdown call,
    // so do the accesses.
    g_touched_at = now_ms();
    return 0;
}

// Runs a blocking wait on a thread of its own and raises done when it returns. The destructor
// joins, so a test must see to it that the wait ends before the object goes out of scope, or it
// hangs there.
class Waiter {
public:
    explicit Waiter(std::function<void()> wait) : thread_([this, wait] {
        wait();
        done = true;
    }) {}
    ~Waiter() { thread_.join(); }
    // Declared before the thread because members are built in that order. The thread may set the
    // flag at once, and it must already exist by then.
    std::atomic<bool> done{false};

private:
    std::thread thread_;
};

// Tests start instances through start(), which notes them in running_. TearDown then shuts down
// whatever a test left behind, for example after a failed assertion, so that the next test finds
// the ports free and the instance count at zero.
class KivoInstance : public ::testing::Test {
protected:
    void SetUp() override {
        KIVO_NEED_PRIVATE_NETWORK();
        // Stays false when the line above ends the set-up early. TearDown then leaves alone the
        // instances and sections that this test never used.
        ready_ = true;
        // Taken before any instance starts, as the baseline for no_library_threads().
        threads_ = thread_count();
        g_result = 0;
        g_entered = 0;
    }
    void TearDown() override {
        // The parser pointer is shared by the whole process, so it is put back even when the rest
        // of the clean-up is skipped.
        VnlKivoRequestParser = VnlKivoParseHttp;
        if (!ready_) return;
        for (KIVOWorkingSet *ws : running_) KIVOShutdownHTTPServer(ws);
        running_.clear();
        EXPECT_EQ(HTTPServerInstanceCount, 0u);
        // The process-wide close releases the sections; the next test needs them.
        OSInitializeCriticalSections("test", __LINE__);
    }
    KIVOWorkingSet *start(KIVOStartupBlock block) {
        KIVOWorkingSet *ws = nullptr;
        int r = KIVOStartupHTTPServer(&block, &ws);
        // An EXPECT, since a function that returns a value cannot use ASSERT. The caller gets null
        // on failure and must check it before using the set.
        EXPECT_EQ(r, 0) << block.KIVOName;
        if (ws) running_.push_back(ws);
        return ws;
    }
    int stop(KIVOWorkingSet *ws) {
        // Taken off the list first, otherwise TearDown would shut the same instance down again
        // through a pointer that is no longer valid. The result is the number the tests compare: 1
        // while another instance runs, 0 after the last.
        running_.erase(std::remove(running_.begin(), running_.end(), ws), running_.end());
        return KIVOShutdownHTTPServer(ws);
    }
    // No thread of the library is left once the test's own are gone.
    bool no_library_threads() {
        // Fewer threads than at the start are accepted too, since one counted in the baseline may
        // have ended meanwhile. Threads need a moment to leave the list, hence the polling.
        return eventually([&] { return thread_count() <= threads_; }, 3000);
    }
    std::vector<KIVOWorkingSet *> running_;
    int threads_ = 0;
    bool ready_ = false;
};

}  // namespace

// ---- start-up ---------------------------------------------------------------

TEST(KivoStartup, RefusesABadBlockWithThreeAndNoWorkingSet) {
    // The accepted size is 1579, so the first two rows miss it by one on either side. The third
    // has the right size and fails on its empty name.
    struct Case { uint32_t size; const char *name; } cases[] = {{1578, "A"}, {1580, "A"}, {1579, ""}};
    for (const auto &c : cases) {
        KIVOStartupBlock b = startup_block(c.name);
        b.Size = c.size;
        // The pointer starts out non-null, so finding null afterwards proves that the call cleared
        // it.
        static KIVOWorkingSet stale;
        KIVOWorkingSet *ws = &stale;
        EXPECT_EQ(KIVOStartupHTTPServer(&b, &ws), 3) << c.size << " '" << c.name << "'";
        EXPECT_EQ(ws, nullptr);
        EXPECT_EQ(HTTPServerInstanceCount, 0u);
    }
}

TEST_F(KivoInstance, HostWithoutEntryStartsOnTheLoopbackEntry) {
    KIVOStartupBlock b = startup_block("A", KIVO_STARTUP_OVERRIDE);
    // The name is one that cannot be resolved, as .invalid is reserved for that. The instance then
    // has to build its host entry from the address override.
    std::strcpy(b.HostNameOverride, "no-such-host.invalid");
    std::strcpy(b.AddressOverride, "127.0.0.1");
    KIVOWorkingSet *ws = start(b);
    ASSERT_NE(ws, nullptr);
    EXPECT_TRUE(ws->Flags & KIVO_FLAG_NO_HOST_ENTRY);
    EXPECT_STREQ(ws->SystemName, "no-such-host.invalid");
    EXPECT_STREQ(ws->HostName, "no-such-host.invalid");
    EXPECT_EQ(std::memcmp(ws->HostNetIp, "\x7f\0\0\x01", 4), 0);
    EXPECT_GE(ws->AddressCount, 1u);
    ASSERT_NE(ws->HostEntity, nullptr);
    EXPECT_EQ(std::memcmp(ws->HostEntity->h_addr_list[0], "\x7f\0\0\x01", 4), 0);
    EXPECT_EQ(ws->Port, 2301u);
    EXPECT_EQ(bound_port(ws->ListenSocket), 2301);
    EXPECT_STREQ(ws->Name, "VarnelHTTPServer");
    EXPECT_STREQ(ws->Realm, "VarnelKIVDRealm");
    // Both numbers are checked in one value: major 3 and minor 92 give 3 * 1000 + 92 = 3092.
    EXPECT_EQ(ws->MajorVersion * 1000 + ws->MinorVersion, 3092u);
    EXPECT_EQ(ws->StackSize, 0x10000u);
    // On the primary port the scheduler's first tick marks it registered:
    // it has no one to register with.
    EXPECT_TRUE(eventually([&] { return ws->ProxyRegistered == 1; }));
    EXPECT_EQ(ws->StartupBlock->PrimaryPort, 2301);  // the instance's copy, not the host's
    EXPECT_EQ(b.PrimaryPort, 0);

    // The data directory of the named machine and its parts, with a
    // reserved extension file that holds the built-in extension.
    std::string data = wbem_dir() + "/no-such-host.invalid";
    // With no directory given in the block, the instance uses one named after the machine below
    // the common data directory.
    EXPECT_STREQ(ws->StartupBlock->WBEMDirectory, data.c_str());
    for (const char *sub : {"/ini", "/cache", "/homepage"}) EXPECT_TRUE(std::filesystem::is_directory(data + sub)) << sub;
    EXPECT_STREQ(ws->ClientCache, (data + "/cache").c_str());
    char id[8];
    // The file name is EX, six base-32 digits of the configuration id and .CFG. The buffer has
    // room for the digits and the closing zero.
    VnlKivoBase32Value(ws->ConfigurationId, id, 6);
    std::string ex = data + "/EX" + id + ".CFG";
    ASSERT_TRUE(std::filesystem::exists(ex)) << ex;
    // The file may be longer than one record, so only a lower bound is checked here. It also makes
    // the reads of the first bytes below valid.
    ASSERT_GE(std::filesystem::file_size(ex), 2036u);
    {
        std::ifstream in(ex, std::ios::binary);
        std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uint32_t size = 0;
        // The record begins with its own size in four bytes and the name follows directly, so the
        // built-in extension's "/" is found at offset 4.
        std::memcpy(&size, image.data(), 4);
        EXPECT_EQ(size, 2036u);
        EXPECT_STREQ(image.data() + 4, "/");
    }

    // The built-in extension and the home page's archive.
    ASSERT_NE(ws->ExtensionList, nullptr);
    EXPECT_STREQ(ws->ExtensionList->Name, "/");
    EXPECT_STREQ(ws->ExtensionList->UrlBase, (vnl_test::root() + "/opt/varnel/wbem").c_str());
    EXPECT_EQ(ws->ExtensionList->PropertiesCount, 5u);
    EXPECT_STREQ(ws->ExtensionList->Properties[3].Name, "Purge");
    EXPECT_EQ(ws->ExtensionList->Properties[4].Size, 0u);
    ASSERT_NE(ws->Archives, nullptr);
    EXPECT_STREQ(ws->Archives->Name, "/");
    EXPECT_STREQ(ws->Archives->ArchiveFile, "homepage.zip");
}

TEST_F(KivoInstance, DataDirectoryBelowARegularFileFailsWithoutHanging) {
    // A regular file stands where a directory is needed, so nothing can be created below it and
    // the system error ENOTDIR is expected to come back unchanged.
    std::string file = vnl_test::root() + "/tmp/plain";
    write_file(file, "x");
    KIVOStartupBlock b = startup_block("A");
    std::snprintf(b.WBEMDirectory, sizeof b.WBEMDirectory, "%s/data", file.c_str());
    static KIVOWorkingSet stale;
    KIVOWorkingSet *ws = &stale;
    auto begin = Clock::now();
    int r = KIVOStartupHTTPServer(&b, &ws);
    EXPECT_EQ(r, ENOTDIR);
    EXPECT_EQ(ws, nullptr);
    // The failed start must undo its work without waiting for something that never started. The
    // checks below then look for what it could leave behind: an instance count, a bound port and
    // running threads.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(HTTPServerInstanceCount, 0u);
    EXPECT_EQ(VnlKivoIsPortBound(2301, nullptr), 0);
    EXPECT_TRUE(no_library_threads());
}

// ---- ports ------------------------------------------------------------------

TEST_F(KivoInstance, KeptPortsAndAMissingCandidate) {
    // A kept port is used only inside the configured ranges: 49450 lies within 49400 to 49500,
    // while 50000 is above the last alternate port, 49600, and gives way to 2301. In the third row
    // only a last port is set, and no candidate remains.
    struct Case { uint32_t port; uint16_t primary, first, last; int result; uint32_t bound; } cases[] = {
        {KIVO_PORT_KEEP | 49450, 0, 0, 0, 0, 49450},   // within the range: kept
        {KIVO_PORT_KEEP | 50000, 0, 0, 0, 0, 2301},    // outside: the base candidate
        {0, 0, 0, 100, EADDRNOTAVAIL, 0},              // no candidate at all: an error
    };
    for (const auto &c : cases) {
        BareWorkingSet bare(0, c.primary, c.first, c.last);
        bare.ws->Port = c.port;
        EXPECT_EQ(ConnectPort(bare.ws), c.result) << std::hex << c.port;
        // Holds for the failing row as well: its socket is open and the flag is set, but it has no
        // port, so bound_port gives 0.
        EXPECT_NE(bare.ws->ListenSocket, -1);
        EXPECT_TRUE(bare.ws->Flags & KIVO_FLAG_LISTENING);
        EXPECT_EQ(bound_port(bare.ws->ListenSocket), c.bound);
        if (c.result == 0) {
            EXPECT_EQ(bare.ws->Port, c.bound);
        }
    }
}

TEST_F(KivoInstance, PortTestsBindAndConnect) {
    BareWorkingSet bare;
    // Takes 49410 away before the calls, while 49411 stays free as the counterexample.
    Listener taken(49410);
    ASSERT_TRUE(taken.bound);
    EXPECT_NE(VnlKivoIsPortBound(49410, bare.ws), 0);
    EXPECT_EQ(VnlKivoIsPortBound(49411, bare.ws), 0);
    EXPECT_EQ(AreWeListening(49410, bare.ws), 1);
    EXPECT_EQ(AreWeListening(49411, bare.ws), 0);
    // Without a working set the answer is 0 even though the port does have a listener.
    EXPECT_EQ(AreWeListening(49410, nullptr), 0);
}

// ---- connections --------------------------------------------------------------

TEST_F(KivoInstance, SeventyPoolsCloseANewConnectionSixtyNineServeIt) {
    // Replaced before the start, so no request can reach the real parser.
    VnlKivoRequestParser = answer_ok;
    KIVOWorkingSet *ws = start(startup_block("A"));
    ASSERT_NE(ws, nullptr);
    // The scheduler's first tick is over before the pools are counted.
    ASSERT_TRUE(eventually([&] { return ws->ProxyRegistered == 1 && ws->RequestThreads == 0; }));
    uint32_t root = ws->PoolRoot;
    // Allocates until the root holds the wanted number of pools. The group is reset to the free
    // value in each round, so every call asks for a new pool; with a kept group the allocations
    // could share one and the count might never rise.
    auto take_pools_to = [&](uint32_t count) {
        while (PoolCount[root] < count) {
            uint32_t group = KIVO_FREE_GROUP;
            VnlKivoCallocMemory(&root, &group, 1, MinimumAllocation, "test", __LINE__);
        }
    };
    // One below the limit: the connection is still served and the release flag stays clear.
    take_pools_to(KIVO_POOL_LIMIT - 1);
    ASSERT_EQ(PoolCount[root], KIVO_POOL_LIMIT - 1);
    {
        Client c(2301);
        ASSERT_TRUE(c.connected);
        EXPECT_EQ(c.read_all(), "ok\n");
    }
    EXPECT_FALSE(ws->Flags & KIVO_FLAG_RELEASE_MEMORY);
    // The request thread has to be gone before the pools are filled up, or its own would be part
    // of the count and vanish afterwards.
    ASSERT_TRUE(eventually([&] { return ws->RequestThreads == 0; }));
    take_pools_to(KIVO_POOL_LIMIT);
    {
        Client c(2301);
        // Connecting still succeeds at the limit, because the system completes the handshake for a
        // listening socket. The refusal shows only as a close without a byte.
        ASSERT_TRUE(c.connected);
        EXPECT_EQ(c.read_all(), "");
    }
    // Polled, since the client may see the close before the flag is set.
    EXPECT_TRUE(eventually([&] { return (ws->Flags & KIVO_FLAG_RELEASE_MEMORY) != 0; }));
    EXPECT_EQ(ws->RequestThreads, 0u);
}

TEST_F(KivoInstance, ConnectionRecordsPerBusyPeer) {
    KIVOWorkingSet *ws = start(startup_block("A"));
    ASSERT_NE(ws, nullptr);
    // The scheduler has settled the registration before the clients connect.
    ASSERT_TRUE(eventually([&] { return ws->ProxyRegistered == 1 && ws->RequestThreads == 0; }));
    // Copies the records while holding section 2, so the checks work on a stable picture. The Next
    // pointers in the copies still lead into the live list and must not be followed later.
    auto records = [&] {
        std::vector<KivoConnectionRecord> copy;
        OSCriticalSection(2, "test", __LINE__);
        for (KivoConnectionRecord *r = ws->ConnectionStatistics; r; r = r->Next) copy.push_back(*r);
        OSEndCriticalSection(2, "test", __LINE__);
        return copy;
    };
    // Waits until exactly n records have a request attached. Idle records may be present besides
    // them, so the size alone would not tell.
    auto busy = [&](std::size_t n) {
        return eventually([&] {
            auto r = records();
            std::size_t k = 0;
            for (auto &x : r) k += x.Request != nullptr;
            return r.size() >= n && k == n;
        });
    };
    // A record keeps the port of its first connection.
    auto before = records();
    ASSERT_LE(before.size(), 2u);
    // The parser waits for a request line, so both connections stay busy.
    auto first = std::make_unique<Client>(2301);
    ASSERT_TRUE(busy(1));
    Client second(2301);
    ASSERT_TRUE(busy(2));
    auto two = records();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].Address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(two[1].Address, htonl(INADDR_LOOPBACK));
    // A record left from start-up keeps its port, and only a new one takes the client's. Both
    // sides are in network order, so no conversion is needed.
    EXPECT_EQ(two[0].Port, before.empty() ? first->local_port() : before[0].Port);
    EXPECT_EQ(two[1].Port, before.size() > 1 ? before[1].Port : second.local_port());

    first.reset();
    // Closing the client frees the record but does not remove it: it stays first in the list with
    // no request, ready for the third client.
    ASSERT_TRUE(eventually([&] { return records()[0].Request == nullptr; }));
    Client third(2301);
    ASSERT_TRUE(busy(2));
    auto again = records();
    ASSERT_EQ(again.size(), 2u);  // the first record served the third connection
    EXPECT_NE(again[0].Request, nullptr);
    EXPECT_EQ(again[0].Port, two[0].Port);
    // One thread for the second client and one for the third; the thread of the first has ended.
    EXPECT_EQ(ws->RequestThreads, 2u);
}

// ---- results of a request ------------------------------------------------------

TEST_F(KivoInstance, RequestResultsWakeTheHostOrMarkTheInstance) {
    // The wakes column says whether the host's wait returns, and flag is the mark expected on the
    // working set. Result 1012 appears twice because it ends the wait for the instance on the
    // secondary port but not for the one on 2301.
    struct Case { int result; bool secondary; bool wakes; uint32_t flag; } cases[] = {
        {1012, false, false, 0},   // the instance on 2301 is not shut down this way
        {1012, true, true, 0},
        {1013, false, true, 0},
        {1014, false, false, KIVO_FLAG_RECONFIGURE},
    };
    VnlKivoRequestParser = answer_result;
    for (const auto &c : cases) {
        // Set before the instance starts, because a request thread reads it as soon as a client
        // connects.
        g_result = c.result;
        g_entered = 0;
        // Started first in every row, so it takes 2301 and the second instance has to move on to
        // 49400.
        KIVOWorkingSet *primary = start(startup_block("A"));
        KIVOWorkingSet *secondary = c.secondary ? start(startup_block("B")) : nullptr;
        KIVOWorkingSet *ws = c.secondary ? secondary : primary;
        ASSERT_NE(ws, nullptr);
        EXPECT_EQ(ws->Port, c.secondary ? 49400u : 2301u);
        {
            Waiter waiter([ws] { KIVOWaitForShutdown(ws); });
            Client client(uint16_t(ws->Port));
            ASSERT_TRUE(eventually([] { return g_entered > 0; }));
            // Once no request thread is left, the result has been acted on, and the wait can be
            // judged.
            ASSERT_TRUE(eventually([&] { return ws->RequestThreads == 0; }));
            // Where no wake-up is expected, the full 500 ms must pass quietly. Where one is
            // expected, up to 5 s are allowed, but the poll ends as soon as it comes.
            EXPECT_EQ(eventually([&] { return waiter.done.load(); }, c.wakes ? 5000 : 500), c.wakes) << c.result;
            EXPECT_EQ(ws->Flags & KIVO_FLAG_RECONFIGURE, c.flag) << c.result;
            // Has to happen before the closing brace, where the waiter joins its thread; in the
            // rows that do not wake, it would otherwise block for good.
            if (!waiter.done) KIVOSignalShutdown(ws);  // the host's own signal wakes it as well
        }
        if (secondary) {
            // One instance is left after the secondary stops and none after the primary, hence 1
            // and then 0.
            EXPECT_EQ(stop(secondary), 1);
        }
        EXPECT_EQ(stop(primary), 0);
    }
    EXPECT_TRUE(no_library_threads());
}

// ---- shutdown -------------------------------------------------------------------

TEST_F(KivoInstance, LastOfTwoShutdownsEndsTheProcessWideState) {
    VnlKivoOpenHttpServer();
    // A nonzero answer means that the process-wide state is still open. It turns to 0 only after
    // the last instance has gone.
    ASSERT_NE(VnlKivoTestServerShutdown(), 0u);
    Waiter host(VnlKivoWaitForServerShutdown);
    KIVOWorkingSet *a = start(startup_block("A"));
    KIVOWorkingSet *b = start(startup_block("B"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Port, 2301u);
    EXPECT_EQ(b->Port, 49400u);
    EXPECT_EQ(stop(a), 1);
    // Gives a wake-up that comes too early time to show before the flag is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(host.done);
    EXPECT_NE(VnlKivoTestServerShutdown(), 0u);
    EXPECT_EQ(stop(b), 0);
    EXPECT_TRUE(eventually([&] { return host.done.load(); }));
    EXPECT_EQ(VnlKivoTestServerShutdown(), 0u);
    EXPECT_TRUE(no_library_threads());
}

TEST_F(KivoInstance, UnloadHoldDefersTheEndToTheLastAllow) {
    VnlKivoOpenHttpServer();
    Waiter host(VnlKivoWaitForServerShutdown);
    KIVOAllowUnload();  // no hold: nothing happens
    EXPECT_NE(VnlKivoTestServerShutdown(), 0u);
    // Taken before the instance starts and released only after it has stopped, so the stop alone
    // must not end the wait.
    KIVOBlockUnload();
    KIVOWorkingSet *a = start(startup_block("A"));
    ASSERT_NE(a, nullptr);
    // The count of instances does reach 0 here, yet the host keeps waiting because of the hold.
    EXPECT_EQ(stop(a), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(host.done);
    EXPECT_NE(VnlKivoTestServerShutdown(), 0u);
    KIVOAllowUnload();
    EXPECT_TRUE(eventually([&] { return host.done.load(); }));
    EXPECT_EQ(VnlKivoTestServerShutdown(), 0u);
    EXPECT_EQ(HTTPBlockUnloadCount, 0u);
    EXPECT_TRUE(no_library_threads());
}

// Reads the shutdown lines from the debug output, so the tests can tell which steps ran. These
// tests call start-up and shutdown directly and do not use the list of running instances.
class KivoShutdownLines : public DebugFileTest {
protected:
    void SetUp() override {
        KIVO_NEED_PRIVATE_NETWORK();
        DebugFileTest::SetUp();
        // Added to the categories already on, since the lines looked for below belong to the
        // shutdown category.
        Categories |= KIVO_DEBUG_SHUTDOWN;
        // Counted after the base class has set up, so a thread it might start would belong to the
        // baseline.
        threads_ = thread_count();
    }
    void TearDown() override {
        VnlKivoRequestParser = VnlKivoParseHttp;
        DebugFileTest::TearDown();
    }
    int threads_ = 0;
};

TEST_F(KivoShutdownLines, IdleInstanceStopsAtOnceWithoutThreadWait) {
    KIVOStartupBlock b = startup_block("A");
    KIVOWorkingSet *ws = nullptr;
    ASSERT_EQ(KIVOStartupHTTPServer(&b, &ws), 0);
    auto begin = Clock::now();
    EXPECT_EQ(KIVOShutdownHTTPServer(ws), 0);  // no host-level open: returns at once
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(900));
    std::string t = text();
    // The text in brackets differs from run to run, so each line is searched in pieces around it.
    // Every search begins at the start of the text, so the order of the lines is not checked. The
    // last two carry a dash in place of an instance.
    for (const char *line : {"KIVOShutdownHTTPServer[", "]: entering shutdown\n", "]: doing shutdown\n",
                             "]: /->Termination\n", "ShutdownCommunications[", "]: shutdown TCP\n",
                             "]: release resources\n", "KIVOShutdownHTTPServer[-]: decrease instance\n",
                             "KIVOShutdownHTTPServer[-]: debug off\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    // No request was running, so the step that waits for threads must not appear at all.
    EXPECT_EQ(t.find("thread wait"), std::string::npos) << t;
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_; }, 3000));
}

TEST_F(KivoShutdownLines, BusyRequestDelaysTheFreeUntilItEnds) {
    VnlKivoRequestParser = block_then_touch;
    g_entered = 0;
    g_touched_at = 0;
    KIVOStartupBlock b = startup_block("A");
    KIVOWorkingSet *ws = nullptr;
    ASSERT_EQ(KIVOStartupHTTPServer(&b, &ws), 0);
    Client client(2301);
    // The shutdown may begin only once the request is inside the parser, or there would be nothing
    // to wait for.
    ASSERT_TRUE(eventually([] { return g_entered > 0; }));
    auto begin = Clock::now();
    EXPECT_EQ(KIVOShutdownHTTPServer(ws), 0);
    // Taken right after the call, as the upper limit for the request's last access to the set.
    int64_t returned = now_ms();
    // The request sleeps 5 s and had begun shortly before, so most of that time is left. The bound
    // of 3 s leaves room for a slow start of this thread.
    EXPECT_GE(Clock::now() - begin, std::chrono::seconds(3));
    ASSERT_NE(g_touched_at.load(), 0);
    // The request touched the working set before the shutdown returned, so the call did wait for
    // it instead of freeing the memory under it.
    EXPECT_LE(g_touched_at.load(), returned);
    std::string t = text();
    // The retries count down from 3 to 1, and after them the shutdown goes on waiting for the
    // thread that is still busy.
    for (const char *line : {"]: shutdown request\n", "]: thread wait, retry 3\n", "]: thread wait, retry 1\n",
                             "]: threads still running, waiting\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    EXPECT_EQ(t.find("kept"), std::string::npos) << t;
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_; }, 3000));
}
