// CRU calls, the health LED state rules, the support probes and the
// blowout check.
#include <gtest/gtest.h>

#include "driver/hw/tests/asic_rig.h"

namespace {

// Everything not passed in starts at zero, so a test that later finds a return code or state in
// the record knows the call under test put it there.
CRUCALLS rec(std::uint8_t type, std::uint8_t f, std::uint8_t s, std::uint32_t bc = 0) {
    CRUCALLS c{};
    c.ucCallType = type;
    c.ucFunction = f;
    c.ucSubFunction = s;
    c.uBC = bc;
    return c;
}

// Function 3 and subfunction 4 pack into eax as 0x0304. Types 1 and 11 pass uBC whole in ebx,
// while types 3 and 4 pass its low byte: 0x0155 gives 0x55. With type 3 and 0x0055, where the
// second byte is zero, ebx stays 0. Type 6 is refused, which leaves the registers at zero and logs
// one message.
TEST(Cru, RegisterLayoutByCallType) {
    struct {
        std::uint8_t type;
        std::uint32_t bc;
        std::uint32_t eax, ebx;
    } cases[] = {
        {1, 0x12345678, 0x0304, 0x12345678}, {11, 0xAABBCCDD, 0x0304, 0xAABBCCDD}, {2, 0xFFFF, 0x0304, 0},
        {5, 0xFFFF, 0x0304, 0},              {7, 0xFFFF, 0x0304, 0},                {8, 0xFFFF, 0x0304, 0},
        {3, 0x0155, 0x0304, 0x55},           {3, 0x0055, 0x0304, 0},                {4, 0x0155, 0x0304, 0x55},
        {6, 0x0155, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.type));
        // A new rig for each case keeps the message count below from including an earlier case.
        rig::Rig r;
        CRUCALLS cr = rec(c.type, 3, 4, c.bc);
        CMN_REGISTERS regs{};
        CruSetRegisterValues(&regs, &cr);
        EXPECT_EQ(regs.u1.l, c.eax);
        EXPECT_EQ(regs.u2.l, c.ebx);
        // OR-ing the four registers checks in one comparison that none of them was touched.
        EXPECT_EQ(regs.u3.l | regs.u4.l | regs.resi | regs.redi, 0u);
        EXPECT_EQ(r.messages.size(), c.type == 6 ? 1u : 0u);
        if (c.type == 6) {
            EXPECT_EQ(r.messages[0], "CRU - No such CRU call");
        }
    }
}

// The carry, bit 0 of the flags, fails the call silently. With the carry clear the verdict comes
// from AH: 0 is success, 1 to 3 have their own texts, and another value such as 0x44 is reported
// as it stands.
TEST(Cru, StatusVerdictsAndTheirMessages) {
    struct {
        std::uint32_t flags;
        std::uint8_t ah;
        std::uint32_t verdict;
        const char *message;
    } cases[] = {
        {0, 0, 1, nullptr},
        {1, 0, 0, nullptr},
        {0, 1, 0, "CRU - Unknown Function: 0x6"},
        {0, 2, 0, "CRU - Unknown SubFunction: 0x9\n(Function: 0x6)"},
        {0, 3, 0, "CRU - Operation Failed.\nFunction:    0x6\nSubfunction: 0x9"},
        {0, 0x44, 0, "CRU - Unknown Status Returned: 0x44"},
    };
    for (const auto &c : cases) {
        rig::Rig r;
        CMN_REGISTERS regs{};
        regs.u1.b.h = c.ah;
        regs.reflags = c.flags;
        // The second argument names the call for the messages: 0x0609 splits into function 0x6 and
        // subfunction 0x9.
        EXPECT_EQ(CruCheckReturnCode(&regs, 0x0609), c.verdict);
        if (c.message) {
            ASSERT_EQ(r.messages.size(), 1u);
            EXPECT_EQ(r.messages[0], c.message);
        } else {
            EXPECT_TRUE(r.messages.empty());
        }
    }
}

// A carry does not by itself mean unsupported. The answer depends on the function and on AH:
// function 4 with AH 2 counts as present, function 4 with AH 1 does not, and function 3 with AH 2
// does not either.
TEST(Cru, SupportProbes) {
    rig::Rig r;
    CMN_REGISTERS regs{};
    regs.u1.b.h = 4;
    regs.u1.b.l = 4;
    r.cru.set_carry(4, 4, 2);   // carry with AH 2 still counts for functions 4 and 5
    EXPECT_EQ(CruCallIsSupported(&regs), 1u);
    r.cru.set_carry(4, 4, 1);
    // Cleared before each probe so that nothing left from the previous call feeds the next. 0x0404
    // is the same function and subfunction as the two bytes set above.
    regs = {};
    regs.u1.l = 0x0404;
    EXPECT_EQ(CruCallIsSupported(&regs), 0u);
    r.cru.set_carry(3, 4, 2);
    regs = {};
    regs.u1.l = 0x0304;
    EXPECT_EQ(CruCallIsSupported(&regs), 0u);
    // This comes last because the probes above need the service pointer.
    OSPtrs.CRURequest = nullptr;   // no CRU service at all
    regs = {};
    regs.u1.l = 0x0604;
    EXPECT_EQ(CruCallIsSupported(&regs), 0u);
}

