// The driver's own threads of control: the worker protocol and its event
// loop, bring-up and shutdown, the interrupt and kernel callback paths and
// machine-check polling. Shared by those four files and their tests.
#pragma once
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/data/mca.h"
#include "driver/frame/tovek.h"
#include "driver/hw/asic.h"
#include "vnl/tovek_ioctl.h"

// ---- event bits of ulEvents ----------------------------------------------------------
constexpr std::uint32_t TOVEK_EV_GPI = 0x01;
constexpr std::uint32_t TOVEK_EV_ECC = 0x02;
constexpr std::uint32_t TOVEK_EV_FERR = 0x04;
constexpr std::uint32_t TOVEK_EV_POLL = 0x08;
constexpr std::uint32_t TOVEK_EV_MINUTE = 0x10;
constexpr std::uint32_t TOVEK_EV_I2C_SLAVE = 0x20;

// ---- daemon flags of ulUserFlags ---------------------------------------------------------
constexpr std::uint32_t TOVEK_UF_ASR_DUMP = 0x1;        // the whole word is 1: ASR takes a system dump
constexpr std::uint32_t TOVEK_UF_DEBUG_SEEN = 0x2;
constexpr std::uint32_t TOVEK_UF_DEBUG = 0x10000;
constexpr std::uint32_t TOVEK_UF_NO_MCA = 0x40000;
constexpr std::uint32_t TOVEK_UF_POLL_PERIOD = 0x80000;

// ---- timer slots -------------------------------------------------------------------------
constexpr int TOVEK_SLOT_MINUTE = 0;
constexpr int TOVEK_SLOT_POLL = 1;
constexpr int TOVEK_SLOT_SHUTDOWN = 3;

// ---- message levels of OutErr ------------------------------------------------------------
constexpr std::uint32_t TOVEK_DEBUG = 0x10;
constexpr std::uint32_t TOVEK_NOTE = 0x20;
constexpr std::uint32_t TOVEK_WARN = 0x30;

// State bits: read and changed atomically; event words only under the queue lock.
inline std::uint32_t tovekc_state(const TOVEK_DATA *inst) { return __atomic_load_n(&inst->ulState, __ATOMIC_SEQ_CST); }
inline void tovekc_set_state(TOVEK_DATA *inst, std::uint32_t bits) {
    __atomic_fetch_or(&inst->ulState, bits, __ATOMIC_SEQ_CST);
}
inline void tovekc_clear_state(TOVEK_DATA *inst, std::uint32_t bits) {
    __atomic_fetch_and(&inst->ulState, ~bits, __ATOMIC_SEQ_CST);
}

// ---- worker protocol and event loop ----------------------------------------------------
int tovekc_worker_command(int cmd, channel_t channel, void *arg, TOVEK_DATA *inst);
int tovekc_kthread_info(TOVEK_DATA *inst, void *arg);
int tovekc_kthread_restart(TOVEK_DATA *inst, void *arg);
int tovekc_kthread_run(TOVEK_DATA *inst);
int tovekc_process_requests(TOVEK_DATA *inst);
int tovekc_kthread_term(TOVEK_DATA *inst);
int tovekc_mca_init(TOVEK_DATA *inst);
int tovekc_mca_run(TOVEK_DATA *inst, void *arg);
int tovekc_ecc_threshold(int cmd, void *arg, TOVEK_DATA *inst);
void tovekc_polling_thread(void *inst);
void tovekc_one_minute_thread(void *inst);
void tovekc_arm_timers(TOVEK_DATA *inst);

// One feature through the state machine from `start` until `end`; answers ucFtrOk.
std::uint8_t toveki_run_feature(HEALTH_DATA *hd, OSFEATUREHNDLERS *node, std::uint8_t start, std::uint8_t end);

// The passes, each entered and left with the queue lock held.
void toveki_ecc_pass(TOVEK_DATA *inst);
void toveki_ferr_pass(TOVEK_DATA *inst);
void toveki_gpi_pass(TOVEK_DATA *inst);
void toveki_polling_pass(TOVEK_DATA *inst);
void toveki_hour_meter(TOVEK_DATA *inst);
void toveki_i2c_slave_pass(TOVEK_DATA *inst);

