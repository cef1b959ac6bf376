// The ASIC models built from a profile, the register protocols the driver
// relies on, the watchdog's reset, the I2C faults, and the CRU service as
// the firmware's "$CRU".
#include <gtest/gtest.h>

#include "sim/asic/asic_models.h"
#include "sim/asic/i2c_faults.h"

namespace {

using sim::AsicEngines;
using sim::AsicGeneration;

// One profile gives the chip both a memory window and a port range, so the test can write by one
// path and read by the other. The device at 0x58 names no kind and takes its registers from the
// hex digits in "bytes": register 0 is 1, register 1 is 2.
TEST(SimAsic, BuiltFromTheProfileAndReachedByMemoryAndPorts) {
    sim::Machine m;
    const auto profile = nlohmann::json::parse(R"({
      "asic": {"generation": "classic", "engines": "nubrel", "memory": "0xFE000000", "ports": "0x1800",
               "devices": [{"address": "0x58", "bytes": "0102"}, {"address": "0xA0", "kind": "eeprom"}]},
      "cru": {"leds": [1, 2], "unsupported": [[7, 4]]}})");
    std::string err;
    auto models = sim::build_asic_models(m, nullptr, profile, &err);
    ASSERT_NE(models, nullptr) << err;
    ASSERT_NE(models->asic, nullptr);
    EXPECT_EQ(models->devices.size(), 2u);
    EXPECT_EQ(models->devices[0]->reg(1), 2);
    EXPECT_EQ(models->cru.led(1), 2);

    // the same register through the window and through the ports
    void *w = m.phys.map(0xFE000000, sim::ASIC_MODEL_SPAN);
    ASSERT_NE(w, nullptr);
    // Offset 221 is the same register on both paths, port 0x18DD here. The one-byte write goes in
    // by memory and comes out by port; the four-byte write at offset 68 goes the other way.
    ASSERT_TRUE(m.phys.reg_write(static_cast<std::uint8_t *>(w) + 221, 1, 0x38));
    EXPECT_EQ(m.ports.in(0x1800 + 221, 1), 0x38u);
    m.ports.out(0x1800 + 68, 4, 0x5);
    std::uint32_t v = 0;
    ASSERT_TRUE(m.phys.reg_read(static_cast<std::uint8_t *>(w) + 68, 4, &v));
    EXPECT_EQ(v, 0x5u);
    m.phys.unmap(w, sim::ASIC_MODEL_SPAN);

    // An unknown generation and an unknown device kind must each give no models and a message.
    // Clearing err first keeps the text of one round from satisfying the next.
    for (const char *bad : {R"({"asic": {"generation": "x"}})", R"({"asic": {"devices": [{"kind": "x", "address": 1}]}})"}) {
        err.clear();
        EXPECT_EQ(sim::build_asic_models(m, nullptr, nlohmann::json::parse(bad), &err), nullptr);
        EXPECT_FALSE(err.empty());
    }
}

TEST(SimAsic, AnEepromFilledWithAFruImage) {
    sim::Machine m;
    std::string err;
    auto models = sim::build_asic_models(m, nullptr, nlohmann::json::parse(R"({"asic": {"devices": [
        {"address": "0xa0", "kind": "eeprom", "fru": {"model": "PS-450W-A", "serial": "SN0042", "size": 256}}]}})"),
                                         &err);
    ASSERT_NE(models, nullptr) << err;
    sim::RegisterDevice &e = *models->devices[0];
    EXPECT_EQ(e.reg(0), 1);      // format
    // The header gives area offsets in units of 8 bytes, so 1 means byte 8.
    EXPECT_EQ(e.reg(4), 1);      // product area at 8
    // The product area opens with version, length and language, and each empty field takes one
    // byte, which puts the model's type/length byte at 3 + 2 = 5. 0xC9 is 0xC0 for text plus the
    // length 9 of "PS-450W-A".
    EXPECT_EQ(e.reg(8 + 5), 0xC9);   // after two empty fields, the model's nine bytes
    EXPECT_EQ(e.reg(8 + 6), 'P');
    // The fields end long before the 256 bytes asked for, and the last byte of the image is 0xFF.
    EXPECT_EQ(e.reg(255), 0xFF);
    // The first profile asks for a FRU image on a device that is not an eeprom, the second gives
    // the model as a number; both must be refused.
    for (const char *bad : {R"({"asic": {"devices": [{"address": "0x58", "fru": {"model": "M"}}]}})",
                            R"({"asic": {"devices": [{"address": "0xa0", "kind": "eeprom", "fru": {"model": 1}}]}})"}) {
        err.clear();
        EXPECT_EQ(sim::build_asic_models(m, nullptr, nlohmann::json::parse(bad), &err), nullptr) << bad;
        EXPECT_FALSE(err.empty());
    }
}

