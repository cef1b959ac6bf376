// Bring-up and shutdown of the driver instance: the kernel's configuration
// entry (add, remove, power-off, verify), the support check, the worker
// daemon's initialise (services table, hardware description table,
// machine-check data, hour meter, event log, ASIC, features, timers,
// run-throughs, interrupt unmask) and the feature walks over the lists.
#include <cstring>

#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/tables/shaft.h"
#include "driver/tables/smbios_sit.h"
#include "driver/channels/dt_answers.h"
#include "driver/channels/tovek_chan.h"
#include "driver/features/composers.h"
#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/handlers/asr/asr.h"
#include "driver/handlers/kinds.h"
#include "driver/hw/iic.h"
#include "driver/worker/tovek_worker.h"

// How the power-off path waits for the ASR to reset the server: it never
// returns on a real machine; tests put a hook of their own here.
void (*toveki_await_asr_reset)(TOVEK_DATA *inst) = [](TOVEK_DATA *) {
    // The loop has no exit, so while this default is in place nothing after the hook's call in
    // tovekc_common_poweroff runs. A hook that returns lets that function go on to its soft-off
    // and ASR timer steps.
    for (;;) tovekw_microdelay(1000);
};

namespace {

constexpr std::uint32_t SECOND = 1000000;

// The ASIC-present byte answered by system-status command 0x36.
std::uint8_t g_asic_present = 0;
// Per instance life: an earlier initialise got as far as the table parse,
// and the patch table was applied to the copy.
bool g_parsed = false;
// Both flags are cleared by tovekc_config_add alone, so a retried initialise sees how far the last
// attempt got and does not patch the same table copy twice.
bool g_patched = false;

// What the table parser calls above its layer.
const SHAFTPARSERCALLS kParserCalls = {
    .pKinds = HandlerKinds,
    .FillInMaxIds = DtthunkFillInMaxIds,
    .FillInitFanData = DtthunkFillInitFanData,
    .FillInChassisInfo = OsimlFillInChassisInfo,
};

// walk and run_list ask this before each node, so a removal that sets the bit stops a bring-up
// between two features and not in the middle of one.
bool terminating(const TOVEK_DATA *inst) { return tovekc_state(inst) & TOVEK_TERMINATING; }

// Reads a board-id text value of the resource manager; 0 when absent.
std::uint32_t board_value(rm_key_t key, const char *name) {
    // One byte of the zeroed buffer is held back from the read, so the text is terminated even
    // when the value fills it. The text is read as hex: "10" gives 16.
    char text[32] = {};
    size_t len = sizeof text - 1;
    // An absent value and a text of "0" look the same to callers. For BRDID both mean a board that
    // is refused.
    if (tovekw_rm_get(key, name, 0, text, &len) != 0) return 0;
    text[sizeof text - 1] = '\0';
    return static_cast<std::uint32_t>(tovekw_hextol(text));
}

bool read_range(rm_key_t key, const char *name, std::uint32_t *start, std::uint32_t *end) {
    std::uint32_t range[2] = {};
    size_t len = sizeof range;
    // The value must hold two 32-bit words, the first and the last address of the range. A shorter
    // one is refused, and start and end are then left as the caller had them.
    if (tovekw_rm_get(key, name, 0, range, &len) != 0 || len < sizeof range) return false;
    *start = range[0];
    *end = range[1];
    return true;
}

// The result of the delete is ignored, so a name that had no value yet is no failure; the caller
// gets the result of the add.
int replace_value(rm_key_t key, const char *name, std::uint32_t value) {
    tovekw_rm_del(key, name, 0);
    return tovekw_rm_add(key, name, &value, sizeof value);
}

// The add step's part of the ASIC block.
void fill_asic_block(TOVEK_DATA *inst) {
    // Called when the health data block is made and again after fresh_health_data has zeroed it,
    // so whatever the add step must keep in the ASIC block across a retry belongs here. A base
    // address of 0 leaves its space unmarked.
    ASICDATA &a = inst->pHealthData->AsicData;
    if (inst->ulIoBase) {
        a.bIoSpace = 1;
        a.ulIoBase = inst->ulIoBase;
        a.ulIoLength = inst->ulWindowLength;
    }
    if (inst->ulMemBase) {
        a.bMemSpace = 1;
        a.ulMemBase = inst->ulMemBase;
        a.ulMemLength = inst->ulWindowLength;
    }
    if (inst->ulBoardId == TOVEK_BOARD_B203) a.TableInfo.bGenerationA = 1;
    if (inst->ulBoardId == TOVEK_BOARD_00D7) a.TableInfo.bGenerationB = 1;
    a.pOSadvsm = OSC_SyncFuncCall;
    a.TableInfo.usFeatures |= 1;
    // The byte says present from the add step on, before OsasmInit has run; tovekc_common_shutdown
    // clears it and withdraws the pointer.
    g_asic_present = 1;
    tovekc_pAsicPresent = &g_asic_present;
}

// The ASIC with the shutdown request list, which starts empty whether or
// not the ASIC came up; 1 when the ASIC is ready.
std::uint32_t asic_init(HEALTH_DATA *hd) {
    const std::uint32_t ready = OsasmInit(&hd->AsicData, hd);
    OsShtDwnInitializeList(hd, &hd->ShutdownList);
    return ready;
}

// The ASIC's tear-down, with the redundancy groups and the shutdown list.
void asic_delete(HEALTH_DATA *hd) {
    OsasmDelete(&hd->AsicData, hd);
    OsGrpRemoveGroups(hd, &hd->PowerGroups);
    OsGrpRemoveGroups(hd, &hd->FanGroups);
    OsShtDwnDeleteList(hd, &hd->ShutdownList);
}

// A retried initialise starts from a fresh health data block: the feature
// lists of the failed attempt are freed and the table parser forgets the
// IDs it saw, so the same table parses again.
void fresh_health_data(TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst->pHealthData;
    // The list heads live inside the block zeroed below, so the nodes must be freed first; after
    // the zeroing nothing would point to them.
    OsasmFreeAllListFtr(&hd->AsicData);
    // An attempt that failed before the ASIC was set up leaves ucMode at ASIC_MODE_NONE, and then
    // there is nothing to tear down.
    if (hd->AsicData.ucMode != ASIC_MODE_NONE) asic_delete(hd);
    tovekw_memzero(hd, sizeof *hd);
    fill_asic_block(inst);
    ShaftParserUnload();
    ResetIICEngineTable();
}

void log_entry(EVT_HEADER *entry) {
    // The two routes take the same entry in different argument positions: first for the registered
    // handler, last for the driver's own log function.
    if (OSC_ImlHandler) OSC_ImlHandler(entry, 1, 0, 0);
    else tovekevt_iml_log(1, 0, 0, entry);
}

using NodeFn = void (*)(TOVEK_DATA *inst, HEALTH_DATA *hd, OSFEATUREHNDLERS *node);

// Calls fn for every node of a list; false when the walk stopped on
// terminating (the bring-up walks; shutdown's walks run to the end).
bool walk(TOVEK_DATA *inst, OSFEATUREHNDLERS *list, NodeFn fn, bool to_end = false) {
    // The link is read after fn has returned, so fn must not free the node it is given.
    for (OSFEATUREHNDLERS *n = list; n; n = n->pNextFtr) {
        // Tested before each node, so an empty list gives true even while the driver is
        // terminating.
        if (!to_end && terminating(inst)) return false;
        fn(inst, inst->pHealthData, n);
    }
    return true;
}

// The interrupt lists: the 48 GPI lists, then the ECC and I2C-interrupt lists.
bool walk_interrupt_lists(TOVEK_DATA *inst, NodeFn fn, bool to_end = false) {
    ASICDATA &a = inst->pHealthData->AsicData;
    for (auto *list : a.GpiLists)
        if (!walk(inst, list, fn, to_end)) return false;
    // With to_end set walk has no false return, so the && chain cannot skip a list at shutdown.
    // Without it the first stopped list ends the whole walk.
    return walk(inst, a.EccList, fn, to_end) && walk(inst, a.I2CIntList, fn, to_end);
}

void init_node(TOVEK_DATA *, HEALTH_DATA *hd, OSFEATUREHNDLERS *n) {
    // A feature need not supply every handler, so each of these helpers tests its pointer. The
    // index tells a handler shared by several features which one is meant.
    if (n->pInit) n->pInit(hd, n->ucFtrIndex);
}
void post_init_node(TOVEK_DATA *, HEALTH_DATA *hd, OSFEATUREHNDLERS *n) {
    if (n->pPostInit) n->pPostInit(hd, n->ucFtrIndex);
}
void enable_node(TOVEK_DATA *, HEALTH_DATA *hd, OSFEATUREHNDLERS *n) {
    if (n->pEnable) n->pEnable(hd, n->ucFtrIndex, 1, 1, 1);
}
void disable_node(TOVEK_DATA *, HEALTH_DATA *hd, OSFEATUREHNDLERS *n) {
    if (n->pDisable) n->pDisable(hd, n->ucFtrIndex, 1, 1, 1);
}
void reset_node(TOVEK_DATA *, HEALTH_DATA *hd, OSFEATUREHNDLERS *n) {
    if (n->pReset) n->pReset(hd, n->ucFtrIndex);
}
// Init of a polling node settles the global poll period.
void init_polling_node(TOVEK_DATA *inst, HEALTH_DATA *hd, OSFEATUREHNDLERS *n) {
    // Bits 3 to 5 of ucMechAsic are compared with 2: a value of 0x10 shifts down to 2 and matches.
    if (((n->ucMechAsic >> 3) & 0x07) == 2) {
        // The low six bits hold the period and the top two are kept as they are. A byte of 0x85
        // has period 5 and becomes 0xA8, which is period 40 with the same top bits.
        if ((n->ucPollPeriod & 0x3F) < 40) n->ucPollPeriod = static_cast<std::uint8_t>((n->ucPollPeriod & 0xC0) | 40);
        tovekc_msg(TOVEK_DEBUG, "ASR_THREAD found.  Poll Time is now: %d\n", n->ucPollPeriod & 0x3F);
    }
    init_node(inst, hd, n);
    // Read only after Init has run, since a feature's Init may set its own period.
    const std::uint32_t period = n->ucPollPeriod & 0x3F;
    // The global period becomes the shortest one found: from 60, nodes of 40 and 30 bring it to
    // 30. A period the user has set is left alone.
    if (!(inst->ulUserFlags & TOVEK_UF_POLL_PERIOD) && period < inst->ulPollPeriod) inst->ulPollPeriod = period;
}

bool run_list(TOVEK_DATA *inst, OSFEATUREHNDLERS *list) {
    for (OSFEATUREHNDLERS *n = list; n; n = n->pNextFtr) {
        if (terminating(inst)) return false;
        toveki_run_feature(inst->pHealthData, n, NEW_FTR_STATE, END_FTR_STATE);
    }
    return true;
}

int fail(const char *message) {
    // The text goes through "%s", so a percent sign in it is not taken as a format. The fixed
    // result of 1 lets callers log and leave in one statement.
    tovekc_msg(TOVEK_WARN, "%s", message);
    return 1;
}

}  // namespace

