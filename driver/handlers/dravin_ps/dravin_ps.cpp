// The Dravin power controller kind: feature operations, bus quieting, the
// configuration NVRAM, fan speed and blowout, interrupt sources, power
// delay and the front-panel power switch. The runtime readings and the
// status decoding are in dravin_runtime.cpp.
//
// Every supply command is preceded by a general-call "quiet" (register 11)
// so that the supplies' own bus traffic stops while the host talks.
#include "driver/handlers/dravin_ps/dravin_ps.h"

#include <cstdio>
#include <cstring>

#include "driver/features/composers.h"
#include "driver/features/ftrhnd.h"
#include "driver/features/groups.h"
#include "driver/os/osptrs.h"

// The do/while makes the macro a single statement, so it can stand under an if without braces.
// Without an OutErr hook the arguments are not evaluated.
#define DVN_OUT(...)                                              \
    do {                                                          \
        if (OSPtrs.OutErr) OSPtrs.OutErr(FTR_TRACE, __VA_ARGS__); \
    } while (0)

// The blanks inside and after these texts are part of the message: show() passes the full strlen
// to the display hook.
const char szSwitchPressed[] = "Power switch  pressed.                                 ";
const char szSwitchDisableS[] = "Power switch  has been      disabled.                  ";
const char szSwitchDisableNP[] = "Power switch  disabled.                                ";
const char szSwitchDisable[] = "Power switch  disabled.     Please press  switch in.   ";
const char szSwitchReturned[] = "Power switch  has returned  to the correctposition.    ";
// The %3d keeps the text's length the same for counts from 0 to 999.
const char szSwitchPowerOff[] = "Press switch  in to abort.                Power off %3d";
const char szSwitchShutdown[] = "Press switch  in to abort.                Shutdown %3d";
const char szSwitchPowerOffAbort[] = "Power off has been aborted.                            ";
const char szSwitchAbort[] = "Shutdown has  been aborted.                            ";
const char szShuttingDownS[] = "Shutdown in   Progress.                                ";
const char szShuttingDown[] = "Toggle switch for quick off.Shutting down              ";
const char szPowerIsOff[] = "Power is off.                                          ";

namespace {

constexpr std::uint8_t SUB_SWITCH_OWNER = 2;
constexpr std::uint8_t SUB_PLAIN = 5;
constexpr std::uint32_t RETRY_BEFORE_DELAY_NVRAM = 250;
// One countdown step, 0.82 s. A switch delay of 5 therefore takes about 4.1 s plus the bus
// traffic.
constexpr std::uint32_t STEP_US = 820000;
constexpr std::uint32_t ABORT_CHECK_US = 1820000;
constexpr std::uint32_t POWER_OFF_US = 5000000;
// With STEP_US between tries this waits at least 49 s for a disabled switch to be pressed back in.
constexpr int DISABLED_TRIES = 60;
// The switch type picks the power-off path: type 1 sends a general call to the supplies, type 2
// uses the notify hook and the I/O port latch.
constexpr std::uint8_t SWITCH_TYPE_SUPPLIES = 1;
constexpr std::uint8_t SWITCH_TYPE_PORT = 2;
constexpr std::uint8_t INT_ENABLE[2] = {0xFF, 0x07};
constexpr std::uint8_t INT_DISABLE[2] = {0x88, 0x00};

// Image walk.
constexpr std::uint8_t TAG_LARGE_DVN = 0x8D;
// Read as a small item, 0x1E would have type 3 and length 6 and take 7 bytes. Rewritten to 0x8E it
// is a large item, whose length is in the next byte.
constexpr std::uint8_t TAG_REWRITTEN_FROM = 0x1E;
constexpr std::uint8_t TAG_REWRITTEN_TO = 0x8E;
constexpr std::uint8_t SUB_BLOCK = 0x1F;
constexpr std::uint8_t SUB_SERIAL = 0x3D;
constexpr std::uint32_t SERIAL_LENGTH = 23;
constexpr std::uint32_t BLOCK_HEADER = 46;
// Last start offset of the fallback search: the sub-type is read at +3 and the block begins at +4,
// so the search reaches offset 255 at most.
constexpr std::uint32_t SEARCH_LAST = 251;

// The module state of the configuration half: PostInit's once-flag.
bool g_all_data_read = false;

// Has to pass before mechs(), pub() or DravinView() is used, since they index their arrays
// unchecked.
bool valid(HEALTH_DATA *hd, std::uint8_t i) { return hd && i < MGMT_MAX_POWER_SUPPLIES; }
std::uint8_t *mechs(HEALTH_DATA *hd, std::uint8_t i) { return hd->PowerStats[i].Mechanisms; }
POWERSUPPLYBLOCKS &pub(HEALTH_DATA *hd, std::uint8_t i) { return hd->PowerData[i]; }
// Gates the supply delay and the power-off: for any value but 1, DravinSetPowerDelay and
// DravinSetPowerOffNow return 0 without touching the bus.
bool switch_owned(HEALTH_DATA *hd) { return hd->PowerSwitchHeader.ucDataAvailable == 1; }
std::uint8_t switch_type(HEALTH_DATA *hd) { return hd->PowerSwitchData.ucTypeOf; }

void show(const char *text) {
    if (OSPtrs.OsDisplay) OSPtrs.OsDisplay(text, std::uint32_t(std::strlen(text)));
}
void show_count(const char *format, std::uint32_t n) {
    // snprintf cuts a longer result to 63 characters and still terminates it.
    char text[64];
    std::snprintf(text, sizeof text, format, int(n));
    show(text);
}
void notify_switch(int on) {
    if (OSPtrs.PowerSwitchNotify) OSPtrs.PowerSwitchNotify(on);
}

// Status byte 7 bit 0 of a fresh register 16 read: 1 out, 0 in, -1 no answer.
int switch_out(HEALTH_DATA *hd, std::uint8_t index) {
    // All eight bytes are read because the switch bit sits in the last one.
    std::uint8_t s[8];
    DravinQuiet(hd);
    if (DravinRead(hd, index, DVN_REG_STATUS, s, sizeof s)) return -1;
    return s[7] & 1;
}

// Built byte by byte, so neither alignment nor the host's byte order matters: E4 0C gives 0x0CE4,
// 3300.
std::uint16_t le16(const std::uint8_t *p) { return std::uint16_t(p[0] | (p[1] << 8)); }

void file_switch_shutdown(HEALTH_DATA *hd) {
    // The request is kept in the health data, not on the stack, because the shutdown list is
    // handed its address. Filing again overwrites the same record.
    SHUTDOWNREQUEST &r = hd->PowerSwitchStats.SwitchShutdownRequest;
    std::memset(&r, 0, sizeof r);
    r.ulReasonType = SHTDWN_REASON_REQUESTED;
    r.ulAbortReasonType = SHTDWN_ABORT_REQUESTED;
    r.bAllowAbort = 0;
    r.ulPriority = 2;
    r.ulFeatureId = 0;
    // No further countdown is asked for: state 3 has already counted down on the display, and
    // state 4 goes straight to the shutdown.
    r.usCountdownLength = 0;
    r.ucOption = 1;
    OsShtDwnAddShutdownRequest(hd, &hd->ShutdownList, &r, 0);
}

// Runs a single dispatch on a throwaway block that has just a setup handler. The cleared block
// leaves the other handler slots null, so no status is read or processed here.
void setup_only_pass(HEALTH_DATA *hd, std::uint8_t index) {
    OSFEATUREHNDLERS block;
    STATEMACHINEBUNDLE bundle;
    FTRSTATE state;
    std::memset(&block, 0, sizeof block);
    std::memset(&bundle, 0, sizeof bundle);
    std::memset(&state, 0, sizeof state);
    block.pSetup = OsHndHandlerSetup;
    block.pFtrMechs = mechs(hd, index);
    block.ucFtrIndex = index;
    block.ucFtrFlags = 0;
    bundle.pCurrFtr = &block;
    bundle.pHealthData = hd;
    bundle.pFtrState = &state;
    bundle.ucState = NEW_FTR_STATE;
    FtrDispatch(&bundle);
}

// Shared entry check of the bundle handlers: on false they return with nothing done, otherwise
// index holds the node's supply.
bool bundle_supply(STATEMACHINEBUNDLE *b, std::uint8_t *index) {
    return KindBundleIndex(b, MGMT_MAX_POWER_SUPPLIES, index);
}

// The head of the item at `pos` and the bytes it takes; 0 when it would
// not fit in the image (the walk ends).
std::uint32_t item_length(const std::uint8_t *img, std::uint32_t pos) {
    const std::uint8_t tag = img[pos];
    if (tag < 0x80) {
        // Small items carry their type in bits 3-6 and their length in bits 0-2. Type 13 takes one
        // byte more: 0x6A is type 13 with length 2 and takes 4 bytes, where another type would
        // take 3.
        const std::uint32_t type = (tag >> 3) & 0x0F, len = tag & 7;
        return type == 13 ? len + 2 : len + 1;
    }
    // The length byte itself must lie inside the image. An item whose body runs past the end still
    // gives its length, and the walk then stops because its position has passed the image size.
    if (pos + 1 >= DVN_IMAGE_SIZE) return 0;
    // A 0x8D item has a sub-type byte at +3 that its length does not count, hence 4 bytes of
    // overhead instead of 3: length 10 takes 14 bytes.
    return tag == TAG_LARGE_DVN ? img[pos + 1] + 4u : img[pos + 1] + 3u;
}

}  // namespace

