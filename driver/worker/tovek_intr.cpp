// What reaches the driver outside any request: the management ASIC's
// interrupt (status read, masked, recorded, the worker woken), the NMI and
// machine-check callbacks (the firmware names the NMI source; it is logged
// in the IML with a console message; an ASR expiry starts an orderly
// shutdown) and the kernel's periodic ASR reload. The NMI and machine-check
// paths take no lock: they may interrupt a holder of any lock.
#include <cstring>

#include "driver/os/osptrs.h"
#include "driver/tables/smbios_sit.h"
#include "driver/channels/tovek_chan.h"
#include "driver/handlers/asr/asr.h"
#include "driver/hw/cru.h"
#include "driver/hw/iic.h"
#include "driver/worker/tovek_worker.h"

// One count per processor, raised by tovekc_common_mca_poll only for polls really made.
std::uint32_t gulMCACounter[MCA_MAX_PROCESSORS];
// Bit 0 stands for engine 0 and bit 1 for engine 1. i2c_engines sets them and nothing in this file
// clears them.
std::uint32_t gulI2CCompletionMask = 0;

namespace {

// In microseconds, the unit drv_usecwait takes.
constexpr std::uint32_t SECOND = 1000000;

// Gives null both for no instance and for an instance whose health data is not there, so callers
// need one test only.
HEALTH_DATA *health(TOVEK_DATA *inst) { return inst ? inst->pHealthData : nullptr; }

// One bank of GPI lines: the status goes to the pending word (raising the
// GPI event) or, while that still holds lines, to the Next word.
bool gpi_bank(TOVEK_DATA *inst, ASICDATA *a, int sts, int en, std::uint32_t &pending, std::uint32_t &next) {
    const std::uint32_t status = AsicReadDword(a, sts);
    if (status == 0) return false;
    // Lines the worker has not yet taken are not overwritten: with 0x4 still pending, a new status
    // of 0x1 goes to next. Both banks raise the same bit in ulNextValid.
    if (pending == 0) {
        pending = status;
        inst->ulEvents |= TOVEK_EV_GPI;
    } else {
        next |= status;
        inst->ulNextValid |= 1;
    }
    // Each reported line is disabled before its status is written back, so a line that is still
    // active does not interrupt again at once. Enables of 0xFF with status 0x05 become 0xFA; lines
    // not reported stay enabled.
    AsicWriteDword(a, en, AsicReadDword(a, en) & ~status);
    AsicWriteDword(a, sts, status);
    return true;
}

bool i2c_engines(TOVEK_DATA *inst, HEALTH_DATA *hd, ASICDATA *a) {
    // Status and control are read once for both engines, so the loop judges them by the same
    // moment.
    const std::uint8_t status = AsicReadByte(a, AR_I2C_INT_STS);
    const std::uint8_t control = AsicReadByte(a, AR_I2C_INT_CTRL);
    bool found = false;
    std::uint32_t slaves = 0;
    for (int e = 0; e < 2; ++e) {
        // Engine 0 reports in bit 3 (0x08) and engine 1 in bit 4 (0x10).
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (3 + e));
        IIC_MASTER &m = a->Masters[e];
        // An engine is looked at only if it reports, its interrupt is enabled, it is present and
        // it is driven by interrupts; a polled engine's status is left untouched.
        if (!(status & bit) || !(control & bit) || !m.ucPresent || !m.bIntDriven) continue;
        const auto engine = static_cast<std::uint8_t>(e);
        toveki_asic_mech(hd, ASICOP_I2C_INT, 0, engine);
        // A true result means that a waiting transfer is finished: its bit is recorded and the
        // waiter is signalled, if there is a semaphore. Only otherwise is the report offered to
        // the engine's slave features.
        if (CheckIICStateMachine(hd, &m.EnginePtrs, static_cast<std::uint8_t>(1u << e))) {
            found = true;
            gulI2CCompletionMask |= 1u << e;
            if (inst->pLocks->pIicSemaphore) tovekw_signal_semaphore(inst);
        } else if (a->I2CSlaveLists[e]) {
            found = true;
            slaves |= 1u << e;
        }
        // Otherwise nothing waits for the engine's report (one a finished
        // transfer left, seen on another device's interrupt of a shared
        // line): the interrupt is passed on unclaimed and without a message,
        // and the engine stays masked until its next transfer unmasks it.
    }
    // Merged after the loop, so reports from both engines raise a single event.
    if (slaves) {
        a->ulI2CSlavePending |= slaves;
        inst->ulEvents |= TOVEK_EV_I2C_SLAVE;
    }
    return found;
}

