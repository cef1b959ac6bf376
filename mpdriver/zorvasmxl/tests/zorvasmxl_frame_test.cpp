// zorvasmxl's frame in process: bring-up and removal, the dispatcher and
// its refusals, the readiness wait on the machine clock, the port layer's
// waits, mappings, graceful shutdown and NMI hook, the error-level filter
// and the OS shutdown scheduling.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "mpdriver/zorvasmxl/tests/zorv_fixture.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"

using namespace zorvasmxl;
using zorvtest::Machine;
using zorvtest::umx_profile;

namespace {

// Installed as zorvasmxl_later.BmcIsReady where a test must get past the readiness wait at once.
// Without it a command such as 81 sleeps on the machine clock and answers 1, as
// ReadinessWaitOnTheMachineClock shows.
int ready(ZORVASMXL_DATA *) { return 1; }

// What record_evt was last handed. Tests assign an empty value before a request, so `calls`
// afterwards tells whether that one request got as far as the event log.
struct EvtCall {
    int calls = 0;
    std::uint32_t choice = 0, entry_len = 0;
};
EvtCall g_evt;
// Installed as zorvasmxl_later.LogImlEvent. It keeps the choice and the entry length and returns
// 0, and command 81 is expected to answer 0 whenever it is reached.
int record_evt(std::uint32_t choice, std::uint32_t, std::uint32_t, EVT_LOG_ENTRY *, std::uint32_t len) {
    ++g_evt.calls;
    g_evt.choice = choice;
    g_evt.entry_len = len;
    return 0;
}

// The verdict test_log_nmi hands back, and how often it was called. They are globals because the
// hook is a plain function and can carry no state of its own.
int g_nmi_verdict = 0, g_nmi_logs = 0;

// Runs `fn` on a thread of its own and moves the machine clock on by each
// sleep it begins (the readiness wait's looks are 250 ms sleeps); answers the
// machine time that passed.
template <class Fn>
std::uint64_t advancing(sim::MachineClock &clock, Fn fn) {
    // Written on the worker thread and polled by the loop below, hence atomic.
    std::atomic<bool> done{false};
    const std::uint64_t start = clock.now_us();
    // Read before the thread starts, so the first sleep of `fn` cannot slip by uncounted.
    std::uint64_t begun = clock.sleeps_begun();
    std::thread t([&] {
        fn();
        done = true;
    });
    // Each round waits for one more sleep and then moves the clock by 250000 us. An `fn` that
    // sleeps twice therefore answers 500000, and one that does not sleep leaves the clock alone
    // and answers 0.
    for (int i = 0; i < 100 && !done; ++i) {
        if (!clock.wait_for_sleeps(begun + 1, 20)) continue;
        // Counted one by one rather than read again from the clock, so each sleep gets exactly one
        // advance.
        ++begun;
        clock.advance(250000);
    }
    // The join comes before the clock is read, and it also makes whatever `fn` stored in the
    // caller's variables visible to the caller.
    t.join();
    return clock.now_us() - start;
}
// Installed as zorvasmxl_later.LogNmi. The NMI tests set g_nmi_verdict first and then compare the
// handler's answer with it.
int test_log_nmi(ZORVASMXL_DATA *) {
    ++g_nmi_logs;
    return g_nmi_verdict;
}

}  // namespace

// The Machine constructor loads the driver and adds the board, so the body only reads results:
// instance fields, console lines, registered callbacks, the interrupt and the two pointer tables.
TEST(ZorvBringUp, AddsOnceWithBannerAndTables) {
    Machine m;
    ASSERT_TRUE(m.loaded) << m.error;
    ASSERT_EQ(m.added, 1) << m.error;
    ASSERT_NE(m.inst, nullptr);
    // The global and the Machine's own pointer must name the same instance, since the service
    // calls further down take no instance argument.
    EXPECT_EQ(gpInstance, m.inst);
    EXPECT_EQ(m.inst->ulDriverState, ZS_CONFIGURED);
    EXPECT_EQ(m.inst->ulNumOfCPUs, 2u);
    EXPECT_EQ(m.inst->bVarnelSystem, 1);
    EXPECT_EQ(m.inst->ulSystemID, 0x0B16CC59u);
    EXPECT_EQ(m.inst->usVendorID, 0x4D2A);
    EXPECT_EQ(m.inst->usSubDeviceID, 0x3305);
    EXPECT_EQ(m.inst->ucBusNum, 2);
    EXPECT_EQ(m.inst->ucDevNum, 4);
    EXPECT_EQ(m.inst->ucFunctionNum, 2);
    EXPECT_EQ(m.console_count("zorvasmxl:   zorv MerVanta ASM XL Driver (rev 7.811d)"), 1);
    EXPECT_EQ(m.console_count("zorvasmxl : MCA feature will not be supported"), 1);
    EXPECT_EQ(ddi::callbacks(DRV_CB_NMI), 1);
    EXPECT_EQ(ddi::callbacks(DRV_CB_POWEROFF), 1);
    EXPECT_EQ(m.inst->ulMemAddr, 0xFC000000u);   // BAR0 of the configuration space
    EXPECT_EQ(m.inst->ucIrq, 11);
    EXPECT_EQ(m.inst->bISRRegistered, 1);
    EXPECT_EQ(ddi::attached_interrupts(), 1);
    EXPECT_EQ(ddi::raise_interrupt(11), 0);   // no controller code yet: not ours

    // Every service-layer slot is filled; of the OS table only the four named empties are null.
    auto *sios = reinterpret_cast<void **>(&SIOSPtrs);
    // The tables are walked as plain arrays of pointers, so 36, 45 and the slot numbers below are
    // positions. Adding or moving a slot in either table means changing them here.
    for (int i = 0; i < 36; ++i) EXPECT_NE(sios[i], nullptr) << "SIOSPtrs slot " << i;
    auto *os = reinterpret_cast<void **>(&OSPtrs);
    for (int i = 0; i < 45; ++i) {
        // The comparison works both ways: a null in any other slot fails, and so does a pointer
        // that turns up in one of these four.
        const bool empty = i == 12 || i == 37 || i == 38 || i == 44;
        EXPECT_EQ(os[i] == nullptr, empty) << "OSPtrs slot " << i;
    }

    ZORVASMXL_ROMCNTRL *rom = m.inst->pRomCntrl;
    EXPECT_EQ(rom->ulTotalBIOS32SDsFound, 1u);
    EXPECT_EQ(rom->bCRUPresent, 1);
    EXPECT_NE(rom->pRomCRUEntry, nullptr);
    EXPECT_NE(rom->pRomSlowCRUEntry, nullptr);
    EXPECT_EQ(rom->ulCRULength, 0x200u);
    EXPECT_TRUE(rom->RomEnv & ROMENV_SMBIOS);
    EXPECT_EQ(zorvasmxl_sios_IsSMBIOSPresent(), 1);
    // SMBIOS type 4 is the processor record, so the 2 here agrees with ulNumOfCPUs above.
    EXPECT_EQ(zorvasmxl_sios_CountSMBIOSRecordsByType(4), 2);
    EXPECT_EQ(zorvasmxl_sios_CountSMBIOSRecordsByType(197), 2);
}

