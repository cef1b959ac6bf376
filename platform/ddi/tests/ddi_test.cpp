// The DDI stand-in on a hand-driven machine.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/ddi/ddi.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/machine.h"

namespace {

// A caller whose memory is one buffer at a made-up user address.
class BufferUser : public ddi::UserSpace {
public:
    // The buffer is 64 bytes long, so valid user addresses run from 0x10000 up to and including
    // 0x1003F.
    static constexpr std::uintptr_t kBase = 0x10000;
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(64);
    // A range is accepted or refused whole, before any byte is copied. The end is exclusive, so a
    // copy that stops exactly at kBase + 64 still passes.
    int copyin(std::uintptr_t u, void *k, std::size_t n) override {
        if (u < kBase || u + n > kBase + mem.size()) return EFAULT;
        std::memcpy(k, mem.data() + (u - kBase), n);
        return 0;
    }
    int copyout(const void *k, std::uintptr_t u, std::size_t n) override {
        if (u < kBase || u + n > kBase + mem.size()) return EFAULT;
        std::memcpy(mem.data() + (u - kBase), k, n);
        return 0;
    }
};

// Each test gets its own machine with two processors and one board. The tests below rely on the
// board's key 5, its IRQ 9 and its MEMADDR window.
class Ddi : public ::testing::Test {
protected:
    // The profile must be applied before boot, because boot takes the boards and the processor
    // count from the machine. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(sim::parse_profile(R"({"cpus": [{"apic_id": 0}, {"apic_id": 1}],
            "boards": [{"key": 5, "driver": "demo", "values": {"BRDID": "0x59CC00D7", "IRQ": 9,
                        "MEMADDR": ["0xFE000000", "0xFE000FFF"]}}]})",
                                       &profile, &err)) << err;
        ASSERT_TRUE(m.apply(profile, &err)) << err;
        ddi::boot(&m);
    }
    // Runs before the fixture's members are destroyed, so the kernel drops its state while the
    // machine it was booted on still exists.
    void TearDown() override { ddi::reset(); }
    sim::MachineProfile profile;
    sim::Machine m;
};

lkinfo_t lk_info = {"demo lock", 0, {0, 0}};

TEST_F(Ddi, KmemChecksTheSizeAtFree) {
    // The counters are shared by the whole process, so the test compares with a starting value
    // rather than with zero.
    long before = ddi::counters().kmem_blocks;
    char *p = static_cast<char *>(kmem_zalloc(24, KM_NOSLEEP));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[23], 0);
    EXPECT_EQ(ddi::counters().kmem_blocks, before + 1);
    // A death test runs its statement in a child process. In this process the block is still
    // allocated, and the matching free below has to give it back.
    EXPECT_DEATH(kmem_free(p, 25), "size other than the allocation");
    kmem_free(p, 24);
    EXPECT_EQ(ddi::counters().kmem_blocks, before);
}

TEST_F(Ddi, SleepingUnderASpinLockIsCaught) {
    lock_t *l = LOCK_ALLOC(1, pldisk, &lk_info, KM_NOSLEEP);
    sleep_t *s = SLEEP_ALLOC(0, &lk_info, KM_NOSLEEP);
    sv_t *sv = SV_ALLOC(KM_NOSLEEP);
    lock_t *other = LOCK_ALLOC(1, pldisk, &lk_info, KM_NOSLEEP);
    // LOCK answers the level that was in force before it. The value is kept so that the last
    // UNLOCK can restore it.
    pl_t old = LOCK(l, pldisk);
    EXPECT_EQ(old, plbase);
    EXPECT_EQ(ddi::current_pl(), pldisk);
    // Each of these deaths happens in a child process, so l stays held here and every check starts
    // from the same state.
    EXPECT_DEATH(delay(1), "delay while holding a spin lock");
    EXPECT_DEATH(SLEEP_LOCK(s, primed), "SLEEP_LOCK while holding a spin lock");
    EXPECT_DEATH(kmem_alloc(8, KM_SLEEP), "KM_SLEEP.*spin lock");
    char buf[4];
    EXPECT_DEATH(copyin(reinterpret_cast<void *>(0x10000), buf, 4), "copyin while holding a spin lock");
    EXPECT_DEATH(LOCK(l, pldisk), "already holds");
    // SV_WAIT gives up only the lock it is passed. With l held as well, the thread would go to
    // sleep still holding a spin lock, which is what the check must catch.
    LOCK(other, pldisk);
    EXPECT_DEATH(SV_WAIT(sv, primed, other), "another spin lock");
    // Unlocks to pldisk and not to the base level, because l is still held at pldisk.
    UNLOCK(other, pldisk);
    void *p = kmem_alloc(8, KM_NOSLEEP);   // allowed: does not sleep
    kmem_free(p, 8);
    UNLOCK(l, old);
    EXPECT_EQ(ddi::spin_locks_held(), 0);
    SLEEP_LOCK(s, primed);
    EXPECT_FALSE(SLEEP_TRYLOCK(s));
    SLEEP_UNLOCK(s);
    SV_DEALLOC(sv);
    SLEEP_DEALLOC(s);
    LOCK_DEALLOC(l);
    LOCK_DEALLOC(other);
}