// ---- the configuration entry ---------------------------------------------------------------
int tovekc_config_add(void **idatap, rm_key_t key) {
    // Each refusal from here on gives the instance back before returning. The results are 11 for
    // no instance, 19 for a board refused here, and 122 for a missing range, a failed rewrite of
    // MEMADDR or a failed interrupt or common set-up.
    TOVEK_DATA *inst = tovekw_new_instance(key);
    if (!inst) return 11;
    g_parsed = g_patched = false;

    inst->ulBoardId = board_value(key, "BRDID");
    // A refused sub-board sets the board id to 0, which joins the test for an absent BRDID below.
    // Some other non-zero id passes here and is turned down later by tovekc_common_init, so the
    // add then ends with 122 and not 19.
    if (inst->ulBoardId == TOVEK_BOARD_A0F0) {
        const std::uint32_t sb = board_value(key, "SBRDID");
        if (sb != TOVEK_SBOARD_B0F3 && sb != TOVEK_SBOARD_F3B0) inst->ulBoardId = 0;
    } else if (inst->ulBoardId == TOVEK_BOARD_B203) {
        if (board_value(key, "SBRDID") == TOVEK_SBOARD_MP) inst->ulBoardId = 0;
    }
    if (inst->ulBoardId == 0) {
        tovekw_free_instance(inst);
        return 19;
    }

    std::uint32_t start = 0, end = 0;
    if (!read_range(key, "IOADDR", &start, &end)) {
        tovekw_free_instance(inst);
        return 122;
    }
    inst->ulIoBase = start;
    // Both ends belong to the range, hence the 1: 0x2800 to 0x28FF is a window of 0x100 bytes.
    inst->ulWindowLength = end - start + 1;
    if (!read_range(key, "MEMADDR", &start, &end)) {
        tovekw_free_instance(inst);
        return 122;
    }
    // Only the start of MEMADDR is kept. With a window of 0x100 bytes, a start of 0xF0000000 is
    // written back with the end 0xF00000FF, whatever end was configured.
    inst->ulMemBase = start;
    // The window becomes the driver's mapping entry 0, sized like the I/O window.
    std::uint32_t window[2] = {inst->ulMemBase, inst->ulMemBase + inst->ulWindowLength - 1};
    if (tovekw_rm_del(key, "MEMADDR", 0) != 0 || tovekw_rm_add(key, "MEMADDR", window, sizeof window) != 0) {
        tovekw_free_instance(inst);
        return 122;
    }
    TOVEK_MAPPING &m0 = inst->pLocks->Mappings[0];
    m0.ulPhysAddr = inst->ulMemBase;
    m0.ulLength = inst->ulWindowLength;
    m0.ulIndex = 0;

    std::uint32_t irq = 0;
    size_t len = sizeof irq;
    // IRQ is optional: when it cannot be read, the value tovekw_new_instance left stays and the
    // add goes on.
    if (tovekw_rm_get(key, "IRQ", 0, &irq, &len) == 0) inst->ulIrq = irq;
    // Only the stored values change here; inst->ulIrq is not assigned, and toveki_asic_int_mask
    // therefore accepts 255 as well as 13.
    if (inst->ulIrq == 255) {
        replace_value(key, "IRQ", 13);
        replace_value(key, "ITYPE", 3);
    }

    // The interrupt may arrive as soon as it is attached, before there is health data.
    // tovekc_common_intr copes by claiming nothing until TOVEK_INTR_LIVE is set.
    if (tovekw_attach_interrupt(inst) != 0 || tovekc_common_init(inst) != 0) {
        tovekw_free_instance(inst);
        return 122;
    }

    // Registered only after the set-up has succeeded, so the callbacks are never left holding an
    // instance that one of the refusals above has freed.
    drv_callback(DRV_CB_POWEROFF, tovekw_poweroff_handler, inst);
    drv_callback(DRV_CB_NMI, tovekw_nmi_handler, inst);
    drv_callback(DRV_CB_MCA, tovekw_mca_handler, inst);
    drv_callback(DRV_CB_ASR_RELOAD, tovekw_asr_reload, inst);

    *idatap = inst;
    tovekc_set_state(inst, TOVEK_PRESENT);
    cmn_err(CE_NOTE, "tovek:   zorv MerVanta Kelvaro Driver (rev %s)\n", TOVEK_REVISION);
    return 0;
}