TEST(ZorvBringUp, RemovalFreesEverythingAndClearsTheInstance) {
    // Taken before the Machine exists and compared after its scope closes, so the count covers the
    // whole life of the driver and not just the removal.
    const long blocks = ddi::counters().kmem_blocks;
    {
        Machine m;
        ASSERT_EQ(m.added, 1);
        // Removed while the Machine is still alive, so the checks that follow see what the
        // driver's own removal did and not the Machine's teardown.
        ddi::remove_boards("zorvasmxl");
        EXPECT_EQ(gpInstance, nullptr);
        EXPECT_EQ(ddi::attached_interrupts(), 0);
        EXPECT_EQ(ddi::callbacks(DRV_CB_NMI), 0);
        EXPECT_EQ(ddi::callbacks(DRV_CB_POWEROFF), 0);
    }
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);
}

// Each case breaks one thing in a good profile and expects the add to be refused with 19, no
// banner, no instance and no memory kept. The `verify` column shows that CFG_VERIFY judges
// separately: of these cases only the foreign sub board id makes it answer 19, while the others
// still verify as 0.
TEST(ZorvBringUp, RefusedMachines) {
    struct Case {
        const char *what;
        void (*change)(nlohmann::json &);
        int verify;
    } cases[] = {
        {"other sub board id", [](nlohmann::json &p) { p["boards"][0]["values"]["SBRDID"] = "0x4D2A3306"; }, 19},
        {"no maker mark", [](nlohmann::json &p) { p["rom"]["maker_mark"] = false; }, 0},
        {"no BIOS32 directory", [](nlohmann::json &p) { p["rom"].erase("directories"); }, 0},
        {"no SMBIOS", [](nlohmann::json &p) { p["rom"].erase("smbios"); }, 0},
        {"no PCI configuration space", [](nlohmann::json &p) { p["boards"][0].erase("pci"); }, 0},
        {"no interrupt line", [](nlohmann::json &p) { p["boards"][0]["values"].erase("IRQ"); }, 0},
    };
    for (auto &c : cases) {
        // A fresh profile for each case, so that one case's change does not carry over to the
        // next.
        nlohmann::json p = umx_profile();
        p["boards"][0]["driver"] = "zorvasmxl";
        c.change(p);
        const long blocks = ddi::counters().kmem_blocks;
        {
            // With false the Machine leaves the add to the test, which makes it below to collect
            // the error texts.
            Machine m(p, false);
            std::vector<std::string> errors;
            EXPECT_EQ(ddi::add_boards("zorvasmxl", &errors), 0) << c.what;
            ASSERT_EQ(errors.size(), 1u) << c.what;
            EXPECT_EQ(errors[0], "zorvasmxl: add of board 1 answered 19") << c.what;
            EXPECT_EQ(m.console_count("zorvasmxl:   zorv MerVanta ASM XL Driver (rev 7.811d)"), 0) << c.what;
            EXPECT_EQ(gpInstance, nullptr) << c.what;
            EXPECT_EQ(zorvasmxl_config(CFG_VERIFY, nullptr, 1), c.verify) << c.what;
        }
        // Checked outside the inner scope, after the Machine has gone: a refused add must give
        // back what it had taken up to the point of refusal.
        EXPECT_EQ(ddi::counters().kmem_blocks, blocks) << c.what;
    }
}

TEST(ZorvEntries, OpenCloseDevinfo) {
    Machine m;
    sim::FakeCaller nobody(65534);
    // Opening for writing needs privilege and opening for reading does not, so the same caller is
    // refused here and let in on the next line.
    EXPECT_EQ(m.k.open("zorvasmxl", 0, FREAD | FWRITE, nobody), EPERM);
    EXPECT_EQ(m.k.open("zorvasmxl", 0, FREAD, nobody), 0);
    EXPECT_EQ(m.k.open("zorvasmxl", 3, FREAD | FWRITE, m.root), 0);
    EXPECT_EQ(m.k.close("zorvasmxl", 3, FREAD, m.root), 0);
    std::uint8_t info[6] = {};
    EXPECT_EQ(zorvasmxl_devinfo(m.inst, 0, DI_SIZE, info), 0);
    EXPECT_EQ(info[4], 0x80);
    bcb_t *bcb = nullptr;
    EXPECT_EQ(zorvasmxl_devinfo(m.inst, 0, DI_RBCBP, &bcb), 0);
    EXPECT_EQ(bcb, zorvasmxl_bcb);
    EXPECT_NE(bcb, nullptr);
    // Request numbers the entry points do not know are answered 122, here by devinfo and on the
    // next line by config.
    EXPECT_EQ(zorvasmxl_devinfo(m.inst, 0, 9, &bcb), 122);
    EXPECT_EQ(zorvasmxl_config(5, nullptr, 1), 122);
    EXPECT_EQ(zorvasmxlintr(nullptr), 2);
    // Command 54 answers 0 elsewhere. Called directly with null pointers it has to come back with
    // 1.
    EXPECT_EQ(zorvasmxl_sios_CommonIoctl(54, nullptr, nullptr), 1);
}

