// The memory protection tables.
#include "driver/handlers/mem_protect/mem_answers.h"

#include <cstring>

#include "driver/hw/cru.h"
#include "driver/os/osptrs.h"
#include "driver/handlers/mem_protect/mem_protect.h"

namespace {

// Chooses the path in the fillers. With neither flag set, ResMemGetStatus takes a short route of
// its own and the cartridge and DIMM fillers refuse with 1 once the wait has succeeded.
bool generation(const MEMPRIVDATA *m) { return m->bGen2 || m->bGen3; }

// Drops bits 8 to 15 and keeps the rest, so 0x00001203 gives 3. The upper half stays, and a value
// there makes the status match none of the small codes the callers test.
std::uint32_t status_of(const CMN_REGISTERS &r) { return r.u1.l & 0xFFFF00FFu; }

// Clears the whole register block first, so nothing from an earlier call survives in it. Callers
// that reuse the block must copy out what they need before calling again.
bool call(std::uint8_t sub, std::uint32_t ebx, CMN_REGISTERS *r) {
    std::memset(r, 0, sizeof *r);
    r->u2.l = ebx;
    return ResMemCRU(2, sub, r);
}

// The picture's board of the answer's first field.
BOARDPRIVDATA *board_of(HEALTH_DATA *hd, std::uint32_t number) {
    // The index is used only when the lookup reports success; an unknown number gives a null
    // pointer, which the fillers turn into a refusal.
    int i = -1;
    return FindIndexForCartridgeNumber(hd, number, &i) ? &MemFields(hd)->Board[i] : nullptr;
}

// The board has to be found first, because modules are searched within that board's index. Null
// when either number is unknown.
DIMMPRIVDATA *dimm_of(HEALTH_DATA *hd, std::uint32_t board, std::uint32_t module) {
    int b = -1, d = -1;
    if (!FindIndexForCartridgeNumber(hd, board, &b) || !FindIndexForDimmNumber(hd, b, module, &d)) return nullptr;
    return &MemFields(hd)->Board[b].Dimm[d];
}

}  // namespace

int ResMemGetConfig(HEALTH_DATA *hd, RESMEM_CONFIG *a) {
    // Without the memory feature the counts and capabilities still come
    // from the picture (the ECC kind's Init fills it without a memory record).
    WaitForMemoryInit(hd);
    const MEMPRIVDATA *m = MemFields(hd);
    a->ulNumberModules = m->ulMaxNumberOfDimmsPerBoard;
    a->ulNumberCartridges = m->ulNumberOfBoards;
    // Hot plug is a summary: either hot replace or hot add is enough to set it.
    a->ulSupportsHotPlug = m->ucSupportsHotReplace || m->ucSupportsHotAdd;
    a->ulSupportsHotAdd = m->ucSupportsHotAdd;
    a->ulSupportsOnlineSpare = m->ucSupportsOnlineSpare;
    a->ulSupportsSingleBoardMirrored = m->ucSupportsSingleBoardMirroring;
    a->ulSupportsRAID = m->ucSupportsRAID;
    // One capability flag is reported in two different fields: second generation as dual board
    // mirroring, third generation as plain mirroring.
    a->ulSupportsDualBoardMirrored = m->bGen2 && m->ucSupportsMultiBoardMirroring;
    a->ulSupportsMirrored = m->bGen3 && m->ucSupportsMultiBoardMirroring;
    a->ulSupportsAdvancedEcc = generation(m);
    // On the third generation a valid setup setting takes precedence over the active one.
    // ResMemGetStatus goes by the active setting alone, so the two tables can disagree about the
    // configured mode.
    const PRIVMEMORYCONFIGSETTING &s = (m->bGen3 && m->SetupSetting.bSettingValid) ? m->SetupSetting : m->ActiveSetting;
    a->ulConfiguredForOnlineSpare = s.ucConfiguredForOnlineSpare;
    a->ulConfiguredForSingleBoardMirrored = s.ucConfiguredForSingleBoardMirroring;
    a->ulConfiguredForDualBoardMirrored = s.ucConfiguredForMultiBoardMirroring;
    a->ulConfiguredForMirrored = s.ucConfiguredForMirroring;
    a->ulConfiguredForAdvancedEcc = s.ucConfiguredForAdvancedECC;
    a->ulConfiguredForHotAdd = s.ucConfiguredForHotAdd;
    a->ulConfiguredForRAID = s.ucConfiguredForRAID;
    return 0;
}

