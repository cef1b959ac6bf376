// Services table: ROM call modes, the busy retry, the ROM lock, firmware
// variables, message levels, IML slots, shutdown scheduling on the machine
// clock, the date conversion and the small formatter.
#include <cstring>
#include <ctime>
#include <vector>

#include "driver/tests/rom_fixture.h"
#include "platform/ddi/ddi_kernel.h"

using romtest::base_profile;
using romtest::evs_profile;
using romtest::Machine;

namespace {

// Each test gets a fresh machine with its ROM interface already up. A failed ASSERT in SetUp keeps
// the test body from running on a half-built instance.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m.loaded) << m.error;
        ASSERT_NE(m.inst, nullptr);
        ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
        // The busy test expects its port write at 0x18E1, which is this base plus 0xE1.
        m.inst->ulIoBase = 0x1800;
        // Bring-up may call the ROM itself. Forgetting those calls lets the tests compare exact
        // call counts.
        m.fw.clear_calls();
    }
    Machine m{base_profile()};
};

// One recorded handler call. The fields are copied out of the entry because the entry belongs to
// the caller and may be gone when the test looks. `first` is the first byte behind the header, or
// 0 when the entry has none.
struct ImlCall {
    int choice, match;
    std::uint32_t number;
    std::uint16_t cls, code, length;
    std::uint8_t severity, first;
};
std::vector<ImlCall> g_iml;
int g_iml_result = 0;

int fake_iml(EVT_HEADER *e, int choice, int match, std::uint32_t number) {
    // wEvtLength counts the header too, so only a larger length means there is a byte behind it to
    // read.
    const std::uint8_t first = e->wEvtLength > sizeof(EVT_HEADER) ? reinterpret_cast<std::uint8_t *>(e)[sizeof(EVT_HEADER)] : 0;
    g_iml.push_back({choice, match, number, e->wClass, e->wCode, e->wEvtLength, e->bSeverity, first});
    // A successful append hands out a number as the real log would: the call is already recorded,
    // so the first gets 40 + 1 = 41 and the second 42. Re-marking leaves the number alone, and so
    // does a failure.
    if (choice == 1 && g_iml_result == 0) e->dwEvtNumber = 40 + static_cast<std::uint32_t>(g_iml.size());
    return g_iml_result;
}

// Installs the fake for one scope. The recorder and the handler are globals, so they are reset on
// entry and the handler is removed on exit, also when an ASSERT returns early; otherwise the next
// test would log into this one's state.
struct ImlScope {
    ImlScope() {
        g_iml.clear();
        g_iml_result = 0;
        OSC_ImlHandler = fake_iml;
    }
    ~ImlScope() { OSC_ImlHandler = nullptr; }
};

}  // namespace

// ---- ROM calls ----------------------------------------------------------------------------------
TEST_F(Services, BusyVariableIsRetriedThenThePortIsWrittenBeforeTheLastCall) {
    // The port handler notes how many ROM calls had been made when the write came, which fixes the
    // order of the two and not just their number.
    std::vector<std::size_t> port_writes;   // number of ROM calls made at each write
    std::vector<std::uint32_t> values;
    ASSERT_TRUE(m.k.machine().ports.add(0x18E1, 1,
                                        {nullptr, [&](std::uint16_t, int, std::uint32_t v) {
                                             port_writes.push_back(m.fw.calls().size());
                                             values.push_back(v);
                                         }}));
    // Far more busy answers than the retry limit, so the variable never becomes free during the
    // test.
    m.fw.set_busy(100000);
    std::uint8_t buf[1];
    EXPECT_EQ(OSC_GetEV("QXHSTS", buf, 1), 1);   // AH is still 0x8A
    // ROM_BUSY_CALLS gives 500 attempts; then comes the port write and one last attempt, 501 in
    // all.
    EXPECT_EQ(m.fw.calls().size(), 501u);
    ASSERT_EQ(port_writes.size(), 1u);
    EXPECT_EQ(port_writes[0], 500u);
    EXPECT_EQ(values[0], 0u);
    EXPECT_TRUE(m.console_has("tovek: The HW semaphore that is used to synchronize NVRAM access between the ROM and "
                              "the uMX is locked! See the man page for details.\n"));
    for (auto &c : m.fw.calls()) ASSERT_EQ(c.eax, 0xD8A4u);   // registers restored before every call
    EXPECT_EQ(ddi::spin_locks_held(), 0);                       // the ROM lock was given back
}

TEST_F(Services, BusyForAFewCallsSucceedsWithoutTheNote) {
    // Three busy answers and one good one make the four calls counted below. The variable holds
    // the character '1', not the number 1.
    m.fw.set_busy(3);
    char c = 0;
    EXPECT_EQ(OSC_GetEV("QXHSTS", &c, 1), 0);
    EXPECT_EQ(c, '1');
    EXPECT_EQ(m.fw.calls().size(), 4u);
    EXPECT_TRUE(m.k.console().empty());
}

