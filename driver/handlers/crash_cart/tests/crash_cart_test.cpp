// The crash cart kind on the handler bench: the cart line by its polarity,
// an I2C byte as the status, the interrupt kept only by the record's flag,
// and the event threshold.
#include <gtest/gtest.h>

#include "driver/features/groups.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/handlers/crash_cart/crash_cart.h"
#include "sim/asic/i2c_bus.h"

using ftrbench::KindBench;

namespace {

// These tests check how the cart flag follows its status source and when the feature stops being
// monitored. cart() builds the table record, and the rig sets the input lines, inserts the record,
// then initialises and enables it. Tests change the line and run a polling pass or an interrupt
// pass, then read the flag through the driver's blade data answer or directly from the health
// data. The I2C test builds its own bench, because its device must be attached to the bus before
// insertion.
constexpr std::uint8_t LINE = 9;

// The default count of 0x41 keeps the interrupt after a pass, while a count of 1 lets it go. The
// threshold test needs the former, since it sends one interrupt after another.
sim::tables::Feature cart(std::uint8_t config, std::uint8_t count = 0x41, std::uint8_t event_threshold = 0) {
    sim::tables::Feature f;
    f.type = 0xE3;
    f.id = 1;
    f.sub = 1;
    f.count = count;
    f.params[0] = event_threshold;
    f.params[1] = 0x41;   // 10 seconds
    f.mechanisms = {ftrbench::gpi_mech(1, LINE, config), ftrbench::composite_mech(2, COMP_POS96),
                    ftrbench::gpi_mech(5, LINE, config), ftrbench::polling_mech(1)};
    return f;
}

struct Rig {
    explicit Rig(const sim::tables::Feature &f, std::uint32_t lines = 0) {
        EXPECT_TRUE(bench.ready());
        // The lines are set before insertion so that Init already reads the level the test asked
        // for.
        bench.gpi_input[0] = lines;
        EXPECT_EQ(bench.insert(f), 0);
        bench.init_all();
        bench.enable_all();
    }
    int attached() {
        const std::vector<std::uint8_t> d = temprig::answer(bench, DT_BLADEDATA, 1);
        // Byte 2 of the answer is the cart flag. A reply of the wrong size gives -1, which matches
        // neither expected value.
        return d.size() == sizeof(BLADEDATA) ? d[2] : -1;
    }
    void line(bool high) {
        // Replaces the whole input word, so every other line goes low too.
        bench.gpi_input[0] = high ? 1u << LINE : 0;
        bench.poll_ticks(2, 1);
    }
    KindBench bench;
};

}  // namespace

TEST(CrashCart, TheLineByItsPolarity) {
    struct Case {
        const char *what;
        std::uint8_t config;
        int low, high;   // attached with the line low, high
    };
    for (const Case &c : {Case{"bit 5 set: active low", 0x20, 1, 0}, Case{"active high", 0x00, 0, 1}}) {
        SCOPED_TRACE(c.what);
        Rig r(cart(c.config), 1u << LINE);
        // The rig starts with the line high, which means attached in the active-high case. A 0
        // here shows that Init does not take the flag from the line.
        EXPECT_EQ(r.bench.hd()->BladeBlocks.ucCrashCartPresent, 0);   // Init
        EXPECT_EQ(r.bench.hd()->CrashCartData.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
        EXPECT_TRUE(r.bench.hd()->CrashCartData.DeviceState & bit_PhysicallyPresent);
        r.line(false);
        EXPECT_EQ(r.attached(), c.low);
        EXPECT_EQ(r.bench.hd()->BladeBlocks.ucDataAvailable, 1);
        r.line(true);
        EXPECT_EQ(r.attached(), c.high);
        EXPECT_TRUE(r.bench.iml().empty());
    }
}

TEST(CrashCart, AnI2cByteIsActiveHigh) {
    constexpr std::uint8_t DEVICE = 0x90;
    for (std::uint8_t byte : {std::uint8_t(0), std::uint8_t(1), std::uint8_t(0x40), std::uint8_t(0x80)}) {
        SCOPED_TRACE(int(byte));
        sim::RegisterDevice dev;   // outlives the bench's buses
        // All registers hold the same byte, so the result does not depend on which one is read.
        for (int i = 0; i < 256; ++i) dev.reg(std::uint8_t(i)) = byte;
        KindBench bench;
        ASSERT_TRUE(bench.ready());
        sim::MgmtAsic *asic = bench.attach_asic();
        ASSERT_NE(asic, nullptr);
        asic->bus(0).attach(DEVICE, &dev);
        // The GPI mechanisms from cart() are replaced below, so no polarity bit applies and a
        // nonzero byte means attached.
        sim::tables::Feature f = cart(0);
        // the byte as read (flag bits 0 and 1: masked by 0xFF, the value itself), polled only
        f.mechanisms = {{1, 0x22, 2, {DEVICE, 0, 3, 0xFF, 0}}, ftrbench::polling_mech(1)};
        ASSERT_EQ(bench.insert(f), 0);
        bench.init_all();
        bench.poll_ticks(2, 1);
        EXPECT_EQ(bench.hd()->BladeBlocks.ucCrashCartPresent, byte ? 1 : 0);
    }
}

TEST(CrashCart, TheInterruptStaysOnlyWhenTheRecordKeepsIt) {
    for (std::uint8_t count : {std::uint8_t(1), std::uint8_t(0x41)}) {
        SCOPED_TRACE(int(count));
        Rig r(cart(0, count));
        r.bench.gpi_input[0] = 1u << LINE;
        r.bench.gpi_pass(LINE);
        // The cart is seen with either count: the pass is processed first, and the interrupt is
        // given up or kept afterwards.
        EXPECT_EQ(r.attached(), 1);
        const bool kept = count & FTR_KEEP_INT;
        // A released interrupt shows in two places, the list node no longer in use and the line's
        // enable bit cleared.
        EXPECT_EQ(r.bench.gpi_list(LINE)->bInUse, kept ? 1 : 0);
        EXPECT_EQ(r.bench.gpi_enabled[0], kept ? 1u << LINE : 0u);
    }
}

TEST(CrashCart, EventThresholdTakesItOutOfService) {
    Rig r(cart(0, 0x41, 3));
    // Six events in six seconds exceed the limit of 3 in 10 seconds. Later events must not repeat
    // the message, hence the count of exactly one.
    for (int i = 0; i < 6; ++i) {
        r.bench.advance_seconds(1);
        r.bench.gpi_pass(LINE);
    }
    EXPECT_EQ(temprig::count_console(r.bench, "Monitoring of crash cart feature #1 has been disabled."), 1);
    EXPECT_TRUE(r.bench.hd()->CrashCartData.DeviceState & bit_PhysicallyFailed);
    EXPECT_EQ(r.bench.gpi_enabled[0], 0u);
    EXPECT_TRUE(r.bench.polling_list()->ucPollFlags & POLL_SWITCHED_OFF);
    // High would mean attached on this active-high line, so the flag staying 0 shows that the
    // polling copy no longer runs.
    r.line(true);
    EXPECT_EQ(r.attached(), 0);
}
