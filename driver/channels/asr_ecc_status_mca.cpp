// The small channels: ASR watchdog (/dev/wdrec), memory ECC (/dev/memfault),
// system status (/dev/sysst) and machine checks (/dev/mchk). Each answers a
// fixed question from the health data; the channel table and the privilege
// rule of every channel are here too.
#include <cstring>

#include "driver/os/osptrs.h"
#include "driver/channels/tovek_chan.h"
#include "driver/handlers/asr/asr.h"

// Null until something sets it; command 0x36 of the status channel answers 0 in that case.
std::uint8_t *tovekc_pAsicPresent = nullptr;

namespace {

constexpr std::uint32_t OUT_DEBUG = 0x10;


// Hands the copy's own result back, so a failed copy to the caller becomes the result of the
// ioctl.
int put_word(void *arg, std::uint32_t v) { return tovekw_put_ubuff(arg, &v, sizeof v); }

// Also covers missing health data, so code behind this test may use AsrData[0] without a further
// null check.
bool asr_present(const HEALTH_DATA *hd) { return hd && (hd->AsrData[0].CommonInfo.FeatureState & bit_Detected); }

// Reads "QXHSTS", then writes the character; 0 done, 1 when either step failed.
int set_asr_status(HEALTH_DATA *hd, char c) {
    // The old value is not used. The read serves as a gate: if it fails, the variable is not
    // written.
    char old = 0;
    if (OSC_GetEV("QXHSTS", &old, 1) != 0 || OSC_SetEV("QXHSTS", &c, 1) != 0) {
        OSC_OutErr(OUT_DEBUG, "Not able to set ASR Status to 0x%x\n", c);
        return 1;
    }
    if (hd) HandlerSetCheckEVFlg(hd, 0);
    return 0;
}

}  // namespace

// Health data may be missing, and each command copes with that. Command 2 returns 0 even when no
// ASR was detected and nothing was done.
int tovekc_asr_ioctl(int cmd, void *arg, TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst ? inst->pHealthData : nullptr;
    switch (cmd) {
    case 2:
        if (asr_present(hd)) {
            // The stored timeout is scaled by 60, so a ucTimeout of 10 is passed as 600.
            HandlerAsrAccelerate(hd, 0, hd->AsrData[0].AsrBasic.ucTimeout * 60u);
            HandlerSetCheckEVFlg(hd, 0);
        }
        return 0;
    case 3:
    case 8:
        return set_asr_status(hd, '0');
    case 4:
    case 7:
        return set_asr_status(hd, '1');
    case 5: {
        // Zeroed first, so without a detected ASR the caller still gets a full structure of zeros.
        // The version needs the private fields, the timeout does not.
        asr_freeform_t f{};
        if (asr_present(hd)) {
            if (ASRPRIVFIELDS *a = AsrFields(hd, 0)) {
                f.major_version = a->AsrEvStruct.ucMajor_version;
                f.minor_version = a->AsrEvStruct.ucMinor_version;
            }
            f.timeout_value = hd->AsrData[0].AsrBasic.ucTimeout;
        }
        return tovekw_put_ubuff(arg, &f, sizeof f);
    }
    case 6: {
        // The call's result is ignored; if it leaves the byte alone, the answer is 0.
        std::uint8_t on = 0;
        OSC_GetEvAsrEnable(&on);
        return put_word(arg, on ? 1 : 0);
    }
    case 18:
        return put_word(arg, 0);
    case 19:
        // With bit_Detected cleared asr_present() turns false, so a later command 2 does nothing
        // and command 5 returns zeros.
        if (hd) hd->AsrData[0].CommonInfo.FeatureState &= static_cast<std::uint16_t>(~(bit_Detected | bit_Avail));
        return 0;
    default:
        tovekw_print(3, inst, "Unknown tovekc_asr_ioctl Cmd: 0x%x\n", cmd);
        return 1;
    }
}

// An unknown command is logged and returns 0 here, while the other three handlers in this file
// return 1.
int tovekc_ecc_ioctl(int cmd, void *arg, TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst ? inst->pHealthData : nullptr;
    switch (cmd) {
    case 0x14:
        return put_word(arg, hd && (hd->EccData[0].CommonInfo.DeviceState & 1) ? 1 : 0);
    case 0x15:
        // Answers 1 while the feature is enabled and the warranty threshold has not been reached;
        // missing health data gives 0.
        return put_word(arg, hd && (hd->EccData[0].CommonInfo.FeatureState & bit_Enabled) &&
                                     hd->EccHeader.ucReachedWarrantyThreshold == 0
                                 ? 1
                                 : 0);
    default:
        tovekw_print(3, inst, "Unknown tovekc_ecc_ioctl Cmd: 0x%x\n", cmd);
        return 0;
    }
}

// Commands 0x22 and 0x31 are refused without the log line that unknown commands produce.
int tovekc_csm_ioctl(int cmd, void *arg, TOVEK_DATA *inst) {
    switch (cmd) {
    case 0x22:
    case 0x31:
        return 1;
    case 0x33:
        return put_word(arg, 0);
    case 0x36:
        return put_word(arg, tovekc_pAsicPresent ? *tovekc_pAsicPresent : 0);
    default:
        tovekw_print(3, inst, "Unknown tovekc_csm_ioctl Cmd: 0x%x\n", cmd);
        return 1;
    }
}

int tovekc_mca_ioctl(int cmd, void *arg, TOVEK_DATA *inst) {
    if (cmd == 3) return put_word(arg, 0);
    tovekw_print(3, inst, "Unknown tovekc_mca_ioctl Cmd: 0x%x\n", cmd);
    return 1;
}

// ---- privilege ---------------------------------------------------------------------------
bool tovekc_channels_change_state(int cmd, channel_t channel) {
    // Command numbers mean something only within their channel: 3 changes state on the ASR channel
    // but is a plain query on the machine-check channel. A new command that changes state must be
    // added here, or it counts as a read.
    switch (channel) {
    case TOVEK_CHAN_ASR:
        return cmd == 2 || cmd == 3 || cmd == 4 || cmd == 7 || cmd == 8 || cmd == 19;
    case TOVEK_CHAN_HWTBL:
        return cmd == DT_SWAP_THRESHOLD_CMD;
    case TOVEK_CHAN_NVFW:
        return cmd == NVFW_CRU_CALL || cmd == NVFW_EVT_CALL || cmd == NVFW_ROM_CALL;
    default:
        return false;   // the event-log and data-table requests are judged by their contents
    }
}

const TOVEK_CHANNEL_OPERATIONS tovekc_channel_operations = {
    .asr_ioctl = tovekc_asr_ioctl,
    .ecc_ioctl = tovekc_ecc_ioctl,
    .csm_ioctl = tovekc_csm_ioctl,
    .mca_ioctl = tovekc_mca_ioctl,
    .event_ioctl = tovekc_event_ioctl,
    .parse_DT_ioctl = tovekc_parse_DT_ioctl,
    .nvfw_ioctl = tovekc_nvfw_ioctl,
    .changes_state = tovekc_channels_change_state,
};

// Despite its name this follows the DDI convention of drv_priv: 0 stands for a privileged caller,
// and an error number for one that is not.
int tovekc_caller_privileged() {
    cred_t *cr = nullptr;
    if (drv_getparm(UCRED, &cr) != 0 || !cr) return 0;   // the driver's own context
    return drv_priv(cr);
}
