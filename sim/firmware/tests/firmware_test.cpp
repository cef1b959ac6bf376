// The simulated firmware on its own: ROM calls by entry address, the
// directory service, the variable store and its busy count, profile errors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/machine.h"

namespace {

// Supplies the profile most of the firmware tests start from, and each test then enters the ROM
// through a code address with a filled register block. Loading writes stubs into the machine's
// memory, and a call finds its service from the stub at the address it is given. Status comes back
// in the registers, with carry set on failure. The bus configuration tests at the end skip the ROM
// and call the EISA and PCI models directly. Two variable calls find the store busy in this
// profile, so tests that aren't about that clear the count first.
nlohmann::json profile() {
    return nlohmann::json::parse(R"({
      "rom": {
        "directories": [{"address": "0xFD000", "services": ["$EVS"]}],
        "services": {"$EVS": {"base": "0xF3000", "length": "0x100", "offset": "0x30"},
                     "$CRU": {"base": "0xF5000", "length": "0x100"}}
      },
      "firmware": {"variables": {"QXHSTS": "1", "QXPHOB": {"hex": "05000000"}}, "busy_count": 2},
      "cpus": [{"apic_id": 3, "cpuid": {"1": ["0x10", 0, 0, 1]}, "msr": {"0x17A": 7}}]
    })");
}

// The firmware keeps a reference to the machine, so the machine must be declared first: members
// are built in this order and destroyed in reverse.
struct Fixture {
    sim::Machine m;
    sim::Firmware fw{m};
    Fixture() {
        std::string err;
        EXPECT_TRUE(fw.load(profile(), &err)) << err;
    }
    // Eight bytes cover one whole entry stub.
    const std::uint8_t *at(std::uint32_t pa) { return m.phys.plain(pa, 8); }
};

sim::RomRegs regs(std::uint32_t eax) {
    sim::RomRegs r{};
    r.eax = eax;
    return r;
}

}  // namespace

TEST(Firmware, DirectoryAnswersOnlyItsListedServices) {
    Fixture f;
    // The signature is read as a little-endian number: bytes 24 45 56 53 are "$EVS".
    sim::RomRegs r = regs(0x53564524);   // "$EVS"
    f.fw.call(r, f.at(0xFD010), 2);      // the entry defaults to the header's end
    EXPECT_EQ(r.eax & 0xFF, 0u);
    EXPECT_EQ(r.ebx, 0xF3000u);
    EXPECT_EQ(r.ecx, 0x100u);
    // Base and offset are answered apart; the caller adds them, 0xF3000 + 0x30, to get the entry
    // at 0xF3030.
    EXPECT_EQ(r.edx, 0x30u);
    r = regs(0x55524324);   // "$CRU": a service of the ROM, but not of this directory
    f.fw.call(r, f.at(0xFD010), 2);
    EXPECT_EQ(r.eax & 0xFF, 0x80u);
}

TEST(Firmware, ServiceCodeCopiedElsewhereStillReachesTheService) {
    Fixture f;
    // The copy starts at the service's entry, so the stub is its first bytes. The call must
    // recognise the stub itself, as the copy's address lies outside the ROM.
    std::vector<std::uint8_t> copy(f.at(0xF3030), f.at(0xF3030) + 0x40);
    char buf[4] = {};
    const char *name = "QXHSTS";
    sim::RomRegs r = regs(0xD8A4);
    r.ecx = 1;
    r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name));
    r.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buf));
    // A call overwrites AX with its status, so each retry has to start again from the saved
    // registers.
    const sim::RomRegs saved = r;
    for (int i = 0; i < 2; ++i) {   // busy twice
        r = saved;
        f.fw.call(r, copy.data(), 2);
        EXPECT_EQ((r.eax >> 8) & 0xFF, 0x8Au);
        EXPECT_TRUE(r.eflags & sim::ROM_CARRY);
    }
    r = saved;
    f.fw.call(r, copy.data(), 2);
    EXPECT_EQ((r.eax >> 8) & 0xFF, 0u);
    EXPECT_FALSE(r.eflags & sim::ROM_CARRY);
    EXPECT_EQ(buf[0], '1');
    EXPECT_EQ(f.fw.busy(), 0);
    auto calls = f.fw.calls();
    // Calls refused as busy are recorded too: two busy and one answered.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].service, "$EVS");
}

