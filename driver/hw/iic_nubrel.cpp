// The Nubrel I2C master engine: one data register and one control/status
// register; the driver writes control codes and polls the status until the
// pending bit clears. Never interrupt-driven; every wait has a budget.
#include "driver/hw/asic.h"
#include "driver/data/health_data.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"

namespace {

// register slots and their ASIC offsets
constexpr int S_DATA = 0, S_OWN = 1, S_CLOCK = 2, S_CTRL = 3, S_SAVE1 = 4, S_SAVE2 = 5, S_SAVE3 = 6, S_READBACK = 7,
              S_RESET = 8;
// Indexed by the S_ constants, so the order must match them. Data, own address and clock share
// offset 0x50: the control code written just before decides which of the three a write reaches.
constexpr std::uint32_t kSlotOffset[IIC_NUBREL_REGS] = {0x50, 0x50, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0xE6};

// status bits
constexpr std::uint8_t ST_FREE = 0x01, ST_LOST = 0x02, ST_NAK = 0x08, ST_BUSERR = 0x10, ST_PENDING = 0x80;
// control codes
constexpr std::uint8_t C_LOAD = 0xC1, C_START = 0x45, C_STOP = 0x43, C_NOACK = 0x40, C_CLEAR = 0x80, C_OWN = 0x89,
                       C_CLOCK = 0xA9;

// Budgets are counts, not times: a poll adds 1 and a pause adds its microseconds. With the
// threshold at 250, bus_free makes 16 short pauses and then 500 of 10 ms before it gives up, about
// 5 seconds.
constexpr std::uint32_t BUS_FREE_BUDGET = 5000000;
// A paced poll adds 16, so at most 7 polls fit (0, 16, up to 96). With the no-delay flag set a
// poll adds 1 and 100 fit.
constexpr std::uint32_t FIRST_LOOP = 100;
constexpr std::uint32_t WAIT_BUDGET = 50000;
constexpr std::uint32_t WAIT_BUDGET_SLOW = 1000000;
// Counts bare status reads, as maxim_wait does not pause; its real length depends on how fast a
// register read is.
constexpr std::uint32_t MAXIM_BUDGET = 65536;
constexpr std::uint32_t STOP_CHECK_BUDGET = 500000;
// Past this count stop_check sends another stop after each pause. The count gets there at 482560
// and then goes through 492561 to 502562, which makes three stops before the final read.
constexpr std::uint32_t STOP_CHECK_STOPS = 480000;
constexpr std::uint32_t STOP_CHECK_SHORT = 2501;

// The slot holds either a memory address or the address of a stored port number. ReadByte must
// match the mode chosen at init, since nothing here tells the two apart.
std::uint8_t rd(IICENGINEPTRS *p, int s) { return p->ReadByte(p->pNubrelRegs[s]); }
void wr(IICENGINEPTRS *p, int s, std::uint8_t v) { p->WriteByte(p->pNubrelRegs[s], v); }

std::uint8_t stop(HEALTH_DATA *hd, IICENGINEPTRS *p);
void setup(IICENGINEPTRS *p, bool full);

// Pauses (unless the no-delay flag is set) and adds the poll and its pause to the count.
void paced(IICENGINEPTRS *p, std::uint32_t usec, std::uint32_t *count) {
    // With the flag set the count grows by 1 instead of usec + 1, so the same limit allows many
    // more polls.
    if (!*p->pNoDelay) {
        IICPause(usec);
        *count += usec;
    }
    *count += 1;
}

// Control code with check: 0 accepted. The read-back compares the whole
// byte for 0xC1 and the low 7 bits otherwise.
std::uint8_t control(IICENGINEPTRS *p, std::uint8_t code) {
    // One retry. Each failed read-back is counted, so a code that is finally refused adds 2 to
    // ulCommandNotAccepted.
    for (int t = 0; t < 2; ++t) {
        wr(p, S_CTRL, code);
        const std::uint8_t back = rd(p, S_READBACK);
        // Bit 7 is left out for the other codes: a read-back of 0xC5 still accepts C_START, 0x45.
        // For C_LOAD bit 7 has to match as well.
        if (code == C_LOAD ? back == code : (back & 0x7F) == (code & 0x7F)) return 0;
        ++p->pCounters->ulCommandNotAccepted;
    }
    if (p->pControllerRefused) *p->pControllerRefused = 1;
    return 1;
}

void clear_lost(IICENGINEPTRS *p) {
    if (!(rd(p, S_READBACK) & 0x80)) wr(p, S_CTRL, C_CLEAR);
}

std::uint8_t reset_controller(IICENGINEPTRS *p) {
    // Resetting is allowed only where the init found the engine configured. Callers here ignore
    // the result, because they already report a failure.
    if (!*p->pResetCapable) return 1;
    // The three registers are read before the reset pulse and written back after it, so their
    // contents survive. Own address and clock are not saved but programmed afresh from the master
    // by the full setup.
    const std::uint8_t a = rd(p, S_SAVE1), b = rd(p, S_SAVE2), c = rd(p, S_SAVE3);
    wr(p, S_RESET, 1);
    wr(p, S_RESET, 0);
    IICPause(1000);
    wr(p, S_SAVE1, a);
    wr(p, S_SAVE2, b);
    wr(p, S_SAVE3, c);
    setup(p, true);
    ++p->pCounters->ulControllerReset;
    return 0;
}

// 0 once two consecutive reads show the bus free.
std::uint8_t bus_free(IICENGINEPTRS *p) {
    std::uint32_t count = 0;
    int free_reads = 0;
    for (;;) {
        // Taken before the status read, so the bus is looked at once more after the final pause
        // has used up the budget.
        const bool last = count >= BUS_FREE_BUDGET;
        if (rd(p, S_CTRL) & ST_FREE) {
            if (++free_reads >= 2) return 0;
        } else {
            // One busy read starts the pair again, so a bus that is free for a single sample does
            // not pass.
            free_reads = 0;
        }
        if (last) break;
        // Short pauses while the count is within the threshold, for a bus about to be released;
        // after that 10 ms steps, each with a POST code.
        if (count <= *p->pRetryBeforeDelay) {
            IICPause(15);
            count += 16;
        } else {
            IICPostCode(4);
            IICPause(10000);
            count += 10001;
        }
    }
    wr(p, S_READBACK, 1);
    IICPostCode(2);
    ++p->pCounters->ulHungBus;
    reset_controller(p);
    return 1;
}

// A bus error or lost arbitration seen in a status read: counted, recovered, true.
bool bus_trouble(IICENGINEPTRS *p, std::uint8_t s) {
    IICCOUNTERS *c = p->pCounters;
    // Tested first and returns, so a status with both bits set counts as a bus error alone. The
    // stop routine, in contrast, counts both.
    if (s & ST_BUSERR) {
        IICPostCode(1);
        c->bLastBusError = 1;
        wr(p, S_READBACK, 0);
        bus_free(p);
        ++c->ulBusError;
        return true;
    }
    if (s & ST_LOST) {
        c->bLastLostArbitration = 1;
        clear_lost(p);
        bus_free(p);
        ++c->ulLostArbitration;
        return true;
    }
    return false;
}

// After a completed transfer with the acknowledge check on: 0 when acknowledged.
std::uint8_t ack_check(IICENGINEPTRS *p) {
    // The acknowledge bit may settle late, so up to 31 reads are made and the first one without
    // ST_NAK is enough. A transfer that fails adds 1 to the counter, not 31.
    for (int i = 0; i < 31; ++i)
        if (!(rd(p, S_CTRL) & ST_NAK)) return 0;
    ++p->pCounters->ulNotAcknowledged;
    return 1;
}

// The end of a wait: a timeout resets the controller (1), a completed
// transfer is checked for its acknowledge when asked.
std::uint8_t wait_outcome(IICENGINEPTRS *p, bool done, std::uint8_t check) {
    if (!done) {
        IICPostCode(3);
        ++p->pCounters->ulTimeout;
        reset_controller(p);
        return 1;
    }
    // Counted before the acknowledge check, so a transfer that ends without an acknowledge appears
    // in both counters.
    ++p->pCounters->ulWaitCompleted;
    return check ? ack_check(p) : 0;
}

// Works in two stages: first until the pending bit appears, then until it clears. Looking just for
// a clear bit could take the moment before the transfer starts for its end. If pending is never
// seen, the first stage runs out and the second accepts the clear bit as done.
std::uint8_t wait(IICENGINEPTRS *p, std::uint8_t slow, std::uint8_t check) {
    IICPause(15);
    std::uint32_t count = 0;
    while (count < FIRST_LOOP) {
        const std::uint8_t s = rd(p, S_CTRL);
        paced(p, 15, &count);
        if (bus_trouble(p, s)) return 1;
        if (s & ST_PENDING) break;
    }
    const std::uint32_t budget = slow ? WAIT_BUDGET_SLOW : WAIT_BUDGET;
    const std::uint32_t retry = *p->pRetryBeforeDelay;
    std::uint32_t polls = 0;
    bool done = false;
    for (;;) {
        const bool last = polls >= budget;
        const std::uint8_t s = rd(p, S_CTRL);
        if (bus_trouble(p, s)) return 1;
        if (!(s & ST_PENDING)) {
            done = true;
            break;
        }
        if (last) break;
        if (!*p->pNoDelay) {
            // With a threshold of 250, counts to 125 poll without a pause, the next 8 polls pause
            // 15 microseconds, and from 254 on each pauses 75. A dead bus then ends after about
            // 655 more pauses, or about 100 of 10 ms when slow.
            if (polls > retry) {
                const std::uint32_t us = slow ? 10000 : 75;
                IICPause(us);
                polls += us;
            } else if (polls > retry / 2) {
                IICPause(15);
                polls += 15;
            }
        }
        polls += 1;
    }
    const std::uint8_t r = wait_outcome(p, done, check);
    // Reached after completion and time-out alike; bus trouble returns earlier, having spent its
    // time in bus_free.
    IICPause(60);
    return r;
}

// Skips the stage that waits for pending to appear and polls without pausing. The slow setting has
// no influence here.
std::uint8_t maxim_wait(IICENGINEPTRS *p, std::uint8_t check) {
    bool done = false;
    for (std::uint32_t polls = 0;; ++polls) {
        const bool last = polls >= MAXIM_BUDGET;
        const std::uint8_t s = rd(p, S_CTRL);
        if (bus_trouble(p, s)) return 1;
        if (!(s & ST_PENDING)) {
            done = true;
            break;
        }
        if (last) break;
    }
    return wait_outcome(p, done, check);
}

std::uint8_t complete(IICENGINEPTRS *p, std::uint8_t slow, std::uint8_t check, std::uint8_t maxim) {
    return maxim ? maxim_wait(p, check) : wait(p, slow, check);
}

// Doubles as the fetch of the last received byte. It returns 0 when trouble was seen or the stop
// code was refused; in those cases the data register is not read.
std::uint8_t stop(HEALTH_DATA *, IICENGINEPTRS *p) {
    IICCOUNTERS *c = p->pCounters;
    IICPause(30);
    const std::uint8_t s = rd(p, S_CTRL);
    bool trouble = false;
    if (s & ST_BUSERR) {
        IICPostCode(1);
        c->bLastBusError = 1;
        wr(p, S_READBACK, 0);
        ++c->ulBusError;
        trouble = true;
    }
    if (s & ST_LOST) {
        c->bLastLostArbitration = 1;
        clear_lost(p);
        ++c->ulLostArbitration;
        trouble = true;
    }
    if (trouble) return 0;
    if (control(p, C_STOP)) return 0;
    IICPause(15);
    // Read before waiting for the bus, because bus_free can end in a controller reset.
    const std::uint8_t v = rd(p, S_DATA);
    bus_free(p);
    return v;
}

// 0 once the bus shows free after a stop.
std::uint8_t stop_check(HEALTH_DATA *hd, IICENGINEPTRS *p) {
    // Steps of 16 up to a count of 2512, which is 157 short pauses, and steps of 10001 after that.
    std::uint32_t count = 0;
    for (;;) {
        const bool last = count >= STOP_CHECK_BUDGET;
        if (rd(p, S_CTRL) & ST_FREE) return 0;
        if (last) return 1;
        const std::uint32_t us = count < STOP_CHECK_SHORT ? 15 : 10000;
        IICPause(us);
        count += 1 + us;
        if (count > STOP_CHECK_STOPS) stop(hd, p);
    }
}

// Both results are dropped on purpose: the caller keeps the code of the failure that led here.
void fail_stop(HEALTH_DATA *hd, IICENGINEPTRS *p) {
    stop(hd, p);
    stop_check(hd, p);
}

// Each value must follow its control code at once, since the code selects the register behind the
// shared data offset. Swapping a pair would put the value in the wrong register.
void setup(IICENGINEPTRS *p, bool full) {
    if (full) {
        IICPause(15);
        wr(p, S_CTRL, C_OWN);
        // The fallback 9 equals the init's default address 0x12 shifted right by one.
        wr(p, S_OWN, *p->pOwnAddress7 ? *p->pOwnAddress7 : 9);
        IICPause(15);
    }
    wr(p, S_CTRL, C_CLOCK);
    wr(p, S_CLOCK, *p->pClock);
    IICPause(15);
    wr(p, S_CTRL, 0);
}

// Loads the address byte before the start code, so the start sends it. Bit 0 is cleared in the
// caller's byte too, 0xA1 becoming 0xA0. The acknowledge check is on whatever the caller asked
// for, as an unanswered address means no device.
std::uint8_t op_address(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t slow, std::uint8_t maxim) {
    std::uint8_t r = control(p, C_LOAD);
    if (!r) {
        IICPause(15);
        *addr &= ~1u;
        wr(p, S_DATA, *addr);
        bus_free(p);
        r = control(p, C_START);
    }
    if (!r) r = complete(p, slow, 1, maxim);
    if (r)
        fail_stop(hd, p);
    else
        IICPostCode(5);
    if (r && slow) IICPause(10000);
    return r;
}

std::uint8_t send(IICENGINEPTRS *p, std::uint8_t byte, std::uint8_t slow, std::uint8_t check, std::uint8_t maxim) {
    IICPause(15);
    wr(p, S_DATA, byte);
    return complete(p, slow, check, maxim);
}

std::uint8_t op_write_data(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *, std::uint8_t first, std::uint8_t data,
                           std::uint8_t slow, std::uint8_t with_first, std::uint8_t last, std::uint8_t check,
                           std::uint8_t maxim) {
    std::uint8_t r = 0;
    // The Maxim form has no register byte, so first is dropped there even if with_first is set.
    if (with_first && !maxim) r = send(p, first, slow, check, 0);
    if (!r) r = send(p, data, slow, check, maxim);
    // Without last the bus stays held for the next byte. A failed byte gets its stop below in
    // either case.
    if (!r && last) {
        stop(hd, p);
        IICPause(120);
        if (slow) IICPause(10000);
    }
    if (r) fail_stop(hd, p);
    return r;
}

std::uint8_t op_write_offset(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *, std::uint8_t first, std::uint8_t second,
                             std::uint8_t data, std::uint8_t slow, std::uint8_t check) {
    // Each byte is sent only if the one before it succeeded; a failure ends in a stop, so the
    // caller need not send one.
    std::uint8_t r = send(p, first, slow, check, 0);
    if (!r) r = send(p, second, slow, check, 0);
    if (!r) r = send(p, data, slow, check, 0);
    if (r) {
        fail_stop(hd, p);
        return r;
    }
    stop(hd, p);
    IICPause(120);
    if (slow) IICPause(10000);
    return 0;
}

std::uint8_t op_read_data(HEALTH_DATA *hd, IICENGINEPTRS *p, std::uint8_t *addr, std::uint8_t offset,
                          const std::uint8_t *second, std::uint8_t *out, std::uint8_t slow, std::uint8_t with_offset,
                          std::uint8_t last, std::uint8_t check, std::uint8_t maxim, std::uint8_t) {
    std::uint8_t r = 0;
    if (with_offset) {
        wr(p, S_DATA, offset);
        r = complete(p, slow, check, maxim);
        // A second register byte goes out only behind the first one; with with_offset at 0 the
        // second pointer is not looked at.
        if (!r && second) {
            wr(p, S_DATA, *second);
            r = complete(p, slow, check, maxim);
        }
    }
    if (!r) {
        // repeated start, written without the check
        wr(p, S_CTRL, C_START);
        *addr |= 1;
        IICPause(15);
        wr(p, S_DATA, *addr);
        r = complete(p, slow, check, maxim);
    }
    if (!r) {
        wr(p, S_CTRL, C_NOACK);
        IICPause(15);
        (void)rd(p, S_DATA);   // starts the reception
        // No acknowledge check: during reception the master is the one that acknowledges, so the
        // status bit says nothing about the device.
        r = complete(p, slow, 0, maxim);
    }
    if (!r) {
        if (last) {
            *out = stop(hd, p);   // the stop's read of the data register is the byte
            IICPause(120);
        } else {
            // The bus is kept here, so the byte comes straight from the data register. That read
            // starts another reception, which is waited out before returning; its result does not
            // affect the byte already stored.
            IICPause(15);
            *out = rd(p, S_DATA);
            (void)complete(p, slow, 0, maxim);
        }
    }
    // On this path *out has not been written, so the caller must test the result before using the
    // byte.
    if (r) fail_stop(hd, p);
    return r;
}

}  // namespace