// Debug and other messages through the services table's OutErr.
void tovekc_msg(std::uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- bring-up and shutdown ------------------------------------------------------------------
int tovekc_config_add(void **idatap, rm_key_t key);
int tovekc_config_remove(TOVEK_DATA *inst);
int tovekc_config_poweroff(TOVEK_DATA *inst);
int tovekc_config_verify(rm_key_t key);
int tovekc_common_init(TOVEK_DATA *inst);
int tovekc_asic_init(TOVEK_DATA *inst);
int tovekc_kthread_init(TOVEK_DATA *inst);
void tovekc_common_shutdown(TOVEK_DATA *inst);
int tovekc_common_poweroff(TOVEK_DATA *inst);
int tovekc_asr_timer_killed(TOVEK_DATA *inst);
// How the power-off path waits for the ASR to reset the server (never returns).
extern void (*toveki_await_asr_reset)(TOVEK_DATA *inst);
int toveki_init_all_features(TOVEK_DATA *inst);
void toveki_enable_all_features(TOVEK_DATA *inst);
void toveki_disable_all_features(TOVEK_DATA *inst);
void toveki_reset_all_features(TOVEK_DATA *inst);
int toveki_perform_runthroughs(TOVEK_DATA *inst);
void toveki_unmask_asic_interrupt(TOVEK_DATA *inst);
// The mask bits the unmasking clears (and tovekc_disable_all sets again).
std::uint16_t toveki_asic_int_mask(TOVEK_DATA *inst);
// Board ids and the checks of the support table.
constexpr std::uint32_t TOVEK_BOARD_B203 = 0x59CCB203;
constexpr std::uint32_t TOVEK_BOARD_00D7 = 0x59CC00D7;
constexpr std::uint32_t TOVEK_BOARD_A0F0 = 0x59CCA0F0;
constexpr std::uint32_t TOVEK_SBOARD_MP = 0x4D2A3305;
constexpr std::uint32_t TOVEK_SBOARD_B0F3 = 0x59CCB0F3;
constexpr std::uint32_t TOVEK_SBOARD_F3B0 = 0x59CCF3B0;
constexpr const char *TOVEK_REVISION = "7.811d";

// ---- interrupts and callbacks -------------------------------------------------------------------
int tovekc_common_intr(TOVEK_DATA *inst);
int tovekc_nmi_callback(TOVEK_DATA *inst);
int tovekc_mca_callback(TOVEK_DATA *inst);
int tovekc_asr_reload_callback(TOVEK_DATA *inst);
int tovekc_poweroff_callback(TOVEK_DATA *inst);
int tovekc_common_nmi_hndlr(TOVEK_DATA *inst);
int tovekc_get_nmi_source(std::uint8_t *record, TOVEK_DATA *inst);
int tovekc_log_nmi_error(const std::uint8_t *record, TOVEK_DATA *inst);
int tovekc_common_mca_hndlr(TOVEK_DATA *inst);
int tovekc_mca_detect(TOVEK_DATA *inst);
void tovekc_disable_all(TOVEK_DATA *inst);
int tovekc_common_mca_init(TOVEK_DATA *inst, int processor);
int tovekc_common_mca_poll(TOVEK_DATA *inst, int processor);
extern std::uint32_t gulMCACounter[MCA_MAX_PROCESSORS];
// The I2C engines whose transfers an interrupt completed.
extern std::uint32_t gulI2CCompletionMask;
constexpr int NMI_SOURCE_SIZE = 8;

// ---- machine-check polling -------------------------------------------------------------------------
constexpr std::uint32_t MSR_MCG_CAP = 0x179;
constexpr std::uint32_t MSR_APIC_BASE = 0x1B;
constexpr std::uint32_t msr_mci_status(int bank) { return 0x401 + 4 * static_cast<std::uint32_t>(bank); }
constexpr int MCA_MAX_READS = 10;
constexpr std::uint32_t MCA_WINDOW_SECONDS = 3600;

int tovekmca_init_structs(TOVEK_DATA *inst);
int tovekmca_this_proc_init(TOVEK_DATA *inst, int processor);
int tovekmca_poll(MCA_PROCESSOR *proc, TOVEK_DATA *inst);
int tovekmca_BInit_error();
int tovekmca_threshold_check(MCA_PROCESSOR *proc, TOVEK_DATA *inst);
int tovekmca_match_using_SMBIOS(MCA_PROCESSOR *proc, MCA_BLOCK *mca);
void tovekmca_clear_initial_errors(MCA_PROCESSOR *proc);
int tovekmca_proc_mca_init(MCA_PROCESSOR *proc, int processor, TOVEK_DATA *inst);
int tovekmca_get_intel_features(MCA_PROCESSOR *proc);
void GetMCAInfo(HEALTH_DATA *hd, std::uint16_t *threshold, MCA_MAP_ENTRY *map, std::uint32_t capacity);

// The ASIC's mechanism call of the worker and the interrupt handler:
// operation, enable and line or engine on the ASIC block.
inline void toveki_asic_mech(HEALTH_DATA *hd, std::uint8_t op, std::uint8_t enable, std::uint8_t index) {
    if (!hd || !hd->AsicData.pOSadvsm) return;
    ASICMECHREQUEST req{};
    req.ucOperation = op;
    req.bEnable = enable;
    req.ucIndex = index;
    req.pAsic = &hd->AsicData;
    req.pHealth = hd;
    hd->AsicData.pOSadvsm(&req);
}
