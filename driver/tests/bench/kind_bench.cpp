// The handler-kind test bench (see kind_bench.h).
#include "driver/tests/bench/kind_bench.h"

#include <cstring>

#include "driver/features/groups.h"
#include "driver/hw/devaccess.h"
#include "driver/os/rom.h"
#include "driver/tables/shaft.h"
#include "driver/frame/tovek.h"
#include "driver/tables/kinds.h"
#include "driver/tables/smbios_sit.h"
#include "driver/tests/test_module.h"

TOVEKTEST_MODULE(tovektest::kBareOperations);

namespace ftrbench {

// The replaced services are plain function pointers with no context argument, so they reach the
// bench here. One bench at a time can be served: a second would take over the calls of the first.
KindBench *KindBench::current_ = nullptr;

nlohmann::json bench_profile() {
    nlohmann::json p = nlohmann::json::parse(R"({
      "cpus": [{"apic_id": 0}],
      "boards": [{"key": 1, "driver": "tovek",
                  "values": {"BRDID": "0x59CCB203", "IRQ": 10, "IOADDR": ["0x1800", "0x18FF"]}}],
      "rom": {
        "directories": [{"address": "0xFD000", "entry": "0xFD010"}],
        "services": {
          "$SHF": {"base": "0xF1000", "length": "0x1000"},
          "$SHP": {"base": "0xF2000", "length": "0x100"},
          "$EVT": {"base": "0xF4000", "length": "0x200", "offset": "0x20"},
          "$CRU": {"base": "0xF5000", "length": "0x200", "offset": "0x40"},
          "$PCI": {"base": "0xF6000", "length": "0x100", "offset": "0x10"}
        },
        "shaft": {"body": "00"},
        "shaft_patch": {"body": "0102"},
        "ext_table": {"address": "0xFE800", "entries": [{"signature": "$SIT", "address": "0xF9000", "length": 64}]},
        "sit": {"address": "0xF9000", "bytes": "0001"},
        "smbios": {"address": "0xF7000", "structures": ["0004FF00000000"]},
        "eisa_port_id": "0x0116CC59"
      },
      "firmware": {"variables": {"QXHSTS": "1"}}
    })");
    return p;
}

void set_auto_shutdown(nlohmann::json &profile, bool on) {
    // Has effect only before the bench is built, since the constructor loads the profile once.
    profile["firmware"]["variables"]["QXHCSM"] = {{"hex", on ? "01" : "00"}};
}

namespace {
constexpr std::uint32_t GPI_IN0_ADDR = 0x1000 + ASIC_GPI_IN0;
constexpr std::uint32_t GPI_IN1_ADDR = 0x1000 + ASIC_GPI_IN1;
}  // namespace

KindBench::KindBench(const nlohmann::json &profile) : k_(profile.dump()), fw_(k_.machine()) {
    current_ = this;
    std::string err;
    const bool loaded = fw_.load(profile, &err);
    EXPECT_TRUE(loaded) << err;
    cru_service_.install(fw_);
    sim::install_firmware(&fw_);
    // Exactly one board must be added; otherwise inst_ stays null and ready_ ends up false, so
    // later steps test it first.
    if (k_.load("tovek") == 0 && k_.add_boards("tovek") == 1) inst_ = static_cast<TOVEK_DATA *>(k_.instance("tovek"));
    EXPECT_NE(inst_, nullptr);
    if (inst_) {
        EXPECT_EQ(tovekrom_init_interfaces(inst_), 0);
    }
    OSC_AbstractOSFuncs(&OSPtrs);
    OSC_AbstractSMBIOSFuncs(&OSPtrs);
    if (kBenchTables.parser) ShaftSetCalls(kBenchTables.parser);
    if (kBenchTables.helpers) FtrSetKindHelpers(kBenchTables.helpers);

    hd_ = std::make_unique<HEALTH_DATA>();
    if (inst_) inst_->pHealthData = hd_.get();
    ShaftParserUnload();

    // recorders in front of the services
    OSC_ImlHandler = fake_iml;
    // Saved before they are replaced, because the recorders forward to them; taken afterwards,
    // each recorder would call itself without end.
    real_schedule_ = OSPtrs.ScheduleOSShutdown;
    real_cancel_ = OSPtrs.CancelOSShutdown;
    real_cru_ = OSPtrs.CRURequest;
    OSPtrs.ScheduleOSShutdown = record_schedule;
    OSPtrs.CancelOSShutdown = record_cancel;
    OSPtrs.CRURequest = record_cru;
    record_notifies(false);

    // the scripted ASIC
    ASICDATA &a = hd_->AsicData;
    a.pOSadvsm = fake_advsm;
    a.ReadDword = fake_read32;
    a.Regs[AR_GPI_IN0].ulAddress = GPI_IN0_ADDR;
    a.Regs[AR_GPI_IN1].ulAddress = GPI_IN1_ADDR;
    a.TableInfo.bGenerationA = 1;   // a second GPI register
    ready_ = loaded && inst_;
}