TEST(Firmware, VariableStore) {
    Fixture f;
    // Without this the profile's busy count of 2 would make the first two calls fail.
    f.fw.set_busy(0);
    std::uint32_t v = 0;
    const char *name = "QXPHOB";
    sim::RomRegs r = regs(0xD8A4);
    r.ecx = 2;   // a read shorter than the variable
    r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name));
    r.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&v));
    f.fw.call(r, f.at(0xF3030), 2);
    // Only the low two bytes, 05 00, are copied. The upper half is still zero from before, so the
    // value reads as 5.
    EXPECT_EQ(v, 5u);
    v = 0x01020304;
    r = regs(0xD8A5);
    r.ecx = 4;
    const char *other = "QXNEW1";
    r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(other));
    r.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&v));
    f.fw.call(r, f.at(0xF3030), 2);
    std::vector<std::uint8_t> stored;
    ASSERT_TRUE(f.fw.variable("QXNEW1", &stored));
    // The value is stored as it lies in memory, lowest byte first.
    EXPECT_EQ(stored, (std::vector<std::uint8_t>{4, 3, 2, 1}));
    const char *missing = "QXNONE";
    r = regs(0xD8A4);
    r.ecx = 4;
    r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(missing));
    r.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&v));
    f.fw.call(r, f.at(0xF3030), 2);
    EXPECT_TRUE(r.eflags & sim::ROM_CARRY);
    EXPECT_NE((r.eax >> 8) & 0xFF, 0u);
}

TEST(Firmware, VariableReadsAnswerTheBytesCopiedInEcx) {
    Fixture f;
    f.fw.set_busy(0);
    // An empty variable exists all the same: reading it succeeds with a count of 0, while a
    // missing name sets carry.
    f.fw.set_variable("QXHCSM", {});
    const struct {
        const char *name;
        // The count answered is the smaller of the room given and the variable's size: QXPHOB has
        // 4 bytes, so 2 gives 2 and 256 gives 4.
        std::uint32_t ecx, want;
    } cases[] = {{"QXPHOB", 2, 2}, {"QXPHOB", 256, 4}, {"QXHCSM", 256, 0}};
    for (const auto &c : cases) {
        std::uint8_t buf[256] = {};
        sim::RomRegs r = regs(0xD8A4);
        r.ecx = c.ecx;
        r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(c.name));
        r.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buf));
        f.fw.call(r, f.at(0xF3030), 2);
        EXPECT_FALSE(r.eflags & sim::ROM_CARRY) << c.name;
        EXPECT_EQ(r.ecx, c.want) << c.name << " " << c.ecx;
    }
}

TEST(Firmware, SerialNumberBlock) {
    for (bool with : {true, false}) {
        sim::Machine m;
        sim::Firmware fw(m);
        nlohmann::json p = profile();
        if (with) p["firmware"]["serial_number"] = "VNL0602AB17";
        std::string err;
        ASSERT_TRUE(fw.load(p, &err)) << err;
        // One length byte and room for the 16 characters a serial number may have.
        std::uint8_t block[17];
        // The fill value shows which bytes the call wrote: a refused call must leave it in place.
        std::memset(block, 0xEE, sizeof block);
        sim::RomRegs r = regs(0xD8A0);
        r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
        fw.call(r, m.phys.plain(0xFF859, 8), 1);   // the INT 15h entry
        if (with) {
            EXPECT_FALSE(r.eflags & sim::ROM_CARRY);
            EXPECT_EQ(block[0], 11);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(block + 1), 11), "VNL0602AB17");
            // The byte after the 11 characters is zero and no longer the fill value, so the call
            // writes past the text.
            EXPECT_EQ(block[12], 0);
        } else {
            EXPECT_TRUE(r.eflags & sim::ROM_CARRY);
            // The code is checked in AL here, where the other calls are checked in AH.
            EXPECT_EQ(r.eax & 0xFF, 0x86u);
            EXPECT_EQ(block[0], 0xEE);
        }
    }
    sim::Machine m;
    sim::Firmware fw(m);
    nlohmann::json p = profile();
    // One character over the limit of 16 makes the whole load fail.
    p["firmware"]["serial_number"] = std::string(17, 'x');
    std::string err;
    EXPECT_FALSE(fw.load(p, &err));
}