TEST(Cru, StatusBitsAndStartingLedCounts) {
    rig::Rig r;
    // The LEDs are lit before the init call, so the counts have to start from what the LEDs
    // already show: state 2 as one failed reason, state 1 as one degraded reason.
    r.cru.set_led(0, 2);
    r.cru.set_led(1, 1);
    // Two of the ten probes are made to fail in different ways, one by a carry with AH 1 and one
    // by a missing function. Eight status bits remain.
    r.cru.set_carry(7, 4, 1);
    r.cru.remove_function(11, 4);
    OsasmInitCRUStatusBits(r.hd);
    EXPECT_EQ(r.hd->CruStatus, (CRU_TEMP | CRU_HLED1 | CRU_HLED2 | CRU_MEMMODULE | CRU_PROCESSOR | CRU_MEMPROT |
                                CRU_INDICATOR | CRU_ENCLOSURE));
    EXPECT_EQ(r.hd->ulHLedFailed[0], 1u);
    EXPECT_EQ(r.hd->ulHLedDegraded[0], 0u);
    EXPECT_EQ(r.hd->ulHLedDegraded[1], 1u);
    // the probes in their order
    const std::vector<std::pair<int, int>> order = {{5, 4}, {1, 4}, {3, 4}, {2, 3}, {4, 4},
                                                    {7, 4}, {8, 4}, {11, 4}, {6, 4}, {6, 8}};
    // The loop below indexes the call log by the length of the expected list, so a shorter log
    // must stop the test here. The exact size also shows that reading the LED states costs no
    // calls beyond the probes.
    ASSERT_EQ(r.cru.calls.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(std::make_pair(int(r.cru.calls[i].function), int(r.cru.calls[i].sub)), order[i]);
}

TEST(Cru, QueriesAndIndicator) {
    rig::Rig r;
    r.cru.processor_speed[1] = 3200;
    CRUCALLS p = rec(0, 7, 2);
    EXPECT_EQ(CruGetProcessorInfo(&p), 1u);
    EXPECT_EQ(p.uBC, 3200u);
    EXPECT_EQ(p.ucCRUReturnCode, 0);
    r.cru.enclosure = 0x5;
    CRUCALLS e = rec(0, 8, 4);
    EXPECT_EQ(CruMakeEnclosureCall(&e), 1u);
    // The enclosure value comes back in byte 5 of the record, so the test reads it through a byte
    // pointer.
    EXPECT_EQ(reinterpret_cast<std::uint8_t *>(&e)[5], 0x5);
    r.cru.indicator = 1;
    CRUCALLS ind = rec(3, 1, 4);
    EXPECT_EQ(CruGetState(&ind), 1u);
    EXPECT_EQ(ind.ucCurrState, 1);
    CRUCALLS unknown = rec(2, 9, 1);   // the firmware refuses with the carry: no message
    EXPECT_EQ(CruGetState(&unknown), 0u);
    // Checked before the failing handler goes in, so it covers the three successful queries and
    // the refused one.
    EXPECT_TRUE(r.messages.empty());
    // This handler returns status 3 without setting the carry, so the same call that was silent
    // above now logs a message.
    r.cru.set_function(9, 1, [](sim::RomRegs &) -> std::uint8_t { return 3; });
    CRUCALLS failing = rec(2, 9, 1);
    EXPECT_EQ(CruGetState(&failing), 0u);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], "CRU - Operation Failed.\nFunction:    0x9\nSubfunction: 0x1");
}

// ---- health LEDs -------------------------------------------------------------------------
struct LedStep {
    // Actions and previous states share one scale: 0 is OK, 1 degraded, 2 failed. The previous
    // state tells which count the caller's earlier report has to be taken out of, and a nonzero
    // second selects the other LED.
    std::uint8_t action, previous, second;
    int led_after;               // state the LED shows
    std::uint32_t degraded, failed;   // counts of that LED after the step
    int sets;                    // set calls made by the step
};

