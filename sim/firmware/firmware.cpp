// The simulated firmware: ROM image builder, ROM services, variables, CPUs.
#include "sim/firmware/firmware.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/ddi/ddi_kernel.h"
#include "sim/machine.h"
#include "sim/tables/shaft_builder.h"

namespace sim {

namespace {

// Builds a ROM image in simulated physical memory from a JSON profile, then answers the calls made
// into it and the processors' CPUID and MSR requests. Entry points in the image are eight-byte
// stubs holding a mark, a kind and an index, from which a call finds its directory or service. An
// installed handler takes precedence over the built-in answers. Tables are expanded before the
// image is built, and directory checksums come after all other image writes because they cover
// those bytes. One mutex guards the variables, logs, handlers and call records, and is released
// while handlers and the MSR hook run.
Firmware *g_firmware = nullptr;

// 0F 0B is the x86 UD2 instruction, so a stub that was really executed would raise an
// invalid-opcode fault instead of running on into the data.
constexpr std::uint8_t kStubMark[6] = {0x0F, 0x0B, 'V', 'S', 'V', 'C'};
constexpr std::uint32_t kRomBase = 0xC0000, kRomLength = 0x40000;

// An absent key gives dflt, and a wider value keeps only its low 32 bits.
std::uint32_t num32(const nlohmann::json &j, const char *key, std::uint32_t dflt) {
    return j.contains(key) ? static_cast<std::uint32_t>(profile_number(j[key], key)) : dflt;
}

const char *const kServiceNames[] = {"$SHF", "$SHP", "$EVT", "$CRU", "$EVS", "$CLM", "$PCI"};

// "$SHF" and "$SHP" map to none because their areas hold tables, not code; build writes no stub
// for them.
Service callable(const std::string &name) {
    if (name == "$EVT") return Service::evt;
    if (name == "$CRU") return Service::cru;
    if (name == "$EVS") return Service::evs;
    if (name == "$CLM") return Service::clm;
    if (name == "$PCI") return Service::pci;
    return Service::none;
}

// The first character ends up in the low byte, as a 32-bit load of the text would give it: "$PCI"
// becomes 0x49435024. The name must have at least four characters.
std::uint32_t id_of(const std::string &name) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(name[static_cast<std::size_t>(i)]);
    return v;
}

// The kind lands in byte 6 and the index in byte 7, where run reads them back.
std::vector<std::uint8_t> stub(std::uint8_t kind, std::uint8_t index) {
    std::vector<std::uint8_t> s(kStubMark, kStubMark + 6);
    s.push_back(kind);
    s.push_back(index);
    return s;
}

// Writes the low byte first and does not grow the buffer, which must already reach at + 2.
void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A table "$SHF" or "$SHP": the four characters, two bytes, the 16-bit
// offset of the end mark, the body, then "$ENDSHF" / "$ENDSHP".
std::vector<std::uint8_t> table_bytes(const nlohmann::json &j, const std::string &sig, const std::string &end) {
    // Given bytes replace the whole table, signature and end mark included, so a profile can
    // supply a malformed one.
    if (j.contains("bytes")) return hex_bytes(j["bytes"].get<std::string>());
    std::vector<std::uint8_t> body = j.contains("body") ? hex_bytes(j["body"].get<std::string>()) : std::vector<std::uint8_t>{};
    // Eight bytes of header, the body and seven of end mark: a 16-byte body makes 31 bytes, with
    // the end mark at offset 24.
    std::vector<std::uint8_t> t(8 + body.size() + 7, 0);
    std::memcpy(t.data(), sig.data(), 4);
    put16(t, 6, static_cast<std::uint16_t>(8 + body.size()));
    if (!body.empty()) std::memcpy(t.data() + 8, body.data(), body.size());
    std::memcpy(t.data() + 8 + body.size(), end.data(), 7);
    return t;
}

}  // namespace

const char *service_name(Service s) {
    switch (s) {
    case Service::evt: return "$EVT";
    case Service::cru: return "$CRU";
    case Service::evs: return "$EVS";
    case Service::clm: return "$CLM";
    case Service::pci: return "$PCI";
    case Service::int15: return "INT15";
    default: return "?";
    }
}

// Returns the byte that brings the 8-bit sum to zero: a sum of 0xF0 gives 0x10, and a sum of 0
// gives 0. A checksum field inside the range must be zero while it is counted.
std::uint8_t checksum8(const std::uint8_t *bytes, std::size_t n) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return static_cast<std::uint8_t>(0x100 - sum);
}

