// The worker protocol: the commands the worker daemon sends on any node,
// the event loop its lent process runs, the passes each event bit starts
// and the poll and one-minute timers. Interrupts, timers and callbacks only
// set event bits and wake the worker; features run here, one at a time,
// with the queue lock released.
#include <cstring>

#include "driver/os/osptrs.h"
#include "driver/tables/shaft.h"
#include "driver/channels/tovek_chan.h"
#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/hw/devaccess.h"
#include "driver/worker/tovek_worker.h"

namespace {

constexpr std::uint32_t SECOND = 1000000;
// Looks are two seconds apart, so the run command waits up to 240 seconds. The machine-check run
// looks every five seconds and waits up to 150.
constexpr int RUN_WAIT_LOOKS = 120;
constexpr int MCA_RUN_WAIT_LOOKS = 30;
// Bounds a feature whose state machine never reaches its end state, which would otherwise hold the
// worker for good.
constexpr std::uint32_t MAX_DISPATCH_STEPS = 4096;

// True when any one of the given bits is set, not only when all are.
bool has(const TOVEK_DATA *inst, std::uint32_t bits) { return (tovekc_state(inst) & bits) != 0; }

// A timeout without a callback serves as a plain sleep, in microseconds. Callers release the queue
// lock first, so that timers and other commands can go on.
void sleep_seconds(TOVEK_DATA *inst, std::uint32_t seconds) { tovekw_timeout(nullptr, nullptr, seconds * SECOND, 0, inst); }

// For looking at the events without the queue lock, as the polling pass does between features. A
// decision based on it is checked again under the lock.
std::uint32_t events(const TOVEK_DATA *inst) { return __atomic_load_n(&inst->ulEvents, __ATOMIC_SEQ_CST); }

std::uint32_t poll_period(const TOVEK_DATA *inst) { return inst->ulPollPeriod ? inst->ulPollPeriod : 30; }

// Copies the daemon's block in; the time offset is kept while still 0, the flags
// are ORed in. 0 or the copy's error.
int take_block(TOVEK_DATA *inst, void *arg, KTHREAD_INFO *info) {
    int r = tovekw_get_ubuff(arg, info, sizeof *info);
    if (r != 0) return r;
    // The first nonzero offset stays; later blocks can't replace it. Flags only accumulate, so a
    // block with a flag clear doesn't switch it off.
    if (inst->ulTimeOffset == 0) inst->ulTimeOffset = static_cast<std::int32_t>(info->ulTimeOffset);
    inst->ulUserFlags |= info->ulFlags;
    return 0;
}

// The reply reuses the time offset field to hand back the processor count, which is also the limit
// for the index that tovekc_mca_run accepts.
int give_block(TOVEK_DATA *inst, void *arg, KTHREAD_INFO *info) {
    info->ulTimeOffset = inst->ulProcessorCount;
    return tovekw_put_ubuff(arg, info, sizeof *info);
}

// The worker tests for a pause and marks itself busy within one hold of the queue lock. Once the
// paused bit is set, a pass is either already marked busy or won't start, so waiting for busy to
// drop means no pass is running on return.
int pause_worker(TOVEK_DATA *inst) {
    if (!has(inst, TOVEK_INITIALISED)) return 1;
    tovekw_lock_queue(inst);
    tovekc_set_state(inst, TOVEK_PAUSED);
    tovekw_unlock_queue(inst);
    while (has(inst, TOVEK_BUSY)) sleep_seconds(inst, 2);
    return 0;
}

int resume_worker(TOVEK_DATA *inst) {
    tovekw_lock_queue(inst);
    tovekc_clear_state(inst, TOVEK_PAUSED);
    tovekw_unlock_queue(inst);
    return 0;
}

}  // namespace

void tovekc_msg(std::uint32_t level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    OSC_vOutErr(level, format, ap);
    va_end(ap);
}