KindBench::~KindBench() {
    if (detach_) detach_(this);
    OsasmFreeAllListFtr(&hd_->AsicData);
    OSC_ImlHandler = nullptr;
    record_notifies(false);
    if (inst_) {
        inst_->pHealthData = nullptr;
        if (inst_->pRomInterface) {
            // The interfaces are released while the block that describes them is still allocated;
            // only then is it freed, with the size of its type, and the pointer cleared.
            tovekrom_release_interfaces(inst_);
            tovekw_free(inst_->pRomInterface, sizeof(TOVEK_ROMCNTRL));
            inst_->pRomInterface = nullptr;
        }
    }
    sim::install_firmware(nullptr);
    ShaftParserUnload();
    current_ = nullptr;
}

// The clock counts microseconds. Widening before the multiplication matters from 4295 seconds on,
// where the product no longer fits 32 bits.
void KindBench::advance_seconds(std::uint32_t s) { k_.clock().advance(std::uint64_t(s) * 1000000u); }

int KindBench::insert(const sim::tables::Feature &f) {
    const sim::tables::Bytes rec = sim::tables::feature_bytes(f);
    return ParseFeatureData(rec.data(), hd_.get(), std::uint32_t(rec.size()));
}

std::vector<OSFEATUREHNDLERS *> KindBench::nodes() const {
    // The pointers are collected into a vector first, so a caller can run handlers that change the
    // lists without walking a link that has just moved.
    std::vector<OSFEATUREHNDLERS *> out;
    const ASICDATA &a = hd_->AsicData;
    auto walk = [&](OSFEATUREHNDLERS *n) {
        for (; n; n = n->pNextFtr) out.push_back(n);
    };
    for (auto *l : a.GpiLists) walk(l);
    walk(a.EccList);
    walk(a.I2CIntList);
    for (auto *l : a.I2CSlaveLists) walk(l);
    walk(a.PollingList);
    walk(a.BlowoutList);
    return out;
}

void KindBench::init_all() {
    // Every node's pInit runs before the first pPostInit, so the second step can rely on other
    // nodes being set up. The list is gathered again in between.
    for (auto *n : nodes())
        if (n->pInit) n->pInit(hd_.get(), n->ucFtrIndex);
    for (auto *n : nodes())
        if (n->pPostInit) n->pPostInit(hd_.get(), n->ucFtrIndex);
    // as bring-up does: nodes PostInit took out of use leave the GPI lists
    OsasmCollapseTables(&hd_->AsicData);
}

void KindBench::enable_all(std::uint8_t hardware) {
    for (auto *n : nodes())
        if (n->pEnable) n->pEnable(hd_.get(), n->ucFtrIndex, 1, 1, hardware);
}