TEST_F(Ddi, SvWaitGivesUpItsLockAndBroadcastWakesEveryWaiter) {
    lock_t *l = LOCK_ALLOC(1, pldisk, &lk_info, KM_NOSLEEP);
    sv_t *sv = SV_ALLOC(KM_NOSLEEP);
    std::atomic<int> woken{0};
    int flag = 0;
    auto waiter = [&] {
        pl_t pl = LOCK(l, pldisk);
        (void)pl;
        // SV_WAIT comes back without the lock, so the loop takes it again before it reads flag, a
        // plain int that l protects.
        while (!flag) {
            SV_WAIT(sv, primed, l);
            LOCK(l, pldisk);
        }
        UNLOCK(l, plbase);
        woken++;
    };
    std::thread a(waiter), b(waiter);
    // Gives both threads time to fall asleep. The test cannot hang if one is late: it then finds
    // flag already set and never waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pl_t pl = LOCK(l, pldisk);   // free while they wait
    // The flag changes and the broadcast goes out under the lock. A waiter therefore cannot test
    // the old flag and then miss the wake-up.
    flag = 1;
    SV_BROADCAST(sv, 0);
    UNLOCK(l, pl);
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    SV_DEALLOC(sv);
    LOCK_DEALLOC(l);
}

TEST_F(Ddi, SignalEndsOnlyAnInterruptibleWait) {
    lock_t *l = LOCK_ALLOC(1, pldisk, &lk_info, KM_NOSLEEP);
    sv_t *sv = SV_ALLOC(KM_NOSLEEP);
    ddi::Proc proc;
    std::atomic<int> result{-1};
    std::thread t([&] {
        // signal_proc marks a Proc, so the waiting thread must have that Proc as its current
        // process for the signal to reach it.
        ddi::ProcScope scope(&proc);
        LOCK(l, pldisk);
        result = SV_WAIT_SIG(sv, primed, l);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The initial -1 shows that the wait has not returned. Only after the signal does it end, with
    // B_FALSE.
    EXPECT_EQ(result, -1);
    ddi::signal_proc(&proc);
    t.join();
    EXPECT_EQ(result, B_FALSE);
    EXPECT_EQ(ddi::spin_locks_held(), 0);
    SV_DEALLOC(sv);
    LOCK_DEALLOC(l);
}

TEST_F(Ddi, TimeoutsRunOnTheMachineClockAndCanBeCancelled) {
    // These are static because a lambda that becomes a plain function pointer cannot capture
    // locals. They are cleared below since statics outlive one run of the test.
    static std::atomic<int> runs;
    static std::atomic<int> level;
    runs = 0;
    auto fn = +[](void *arg) {
        runs += *static_cast<int *>(arg);
        level = ddi::current_pl();
    };
    int one = 1, hundred = 100;
    // A tick is 10000 us here and part ticks round up: (10001 + 9999) / 10000 = 2.
    EXPECT_EQ(drv_usectohz(10001), 2);
    toid_t a = itimeout(fn, &one, drv_usectohz(3000000), pldisk);
    // Adds 100 where the other adds 1, so a cancelled timeout that ran anyway would show as a
    // wrong sum.
    toid_t b = itimeout(fn, &hundred, drv_usectohz(3000000), pldisk);
    ASSERT_NE(a, 0);
    untimeout(b);
    // Both timeouts are due after 300 ticks, or 3000000 us. This stops one tick short, and the
    // next advance lands exactly on the due time.
    m.clock.advance(2990000);
    EXPECT_EQ(runs, 0);
    m.clock.advance(10000);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(level, pldisk);
    untimeout(a);   // already ran: nothing happens
    ulong_t lbolt = 0, now = 0;
    drv_getparm(LBOLT, &lbolt);
    drv_getparm(TIME, &now);
    // 3000000 us of machine time divided by 10000 us per tick.
    EXPECT_EQ(lbolt, 300u);
    EXPECT_EQ(now, m.clock.epoch_at_start() + 3);
}

TEST_F(Ddi, DelaySleepsAndUsecwaitSpendsMachineTime) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        delay(drv_usectohz(15000));
        done = true;
    });
    // delay works out its due time from the clock as it is called. Advancing before the thread
    // sleeps would move that due time and break the sums below.
    ASSERT_TRUE(m.clock.wait_for_sleepers(1));
    EXPECT_FALSE(done);
    m.clock.advance(15000);   // 1.5 ticks: the sleep was rounded up to 2
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    // 15000 + 5000 reaches the 20000 us of two full ticks.
    m.clock.advance(5000);
    t.join();
    std::uint64_t before = m.clock.now_us();
    // A busy-wait is not rounded to ticks, and it moves the clock itself, so no other thread has
    // to advance it.
    drv_usecwait(14999);
    EXPECT_EQ(m.clock.now_us(), before + 14999);
}

