// The simulated server's firmware: the ROM image (maker mark, BIOS32 service
// directories, the maker's ROM services, the extension table, system
// information table, SMBIOS entry point and table, INT 15h entry), the ROM
// services themselves, reached by the entry address the driver was given
// (also in a copy of the service code), the firmware variable store with a
// programmable busy count, and the per-CPU CPUID and MSR values.
//
// Profile keys (all numbers may be JSON numbers or "0x..." strings):
//   "rom": {
//     "region": {"base": "0xC0000", "length": "0x40000"},      ROM memory; default C0000-FFFFF
//     "maker_mark": true,                                     "VARNEL" at 0xFFFEA
//     "int15": true,                                          INT 15h handler at 0xFF859
//     "directories": [{"address": "0xFD000", "entry": "0xFD020", "revision": 0,
//                      "length": 1, "checksum": "good" | "bad" | 0x12,
//                      "services": ["$SHF", ...]}],            default: every service
//     "services": {"$EVT": {"base": "0xF4000", "length": "0x400", "offset": "0x10"}, ...},
//     "shaft": {"body": "hex"} | {"bytes": "hex"},             at the "$SHF" service (or "address")
//     "shaft_patch": {"body": "hex"} | {"bytes": "hex"},
//     "ext_table": {"address": "0xFE800", "entries": [{"signature": "$SIT", "address": "0xF9000", "length": 64}]},
//     "sit": {"address": "0xF9000", "bytes": "hex"},            written after "!SIT"
//     "sit_pointer": true,                                    word at 0xF8026 -> the SIT
//     "smbios": {"address": "0xF7000", "table": "0xF7100", "version": [2, 3],
//                "structures": ["hex", ...]},                  each: formatted part, strings, 00 00
//     "virtual_eisa_id": {"address": "0xFE000", "bytes": "59CC00D7"},
//     "eisa_port_id": "0x0216CC59"                            32-bit value of port 0xC80
//   },
//   "firmware": {"variables": {"QXHSTS": "1", "QXPHOB": {"hex": "01000000"}}, "busy_count": 0,
//                "serial_number": "VNL0123456",                  0xD8A0's block (at most 16 characters)
//                "critical_log": {"hex": "...", "next": 3},      0xD8A2 BL 0: the log (ECX 0 asks its size), DL its position
//                "correctable_log": {"hex": "...", "next": 0}},  0xD8A2 BL 1: the correctable memory error log
//   "eisa": {...}, "pci": {...}                                the bus configuration (sim/firmware/bus_config.h)
//   "cpus": [{"apic_id": 0, "cpuid": {"0x1": ["0x6f6", 0, 0, "0x178bfbff"]},
//             "msr": {"0x179": "0x105"}}]
#pragma once
#include <array>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ddi/ddi_cpu.h"
#include "sim/firmware/bus_config.h"

namespace sim {

struct Machine;

// The register block of a ROM call: the kernel's (platform/ddi/ddi_cpu.h).
using RomRegs = ddi_rom_regs;
constexpr std::uint32_t ROM_CARRY = DDI_ROM_CARRY;

// Code stub placed at every callable entry: an invalid opcode that real
// code would fault on, our mark, then what it stands for.
constexpr std::uint8_t STUB_DIRECTORY = 1;
constexpr std::uint8_t STUB_SERVICE = 2;
constexpr int STUB_SIZE = 8;

enum class Service : std::uint8_t { none = 0, evt = 1, cru, evs, clm, pci, int15 };
const char *service_name(Service s);

struct RomCall {
    std::string service;   // "dir0", "$EVT", "INT15", ...
    int kind;              // 1 interrupt-style, 2 far
    std::uint32_t eax;
};

class Firmware {
public:
    using Handler = std::function<void(RomRegs &)>;

    explicit Firmware(Machine &m);

    // Builds the ROM image into the machine's memory and loads the
    // variables and CPUs from the profile document; false with a reason.
    bool load(const nlohmann::json &profile, std::string *error);

    // Runs the ROM code at `entry` (a host address in this process). Each
    // call goes to the journal as kind "rom" (service, AX, the AX and carry
    // it returned) while that is wanted.
    void call(RomRegs &r, const void *entry, int kind);