int ResMemGetStatus(HEALTH_DATA *hd, RESMEM_STATUS *a) {
    // Without the memory feature the answer still comes from the firmware
    // (a 0 from the wait means "nothing to wait for").
    WaitForMemoryInit(hd);
    MEMPRIVDATA *m = MemFields(hd);
    CMN_REGISTERS r;
    if (!generation(m)) {
        // Success with the table left as the caller prepared it, so through ResMemDtAnswer it goes
        // out all zero, the speed included.
        if (!(hd->CruStatus & CRU_MEMPROT)) return 0;
        if (call(1, 0, &r)) {
            const std::uint32_t mode = status_of(r);
            if (mode == 0) {
                // This call overwrites the registers of the first one, which is why the mode was
                // copied out above. A failed call counts as 7, the same as a status other than 1
                // or 3.
                const bool ok = call(3, 0, &r);
                const std::uint32_t s = status_of(r);
                a->ulMemorySubsystemStatus = ok && (s == 3 || s == 1) ? 8 : 7;
            } else if (mode == 1) {
                a->ulMemorySubsystemStatus = 4;
            }
        }
        a->ulMemoryOperatingSpeed = 133;
        return 0;
    }
    // When the firmware call fails, the subsystem status keeps its prepared value, but speed and
    // sizes are still filled in.
    if (call(3, 0, &r)) {
        const std::uint32_t s = status_of(r);
        const PRIVMEMORYCONFIGSETTING &act = m->ActiveSetting;
        const bool mirroring =
            act.ucConfiguredForMirroring || act.ucConfiguredForSingleBoardMirroring || act.ucConfiguredForMultiBoardMirroring;
        // Starts from the prepared value, so a combination without a branch changes nothing:
        // status 1 with only advanced ECC configured stays 0.
        std::uint32_t st = a->ulMemorySubsystemStatus;
        if (s == 0) {
            st = 11;
        } else if (s == 1) {
            // The order of the tests is the precedence: online spare, then mirroring, then RAID.
            // At status 1, only removed boards turn a mirror's 5 into 6.
            if (act.ucConfiguredForOnlineSpare) st = 7;
            else if (mirroring) st = m->ucMirrorBoardsRemoved ? 6 : 5;
            else if (act.ucConfiguredForRAID) st = 9;
        } else if (s == 2 || s == 3) {
            // The same precedence, with advanced ECC last. Spare moves from 7 to 8 and RAID from 9
            // to 10, and here a lost mirror also gives 6, even with no board removed.
            if (act.ucConfiguredForOnlineSpare) st = 8;
            else if (mirroring) st = (m->bMirrorLost || m->ucMirrorBoardsRemoved) ? 6 : 5;
            else if (act.ucConfiguredForRAID) st = 10;
            else if (act.ucConfiguredForAdvancedECC) st = m->bGen3 ? 12 : 11;
        }
        a->ulMemorySubsystemStatus = st;
    }
    a->ulMemoryOperatingSpeed = m->usMemorySpeed;
    // Keep this ahead of the three copies below, which take the sizes from the picture.
    GetMemoryCapacities(hd);
    a->ulMemorySizeOS = m->ulMemorySizeOS;
    a->ulMemorySizeResilient = m->ulMemorySizeResilient;
    a->ulMemorySizeTotal = m->ulMemorySizeTotal;
    a->ulAudioAlarmActive = 0;
    return 0;
}

int ResMemGetCartridgeConfig(HEALTH_DATA *hd, RESMEM_CARTRIDGE_CONFIG *a) {
    // A false wait returns 0, not a refusal: the answer goes out with just the cartridge number
    // that ResMemDtAnswer put in.
    if (!WaitForMemoryInit(hd)) return 0;
    if (!generation(MemFields(hd))) return 1;
    BOARDPRIVDATA *b = board_of(hd, a->ulCartID);
    if (!b) return 1;
    a->ulNumModules = b->ulNumberOfSockets;
    a->ulNumLEDs = 0;
    GetMemoryCapacities(hd);
    a->ulMemorySizeOS = b->ulMemorySizeInUse;
    a->ulMemorySizeResilient = b->ulMemorySizeResilient;
    a->ulMemorySizeTotal = b->ulMemorySizeTotal;
    return 0;
}