TEST_F(Ddi, ResourceManagerTransactions) {
    char val[16];
    cm_args a{5, "BRDID", val, sizeof val, 0};
    EXPECT_EQ(cm_getval(&a), EPERM);   // outside a transaction
    EXPECT_EQ(cm_begin_trans(99, RM_READ), EINVAL);
    ASSERT_EQ(cm_begin_trans(5, RM_READ), 0);
    ASSERT_EQ(cm_getval(&a), 0);
    EXPECT_STREQ(val, "0x59CC00D7");
    std::uint32_t irq = 0;
    // The value needs four bytes. A buffer of two is refused with EOVERFLOW, and the same request
    // succeeds once its length is corrected.
    cm_args b{5, "IRQ", &irq, 2, 0};
    EXPECT_EQ(cm_getval(&b), EOVERFLOW);
    b.cm_vallen = 4;
    ASSERT_EQ(cm_getval(&b), 0);
    EXPECT_EQ(irq, 9u);
    // Both bounds belong to the window, so its size is 0x1FFF - 0x1000 + 1 = 0x1000, as
    // devmem_size answers below.
    std::uint32_t range[2] = {0x1000, 0x1FFF};
    cm_args c{5, "MEMADDR", range, 8, 0};
    EXPECT_EQ(cm_addval(&c), EPERM);   // read transaction
    cm_end_trans(5);
    ASSERT_EQ(cm_begin_trans(5, RM_RDWR), 0);
    ASSERT_EQ(cm_addval(&c), 0);
    cm_args d{5, "MEMADDR", nullptr, 0, 0};
    ASSERT_EQ(cm_delval(&d), 0);       // the profile's window; the new one becomes number 0
    cm_end_trans(5);
    size_t size = 0;
    ASSERT_EQ(devmem_size(5, 0, &size), 0);
    EXPECT_EQ(size, 0x1000u);
    // Offset and length are checked together: 0x800 + 0x900 = 0x1100, more than the window's
    // 0x1000.
    EXPECT_EQ(devmem_mapin(5, 0, 0x800, 0x900), nullptr);   // beyond the value
    void *va = devmem_mapin(5, 0, 0, 0x1000);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(ddi_mem_read32(va), 0xFFFFFFFFu);             // nothing there: open bus
    devmem_mapout(va, 0x1000);
}