int tovekc_common_init(TOVEK_DATA *inst) {
    pInstanceData = inst;
    std::uint32_t code = inst->ulBoardId;
    bool supported = inst->ulBoardId == TOVEK_BOARD_00D7 || inst->ulBoardId == TOVEK_BOARD_B203;
    if (inst->ulBoardId == TOVEK_BOARD_A0F0) {
        code = tovekw_read_dword(ROM_EISA_ID_PORT);
        // For this board the ROM's EISA id decides and not the board id. Two ids are refused, and
        // the message then shows the id read from the port.
        supported = code != 0x0116CC59 && code != 0x0216CC59;
    }
    if (!supported) {
        tovekw_print(3, inst, "This server is not supported. Code: 0x%x", code);
        return 1;
    }
    if (tovekrom_init_interfaces(inst) != 0) return 1;
    return tovekc_asic_init(inst);
}

int tovekc_asic_init(TOVEK_DATA *inst) {
    inst->pHealthData = static_cast<HEALTH_DATA *>(tovekw_malloc(sizeof(HEALTH_DATA)));
    if (!inst->pHealthData) return 1;
    fill_asic_block(inst);
    return 0;
}

int tovekc_config_remove(TOVEK_DATA *inst) {
    if (!inst) return 0;
    // TOVEK_TERMINATING is set first so that feature walks in progress stop. The callbacks and the
    // interrupt are detached before the shutdown frees the data their handlers use, and the
    // instance itself goes last.
    tovekc_clear_state(inst, TOVEK_PRESENT);
    tovekc_set_state(inst, TOVEK_TERMINATING);
    drv_callback(DRV_CB_POWEROFF_DETACH, tovekw_poweroff_handler, inst);
    drv_callback(DRV_CB_NMI_DETACH, tovekw_nmi_handler, inst);
    drv_callback(DRV_CB_MCA_DETACH, tovekw_mca_handler, inst);
    drv_callback(DRV_CB_ASR_RELOAD_DETACH, tovekw_asr_reload, inst);
    tovekw_detach_interrupt(inst);
    tovekc_common_shutdown(inst);
    tovekw_free_instance(inst);
    return 0;
}

