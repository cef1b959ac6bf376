// The Dravin power controller kind on the handler bench, with supply models
// on the simulated ASIC's first I2C bus: the configuration NVRAM and its
// malformed forms, the power switch, the Set pass and the runtime status.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "driver/handlers/dravin_ps/tests/dravin_rig.h"
#include "sim/tables/shaft_builder.h"

using dvnrig::Options;
using dvnrig::Rig;
using sim::tables::Bytes;

namespace {

Bytes golden() {
    // A failed read is recorded but does not stop the test, so the caller checks the size of the
    // result before relying on it.
    Bytes b;
    std::string error;
    EXPECT_TRUE(sim::tables::hex_file(std::string(VNL_TABLE_FIXTURES) + "/dravin_nvram.hex", &b, &error)) << error;
    return b;
}

// The keys are byte offsets into the image and the values replace the builder's bytes there; an
// empty map gives the default image.
Bytes image_with(std::map<int, std::uint8_t> overrides) {
    sim::tables::DravinNvram n;
    n.overrides = std::move(overrides);
    return sim::tables::dravin_nvram(n);
}

// The bound of 32 lets a field that is filled to its end, without a terminator, still become a
// string.
std::string text(const char *s) { return std::string(s, strnlen(s, 32)); }

// The format must take exactly one int. The buffer has room for the 55-column display lines;
// anything over 63 characters would be cut.
std::string countdown(const char *format, int n) {
    char t[64];
    std::snprintf(t, sizeof t, format, n);
    return t;
}

}  // namespace

TEST(DravinPS, DisplayTextsKeepTheirBlanks) {
    const char *texts[] = {szSwitchPressed, szSwitchDisableS, szSwitchDisableNP, szSwitchDisable,
                           szSwitchReturned, szSwitchPowerOffAbort, szSwitchAbort, szShuttingDownS,
                           szShuttingDown, szPowerIsOff};
    for (const char *t : texts) EXPECT_EQ(std::strlen(t), 55u) << t;
    // The countdown formats are measured after formatting, because the raw format's length
    // includes the conversion itself and not the digits that replace it.
    EXPECT_EQ(countdown(szSwitchPowerOff, 4).size(), 55u);
    EXPECT_EQ(countdown(szSwitchShutdown, 4), "Press switch  in to abort.                Shutdown   4");
}

TEST(DravinPS, GoldenImageMatchesTheBuilderAndParses) {
    const Bytes g = golden();
    ASSERT_EQ(g.size(), 256u);
    // The other tests patch the builder's default image, so it has to equal the stored fixture
    // byte for byte.
    EXPECT_EQ(sim::tables::dravin_nvram({}), g);

    Rig r({}, {g});
    r.up();
    POWERSUPPLYBLOCKS &ps = r.ps(0);
    EXPECT_EQ(ps.PowerSupplyNumbers.ucNumberOfRatings, 2);
    EXPECT_EQ(ps.PowerSupplyNumbers.ucNumberOfChannels, 3);
    EXPECT_EQ(ps.PowerSupplyNumbers.ucNumberOfSensors, 1);
    EXPECT_EQ(ps.PowerSupplyNumbers.ucNumberOfFans, 1);
    EXPECT_EQ(ps.Fans[0].ulType, 2);
    EXPECT_EQ(ps.Channels[0].ulMilliNominalVolts, 3300u);
    EXPECT_EQ(ps.Channels[0].ulMaximumWorkingCurrent, 37u);
    // Amperes times millivolts gives milliwatts: 37 A at 3300 mV is 122100 mW.
    EXPECT_EQ(ps.Channels[0].ulMilliPowerCapacity, 37u * 3300);
    EXPECT_EQ(ps.Channels[2].ulMilliNominalVolts, 12250u);
    EXPECT_EQ(text(ps.PowerSupplyPower.szSerialNumber), "DRAVIN-SERIAL-00000000");
    EXPECT_EQ(text(ps.PowerSupplyPower.szModelNumber), "0a1010-001");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ps.PowerSupplyPower.ucAutoRev), 3), "A01");
    EXPECT_EQ(r.code(0), 0u);

    // Ratings are numbered from 1 here but addressed from 0 in the request. An answer of the wrong
    // size leaves the structure zeroed, so the value checks fail instead of reading stray bytes.
    auto rating = [&](int k) {
        const std::vector<std::uint8_t> d = temprig::answer(r.bench, DT_POWERSUPPLYRATING, 1, std::uint8_t(k - 1));
        POWERSUPPLYRATINGDATA out{};
        if (d.size() == sizeof out) std::memcpy(&out, d.data(), sizeof out);
        return out;
    };
    EXPECT_EQ(rating(1).ucPresent, 1);
    EXPECT_EQ(rating(1).ulThresholdVoltage, 180u);
    EXPECT_EQ(rating(1).ulTotalOutputPowerWatts, 780u);
    EXPECT_EQ(rating(2).ulThresholdVoltage, 90u);
    EXPECT_EQ(rating(2).ulTotalOutputPowerWatts, 470u);
    r.pass();   // the first line reading: 230 V, the first rating in force
    // 230 V lies above the first rating's 180 V threshold, so that rating applies. Its answer then
    // changes from the image's 780 W to the 720 W now in force, while the second rating keeps its
    // 470 W.
    EXPECT_EQ(ps.PowerSupplyPower.ulMilliLineVoltage, 230000u);
    EXPECT_EQ(ps.PowerSupplyPower.ulMilliPowerCapacity, 720000u);
    EXPECT_EQ(rating(1).ulTotalOutputPowerWatts, 720u);
    EXPECT_EQ(rating(2).ulThresholdVoltage, 90u);
    EXPECT_EQ(rating(2).ulTotalOutputPowerWatts, 470u);
}

