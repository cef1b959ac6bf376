// The one table through which the frame reaches handlers that are built
// later (worker protocol, bring-up, channels, interrupts and callbacks).
// Each default answers "not yet available": a note in the system log and
// the refusal its caller expects. A handler, once built, replaces its entry.
#include <cerrno>

#include "driver/frame/tovek.h"

namespace {

void not_yet(const char *what) { cmn_err(CE_NOTE, "!tovek: %s: not yet available", what); }

int worker_not_yet(int, channel_t, void *, TOVEK_DATA *) {
    not_yet("worker command");
    return 1;
}

#define TOVEKC_CHANNEL_NOT_YET(name)                     \
    int name##_not_yet(int, void *, TOVEK_DATA *) {      \
        not_yet(#name);                                  \
        return 1;                                        \
    }
TOVEKC_CHANNEL_NOT_YET(tovekc_asr_ioctl)
TOVEKC_CHANNEL_NOT_YET(tovekc_ecc_ioctl)
TOVEKC_CHANNEL_NOT_YET(tovekc_csm_ioctl)
TOVEKC_CHANNEL_NOT_YET(tovekc_mca_ioctl)
TOVEKC_CHANNEL_NOT_YET(tovekc_event_ioctl)
TOVEKC_CHANNEL_NOT_YET(tovekc_parse_DT_ioctl)
TOVEKC_CHANNEL_NOT_YET(tovekc_nvfw_ioctl)
#undef TOVEKC_CHANNEL_NOT_YET

// No channel request changes state until the channel handlers exist.
bool no_state_changes(int, channel_t) { return false; }

// Until bring-up is built, add makes a bare instance: the instance record
// and its lock block with the ROM and queue locks and the event and
// machine-check variables; no board checks, windows, interrupt or firmware.
int frame_add(void **idatap, rm_key_t key) {
    TOVEK_DATA *inst = tovekw_new_instance(key);
    if (!inst) return 11;
    pInstanceData = inst;
    not_yet("board bring-up");
    *idatap = inst;
    __atomic_fetch_or(&inst->ulState, TOVEK_PRESENT, __ATOMIC_SEQ_CST);
    return 0;
}

int frame_remove(TOVEK_DATA *inst) {
    if (!inst) return 0;
    __atomic_fetch_and(&inst->ulState, ~TOVEK_PRESENT, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&inst->ulState, TOVEK_TERMINATING, __ATOMIC_SEQ_CST);
    tovekw_free_instance(inst);
    return 0;
}

int config_not_yet(TOVEK_DATA *) {
    not_yet("configuration function");
    return 122;
}

int verify_not_yet(rm_key_t) {
    not_yet("verify");
    return 122;
}

int no_interrupt_work(TOVEK_DATA *) { return 0; }

int callback_not_yet(TOVEK_DATA *) {
    not_yet("kernel callback");
    return 0;
}

}  // namespace

TOVEKC_LATER_HANDLERS tovekc_later_handlers = {
    worker_not_yet,
    tovekc_asr_ioctl_not_yet,
    tovekc_ecc_ioctl_not_yet,
    tovekc_csm_ioctl_not_yet,
    tovekc_mca_ioctl_not_yet,
    tovekc_event_ioctl_not_yet,
    tovekc_parse_DT_ioctl_not_yet,
    tovekc_nvfw_ioctl_not_yet,
    no_state_changes,
    frame_add,
    frame_remove,
    config_not_yet,
    verify_not_yet,
    no_interrupt_work,
    callback_not_yet,
    callback_not_yet,
    callback_not_yet,
    callback_not_yet,
};