TEST(SimAsic, IndexedRoutingAndModeReadBack) {
    sim::MachineClock clock;
    sim::MgmtAsic a(clock, AsicGeneration::later_b, AsicEngines::pildor);
    a.write(76, 2, (5 << 8) | 3);   // line 3 routing 5
    a.write(78, 2, (2 << 8) | 40);  // line 40 mode 2
    a.write(76, 1, 3);              // select line 3, read the word
    EXPECT_EQ(a.read(76, 2), (5u << 8) | 3);
    a.write(78, 1, 40);
    EXPECT_EQ(a.read(78, 2), (2u << 8) | 40);
    // semaphore: the first read takes it (reads 0), the next reads 1 until released
    EXPECT_EQ(a.read(225, 1), 0u);
    EXPECT_EQ(a.read(225, 1), 1u);
    a.write(225, 1, 0);
    EXPECT_EQ(a.read(225, 1), 0u);
    // data windows by the select register
    a.windows[2][19] = 0x77;
    a.write(166, 2, 2);
    EXPECT_EQ(a.read(128 + 19, 1), 0x77u);
}

TEST(SimAsic, ClassicEccAndFerrRaiseTheLevelInterrupt) {
    sim::MachineClock clock;
    sim::MgmtAsic a(clock, AsicGeneration::classic, AsicEngines::nubrel);
    int rises = 0;
    a.on_irq = [&] { ++rises; };
    // The event comes before its enable. It must be remembered without raising the line, so that
    // the enable written next finds it pending and produces the first rise.
    a.raise_ecc();
    EXPECT_FALSE(a.irq());
    a.write(196, 1, 0x10);
    EXPECT_TRUE(a.irq());
    EXPECT_EQ(rises, 1);
    EXPECT_EQ(a.read(196, 1), 0x30u);
    // Writing 0x20 drops the line but not the source behind it, which is why 0x10 still shows in
    // the 0x13 read at the end. The FERR enable written after that brings the second rise.
    a.write(196, 1, 0x20);
    EXPECT_FALSE(a.irq());
    a.raise_ferr();
    a.write(196, 1, 0x01);
    EXPECT_EQ(a.read(196, 1), 0x13u);   // the ECC source stays pending while off
    EXPECT_EQ(rises, 2);
}

TEST(SimAsic, CruServiceAnswersAsTheFirmwaresCru) {
    sim::Machine m;
    sim::Firmware fw(m);
    std::string err;
    auto models = sim::build_asic_models(m, &fw, nlohmann::json::parse(R"({"cru": {"leds": [0, 1]}})"), &err);
    ASSERT_NE(models, nullptr) << err;
    // the service code stub the driver calls: mark, kind, service
    const std::uint8_t stub[8] = {0x0F, 0x0B, 'V', 'S', 'V', 'C', sim::STUB_SERVICE,
                                  static_cast<std::uint8_t>(sim::Service::cru)};
    // The "rom" lines are asked for before the first call, as the trace compared at the end must
    // hold each of the three calls. The "cru" and "led" lines are counted below without being
    // asked for here.
    m.journal.set_wanted("rom", true);
    sim::RomRegs r{};
    // AH is the function and AL the subfunction. The profile sets the second LED to 1, and that
    // state comes back in AL with AH 0.
    r.eax = 0x0608;   // second health LED: read
    fw.call(r, stub, 2);
    EXPECT_EQ(r.eflags & sim::ROM_CARRY, 0u);
    EXPECT_EQ(r.eax & 0xFFFF, 0x0001u);
    r = {};
    r.eax = 0x0603;   // first LED failed
    fw.call(r, stub, 2);
    // led() counts from 0 while the journal counts from 1, so the LED at index 0 is "health led 1"
    // below.
    EXPECT_EQ(models->cru.led(0), 2);
    r = {};
    r.eax = 0x0F01;   // no such function
    fw.call(r, stub, 2);
    EXPECT_NE(r.eflags & sim::ROM_CARRY, 0u);
    // The error code 1 arrives in AH while AL still holds the 1 passed in, hence 0x0101 in the
    // trace. A refused call is recorded like the others, which makes three.
    EXPECT_EQ((r.eax >> 8) & 0xFF, 1u);
    ASSERT_EQ(models->cru.calls.size(), 3u);
    EXPECT_EQ(m.journal.count("led", "health led 1 failed"), 1);
    EXPECT_EQ(m.journal.of_kind("cru").size(), 3u);
    // each call once in the ROM trace: service, AX, the AX and carry it came back with
    std::vector<std::string> rom;
    for (auto &e : m.journal.of_kind("rom")) rom.push_back(e.text);
    EXPECT_EQ(rom, (std::vector<std::string>{"$CRU ax 0x0608 result ax 0x0001 carry 0",
                                             "$CRU ax 0x0603 result ax 0x0003 carry 0",
                                             "$CRU ax 0x0f01 result ax 0x0101 carry 1"}));
}