DRAVINVIEW *DravinView(HEALTH_DATA *hd, std::uint8_t index) {
    // The view lies over the supply's variant bytes and holds both the NVRAM image and the
    // pointers into it. The index is not checked here.
    return reinterpret_cast<DRAVINVIEW *>(hd->PowerStats[index].ucVariant);
}

// ---- shared helpers ------------------------------------------------------------------------------
int DravinSupplyCount(HEALTH_DATA *hd) {
    if (!hd) return 0;
    const int n = hd->PowerHeader.ucNumSupportedByChassis;
    // Capped because the callers loop up to this count and index the supply arrays with it.
    return n < MGMT_MAX_POWER_SUPPLIES ? n : MGMT_MAX_POWER_SUPPLIES;
}

// 0 stands for no supply. DravinRead and DravinWrite must refuse it, because 0 is the general-call
// address on the bus and would reach every device that listens to it.
std::uint8_t DravinAddress(HEALTH_DATA *hd, std::uint8_t index) {
    return valid(hd, index) ? mechs(hd, index)[MECHPOS_POWER + 2] : 0;
}

// Looked up anew on each call from the supply's power mechanism. Null means a bad index or a
// mechanism without a usable master, and callers have to check for it.
IIC_MASTER *DravinMaster(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return nullptr;
    IIC_MASTER *m = nullptr;
    if (SetptrMasterIICPtrs(&m, hd, mechs(hd, index) + MECHPOS_POWER) != 0) return nullptr;
    return m;
}

// Goes out through supply 0's master whichever supply is addressed next. The result is dropped, so
// a failed quiet does not stop the command that follows.
void DravinQuiet(HEALTH_DATA *hd) { DravinQuietSupplies(DravinMaster(hd, 0), hd); }

// Answers 0 on success; 1 also covers a missing master, address 0 and an empty count, where
// nothing is sent. It does not quiet the supplies itself, so callers send DravinQuiet first.
std::uint8_t DravinRead(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t reg, std::uint8_t *buf,
                        std::uint32_t count) {
    IIC_MASTER *m = DravinMaster(hd, index);
    std::uint8_t a = DravinAddress(hd, index);
    if (!m || a == 0 || count == 0) return 1;
    return IICGenericReadN(hd, &m->EnginePtrs, &a, reg, buf, count, 0, 0, 1, m->ucEngineNumber);
}

std::uint8_t DravinWrite(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t reg, const std::uint8_t *buf,
                         std::uint32_t count) {
    IIC_MASTER *m = DravinMaster(hd, index);
    // The address goes into a local because the engine takes a pointer to it.
    std::uint8_t a = DravinAddress(hd, index);
    if (!m || a == 0 || count == 0) return 1;
    return IICGenericWriteN(hd, &m->EnginePtrs, &a, reg, buf, count, 0, 0, 1, m->ucEngineNumber);
}

// Sends to address 0 through supply 0's master, with the register number repeated as the data
// byte. Without a master it answers 1, which makes the callers' retry loops try again.
std::uint8_t DravinGeneralCall(HEALTH_DATA *hd, std::uint8_t reg) {
    IIC_MASTER *m = DravinMaster(hd, 0);
    if (!m) return 1;
    std::uint8_t a = 0;
    return IICGenericWrite(hd, &m->EnginePtrs, &a, reg, reg, 0, 0, 1, m->ucEngineNumber);
}

