// The machine profile: one JSON file that describes the simulated server.
// Fields read so far: name, clock epoch, CPUs, physical memory regions, and
// the boards with their resource-manager entries (board ids among them).
//
//   {
//     "name": "...",
//     "clock": {"epoch": 1767225600},            optional; default: real time
//     "cpus": [{"apic_id": 0}, ...],             at least one
//     "memory": [{"base": "0xF0000", "length": "0x10000", "fill": 0, "name": "rom",
//                 "bytes": {"0xFFFF5": "hex" | {"text": "11/07/05"}}}],   contents by address
//     "boards": [{"key": 1, "driver": "tovek",
//                 "values": {"BRDID": "0x59CCB203",       text -> text value
//                            "IRQ": 10,                    number -> 32-bit value
//                            "IOADDR": ["0x1800", "0x18FF"],   list -> 32-bit words
//                            "MEMADDR": [["0xFE000000", "0xFE000FFF"]]}}]   list of lists -> several values
//     a board's "driver" may be a list of candidates; "pci": {"vendor", "device", "subvendor",
//     "subdevice", "irq", "bar0".."bar5", "revision", "limit" (dword at 0x40)} gives its PCI configuration
//     space; "remote_board" adds the board entries of sim/rboard/rboard_profile.h
//   }
// Sections read by the builders of later parts keep their own format notes:
// "storage" (the SCSI host adapters and targets behind the simulated SDI:
// sim/storage/storage_model.h and sim/README.md), "asic" and "cru"
// (sim/asic/asic_models.h), "firmware", "rom", "cmos", "chipset".
// Numbers may be written as JSON numbers or as strings ("0x..." or decimal)
// wherever a number is expected, except as a whole resource-manager value,
// where a string is a text.
//
// `profile.*` — the machine profile loader (JSON). Fields so far: `name`, `clock.epoch`,
// `cpus[].apic_id`, `memory[]` regions, and `boards[]` with their driver and resource-manager values
// (board ids "BRDID", "SBRDID", windows "IOADDR" and "MEMADDR", "IRQ", "ITYPE"). The format is
// described at the head of `profile.h`. A board's `driver` may be a list of candidates: the kernel
// offers the board to each candidate's verification in order (journaled `verify DRIVER KEY RESULT`)
// and adds it to the first that answers 0. A board's `pci` key gives its PCI configuration space
// (`vendor`, `device`, `subvendor`, `subdevice`, `irq`, `bar0`..`bar5`), read with
// `cm_read_devconfig`. `profiles/umx.json` is the server with the embedded management processor (board
// ids 0x4D2A3302/0x4D2A3305, offered to tovek and zorvasmxl; one BIOS32 directory, "$CRU", SMBIOS).
// Its `controller` key builds the simulated management controller (`umx/umx.h` describes the keys:
// window, register spacing, the Get Device ID answer, latency, SDR records and their OEM extensions
// (`sdr_ext`, by record id), erase and init-agent steps, Master Write-Read devices) at the board's
// `bar0`. `controller.sensors` builds the repository from a sensor list (`umx/umx_sdr.h`: full records
// of temperatures, fans, supplies, the power meter, the blade enclosure and the UID, logical
// containers, entity associations with members or ranges, the OEM header with or without its name, and
// each sensor's 64-byte extension); `controller.sdr_next` overrides a record's next id. It answers Get
// Sensor Reading per sensor (reading 0, flags 0xC0 until set), the OEM load/unload notice (journaled
// "driver loaded"/"driver unloaded"), the UID light, and the OEM NVRAM channel (command 2): variables
// (`controller.variables`, sub-types 4 and 5) and an IML store (sub-types 7-10;
// `controller.iml_capacity` entries, beyond which an append overwrites the oldest and answers status
// 1, or with `controller.iml_full` "refuse" answers 0x87; 0x87 also for no such entry, 0x88 for a
// length below 28 or above 256 bytes), and the receive message queue (`simctl umx alert`: a message
// raises the attention flag and, on an idle interface, the interrupt); journal kinds "kcs" (host
// register writes, `simctl umx trace on`) and "ipmi" (requests, answers). Its `superio` key
// (`pc_legacy.h`) adds the super I/O's configuration ports 0x2E/0x2F with logical device 4's registers
// 0x64/0x65 naming the ACPI PM1 control block (`pm1_control`); a write of 0x34 at its +1 is journaled
// "power" "soft-off". Its `remote_board` key (`rboard/rboard.h`) adds the remote management board (the
// maker's 59CC:00B1 or, with `"kind": "i960"`, 8086:1960): its resource entry (BRDID, SLOT, IRQ, PCI
// revision, BARs, subsystem at 44, limit at 64, line at 60) and a main entry (BRDID 0x59CC005A with
// MEMADDR, no driver), the 256 KB window with the SMIF header at +4096, its rings (card ring 8192
// bytes, room for a whole pass-through answer; host ring 4096), critical log and urgent buffer, the
// doorbells and mask, and the board's firmware on the machine clock; simkernel serves `/dev/rcard`
// when rcard took it. The status block (2) comes from the keys `status_bits`, `status_word` (battery
// word), `rom_revision`, `rom_date`, `selftest`, `selftest_mask`, `serial`, `last_update`, `model_a`,
// `model_b`; a status write (3) takes only the bits and a non-zero clock; `system_id` is at 62 of the
// server record (4, written by 5); `login_threshold` is in the communication answers (6, 0x37); `comm`
// (type, line word, the four texts, dial word 206, pager word 208) fills 0x37, `pcmcia` (type, model)
// 0x36, `events` (number, packed date, text) the event log of 0x0F (total at 12, 108-byte entries from
// 16; a status write with 0x200 empties it), `nic` 0x32 (flags, condition byte, default 2, MTU, MAC,
// IP, mask, gateway, host, model), 0x3D (dns_flags, domain) and 0x34 (speed, duplex, 14 counters,
// good_mark: 62 at 8). Journal kind "rboard": one line per packet (`card`/`host`/`urgent` length,
// sequence, command, data hex) and the resets. Ports 0x70/0x71 answer the wall clock in BCD (registers
// 0, 2, 4, 7, 8, 9). The profile's `nodename` is the host's node name the drivers read (default the
// real one); `firmware.critical_log` and `firmware.correctable_log` (`{"hex", "next"}`: 8-byte entries
// and the current position) are INT 15h 0xD8A2's logs (BL 0 and 1; ECX 0 asks the size, DH the entry
// size); `simctl log` adds an entry after the position, marks a critical one repaired or clears a
// correctable count. `profiles/noiml.json` is the EISA-era server with both logs filled, a board id of
// the first memory family, SIT entry 12 and SMBIOS structure 198 (threshold 9); the health agent reads
// the ROM logs when /dev/imlx is left unserved. `profiles/eisa.json` is an EISA-era server (processors
// from the EISA type strings, no SIT entry 13) and `profiles/eisa-sit13.json` the same with the ROM's
// processor records and a name board. `profiles/default.json` is the default machine (its ASR record
// is an ASIC mechanism ASR polled every second, so the worker keeps its watchdog alive; its supplies
// and VRMs are healthy while their monitor lines 9, 10, 13 and 14 are low, the power request value is
// GPI lines 26-27, high at rest (3), and the crash cart line is 23). It is healthy at rest: its four
// fans are present (their presence reads four scan-chain bytes) and turning, its three LM75 sensors
// are polled every 20 s, a third of the minute a shutdown request counts down, so a temperature put
// back in time cancels it; it carries one drive array controller (ciss node 1, slot 4, a logical
// drive on drives 0 and 1). `profiles/umx.json` carries a CRU memory model (two boards, as
// tests/system/test_zorvmemory.py builds them), so `simctl memevent` is served there.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct RmValue {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