int tovekc_config_poweroff(TOVEK_DATA *inst) {
    // Only a shutdown started by ASR does any work here; the result is 122 either way.
    if (inst && (tovekc_state(inst) & TOVEK_ASR_SHUTDOWN)) tovekc_common_poweroff(inst);
    return 122;
}

int tovekc_config_verify(rm_key_t key) {
    // Only reads the configuration and makes no instance. A B203 board passes without a look at
    // SBRDID, which tovekc_config_add tests for itself.
    const std::uint32_t board = board_value(key, "BRDID");
    if (board == TOVEK_BOARD_B203 || board == TOVEK_BOARD_00D7) return 0;
    if (board == TOVEK_BOARD_A0F0) {
        const std::uint32_t sb = board_value(key, "SBRDID");
        if (sb == TOVEK_SBOARD_B0F3 || sb == TOVEK_SBOARD_F3B0) return 0;
    }
    return 19;
}

// ---- initialise ------------------------------------------------------------------------------
int tovekc_kthread_init(TOVEK_DATA *inst) {
    // Set afresh on each attempt because init_polling_node can only lower it; a minimum left by a
    // failed attempt would otherwise stick.
    if (!(inst->ulUserFlags & TOVEK_UF_POLL_PERIOD)) inst->ulPollPeriod = 60;
    OSC_AbstractOSFuncs(&OSPtrs);
    OSC_AbstractSMBIOSFuncs(&OSPtrs);
    ShaftSetCalls(&kParserCalls);
    FtrSetKindHelpers(&HandlerKindHelpers);
    TOVEK_ROMCNTRL *rom = inst->pRomInterface;
    HEALTH_DATA *hd = inst->pHealthData;
    if (!hd) return 1;
    if (!rom || !rom->pShaft) return fail("There is no SHAFT Record in this ROM!\n");

    // The parser's call tables are registered above, ahead of the first parse. The block must be
    // fresh before ParseSHAFT fills it, or a retry would add to the lists of the failed attempt.
    if (g_parsed) fresh_health_data(inst);
    if (rom->pShaftPatch && !g_patched) {
        if (PatchSHAFT(rom->pShaft, rom->ulShaftSize, rom->pShaftPatch) != 1)
            return fail("Patching the ROM SHAFT was not successful\n");
        g_patched = true;
    }
    // Set before the parse and not after it, so a parse that fails halfway also gets a fresh block
    // on the next attempt.
    g_parsed = true;
    if (ParseSHAFT(rom->pShaft, hd) != 1) return fail("SHAFT Parsing failed!!\n");
    SHAFTENVDATA env{};
    if (ParseSHAFTEnv(rom->pShaft, &env) == 0) return fail("Health Envinronment Parsing failed!!\n");
    if (env.ucRomPresent) std::memcpy(rom->RomEnv, &env, 5);

    hd->ucTControlValid = 0;
    hd->ucAmdOffsetsValid = 0;

    if (inst->pMcaData) tovekw_free(inst->pMcaData, sizeof(TOVEK_MCADATA));   // an earlier attempt's
    inst->pMcaData = static_cast<TOVEK_MCADATA *>(tovekw_malloc(sizeof(TOVEK_MCADATA)));
    // Not fatal: the bring-up goes on without machine-check data, and tovekc_mca_detect and
    // tovekc_common_mca_poll test the pointer themselves.
    if (!inst->pMcaData) {
        tovekc_msg(TOVEK_WARN, "Cannot allocated MCA memory!\n");
    } else {
        inst->pMcaData->usWarrantyThreshold = MCA_DEFAULT_THRESHOLD;
        toveksmb_read_processor_tables(inst);
    }

    std::uint32_t minutes = 0;
    // A meter that cannot be read is created with the value 1.
    if (OSC_GetEV("QXPHOB", &minutes, sizeof minutes) != 0) {
        minutes = 1;
        OSC_SetEV("QXPHOB", &minutes, sizeof minutes);
    }

    toveki_initialize_IML(inst);

    // The ASIC set-up and feature Init may sleep (I2C waits, ROM calls): they
    // run with the queue lock released; only the live bit is set under it.
    if (asic_init(hd) == 0)
        return fail("Unable to initialize the zorv MerVanta Kelvaro ASIC!\n");
    // tovekc_common_intr tests this bit under the same lock, so an interrupt either sees it clear
    // and leaves the registers alone, or sees it set with the ASIC already initialised.
    tovekw_lock_queue(inst);
    tovekc_set_state(inst, TOVEK_INTR_LIVE);
    tovekw_unlock_queue(inst);
    // The result is not needed: if a removal stopped this walk, the walks that follow test the
    // same state and stop too.
    toveki_init_all_features(inst);

    toveki_enable_all_features(inst);

    tovekw_lock_queue(inst);
    tovekc_arm_timers(inst);
    tovekw_unlock_queue(inst);

    if (hd->AsrData[0].CommonInfo.FeatureState & bit_Detected) {
        HandlerAsrAccelerate(hd, 0, 300);
        HandlerSetCheckEVFlg(hd, 0);
    }

    // Features run through their states before the ASIC's interrupt is unmasked. TOVEK_INITIALISED
    // comes last, and tovekc_common_shutdown notifies the worker and restores the interrupt
    // mapping only when it finds it, so a failed attempt skips both.
    toveki_perform_runthroughs(inst);
    toveki_unmask_asic_interrupt(inst);
    tovekc_set_state(inst, TOVEK_INITIALISED);
    return 0;
}