// Every command is sent with a buffer preset to 0xEEEEEEEE, so the `word` column separates
// commands that answer into the buffer from those that leave it alone. Command 102, for instance,
// must leave 2, the processor count.
TEST(ZorvDispatch, CommandsByNumberOnEveryChannel) {
    Machine m;
    ASSERT_NE(m.inst, nullptr);
    struct Case {
        int cmd;
        int result;
        std::uint32_t word;   // what a 32-bit buffer preset to 0xEEEEEEEE holds afterwards
    } cases[] = {
        {54, 0, ZS_CONFIGURED}, {102, 0, 2},  {14, 0, 0},        {0x22, 0, 0xEEEEEEEE}, {92, 1, 0xEEEEEEEE},
        {93, 0, 0xEEEEEEEE},    {94, 1, 0xEEEEEEEE}, {95, 1, 0xEEEEEEEE}, {100, 0, 0xEEEEEEEE},
        {103, 0, 0xEEEEEEEE},   {80, 1, 0xEEEEEEEE}, {104, 1, 0xEEEEEEEE}, {96, 1, 0xEEEEEEEE},
    };
    // The whole list runs four times on one Machine, so a command that changes state has to answer
    // the same when it is repeated, and the channel must make no difference.
    for (channel_t ch : {0u, 2u, 5u, 9u})
        for (auto &c : cases) {
            std::uint32_t w = 0xEEEEEEEE;
            EXPECT_EQ(m.ioctl(c.cmd, &w, ch), c.result) << "command " << c.cmd << " channel " << ch;
            EXPECT_EQ(w, c.word) << "command " << c.cmd << " channel " << ch;
        }
    // Left behind by the commands above. PrivilegeForLoopsAndStateChanges checks the other side:
    // refused commands leave bAlertThrdStarted at 0.
    EXPECT_EQ(m.inst->bAlertThrdStarted, 1);
    EXPECT_EQ(m.inst->bReSyncStopped, 1);
    EXPECT_EQ(m.inst->bPollThrdStarted, 1);
}

TEST(ZorvDispatch, TimeAdjustmentTakenOnce) {
    Machine m;
    std::int32_t offset = 3600;
    EXPECT_EQ(m.ioctl(101, &offset), 0);
    EXPECT_EQ(m.inst->iTZOffset, 3600);
    // The second call is answered 0 like the first, yet the stored offset stays 3600. A caller
    // cannot tell from the result that its value was passed over.
    offset = -7200;
    EXPECT_EQ(m.ioctl(101, &offset), 0);
    EXPECT_EQ(m.inst->iTZOffset, 3600);
    EXPECT_EQ(m.ioctl(101, reinterpret_cast<void *>(8)), 255);   // a copy fault is not success
    EVT_TIME_STAMP t{};
    EXPECT_EQ(zorvasmxl_sios_ImlGetDate(&t), 1);
    EXPECT_GE(t.bCentury, 19);
}

TEST(ZorvDispatch, PrivilegeForLoopsAndStateChanges) {
    Machine m;
    // Keeps command 81 below from stopping in the readiness wait, where it would sleep until
    // somebody advanced the machine clock.
    zorvasmxl_later.BmcIsReady = ready;
    sim::FakeCaller nobody(65534);
    // These are refused by number alone, with a valid buffer, so the EPERM cannot come from bad
    // input.
    for (int cmd : {2, 3, 4, 92, 93, 94, 95, 97, 100, 101, 103, 104, 111}) {
        std::uint32_t w = 0;
        EXPECT_EQ(m.ioctl(cmd, &w, nobody), EPERM) << cmd;
    }
    // The refusal has to come before any effect, not after it.
    EXPECT_EQ(m.inst->bAlertThrdStarted, 0);
    std::uint32_t w = 0;
    EXPECT_EQ(m.ioctl(54, &w, nobody), 0);
    EXPECT_EQ(w, ZS_CONFIGURED);

    // After copy-in: an event-log append, a firmware-variable write, a type-1504 table.
    g_evt = {};
    zorvasmxl_later.LogImlEvent = record_evt;
    // 16 bytes of LOG_INFO head followed by 40 bytes of entry.
    std::uint8_t req[16 + 40] = {};
    LOG_INFO head{sizeof req, EVT_CHOICE_APPEND, 0, 0};
    std::memcpy(req, &head, sizeof head);
    EXPECT_EQ(m.ioctl(81, req, nobody), EPERM);
    // Only the choice differs from the refused request, so the privilege decision depends on what
    // was copied in and not on command 81 itself. The single call recorded below also shows that
    // the refused append never reached the log.
    head.choice = EVT_CHOICE_READ;
    std::memcpy(req, &head, sizeof head);
    EXPECT_EQ(m.ioctl(81, req, nobody), 0);
    EXPECT_EQ(g_evt.calls, 1);

    char name[] = "QXHSTS";
    char value[4] = "0";
    all_reg_t regs{};
    regs.eax_reg.data = NVFW_WRITE_VARIABLE;
    // The register fields are 32 bits wide, so pointers are narrowed on their way in. The length
    // beside the name counts its terminating zero: 7 for QXHSTS.
    regs.esi_reg.data = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name));
    regs.esi_reg.length = sizeof name;
    regs.edi_reg.data = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    regs.ecx_reg.data = 1;
    EXPECT_EQ(m.ioctl(0x4507, &regs, nobody), EPERM);

    std::uint8_t answer[32];
    DT_IOCTL dt{};
    dt.DtHdr.size = sizeof answer;
    dt.DtHdr.DT_Type = 1504;
    dt.pData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(answer));
    EXPECT_EQ(m.ioctl(69, &dt, nobody), EPERM);
    // Same caller and same buffer, only the type changed: 51 passes the privilege check, and the 1
    // comes from further on.
    dt.DtHdr.DT_Type = 51;
    EXPECT_EQ(m.ioctl(69, &dt, nobody), 1);   // no data-table answers yet
}

