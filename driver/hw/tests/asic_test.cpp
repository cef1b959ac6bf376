// Management ASIC: initialisation traces per generation, the mechanism
// requests, GPIO programming, interrupt mapping and shutdown.
#include <gtest/gtest.h>

#include <array>

#include "driver/hw/tests/asic_rig.h"

using sim::AsicEngines;
using sim::AsicGeneration;
using Access = sim::MgmtAsic::Access;

namespace {

// Describes one expected register write: offset, width in bytes, value. Reads cannot be described
// with it.
Access W(std::uint32_t off, int width, std::uint32_t v) { return {true, off, width, v}; }

// Saving the mapping selects each line by writing its number to register 78, and for the first 32
// lines to register 76 as well. So 32 lines give 64 writes, and 48 lines give 80.
std::vector<Access> mapping_save_writes(int lines) {
    std::vector<Access> out;
    for (int l = 0; l < lines; ++l) {
        out.push_back(W(78, 1, l));
        if (l < 32) out.push_back(W(76, 1, l));
    }
    return out;
}

// The expected list is the complete sequence of writes made by initialisation, in order.
struct TraceCase {
    const char *name;
    AsicGeneration gen;
    AsicEngines engines;
    std::vector<Access> expected;
};

// The traces are compared whole, so an added, dropped or reordered register write in the
// initialisation code has to be matched here.
std::vector<TraceCase> trace_cases() {
    std::vector<Access> classic = {W(221, 1, 0x38), W(92, 1, 0), W(200, 2, 0), W(224, 1, 0), W(227, 1, 0),
                                   // Nubrel set-up without own address: clock 30
                                   W(0x51, 1, 0xA9), W(0x50, 1, 30), W(0x51, 1, 0)};
    auto m = mapping_save_writes(32);
    classic.insert(classic.end(), m.begin(), m.end());

    // Both later generations share this list; they differ in the generation passed to the rig.
    std::vector<Access> later = {W(109, 1, 0x03), W(220, 1, 0x08), W(221, 1, 0x03), W(92, 1, 0), W(224, 1, 0),
                                 W(227, 1, 0)};
    for (int e = 0; e < 2; ++e) {
        // Each engine has sixteen registers, so the blocks start at 256 and 272.
        const std::uint32_t b = 256 + 16 * e;
        // The order follows PildorIICSetClockandOwnAddress called with full 0: b + 11, the own
        // address register, does not appear. The 5 is the clock used when the table gives 0, and
        // the 0x30 values are bits set over registers that read 0.
        for (Access x : {W(b + 8, 1, 0x30), W(b + 4, 1, 0), W(b + 1, 1, 0), W(b + 12, 1, 5), W(b + 14, 1, 0x0F),
                         W(b + 15, 1, 0xFF), W(b + 9, 1, 0), W(b + 6, 1, 0x30), W(b + 10, 1, 0)})
            later.push_back(x);
    }
    m = mapping_save_writes(48);
    later.insert(later.end(), m.begin(), m.end());
    return {{"classic", AsicGeneration::classic, AsicEngines::nubrel, classic},
            {"later_a", AsicGeneration::later_a, AsicEngines::pildor, later},
            {"later_b", AsicGeneration::later_b, AsicEngines::pildor, later}};
}

TEST(AsicInit, RegisterTraceOfEachGeneration) {
    for (const auto &c : trace_cases()) {
        SCOPED_TRACE(c.name);
        rig::Rig r;
        r.make_asic(c.gen, c.engines);
        ASSERT_EQ(r.init(), 1u);
        EXPECT_EQ(r.a()->ucMode, ASIC_MODE_MEM);
        // Compares every write from the start of init(), the saving of the interrupt mapping
        // included.
        EXPECT_EQ(r.asic->writes(), c.expected);
        // the hardware semaphore is left free, the I2C thread lock made
        EXPECT_FALSE(r.asic->semaphore_taken(3));
        EXPECT_EQ(r.a()->hIicLock, 1u);
        // One master is registered per engine in the table: two for Pildor, one for Nubrel.
        EXPECT_EQ(r.hd->IICMasterPtrs.ucCount, c.engines == AsicEngines::pildor ? 2 : 1);
    }
}

TEST(AsicInit, ClassicIrqRoutingWithSecondFunction) {
    rig::Rig r;
    r.make_asic(AsicGeneration::classic, AsicEngines::nubrel);
    r.a()->TableInfo.ucSecondFunction = 1;
    r.a()->TableInfo.usIrqRouting = 0x5123;     // top four bits: 5
    r.a()->TableInfo.ucIrqRoutingFlags = 0x08;
    // Both bytes start with all bits set, so the cleared bits can be seen: of 0xFFFF, 0x0020 must
    // remain for IRQ 5.
    r.asic->set_plain(200, 0xFF);
    r.asic->set_plain(201, 0xFF);
    ASSERT_EQ(r.init(), 1u);
    const auto w = r.asic->writes();
    // The routing word is written before the mask. In the plain classic trace the write to 200
    // stands at index 2; here it moves to 3.
    EXPECT_EQ(w[2], W(192, 2, 0x5123));
    EXPECT_EQ(w[3], W(200, 2, 1u << 5));       // only the routed IRQ's bit stays
}

TEST(AsicInit, AccessModeChoice) {
    // The type column is ucAsicType; its bit 0 chooses ports even when memory space is available.
    struct {
        const char *name;
        bool mem, io;
        std::uint8_t type;
        std::uint8_t mode;
        std::uint32_t result;
    } cases[] = {{"memory", true, true, 0, ASIC_MODE_MEM, 1},
                 {"type bit 0 forces ports", true, true, 1, ASIC_MODE_IO, 1},
                 {"ports only", false, true, 0, ASIC_MODE_IO, 1},
                 {"neither", false, false, 0, ASIC_MODE_NONE, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rig::Rig r;
        r.make_asic(AsicGeneration::later_b, AsicEngines::pildor);
        // Set after make_asic(), which turns both spaces on, and before init(), which makes the
        // choice.
        r.a()->bMemSpace = c.mem;
        r.a()->bIoSpace = c.io;
        r.a()->TableInfo.ucAsicType = c.type;
        EXPECT_EQ(r.init(), c.result);
        EXPECT_EQ(r.a()->ucMode, c.mode);
        if (c.mode == ASIC_MODE_IO) {
            // a register slot points at its own port number
            EXPECT_EQ(r.a()->Regs[AR_HW_SEM].usPort, rig::IO_BASE + 227);
            EXPECT_FALSE(r.asic->writes().empty());
        }
        if (c.mode == ASIC_MODE_NONE) {
            // The trace holds reads as well as writes, so an empty one means the chip was not
            // touched at all.
            EXPECT_TRUE(r.asic->trace.empty());
        }
    }
}

TEST(AsicInit, FailedWindowMappingLeavesTheChipAlone) {
    rig::Rig r;
    r.make_asic(AsicGeneration::later_b, AsicEngines::pildor);
    // Replaces one service after the rig has installed its table and before init() uses it.
    OSPtrs.Map32BitPhysicalAddress = [](std::uint32_t, std::uint32_t) -> void * { return nullptr; };
    EXPECT_EQ(r.init(), 0u);
    // The rig also offers port space, yet a failed mapping does not fall back to it:
    // initialisation ends with no mode, no register access and no CRU call.
    EXPECT_EQ(r.a()->ucMode, ASIC_MODE_NONE);
    EXPECT_TRUE(r.asic->trace.empty());
    EXPECT_TRUE(r.cru.calls.empty());
}

// ---- mechanism requests ---------------------------------------------------------------
struct MechFixture : ::testing::Test {
    rig::Rig r;
    void make(AsicGeneration g, AsicEngines e = AsicEngines::pildor) {
        r.make_asic(g, e);
        ASSERT_EQ(r.init(), 1u);
        // Forgets the initialisation accesses, so writes()[0] and the write counts in the tests
        // refer to the request under test.
        r.asic->trace.clear();
    }
    std::uint8_t run(ASICMECHREQUEST req) {
        req.pAsic = r.a();
        req.pHealth = r.hd;
        // Counts the takes around one request. Exactly one more is expected, with the semaphore
        // free afterwards, and that holds for refused requests too.
        const int takes = r.asic->semaphore_takes(3);
        const std::uint8_t res = r.a()->pOSadvsm(&req);
        EXPECT_EQ(r.asic->semaphore_takes(3), takes + 1);   // bracketed by the hardware semaphore
        EXPECT_FALSE(r.asic->semaphore_taken(3));
        return res;
    }
    static ASICMECHREQUEST op(std::uint8_t o, std::uint8_t enable = 0, std::uint8_t index = 0) {
        ASICMECHREQUEST q{};
        q.ucOperation = o;
        q.bEnable = enable;
        q.ucIndex = index;
        return q;
    }
    // Looks at writes alone; a register that was merely read does not count as touched.
    bool touched(std::uint32_t off) const {
        for (const auto &a : r.asic->writes())
            if (a.offset == off) return true;
        return false;
    }
};

TEST_F(MechFixture, GpiInterruptEnableByGeneration) {
    make(AsicGeneration::later_a);
    EXPECT_EQ(run(op(ASICOP_GPI_INT, 1, 5)), 1);
    EXPECT_EQ(r.asic->enable(0), 1u << 5);
    EXPECT_EQ(run(op(ASICOP_GPI_INT, 1, 32)), 1);
    EXPECT_EQ(r.asic->enable(1), 1u);
    EXPECT_EQ(run(op(ASICOP_GPI_INT, 0, 32)), 1);
    EXPECT_EQ(r.asic->enable(1), 0u);
    EXPECT_EQ(run(op(ASICOP_GPI_INT, 0, 5)), 1);
    EXPECT_EQ(r.asic->enable(0), 0u);
}

TEST_F(MechFixture, ClassicLines32And33AreEccAndFerr) {
    make(AsicGeneration::classic, AsicEngines::nubrel);
    // Both are marked off first, so the checks below can see each request clear its own mark.
    r.a()->bEccOff = r.a()->bFerrOff = 1;
    EXPECT_EQ(run(op(ASICOP_GPI_INT, 1, 32)), 1);
    EXPECT_TRUE(r.asic->ecc_enabled());
    EXPECT_EQ(r.a()->bEccOff, 0);
    EXPECT_EQ(r.asic->writes()[0], W(196, 1, 0x10));
    EXPECT_EQ(run(op(ASICOP_GPI_INT, 1, 33)), 1);
    EXPECT_TRUE(r.asic->ferr_enabled());
    EXPECT_EQ(r.a()->bFerrOff, 0);
    EXPECT_EQ(run(op(ASICOP_GPI_INT, 0, 32)), 1);
    EXPECT_FALSE(r.asic->ecc_enabled());
    EXPECT_FALSE(touched(68));
    r.asic->trace.clear();
    EXPECT_EQ(run(op(ASICOP_GPI_INT, 1, 34)), 0);
    EXPECT_EQ(r.asic->writes().size(), 1u);   // only the semaphore release
}

TEST_F(MechFixture, ScanChainReadAndWrite) {
    make(AsicGeneration::later_b);
    r.asic->scan_in = {0x11, 0x22, 0x33};
    std::uint8_t buf[3] = {};
    ASICMECHREQUEST q = op(ASICOP_SCAN_READ);
    q.ucCount = 3;
    q.pBuffer = buf;
    EXPECT_EQ(run(q), 1);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[2], 0x33);

    q.ucCount = 0;   // the restart word is still written
    r.asic->trace.clear();
    EXPECT_EQ(run(q), 1);
    EXPECT_EQ(r.asic->writes()[0], W(184, 2, 0));

    // A null buffer is refused before the restart word is written, unlike a count of 0.
    q.pBuffer = nullptr;
    r.asic->trace.clear();
    EXPECT_EQ(run(q), 0);
    EXPECT_FALSE(touched(184));

    r.asic->scan_out[1] = 0xF0;
    ASICMECHREQUEST w = op(ASICOP_SCAN_WRITE);
    w.ucScanOffset = 1;
    w.ucAndMask = 0x3C;
    w.ucOrMask = 0x01;
    w.bApplyAnd = w.bApplyOr = 1;
    EXPECT_EQ(run(w), 1);
    // The AND mask is applied before the OR mask: 0xF0 & 0x3C is 0x30, and | 0x01 makes 0x31.
    EXPECT_EQ(r.asic->scan_out[1], 0x31);
    w.bApplyAnd = 0;
    w.ucOrMask = 0x80;
    EXPECT_EQ(run(w), 1);
    // The old AND mask is still in the request but is switched off, so 0x31 | 0x80 is 0xB1;
    // applying it would have given 0xB0.
    EXPECT_EQ(r.asic->scan_out[1], 0xB1);
}

TEST_F(MechFixture, AsrLoadCountsOnTheMachineClock) {
    make(AsicGeneration::later_b);
    const std::uint16_t count = 0x0102;   // 258 x 128 ms
    // The count is placed as raw bytes at the start of the statistics record, where the load
    // request picks it up.
    std::memcpy(r.hd->AsrStats[0].ucKind, &count, 2);
    EXPECT_EQ(run(op(ASICOP_ASR_LOAD)), 1);
    const auto w = r.asic->writes();
    EXPECT_EQ(w[0], W(91, 1, 1));
    // The sixteen-bit count goes through one byte-wide register, low byte first, after the control
    // write.
    EXPECT_EQ(w[1], W(88, 1, 0x02));
    EXPECT_EQ(w[2], W(88, 1, 0x01));
    EXPECT_EQ(r.asic->asr_loaded(), count);
    // 258 x 128000 is 33024000 microseconds. One microsecond short of that the timer must still be
    // running, which fixes both the count and its unit.
    r.m.clock.advance(258ull * 128000 - 1);
    EXPECT_FALSE(r.asic->asr_expired());
    r.m.clock.advance(1);
    EXPECT_TRUE(r.asic->asr_expired());

    // The control-only form rewrites register 91 and leaves the loaded count alone.
    ASICMECHREQUEST only = op(ASICOP_ASR_LOAD);
    only.bLoadControlOnly = 1;
    r.asic->trace.clear();
    EXPECT_EQ(run(only), 1);
    EXPECT_FALSE(touched(88));
    EXPECT_TRUE(touched(91));
}

TEST_F(MechFixture, AsrStatusSelect) {
    make(AsicGeneration::later_b);
    ASICMECHREQUEST q = op(ASICOP_ASR_STATUS);
    q.ucAsrStatusSelect = 1;
    EXPECT_EQ(run(q), 1);
    EXPECT_EQ(r.asic->plain(92), 0x04);
    q.ucAsrStatusSelect = 0;
    EXPECT_EQ(run(q), 1);
    EXPECT_EQ(r.asic->plain(92), 0x0C);
}

TEST_F(MechFixture, I2cEngineInterrupt) {
    make(AsicGeneration::later_b);
    // Both engines start as pending. Enabling engine 1 must clear its bit alone, taking 0x3 to
    // 0x1.
    r.a()->ulI2CSlavePending = 0x3;
    EXPECT_EQ(run(op(ASICOP_I2C_INT, 1, 1)), 1);
    // The mask 0x18 covers the interrupt bits of both engines; 0x10 shows engine 1 on and engine 0
    // still off.
    EXPECT_EQ(r.asic->plain(109) & 0x18, 0x10);
    EXPECT_EQ(r.a()->ulI2CSlavePending, 0x1u);
    // Bits 0 and 4 of the engine's register 6 change places: 0x01 while the interrupt is on, 0x10
    // once it is off.
    EXPECT_EQ(r.asic->pildor_reg(1, 6) & 0x11, 0x01);
    EXPECT_EQ(OsasmQueryI2CIntState(r.hd, 0, 1), 1);
    EXPECT_EQ(OsasmQueryI2CIntState(r.hd, 0, 0), 0);
    EXPECT_EQ(run(op(ASICOP_I2C_INT, 0, 1)), 1);
    EXPECT_EQ(r.asic->plain(109) & 0x18, 0);
    EXPECT_EQ(r.asic->pildor_reg(1, 6) & 0x11, 0x10);
    r.asic->trace.clear();
    EXPECT_EQ(run(op(ASICOP_I2C_INT, 1, 4)), 0);
    EXPECT_EQ(run(op(9)), 0);
    // An engine index of 4 and an unknown operation are both refused, but each still takes and
    // releases the hardware semaphore once.
    EXPECT_EQ(r.asic->writes().size(), 2u);   // the two semaphore releases
}

// ---- GPIO and interrupt mechanisms -------------------------------------------------------
using Mech = std::array<std::uint8_t, ASICMECH_SIZE>;

// Builds a mechanism record for a single line. In the configuration byte the low three bits are
// the routing and the mode sits above them.
Mech gpi(std::uint8_t line, std::uint8_t config, std::uint8_t asic = 0) {
    Mech m{};
    m[0] = ASICMECH_KIND;
    m[1] = ASICMECH_GPI;
    m[ASICMECH_GPI_LINE] = line;
    m[ASICMECH_GPI_CONFIG] = config;
    m[ASICMECH_GPI_ASIC] = asic;
    return m;
}

Mech field(std::uint32_t mask, std::uint8_t config) {
    Mech m{};
    m[0] = ASICMECH_KIND;
    m[1] = ASICMECH_FIELD;
    std::memcpy(&m[ASICMECH_FIELD_MASK], &mask, 4);
    m[ASICMECH_FIELD_CONFIG] = config;
    return m;
}

const std::uint8_t *bytes(const Mech &m) { return m.data(); }

TEST_F(MechFixture, InitGpioProgramsRoutingAndMode) {
    make(AsicGeneration::later_b);
    // 0x1D is binary 11 101: the low part gives routing 5, the upper part mode 3.
    auto m = gpi(3, 0x1D);   // routing 5, mode 3
    EXPECT_EQ(OsasmInitGPIO(r.hd, bytes(m)), 1u);
    EXPECT_EQ(r.asic->routing(3), 5);
    EXPECT_EQ(r.asic->mode(3), 3);
    r.asic->trace.clear();
    m = gpi(40, 0x08);
    EXPECT_EQ(OsasmInitGPIO(r.hd, bytes(m)), 1u);
    ASSERT_EQ(r.asic->writes().size(), 1u);
    EXPECT_EQ(r.asic->writes()[0], W(78, 2, 0x0128));
    r.asic->trace.clear();
    m = gpi(48, 0x08);
    EXPECT_EQ(OsasmInitGPIO(r.hd, bytes(m)), 1u);
    EXPECT_TRUE(r.asic->trace.empty());
    m = gpi(3, 0x08, 1);   // another ASIC
    EXPECT_EQ(OsasmInitGPIO(r.hd, bytes(m)), 0u);

    const Mech f = field(0x5, 0x02);
    EXPECT_EQ(OsasmInitGPIO(r.hd, bytes(f)), 1u);
    EXPECT_EQ(r.asic->routing(0), 2);
    EXPECT_EQ(r.asic->routing(2), 2);
    EXPECT_EQ(r.asic->routing(1), 0);
}

TEST_F(MechFixture, EnableInterruptThroughTheMechanism) {
    make(AsicGeneration::later_b);
    auto m = gpi(7, 0);
    EXPECT_EQ(OsasmEnableInterrupt(r.hd, bytes(m), 1), 1u);
    EXPECT_EQ(r.asic->enable(0), 1u << 7);
    // The message is compared exactly, including the spaces and the one at its end.
    EXPECT_EQ(r.messages.back(), "calling pOSadvsm with bEnable 1 : ucIntIndx 7 ");
    const Mech f = field(0x5, 0);
    EXPECT_EQ(OsasmEnableInterrupt(r.hd, bytes(f), 1), 1u);
    EXPECT_EQ(r.asic->enable(0), (1u << 7) | 0x5);
    // With no mechanism service to call, the request has to report 0 instead of calling through a
    // null pointer.
    r.a()->pOSadvsm = nullptr;
    EXPECT_EQ(OsasmEnableInterrupt(r.hd, bytes(m), 0), 0u);
    Mech iic{};
    iic[0] = 0x22;
    EXPECT_EQ(OsasmEnableInterrupt(r.hd, bytes(iic), 1), 0u);
}

TEST_F(MechFixture, GpiInterruptIsALevel) {
    make(AsicGeneration::later_b);
    auto m = gpi(2, 0);
    OsasmEnableInterrupt(r.hd, bytes(m), 1);
    r.asic->set_gpi(2, true);
    EXPECT_TRUE(r.asic->irq());
    EXPECT_EQ(AsicReadDword(r.a(), AR_GPI_IN0), 1u << 2);
    // the service writes the pending bits back to clear them
    AsicWriteDword(r.a(), AR_GPI_STS0, AsicReadDword(r.a(), AR_GPI_STS0));
    EXPECT_FALSE(r.asic->irq());
}

TEST_F(MechFixture, InterruptMappingSavedAndRestored) {
    make(AsicGeneration::later_b);
    // the mapping was saved at init; change it, then restore
    for (int l = 0; l < 48; ++l) r.asic->set_mode(l, 1);
    r.asic->set_routing(4, 6);
    // Turns on sixteen enable bits that were off when the mapping was saved, so a restore that
    // skipped the second enable word would show.
    AsicWriteDword(r.a(), AR_GPI_EN1, 0xFFFF);
    OsasmRestoreIntMapping(r.a());
    EXPECT_EQ(r.asic->mode(47), 0);
    EXPECT_EQ(r.asic->routing(4), 0);
    EXPECT_EQ(r.asic->enable(1), 0u);
}

TEST_F(MechFixture, ClassicCurrentSettingsRestoreTheEccControl) {
    make(AsicGeneration::classic, AsicEngines::nubrel);
    r.a()->ucCurEccCtrl = 0x22;
    r.asic->trace.clear();
    OsasmRestoreCurSettings(r.a());
    // Checked as the last write, so the ECC control is restored after everything else: a current
    // setting of 0x22 is written as 0x11.
    EXPECT_EQ(r.asic->writes().back(), W(196, 1, 0x11));
    OsasmHardPowerReset(r.a());
    EXPECT_EQ(r.asic->hard_resets(), 1);
}

TEST(AsicShutdown, DeleteReleasesWindowLockAndEnclosure) {
    rig::Rig r;
    r.make_asic(AsicGeneration::later_b, AsicEngines::pildor, false, true);
    ASSERT_EQ(r.init(), 1u);
    EXPECT_TRUE(r.cru.enclosure_set_up);
    // Counted after init(), so the check below expects exactly one mapping, the register window,
    // to go away.
    const int mappings = r.m.phys.mappings();
    // The mapping is restored while the window still exists; OsasmDelete() removes the access this
    // needs.
    OsasmRestoreIntMapping(r.a());
    OsasmDelete(r.a(), r.hd);
    EXPECT_EQ(r.m.phys.mappings(), mappings - 1);
    EXPECT_EQ(r.a()->ulWindow, 0u);
    EXPECT_EQ(r.a()->hIicLock, 0u);
    EXPECT_EQ(r.lock_frees, 1);
    // Each engine made its own semaphore at init, so the free service is called once per engine.
    EXPECT_EQ(r.sem_frees, 2);   // both interrupt-driven engines
    EXPECT_FALSE(r.cru.enclosure_set_up);
}

}  // namespace

