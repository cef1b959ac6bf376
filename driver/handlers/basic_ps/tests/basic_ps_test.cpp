// The basic power supply kind on the handler bench: a group of two supplies
// losing and regaining redundancy, hot-plug insertion and removal, the
// blowout vote, the shared shutdown request of reason 2, the FRU EEPROM of
// sub-type 7, the event threshold and the working test.
#include <gtest/gtest.h>

#include <cstddef>

#include "driver/features/groups.h"
#include "driver/handlers/basic_ps/basic_ps.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "sim/asic/i2c_bus.h"
#include "sim/tables/fru_builder.h"

using ftrbench::KindBench;

namespace {

// A table record in test terms; record() turns it into the table feature the bench inserts. The
// defaults describe a hot-plug supply of sub-type 1 that asks for no reaction and has no EEPROM.
struct Supply {
    std::uint8_t id = 1;
    std::uint8_t sub = 1;
    std::uint16_t descriptor = PSDESCRIPTOR::bit_HotPlug;
    std::uint16_t red_group = 0x0045;     // capable, two for redundancy, group 1
    std::uint16_t reaction = 0;           // in force while not redundant
    std::uint16_t red_reaction = 0;       // in force while redundant
    std::uint8_t monitor = 4;             // monitor and interrupt line
    std::uint8_t presence = 8;            // present while low
    std::uint8_t event_threshold = 0;
    std::uint8_t event_window = 0;
    int eeprom = -1;                      // the FRU EEPROM's address (slot 6), -1 none
};

// Supply n (1, 2): its own monitor and presence lines.
Supply supply(std::uint8_t id) {
    Supply s;
    s.id = id;
    s.monitor = std::uint8_t(3 + id);
    s.presence = std::uint8_t(7 + id);
    return s;
}

sim::tables::Feature record(const Supply &s) {
    sim::tables::Feature f;
    f.type = 0x40;
    f.id = s.id;
    f.sub = s.sub;
    f.red_group = s.red_group;
    f.reaction = s.reaction;
    f.red_reaction = s.red_reaction;
    f.params[0] = s.event_threshold;
    f.params[1] = s.event_window;
    // The 16-bit descriptor is stored low byte first.
    f.fields = {std::uint8_t(s.descriptor & 0xFF), std::uint8_t(s.descriptor >> 8)};
    // The monitor line goes into two slots, 1 to be read and 5 to interrupt, so set() on that one
    // line changes the reading while gpi_pass() on it plays the interrupt.
    f.mechanisms = {ftrbench::gpi_mech(1, s.monitor), ftrbench::composite_mech(2, COMP_POS96),
                    ftrbench::gpi_mech(5, s.monitor), ftrbench::gpi_mech(3, s.presence), ftrbench::polling_mech(1)};
    // With the default of -1 no slot 6 mechanism is added at all, so the record carries no EEPROM
    // address.
    if (s.eeprom >= 0) f.mechanisms.push_back({6, 0x22, 1, {std::uint8_t(s.eeprom), 0}});
    return f;
}

struct Rig {
    explicit Rig(const nlohmann::json &profile = ftrbench::bench_profile()) : bench(profile) {}
    // Brings the supplies to the running state in the order insert, inputs, init, enable, first
    // poll. An ASSERT that fails in here leaves up() alone, not the calling test, so the test's
    // own checks still run afterwards.
    void up(std::initializer_list<sim::tables::Feature> records, std::uint32_t lines = 0) {
        ASSERT_TRUE(bench.ready());
        for (const auto &f : records) ASSERT_EQ(bench.insert(f), 0);
        // The inputs must be in place before init_all(), because Init decides from them whether a
        // supply is there. The default 0 means present and working for each supply, since both
        // lines are good while low.
        bench.gpi_input[0] = lines;
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);   // the polling nodes start their periods
    }
    // The index counts from 0 while supply ids count from 1: supply 2 is ps(1) and priv(1).
    POWERSUPPLYBLOCKS &ps(int i) { return bench.hd()->PowerData[i]; }
    PSPRIVFIELDS *priv(int i) { return BasicPSFields(bench.hd(), std::uint8_t(i)); }
    // Moves the simulated input and nothing else; the driver notices at the next gpi_pass() or
    // poll().
    void set(std::uint8_t line, bool high) {
        if (high)
            bench.gpi_input[0] |= 1u << line;
        else
            bench.gpi_input[0] &= ~(1u << line);
    }
    // A monitor line goes bad: seen by its interrupt (which is then off).
    void fail(const Supply &s) {
        set(s.monitor, true);
        bench.gpi_pass(s.monitor);
    }
    // Lines change and the next poll sees them.
    void poll() { bench.poll_ticks(1, 1); }
    std::vector<std::uint8_t> header() { return temprig::answer(bench, DT_POWERSUPPLYHEADER, 1); }
    KindBench bench;
};

}  // namespace

