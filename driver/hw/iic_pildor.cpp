// The Pildor I2C master engine: sixteen byte registers per engine, one
// command at a time, completion reported in the event register, by polling
// or (interrupt-driven engines) by sleeping on the I2C semaphore.
#include <cstring>

#include "driver/hw/asic.h"
#include "driver/data/health_data.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"

namespace {

// registers
constexpr int R_STATUS = 0;     // bit 0 busy, 3 ack received, 6 arbitration lost, 7 error
// Bits 5 to 7 are tested together as 0xE0 in wait(), and the two time-out bits alone as 0xC0 when
// a counter has to be chosen.
constexpr int R_EVENTS = 1;     // bit 4 done, 5 bus error, 6-7 time-outs
constexpr int R_RXDATA = 2;
constexpr int R_COMMAND = 4;    // bit 0 start, 1 stop, 2 receive, 3 ack, 7 go
constexpr int R_TXDATA = 5;
constexpr int R_INTCTRL = 6;
constexpr int R_CONTROL = 8;
constexpr int R_REG9 = 9;
constexpr int R_ADDR10 = 10;
constexpr int R_OWNADDR = 11;
constexpr int R_CLOCK = 12;
constexpr int R_REG14 = 14;
constexpr int R_REG15 = 15;

// transfer state bits
constexpr std::uint16_t TS_ADDRESS = 0x0001;
constexpr std::uint16_t TS_SECOND = 0x0002;
constexpr std::uint16_t TS_OFFSET = 0x0004;
constexpr std::uint16_t TS_SENT = 0x0008;
constexpr std::uint16_t TS_RECEIVED = 0x0010;
// TS_PHASE is a mask over bits 8 to 11 and TS_COMMAND is one value inside it, so clearing the mask
// forgets whichever command was pending.
constexpr std::uint16_t TS_PHASE = 0x0F00;
constexpr std::uint16_t TS_COMMAND = 0x0100;
constexpr std::uint16_t TS_START = 0x1000;
constexpr std::uint16_t TS_RESTART = 0x2000;
constexpr std::uint16_t TS_STOP = 0x4000;

// Register access goes through the engine's own accessor and its table of register entries, so the
// transfer code is the same for port and memory engines; what an entry holds is decided in
// InitPildorIICMaster.
std::uint8_t rd(IICENGINEPTRS *p, int r) { return p->ReadByte(p->pPildorRegs[r]); }
void wr(IICENGINEPTRS *p, int r, std::uint8_t v) { p->WriteByte(p->pPildorRegs[r], v); }
// Returns a reference, so every |= or &= below changes the shared word that
// CheckPildorIICStateMachine reads.
std::uint16_t &state(IICENGINEPTRS *p) { return *p->pTransferState; }

// The phase bit is set before the register write because that write can start the engine; an
// interrupt arriving straight after it must already find TS_COMMAND in the state.
void command(IICENGINEPTRS *p, std::uint8_t v) {
    state(p) |= TS_COMMAND;
    wr(p, R_COMMAND, v);
}

// Keeps the other command bits, drops start and stop, and adds go. With 0x01 read back after a
// write address, it writes 0x80. The receive bit is not touched, so its value comes from the
// address phase.
void transmit(IICENGINEPTRS *p) { command(p, static_cast<std::uint8_t>((rd(p, R_COMMAND) & ~0x03) | 0x80)); }

// Withholding the acknowledge on the last byte tells the sending device to end. With 0x05 read
// back, a middle byte gives 0x8C and the last byte 0x84.
void receive(IICENGINEPTRS *p, bool last) {
    std::uint8_t v = static_cast<std::uint8_t>((rd(p, R_COMMAND) & ~0x03) | 0x84);
    v = last ? static_cast<std::uint8_t>(v & ~0x08) : static_cast<std::uint8_t>(v | 0x08);
    command(p, v);
}

// Switches this engine's interrupt on or off through the ASIC's mechanism service. The request is
// zeroed first so that fields not set here read as 0. Without an ASIC or a service it returns 0
// and does nothing.
std::uint8_t engine_op6(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t enable) {
    ASICDATA *a = p->pAsic;
    if (!a || !a->pOSadvsm) return 0;
    ASICMECHREQUEST req;
    std::memset(&req, 0, sizeof req);
    req.ucOperation = ASICOP_I2C_INT;
    req.bEnable = enable;
    req.ucIndex = *p->pEngineNumber;
    req.pAsic = a;
    req.pHealth = hd;
    return a->pOSadvsm(&req);
}

// Waits for the engine's done or error report, 0 when the command completed
// (acknowledged when `check`). The engine has no time limit of its own, so
// the wait has one: a dead bus ends it as a counted time-out.
std::uint8_t wait(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t slow, std::uint8_t check, bool maxim) {
    IICCOUNTERS *c = p->pCounters;
    // Sleeping needs all three: an interrupt-driven engine, a semaphore handle and a wait service.
    // If one is absent the engine is polled.
    const bool sleeps = *p->pIntDriven && p->hIicSemaphore && OSPtrs.WaitSemaphore;
    // The budget counts passes of the loop below, so its length in time depends on the mode: one
    // pass is a semaphore wait, a poll with a pause, or a bare poll for Maxim.
    const std::uint32_t budget = sleeps ? PILDOR_WAIT_SLEEPS : slow ? PILDOR_WAIT_POLLS_SLOW : PILDOR_WAIT_POLLS;
    // Failure is assumed. A spent budget, a final error, lost arbitration and an absent
    // acknowledge under check all leave this 1; one branch below clears it.
    std::uint8_t result = 1;
    for (std::uint32_t polls = 0;; ++polls) {
        if (polls >= budget) {
            ++c->ulTimeout;
            IICPostCode(3);
            break;
        }
        if (sleeps) {
            // The interrupt is enabled before the sleep; a completion that
            // fires in between is kept by the semaphore, and the registers
            // are read again after every wake-up in any case.
            engine_op6(hd, p, 1);
            OSPtrs.WaitSemaphore();
            state(p) &= ~TS_PHASE;
        } else if (!maxim) {
            IICPause(15);
        }
        const std::uint8_t e = rd(p, R_EVENTS);
        const std::uint8_t s = rd(p, R_STATUS);
        // Error bits are judged before the done bit, so a report carrying both is handled as an
        // error. With neither set, the pass is used up and the loop goes round again.
        if (!(e & 0xE0)) {
            if (!(e & 0x10)) continue;
            c->bLastBusError = 0;
            // Done does not mean the bus was won: arbitration loss is reported in the status
            // beside it, is counted, and keeps the result at 1.
            if (s & 0x40) {
                c->bLastLostArbitration = 1;
                ++c->ulLostArbitration;
            } else {
                c->bLastLostArbitration = 0;
                // With events 0x10, a status of 0x08 gives 0 whatever check is; a status of 0x00
                // gives 0 when check is off and 1 when it is on.
                if (!check || (s & 0x08)) result = 0;
            }
            break;
        }
        // An error event is final when status bit 7 is set too. Otherwise it is not counted: the
        // event register is cleared and the wait continues on the same budget.
        const bool over = s & 0x80;
        if (over) {
            if (e & 0xC0) {
                ++c->ulTimeout;
                IICPostCode(3);
            } else {
                c->bLastBusError = 1;
                ++c->ulBusError;
                IICPostCode(1);
            }
        }
        wr(p, R_EVENTS, 0);
        if (over) break;
    }
    // Drops the five progress bits and the phase. The start, restart and stop marks stay until
    // stop() zeroes the whole word.
    state(p) &= ~(0x001F | TS_PHASE);
    if (!maxim) IICPause(60);
    return result;
}

// Ends the transfer and resets its state, after success and failure alike. The loop is bounded by
// PILDOR_STOP_POLLS, so a stuck bus cannot hold the caller here.
std::uint8_t stop(HEALTH_DATA *hd, IICENGINEPTRS *p) {
    IICCOUNTERS *c = p->pCounters;
    state(p) |= TS_STOP;
    const std::uint8_t cmd = static_cast<std::uint8_t>((rd(p, R_COMMAND) & ~0x01) | 0x82);
    wr(p, R_COMMAND, cmd);
    bool over = false;
    for (std::uint32_t n = 0; n < PILDOR_STOP_POLLS && !over; ++n) {
        const std::uint8_t e = rd(p, R_EVENTS);
        const std::uint8_t s = rd(p, R_STATUS);
        if (e & 0xC0) {
            ++c->ulTimeout;
            // A time-out with status bit 7 set clears the time-out bits and issues the same stop
            // again. Without that bit the attempt ends, and since over is then true it is not
            // counted as a hung bus.
            if (s & 0x80) {
                wr(p, R_EVENTS, static_cast<std::uint8_t>(e & ~0xC0));
                wr(p, R_COMMAND, cmd);
            } else {
                over = true;
            }
        } else if (e & 0x20) {
            c->bLastBusError = 1;
            ++c->ulBusError;
            wr(p, R_EVENTS, static_cast<std::uint8_t>(e & ~0x20));
        } else if (e & 0x10) {
            wr(p, R_COMMAND, static_cast<std::uint8_t>(rd(p, R_COMMAND) | 0x80));
            if (s & 0x40) {
                c->bLastLostArbitration = 1;
                ++c->ulLostArbitration;
            }
        }
        // Uses the status sampled at the top of the pass, so a retry made in this pass is judged
        // on the next one.
        if (!(s & 0x01)) over = true;
    }
    // A bus that stays busy through the whole stop is hung.
    if (!over) ++c->ulHungBus;
    state(p) = 0;
    const std::uint8_t v = rd(p, R_RXDATA);
    // address() noted whether the interrupt was on before the transfer. It is switched on again
    // here because the interrupt service may have switched it off while completing a byte.
    if (*p->pIntWasEnabled) engine_op6(hd, p, 1);
    return v;
}

std::uint8_t address(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t slow, std::uint8_t maxim,
                     bool repeated) {
    // Both registers are read before anything is written, so the new command is built on the value
    // from before this address phase.
    const std::uint8_t e = rd(p, R_EVENTS);
    const std::uint8_t c4 = rd(p, R_COMMAND);
    // A repeated start is in the middle of a transfer. Skipping this block keeps the interrupt
    // state noted at the first start, which is the one stop() must bring back.
    if (!repeated) {
        wr(p, R_EVENTS, static_cast<std::uint8_t>(e & ~0xE0));
        *p->pIntWasEnabled = OsasmQueryI2CIntState(hd, p->pAsic ? p->pAsic->ucAsicNumber : 0, *p->pEngineNumber);
    }
    IICPause(15);
    wr(p, R_TXDATA, *addr);
    state(p) |= TS_ADDRESS;
    // The direction bit of the address becomes the receive bit of the command. From a command of
    // 0, address 0x92 gives 0x01 and 0x93 gives 0x05; a repeated start adds go, making 0x85.
    std::uint8_t cmd = static_cast<std::uint8_t>((c4 & ~0x04) | ((*addr & 1) << 2));
    cmd = static_cast<std::uint8_t>((cmd | 0x01) & ~0x02);
    if (repeated) cmd |= 0x80;
    state(p) |= repeated ? TS_RESTART : TS_START;
    command(p, cmd);
    // The acknowledge is demanded here whatever the caller's check setting is for data bytes,
    // since it shows that a device answered.
    const std::uint8_t r = wait(hd, p, slow, 1, maxim);
    // A failed address makes its own stop, so callers return without another one.
    if (r)
        stop(hd, p);
    else
        IICPostCode(5);
    if (r && slow) IICPause(10000);
    return r;
}

std::uint8_t op_address(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t slow, std::uint8_t maxim) {
    return address(hd, p, addr, slow, maxim, false);
}

// Sends one byte: 0 when sent (and acknowledged under `check`).
std::uint8_t send(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t byte, std::uint16_t bit, std::uint8_t slow,
                  std::uint8_t check, bool maxim) {
    // The byte must be in the data register before transmit() issues go. The state bit passed in
    // records which part of the transfer is under way.
    IICPause(15);
    wr(p, R_TXDATA, byte);
    state(p) |= bit;
    transmit(p);
    return wait(hd, p, slow, check, maxim);
}

// Sends an optional offset byte and one data byte after an address phase. A middle byte that
// succeeds leaves the bus held for the next call; the last byte or a failure makes one stop.
std::uint8_t op_write_data(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *, std::uint8_t first, std::uint8_t data,
                           std::uint8_t slow, std::uint8_t with_first, std::uint8_t last, std::uint8_t check,
                           std::uint8_t maxim) {
    std::uint8_t r = 0;
    if (with_first && !maxim) r = send(hd, p, first, TS_OFFSET, slow, check, false);
    if (!r) {
        // The acknowledge of the last byte is not checked, so a device that refuses it does not
        // turn the write into a failure.
        r = send(hd, p, data, TS_SENT, slow, last ? 0 : check, maxim);
        if (!r && last) {
            stop(hd, p);
            if (slow) IICPause(10000);
        }
    }
    if (r) stop(hd, p);
    return r;
}

std::uint8_t op_write_offset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *, std::uint8_t first, std::uint8_t second,
                             std::uint8_t data, std::uint8_t slow, std::uint8_t check) {
    std::uint8_t r = send(hd, p, first, TS_OFFSET, slow, check, false);
    if (!r) r = send(hd, p, second, TS_SECOND, slow, check, false);
    if (!r) r = send(hd, p, data, TS_SENT, slow, 0, false);
    // One stop serves every outcome: a failed send skips the later ones and falls through to here.
    // The long pause follows when all three bytes went out and the device is slow.
    stop(hd, p);
    if (!r && slow) IICPause(10000);
    return r;
}