// The watchdog resets the machine when it runs out; 1 written alone to its
// control register stops it. Every register write, by window or by port, is
// one "asic" line while that is wanted.
TEST(SimAsic, WatchdogResetsTheMachineAndWritesAreTraced) {
    sim::Machine m;
    std::string err;
    auto models = sim::build_asic_models(m, nullptr, nlohmann::json::parse(R"({"asic": {"ports": "0x1800"}})"), &err);
    ASSERT_NE(models, nullptr) << err;
    sim::MgmtAsic &a = *models->asic;
    // Stops the timer through register 91, then sends the count to register 88 as two single
    // bytes, low byte first. For 0x0102 that is 2, then 1, and the second byte completes the load.
    auto load = [&](std::uint16_t count) {   // 128 ms units
        m.ports.out(0x1800 + 91, 1, 1);
        m.ports.out(0x1800 + 88, 1, count & 0xFF);
        m.ports.out(0x1800 + 88, 1, count >> 8);
    };
    m.journal.set_wanted("asic", true);
    load(0x0102);
    // Tracing covers the first load alone. The many port writes that follow must leave the count
    // of "asic" lines at 3, as the last check of the test confirms.
    m.journal.set_wanted("asic", false);
    std::vector<std::string> asic;
    for (auto &e : m.journal.of_kind("asic")) asic.push_back(e.text);
    EXPECT_EQ(asic, (std::vector<std::string>{"register 91 width 1 value 0x1", "register 88 width 1 value 0x2",
                                              "register 88 width 1 value 0x1"}));
    EXPECT_TRUE(a.asr_running());
    // The clock counts microseconds: 0x0102 is 258 units of 128000, or 33.024 seconds. Stopping
    // one microsecond short and then adding it pins the expiry to the exact tick.
    m.clock.advance(258ull * 128000 - 1);
    EXPECT_EQ(m.resets(), 0u);
    m.clock.advance(1);
    EXPECT_TRUE(a.asr_expired());
    EXPECT_EQ(m.resets(), 1u);
    EXPECT_EQ(m.journal.count("reset", "ASR timer expired"), 1);
    // An hour is 3600000000 microseconds, more than a 32-bit int holds, so the product needs the
    // ull suffix.
    m.clock.advance(3600ull * 1000000);   // it counts no more
    EXPECT_EQ(m.resets(), 1u);

    load(10);
    m.ports.out(0x1800 + 91, 1, 1);       // stopped
    EXPECT_FALSE(a.asr_running());
    m.clock.advance(3600ull * 1000000);
    EXPECT_EQ(m.resets(), 1u);
    load(10);                             // and started again
    // Ten units of 128000 microseconds, the exact time to the second reset.
    m.clock.advance(1280000);
    EXPECT_EQ(m.resets(), 2u);
    EXPECT_EQ(m.journal.of_kind("asic").size(), 3u);
}

TEST(SimAsic, I2cFaultsFromControlWords) {
    using K = sim::I2cFault::Kind;
    // A row is the control words followed by the fields they must produce. A field the words leave
    // out has a fixed value: -1 for the address or register, 0 for the two data bytes. The address
    // 0xa1 comes out as 0xA0, as the direction bit is dropped.
    struct Good {
        std::vector<std::string> words;
        int bus, address;
        K kind;
        bool on;
        int reg, a, b;
    } good[] = {
        {{"0", "hang", "on"}, 0, -1, K::hang, true, -1, 0, 0},
        {{"1", "buserror", "off"}, 1, -1, K::bus_error, false, -1, 0, 0},
        {{"0", "0xa1", "nak", "on"}, 0, 0xA0, K::nak, true, -1, 0, 0},
        {{"0", "0x92", "change", "on", "3", "0x11", "0x22"}, 0, 0x92, K::change, true, 3, 0x11, 0x22},
        {{"0", "0x92", "change", "off", "3"}, 0, 0x92, K::change, false, 3, 0, 0},
        {{"0", "0x92", "change", "off"}, 0, 0x92, K::change, false, -1, 0, 0},
    };
    for (auto &c : good) {
        SCOPED_TRACE(c.words.size() > 2 ? c.words[2] : c.words[1]);
        sim::I2cFault f;
        std::string err;
        ASSERT_TRUE(sim::parse_i2c_fault(c.words, &f, &err)) << err;
        EXPECT_EQ(f.bus, c.bus);
        EXPECT_EQ(f.address, c.address);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.on, c.on);
        EXPECT_EQ(f.reg, c.reg);
        EXPECT_EQ(f.a, c.a);
        EXPECT_EQ(f.b, c.b);
    }
    // The rows cover missing words, a bus number that is no number or is too large, an address
    // given to a whole-bus fault or left out of a device fault, a state other than on or off, an
    // unknown kind, and a wrong number or range of values for "change". Turning "change" off takes
    // at most a register.
    const std::vector<std::vector<std::string>> bad = {
        {}, {"0"}, {"0", "hang"}, {"x", "hang", "on"}, {"256", "hang", "on"}, {"0", "0xa0", "hang", "on"},
        {"0", "nak", "on"}, {"0", "0xa0", "nak", "yes"}, {"0", "0xa0", "frob", "on"}, {"0", "hang", "on", "1"},
        {"0", "0xa0", "change", "on", "1", "2"}, {"0", "0xa0", "change", "on", "1", "2", "256"},
        {"0", "0xa0", "change", "off", "1", "2"},
    };
    for (auto &w : bad) {
        sim::I2cFault f;
        // A marker that no row asks for: if it is still 7 after the call, a refused parse has not
        // written the bus.
        f.bus = 7;
        std::string err;
        EXPECT_FALSE(sim::parse_i2c_fault(w, &f, &err)) << testing::PrintToString(w);
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(f.bus, 7);   // untouched
    }
}