TEST(DravinPS, MalformedImages) {
    struct Case {
        const char *what;
        std::map<int, std::uint8_t> overrides;
        std::uint32_t code;              // after the configuration read
        const char *model;
        const char *autorev;
    };
    // In the first case a small item 0x1E would have length 6, its low three bits, and 27 + 1 + 6
    // lands on byte 34. In the second, a length of at least 255 from byte 57 ends at 57 + 3 + 255
    // = 315, beyond 256. The model bytes 34 12 AB are read low byte first as ab1234, and byte 106
    // supplies the suffix 005. Bad rating or channel counts still leave the model and AutoRev
    // filled in.
    const Case cases[] = {
        // 0x1E taken as a small item would end the walk at the end tag in byte 34
        {"tag 1E is a large item", {{27, 0x1E}, {34, 0x78}}, 0, "0a1010-001", "A01"},
        // a large item whose length runs past the image ends the walk; the search finds the block
        {"block behind a malformed record", {{57, 0x90}, {58, 0xFF}}, 0, "0a1010-001", "A01"},
        // the zeroed head makes byte 63 a small AutoRev item of zeros
        {"block head past byte 251", {{62, 0}, {252, 0x8D}, {255, 0x1F}}, 13, "", ""},
        {"ratings past the image", {{66 + 46, 0xFF}}, 13, "0a1010-001", "A01"},
        {"channels past the image", {{66 + 46 + 9, 0x40}}, 13, "0a1010-001", "A01"},
        {"model bytes", {{106, 0x05}, {107, 0x34}, {108, 0x12}, {109, 0xAB}}, 0, "ab1234-005", "A01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig r({}, {image_with(c.overrides)});
        r.up();
        EXPECT_EQ(r.code(0), c.code);
        EXPECT_EQ(text(r.ps(0).PowerSupplyPower.szModelNumber), c.model);
        // Stopping at the first zero makes an unset AutoRev compare equal to an empty string
        // rather than to three zero characters.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(r.ps(0).PowerSupplyPower.ucAutoRev),
                              strnlen(reinterpret_cast<char *>(r.ps(0).PowerSupplyPower.ucAutoRev), 3)),
                  c.autorev);
        // The driver's copy must hold the tag rewritten as 0x8E, although the supply's NVRAM was
        // given 0x1E.
        if (c.overrides.count(27)) EXPECT_EQ(r.view(0)->ucNvramImage[27], 0x8E);
        // Two passes show that a configuration error is logged once and not again on the following
        // pass.
        r.passes(2);
        if (c.code == 13) {
            // This is an ASSERT because the next line indexes the first entry.
            ASSERT_EQ(r.entries(), std::vector<std::string>{"add 11/1 sev 9"});
            EXPECT_EQ(r.bench.iml()[0].data[4], 13);
        } else {
            EXPECT_TRUE(r.entries().empty());
        }
    }
}