// Reads one byte, after an optional one- or two-byte offset and an optional repeated start. A null
// second means a one-byte offset. Each failure path ends with one stop, made here or inside
// address().
std::uint8_t op_read_data(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                          const std::uint8_t *second, std::uint8_t *out, std::uint8_t slow, std::uint8_t with_offset,
                          std::uint8_t last, std::uint8_t check, std::uint8_t maxim, std::uint8_t restart) {
    std::uint8_t r = 0;
    if (with_offset) {
        r = send(hd, p, offset, TS_OFFSET, slow, check, maxim);
        if (!r && second) r = send(hd, p, *second, TS_SECOND, slow, check, maxim);
        if (r) {
            stop(hd, p);
            return r;
        }
    }
    // The read bit is set in the caller's own address byte, so 0x92 is 0x93 when the call returns.
    if (restart) {
        *addr |= 1;
        // a failed repeated start has made its stop
        if (address(hd, p, addr, slow, maxim, true)) return 1;
    }
    state(p) |= TS_RECEIVED;
    receive(p, last != 0);
    // The engine withholds the acknowledge on the last byte, so it cannot be required there.
    r = wait(hd, p, slow, last ? 0 : check, maxim);
    // The byte is fetched before stop(), which reads the same register itself. On failure the
    // caller's output is left as it was.
    if (!r) *out = rd(p, R_RXDATA);
    if (!r && last) {
        stop(hd, p);
        if (slow) IICPause(10000);
    }
    if (r) stop(hd, p);
    return r;
}

}  // namespace