// ---- NMI source record ------------------------------------------------------------------
struct NmiTime {
    int hour, day, month, year;
};

NmiTime nmi_time(const std::uint8_t *rec) {
    // Three bytes, lowest first, hold the hour in 5 bits, the day in 5, the month in 4 and the
    // year in 7. Bytes 0x2E, 0x0D, 0x01 make 0x10D2E: hour 14, day 9, month 3, year 4.
    const std::uint32_t t = rec[1] + 256u * rec[2] + 65536u * rec[3];
    NmiTime out{static_cast<int>(t & 0x1F), static_cast<int>((t >> 5) & 0x1F), static_cast<int>((t >> 10) & 0x0F),
                static_cast<int>((t >> 14) & 0x7F)};
    // Years below 98 fall in the 2000s: 4 gives 2004 and 97 gives 2097, while 98 gives 1998. A day
    // of 0 means no date, and the year is then left as it was read.
    if (out.day != 0) out.year += out.year < 98 ? 2000 : 1900;
    return out;
}

std::uint32_t error_info(const std::uint8_t *rec) {
    // rec[4] is the lowest byte and rec[7] the highest. The casts come before the shifts so that a
    // high byte of 0x80 or more does not reach the sign bit of an int.
    return rec[4] | std::uint32_t(rec[5]) << 8 | std::uint32_t(rec[6]) << 16 | std::uint32_t(rec[7]) << 24;
}

void append(EVT_LOG_ENTRY *e) {
    if (OSC_ImlHandler) OSC_ImlHandler(&e->Hdr, 1, 0, 0);
    else tovekevt_iml_log(1, 0, 0, &e->Hdr);
}

// The DIMM LED of an uncorrectable memory error, while the resilient-memory
// feature does not look after it.
void dimm_led(HEALTH_DATA *hd, std::uint32_t value) {
    // Without health data, or when the CRU status lacks CRU_MEMMODULE, there is no LED to set and
    // the call does nothing.
    if (!hd || (hd->ResMemData.CommonInfo.FeatureState & bit_Avail) ||
        !(hd->CruStatus & CRU_MEMMODULE))
        return;
    CRUCALLS rec{};
    rec.ucCallType = 1;
    rec.ucFunction = 5;
    rec.ucSubFunction = 1;
    rec.uBC = value;
    CruSetState(&rec, hd, 2, 2, 0);
}