TEST_F(Services, ModesChooseTheEntryAndKind) {
    // A recognisable value in the first register shows that a refused call leaves the block as it
    // was.
    CMN_REGISTERS r{};
    r.u1.l = 0x1234;
    EXPECT_EQ(OSC_MakeRomCall(&r, m.rom()->pRomCRUEntry, 3), 1);   // SMI mode is refused
    EXPECT_EQ(OSC_MakeRomCall(&r, m.rom()->pRomCRUEntry, 7), 1);
    EXPECT_EQ(OSC_MakeRomCall(&r, nullptr, 2), 1);                 // no entry
    EXPECT_EQ(r.u1.l, 0x1234u);                                    // untouched
    EXPECT_TRUE(m.fw.calls().empty());

    // Mode 2 uses the entry that was passed in and makes a far call. Modes 1 and 4 ignore the
    // argument, which is null here, and on this machine both end in the interrupt-style INT15
    // entry.
    EXPECT_EQ(OSC_MakeRomCall(&r, m.rom()->pRomCRUEntry, 2), 0);
    EXPECT_EQ(OSC_MakeRomCall(&r, nullptr, 1), 0);
    EXPECT_EQ(OSC_MakeRomCall(&r, nullptr, 4), 0);
    auto calls = m.fw.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].service, "$CRU");
    EXPECT_EQ(calls[0].kind, 2);
    EXPECT_EQ(calls[1].service, "INT15");
    EXPECT_EQ(calls[1].kind, 1);
    EXPECT_EQ(calls[2].service, "INT15");
    EXPECT_EQ(calls[2].kind, 1);

    // The environment says interrupt-style calls use "$EVS", and there is none.
    m.rom()->RomEnv[1] = ROMENV_INT_VIA_EVS;
    EXPECT_EQ(OSC_MakeRomCall(&r, nullptr, 1), 1);
    // Cleared again so that the next step depends on byte 2 alone.
    m.rom()->RomEnv[1] = 0;
    // Variables need "$EVS": mode 4 and the variable services fail at once.
    m.rom()->RomEnv[2] = ROMENV_EV_NEEDS_EVS;
    EXPECT_EQ(OSC_MakeRomCall(&r, nullptr, 4), 1);
    char c;
    EXPECT_EQ(OSC_GetEV("QXHSTS", &c, 1), 1);
    // Still the three calls from above: the refusals happened before the firmware was reached.
    EXPECT_EQ(m.fw.calls().size(), 3u);
}

// This needs a ROM with a "$EVS" service, so it builds its own machine instead of using the
// fixture. With the flag set, the ECC call, which the fixture's machine sends to INT15, must also
// go to "$EVS" as a far call.
TEST(ServicesEvs, FarCallEntryServesVariablesAndInterruptStyleCalls) {
    Machine m(evs_profile());
    ASSERT_EQ(tovekrom_init_interfaces(m.inst), 0);
    m.fw.clear_calls();
    char c = 0;
    EXPECT_EQ(OSC_GetEV("QXHSTS", &c, 1), 0);
    m.rom()->RomEnv[1] = ROMENV_INT_VIA_EVS;
    // Here 1 means success, while OSC_GetEV reports success with 0.
    EXPECT_EQ(OSC_EccNmiRomCall(1, nullptr), 1);
    auto calls = m.fw.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].service, "$EVS");
    EXPECT_EQ(calls[0].kind, 2);
    EXPECT_EQ(calls[1].service, "$EVS");
    EXPECT_EQ(calls[1].kind, 2);
}

TEST_F(Services, RomLockIsHeldDuringTheCallExceptInsideNmiHandling) {
    std::vector<int> held;
    // The handler runs in the middle of the ROM call, so the number of locks it sees is what the
    // driver holds at that moment. Clearing AH reports success.
    m.fw.set_handler(sim::Service::cru, [&](sim::RomRegs &r) {
        held.push_back(ddi::spin_locks_held());
        r.eax &= 0xFFFF00FF;
    });
    CMN_REGISTERS r{};
    EXPECT_EQ(OSC_CRURequest(&r), 1);
    // An NMI can interrupt the very code that holds the lock, and spinning on it there would never
    // end. With this flag set the call has to go ahead without the lock.
    m.inst->ulState |= TOVEK_IN_NMI;
    EXPECT_EQ(OSC_CRURequest(&r), 1);
    m.inst->ulState &= ~TOVEK_IN_NMI;
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0], 1);
    EXPECT_EQ(held[1], 0);
    EXPECT_EQ(ddi::spin_locks_held(), 0);
}