TEST(BasicPS, InsertJoinsTheGroupAndInitFindsItRedundant) {
    Rig r;
    Supply a = supply(1), b = supply(2);
    a.reaction = b.reaction = bit_DisplayWarning;
    r.up({record(a), record(b)});
    // One record with an interrupt line and a polling mechanism yields two handler nodes. The
    // interrupt node carries Init, Setup and the threshold check; the polling node has neither
    // Init nor the check, so a supply is not initialised twice.
    OSFEATUREHNDLERS *irq = r.bench.gpi_list(a.monitor), *poll = r.bench.polling_list();
    ASSERT_TRUE(irq && poll);
    EXPECT_EQ(irq->pInit, HandlerInitBasicPS);
    EXPECT_EQ(irq->pSetup, OsHndHandlerSetup);
    EXPECT_EQ(irq->pThresholdCheck, HandlerBasicPSThresholdCheck);
    EXPECT_EQ(poll->pInit, nullptr);
    EXPECT_EQ(poll->pThresholdCheck, nullptr);
    EXPECT_EQ(poll->pProcess, HandlerProcessBasicPS);

    REDGROUP *g = OsGrpFindGroup(r.bench.hd(), &r.bench.hd()->PowerGroups, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->usMembers, 2);
    EXPECT_EQ(r.priv(0)->pRedGroup, g);
    EXPECT_EQ(r.priv(1)->pRedGroup, g);
    EXPECT_EQ(r.ps(0).CommonInfo.RedGroup, 0x0845);   // the group's minimum to run, 1
    for (int i : {0, 1}) {
        EXPECT_EQ(r.ps(i).CommonInfo.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
        EXPECT_EQ(r.ps(i).CommonInfo.DeviceState, bit_PhysicallyPresent | bit_GroupIsRedundant);
        // The records ask for a warning while not redundant and for nothing while redundant. As
        // the group starts out redundant, the 0 is in force.
        EXPECT_EQ(r.ps(i).CommonInfo.Reaction, 0);   // the redundant form
        EXPECT_EQ(r.ps(i).PowerSupplyPower.ucPresent, 1);
    }
    // Bytes 2 and 3 are the ones to watch: 2 and 1 with both supplies working, 1 and 0 after one
    // fails in the next test, and back again after its repair.
    EXPECT_EQ(r.header(), (std::vector<std::uint8_t>{2, 1, 2, 1, 2}));
    EXPECT_TRUE(r.bench.iml().empty());
}

// Supply 2 fails by interrupt and heals by poll while supply 1 stays good. Both members must
// follow the group's state, and the log must gain two entries on the failure and have the same two
// remarked on the repair.
TEST(BasicPS, FailureAndHealInAGroupOfTwo) {
    struct Case {
        const char *what;
        std::uint16_t non_red, red;
    };
    // The log expectations are the same in both cases: the entries are written even when the
    // reactions are 0, and only the Reaction field differs.
    for (const Case &c : {Case{"reactions 0", 0, 0}, Case{"a warning while not redundant", bit_DisplayWarning, 0}}) {
        SCOPED_TRACE(c.what);
        Rig r;
        Supply a = supply(1), b = supply(2);
        a.reaction = b.reaction = c.non_red;
        a.red_reaction = b.red_reaction = c.red;
        r.up({record(a), record(b)});
        r.fail(b);
        // Entry 11/1 is the supply's own failure and 11/6 the group's lost redundancy, in that
        // order.
        ASSERT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 11/1 sev 9", "add 11/6 sev 9"}));
        // Copies, because the log is cleared before the repair and their numbers are still needed
        // for the comparison after it.
        const ftrbench::ImlRecord failure = r.bench.iml()[0], lost = r.bench.iml()[1];
        EXPECT_EQ(failure.length, 34);
        // The fourth byte carries the id of the failed supply, here 2; the group's entry below has
        // 0 in that place.
        EXPECT_EQ(temprig::hex(failure.data, 6), "01 00 00 02 00 00");
        EXPECT_EQ(lost.length, 32);
        EXPECT_EQ(temprig::hex(lost.data, 4), "01 00 00 00");
        EXPECT_EQ(r.header(), (std::vector<std::uint8_t>{2, 1, 1, 0, 2}));
        for (int i : {0, 1}) {
            // Both supplies lose the redundant bit and switch to the non-redundant reaction, the
            // healthy one included.
            EXPECT_FALSE(r.ps(i).CommonInfo.DeviceState & bit_GroupIsRedundant);
            EXPECT_EQ(r.ps(i).CommonInfo.Reaction, c.non_red);
        }
        EXPECT_TRUE(r.ps(1).CommonInfo.DeviceState & bit_PhysicallyFailed);
        EXPECT_EQ(r.bench.gpi_enabled[0] & (1u << b.monitor), 0u);   // the pass left its line off

        r.bench.iml().clear();
        r.set(b.monitor, false);
        // The interrupt is off since the failure, so the repair can be noticed only by polling.
        r.poll();
        ASSERT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"remark 11/1 sev 6", "remark 11/6 sev 6"}));
        // A remark bears the number of the entry it closes, which ties each repair to its own
        // failure.
        EXPECT_EQ(r.bench.iml()[0].number, failure.number);
        EXPECT_EQ(r.bench.iml()[1].number, lost.number);
        const auto h = r.header();
        ASSERT_EQ(h.size(), 5u);
        EXPECT_EQ(h[2], 2);
        EXPECT_EQ(h[3], 1);
        for (int i : {0, 1}) {
            EXPECT_TRUE(r.ps(i).CommonInfo.DeviceState & bit_GroupIsRedundant);
            EXPECT_EQ(r.ps(i).CommonInfo.Reaction, c.red);
        }
    }
}