// ---- the commands ------------------------------------------------------------------------
int tovekc_worker_command(int cmd, channel_t, void *arg, TOVEK_DATA *inst) {
    if (!inst) return 1;
    const std::uint32_t s = tovekc_state(inst);
    switch (cmd) {
    case TOVEK_KTHREAD_INFO:
        // Both bits together mean a terminated driver whose daemon has come back. Swapping them
        // for the restartable bit steers the next init command to tovekc_kthread_restart instead
        // of a full initialisation.
        if ((s & TOVEK_INITIALISED) && (s & TOVEK_TERMINATING)) {
            tovekw_lock_queue(inst);
            tovekc_clear_state(inst, TOVEK_INITIALISED | TOVEK_TERMINATING);
            tovekc_set_state(inst, TOVEK_RESTARTABLE);
            tovekw_unlock_queue(inst);
            // The block is copied with the lock released: user copies may sleep.
            return tovekc_kthread_info(inst, arg);
        }
        if (s & TOVEK_INITIALISED) return 1;
        return tovekc_kthread_info(inst, arg);
    case TOVEK_KTHREAD_INIT:
        if (s & TOVEK_RESTARTABLE) return tovekc_kthread_restart(inst, arg);
        if (s & TOVEK_INITIALISED) return 1;
        return tovekc_kthread_init(inst);
    case TOVEK_KTHREAD_RUN: {
        // The run command may arrive before initialisation has finished. When the looks run out,
        // the event loop is entered all the same.
        for (int looks = 0; looks < RUN_WAIT_LOOKS && !has(inst, TOVEK_INITIALISED | TOVEK_TERMINATING); ++looks)
            sleep_seconds(inst, 2);
        return tovekc_kthread_run(inst);
    }
    case TOVEK_KTHREAD_TERM:
        return tovekc_kthread_term(inst);
    case TOVEK_MCA_INIT:
        return tovekc_mca_init(inst) & 0xFF;
    case TOVEK_MCA_RUN: {
        for (int looks = 0; !has(inst, TOVEK_INITIALISED | TOVEK_TERMINATING); ++looks) {
            // Unlike the worker's run command, this one gives up with an error if the driver isn't
            // initialised in time.
            if (looks == MCA_RUN_WAIT_LOOKS) return 1;
            sleep_seconds(inst, 5);
        }
        // The wait also ends when the driver is terminating, so that case has to be told apart
        // here.
        if (has(inst, TOVEK_TERMINATING)) return 1;
        return tovekc_mca_run(inst, arg);
    }
    case TOVEK_KTHREAD_PAUSE:
        return pause_worker(inst);
    case TOVEK_KTHREAD_RESUME:
        return resume_worker(inst);
    case TOVEK_ECC_THRESHOLD_GET:
    case TOVEK_ECC_THRESHOLD_SET:
        return tovekc_ecc_threshold(cmd, arg, inst);
    default:
        return 1;
    }
}

int tovekc_kthread_info(TOVEK_DATA *inst, void *arg) {
    KTHREAD_INFO info;
    int r = take_block(inst, arg, &info);
    if (r != 0) return r;
    if (inst->ulUserFlags & TOVEK_UF_DEBUG) inst->ulUserFlags |= TOVEK_UF_DEBUG_SEEN;
    // The period is taken only when its flag is set, and takes effect the next time the poll timer
    // is armed.
    if (inst->ulUserFlags & TOVEK_UF_POLL_PERIOD) inst->ulPollPeriod = info.usPollPeriod;
    std::memcpy(inst->AssetTag1, info.AssetTag1, sizeof inst->AssetTag1);
    std::memcpy(inst->AssetTag3, info.AssetTag3, sizeof inst->AssetTag3);
    return give_block(inst, arg, &info);
}

int tovekc_kthread_restart(TOVEK_DATA *inst, void *arg) {
    KTHREAD_INFO info;
    int r = take_block(inst, arg, &info);
    if (r != 0) return r;
    if (inst->ulUserFlags & TOVEK_UF_DEBUG) inst->ulUserFlags |= TOVEK_UF_DEBUG_SEEN;
    else inst->ulUserFlags &= ~TOVEK_UF_DEBUG_SEEN;
    tovekw_lock_queue(inst);
    // The timers are armed before the initialised bit is set, but their callbacks need the queue
    // lock held here, so they can't get ahead of the state change.
    tovekc_arm_timers(inst);
    // Restarted once: a second initialise finds an initialised driver.
    tovekc_clear_state(inst, TOVEK_RESTARTABLE);
    tovekc_set_state(inst, TOVEK_INITIALISED);
    tovekw_unlock_queue(inst);
    return give_block(inst, arg, &info);
}