// Kind 1: the per-bank DIMM maps of the table's NMI information, when it has
// them (its register list; the resolution from bits 1 and 2 of its kind byte).
bool uncorrectable_memory(HEALTH_DATA *hd, const std::uint8_t *rec, EVT_LOG_ENTRY *e, const NmiTime &t) {
    const std::uint32_t err = error_info(rec);
    // The bank number is byte rec[6].
    const unsigned bank = (err >> 16) & 0xFF;
    const std::uint8_t flags = hd ? hd->ucNmiSourceKind : 0;
    // Bit 2 wins over bit 1: a kind byte of 0x06 gives 4 and not 2. With neither bit set the
    // resolution is 0, which sends the error to the slot and module form below.
    const int resolution = (flags & 0x04) ? 4 : (flags & 0x02) ? 2 : 0;
    std::uint8_t *ff = reinterpret_cast<std::uint8_t *>(&e->Data);
    // The bank comes from the firmware's record, so it is held against both the table's own count
    // and the size of the array before it is used as an index.
    if (hd && hd->ucNmiSourceRegsValid && resolution && bank < hd->ucNmiRegisterCount && bank < MGMT_NMI_SOURCE_REGS) {
        const std::uint32_t map = hd->ulNmiSourceRegs[bank];
        e->Hdr.wClass = 3;
        e->Hdr.wCode = 3;
        e->Hdr.wEvtLength = 38;
        ff[0] = static_cast<std::uint8_t>(resolution);
        int listed = 0;
        std::uint8_t dimms[4] = {};
        // Takes the four lowest set bits at most, numbering DIMMs from 1. A map of 0x0A has bits 1
        // and 3 set, so DIMMs 2 and 4 go to ff[1] and ff[3].
        for (int bit = 0; bit < 32 && listed < 4; ++bit)
            if (map & (1u << bit)) {
                dimms[listed] = static_cast<std::uint8_t>(bit + 1);
                ff[1 + 2 * listed] = dimms[listed];
                ++listed;
            }
        tovekc_msg(TOVEK_DEBUG, "ucBank: %d  ulDimmStr: 0x%x  Resolution:  %d\n", static_cast<int>(bank), map, resolution);
        tovekc_msg(TOVEK_DEBUG, "ulErrorInfo:  0x%x\n", err);
        // The low error byte fills the even places between the DIMM numbers: ff[2] and ff[4] for a
        // resolution of 2, and ff[6] and ff[8] as well for 4.
        for (int i = 2; i <= 2 * resolution && i < 9; i += 2) ff[i] = static_cast<std::uint8_t>(err);
        ff[9] = 0;
        append(e);
        char letter[2] = {static_cast<char>('A' + static_cast<int>(bank) - 1), '\0'};
        tovekc_msg(TOVEK_WARN, "NMI - Uncorrectable memory error - Hour %d - %d/%d/%d\nBank %s DIMMs", t.hour, t.month,
                   t.day, t.year, letter);
        // The LED call takes the DIMM number in the second byte, so DIMM 3 is passed as 0x300.
        // This comes after the entry is logged.
        for (int i = 0; i < listed; ++i) dimm_led(hd, std::uint32_t(dimms[i]) * 256);
        return true;
    }
    // Without a usable map the error is reported by the slot and module numbers in the first two
    // error bytes.
    e->Hdr.wClass = 3;
    e->Hdr.wCode = 2;
    e->Hdr.wEvtLength = 32;
    ff[0] = rec[4];
    ff[1] = rec[5];
    append(e);
    tovekc_msg(TOVEK_WARN, "NMI - Uncorrectable memory error - Hour %d - %d/%d/%d\nSlot:  %d   Module  %d", t.hour,
               t.month, t.day, t.year, rec[4], rec[5]);
    dimm_led(hd, err);
    return true;
}

void entry_head(EVT_LOG_ENTRY *e, std::uint16_t cls, std::uint16_t code, std::uint16_t length) {
    // The length is the caller's to get right. The entries are built in a zeroed buffer, so bytes
    // inside the length that nobody sets are logged as zero.
    e->Hdr.wClass = cls;
    e->Hdr.wCode = code;
    e->Hdr.wEvtLength = length;
}

}  // namespace