void DravinWait(std::uint32_t usec) {
    // Without a delay hook this returns at once, and the countdowns run as fast as the bus allows.
    if (OSPtrs.pMicroDelay) OSPtrs.pMicroDelay(usec);
}

void DravinRequest(HEALTH_DATA *hd, std::uint8_t index, std::uint16_t device, std::uint32_t action) {
    OSACTION_INFO r;
    std::memset(&r, 0, sizeof r);
    r.Action.usDeviceType = device;
    r.Action.ulAction = action;
    OsimlLogEvent(hd, &r, index, 0);
}

// The first byte of a list is its record count. A null list counts as 0, so loops over a list that
// was not found simply do not run.
int DravinCount(const std::uint8_t *list) { return list ? list[0] : 0; }

// Records are 14 bytes long and follow the count byte: channel 0 starts at byte 1, channel 1 at
// byte 15. Nothing is checked here, so c must be below DravinCount of the list.
DVNCHANNEL DravinChannel(const DRAVINVIEW *v, int c) {
    const std::uint8_t *r = v->pDvnChannels + 1 + 14 * c;
    DVNCHANNEL ch;
    ch.usNominal = le16(r);
    ch.ucLowTol = r[2];
    ch.ucHighTol = r[3];
    ch.ucMult = r[4];
    ch.ucShift = r[5];
    ch.ucOffset = r[6];
    ch.usMult2 = le16(r + 7);
    ch.ucSurge = r[9];
    ch.ucWorking = r[10];
    return ch;
}

// ---- table fillers and insert ----------------------------------------------------------------------
void InsrtDravinPSFuncs(OSFEATUREHNDLERS *b) {
    // Clearing comes first: a slot not named below has to stay empty rather than keep an earlier
    // kind's handler.
    KindClearSlots(b);
    b->pInit = HandlerInitDravinPS;
    b->pPostInit = HandlerPostInitDravinPS;
    b->pEnable = HandlerEnableBasicPS;
    b->pDisable = HandlerDisableBasicPS;
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusDravinPS;
    b->pProcess = HandlerProcessDravinPS;
    b->pSet = HandlerSetDravinPS;
}

// Fills two of the four fillers given to OsHndHandlerInsrt. It has no init or enable handlers,
// because the main block carries those.
void InsrtDravinPSPollingFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pReadStatus = HandlerReadStatusDravinPS;
    b->pProcess = HandlerProcessDravinPS;
    b->pSet = HandlerSetDravinPS;
}

void InsrtDravinPSBlowoutFuncs(OSFEATUREHNDLERS *b) {
    KindClearSlots(b);
    b->pSetup = OsHndHandlerSetup;
    b->pBlowout = HandlerBlowoutDravinPS;
}

int HandlerInsrtDravinPS(HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (!valid(hd, index) || !block) return 1;
    static const INSRTFUNCBLOCK fillers = {InsrtDravinPSFuncs, InsrtDravinPSPollingFuncs, InsrtDravinPSPollingFuncs,
                                           InsrtDravinPSBlowoutFuncs};
    // Supply 0 marks a new start: the once-flag is cleared so that the next PostInit reads the
    // supplies' data again.
    if (index == 0) {
        DravinResetModuleState();
        g_all_data_read = false;
    }
    block->pFtrMechs = mechs(hd, index);
    if (OsHndHandlerInsrt(hd, mechs(hd, index), index, block, &fillers)) return 1;
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    COMMONFEATUREINFO &info = pub(hd, index).CommonInfo;
    // Set to null before the group test, so that a supply with group 0 does not keep a pointer
    // from an earlier insert.
    p->pRedGroup = nullptr;
    if (RedGroupId(info.RedGroup) != 0)
        p->pRedGroup = OsGrpAddFeature(hd, &hd->PowerGroups, index, info.RedGroup, &info, 0);
    return 0;
}

// ---- operations --------------------------------------------------------------------------------------
std::uint32_t HandlerInitDravinPS(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    // An undetected supply never gets bit_Avail here, and PostInit then skips it too.
    if (!(ps.CommonInfo.FeatureState & bit_Detected)) return 0;
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    ps.CommonInfo.Reaction = p->Entry.Common.NonRedReaction;
    FTRSTATE state;
    // Uses the basic reader on purpose: the Dravin one loops over all supplies and fetches runtime
    // data, while the NVRAM is not read until PostInit.
    if (!KindInitReadPass(hd, index, mechs(hd, index), HandlerReadStatusBasicPS, &state, OsHndHandlerSetup)) return 0;
    if (OsHndHandlerPresent(mechs(hd, index) + MECHPOS_PRESENCE, &state)) {
        p->ucDvnPresent = 1;
        p->ucDvnNotWorking = BasicPSWorking(hd, index, &state) ? 0 : 1;
    } else {
        p->ucDvnPresent = 0;
        // An absent supply is not counted as one that does not work.
        p->ucDvnNotWorking = 0;
    }
    if (OsHndHandlerInitialize(hd, mechs(hd, index), index)) ps.CommonInfo.FeatureState |= bit_Avail;
    return 0;
}

std::uint32_t HandlerPostInitDravinPS(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || !(pub(hd, index).CommonInfo.FeatureState & bit_Avail)) return 0;
    setup_only_pass(hd, index);
    // The first available supply to get here reads the data of all supplies. The flag is set
    // before the read, so a failure is not tried again by the next supply's PostInit.
    if (!g_all_data_read) {
        g_all_data_read = true;
        DravinGetAllData(hd);
    }
    return 0;
}

std::uint32_t DravinGetAllData(HEALTH_DATA *hd) {
    std::uint32_t r = 0;
    for (int i = 0; i < DravinSupplyCount(hd); ++i) r = DravinGetInitData(hd, std::uint8_t(i));
    return r;
}

std::uint32_t DravinGetInitData(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    // Previous and current presence start out equal, so the state found at init does not look like
    // a change.
    p->ucDvnPrevPresent = p->ucDvnPresent;
    DravinGetNVRAMConfigData(DravinMaster(hd, index), hd, index);
    DravinQuiet(hd);
    std::uint8_t discard[2];
    // The value is thrown away; the read of the interrupt status is made for its own sake.
    DravinRead(hd, index, DVN_REG_INT_STATUS, discard, 2);
    std::uint32_t r = 1;
    // r starts at 1 to enter the loop. The first reset call that succeeds ends it, and three
    // failures give up.
    for (int t = 0; t < 3 && r; ++t) r = DravinGeneralCall(hd, DVN_GC_RESET);
    return r;
}