int toveki_init_all_features(TOVEK_DATA *inst) {
    ASICDATA &a = inst->pHealthData->AsicData;
    // Init runs over all the lists before the first PostInit, so a PostInit handler can count on
    // every other feature's Init having been called. A stopped walk leaves go false and skips all
    // that follows.
    bool go = walk_interrupt_lists(inst, init_node) && walk(inst, a.PollingList, init_polling_node) &&
              walk(inst, a.BlowoutList, init_node);
    tovekc_msg(TOVEK_DEBUG, "Global Poll Time is now: %d\n", static_cast<int>(inst->ulPollPeriod));
    go = go && walk_interrupt_lists(inst, post_init_node) && walk(inst, a.PollingList, post_init_node) &&
         walk(inst, a.BlowoutList, post_init_node);
    // PostInit may take features out of the system: their interrupt nodes go now
    if (go) OsasmCollapseTables(&a);
    return go ? 0 : 1;
}

void toveki_enable_all_features(TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst->pHealthData;
    AsrSetPrivNmiCntrlFlg(hd, 1, 0);
    // The blowout list had Init and PostInit but is not enabled here, nor is it disabled at
    // shutdown.
    if (walk_interrupt_lists(inst, enable_node)) walk(inst, hd->AsicData.PollingList, enable_node);
}