// ---- the ASIC interrupt ---------------------------------------------------------------------
int tovekc_common_intr(TOVEK_DATA *inst) {
    // IRQ 13 is the PC's coprocessor error line, and a write to port 0xF0 clears its latch. This
    // is done before it is known whether the ASIC raised the interrupt.
    if (inst->ulIrq == 13) tovekw_write_byte(0xF0, 0);
    tovekw_lock_queue(inst);
    // Counts every call, those for another device on the line included.
    ++gulInterruptCounter;
    HEALTH_DATA *hd = health(inst);
    // Until the initialise has set the live bit, and once the health data is gone, the registers
    // are not touched and the interrupt is passed on with 1.
    if (!(tovekc_state(inst) & TOVEK_INTR_LIVE) || !hd) {
        tovekw_unlock_queue(inst);
        return 1;
    }
    ASICDATA *a = &hd->AsicData;
    bool found = gpi_bank(inst, a, AR_GPI_STS0, AR_GPI_EN0, inst->ulGpiPending, inst->ulGpiNext);
    // The later ASIC has a second bank of GPI lines; the other kind reports ECC and FERR in one
    // control byte instead.
    if (AsicIsLater(a)) {
        found |= gpi_bank(inst, a, AR_GPI_STS1, AR_GPI_EN1, inst->ulGpiPendingHigh, inst->ulGpiNextHigh);
    } else {
        const std::uint8_t ecc = AsicReadByte(a, AR_ECC_CTRL);
        // Both bits of the pair must be set: 0x30 counts, 0x10 or 0x20 alone does not. bEccOff
        // keeps an error already reported from being raised again until it is cleared elsewhere.
        if ((ecc & 0x30) == 0x30 && !a->bEccOff) {
            toveki_asic_mech(hd, ASICOP_GPI_INT, 0, 0x20);
            a->bEccOff = 1;
            inst->ulEvents |= TOVEK_EV_ECC;
            found = true;
        }
        if ((ecc & 0x03) == 0x03 && !a->bFerrOff) {
            toveki_asic_mech(hd, ASICOP_GPI_INT, 0, 0x21);
            a->bFerrOff = 1;
            inst->ulEvents |= TOVEK_EV_FERR;
            found = true;
        }
    }
    // The |= always makes the call, so the I2C engines are served even when a GPI line has already
    // claimed the interrupt.
    if (a->TableInfo.ucEngineKind == 1) found |= i2c_engines(inst, hd, a);
    tovekw_unlock_queue(inst);
    // The lock is released before the worker is woken. 1 means not ours and 0 means events found,
    // which the module's interrupt_work turns round for the frame.
    if (!found) return 1;
    tovekw_event_notify(inst);
    return 0;
}

// ---- NMI ------------------------------------------------------------------------------------------
int tovekc_nmi_callback(TOVEK_DATA *inst) {
    const unsigned port61 = tovekw_read_byte(0x61);
    const int cpu = ddi_current_cpu();
    cmn_err(CE_WARN, "tovek:  NMI Handler has been called on processor %d \n         with Port 0x61 status 0x%x!\n", cpu,
            port61);
    // Only processor 0 goes on to the ROM call and the log. The others wait two seconds to give it
    // time, then return if it has begun an ASR shutdown and halt if it has not.
    if (cpu != 0) {
        cmn_err(CE_WARN, "tovek: Spinning for 2 seconds!\n");
        drv_usecwait(2 * static_cast<long>(SECOND));
        if (tovekc_state(inst) & TOVEK_ASR_SHUTDOWN) return 0;
        cmn_err(CE_WARN, "tovek: Fatal NMI Detected - Processor %d spinning!\n", cpu);
        ddi_halt_cpu();
    }
    // Bit 7 written to port 0x70 masks further NMIs on a PC.
    tovekw_write_byte(0x70, 0x80);
    // tovekc_common_nmi_hndlr sets this flag, so finding it here means an NMI arrived while one
    // was being handled; the ROM call and the log are not entered a second time.
    if (tovekc_state(inst) & TOVEK_IN_NMI) {
        cmn_err(CE_WARN, "tovek: Nested NMI Occurred on Processor 0!  Reason:  0x%x\n", port61);
        return 2;
    }
    const int r = tovekc_common_nmi_hndlr(inst);
    // Only 1, 2 and 16 are passed on as they are; all other results become 0.
    return r == 1 || r == 2 || r == 16 ? r : 0;
}