void HandlerReadStatusDravinPS(STATEMACHINEBUNDLE *b) {
    std::uint8_t own;
    if (!bundle_supply(b, &own)) return;
    HEALTH_DATA *hd = b->pHealthData;
    // One node reads all the supplies. The basic reader takes its supply from the node's index, so
    // the index is lent to each supply in turn and put back at the end.
    const std::uint8_t saved = b->pCurrFtr->ucFtrIndex;
    const std::uint8_t *presence = mechs(hd, own) + MECHPOS_PRESENCE;
    for (int i = 0; i < DravinSupplyCount(hd); ++i) {
        b->pCurrFtr->ucFtrIndex = std::uint8_t(i);
        HandlerReadStatusBasicPS(b);
        PSPRIVFIELDS *p = BasicPSFields(hd, std::uint8_t(i));
        p->ucDvnPresent = OsHndHandlerPresent(presence, b->pFtrState) ? 1 : 0;
        p->ucDvnNotWorking = BasicPSWorking(hd, std::uint8_t(i), b->pFtrState) ? 0 : 1;
    }
    DravinGetRuntimeData(hd);
    // Without this the node would go on as the last supply in the loop.
    b->pCurrFtr->ucFtrIndex = saved;
}

void HandlerProcessDravinPS(STATEMACHINEBUNDLE *b) {
    std::uint8_t own;
    if (!bundle_supply(b, &own)) return;
    // Covers all supplies, so the node's own index serves just as a validity check, as it does in
    // the Set handler.
    DravinProcessAllData(b->pHealthData);
    b->ucFtrOk = 1;
}

void HandlerSetDravinPS(STATEMACHINEBUNDLE *b) {
    std::uint8_t own;
    if (!bundle_supply(b, &own)) return;
    DravinSetRuntimeData(b->pHealthData);
}

void HandlerBlowoutDravinPS(STATEMACHINEBUNDLE *b) {
    std::uint8_t index;
    if (!bundle_supply(b, &index)) return;
    // Unlike status, process and set, blowout works on the node's own supply alone.
    DravinBlowoutPerDevice(b->pHealthData, index, b->pHealthData->ucBlowoutActive);
}

// ---- quieting --------------------------------------------------------------------------------------
std::uint32_t DravinQuietSupplies(IIC_MASTER *master, HEALTH_DATA *hd) {
    if (!hd) return 1;
    // A null master falls back to supply 0's, which suits a call that addresses no particular
    // supply.
    if (!master) master = DravinMaster(hd, 0);
    if (!master) return 1;
    std::uint8_t a = 0;
    return IICGenericWrite(hd, &master->EnginePtrs, &a, DVN_GC_QUIET, DVN_GC_QUIET, 0, 0, 1, master->ucEngineNumber);
}

// The answer 0 covers both a quiet that worked and a chassis that needs none. Supply 0 decides:
// its sub-type must be 2 or 5 and it must have no setup mechanism.
std::uint32_t DravinQuietSuppliesWrapper(HEALTH_DATA *hd, IIC_MASTER *master, const std::uint8_t *) {
    if (!hd || DravinSupplyCount(hd) == 0) return 0;
    const std::uint8_t sub = pub(hd, 0).CommonInfo.ucTypeOf;
    if (sub != SUB_SWITCH_OWNER && sub != SUB_PLAIN) return 0;
    if (mechs(hd, 0)[MECHPOS_SETUP] != 0) return 0;
    return DravinQuietSupplies(master, hd);
}

// ---- configuration NVRAM -----------------------------------------------------------------------------
std::uint32_t DravinGetNVRAMConfigData(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index) || DravinAddress(hd, index) == 0) return 0;
    DravinQuiet(hd);
    std::uint8_t version[2];
    // Doubles as a probe: a supply that does not answer leaves here with its stored image
    // untouched.
    if (DravinRead(hd, index, DVN_REG_VERSION, version, 2)) return 0;
    if (!master) master = DravinMaster(hd, index);
    if (!master) return 0;
    // The retry delay belongs to the engine and is shared by its other users. It is changed just
    // for the NVRAM reads, and there must be no return between here and the restore below.
    const std::uint32_t saved = GetRetryBeforeDelay(hd, &master->EnginePtrs, master->ucEngineNumber);
    SetRetryBeforeDelay(hd, &master->EnginePtrs, RETRY_BEFORE_DELAY_NVRAM, master->ucEngineNumber);
    const std::uint32_t r = DravinGetNVRAMConfigDataNOW(master, hd, index, version);
    SetRetryBeforeDelay(hd, &master->EnginePtrs, saved, master->ucEngineNumber);
    return r;
}