int ResMemGetCartridgeStatus(HEALTH_DATA *hd, RESMEM_CART_STATUS *a) {
    if (!WaitForMemoryInit(hd)) return 0;
    MEMPRIVDATA *m = MemFields(hd);
    if (!generation(m)) return 1;
    BOARDPRIVDATA *b = board_of(hd, a->ulCartID);
    if (!b) return 1;
    CMN_REGISTERS r;
    // If the firmware does not answer, a system with exactly one board still gets a fixed reply:
    // status 2, not removable. With more boards the request is refused.
    if (!call(4, a->ulCartID & 0xFF, &r)) {
        if (m->ulNumberOfBoards != 1) return 1;
        a->ulCartStatus = 2;
        a->ulRemovable = 0;
        a->ulCartPIRN = 0xFFFFFFFFu;
    } else {
        const std::uint32_t st = status_of(r);
        // The flags come back in the low byte of the register that carried the board number in.
        const std::uint8_t flags = r.u2.b.l;
        // Firmware 0, 4 and 5 become 2, firmware 2 becomes 0, and anything else, such as 1,
        // becomes 3.
        a->ulCartStatus = (st == 0 || st == 4 || st == 5) ? 2 : st == 2 ? 0 : 3;
        const PRIVMEMORYCONFIGSETTING &s = m->ActiveSetting;
        // Removable needs a mode across boards, or RAID, in the active setting and flag bit 2
        // (value 4) clear. Online spare and single board mirroring do not count.
        a->ulRemovable =
            (s.ucConfiguredForMultiBoardMirroring || s.ucConfiguredForMirroring || s.ucConfiguredForRAID) &&
            !(flags & 4);
        a->ulCartPIRN = ((flags & 2) || st == 2) ? 1 : 0;
    }
    a->ulCartError = b->ulBoardStatus;
    a->ulNumLEDEntry = 0;
    // With zero entries announced, the one LED slot is filled with 0xFF and not left at zero.
    std::memset(&a->LEDStatus, 0xFF, sizeof a->LEDStatus);
    return 0;
}

int ResMemGetDimmConfig(HEALTH_DATA *hd, RESMEM_DIMM_CONFIG *a) {
    if (!WaitForMemoryInit(hd)) return 0;
    MEMPRIVDATA *m = MemFields(hd);
    if (!generation(m)) return 1;
    DIMMPRIVDATA *d = dimm_of(hd, a->ulCartID, a->ulModuleID);
    if (!d) return 1;
    a->ulNumLEDs = 0;
    // Presence comes from the picture, which ResMemGetDimmStatus updates, so an earlier status
    // request can change this answer.
    a->ulPresent = d->bDimmPresent;
    RESMEM_DIMM_INFO &i = a->dimmInfo;
    i.ulFormFactor = d->ucFormFactor;
    i.ulMemType = d->ucMemType;
    i.ulSize = d->ulSize;
    i.ulSpeed = d->usSpeed;
    i.ulWidth = d->usWidth;
    i.ulTechnology = 0;
    i.ulValidSPD = d->ulValidSPD;
    // Without valid SPD data the ECC, bank and latency fields stay as prepared. The raw bytes go
    // out on the third generation only, 256 of them, so the picture's array must hold that many.
    if (d->ulValidSPD) {
        i.ulEcc = d->spd[14];
        i.ulBanks = d->spd[17];
        i.ulCASLatency = d->spd[18];
        if (m->bGen3) std::memcpy(i.spd, d->spd, sizeof i.spd);
    }
    return 0;
}

int ResMemGetDimmStatus(HEALTH_DATA *hd, RESMEM_DIMM_STATUS *a) {
    if (!WaitForMemoryInit(hd)) return 0;
    MEMPRIVDATA *m = MemFields(hd);
    if (!generation(m)) return 1;
    DIMMPRIVDATA *d = dimm_of(hd, a->ulCartID, a->ulModuleID);
    if (!d) return 1;
    a->ulBankID = d->ucBank;
    a->ulNumLEDEntry = 0;
    // Board number in the low byte, module in the next: board 2, module 5 gives 0x0502.
    const std::uint32_t arg = (a->ulCartID & 0xFF) | (a->ulModuleID & 0xFF) << 8;
    CMN_REGISTERS r;
    // An answer from this call is final, even when no branch matches: status 0 with state 3 leaves
    // both ulStatus and the recorded presence unchanged. Call 0x16 is tried only when this one
    // fails.
    if (call(5, arg, &r)) {
        const std::uint32_t st = status_of(r);
        const std::uint8_t state = r.u2.b.h;
        if (st == 0 && state == 1) a->ulStatus = 2, d->bDimmPresent = 1;
        else if (st == 0 && (state == 0 || state == 2)) a->ulStatus = 1, d->bDimmPresent = 1;
        else if (st == 2) a->ulStatus = 0, d->bDimmPresent = 0;
        else if (st == 4 || st == 5) a->ulStatus = 9, d->bDimmPresent = 1;
        return 0;
    }
    if (!call(0x16, arg, &r)) return 1;
    const std::uint32_t bits = r.u1.l;
    // Bit 0 clear means no module; the other bits are then ignored and the picture is corrected.
    if (!(bits & 1)) {
        a->ulStatus = 0;
        d->bDimmPresent = 0;
        return 0;
    }
    // Bits 1 and 2 outrank the rest. For example 0x09 gives 2, 0x11 gives 1, and 0x19 gives 1 with
    // online spare active, otherwise 2. With none of these bits the status keeps its prepared
    // value, yet the module is marked present.
    if (bits & 6) a->ulStatus = 9;
    else if ((bits & 0x18) == 0x18) a->ulStatus = m->ActiveSetting.ucConfiguredForOnlineSpare ? 1 : 2;
    else if (bits & 8) a->ulStatus = 2;
    else if (bits & 16) a->ulStatus = 1;
    d->bDimmPresent = 1;
    return 0;
}