void toveki_disable_all_features(TOVEK_DATA *inst) {
    // A removal has already set TOVEK_TERMINATING, so without to_end these walks would stop at the
    // first node and disable nothing.
    walk_interrupt_lists(inst, disable_node, true);
    walk(inst, inst->pHealthData->AsicData.PollingList, disable_node, true);
}

// Shutdown resets the GPI features whatever the state bits say.
void toveki_reset_all_features(TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst->pHealthData;
    for (auto *list : hd->AsicData.GpiLists)
        for (OSFEATUREHNDLERS *n = list; n; n = n->pNextFtr) reset_node(inst, hd, n);
}

int toveki_perform_runthroughs(TOVEK_DATA *inst) {
    ASICDATA &a = inst->pHealthData->AsicData;
    // In the second pass each feature runs after all the others have run once, so it can react to
    // what later ones changed in the first.
    for (int pass = 0; pass < 2; ++pass) {
        if (!run_list(inst, a.EccList) || !run_list(inst, a.I2CIntList)) return 1;
        for (auto *list : a.GpiLists)
            if (!run_list(inst, list)) return 1;
    }
    return 0;
}

std::uint16_t toveki_asic_int_mask(TOVEK_DATA *inst) {
    // 0x2000 is bit 13. It is also the fallback for a table that names no mask.
    if (inst->ulIrq == 13 || inst->ulIrq == 255) return 0x2000;
    const std::uint16_t table = inst->pHealthData->AsicData.TableInfo.usIntMask;
    return table ? table : 0x2000;
}