// ---- firmware variables -------------------------------------------------------------------------
TEST_F(Services, VariablesReadWriteAndTheirUsers) {
    std::uint32_t v = 41;
    EXPECT_EQ(OSC_SetEV("QXPHOB", &v, 4), 0);
    // Zeroed first, so the 41 can only have come back from the firmware.
    v = 0;
    EXPECT_EQ(OSC_GetEV("QXPHOB", &v, 4), 0);
    EXPECT_EQ(v, 41u);
    EXPECT_EQ(OSC_GetEV("QXNONE", &v, 4), 1);   // carry set by the firmware

    EXPECT_EQ(OSC_GetEAAS(), 1);   // bit 0 of 0x03
    // 0x02 has other bits set but bit 0 clear, which shows that only bit 0 counts.
    m.fw.set_variable("QXHCSM", {0x02});
    EXPECT_EQ(OSC_GetEAAS(), 0);

    // The return value says whether the variable could be read, and `on` carries its meaning: '1'
    // becomes 1 and '0' becomes 0, both with a return of 1. The 9 is neither, so it shows that the
    // output was written.
    std::uint8_t on = 9;
    EXPECT_EQ(OSC_GetEvAsrEnable(&on), 1);
    EXPECT_EQ(on, 1);
    m.fw.set_variable("QXHSTS", {'0'});
    EXPECT_EQ(OSC_GetEvAsrEnable(&on), 1);
    EXPECT_EQ(on, 0);

    std::uint8_t asr[8] = {};
    // Success is 1 and failure 0 here, the reverse of OSC_GetEV.
    EXPECT_EQ(OSC_GetEvAsrStruct(asr, sizeof asr), 0);   // no "QXHCPR"
    m.fw.set_variable("QXHCPR", {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(OSC_GetEvAsrStruct(asr, sizeof asr), 1);
    EXPECT_EQ(asr[7], 8);

    std::strcpy(m.inst->AssetTag1, "rack 12");
    EXPECT_EQ(OSC_SetAssetTagsEVs(), 0);
    std::vector<std::uint8_t> tag;
    ASSERT_TRUE(m.fw.variable("QXHLS1", &tag));
    // The whole 30-byte field is written, not just the seven characters of the text, and the
    // terminator inside it ends the string comparison below.
    EXPECT_EQ(tag.size(), 30u);
    EXPECT_STREQ(reinterpret_cast<const char *>(tag.data()), "rack 12");
    EXPECT_FALSE(m.fw.variable("QXHLS3", nullptr));   // empty text: not written
}

TEST_F(Services, UnreadableAsrEnableWarnsOnlyWithDebugOn) {
    // A permanently busy ROM makes the read fail. The busy message can reach the console as well,
    // so the checks look for one text instead of an empty console.
    m.fw.set_busy(100000);
    std::uint8_t on = 7;
    EXPECT_EQ(OSC_GetEvAsrEnable(&on), 0);
    EXPECT_FALSE(m.console_has("tovek: Can not get QXHSTS!"));
    m.inst->ulUserFlags |= 0x10000;
    EXPECT_EQ(OSC_GetEvAsrEnable(&on), 0);
    EXPECT_TRUE(m.console_has("tovek: Can not get QXHSTS!"));
    // A failed read leaves the caller's value untouched.
    EXPECT_EQ(on, 7);
}

TEST_F(Services, FailedAssetTagWritesAreReported) {
    std::strcpy(m.inst->AssetTag1, "a");
    std::strcpy(m.inst->AssetTag3, "b");
    m.fw.set_busy(100000);
    // Both tags are reported, so a failure on the first does not stop the attempt on the third.
    EXPECT_EQ(OSC_SetAssetTagsEVs(), 1);
    EXPECT_TRUE(m.console_has("tovek: Unable to set QXHLS1 EV\n"));
    EXPECT_TRUE(m.console_has("tovek: Unable to set QXHLS3 EV\n"));
}

TEST_F(Services, EccNmiCallRegisters) {
    // Operation 1 travels in BL with BH 0. Operations 4 and 240 are turned into BH codes 0x20 and
    // 0x30 with BL 0, and an operation without a case of its own, such as 7, goes through in BL
    // with BH 0x20.
    struct Case {
        int op;
        std::uint8_t bl, bh;
    } cases[] = {{1, 1, 0x00}, {4, 0, 0x20}, {240, 0, 0x30}, {7, 7, 0x20}};
    std::uint32_t ebx = 0, eax = 0;
    // Keeps the registers as the firmware receives them, then answers with success: AH 0 and carry
    // clear.
    m.fw.set_handler(sim::Service::int15, [&](sim::RomRegs &r) {
        ebx = r.ebx;
        eax = r.eax;
        r.eax &= 0xFFFF00FF;
        r.eflags &= ~sim::ROM_CARRY;
    });
    for (const Case &c : cases) {
        EXPECT_EQ(OSC_EccNmiRomCall(c.op, nullptr), 1) << c.op;
        EXPECT_EQ(eax, 0xD8A3u);
        EXPECT_EQ(ebx & 0xFF, c.bl) << c.op;
        EXPECT_EQ((ebx >> 8) & 0xFF, c.bh) << c.op;
    }
    m.fw.set_handler(sim::Service::int15, [](sim::RomRegs &r) { r.eax = (r.eax & 0xFFFF00FF) | 0x8600; });
    EXPECT_EQ(OSC_EccNmiRomCall(1, nullptr), 0);   // AH not 0
    m.rom()->pRomInt15Entry = nullptr;
    EXPECT_EQ(OSC_EccNmiRomCall(1, nullptr), 1);   // the call could not be made
}

// ---- messages ------------------------------------------------------------------------------------
TEST(OutErr, LevelTable) {
    // The table shows two rules at work. The high digit of the low byte picks the console level: 0
    // and 1 print only with debug on, 2 is a note, 3 and 4 are warnings, and 5 and F print
    // nothing. The low digit must be 0, 1, 4 or 5 in the cases here; 2, 3, 6 and F silence the
    // message. Bits above the low byte do not matter to 0x210, which acts like 0x10.
    struct Case {
        std::uint32_t level;
        int off, on;   // console level with debug off / on (0 nothing, 1 note, 2 warning)
    } cases[] = {
        {0x00, 0, 2}, {0x01, 0, 2}, {0x10, 0, 2}, {0x210, 0, 2}, {0x14, 0, 2}, {0x15, 0, 2},
        {0x20, 1, 1}, {0x24, 1, 1}, {0x30, 2, 2}, {0x31, 2, 2}, {0x40, 2, 2}, {0x45, 2, 2},
        {0x50, 0, 0}, {0xF0, 0, 0}, {0x22, 0, 0}, {0x33, 0, 0}, {0x36, 0, 0}, {0x3F, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OSC_OutErrLevel(c.level, 0), c.off) << std::hex << c.level;
        // 0x10000 is the user flag that turns debug messages on.
        EXPECT_EQ(OSC_OutErrLevel(c.level, 0x10000), c.on) << std::hex << c.level;
    }
}

TEST_F(Services, OutErrPrintsWithThePrefixAtItsLevel) {
    OSC_OutErr(0x30, "fan %d failed", 3);
    OSC_OutErr(0x210, "trace %d", 1);
    // Level 0x20 would print, so it is the null format that keeps this one silent.
    OSC_OutErr(0x20, nullptr);
    OSC_OutErr(0x22, "never");
    // The same trace level that was dropped above now gets through, as a warning.
    m.inst->ulUserFlags = 0x10002;
    OSC_OutErr(0x210, "trace %d", 2);
    OSC_OutErr(0x20, "a note");
    auto entries = m.k.journal().of_kind("console");
    // Only three of the six calls may appear: 0x30 before the flag change, and 0x210 and 0x20
    // after it.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].text, "tovek: fan 3 failed");
    EXPECT_EQ(entries[0].level, "warning");
    EXPECT_EQ(entries[1].text, "tovek: trace 2");
    EXPECT_EQ(entries[1].level, "warning");
    EXPECT_EQ(entries[2].text, "tovek: a note");
    EXPECT_EQ(entries[2].level, "note");
}

// ---- IML slots --------------------------------------------------------------------------------------
TEST_F(Services, ImlLogAppendsOrRemarksRepairedEntries) {
    ImlScope scope;
    EVT_HEADER e{};
    e.bSeverity = EVT_SEV_CAUTION;
    EXPECT_EQ(OSC_ImlLog(&e, 3), 41);
    e = EVT_HEADER{};
    // The zeroed entry has event number 0, so there is nothing to re-mark and the repaired entry
    // is appended like a new one.
    e.bSeverity = EVT_SEV_REPAIRED;   // repaired, but no event number: appended
    EXPECT_EQ(OSC_ImlLog(&e, 0), 42);
    e.bSeverity = EVT_SEV_REPAIRED;
    // With a number present, a repaired entry re-marks event 17 through choice 6, and the result
    // is that number instead of a new one.
    e.dwEvtNumber = 17;
    EXPECT_EQ(OSC_ImlLog(&e, 0), 17);
    e.bSeverity = EVT_SEV_CRITICAL;
    e.dwEvtNumber = 18;
    // Modify re-marks whatever the severity is, and passes the entry's own severity as `match`.
    EXPECT_EQ(OSC_ImlModify(&e), 18);
    ASSERT_EQ(g_iml.size(), 4u);
    EXPECT_EQ(g_iml[0].choice, 1);
    EXPECT_EQ(g_iml[1].choice, 1);
    EXPECT_EQ(g_iml[2].choice, 6);
    EXPECT_EQ(g_iml[2].match, 6);
    EXPECT_EQ(g_iml[2].number, 17u);
    EXPECT_EQ(g_iml[3].choice, 6);
    EXPECT_EQ(g_iml[3].match, EVT_SEV_CRITICAL);
    EXPECT_EQ(g_iml[3].number, 18u);
    // Any nonzero handler result becomes -1, and so does an absent handler below.
    g_iml_result = 5;
    EXPECT_EQ(OSC_ImlLog(&e, 0), -1);
    EXPECT_EQ(OSC_ImlModify(&e), -1);
    OSC_ImlHandler = nullptr;
    EXPECT_EQ(OSC_ImlLog(&e, 0), -1);
}

TEST_F(Services, TimeSlotsUseTheMachineClockAndTheOffset) {
    // The harness clock starts at the profile's epoch (real time when none is given).
    const std::uint32_t now = tovekw_get_seconds_from_jan11970();
    std::uint32_t s = 0;
    EXPECT_EQ(OSC_GetTimeSecResolution(&s), 1);
    EXPECT_EQ(s, now);
    // Set only after the raw seconds were compared: the seconds slot gives the plain clock, while
    // the date slot adds the offset.
    m.inst->ulTimeOffset = 3600;
    EVT_TIME_STAMP got{}, want{};
    EXPECT_EQ(OSC_ImlGetDate(&got), 1);
    // The hour is already in the argument, and the null instance keeps the conversion from adding
    // an offset of its own.
    OSC_calculate_date_time(&want, now + 3600, nullptr);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
    EXPECT_EQ(OSC_ImlDisplay(), 1);
}

// ---- shutdown scheduling ----------------------------------------------------------------------------
namespace {
SHUTDOWNREQUEST request(std::uint32_t reason, std::uint8_t option = 0) {
    SHUTDOWNREQUEST r{};
    r.ulReasonType = reason;
    r.ucOption = option;
    return r;
}
// The machine clock advances in microseconds.
constexpr std::uint64_t kSec = 1000000;
}  // namespace

TEST_F(Services, TwoThermalRequestsAndTwoCancels) {
    ImlScope scope;
    SHUTDOWNREQUEST req = request(2);
    // The node only points at the request, so the request has to outlive the scheduling call.
    SHUTDOWNLISTNODE node{nullptr, nullptr, &req, 1, 0};
    EXPECT_EQ(OSC_ScheduleOSShutdown(&node), 1);
    EXPECT_EQ(OSC_ScheduleOSShutdown(&node), 0);   // the second only counts
    EXPECT_EQ(m.inst->ulShutdownRequests, 2u);
    EXPECT_EQ(m.inst->ulShutdownReason, 2u);
    EXPECT_EQ(m.inst->ulShutdownDelay, 60u);
    // Half of the 60-second delay: the timer is still pending when the cancels arrive.
    m.k.clock().advance(30 * kSec);
    // The first cancel only lowers the count from 2 to 1. The second brings it to 0, which stops
    // the timer, clears the reason and writes a log entry.
    EXPECT_EQ(OSC_CancelOSShutdown(), 0);   // the first stays in force
    EXPECT_TRUE(g_iml.empty());
    EXPECT_EQ(OSC_CancelOSShutdown(), 1);
    EXPECT_EQ(m.inst->ulShutdownReason, 0u);
    ASSERT_EQ(g_iml.size(), 1u);
    EXPECT_EQ(g_iml[0].cls, 14);
    EXPECT_EQ(g_iml[0].code, 2);
    EXPECT_EQ(g_iml[0].severity, 2);
    EXPECT_EQ(g_iml[0].length, 29);
    EXPECT_EQ(g_iml[0].first, 129);
    // The clock now stands at 150 seconds, well past the original deadline at 60, and still
    // nothing may have been asked for.
    m.k.clock().advance(120 * kSec);
    EXPECT_TRUE(ddi::shutdown_requests().empty());
    EXPECT_FALSE(m.inst->ulState & TOVEK_TERMINATING);
    EXPECT_EQ(OSC_CancelOSShutdown(), 0);   // nothing outstanding
}

TEST_F(Services, ThermalRequestShutsDownAfterSixtySeconds) {
    SHUTDOWNREQUEST req = request(2);
    SHUTDOWNLISTNODE node{nullptr, nullptr, &req, 1, 0};
    EXPECT_EQ(OSC_ScheduleOSShutdown(&node), 1);
    // One second short of the delay nothing may happen; the next second must trigger the shutdown.
    m.k.clock().advance(59 * kSec);
    EXPECT_TRUE(ddi::shutdown_requests().empty());
    m.k.clock().advance(1 * kSec);
    ASSERT_EQ(ddi::shutdown_requests().size(), 1u);
    EXPECT_EQ(ddi::shutdown_requests()[0], std::make_pair(0, 1));
    EXPECT_TRUE(m.inst->ulState & TOVEK_TERMINATING);
    EXPECT_EQ(m.inst->ulShutdownRequests, 2u);   // ShutdownRequiredNow counts one more
}

TEST_F(Services, ReasonTableOfScheduling) {
    HEALTH_DATA *hd = new HEALTH_DATA{};
    // A delay unlike the default of 60 shows which reasons use it: 133 waits these 10 seconds,
    // while 244 waits 60, and 3 and 135 do not wait at all.
    hd->ShutdownData.ShutdownBasic.ulShutdownDelay = 10;
    m.inst->pHealthData = hd;
    // Reason 133 appears twice because its option changes the outcome: with 1 the shutdown is
    // asked for as {1, 0} without the power-off bit, with 0 as {0, 0} with it.
    struct Case {
        std::uint32_t reason;
        std::uint8_t option;
        std::uint64_t wait_s;   // until the shutdown is asked for
        std::uint32_t bits;
        std::pair<int, int> ask;
    } cases[] = {
        {3, 0, 0, TOVEK_TERMINATING, {0, 1}},
        {133, 1, 10, TOVEK_TERMINATING | TOVEK_SHUTDOWN_ASKED, {1, 0}},
        {133, 0, 10, TOVEK_TERMINATING | TOVEK_POWEROFF | TOVEK_SHUTDOWN_ASKED, {0, 0}},
        {135, 0, 0, TOVEK_TERMINATING | TOVEK_POWEROFF | TOVEK_SHUTDOWN_ASKED, {0, 0}},
        {244, 0, 60, TOVEK_TERMINATING | TOVEK_ASR_SHUTDOWN | TOVEK_SHUTDOWN_ASKED, {0, 0}},
    };
    for (const Case &c : cases) {
        // One machine serves all cases. A leftover request count would make the next request
        // merely count and return 0, and leftover state bits would spoil the comparison below.
        m.inst->ulState = TOVEK_PRESENT;
        m.inst->ulShutdownRequests = 0;
        m.inst->ucShutdownOption = 0;
        const std::size_t before = ddi::shutdown_requests().size();
        SHUTDOWNREQUEST req = request(c.reason, c.option);
        SHUTDOWNLISTNODE node{nullptr, nullptr, &req, 1, 0};
        EXPECT_EQ(OSC_ScheduleOSShutdown(&node), 1) << c.reason;
        if (c.wait_s) {
            // Stops one second before the deadline, so firing too early is caught as well as not
            // firing.
            m.k.clock().advance((c.wait_s - 1) * kSec);
            EXPECT_EQ(ddi::shutdown_requests().size(), before) << c.reason;
            m.k.clock().advance(kSec);
        }
        ASSERT_EQ(ddi::shutdown_requests().size(), before + 1) << c.reason;
        EXPECT_EQ(ddi::shutdown_requests().back(), c.ask) << c.reason;
        EXPECT_EQ(m.inst->ulState & ~TOVEK_PRESENT, c.bits) << c.reason;
        // Left pending, the retry could fire when a later case advances the clock and add a
        // request that case does not expect.
        tovekw_cancel_timeout(0, m.inst);   // the graceful-shutdown retry
    }
    EXPECT_TRUE(m.console_has("tovek: Attempting to shutdown due to ASR timer expiration!\n"));
    // Detached before it is freed, so the instance never keeps a pointer to the deleted block.
    m.inst->pHealthData = nullptr;
    delete hd;
}

TEST_F(Services, AsrExpiryUsesTheAsrKindOperations) {
    // The hooks are plain function pointers, so their lambdas cannot capture anything; a static
    // vector is reachable without a capture. It outlives the test, hence the clear.
    static std::vector<std::uint32_t> asr;
    asr.clear();
    OSC_AsrNmiCntrl = [](HEALTH_DATA *) { asr.push_back(0); };
    OSC_AsrAccelerate = [](HEALTH_DATA *, std::uint32_t s) { asr.push_back(s); };
    m.inst->ulShutdownReason = 244;
    // Called directly with the reason already set, which skips scheduling and its delay.
    OSC_ShutdownRequiredNow(m.inst);
    OSC_AsrNmiCntrl = nullptr;
    OSC_AsrAccelerate = nullptr;
    tovekw_cancel_timeout(0, m.inst);
    // The order matters: NMI control, recorded as 0, comes first, and then the acceleration with
    // 120 seconds.
    EXPECT_EQ(asr, (std::vector<std::uint32_t>{0, 120}));
    // An unknown reason does nothing at all but count.
    m.inst->ulState = TOVEK_PRESENT;
    m.inst->ulShutdownReason = 99;
    const std::size_t before = ddi::shutdown_requests().size();
    OSC_ShutdownRequiredNow(m.inst);
    EXPECT_EQ(ddi::shutdown_requests().size(), before);
    EXPECT_EQ(m.inst->ulState, TOVEK_PRESENT);
}

TEST_F(Services, LaterRequestsDoNotReplaceTheOutstandingOne) {
    SHUTDOWNREQUEST thermal = request(2), feature = request(133, 1), immediate = request(3);
    SHUTDOWNLISTNODE a{nullptr, nullptr, &thermal, 1, 0}, b{nullptr, nullptr, &feature, 1, 0},
        c{nullptr, nullptr, &immediate, 1, 0};
    EXPECT_EQ(OSC_ScheduleOSShutdown(&a), 1);
    // The feature request is only counted: its option 1 and its reason 133 are dropped, and the
    // thermal request stays in force.
    EXPECT_EQ(OSC_ScheduleOSShutdown(&b), 0);
    EXPECT_EQ(m.inst->ucShutdownOption, 0);
    EXPECT_EQ(m.inst->ulShutdownReason, 2u);
    EXPECT_EQ(OSC_ScheduleOSShutdown(&c), 1);   // reason 3 is always taken, at once
    EXPECT_EQ(m.inst->ulShutdownReason, 3u);
    // The clock never moved, so the single shutdown comes from the immediate request.
    ASSERT_EQ(ddi::shutdown_requests().size(), 1u);
}

// ---- the services table -------------------------------------------------------------------------------
TEST(ServicesTable, OptionalSlotsAreEmpty) {
    OSUTILITYHANDLERS t;
    // Filled with a nonzero pattern, so a null slot proves that the function wrote the null
    // itself.
    std::memset(&t, 0xA5, sizeof t);
    OSC_AbstractOSFuncs(&t);
    // Seen as an array, the table can be checked by the slot numbers noted beside its members.
    void *slots[60];
    std::memcpy(slots, &t, sizeof slots);
    // 32-34 are the SMBIOS code's, filled a layer above (OSC_AbstractSMBIOSFuncs)
    const int empty[] = {20, 29, 30, 31, 32, 33, 34, 35, 37, 38};
    for (int i = 0; i < 60; ++i) {
        bool should_be_empty = false;
        for (int e : empty) should_be_empty = should_be_empty || e == i;
        if (should_be_empty) EXPECT_EQ(slots[i], nullptr) << "slot " << i;
        else EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
    // Two services swapped by mistake would still be non-null, so a few slots are compared with
    // the function they should hold.
    EXPECT_EQ(reinterpret_cast<void *>(t.OutErr), reinterpret_cast<void *>(&OSC_OutErr));
    EXPECT_EQ(reinterpret_cast<void *>(t.GetEV), reinterpret_cast<void *>(&OSC_GetEV));
    EXPECT_EQ(reinterpret_cast<void *>(t.ImlLog), reinterpret_cast<void *>(&OSC_ImlLog));
}


// ---- date ----------------------------------------------------------------------------------------------
TEST(Date, EveryDayFrom1970To2037MatchesTheCalendar) {
    // The bound admits whole days only, so that the last second of each still fits in 31 bits. The
    // last day tested is number 24854, 18 January 2038.
    for (std::int64_t day = 0; day * 86400 + 86399 <= 0x7FFFFFFFLL; ++day) {
        // First second, last second and 12:34:56 of each day: 45296 = 12 x 3600 + 34 x 60 + 56.
        for (std::int64_t sec : {std::int64_t(0), std::int64_t(86399), std::int64_t(45296)}) {
            const std::time_t t = static_cast<std::time_t>(day * 86400 + sec);
            std::tm tm{};
            gmtime_r(&t, &tm);
            EVT_TIME_STAMP s{};
            OSC_calculate_date_time(&s, static_cast<std::uint32_t>(t), nullptr);
            // The C library counts years from 1900 and months from 0, while the stamp splits the
            // full year into century and year and counts months from 1: 1970 is stored as 19 and
            // 70.
            const int year = tm.tm_year + 1900;
            ASSERT_EQ(s.bCentury, year / 100) << t;
            ASSERT_EQ(s.bYear, year % 100) << t;
            ASSERT_EQ(s.bMonth, tm.tm_mon + 1) << t;
            ASSERT_EQ(s.bDay, tm.tm_mday) << t;
            ASSERT_EQ(s.bHour, tm.tm_hour) << t;
            ASSERT_EQ(s.bMinute, tm.tm_min) << t;
        }
    }
}

TEST(Date, YearAndLeapBoundaries) {
    struct Case {
        std::uint32_t t;
        EVT_TIME_STAMP want;
    } cases[] = {
        {0, {19, 70, 1, 1, 0, 0}},
        {31535999, {19, 70, 12, 31, 23, 59}},    // last minute of 1970
        {63071999, {19, 71, 12, 31, 23, 59}},
        {63072000, {19, 72, 1, 1, 0, 0}},        // first day of a leap year
        {68169600, {19, 72, 2, 29, 0, 0}},
        {68256000, {19, 72, 3, 1, 0, 0}},
        {94694399, {19, 72, 12, 31, 23, 59}},     // last minute of a leap year
        {946684799, {19, 99, 12, 31, 23, 59}},
        {946684800, {20, 0, 1, 1, 0, 0}},
        {951782400, {20, 0, 2, 29, 0, 0}},       // 2000 is a leap year
        {978220800, {20, 0, 12, 31, 0, 0}},
        {2147483647u, {20, 38, 1, 19, 3, 14}},
    };
    for (const Case &c : cases) {
        EVT_TIME_STAMP s{};
        OSC_calculate_date_time(&s, c.t, nullptr);
        // The fields are single bytes, so they are converted to int to print as numbers instead of
        // characters.
        EXPECT_EQ(std::memcmp(&s, &c.want, sizeof s), 0)
            << c.t << ": " << int(s.bCentury) << " " << int(s.bYear) << "-" << int(s.bMonth) << "-" << int(s.bDay)
            << " " << int(s.bHour) << ":" << int(s.bMinute);
    }
    // "Lunar" means leap here: 0, standing for 2000, and 72 are leap years, 71 is not.
    EXPECT_EQ(OSC_is_lunar_year(0), 1);
    EXPECT_EQ(OSC_is_lunar_year(72), 1);
    EXPECT_EQ(OSC_is_lunar_year(71), 0);
}

TEST(Date, TimeOffsetIsAddedModulo32Bits) {
    TOVEK_DATA inst{};
    // 63072000 - 3600 = 63068400, which falls back across the year boundary to 23:00 on 31
    // December 1971.
    inst.ulTimeOffset = -3600;
    EVT_TIME_STAMP s{};
    OSC_calculate_date_time(&s, 63072000, &inst);   // 1 January 1972 00:00 UTC, an hour earlier
    EVT_TIME_STAMP want{19, 71, 12, 31, 23, 0};
    EXPECT_EQ(std::memcmp(&s, &want, sizeof s), 0);
}

// ---- formatter ------------------------------------------------------------------------------------------
TEST(Formatter, Conversions) {
    char out[64];
    std::memset(out, '#', sizeof out);
    // Strings are padded on the right, unlike standard printf, and hexadecimal numbers below are
    // filled with zeros even without a 0 in the format.
    EXPECT_EQ(OSC_sprintf(out, sizeof out, "[%4s]", "ab"), 6);
    EXPECT_STREQ(out, "[ab  ]");
    OSC_sprintf(out, sizeof out, "%4x", 0x1fu);
    EXPECT_STREQ(out, "001f");
    OSC_sprintf(out, sizeof out, "%d%x", 0xabcu);   // no %d: the x takes the first argument
    EXPECT_STREQ(out, "abc");
    // The flag, the leading zero and the `l` are accepted, and `%%` gives one percent sign without
    // using an argument.
    OSC_sprintf(out, sizeof out, "%-08lx|%%|%s", 0xdeadbeefu, "t");
    EXPECT_STREQ(out, "deadbeef|%|t");
    OSC_sprintf(out, sizeof out, "%x", 0u);
    EXPECT_STREQ(out, "0");
    // The formatter receives a backslash followed by a letter and turns the pair into the control
    // character itself.
    OSC_sprintf(out, sizeof out, "a\\tb\\nc\\b");
    EXPECT_STREQ(out, "a\tb\nc\b");
    // A percent sign or backslash at the very end has nothing to act on and is dropped.
    OSC_sprintf(out, sizeof out, "ab%");
    EXPECT_STREQ(out, "ab");
    OSC_sprintf(out, sizeof out, "ab\\");
    EXPECT_STREQ(out, "ab");
    // Refilled so that the byte an unknown escape skips can be seen: it keeps its '#', yet it
    // counts towards the length of 3.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(OSC_sprintf(out, sizeof out, "a\\qb"), 3);   // one byte left as it was
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], '#');
    EXPECT_EQ(out[2], 'b');
    EXPECT_EQ(out[3], '\0');
    // An escaped zero puts a NUL in the middle and formatting goes on behind it, so the returned
    // length is 3 where strlen would give 1.
    EXPECT_EQ(OSC_sprintf(out, sizeof out, "a\\0b"), 3);
    EXPECT_EQ(std::memcmp(out, "a\0b", 4), 0);
}

TEST(Formatter, StaysInsideItsDestination) {
    char out[8];
    std::memset(out, '#', sizeof out);
    // Size 5 leaves room for four characters and the terminator. The result is the 4 actually
    // stored, not the 8 that snprintf would report. The array is larger than the size passed, so a
    // write past the limit would show at index 5.
    EXPECT_EQ(OSC_sprintf(out, 5, "%s", "abcdefgh"), 4);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(out[5], '#');
    OSC_sprintf(out, 5, "%40s", "a");
    EXPECT_STREQ(out, "a   ");
    // The fill for width 40 comes first and uses up the room, so the digit itself is cut off.
    OSC_sprintf(out, 5, "%40x", 1u);
    EXPECT_STREQ(out, "0000");
    std::memset(out, '#', sizeof out);
    // With one byte there is room only for the terminator.
    OSC_sprintf(out, 1, "abc");
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[1], '#');
    EXPECT_EQ(OSC_sprintf(out, 0, "abc"), 0);
}