TEST(Firmware, ErrorLogsBySelectorSizeReadAndTheirChanges) {
    sim::Machine m;
    sim::Firmware fw(m);
    nlohmann::json p = profile();
    // Two entries of 8 bytes with the position on entry 0; the second one is all zero.
    p["firmware"]["critical_log"] = {{"hex", "25000000020100000000000000000000"}, {"next", 0}};
    p["firmware"]["correctable_log"] = {{"hex", "0700000000000b00"}, {"next", 0}};
    std::string err;
    ASSERT_TRUE(fw.load(p, &err)) << err;
    const std::uint8_t *int15 = m.phys.plain(0xFF859, 8);
    // A CX of 0 asks only for the size, so the buffer may be null then.
    auto call = [&](std::uint32_t bl, std::uint32_t cx, void *buf) {
        sim::RomRegs r = regs(0xD8A2);
        r.ebx = bl;
        r.ecx = cx;
        r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buf));
        fw.call(r, int15, 1);
        return r;
    };
    // The size: CX bytes, DH the entry size.
    for (auto [bl, bytes] : {std::pair<std::uint32_t, std::uint32_t>{0, 16}, {1, 8}}) {
        sim::RomRegs r = call(bl, 0, nullptr);
        EXPECT_FALSE(r.eflags & sim::ROM_CARRY);
        EXPECT_EQ(r.ecx, bytes);
        EXPECT_EQ((r.edx >> 8) & 0xFF, 8u);
    }
    // Selectors 0 and 1 are the two logs, and 2 is refused as an unknown function would be.
    sim::RomRegs bad = call(2, 0, nullptr);
    EXPECT_TRUE(bad.eflags & sim::ROM_CARRY);
    EXPECT_EQ((bad.eax >> 8) & 0xFF, 0x86u);
    // An entry after the position moves it; the ring wraps.
    EXPECT_TRUE(fw.add_log_entry(0, {0x15, 0, 0, 0, 0, 0, 0, 0}));
    // The first addition went to entry 1. This one wraps round to entry 0 and overwrites what the
    // profile put there, leaving the position at 0.
    EXPECT_TRUE(fw.add_log_entry(0, {0x16, 0, 0, 0, 0, 0, 0, 0}));
    std::uint8_t buf[16] = {};
    sim::RomRegs r = call(0, 16, buf);
    EXPECT_EQ(r.edx & 0xFF, 0u);
    EXPECT_EQ(buf[0], 0x16);
    EXPECT_EQ(buf[8], 0x15);
    EXPECT_TRUE(fw.repair_log_entry(0, 1));
    // With two entries the valid positions are 0 and 1.
    EXPECT_FALSE(fw.repair_log_entry(0, 2));
    call(0, 16, buf);
    // Repair sets the top bit and keeps the rest: 0x15 | 0x80 = 0x95.
    EXPECT_EQ(buf[8], 0x95);
    // The correctable count cleared, the rest kept.
    EXPECT_TRUE(fw.repair_log_entry(1, 0));
    std::uint8_t c[8] = {};
    call(1, 8, c);
    // The count is in byte 0 of a correctable entry, and it was 7.
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[6], 0x0B);
    // No log in the profile: refused.
    sim::Machine m2;
    sim::Firmware none(m2);
    ASSERT_TRUE(none.load(profile(), &err)) << err;
    EXPECT_FALSE(none.add_log_entry(1, {}));
}

TEST(Firmware, EccAnswersQueuedForTheEccCall) {
    Fixture f;
    // The record is filled before each call so that bytes the firmware leaves alone can be told
    // from those it writes.
    auto ecc = [&](std::uint8_t *rec, std::uint32_t ebx) {
        std::memset(rec, 0xEE, 8);
        sim::RomRegs r = regs(0xD8A3);
        r.ebx = ebx;
        r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(rec));
        f.fw.call(r, f.m.phys.plain(0xFF859, 8), 1);
        EXPECT_FALSE(r.eflags & sim::ROM_CARRY);
        return r;
    };
    EXPECT_TRUE(f.fw.queue_ecc_answer({1, 0, 0, 0, 1, 2, 0, 0}));
    EXPECT_TRUE(f.fw.queue_ecc_answer({1, 0, 0, 0, 3, 4, 5, 1}));
    EXPECT_EQ(f.fw.ecc_answers_queued(), 2u);
    std::uint8_t rec[8];
    ecc(rec, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(rec, rec + 8), (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 2, 0, 0}));
    // EBX 0x2000 is BH 0x20 with BL 0. As no NMI source was set, the call succeeds without writing
    // or taking a queued answer.
    ecc(rec, 0x2000);   // the NMI source read leaves the ECC answers alone
    EXPECT_EQ(f.fw.ecc_answers_queued(), 1u);
    ecc(rec, 1);
    EXPECT_EQ(rec[4], 3);
    EXPECT_EQ(rec[7], 1);
    ecc(rec, 1);   // none queued: byte 0 is 0
    EXPECT_EQ(rec[0], 0);
    // Just the first byte is cleared; the rest of the caller's record stays as it was.
    EXPECT_EQ(rec[1], 0xEE);
    // Both earlier answers have been taken, so the queue starts empty and the count is its full
    // capacity. The limit of 100 ends the loop even if the queue never refuses.
    int queued = 0;
    while (queued < 100 && f.fw.queue_ecc_answer({1, 0, 0, 0, 1, 1, 0, 0})) ++queued;
    EXPECT_EQ(queued, 64);   // bounded
}