void toveki_unmask_asic_interrupt(TOVEK_DATA *inst) {
    ASICDATA *a = &inst->pHealthData->AsicData;
    if (AsicIsLater(a)) return;
    const std::uint16_t mask = toveki_asic_int_mask(inst);
    // A clear bit lets the interrupt through: 0xFFFF with mask 0x2000 becomes 0xDFFF.
    // tovekc_disable_all sets the same bits again.
    AsicWriteWord(a, AR_INT_MASK, static_cast<std::uint16_t>(AsicReadWord(a, AR_INT_MASK) & ~mask));
}

// ---- shutdown and power-off ----------------------------------------------------------------------
void tovekc_common_shutdown(TOVEK_DATA *inst) {
    const bool initialised = tovekc_state(inst) & TOVEK_INITIALISED;
    if (initialised) {
        tovekw_event_notify(inst);
        tovekw_timeout(nullptr, nullptr, 5 * SECOND, 0, inst);
    }
    HEALTH_DATA *hd = inst->pHealthData;
    if (hd) {
        toveki_reset_all_features(inst);
        toveki_disable_all_features(inst);
    }
    if (tovekw_deregister_IML(reinterpret_cast<void *>(&tovekevt_iml_log)) == 1)
        tovekw_print(3, inst, "Cannot release IML Interfaces!");

    tovekw_lock_queue(inst);
    // The timers are cancelled under the queue lock before the lists and the health data are
    // freed, as their work uses both.
    tovekw_cancel_timeout(TOVEK_SLOT_MINUTE, inst);
    tovekw_cancel_timeout(TOVEK_SLOT_POLL, inst);
    tovekw_cancel_timeout(TOVEK_SLOT_SHUTDOWN, inst);
    if (hd) {
        if (initialised) OsasmRestoreIntMapping(&hd->AsicData);
        OsasmFreeAllListFtr(&hd->AsicData);
        asic_delete(hd);
    }
    // While an NMI is being handled the ROM block stays, since the NMI path switches the ROM
    // entries held in it.
    if (!(tovekc_state(inst) & TOVEK_IN_NMI)) {
        if (TOVEK_ROMCNTRL *rom = inst->pRomInterface) {
            if (tovekrom_release_interfaces(inst) == 1) tovekw_print(3, inst, "Cannot release ROM Interfaces!");
            if (inst->pMcaData) tovekw_free(inst->pMcaData, sizeof(TOVEK_MCADATA));
            inst->pMcaData = nullptr;
            toveksmb_deinit_SMB_table(inst);
            tovekw_free(rom, sizeof *rom);
            inst->pRomInterface = nullptr;
        }
    }
    if (hd) tovekw_free(hd, sizeof *hd);
    inst->pHealthData = nullptr;
    // Withdrawn only if it still points at this file's byte.
    if (tovekc_pAsicPresent == &g_asic_present) tovekc_pAsicPresent = nullptr;
    g_asic_present = 0;
    tovekw_unlock_queue(inst);
}