std::vector<std::uint8_t> hex_bytes(const std::string &hex) {
    std::vector<std::uint8_t> out;
    // -1 means that no high digit is waiting. Separators leave it alone, so "5 9" still reads as
    // 0x59.
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == ':' || c == '-') continue;
        else throw std::runtime_error(std::string("bad hex digit in ") + hex);
        if (hi < 0) hi = v;
        else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::runtime_error("odd number of hex digits in " + hex);
    return out;
}

namespace {

// The kernel's processor and firmware services, on the installed firmware
// (registered only while there is one).
void rom_call(ddi_rom_regs *regs, const void *entry, int kind) {
    if (Firmware *fw = installed_firmware()) fw->call(*regs, entry, kind);
}

std::uint64_t read_msr(int cpu, std::uint32_t msr) {
    Firmware *fw = installed_firmware();
    return fw ? fw->read_msr(cpu, msr) : 0;
}

void write_msr(int cpu, std::uint32_t msr, std::uint64_t value) {
    if (Firmware *fw = installed_firmware()) fw->write_msr(cpu, msr, value);
}

void cpuid(int cpu, std::uint32_t leaf, std::uint32_t out[4]) {
    if (Firmware *fw = installed_firmware()) fw->cpuid(cpu, leaf, out);
}

const ddi::CpuServices kCpuServices = {rom_call, read_msr, write_msr, cpuid};

}  // namespace

void install_firmware(Firmware *fw) {
    // The pointer is set before the services are registered, so the callbacks find it from the
    // start; null withdraws the services, and the callbacks test for null themselves.
    g_firmware = fw;
    ddi::register_cpu_services(fw ? &kCpuServices : nullptr);
}
Firmware *installed_firmware() { return g_firmware; }

Firmware::Firmware(Machine &m) : m_(m) {}

// An exception from the parse becomes false with its text in error. Nothing is rolled back, so
// what was set before the failure stays.
bool Firmware::load(const nlohmann::json &profile, std::string *error) {
    try {
        // Structured table descriptions become the bytes the ROM image holds.
        nlohmann::json p = profile;
        // Expansion changes the copy, not the caller's profile, and everything below must read p
        // to see the expanded tables.
        if (!tables::expand_tables(p, error)) return false;
        if (p.contains("rom") && !build(p["rom"], error)) return false;
        if (p.contains("firmware")) {
            const auto &f = p["firmware"];
            if (f.contains("variables"))
                for (auto it = f["variables"].begin(); it != f["variables"].end(); ++it) {
                    std::vector<std::uint8_t> v;
                    // A string is stored as its characters without a terminating zero; other
                    // values must be objects with a "hex" key.
                    if (it.value().is_string()) {
                        std::string s = it.value().get<std::string>();
                        v.assign(s.begin(), s.end());
                    } else {
                        v = hex_bytes(it.value().at("hex").get<std::string>());
                    }
                    set_variable(it.key(), std::move(v));
                }
            busy_ = static_cast<int>(num32(f, "busy_count", 0));
            if (f.contains("critical_log")) {
                const auto &c = f["critical_log"];
                crit_log_ = hex_bytes(c.value("hex", std::string()));
                crit_next_ = static_cast<std::uint8_t>(num32(c, "next", 0));
                // The flag tells an empty log from an absent one: an empty log answers size 0, an
                // absent one refuses with 0x86.
                crit_set_ = true;
            }
            if (f.contains("correctable_log")) {
                const auto &c = f["correctable_log"];
                corr_log_ = hex_bytes(c.value("hex", std::string()));
                corr_next_ = static_cast<std::uint8_t>(num32(c, "next", 0));
                corr_set_ = true;
            }
            if (f.contains("serial_number")) {
                serial_ = f["serial_number"].get<std::string>();
                // The serial number call fills a fixed block of 17 bytes, one for the length and
                // 16 for characters, so a longer number would overrun it.
                if (serial_.size() > 16) throw std::runtime_error("a serial number has at most 16 characters");
                serial_set_ = true;
            }
        }
        bus_.load(p);
        if (p.contains("cpus"))
            for (auto &c : p["cpus"]) {
                // The position in this array becomes the processor number that cpuid, read_msr and
                // write_msr take.
                Cpu cpu;
                cpu.apic_id = num32(c, "apic_id", 0);
                if (c.contains("cpuid"))
                    for (auto it = c["cpuid"].begin(); it != c["cpuid"].end(); ++it) {
                        std::array<std::uint32_t, 4> v{};
                        // Missing values stay zero and those after the fourth are ignored.
                        for (std::size_t i = 0; i < 4 && i < it.value().size(); ++i)
                            v[i] = static_cast<std::uint32_t>(profile_number(it.value()[i], "cpuid"));
                        // Base 0 reads "0x1B" and "27" as the same key, and a leading zero as
                        // octal.
                        cpu.cpuid[static_cast<std::uint32_t>(std::stoul(it.key(), nullptr, 0))] = v;
                    }
                if (c.contains("msr"))
                    for (auto it = c["msr"].begin(); it != c["msr"].end(); ++it)
                        cpu.msr[static_cast<std::uint32_t>(std::stoul(it.key(), nullptr, 0))] =
                            profile_number(it.value(), "msr");
                cpus_.push_back(std::move(cpu));
            }
        return true;
    } catch (const std::exception &e) {
        if (error) *error = e.what();
        return false;
    }
}