TEST_F(Ddi, CopiesPrivilegeAndConsole) {
    BufferUser user;
    ddi::Proc proc;
    proc.user = &user;
    proc.cred.cr_uid = 65534;
    char k[8] = "abcdefg";
    // The address range is valid, but no ProcScope is active yet, so there is no user memory to
    // copy to.
    EXPECT_EQ(copyout(k, reinterpret_cast<void *>(BufferUser::kBase + 60), 4), EFAULT);  // no process
    {
        ddi::ProcScope scope(&proc);
        // 60 + 4 = 64 just fits the buffer. One byte further on, 61 + 4 = 65 does not.
        EXPECT_EQ(copyout(k, reinterpret_cast<void *>(BufferUser::kBase + 60), 4), 0);
        EXPECT_EQ(copyout(k, reinterpret_cast<void *>(BufferUser::kBase + 61), 4), EFAULT);
        char back[4] = {};
        EXPECT_EQ(copyin(reinterpret_cast<void *>(BufferUser::kBase + 60), back, 4), 0);
        EXPECT_EQ(std::memcmp(back, "abcd", 4), 0);
        cred_t *cr = nullptr;
        ASSERT_EQ(drv_getparm(UCRED, &cr), 0);
        EXPECT_EQ(drv_priv(cr), EPERM);
        // UCRED handed out a pointer to the process's own credentials, so this change is seen
        // through cr without asking again.
        proc.cred.cr_uid = 0;
        EXPECT_EQ(drv_priv(cr), 0);
    }
    cmn_err(CE_WARN, "drv: %d items", 3);
    // The leading exclamation mark sends the message to the log only and is not part of the logged
    // text.
    cmn_err(CE_NOTE, "!drv: log only %s", "x");
    EXPECT_EQ(m.journal.count("console", "drv: 3 items"), 1);
    EXPECT_EQ(m.journal.count("syslog", "drv: log only x"), 1);
    EXPECT_EQ(m.journal.of_kind("console").back().level, "warning");
}

// The answer 0 claims the interrupt, which is what raise_interrupt counts.
int demo_intr(void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
}
// Adds 10 where the interrupt handler adds 1, so a total of 11 proves one call of each.
int demo_cb(void *arg) {
    *static_cast<int *>(arg) += 10;
    return 0;
}

TEST_F(Ddi, InterruptsCallbacksWeakSymbolsCpusAndPorts) {
    int hits = 0;
    void *cookie = nullptr;
    // The handler is attached by board key. The interrupt number comes from the board's IRQ value,
    // so 9 reaches it and 10 does not.
    ASSERT_EQ(cm_intr_attach(5, demo_intr, &hits, nullptr, &cookie), 0);
    EXPECT_EQ(ddi::raise_interrupt(10), 0);
    EXPECT_EQ(ddi::raise_interrupt(9), 1);
    EXPECT_EQ(hits, 1);
    cm_intr_detach(cookie);
    EXPECT_EQ(ddi::raise_interrupt(9), 0);

    ASSERT_EQ(drv_callback(DRV_CB_NMI, demo_cb, &hits), 0);
    EXPECT_EQ(ddi::run_callbacks(DRV_CB_NMI), 1);
    EXPECT_EQ(hits, 11);
    EXPECT_EQ(drv_callback(DRV_CB_NMI_DETACH, demo_cb, &hits), 0);
    EXPECT_EQ(ddi::callbacks(DRV_CB_NMI), 0);
    EXPECT_EQ(drv_callback(3, demo_cb, &hits), EINVAL);

    EXPECT_EQ(mod_weak("imlxw_KCB_interface"), nullptr);
    // The function's address serves only as a recognisable pointer; nothing calls it through the
    // symbol.
    mod_export("imlxw_KCB_interface", reinterpret_cast<void *>(&demo_cb));
    EXPECT_EQ(mod_weak("imlxw_KCB_interface"), reinterpret_cast<void *>(&demo_cb));
    mod_unexport("imlxw_KCB_interface");
    EXPECT_EQ(mod_weak("imlxw_KCB_interface"), nullptr);

    EXPECT_EQ(ddi_cpu_count(), 2);
    // The binding belongs to the calling thread, so a separate thread is used and the test's own
    // thread stays on processor 0.
    std::thread([] {
        ddi_bind_cpu(1);
        EXPECT_EQ(ddi_current_cpu(), 1);
    }).join();
    EXPECT_EQ(ddi_current_cpu(), 0);
    EXPECT_DEATH(ddi_bind_cpu(2), "lacks");

    EXPECT_EQ(inb(0x2E), 0xFF);
    drv_shutdown(0, 1);
    ASSERT_EQ(ddi::shutdown_requests().size(), 1u);
    EXPECT_EQ(m.journal.count("shutdown", "0 1"), 1);
}