TEST(DravinPS, BuiltInImageForAKnownModel) {
    Rig r;
    sim::DravinSupply &s = *r.supply[0];
    s.version = {6, 22};
    s.nvram.fill(0);
    const Bytes own = sim::tables::dravin_nvram({});
    // Only these bytes and the model bytes below survive in the zeroed NVRAM, so the ratings and
    // channels checked later cannot have come from the supply.
    for (int k : {0, 1, 2, 3, 4, 5, 53, 54, 55, 56}) s.nvram[std::size_t(k)] = own[std::size_t(k)];
    // The model number is stored low byte first in bytes 107 to 109, with its suffix in byte 106:
    // a 2 there reads back as "-002".
    s.nvram[107] = DVN_MODEL_FELMOT_A & 0xFF;
    s.nvram[108] = (DVN_MODEL_FELMOT_A >> 8) & 0xFF;
    s.nvram[109] = DVN_MODEL_FELMOT_A >> 16;
    s.nvram[106] = 2;
    r.up();
    EXPECT_EQ(r.code(0), 0u);
    // The default image would give 37 here, so 100 shows that the built-in image was used.
    EXPECT_EQ(r.ps(0).Channels[0].ulMaximumWorkingCurrent, 100u);
    EXPECT_EQ(text(r.ps(0).PowerSupplyPower.szModelNumber), "0b2020-002");
    // Bytes 110 and 111 of the kept image carry the version the supply reported, 6 and 22, not
    // zeros from its NVRAM.
    EXPECT_EQ(r.view(0)->ucNvramImage[110], 6);
    EXPECT_EQ(r.view(0)->ucNvramImage[111], 22);
    r.pass();
    EXPECT_EQ(r.ps(0).PowerSupplyPower.ulMilliPowerCapacity, 1120000u);
}

// ---- the power switch ------------------------------------------------------------------------

namespace {

// A switch script: the switch is pulled out before the pass; `moves` are
// (status read after the press, out) pairs.
struct SwitchCase {
    const char *what;
    // In these cases state 1 powers off, 2 ignores the switch, and 3 and 4 shut down. The delay is
    // the number of countdown steps, shown from delay - 1 down to 0.
    std::uint32_t state, delay;
    std::vector<std::pair<int, bool>> moves;
    std::vector<std::string> shown;
    bool filed;                      // the reason-133 request
    std::vector<int> general_calls;  // power off and resets journaled after the press (no quiets)
};

// Call 11 is the quiet, left out so that the cases compare just the power off and reset calls.
std::vector<int> non_quiet(const std::vector<int> &g) {
    std::vector<int> out;
    for (int c : g)
        if (c != 11) out.push_back(c);
    return out;
}

}  // namespace