TEST(Firmware, CallToAnAddressWithoutRomCodeFails) {
    Fixture f;
    // These bytes carry no stub mark, so there is no service to run.
    std::uint8_t junk[8] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    sim::RomRegs r = regs(0xD8A4);
    f.fw.call(r, junk, 1);
    EXPECT_TRUE(r.eflags & sim::ROM_CARRY);
    EXPECT_EQ((r.eax >> 8) & 0xFF, 0x86u);
    // A call that reaches nothing is still written to the journal.
    EXPECT_EQ(f.m.journal.of_kind("rom").size(), 1u);
    // A callable service without a model of its own answers "not supported".
    r = regs(0x0200);
    // The profile gives "$CRU" no offset, so its entry is the base itself. No handler was set for
    // it here.
    f.fw.call(r, f.at(0xF5000), 2);
    EXPECT_TRUE(r.eflags & sim::ROM_CARRY);
}

TEST(Firmware, CpusFromTheProfile) {
    Fixture f;
    ASSERT_EQ(f.fw.cpu_count(), 1);
    std::uint32_t out[4];
    // CPUs are picked by index, not by APIC id: this one is index 0 though its id is 3.
    EXPECT_TRUE(f.fw.cpuid(0, 1, out));
    EXPECT_EQ(out[0], 0x10u);
    EXPECT_EQ(out[3], 1u);
    // A leaf the profile doesn't list fails, as does a CPU index past the end.
    EXPECT_FALSE(f.fw.cpuid(0, 4, out));
    EXPECT_FALSE(f.fw.cpuid(1, 1, out));
    EXPECT_EQ(f.fw.read_msr(0, 0x17A), 7u);
    // The hook is asked first. Answering false passes the access on to the stored values, which is
    // why 0x17A still works below.
    f.fw.set_msr_hook([](int, std::uint32_t msr, bool write, std::uint64_t *v) {
        if (msr != 0x401) return false;
        if (!write) *v = 0xBEEF;
        return true;
    });
    EXPECT_EQ(f.fw.read_msr(0, 0x401), 0xBEEFu);
    f.fw.write_msr(0, 0x401, 1);   // taken by the hook
    f.fw.write_msr(0, 0x17A, 9);
    EXPECT_EQ(f.fw.read_msr(0, 0x17A), 9u);
}

TEST(Firmware, ProfileErrors) {
    struct Case {
        const char *json;
        const char *error_part;
    } cases[] = {
        {R"({"rom": {"services": {"$TOOLONG": {"base": "0xF3000"}}}})", "four characters"},
        {R"({"rom": {"sit": {"address": "0xF9000", "bytes": "0g"}}})", "hex"},
        {R"({"rom": {"sit": {"address": "0xF9000", "bytes": "012"}}})", "odd"},
        {R"({"rom": {"sit": {"address": "0x200000"}}})", "outside ROM memory"},
        {R"({"rom": {"virtual_eisa_id": {"address": "0xFE000", "bytes": "59CC"}}})", "four bytes"},
    };
    // A fresh machine for each case keeps one failed load from affecting the next. The message
    // must contain the given part, so a failure for some other reason doesn't pass.
    for (const Case &c : cases) {
        sim::Machine m;
        sim::Firmware fw(m);
        std::string err;
        EXPECT_FALSE(fw.load(nlohmann::json::parse(c.json), &err)) << c.json;
        EXPECT_NE(err.find(c.error_part), std::string::npos) << c.json << ": " << err;
    }
    sim::Machine m;
    // The registers take 0xD0000 to 0xD0FFF, inside the default ROM region, so the ROM memory
    // can't be added there.
    ASSERT_TRUE(m.phys.add_registers(0xD0000, 0x1000, {}));
    sim::Firmware fw(m);
    std::string err;
    EXPECT_FALSE(fw.load(nlohmann::json::parse(R"({"rom": {}})"), &err));
}