// Faults reach the buses and devices the engines drive, and nothing else.
TEST(SimAsic, I2cFaultsAppliedToTheBuses) {
    sim::Machine m;
    std::string err;
    auto models = sim::build_asic_models(m, nullptr, nlohmann::json::parse(R"({"asic": {"engines": "pildor",
        "devices": [{"engine": 0, "address": "0x92", "bytes": "19"}, {"engine": 0, "address": "0xa0", "kind": "eeprom"}]}})"),
                                         &err);
    ASSERT_NE(models, nullptr) << err;
    sim::I2cBus &bus = models->asic->bus(0);
    // Parsing and applying are joined, so a false result can come from either step, with err set
    // by the one that failed.
    auto apply = [&](std::vector<std::string> words) {
        sim::I2cFault f;
        return sim::parse_i2c_fault(words, &f, &err) && sim::apply_i2c_fault(*models, f, &err);
    };
    // Writes the register number, then turns the bus round with a repeated start to address | 1.
    // The failing path also sends a stop, so a refused address leaves the bus ready for the next
    // call.
    auto read = [&](std::uint8_t address) {   // register 0 of a device; -1 without an acknowledge
        if (!bus.start(address) || !bus.write(0) || !bus.start(address | 1)) {
            bus.stop();
            return -1;
        }
        const int v = bus.read(false);
        bus.stop();
        return v;
    };
    ASSERT_TRUE(apply({"0", "0xa0", "nak", "on"})) << err;
    EXPECT_EQ(read(0xA0), -1);
    // The refusal belongs to one address: the other device on the same bus still answers.
    EXPECT_EQ(read(0x92), 0x19);
    ASSERT_TRUE(apply({"0", "0xa0", "nak", "off"})) << err;
    EXPECT_EQ(read(0xA0), 0);
    // The two values are answered in turn by successive reads, 1 and then 2.
    ASSERT_TRUE(apply({"0", "0x92", "change", "on", "0", "1", "2"})) << err;
    EXPECT_EQ(read(0x92), 1);
    EXPECT_EQ(read(0x92), 2);
    ASSERT_TRUE(apply({"0", "0x92", "change", "off"})) << err;
    // The device's own byte is back, so the fault altered the answers and not the register.
    // Without a register number, "off" ends the changes of the whole device.
    EXPECT_EQ(read(0x92), 0x19);
    ASSERT_TRUE(apply({"1", "hang", "on"})) << err;
    // A fault on bus 1 must not leak to bus 0, which the earlier reads used.
    EXPECT_TRUE(models->asic->bus(1).hung());
    EXPECT_FALSE(bus.hung());
    ASSERT_TRUE(apply({"0", "buserror", "on"})) << err;
    // Asked twice on purpose: the error is not used up by the first call but stands until it is
    // switched off.
    EXPECT_TRUE(bus.take_bus_error());
    EXPECT_TRUE(bus.take_bus_error());
    ASSERT_TRUE(apply({"0", "buserror", "off"})) << err;
    EXPECT_FALSE(bus.take_bus_error());
    // not there: an error, and nothing changes
    for (auto w : {std::vector<std::string>{"2", "hang", "on"}, {"0", "0x50", "change", "on", "0", "1", "2"}}) {
        EXPECT_FALSE(apply(w));
        EXPECT_FALSE(err.empty());
    }
    EXPECT_EQ(read(0x92), 0x19);
    sim::AsicModels none;
    sim::I2cFault f;
    // The parse is asserted on its own, so the failure expected next can come just from models
    // that have no chip.
    ASSERT_TRUE(sim::parse_i2c_fault({"0", "hang", "on"}, &f, &err));
    EXPECT_FALSE(sim::apply_i2c_fault(none, f, &err));
}