// The initialiser goes by position: the functions must stay in the member order of IICENGINEOPS,
// which puts read before the two-byte-offset write.
const IICENGINEOPS PildorIICOps = {op_address, op_write_data, op_read_data, op_write_offset, nullptr, 1, 0};

IIC_ENGINE_TRANSACTIONS_DEFINE(Pildor, PildorIICOps)

void PildorIICSetClockandOwnAddress(HEALTH_DATA *, IICENGINEPTRS *p, std::uint8_t full) {
    if (!p) return;
    wr(p, R_CONTROL, rd(p, R_CONTROL) | 0x30);
    wr(p, R_COMMAND, 0);
    wr(p, R_EVENTS, 0);
    wr(p, R_CLOCK, *p->pClock);
    IICPause(15);
    wr(p, R_REG14, 0x0F);
    wr(p, R_REG15, 0xFF);
    wr(p, R_REG9, rd(p, R_REG9) & ~0x01);
    wr(p, R_INTCTRL, rd(p, R_INTCTRL) | 0x30);
    wr(p, R_ADDR10, 0);
    // InitPildorIICMaster passes 0 and so leaves here, with the clock set and the own address
    // register unwritten.
    if (!full) return;
    if (*p->p10BitFlag) {
        const std::uint16_t a10 = *p->p10BitInUse;
        if (a10 == 0) {
            wr(p, R_OWNADDR, static_cast<std::uint8_t>((rd(p, R_OWNADDR) & 0x01) | 0x24));
        } else {
            wr(p, R_OWNADDR, static_cast<std::uint8_t>(a10 & 0xFF));
            // The low eight bits of the address went into R_OWNADDR; bits 8 and 9 land in bits 1
            // and 2 here, with bit 0 set. For 0x312 that is 0x12 there and 0x07 here, as the
            // register was zeroed above.
            wr(p, R_ADDR10, static_cast<std::uint8_t>((rd(p, R_ADDR10) & ~0x06) | ((a10 >> 7) & 0x06) | 0x01));
        }
    } else {
        const std::uint8_t own7 = *p->pOwnAddress7;
        // Bit 0 is preserved and the seven-bit address sits above it: 0x09 is written as 0x12. A
        // zero address is replaced by 0x24.
        wr(p, R_OWNADDR, static_cast<std::uint8_t>((rd(p, R_OWNADDR) & 0x01) | (own7 ? own7 << 1 : 0x24)));
    }
    wr(p, R_INTCTRL, rd(p, R_INTCTRL) | 0x10);
    IICPause(15);
}