// One rig serves the whole table, so LED state and counts carry over from step to step and the
// order of the steps matters.
void run_led_table(const char *name, const std::vector<LedStep> &steps) {
    SCOPED_TRACE(name);
    rig::Rig r;
    r.hd->CruStatus = CRU_HLED1 | CRU_HLED2;
    int n = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(n++);
        const int which = s.second ? 1 : 0;
        // The rig's counter runs on across steps, so the number of set calls is taken as a
        // difference.
        const int sets = r.cru.led_sets(which);
        CRUCALLS c = rec(2, 3, 1);   // a feature's own call (temperature indication on)
        EXPECT_EQ(CruSetState(&c, r.hd, s.action, s.previous, s.second), 1u);
        EXPECT_EQ(r.cru.led(which), s.led_after);
        EXPECT_EQ(r.hd->ulHLedDegraded[which], s.degraded);
        EXPECT_EQ(r.hd->ulHLedFailed[which], s.failed);
        EXPECT_EQ(r.cru.led_sets(which) - sets, s.sets);
    }
}

TEST(CruHealthLed, StateRules) {
    // The failed count goes 1, 2, 1, 0. The second failure finds the LED already at 2 and makes no
    // set call. The first recovery leaves one reason, so the LED stays failed, and the second
    // turns it off.
    run_led_table("two failed, then both OK",
                  {{2, 0, 0, 2, 0, 1, 1}, {2, 0, 0, 2, 0, 2, 0}, {0, 2, 0, 2, 0, 1, 1}, {0, 2, 0, 0, 0, 0, 1}});
    // With one degraded and one failed reason the LED shows failed, the worse of the two. Taking
    // the failed one away drops it back to degraded, not to OK.
    run_led_table("a degraded reason outlives the failed ones",
                  {{1, 0, 0, 1, 1, 0, 1}, {2, 0, 0, 2, 1, 1, 1}, {0, 2, 0, 1, 1, 0, 1}, {0, 1, 0, 0, 0, 0, 1}});
    // Reporting failed with a previous state of failed still adds a reason, so the count reaches
    // 2.
    run_led_table("failed twice in a row makes one set call",
                  {{2, 0, 0, 2, 0, 1, 1}, {2, 2, 0, 2, 0, 2, 0}});
    // A single call moves the reason: failed goes from 1 to 0 and degraded from 0 to 1.
    run_led_table("failed turns degraded",
                  {{2, 0, 0, 2, 0, 1, 1}, {1, 2, 0, 1, 1, 0, 1}});
    // The counts are unsigned, so taking one from zero would wrap to 4294967295 and the LED would
    // never look OK again.
    run_led_table("counts never go below zero", {{0, 2, 0, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 0, 1}});
    run_led_table("the second LED keeps its own counts",
                  {{2, 0, 1, 2, 0, 1, 1}, {1, 0, 0, 1, 1, 0, 1}, {0, 2, 1, 0, 0, 0, 1}});
}

TEST(CruHealthLed, UnsupportedLedAndNoUpdate) {
    rig::Rig r;
    r.hd->CruStatus = CRU_HLED1;
    CRUCALLS c = rec(2, 3, 1);
    EXPECT_EQ(CruSetState(&c, r.hd, 2, 0, 1), 0u);   // second LED not supported
    // A refused LED must not be counted, or the count would hold a reason that was never shown.
    EXPECT_EQ(r.hd->ulHLedFailed[1], 0u);
    const std::size_t calls = r.cru.calls.size();
    c = rec(2, 3, 4);
    EXPECT_EQ(CruSetState(&c, r.hd, HLED_NO_UPDATE, 0, 0), 1u);
    EXPECT_EQ(r.cru.calls.size(), calls + 1);   // the feature's call only
    // a failed read of the LED leaves the counts alone
    r.cru.set_carry(6, 4, 3);
    c = rec(2, 3, 1);
    EXPECT_EQ(CruSetState(&c, r.hd, 2, 0, 0), 0u);
    // The failed read makes the call return 0 even though the LED is supported.
    EXPECT_EQ(r.hd->ulHLedFailed[0], 0u);
}