namespace {

std::uint8_t read_nvram(HEALTH_DATA *hd, IIC_MASTER *m, std::uint8_t index, std::uint8_t *buf, std::uint8_t first,
                        std::uint32_t count) {
    std::uint8_t a = DravinAddress(hd, index);
    // Each NVRAM read gets a quiet of its own, since the supplies may have resumed their traffic
    // since the last one.
    DravinQuiet(hd);
    return IICGenericReadBufferOffset(hd, &m->EnginePtrs, &a, DVN_REG_NVRAM, buf, count, first, 0, 1, 1,
                                      m->ucEngineNumber);
}

// Null means the model has no built-in image and the whole NVRAM has to be read. The two flag
// models also mark the view, so the caller must clear the flags before the call.
const std::uint8_t *builtin_image(std::uint32_t model, DRAVINVIEW *v) {
    switch (model) {
    case DVN_MODEL_DRAVIN_A:
    case DVN_MODEL_DRAVIN_B: return ucDravinNVRMData;
    case DVN_MODEL_DRAVIN_FLAG_A: v->ucModelFlagA = 1; return ucDravinNVRMData;
    case DVN_MODEL_DRAVIN_FLAG_B: v->ucModelFlagB = 1; return ucDravinNVRMData;
    case DVN_MODEL_FELMOT_A:
    case DVN_MODEL_FELMOT_B: return ucFelmotNVRMData;
    default: return nullptr;
    }
}

// Walks the image; answers the block found (or null).
std::uint8_t *walk_image(HEALTH_DATA *hd, std::uint8_t index, DRAVINVIEW *v) {
    std::uint8_t *img = v->ucNvramImage;
    POWERSUPPLYPOWERDATA &d = pub(hd, index).PowerSupplyPower;
    std::uint8_t *block = nullptr;
    std::uint32_t pos = 0;
    while (pos < DVN_IMAGE_SIZE) {
        // Has to happen before the length is taken, because the new tag changes how the length is
        // found. The change is made in the stored image.
        if (img[pos] == TAG_REWRITTEN_FROM) img[pos] = TAG_REWRITTEN_TO;
        const std::uint8_t tag = img[pos];
        // Small type 15 ends the image: 0x79 >> 3 is 15.
        if (tag < 0x80 && ((tag >> 3) & 0x0F) == 15) break;
        const std::uint32_t len = item_length(img, pos);
        if (len == 0) break;
        if (tag == TAG_LARGE_DVN && pos + 3 < DVN_IMAGE_SIZE) {
            // The top two bits are not part of the sub-type: 0xDF and 0x1F both mean a block.
            const std::uint8_t sub = img[pos + 3] & 0x3F;
            if (sub == SUB_SERIAL && pos + 4 + SERIAL_LENGTH <= DVN_IMAGE_SIZE) {
                std::memset(d.szSerialNumber, 0, sizeof d.szSerialNumber);
                std::memcpy(d.szSerialNumber, img + pos + 4, SERIAL_LENGTH);
                // Offsets 11 and 12 are the eighth and ninth characters of the serial number,
                // which starts at offset 4.
                if (v->ucModelFlagA && pos + 12 < DVN_IMAGE_SIZE && img[pos + 11] == '9' && img[pos + 12] == '5')
                    v->ucSerialRevFlag = 1;
            } else if (sub == SUB_BLOCK && pos + 4 < DVN_IMAGE_SIZE) {
                block = img + pos + 4;
                // If the image holds several blocks, each is parsed and the last one's pointers
                // and data remain.
                DravinParseDravinNVRAMData(hd, index, block);
            }
        } else if (tag < 0x80 && ((tag >> 3) & 0x0F) == 14 && pos + 3 < DVN_IMAGE_SIZE) {
            std::memcpy(d.ucAutoRev, img + pos + 1, 3);
        }
        pos += len;
    }
    if (block) return block;
    // Fallback for an image whose item chain breaks off or steps over the block: it looks for the
    // tag and sub-type bytes directly. The sub-type must match exactly here, without the mask used
    // in the walk.
    for (std::uint32_t i = 0; i <= SEARCH_LAST; ++i) {
        if (img[i] == TAG_LARGE_DVN && img[i + 3] == SUB_BLOCK) {
            block = img + i + 4;
            DravinParseDravinNVRAMData(hd, index, block);
            return block;
        }
    }
    return nullptr;
}

}  // namespace

std::uint32_t DravinGetNVRAMConfigDataNOW(IIC_MASTER *master, HEALTH_DATA *hd, std::uint8_t index,
                                          const std::uint8_t *version) {
    if (!valid(hd, index) || !master) return 1;
    DRAVINVIEW *v = DravinView(hd, index);
    v->ucModelFlagA = v->ucModelFlagB = v->ucSerialRevFlag = 0;
    const std::uint8_t *image = nullptr;
    std::uint8_t model[4] = {0, 0, 0, 0};
    // The model number is looked up for version 6.22 and later of major version 6. Byte 0 of the
    // four is left out: 00 01 02 03 gives 0x030201. Any miss leaves image null and leads to the
    // full read.
    if (version && version[0] == 6 && version[1] >= 22 && read_nvram(hd, master, index, model, 106, 4) == 0)
        image = builtin_image(std::uint32_t(model[1] | (model[2] << 8) | (model[3] << 16)), v);
    std::uint32_t r = 0;
    if (image) {
        // The built-in image goes in first and this supply's own bytes are laid over it: 53-56,
        // 0-25, the model at 106-109 and the version at 110-111. That takes two short reads
        // instead of the whole NVRAM.
        std::memcpy(v->ucNvramImage, image, DVN_IMAGE_SIZE);
        read_nvram(hd, master, index, v->ucNvramImage + 53, 53, 4);
        read_nvram(hd, master, index, v->ucNvramImage, 0, 26);
        std::memcpy(v->ucNvramImage + 106, model, 4);
        v->ucNvramImage[110] = version[0];
        v->ucNvramImage[111] = version[1];
    } else {
        static std::uint8_t buffer[DVN_IMAGE_SIZE];   // the worker's alone
        std::memset(buffer, 0, sizeof buffer);
        // Read into a side buffer, so a failed read leaves the stored image, and the view's
        // pointers into it, as they were.
        r = read_nvram(hd, master, index, buffer, 0, DVN_IMAGE_SIZE);
        if (r == 0) std::memcpy(v->ucNvramImage, buffer, DVN_IMAGE_SIZE);
    }
    if (r != 0) return r;
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    std::uint8_t *block = walk_image(hd, index, v);
    if (!block) {
        // No block is reported through the status code, not through the result, which stays 0
        // because the read itself worked.
        SetPsStatusCode(p, DVN_STATUS_INCOMPLETE);
        return 0;
    }
    std::uint8_t *const ptrs[] = {v->pDvnBlock, v->pDvnRatings, v->pDvnChannels, v->pDvnTemps, v->pDvnFans,
                                  v->pDvnExtra1, v->pDvnExtra2, v->pDvnLine, v->pDvnEnd};
    // One missing list is enough to mark the data incomplete. The Set pass then leaves the
    // supply's interrupt sources alone, as it enables them when the code is 0.
    for (std::uint8_t *q : ptrs)
        if (!q) SetPsStatusCode(p, DVN_STATUS_INCOMPLETE);
    return 0;
}