int tovekc_common_nmi_hndlr(TOVEK_DATA *inst) {
    tovekc_set_state(inst, TOVEK_IN_NMI);
    if (TOVEK_ROMCNTRL *rom = inst->pRomInterface) {
        // The slow entries, where the ROM has them, replace the normal ones for the calls that
        // follow; this function does not switch them back.
        if (rom->pRomSlowEVTEntry) rom->pRomEVTEntry = rom->pRomSlowEVTEntry;
        if (rom->pRomSlowCRUEntry) rom->pRomCRUEntry = rom->pRomSlowCRUEntry;
    }
    std::uint8_t rec[NMI_SOURCE_SIZE] = {};
    // A record that could not be read gets the kind 0xFF, which tovekc_log_nmi_error logs as an
    // unrecoverable NMI without a date.
    if (tovekc_get_nmi_source(rec, inst) != 0) rec[0] = 0xFF;
    // Written again after the ROM call, so the mask holds whatever the call left in the port.
    tovekw_write_byte(0x70, 0x80);
    return tovekc_log_nmi_error(rec, inst);
}

int tovekc_get_nmi_source(std::uint8_t *rec, TOVEK_DATA *) {
    CMN_REGISTERS regs{};
    regs.u1.l = 0xD8A3;
    regs.u2.b.h = 0x20;
    regs.resi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(rec));
    // There are two ways to fail: the call could not be made, or the ROM ran and answered with the
    // carry flag set.
    if (OSC_MakeRomCall(&regs, nullptr, 1) != 0 || (regs.reflags & CMN_CARRY)) return 1;
    return 0;
}