TEST(SimAsic, CruIndicatorCallsSetWhatItsReadAnswers) {
    sim::CruService cru;
    // AH must come back 0 with carry clear for each call, so the caller gets AL alone. The checks
    // are EXPECT_ ones because ASSERT_ returns void and cannot be used in a lambda that returns a
    // value.
    auto call = [&](std::uint32_t eax) {
        sim::RomRegs r{};
        r.eax = eax;
        cru.call(r);
        EXPECT_EQ(r.eflags & sim::ROM_CARRY, 0u) << std::hex << eax;
        EXPECT_EQ((r.eax >> 8) & 0xFF, 0u) << std::hex << eax;
        return r.eax & 0xFF;
    };
    // subfunction, state the read then answers (0 off, 1 on, 2 blinking)
    for (auto [sub, state] : {std::pair{1u, 1u}, {3u, 2u}, {2u, 0u}, {3u, 2u}, {1u, 1u}}) {
        call(0x0100 | sub);
        EXPECT_EQ(call(0x0104), state) << sub;
        EXPECT_EQ(cru.indicator, state);
    }
}


// The memory calls of a two-board profile: the answers by call, and the
// failure switch.
TEST(SimCruMemory, CallsOverTheBoardsOfTheProfile) {
    sim::Machine m;
    std::string err;
    // Board 1 has one module with SPD bytes and one with an error status and group data; board 2
    // has a status and no modules. Numbers may be plain or given as hex strings.
    auto models = sim::build_asic_models(m, nullptr, nlohmann::json::parse(R"({"cru": {"memory": {
        "mode": 3, "setup_mode": 4, "subsystem": 2, "capabilities": "0x3F", "groups": "0x0503",
        "boards": [{"number": 1, "flags": 6, "modules": [{"slot": 1, "spd": "80 08 07"}, {"slot": 2, "status": 4, "state": 2,
                                                          "data": "0x13", "bank": 2, "group": 5, "group_size": "0x13"}]},
                   {"number": 2, "status": 5}]}}})"),
                                         &err);
    ASSERT_NE(models, nullptr) << err;
    ASSERT_TRUE(models->has_memory);
    auto call = [&](std::uint8_t function, std::uint8_t sub, std::uint32_t ebx) {
        sim::RomRegs r{};
        // The shift binds before the or, so function 2 with subfunction 4 becomes 0x0204.
        r.eax = std::uint32_t(function) << 8 | sub;
        r.ebx = ebx;
        models->cru.call(r);
        return r;
    };
    struct Case {
        std::uint8_t sub;
        std::uint32_t ebx;
        std::uint32_t eax, out_ebx;   // EAX as returned (AH the status), EBX
        bool carry;
    };
    // For 5, BL is the board and BH the module going in, but BH returns the module's state: 0x0301
    // comes back as 0x0001. For 6 the upper half is the SPD offset, so 0x00020101 asks for byte 2
    // of "80 08 07" and gets 07 in BL; a failed read leaves EBX as it was. For 0x16 the group size
    // 0x13 loses its upper four bits, giving group 5, size 3, bank 2 as 0x050302.
    const Case cases[] = {
        {1, 0, 3, 0, false},
        {3, 0, 2, 0, false},
        {4, 1, 0, 6, false},                    // board 1: present, its flags in BL
        {4, 2, 5, 0, false},
        {4, 3, 2, 0, false},                    // no board 3
        {5, 0x0101, 0, 0x0101, false},          // in use
        {5, 0x0201, 4, 0x0201 | 0x200, false},  // module error, resilient
        {5, 0x0301, 2, 0x0001, false},          // no module 3
        {6, 0x00000101, 0, 0x0180, false},      // SPD byte 0 in BL
        {6, 0x00020101, 0, 0x00020107, false},
        {6, 0x01000101, 2, 0x01000101, false},  // past byte 255
        {6, 0x00000201, 1, 0x00000201, false},  // a module without SPD
        {8, 0, 0x8608, 0, true},                // no event map: carry
        {9, 0, 0x3F, 0, false},
        {0x0F, 0, 0, 1, false},
        {0x14, 0, 0x0503, 0, false},            // the second group rides in AH
        {0x15, 0, 4, 0, false},
        {0x16, 0x0201, 0x13, 0x050302, false},  // bank 2, group size 3 (4 bits), group 5
        {0x16, 0x0202, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "2/" << int(c.sub) << " ebx " << c.ebx);
        const sim::RomRegs r = call(2, c.sub, c.ebx);
        EXPECT_EQ(r.eax, c.eax);
        // With carry set EBX is not compared; the status in AH, 0x86 for the call without an event
        // map, is what counts.
        if (!c.carry) EXPECT_EQ(r.ebx, c.out_ebx);
        EXPECT_EQ((r.eflags & sim::ROM_CARRY) != 0, c.carry);
    }
    // Subfunction 0x0E with 0 sets what 0x0F answers: the table above saw 1, this sees 0.
    call(2, 0x0E, 0);
    EXPECT_EQ(call(2, 0x0F, 0).ebx, 0u);
    // These two calls are requests rather than questions, so the check is that the model recorded
    // the EBX each was given.
    call(2, 2, 0x0102);
    call(5, 4, 0x0201);
    EXPECT_EQ(models->memory.switchovers, std::vector<std::uint32_t>{0x0102});
    EXPECT_EQ(models->memory.indicators, std::vector<std::uint32_t>{0x0201});
    // Board 1 answered this same call well in the table above, so the carry can come just from the
    // switch.
    models->cru.set_carry(2, 4, 0x86);   // a failing call
    EXPECT_NE(call(2, 4, 1).eflags & sim::ROM_CARRY, 0u);

    // Slot 33, eleven boards and a mode given as a word each have to stop the build.
    for (const char *bad : {R"({"cru": {"memory": {"boards": [{"modules": [{"slot": 33}]}]}}})",
                            R"({"cru": {"memory": {"boards": [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}]}}})",
                            R"({"cru": {"memory": {"mode": "three"}}})"}) {
        err.clear();
        EXPECT_EQ(sim::build_asic_models(m, nullptr, nlohmann::json::parse(bad), &err), nullptr) << bad;
        EXPECT_FALSE(err.empty());
    }
}