TEST(DravinPS, PowerSwitch) {
    const std::string P = szSwitchPressed;
    auto sd = [](int n) { return countdown(szSwitchShutdown, n); };
    // One status read follows each countdown step. With delay 5 and the move {2, false}, step 4 is
    // shown, read 1 finds the switch still out, step 3 is shown, and read 2 finds it in and
    // aborts.
    const SwitchCase cases[] = {
        {"power off at once", 1, 0, {}, {P, szPowerIsOff}, false, {4}},
        {"shutdown after five steps", 3, 5, {},
         {P, sd(4), sd(3), sd(2), sd(1), sd(0), szShuttingDownS, szShuttingDown}, true, {}},
        {"pressed in and kept in", 3, 5, {{2, false}}, {P, sd(4), sd(3), szSwitchAbort}, false, {}},
        {"out again restarts the countdown", 3, 3, {{1, false}, {2, true}},
         {P, sd(2), szSwitchAbort, P, sd(2), sd(1), sd(0), szShuttingDownS, szShuttingDown}, true, {}},
        {"power off aborted", 1, 2, {{1, false}}, {P, countdown(szSwitchPowerOff, 1), szSwitchPowerOffAbort}, false,
         {}},
        {"shutdown at once", 4, 0, {}, {P, szShuttingDownS}, true, {}},
        {"disabled until pressed in", 2, 0, {{3, false}}, {P, szSwitchDisableS, szSwitchDisable, szSwitchReturned},
         false, {}},
    };
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.sub = 2;
        Rig r(o);
        r.up();
        // The first pass also programs the power delay, so it runs with the switch in and before
        // the journals are cleared, which keeps its traffic out of the results.
        r.pass();
        r.hd()->PowerSwitchData.ulPowerSwitchState = c.state;
        r.hd()->PowerSwitchData.ulPowerSwitchDelay = c.delay;
        sim::DravinSupply &s = *r.supply[0];
        s.set_switch_out(true);
        int pressed_at = -1;
        // The first call fixes the base count; later calls apply a move when the distance from
        // that base equals the move's number.
        s.on_status_read = [&](int n) {
            if (pressed_at < 0) pressed_at = n;
            for (const auto &m : c.moves)
                if (n - pressed_at == m.first) s.set_switch_out(m.second);
        };
        s.clear_journal();
        r.bench.notifies().clear();
        r.bench.iml().clear();
        s.on_status_read(s.status_reads());   // the next status read is the press
        r.pass();
        // The hook refers to pressed_at, which is destroyed before the rig, so it must be removed
        // before the scope ends.
        s.on_status_read = nullptr;
        EXPECT_EQ(r.shown(), c.shown);
        EXPECT_EQ(non_quiet(s.general_calls()), c.general_calls);
        EXPECT_EQ(r.power_off_notifies(), c.state == 1 && c.moves.empty() ? 1 : 0);
        const SHUTDOWNREQUEST &q = r.hd()->PowerSwitchStats.SwitchShutdownRequest;
        // The list holds a pointer to the request embedded in the switch statistics, so the check
        // compares addresses, not contents.
        const bool listed = r.hd()->ShutdownList.pFirst && r.hd()->ShutdownList.pFirst->pRequest == &q;
        EXPECT_EQ(listed, c.filed);
        if (c.filed) {
            EXPECT_EQ(q.ulReasonType, 133u);
            EXPECT_EQ(q.ulPriority, 2u);
            ASSERT_FALSE(r.bench.iml().empty());
            EXPECT_EQ(r.bench.iml()[0].cls, 14);
            EXPECT_EQ(r.bench.iml()[0].code, 2);
            // 0x85 is 133, the same reason as in the request.
            EXPECT_EQ(r.bench.iml()[0].data[0], 0x85);
        }
    }
}

TEST(DravinPS, DisabledSwitchGivesUpAfterSixtyTries) {
    Options o;
    o.sub = 2;
    Rig r(o);
    r.up();
    r.pass();
    // The switch is never pushed back in here, so the wait has to end by its own limit and no
    // "returned" text may appear.
    r.hd()->PowerSwitchData.ulPowerSwitchState = 2;
    sim::DravinSupply &s = *r.supply[0];
    s.set_switch_out(true);
    r.bench.notifies().clear();
    const int before = s.status_reads();
    r.pass();
    EXPECT_EQ(r.shown(), (std::vector<std::string>{szSwitchPressed, szSwitchDisableS, szSwitchDisable}));
    EXPECT_EQ(s.status_reads() - before, 1 + 60);   // the press and 60 tries
}