// ---- blowout check -------------------------------------------------------------------------
TEST(Blowout, HoldCycle) {
    rig::Rig r;
    HEALTH_DATA *hd = r.hd;
    // A stale nonzero entry, planted to show that a check with no request clears it.
    hd->ucZoneActionCache[5] = 9;
    EXPECT_EQ(BlowoutCheckState(hd), 0u);
    EXPECT_EQ(hd->ucZoneActionCache[5], 0);
    // a request that comes and goes between two checks starts nothing
    hd->ulBlowoutRequests = 1;
    hd->ulBlowoutRequests = 0;
    EXPECT_EQ(BlowoutCheckState(hd), 0u);

    hd->ulBlowoutRequests = 2;
    // The result is 1 on a start or an end and 0 in between, so the repeated check below returns 0
    // while the request is still pending.
    EXPECT_EQ(BlowoutCheckState(hd), 1u);   // start
    EXPECT_EQ(hd->ucBlowoutActive, 1);
    EXPECT_EQ(BlowoutCheckState(hd), 0u);
    hd->ulBlowoutRequests = 0;
    EXPECT_EQ(BlowoutCheckState(hd), 0u);   // into the hold
    EXPECT_EQ(hd->ucBlowoutMode, BLOWOUT_HOLD);
    // The clock counts microseconds, so this is 300 s, half of the 600 s hold.
    r.m.clock.advance(300ull * 1000000);
    EXPECT_EQ(BlowoutCheckState(hd), 0u);
    hd->ulBlowoutRequests = 1;               // a request during the hold: no second start
    EXPECT_EQ(BlowoutCheckState(hd), 0u);
    EXPECT_EQ(hd->ucBlowoutMode, BLOWOUT_ON);
    // Dropping the request again restarts the hold from zero; the 300 s already spent do not
    // count.
    hd->ulBlowoutRequests = 0;
    EXPECT_EQ(BlowoutCheckState(hd), 0u);
    // Six passes of 99 s make 594 s, just short of the end. The 6 s added afterwards reach exactly
    // 600.
    for (int s = 0; s < 599; s += 100) {
        r.m.clock.advance(99ull * 1000000);
        EXPECT_EQ(BlowoutCheckState(hd), 0u) << s;
    }
    EXPECT_EQ(hd->ucBlowoutInfo, BLOWOUT_DEFAULT_HOLD);
    r.m.clock.advance(6ull * 1000000);       // 600 s since the last request went
    EXPECT_EQ(BlowoutCheckState(hd), 1u);    // end
    EXPECT_EQ(hd->ucBlowoutActive, 0);
    EXPECT_EQ(hd->ucBlowoutMode, BLOWOUT_IDLE);
}

TEST(Blowout, TableHoldTimeAndFixedModes) {
    rig::Rig r;
    HEALTH_DATA *hd = r.hd;
    hd->ucBlowoutInfo = 0x40 | 3;   // 30 seconds
    hd->ulBlowoutRequests = 1;
    EXPECT_EQ(BlowoutCheckState(hd), 1u);
    hd->ulBlowoutRequests = 0;
    EXPECT_EQ(BlowoutCheckState(hd), 0u);
    // The hold ends at exactly 30 s, so the bound itself counts as expired.
    r.m.clock.advance(30ull * 1000000);
    EXPECT_EQ(BlowoutCheckState(hd), 1u);

    // In this mode the check returns 1 on each call although no request is pending.
    hd->ucBlowoutMode = BLOWOUT_EVERY_POLL;
    EXPECT_EQ(BlowoutCheckState(hd), 1u);
    EXPECT_EQ(BlowoutCheckState(hd), 1u);

    // Here the result follows the requests directly: 1 on repeated checks while they last, then 0
    // at once with no hold, and the active flag is cleared.
    hd->ucBlowoutMode = BLOWOUT_CHIP;
    hd->ucBlowoutActive = 1;
    hd->ulBlowoutRequests = 3;
    EXPECT_EQ(BlowoutCheckState(hd), 1u);
    EXPECT_EQ(BlowoutCheckState(hd), 1u);
    hd->ulBlowoutRequests = 0;
    EXPECT_EQ(BlowoutCheckState(hd), 0u);
    EXPECT_EQ(hd->ucBlowoutActive, 0);
    hd->ucBlowoutMode = 7;
    EXPECT_EQ(BlowoutCheckState(hd), 0u);
}

TEST(DeviceAccess, IoMappedAccessorsTakeThePortFromTheAddress) {
    rig::Rig r;
    std::uint16_t value = 0;
    sim::PortOps ops;
    // The value read is port plus width, so each result proves both. Port 0x304 gives 0x305 for a
    // byte, cut to 0x05, then 0x306 for a word and 0x308 for a dword.
    ops.read = [](std::uint16_t p, int w) -> std::uint32_t { return p + w; };
    // Storing port XOR value proves both at once: 0x304 ^ 0x1 is 0x305.
    ops.write = [&value](std::uint16_t p, int, std::uint32_t v) { value = static_cast<std::uint16_t>(p ^ v); };
    ASSERT_TRUE(r.m.ports.add(0x300, 8, ops));
    std::uint16_t port = 0x304;
    const auto addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&port));
    EXPECT_EQ(ReadByteIOMappedDevice(addr), 0x05);
    EXPECT_EQ(ReadWordIOMappedDevice(addr), 0x306);
    EXPECT_EQ(ReadDwordIOMappedDevice(addr), 0x308u);
    WriteWordIOMappedDevice(addr, 0x1);
    EXPECT_EQ(value, 0x305);
    EXPECT_EQ(LowWord(0x12345678), 0x5678);
    EXPECT_EQ(HighWord(0x12345678), 0x1234);
    EXPECT_EQ(HighByte(0xABCD), 0xAB);
}

}  // namespace
