// Texts of the power, ASR, operating system, network adapter, SCSI, drive
// array, unrecoverable error, ROM revision and maintenance note classes.
#include "evtfmt.h"

namespace evtstr {

// ---- class 11, power subsystem ----

static const Family kPsFailure = {
    "System Power Supply: %s (Power Supply %s)",
    "External Chassis Power Supply: %s (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply: %s (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply: %s (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure Power Supply: %s (Power Supply %s, %s)",
    "Power Enclosure Power Supply: %s (Power Supply %s, %s)",
};
// The six texts of a Family stand in a fixed order: system, external chassis, external storage,
// internal storage, blade enclosure, power enclosure. The placeholders of a row must match what
// Place supplies for that position, so rows cannot be swapped or given extra placeholders on their
// own.
static const Family kPsRemoved = {
    "System Power Supply Removed (Power Supply %s)",
    "External Chassis Power Supply Removed (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply Removed (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply Removed (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure Power Supply Removed (Power Supply %s, %s)",
    "Power Enclosure Power Supply Removed (Power Supply %s, %s)",
};
// Used with the same argument lists as kPsRemoved, so the placeholders of the two tables must stay
// alike row by row.
static const Family kPsInserted = {
    "System Power Supply Inserted (Power Supply %s)",
    "External Chassis Power Supply Inserted (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply Inserted (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply Inserted (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure Power Supply Inserted (Power Supply %s, %s)",
    "Power Enclosure Power Supply Inserted (Power Supply %s, %s)",
};
// The first placeholder of the enclosure rows is the redundancy kind, the second the chassis name.
// The system row takes no argument at all.
static const Family kPsNotRedundant = {
    "System Power Supplies Not Redundant",
    "External Chassis Power Supplies Not Redundant (Chassis %s)",
    "External Storage System Power Supplies Not Redundant (%sSlot %s)",
    "Internal Storage System Power Supplies Not Redundant (%sSlot %s)",
    "Server Blade Enclosure Power Supplies Not Redundant (in %s, %s)",
    "Power Enclosure Power Supplies Not Redundant (in %s, %s)",
};
// The enclosure rows have no placeholders, unlike those of kPsNotRedundant, because both callers
// pass an empty enclosure list.
static const Family kPowerModulesNotRedundant = {
    "System Power Modules Not Redundant",
    "External Chassis Power Modules Not Redundant (Chassis %s)",
    "External Storage System Power Modules Not Redundant (%sSlot %s)",
    "Internal Storage System Power Modules Not Redundant (%sSlot %s)",
    "Server Blade Enclosure Power Modules Not Redundant",
    "Power Enclosure Power Modules Not Redundant",
};
// Only the enclosure rows have room for a reason. In the storage rows the first placeholder runs
// straight into "Slot", so whatever fills it must bring its own separator or be empty.
static const Family kAcProblem = {
    "System AC Power Problem (Power Supply %s)",
    "External Chassis AC Power Problem (Chassis %s, Power Supply %s)",
    "External Storage System AC Power Problem (%sSlot %s, Power Supply %s)",
    "Internal Storage System AC Power Problem (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure AC Power Problem (Power Supply %s, Reason: %s, %s)",
    "Power Enclosure AC Power Problem (Power Supply %s, Reason: %s, %s)",
};
// Shaped like kAcProblem, with the voltage in the place of the reason and again in the enclosure
// rows only.
static const Family kAcOverload = {
    "System AC Power Overload (Power Supply %s)",
    "External Chassis AC Power Overload (Chassis %s, Power Supply %s)",
    "External Storage System AC Power Overload (%sSlot %s, Power Supply %s)",
    "Internal Storage System AC Power Overload (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure AC Power Overload (Power Supply %s, Voltage: %s, %s)",
    "Power Enclosure AC Power Overload (Power Supply %s, Voltage: %s, %s)",
};
// The enclosure rows take the supply number alone, so the caller builds no chassis name for them.
static const Family kPsPoweredUp = {
    "System Power Supply Powered Up (Power Supply %s)",
    "External Chassis System Power Supply Powered Up (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply Powered Up (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply Powered Up (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure System Power Supply Powered Up (Power Supply %s)",
    "Power Enclosure System Power Supply Powered Up (Power Supply %s)",
};
// Chosen against kPsPoweredUp by the event code with identical arguments; a placeholder added to
// one table is needed in the other.
static const Family kPsPoweredDown = {
    "System Power Supply Powered Down (Power Supply %s)",
    "External Chassis System Power Supply Powered Down (Chassis %s, Power Supply %s)",
    "External Storage System Power Supply Powered Down (%sSlot %s, Power Supply %s)",
    "Internal Storage System Power Supply Powered Down (%sSlot %s, Power Supply %s)",
    "Server Blade Enclosure System Power Supply Powered Down (Power Supply %s)",
    "Power Enclosure System Power Supply Powered Down (Power Supply %s)",
};
// Shares its call with kPowerModuleOverload, so both must take the same arguments. The error code
// of the record has no placeholder in these texts.
static const Family kPowerModuleFailure = {
    "System Power Module Failure (Power Module %s)",
    "External Chassis Power Module Failure (Chassis %s, Power Module %s)",
    "External Storage System Power Module Failure (%sSlot %s, Power Module %s)",
    "Internal Storage System Power Module Failure (%sSlot %s, Power Module %s)",
    "Server Blade Enclosure Power Module Failure (Power Module %s)",
    "Power Enclosure Power Module Failure (Power Module %s)",
};
// Pairs with kPowerModuleInserted in one call and must keep the same placeholders.
static const Family kPowerModuleRemoved = {
    "System Power Module Removed (Power Module %s)",
    "External Chassis Power Module Removed (Chassis %s, Power Module %s)",
    "External Storage System Power Module Removed (%sSlot %s, Power Module %s)",
    "Internal Storage System Power Module Removed (%sSlot %s, Power Module %s)",
    "Server Blade Enclosure Power Module Removed (Power Module %s)",
    "Power Enclosure Power Module Removed (Power Module %s)",
};
static const Family kPowerModuleInserted = {
    "System Power Module Inserted (Power Module %s)",
    "External Chassis Power Module Inserted (Chassis %s, Power Module %s)",
    "External Storage System Power Module Inserted (%sSlot %s, Power Module %s)",
    "Internal Storage System Power Module Inserted (%sSlot %s, Power Module %s)",
    "Server Blade Enclosure Power Module Inserted (Power Module %s)",
    "Power Enclosure Power Module Inserted (Power Module %s)",
};
// The voltage of an overloaded module is not printed, unlike that of an overloaded supply in
// kAcOverload.
static const Family kPowerModuleOverload = {
    "System Power Module Overload (Power Module %s)",
    "External Chassis Power Module Overload (Chassis %s, Power Module %s)",
    "External Storage System Power Module Overload (%sSlot %s, Power Module %s)",
    "Internal Storage System Power Module Overload (%sSlot %s, Power Module %s)",
    "Server Blade Enclosure Power Module Overload (Power Module %s)",
    "Power Enclosure Power Module Overload (Power Module %s)",
};

// Most cases build their strings and let Place choose the row of a Family from the chassis. Codes
// 17, 18 and 19 repeat the texts of 8, 2 and 1 and then add the extra text stored at the end of
// the record. A code outside 1 to 20 writes nothing.
void TranslateClass0B(uint16_t wEventCode, const EvtData &d, Out &out) {
    const EVT_FREE_FORM &f = d.f();
    Scratch sc;
    // A view into the event data, not a copy. It stays empty unless one of the three pairs with
    // extra text sets it.
    std::string_view extra;
    switch (wEventCode) {
    case 1:
    case 19: {
        const EVT_POWER_SUPPLY_FAILURE &r = f.PsFail;
        std::string_view name = EVT_TEXT(d, EVT_POWER_SUPPLY_FAILURE, cChassisName);
        // The extra text follows the chassis name, so its start depends on the name and cannot be
        // a fixed offset. It is set for code 1 too, but the test at the end of the function keeps
        // it out of that text.
        extra = EVT_NEXT(d, EVT_POWER_SUPPLY_FAILURE, cChassisName);
        Text ps = Byte2Str(r.bPsId, sc.next());
        // The braced lists are, in order, the arguments ahead of the location, those after it, and
        // those for enclosures. An external chassis text thus reads error, chassis, supply, while
        // an enclosure text reads error, supply, chassis name. All lists are built before Place
        // picks a row, so GetChassisEx runs for a system supply as well.
        Place(out, sc, kPsFailure, r.Chassis, name, {GetPSError(r.bPsErrorId)}, {ps},
              {ps, GetChassisEx(name, r.Chassis, sc.next())});
        break;
    }
    case 2:
    case 18: {
        const EVT_BATTERY_LOW &r = f.BatLow;
        // No chassis name here: the extra text starts right after Chassis.
        extra = d.text(sizeof(EVT_BATTERY_LOW));
        // A chassis id of 0 selects the text without a chassis; for an id of 2 the text ends in
        // "(Chassis 2)".
        if (r.Chassis.bId != 0)
            out.format("Real-Time Clock Battery Failing (Chassis %s)", {Byte2Str(r.Chassis.bId, sc.next())});
        else
            out.put("Real-Time Clock Battery Failing");
        break;
    }
    case 3: {
        const EVT_POWER_MODULE_FAILURE &r = f.PowerMod;
        // Converter types 1 to 3 have their own wording. Any other value, 0 included, falls back
        // to the general one, so an unknown type still gives a text.
        const char *what = r.bConverterType == 1   ? "A CPU Power Module has Failed"
                           : r.bConverterType == 2 ? "A PCI Power Module has Failed"
                           : r.bConverterType == 3 ? "An I/O Power Module has Failed"
                                                   : "A Power Module has Failed";
        // A system board module is placed by socket alone and its bSlot is ignored. The three
        // outside locations share one text and print the chassis by number. Enclosures end in the
        // default and write nothing.
        switch (WhereOf(r.Chassis)) {
        case Where::System:
            out.format("%s (System Board, Socket %s)", {what, Byte2Str(r.bConverter, sc.next())});
            break;
        case Where::ExtChassis:
        case Where::ExtStorage:
        case Where::IntStorage:
            out.format("%s (Chassis %s, Slot %s, Socket %s)",
                       {what, Byte2Str(r.Chassis.bId, sc.next()), Byte2Str(r.bSlot, sc.next()),
                        Byte2Str(r.bConverter, sc.next())});
            break;
        default:
            break;
        }
        break;
    }
    case 4:
    case 5: {
        // Removal and insertion share one record type, so the code after this line needs the event
        // code only to choose the table.
        const EVT_POWER_SUPPLY_REMOVED &r = wEventCode == 4 ? f.PsRem : f.PsIns;
        std::string_view name = EVT_TEXT(d, EVT_POWER_SUPPLY_REMOVED, cChassisName);
        Text ps = Byte2Str(r.bPsId, sc.next());
        Place(out, sc, wEventCode == 4 ? kPsRemoved : kPsInserted, r.Chassis, name, {}, {ps},
              {ps, GetChassisEx(name, r.Chassis, sc.next())});
        break;
    }
    case 6: {
        // The enclosures carry the redundancy kind before the chassis name.
        Where w = WhereOf(f.PsNotRed.Chassis);
        // The location has to be known before the record type can be chosen, so Chassis is first
        // read through PsNotRed. That holds only while Chassis sits at the same place in both
        // record types.
        if (w == Where::BladeEncl || w == Where::PowerEncl) {
            const EVT_INF_POWER_NOT_REDUNDANT &r = f.PsInfNotRed;
            std::string_view name = EVT_TEXT(d, EVT_INF_POWER_NOT_REDUNDANT, cChassisName);
            Place(out, sc, kPsNotRedundant, r.Chassis, name, {}, {},
                  {GetRedundancy(r.bType), GetChassisEx(name, r.Chassis, sc.next())});
        } else {
            const EVT_POWER_NOT_REDUNDANT &r = f.PsNotRed;
            // The lists are empty because the rows for a system, a chassis or a storage system ask
            // for nothing beyond the location that Place fills in itself.
            Place(out, sc, kPsNotRedundant, r.Chassis, EVT_TEXT(d, EVT_POWER_NOT_REDUNDANT, cChassisName), {}, {},
                  {});
        }
        break;
    }
    case 7:
        // Code 15 below writes the same texts from a different record type. The two cases stay
        // apart so that each looks up the name by the layout of its own record.
        Place(out, sc, kPowerModulesNotRedundant, f.PowerModNotRed.Chassis,
              EVT_TEXT(d, EVT_POWER_MODULES_NOT_REDUNDANT, cChassisName), {}, {}, {});
        break;
    case 15:
        Place(out, sc, kPowerModulesNotRedundant, f.PsModNotRed.Chassis,
              EVT_TEXT(d, EVT_SYS_POWER_MODULE_NOT_REDUNDANT, cChassisName), {}, {}, {});
        break;
    case 8:
    case 17: {
        // Code 17 has the record of code 8 with extra text behind the name, so one case can read
        // both.
        const EVT_POWER_AC_VOLTAGE &r = f.PsAcVolt;
        std::string_view name = EVT_TEXT(d, EVT_POWER_AC_VOLTAGE, cChassisName);
        extra = EVT_NEXT(d, EVT_POWER_AC_VOLTAGE, cChassisName);
        Text ps = Byte2Str(r.bPsId, sc.next());
        // The reason is passed in the enclosure list only, as the other rows have no placeholder
        // for it.
        Place(out, sc, kAcProblem, r.Chassis, name, {}, {ps},
              {ps, GetACProblem(r.bError), GetChassisEx(name, r.Chassis, sc.next())});
        break;
    }
    case 9: {
        const EVT_POWER_AC_OVERLOAD &r = f.PsAcOverload;
        std::string_view name = EVT_TEXT(d, EVT_POWER_AC_OVERLOAD, cChassisName);
        Text ps = Byte2Str(r.bPsId, sc.next());
        Place(out, sc, kAcOverload, r.Chassis, name, {}, {ps},
              {ps, Byte2Str(r.bVoltage, sc.next()), GetChassisEx(name, r.Chassis, sc.next())});
        break;
    }
    case 10:
    case 11: {
        // The supply number goes into both the general and the enclosure list, because Place uses
        // one or the other, never both.
        const EVT_POWER_SUPPLY_POWERED &r = wEventCode == 10 ? f.PsPowered : f.PsUnpowered;
        Text ps = Byte2Str(r.bPsId, sc.next());
        Place(out, sc, wEventCode == 10 ? kPsPoweredUp : kPsPoweredDown, r.Chassis,
              EVT_TEXT(d, EVT_POWER_SUPPLY_POWERED, cChassisName), {}, {ps}, {ps});
        break;
    }
    case 12:
    case 16: {
        // Failure and overload: bError or bVoltage sits before the name.
        const EVT_SYS_POWER_MODULE_FAILURE &r = f.PsModFail;
        // Also reads the module number of an overload record through the failure type, so bId and
        // Chassis must lie at the same places in both.
        Text pm = Byte2Str(r.bId, sc.next());
        Place(out, sc, wEventCode == 12 ? kPowerModuleFailure : kPowerModuleOverload, r.Chassis,
              EVT_TEXT(d, EVT_SYS_POWER_MODULE_FAILURE, cChassisName), {}, {pm}, {pm});
        break;
    }
    case 13:
    case 14: {
        // One record type again covers both codes. It has no field between the fixed part and the
        // name that the texts would need, so the lists hold just the module number.
        const EVT_SYS_POWER_MODULE_REMOVED &r = wEventCode == 13 ? f.PsModRem : f.PsModIns;
        Text pm = Byte2Str(r.bId, sc.next());
        Place(out, sc, wEventCode == 13 ? kPowerModuleRemoved : kPowerModuleInserted, r.Chassis,
              EVT_TEXT(d, EVT_SYS_POWER_MODULE_REMOVED, cChassisName), {}, {pm}, {pm});
        break;
    }
    case 20:
        // Writes the whole text itself. Note that it takes out first and the data second, the
        // reverse of the Translate functions for the classes.
        TranslatePsFailureSAS(out, d);
        break;
    }
    // Has to come after the switch, since the extra text goes behind a finished message. Code 19
    // therefore reads like code 1 with the extra text added.
    if (wEventCode == 17 || wEventCode == 18 || wEventCode == 19) AppendExtra(out, extra);
}

// Code 16 takes its chassis name through the failure type. Should the two layouts drift apart, the
// build stops here instead of the text starting at the wrong byte.
static_assert(offsetof(EVT_SYS_POWER_MODULE_FAILURE, cChassisName) ==
              offsetof(EVT_SYS_POWER_MODULE_OVERLOAD, cChassisName));

// ---- class 13, ASR ----

void TranslateClass0D(uint16_t wEventCode, const EvtData &d, Out &out) {
    // Only the lockup event carries a message of its own; codes 1 and 3 read nothing from the
    // data. Other codes write nothing.
    switch (wEventCode) {
    case 1: out.put("ASR Detected by System ROM"); break;
    case 2: out.format("ASR Lockup Detected: %s", {EVT_TEXT(d, EVT_ASR_LOCKUP, cMessage)}); break;
    case 3: out.put("ASR Reset Limit Detected by System ROM"); break;
    }
}

// ---- class 14, operating system ----

static const char *ShutdownCause(uint8_t bCause) {
    // Maps a cause to a fixed text, or to nullptr when there is none, as for cause 4. The high bit
    // does not by itself mean an aborted shutdown: 0x81 to 0x84 are aborts, but 0x85 and 0x86 are
    // shutdowns being initiated.
    switch (bCause) {
    case 1: return "Automatic Operating System Shutdown Initiated Due to Fan Failure";
    case 2: return "Automatic Operating System Shutdown Initiated Due to Overheat Condition";
    case 3: return "Automatic Operating System Shutdown Initiated Due to VRM Failure";
    case 0x81: return "Automatic Operating System Shutdown Aborted";
    case 0x82: return "Automatic Operating System Shutdown Due to Fan Failure Aborted";
    case 0x83: return "Automatic Operating System Shutdown Due to Overheat Aborted";
    case 0x84: return "Automatic Operating System Shutdown Due to VRM Failure Aborted";
    case 0x85: return "Automatic Operating System Shutdown Initiated by a Soft Power Down";
    case 0x86:
        return kHealth ? "Automatic Operating System Shutdown Initiated by a software"
                       : "Automatic Operating System Shutdown Initiated by Software Automatic Server Recovery";
    default: return nullptr;
    }
}

// kAbnormalTermination changes the wording of codes 1, 4 and 6 only. Those three must switch
// together, or one build would mix "Kernel Panic" with "Abnormal Program Termination".
void TranslateClass0E(uint16_t wEventCode, const EvtData &d, Out &out) {
    const EVT_FREE_FORM &f = d.f();
    Scratch sc;
    switch (wEventCode) {
    case 1:
        out.format(kAbnormalTermination ? "Abnormal Program Termination (%s)" : "Kernel Panic (%s)",
                   {EVT_TEXT(d, EVT_OS_CRASH, cMessage)});
        break;
    case 2:
        // An unknown cause comes back as nullptr and must not reach put, so the event then has no
        // text.
        if (const char *text = ShutdownCause(f.Shutdown.bCause)) out.put(text);
        break;
    case 3:
        out.format("Fatal Exception (Number %s, Cause %s)",
                   {Byte2Str(f.OsExcept.bException, sc.next()), EVT_TEXT(d, EVT_OS_FATAL_EXCEPTION, cCause)});
        break;
    case 4:
        out.put(kAbnormalTermination ? "User Initiated Abnormal Program Termination" : "User Initiated Kernel Panic");
        break;
    case 5: {
        const EVT_OS_PWR_SHED &r = f.OsPwrShed;
        // Zone types 13 and 14 mean network component and blade, as in the infrastructure class,
        // but here both print the zone id as a slot number. Other types write nothing.
        if (r.bZoneType == 13)
            out.format("Server Blade Enclosure Network Component Shutdown Via Power Management Software (Slot %s)",
                       {Byte2Str(r.bZoneId, sc.next())});
        else if (r.bZoneType == 14)
            out.format("Server Blade Enclosure Blade Shutdown Via Power Management Software (Slot %s)",
                       {Byte2Str(r.bZoneId, sc.next())});
        break;
    }
    case 6:
        out.put(kAbnormalTermination ? "Remotely Initiated Abnormal Program Termination"
                                     : "Remotely Initiated Kernel Panic");
        break;
    }
}

// ---- class 17, network adapter ----

void TranslateClass11(uint16_t wEventCode, const EvtData &d, Out &out) {
    // The row is the event code less one; column 0 names the chassis and column 1 leaves it out.
    // Rows for codes 2 and 6, and for 5 and 7, hold equal texts, because 6 and 7 differ only in
    // the extra text added later.
    static const char *const kTexts[7][2] = {
        {"Network Adapter Fault (Chassis %s, Slot %s, Port %s)", "Network Adapter Fault (Slot %s, Port %s)"},
        {"Network Adapter Link Down (Chassis %s, Slot %s, Port %s)", "Network Adapter Link Down (Slot %s, Port %s)"},
        {"Network Adapter Transmit Timeout (Chassis %s, Slot %s, Port %s)",
         "Network Adapter Transmit Timeout (Slot %s, Port %s)"},
        {"Network Adapters No Longer Redundant (Chassis %s, Slot %s, Port %s)",
         "Network Adapters No Longer Redundant (Slot %s, Port %s)"},
        {"Network Adapters Redundancy Reduced (Chassis %s, Slot %s, Port %s)",
         "Network Adapters Redundancy Reduced (Slot %s, Port %s)"},
        {"Network Adapter Link Down (Chassis %s, Slot %s, Port %s)", "Network Adapter Link Down (Slot %s, Port %s)"},
        {"Network Adapters Redundancy Reduced (Chassis %s, Slot %s, Port %s)",
         "Network Adapters Redundancy Reduced (Slot %s, Port %s)"},
    };
    // Must stay ahead of the table lookups: code 0 would index row -1 and code 8 a row past the
    // end. A new row needs the upper limit raised with it.
    if (wEventCode < 1 || wEventCode > 7) return;
    Scratch sc;
    const EVT_NIC_ERROR &r = d.f().NicErr;
    std::string_view name = EVT_TEXT(d, EVT_NIC_ERROR, cChassisName);
    Text slot = Byte2Str(r.bSlot, sc.next());
    // The port is kept in the Chassis part of the record, while the slot is a field of its own.
    Text port = Byte2Str(r.Chassis.bPort, sc.next());
    // With chassis id 0 the name is not used and the two-argument column applies. The column and
    // the argument count have to change together.
    if (r.Chassis.bId != 0)
        out.format(kTexts[wEventCode - 1][0], {GetSysChassis(r.Chassis.bId, name, sc.next()), slot, port});
    else
        out.format(kTexts[wEventCode - 1][1], {slot, port});
    // Only these two codes carry text behind the chassis name; for codes 1 to 5 nothing after the
    // name is read.
    if (wEventCode == 6 || wEventCode == 7) AppendExtra(out, EVT_NEXT(d, EVT_NIC_ERROR, cChassisName));
}

// ---- classes 18 and 19, SCSI and drive array ----

// Controller failure: class 18 code 1, class 19 code 1.
static void ControllerFailure(const EvtData &d, Out &out, const char *with_chassis, const char *without) {
    Scratch sc;
    const EVT_SCSI_CTRL_FAILURE &r = d.f().ScsiCtrl;
    Text slot = Byte2Str(r.bSlot, sc.next());
    // with_chassis must take the chassis and then the slot, without the slot alone. The test on
    // the id decides which of the two formats is used, so callers always pass both.
    if (r.Chassis.bId != 0)
        out.format(with_chassis,
                   {GetSysChassis(r.Chassis.bId, EVT_TEXT(d, EVT_SCSI_CTRL_FAILURE, cChassisName), sc.next()), slot});
    else
        out.format(without, {slot});
}

// Device failure: class 18 code 2, class 19 code 2.
static void DeviceFailure(const EvtData &d, Out &out, const char *fmt) {
    Scratch sc;
    const EVT_SCSI_DEVICE_FAILURE &r = d.f().ScsiDev;
    // fmt must have four placeholders: storage chassis, slot, bus, bay. Slot comes from
    // Chassis.bId and bus from Chassis.bPort, so an id of 2, port 1 and bay 5 print as "Slot 2,
    // Bus 1, Bay 5". The id is not tested for 0 here, since it is a slot and not a chassis number.
    out.format(fmt, {GetStorChassis(EVT_TEXT(d, EVT_SCSI_DEVICE_FAILURE, cChassisName)),
                     Byte2Str(r.Chassis.bId, sc.next()), Byte2Str(r.Chassis.bPort, sc.next()),
                     Byte2Str(r.bBay, sc.next())});
}

// Controllers no longer redundant: class 18 code 3, class 19 code 4.
static void NotRedundant(const EvtData &d, Out &out, const char *with_chassis, const char *without) {
    Scratch sc;
    const EVT_SCSI_CTRLS_NOT_REDUNDANT &r = d.f().ScsiNotRed;
    // Without a chassis the text has nothing to fill in and goes out as it is, so it must hold no
    // placeholder.
    if (r.Chassis.bId != 0)
        out.format(with_chassis, {GetSysChassis(r.Chassis.bId, EVT_TEXT(d, EVT_SCSI_CTRLS_NOT_REDUNDANT, cChassisName),
                                                sc.next())});
    else
        out.put(without);
}

// Shares its three record types with the drive array class; only the wording passed to the helpers
// differs. Other codes write nothing.
void TranslateClass12(uint16_t wEventCode, const EvtData &d, Out &out) {
    switch (wEventCode) {
    case 1:
        ControllerFailure(d, out, "SCSI Controller Failure (Chassis %s, Slot %s)", "SCSI Controller Failure (Slot %s)");
        break;
    case 2:
        DeviceFailure(d, out, "SCSI Device Failure (%sSlot %s, Bus %s, Bay %s)");
        break;
    case 3:
        NotRedundant(d, out, "SCSI Controllers No Longer Redundant (Chassis %s)", "SCSI Controllers No Longer Redundant");
        break;
    }
}

// Codes 1, 2 and 4 use the helpers of the SCSI class, where the redundancy event is code 3 and not
// 4. Codes 5 and 6 have no case and give no text.
void TranslateClass13(uint16_t wEventCode, const EvtData &d, Out &out) {
    switch (wEventCode) {
    case 1:
        ControllerFailure(d, out, "Drive Array Controller Failure (Chassis %s, Slot %s)",
                          "Drive Array Controller Failure (Slot %s)");
        break;
    case 2:
        DeviceFailure(d, out, "Drive Array Device Failure (%sSlot %s, Bus %s, Bay %s)");
        break;
    case 3: {
        Scratch sc;
        const EVT_ARRAY_ACCEL_FAILURE &r = d.f().ArrayAccel;
        // The bus is taken from Chassis.bPort, as in DeviceFailure, but the chassis id is a real
        // chassis number here and 0 means none. These texts name the bus before the slot, so the
        // arguments follow that order.
        Text bus = Byte2Str(r.Chassis.bPort, sc.next());
        Text slot = Byte2Str(r.bSlot, sc.next());
        if (r.Chassis.bId != 0)
            out.format("Drive Array Accelerator Battery Failure (Chassis %s, Bus %s, Slot %s)",
                       {GetSysChassis(r.Chassis.bId, EVT_TEXT(d, EVT_ARRAY_ACCEL_FAILURE, cChassisName), sc.next()),
                        bus, slot});
        else
            out.format("Drive Array Accelerator Battery Failure (Bus %s, Slot %s)", {bus, slot});
        break;
    }
    case 4:
        NotRedundant(d, out, "Drive Array Controllers No Longer Redundant (Chassis %s)",
                     "Drive Array Controllers No Longer Redundant");
        break;
    case 7:
        TranslateDevFailureSAS(out, d);
        break;
    case 8:
        TranslatePhyFailureSAS(out, d);
        break;
    case 9:
        // The health copy has no text for this code or for code 10, and the event then leaves out
        // untouched.
        if (!kHealth) TranslateArrayNotRedSun(out, d);
        break;
    case 10:
        if (!kHealth) TranslatePhyFailureSASExtended(out, d);
        break;
    }
}

// ---- class 20, unrecoverable system error ----

void TranslateClass14(uint16_t wEventCode, const EvtData &d, Out &out) {
    Scratch sc;
    switch (wEventCode) {
    case 1: out.put("An Unrecoverable System Error (NMI) has occurred"); break;
    case 2: out.put("An Unrecoverable System Error (BINIT) has occurred"); break;
    case 3:
        // The low half of the data is printed first and the high half second, so the pair must not
        // be read as one number from left to right.
        out.format("An Unrecoverable System Error has occurred (Error code %s, %s)",
                   {Dword2HexStr(d.f().NmiPlusData.ulDataLow, sc.next()),
                    Dword2HexStr(d.f().NmiPlusData.ulDataHigh, sc.next())});
        break;
    }
}

// ---- classes 32 and 33, ROM revision and maintenance notes ----

void TranslateClass20(uint16_t wEventCode, const EvtData &d, Out &out) {
    // The stored text is an argument here and not the format. Codes other than 1 write nothing.
    if (wEventCode == 1) out.format("ROM flashed (%s)", {EVT_TEXT(d, EVT_ROM_FLASH_OCCURRED, cText)});
}

// Both codes use the same record. For code 1 its text is a detail in brackets, while for code 2 it
// is the whole message.
void TranslateClass21(uint16_t wEventCode, const EvtData &d, Out &out) {
    if (wEventCode == 1)
        out.format("IML Cleared (%s)", {EVT_TEXT(d, EVT_MAINTENANCE_INFO, cText)});
    else if (wEventCode == 2)
        out.put(EVT_TEXT(d, EVT_MAINTENANCE_INFO, cText));
}

}  // namespace evtstr