TEST(SimCruMemory, EventMapAndTheBoundedEventQueue) {
    sim::CruService cru;
    sim::CruMemory mem;
    mem.gen2 = true;
    // The fields are set after the install and still show up in the answers, so the service works
    // on this very object and needs it alive during the calls.
    mem.install(cru);
    mem.event_bits = 0x21;
    mem.event_ebx = 0x40;
    mem.event_ecx = 0x0BFF0800;
    sim::RomRegs r{};
    r.eax = 0x0208;
    cru.call(r);
    EXPECT_EQ(r.eflags & sim::ROM_CARRY, 0u);
    EXPECT_EQ(r.eax, 0x21u);
    EXPECT_EQ(r.ebx, 0x40u);
    EXPECT_EQ(r.ecx, 0x0BFF0800u);

    // The loop ends just because the queue refuses an event when full; without that limit it would
    // never stop.
    std::size_t taken = 0;
    while (mem.queue_event({3, 4, 0x0100, {0x1000, 0x13FF, 0, 0}})) ++taken;
    EXPECT_EQ(taken, sim::CRU_EVENT_QUEUE);
    auto fetch = [&] {
        sim::RomRegs e{};
        e.eax = 0x0A01;
        cru.call(e);
        return e;
    };
    // Two 16-bit values share a register, the later one on top: type 3 and the 4 after it make
    // 0x00040003, and 0x1000 with 0x13FF makes 0x13FF1000. The two zeros that end the event fill
    // EDX.
    const sim::RomRegs first = fetch();
    EXPECT_EQ(first.eax, 0x00040003u);
    EXPECT_EQ(first.ebx, 0x0100u);
    EXPECT_EQ(first.ecx, 0x13FF1000u);
    EXPECT_EQ(first.edx, 0u);
    // Starts at 1 because one event is already out, so this takes exactly the rest.
    for (std::size_t i = 1; i < taken; ++i) fetch();
    // An empty queue is a normal answer, not a failure: EAX is 0 and carry stays clear.
    const sim::RomRegs empty = fetch();   // drained: type 0
    EXPECT_EQ(empty.eax, 0u);
    EXPECT_EQ(empty.eflags & sim::ROM_CARRY, 0u);
}

TEST(SimAsic, ScanWritesAndTheHotAddBitOfTheProfile) {
    sim::Machine m;
    std::string err;
    auto models = sim::build_asic_models(
        m, nullptr, nlohmann::json::parse(R"({"asic": {"generation": "later_b", "hot_add": true}})"), &err);
    ASSERT_NE(models, nullptr) << err;
    // The hot-add setting shows as bit 7 of cell 0x13 in window 2.
    EXPECT_EQ(models->asic->windows[2][0x13], 0x80);
    // The second write drops bit 7 and keeps bit 0, so 0x81 to 0x01 reports 0x80 cleared and
    // nothing set. Register 178 is logged as offset 2, counted from 176.
    models->asic->write(178, 1, 0x81);
    models->asic->write(178, 1, 0x01);
    std::vector<std::string> scans;
    for (auto &e : m.journal.of_kind("scan")) scans.push_back(e.text);
    EXPECT_EQ(scans, (std::vector<std::string>{"offset 2 0x00 to 0x81 cleared 0x00 set 0x81",
                                               "offset 2 0x81 to 0x01 cleared 0x80 set 0x00"}));
}

}  // namespace