std::uint8_t KindBench::dispatch(OSFEATUREHNDLERS *node, std::uint8_t state) {
    STATEMACHINEBUNDLE b;
    std::memset(&b, 0, sizeof b);
    // Each dispatch starts from blank working state, so nothing carries over from the previous
    // node; ucFtrOk is also 0 unless a step sets it.
    std::memset(&hd_->FtrState, 0, sizeof hd_->FtrState);
    b.pCurrFtr = node;
    b.pHealthData = hd_.get();
    b.pFtrState = &hd_->FtrState;
    b.ucState = state;
    const std::uint8_t end = state >= BLOWOUT_NEW_FTR_STATE ? BLOWOUT_END_FTR_STATE : END_FTR_STATE;
    for (int guard = 0; guard < 64 && b.ucState != end; ++guard) {
        FtrDispatch(&b);
        // State 3 and values above the last blowout state also end the run, before FtrDispatch is
        // called on them.
        if (b.ucState == 3 || b.ucState > BLOWOUT_END_FTR_STATE) break;
    }
    return b.ucFtrOk;
}

void KindBench::gpi_pass(int line) {
    OSFEATUREHNDLERS *first = hd_->AsicData.GpiLists[line];
    if (!first || !first->bInUse) return;
    ASICMECHREQUEST req;
    std::memset(&req, 0, sizeof req);
    req.ucOperation = ASICOP_GPI_INT;
    req.bEnable = 1;
    req.ucIndex = std::uint8_t(line);
    req.pAsic = &hd_->AsicData;
    req.pHealth = hd_.get();
    hd_->AsicData.pOSadvsm(&req);
    // The nodes share the line. One that answers 0 without FTR_KEEP_INT is taken out of use and
    // the line is disabled with the same request, only bEnable changed; the nodes after it still
    // run.
    for (OSFEATUREHNDLERS *n = first; n; n = n->pNextFtr) {
        if (dispatch(n) == 0 && !(n->ucFtrFlags & FTR_KEEP_INT)) {
            n->bInUse = 0;
            req.bEnable = 0;
            hd_->AsicData.pOSadvsm(&req);
        }
    }
}

void KindBench::polling_pass() {
    for (OSFEATUREHNDLERS *n = hd_->AsicData.PollingList; n; n = n->pNextFtr) {
        if (!n->bInUse || (n->ucPollFlags & POLL_SWITCHED_OFF)) continue;
        if (!ThresholdPollingExceeded(hd_.get(), n->ucPollPeriod, &n->ulPollLast, &n->ulPollElapsed)) continue;
        n->ucPollFlags |= POLL_IN_PROGRESS;
        dispatch(n);
        n->ucPollFlags &= std::uint8_t(~POLL_IN_PROGRESS);
    }
}

void KindBench::blowout_pass() {
    HEALTH_DATA *hd = hd_.get();
    const bool every_poll = hd->ucBlowoutMode == BLOWOUT_EVERY_POLL;
    // Two modes: with polling, the zone cache is cleared once and each node waits for its own
    // period; otherwise one state check admits the whole pass and the periods are ignored.
    if (!every_poll && !BlowoutCheckState(hd)) return;
    if (every_poll) std::memset(hd->ucZoneActionCache, 0, sizeof hd->ucZoneActionCache);
    for (OSFEATUREHNDLERS *n = hd->AsicData.BlowoutList; n; n = n->pNextFtr) {
        if (!n->bInUse) continue;
        if (every_poll && ((n->ucPollFlags & POLL_SWITCHED_OFF) ||
                           !ThresholdPollingExceeded(hd, n->ucPollPeriod, &n->ulPollLast, &n->ulPollElapsed)))
            continue;
        n->ucPollFlags |= POLL_IN_PROGRESS;
        dispatch(n, BLOWOUT_NEW_FTR_STATE);
        n->ucPollFlags &= std::uint8_t(~POLL_IN_PROGRESS);
    }
}

void KindBench::poll_ticks(int times, std::uint32_t seconds) {
    for (int i = 0; i < times; ++i) {
        // Time moves before the pass: 3 ticks of 10 seconds poll at 10, 20 and 30 seconds after
        // the start.
        advance_seconds(seconds);
        polling_pass();
    }
}

// ---- recorders ---------------------------------------------------------------------------------

