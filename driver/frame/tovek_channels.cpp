// Device channels of the driver instance: open, close and the common ioctl
// dispatcher with its wait for the worker daemon's initialisation.
#include "driver/frame/drv_frame.h"
#include "driver/frame/tovek.h"

// Carries opens, closes and ioctls from the device channels to the handlers in tovekw_operations,
// which must be set before a request comes in. An ioctl is checked for privilege first; a worker
// command then goes straight to the worker handler, while a channel request waits until ulState
// shows the instance initialised and is passed on by channel number. ulState and ulOpenCount are
// shared between callers, so both are touched with atomic operations only. Termination seen before
// or during the wait ends a channel request with 1.
static std::uint32_t state_of(const TOVEK_DATA *inst) {
    return __atomic_load_n(&inst->ulState, __ATOMIC_SEQ_CST);
}

bool tovekc_needs_privilege(int cmd, channel_t channel) {
    if (tovek_is_worker_command(cmd)) return true;
    return tovekw_operations->channels->changes_state(cmd, channel);
}

int tovek_open(void *idata, channel_t *, int oflags, cred_t *crp, void *) {
    return vnlf_open(idata, oflags, crp, [](void *i) {
        tovekc_common_open(static_cast<TOVEK_DATA *>(i));
        return 0;
    });
}

void tovekc_common_open(TOVEK_DATA *inst) {
    std::uint32_t state = state_of(inst);
    // An open that fails this test is not refused: the callback still returns 0 and only the count
    // stays as it was.
    if ((state & TOVEK_PRESENT) && !(state & TOVEK_TERMINATING))
        __atomic_fetch_add(&inst->ulOpenCount, 1, __ATOMIC_SEQ_CST);
}

int tovek_close(void *idata, channel_t, int, cred_t *, void *) {
    return vnlf_close(idata, [](void *i) {
        tovekc_common_close(static_cast<TOVEK_DATA *>(i));
        return 0;
    });
}

// Opens made while terminating were not counted: the count never drops below 0.
void tovekc_common_close(TOVEK_DATA *inst) {
    std::uint32_t n = __atomic_load_n(&inst->ulOpenCount, __ATOMIC_SEQ_CST);
    // A failed exchange loads the current count into n, so zero is tested again on each try. With
    // a count of 1 and two closes racing, one stores 0 and the other reads 0 and stops.
    while (n > 0 && !__atomic_compare_exchange_n(&inst->ulOpenCount, &n, n - 1, false, __ATOMIC_SEQ_CST,
                                                 __ATOMIC_SEQ_CST)) {
    }
}

int tovek_ioctl(void *idata, channel_t channel, int cmd, void *arg, int, cred_t *crp, int *) {
    if (tovekc_needs_privilege(cmd, channel)) {
        int r = drv_priv(crp);
        if (r != 0) return r;
    }
    return tovekc_common_ioctl(cmd, channel, arg, static_cast<TOVEK_DATA *>(idata));
}

int tovekc_common_ioctl(int cmd, channel_t channel, void *arg, TOVEK_DATA *inst) {
    // Must come before the wait: the worker daemon brings about the initialisation the loop waits
    // for.
    if (tovek_is_worker_command(cmd)) return tovekw_operations->worker_command(cmd, channel, arg, inst);
    if (state_of(inst) & TOVEK_TERMINATING) return 1;
    int waits = 0;
    // Up to 140 sleeps of 3 seconds, so a caller gives up after about 420 seconds.
    while (!(state_of(inst) & (TOVEK_INITIALISED | TOVEK_TERMINATING))) {
        if (waits == TOVEK_INIT_WAIT_LOOKS) {
            tovekw_print(3, inst, "Driver Initialization TIMED OUT!\n");
            return 1;
        }
        tovekw_timeout(nullptr, nullptr, TOVEK_INIT_WAIT_USEC, 0, inst);   // a plain sleep, not interruptible
        ++waits;
    }
    // The loop also ends on termination, so a second look keeps the handlers from running then.
    if (state_of(inst) & TOVEK_TERMINATING) return 1;
    return tovekc_health_ioctl(cmd, channel, arg, inst);
}

int tovekc_health_ioctl(int cmd, channel_t channel, void *arg, TOVEK_DATA *inst) {
    const TOVEK_CHANNEL_OPERATIONS &h = *tovekw_operations->channels;
    switch (channel) {
    case TOVEK_CHAN_ASR:
        return h.asr_ioctl(cmd, arg, inst);
    case TOVEK_CHAN_ECC:
        return h.ecc_ioctl(cmd, arg, inst);
    case TOVEK_CHAN_SYSST:
        return h.csm_ioctl(cmd, arg, inst);
    case TOVEK_CHAN_MCHK:
        return h.mca_ioctl(cmd, arg, inst);
    case TOVEK_CHAN_IMLX:
        return h.event_ioctl(cmd, arg, inst);
    case TOVEK_CHAN_HWTBL:
        return h.parse_DT_ioctl(cmd, arg, inst);
    case TOVEK_CHAN_NVFW:
        return h.nvfw_ioctl(cmd, arg, inst);
    default:
        tovekw_print(3, inst, "Unknown Device Node:  %d", static_cast<int>(channel));
        return 1;
    }
}

// The driver package binds each node to its channel; the numbered names
// reach the same channels of the first instance.
const TOVEK_NODE tovek_nodes[] = {
    {"/dev/wdrec", TOVEK_CHAN_ASR},   {"/dev/memfault", TOVEK_CHAN_ECC}, {"/dev/sysst", TOVEK_CHAN_SYSST},
    {"/dev/mchk", TOVEK_CHAN_MCHK},   {"/dev/imlx", TOVEK_CHAN_IMLX},    {"/dev/hwtbl", TOVEK_CHAN_HWTBL},
    {"/dev/nvfw", TOVEK_CHAN_NVFW},   {"/dev/hwtbl0.0", TOVEK_CHAN_HWTBL}, {"/dev/imlx0.0", TOVEK_CHAN_IMLX},
    {"/dev/nvfw0", TOVEK_CHAN_NVFW},
};
const int tovek_node_count = sizeof tovek_nodes / sizeof tovek_nodes[0];