// A supply outside any group is absent at Init, is plugged in either working or already failing,
// and is then pulled out.
TEST(BasicPS, HotPlugInsertionAndRemoval) {
    struct Case {
        const char *what;
        bool failing;
        std::vector<std::string> inserted;
    };
    const Case cases[] = {
        {"working", false, {"add 11/5 sev 3"}},
        {"failing", true, {"add 11/5 sev 3", "add 11/1 sev 9"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        Supply s = supply(1);
        s.red_group = 0;
        // Presence is active low, so 1 << 8 (0x100) holds the line high and Init finds the supply
        // absent.
        r.up({record(s)}, 1u << s.presence);   // absent at Init
        EXPECT_FALSE(r.ps(0).CommonInfo.DeviceState & bit_PhysicallyPresent);
        EXPECT_EQ(r.bench.hd()->PowerHeader.ucTotalHealthyPresent, 0);
        r.set(s.presence, false);
        // The monitor is set before the poll, so a single pass sees both the arrival and the
        // failure. The insertion must be logged first and the failure second.
        r.set(s.monitor, c.failing);
        r.poll();
        EXPECT_EQ(temprig::entries(r.bench), c.inserted);
        const ftrbench::ImlRecord in = r.bench.iml()[0];
        EXPECT_EQ(in.length, 33);
        EXPECT_EQ(temprig::hex(in.data, 4), "01 00 00 01");
        if (c.failing) {
            EXPECT_EQ(r.bench.iml()[1].data[4], 0);   // bPsErrorId
        }
        EXPECT_EQ(r.ps(0).PowerSupplyPower.ucPresent, 1);
        // A supply that arrives failing is present but does not count as healthy.
        EXPECT_EQ(r.bench.hd()->PowerHeader.ucTotalHealthyPresent, c.failing ? 0 : 1);

        r.bench.iml().clear();
        r.set(s.presence, true);
        r.poll();
        // Removal logs one entry in both cases. The failing supply gets no repair remark, since it
        // left without healing.
        EXPECT_EQ(temprig::entries(r.bench), std::vector<std::string>{"add 11/4 sev 3"});
        EXPECT_EQ(r.ps(0).PowerSupplyPower.ucPresent, 0);
        r.poll();   // reported once
        EXPECT_EQ(r.bench.iml().size(), 1u);
    }
}

TEST(BasicPS, BlowoutVoteStaysAfterTheHeal) {
    Rig r;
    Supply s = supply(1);
    s.red_group = 0;
    s.reaction = bit_Blowout;
    r.up({record(s)});
    EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, 0u);
    // The count stays 1 in the second round too: the supply's vote is still standing from the
    // first failure, so failing again adds nothing. This differs from the temperature sensors,
    // whose repair takes the vote back.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        r.fail(s);
        EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, 1u);
        r.set(s.monitor, false);
        r.poll();
        EXPECT_EQ(r.bench.hd()->ulBlowoutRequests, 1u);
        EXPECT_EQ(r.priv(0)->ucBlowoutVote, 1);
        r.bench.gpi_list(s.monitor)->bInUse = 1;   // the worker's line back on
    }
}