int tovekc_asr_timer_killed(TOVEK_DATA *inst) {
    if (!inst->ulIoBase) return 1;
    tovekw_write_byte(static_cast<std::uint16_t>(inst->ulIoBase + ASIC_ASR_CTRL), 1);
    return 0;
}

int tovekc_common_poweroff(TOVEK_DATA *inst) {
    // Taken once, so every decision below rests on the flags as they stood on entry.
    const std::uint32_t s = tovekc_state(inst);
    if (s & TOVEK_ASR_SHUTDOWN) {
        static constexpr char kText[] = "tovek: ASR performed a successful OS shutdown";
        struct __attribute__((packed)) {
            EVT_HEADER hdr;
            char text[74 - sizeof(EVT_HEADER)];
        } e{};
        // The packed layout makes the entry exactly 74 bytes, the length written in its header;
        // text bytes after the message stay zero. A longer message fails to compile and does not
        // overrun the entry.
        static_assert(sizeof e == 74 && sizeof kText <= sizeof e.text);
        e.hdr.wEvtLength = sizeof e;
        e.hdr.bSeverity = 2;
        e.hdr.wClass = 33;
        e.hdr.wCode = 2;
        std::memcpy(e.text, kText, sizeof kText);
        // Logged before the wait, because the default hook does not come back.
        log_entry(&e.hdr);
        tovekc_msg(TOVEK_NOTE, "ASR Shutdown has completed normally.");
        if (inst->pHealthData) HandlerAsrAccelerate(inst->pHealthData, 0, 3);
        toveki_await_asr_reset(inst);
    }
    const bool in_nmi = s & TOVEK_IN_NMI;
    const bool power_off = s & TOVEK_POWEROFF;
    if (power_off) {
        // Soft-off: sleep type 5 through the super-I/O's power management device.
        tovekw_write_byte(0x2E, 7);
        // Ports 0x2E and 0x2F are an index and data pair: register 7 selects logical device 4,
        // whose registers 0x64 and 0x65 hold the high and low byte of a port address.
        tovekw_write_byte(0x2F, 4);
        tovekw_write_byte(0x2E, 0x64);
        const std::uint16_t high = tovekw_read_byte(0x2F);
        tovekw_write_byte(0x2E, 0x65);
        const std::uint16_t low = tovekw_read_byte(0x2F);
        // The write goes to the upper byte of the control register: high 0x08 and low 0x00 give
        // port 0x0801. In 0x34, bits 2 to 4 carry sleep type 5 (0x14) and bit 5 (0x20) starts the
        // sleep.
        tovekw_write_byte(static_cast<std::uint16_t>(((high << 8) | low) + 1), 0x34);
        if (in_nmi) return 1;
    } else if (in_nmi) {
        return 0;
    }
    // Reached only outside an NMI, which returned above with the same results: 1 when the soft-off
    // was written, 0 when not.
    tovekc_asr_timer_killed(inst);
    return power_off ? 1 : 0;
}
