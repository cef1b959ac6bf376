// The driver frame in the in-process harness: channels, the dispatcher and
// its initialisation wait, and the kernel wrappers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <map>
#include <thread>

#include "driver/frame/tovek.h"
#include "driver/tests/test_module.h"
#include "sim/harness/kernel_harness.h"

namespace {

// What a test puts behind the frame's table: the worker command handler and
// a handler per channel; an empty one refuses.
int (*g_worker)(int cmd, channel_t channel, void *arg, TOVEK_DATA *inst);
// The index is the channel number, so channel 10 needs the eleventh slot. SetUp empties them all
// before each test.
int (*g_channel[11])(int cmd, void *arg, TOVEK_DATA *inst);

int worker_command(int cmd, channel_t channel, void *arg, TOVEK_DATA *inst) {
    return g_worker ? g_worker(cmd, channel, arg, inst) : 1;
}
// The channel handlers aren't told their channel, so each channel gets its own instance of this
// template, with the slot number fixed at compile time.
template <int N>
int channel_ioctl(int cmd, void *arg, TOVEK_DATA *inst) {
    return g_channel[N] ? g_channel[N](cmd, arg, inst) : 1;
}
bool no_state_changes(int, channel_t) { return false; }
// The answer 0 means nothing was found, which is why tovekwintr returns 2 in the device
// information test.
int no_interrupt_work(TOVEK_DATA *) { return 0; }

// The table is constant, but its functions look up g_channel at each call, so a test can change a
// handler after the module is loaded.
const TOVEK_CHANNEL_OPERATIONS kFrameChannels = {
    .asr_ioctl = channel_ioctl<TOVEK_CHAN_ASR>,
    .ecc_ioctl = channel_ioctl<TOVEK_CHAN_ECC>,
    .csm_ioctl = channel_ioctl<TOVEK_CHAN_SYSST>,
    .mca_ioctl = channel_ioctl<TOVEK_CHAN_MCHK>,
    .event_ioctl = channel_ioctl<TOVEK_CHAN_IMLX>,
    .parse_DT_ioctl = channel_ioctl<TOVEK_CHAN_HWTBL>,
    .nvfw_ioctl = channel_ioctl<TOVEK_CHAN_NVFW>,
    .changes_state = no_state_changes,
};

const TOVEK_OPERATIONS kFrameOperations = {
    .worker_command = worker_command,
    .channels = &kFrameChannels,
    .config_add = tovektest::bare_add,
    .config_remove = tovektest::bare_remove,
    .interrupt_work = no_interrupt_work,
};

}  // namespace

TOVEKTEST_MODULE(kFrameOperations);

namespace {

// Other tests depend on these figures: SmallHelpers expects the four processors, and the mapping
// test stays inside the ROM range, which runs from 0xE0000 to 0xFFFFF.
const char *kProfile = R"({
  "cpus": [{"apic_id": 0}, {"apic_id": 1}, {"apic_id": 2}, {"apic_id": 3}],
  "memory": [{"base": "0xE0000", "length": "0x20000", "name": "rom"}],
  "boards": [{"key": 1, "driver": "tovek",
              "values": {"BRDID": "0x59CCB203", "IRQ": 10, "IOADDR": ["0x1800", "0x18FF"]}}]
})";

// The defaults describe a handler that hasn't run; tests assign a fresh record where they need to
// count from zero again.
struct Recorded {
    int calls = 0;
    int cmd = 0;
    channel_t channel = 0;
    void *arg = nullptr;
    TOVEK_DATA *inst = nullptr;
};
Recorded g_rec;

// Each test gets its own harness with the module loaded and one board added, and inst points at
// that board's instance. The instance starts without TOVEK_INITIALISED, so a hardware request
// waits until a test sets that bit or lets the wait run out.
class TovekFrame : public ::testing::Test {
protected:
    void SetUp() override {
        g_worker = nullptr;
        // The handler pointers are globals that outlive a test, so they are emptied before the
        // module is loaded again.
        for (auto &c : g_channel) c = nullptr;
        g_rec = Recorded{};
        ASSERT_EQ(k.load("tovek"), 0);
        ASSERT_EQ(k.add_boards("tovek"), 1);
        inst = static_cast<TOVEK_DATA *>(k.instance("tovek"));
        ASSERT_NE(inst, nullptr);
        ASSERT_EQ(pInstanceData, inst);
    }

    // Bits are only added, never cleared. The queue lock is held because a request on another
    // thread may be looking at the state meanwhile.
    void set_state(std::uint32_t bits) {
        tovekw_lock_queue(inst);
        inst->ulState |= bits;
        tovekw_unlock_queue(inst);
    }
    // Steps the machine clock through `looks` 3-second waits of one sleeper.
    void step_waits(int looks, std::uint64_t first_sleep) {
        for (int i = 0; i < looks; ++i) {
            // The sleep must have begun before the clock moves, or the advance would pass before
            // the caller is waiting and that wait would never end. With 5 sleeps begun earlier,
            // first_sleep is 6, and pass i waits for sleep 6 + i.
            ASSERT_TRUE(k.clock().wait_for_sleeps(first_sleep + i)) << "wait " << i;
            k.clock().advance(TOVEK_INIT_WAIT_USEC);
        }
    }
    int count(const std::string &text) { return k.journal().count("console", text); }