bool Firmware::build(const nlohmann::json &rom, std::string *error) {
    // The default region runs from 0xC0000 up to 0x100000, the end of the first megabyte.
    std::uint32_t base = kRomBase, length = kRomLength;
    if (rom.contains("region")) {
        base = num32(rom["region"], "base", base);
        length = num32(rom["region"], "length", length);
    }
    // ROM memory the profile's own memory regions do not already give,
    // in as few regions as possible (a mapping stays within one region).
    if (!m_.phys.plain(base, length)) {
        constexpr std::uint32_t kChunk = 0x10000;
        // A run_len of 0 means that no gap is open. If only the first 64 KB of the default region
        // exists, the other three chunks join into one region at 0xD0000 of length 0x30000.
        std::uint32_t run = 0, run_len = 0;
        for (std::uint32_t at = base; at < base + length; at += kChunk) {
            const bool have = m_.phys.plain(at, kChunk) != nullptr;
            if (!have) {
                if (!run_len) run = at;
                run_len += kChunk;
            }
            // A gap is closed by the first chunk that already has memory, or by the end of the
            // region; without the second test a gap reaching the end would never be added.
            if ((have || at + kChunk >= base + length) && run_len) {
                if (!m_.phys.add_memory(run, run_len, 0, "rom")) {
                    if (error) *error = "the ROM region overlaps other memory";
                    return false;
                }
                run_len = 0;
            }
        }
    }
    // Throwing spares each caller a test, and load turns the exception into its error text.
    auto write = [&](std::uint32_t pa, const std::vector<std::uint8_t> &bytes, const char *what) {
        if (!m_.phys.write(pa, bytes.data(), static_cast<std::uint32_t>(bytes.size())))
            throw std::runtime_error(std::string(what) + " lies outside ROM memory");
    };

    if (rom.value("maker_mark", true)) write(0xFFFEA, {'V', 'A', 'R', 'N', 'E', 'L'}, "the maker mark");
    // This is F000:F859, the INT 15h entry point of PC-compatible BIOSes, which is reached by its
    // fixed address and not through a directory.
    if (rom.value("int15", true)) write(0xFF859, stub(STUB_SERVICE, static_cast<std::uint8_t>(Service::int15)), "INT 15h");

    if (rom.contains("services"))
        for (auto it = rom["services"].begin(); it != rom["services"].end(); ++it) {
            ServiceArea a;
            a.base = num32(it.value(), "base", 0);
            a.length = num32(it.value(), "length", 0);
            a.offset = num32(it.value(), "offset", 0);
            if (it.key().size() != 4) throw std::runtime_error("service names have four characters: " + it.key());
            services_[it.key()] = a;
            Service s = callable(it.key());
            // The stub goes to base plus offset, the same sum a caller forms from the EBX and EDX
            // that the directory answers.
            if (s != Service::none) write(a.base + a.offset, stub(STUB_SERVICE, static_cast<std::uint8_t>(s)), it.key().c_str());
        }

    struct Sum {
        std::uint32_t address;
        int fix;
    };
    // Directories are noted here and summed at the end, since a later table may be written into
    // the range a checksum covers.
    std::vector<Sum> checksums;
    int index = 0;
    if (rom.contains("directories"))
        for (auto &d : rom["directories"]) {
            Directory dir;
            dir.address = num32(d, "address", 0);
            // Without an address of its own the entry stub follows directly behind the 16-byte
            // header.
            dir.entry = num32(d, "entry", dir.address + 16);
            if (d.contains("services"))
                for (auto &s : d["services"]) dir.services.push_back(s.get<std::string>());
            std::vector<std::uint8_t> h(16, 0);
            std::memcpy(h.data(), "_32_", 4);
            put32(h, 4, dir.entry);
            h[8] = static_cast<std::uint8_t>(num32(d, "revision", 0));
            // The length counts units of 16 bytes, so the default of 1 covers the header alone.
            h[9] = static_cast<std::uint8_t>(num32(d, "length", 1));
            write(dir.address, h, "a directory");
            // The checksum byte is set once the whole image is written (see below).
            int fix = 0;   // 0 good, 1 bad, 2 given
            // The word "bad" asks for a wrong sum and a number is stored as given; with no key, or
            // any other string, the right sum is computed.
            if (d.contains("checksum")) {
                if (d["checksum"].is_string() && d["checksum"].get<std::string>() == "bad") fix = 1;
                else if (!d["checksum"].is_string()) {
                    fix = 2;
                    write(dir.address + 10, {static_cast<std::uint8_t>(profile_number(d["checksum"], "checksum"))},
                          "a checksum");
                }
            }
            checksums.push_back({dir.address, fix});
            // The index must equal the directory's position in dirs_, because the call looks it up
            // there; the push and the increment below keep the two in step.
            write(dir.entry, stub(STUB_DIRECTORY, static_cast<std::uint8_t>(index)), "a directory entry");
            dirs_.push_back(std::move(dir));
            ++index;
        }

    // An explicit address wins over the service's area. The services must be read before this
    // runs, and the count test keeps the lookup from creating an empty area.
    auto table_at = [&](const char *key, const char *svc, const std::string &sig, const std::string &end) {
        if (!rom.contains(key)) return;
        const auto &j = rom[key];
        std::uint32_t at;
        if (j.contains("address")) at = num32(j, "address", 0);
        else if (services_.count(svc)) at = services_[svc].base + services_[svc].offset;
        else throw std::runtime_error(std::string(key) + " has no address and no service");
        write(at, table_bytes(j, sig, end), key);
    };
    table_at("shaft", "$SHF", "$SHF", "$ENDSHF");
    table_at("shaft_patch", "$SHP", "$SHP", "$ENDSHP");

    if (rom.contains("ext_table")) {
        const auto &e = rom["ext_table"];
        const auto &entries = e.contains("entries") ? e["entries"] : nlohmann::json::array();
        // Five bytes of header and ten for each entry: signature 4, address 4, length 2. Two
        // entries make 25 bytes, the second starting at offset 15.
        std::vector<std::uint8_t> t(5 + 10 * entries.size(), 0);
        std::memcpy(t.data(), "32OS", 4);
        t[4] = static_cast<std::uint8_t>(entries.size());
        std::size_t at = 5;
        for (auto &en : entries) {
            std::string sig = en.at("signature").get<std::string>();
            if (sig.size() != 4) throw std::runtime_error("extension table signatures have four characters");
            std::memcpy(t.data() + at, sig.data(), 4);
            put32(t, at + 4, num32(en, "address", 0));
            put16(t, at + 8, static_cast<std::uint16_t>(num32(en, "length", 0)));
            at += 10;
        }
        write(num32(e, "address", 0), t, "the extension table");
    }

    if (rom.contains("sit")) {
        const auto &s = rom["sit"];
        std::uint32_t at = num32(s, "address", 0);
        std::vector<std::uint8_t> t{'!', 'S', 'I', 'T'};
        if (s.contains("bytes")) {
            auto b = hex_bytes(s["bytes"].get<std::string>());
            t.insert(t.end(), b.begin(), b.end());
        }
        write(at, t, "the system information table");
        if (rom.value("sit_pointer", false)) {
            // The pointer is a 16-bit offset into the F000 segment: a table at 0xF7000 is stored
            // as 0x7000.
            if (at < 0xF0000 || at > 0xFFFFF) throw std::runtime_error("the SIT pointer reaches only the F000 segment");
            std::vector<std::uint8_t> w(2);
            put16(w, 0, static_cast<std::uint16_t>(at - 0xF0000));
            write(0xF8026, w, "the SIT pointer");
        }
    }

    if (rom.contains("smbios")) {
        const auto &s = rom["smbios"];
        std::uint32_t at = num32(s, "address", 0xF7000);
        // The entry point takes 31 bytes, so the default table address is the next 16-byte
        // boundary behind it.
        std::uint32_t table = num32(s, "table", at + 0x20);
        std::vector<std::uint8_t> structs;
        std::uint16_t count = 0, largest = 0;
        if (s.contains("structures"))
            for (auto &st : s["structures"]) {
                auto b = hex_bytes(st.get<std::string>());
                largest = std::max<std::uint16_t>(largest, static_cast<std::uint16_t>(b.size()));
                structs.insert(structs.end(), b.begin(), b.end());
                ++count;
            }
        std::vector<std::uint8_t> ep(31, 0);
        std::memcpy(ep.data(), "_SM_", 4);
        // 0x1F is 31, the entry point's own length, which the checksum over the whole of it relies
        // on.
        ep[5] = 0x1F;
        ep[6] = 2;
        ep[7] = 3;
        if (s.contains("version")) {
            ep[6] = static_cast<std::uint8_t>(profile_number(s["version"][0], "version"));
            ep[7] = static_cast<std::uint8_t>(profile_number(s["version"][1], "version"));
        }
        put16(ep, 8, largest);
        std::memcpy(ep.data() + 16, "_DMI_", 5);
        put16(ep, 22, static_cast<std::uint16_t>(structs.size()));
        put32(ep, 24, table);
        put16(ep, 28, count);
        // The version is packed as two decimal digits, so 2.3 becomes 0x23.
        ep[30] = static_cast<std::uint8_t>(ep[6] << 4 | ep[7]);
        // The inner checksum must come first: it lies at offset 21, within the 31 bytes that the
        // outer one covers.
        ep[21] = checksum8(ep.data() + 16, 15);
        ep[4] = checksum8(ep.data(), 31);
        write(at, ep, "the SMBIOS entry point");
        if (!structs.empty()) write(table, structs, "the SMBIOS table");
    }

    if (rom.contains("virtual_eisa_id")) {
        const auto &v = rom["virtual_eisa_id"];
        std::vector<std::uint8_t> b{'$'};
        auto id = hex_bytes(v.at("bytes").get<std::string>());
        if (id.size() != 4) throw std::runtime_error("a virtual EISA id has four bytes");
        b.insert(b.end(), id.begin(), id.end());
        write(num32(v, "address", 0), b, "the virtual EISA id");
    }

    // The checksum covers ucLength x 16 bytes counted in 8 bits, as the
    // driver counts them; a length above 1 takes in the bytes after the header.
    for (const Sum &c : checksums) {
        // A checksum given by the profile was already written with its directory and must not be
        // replaced.
        if (c.fix == 2) continue;
        std::uint8_t len = 0;
        m_.phys.read(c.address + 9, &len, 1);
        // A length of 2 covers 32 bytes. A length of 16 gives 256, which wraps to 0, and the next
        // line then falls back to the header's 16 bytes so that byte 10 is still in the buffer.
        std::uint32_t covered = static_cast<std::uint8_t>(len * 16);
        if (covered == 0) covered = 16;
        std::vector<std::uint8_t> b(covered);
        if (!m_.phys.read(c.address, b.data(), covered)) throw std::runtime_error("a directory runs out of ROM memory");
        // Whatever the memory held in the checksum byte must not count towards the sum.
        b[10] = 0;
        std::uint8_t sum = checksum8(b.data(), covered);
        // Flipping bits with a nonzero mask always changes the value, so the sum is certain to be
        // wrong.
        if (c.fix == 1) sum ^= 0x5A;
        write(c.address + 10, {sum}, "a checksum");
    }

    // The SMI command port: a write with bit 7 raises the SMI, which the
    // firmware completes at once, so bit 7 always reads back clear.
    m_.ports.add(0xCD4, 1,
                 {[](std::uint16_t, int) -> std::uint32_t { return 0; },
                  [this](std::uint16_t, int, std::uint32_t v) {
                      if (v & 0x80) record("SMI", 3, v);
                  }},
                 "SMI command");

    if (rom.contains("eisa_port_id"))
        m_.ports.add_constant(0xC80, 4,
                              static_cast<std::uint32_t>(profile_number(rom["eisa_port_id"], "eisa_port_id")),
                              "EISA id");
    return true;
}

