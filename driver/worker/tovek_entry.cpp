// The module tovek: the operations the frame dispatches to, handed to it
// once at module load.
#include "driver/channels/tovek_chan.h"
#include "driver/frame/tovek.h"
#include "driver/worker/tovek_worker.h"

namespace {

// Non-zero when the interrupt found events.
int interrupt_work(TOVEK_DATA *inst) { return tovekc_common_intr(inst) == 0 ? 1 : 0; }

const TOVEK_OPERATIONS kOperations = {
    .worker_command = tovekc_worker_command,
    .channels = &tovekc_channel_operations,
    .config_add = tovekc_config_add,
    .config_remove = tovekc_config_remove,
    .config_poweroff = tovekc_config_poweroff,
    .config_verify = tovekc_config_verify,
    .interrupt_work = interrupt_work,
    .poweroff_callback = tovekc_poweroff_callback,
    .nmi_callback = tovekc_nmi_callback,
    .mca_callback = tovekc_mca_callback,
    .asr_reload_callback = tovekc_asr_reload_callback,
};

int load() { return tovekw_load(&kOperations); }

}  // namespace

DDI_MODULE(tovek, load, tovekw_unload);