TEST(BasicPS, ShutdownRequestsOfReasonTwo) {
    // A supply and a temperature sensor, both asking for a shutdown.
    temprig::Sensor sensor;
    sensor.line = 6;
    sensor.reaction = bit_ShutdownReq;
    Supply s = supply(1);
    s.red_group = 0;
    s.reaction = bit_ShutdownReq;

    {
        SCOPED_TRACE("the sensor's request, then the supply is removed");
        Rig r;
        r.up({record(s), temprig::record(sensor)});
        r.set(sensor.line, true);
        r.bench.gpi_pass(sensor.line);
        EXPECT_EQ(temprig::os_shutdowns(r.bench), std::vector<int>{2});
        r.set(s.presence, true);
        r.poll();
        // In this list a request appears as its reason and a cancel as -1. The supply's removal
        // cancels reason 2, which takes the sensor's request along although the sensor's line is
        // still high.
        EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{2, -1}));
        EXPECT_EQ(r.bench.hd()->ShutdownList.pFirst, nullptr);
    }
    {
        SCOPED_TRACE("both file reason 2: one request");
        Rig r;
        r.up({record(s), temprig::record(sensor)});
        r.fail(s);
        EXPECT_EQ(temprig::os_shutdowns(r.bench), std::vector<int>{2});
        // A shutdown request writes an entry of its own, 14/2, behind the failure; its first data
        // byte is the reason.
        ASSERT_EQ(temprig::entries(r.bench), (std::vector<std::string>{"add 11/1 sev 9", "add 14/2 sev 15"}));
        EXPECT_EQ(r.bench.iml()[1].data[0], 2);
        r.set(sensor.line, true);
        r.bench.gpi_pass(sensor.line);
        // The second request for the same reason is counted in the list but starts no second
        // shutdown, as the unchanged {2} below confirms.
        EXPECT_EQ(r.bench.hd()->ShutdownList.ucCount, 2);
        r.set(s.monitor, false);   // the supply heals: the sensor's reference keeps it scheduled
        r.poll();
        EXPECT_EQ(temprig::os_shutdowns(r.bench), std::vector<int>{2});
        ASSERT_NE(r.bench.hd()->ShutdownList.pActive, nullptr);
        // With the sensor's repair the last reference goes, and only now does the cancel reach the
        // operating system.
        r.set(sensor.line, false);
        r.poll();
        EXPECT_EQ(temprig::os_shutdowns(r.bench), (std::vector<int>{2, -1}));
        EXPECT_EQ(r.bench.hd()->ShutdownList.pFirst, nullptr);
    }
}