// BmcIsReady is not replaced here, so a command that needs the controller takes two looks of 250
// ms, 500000 us, and then answers 1. Command 70 decides by type: 1503 waits, while 51 answers 1
// without waiting. Command 54 needs no controller and answers 0 at once.
TEST(ZorvDispatch, ReadinessWaitOnTheMachineClock) {
    Machine m;
    struct Case {
        int cmd;
        std::uint16_t type;   // for 70
        std::uint64_t waited_us;
    } cases[] = {{70, 1503, 500000}, {70, 51, 0}, {81, 0, 500000}, {83, 0, 500000}, {5, 0, 500000}, {54, 0, 0}};
    for (auto &c : cases) {
        MGMTINFO_INPUTOUTPUT block{};
        block.MgmtInput.usTypeofData = c.type;
        int result = -1;
        // The ioctl blocks on the machine clock, so it runs on a second thread while `advancing`
        // moves the time.
        const std::uint64_t waited = advancing(m.k.clock(), [&] { result = m.ioctl(c.cmd, &block); });
        EXPECT_EQ(result, c.cmd == 54 ? 0 : 1) << "command " << c.cmd << " type " << c.type;
        EXPECT_EQ(waited, c.waited_us) << "command " << c.cmd << " type " << c.type;
    }
}

// Each refusal is followed by a request that must be served, and the block count taken here is
// compared again after the event-log cases, so a refusal may neither block the next caller nor
// keep memory.
TEST(ZorvDispatch, BadInputRefusedNextServed) {
    Machine m;
    zorvasmxl_later.BmcIsReady = ready;
    zorvasmxl_later.LogImlEvent = record_evt;
    g_evt = {};
    const long blocks = ddi::counters().kmem_blocks;

    DT_IOCTL dt{};
    // The largest size the field can hold. It must be turned down without any allocation left
    // behind.
    dt.DtHdr.size = 0xFFFFFFFF;
    dt.DtHdr.DT_Type = 51;
    EXPECT_EQ(m.ioctl(69, &dt), 1);
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);

    // Event-log request lengths: below the head or beyond a 16-bit entry refused;
    // a short one is zero-padded to a whole entry header and served.
    struct LenCase {
        std::uint32_t length;
        int result;
        std::uint32_t entry_len;   // what the event-log request is handed, 0 when not called
    } lens[] = {{12, 1, 0}, {0x20000, 1, 0}, {20, 0, 28}, {44, 0, 28}, {64, 0, 48}};
    // The log is handed the request without its 16-byte head, after padding to at least 44 bytes:
    // 20 becomes 44 - 16 = 28, and 64 gives 64 - 16 = 48. Lengths 12 and 0x20000 are refused and
    // reach no log.
    for (auto &c : lens) {
        std::uint8_t req[64] = {};
        LOG_INFO head{c.length, EVT_CHOICE_READ, 0, 0};
        std::memcpy(req, &head, sizeof head);
        g_evt = {};
        EXPECT_EQ(m.ioctl(81, req), c.result) << c.length;
        EXPECT_EQ(g_evt.calls, c.entry_len ? 1 : 0) << c.length;
        EXPECT_EQ(g_evt.entry_len, c.entry_len) << c.length;
    }
    {
        // An entry claiming more than the request holds is refused.
        std::uint8_t req[44] = {};
        LOG_INFO head{sizeof req, EVT_CHOICE_READ, 0, 0};
        std::memcpy(req, &head, sizeof head);
        const std::uint16_t claimed = 200;
        // The entry starts at offset 16 with its own length. The request holds 44 - 16 = 28 bytes
        // of entry, while this field claims 200.
        std::memcpy(req + 16, &claimed, 2);
        g_evt = {};
        EXPECT_EQ(m.ioctl(81, req), 1);
        EXPECT_EQ(g_evt.calls, 0);
    }
    {
        // No memory for the copy: 1 and nothing done; the same request then served.
        std::uint8_t req[44] = {};
        LOG_INFO head{sizeof req, EVT_CHOICE_READ, 0, 0};
        std::memcpy(req, &head, sizeof head);
        g_evt = {};
        // Makes exactly one allocation fail, so the first request is refused and the identical
        // second one goes through.
        ddi::fail_kmem_allocs(1);
        EXPECT_EQ(m.ioctl(81, req), 1);
        EXPECT_EQ(g_evt.calls, 0);
        EXPECT_EQ(m.ioctl(81, req), 0);
        EXPECT_EQ(g_evt.calls, 1);
    }
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);

    // Firmware variable names: 21 bytes with the zero served, 22 refused.
    char name[32] = "QXHSTS";
    char value[16] = {};
    all_reg_t regs{};
    regs.eax_reg.data = NVFW_READ_VARIABLE;
    regs.esi_reg.data = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name));
    regs.edi_reg.data = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    regs.ecx_reg.data = sizeof value;
    regs.esi_reg.length = 22;
    all_reg_t sent = regs;
    EXPECT_EQ(m.ioctl(0x4507, &sent), 1);
    // A refusal must hand the registers back exactly as they were sent.
    EXPECT_EQ(std::memcmp(&sent, &regs, sizeof regs), 0);
    // The name length is put right in the same step, so the 513-byte value is the only thing left
    // to refuse.
    regs.ecx_reg.data = 513;
    regs.esi_reg.length = 7;
    sent = regs;
    EXPECT_EQ(m.ioctl(0x4507, &sent), 1);
    regs.ecx_reg.data = sizeof value;
    sent = regs;
    EXPECT_EQ(m.ioctl(0x4507, &sent), 0);
    EXPECT_EQ(sent.eflags_reg.data & 1, 1u);   // no variable service yet: the carry
    // Another selector: nothing written back.
    regs.eax_reg.data = 0xD8A6;
    sent = regs;
    EXPECT_EQ(m.ioctl(0x4507, &sent), 0);
    EXPECT_EQ(std::memcmp(&sent, &regs, sizeof regs), 0);

    // Processor indexes: 16 and above refused.
    for (std::uint32_t cpu : {16u, 0xFFFFFFFFu}) {
        // 0xFFFFFFFF read as a signed number is -1 and would pass a plain "below 16" test, so this
        // case holds the check to an unsigned comparison.
        EXPECT_EQ(m.ioctl(97, &cpu), 1) << cpu;
        EXPECT_EQ(m.ioctl(111, &cpu), 1) << cpu;
    }
    std::uint32_t w = 0;
    // An ordinary command still answers after all the refusals above.
    EXPECT_EQ(m.ioctl(102, &w), 0);
    EXPECT_EQ(w, 2u);
}