struct BoardProfile {
    std::uint32_t key = 0;
    std::string driver;                    // empty while candidates decide
    std::vector<std::string> candidates;   // "driver": [...]: offered in order, the first to verify takes it
    std::vector<RmValue> values;           // in file order; a name may repeat
    std::vector<std::uint8_t> pci;         // 256-byte configuration space ("pci"), empty without one
};

struct CpuProfile {
    std::uint32_t apic_id = 0;
};

struct MemoryProfile {
    std::uint64_t base = 0;
    std::uint32_t length = 0;
    std::uint8_t fill = 0;
    std::string name;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> bytes;   // contents by address
};

struct MachineProfile {
    std::string name;
    std::uint64_t epoch = 0;   // 0: real time at start
    std::vector<CpuProfile> cpus;
    std::vector<MemoryProfile> memory;
    std::vector<BoardProfile> boards;
    nlohmann::json raw;        // the whole document, for the builders of later tables
};

// A number of a profile: a JSON integer, or a string in C notation ("0x1F");
// std::runtime_error naming `what` otherwise.
std::uint64_t profile_number(const nlohmann::json &j, const char *what);

// Text values are stored as their bytes, NUL-padded to at least 16 bytes.
bool parse_profile(const std::string &text, MachineProfile *out, std::string *error);
bool load_profile(const std::string &path, MachineProfile *out, std::string *error);

}  // namespace sim