std::uint8_t KindBench::fake_advsm(ASICMECHREQUEST *req) {
    KindBench *b = current_;
    if (!b || !req) return 0;
    AsicCall c{req->ucOperation, req->bEnable,  req->ucIndex, req->ucCount, req->bLoadControlOnly,
               req->ucAsrIndex,  req->ucAsrStatusSelect, 0};
    if (req->ucOperation == ASICOP_SCAN_WRITE) {
        c.scan_offset = req->ucScanOffset;
        c.and_mask = req->ucAndMask;
        c.or_mask = req->ucOrMask;
        c.apply_and = req->bApplyAnd;
        c.apply_or = req->bApplyOr;
    }
    if (req->ucOperation == ASICOP_ASR_LOAD && !req->bLoadControlOnly && req->pHealth &&
        req->ucAsrIndex < MGMT_MAX_ASR) {
        std::uint32_t count = 0;
        // The count is taken from the first four bytes of ucKind by copying, which needs no
        // alignment; its low 16 bits are recorded.
        std::memcpy(&count, req->pHealth->AsrStats[req->ucAsrIndex].ucKind, sizeof count);
        c.asr_count = std::uint16_t(count);
    }
    // A result of 0 plays an ASIC that refuses: the call is still recorded, but no mask, register
    // write or buffer changes.
    if (!b->asic_result) {
        b->asic_.push_back(c);
        return 0;
    }
    switch (req->ucOperation) {
    case ASICOP_GPI_INT: {
        std::uint32_t &mask = b->gpi_enabled[req->ucIndex >= 32 ? 1 : 0];
        // Index 35 selects the second mask and bit 3. The whole mask is recorded as the register
        // write, so the last entry shows all lines enabled in that half.
        const std::uint32_t bit = 1u << (req->ucIndex & 31);
        mask = req->bEnable ? (mask | bit) : (mask & ~bit);
        b->writes_.push_back({req->ucIndex >= 32 ? ASIC_GPI_EN1 : ASIC_GPI_EN0, mask});
        break;
    }
    case ASICOP_SCAN_READ:
        if (req->pBuffer)
            for (int i = 0; i < req->ucCount; ++i) req->pBuffer[i] = std::uint8_t(i);
        break;
    case ASICOP_SCAN_WRITE:
        if (req->ucScanOffset < sizeof b->scan_out) {
            std::uint8_t &v = b->scan_out[req->ucScanOffset];
            // The AND mask clears before the OR mask sets, so a bit cleared by one and set by the
            // other ends up set: 0x0F with AND 0xFC and OR 0x01 gives 0x0D.
            if (req->bApplyAnd) v &= req->ucAndMask;
            if (req->bApplyOr) v |= req->ucOrMask;
        }
        break;
    case ASICOP_ASR_LOAD: {
        b->writes_.push_back({ASIC_ASR_CTRL, 1});
        if (!req->bLoadControlOnly) {
            // Low byte first: a count of 0x0123 is written as 0x23 and then 0x01.
            b->writes_.push_back({ASIC_ASR_COUNT, c.asr_count & 0xFFu});
            b->writes_.push_back({ASIC_ASR_COUNT, std::uint32_t(c.asr_count) >> 8});
        }
        break;
    }
    case ASICOP_ASR_STATUS:
        b->writes_.push_back({ASIC_ASR_STATUS, req->ucAsrStatusSelect ? 0x04u : 0x08u});
        break;
    default:
        break;
    }
    b->asic_.push_back(c);
    return b->asic_result;
}

std::uint32_t KindBench::fake_read32(std::uint32_t addr) {
    KindBench *b = current_;
    if (!b) return 0;
    if (addr == GPI_IN0_ADDR) return b->gpi_input[0];
    if (addr == GPI_IN1_ADDR) return b->gpi_input[1];
    return 0;
}