namespace {
// A register write and read as a master does them: pointer, then data.
void put(sim::I2cDevice &d, std::uint8_t reg, std::uint8_t v) {
    // The write start makes the chip take the next byte as a register number. The acknowledges are
    // ignored here, so a refused write shows up just in a later read.
    d.start(false);
    d.write(reg);
    d.write(v);
}
std::uint8_t get(sim::I2cDevice &d, std::uint8_t reg) {
    // Each call sends the register number again and so does not depend on where an earlier access
    // left the pointer. The second start turns the transfer to reading without a stop.
    d.start(false);
    d.write(reg);
    d.start(true);
    return d.read();
}
}  // namespace

TEST(SimAsic, FanAndTemperatureChipsFromTheProfile) {
    sim::Machine m;
    std::string err;
    auto models = sim::build_asic_models(m, nullptr, nlohmann::json::parse(R"({"asic": {"devices": [
        {"engine": 1, "address": "0x5c", "kind": "adt7463", "temps": [40, 41, 42], "volts12": 800},
        {"engine": 0, "address": "0x98", "kind": "adt7461", "local": 33, "remote": 44},
        {"engine": 0, "address": "0x5a", "kind": "lorsk", "local": 31, "remote1": 32, "remote2": 33, "alert_gpi": 12}]}})"),
                                         &err);
    ASSERT_NE(models, nullptr) << err;
    // The chips are kept by engine and address, so the key must match both values in the profile.
    sim::Adt7463 &adt = *models->adt7463s.at({1, 0x5c});
    EXPECT_EQ(get(adt, 0x26), 41);
    // The register holds the upper eight bits of a ten-bit reading: 800 >> 2 is 200.
    EXPECT_EQ(get(adt, 0x24), 800 >> 2);
    // A stopped fan has to show twice, as 0xFF in its tachometer byte and as bit 3 of register
    // 0x42.
    adt.stop_fan(1);
    EXPECT_EQ(get(adt, 0x2A), 0xFF);
    EXPECT_EQ(get(adt, 0x42) & 0x08, 0x08);

    // the ADT7461: written through 0x0D, read back through 0x07; the status read clears
    sim::Adt7461 &a61 = *models->adt7461s.at({0, 0x98});
    EXPECT_EQ(get(a61, 0x01), 44);
    put(a61, 0x0D, 40);
    EXPECT_EQ(get(a61, 0x07), 40);
    EXPECT_EQ(get(a61, 0x02) & 0x10, 0x10);   // 44 over 40
    put(a61, 0x01, 99);                       // read-only: ignored
    EXPECT_EQ(get(a61, 0x01), 44);

    // the Lorsk chip: a reading out of its window raises its bit unless masked,
    // and the alert reaches its GPI line while interrupts are on
    sim::Lorsk &l = *models->lorsks.at({0, 0x5a});
    EXPECT_EQ(get(l, 0x26), 32);
    // The mask must be in place before the remote reading goes to 90, or that would raise its bit.
    // The window of 25 to 35 holds the local reading of 31, so nothing is pending until it goes to
    // 36.
    put(l, 0x43, 0xFE);   // only the local channel unmasked
    put(l, 0x39, 35);     // local high
    put(l, 0x3A, 25);
    put(l, 0x40, 0x02);
    l.set_temp(sim::Lorsk::REMOTE1, 90);   // masked
    EXPECT_EQ(get(l, 0x41) & 0x20, 0);
    l.set_temp(sim::Lorsk::LOCAL, 36);
    EXPECT_TRUE(models->asic->status(0) & (1u << 12));   // the line changed
    // The reading is still 36 here, so this read cannot clear the bit for good. The next one finds
    // 30 but still reports the latched bit, and the one after that reads 0.
    EXPECT_EQ(get(l, 0x41) & 0x01, 0x01);
    l.set_temp(sim::Lorsk::LOCAL, 30);
    EXPECT_EQ(get(l, 0x41) & 0x01, 0x01);  // latched until read
    EXPECT_EQ(get(l, 0x41) & 0x01, 0);     // back in the window
    // The bit for the open diode comes up although the mask of 0xFE is still in place, so that
    // mask does not hold it back.
    l.set_open_diode(sim::Lorsk::REMOTE2, true);
    EXPECT_EQ(get(l, 0x20), 0x80);
    EXPECT_EQ(get(l, 0x41) & 0x04, 0x04);
}