TEST_F(MechFixture, WindowByteBehindSemaphoreB) {
    make(AsicGeneration::later_b);
    r.asic->windows[2][0x13] = 0x80;
    r.asic->windows[0][0x13] = 0x01;
    const int takes = r.asic->semaphore_takes(1);
    // The value comes back as a positive number, 0x80 and not a negative one, so it cannot be
    // confused with the -1 for failure.
    EXPECT_EQ(AsicReadWindowByte(r.a(), 2, 0x13), 0x80);
    EXPECT_EQ(r.asic->window_select(), 2);
    EXPECT_EQ(r.asic->semaphore_takes(1), takes + 1);
    EXPECT_FALSE(r.asic->semaphore_taken(1));   // released
    EXPECT_EQ(AsicReadWindowByte(r.a(), 0, 0x13), 0x01);
    // The first offset past the end is refused before the semaphore is tried, as the count further
    // down shows.
    EXPECT_EQ(AsicReadWindowByte(r.a(), 2, ASIC_DATA_WINDOW_BYTES), -1);
    // held elsewhere: 26 tries, then nothing read and nothing released
    (void)r.asic->read(225, 1);
    r.asic->trace.clear();
    EXPECT_EQ(AsicReadWindowByte(r.a(), 2, 0x13), -1);
    // The 3 are the two good reads above and the take made by the test itself through register
    // 225; the refused offset added none. The 26 are the failed tries, which the model counts too.
    EXPECT_EQ(r.asic->semaphore_takes(1), takes + 3 + 26);
    // The semaphore still belongs to the other holder: giving up must not release what was never
    // obtained.
    EXPECT_TRUE(r.asic->semaphore_taken(1));
    EXPECT_TRUE(r.asic->writes().empty());
}