int KindBench::fake_iml(EVT_HEADER *e, int choice, int, std::uint32_t number) {
    KindBench *b = current_;
    if (!b) return 1;
    if (b->iml_result) return b->iml_result;
    // Choice 1 takes the next number and writes it back into the caller's header; other choices
    // refer to the number passed in.
    if (choice == 1) e->dwEvtNumber = b->next_number_++;
    ImlRecord r{choice, choice == 1 ? e->dwEvtNumber : number, e->wClass, e->wCode, e->wEvtLength, e->bSeverity, {}};
    const auto *raw = reinterpret_cast<const std::uint8_t *>(e);
    if (e->wEvtLength > sizeof(EVT_HEADER)) r.data.assign(raw + sizeof(EVT_HEADER), raw + e->wEvtLength);
    b->iml_.push_back(std::move(r));
    return 0;
}

int KindBench::record_schedule(SHUTDOWNLISTNODE *node) {
    KindBench *b = current_;
    if (!b) return 0;
    b->shutdowns_.push_back({true, node && node->pRequest ? node->pRequest->ulReasonType : 0});
    return b->real_schedule_ ? b->real_schedule_(node) : 1;
}

int KindBench::record_cancel() {
    KindBench *b = current_;
    if (!b) return 0;
    b->shutdowns_.push_back({false, 0});
    return b->real_cancel_ ? b->real_cancel_() : 1;
}

int KindBench::record_cru(CMN_REGISTERS *regs) {
    KindBench *b = current_;
    if (!b) return 0;
    if (regs) {
        CruCall c{regs->u1.l, regs->u2.l, regs->u1.b.h, regs->u1.b.l, 0, 0};
        // Function 6 is split into two lamps of three states: subfunction 2 is led 1 in state 1,
        // and 7 is led 2 in state 2. Others leave both at 0.
        if (c.function == 6 && c.subfunction >= 1 && c.subfunction <= 3) c.led = 1, c.state = c.subfunction - 1;
        if (c.function == 6 && c.subfunction >= 5 && c.subfunction <= 7) c.led = 2, c.state = c.subfunction - 5;
        b->cru_.push_back(c);
    }
    return b->real_cru_ ? b->real_cru_(regs) : 0;
}

namespace {

void note(int slot, int value, std::string text = {}) {
    if (KindBench *b = KindBench::current()) b->notifies().push_back({slot, value, std::move(text)});
}
void async_notify(int code) { note(20, code); }
// The text is copied by its length n and need not be terminated; null gives an empty string.
void os_display(const char *t, std::uint32_t n) { note(29, int(n), std::string(t ? t : "", t ? n : 0)); }
void power_switch_notify(int v) { note(30, v); }
void power_off_notify() { note(31, 0); }
void gen_int_notify(int v) { note(37, v); }
void indicator_notify(HEALTH_DATA *hd, int a, int b, int state, int kind) {
    if (KindBench *k = KindBench::current()) k->notifies().push_back({38, state, {}, {a, b, state, kind}, hd});
}

}  // namespace

void KindBench::record_notifies(bool on) {
    // Off leaves the pointers null rather than restoring former ones; the constructor starts that
    // way, so a test turns recording on itself.
    OSPtrs.AsyncNotify = on ? async_notify : nullptr;
    OSPtrs.OsDisplay = on ? os_display : nullptr;
    OSPtrs.PowerSwitchNotify = on ? power_switch_notify : nullptr;
    OSPtrs.PowerOffNotify = on ? power_off_notify : nullptr;
    OSPtrs.GenIntNotify = on ? gen_int_notify : nullptr;
    OSPtrs.IndicatorNotify = on ? indicator_notify : nullptr;
}

// ---- descriptors -----------------------------------------------------------------------------------

sim::tables::Mechanism composite_mech(std::uint8_t slot, std::uint16_t flags) {
    // The flags go low byte first: 0x0102 becomes 02, 01.
    return {slot, 0x20, 1, {std::uint8_t(flags & 0xFF), std::uint8_t(flags >> 8)}};
}

sim::tables::Mechanism gpi_mech(std::uint8_t slot, std::uint8_t line, std::uint8_t config) {
    return {slot, 0x20, 2, {line, config, 0, 0, 0}};
}

sim::tables::Mechanism polling_mech(std::uint8_t period) { return {7, 0x20, 5, {period, 0, 0}}; }

}  // namespace ftrbench