void DravinParseDravinNVRAMData(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t *block) {
    if (!valid(hd, index) || !block) return;
    DRAVINVIEW *v = DravinView(hd, index);
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    std::uint8_t *const img = v->ucNvramImage;
    std::uint8_t *const end = img + DVN_IMAGE_SIZE;
    // The block must lie in this supply's own image, since the sizes below are measured against
    // that image's end.
    if (block < img || block >= end) return;
    // Ids count from 1, so 0 can mean not yet given, and an id already set is kept.
    if (ps.PowerSupplyPower.Evt.bPsId == 0) ps.PowerSupplyPower.Evt.bPsId = std::uint8_t(index + 1);

    // The nine pointers, each list's count byte and records inside the
    // image; a list that would run past it leaves its pointer (and those
    // after it) null.
    v->pDvnBlock = v->pDvnRatings = v->pDvnChannels = v->pDvnTemps = v->pDvnFans = nullptr;
    v->pDvnExtra1 = v->pDvnExtra2 = v->pDvnLine = v->pDvnEnd = nullptr;
    std::uint8_t *q = block;
    // Takes the next piece at q. With a record size it is a counted list, so 2 ratings of 4 bytes
    // take 1 + 2 * 4 = 9 bytes; otherwise it has the fixed size given. On failure q and the slot
    // stay unchanged.
    auto take = [&](std::uint8_t **slot, std::uint32_t size, std::uint32_t per_record) -> bool {
        const std::uint32_t left = std::uint32_t(end - q);
        // The count byte may be read only if at least one byte is left.
        if (left == 0) return false;
        const std::uint32_t n = per_record ? *q : 0;
        const std::uint32_t whole = per_record ? 1 + n * per_record : size;
        if (whole > left) return false;
        *slot = q;
        q += whole;
        return true;
    };
    if (std::uint32_t(end - block) >= BLOCK_HEADER) {
        v->pDvnBlock = block;
        q = block + BLOCK_HEADER;
        // The order is the layout of the block: each list starts where the one before it ended.
        // The && chain stops at the first failure, because the later positions would be unknown.
        take(&v->pDvnRatings, 0, 4) && take(&v->pDvnChannels, 0, 14) && take(&v->pDvnTemps, 0, 5) &&
            take(&v->pDvnFans, 0, 2) && take(&v->pDvnExtra1, 1, 0) && take(&v->pDvnExtra2, 1, 0) &&
            take(&v->pDvnLine, 4, 0) && take(&v->pDvnEnd, 4, 0);
    }
    // Writes the lower count back into the image, so every later DravinCount stays within the
    // arrays. It must come after the lists are located: cutting 6 channels to 4 beforehand would
    // place the temperatures 28 bytes too early.
    auto clamp = [](std::uint8_t *list, std::uint8_t most) {
        if (list && *list > most) *list = most;
    };
    clamp(v->pDvnFans, 2);
    clamp(v->pDvnChannels, 4);
    clamp(v->pDvnTemps, 4);
    clamp(v->pDvnRatings, 4);

    hd->PowerHeader.ucDataAvailable = 1;
    KindSetDeviceBit(&ps.CommonInfo, bit_PhysicallyFailed, false);
    ps.PowerSupplyNumbers.ucPresent = 1;
    p->ucDvnDataValid = 1;
    if (v->pDvnBlock) {
        // Three bytes, lowest first: 12 34 56 gives 0x563412, printed as 563412, then a dash and
        // byte 40 as three hex digits. A non-null pDvnBlock guarantees the 46 header bytes.
        std::uint32_t model = std::uint32_t(block[41] | (block[42] << 8) | (block[43] << 16));
        if (model == DVN_MODEL_ALIAS) model = DVN_MODEL_ALIAS_REPORTED;
        std::snprintf(ps.PowerSupplyPower.szModelNumber, sizeof ps.PowerSupplyPower.szModelNumber,
                      "%02x%02x%02x-%03x", unsigned(model >> 16), unsigned((model >> 8) & 0xFF),
                      unsigned(model & 0xFF), unsigned(block[40]));
    }
    const int nc = DravinCount(v->pDvnChannels);
    ps.PowerSupplyNumbers.ucNumberOfChannels = std::uint8_t(nc);
    for (int c = 0; c < nc; ++c) {
        const DVNCHANNEL ch = DravinChannel(v, c);
        POWERSUPPLYCHANNELDATA &cd = ps.Channels[c];
        cd.ucPresent = 1;
        cd.ulMaximumSurgeCurrent = ch.ucSurge;
        cd.ulMaximumWorkingCurrent = ch.ucWorking;
        cd.ulMilliNominalVolts = ch.usNominal;
        // Widened before the multiplication. A working current of 20 at 12000 mV gives 240000, and
        // the largest product, 255 * 65535, fits easily.
        cd.ulMilliPowerCapacity = std::uint32_t(ch.ucWorking) * ch.usNominal;
    }
    const int nf = DravinCount(v->pDvnFans);
    ps.PowerSupplyNumbers.ucNumberOfFans = std::uint8_t(nf);
    for (int f = 0; f < nf; ++f) {
        ps.Fans[f].ucPresent = 1;
        ps.Fans[f].ulType = v->pDvnFans[1];
        ps.Fans[f].ulSpeedState = 1;
    }
    const int nt = DravinCount(v->pDvnTemps);
    ps.PowerSupplyNumbers.ucNumberOfSensors = std::uint8_t(nt);
    for (int t = 0; t < nt; ++t) ps.Temps[t].ucPresent = 1;
    const int nr = DravinCount(v->pDvnRatings);
    ps.PowerSupplyNumbers.ucNumberOfRatings = std::uint8_t(nr);
    for (int r = 0; r < nr; ++r) {
        ps.Ratings[r].ucPresent = 1;
        // Threshold and watts follow from the position in the list, not from the record's bytes:
        // the first rating gets 180 and 780, the others 90 and 470.
        ps.Ratings[r].ulThresholdVoltage = r == 0 ? 180 : 90;
        ps.Ratings[r].ulTotalOutputPowerWatts = r == 0 ? 780 : 470;
    }
}

// ---- fan, interrupt sources, power delay ---------------------------------------------------------
namespace {
// 225 and above is state 2, 17 to 224 is state 1, 16 and below is state 3. The blowout duty 254
// gives 2 and the default 129 gives 1.
std::uint8_t speed_state(std::uint8_t duty) { return duty > 224 ? 2 : duty > 16 ? 1 : 3; }
}  // namespace

void DravinSetFanStates(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t duty) {
    POWERSUPPLYBLOCKS &ps = pub(hd, index);
    const int n = ps.PowerSupplyNumbers.ucNumberOfFans < 2 ? ps.PowerSupplyNumbers.ucNumberOfFans : 2;
    for (int f = 0; f < n; ++f) ps.Fans[f].ulSpeedState = speed_state(duty);
}