void Firmware::record(const std::string &what, int kind, std::uint32_t eax) {
    static constexpr std::size_t kKept = 100000;   // a long simkernel run keeps the latest calls
    std::lock_guard lk(mu_);
    // Dropping the older half at once keeps the cost down: the erase happens once in 50000 calls,
    // not on each call after the limit.
    if (calls_.size() >= kKept) calls_.erase(calls_.begin(), calls_.begin() + kKept / 2);
    calls_.push_back({what, kind, eax});
}

std::vector<RomCall> Firmware::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

void Firmware::clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
}

// An empty function gives the service back to the built-in answers, because run tests its copy
// before calling it.
void Firmware::set_handler(Service s, Handler fn) {
    std::lock_guard lk(mu_);
    handlers_[s] = std::move(fn);
}

void Firmware::call(RomRegs &r, const void *entry, int kind) {
    // AX is kept from before the call, since run overwrites it with the answer.
    const std::uint32_t ax = r.eax & 0xFFFF;
    const std::string what = run(r, entry, kind);
    // Only the journal text is skipped here; run has already recorded the call.
    if (!m_.journal.wanted("rom")) return;
    char text[96];
    std::snprintf(text, sizeof text, "%s ax 0x%04x result ax 0x%04x carry %u", what.c_str(), ax, r.eax & 0xFFFF,
                  r.eflags & ROM_CARRY);
    m_.journal.add("rom", "", text);
}

