// Texts of the machine environment, memory, cache, processor, host bus,
// EISA bus, PCI bus, expansion slot and POST classes (2 to 10).
#include <cstdio>

#include "evtfmt.h"

namespace evtstr {

// ---- class 2, machine environment ----

static const Family kOverheat = {
    "System Overheating (Zone %s, Location %s, Temperature %s)",
    "External Chassis Overheating (Chassis %s, Zone %s, Location %s, Temperature %s)",
    "External Storage System Overheating (%sSlot %s, Zone %s, Location %s, Temperature %s)",
    "Internal Storage System Overheating (%sSlot %s, Zone %s, Location %s, Temperature %s)",
    "Server Blade Enclosure Overheating (Zone %s, Location %s, Temperature %s, %s)",
    "Power Enclosure Overheating (Zone %s, Location %s, Temperature %s, %s)",
};
// The entries stand in the same order as in kOverheat: system, external chassis, external storage,
// internal storage, blade enclosure, power enclosure. Initialisation is by position, so a wording
// moved up or down would be printed for another kind of place. The first %s of the storage forms
// touches the word Slot, so whatever fills it has to bring its own separator.
static const Family kFanFailure = {
    "Fan Failure (Fan %s, Location %s)",
    "External Chassis Fan Failure (Chassis %s, Fan %s, Location %s)",
    "External Storage System Fan Failure (%sSlot %s, Fan %s, Location %s)",
    "Internal Storage System Fan Failure (%sSlot %s, Fan %s, Location %s)",
    "Server Blade Enclosure Fan Failure (Fan %s, Location %s, %s)",
    "Power Enclosure Fan Failure (Fan %s, Location %s, %s)",
};
// Unlike the other families, the two enclosure wordings here take no closing argument, so
// TranslateClass02 passes empty lists for this family and never calls GetChassisEx for it.
static const Family kSidePanel = {
    "Side panel removed or improperly installed",
    "External Chassis side panel removed or improperly installed (Chassis %s)",
    "External Storage System side panel removed or improperly installed (%sSlot %s)",
    "Internal Storage System side panel removed or improperly installed (%sSlot %s)",
    "Server Blade Enclosure side panel removed or improperly installed",
    "Power Enclosure side panel removed or improperly installed",
};
// The placeholders match kFanFailure entry by entry. TranslateClass02 relies on that: it picks one
// of the three fan families and hands them the same argument lists.
static const Family kFanRemoved = {
    "System Fan Removed (Fan %s, Location %s)",
    "External Chassis Fan Removed (Chassis %s, Fan %s, Location %s)",
    "External Storage System Fan Removed (%sSlot %s, Fan %s, Location %s)",
    "Internal Storage System Fan Removed (%sSlot %s, Fan %s, Location %s)",
    "Server Blade Enclosure Fan Removed (Fan %s, Location %s, %s)",
    "Power Enclosure Fan Removed (Fan %s, Location %s, %s)",
};
static const Family kFanInserted = {
    "System Fan Inserted (Fan %s, Location %s)",
    "External Chassis Fan Inserted (Chassis %s, Fan %s, Location %s)",
    "External Storage System Fan Inserted (%sSlot %s, Fan %s, Location %s)",
    "Internal Storage System Fan Inserted (%sSlot %s, Fan %s, Location %s)",
    "Server Blade Enclosure Fan Inserted (Fan %s, Location %s, %s)",
    "Power Enclosure Fan Inserted (Fan %s, Location %s, %s)",
};
// There is no fan number here, only the location, because the condition concerns a group of fans
// rather than one.
static const Family kFansNotRedundant = {
    "System Fans Not Redundant (Location %s)",
    "External Chassis Fans Not Redundant (Chassis %s, Location %s)",
    "External Storage System Fans Not Redundant (%sSlot %s, Location %s)",
    "Internal Storage System Fans Not Redundant (%sSlot %s, Location %s)",
    "Server Blade Enclosure Fans Not Redundant (Location %s, %s)",
    "Power Enclosure Fans Not Redundant (Location %s, %s)",
};

// Most cases hand Place two argument lists: the first fits the system wording of the family, the
// second the two enclosure wordings, which end with one more %s filled by GetChassisEx. A new %s
// in a family needs a matching entry in the right list. Codes outside 1 to 12 write nothing.
void TranslateClass02(uint16_t wEventCode, const EvtData &d, Out &out) {
    const EVT_FREE_FORM &f = d.f();
    Scratch sc;
    std::string_view extra;
    switch (wEventCode) {
    case 1:
    case 10: {
        const EVT_MACH_OVERHEAT &r = f.MachHeat;
        std::string_view name = EVT_TEXT(d, EVT_MACH_OVERHEAT, cChassisName);
        // This is the second text of the record, the one after the chassis name. It is fetched for
        // both codes but printed at the end for code 10 only.
        extra = EVT_NEXT(d, EVT_MACH_OVERHEAT, cChassisName);
        Text zone = Byte2Str(r.bZoneId, sc.next());
        const char *location = GetLocation(r.bZoneType);
        Text temp = GetTemp(r.bTemp, sc.next());
        Place(out, sc, kOverheat, r.Chassis, name, {}, {zone, location, temp},
              {zone, location, temp, GetChassisEx(name, r.Chassis, sc.next())});
        break;
    }
    case 2:
    case 8:
    case 4:
    case 5: {
        // The fan failure, removed and inserted records share one layout.
        const EVT_MACH_FAN_FAIL &r = f.MachFan;
        std::string_view name = EVT_TEXT(d, EVT_MACH_FAN_FAIL, cChassisName);
        extra = EVT_NEXT(d, EVT_MACH_FAN_FAIL, cChassisName);
        Text fan = Byte2Str(r.bFanId, sc.next());
        const char *location = GetLocation(r.bFanZoneType);
        // Codes 2 and 8 both fall through to kFanFailure; they differ only in the extra text that
        // code 8 gets after the switch.
        const Family &fam = wEventCode == 4 ? kFanRemoved : wEventCode == 5 ? kFanInserted : kFanFailure;
        Place(out, sc, fam, r.Chassis, name, {}, {fan, location},
              {fan, location, GetChassisEx(name, r.Chassis, sc.next())});
        break;
    }
    case 3:
    case 9: {
        const EVT_MACH_DOOR_OPEN &r = f.MachDoor;
        std::string_view name = EVT_TEXT(d, EVT_MACH_DOOR_OPEN, cChassisName);
        extra = EVT_NEXT(d, EVT_MACH_DOOR_OPEN, cChassisName);
        Place(out, sc, kSidePanel, r.Chassis, name, {}, {}, {});
        break;
    }
    case 6: {
        const EVT_MACH_FAN_NOT_REDUNDANT &r = f.MachFanNotRed;
        std::string_view name = EVT_TEXT(d, EVT_MACH_FAN_NOT_REDUNDANT, cChassisName);
        const char *location = GetLocation(r.bFanZoneType);
        // This record has no extra text to fetch, so extra stays empty for code 6.
        Place(out, sc, kFansNotRedundant, r.Chassis, name, {}, {location},
              {location, GetChassisEx(name, r.Chassis, sc.next())});
        break;
    }
    case 7:
        // The shared-location record is worded without a chassis, so it bypasses Place and has a
        // single wording instead of a family.
        out.format("System Fans Not Redundant (Shared Location %s)",
                   {GetLocation(f.MachFanNotRedShared.bSharedFanZoneType)});
        break;
    case 11:
        TranslateMachFanFailSAS(out, d);
        break;
    case 12:
        TranslateMachOverheatSAS(out, d);
        break;
    }
    // Codes 8, 9 and 10 reuse the layouts and wordings of 2, 3 and 1, and differ by this appended
    // text. It has to come after the switch, since the main text must already be in out.
    if (wEventCode == 8 || wEventCode == 9 || wEventCode == 10) AppendExtra(out, extra);
}

// ---- class 3, main memory ----

// The wordings of one memory text: module unknown, slot, system memory
// module, plain system memory; each also with a serial number.
struct MemForms {
    // Each wording is followed by its twin with a serial number, whose %s comes last. MemText
    // therefore passes one argument list to both, with the serial at the end; the plain wording
    // has no placeholder for it. The tables below are filled by position and must keep this order.
    const char *unknown, *unknown_sn, *slot, *slot_sn, *sys_module, *sys_module_sn, *sys, *sys_sn;
};

static const MemForms kCorrected = {
    "Corrected Memory Error threshold exceeded (Memory Module Unknown)",
    "Corrected Memory Error threshold exceeded (Memory Module Unknown, Serial Number %s)",
    "Corrected Memory Error threshold exceeded (Slot %s, Memory Module %s)",
    "Corrected Memory Error threshold exceeded (Slot %s, Memory Module %s, Serial Number %s)",
    "Corrected Memory Error threshold exceeded (System Memory, Memory Module %s)",
    "Corrected Memory Error threshold exceeded (System Memory, Memory Module %s, Serial Number %s)",
    "Corrected Memory Error threshold exceeded (System Memory)",
    "Corrected Memory Error threshold exceeded (System Memory, Serial Number %s)",
};
// Used for a single module (code 2) and also as the first candidate of a multi-module record (code
// 3).
static const MemForms kUncorrectable = {
    "Uncorrectable Memory Error (Module Unknown)",
    "Uncorrectable Memory Error (Module Unknown, Serial Number %s)",
    "Uncorrectable Memory Error (Slot %s, Memory Module %s)",
    "Uncorrectable Memory Error (Slot %s, Memory Module %s, Serial Number %s)",
    "Uncorrectable Memory Error (System Memory, Memory Module %s)",
    "Uncorrectable Memory Error (System Memory, Memory Module %s, Serial Number %s)",
    "Uncorrectable Memory Error (System Memory)",
    "Uncorrectable Memory Error (System Memory, Serial Number %s)",
};
// These wordings open with a space and "or" because they are written straight after the first
// candidate's text into the same output.
static const MemForms kOrCandidate = {
    " or (Module Unknown)",
    " or (Module Unknown, Serial Number %s)",
    " or (Slot %s, Memory Module %s)",
    " or (Slot %s, Memory Module %s, Serial Number %s)",
    " or (System Memory, Memory Module %s)",
    " or (System Memory, Memory Module %s, Serial Number %s)",
    " or (System Memory)",
    " or (System Memory, Serial Number %s)",
};
// Goes with bank set to true in MemText, so the module byte is shown as a character rather than a
// number. The last two entries are the same as in kCorrected, since they name no bank.
static const MemForms kCorrectedBank = {
    "Corrected Memory Error threshold exceeded (Bank Unknown)",
    "Corrected Memory Error threshold exceeded (Bank Unknown, Serial Number %s)",
    "Corrected Memory Error threshold exceeded (Slot %s, Bank %s)",
    "Corrected Memory Error threshold exceeded (Slot %s, Bank %s, Serial Number %s)",
    "Corrected Memory Error threshold exceeded (System Memory, Bank %s)",
    "Corrected Memory Error threshold exceeded (System Memory, Bank %s, Serial Number %s)",
    "Corrected Memory Error threshold exceeded (System Memory)",
    "Corrected Memory Error threshold exceeded (System Memory, Serial Number %s)",
};

// Module unknown: slot and module both 0xFF; else a slot other than 0 is the
// slot form, slot 0 the system memory forms.
static void MemText(Out &out, Scratch &sc, const MemForms &m, uint8_t slot, uint8_t module,
                    std::string_view serial, bool bank) {
    // Converted ahead of the branches because both the slot form and the system module form use
    // it.
    Text mod = bank ? Char2Str(module, sc.next()) : Byte2Str(module, sc.next());
    bool sn = !serial.empty();
    // Both bytes have to be 0xFF here. Slot 0xFF with module 3 still takes the slot form, and slot
    // 0 with module 0xFF ends in the plain system memory form. This test must stay first, or the
    // slot branch would catch the unknown module.
    if (slot == 0xFF && module == 0xFF)
        out.format(sn ? m.unknown_sn : m.unknown, {serial});
    else if (slot != 0)
        out.format(sn ? m.slot_sn : m.slot, {Byte2Str(slot, sc.next()), mod, serial});
    else if (module != 0xFF)
        out.format(sn ? m.sys_module_sn : m.sys_module, {mod, serial});
    else
        out.format(sn ? m.sys_sn : m.sys, {serial});
}

// The candidates' serial numbers: the list (at most 511 characters) cut at
// commas into at most `count` fields, each reformatted into 80 bytes.
struct SerialFields {
    // One buffer per candidate, matching the limit of 4 in Candidates. An empty field means that
    // the candidate has no serial number.
    char buf[4][80];
    std::string_view field[4];
};

// Position in the list ties a serial to its module, so empty entries count. "A1,,C3" gives field 0
// "A1", field 1 empty and field 2 "C3", and the module at index 1 is printed without a serial.
// Entries past count are dropped.
static void SplitSerials(std::string_view list, unsigned count, SerialFields &sf) {
    list = list.substr(0, 511);
    // All four are cleared first, since the loop may stop early and callers read a field for every
    // candidate.
    for (unsigned i = 0; i < 4; ++i) sf.field[i] = {};
    for (unsigned i = 0; i < count && i < 4; ++i) {
        size_t comma = list.find(',');
        // When no comma is left, comma is npos and substr takes the whole rest, so the last entry
        // needs no case of its own.
        sf.field[i] = CopyAndReformat(sf.buf[i], sizeof sf.buf[i], list.substr(0, comma));
        // The loop must end before remove_prefix: npos + 1 wraps to 0, nothing would be removed,
        // and the last serial would be repeated in the fields that follow.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// Caps the record's own count, so that 7 gives 4 and the loops stay within the four serial fields.
// It can return 0, which each caller handles for itself.
static unsigned Candidates(const EVT_MAIN_MEMORY_MULTI &r) {
    return r.bResolution < 4 ? r.bResolution : 4;
}

// The first module is written whatever the count says, then one "or" text for each further
// candidate. With bResolution 3 that is one text from first and two from kOrCandidate; with 0 or 1
// it is the first alone.
static void MemMulti(Out &out, Scratch &sc, const EvtData &d, const MemForms &first) {
    const EVT_MAIN_MEMORY_MULTI &r = d.f().MainMemMulti;
    SerialFields sf;
    // All four fields are split here, not just Candidates(r), so the first module keeps its serial
    // even when bResolution is 0.
    SplitSerials(EVT_TEXT(d, EVT_MAIN_MEMORY_MULTI, cSerialNumber), 4, sf);
    MemText(out, sc, first, r.mm[0].bSlot, r.mm[0].bModule, sf.field[0], false);
    for (unsigned n = 1; n < Candidates(r); ++n)
        MemText(out, sc, kOrCandidate, r.mm[n].bSlot, r.mm[n].bModule, sf.field[n], false);
}

// Gathers the candidates into one list and puts it into fmt, which therefore needs exactly one %s.
// In these records bSlot is printed as the processor number.
static void MemByProcessor(Out &out, Scratch &sc, const EvtData &d, const char *fmt) {
    const EVT_MAIN_MEMORY_MULTI &r = d.f().MainMemMulti;
    SerialFields sf;
    // With a count of 0 no serial is split off, so the one entry still written below carries none.
    SplitSerials(EVT_TEXT(d, EVT_MAIN_MEMORY_MULTI, cSerialNumber), Candidates(r), sf);
    // Room for four entries: about 44 characters of fixed wording, up to 80 of serial and two
    // numbers of up to three digits make 130 each, so 520, plus 15 for three separators.
    char list[640];
    Out all(list, sizeof list);
    // At least one entry is written, so a record with bResolution 0 still names its first module.
    unsigned count = Candidates(r) ? Candidates(r) : 1;
    for (unsigned n = 0; n < count; ++n) {
        Text sn;
        if (!sf.field[n].empty()) {
            // The comma belongs to the optional part, so an entry without a serial closes right
            // after the module number.
            sn += Text(", Serial Number ");
            sn += Text(sf.field[n]);
        }
        if (n) all.put(", or ");
        all.format("(Processor %s, Memory Module %s%s)",
                   {Byte2Str(r.mm[n].bSlot, sc.next()), Byte2Str(r.mm[n].bModule, sc.next()), sn});
    }
    out.format(fmt, {all.str()});
}

// Works in two steps: codes 1 to 18 are handled by the first switch, 19 to 23 by the second, which
// is reached only when kHealth is false. Unknown codes and unknown field values leave out
// untouched.
void TranslateClass03(uint16_t wEventCode, const EvtData &d, Out &out) {
    const EVT_FREE_FORM &f = d.f();
    Scratch sc;
    switch (wEventCode) {
    case 1:
        MemText(out, sc, kCorrected, f.MainMem.bSlot, f.MainMem.bModule,
                EVT_TEXT(d, EVT_MAIN_MEMORY, cSerialNumber), false);
        break;
    case 2:
        MemText(out, sc, kUncorrectable, f.MainMem.bSlot, f.MainMem.bModule,
                EVT_TEXT(d, EVT_MAIN_MEMORY, cSerialNumber), false);
        break;
    case 3:
        // The same wordings as code 2 for the first module, followed by the other candidates; code
        // 19 does likewise for corrected errors.
        MemMulti(out, sc, d, kUncorrectable);
        break;
    case 4: {
        const EVT_MAIN_MEMORY_USER_ACTION &r = f.MainMemAction;
        Text slot = Byte2Str(r.bSlot, sc.next());
        // Stays null for an action above 3, or for an insertion or removal where bCartridgeOrBoard
        // is neither 0 nor 1; then nothing is written. Actions 2 and 3 do not look at that field.
        const char *fmt = nullptr;
        switch (r.bAction) {
        case 0:
            fmt = r.bCartridgeOrBoard == 1   ? "Memory Cartridge Removed (Slot %s)"
                  : r.bCartridgeOrBoard == 0 ? "Memory Board Removed (Slot %s)"
                                             : nullptr;
            break;
        case 1:
            fmt = r.bCartridgeOrBoard == 1   ? "Memory Cartridge Inserted (Slot %s)"
                  : r.bCartridgeOrBoard == 0 ? "Memory Board Inserted (Slot %s)"
                                             : nullptr;
            break;
        case 2: fmt = "Memory Cartridge Unlocked (Slot %s)"; break;
        case 3: fmt = "Memory Cartridge Locked (Slot %s)"; break;
        }
        if (fmt) out.format(fmt, {slot});
        break;
    }
    case 5: {
        const EVT_MAIN_MEMORY_HW_STATUS &r = f.MainMemHwStat;
        static const char *const kStatus[] = {
            "Memory Cartridge Bus Fault (Slot %s)",
            "Memory Cartridge Power Fault (Slot %s)",
            "Memory Cartridge Not Redundant (Slot %s)",
            "Memory Cartridge Online (Slot %s)",
        };
        // The check keeps the index within the four texts of kStatus; a new status needs both a
        // text and a higher limit.
        if (r.bStatus < 4) out.format(kStatus[r.bStatus], {Byte2Str(r.bSlot, sc.next())});
        break;
    }
    case 6: {
        const EVT_MAIN_MEMORY_CONFIG_ERR &r = f.MainMemCfErr;
        // As in code 4, 1 stands for a cartridge and 0 for a board, and any other value prints
        // nothing.
        const char *fmt = r.bCartridgeOrBoard == 1 ? "Memory Cartridge Configuration Error (Slot %s, Memory Module %s)"
                          : r.bCartridgeOrBoard == 0 ? "Memory Board Configuration Error (Slot %s, Memory Module %s)"
                                                     : nullptr;
        if (fmt) out.format(fmt, {Byte2Str(r.bSlot, sc.next()), Byte2Str(r.bModule, sc.next())});
        break;
    }
    case 7: {
        const EVT_MAIN_MEMORY_CONFIG_CHG &r = f.MainMemCfChg;
        // Only an addition reports its size; a removal prints a fixed text and ignores ulSize.
        if (r.bAction == 0)
            out.format("Memory Added (Size %s MB)", {Dword2Str(r.ulSize, sc.next())});
        else if (r.bAction == 1)
            out.put("Memory Successfully Removed");
        break;
    }
    case 8:
    case 9: {
        // Codes 8 and 9 share one record type but live in different members of the free-form
        // record. Slot 0 means system memory; there is no wording for an unknown module, so slot
        // 0xFF is printed as a slot.
        const EVT_MAIN_MEMORY_SPARE_ENGAGED &r = wEventCode == 8 ? f.MainMemSpare : f.MainMemMirror;
        Text module = Byte2Str(r.bModule, sc.next());
        if (r.bSlot != 0)
            out.format(wEventCode == 8 ? "Online Spare Memory Copy Process Started for Faulty Module (Slot %s, Memory Module %s)"
                                       : "Mirrored Memory Engaged for Faulty Module (Slot %s, Memory Module %s)",
                       {Byte2Str(r.bSlot, sc.next()), module});
        else
            out.format(wEventCode == 8 ? "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Memory Module %s)"
                                       : "Mirrored Memory Engaged for Faulty Module (System Memory, Memory Module %s)",
                       {module});
        break;
    }
    case 10:
        MemText(out, sc, kCorrectedBank, f.MainMem.bSlot, f.MainMem.bModule,
                EVT_TEXT(d, EVT_MAIN_MEMORY, cSerialNumber), true);
        break;
    case 11:
    case 12: {
        const EVT_MAIN_MEMORY_SPARE_ENGAGED &r = wEventCode == 11 ? f.MainMemSpare : f.MainMemMirror;
        bool spare = wEventCode == 11;
        // Same records as codes 8 and 9, but here the module byte is a bank and is shown as a
        // character.
        Text bank = Char2Str(r.bModule, sc.next());
        // This has to precede the slot tests, as slot 0xFF would otherwise end in the last branch.
        // With kHealth set that is what happens: the unknown module is printed in the slot form.
        if (!kHealth && r.bSlot == 0xFF && r.bModule == 0xFF)
            out.put(spare ? "Online Spare Memory Copy Process Started for Faulty Module (Module Unknown)"
                          : "Mirrored Memory Engaged for Faulty Module (Module Unknown)");
        else if (r.bSlot == 0)
            out.format(spare ? "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Bank %s)"
                             : "Mirrored Memory Engaged for Faulty Module (System Memory, Bank %s)",
                       {bank});
        else
            out.format(spare ? "Online Spare Memory Copy Process Started for Faulty Module (Slot %s, Bank %s)"
                             : "Mirrored Memory Engaged for Faulty Module (Slot %s, Bank %s)",
                       {Byte2Str(r.bSlot, sc.next()), bank});
        break;
    }
    case 13: out.put("Loss of Mirroring in Memory Subsystem"); break;
    case 14: out.put("Online Spare Memory Disabled"); break;
    case 15: out.put("Memory Subsystem Not In RAID Mode"); break;
    case 16: out.put("Online Spare Memory Switchover Complete"); break;
    case 17:
        out.format("Memory Board Failure (Slot %s)", {Byte2Str(f.MainMemBoardFailure.bSlot, sc.next())});
        break;
    case 18: {
        const EVT_MAIN_MEMORY_FAIL_IN_ROM_DIAG &r = f.MainMemFailInRomDiag;
        std::string_view serial = EVT_TEXT(d, EVT_MAIN_MEMORY_FAIL_IN_ROM_DIAG, szSerialNumber);
        std::string_view spare = EVT_NEXT(d, EVT_MAIN_MEMORY_FAIL_IN_ROM_DIAG, szSerialNumber);
        char board[32] = "";
        // The prefix carries its own comma and space, and stays empty for board 0. Board 2, module
        // 5 and serial X1 give "(Board 2, Memory Module 5, Serial Number X1)"; with board 0 the
        // text starts at "Memory Module 5".
        if (r.bBoard != 0) snprintf(board, sizeof board, "Board %d, ", r.bBoard);
        Text sn;
        if (!serial.empty()) {
            sn += Text(", Serial Number ");
            sn += Text(serial);
        }
        // The spare number is tested apart from the serial, so either can appear without the
        // other, and the serial comes first when both do.
        if (!spare.empty()) {
            sn += Text(", Spare Number ");
            sn += Text(spare);
        }
        // The flag selects only the wording; both formats take the same three arguments in the
        // same order.
        out.format(r.flags & EVT_MEM_ROM_DIAG_NOT_ISOLATED
                       ? "Uncorrectable Memory Error detected by ROM-based memory validation (unable to isolate to single module) (%sMemory Module %d%s)"
                       : "Uncorrectable Memory Error detected by ROM-based memory validation (%sMemory Module %d%s)",
                   {board, r.bModule, sn});
        break;
    }
    }
    // A code added to the switch below is silent when kHealth is set; one that must be translated
    // in both settings belongs in the switch above.
    if (kHealth) return;
    switch (wEventCode) {
    case 19:
        MemMulti(out, sc, d, kCorrected);
        break;
    case 20:
        MemByProcessor(out, sc, d, "Corrected Memory Error threshold exceeded (%s)");
        break;
    case 23:
        MemByProcessor(out, sc, d, "Uncorrectable Memory Error (%s)");
        break;
    case 21:
    case 22: {
        // As in MemByProcessor, bSlot holds the processor number in these records, so 0 has no
        // special meaning and there is no system memory form.
        const EVT_MAIN_MEMORY_SPARE_ENGAGED_PROC &r = wEventCode == 21 ? f.MainMemSpareProc : f.MainMemMirrorProc;
        std::string_view serial = EVT_TEXT(d, EVT_MAIN_MEMORY_SPARE_ENGAGED_PROC, cSerialNumber);
        Text sn;
        if (!serial.empty()) {
            sn += Text(", Serial Number ");
            sn += Text(serial);
        }
        out.format(wEventCode == 21 ? "Online Spare Memory Copy Process Started for Faulty Module (Processor %s, Memory Module %s%s)"
                                    : "Mirrored Memory Engaged for Faulty Module (Processor %s, Memory Module %s%s)",
                   {Byte2Str(r.bSlot, sc.next()), Byte2Str(r.bModule, sc.next()), sn});
        break;
    }
    }
}

// ---- classes 4 to 10 ----

void TranslateClass04(uint16_t wEventCode, const EvtData &d, Out &out) {
    Scratch sc;
    if (wEventCode == 1)
        out.format("Accelerator Cache Memory Parity Error (Socket %s)",
                   {Byte2Str(d.f().CacheAccelError.bSocket, sc.next())});
}

void TranslateClass05(uint16_t wEventCode, const EvtData &d, Out &out) {
    Scratch sc;
    // Both codes read the same record, although its name speaks of correctable errors only.
    const EVT_CPU_CORRECTABLE &r = d.f().CpuCorr;
    if (wEventCode == 1)
        out.format("Processor Correctable error threshold exceeded (Board %s, Processor %s)",
                   {Byte2Str(r.bSlot, sc.next()), Byte2Str(r.bSocket, sc.next())});
    else if (wEventCode == 2)
        out.format("Processor Uncorrectable internal error (Board %s, Processor %s)",
                   {Byte2Str(r.bSlot, sc.next()), Byte2Str(r.bSocket, sc.next())});
}

void TranslateClass06(uint16_t wEventCode, const EvtData &d, Out &out) {
    Scratch sc;
    if (wEventCode == 1) {
        // Only 0 (address) and 1 (data) have a wording; any other bError leaves the output empty.
        if (d.f().HbUncorr.bError == 0)
            out.put("Unrecoverable Host Bus Address Parity error");
        else if (d.f().HbUncorr.bError == 1)
            out.put("Unrecoverable Host Bus Data Parity error");
    } else if (wEventCode == 2) {
        out.format("Unrecoverable Intermodule Bus error (Error code %s)",
                   {Dword2HexStr(d.f().IntModUncorr.ulError, sc.next())});
    }
}

void TranslateClass07(uint16_t wEventCode, const EvtData &d, Out &out) {
    Scratch sc;
    // Only codes 1 and 3 print the slot; 2 and 4 concern the bus and ignore it.
    Text slot = Byte2Str(d.f().EisaBus.bSlot, sc.next());
    switch (wEventCode) {
    case 1: out.format("EISA Expansion Bus Master Timeout (Slot %s)", {slot}); break;
    case 2: out.put("EISA Expansion Bus Slave Timeout"); break;
    case 3: out.format("EISA Expansion Board Error (Slot %s)", {slot}); break;
    case 4: out.put("EISA Expansion Bus Arbitration Error"); break;
    }
}

void TranslateClass08(uint16_t wEventCode, const EvtData &d, Out &out) {
    Scratch sc;
    const EVT_PCI_BUS &r = d.f().PciBus;
    if (wEventCode != 1) return;
    Text slot = Byte2Str(r.bSlot, sc.next());
    Text bus = Byte2Str(r.bBus, sc.next());
    Text device = Byte2Str(r.bDevice, sc.next());
    Text function = Byte2Str(r.bFunction, sc.next());
    // Chassis id 0 means that the record names no chassis, and the shorter wording is used.
    if (r.Chassis.bId != 0)
        out.format("PCI Bus Error (Chassis %s, Slot %s, Bus %s, Device %s, Function %s)",
                   {Byte2Str(r.Chassis.bId, sc.next()), slot, bus, device, function});
    else
        out.format("PCI Bus Error (Slot %s, Bus %s, Device %s, Function %s)", {slot, bus, device, function});
}

void TranslateClass09(uint16_t wEventCode, const EvtData &d, Out &out) {
    // The row is the event code less 1; column 0 is the wording with a chassis, column 1 the one
    // without. Code 5 with chassis 2 and slot 3 takes row 4, column 0: "Slot Power Fault (Chassis
    // 2, Slot 3)".
    static const char *const kTexts[9][2] = {
        {"Slot Release Lever Opened (Chassis %s, Slot %s)", "Slot Release Lever Opened (Slot %s)"},
        {"Slot Release Lever Closed (Chassis %s, Slot %s)", "Slot Release Lever Closed (Slot %s)"},
        {"Slot Power On (Chassis %s, Slot %s)", "Slot Power On (Slot %s)"},
        {"Slot Power Off (Chassis %s, Slot %s)", "Slot Power Off (Slot %s)"},
        {"Slot Power Fault (Chassis %s, Slot %s)", "Slot Power Fault (Slot %s)"},
        {"Slot Power Up Fault (Chassis %s, Slot %s)", "Slot Power Up Fault (Slot %s)"},
        {"Unexpected Slot Power Loss (Chassis %s, Slot %s)", "Unexpected Slot Power Loss (Slot %s)"},
        {"Adapter Initialization Failure (Chassis %s, Slot %s)", "Adapter Initialization Failure (Slot %s)"},
        {"Adapter Failure (Chassis %s, Slot %s)", "Adapter Failure (Slot %s)"},
    };
    // Must come before the table is read: code 0 would give row -1 and code 10 row 9, both outside
    // it.
    if (wEventCode < 1 || wEventCode > 9) return;
    Scratch sc;
    const EVT_EXPANSION_SLOT &r = d.f().Slot;
    Text slot = Byte2Str(r.bSlot, sc.next());
    if (r.Chassis.bId != 0)
        out.format(kTexts[wEventCode - 1][0], {Byte2Str(r.Chassis.bId, sc.next()), slot});
    else
        out.format(kTexts[wEventCode - 1][1], {slot});
}

void TranslateClass0A(uint16_t wEventCode, const EvtData &d, Out &out) {
    if (wEventCode != 1) return;
    // Holds the reformatted message while it is being formatted; it is local, so nothing may keep
    // a pointer to it after the return.
    char message[256];
    out.format("POST Error: %s", {CopyAndReformat(message, sizeof message, EVT_TEXT(d, EVT_POST_MESSAGE, cMessage))});
}

}  // namespace evtstr