TEST(Firmware, SmbiosEntryPointChecksums) {
    sim::Machine m;
    sim::Firmware fw(m);
    std::string err;
    ASSERT_TRUE(fw.load(nlohmann::json::parse(R"({"rom": {"smbios": {"address": "0xF7000", "table": "0xF7100",
        "structures": ["0004FF00000000", "7F040100"]}}})"), &err)) << err;
    std::uint8_t ep[31];
    ASSERT_TRUE(m.phys.read(0xF7000, ep, sizeof ep));
    std::uint8_t all = 0, dmi = 0;
    // Both sums wrap at 8 bits and must come to zero. The second covers bytes 16 to 30, which the
    // first covers as well, so the inner checksum has to be in place before the outer one is
    // worked out.
    for (int i = 0; i < 31; ++i) all = static_cast<std::uint8_t>(all + ep[i]);
    for (int i = 16; i < 31; ++i) dmi = static_cast<std::uint8_t>(dmi + ep[i]);
    EXPECT_EQ(all, 0);
    EXPECT_EQ(dmi, 0);
    EXPECT_EQ(std::memcmp(ep, "_SM_", 4), 0);
    EXPECT_EQ(std::memcmp(ep + 16, "_DMI_", 5), 0);
    // The structures are 7 and 4 bytes long and lie back to back, so the table has 11 bytes and
    // the second begins at byte 7.
    EXPECT_EQ(ep[22] | ep[23] << 8, 11);   // table length
    EXPECT_EQ(ep[28] | ep[29] << 8, 2);    // structures
    EXPECT_EQ(ep[24] | ep[25] << 8 | ep[26] << 16, 0xF7100);
    std::uint8_t t[11];
    ASSERT_TRUE(m.phys.read(0xF7100, t, sizeof t));
    EXPECT_EQ(t[7], 0x7F);
}

TEST(Firmware, Checksum8) {
    const std::uint8_t b[4] = {0x10, 0x20, 0x30, 0x00};
    // The sum is 0x60, and 0x60 + 0xA0 = 0x100, which is zero in 8 bits.
    EXPECT_EQ(sim::checksum8(b, 4), 0xA0);
    // Colons and spaces between bytes are skipped, and both letter cases are accepted.
    EXPECT_EQ(sim::hex_bytes("0a:FF 10"), (std::vector<std::uint8_t>{0x0A, 0xFF, 0x10}));
}

namespace {

// A bad profile makes load throw, where the firmware's own load answers false, so the tests below
// can expect an exception from this helper.
sim::BusConfig bus_config(const char *json) {
    sim::BusConfig b;
    b.load(nlohmann::json::parse(json));
    return b;
}

std::uint8_t ah(const sim::RomRegs &r) { return static_cast<std::uint8_t>(r.eax >> 8); }

}  // namespace