int tovekc_log_nmi_error(const std::uint8_t *rec, TOVEK_DATA *inst) {
    // Once an ASR shutdown is under way further sources are not logged, and the shutdown's result
    // of 2 is simply repeated.
    if (tovekc_state(inst) & TOVEK_ASR_SHUTDOWN) return 2;
    HEALTH_DATA *hd = health(inst);
    alignas(4) std::uint8_t buffer[256] = {};
    auto *e = reinterpret_cast<EVT_LOG_ENTRY *>(buffer);
    e->Hdr.bSeverity = EVT_SEV_CRITICAL;
    std::uint8_t *ff = reinterpret_cast<std::uint8_t *>(&e->Data);
    // The top bit is dropped: 0x9B becomes 27, the ASR expiry. 0xFF is tested first, as it would
    // otherwise turn into kind 127.
    const int kind = rec[0] == 0xFF ? -1 : rec[0] & 0x7F;
    const NmiTime t = nmi_time(rec);
    const std::uint32_t err = error_info(rec);
    // The record counts processors from 0 and the messages from 1.
    const int cpu = static_cast<int>(err >> 24) + 1;
    // Several kinds share class 5 and code 2, so the kind is stored in ff[2] to tell them apart.
    // The two error bytes go in with rec[5] first.
    auto processor = [&](const char *message) {
        entry_head(e, 5, 2, 32);
        ff[0] = rec[5];
        ff[1] = rec[4];
        ff[2] = static_cast<std::uint8_t>(kind);
        append(e);
        tovekc_msg(TOVEK_WARN, message, cpu, t.hour, t.month, t.day, t.year);
        return 1;
    };
    auto plain = [&](std::uint16_t cls, std::uint16_t code, std::uint16_t length, const char *message) {
        entry_head(e, cls, code, length);
        append(e);
        tovekc_msg(TOVEK_WARN, message, t.hour, t.month, t.day, t.year);
        return 1;
    };
    auto dump_switch = [&](std::uint16_t code, const char *message) {
        plain(14, code, 28, message);
        // The dump switch stops the ASR timer, so a reset does not cut the dump short. With no I/O
        // base nothing is written and the message is left out.
        if (tovekc_asr_timer_killed(inst) == 0) tovekc_msg(TOVEK_NOTE, "The ASR Timer has been disabled.\n");
        return 1;
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The result is 1 for a source that was named, 2 when a shutdown was requested, and 0 for one
    // that is missing or unknown.
    switch (kind) {
    case -1:
        entry_head(e, 20, 1, 32);
        append(e);
        tovekc_msg(TOVEK_WARN, "Unrecoverable Non-Maskable Interrupt (NMI) error\n");
        return 0;
    case 1:
        uncorrectable_memory(hd, rec, e, t);
        return 1;
    case 2:
        entry_head(e, 7, 1, 32);
        ff[0] = rec[7];
        append(e);
        tovekc_msg(TOVEK_WARN, "NMI - Expansion bus master timeout (Slot %d) Hour %d - %d/%d/%d\n", rec[7], t.hour, t.month,
                   t.day, t.year);
        return 1;
    case 3: return plain(7, 2, 32, "NMI - Expansion bus slave timeout - Hour %d - %d/%d/%d\n");
    case 4: return plain(7, 3, 32, "NMI - Expansion board error - Hour %d - %d/%d/%d\n");
    case 5: return plain(7, 4, 32, "NMI - Expansion bus arbitration error - Hour %d - %d/%d/%d\n");
    case 6:
        entry_head(e, 14, 1, 32);
        append(e);
        tovekc_msg(TOVEK_WARN, "NMI - Processor cache parity error (CPU %d) Hour %d - %d/%d/%d\n", cpu, t.hour, t.month,
                   t.day, t.year);
        return 1;
    case 7: return processor("NMI - Processor parity error (CPU %d) Hour %d - %d/%d/%d\n");
    // This kind and kinds 19 and 20 give a console message only and make no log entry.
    case 8:
        tovekc_msg(TOVEK_WARN, "NMI - System concurrency error - Hour %d - %d/%d/%d\n", t.hour, t.month, t.day, t.year);
        return 1;
    case 14: return processor("NMI - Processor internal error 1 (CPU %d) Hour %d - %d/%d/%d");
    case 15: return processor("NMI - Processor address error 1 (CPU %d) Hour %d - %d/%d/%d");
    case 16: return processor("NMI - Processor internal error 2 (CPU %d) Hour %d - %d/%d/%d");
    case 17: return processor("NMI - Processor address error 2 (CPU %d) Hour %d - %d/%d/%d\n");
    case 18: return processor("NMI - Processor local error (CPU %d) Hour %d - %d/%d/%d");
    case 19:
        tovekc_msg(TOVEK_WARN, "NMI - Failsafe timer expiration (CPU %d) Hour %d - %d/%d/%d\n", cpu, t.hour, t.month, t.day,
                   t.year);
        return 1;
    case 20:
        tovekc_msg(TOVEK_WARN, "NMI - Software generated interrupt (CPU %d) Hour %d - %d/%d/%d", cpu, t.hour, t.month, t.day,
                   t.year);
        return 1;
    case 27: {
        static constexpr char kAlerted[] = " (tovek device driver alerted)";
        tovekc_msg(TOVEK_WARN, "NMI - Automatic Server Recovery timer expiration - Hour %d - %d/%d/%d\n", t.hour, t.month,
                   t.day, t.year);
        entry_head(e, 13, 2, 71);
        std::memcpy(ff, kAlerted, sizeof kAlerted);
        append(e);
        if (inst->ulUserFlags == TOVEK_UF_ASR_DUMP) {
            // With a dump configured the timer is set to 300 and no shutdown is requested.
            // Otherwise it is set to 180 and the orderly shutdown starts, so ASR still resets the
            // server if that hangs.
            if (hd) HandlerAsrAccelerate(hd, 0, 300);
            tovekc_msg(TOVEK_WARN, "ASR is configured to perform a System Dump!Hour %d - %d/%d/%d\n", t.hour, t.month, t.day,
                       t.year);
            return 1;
        }
        if (hd) HandlerAsrAccelerate(hd, 0, 180);
        // The reason and the request count are stored before the call, as it is given only the
        // instance to work from.
        inst->ulShutdownReason = 244;
        inst->ulShutdownRequests++;
        OSC_ShutdownRequiredNow(inst);
        return 2;
    }
    case 32: {
        // The top byte is the bus, the next five bits the device and the three after them the
        // function. With rec[7] at 2 and rec[6] at 0x1A this is bus 2, device 3, function 2.
        const int bus = static_cast<int>(err >> 24), dev = static_cast<int>((err >> 19) & 0x1F),
                  fn = static_cast<int>((err >> 16) & 0x07);
        entry_head(e, 8, 1, 35);
        ff[0] = 1;
        ff[4] = static_cast<std::uint8_t>(bus);
        ff[5] = static_cast<std::uint8_t>(dev);
        ff[6] = static_cast<std::uint8_t>(fn);
        append(e);
        tovekc_msg(TOVEK_WARN, "NMI - PCI Bus parity error (Bus %d, dev %d, func %d) Hour %d - %d/%d/%d\n", bus, dev, fn,
                   t.hour, t.month, t.day, t.year);
        return 1;
    }
    case 35:
        entry_head(e, 6, 1, 32);
        // Bit 0 of this byte also picks the message: set for a data parity error, clear for an
        // address parity error.
        ff[0] = static_cast<std::uint8_t>(err);
        append(e);
        tovekc_msg(TOVEK_WARN,
                   (err & 1) ? "NMI (BERR) - Data Parity Error  - Hour %d - %d/%d/%d\n"
                             : "NMI (BERR) - Address Parity Error  - Hour %d - %d/%d/%d\n",
                   t.hour, t.month, t.day, t.year);
        return 1;
    case 38:
        entry_head(e, 4, 1, 29);
        ff[0] = rec[6];
        append(e);
        tovekc_msg(TOVEK_WARN, "NMI - System Tag RAM failure - Hour %d - %d/%d/%d\n", t.hour, t.month, t.day, t.year);
        return 1;
    case 39: return dump_switch(4, "NMI - Dump Switch has been pressed - Hour %d - %d/%d/%d\n");
    case 40:
        entry_head(e, 6, 2, 32);
        std::memcpy(ff, rec + 4, 4);
        append(e);
        tovekc_msg(TOVEK_WARN, "NMI - Intermodule Bus Error (0x%x) Hour %d - %d/%d/%d\n", err, t.hour, t.month, t.day, t.year);
        return 1;
    case 42: return dump_switch(6, "NMI - Virtual Dump Switch has been pressed - Hour %d - %d/%d/%d\n");
    default:
        entry_head(e, 20, 1, 30);
        // The raw byte is logged with its top bit, while the message shows the kind without it.
        ff[0] = rec[0];
        append(e);
        tovekc_msg(TOVEK_WARN, "Unknown Non-Maskable Interrupt (NMI) error (0x%x) Hour %d - %d/%d/%d\n", kind, t.hour,
                   t.month, t.day, t.year);
        return 0;
    }
#pragma GCC diagnostic pop
}

// ---- machine checks ----------------------------------------------------------------------------------
int tovekc_mca_callback(TOVEK_DATA *inst) {
    // The information comes with the kernel's callback (the DDI's current machine check).
    const mca_info_t *info = ddi_mca_info();
    cmn_err(CE_WARN, "tovek:  MCA Handler has been called!");
    cmn_err(CE_CONT, "       Operating System provided information follows:\n");
    // The kernel may have no information to give, and each pair of words is printed only if its
    // flag bit says it is valid.
    if (info && (info->flags & 1))
        cmn_err(CE_CONT, "       Physical Address is valid - High: 0x%x  Low: 0x%x\n", info->addr_hi, info->addr_lo);
    if (info && (info->flags & 2))
        cmn_err(CE_CONT, "       mci_misc is valid - High: 0x%x  Low: 0x%x\n", info->misc_hi, info->misc_lo);
    const int r = tovekc_common_mca_hndlr(inst);
    return r == 1 || r == 2 || r == 16 ? r : 0;
}

int tovekc_common_mca_hndlr(TOVEK_DATA *inst) {
    tovekc_msg(TOVEK_WARN, "(MCA) tovekc_common_mca_hndlr!\n\n");
    std::uint8_t rec[NMI_SOURCE_SIZE] = {};
    // During a BINIT the record is fetched by a different ROM call. If that leaves the record at
    // zero, it is logged as an unknown NMI. The result is 1 whatever the log function returns.
    if (tovekmca_BInit_error()) {
        tovekc_msg(TOVEK_WARN, "(MCA) Processor BINIT in progress!\n");
        OSC_EccNmiRomCall(240, rec);
        tovekc_log_nmi_error(rec, inst);
        return 1;
    }
    // Unlike the NMI path, a source that cannot be read ends here with 0 and no log entry.
    if (tovekc_get_nmi_source(rec, inst) != 0) return 0;
    return tovekc_log_nmi_error(rec, inst);
}

int tovekc_mca_detect(TOVEK_DATA *inst) {
    MCA_BLOCK *mca = inst->pMcaData;
    if (!mca) return 1;
    TOVEK_ROMCNTRL *rom = inst->pRomInterface;
    const bool sit = rom && rom->SITLocation.ulPhysAddress;
    // The SIT comes first: SMBIOS is asked for only when the ROM gave no SIT address.
    mca->bUseSMBIOSData = !sit && toveksmb_is_SMBIOS_available(inst) ? 1 : 0;
    // The threshold is passed by address, so the default set at initialise can be replaced here.
    GetMCAInfo(inst->pHealthData, &mca->usWarrantyThreshold, mca->ProcessorMap, sizeof mca->ProcessorMap);
    return 0;
}

int tovekc_common_mca_init(TOVEK_DATA *inst, int processor) { return tovekmca_this_proc_init(inst, processor); }

int tovekc_common_mca_poll(TOVEK_DATA *inst, int processor) {
    MCA_BLOCK *mca = inst->pMcaData;
    // The processor number indexes both the processor table and the counters, so it is checked
    // before either is used.
    if (!mca || processor < 0 || processor >= MCA_MAX_PROCESSORS) return 0;
    MCA_PROCESSOR &p = mca->Processor[processor];
    // bNoMCAPoll overrides bPoll. Such a skipped poll returns 0 and is not counted.
    if (p.bNoMCAPoll || !p.bPoll) return 0;
    const int r = tovekmca_poll(&p, inst);
    __atomic_fetch_add(&gulMCACounter[processor], 1, __ATOMIC_SEQ_CST);   // a poll made
    return r;
}

// ---- ASR reload and the module-level mask -----------------------------------------------------------
int tovekc_asr_reload_callback(TOVEK_DATA *inst) {
    HEALTH_DATA *hd = health(inst);
    if (hd && (hd->AsrData[0].CommonInfo.FeatureState & bit_Enabled)) {
        const auto base = static_cast<std::uint16_t>(inst->ulIoBase);
        tovekw_write_byte(static_cast<std::uint16_t>(base + ASIC_ASR_CTRL), 1);
        // Both bytes of the count go to the same port one after the other, so their order matters;
        // the control write comes before them.
        tovekw_write_byte(static_cast<std::uint16_t>(base + ASIC_ASR_COUNT), 0xF7);
        tovekw_write_byte(static_cast<std::uint16_t>(base + ASIC_ASR_COUNT), 3);
    }
    return 0;
}

int tovekc_poweroff_callback(TOVEK_DATA *inst) { return tovekc_common_poweroff(inst); }

void tovekc_disable_all(TOVEK_DATA *inst) {
    HEALTH_DATA *hd = health(inst);
    if (!hd) return;
    ASICDATA *a = &hd->AsicData;
    // The later ASIC is silenced through its I2C interrupt control alone and AR_INT_MASK is not
    // touched, just as toveki_unmask_asic_interrupt leaves it alone.
    if (AsicIsLater(a)) {
        AsicWriteByte(a, AR_I2C_INT_CTRL, 0xFC);
        return;
    }
    // Setting bits masks them: 0xDFFF with mask 0x2000 becomes 0xFFFF, and bits that others have
    // set stay set.
    AsicWriteWord(a, AR_INT_MASK, static_cast<std::uint16_t>(AsicReadWord(a, AR_INT_MASK) | toveki_asic_int_mask(inst)));
    a->TableInfo.usFeatures &= static_cast<std::uint16_t>(~0x4u);
}