// Writes the duty and reads it back, at most three times, until both agree. The master argument is
// unused because DravinWrite finds its own; the result is that of the last write.
std::uint32_t DravinSetFanSpeed(IIC_MASTER *, HEALTH_DATA *hd, std::uint8_t index, std::uint8_t duty) {
    if (!valid(hd, index)) return 1;
    std::uint32_t r = 1;
    for (int t = 0; t < 3; ++t) {
        DravinQuiet(hd);
        r = DravinWrite(hd, index, DVN_REG_FAN_SET, &duty, 1);
        if (r) continue;
        DravinQuiet(hd);
        std::uint8_t back = 0;
        if (DravinRead(hd, index, DVN_REG_FAN, &back, 1)) continue;
        // The states follow the duty the supply reports, not the one asked for.
        DravinSetFanStates(hd, index, back);
        if (back == duty) {
            DVN_OUT("Power supply %d Fan Speed Set to %d.\n", pub(hd, index).PowerSupplyPower.Evt.bPsId, duty);
            break;
        }
    }
    return r;
}

std::uint32_t DravinBlowoutPerDevice(HEALTH_DATA *hd, std::uint8_t index, std::uint8_t on) {
    if (!valid(hd, index) || DravinAddress(hd, index) == 0) return 0;
    const std::uint8_t saved = DravinView(hd, index)->ucSavedFanSpeed;
    // Blowout runs at 254. When it ends, the saved speed comes back, or 129 if none was saved,
    // since 0 means nothing saved.
    const std::uint8_t duty = on ? 254 : (saved ? saved : 129);
    DravinSetFanSpeed(DravinMaster(hd, index), hd, index, duty);
    return 0;
}

namespace {
std::uint32_t program_interrupts(HEALTH_DATA *hd, std::uint8_t index, const std::uint8_t *mask) {
    if (!valid(hd, index) || DravinAddress(hd, index) == 0) return 0;
    DravinQuiet(hd);
    std::uint8_t discard[2];
    // Reads the interrupt status before the mask is changed and drops the value.
    DravinRead(hd, index, DVN_REG_INT_STATUS, discard, 2);
    for (int t = 0; t < 3; ++t) {
        DravinQuiet(hd);
        if (DravinWrite(hd, index, DVN_REG_INT_ENABLE, mask, 2)) continue;
        DravinQuiet(hd);
        std::uint8_t back[2];
        // Both bytes must read back as written, otherwise the mask is written again, up to three
        // times.
        if (DravinRead(hd, index, DVN_REG_INT_READ, back, 2) == 0 && back[0] == mask[0] && back[1] == mask[1]) break;
    }
    return 0;
}
}  // namespace

std::uint32_t DravinEnableAllInterruptSources(IIC_MASTER *, HEALTH_DATA *hd, std::uint8_t index) {
    return program_interrupts(hd, index, INT_ENABLE);
}

std::uint32_t DravinDisableAllInterruptSources(IIC_MASTER *, HEALTH_DATA *hd, std::uint8_t index) {
    return program_interrupts(hd, index, INT_DISABLE);
}

// One budget of three unsuccessful attempts for all supplies together, at
// least one attempt per supply.
std::uint32_t DravinSetPowerDelay(HEALTH_DATA *hd, std::uint8_t, std::uint8_t delay) {
    // Does nothing without an owned power switch. The unnamed index is not used: the delay goes to
    // every supply, whichever one the caller names.
    if (!hd || !switch_owned(hd)) return 0;
    std::uint32_t result = 0;
    int failures = 0;
    bool write_failed = false;
    for (int i = 0; i < DravinSupplyCount(hd); ++i) {
        for (bool first = true; first || failures < 3; first = false) {
            DravinQuiet(hd);
            const std::uint8_t w = DravinWrite(hd, std::uint8_t(i), DVN_REG_DELAY_SET, &delay, 1);
            // Collects the write results, so one failed write shows in the answer even if a later
            // one succeeds.
            result |= w;
            if (w) write_failed = true;
            if (!write_failed) {
                DravinQuiet(hd);
                std::uint8_t back = 0;
                if (DravinRead(hd, std::uint8_t(i), DVN_REG_DELAY, &back, 1) == 0 && back == delay) break;
            }
            ++failures;
        }
    }
    return result;
}

// ---- the Set pass ----------------------------------------------------------------------------------
std::uint32_t DravinSetRuntimeData(HEALTH_DATA *hd) {
    for (int i = 0; i < DravinSupplyCount(hd); ++i)
        if (pub(hd, std::uint8_t(i)).PowerSupplyNumbers.ucPresent) DravinSetRuntimeDataPerDevice(hd, std::uint8_t(i));
    return 0;
}

std::uint32_t DravinSetRuntimeDataPerDevice(HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    DRAVINVIEW *v = DravinView(hd, index);
    PSPRIVFIELDS *p = BasicPSFields(hd, index);
    // The register's own number is what gets written to it.
    const std::uint8_t pass = DVN_REG_SET_PASS;
    DravinQuiet(hd);
    DravinWrite(hd, index, DVN_REG_SET_PASS, &pass, 1);
    const int nc = DravinCount(v->pDvnChannels);
    if (v->pDvnChannels && nc > 0) {
        DravinQuiet(hd);
        // One offset byte per channel; the count was cut to 4 when the block was parsed.
        DravinWrite(hd, index, DVN_REG_OFFSETS, v->ucCurrentOffset, std::uint32_t(nc));
    }
    if (PsStatusCode(p) == 0) DravinEnableAllInterruptSources(DravinMaster(hd, index), hd, index);
    DravinQuiet(hd);
    std::uint8_t discard[2];
    DravinRead(hd, index, DVN_REG_INT_STATUS, discard, 2);
    if (switch_owned(hd)) {
        const std::uint32_t state = hd->PowerSwitchData.ulPowerSwitchState;
        // State 2 gets 254 and state 3 gets 180. Otherwise the delay is doubled, so a setting of
        // 10 is written as 20; the doubled value fits the byte for settings up to 127.
        const std::uint8_t delay = state == 2   ? 254
                                   : state == 3 ? 180
                                                : std::uint8_t(2 * (hd->PowerSwitchData.ulPowerSwitchDelay & 0xFF));
        DravinSetPowerDelay(hd, index, delay);
        p->ucPowerDelaySet = 1;
    }
    // Sets the fan again on each Set pass, to 254 or the saved speed according to the current
    // blowout flag.
    DravinBlowoutPerDevice(hd, index, hd->ucBlowoutActive);
    return 0;
}