// A caller is parked inside an ioctl, the driver is removed from another thread, and the removal
// may finish only after the caller has left. Otherwise the caller would wake up with its instance
// already freed.
TEST(ZorvDispatch, RemovalWaitsForCallersInside) {
    Machine m;
    auto &clock = m.k.clock();
    std::atomic<int> result{-1};
    // Taken before either thread starts: the first sleep counted after it is the caller's, the
    // second the remover's.
    const std::uint64_t begun = clock.sleeps_begun();
    std::thread caller([&] {
        MGMTINFO_INPUTOUTPUT block{};
        block.MgmtInput.usTypeofData = 1503;
        result = m.ioctl(70, &block);   // inside the readiness wait
    });
    ASSERT_TRUE(clock.wait_for_sleeps(begun + 1));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        ddi::remove_boards("zorvasmxl");
        removed = true;
    });
    // Removal waits (in one-tick sleeps) while the caller is still inside.
    ASSERT_TRUE(clock.wait_for_sleeps(begun + 2));
    EXPECT_FALSE(removed);
    EXPECT_NE(gpInstance, nullptr);
    // Steps of 10 ms machine time let both threads' sleeps run out, and the short real sleep gives
    // them a chance to run. The caller's 500 ms of waiting takes 50 steps, well inside the 400
    // allowed.
    for (int i = 0; i < 400 && !removed; ++i) {
        clock.advance(10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.join();
    remover.join();
    // The caller got the ordinary not-ready answer, so the removal did not cut its wait short.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(gpInstance, nullptr);
}

// A signal given before anybody waits is kept as one flag and not as a count, so two early signals
// release one wait and the next wait really sleeps.
TEST(ZorvPort, WaitPointsKeepOneEarlyWakeUp) {
    Machine m;
    ZORVASMXL_DATA *inst = m.inst;
    zorvasmxl_priv_SignalAlert(inst);
    zorvasmxl_priv_SignalAlert(inst);
    zorvasmxl_priv_WaitForAlert(inst);   // taken at once
    EXPECT_EQ(inst->pOsData->Alert.bSignalled, 0);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        zorvasmxl_priv_WaitForAlert(inst);   // the second signal did not leak here
        woke = true;
    });
    // Waits until the thread is truly asleep. Checking `woke` sooner would pass even if the thread
    // simply had not run yet.
    for (int i = 0; i < 500 && ddi::sv_sleepers(inst->pOsData->Alert.pSv) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ddi::sv_sleepers(inst->pOsData->Alert.pSv), 1);
    EXPECT_FALSE(woke);
    zorvasmxl_priv_SignalAlert(inst);
    t.join();
    EXPECT_TRUE(woke);

    inst->ulCmdSubmitTime = 0;
    inst->ulBmcRetries = 3;
    // Signalled before the wait because both run on this thread, and the wait would otherwise have
    // nobody to end it. The signal clears the retry count, and the wait stamps the submit time
    // that was zeroed above.
    zorvasmxl_priv_SignalCmdComplete(inst);
    EXPECT_EQ(inst->ulBmcRetries, 0u);
    zorvasmxl_priv_WaitForCmdComplete(inst);
    EXPECT_NE(inst->ulCmdSubmitTime, 0u);
}