TEST(BusConfig, EisaSlotsFunctionsAndTheNameBoard) {
    auto b = bus_config(R"({"eisa": {"slots": [
        {"slot": 0, "id": "VNL0001", "flags": "0x10", "revision": 300, "checksum": "0x1234",
         "functions": [{"type": "CPU,80486", "revision": [1, 2], "irq": ["0a 00", "0b 00"]},
                       {"type": "OTH,CURREV", "free": "0102"}]},
        {"slot": 3, "status": "0xEE"}],
        "name_board": {"slot": 16, "names": {"2": "Board Two"}}}})");
    // ECX stays 0, which selects slot 0.
    sim::RomRegs r{};
    r.eax = 0xD880;
    ASSERT_TRUE(b.eisa(r));
    EXPECT_EQ(ah(r), 0);
    EXPECT_EQ(r.eax & 0xFF, 0x10u);
    EXPECT_EQ(r.ebx & 0xFFFF, 300u);
    EXPECT_EQ(r.ecx & 0xFFFF, 0x1234u);
    EXPECT_EQ((r.edx >> 8) & 0xFF, 2u);     // functions
    // The bits of all the slot's functions are combined: 0x01 + 0x04 + 0x40 = 0x45. The first
    // function alone has 0x05, checked in its block below.
    EXPECT_EQ(r.edx & 0xFF, 0x45u);         // type string, interrupts, free form
    EXPECT_EQ(r.esi & 0xFFFF, 0xCC59u);     // id bytes 0 and 1
    EXPECT_EQ(r.edi & 0xFFFF, 0x0100u);     // id bytes 2 and 3

    // This is the size of one function's configuration block.
    std::uint8_t block[320];
    r = {};
    r.eax = 0xD881;
    r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
    ASSERT_TRUE(b.eisa(r));
    EXPECT_EQ(ah(r), 0);
    EXPECT_EQ(block[0], 0x59);
    EXPECT_EQ(block[7], 1);
    // The revision pair [1, 2] is stored second number first, in bytes 6 and 7.
    EXPECT_EQ(block[6], 2);
    EXPECT_EQ(block[34], 0x05);
    EXPECT_STREQ(reinterpret_cast<char *>(block + 35), "CPU,80486");
    // Interrupts take two bytes each. 0x0A gets the top bit, giving 0x8A, because another follows;
    // 0x0B at byte 180 is the last and has none.
    EXPECT_EQ(block[178], 0x8A);   // "more" on all but the last entry
    EXPECT_EQ(block[180], 0x0B);
    r.eax = 0xD881;   // AH holds the status after a call
    // CH is the function and CL the slot, so this asks for function 1 of slot 0.
    r.ecx = 1 << 8;
    ASSERT_TRUE(b.eisa(r));
    // Free-form data is stored as a length byte followed by the data, here 2 and then 01 02.
    EXPECT_EQ(block[115], 2);
    EXPECT_EQ(block[116], 1);
    r.eax = 0xD881;
    // The slot has functions 0 and 1, so 2 is past the end.
    r.ecx = 2 << 8;
    ASSERT_TRUE(b.eisa(r));
    EXPECT_EQ(ah(r), 0x81);

    // Slot 1 isn't in the profile, slot 3 answers the status the profile gives it, and the last
    // two are no valid slot numbers.
    const struct {
        int slot;
        std::uint8_t status;
    } statuses[] = {{1, 0x83}, {3, 0xEE}, {17, 0x80}, {255, 0x80}};
    for (auto &s : statuses) {
        r = {};
        r.eax = 0xD880;
        r.ecx = static_cast<std::uint32_t>(s.slot);
        ASSERT_TRUE(b.eisa(r));
        EXPECT_EQ(ah(r), s.status) << s.slot;
        EXPECT_TRUE(r.eflags & sim::ROM_CARRY);
    }
    r = {};
    r.eax = 0xD880;
    r.ecx = 16;
    ASSERT_TRUE(b.eisa(r));
    EXPECT_EQ(ah(r), 0);
    EXPECT_EQ(r.esi & 0xFFFF, 0u);
    EXPECT_EQ(r.edi & 0xFFFF, 0x00FEu);
    r.eax = 0xD881;
    // On the name board the function number picks the name, so function 2 answers the name listed
    // under "2".
    r.ecx = 2 << 8 | 16;
    r.esi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
    ASSERT_TRUE(b.eisa(r));
    EXPECT_STREQ(reinterpret_cast<char *>(block + 35), "BRD->Board Two");

    r = {};
    r.eax = 0xD8A0;
    // False means the function number isn't an EISA one, so the caller can try something else; the
    // registers' status isn't the answer then.
    EXPECT_FALSE(b.eisa(r));
    EXPECT_THROW(bus_config(R"({"eisa": {"slots": [{"slot": 0, "id": "vnl0001"}]}})"), std::exception);
    // The data begins at byte 116 of the 320-byte block, which leaves room for 204 bytes. This is
    // 205, each written as two digits.
    const std::string long_free =
        R"({"eisa": {"slots": [{"slot": 0, "functions": [{"free": ")" + std::string(205 * 2, '0') + R"("}]}]}})";
    EXPECT_THROW(bus_config(long_free.c_str()), std::exception);
}