// ---- the power switch ------------------------------------------------------------------------------
void DravinClearJuniqSwitch(HEALTH_DATA *hd) {
    if (!hd || !OSPtrs.OutByte) return;
    const std::uint8_t *m = hd->PowerSwitchStats.Mechanisms + MECHPOS_MEMBER0;
    // The port address is in bytes 2 and 3, low byte first, and byte 5 is the value that clears
    // the latch.
    OSPtrs.OutByte(std::uint16_t(m[2] | (m[3] << 8)), m[5]);
}

void DravinCheckJuniqSwitch(HEALTH_DATA *hd, std::uint8_t *flag) {
    if (!hd || !flag || !OSPtrs.InByte) return;
    const std::uint8_t *m = hd->PowerSwitchStats.Mechanisms + MECHPOS_MEMBER0;
    const std::uint8_t v = OSPtrs.InByte(std::uint16_t(m[2] | (m[3] << 8)));
    // Byte 4 masks the latch bit. A press toggles the caller's flag and is then cleared, so one
    // press is counted once; callers pass 1 and look for 0.
    if (v & m[4]) {
        *flag = *flag ? 0 : 1;
        DravinClearJuniqSwitch(hd);
    }
}

std::uint32_t DravinSetPowerOffNow(HEALTH_DATA *hd) {
    if (!hd || !switch_owned(hd)) return 0;
    // The text and the notify hook come first, while there is still power to run them.
    show(szPowerIsOff);
    if (OSPtrs.PowerOffNotify) OSPtrs.PowerOffNotify();
    // Shortens the supplies' delay to 2 before the power-off call. For type 1 this result is
    // replaced by that of the general call.
    std::uint32_t r = DravinSetPowerDelay(hd, 0, 2);
    if (switch_type(hd) == SWITCH_TYPE_SUPPLIES) {
        r = 1;
        for (int t = 0; t < 3 && r; ++t) r = DravinGeneralCall(hd, DVN_GC_POWER_OFF);
    } else if (switch_type(hd) == SWITCH_TYPE_PORT) {
        notify_switch(0);
    }
    // Gives the supplies five seconds to drop the power before control goes back to the caller.
    DravinWait(POWER_OFF_US);
    return r;
}

std::uint32_t DravinProcessPowerSwitch(IIC_MASTER *, HEALTH_DATA *hd, std::uint8_t index) {
    if (!valid(hd, index)) return 0;
    // The state decides what a press does: 1 counts down to power off, 2 is a disabled switch, 3
    // counts down to a shutdown, 4 files the shutdown at once. Other states do nothing more.
    const bool port = switch_type(hd) == SWITCH_TYPE_PORT;
    const std::uint32_t state = hd->PowerSwitchData.ulPowerSwitchState;
    DVN_OUT("Power switch pressed.\n");
    show(szSwitchPressed);
    // Clears the press that led here, so the checks in the countdown see new presses alone.
    if (port) DravinClearJuniqSwitch(hd);
    switch (state) {
    case 2:
        show(szSwitchDisableS);
        if (port) {
            notify_switch(1);
            show(szSwitchDisableNP);
        }
        // Only the supplies' own switch has a position to wait for; the other types are done here.
        if (switch_type(hd) != SWITCH_TYPE_SUPPLIES) return 0;
        DravinSetPowerDelay(hd, index, 254);
        show(szSwitchDisable);
        for (int t = 0; t < DISABLED_TRIES; ++t) {
            DravinSetPowerDelay(hd, index, 180);
            DravinWait(STEP_US);
            // -1, no answer, is not taken as a return of the switch, so the wait goes on.
            if (switch_out(hd, index) == 0) {
                show(szSwitchReturned);
                break;
            }
        }
        return 0;
    case 4:
        show(szShuttingDownS);
        file_switch_shutdown(hd);
        return 0;
    case 1:
    case 3: break;
    default: return 0;
    }
    // With a delay of 0 the loop is skipped and out keeps its initial 1, so the power-off or
    // shutdown follows at once.
    const std::uint32_t steps = hd->PowerSwitchData.ulPowerSwitchDelay;
    int out = 1;
    for (std::uint32_t n = 0; n < steps; ++n) {
        // Written again on each step, which holds the supplies' delay at 180 while the host does
        // the counting.
        DravinSetPowerDelay(hd, index, 180);
        DravinWait(STEP_US);
        // Shows the steps left after this one: a delay of 5 counts 4, 3, 2, 1, 0.
        show_count(state == 1 ? szSwitchPowerOff : szSwitchShutdown, steps - n - 1);
        if (port) {
            std::uint8_t flag = 1;
            DravinCheckJuniqSwitch(hd, &flag);
            if (flag == 0) notify_switch(1);
        }
        out = switch_out(hd, index);
        // Both 1 (still out) and -1 (no answer) go on counting; just a clear 0 starts the abort.
        if (out != 0) continue;
        // pressed in: aborted unless it comes out again
        show(state == 1 ? szSwitchPowerOffAbort : szSwitchAbort);
        DravinSetPowerDelay(hd, index, 180);
        DravinWait(ABORT_CHECK_US);
        std::uint8_t s[8];
        // The abort stands if the switch is still in after the wait or the supply does not answer.
        // If it has come out again, the countdown starts over from the full delay.
        if (DravinRead(hd, index, DVN_REG_STATUS, s, sizeof s) || !(s[7] & 1)) return 0;
        if (port) {
            std::uint8_t flag = 1;
            // Called to clear a press latched during the wait; the flag's new value is not needed.
            DravinCheckJuniqSwitch(hd, &flag);
        }
        show(szSwitchPressed);
        DravinWait(STEP_US);
        out = 1;
        n = std::uint32_t(-1);   // the loop's step makes it 0
    }
    // The last reading decides: a supply that did not answer on the final step leaves out at -1,
    // and nothing is switched off.
    if (out != 1) return 0;
    if (state == 3) {
        show(szShuttingDownS);
        show(szShuttingDown);
        file_switch_shutdown(hd);
    } else {
        DravinSetPowerOffNow(hd);
    }
    return 0;
}