// The board and module numbers travel inside the answer: prepare writes them at its start, and the
// cartridge and DIMM fillers read them back as their search keys. Calling such a filler directly
// means setting those fields first.
int ResMemDtAnswer(HEALTH_DATA *hd, const MGMTINFO_INPUT *in, std::uint8_t *item, std::uint32_t *size) {
    if (!hd || !in || !item || !size) return 1;
    MEMPRIVDATA *m = MemFields(hd);
    // The board index counts from 1, and 0 is taken as the first board too: 0 and 1 both select
    // entry 0, 3 selects entry 2.
    const std::uint32_t bi = in->ucIndex[0] ? in->ucIndex[0] - 1u : 0u;
    const std::uint32_t module = in->ucIndex[1];
    const std::uint32_t boards = m->ulNumberOfBoards < MEM_MAX_BOARDS ? m->ulNumberOfBoards : MEM_MAX_BOARDS;
    // An index past the array yields all ones instead of reading beyond Board.
    const std::uint32_t board_number = bi < MEM_MAX_BOARDS ? m->Board[bi].ulBoardNumber : 0xFFFFFFFFu;
    // A buffer that is too small is refused before anything is written. Otherwise `*size` becomes
    // the table's size, and it stays so even if the filler then refuses.
    auto prepare = [&](std::uint32_t n, bool with_module) {
        if (n > *size) return false;
        std::memset(item, 0, n);
        std::memcpy(item, &board_number, 4);
        if (with_module) std::memcpy(item + 4, &module, 4);
        *size = n;
        return true;
    };
    switch (in->usTypeofData) {
    case DT_RESMEMCONFIG:
        if (!prepare(sizeof(RESMEM_CONFIG), false)) return 1;
        // These two tables do not begin with a board number, so the one prepare wrote over the
        // first field has to be wiped again.
        std::memset(item, 0, sizeof(RESMEM_CONFIG));
        return ResMemGetConfig(hd, reinterpret_cast<RESMEM_CONFIG *>(item));
    case DT_RESMEMSTATUS:
        if (!prepare(sizeof(RESMEM_STATUS), false)) return 1;
        std::memset(item, 0, sizeof(RESMEM_STATUS));
        return ResMemGetStatus(hd, reinterpret_cast<RESMEM_STATUS *>(item));
    case DT_RESMEMCARTCONFIG:
        // With neither generation flag the request goes on and the filler decides: 0 if the wait
        // is false, otherwise 1.
        if (bi >= boards && (m->bGen2 || m->bGen3)) return 1;   // past the cartridges
        if (!prepare(sizeof(RESMEM_CARTRIDGE_CONFIG), false)) return 1;
        return ResMemGetCartridgeConfig(hd, reinterpret_cast<RESMEM_CARTRIDGE_CONFIG *>(item));
    case DT_RESMEMCARTSTATUS:
        // The bound here is the array, not the number of boards; whether the board exists is left
        // to the lookup by number.
        if (bi >= MEM_MAX_BOARDS) return 1;
        if (!prepare(sizeof(RESMEM_CART_STATUS), false)) return 1;
        return ResMemGetCartridgeStatus(hd, reinterpret_cast<RESMEM_CART_STATUS *>(item));
    case DT_RESMEMDIMMCONFIG:
        if (bi >= MEM_MAX_BOARDS) return 1;
        if (!prepare(sizeof(RESMEM_DIMM_CONFIG), true)) return 1;
        return ResMemGetDimmConfig(hd, reinterpret_cast<RESMEM_DIMM_CONFIG *>(item));
    case DT_RESMEMDIMMSTATUS:
        if (bi >= MEM_MAX_BOARDS) return 1;
        if (!prepare(sizeof(RESMEM_DIMM_STATUS), true)) return 1;
        return ResMemGetDimmStatus(hd, reinterpret_cast<RESMEM_DIMM_STATUS *>(item));
    default: return 1;
    }
}