// Filled by position, so it must follow the field order of IICENGINEOPS. The compiler would not
// notice the last two flags being swapped.
const IICENGINEOPS NubrelIICOps = {op_address, op_write_data, op_read_data, op_write_offset, stop_check, 0, 1};

IIC_ENGINE_TRANSACTIONS_DEFINE(Nubrel, NubrelIICOps)

void NubrelIICSetClockandOwnAddress(HEALTH_DATA *, IICENGINEPTRS *p, std::uint8_t full) {
    if (p) setup(p, full != 0);
}

// Settles the settings first, then the register slots, then the pointers, and touches the hardware
// last. Returns 1 for an engine that was started and 0 for one that is not configured.
std::uint8_t InitNubrelIICMaster(HEALTH_DATA *hd, IICINITBLOCK *init) {
    IIC_MASTER *m = init->pMaster;
    if (init->bOverride == 1) {
        m->ucOwnAddress = init->ucOwnAddress;
        m->ucClock = init->ucClock;
        m->ucConfigured = init->ucConfigured;
        m->ucEngineNumber = init->ucEngineNumber;
    }
    if (m->ucOwnAddress == 0) {
        m->ucOwnAddress = 0x12;
        m->b10BitAddress = 0;
    }
    const bool configured = m->ucConfigured == 1;
    // Reset capability, the seven-bit address and the default clock are set for a configured
    // engine alone; otherwise the master's values for them stay as they were.
    if (configured) {
        m->bResetCapable = 1;
        m->b10BitAddress = 0;
        m->ucOwnAddress7 = m->ucOwnAddress >> 1;
        if (m->ucClock == 0) m->ucClock = 30;
    }
    m->ulRetryBeforeDelay = 250;
    m->bNoDelay = 0;
    m->bIOMode = init->bIOMode;
    for (int s = 0; s < IIC_NUBREL_REGS; ++s) {
        if (m->bIOMode) {
            m->NubrelPorts[s] = static_cast<std::uint16_t>(init->ulIoBase + kSlotOffset[s]);
            // In I/O mode the slot refers to the port number stored in the master rather than to a
            // device address, so ReadByte and WriteByte have to follow it to find the port.
            m->NubrelRegs[s] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&m->NubrelPorts[s]));
        } else {
            m->NubrelRegs[s] = init->ulWindow + kSlotOffset[s];
        }
    }
    m->hIicSemaphore = 0;
    m->bIntDriven = 0;
    InitIICMasterPtrs(hd, m, init->pControllerRefused, init->pAsic, init->ulAsicValue);
    if (!configured) return 0;
    RegisterIICMaster(hd, m, init->pMasterPtrs);
    InitIICEngine(hd, &m->EnginePtrs, m->ucEngineNumber);
    // Writes the clock without the own address. The address reaches the controller in a full
    // setup, as after a reset.
    setup(&m->EnginePtrs, false);
    return 1;
}