int tovekc_kthread_run(TOVEK_DATA *inst) { return tovekc_process_requests(inst); }

// The initialised bit is left set on purpose of the state protocol: together with the terminating
// bit it is what the info command recognises as a restart.
int tovekc_kthread_term(TOVEK_DATA *inst) {
    tovekw_lock_queue(inst);
    tovekc_set_state(inst, TOVEK_TERMINATING);
    tovekc_clear_state(inst, TOVEK_RESTARTABLE);
    tovekw_cancel_timeout(TOVEK_SLOT_MINUTE, inst);
    tovekw_cancel_timeout(TOVEK_SLOT_POLL, inst);
    tovekw_cancel_timeout(TOVEK_SLOT_SHUTDOWN, inst);
    tovekw_event_notify(inst);
    tovekw_wakeup_mca_threads(inst);
    tovekw_unlock_queue(inst);
    // A thread that was in the middle of a pass or poll at the first wake goes on to its wait
    // before it tests the terminating bit again. The second wake, two seconds later, gets it out
    // of that wait.
    sleep_seconds(inst, 2);
    tovekw_event_notify(inst);
    tovekw_wakeup_mca_threads(inst);
    return 0;
}

int tovekc_mca_init(TOVEK_DATA *inst) {
    // Prepared once per table parse: a restarted driver keeps its structures.
    if (inst->pMcaData && inst->pMcaData->bStructsReady) return 0;
    return tovekmca_init_structs(inst);
}

int tovekc_mca_run(TOVEK_DATA *inst, void *arg) {
    if (!inst->pMcaData) return 1;
    std::uint32_t index = 0;
    int r = tovekw_get_ubuff(arg, &index, sizeof index);
    if (r != 0) return r;
    // The index must fit both the fixed record array and the number of processors present.
    if (index >= static_cast<std::uint32_t>(MCA_MAX_PROCESSORS) || index >= inst->ulProcessorCount) return 1;
    const int cpu = static_cast<int>(index);
    // The poller runs on the processor it polls (the platform's binding),
    // and goes back to where it ran when the run ends.
    struct Bound {
        // The member initialiser runs before the constructor body, so the current processor is
        // recorded before the thread is moved.
        int before = ddi_current_cpu();
        explicit Bound(int to) { ddi_bind_cpu(to); }
        ~Bound() { ddi_bind_cpu(before); }
    } bound(cpu);
    // With machine checks switched off the thread still lives and waits like the others until
    // termination; it just skips the set-up and the polls.
    const bool skip = (inst->ulUserFlags & TOVEK_UF_NO_MCA) != 0;
    r = skip ? 0 : tovekc_common_mca_init(inst, cpu);
    tovekw_lock_queue(inst);
    if (r != 0 || has(inst, TOVEK_TERMINATING)) {
        tovekw_unlock_queue(inst);
        return r;
    }
    for (;;) {
        // The poll runs with the lock released, and the lock is taken again for the wait and the
        // state test. A failing poll can therefore return directly, with no lock to give back.
        tovekw_unlock_queue(inst);
        r = skip ? 0 : tovekc_common_mca_poll(inst, cpu);
        if (r != 0) return r;
        tovekw_lock_queue(inst);
        // The one-minute pass of the worker wakes this wait, which sets the pace of the polls. A
        // nonzero result means the wait was broken off.
        if (tovekw_mca_thread_wait(inst)) {
            tovekw_unlock_queue(inst);
            return 1;
        }
        if (has(inst, TOVEK_TERMINATING)) {
            tovekw_unlock_queue(inst);
            return 0;
        }
    }
}