std::string Firmware::run(RomRegs &r, const void *entry, int kind) {
    const auto *code = static_cast<const std::uint8_t *>(entry);
    // A null entry is treated like foreign code. Otherwise the address must have eight readable
    // bytes, the mark and the two that follow it.
    if (!code || std::memcmp(code, kStubMark, sizeof kStubMark) != 0) {
        // Not ROM code of ours: a real processor would fault here.
        m_.journal.add("rom", "warning", "call to an address that holds no ROM service");
        record("?", kind, r.eax);
        r.eflags |= ROM_CARRY;
        // AH takes 0x86 and AL is kept, the same refusal an unsupported function gets at the end.
        r.eax = (r.eax & 0xFFFF00FF) | 0x8600;
        return "?";
    }
    r.es = r.ds;
    const std::uint8_t type = code[6], index = code[7];
    if (type == STUB_DIRECTORY) {
        const std::string name = "dir" + std::to_string(index);
        record(name, kind, r.eax);
        directory(index, r);
        return name;
    }
    auto s = static_cast<Service>(index);
    record(service_name(s), kind, r.eax);
    // The handler is copied under the lock and called after its release, so it may itself use
    // methods that take mu_ or install another handler.
    Handler h;
    {
        std::lock_guard lk(mu_);
        auto it = handlers_.find(s);
        if (it != handlers_.end()) h = it->second;
    }
    if (h) {
        h(r);
        return service_name(s);
    }
    switch (s) {
    // These three entries share one dispatcher, which goes by the function number in AX and not by
    // the entry used.
    case Service::evs:
    case Service::clm:
    case Service::int15:
        environment(r);
        return service_name(s);
    case Service::pci:
        if (bus_.pci(r)) return service_name(s);
        // This presence check is answered here when bus_ declines it. AH 0 reports success and AL
        // keeps its value.
        if ((r.eax & 0xFFFF) == 0xB181) {
            r.eax &= 0xFFFF00FF;
            r.edx = 0x20494350;   // "PCI "
            r.eflags &= ~ROM_CARRY;
            return service_name(s);
        }
        break;
    default:
        break;
    }
    // function not supported
    r.eax = (r.eax & 0xFFFF00FF) | 0x8600;
    r.eflags |= ROM_CARRY;
    return service_name(s);
}