TEST(ZorvPort, MappingTable) {
    Machine m;
    ZORV_MAPPING *table = m.inst->pOsData->Mappings;
    // Bring-up may already hold mappings, so later counts are compared with this one and not with
    // zero. An entry whose ulPhysAddr is 0 is free.
    int used = 0;
    for (int i = 0; i < ZORV_MAPPINGS; ++i) used += table[i].ulPhysAddr != 0;
    void *a = zorvasmxl_priv_Map32BitPhysicalAddress(0x1000, 0x100);
    void *b = zorvasmxl_priv_Map32BitPhysicalAddress(0x1000, 0x100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    zorvasmxl_priv_UnMap32BitPhysicalAddress(a, 0x100);
    EXPECT_EQ(zorvasmxl_priv_Map32BitPhysicalAddress(0x1000, 0x100), a);   // still the same mapping
    zorvasmxl_priv_UnMap32BitPhysicalAddress(a, 0x100);
    // The uses go 2 after the two maps, 1 after the first unmap, 2 after mapping again, and now 0.
    // Only this last unmap frees the entry.
    zorvasmxl_priv_UnMap32BitPhysicalAddress(a, 0x100);
    int now = 0;
    for (int i = 0; i < ZORV_MAPPINGS; ++i) now += table[i].ulPhysAddr != 0;
    EXPECT_EQ(now, used);
    zorvasmxl_priv_UnMap32BitPhysicalAddress(a, 0x100);   // not in the table any more: ignored

    std::vector<void *> maps;
    // Fills what is left of the table. The addresses lie 0x100 apart, so no two requests can share
    // an entry.
    for (int i = 0; used + i < ZORV_MAPPINGS; ++i) {
        void *p = zorvasmxl_priv_Map32BitPhysicalAddress(0x2000 + 0x100 * i, 0x10);
        ASSERT_NE(p, nullptr) << i;
        maps.push_back(p);
    }
    EXPECT_EQ(zorvasmxl_priv_Map32BitPhysicalAddress(0x9000, 0x10), nullptr);   // the 17th
    for (void *p : maps) zorvasmxl_priv_UnMap32BitPhysicalAddress(p, 0x10);
    // The address refused a moment ago is accepted once entries are free again.
    EXPECT_NE(zorvasmxl_priv_Map32BitPhysicalAddress(0x9000, 0x10), nullptr);
}

// The two shutdown states ask for {1, 0} after 60 s, and ZS_TERMINATING asks for {0, 1} at once.
// Each case has its own Machine, so just one request may be on record.
TEST(ZorvPort, GracefulShutdown) {
    struct Case {
        std::uint32_t state;
        std::uint64_t after_us;
        std::pair<int, int> request;
    } cases[] = {{ZS_SHUTDOWN, 60000000, {1, 0}}, {ZS_ASR_SHUTDOWN, 60000000, {1, 0}}, {ZS_TERMINATING, 0, {0, 1}}};
    for (auto &c : cases) {
        Machine m;
        zorvasmxl_set_state(m.inst, c.state);
        zorvasmxl_priv_GracefulShutdown(m.inst);
        if (c.after_us) {
            EXPECT_TRUE(ddi::shutdown_requests().empty());
            // Stops 1 ms short of the minute, 59999000 us, and then steps 2 ms across it, so a
            // timer that fires early fails as surely as one that does not fire.
            m.k.clock().advance(c.after_us - 1000);
            EXPECT_TRUE(ddi::shutdown_requests().empty());
            m.k.clock().advance(2000);
        }
        ASSERT_EQ(ddi::shutdown_requests().size(), 1u) << c.state;
        EXPECT_EQ(ddi::shutdown_requests()[0], c.request) << c.state;
    }
}

// The logger's verdict is turned into the handler's answer: 1 becomes 2, 2 becomes 1 and 0 stays
// 0. A second call on the same Machine takes the nested path and does not log again.
TEST(ZorvPort, NmiOnProcessorZero) {
    struct Case {
        int verdict, answer;
    } cases[] = {{1, 2}, {2, 1}, {0, 0}};
    for (auto &c : cases) {
        Machine m;
        zorvasmxl_later.LogNmi = test_log_nmi;
        g_nmi_verdict = c.verdict;
        g_nmi_logs = 0;
        // Turns on the journal of port accesses, which the port 0x70 check below depends on.
        m.k.journal().set_wanted("port", true);
        EXPECT_EQ(zorvasmxl_priv_NmiHandler(m.inst), c.answer) << c.verdict;
        EXPECT_EQ(g_nmi_logs, 1);
        EXPECT_TRUE(zorvasmxl_state(m.inst) & ZS_IN_NMI);
        // On a PC, bit 7 of port 0x70 masks the NMI, so this one write shows the handler shutting
        // out further NMIs.
        EXPECT_EQ(m.k.journal().count("port", "port 0x70 width 1 value 0x80"), 1);
        EXPECT_EQ(m.console_count("zorvasmxl:  NMI Handler has been called on processor 0 \n         with Port 0x61 "
                                  "status 0xff!"),
                  1);
        // Nested: 2, no second log.
        EXPECT_EQ(zorvasmxl_priv_NmiHandler(m.inst), 2);
        EXPECT_EQ(g_nmi_logs, 1);
        EXPECT_EQ(m.console_count("zorvasmxl: Nested NMI Occurred on Processor 0!  Reason:  0xff"), 1);
    }
}

TEST(ZorvPort, NmiOnAnotherProcessor) {
    Machine m;
    zorvasmxl_later.LogNmi = test_log_nmi;
    g_nmi_logs = 0;
    // With an OS shutdown under way: 0 after 2 seconds.
    zorvasmxl_set_state(m.inst, ZS_ASR_SHUTDOWN);
    std::atomic<int> answer{-1};
    std::thread cpu1([&] {
        // The handler behaves differently away from processor 0, so the thread is bound to
        // processor 1 before the call.
        ddi_bind_cpu(1);
        answer = zorvasmxl_priv_NmiHandler(m.inst);
    });
    // Nobody has to release the processor in this state: the handler comes back by itself.
    cpu1.join();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(m.console_count("zorvasmxl: Spinning for 2 seconds!"), 1);
    EXPECT_EQ(m.console_count("zorvasmxl: Fatal NMI Detected - Processor 1 spinning!"), 0);

    // Without: the processor stops and sleeps until released.
    zorvasmxl_clear_state(m.inst, ZS_ASR_SHUTDOWN);
    std::atomic<bool> left{false};
    std::thread cpu1b([&] {
        ddi_bind_cpu(1);
        // Goes through the registered callback instead of calling the handler directly, so the
        // registration made at bring-up is exercised as well.
        ddi::run_callbacks(DRV_CB_NMI);
        left = true;
    });
    for (int i = 0; i < 1000 && ddi::halted_cpus() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ddi::halted_cpus(), 1);
    EXPECT_FALSE(left);
    EXPECT_EQ(m.console_count("zorvasmxl: Fatal NMI Detected - Processor 1 spinning!"), 1);
    // Must come before the join, because the halted thread cannot end until it is released. The
    // answer is the number of processors let go.
    EXPECT_EQ(ddi::release_halted(), 1);
    cpu1b.join();
    EXPECT_TRUE(left);
    // Neither path on processor 1 may call the logger.
    EXPECT_EQ(g_nmi_logs, 0);
}

TEST(ZorvServices, ErrorLevelFilter) {
    Machine m;
    struct Case {
        std::uint32_t level;
        const char *kind;   // journal level of the line, or null for none
    } cases[] = {{0x210, nullptr}, {0x222, nullptr}, {0x26, nullptr}, {0x10, nullptr}, {0x0, nullptr},
                 {0x53, nullptr},  {0x20, "note"},   {0x30, "warning"}, {0x40, "warning"}, {0x121, "note"}};
    for (auto &c : cases) {
        // Earlier console lines stay in the journal, so a case is judged by what its own call
        // adds: nothing for a filtered level, exactly one line otherwise.
        const auto before = m.k.journal().of_kind("console").size();
        zorvasmxl_sios_OutErr(c.level, "level %x", c.level);
        auto lines = m.k.journal().of_kind("console");
        if (!c.kind) {
            EXPECT_EQ(lines.size(), before) << std::hex << c.level;
            continue;
        }
        ASSERT_EQ(lines.size(), before + 1) << std::hex << c.level;
        char want[64];
        std::snprintf(want, sizeof want, "zorvasmxl: level %x", c.level);
        EXPECT_EQ(lines.back().text, want);
        EXPECT_EQ(lines.back().level, c.kind) << std::hex << c.level;
    }
    // Printf: an odd level warns first; a text with the name already carries the prefix once;
    // an overlong line stays inside the buffer.
    zorvasmxl_priv_Printf(7, "odd %d", 1);
    auto lines = m.k.journal().of_kind("console");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].text, "zorvasmxl:  Invalid Error Level from Common Code:  7");
    EXPECT_EQ(lines.back().text, "zorvasmxl: odd 1");
    zorvasmxl_priv_Printf(1, "zorvasmxl: once");
    EXPECT_EQ(m.k.journal().of_kind("console").back().text, "zorvasmxl: once");
    std::string big(400, 'y');
    zorvasmxl_priv_Printf(1, "%s", big.c_str());
    // 255 characters and the terminating zero make 256 bytes. The 11 characters of prefix count
    // too, so at most 244 of the 400 letters fit.
    EXPECT_EQ(m.k.journal().of_kind("console").back().text.size(), 255u);
}