int tovekc_ecc_threshold(int cmd, void *arg, TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst->pHealthData;
    std::uint32_t value = 0;
    // With a detected ECC feature the threshold lives in the driver's own table. Otherwise it is
    // read and set through firmware calls.
    if (hd && (hd->EccData[0].CommonInfo.FeatureState & bit_Detected)) {
        auto *entry = reinterpret_cast<SHAFTECCENTRY *>(ShaftEntry(hd, SHAFT_ECC, 0));
        if (!entry) return 1;
        if (cmd == TOVEK_ECC_THRESHOLD_GET) {
            value = entry->EccParam1;
            return tovekw_put_ubuff(arg, &value, sizeof value);
        }
        int r = tovekw_get_ubuff(arg, &value, sizeof value);
        if (r != 0) return r;
        // Only the low byte is stored: a value of 0x105 becomes 5.
        entry->EccParam1 = static_cast<std::uint8_t>(value);
        return 0;
    }
    CMN_REGISTERS regs{};
    if (cmd == TOVEK_ECC_THRESHOLD_GET) {
        regs.u1.w.x = 0x0210;
        // Success needs both a result of 1 from the request and a clear carry flag in the returned
        // registers.
        if (OSC_CRURequest(&regs) != 1 || (regs.reflags & CMN_CARRY)) return 1;
        value = regs.u3.l;
        return tovekw_put_ubuff(arg, &value, sizeof value);
    }
    int r = tovekw_get_ubuff(arg, &value, sizeof value);
    if (r != 0) return r;
    regs.u1.w.x = 0x0211;
    regs.u3.l = value;
    if (OSC_CRURequest(&regs) != 1 || (regs.reflags & CMN_CARRY)) return 1;
    return 0;
}

// ---- the event loop ------------------------------------------------------------------------
int tovekc_process_requests(TOVEK_DATA *inst) {
    int result = 0;
    tovekw_lock_queue(inst);
    while (!has(inst, TOVEK_TERMINATING)) {
        // The sleep is done without the lock, so that resume and terminate can take it to change
        // the state. Pending events stay untouched.
        if (has(inst, TOVEK_PAUSED)) {
            tovekw_unlock_queue(inst);
            sleep_seconds(inst, 5);
            tovekw_lock_queue(inst);
        } else {
            // Bits parked in ulNextValid become current only when the present set is used up.
            if (inst->ulEvents == 0) {
                inst->ulEvents = inst->ulNextValid;
                inst->ulNextValid = 0;
            }
            if (inst->ulEvents != 0) {
                // The passes release the lock while features run, so this bit is what shows
                // pause_worker that work is still going on.
                tovekc_set_state(inst, TOVEK_BUSY);
                // Each test reads ulEvents afresh, so a bit set while an earlier pass had the lock
                // released is still picked up in this round. Interrupt work comes before polling.
                if (inst->ulEvents & TOVEK_EV_ECC) toveki_ecc_pass(inst);
                if (inst->ulEvents & TOVEK_EV_FERR) toveki_ferr_pass(inst);
                if (inst->ulEvents & TOVEK_EV_GPI) toveki_gpi_pass(inst);
                if (inst->ulEvents & TOVEK_EV_POLL) toveki_polling_pass(inst);
                if (inst->ulEvents & TOVEK_EV_MINUTE) {
                    inst->ulEvents &= ~TOVEK_EV_MINUTE;
                    toveki_hour_meter(inst);
                    tovekc_msg(TOVEK_DEBUG, "Processing MCA Polling Interrupt\n");
                    tovekw_wakeup_mca_threads(inst);
                }
                if (inst->ulEvents & TOVEK_EV_I2C_SLAVE) toveki_i2c_slave_pass(inst);
                tovekc_clear_state(inst, TOVEK_BUSY);
            }
        }
        // The worker sleeps only if nothing is pending, and tests this under the lock. A nonzero
        // wait result ends the loop with an error.
        if (inst->ulNextValid == 0 && inst->ulEvents == 0 && tovekw_wait_for_event(inst)) {
            result = 1;
            break;
        }
    }
    tovekw_unlock_queue(inst);
    return result;
}