// A machine reset ends the kernel's callbacks where they busy-wait, as a
// processor restarts; busy-waits outside them, and callbacks run after it,
// go on as before.
TEST_F(Ddi, ResetEndsTheCallbacksThatSpin) {
    // The loop has no exit of its own. It ends only when drv_usecwait throws MachineReset after
    // the machine was reset.
    auto spin = [](void *) -> int {
        for (;;) drv_usecwait(1000);
    };
    auto count = [](void *arg) -> int { return ++*static_cast<int *>(arg); };
    int later = 0;
    ASSERT_EQ(drv_callback(DRV_CB_POWEROFF, spin, nullptr), 0);
    ASSERT_EQ(drv_callback(DRV_CB_POWEROFF, count, &later), 0);
    bool reset = false;
    int ran = 0;
    const long before = ddi::counters().usecwaits;
    std::thread cpu([&] { ran = ddi::run_callbacks(DRV_CB_POWEROFF, &reset); });
    // Waits until the callback has made ten busy-waits, so the reset surely hits it while
    // spinning. The limit of 5000 rounds makes a callback that never starts fail the test instead
    // of hanging it.
    for (int i = 0; i < 5000 && ddi::counters().usecwaits < before + 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(ddi::counters().usecwaits, before + 10);
    m.reset("test");
    cpu.join();
    EXPECT_TRUE(reset);
    // The answer counts the registered callbacks, including the one that the reset kept from
    // running.
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(later, 0);   // the one after it never ran
    drv_usecwait(10);      // not in a callback: nothing ends

    ASSERT_EQ(drv_callback(DRV_CB_POWEROFF_DETACH, spin, nullptr), 0);
    // The earlier reset does not end this run, because only resets after a run's entry count. The
    // flag, still true from before, is written back to false.
    EXPECT_EQ(ddi::run_callbacks(DRV_CB_POWEROFF, &reset), 1);
    EXPECT_FALSE(reset);
    EXPECT_EQ(later, 1);
}

}  // namespace