    // ROM services with device models of their own ("$EVT", "$CRU").
    void set_handler(Service s, Handler fn);

    // Firmware variables.
    void set_variable(const std::string &name, std::vector<std::uint8_t> value);
    bool variable(const std::string &name, std::vector<std::uint8_t> *value) const;
    // The next `n` variable calls find the NVRAM semaphore busy (AH 0x8A).
    void set_busy(int n);
    int busy() const;

    // The NMI source record the ECC and NMI function (0xD8A3, BH bit 0x20)
    // writes at ESI: 8 bytes; an empty record makes the call fail (carry).
    // Until set, the call answers success and writes nothing.
    void set_nmi_source(std::vector<std::uint8_t> record);
    // ECC answers the same function writes at ESI when BL is 1, one per
    // call, oldest first (8 bytes each: byte 0 nonzero, 4 slot, 5 module,
    // 6 extra, 7 not counted); none queued: byte 0 is 0. At most 64 wait:
    // false when full.
    bool queue_ecc_answer(const std::array<std::uint8_t, 8> &answer);
    std::size_t ecc_answers_queued() const;

    // The ROM's error logs of 8-byte entries (0 critical, 1 correctable).
    // An entry added goes after the current position, which moves to it;
    // false without that log or with no room (an empty log).
    bool add_log_entry(int log, const std::array<std::uint8_t, 8> &entry);
    // Critical entry `pos` marked repaired, or correctable entry `pos`'s count cleared.
    bool repair_log_entry(int log, unsigned pos);
    std::vector<std::uint8_t> log_bytes(int log, unsigned *position) const;

    // CPUs (by index).
    int cpu_count() const;
    bool cpuid(int cpu, std::uint32_t leaf, std::uint32_t out[4]) const;
    std::uint64_t read_msr(int cpu, std::uint32_t msr);
    void write_msr(int cpu, std::uint32_t msr, std::uint64_t value);
    // A device model may claim MSRs: answer true when handled.
    using MsrHook = std::function<bool(int cpu, std::uint32_t msr, bool write, std::uint64_t *value)>;
    void set_msr_hook(MsrHook fn);

    std::vector<RomCall> calls() const;
    void clear_calls();

private:
    struct Directory {
        std::uint32_t address = 0, entry = 0;
        std::vector<std::string> services;   // empty: all
    };
    struct ServiceArea {
        std::uint32_t base = 0, length = 0, offset = 0;
    };
    struct Cpu {
        std::uint32_t apic_id = 0;
        std::map<std::uint32_t, std::array<std::uint32_t, 4>> cpuid;
        std::map<std::uint32_t, std::uint64_t> msr;
    };

    bool build(const nlohmann::json &rom, std::string *error);
    // The call itself; answers the name of what was called.
    std::string run(RomRegs &r, const void *entry, int kind);
    void directory(int index, RomRegs &r);
    void environment(RomRegs &r);
    void record(const std::string &what, int kind, std::uint32_t eax);

    Machine &m_;
    mutable std::mutex mu_;
    std::vector<Directory> dirs_;
    std::map<std::string, ServiceArea> services_;
    std::map<Service, Handler> handlers_;
    std::map<std::string, std::vector<std::uint8_t>> vars_;
    int busy_ = 0;
    std::vector<Cpu> cpus_;
    MsrHook msr_hook_;
    std::vector<RomCall> calls_;
    bool nmi_source_set_ = false;
    std::vector<std::uint8_t> nmi_source_;
    std::deque<std::array<std::uint8_t, 8>> ecc_answers_;
    bool serial_set_ = false;
    bool crit_set_ = false;
    std::vector<std::uint8_t> crit_log_;
    std::uint8_t crit_next_ = 0;
    bool corr_set_ = false;
    std::vector<std::uint8_t> corr_log_;
    std::uint8_t corr_next_ = 0;
    std::string serial_;
    BusConfig bus_;
};

// The firmware of the machine the drivers run on (one per process).
void install_firmware(Firmware *fw);
Firmware *installed_firmware();

// The 8-bit checksum byte that makes the sum of `bytes` zero.
std::uint8_t checksum8(const std::uint8_t *bytes, std::size_t n);
std::vector<std::uint8_t> hex_bytes(const std::string &hex);

}  // namespace sim