    sim::KernelHarness k{kProfile};
    TOVEK_DATA *inst = nullptr;
    sim::FakeCaller root{0};
    sim::FakeCaller nobody{65534};
};

int record_csm(int cmd, void *arg, TOVEK_DATA *inst) {
    g_rec.calls++;
    g_rec.cmd = cmd;
    g_rec.arg = arg;
    g_rec.inst = inst;
    return 0;
}

// Unlike record_csm this keeps the channel, since worker commands share one handler for every
// node.
int record_worker(int cmd, channel_t channel, void *, TOVEK_DATA *) {
    g_rec.calls++;
    g_rec.cmd = cmd;
    g_rec.channel = channel;
    return 0;
}

TEST_F(TovekFrame, OpenNeedsPrivilegeOnlyForWriting) {
    EXPECT_EQ(k.open("tovek", TOVEK_CHAN_SYSST, FREAD, nobody), 0);
    EXPECT_EQ(k.open("tovek", TOVEK_CHAN_SYSST, FREAD | FWRITE, nobody), EPERM);
    EXPECT_EQ(k.open("tovek", TOVEK_CHAN_SYSST, FWRITE, nobody), EPERM);
    // Only the first of the three opens counted; the two refused ones left the number alone.
    EXPECT_EQ(inst->ulOpenCount, 1u);
    EXPECT_EQ(k.open("tovek", TOVEK_CHAN_SYSST, FREAD | FWRITE, root), 0);
    EXPECT_EQ(inst->ulOpenCount, 2u);
    // A terminating instance counts no opens; closes never go below zero.
    set_state(TOVEK_TERMINATING);
    EXPECT_EQ(k.open("tovek", TOVEK_CHAN_HWTBL, FREAD, root), 0);
    EXPECT_EQ(inst->ulOpenCount, 2u);
    // Three closes against a count of 2 take it through 1 and 0 and leave it at 0; an unsigned
    // count would otherwise wrap round.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(k.close("tovek", TOVEK_CHAN_SYSST, FREAD, root), 0);
    EXPECT_EQ(inst->ulOpenCount, 0u);
}

TEST_F(TovekFrame, RequestBeforeInitialisationTimesOutAfter140LooksOnTheMachineClock) {
    std::atomic<int> result{-1};
    std::uint64_t start = k.clock().now_us();
    std::uint64_t sleeps = k.clock().sleeps_begun();
    // The request blocks until the machine clock moves, so it needs its own thread while this one
    // drives the clock.
    std::thread caller([&] { result = k.ioctl("tovek", TOVEK_CHAN_SYSST, 0x31, nullptr, root); });
    // This finishes waits 1 to 139. The next line makes sure the 140th has begun, so the checks
    // that follow see the request one step before its time-out.
    step_waits(139, sleeps + 1);
    ASSERT_TRUE(k.clock().wait_for_sleeps(sleeps + 140));
    EXPECT_EQ(result, -1);   // still in its 140th wait
    EXPECT_EQ(count("tovek: Driver Initialization TIMED OUT!"), 0);
    k.clock().advance(TOVEK_INIT_WAIT_USEC);
    caller.join();
    EXPECT_EQ(result, 1);
    // 140 waits of 3,000,000 microseconds make 420,000,000, or seven minutes of machine time.
    EXPECT_EQ(k.clock().now_us() - start, 420000000u);
    EXPECT_EQ(count("tovek: Driver Initialization TIMED OUT!"), 1);
    EXPECT_EQ(k.journal().of_kind("console").back().level, "warning");
    EXPECT_EQ(g_rec.calls, 0);
    // Nothing changed: a later request waits again.
    std::thread again([&] { result = k.ioctl("tovek", TOVEK_CHAN_SYSST, 0x31, nullptr, root); });
    // Sleep 141 is the first wait of the second request, which shows that the time-out left no
    // lasting refusal behind.
    ASSERT_TRUE(k.clock().wait_for_sleeps(sleeps + 141));
    // Termination set during a wait is seen at the next look: the request returns 1 long before
    // its 140 looks are over, and the message count stays at 1.
    set_state(TOVEK_TERMINATING);
    k.clock().advance(TOVEK_INIT_WAIT_USEC);
    again.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(count("tovek: Driver Initialization TIMED OUT!"), 1);
}