// Boards offered to candidate drivers, and the PCI configuration space.
namespace candidates {
int verify_a = 19, verify_b = 0, adds_a = 0, adds_b = 0;
// A verify answer of zero accepts the board and any other value refuses it. On CFG_ADD, idata
// points to the place where the driver stores its instance pointer.
int config_a(int func, void *idata, rm_key_t) {
    if (func == CFG_VERIFY) return verify_a;
    if (func == CFG_ADD) *static_cast<void **>(idata) = &adds_a, ++adds_a;
    return 0;
}
int config_b(int func, void *idata, rm_key_t) {
    if (func == CFG_VERIFY) return verify_b;
    if (func == CFG_ADD) *static_cast<void **>(idata) = &adds_b, ++adds_b;
    return 0;
}
drvops_t ops_a = {config_a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
drvops_t ops_b = {config_b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
drvinfo_t info_a = {&ops_a, "first", 0, 1};
drvinfo_t info_b = {&ops_b, "second", 0, 1};
}  // namespace candidates

TEST(DdiBoards, CandidatesVerifyInOrderAndTheFirstZeroTakesTheBoard) {
    using namespace candidates;
    // Each journal line holds the driver, the board key and its verify answer. In the second case
    // the first driver accepts, so the second is never asked; in the third nobody takes the board.
    struct Case {
        int a, b;
        int added_a, added_b;
        std::vector<std::string> journal;
    } cases[] = {
        {19, 0, 0, 1, {"verify first 3 19", "verify second 3 0"}},
        {0, 0, 1, 0, {"verify first 3 0"}},
        {19, 19, 0, 0, {"verify first 3 19", "verify second 3 19"}},
    };
    for (auto &c : cases) {
        sim::MachineProfile p;
        std::string err;
        ASSERT_TRUE(sim::parse_profile(R"({"cpus": [{"apic_id": 0}],
            "boards": [{"key": 3, "driver": ["first", "second"], "values": {"IRQ": 4},
                        "pci": {"vendor": "0x4D2A", "device": "0x3302", "subdevice": "0x3305", "bar0": "0xFC000000", "irq": 4}},
                       {"key": 4, "driver": "second", "values": {"IRQ": 5}}]})",
                                       &p, &err))
            << err;
        sim::Machine m;
        ASSERT_TRUE(m.apply(p, &err));
        ddi::boot(&m);
        verify_a = c.a;
        verify_b = c.b;
        adds_a = adds_b = 0;
        // Both drivers are attached before any board is added, so either candidate can be asked
        // about board 3.
        ASSERT_EQ(drv_attach(&info_a), 0);
        ASSERT_EQ(drv_attach(&info_b), 0);
        EXPECT_EQ(ddi::add_boards("first"), c.added_a);
        EXPECT_EQ(ddi::add_boards("second"), c.added_b + 1);   // its one-driver board is added without a verify
        // The repeated call answers the same total, and the journal compared below shows no
        // further verify.
        EXPECT_EQ(ddi::add_boards("second"), c.added_b + 1);   // offered once only
        std::vector<std::string> texts;
        for (auto &e : m.journal.of_kind("kernel")) texts.push_back(e.text);
        EXPECT_EQ(texts, c.journal);

        std::uint8_t cs[8];
        EXPECT_EQ(cm_read_devconfig(3, 0, cs, 4), 4);
        // Configuration space is little-endian: the vendor 0x4D2A is stored as 0x2A, then 0x4D.
        EXPECT_EQ(cs[0] | cs[1] << 8, 0x4D2A);
        EXPECT_EQ(cs[2] | cs[3] << 8, 0x3302);
        std::uint32_t bar0 = 0;
        EXPECT_EQ(cm_read_devconfig(3, 0x10, &bar0, 4), 4);
        EXPECT_EQ(bar0, 0xFC000000u);
        // The space is 0x100 bytes long, so only 0x100 - 0xFE = 2 bytes remain.
        EXPECT_EQ(cm_read_devconfig(3, 0xFE, cs, 8), 2);   // cut at the space's end
        // Starting right at the end reads 0 bytes, which differs from the -1 for a board without a
        // space or an unknown key.
        EXPECT_EQ(cm_read_devconfig(3, 0x100, cs, 8), 0);
        EXPECT_EQ(cm_read_devconfig(4, 0, cs, 4), -1);      // no configuration space
        EXPECT_EQ(cm_read_devconfig(9, 0, cs, 4), -1);
        // The machine is local to this round, so the kernel must forget its boards and drivers
        // before the next round boots another.
        ddi::reset();
    }
    sim::MachineProfile p;
    std::string err;
    EXPECT_FALSE(sim::parse_profile(R"({"cpus": [{"apic_id": 0}], "boards": [{"key": 1, "driver": []}]})", &p, &err));
    EXPECT_EQ(err, "board driver list is empty");
}

namespace {
std::atomic<int> g_slow_state;   // 1 inside, 2 ended
// The pause keeps the call inside long enough for the detach or untimeout to overlap it. State 2
// is set last, so seeing it proves the body ran through.
void slow_body() {
    g_slow_state = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_slow_state = 2;
}
int slow_intr(void *) {
    slow_body();
    return 0;
}
void slow_timeout(void *) { slow_body(); }
}  // namespace

// A handler or timeout function running on another processor has ended by
// the time its detach or untimeout returns, so its data may be freed then.
TEST_F(Ddi, DetachAndUntimeoutWaitForARunningCall) {
    void *cookie = nullptr;
    ASSERT_EQ(cm_intr_attach(5, slow_intr, nullptr, nullptr, &cookie), 0);
    g_slow_state = 0;
    std::thread line([] { ddi::raise_interrupt(9); });
    while (g_slow_state == 0) std::this_thread::yield();
    // The handler is known to be inside at this point. A detach that did not wait would return
    // with the state still 1.
    cm_intr_detach(cookie);
    EXPECT_EQ(g_slow_state, 2);
    line.join();
    EXPECT_EQ(ddi::raise_interrupt(9), 0);

    g_slow_state = 0;
    toid_t id = itimeout(slow_timeout, nullptr, 1, pldisk);
    // The clock is advanced on another thread because untimeout does not wait when the function's
    // own thread calls it.
    std::thread clock([&] { m.clock.advance(1000000); });
    while (g_slow_state == 0) std::this_thread::yield();
    // The timeout has already left the pending table and is listed as running, so there is no
    // timer to cancel. untimeout sleeps until the function has returned and its entry is erased.
    untimeout(id);
    EXPECT_EQ(g_slow_state, 2);
    clock.join();
}