TEST(SimAsicModels, Adm1029LatchesUntilWrittenBackAsZero) {
    sim::Machine m;
    std::string err;
    auto models = sim::build_asic_models(m, nullptr, nlohmann::json::parse(R"({"asic": {"devices": [
        {"engine": 0, "address": "0x5e", "kind": "adm1029", "fans": ["ok", "absent"], "temps": [41]}]}})"),
                                         &err);
    ASSERT_NE(models, nullptr) << err;
    sim::Adm1029 &c = *models->adm1029s.at({0, 0x5e});
    EXPECT_EQ(get(c, 0xA0), 41);
    EXPECT_EQ(get(c, 0x10), 0x00);
    EXPECT_EQ(get(c, 0x11), 0x83);   // absent, removal latched
    c.set_fan(0, sim::Adm1029::FAULT);
    EXPECT_EQ(get(c, 0x10), 0x8C);
    // Writing 0x80 onto 0x8C clears bit 3, keeps bit 7 and leaves bit 2, which was written as 0
    // but shows the present fault: 0x84. Writing 0x04 then clears bit 7 as well.
    put(c, 0x10, 0x80);              // bit 3 written 0: cleared; bit 7 kept; the fault stays live
    EXPECT_EQ(get(c, 0x10), 0x84);
    put(c, 0x10, 0x04);
    EXPECT_EQ(get(c, 0x10), 0x04);
    // One above the limit is enough: 101 against 100 sets bits 6 and 7 together.
    c.set_tach(0, 101);              // over the limit of 100
    EXPECT_EQ(get(c, 0x10) & 0xC0, 0xC0);
    c.set_temp(1, 71);               // over the limit of 70
    EXPECT_EQ(get(c, 0x41) & 0x80, 0x80);
    // The temperature is still 71, yet bit 7 stays clear after being written as 0, while the 1
    // written to bit 0 is kept.
    put(c, 0x41, 0x01);
    EXPECT_EQ(get(c, 0x41), 0x01);
    put(c, 0x07, 0xFF);
    EXPECT_EQ(get(c, 0x07), 0xFF);
    // "spinning" is none of the known fan states, so the whole build must fail.
    nlohmann::json bad = nlohmann::json::parse(R"({"asic": {"devices": [
        {"engine": 0, "address": "0x5e", "kind": "adm1029", "fans": ["spinning"]}]}})");
    EXPECT_EQ(sim::build_asic_models(m, nullptr, bad, &err), nullptr);
}

TEST(SimAsicModels, PerrixFromTheProfile) {
    sim::Machine m;
    std::string err;
    auto models = sim::build_asic_models(m, nullptr, nlohmann::json::parse(R"({"asic": {"devices": [
        {"engine": 0, "address": "0x5c", "kind": "perrix", "fans": ["ok", "absent", "fault", "ok"]}]}})"),
                                         &err);
    ASSERT_NE(models, nullptr) << err;
    sim::Perrix &c = *models->perrixes.at({0, 0x5c});
    EXPECT_EQ(c.fans(), 4);
    // The product of 0xFB and 0xFC is 256 and vanishes in eight bits, leaving this register as the
    // table's length.
    EXPECT_EQ(get(c, 0xFA), 16);   // 4 + 4 * 3
    EXPECT_EQ(get(c, 0xF4), sim::Perrix::BASE);
    // table() reads the model directly, so no transfer has to be opened. The speed 128 is the
    // constructor's 0x80. Fan 2 is still present because a fault just adds bits to the present
    // entry; fan 1 lost its present bit and has no fault.
    EXPECT_EQ(c.table(), "fan 0 present ok active 128; fan 1 absent ok active 128; "
                         "fan 2 present fault active 128; fan 3 present ok active 128");
    EXPECT_EQ(c.entry(2, 1), 0x10);   // partner next
    EXPECT_EQ(c.entry(3, 1), 0x00);   // partner previous
    // The second list has 17 fans. The constructor would cut the count to 16 in silence, so the
    // builder has to refuse it.
    for (const char *bad : {R"({"asic": {"devices": [{"engine": 0, "address": "0x5c", "kind": "perrix", "fans": ["spinning"]}]}})",
                            R"({"asic": {"devices": [{"engine": 0, "address": "0x5c", "kind": "perrix", "fans":
                               ["ok","ok","ok","ok","ok","ok","ok","ok","ok","ok","ok","ok","ok","ok","ok","ok","ok"]}]}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sim::build_asic_models(m, nullptr, nlohmann::json::parse(bad), &err), nullptr);
    }
}