void Firmware::directory(int index, RomRegs &r) {
    const std::uint32_t id = r.eax;
    // Carry is clear whether or not the service is found; the result is in AL alone.
    r.eflags &= ~ROM_CARRY;
    if (index < static_cast<int>(dirs_.size())) {
        const Directory &d = dirs_[static_cast<std::size_t>(index)];
        for (const char *name : kServiceNames) {
            if (id_of(name) != id) continue;
            // A directory without a list offers all services. One that is left out of a list, or
            // has no area in the profile, is reported as not present.
            bool listed = d.services.empty();
            for (auto &s : d.services) listed = listed || s == name;
            auto it = services_.find(name);
            if (!listed || it == services_.end()) break;
            r.eax = r.eax & 0xFFFFFF00;   // AL 0: present
            r.ebx = it->second.base;
            r.ecx = it->second.length;
            r.edx = it->second.offset;
            return;
        }
    }
    r.eax = (r.eax & 0xFFFFFF00) | 0x80;   // AL 0x80: not present
}

void Firmware::environment(RomRegs &r) {
    const std::uint16_t fn = static_cast<std::uint16_t>(r.eax);
    // Sets AH and keeps carry in step with it, so a caller may test either; AL and the upper half
    // of EAX are preserved.
    auto answer = [&](std::uint8_t ah) {
        r.eax = (r.eax & 0xFFFF00FF) | (std::uint32_t(ah) << 8);
        if (ah) r.eflags |= ROM_CARRY;
        else r.eflags &= ~ROM_CARRY;
    };
    if (fn == 0xD8A4 || fn == 0xD8A5) {
        {
            std::lock_guard lk(mu_);
            // Each count refuses one variable call with 0x8A: after a count of 2, two calls fail
            // and the third goes through. Other functions do not use it up.
            if (busy_ > 0) {
                --busy_;
                r.eax = (r.eax & 0xFFFF00FF) | 0x8A00;
                r.eflags |= ROM_CARRY;
                return;
            }
        }
        const char *name = reinterpret_cast<const char *>(static_cast<std::uintptr_t>(r.esi));
        auto *buf = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.edi));
        if (!name || !buf) return answer(0x87);
        // The whole name: "SPINUPTIME" is not "SPINUP".
        std::string key(name, strnlen(name, 64));
        std::lock_guard lk(mu_);
        if (fn == 0xD8A5) {
            // Storing with ECX 0 leaves an empty variable, which still exists and reads back with
            // success and length 0.
            vars_[key].assign(buf, buf + r.ecx);
            return answer(0);
        }
        auto it = vars_.find(key);
        if (it == vars_.end()) return answer(0x88);
        // The shorter length wins: of a 10-byte variable, a caller with room for 4 gets 4 and one
        // with room for 20 gets 10.
        std::size_t n = std::min<std::size_t>(r.ecx, it->second.size());
        if (n) std::memcpy(buf, it->second.data(), n);
        // ECX answers the bytes copied: callers tell an empty variable by it.
        r.ecx = static_cast<std::uint32_t>(n);
        return answer(0);
    }
    if (fn == 0xD8A2) {   // error logs, BL 0 critical, 1 correctable: ECX 0 asks the size (DH the entry size); else ECX bytes into ESI, DL the position
        auto *buf = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.esi));
        std::lock_guard lk(mu_);
        const bool corr = (r.ebx & 0xFF) == 1;
        // A selector above 1 and a log the profile does not describe get the same refusal.
        if ((r.ebx & 0xFF) > 1 || !(corr ? corr_set_ : crit_set_)) return answer(0x86);
        const std::vector<std::uint8_t> &log = corr ? corr_log_ : crit_log_;
        if (r.ecx == 0) {
            r.ecx = static_cast<std::uint32_t>(log.size());
            // DH is 8, the entry size that add_log_entry and repair_log_entry also work with, so a
            // caller finds the number of entries by dividing ECX by it.
            r.edx = (r.edx & 0xFFFF00FFu) | (8u << 8);
            return answer(0);
        }
        if (!buf) return answer(0x87);
        const std::size_t n = std::min<std::size_t>(r.ecx, log.size());
        if (n) std::memcpy(buf, log.data(), n);
        r.ecx = static_cast<std::uint32_t>(n);
        r.edx = (r.edx & 0xFFFFFF00u) | (corr ? corr_next_ : crit_next_);
        return answer(0);
    }
    if (fn == 0xD8A0) {   // serial number: ESI gets a length byte and up to 16 characters
        auto *block = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.esi));
        std::lock_guard lk(mu_);
        if (!serial_set_ || !block) {
            r.eax = (r.eax & 0xFFFFFF00) | 0x86;
            r.eflags |= ROM_CARRY;
            return;
        }
        // Clearing all 17 bytes pads a short number with zeros: "ABC" gives the length 3, the
        // three characters and 13 zeros.
        std::memset(block, 0, 17);
        block[0] = static_cast<std::uint8_t>(serial_.size());
        std::memcpy(block + 1, serial_.data(), serial_.size());
        return answer(0);
    }
    if (bus_.eisa(r)) return;
    if (fn == 0xD8A3) {   // ECC and NMI control: accepted; BH bit 0x20 reads the NMI source
        auto *rec = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.esi));
        std::lock_guard lk(mu_);
        if ((r.ebx & 0xFF) == 1) {   // the next ECC answer
            if (!rec) return answer(0);   // nowhere to write: accepted, nothing taken
            if (ecc_answers_.empty()) {
                // With nothing queued only the first byte is cleared; the other seven keep what
                // the caller had there.
                rec[0] = 0;
            } else {
                // An answer leaves the queue as it is delivered, so each is given once, in the
                // order queued.
                std::memcpy(rec, ecc_answers_.front().data(), 8);
                ecc_answers_.pop_front();
            }
            return answer(0);
        }
        // While no source has been set, a request for it is accepted and the buffer stays
        // untouched.
        if ((r.ebx & 0x2000) && nmi_source_set_) {
            if (nmi_source_.size() != 8 || !rec) return answer(0x86);
            std::memcpy(rec, nmi_source_.data(), 8);
        }
        return answer(0);
    }
    answer(0x86);
}