TEST_F(TovekFrame, InitialisationDuringTheWaitProceedsAtTheNextLook) {
    g_channel[TOVEK_CHAN_SYSST] = record_csm;
    std::atomic<int> result{-1};
    int word = 0;
    std::uint64_t sleeps = k.clock().sleeps_begun();
    std::thread caller([&] { result = k.ioctl("tovek", TOVEK_CHAN_SYSST, 0x42, &word, nobody); });
    // Two waits pass without a result, and the third is under way when the state changes.
    step_waits(2, sleeps + 1);
    ASSERT_TRUE(k.clock().wait_for_sleeps(sleeps + 3));
    set_state(TOVEK_INITIALISED);
    // This is real time; the machine clock stands still. It gives a caller that woke too early the
    // chance to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result, -1);   // seen only at the next look
    k.clock().advance(TOVEK_INIT_WAIT_USEC);
    caller.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_rec.calls, 1);
    EXPECT_EQ(g_rec.cmd, 0x42);
    EXPECT_EQ(g_rec.arg, &word);   // the user address crosses unchanged
    EXPECT_EQ(g_rec.inst, inst);
    EXPECT_EQ(count("tovek: Driver Initialization TIMED OUT!"), 0);
}

TEST_F(TovekFrame, TerminatingRefusesHardwareRequestsAtOnce) {
    g_channel[TOVEK_CHAN_SYSST] = record_csm;
    // With both bits set, termination wins over initialisation. A handler is installed, so a call
    // count of 0 means the dispatcher itself refused.
    set_state(TOVEK_INITIALISED | TOVEK_TERMINATING);
    std::uint64_t sleeps = k.clock().sleeps_begun();
    EXPECT_EQ(k.ioctl("tovek", TOVEK_CHAN_SYSST, 0x31, nullptr, root), 1);
    // An unchanged count of sleeps shows that the refusal came without a single wait.
    EXPECT_EQ(k.clock().sleeps_begun(), sleeps);
    EXPECT_EQ(g_rec.calls, 0);
}

TEST_F(TovekFrame, WorkerCommandsRunOnAnyNodeInAnyStateForPrivilegedCallers) {
    g_worker = record_worker;
    std::uint64_t sleeps = k.clock().sleeps_begun();
    // The instance isn't initialised, and nobody moves the clock, so a command that fell into the
    // wait would hang here. Channels 0 and 9 have no channel handler, yet worker commands still
    // get through on them.
    for (channel_t ch : {channel_t(TOVEK_CHAN_HWTBL), channel_t(TOVEK_CHAN_SYSST), channel_t(0), channel_t(9)}) {
        g_rec = Recorded{};
        EXPECT_EQ(k.ioctl("tovek", ch, TOVEK_KTHREAD_INFO, nullptr, root), 0) << ch;
        EXPECT_EQ(g_rec.calls, 1);
        EXPECT_EQ(g_rec.channel, ch);
    }
    set_state(TOVEK_TERMINATING);
    g_rec = Recorded{};
    EXPECT_EQ(k.ioctl("tovek", TOVEK_CHAN_HWTBL, TOVEK_ECC_THRESHOLD_SET, nullptr, root), 0);
    EXPECT_EQ(g_rec.cmd, TOVEK_ECC_THRESHOLD_SET);
    EXPECT_EQ(k.clock().sleeps_begun(), sleeps);   // no initialisation wait
    // The daemon's commands change the driver: an unprivileged caller is refused.
    g_rec = Recorded{};
    // The refusal covers reading commands as well as changing ones, and it comes before the worker
    // handler, whose count stays 0.
    for (int cmd : {TOVEK_KTHREAD_INFO, TOVEK_KTHREAD_TERM, TOVEK_ECC_THRESHOLD_GET})
        EXPECT_EQ(k.ioctl("tovek", TOVEK_CHAN_HWTBL, cmd, nullptr, nobody), EPERM);
    EXPECT_EQ(g_rec.calls, 0);
    // Numbers just outside the range are hardware requests.
    EXPECT_FALSE(tovek_is_worker_command(0x564E4C00));
    EXPECT_FALSE(tovek_is_worker_command(0x564E4C0B));
}

int g_which;
// Each handler answers 100 plus its channel, so channel 3 gives 103. That can't be confused with
// success (0) or the refusal (1), and g_which confirms which function ran.
#define RECORD_CHANNEL(n) \
    int rec_##n(int, void *, TOVEK_DATA *) { g_which = n; return 100 + n; }
RECORD_CHANNEL(1)
RECORD_CHANNEL(2)
RECORD_CHANNEL(3)
RECORD_CHANNEL(4)
RECORD_CHANNEL(6)
RECORD_CHANNEL(8)
RECORD_CHANNEL(10)