// Four Machines, one for each way a request can go: counted and cancelled, left to run out, reason
// 135 and reason 2. The three requests are only read, so they are shared.
TEST(ZorvServices, ShutdownScheduling) {
    ZORV_SHUTDOWN_REQUEST other{}, r135{}, r2{};
    other.ulReason = 7;
    r135.ulReason = 135;
    r2.ulReason = 2;
    {
        Machine m;
        zorvasmxl_sios_ScheduleOSShutdown(&other);
        zorvasmxl_sios_ScheduleOSShutdown(&other);
        EXPECT_EQ(m.inst->pShutDownInfo->ulShutdownCnt, 2u);
        EXPECT_NE(m.inst->pOsData->TimerId[ZT_OS_SHUTDOWN], 0);
        // Two schedules need two cancels. The first takes the count from 2 to 1 and answers 0, the
        // second reaches 0, stops the timer and answers 1. The third finds nothing and answers 0
        // again, so 0 does not tell "still wanted" from "nothing there".
        EXPECT_EQ(zorvasmxl_sios_CancelOSShutdown(), 0);
        EXPECT_NE(m.inst->pOsData->TimerId[ZT_OS_SHUTDOWN], 0);   // still armed
        EXPECT_EQ(zorvasmxl_sios_CancelOSShutdown(), 1);
        EXPECT_EQ(m.inst->pOsData->TimerId[ZT_OS_SHUTDOWN], 0);
        EXPECT_EQ(m.inst->pShutDownInfo->ulReason, 0u);
        EXPECT_EQ(zorvasmxl_sios_CancelOSShutdown(), 0);
        // Twice the 60 s delay, to show that no cancelled timer still fires.
        m.k.clock().advance(120000000);
        EXPECT_TRUE(ddi::shutdown_requests().empty());
    }
    {
        Machine m;   // an unlisted reason runs its immediate stage after 60 s and ends in nothing
        zorvasmxl_sios_ScheduleOSShutdown(&other);
        m.k.clock().advance(61000000);
        // Only one request was scheduled, yet the count is 2: the stage adds to it when it runs.
        EXPECT_EQ(m.inst->pShutDownInfo->ulShutdownCnt, 2u);
        EXPECT_EQ(m.inst->ulDriverState, ZS_CONFIGURED);
        EXPECT_TRUE(ddi::shutdown_requests().empty());
    }
    {
        Machine m;   // 135: at once, bits 0x08 (and 0x04), the graceful retry 60 s later
        zorvasmxl_sios_ScheduleOSShutdown(&r135);
        // All three bits 0x10, 0x08 and 0x04 have to be set, since the masked value is compared
        // with the whole mask.
        EXPECT_EQ(m.inst->ulDriverState & 0x1C, 0x1Cu);
        EXPECT_EQ(m.inst->pOsData->TimerId[ZT_OS_SHUTDOWN], 0);
        m.k.clock().advance(60001000);
        ASSERT_EQ(ddi::shutdown_requests().size(), 1u);
        EXPECT_EQ(ddi::shutdown_requests()[0], std::make_pair(1, 0));
    }
    {
        Machine m;   // 2: at once, with only bit 0x04
        zorvasmxl_sios_ScheduleOSShutdown(&r2);
        EXPECT_EQ(m.inst->ulDriverState, ZS_CONFIGURED | ZS_TERMINATING);
        ASSERT_EQ(ddi::shutdown_requests().size(), 1u);
        EXPECT_EQ(ddi::shutdown_requests()[0], std::make_pair(0, 1));
        // the commands still answer through the stage; the loops end
        std::uint32_t w = 0;
        EXPECT_EQ(m.ioctl(54, &w), 0);
        EXPECT_EQ(w, ZS_CONFIGURED | ZS_TERMINATING);
        EXPECT_EQ(m.ioctl(102, &w), 0);
        // Commands 94 and 92 are the loops. With ZS_TERMINATING set they must return instead of
        // blocking the test.
        EXPECT_EQ(m.ioctl(94, nullptr), 1);
        EXPECT_EQ(m.ioctl(92, nullptr), 1);
    }
}

