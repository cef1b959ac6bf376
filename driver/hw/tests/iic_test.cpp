// The I2C layer over both engines: byte reads and writes, verification,
// acknowledge handling, N-byte reads, offset buffers, bus errors, hung
// buses and interrupt-driven completion.
#include <gtest/gtest.h>

#include <chrono>

#include "driver/hw/tests/asic_rig.h"

using sim::AsicEngines;
using sim::AsicGeneration;

namespace {

constexpr std::uint8_t DEV = 0x58;   // bus form of 0x2C
constexpr std::uint8_t EEPROM = 0xA0;

// One engine setup, for which each IicTest case runs once. The two flags go straight to make_asic.
struct EngineCase {
    const char *name;
    AsicGeneration gen;
    AsicEngines engines;
    bool io_only;
    bool int_driven;
};

// The suite uses this as the test name suffix, so the names must be unique and made of letters and
// digits.
std::string case_name(const ::testing::TestParamInfo<EngineCase> &i) { return i.param.name; }

class IicTest : public ::testing::TestWithParam<EngineCase> {
protected:
    rig::Rig r;
    sim::RegisterDevice dev;
    sim::Eeprom256 eeprom;

    // The ASIC has to exist before the interrupt service is installed, and both come before init.
    // The ASSERT keeps a test body from running on an engine that failed to start.
    void SetUp() override {
        const auto &c = GetParam();
        r.make_asic(c.gen, c.engines, c.io_only, c.int_driven);
        if (c.int_driven) r.install_isr();
        ASSERT_EQ(r.init(), 1u);
        r.asic->bus(0).attach(DEV, &dev);
        r.asic->bus(0).attach(EEPROM, &eeprom);
        r.asic->tracing = false;
    }
    // Tests branch on this where the two engines differ, as in their first address byte or in the
    // counter that records a fault.
    bool pildor() const { return GetParam().engines == AsicEngines::pildor; }
    IICENGINEPTRS *e0() { return r.engine(0); }
    IICCOUNTERS &c0() { return r.counters(0); }
    std::vector<std::string> &log() { return r.asic->bus(0).log(); }
};

TEST_P(IicTest, ByteWriteThenReadBack) {
    std::uint8_t a = DEV;
    EXPECT_EQ(IICGenericWrite(r.hd, e0(), &a, 0x10, 0x5A, 0, 0, 1, 0), 0);
    EXPECT_EQ(dev.reg(0x10), 0x5A);
    dev.reg(0x11) = 0xC3;
    std::uint8_t v = 0;
    // Clears the write's bus traffic so that the comparison below starts at the read.
    log().clear();
    EXPECT_EQ(IICGenericRead(r.hd, e0(), &a, 0x11, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(v, 0xC3);
    // S addr+W, offset, Sr addr+R, one byte not acknowledged, P
    const std::vector<std::string> want = {"S 58", "W 11", "Sr 59", "Rn C3", "P"};
    // Address 0x58 goes out first as a write to send the offset, then as 0x59 with the read bit
    // set after a repeated start. Only the first five log entries are compared.
    EXPECT_EQ(std::vector<std::string>(log().begin(), log().begin() + 5), want);
    EXPECT_EQ(IICGetTotalErrors(r.hd, e0(), 0), 0u);
}

TEST_P(IicTest, SimpleAndMaximTransfers) {
    std::uint8_t a = DEV;
    EXPECT_EQ(IICSimpleWrite(r.hd, e0(), &a, 0x20, 0, 0, 1, 0), 0);   // sets the register pointer
    dev.reg(0x20) = 0x77;
    std::uint8_t v = 0;
    log().clear();
    // This read sends no offset. It returns whatever the device's register pointer selects, which
    // is why the write above has to come first.
    EXPECT_EQ(IICSimpleRead(r.hd, e0(), &a, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(v, 0x77);
    // the simple read's first address: Nubrel writes, Pildor reads
    EXPECT_EQ(log()[0], pildor() ? "S 59" : "S 58");
    EXPECT_EQ(log()[1], "Sr 59");

    const std::uint8_t data[3] = {0x30, 1, 2};   // pointer, then two registers
    EXPECT_EQ(IICMaximWriteN(r.hd, e0(), &a, data, 3, 0, 0, 1, 0), 0);
    // The first byte, 0x30, sets the pointer. The device then advances it by itself, so 1 lands in
    // 0x30 and 2 in 0x31.
    EXPECT_EQ(dev.reg(0x30), 1);
    EXPECT_EQ(dev.reg(0x31), 2);
    // The pointer has moved past the written registers, so it is set back to 0x30 before the read.
    EXPECT_EQ(IICMaximWrite(r.hd, e0(), &a, 0x30, 0, 0, 1, 0), 0);
    EXPECT_EQ(IICMaximRead(r.hd, e0(), &a, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(v, 1);
}

// With a null engine pointer the last argument picks the ASIC whose table supplies it. Index 3 has
// none, so the lookup yields null and the read returns 1 instead of using it.
TEST_P(IicTest, NullPointersUseTheEngineTable) {
    dev.reg(3) = 0x42;
    std::uint8_t a = DEV, v = 0;
    EXPECT_EQ(IICGenericRead(r.hd, nullptr, &a, 3, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(v, 0x42);
    EXPECT_EQ(SafetyNetIICPtrs(r.hd, nullptr, 0)->pCounters, &c0());
    EXPECT_EQ(SafetyNetIICPtrs(r.hd, nullptr, 3), nullptr);
    EXPECT_EQ(IICGenericRead(r.hd, nullptr, &a, 3, &v, 0, 0, 1, 3), 1);
}

TEST_P(IicTest, VerifiedReadOfAStableAndAnAlternatingValue) {
    dev.reg(5) = 0x19;
    std::uint8_t a = DEV, v = 0;
    const int reads = dev.reads();
    EXPECT_EQ(IICGenericRead(r.hd, e0(), &a, 5, &v, 0, 1, 1, 0), 0);
    EXPECT_EQ(v, 0x19);
    // A verified read needs two equal values in a row, so a stable register costs exactly two
    // reads.
    EXPECT_EQ(dev.reads() - reads, 2);   // two equal reads

    // Each value differs from the one before it, so four reads give three mismatches and the call
    // gives up. The caller's byte keeps its old value.
    dev.alternate(6, 0x10, 0x20);
    v = 0;
    const int before = dev.reads();
    EXPECT_EQ(IICGenericRead(r.hd, e0(), &a, 6, &v, 0, 1, 1, 0), 1);
    EXPECT_EQ(dev.reads() - before, 4);
    EXPECT_EQ(c0().ulReadVerifyMismatch, 3u);
    EXPECT_EQ(v, 0);
}

TEST_P(IicTest, DeviceThatNeverAcknowledges) {
    dev.set_nak(true);
    std::uint8_t a = DEV, v = 0;
    log().clear();
    EXPECT_EQ(IICGenericRead(r.hd, e0(), &a, 1, &v, 0, 0, 1, 0), 1);
    EXPECT_EQ(dev.starts(), 4);   // four attempts
    // Each failed attempt ends with a stop, so the bus is released before the next one.
    EXPECT_EQ(std::count(log().begin(), log().end(), "P"), 4);
    if (!pildor()) {
        EXPECT_EQ(c0().ulNotAcknowledged, 4u);
    }
    EXPECT_EQ(IICGenericWrite(r.hd, e0(), &a, 1, 2, 0, 0, 1, 0), 1);
    // The count continues from the read: four starts plus three.
    EXPECT_EQ(dev.starts(), 7);   // three write attempts
    // without the acknowledge check the address phase goes through
    dev.set_nak(false);
    std::uint8_t absent = 0x72;
    EXPECT_EQ(IICGenericRead(r.hd, e0(), &absent, 1, &v, 0, 0, 1, 0), 1);
    // Address byte 0 is refused for a read before anything reaches the bus, as the empty log
    // shows.
    std::uint8_t zero = 0;
    log().clear();
    EXPECT_EQ(IICGenericRead(r.hd, e0(), &zero, 1, &v, 0, 0, 1, 0), 1);
    EXPECT_TRUE(log().empty());
}

TEST_P(IicTest, NByteReads) {
    // XOR with a constant gives each of the 256 cells its own value, so a shifted or repeated byte
    // would show.
    for (int i = 0; i < 256; ++i) eeprom.reg(static_cast<std::uint8_t>(i)) = static_cast<std::uint8_t>(i ^ 0x5A);
    std::uint8_t a = EEPROM;
    std::vector<std::uint8_t> buf(257, 0);
    log().clear();
    // The accepted lengths are 1 to 256. Both 257 and 0 are turned down, and the buffer has 257
    // bytes to match the longer request.
    EXPECT_EQ(IICGenericReadN(r.hd, e0(), &a, 0, buf.data(), 257, 0, 0, 1, 0), 1);
    EXPECT_EQ(IICGenericReadN(r.hd, e0(), &a, 0, buf.data(), 0, 0, 0, 1, 0), 1);
    EXPECT_TRUE(log().empty());   // refused without touching the bus

    EXPECT_EQ(IICGenericReadN(r.hd, e0(), &a, 0, buf.data(), 256, 0, 0, 1, 0), 0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(buf[i], i ^ 0x5A) << i;
    // Wiped so that bytes left from the full read cannot pass for the result of the next one.
    std::fill(buf.begin(), buf.end(), 0);
    EXPECT_EQ(IICGenericReadN(r.hd, e0(), &a, 0x10, buf.data(), 8, 0, 1, 1, 0), 0);
    // Reading 8 bytes from 0x10 puts register 0x17 last, in buf[7].
    EXPECT_EQ(buf[7], 0x17 ^ 0x5A);
    EXPECT_EQ(c0().ulReadVerifyMismatch, 0u);
}

TEST_P(IicTest, OffsetBuffersWithReadBack) {
    sim::RegisterDevice wide(2);   // two register address bytes
    r.asic->bus(0).attach(0xAE, &wide);
    std::uint8_t a = 0xAE;
    const std::uint8_t data[4] = {9, 8, 7, 6};
    EXPECT_EQ(IICGenericWriteBufferOffset(r.hd, e0(), &a, 0, 0, data, 4, 0x40, 0, 1, 1, 0), 0);
    // Four bytes from offset 0x40 end at 0x43, so the last byte, 6, proves the whole run was
    // placed correctly.
    EXPECT_EQ(wide.reg(0x43), 6);
    std::uint8_t back[4] = {};
    EXPECT_EQ(IICGenericReadBufferOffset(r.hd, e0(), &a, 0, back, 4, 0x40, 0, 1, 1, 0), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 4), std::vector<std::uint8_t>(data, data + 4));
    // a byte that never reads back as written fails the write
    wide.alternate(0x50, 1, 2);
    // The register alternates between 1 and 2, so 3 can never match on read-back.
    const std::uint8_t one = 3;
    EXPECT_EQ(IICGenericWriteBufferOffset(r.hd, e0(), &a, 0, 0, &one, 1, 0x50, 0, 1, 1, 0), 1);
    std::uint8_t zero = 0;
    // Address 0 gives 0 here, whereas IICGenericRead returns 1 for it.
    EXPECT_EQ(IICGenericReadBufferOffset(r.hd, e0(), &zero, 0, back, 4, 0, 0, 1, 1, 0), 0);
}

TEST_P(IicTest, BusErrorFailsTheAttemptAndIsRetried) {
    dev.reg(2) = 0x66;
    // One injected error spoils a single attempt. The retry then delivers the value, so the caller
    // sees success and the fault shows only in the counter.
    r.asic->bus(0).inject_bus_errors(1);
    std::uint8_t a = DEV, v = 0;
    EXPECT_EQ(IICGenericRead(r.hd, e0(), &a, 2, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(v, 0x66);
    EXPECT_EQ(c0().ulBusError, 1u);
    EXPECT_GE(dev.starts(), 1);
}

TEST_P(IicTest, HungBusEndsWithAnErrorWithinItsBound) {
    r.asic->bus(0).set_hung(true);
    std::uint8_t a = DEV, v = 0;
    // Two clocks are watched. The machine clock bounds the driver's own waits, and the real one
    // catches a loop that spins without moving the machine clock.
    const auto real0 = std::chrono::steady_clock::now();
    const std::uint64_t t0 = r.m.clock.now_us();
    EXPECT_EQ(IICGenericRead(r.hd, e0(), &a, 2, &v, 0, 0, 1, 0), 1);
    const std::uint64_t machine_s = (r.m.clock.now_us() - t0) / 1000000;
    const auto real_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real0).count();
    EXPECT_LT(machine_s, 300u);   // minutes at most of machine time for four attempts
    EXPECT_LT(real_ms, 20000);
    // The engines record the same hang in different counters: Pildor as a timeout, Nubrel as a
    // hung bus.
    if (pildor())
        EXPECT_GT(c0().ulTimeout, 0u);
    else
        EXPECT_GT(c0().ulHungBus, 0u);
    // the bus recovers: the next read goes through
    r.asic->bus(0).set_hung(false);
    dev.reg(2) = 0x12;
    if (!pildor()) r.asic->write(0xE6, 1, 1), r.asic->write(0xE6, 1, 0);
    EXPECT_EQ(IICGenericRead(r.hd, e0(), &a, 2, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(v, 0x12);
}

TEST_P(IicTest, RetryBeforeDelayAndThreadBlocking) {
    EXPECT_EQ(GetRetryBeforeDelay(r.hd, e0(), 0), 250u);
    // Setting through a null pointer and reading back through e0 shows that both reach the same
    // engine entry.
    SetRetryBeforeDelay(r.hd, nullptr, 10, 0);
    EXPECT_EQ(GetRetryBeforeDelay(r.hd, e0(), 0), 10u);
    IICBlockThreads(r.hd, 0);
    EXPECT_EQ(r.locks_held, 1);
    IICUnblockThreads(r.hd, 0);
    EXPECT_EQ(r.locks_held, 0);
    IICBlockThreads(r.hd, 1);   // no such ASIC
    // Still 1 from the first block: an index with no ASIC takes no lock, so there is nothing to
    // release.
    EXPECT_EQ(r.locks_taken, 1);
}

// Both engines run through memory and through ports. Only Pildor has an interrupt-driven entry,
// since SetIICEngineInterruptDriven returns 0 on Nubrel.
const EngineCase kEngines[] = {
    {"NubrelClassicMemory", AsicGeneration::classic, AsicEngines::nubrel, false, false},
    {"NubrelClassicPorts", AsicGeneration::classic, AsicEngines::nubrel, true, false},
    {"PildorLaterBMemory", AsicGeneration::later_b, AsicEngines::pildor, false, false},
    {"PildorLaterAPorts", AsicGeneration::later_a, AsicEngines::pildor, true, false},
    {"PildorInterruptDriven", AsicGeneration::later_b, AsicEngines::pildor, false, true},
};
INSTANTIATE_TEST_SUITE_P(Engines, IicTest, ::testing::ValuesIn(kEngines), case_name);

// ---- engine specifics ----------------------------------------------------------------------
TEST(IicPildor, InterruptCompletionIsNotLostBeforeTheSleep) {
    rig::Rig r;
    r.make_asic(AsicGeneration::later_b, AsicEngines::pildor, false, true);
    r.install_isr();
    ASSERT_EQ(r.init(), 1u);
    sim::RegisterDevice dev;
    dev.reg(1) = 0x31;
    r.asic->bus(0).attach(DEV, &dev);
    std::uint8_t a = DEV, v = 0;
    // The engine completes each command at once, so its interrupt fires as
    // soon as the wait enables it, before the wait sleeps.
    EXPECT_EQ(IICGenericRead(r.hd, r.engine(0), &a, 1, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(v, 0x31);
    // Without this the next two checks would also pass on an engine that merely polled.
    EXPECT_GT(r.sem_waits, 0);
    EXPECT_EQ(r.sem_timeouts, 0);
    // One signal for each wait means that a signal given before the sleep was kept and used.
    EXPECT_EQ(r.sem_signals, r.sem_waits);
}

TEST(IicPildor, MissingInterruptOnlyDelaysTheTransfer) {
    rig::Rig r;
    r.make_asic(AsicGeneration::later_b, AsicEngines::pildor, false, true);   // no interrupt service
    ASSERT_EQ(r.init(), 1u);
    sim::RegisterDevice dev;
    dev.reg(1) = 0x31;
    r.asic->bus(0).attach(DEV, &dev);
    std::uint8_t a = DEV, v = 0;
    EXPECT_EQ(IICGenericRead(r.hd, r.engine(0), &a, 1, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(v, 0x31);
    // With nobody to signal, each wait runs to its timeout. The transfer still finishes with the
    // right data, so a lost interrupt costs time and not the result.
    EXPECT_EQ(r.sem_timeouts, r.sem_waits);
}

TEST(IicPildor, WithoutSemaphoreServicesAnInterruptEnginePolls) {
    rig::Rig r;
    r.make_asic(AsicGeneration::later_b, AsicEngines::pildor, false, true);
    // Must be cleared before init, where the engine would get its semaphore. The handle then stays
    // 0 and the transfer below completes without a single wait.
    OSPtrs.AllocateSemaphore = nullptr;
    ASSERT_EQ(r.init(), 1u);
    EXPECT_EQ(r.a()->Masters[0].hIicSemaphore, 0u);
    EXPECT_EQ(r.a()->ulI2CSlavePending, 0x3u);
    sim::RegisterDevice dev;
    r.asic->bus(0).attach(DEV, &dev);
    std::uint8_t a = DEV, v = 0;
    EXPECT_EQ(IICGenericRead(r.hd, r.engine(0), &a, 1, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(r.sem_waits, 0);
}

TEST(IicPildor, OwnAddressZeroProgramsTheDefault) {
    rig::Rig r;
    r.make_asic(AsicGeneration::later_b, AsicEngines::pildor);
    ASSERT_EQ(r.init(), 1u);
    IICSetClockandOwnAddress(r.hd, r.engine(0), 1);
    EXPECT_EQ(r.asic->pildor_reg(0, 11), 0x12);   // 0x12 >> 1 << 1: the address 0x12 in bus form
    // A zero own address is replaced by a default of 0x12 in 7-bit form, which the register holds
    // shifted left by one: 0x12 << 1 is 0x24.
    r.a()->Masters[1].ucOwnAddress7 = 0;
    IICSetClockandOwnAddress(r.hd, r.engine(1), 1);
    EXPECT_EQ(r.asic->pildor_reg(1, 11), 0x24);
    EXPECT_EQ(SetIICEngineInterruptDriven(r.hd, &r.a()->Masters[0], 1), 1);
}

TEST(IicNubrel, RefusedControlCodeIsWrittenAgain) {
    rig::Rig r;
    r.make_asic(AsicGeneration::classic, AsicEngines::nubrel);
    ASSERT_EQ(r.init(), 1u);
    sim::RegisterDevice dev;
    dev.reg(4) = 0x44;
    r.asic->bus(0).attach(DEV, &dev);
    // A single refusal costs one error count, and the flag bControllerRefused stays 0. With two
    // refusals, further down, the read still succeeds but the flag becomes 1.
    r.asic->refuse_controls(1);
    std::uint8_t a = DEV, v = 0;
    EXPECT_EQ(IICGenericRead(r.hd, r.engine(0), &a, 4, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(v, 0x44);
    // the refusal counts as an error of the first attempt, the second succeeds
    EXPECT_EQ(r.counters(0).ulCommandNotAccepted, 1u);
    EXPECT_EQ(r.a()->bControllerRefused, 0);
    r.asic->refuse_controls(2);
    EXPECT_EQ(IICGenericRead(r.hd, r.engine(0), &a, 4, &v, 0, 0, 1, 0), 0);
    EXPECT_EQ(r.a()->bControllerRefused, 1);
}

TEST(IicNubrel, OwnAddressZeroProgramsNine) {
    rig::Rig r;
    r.make_asic(AsicGeneration::classic, AsicEngines::nubrel);
    ASSERT_EQ(r.init(), 1u);
    EXPECT_EQ(r.asic->nubrel_clock(), 30);
    IICSetClockandOwnAddress(r.hd, r.engine(0), 1);
    EXPECT_EQ(r.asic->nubrel_own_address(), 9);
    // Nubrel turns down interrupt-driven mode, and the engine's flag stays 0 so that it keeps
    // polling.
    EXPECT_EQ(SetIICEngineInterruptDriven(r.hd, &r.a()->Masters[0], 1), 0);
    EXPECT_EQ(r.a()->Masters[0].bIntDriven, 0);
}

TEST(IicNubrel, HungBusResetsTheControllerKeepingItsRegisters) {
    rig::Rig r;
    r.make_asic(AsicGeneration::classic, AsicEngines::nubrel);
    ASSERT_EQ(r.init(), 1u);
    // A marker value that must survive the controller resets the hung bus provokes. The clock
    // setting is checked for the same reason.
    r.asic->write(0x52, 1, 0xAB);
    r.asic->bus(0).set_hung(true);
    std::uint8_t a = DEV, v = 0;
    EXPECT_EQ(IICGenericRead(r.hd, r.engine(0), &a, 0, &v, 0, 0, 1, 0), 1);
    EXPECT_GT(r.asic->nubrel_resets(), 0);
    // The driver's counter has to agree with the number of resets the simulated chip saw.
    EXPECT_EQ(r.counters(0).ulControllerReset, static_cast<std::uint32_t>(r.asic->nubrel_resets()));
    EXPECT_EQ(r.asic->read(0x52, 1), 0xABu);
    EXPECT_EQ(r.asic->nubrel_clock(), 30);
}

TEST(IicNubrel, GeneralCallReachesEveryListeningDevice) {
    rig::Rig r;
    r.make_asic(AsicGeneration::classic, AsicEngines::nubrel);
    ASSERT_EQ(r.init(), 1u);
    // The third device never opts in, so it shows that a general call passes by a device that does
    // not listen.
    sim::RegisterDevice d1, d2, deaf;
    d1.accept_general_call(true);
    d2.accept_general_call(true);
    r.asic->bus(0).attach(0x50, &d1);
    r.asic->bus(0).attach(0x52, &d2);
    r.asic->bus(0).attach(0x54, &deaf);
    std::uint8_t a = 0x00;
    // a general call is a write to address 0; the address byte 0 refuses reads only
    EXPECT_EQ(IICSimpleWrite(r.hd, r.engine(0), &a, 0x06, 0, 0, 1, 0), 0);
    // Exactly one entry means the byte was sent once, with no retry.
    EXPECT_EQ(d1.general_calls(), std::vector<std::uint8_t>{0x06});
    EXPECT_EQ(d2.general_calls(), std::vector<std::uint8_t>{0x06});
    EXPECT_TRUE(deaf.general_calls().empty());
}

}  // namespace