TEST(DravinPS, SetPassProgramsThePowerDelay) {
    struct Case {
        std::uint32_t state, delay;
        std::uint8_t written;
    };
    // State 1 writes twice the delay as one byte: 7 gives 14, and 0x105 doubled is 0x20A, of which
    // 0x0A, or 10, remains.
    const Case cases[] = {{2, 0, 254}, {3, 9, 180}, {1, 7, 14}, {1, 0x105, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state * 1000 + c.delay);
        Options o;
        o.sub = 2;
        o.supplies = 2;
        Rig r(o);
        r.up();
        // State and delay are set before the first pass, because that is the pass that programs
        // the supplies.
        r.hd()->PowerSwitchData.ulPowerSwitchState = c.state;
        r.hd()->PowerSwitchData.ulPowerSwitchDelay = c.delay;
        r.pass();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(r.supply[std::size_t(i)]->delay, c.written);
            // Both writes must be addressed to the supply itself, not sent as general calls. Their
            // order is not checked.
            bool marker = false, delay = false;
            for (const auto &e : r.supply[std::size_t(i)]->journal()) {
                marker |= !e.general && e.command == 40 && e.data == std::vector<std::uint8_t>{40};
                delay |= !e.general && e.command == 24 && e.data == std::vector<std::uint8_t>{c.written};
            }
            EXPECT_TRUE(marker);
            EXPECT_TRUE(delay);
            EXPECT_EQ(r.priv(i)->ucPowerDelaySet, 1);
        }
    }
}

TEST(DravinPS, PortSwitchNotifiesThroughTheLatch) {
    constexpr std::uint16_t PORT = 0x4F0;
    std::uint8_t latch = 0;
    int clears = 0;
    Options o;   // supplies of sub-type 5: the switch is the port's
    Rig r(o);
    // The handlers refer to latch and clears, which are declared before the rig and so outlive it.
    // Writes other than the clear value leave the latch alone.
    r.bench.kernel().machine().ports.add(
        PORT, 1,
        {[&](std::uint16_t, int) -> std::uint32_t { return latch; },
         [&](std::uint16_t, int, std::uint32_t v) {
             if (v == 0x5A) latch = 0, ++clears;   // the clear value
         }});
    sim::tables::Feature sw;
    sw.type = 0x43;
    sw.id = 1;
    sw.sub = 2;
    // The data bytes are the port, low byte first (0xF0, 0x04), then the latch bit 0x04 and the
    // clear value. The two 0x04 bytes are unrelated.
    sw.mechanisms = {{1, 0x26, 1, {std::uint8_t(PORT & 0xFF), std::uint8_t(PORT >> 8), 0x04, 0x5A}}};
    r.up({sw});
    r.pass();
    ASSERT_EQ(r.hd()->PowerSwitchData.ucTypeOf, 2);
    r.hd()->PowerSwitchData.ulPowerSwitchState = 1;
    r.hd()->PowerSwitchData.ulPowerSwitchDelay = 1;
    sim::DravinSupply &s = *r.supply[0];
    s.set_switch_out(true);
    latch = 0x04;   // the press latched
    r.bench.notifies().clear();
    s.clear_journal();
    r.pass();
    // A delay of 1 gives a single countdown step, numbered 0.
    EXPECT_EQ(r.shown(), (std::vector<std::string>{szSwitchPressed, countdown(szSwitchPowerOff, 0), szPowerIsOff}));
    EXPECT_EQ(r.switch_notifies(), std::vector<int>{0});
    EXPECT_GE(clears, 1);
    EXPECT_TRUE(non_quiet(s.general_calls()).empty());   // no general-call power off for a port switch

    // a latch seen during the countdown toggles the local flag: notify on
    s.set_switch_out(true);
    r.hd()->PowerSwitchData.ulPowerSwitchDelay = 2;
    // Each status read sets the latch again, as if the button were pressed repeatedly during the
    // countdown.
    s.on_status_read = [&](int) { latch = 0x04; };
    r.bench.notifies().clear();
    r.pass();
    s.on_status_read = nullptr;
    const std::vector<int> n = r.switch_notifies();
    ASSERT_FALSE(n.empty());
    // Only the first and last notifications are fixed: on after the first toggle, off at the end.
    // Those between depend on how many reads occur.
    EXPECT_EQ(n.front(), 1);
    EXPECT_EQ(n.back(), 0);
}