// QlmFixup gets an answer already made up and corrects it from the health tables or refuses it
// with a message. The tables are filled by hand here, with no sensor traffic.
TEST(ZorvDispatch, DataTableFixups) {
    Machine m;
    HEALTH_DATA *hd = m.inst->pHlthData;
    COMMONFEATUREINFO supply{};
    supply.ucId = 3;
    supply.DeviceState = 1;
    // Supply ucId 3 is put at position 5 on purpose: a lookup that used the id as a position would
    // find an empty row and the first case would fail.
    std::memcpy(hd->Public.PowerData[5], &supply, sizeof supply);
    COMMONFEATUREINFO fan{};
    fan.DeviceState = 4;
    std::memcpy(hd->Public.FansData[1], &fan, sizeof fan);
    // sensor ucId 4 reads 0x80 (answered 0xFF by 254), ucId 5 reads 0x41
    for (std::uint8_t id : {4, 5}) {
        ZORV_TEMPDATA t{};
        t.CommonInfo.ucId = id;
        t.ucCurrentTemp = id == 4 ? 0x80 : 0x41;
        // The rows are raw bytes, so entries are copied in. Sensor ucId 4 lands in row 3 and ucId
        // 5 in row 4.
        std::memcpy(hd->Public.TempData[id - 1], &t, sizeof t);
    }

    struct Case {
        std::uint16_t type;
        std::uint8_t index;
        int result;
        int byte_at;              // data byte to look at, -1 none
        std::uint8_t byte;
        const char *message;
    } cases[] = {
        {156, 3, 0, 0, 1, nullptr},   // ucId 3 names position 5, present
        {158, 1, 0, 0, 0, nullptr},   // no ucId 1: position 0, not present
        {156, 9, 1, -1, 0, "zorvasmxl: (DT_POWERSUPPLYPOWERDATA) ucIndex > MGMT_MAX_POWER_SUPPLIES"},
        {158, 10, 1, -1, 0, "zorvasmxl: (DT_POWERSUPPLYNUMBER) ucIndex > MGMT_MAX_POWER_SUPPLIES"},
        {252, 40, 1, -1, 0, "zorvasmxl: (DT_TEMPERATURELM75DATA) ucIndex > MGMT_MAX_TERMAL_SENSORS"},
        {254, 33, 1, -1, 0, "zorvasmxl: (DT_TEMPERATURENUMBERS) ucIndex > MGMT_MAX_THERMAL_SENSORS"},
        {254, 32, 0, -1, 0, nullptr},
        {254, 4, 0, 0, 0xFF, nullptr},
        {254, 5, 0, 0, 0, nullptr},      // any other temperature stays as answered
        {252, 4, 0, 0, 0, nullptr},      // 252 answers no current temperature
        {352, 2, 0, 45, 1, nullptr},
        {352, 17, 0, 45, 0xAA, nullptr},   // beyond the fans: nothing changed
    };
    for (auto &c : cases) {
        MGMTINFO_INPUT in{};
        in.usTypeofData = c.type;
        in.ucIndex[0] = c.index;
        std::uint8_t answer[2 + 64];
        // 0xAA marks bytes nobody wrote. The first data byte, after the two leading bytes, is set
        // to 0, so "stays as answered" shows as 0 and a fix-up as some other value, such as 1 or
        // 0xFF.
        std::memset(answer, 0xAA, sizeof answer);
        answer[2] = 0;
        EXPECT_EQ(zorvasmxl_sios_QlmFixup(hd, &in, 16, answer, sizeof answer), c.result) << c.type << " " << int(c.index);
        if (c.byte_at >= 0) EXPECT_EQ(answer[2 + c.byte_at], c.byte) << c.type << " " << int(c.index);
        if (c.message) {
            EXPECT_EQ(m.console_count(c.message), 1) << c.message;
            EXPECT_EQ(m.k.journal().of_kind("console").back().level, "warning");
        }
    }
    MGMTINFO_INPUT in{};
    in.usTypeofData = 156;
    in.ucIndex[0] = 9;
    std::uint8_t answer[8] = {};
    // Index 9 of type 156 was refused with 1 above. With no answer bytes, a request of one byte or
    // no health data, the fix-up must stay out of the way and answer 0.
    EXPECT_EQ(zorvasmxl_sios_QlmFixup(hd, &in, 16, answer, 0), 0);
    EXPECT_EQ(zorvasmxl_sios_QlmFixup(hd, &in, 1, answer, sizeof answer), 0);
    EXPECT_EQ(zorvasmxl_sios_QlmFixup(nullptr, &in, 16, answer, sizeof answer), 0);
}