TEST_F(TovekFrame, ChannelTablePicksTheHandlerAndRefusesUnknownChannels) {
    g_channel[1] = rec_1;
    g_channel[2] = rec_2;
    g_channel[3] = rec_3;
    g_channel[4] = rec_4;
    g_channel[6] = rec_6;
    g_channel[8] = rec_8;
    g_channel[10] = rec_10;
    set_state(TOVEK_INITIALISED);
    for (int ch : {1, 2, 3, 4, 6, 8, 10}) {
        g_which = 0;
        EXPECT_EQ(k.ioctl("tovek", static_cast<channel_t>(ch), 0x10, nullptr, root), 100 + ch);
        EXPECT_EQ(g_which, ch);
    }
    // Channels 0, 5, 7 and 9 are gaps among the known numbers; 11 and 200 lie beyond the last one.
    // All take the same refusal, with a message naming the channel.
    for (int ch : {0, 5, 7, 9, 11, 200}) {
        g_which = 0;
        EXPECT_EQ(k.ioctl("tovek", static_cast<channel_t>(ch), 0x10, nullptr, root), 1);
        EXPECT_EQ(g_which, 0);
        EXPECT_EQ(count("tovek: Unknown Device Node:  " + std::to_string(ch)), 1) << ch;
    }
    // The node table binds every node to its channel.
    std::map<std::string, channel_t> nodes;
    // A path missing from the table would read back as channel 0 below, because the map creates
    // absent entries with 0, and so fail its check.
    for (int i = 0; i < tovek_node_count; ++i) nodes[tovek_nodes[i].path] = tovek_nodes[i].channel;
    EXPECT_EQ(nodes["/dev/wdrec"], 1u);
    EXPECT_EQ(nodes["/dev/memfault"], 2u);
    EXPECT_EQ(nodes["/dev/sysst"], 3u);
    EXPECT_EQ(nodes["/dev/mchk"], 4u);
    EXPECT_EQ(nodes["/dev/imlx"], 6u);
    EXPECT_EQ(nodes["/dev/hwtbl"], 8u);
    EXPECT_EQ(nodes["/dev/nvfw"], 10u);
    EXPECT_EQ(nodes["/dev/hwtbl0.0"], 8u);
    EXPECT_EQ(nodes["/dev/nvfw0"], 10u);
}

// A request whose record points at a second buffer: copied in whole, the
// answer built, then copied out whole.
struct NestedReq {
    std::uint32_t len;
    char *text;
    std::uint32_t status;
};

int nested_handler(int, void *arg, TOVEK_DATA *) {
    NestedReq req;
    if (int r = tovekw_get_ubuff(arg, &req, sizeof req)) return r;
    char buf[64];
    // The length comes from the caller, so it is checked before the second copy; otherwise more
    // than 64 bytes could be written into buf.
    if (req.len > sizeof buf) return 1;
    if (int r = tovekw_get_ubuff(req.text, buf, req.len)) return r;
    for (std::uint32_t i = 0; i < req.len; ++i) buf[i] = static_cast<char>(std::toupper(buf[i]));
    req.status = 0x600D;
    // The text goes out before the record, so a failed text copy leaves the caller's status as it
    // was.
    if (int r = tovekw_put_ubuff(req.text, buf, req.len)) return r;
    return tovekw_put_ubuff(arg, &req, sizeof req);
}

TEST_F(TovekFrame, NestedCopiesAndBadUserAddresses) {
    g_channel[TOVEK_CHAN_HWTBL] = nested_handler;
    set_state(TOVEK_INITIALISED);
    // An array rather than a literal, because the handler writes the text back. The length 5
    // leaves out the closing NUL.
    char text[] = "hwtbl";
    NestedReq req{5, text, 0};
    EXPECT_EQ(k.ioctl("tovek", TOVEK_CHAN_HWTBL, 1, &req, nobody), 0);
    EXPECT_STREQ(text, "HWTBL");
    EXPECT_EQ(req.status, 0x600Du);

    // Mapping a page and releasing it at once gives an address of the right form with no memory
    // behind it.
    long page = sysconf(_SC_PAGESIZE);
    void *gone = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(gone, page);
    // A literal normally sits in read-only memory: the handler can copy it in, and only the copy
    // back fails.
    const char *ro = "read-only text";
    NestedReq bad_inner{5, static_cast<char *>(gone), 0};
    NestedReq ro_inner{5, const_cast<char *>(ro), 0};
    // The three requests fail at different steps: reading the record, reading the text, and
    // writing the text back. Each returns EFAULT.
    EXPECT_EQ(k.ioctl("tovek", TOVEK_CHAN_HWTBL, 1, gone, nobody), EFAULT);
    EXPECT_EQ(k.ioctl("tovek", TOVEK_CHAN_HWTBL, 1, &bad_inner, nobody), EFAULT);
    EXPECT_EQ(k.ioctl("tovek", TOVEK_CHAN_HWTBL, 1, &ro_inner, nobody), EFAULT);
    EXPECT_EQ(bad_inner.status, 0u);   // nothing copied out after a failure
    // The driver goes on.
    EXPECT_EQ(k.ioctl("tovek", TOVEK_CHAN_HWTBL, 1, &req, nobody), 0);
}

