// Texts of the infrastructure class (34): server blade and power enclosures.
#include "evtfmt.h"

namespace evtstr {

namespace {

// The enclosure kind that begins a text. The health agent's copy words each
// text for blade (4) and power (5) enclosures only and has no text for any
// other kind; the other copies print GetEnclosureType, which is empty there.
bool Kind(const EVT_CHASSIS &c, const char *&kind) {
    // The kind is stored on both outcomes, so the result only says whether a text may be written.
    // Callers leave their case on false before anything reaches out.
    kind = GetEnclosureType(c.bType);
    // Without kHealth the first operand settles it and any bType passes.
    return !kHealth || c.bType == EVT_CHASSIS_BLADE_ENCLOSURE || c.bType == EVT_CHASSIS_POWER_ENCLOSURE;
}

// Asked after Kind, for texts the health copy has for blade enclosures alone. Without kHealth it
// narrows nothing.
bool BladeOnly(const EVT_CHASSIS &c) { return !kHealth || c.bType == EVT_CHASSIS_BLADE_ENCLOSURE; }

}  // namespace

// Relies on locals named d, r and sc at the point of use, and takes one sc.next() each time. T
// must be the record type r is bound to, because it decides where the chassis name is looked up.
#define INF_ENCL(T) GetChassisEx(EVT_TEXT(d, T, cChassisName), r.Chassis, sc.next())

// The 22 in the name is hexadecimal for class 34. Each case views the event data as the record of
// its code, drops enclosure kinds that have no text, then formats once. A code without a case,
// such as 22 or 23, leaves out untouched.
void TranslateClass22(uint16_t wEventCode, const EvtData &d, Out &out) {
    const EVT_FREE_FORM &f = d.f();
    // Lives for the whole call because the built strings are still needed when format runs. Each
    // built string gets its own next(), which keeps the name and the slot of one text apart; code
    // 25 draws the most, five.
    Scratch sc;
    const char *kind = "";
    switch (wEventCode) {
    case 1: {
        const auto &r = f.InfCantPwrOn;
        if (!Kind(r.Chassis, kind)) break;
        out.format("%s Inadequate Power To Power On: %s (%s, Slot %s)",
                   {kind, GetInadequatePowerReason(r.bReason), INF_ENCL(EVT_INF_ENV_INADEQUATE_PWR_TO_PWR_ON),
                    Byte2Str(r.bBlade, sc.next())});
        break;
    }
    case 2: {
        const auto &r = f.InfManOverride;
        // With kHealth a power enclosure passes Kind but is stopped by BladeOnly, so only a blade
        // enclosure gets this text.
        if (!Kind(r.Chassis, kind) || !BladeOnly(r.Chassis)) break;
        out.format("%s Blade Manual Power On (%s, Slot %s)",
                   {kind, INF_ENCL(EVT_INF_ENV_MANUAL_OVERRIDE), Byte2Str(r.bBlade, sc.next())});
        break;
    }
    case 3: {
        const auto &r = f.InfFuseOpen;
        // The health agent's copy names a blade enclosure whatever the kind.
        kind = kHealth ? "Server Blade Enclosure" : GetEnclosureType(r.Chassis.bType);
        // bZoneId packs two values: bit 0x10 picks the fuse and the low four bits the position.
        // For zone type 14, 0x13 gives Slot 3, Fuse B, and 0x03 gives Slot 3, Fuse A.
        const char *fuse = r.bZoneId & 0x10 ? "B" : "A";
        // Type 13 reads the position as a rack side, type 14 as a slot number. Any other zone type
        // writes nothing.
        if (r.bZoneType == 13)
            out.format("%s Network Component Fuse or Breaker Tripped (%s, %s, Fuse %s)",
                       {kind, INF_ENCL(EVT_INF_ENV_FUSE_OPEN), GetRackSide(r.bZoneId & 0x0F), fuse});
        else if (r.bZoneType == 14)
            out.format("%s Blade Fuse or Breaker Tripped (%s, Slot %s, Fuse %s)",
                       {kind, INF_ENCL(EVT_INF_ENV_FUSE_OPEN), Byte2Str(r.bZoneId & 0x0F, sc.next()), fuse});
        break;
    }
    case 4: {
        const auto &r = f.InfI2cFlt;
        if (!Kind(r.Chassis, kind) || !BladeOnly(r.Chassis)) break;
        out.format("%s Blade I2C Bus Fault (%s, Bus %s)",
                   {kind, INF_ENCL(EVT_INF_ENV_I2C_FAULT), Byte2Str(r.bBus, sc.next())});
        break;
    }
    case 5: {
        const auto &r = f.InfBladeInsRem;
        if (!Kind(r.Chassis, kind) || !BladeOnly(r.Chassis)) break;
        // Both formats take the same three arguments in the same order, so only the format depends
        // on bPresent. Keep the two in step when changing either.
        out.format(r.bPresent ? "%s Blade Inserted (%s, Slot %s)" : "%s Blade Removed (%s, Slot %s)",
                   {kind, INF_ENCL(EVT_INF_ENV_BLADE_INS_REM), Byte2Str(r.bBlade, sc.next())});
        break;
    }
    case 6: {
        // Side 1 is bus A here, unlike the DC power text below.
        const auto &r = f.InfPwrLoadBal;
        if (!Kind(r.Chassis, kind)) break;
        out.format("%s Power Not Balanced (%s, %s)",
                   {kind, INF_ENCL(EVT_INF_ENV_PWR_LOAD_BALANCING), r.cSide == 1 ? "Power Bus A" : "Power Bus B"});
        break;
    }
    case 7: {
        const auto &r = f.InfDcPwrProblem;
        if (!Kind(r.Chassis, kind)) break;
        // Side 0 is bus A and any other value prints bus B. The voltage is printed as stored, with
        // no scaling.
        out.format("%s DC Power Out Of Tolerance (%s, %s, %d mV)",
                   {kind, INF_ENCL(EVT_INF_ENV_DC_PWR_PROBLEM), r.cSide == 0 ? "Power Bus A" : "Power Bus B",
                    unsigned(r.wVoltage)});
        break;
    }
    case 8: {
        const auto &r = f.InfAcPwrProblem;
        if (!Kind(r.Chassis, kind)) break;
        out.format("%s AC Facility Input Power Exceeded (%s)", {kind, INF_ENCL(EVT_INF_ENV_AC_INPUT_PWR_EXCEEDED)});
        break;
    }
    case 9:
    case 10: {
        const auto &r = f.InfLostCon;
        // Kind serves only as a filter here, since neither text prints the enclosure kind.
        if (!Kind(r.Chassis, kind)) break;
        out.format(wEventCode == 9 ? "Loss Of Chassis Connectivity (%s)" : "New Chassis Connected (%s)",
                   {INF_ENCL(EVT_INF_ENV_LOSS_OF_CHASSIS_CONNECTIVITY)});
        break;
    }
    case 11: {
        const auto &r = f.InfRackChange;
        if (!Kind(r.Chassis, kind)) break;
        // Built once ahead of the inner switch because each text below ends with it or carries it.
        Text encl = INF_ENCL(EVT_INF_ENV_RACK_INFRASTRUCTURE_CHG);
        switch (r.bType) {
        case 1: out.format("%s Rack Name Changed (%s)", {kind, encl}); break;
        case 2: out.format("%s Name Changed (%s)", {kind, encl}); break;
        case 3: out.format("%s Service Change (%s)", {kind, encl}); break;
        case 4: out.format("%s Rack Name Conflict (%s)", {kind, encl}); break;
        default:
            // Leaves the inner switch only, with nothing written: the health copy has texts for
            // types 1 to 4 alone. Elsewhere an unlisted type still shows up, for example type 6 as
            // "Type 0x06".
            if (kHealth) break;
            if (r.bType == 5)
                out.format("%s Rack Unique ID Changed (%s)", {kind, encl});
            else if (r.bType == 7)
                out.format("%s LAN Settings Changed (%s)", {kind, encl});
            else if (r.bType == 8)
                out.format("%s UID LED State Changed (%s)", {kind, encl});
            else
                out.format("%s Rack Infrastructure Changed (%s, Type 0x%02X)", {kind, encl, r.bType});
            break;
        }
        break;
    }
    case 12: {
        const auto &r = f.InfUnknownPwrUse;
        if (!Kind(r.Chassis, kind)) break;
        out.format("%s Unknown Power Consumption (%s)", {kind, INF_ENCL(EVT_INF_ENV_UNKNOWN_PWR_CONSUMPTION)});
        break;
    }
    case 13: {
        const auto &r = f.InfPwrMisconfig;
        if (!Kind(r.Chassis, kind)) break;
        Text encl = INF_ENCL(EVT_INF_ENV_PWR_SUBSYS_MISCONFIGURED);
        // Location 0 means there is no side to print. Otherwise the rack side comes before the
        // enclosure name, so the argument order differs from the other texts with a side.
        if (r.bLocation != 0)
            out.format("%s Power Subsystem Misconfigured: %s (%s, %s)",
                       {kind, GetImproperPowerReason(r.bError), GetRackSide(r.bLocation), encl});
        else
            out.format("%s Power Subsystem Misconfigured: %s (%s)", {kind, GetImproperPowerReason(r.bError), encl});
        break;
    }
    case 14: {
        const auto &r = f.InfEnclMgrStatus;
        kind = GetEnclosureType(r.Chassis.bType);
        // Kind is not asked here, so no enclosure kind is dropped. With kHealth anything but a
        // power enclosure is named as a blade enclosure.
        if (kHealth && r.Chassis.bType != EVT_CHASSIS_POWER_ENCLOSURE) kind = "Server Blade Enclosure";
        out.format("%s Status Change (%s)", {kind, INF_ENCL(EVT_INF_ENV_ENCLOSURE_MGR_STATUS)});
        break;
    }
    case 15:
    case 16: {
        // Both codes are read through one record type, which is why a single type name in INF_ENCL
        // serves the fault and the removal.
        const auto &r = wEventCode == 15 ? f.InfBlwrFault : f.InfBlwrRem;
        if (!Kind(r.Chassis, kind)) break;
        out.format(wEventCode == 15 ? "%s Blower Fault (%s, Blower %s, %s)" : "%s Blower Removed (%s, Blower %s, %s)",
                   {kind, Byte2Str(r.bProblem, sc.next()), GetRackSide(r.bSide), INF_ENCL(EVT_INF_ENV_BLOWER_FAULT)});
        break;
    }
    case 17: {
        const auto &r = f.InfEthSwFlt;
        if (!Kind(r.Chassis, kind)) break;
        out.format("%s Ethernet Switch Error - %s (%s, %s)",
                   {kind, GetEthSwErr(r.bProblem), GetRackSide(r.bSide), INF_ENCL(EVT_INF_ENV_ETHERNET_SWITCH_FAULT)});
        break;
    }
    case 18: {
        const auto &r = f.InfInPwrSenseErr;
        if (!Kind(r.Chassis, kind)) break;
        out.format("%s Power Feed Missing (%s, %s)",
                   {kind, GetPwrBus(r.bSide), INF_ENCL(EVT_INF_ENV_INPUT_PWR_SENSE_ERR)});
        break;
    }
    case 19:
    case 20: {
        const auto &r = f.InfBladeInsRem2;
        if (!Kind(r.Chassis, kind)) break;
        Text encl = INF_ENCL(EVT_INF_ENV_BLADE_INS_REM_2);
        bool inserted = wEventCode == 19;
        // The whole bZoneId is the position here, with no fuse bit to mask off as in code 3. Zone
        // types other than 13 and 14 write nothing.
        if (r.bZoneType == 14)
            out.format(inserted ? "%s Server Blade Inserted (Slot %s, %s)" : "%s Server Blade Removed (Slot %s, %s)",
                       {kind, Byte2Str(r.bZoneId, sc.next()), encl});
        else if (r.bZoneType == 13)
            out.format(inserted ? "%s Network Component Inserted (%s, %s)" : "%s Network Component Removed (%s, %s)",
                       {kind, GetRackSide(r.bZoneId), encl});
        break;
    }
    case 21: {
        const auto &r = f.InfTopErr;
        if (!Kind(r.Chassis, kind)) break;
        // The reason is never printed. It only decides, with kHealth, whether the text appears:
        // reasons 1 and 2 do, others do not.
        if (kHealth && r.bReason != 1 && r.bReason != 2) break;
        out.format("%s Invalid Topology - Check Cabling", {kind});
        break;
    }
    case 24: {
        const auto &r = f.InfChassisError;
        out.format("Infrastructure Fault, %s at %s, %s",
                   {GetInfErrString(r.bError), GetInfMainLocation(r.bLocation), GetInfSubLocation(r.bSubLocation)});
        break;
    }
    case 25: {
        const auto &r = f.InfFirmwareMismatch;
        // Minor numbers go through GetBCDString and major numbers through Byte2Str, so the two
        // halves of a revision must not be swapped. No enclosure kind is filtered out.
        out.format("Chassis %s requires minimum firmware revision %s.%s. It is currently %s.%s.",
                   {INF_ENCL(EVT_INF_FIRMWARE_MISMATCH), Byte2Str(r.bRequiredMajor, sc.next()),
                    GetBCDString(r.bRequiredMinor, sc.next()), Byte2Str(r.bCurrentMajor, sc.next()),
                    GetBCDString(r.bCurrentMinor, sc.next())});
        break;
    }
    case 26: {
        // Past this test kHealth is false and Kind could not refuse anything, so the enclosure
        // type is fetched directly.
        if (kHealth) break;
        const auto &r = f.InfPowerRequestDenied;
        out.format("%s Power Request Denied: %s (%s, Slot %s)",
                   {GetEnclosureType(r.Chassis.bType), GetPowerDenialReason(r.bReason),
                    INF_ENCL(EVT_INF_ENV_POWER_REQUEST_DENIED), Byte2Str(r.bBlade, sc.next())});
        break;
    }
    }
}

}  // namespace evtstr