TEST(BasicPS, FruEepromGivesSerialAndModel) {
    constexpr std::uint8_t EEPROM = 0xA0;
    sim::tables::FruImage fru;
    // The text is longer than the 32-byte field on purpose. What fits is 31 characters and the
    // terminator: 20 M and 11 N.
    fru.model.text = std::string(20, 'M') + std::string(20, 'N');   // 40 characters
    fru.serial.text = "SN0042";
    fru.size = 256;
    struct Case {
        const char *what;
        std::uint8_t sub;
        sim::tables::Bytes image;
        bool nak;
        std::string serial, model;
    };
    const Case cases[] = {
        {"40-character model", 7, sim::tables::fru_image(fru), false, "SN0042", std::string(20, 'M') + std::string(11, 'N')},
        {"blank", 7, sim::tables::Bytes(256, 0), false, "", ""},
        {"not acknowledged", 7, sim::tables::fru_image(fru), true, "", ""},
        {"sub-type 1 has none", 1, sim::tables::fru_image(fru), false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Eeprom256 eeprom;   // outlives the bench's buses
        Rig r;
        ASSERT_TRUE(r.bench.ready());
        sim::MgmtAsic *asic = r.bench.attach_asic();
        ASSERT_NE(asic, nullptr);
        for (std::size_t i = 0; i < c.image.size() && i < 256; ++i) eeprom.reg(std::uint8_t(i)) = c.image[i];
        // A device that does not acknowledge must give the same empty strings as a blank one,
        // although its image is good.
        eeprom.set_nak(c.nak);
        asic->bus(0).attach(EEPROM, &eeprom);
        Supply s = supply(1);
        s.sub = c.sub;
        s.red_group = 0;
        s.eeprom = EEPROM;
        ASSERT_EQ(r.bench.insert(record(s)), 0);
        // Filling the model with 'x' shows who wrote to it: sub-type 7 must replace the text even
        // when the read fails, while sub-type 1 must leave all 32 bytes alone.
        std::memset(r.ps(0).PowerSupplyPower.szModelNumber, 'x', 32);
        // Neither enable nor a poll follows, so whatever the answer holds was read during Init.
        r.bench.init_all();
        const std::vector<std::uint8_t> d = temprig::answer(r.bench, DT_POWERSUPPLYPOWERDATA, 1);
        ASSERT_EQ(d.size(), sizeof(POWERSUPPLYPOWERDATA));
        const char *serial = reinterpret_cast<const char *>(d.data() + offsetof(POWERSUPPLYPOWERDATA, szSerialNumber));
        const char *model = reinterpret_cast<const char *>(d.data() + offsetof(POWERSUPPLYPOWERDATA, szModelNumber));
        // The length is bounded by the field size, so a missing terminator cannot run the
        // comparison past the field.
        EXPECT_EQ(std::string(serial, strnlen(serial, 32)), c.serial);
        if (c.sub == 7) {
            EXPECT_EQ(std::string(model, strnlen(model, 32)), c.model);
            EXPECT_EQ(model[31], 0);
        } else {
            EXPECT_EQ(std::string(model, 32), std::string(32, 'x'));   // untouched
        }
    }
}

TEST(BasicPS, EventThresholdTakesAStormingSupplyOutOfService) {
    Rig r;
    Supply s = supply(1);
    s.red_group = 0;
    s.event_threshold = 3;
    s.event_window = 0x41;   // 10 seconds
    r.up({record(s)});
    // Six interrupts one second apart all fall within the 10 second window and pass the threshold
    // of 3. As the monitor stays low, the failure can come only from the count, not from the
    // reading.
    for (int i = 0; i < 6; ++i) {   // interrupts with the line at rest
        r.bench.advance_seconds(1);
        r.bench.gpi_pass(s.monitor);
    }
    // Exactly one message, although interrupts go on after the threshold is passed.
    EXPECT_EQ(temprig::count_console(r.bench, "Monitoring of power supply #1 has been disabled."), 1);
    EXPECT_TRUE(r.ps(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
    EXPECT_EQ(temprig::entries(r.bench), std::vector<std::string>{"add 11/1 sev 9"});
    EXPECT_EQ(r.bench.gpi_enabled[0] & (1u << s.monitor), 0u);
    // The polling node must be switched off along with the interrupt. Otherwise the next poll
    // would read the good line and report a repair.
    EXPECT_TRUE(r.bench.polling_list()->ucPollFlags & POLL_SWITCHED_OFF);
    r.poll();   // nothing brings it back
    EXPECT_TRUE(r.ps(0).CommonInfo.DeviceState & bit_PhysicallyFailed);
    EXPECT_EQ(r.bench.iml().size(), 1u);
}

TEST(BasicPS, WorkingTestByMonitorKind) {
    struct Case {
        const char *what;
        std::vector<std::uint8_t> mech;   // bytes from the kind on
        std::uint32_t status;
        std::uint8_t working;
    };
    const std::vector<std::uint8_t> gpi = {0x20, 2, 4, 0x00}, gpi_high = {0x20, 2, 4, 0x20};
    // Builds a 14-byte function read mechanism with the flags at byte 9 and the expected value at
    // byte 13. Flag 4 makes a set result the working one; flag 2 compares the status with the
    // expected value instead of testing it for nonzero.
    auto funcread = [](std::uint8_t flags, std::uint8_t expected) {
        return std::vector<std::uint8_t>{0x20, 3, 0, 0, 0, 0, 0, 0, 0, flags, 0, 0, 0xFF, expected};
    };
    // With flags 0 the expected 5 is ignored: status 0 works and 3 does not. With flags 2 status 4
    // works and 5 does not; with flags 6 status 5 works and 0 does not. A monitor of another kind,
    // or none, is not working.
    const Case cases[] = {
        {"line, low works", gpi, 0, 1},
        {"line, low works: high", gpi, 1, 0},
        {"line, high works", gpi_high, 1, 1},
        {"line, high works: low", gpi_high, 0, 0},
        {"function read, truth", funcread(0, 5), 0, 1},
        {"function read, truth: set", funcread(0, 5), 3, 0},
        {"function read, high", funcread(4, 5), 3, 1},
        {"function read, high: clear", funcread(4, 5), 0, 0},
        {"function read, not the expected", funcread(2, 5), 4, 1},
        {"function read, the expected", funcread(2, 5), 5, 0},
        {"function read, high, the expected", funcread(6, 5), 5, 1},
        {"function read, high, another", funcread(6, 5), 0, 0},
        {"an I2C byte", {0x22, 2, 0x90, 0, 3, 0xFF, 0}, 0, 0},
        {"no monitor", {}, 0, 0},
    };
    KindBench bench;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t *m = bench.hd()->PowerStats[2].Mechanisms;
        // The bench is shared by all cases, so the bytes of a longer mechanism must go before a
        // shorter one is copied in; the case without a monitor relies on these zeros.
        std::memset(m, 0, 32);
        if (!c.mech.empty()) std::memcpy(m, c.mech.data(), c.mech.size());
        FTRSTATE st{};
        st.ulStatus = c.status;
        EXPECT_EQ(BasicPSWorking(bench.hd(), 2, &st), c.working);
    }
    FTRSTATE st{};
    EXPECT_EQ(BasicPSWorking(bench.hd(), 4, &st), 0);   // past the supplies
    EXPECT_EQ(BasicPSWorking(bench.hd(), 2, nullptr), 0);
}

TEST(BasicPS, StepsRefuseABundleWithoutItsParts) {
    KindBench bench;
    OSFEATUREHNDLERS node{};
    FTRSTATE st{};
    // An arbitrary marker: if it is still 77 afterwards, the refused read has not written to the
    // state.
    st.ulStatus = 77;
    STATEMACHINEBUNDLE b{};
    b.pCurrFtr = &node;
    b.pHealthData = bench.hd();
    b.pFtrState = &st;
    node.ucFtrIndex = 4;   // past the supplies
    HandlerReadStatusBasicPS(&b);
    HandlerProcessBasicPS(&b);
    EXPECT_EQ(st.ulStatus, 77u);
    EXPECT_EQ(b.ucFtrOk, 0);
    // The index is valid again, so the missing state alone must make both steps return.
    node.ucFtrIndex = 0;
    b.pFtrState = nullptr;
    HandlerReadStatusBasicPS(&b);
    HandlerProcessBasicPS(&b);
    HandlerReadStatusBasicPS(nullptr);
    HandlerProcessBasicPS(nullptr);
    EXPECT_EQ(HandlerBasicPSThresholdCheck(nullptr), 0u);
    EXPECT_TRUE(bench.iml().empty());
}