// Steps one feature from the start state to the end state through FtrDispatch and returns the
// feature's verdict. The verdict is 0 without health data or a feature, and callers may take 0 as
// a failure.
std::uint8_t toveki_run_feature(HEALTH_DATA *hd, OSFEATUREHNDLERS *node, std::uint8_t start, std::uint8_t end) {
    if (!hd || !node) return 0;
    STATEMACHINEBUNDLE b{};
    // This state is shared by all features, so it is wiped before each run and only one feature
    // may run at a time.
    std::memset(&hd->FtrState, 0, sizeof hd->FtrState);
    b.pCurrFtr = node;
    b.pHealthData = hd;
    b.pFtrState = &hd->FtrState;
    b.ucState = start;
    b.ucAsic = 0;
    for (std::uint32_t steps = 0; b.ucState != end && steps < MAX_DISPATCH_STEPS; ++steps) FtrDispatch(&b);
    return b.ucFtrOk;
}

// Like the other passes, it is entered and left with the queue lock held, and releases it while
// the feature runs.
void toveki_ecc_pass(TOVEK_DATA *inst) {
    tovekc_msg(TOVEK_DEBUG, "Processing ECC Interrupt\n");
    HEALTH_DATA *hd = inst->pHealthData;
    tovekw_unlock_queue(inst);
    if (hd) {
        OSFEATUREHNDLERS *node = hd->AsicData.EccList;
        // The interrupt is enabled again only after the feature reports 1; with any other verdict
        // this pass leaves it alone.
        if (node && node->bInUse && toveki_run_feature(hd, node, NEW_FTR_STATE, END_FTR_STATE) == 1)
            toveki_asic_mech(hd, ASICOP_GPI_INT, 1, 0x20);
    }
    tovekw_lock_queue(inst);
    inst->ulEvents &= ~TOVEK_EV_ECC;
}

void toveki_ferr_pass(TOVEK_DATA *inst) {
    tovekc_msg(TOVEK_DEBUG, "Processing FERR Interrupt\n");
    inst->ulEvents &= ~TOVEK_EV_FERR;
}

void toveki_gpi_pass(TOVEK_DATA *inst) {
    tovekc_msg(TOVEK_DEBUG, "Processing GPI Interrupt\n");
    HEALTH_DATA *hd = inst->pHealthData;
    if (!hd) {
        inst->ulGpiPending = inst->ulGpiPendingHigh = 0;
        inst->ulEvents &= ~TOVEK_EV_GPI;
        return;
    }
    ASICDATA *a = &hd->AsicData;
    const int lines = AsicIsLater(a) ? ASIC_GPI_LINES : 32;
    for (int gpi = 0; gpi < lines; ++gpi) {
        if (inst->ulGpiPending == 0 && inst->ulGpiPendingHigh == 0) break;
        std::uint32_t &pending = gpi < 32 ? inst->ulGpiPending : inst->ulGpiPendingHigh;
        const std::uint32_t bit = 1u << (gpi & 31);
        if (!(pending & bit)) continue;
        OSFEATUREHNDLERS *list = a->GpiLists[gpi];
        const auto line = static_cast<std::uint8_t>(gpi);
        if (list && list->bInUse) toveki_asic_mech(hd, ASICOP_GPI_INT, 1, line);
        else if (!list) tovekc_msg(TOVEK_DEBUG, "Spurious interrupt on GPI %d! No feature assigned.\n", gpi);
        else tovekc_msg(TOVEK_DEBUG, "Previously queued interrupt:  Feature %d disabled\n", list->ucFtrIndex);
        tovekw_unlock_queue(inst);
        for (OSFEATUREHNDLERS *n = list; n; n = n->pNextFtr) {
            // A feature that reports 0 is taken out of use and its line's interrupt is turned off,
            // unless its flags ask to keep the interrupt.
            if (toveki_run_feature(hd, n, NEW_FTR_STATE, END_FTR_STATE) == 0 && !(n->ucFtrFlags & FTR_KEEP_INT)) {
                tovekc_msg(TOVEK_DEBUG, "Feature %d has been disabled\n", n->ucFtrIndex);
                n->bInUse = 0;
                toveki_asic_mech(hd, ASICOP_GPI_INT, 0, line);
            }
        }
        tovekw_lock_queue(inst);
        pending &= ~bit;
    }
    if (BlowoutCheckState(hd)) {
        tovekw_unlock_queue(inst);
        for (OSFEATUREHNDLERS *n = a->BlowoutList; n && n->bInUse; n = n->pNextFtr) {
            n->ucPollFlags &= static_cast<std::uint8_t>(~POLL_IN_PROGRESS);
            toveki_run_feature(hd, n, BLOWOUT_NEW_FTR_STATE, BLOWOUT_END_FTR_STATE);
        }
        tovekw_lock_queue(inst);
    }
    // Lines parked for later are merged in and the GPI event stays set, so the loop makes another
    // pass for them. Otherwise the event is dropped only once both pending words are empty.
    if (inst->ulNextValid & 1) {
        inst->ulGpiPending |= inst->ulGpiNext;
        inst->ulGpiPendingHigh |= inst->ulGpiNextHigh;
        inst->ulGpiNext = inst->ulGpiNextHigh = 0;
        inst->ulNextValid &= ~1u;
    } else if (inst->ulGpiPending == 0 && inst->ulGpiPendingHigh == 0) {
        inst->ulEvents &= ~TOVEK_EV_GPI;
    }
}