bool Firmware::add_log_entry(int log, const std::array<std::uint8_t, 8> &entry) {
    std::lock_guard lk(mu_);
    if (log != 0 && log != 1) return false;
    std::vector<std::uint8_t> &bytes = log ? corr_log_ : crit_log_;
    std::uint8_t &position = log ? corr_next_ : crit_next_;
    const std::size_t count = bytes.size() / 8;
    if (!(log ? corr_set_ : crit_set_) || count == 0) return false;
    // The position names the newest entry, so writing goes to the one after it and wraps: with 10
    // entries and position 9, slot 0 is overwritten.
    const std::size_t at = (position + 1u) % count;
    std::memcpy(bytes.data() + at * 8, entry.data(), 8);
    position = static_cast<std::uint8_t>(at);
    return true;
}

bool Firmware::repair_log_entry(int log, unsigned pos) {
    std::lock_guard lk(mu_);
    if (log != 0 && log != 1) return false;
    std::vector<std::uint8_t> &bytes = log ? corr_log_ : crit_log_;
    if (!(log ? corr_set_ : crit_set_) || pos >= bytes.size() / 8) return false;
    // In the critical log bit 7 of the first byte marks the entry repaired and its other bits
    // stay; in the correctable log the whole first byte is cleared.
    if (log == 0) bytes[pos * 8] |= 0x80;
    else bytes[pos * 8] = 0;
    return true;
}

