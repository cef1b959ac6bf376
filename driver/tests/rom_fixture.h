// A simulated machine with its ROM image and one bare tovek instance, for
// the ROM interface and services table tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/frame/tovek.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"

namespace romtest {

// A 200-byte hardware description table: 8 header bytes, 185 body bytes, the end mark.
inline std::string shaft_body() {
    // The result is 370 upper-case hex digits, two for each of the 185 bytes.
    std::string hex;
    for (int i = 0; i < 185; ++i) {
        static const char d[] = "0123456789ABCDEF";
        // Byte i is 7i + 1 modulo 256, high digit first: i = 0 gives 01, i = 1 gives 08, i = 36
        // gives FD and i = 37 wraps to 04. Because 7 is odd, no value repeats within the 185
        // bytes, so a shifted or dropped byte shows up in a comparison.
        int v = (i * 7 + 1) & 0xFF;
        hex += d[v >> 4];
        hex += d[v & 15];
    }
    return hex;
}

// A machine whose ROM has one directory and every service but "$EVS" and "$CLM".
inline nlohmann::json base_profile() {
    nlohmann::json p = nlohmann::json::parse(R"({
      "cpus": [{"apic_id": 0, "cpuid": {"0x0": [1, "0x756e6547", "0x6c65746e", "0x49656e69"],
                                        "0x1": ["0x6f6", "0x10800", 0, "0x178bfbff"]},
                "msr": {"0x179": "0x105"}},
               {"apic_id": 1, "msr": {"0x179": "0x205"}}],
      "boards": [{"key": 1, "driver": "tovek",
                  "values": {"BRDID": "0x59CCB203", "IRQ": 10, "IOADDR": ["0x1800", "0x18FF"]}}],
      "rom": {
        "directories": [{"address": "0xFD000", "entry": "0xFD010"}],
        "services": {
          "$SHF": {"base": "0xF1000", "length": "0x1000"},
          "$SHP": {"base": "0xF2000", "length": "0x100"},
          "$EVT": {"base": "0xF4000", "length": "0x200", "offset": "0x20"},
          "$CRU": {"base": "0xF5000", "length": "0x200", "offset": "0x40"},
          "$PCI": {"base": "0xF6000", "length": "0x100", "offset": "0x10"}
        },
        "shaft_patch": {"body": "0102"},
        "ext_table": {"address": "0xFE800", "entries": [{"signature": "$SIT", "address": "0xF9000", "length": 64}]},
        "sit": {"address": "0xF9000", "bytes": "0001"},
        "smbios": {"address": "0xF7000", "structures": ["0004FF00000000"]},
        "eisa_port_id": "0x0116CC59"
      },
      "firmware": {"variables": {"QXHSTS": "1", "QXHCSM": {"hex": "03"}}}
    })");
    // The literal has no "shaft" entry; indexing the JSON value creates it here.
    p["rom"]["shaft"]["body"] = shaft_body();
    return p;
}

// The "$EVS" form: far-call environment services and a virtual EISA id, no PCI check.
inline nlohmann::json evs_profile() {
    nlohmann::json p = base_profile();
    // Starts from a fresh copy of the base profile, so these edits do not reach other callers.
    p["rom"]["services"]["$EVS"] = {{"base", "0xF3000"}, {"length", "0x100"}, {"offset", "0x30"}};
    p["rom"]["services"].erase("$PCI");
    p["rom"].erase("eisa_port_id");
    p["rom"]["virtual_eisa_id"] = {{"address", "0xFE000"}, {"bytes", "59CC00D7"}};
    return p;
}

// Check loaded and inst before using the machine: the constructor records failures in its fields
// and asserts nothing.
class Machine {
public:
    explicit Machine(const nlohmann::json &profile) : k(profile.dump()), fw(k.machine()) {
        std::string err;
        loaded = fw.load(profile, &err);
        error = err;
        // The firmware is installed before the module loads, so it is already in place when the
        // board is added.
        sim::install_firmware(&fw);
        // inst stays null unless the module loads and exactly one board is added.
        if (k.load("tovek") == 0 && k.add_boards("tovek") == 1) inst = static_cast<TOVEK_DATA *>(k.instance("tovek"));
        OSC_AbstractOSFuncs(&OSPtrs);
    }
    ~Machine() {
        if (inst && inst->pRomInterface) {
            // The interfaces are released while the block is still reachable through inst; then it
            // is freed with its allocation size and the pointer cleared. This runs before the
            // members are destroyed, so the harness and its instance still exist.
            tovekrom_release_interfaces(inst);
            tovekw_free(inst->pRomInterface, sizeof(TOVEK_ROMCNTRL));
            inst->pRomInterface = nullptr;
        }
        // Uninstalls the pointer to fw before fw itself is destroyed.
        sim::install_firmware(nullptr);
    }
    // Null without an instance, and also while the instance has no ROM block.
    TOVEK_ROMCNTRL *rom() { return inst ? inst->pRomInterface : nullptr; }
    bool console_has(const std::string &line) const {
        // Compares whole entries, not substrings, and accepts a console entry that lacks the
        // trailing newline of the line asked for.
        for (auto &c : k.console())
            if (c == line || c + "\n" == line) return true;
        return false;
    }

    // Must stay declared ahead of fw, which is constructed from k.machine() and has to be
    // destroyed first.
    sim::KernelHarness k;
    sim::Firmware fw;
    TOVEK_DATA *inst = nullptr;
    bool loaded = false;
    std::string error;
};

}  // namespace romtest