// Entry 0 carries the count through the test: three maps make it 3, the unmap 2, and the reuse
// near the end 3 again, the figure the release message reports.
TEST_F(TovekFrame, MappingTableReusesRangesAndHoldsSixteen) {
    const std::uint32_t base = 0xE0000;
    void *a = tovekw_map32_bit_phys(base, 0x100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(tovekw_map32_bit_phys(base, 0x100), a);    // same range: one entry, two uses
    EXPECT_EQ(tovekw_map32_bit_phys(base, 0x80), a);     // covered by it
    TOVEK_MAPPING &m0 = inst->pLocks->Mappings[0];
    EXPECT_EQ(m0.ulUseCount, 3u);
    tovekw_unmap32_bit_phys(a, 0x100);
    EXPECT_EQ(m0.ulUseCount, 2u);
    EXPECT_EQ(m0.pVirtAddr, a);                          // stays mapped
    // The existing entry covers only 0x100 bytes, so 0x200 at the same address can't share it and
    // takes slot 1.
    void *longer = tovekw_map32_bit_phys(base, 0x200);   // longer at the same address: new entry
    ASSERT_NE(longer, nullptr);
    EXPECT_EQ(inst->pLocks->Mappings[1].ulLength, 0x200u);
    // The plain memory behind the mapping is the machine's.
    const std::uint8_t sig[4] = {'$', 'S', 'H', 'F'};
    ASSERT_TRUE(k.machine().phys.write(base, sig, 4));
    // The four bytes 24 53 48 46 read as a little-endian double word give 0x46485324.
    EXPECT_EQ(tovekw_in_dword_mem(a), 0x46485324u);
    // Slots 0 and 1 are taken, so these 14 ranges fill the table. They lie 0x1000 apart and are
    // 0x100 long, so none is covered by another and each needs its own entry.
    for (std::uint32_t i = 2; i < 16; ++i) EXPECT_NE(tovekw_map32_bit_phys(base + i * 0x1000, 0x100), nullptr) << i;
    EXPECT_EQ(tovekw_map32_bit_phys(base + 0x18000, 0x100), nullptr);   // the 17th
    EXPECT_EQ(tovekw_map32_bit_phys(base, 0x100), a);                   // reuse still works
    int memaddr = 0;
    // The registry gains one MEMADDR value per table entry; reusing an entry adds none, hence 16
    // despite the extra calls.
    for (auto &v : ddi::rm_values(1)) memaddr += v.name == "MEMADDR";
    EXPECT_EQ(memaddr, 16);
    // Release notes the mappings still in use, in the system log only.
    int before = k.machine().phys.mappings();
    ddi::remove_boards("tovek");   // the kernel's remove of the board
    EXPECT_EQ(k.journal().count("syslog", "tovek: Physical Address: 0xe0000,  use_count:  3"), 1);
    // All 16 mappings are gone even though their use counts weren't 0. The test makes no use of
    // inst or m0 after the remove.
    EXPECT_EQ(k.machine().phys.mappings(), before - 16);
    EXPECT_EQ(pInstanceData, nullptr);
}

TEST_F(TovekFrame, MicrodelayBusyWaitsBelow15msAndSleepsFromThere) {
    long sleeps = ddi::counters().delays, spins = ddi::counters().usecwaits;
    std::uint64_t t0 = k.clock().now_us();
    // One microsecond below the limit, the call spins, and the spin itself moves the machine clock
    // by 14999, so no second thread is needed.
    tovekw_microdelay(14999);
    EXPECT_EQ(ddi::counters().usecwaits, spins + 1);
    EXPECT_EQ(ddi::counters().delays, sleeps);
    EXPECT_EQ(k.clock().now_us(), t0 + 14999);
    std::atomic<bool> done{false};
    // A sleeping delay ends only when the clock is advanced, so this call runs on its own thread.
    std::thread t([&] {
        tovekw_microdelay(15000);
        done = true;
    });
    // The counters are read only once the sleeper is known to be waiting; otherwise the thread
    // might not have reached its delay.
    ASSERT_TRUE(k.clock().wait_for_sleepers(1));
    EXPECT_EQ(ddi::counters().delays, sleeps + 1);
    EXPECT_EQ(ddi::counters().last_delay_ticks, 2);   // 1.5 ticks, rounded up
    EXPECT_EQ(ddi::counters().usecwaits, spins + 1);
    // Two ticks of 10,000 microseconds each, the whole of the rounded-up delay.
    k.clock().advance(20000);
    t.join();
    EXPECT_TRUE(done);
}

TEST_F(TovekFrame, ConsoleMessagesCarryThePrefixAtTheirLevels) {
    std::vector<std::string> panics;
    // The handler catches the level 4 message so that the test can go on. It refers to the local
    // vector, so it is taken out again before the test ends.
    ddi::set_panic_handler([&](const std::string &t) { panics.push_back(t); });
    struct Case {
        int level;
        const char *expect_level;
    } cases[] = {{1, "note"}, {2, "warning"}, {3, "warning"}, {5, "warning"}, {4, "panic"}};
    for (auto &c : cases) {
        tovekw_print(c.level, inst, "level %d text %s\n", c.level, "x");
        auto last = k.journal().of_kind("console").back();
        // The format ends in a newline but the recorded text doesn't.
        EXPECT_EQ(last.text, "tovek: level " + std::to_string(c.level) + " text x") << c.level;
        EXPECT_EQ(last.level, c.expect_level) << c.level;
    }
    EXPECT_EQ(panics.size(), 1u);
    // The last sequence number so far marks the place, so the next query returns only the lines
    // added by the call below.
    std::uint64_t before = k.journal().since().back().seq;
    tovekw_print(7, inst, "odd %x", 0x1f);
    auto lines = k.journal().since(before);
    // An unknown level costs no message: a complaint naming the level comes first, then the text
    // itself as a warning.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "tovek:  Invalid Error Level from Common Code:  7");
    EXPECT_EQ(lines[1].text, "tovek: odd 1f");
    EXPECT_EQ(lines[1].level, "warning");
    // An overlong format is cut at the buffer's end, not past it.
    std::string longfmt(400, 'y');
    tovekw_print(1, inst, longfmt.c_str());
    // One byte of the buffer holds the NUL. The 400 characters must exceed gPrintfBuff for this to
    // hold, so a larger buffer needs a longer text.
    EXPECT_EQ(k.journal().of_kind("console").back().text.size(), sizeof gPrintfBuff - 1);
    ddi::set_panic_handler(nullptr);
}

TEST_F(TovekFrame, SmallHelpers) {
    EXPECT_EQ(tovekw_strncmp("ab", "ac", 2), -1);
    EXPECT_EQ(tovekw_strncmp("ab", "ac", 1), 0);
    // The result is the difference of the characters, not just its sign: 0x80 as a signed
    // character is -128, and -128 - 1 is -129.
    EXPECT_EQ(tovekw_strncmp("\x80", "\x01", 1), -129);   // signed characters
    struct {
        const char *text;
        ulong_t value;
    } hex[] = {{"0x59CCB203", 0x59CCB203}, {"59ccb203", 0x59CCB203}, {"x1X2", 0x12}, {"", 0}, {"12g3", 0x12}};
    for (auto &h : hex) EXPECT_EQ(tovekw_hextol(h.text), h.value) << h.text;
    std::uint8_t buf[4] = {1, 2, 3, 4};
    // Three of four bytes are filled; the fourth keeps its 4, which shows that the count is
    // respected.
    tovekw_memset(buf, 0xAB, 3);
    EXPECT_EQ(buf[2], 0xAB);
    EXPECT_EQ(buf[3], 4);
    tovekw_memset(buf, 0, 4);
    EXPECT_EQ(buf[0], 0);
    void *p = tovekw_malloc(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<char *>(p)[9], 0);
    tovekw_free(p, 10);
    // This test never advances the clock, so the time is still the one at the start.
    std::uint32_t expect = static_cast<std::uint32_t>(k.clock().epoch_at_start());
    EXPECT_EQ(tovekw_get_seconds_from_jan11970(), expect);
    EXPECT_EQ(inst->ulProcessorCount, 4u);
    EXPECT_EQ(tovekw_read_byte(0x80), 0xFF);   // nothing claims the port
}

int g_hot_add_answer[2];
int g_hot_add_calls;
std::uint32_t g_hot_add_args[5];
int fake_hot_add(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, int e) {
    std::uint32_t args[5] = {a, b, c, d, static_cast<std::uint32_t>(e)};
    std::memcpy(g_hot_add_args, args, sizeof args);
    // The call number picks the answer, so the first call gets entry 0 and the second entry 1.
    // There are only two answers, and the counter must be reset before each use.
    return g_hot_add_answer[g_hot_add_calls++];
}
int g_iml_ops;
int fake_reg_iml(int op, void *) {
    // Each operation is appended as a decimal digit, which keeps the order: 1 and then 2 gives 12,
    // while the reverse would give 21.
    g_iml_ops = g_iml_ops * 10 + op;
    return 0;
}

TEST_F(TovekFrame, WeakCallsIntoOtherModules) {
    // An empty journal has no last entry to ask for a number, so 0 stands for its beginning.
    std::uint64_t before = k.journal().since().empty() ? 0 : k.journal().since().back().seq;
    EXPECT_EQ(tovekw_add_memory(0x40000000, 0, 0x2000000, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(tovekw_register_IML(nullptr), 0);
    EXPECT_EQ(tovekw_log_to_KCB(nullptr), 0);
    EXPECT_EQ(k.journal().since(before).size(), 0u);   // absent modules: no message

    mod_export("dynamic_add_memory", reinterpret_cast<void *>(&fake_hot_add));
    // first and second are the module's answers to the two possible calls, and start2 is the
    // second range's address, with 0 for no second range. The last row fails in the second call,
    // which the message marks with "tovek(2)".
    struct Case {
        int first, second;
        std::uint32_t start2;
        int answer;
        const char *message;
    } cases[] = {
        {0, 0, 0, 0, nullptr},
        {0, 0, 0x80000000, 0, nullptr},
        {7, 0, 0, 1, "tovek: Hot Add Memory size is too big."},
        {22, 0, 0, 1, "tovek: The memory size you requested to add was not a multiple of 32MB."},
        {159, 0, 0, 1, "tovek: Hot Add Memory not supported."},
        {0x41, 0, 0, 1, "tovek: (dynamic_add_memory) Unknown Error ID: 0x41"},
        {0, 159, 0x80000000, 1, "tovek(2): Hot Add Memory not supported."},
    };
    for (auto &c : cases) {
        g_hot_add_answer[0] = c.first;
        g_hot_add_answer[1] = c.second;
        g_hot_add_calls = 0;
        std::uint64_t seq = k.journal().since().empty() ? 0 : k.journal().since().back().seq;
        EXPECT_EQ(tovekw_add_memory(0x40000000, 1, 0x2000000, 0, c.start2, 0, 0x4000000, 0), c.answer);
        auto lines = k.journal().since(seq);
        if (c.message) {
            ASSERT_EQ(lines.size(), 1u) << c.message;
            EXPECT_EQ(lines[0].text, c.message);
            EXPECT_EQ(lines[0].level, "warning");
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // The second call needs both a successful first call and a second range: the row with 7
        // stops after one, and the row with 0x80000000 makes two.
        EXPECT_EQ(g_hot_add_calls, c.first == 0 && c.start2 ? 2 : 1);
    }
    g_hot_add_answer[0] = 0;
    g_hot_add_calls = 0;
    // Distinct values for the address, the size and the fourth argument show that they arrive in
    // order; the fifth reaches the module as 0.
    tovekw_add_memory(0x40000000, 1, 0x2000000, 3, 0, 0, 0, 0);
    const std::uint32_t expect[5] = {0x40000000, 1, 0x2000000, 3, 0};
    EXPECT_EQ(std::memcmp(g_hot_add_args, expect, sizeof expect), 0);

    mod_export("imlxw_reg_iml_handler", reinterpret_cast<void *>(&fake_reg_iml));
    g_iml_ops = 0;
    tovekw_register_IML(nullptr);
    tovekw_deregister_IML(nullptr);
    // Registering passes operation 1 and deregistering operation 2 to the same handler.
    EXPECT_EQ(g_iml_ops, 12);
}

TEST_F(TovekFrame, GracefulShutdownAsksTheKernelByState) {
    tovekw_graceful_shutdown(inst);
    set_state(TOVEK_POWEROFF);
    tovekw_graceful_shutdown(inst);
    EXPECT_TRUE(inst->ulState & TOVEK_SHUTDOWN_ASKED);
    EXPECT_NE(inst->pLocks->TimerId[0], 0);
    // At 59 s only the two direct requests exist; one second more brings the single retry from
    // timer slot 0.
    k.clock().advance(59000000);
    EXPECT_EQ(ddi::shutdown_requests().size(), 2u);
    k.clock().advance(1000000);   // the retry after 60 s
    auto req = ddi::shutdown_requests();
    ASSERT_EQ(req.size(), 3u);
    // The pairs follow the calls: (0, 1) without the power-off bit, (0, 0) with it, and (1, 0)
    // from the retry.
    EXPECT_EQ(req[0], std::make_pair(0, 1));
    EXPECT_EQ(req[1], std::make_pair(0, 0));
    EXPECT_EQ(req[2], std::make_pair(1, 0));
}

// The count is a plain int that the test reads straight after an advance, so it relies on the
// callback having finished by then.
void count_tick(void *arg) { ++*static_cast<int *>(arg); }

TEST_F(TovekFrame, TimerSlotsAndWaits) {
    int ticks = 0;
    tovekw_timeout(count_tick, &ticks, 60000000, 1, inst);
    EXPECT_NE(inst->pLocks->TimerId[1], 0);
    tovekw_timeout(count_tick, &ticks, 30000000, 3, inst);
    // The cancelled timer would have run at 30 s, so a count of 1 after 60 s can only come from
    // slot 1.
    tovekw_cancel_timeout(3, inst);
    EXPECT_EQ(inst->pLocks->TimerId[3], 0);
    k.clock().advance(60000000);
    EXPECT_EQ(ticks, 1);
    // A long time (past 2^31 microseconds) is not cut short.
    tovekw_timeout(count_tick, &ticks, 3000000000u, 3, inst);
    k.clock().advance(2999000000ull);
    EXPECT_EQ(ticks, 1);
    k.clock().advance(1000000);
    EXPECT_EQ(ticks, 2);

    // The worker's wait gives up the queue lock and has it again on waking.
    std::atomic<int> woke{-1};
    std::thread worker([&] {
        tovekw_lock_queue(inst);
        woke = tovekw_wait_for_event(inst);
        EXPECT_EQ(ddi::spin_locks_held(), 1);
        tovekw_unlock_queue(inst);
    });
    // Real time for the worker to reach its wait. The lock can then be taken here only because the
    // wait has let go of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    tovekw_lock_queue(inst);   // free while the worker waits
    tovekw_event_notify(inst);
    tovekw_unlock_queue(inst);
    worker.join();
    EXPECT_EQ(woke, 0);
    set_state(TOVEK_TERMINATING);
    // The wait is entered with the queue lock held, as in the worker above. Nobody will notify
    // this one, so it comes back only because the instance is terminating.
    tovekw_lock_queue(inst);
    EXPECT_NE(tovekw_mca_thread_wait(inst), 0);   // at once
    tovekw_unlock_queue(inst);

    // The I2C semaphore wait returns at once while terminating; the thread lock sleeps.
    ASSERT_EQ(tovekw_alloc_semaphore(inst), 0);
    tovekw_wait_semaphore(inst);
    tovekw_signal_semaphore(inst);
    tovekw_free_semaphore(inst);
    EXPECT_EQ(inst->pLocks->pIicLock, nullptr);
    ASSERT_EQ(tovekw_alloc_lock(inst), 0);
    tovekw_take_lock(inst);
    tovekw_release_lock(inst);
    tovekw_free_lock(inst);
}

TEST_F(TovekFrame, ModuleFrameDriverDescriptionAndDeviceInformation) {
    const drvinfo_t *d = ddi::find_driver("tovek");
    ASSERT_EQ(d, &tovekw_drvinfo);
    EXPECT_EQ(d->drv_flags, 0x100);
    EXPECT_EQ(d->drv_maxchan, 11);
    EXPECT_EQ(d->drv_ops->d_biostart, nullptr);
    EXPECT_EQ(d->drv_ops->d_drvctl, nullptr);
    EXPECT_EQ(d->drv_ops->d_mmap, nullptr);
    ASSERT_NE(tovekw_bcb, nullptr);
    EXPECT_EQ(tovekw_bcb->bcb_addrtypes, 0x20);
    EXPECT_EQ(tovekw_bcb->bcb_granularity, 1u);
    ASSERT_NE(tovekw_bcb->bcb_physreqp, nullptr);
    // The answer is four bytes of size, all 0, and then the flags 0x0080 low byte first, which
    // gives 80 00 at the end.
    unsigned char size[6];
    ASSERT_EQ(tovek_devinfo(inst, 3, DI_SIZE, size), 0);
    const unsigned char expect[6] = {0, 0, 0, 0, 0x80, 0};
    EXPECT_EQ(std::memcmp(size, expect, 6), 0);
    bcb_t *bcb = nullptr;
    EXPECT_EQ(tovek_devinfo(inst, 3, DI_RBCBP, &bcb), 0);
    EXPECT_EQ(bcb, tovekw_bcb);
    EXPECT_EQ(tovek_devinfo(inst, 3, DI_WBCBP, &bcb), 0);
    EXPECT_EQ(tovek_devinfo(inst, 3, 1, &bcb), 122);
    // Suspend, resume, 0 and an arbitrary 7 all get 122, since this frame's operations supply no
    // configuration function.
    for (int f : {0, CFG_SUSPEND, CFG_RESUME, 7}) EXPECT_EQ(tovek_config(f, inst, 1), 122) << f;
    EXPECT_EQ(tovekwintr(inst), 2);   // the interrupt work found nothing
    EXPECT_TRUE(inst->ulState & TOVEK_PRESENT);
}

TEST_F(TovekFrame, ManyCallersTimeOutTogetherWithWholeMessages) {
    constexpr int kCallers = 12;
    std::vector<std::thread> callers;
    std::atomic<int> ones{0};
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&] {
            if (k.ioctl("tovek", TOVEK_CHAN_SYSST, 0x31, nullptr, root) == 1) ones++;
        });
    // All twelve must be asleep before the first advance, so that they start their waits from the
    // same moment.
    ASSERT_TRUE(k.clock().wait_for_sleepers(kCallers));
    // Every caller waits its own 140 looks; jump well past them in steps.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline is in real time and bounds the loop if a caller never returns.
    while (ones < kCallers && std::chrono::steady_clock::now() < deadline) {
        // Callers that have finished no longer sleep, so only the rest are waited for: with 5
        // done, 7.
        k.clock().wait_for_sleepers(kCallers - ones, 50);
        k.clock().advance(TOVEK_INIT_WAIT_USEC);
    }
    ASSERT_EQ(ones, kCallers);
    for (auto &t : callers) t.join();
    EXPECT_EQ(ones, kCallers);
    EXPECT_EQ(count("tovek: Driver Initialization TIMED OUT!"), kCallers);
    // The total equals the number of time-out messages, so the console holds no split or extra
    // line from callers printing at the same time.
    EXPECT_EQ(k.journal().of_kind("console").size(), static_cast<std::size_t>(kCallers));
}

}  // namespace