void toveki_polling_pass(TOVEK_DATA *inst) {
    tovekc_msg(TOVEK_DEBUG, "Processing POLLING Interrupt\n");
    HEALTH_DATA *hd = inst->pHealthData;
    tovekw_unlock_queue(inst);
    // The order of the tests matters: the period check works on the feature's own time fields and
    // is made only for a feature that could run.
    auto due = [&](OSFEATUREHNDLERS *n) {
        return n->bInUse && !(n->ucPollFlags & POLL_SWITCHED_OFF) &&
               ThresholdPollingExceeded(hd, n->ucPollPeriod, &n->ulPollLast, &n->ulPollElapsed);
    };
    auto run_marked = [&](OSFEATUREHNDLERS *n, std::uint8_t start, std::uint8_t end) {
        n->ucPollFlags |= POLL_IN_PROGRESS;
        toveki_run_feature(hd, n, start, end);
        n->ucPollFlags &= static_cast<std::uint8_t>(~POLL_IN_PROGRESS);
    };
    if (hd) {
        ASICDATA *a = &hd->AsicData;
        for (OSFEATUREHNDLERS *n = a->PollingList; n; n = n->pNextFtr) {
            // Leaving between features keeps the wait in pause_worker to about one feature's run.
            if (has(inst, TOVEK_PAUSED)) break;
            if (due(n)) run_marked(n, NEW_FTR_STATE, END_FTR_STATE);
            // A long polling list would hold up interrupt work, so it is served between features.
            // The passes expect the lock held, hence the lock around them. After the last feature
            // the event loop comes round to it anyway.
            if (n->pNextFtr && (events(inst) & (TOVEK_EV_GPI | TOVEK_EV_ECC))) {
                tovekw_lock_queue(inst);
                if (inst->ulEvents & TOVEK_EV_ECC) toveki_ecc_pass(inst);
                if (inst->ulEvents & TOVEK_EV_GPI) toveki_gpi_pass(inst);
                tovekw_unlock_queue(inst);
            }
        }
        if (a->BlowoutList) {
            // In every-poll mode the blowout features run on their own periods and the state check
            // isn't made. In the other modes a positive check runs every feature in use at once,
            // whatever its period.
            const bool every_poll = hd->ucBlowoutMode == BLOWOUT_EVERY_POLL;
            const bool blowout = !every_poll && BlowoutCheckState(hd);
            // the zone decisions of a blowout run hold for that run only (the
            // check clears them in the other modes)
            if (every_poll) std::memset(hd->ucZoneActionCache, 0, sizeof hd->ucZoneActionCache);
            for (OSFEATUREHNDLERS *n = a->BlowoutList; n && (every_poll || blowout); n = n->pNextFtr) {
                if (has(inst, TOVEK_PAUSED)) break;
                if (!n->bInUse || (every_poll && !due(n))) continue;
                run_marked(n, BLOWOUT_NEW_FTR_STATE, BLOWOUT_END_FTR_STATE);
            }
        }
    }
    tovekw_lock_queue(inst);
    inst->ulEvents &= ~TOVEK_EV_POLL;
}