std::vector<std::uint8_t> Firmware::log_bytes(int log, unsigned *position) const {
    std::lock_guard lk(mu_);
    // Position and bytes are taken under one lock, so they belong together even if an entry is
    // added meanwhile.
    if (position) *position = log ? corr_next_ : crit_next_;
    return log ? corr_log_ : crit_log_;
}

void Firmware::set_variable(const std::string &name, std::vector<std::uint8_t> value) {
    std::lock_guard lk(mu_);
    vars_[name] = std::move(value);
}

bool Firmware::variable(const std::string &name, std::vector<std::uint8_t> *value) const {
    std::lock_guard lk(mu_);
    auto it = vars_.find(name);
    if (it == vars_.end()) return false;
    // A null value only asks whether the variable exists.
    if (value) *value = it->second;
    return true;
}

// A record that is not 8 bytes long, an empty one included, makes later requests for the source
// fail with 0x86.
void Firmware::set_nmi_source(std::vector<std::uint8_t> record) {
    std::lock_guard lk(mu_);
    nmi_source_set_ = true;
    nmi_source_ = std::move(record);
}

bool Firmware::queue_ecc_answer(const std::array<std::uint8_t, 8> &a) {
    std::lock_guard lk(mu_);
    // At 64 waiting answers a new one is refused and those already queued are kept.
    if (ecc_answers_.size() >= 64) return false;
    ecc_answers_.push_back(a);
    return true;
}

std::size_t Firmware::ecc_answers_queued() const {
    std::lock_guard lk(mu_);
    return ecc_answers_.size();
}

void Firmware::set_busy(int n) {
    std::lock_guard lk(mu_);
    busy_ = n;
}

int Firmware::busy() const {
    std::lock_guard lk(mu_);
    return busy_;
}

int Firmware::cpu_count() const { return static_cast<int>(cpus_.size()); }

bool Firmware::cpuid(int cpu, std::uint32_t leaf, std::uint32_t out[4]) const {
    std::lock_guard lk(mu_);
    // The outputs are cleared before any test, so an unknown processor or leaf leaves zeros and
    // not stale values.
    out[0] = out[1] = out[2] = out[3] = 0;
    if (cpu < 0 || cpu >= static_cast<int>(cpus_.size())) return false;
    const Cpu &c = cpus_[static_cast<std::size_t>(cpu)];
    auto it = c.cpuid.find(leaf);
    if (it == c.cpuid.end()) return false;
    for (int i = 0; i < 4; ++i) out[i] = it->second[static_cast<std::size_t>(i)];
    return true;
}

void Firmware::set_msr_hook(MsrHook fn) {
    std::lock_guard lk(mu_);
    msr_hook_ = std::move(fn);
}

std::uint64_t Firmware::read_msr(int cpu, std::uint32_t msr) {
    MsrHook hook;
    {
        std::lock_guard lk(mu_);
        // The hook is copied and run without the lock, so it may call back into the firmware.
        hook = msr_hook_;
    }
    std::uint64_t v = 0;
    // A hook that returns true has answered the read. Otherwise its value is discarded and the
    // stored register is used, which reads 0 if it was never set.
    if (hook && hook(cpu, msr, false, &v)) return v;
    std::lock_guard lk(mu_);
    if (cpu < 0 || cpu >= static_cast<int>(cpus_.size())) return 0;
    auto &c = cpus_[static_cast<std::size_t>(cpu)];
    auto it = c.msr.find(msr);
    return it == c.msr.end() ? 0 : it->second;
}

void Firmware::write_msr(int cpu, std::uint32_t msr, std::uint64_t value) {
    MsrHook hook;
    {
        std::lock_guard lk(mu_);
        hook = msr_hook_;
    }
    // A write the hook accepts does not reach the stored registers, so a later read sees it only
    // if the hook answers that too.
    if (hook && hook(cpu, msr, true, &value)) return;
    std::lock_guard lk(mu_);
    if (cpu < 0 || cpu >= static_cast<int>(cpus_.size())) return;
    // Writing a register the profile did not list creates it.
    cpus_[static_cast<std::size_t>(cpu)].msr[msr] = value;
}

}  // namespace sim