TEST(BusConfig, PciBiosReadsAndTheRoutingTable) {
    auto b = bus_config(R"({"pci": {"functions": [
        {"bus": 1, "device": 2, "function": 3, "vendor": "0x8086", "device_id": "0x1229", "class": "0x020000",
         "bars": ["0xe001"]}],
        "routing": [{"bus": 0, "device": 3, "slot": 1}, {"bus": 1, "device": 2, "slot": 4}]}})");
    sim::RomRegs r{};
    r.eax = 0xB101;
    ASSERT_TRUE(b.pci(r));
    EXPECT_EQ(ah(r), 0);
    // The bytes 50 43 49 20 in memory order spell "PCI ".
    EXPECT_EQ(r.edx, 0x20494350u);
    EXPECT_EQ(r.ecx & 0xFF, 1u);   // last bus

    // BH is the bus and BL the device and function: 0x0113 is bus 1 and 2 * 8 + 3 = 0x13. A
    // function that isn't there reads as all ones with a good status, and a dword read at offset 2
    // is refused because it isn't a multiple of four.
    const struct {
        std::uint32_t ax, bx, di, ecx;
        std::uint8_t status;
    } reads[] = {
        {0xB109, 0x0113, 0, 0x8086, 0},        {0xB109, 0x0113, 2, 0x1229, 0},
        {0xB10A, 0x0113, 0, 0x12298086, 0},    {0xB10A, 0x0113, 16, 0xE001, 0},
        {0xB10A, 0x0113, 8, 0x02000000, 0},    {0xB109, 0x0110, 0, 0xFFFF, 0},   // absent
        {0xB10A, 0x0113, 2, 0, 0x87},          {0xB109, 0x0113, 254, 0, 0x87},
    };
    for (auto &x : reads) {
        r = {};
        r.eax = x.ax;
        r.ebx = x.bx;
        r.edi = x.di;
        ASSERT_TRUE(b.pci(r));
        EXPECT_EQ(ah(r), x.status) << std::hex << x.ax << " " << x.di;
        // A word read answers in CX alone, so the upper half of ECX is left out of the comparison.
        if (!x.status) EXPECT_EQ(x.ax == 0xB109 ? r.ecx & 0xFFFF : r.ecx, x.ecx) << std::hex << x.ax << " " << x.di;
    }

    std::uint8_t table[64] = {};
    // The descriptor is a 16-bit buffer size followed by the buffer's 32-bit address. It offers 16
    // bytes, enough for one of the two routing entries.
    std::uint8_t desc[6] = {16, 0};
    const auto at = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table));
    std::memcpy(desc + 2, &at, 4);
    r = {};
    r.eax = 0xB10E;
    r.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(desc));
    ASSERT_TRUE(b.pci(r));
    EXPECT_EQ(ah(r), 0x89);   // too small: the size it needs
    // Two entries of 16 bytes need 32. The refused call writes that into the descriptor and leaves
    // the table alone, so the same descriptor works for the next call.
    EXPECT_EQ(desc[0], 32);
    EXPECT_EQ(table[0], 0);
    r.eax = 0xB10E;
    ASSERT_TRUE(b.pci(r));
    EXPECT_EQ(ah(r), 0);
    // The device number sits in the upper five bits: 3 << 3 = 24. The slot is at byte 14, and the
    // second entry repeats the layout from byte 16.
    EXPECT_EQ(table[1], 3 << 3);
    EXPECT_EQ(table[14], 1);
    EXPECT_EQ(table[16], 1);
    EXPECT_EQ(table[17], 2 << 3);
    EXPECT_EQ(table[30], 4);

    r = {};
    r.eax = 0xB181;
    EXPECT_FALSE(b.pci(r));
    // A device number has five bits, so 31 is the highest.
    EXPECT_THROW(bus_config(R"({"pci": {"functions": [{"device": 32}]}})"), std::exception);
}

TEST(BusConfig, CompressedIds) {
    // Each letter becomes five bits, with A as 1. V, N and L are 22, 14 and 12, or 10110 01110
    // 01100, which after a leading zero bit makes 0x59 0xCC. The four digits are packed as hex
    // into the last two bytes.
    EXPECT_EQ(sim::eisa_compressed_id("VNL0001"), (std::array<std::uint8_t, 4>{0x59, 0xCC, 0x00, 0x01}));
    EXPECT_EQ(sim::eisa_compressed_id("ADP3210"), (std::array<std::uint8_t, 4>{0x04, 0x90, 0x32, 0x10}));
    // Three letters need four digits after them; this has three.
    EXPECT_THROW(sim::eisa_compressed_id("VNL001"), std::exception);
}