std::uint8_t InitPildorIICMaster(HEALTH_DATA *hd, IICINITBLOCK *init) {
    IIC_MASTER *m = init->pMaster;
    // Without the override the values already in the master are used.
    if (init->bOverride == 1) {
        m->ucOwnAddress = init->ucOwnAddress;
        m->ucClock = init->ucClock;
        m->ucConfigured = init->ucConfigured;
        m->ucEngineNumber = init->ucEngineNumber;
    }
    // register sets exist for engines 0 and 1 only
    if (m->ucConfigured != 1 || m->ucEngineNumber > 1) return 0;
    m->bIOMode = init->bIOMode;
    const std::uint32_t base = ASIC_PILDOR_BASE + 16u * m->ucEngineNumber;
    for (int r = 0; r < IIC_PILDOR_REGS; ++r) {
        if (m->bIOMode) {
            // In port mode the register entry holds the address of the port slot, not the port
            // number. The slots live inside the master, so it must not be moved once this has run.
            m->PildorPorts[r] = static_cast<std::uint16_t>(init->ulIoBase + base + r);
            m->PildorRegs[r] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&m->PildorPorts[r]));
        } else {
            m->PildorRegs[r] = init->ulWindow + base + r;
        }
    }
    m->bResetCapable = 1;
    if (m->b10BitAddress) {
        m->us10BitInUse = m->us10BitOwnAddress ? m->us10BitOwnAddress : 0x12;
    } else {
        if (m->ucOwnAddress == 0) m->ucOwnAddress = 0x12;
        // The own address is kept in its shifted form, and the seven-bit form is derived from it:
        // the default 0x12 gives 0x09.
        m->ucOwnAddress7 = m->ucOwnAddress >> 1;
    }
    if (m->ucClock == 0) m->ucClock = 5;
    ASICDATA *a = init->pAsic;
    if (m->bIntDriven && OSPtrs.AllocateSemaphore && OSPtrs.FreeSemaphore) {
        // The service answers 0 when it made the semaphore; the handle is then 1.
        m->hIicSemaphore = OSPtrs.AllocateSemaphore() == 0 ? 1 : 0;
    } else {
        m->hIicSemaphore = 0;
        // An engine without a semaphore and without a slave list is marked by its bit in the
        // pending mask, so engine 1 sets 0x2.
        if (!a->I2CSlaveLists[m->ucEngineNumber]) a->ulI2CSlavePending |= 1u << m->ucEngineNumber;
    }
    m->ulRetryBeforeDelay = 250;
    m->bNoDelay = 0;
    InitIICMasterPtrs(hd, m, init->pControllerRefused, a, init->ulAsicValue);
    RegisterIICMaster(hd, m, init->pMasterPtrs);
    InitIICEngine(hd, &m->EnginePtrs, m->ucEngineNumber);
    // Comes last because it writes registers through EnginePtrs, which the calls above prepare.
    PildorIICSetClockandOwnAddress(hd, &m->EnginePtrs, 0);
    return 1;
}

std::uint8_t CheckPildorIICStateMachine(HEALTH_DATA *, IICENGINEPTRS *p) {
    // A polled engine has no sleeper to wake, so the answer is 0 whatever its registers say.
    if (!p || !p->hIicSemaphore) return 0;
    const std::uint8_t e = rd(p, R_EVENTS);
    const std::uint16_t ph = state(p) & TS_PHASE;
    // An event counts when it fits the phase the transfer is in. After command() has set 0x100,
    // the done bit 0x10 gives 1; once wait() has cleared the phase, the same bit gives 0.
    return ((ph & 0x100) && (e & 0x10)) || ((ph & 0x200) && (e & 0x03)) || ((ph & 0x400) && (e & 0x0C));
}

void FreePildorIICEngine(HEALTH_DATA *, IIC_MASTER *m) {
    // The handle doubles as the "still owned" mark, so a second call does nothing. Both copies are
    // cleared below, which sends later waits to polling.
    if (!m || !m->hIicSemaphore) return;
    if (OSPtrs.FreeSemaphore) OSPtrs.FreeSemaphore();
    m->hIicSemaphore = 0;
    m->EnginePtrs.hIicSemaphore = 0;
}