// Keeps a running count of minutes in an environment variable. If it can't be read, the count
// starts at 0; a stored 59 becomes 60.
void toveki_hour_meter(TOVEK_DATA *) {
    tovekc_msg(TOVEK_DEBUG, "Processing HOBBS Interrupt\n");
    std::uint32_t minutes = 0;
    if (OSC_GetEV("QXPHOB", &minutes, sizeof minutes) == 0) ++minutes;
    else minutes = 0;
    OSC_SetEV("QXPHOB", &minutes, sizeof minutes);
}

void toveki_i2c_slave_pass(TOVEK_DATA *inst) {
    tovekc_msg(TOVEK_DEBUG, "Processing IIC Slave Interrupt\n");
    if (HEALTH_DATA *hd = inst->pHealthData) {
        ASICDATA *a = &hd->AsicData;
        for (int e = 0; e < IIC_MAX_ENGINES; ++e) {
            const std::uint32_t bit = 1u << e;
            // Each engine has one bit, so engine 2 is 0x4. The bit is cleared even when no feature
            // is assigned, or the interrupt would stay pending.
            if (!(a->ulI2CSlavePending & bit)) continue;
            if (OSFEATUREHNDLERS *list = a->I2CSlaveLists[e]) {
                toveki_asic_mech(hd, ASICOP_I2C_INT, 1, static_cast<std::uint8_t>(e));
                tovekw_unlock_queue(inst);
                for (OSFEATUREHNDLERS *n = list; n; n = n->pNextFtr)
                    toveki_run_feature(hd, n, NEW_FTR_STATE, END_FTR_STATE);
                tovekw_lock_queue(inst);
            } else {
                tovekc_msg(TOVEK_DEBUG, "Spurious I2C Slave interrupt on %d! No feature assigned.\n", e);
            }
            a->ulI2CSlavePending &= ~bit;
        }
    }
    inst->ulEvents &= ~TOVEK_EV_I2C_SLAVE;
}

// ---- timers ----------------------------------------------------------------------------------
// Each re-arms itself under the queue lock, so a terminate (which cancels
// under the same lock) never leaves one armed.
void tovekc_polling_thread(void *arg) {
    auto *inst = static_cast<TOVEK_DATA *>(arg);
    tovekw_lock_queue(inst);
    // If the previous poll event is still waiting, the worker hasn't caught up and needs no second
    // wake. The timer is armed again either way.
    if (!(inst->ulEvents & TOVEK_EV_POLL)) {
        inst->ulEvents |= TOVEK_EV_POLL;
        tovekw_event_notify(inst);
    }
    if (!has(inst, TOVEK_TERMINATING))
        tovekw_timeout(tovekc_polling_thread, inst, poll_period(inst) * SECOND, TOVEK_SLOT_POLL, inst);
    tovekw_unlock_queue(inst);
}

void tovekc_one_minute_thread(void *arg) {
    auto *inst = static_cast<TOVEK_DATA *>(arg);
    tovekw_lock_queue(inst);
    inst->ulEvents |= TOVEK_EV_MINUTE;
    tovekw_event_notify(inst);
    if (!has(inst, TOVEK_TERMINATING))
        tovekw_timeout(tovekc_one_minute_thread, inst, 60 * SECOND, TOVEK_SLOT_MINUTE, inst);
    tovekw_unlock_queue(inst);
}

// Both delays are counted from this call, so the first poll comes one full period later and the
// first minute event after 60 seconds.
void tovekc_arm_timers(TOVEK_DATA *inst) {
    tovekw_timeout(tovekc_polling_thread, inst, poll_period(inst) * SECOND, TOVEK_SLOT_POLL, inst);
    tovekw_timeout(tovekc_one_minute_thread, inst, 60 * SECOND, TOVEK_SLOT_MINUTE, inst);
}
