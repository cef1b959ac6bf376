// zorvasmxl's console texts of hardware events: the translation of a
// controller alert into an IML entry for display, the printers of the
// machine environment, power, OS shutdown and processor events, and the
// display of memory events. Displays only: nothing here logs or counts.
#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl_alert.h"

namespace zorvasmxl {

namespace {

// Output levels handed to zorvasmxl_sios_VOutErr. The printers below mostly use WARNING for faults
// and NOTICE for repairs, removals, insertions and redundancy changes.
constexpr std::uint32_t NOTICE = 0x20, WARNING = 0x30;
// Severity 6 switches a printer from the failure text to the repaired or redundant one. Severity
// 15 is looked at only for system fan failures.
constexpr std::uint8_t SEV_REPAIRED = 6, SEV_CRITICAL = 15;

// Declared apart from its definition because GCC does not accept the attribute on the definition
// itself. It makes the compiler check arguments against literal formats.
void say(std::uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(std::uint32_t level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    zorvasmxl_sios_VOutErr(level, format, ap);
    va_end(ap);
}

void unknown_code(std::uint16_t cls, std::uint16_t code) {
    say(WARNING, "Unknown Message Code 0x%x for Class 0x%x", code, cls);
}

// Bytes of the event-specific data shown, by class and code; -1 unknown.
int bytes_of(std::uint16_t cls, std::uint16_t code) {
    // A result of 0 differs from -1: class 3 codes 13 to 16 are known events without data, while
    // -1 makes the translation refuse the alert. The counts must cover what the printers read:
    // class 2 code 1 copies 7 bytes, and its printer reads up to d[5].
    switch (cls) {
    case 2:
        switch (code) {
        case 1: return 7;
        case 2: case 3: case 4: case 5: case 7: return 6;
        case 6: return 5;
        default: return -1;
        }
    case 3:
        switch (code) {
        case 1: case 2: case 4: case 6: case 10: return 3;
        case 3: return 10;
        case 5: case 8: case 9: case 11: case 12: return 2;
        case 7: return 6;
        case 13: case 14: case 15: case 16: return 0;
        case 17: return 1;
        default: return -1;
        }
    // Class 10 has the same size for all codes, so no code of this class is refused as unknown.
    case 10: return 2;
    case 11:
        switch (code) {
        case 1: case 3: case 8: case 9: case 12: case 16: return 6;
        case 2: return 3;
        case 4: case 5: case 10: case 11: case 13: case 14: return 5;
        case 6: case 15: return 4;
        case 7: return 7;
        default: return -1;
        }
    default: return -1;
    }
}

// Indexed directly by the location byte of an event, so the order is part of the data format: 0 is
// "System", 3 is "CPU" and 14 is "Blade Slot". New entries may only be added at the end.
const char *const kLocations[] = {
    "System",
    "Host System Board",
    "I/O Board",
    "CPU",
    "Memory Board",
    "SCSI Backplane area",
    "Internal Drive Cage area",
    "Power Supply Bay area",
    "External/Ambient",
    "Chassis",
    "Bridge Adapter",
    "Remote Management Adapter",
    "Backplane area",
    "Network Slot",
    "Blade Slot",
};

}  // namespace

// The copy is unbounded, so buffer must hold the longest entry, "Remote Management Adapter", which
// takes 26 bytes with its terminator. Codes from 15 up become "Unknown ".
char *zorvasmxl_sios_FillLocationString(char *buffer, std::uint8_t location) {
    std::strcpy(buffer, location < sizeof kLocations / sizeof kLocations[0] ? kLocations[location] : "Unknown ");
    return buffer;
}

// Returns 1 only when the entry is meant for display. The header is filled before the class is
// judged, so class, code, number and severity are set even on most 0 results. wEvtLength is not
// written. The entry needs room for the header and up to 10 data bytes, the largest size bytes_of
// gives.
int zorvasmxl_sios_TranslateAlertToIML(HEALTH_DATA *, const ALERT_PACKET *alert, EVT_LOG_ENTRY *entry) {
    if (!alert || !entry) return 0;
    const std::uint16_t cls = alert->usClass, code = alert->usCode;
    entry->Hdr.wClass = cls;
    entry->Hdr.wCode = code;
    entry->Hdr.dwEvtNumber = alert->u.Iml.ulEventNumber;
    entry->Hdr.bSeverity = alert->u.Iml.ucSeverity;
    // These two classes are dropped without a message, unlike the unknown ones below.
    if (cls == 33 || cls == 36) return 0;
    if (cls != 2 && cls != 3 && cls != 10 && cls != 11) {
        say(WARNING, "Unknown Message Class:  0x%x", cls);
        return 0;
    }
    const int n = bytes_of(cls, code);
    if (n < 0) {
        unknown_code(cls, code);
        return 0;
    }
    // Event data begins directly behind EVT_HEADER. zorvasmxl_sios_DisplayAlert and
    // zorvasmxl_sios_ImlDisplay read it from the same offset.
    std::memcpy(reinterpret_cast<std::uint8_t *>(entry) + sizeof(EVT_HEADER), alert->u.Iml.ucEventSpecific,
                static_cast<std::size_t>(n));
    // Class 3 data is copied but reported as 0, so zorvasmxl_sios_DisplayAlert prints nothing for
    // it.
    return cls == 3 ? 0 : 1;
}

// Prints class 2 events. d[0] tells a system event (1) from a power enclosure event (5), and for
// most codes other values print nothing. Code 2 with severity 6 and data 1, 0, 0, 2, 3 gives "Fan
// Operating Normally (Fan 2, Location CPU)". The result is 1 whether or not a text was printed.
int zorvasmxl_sios_MachineEnvMessage(std::uint8_t severity, std::uint16_t, std::uint16_t code,
                                     const std::uint8_t *d) {
    char where[60];
    std::memset(where, 0, sizeof where);
    const bool repaired = severity == SEV_REPAIRED;
    const bool system = d[0] == 1, enclosure = d[0] == 5;
    switch (code) {
    case 1:
        // Overheating has a text for the system alone, so an enclosure event with this code stays
        // silent.
        if (!system) break;
        zorvasmxl_sios_FillLocationString(where, d[4]);
        if (repaired)
            say(NOTICE, "System Overheating Repaired (Zone %u, Location %s, Temperature %uC)\n", d[3], where, d[5]);
        else
            say(WARNING, "System Overheating (Zone %u, Location %s, Temperature %uC)\n", d[3], where, d[5]);
        break;
    case 2:
        zorvasmxl_sios_FillLocationString(where, d[4]);
        if (system) {
            if (repaired) say(NOTICE, "Fan Operating Normally (Fan %u, Location %s)\n", d[3], where);
            else if (severity == SEV_CRITICAL) say(WARNING, "Fan Failure(Fan %u, Location %s)\n", d[3], where);
            else say(WARNING, "Fan Failure (Fan %u, Location %s)\n", d[3], where);
        } else if (enclosure) {
            if (repaired) say(NOTICE, "Power Enclosure Fan Failure Repaired(Fan %u, Location %s)\n", d[3], where);
            else say(WARNING, "Power Enclosure Fan Failure (Fan %u, Location %s)\n", d[3], where);
        }
        break;
    case 4:
        zorvasmxl_sios_FillLocationString(where, d[4]);
        if (system) say(NOTICE, "System Fan Removed(Fan %u, Location %s)\n", d[3], where);
        else if (enclosure) say(NOTICE, "Power Enclosure Fan Removed (Fan %u, Location %s)\n", d[3], where);
        break;
    case 5:
        zorvasmxl_sios_FillLocationString(where, d[4]);
        if (system) say(NOTICE, "System Fan Inserted(Fan %u, Location %s)\n", d[3], where);
        else if (enclosure) say(NOTICE, "Power Enclosure Fan Inserted(Fan %u, Location %s)\n", d[3], where);
        break;
    case 6:
        // Redundancy concerns a group of fans, so there is no fan number and the location sits in
        // d[3], one byte earlier than in the other codes.
        zorvasmxl_sios_FillLocationString(where, d[3]);
        if (system) {
            if (repaired) say(NOTICE, "System Fans Redundant (Location %s)\n", where);
            else say(NOTICE, "System Fans Not Redundant(Location %s)\n", where);
        } else if (enclosure) {
            if (repaired) say(NOTICE, "Power Enclosure Fans Redundant (Location %s )\n", where);
            else say(NOTICE, "Power Enclosure Fans Not Redundant (Location %s)\n", where);
        }
        break;
    case 7:
        // The shared location form does not look at d[0], so it prints for any origin.
        zorvasmxl_sios_FillLocationString(where, d[4]);
        if (repaired) say(NOTICE, "System Fans Redundant (Shared Location %s)\n", where);
        else say(NOTICE, "System Fans Not Redundant (Shared Location %s)\n", where);
        break;
    // Code 3 ends here too: bytes_of accepts it, but it has no text.
    default: break;
    }
    return 1;
}

// Prints class 11 events with the same d[0] convention as zorvasmxl_sios_MachineEnvMessage. As
// there, the result is 1 even when nothing was shown.
int zorvasmxl_sios_SystemPsMessage(std::uint8_t severity, std::uint16_t, std::uint16_t code, const std::uint8_t *d) {
    const bool repaired = severity == SEV_REPAIRED;
    const bool system = d[0] == 1, enclosure = d[0] == 5;
    // Read before the code is known, so d needs at least four readable bytes. Class 11 code 2
    // copies only three, and the zeroed scratch buffer in zorvasmxl_sios_DisplayAlert supplies the
    // fourth as 0.
    const unsigned n = d[3];
    switch (code) {
    case 1:
        if (system) {
            if (repaired) say(NOTICE, "System Power Supply: Repaired (Power Supply %u)\n", n);
            else say(WARNING, "System Power Supply: General Failure (Power Supply %u)\n", n);
        } else if (enclosure) {
            if (repaired) say(NOTICE, "Power Enclosure Power Supply Repaired(Power Supply %u)\n", n);
            else say(WARNING, "Power Enclosure Power Supply Failed(Power Supply %u)\n", n);
        }
        break;
    case 3:
        if (!system) break;
        // d[5] selects the kind of module here, and the unit number in d[3] is not shown. Values
        // other than 1 to 3 fall back to the general text.
        switch (d[5]) {
        case 1: say(WARNING, "A CPU Power Module has Failed\n"); break;
        case 2: say(WARNING, "A PCI Power Module has Failed\n"); break;
        case 3: say(WARNING, "An I/O Power Module has Failed\n"); break;
        default: say(WARNING, "A Power Module has Failed\n"); break;
        }
        break;
    case 4:
        if (system) say(NOTICE, "System Power Supply Removed (Power Supply %u)\n", n);
        else if (enclosure) say(NOTICE, "Power Enclosure Power Supply Removed (Power Supply %u)\n", n);
        break;
    case 5:
        if (system) say(NOTICE, "System Power Supply Inserted (Power Supply %u)\n", n);
        else if (enclosure) say(NOTICE, "Power Enclosure Power Supply Inserted (Power Supply %u)\n", n);
        break;
    case 6:
        // The choice lies between two whole texts without conversions, so no unit number is
        // passed.
        if (system) say(NOTICE, repaired ? "System Power Supplies Now Redundant\n" : "System Power Supplies Not Redundant\n");
        else if (enclosure)
            say(NOTICE, repaired ? "Power Enclosure Power Supplies Now Redundant\n"
                                 : "Power Enclosure Power Supplies Not Redundant\n");
        break;
    case 7:
        if (system) say(NOTICE, repaired ? "System Power Modules Now Redundant\n" : "System Power Modules Not Redundant\n");
        else if (enclosure)
            say(NOTICE, repaired ? "Power Enclosure Power Modules Now Redundant\n"
                                 : "Power Enclosure Power Modules Not Redundant\n");
        break;
    case 12:
        if (system) {
            if (repaired) say(NOTICE, "System Power Module Repaired(Power Module %u)\n", n);
            else say(WARNING, "System Power Module Failure(Power Module %u)\n", n);
        } else if (enclosure) {
            if (repaired) say(NOTICE, "Power Enclosure Power Module Repaired (Power Module %u)\n", n);
            else say(WARNING, "Power Enclosure Power Module Failure (Power Module %u)\n", n);
        }
        break;
    case 13:
        if (system) say(WARNING, "System Power Module Removed (Power Module %u)\n", n);
        else if (enclosure) say(NOTICE, "Power Enclosure Power Module Removed (Power Module %u)\n", n);
        break;
    case 14:
        if (system) say(NOTICE, "System Power Module Inserted (Power Module %u)\n", n);
        break;
    // Gives the same system texts as code 7 but has no enclosure form.
    case 15:
        if (system) say(NOTICE, repaired ? "System Power Modules Now Redundant\n" : "System Power Modules Not Redundant\n");
        break;
    // Codes 2, 8 to 11 and 16 pass bytes_of and end here without output.
    default: break;
    }
    return 1;
}

// Maps the reason byte d[0] of code 2 to a full sentence. Reasons 1 to 3 start a shutdown, and
// adding 129 gives the matching abort: 1 is fan failure, 130 its abort. 129 is the abort without a
// reason, while 133 and 134 are initiations again, so the high bit alone does not mean aborted.
int zorvasmxl_sios_Class0EMessage(std::uint8_t, std::uint16_t, std::uint16_t code, const std::uint8_t *d) {
    if (code != 2) return 1;
    const char *text = nullptr;
    switch (d[0]) {
    case 1: text = "Automatic Operating System Shutdown Initiated Due to Fan Failure"; break;
    case 2: text = "Automatic Operating System Shutdown Initiated Due to Overheat Condition"; break;
    case 3: text = "Automatic Operating System Shutdown Initiated Due to VRM Failure"; break;
    case 129: text = "Automatic Operating System Shutdown Aborted"; break;
    case 130: text = "Automatic Operating System Shutdown Due to Fan Failure Aborted"; break;
    case 131: text = "Automatic Operating System Shutdown Due to Overheat Aborted"; break;
    case 132: text = "Automatic Operating System Shutdown Due to VRM Failure Aborted"; break;
    case 133: text = "Automatic Operating System Shutdown Initiated by a Soft Power Down"; break;
    case 134: text = "Automatic Operating System Shutdown Initiated by Software Automatic Server Recovery"; break;
    default: break;
    }
    // An unlisted reason leaves text null and prints nothing. The sentence goes through "%s", so
    // it is not itself read as a format.
    if (text) say(WARNING, "%s", text);
    return 1;
}

// The data holds the processor first and the board second, the reverse of the order in the text,
// hence d[1] before d[0].
int zorvasmxl_sios_Class05Message(std::uint8_t, std::uint16_t, std::uint16_t code, const std::uint8_t *d) {
    if (code == 1) say(WARNING, "Processor Correctable error threshold exceeded (Board %u, Processor %u)", d[1], d[0]);
    return 1;
}

// Translates the alert into an entry in the static buffer, then hands the data behind the header
// to the printer for its class. A null or refused alert gives 0. The shared buffer means that
// calls must not overlap.
int zorvasmxl_sios_DisplayAlert(HEALTH_DATA *hd, void *alert) {
    static std::uint8_t scratch[512];   // the display's own; alerts are shown one at a time
    // Translation writes only the bytes the code defines. Clearing first keeps data of the
    // previous alert from showing up where a printer reads further.
    std::memset(scratch, 0, sizeof scratch);
    auto *entry = reinterpret_cast<EVT_LOG_ENTRY *>(scratch);
    const int r = zorvasmxl_sios_TranslateAlertToIML(hd, static_cast<const ALERT_PACKET *>(alert), entry);
    if (!r) return 0;
    const std::uint8_t *data = scratch + sizeof(EVT_HEADER);
    // Classes 2 and 11 have printers here. Class 10 translates successfully, so it returns 1
    // without any text.
    if (entry->Hdr.wClass == 2)
        zorvasmxl_sios_MachineEnvMessage(entry->Hdr.bSeverity, entry->Hdr.wClass, entry->Hdr.wCode, data);
    else if (entry->Hdr.wClass == 11)
        zorvasmxl_sios_SystemPsMessage(entry->Hdr.bSeverity, entry->Hdr.wClass, entry->Hdr.wCode, data);
    return r;
}

// ---- memory events ------------------------------------------------------------------------------
namespace {

// The four location forms of codes 1, 2 and 10: none, system, slot, system
// with a module; each with and without the serial number.
struct Forms {
    // First index: the location form in the order given above. Second index: 0 without and 1 with
    // the serial number.
    const char *text[4][2];
};

// The conversions in each row must match what located passes for it: nothing for rows 0 and 1,
// slot and module for row 2, module for row 3, with the serial last in the second column. The
// compiler does not check this, as the format warning is turned off around located.
constexpr Forms kCorrected = {{
    {"Corrected Memory Error threshold exceeded (Memory Module Unknown)",
     "Corrected Memory Error threshold exceeded (Memory Module Unknown, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (System Memory)",
     "Corrected Memory Error threshold exceeded (System Memory, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (Slot %u, Memory Module %u)",
     "Corrected Memory Error threshold exceeded (Slot %u, Memory Module %u, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded(System Memory, Memory Module %u)",
     "Corrected Memory Error threshold exceeded (System Memory, Memory Module %u, Serial Number %s)"},
}};
constexpr Forms kUncorrectable = {{
    {"Uncorrectable Memory Error (Module Unknown)", "Uncorrectable Memory Error (Module Unknown, Serial Number %s)"},
    {"Uncorrectable Memory Error (System Memory)", "Uncorrectable Memory Error (System Memory, Serial Number %s)"},
    {"Uncorrectable Memory Error (Slot %u, Memory Module %u)",
     "Uncorrectable Memory Error (Slot %u, Memory Module %u, Serial Number %s)"},
    {"Uncorrectable Memory Error (System Memory, Memory Module %u)",
     "Uncorrectable Memory Error (System Memory,Memory Module %u, Serial Number %s)"},
}};
// Here the module byte is a character code and goes through %c, so 65 prints as "Bank A". The
// argument order is the same as in the other tables, which lets located serve all three.
constexpr Forms kBank = {{
    {"Corrected Memory Error threshold exceeded (Bank Unknown)",
     "Corrected Memory Error threshold exceeded (Bank Unknown, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (System Memory)",
     "Corrected Memory Error threshold exceeded (System Memory, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (Slot %u, Bank %c)",
     "Corrected Memory Error threshold exceeded (Slot %u, Bank %c, Serial Number %s)"},
    {"Corrected Memory Error threshold exceeded (System Memory, Bank %c)",
     "Corrected Memory Error threshold exceeded (System Memory, Bank %c, Serial Number %s)"},
}};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Picks the row from slot and module, where 255 means unknown and slot 0 means system memory. 255
// and 255 give row 0; slot 2, module 5 gives row 2; slot 0 gives row 1 with module 255, or row 3
// with module 3. The double 255 must be tested first, or it would print as slot 255.
void located(std::uint32_t level, const Forms &f, std::uint8_t slot, std::uint8_t module, const char *serial) {
    const bool with = serial[0] != 0;
    if (slot == 255 && module == 255) {
        if (with) say(level, f.text[0][1], serial);
        else say(level, f.text[0][0]);
    } else if (slot != 0) {
        if (with) say(level, f.text[2][1], slot, module, serial);
        else say(level, f.text[2][0], slot, module);
    } else if (module == 255) {
        if (with) say(level, f.text[1][1], serial);
        else say(level, f.text[1][0]);
    } else {
        if (with) say(level, f.text[3][1], module, serial);
        else say(level, f.text[3][0], module);
    }
}
#pragma GCC diagnostic pop

}  // namespace

// Chooses the text by code alone, without checking the class. Returns 1 in all cases, including a
// null record and an unknown code. The bytes d[0] to d[2] are read whatever the stated length, and
// code 7 reads up to d[5], so a record needs that much readable memory behind its header.
int zorvasmxl_sios_ImlDisplay(void *record) {
    if (!record) return 1;
    const auto *e = static_cast<const EVT_LOG_ENTRY *>(record);
    const std::uint8_t *d = static_cast<const std::uint8_t *>(record) + sizeof(EVT_HEADER);
    // the serial number text within the record's own length
    char serial[229] = {};
    const std::size_t len = e->Hdr.wEvtLength;
    // Two data bytes, slot and module, precede the serial number. Testing the length first keeps
    // the unsigned subtraction below from wrapping. A length of header plus 10 allows 8
    // characters, and the copy stops earlier at a zero byte.
    if (len > sizeof(EVT_HEADER) + 2) {
        std::size_t n = len - sizeof(EVT_HEADER) - 2;
        // Leaves one place for the terminator, so at most 228 characters are taken.
        if (n > sizeof serial - 1) n = sizeof serial - 1;
        std::size_t i = 0;
        for (; i < n && d[2 + i]; ++i) serial[i] = static_cast<char>(d[2 + i]);
        serial[i] = 0;
    }
    const std::uint8_t slot = d[0], module = d[1];
    // d[2] changes its meaning with the code: first serial character for 1, 2 and 10, slot for 3,
    // cartridge or board for 4 and 6, and low address byte of the size for 7. These two flags
    // count only for codes 4 and 6.
    const bool cartridge = d[2] == 1, board = d[2] == 0;
    switch (e->Hdr.wCode) {
    case 1: located(NOTICE, kCorrected, slot, module, serial); break;
    case 2: located(WARNING, kUncorrectable, slot, module, serial); break;
    case 3: {
        // This code keeps its slot in d[2], not in d[0], and shows no serial number, so located
        // cannot be used.
        const std::uint8_t where = d[2];
        // Unknown needs both bytes at 255. A where of 255 with module 4 falls through to the slot
        // text and prints slot 255.
        if (where > 254 && module == 255) say(WARNING, "Uncorrectable Memory Error (Module Unknown)");
        else if (where == 0 && module == 255) say(WARNING, "Uncorrectable Memory Error (System Memory)");
        else if (where == 0) say(WARNING, "Uncorrectable Memory Error (System Memory, Memory Module %u)", module);
        else say(WARNING, "Uncorrectable Memory Error (Slot %u, Memory Module %u)", where, module);
        break;
    }
    case 4:
        // For this code the second byte is the action, not a module: 0 removed, 1 inserted, 2
        // unlocked, 3 locked. Removal and insertion also need d[2] to name a board or cartridge,
        // and print nothing for other values.
        switch (module) {
        case 0:
            if (cartridge) say(NOTICE, "Memory Cartridge Removed (Slot %u)", slot);
            else if (board) say(NOTICE, "Memory Board Removed (Slot %u)", slot);
            break;
        case 1:
            if (cartridge) say(NOTICE, "Memory Cartridge Inserted (Slot %u)", slot);
            else if (board) say(NOTICE, "Memory Board Inserted (Slot %u)", slot);
            break;
        case 2: say(NOTICE, "Memory Cartridge Unlocked (Slot %u)", slot); break;
        case 3: say(NOTICE, "Memory Cartridge Locked (Slot %u)", slot); break;
        default: break;
        }
        break;
    case 5:
        // The second byte is the condition here. The two faults, 0 and 1, are warnings, while the
        // redundancy and online states are notices.
        switch (module) {
        case 0: say(WARNING, "Memory Cartridge Bus Fault (Slot %u)", slot); break;
        case 1: say(WARNING, "Memory Cartridge Power Fault (Slot %u)", slot); break;
        case 2: say(NOTICE, "Memory Cartridge Not Redundant (Slot %u)", slot); break;
        case 3: say(NOTICE, "Memory Cartridge Online (Slot %u)", slot); break;
        default: break;
        }
        break;
    case 6:
        if (cartridge) say(WARNING, "Memory Cartridge Configuration Error (Slot %u, Memory Module %u)", slot, module);
        else if (board) say(WARNING, "Memory Board Configuration Error (Slot %u, Memory Module %u)", slot, module);
        break;
    case 7: {
        std::uint32_t size = 0;
        // Copied bytewise because d + 2 need not be aligned for a 32-bit read. The value is taken
        // in host byte order: on a little-endian machine 00 04 00 00 prints as 1024 MB.
        std::memcpy(&size, d + 2, sizeof size);
        if (module == 0) say(NOTICE, "Memory Added (Size %u MB)", static_cast<unsigned>(size));
        else if (module == 1) say(NOTICE, "Memory Successfully Removed");
        break;
    }
    case 8:
        // Slot 0 stands for system memory, as in located, but there is no unknown form, so a 255
        // prints as a number.
        if (slot) say(NOTICE, "Online Spare Memory Copy Process Started for Faulty Module (Slot %u, Memory Module %u)", slot, module);
        else say(NOTICE, "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Memory Module %u)", module);
        break;
    case 9:
        if (slot) say(NOTICE, "Mirrored Memory Engaged for Faulty Module (Slot %u, Memory Module %u)", slot, module);
        else say(NOTICE, "Mirrored Memory Engaged for Faulty Module (System Memory, Memory Module %u)", module);
        break;
    case 10: located(NOTICE, kBank, slot, module, serial); break;
    case 11:
        // Codes 11 and 12 are the bank versions of 8 and 9: the second byte is printed as a
        // character, so 66 shows as "Bank B".
        if (slot) say(NOTICE, "Online Spare Memory Copy Process Started for Faulty Module (Slot %u, Bank %c)", slot, module);
        else say(NOTICE, "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Bank %c)", module);
        break;
    case 12:
        if (slot) say(NOTICE, "Mirrored Memory Engaged for Faulty Module (Slot %u, Bank %c)", slot, module);
        else say(NOTICE, "Mirrored Memory Engaged for Faulty Module (System Memory, Bank %c)", module);
        break;
    // Codes 13 to 16 describe the whole memory subsystem, so none of the event data is used.
    case 13: say(NOTICE, "Loss of Mirroring in Memory Subsystem"); break;
    case 14: say(NOTICE, "Online Spare Memory Disabled"); break;
    case 15: say(NOTICE, "Memory Subsystem Not In RAID Mode"); break;
    case 16: say(NOTICE, "Online Spare Memory Switchover Complete"); break;
    case 17: say(NOTICE, "Memory Board Failure (Slot %u)", slot); break;
    default: break;
    }
    return 1;
}

}  // namespace zorvasmxl
