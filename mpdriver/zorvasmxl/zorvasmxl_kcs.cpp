// zorvasmxl's KCS layer: the register map, the transfer state machine that
// runs one step per interrupt, the abort sequence and the one call through
// which every controller request goes.
#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl.h"

namespace zorvasmxl {

namespace {

constexpr std::uint8_t ST_OBF = 0x01, ST_IBF = 0x02, ST_ATN = 0x04;
// These match the top two bits of the status register. The KCS_ values are the driver's own step,
// and each step checks that the two agree.
constexpr std::uint8_t K_IDLE = 0, K_READ = 1, K_WRITE = 2, K_ERROR = 3;
constexpr std::uint8_t CC_GET_STATUS = 0x60, CC_WRITE_START = 0x61, CC_WRITE_END = 0x62, CC_READ = 0x68;
constexpr int STATUS_READS = 250;

std::uint8_t status(_BMCCONTROL *bc) { return bc->BmcDxfrFunc.ReadB(bc->BmcControlPorts.pucKCSStatusPort); }
void command(_BMCCONTROL *bc, std::uint8_t v) { bc->BmcDxfrFunc.WriteB(bc->BmcControlPorts.pucKCSCommandPort, v); }
void data(_BMCCONTROL *bc, std::uint8_t v) { bc->BmcDxfrFunc.WriteB(bc->BmcControlPorts.pucKCSDataInPort, v); }
std::uint8_t read_data(_BMCCONTROL *bc) { return bc->BmcDxfrFunc.ReadB(bc->BmcControlPorts.pucKCSDataOutPort); }

bool removing() { return zorvasmxl_state(gpInstance) & ZS_REMOVING; }

// Sends the byte at the request position.
void send_next(_BMCCONTROL *bc) {
    // ulReqLen counts the bytes still to send, while ulReqPos indexes the next one. The buffer
    // itself is not changed, so a resend needs the counters reset but no new copy.
    data(bc, bc->ucGlobalReq[bc->ulReqPos]);
    ++bc->ulReqPos;
    --bc->ulReqLen;
}

}  // namespace

// For example, a status of 0xC1 gives 3, the error state, whatever the low flag bits hold.
std::uint8_t OsKcsGetState(std::uint8_t s) { return static_cast<std::uint8_t>(s >> 6); }
std::uint8_t OsKcsGetAtn(std::uint8_t s) { return (s & ST_ATN) ? 1 : 0; }
void OsKCSDelayRetry(std::uint32_t usec) { OSPtrs.pMicroDelay(usec); }

// Makes up to 251 status reads. In polling mode each miss is followed by 10 ms, so a stuck
// controller costs about 2.5 seconds; otherwise the reads run back to back.
int OsKCSWaitOnIBF(BMC_DXFR_FUNC *f, BMC_CONTROL_PORTS *p, _BMCCONTROL *bc) {
    for (int reads = 0; reads <= STATUS_READS; ++reads) {
        if (!(f->ReadB(p->pucKCSStatusPort) & ST_IBF)) return 1;
        if (bc->bPollingMode) OsKCSDelayRetry(10000);
    }
    OSPtrs.OutErr(0x10, "Wait on IBF failed, state 0x%X", bc->ucGlobalKcsState);
    return 0;
}

int OsKCSWaitOnOBF(BMC_DXFR_FUNC *f, BMC_CONTROL_PORTS *p, _BMCCONTROL *bc) {
    for (int reads = 0; reads <= STATUS_READS; ++reads) {
        if (f->ReadB(p->pucKCSStatusPort) & ST_OBF) return 1;
        if (bc->bPollingMode) OsKCSDelayRetry(10000);
    }
    return 0;
}

// Reading the data-out register is what empties the output buffer. The byte is discarded, and the
// result is 1 whether or not there was one.
int OsKCSClearOBF(BMC_DXFR_FUNC *f, BMC_CONTROL_PORTS *p) {
    if (f->ReadB(p->pucKCSStatusPort) & ST_OBF) f->ReadB(p->pucKCSDataOutPort);
    return 1;
}

// Data in and out share one address, as do command and status; the direction of the access picks
// the register. Spacing 1 puts the four registers at offsets 0, 4, 8 and 12, spacing 2 at 0, 16,
// 32 and 48, and other values at 0 to 3. If the mapping fails, the ports keep their old values,
// and OsKCSExecuteCommand refuses requests on the null window.
void OsKCSCalcMemAddr(_BMCCONTROL *bc) {
    bc->pucBmcVirtMemAddr =
        static_cast<std::uint8_t *>(OSPtrs.Map32BitPhysicalAddress(bc->BmcBaseAddr, bc->ulBmcMemSpan));
    std::uint8_t *base = bc->pucBmcVirtMemAddr;
    if (!base) return;
    std::uint32_t s = 1;
    if (bc->ucRegisterSpacing == 1) s = 4;
    else if (bc->ucRegisterSpacing == 2) s = 16;
    bc->BmcControlPorts.pucKCSDataInPort = base;
    bc->BmcControlPorts.pucKCSDataOutPort = base;
    bc->BmcControlPorts.pucKCSCommandPort = base + s;
    bc->BmcControlPorts.pucKCSStatusPort = base + s;
    bc->BmcIsrPorts.pucPciEnablePort = base + 2 * s;
    bc->BmcIsrPorts.pucPciIsr = base + 3 * s;
}

// Takes one step of the current transfer. The first comes from the start of a command, later ones
// from the interrupt. A two-byte request runs START, FIRST (byte 0), NEXT (write end), LAST (byte
// 1), then READ once per reply byte until the controller is idle.
int OsKcsStateMachine(_BMCCONTROL *bc) {
    BMC_DXFR_FUNC *f = &bc->BmcDxfrFunc;
    BMC_CONTROL_PORTS *p = &bc->BmcControlPorts;
    std::uint8_t s = bc->ucGlobalKcsState;
    int result = 1;
    bool aborted = false;
    // In polling mode a mismatch runs the abort sequence here and the step still returns 1.
    // Otherwise it returns 0 with the state unchanged, which the interrupt path turns into a
    // re-sync.
    auto misfit = [&] {
        if (bc->bPollingMode) {
            OsKcsErrorHandler(bc);
            aborted = true;
        } else {
            result = 0;
        }
    };
    if (!OsKCSWaitOnIBF(f, p, bc)) misfit();
    const std::uint8_t k = OsKcsGetState(status(bc));
    switch (s) {
    case KCS_IDLE:
        OsKCSClearOBF(f, p);
        break;
    case KCS_START:
        if (k != K_IDLE) {
            misfit();
            break;
        }
        OsKCSClearOBF(f, p);
        command(bc, CC_WRITE_START);
        s = KCS_FIRST;
        break;
    case KCS_FIRST:
        if (k != K_WRITE) {
            misfit();
            break;
        }
        read_data(bc);
        if (bc->ulReqPos + 1 == bc->ulReqLen) {
            command(bc, CC_WRITE_END);
            s = KCS_LAST;
        } else {
            send_next(bc);
            s = KCS_NEXT;
        }
        break;
    case KCS_NEXT:
        if (k != K_WRITE) {
            misfit();
            break;
        }
        OsKCSClearOBF(f, p);
        // The write-end command must come before the final byte, so the last one is held back here
        // and sent by KCS_LAST.
        if (bc->ulReqLen == 1) {
            command(bc, CC_WRITE_END);
            s = KCS_LAST;
        } else {
            send_next(bc);
        }
        break;
    case KCS_LAST:
        if (k != K_WRITE) {
            misfit();
            break;
        }
        OsKCSClearOBF(f, p);
        data(bc, bc->ucGlobalReq[bc->ulReqPos]);
        ++bc->ulReqPos;
        s = KCS_READ;
        break;
    case KCS_READ:
        if (k == K_READ) {
            // Without a byte the state stays KCS_READ and nothing is counted, so a later step can
            // try again.
            if (!OsKCSWaitOnOBF(f, p, bc)) break;
            const std::uint8_t b = read_data(bc);
            // Position and length rise together from 0, so this test also bounds the index. Bytes
            // beyond the buffer are dropped but still counted, and the controller is still asked
            // for the next one.
            if (bc->ulRespLen < bc->ulRespMax) bc->ucGlobalResp[bc->ulRespPos] = b;
            ++bc->ulRespPos;
            ++bc->ulRespLen;
            data(bc, CC_READ);
        } else if (k == K_IDLE) {
            OsKCSClearOBF(f, p);
            bc->bInProgress = 0;
            // The waiting caller tests this flag, and the interrupt path signals completion on it.
            bc->bComplete = 1;
            s = KCS_IDLE;
        } else {
            misfit();
        }
        break;
    default:   // the abort sequence's states and the reset state take no step
        misfit();
        break;
    }
    // The abort sequence stored its own end state.
    if (!aborted) bc->ucGlobalKcsState = s;
    return result;
}

// Aborts the transfer and drains the controller back to idle, one state per pass with half a
// second after each. A clean abort takes four passes, ERR1 to ERR4. Failures add to tries, which
// starts at 1, so the fifth failure gives up and leaves the interface in reset.
int OsKcsErrorHandler(_BMCCONTROL *bc) {
    BMC_DXFR_FUNC *f = &bc->BmcDxfrFunc;
    BMC_CONTROL_PORTS *p = &bc->BmcControlPorts;
    bc->ucGlobalKcsState = KCS_ERR1;
    int tries = 1, result = 0;
    std::uint8_t k = K_ERROR;
    for (;;) {
        if (!OsKCSWaitOnIBF(f, p, bc)) {
            ++tries;
        } else {
            k = OsKcsGetState(status(bc));
            switch (bc->ucGlobalKcsState) {
            case KCS_ERR1:
                OsKCSClearOBF(f, p);
                command(bc, CC_GET_STATUS);
                bc->ucGlobalKcsState = KCS_ERR2;
                break;
            case KCS_ERR2:
                if (OsKCSWaitOnOBF(f, p, bc)) {
                    OsKCSClearOBF(f, p);
                    data(bc, 0x00);
                    bc->ucGlobalKcsState = KCS_ERR3;
                } else {
                    ++tries;   // a controller that never fills the output buffer ends the abort too
                }
                break;
            case KCS_ERR3:
                if (k == K_READ && OsKCSWaitOnOBF(f, p, bc)) {
                    OsKCSClearOBF(f, p);
                    data(bc, CC_READ);
                    bc->ucGlobalKcsState = KCS_ERR4;
                } else {
                    // A failure in either of the last two states begins the whole abort again.
                    bc->ucGlobalKcsState = KCS_ERR1;
                    ++tries;
                }
                break;
            case KCS_ERR4:
                if (k == K_IDLE && OsKCSWaitOnOBF(f, p, bc)) {
                    OsKCSClearOBF(f, p);
                    bc->ucGlobalKcsState = KCS_IDLE;
                    result = 1;
                } else {
                    bc->ucGlobalKcsState = KCS_ERR1;
                    ++tries;
                }
                break;
            default:
                break;
            }
        }
        OsKCSDelayRetry(500000);
        if (bc->ucGlobalKcsState == KCS_IDLE && k == K_IDLE) break;
        if (tries > 5) break;
        if (removing()) {   // the window is about to go
            tries = 6;
            break;
        }
    }
    bc->ucErrorRetries = static_cast<std::uint8_t>(tries);
    if (tries > 5) {
        bc->ucGlobalKcsState = KCS_IN_RESET;
        bc->bBmcReInitInProgress = 1;
        // The re-init loop reads this value; on 6 it resets the health tables and the
        // waiting-message flag before bringing the controller up again.
        bc->usDriverState = 6;
        if (bc->bPollingRequest && bc->bPollingMode) bc->bAbortPollingRequest = 1;
        return 0;
    }
    return result;
}

// Also used by the re-init loop to resend, so the caller must have set the request and reply
// counters. bComplete is cleared before the first step, or the wait could end on the previous
// command's completion.
void OsKcsStartCommand(_BMCCONTROL *bc) {
    bc->ucGlobalKcsState = KCS_START;
    bc->bComplete = 0;
    bc->bInProgress = 1;
    if (bc->pOsBmcSyncFuncCall) bc->pOsBmcSyncFuncCall(bc);
}

void KcsBlockThreads(HEALTH_DATA *hd) {
    _BMCCONTROL *bc = zorvasmxl_bmc(hd);
    if (bc && bc->pBmcThreadLock) OSPtrs.TakeLock(bc->pBmcThreadLock);
}

void KcsUnblockThreads(HEALTH_DATA *hd) {
    _BMCCONTROL *bc = zorvasmxl_bmc(hd);
    if (bc && bc->pBmcThreadLock) OSPtrs.ReleaseLock(bc->pBmcThreadLock);
}

// Runs one request from start to reply and returns 1 only for a matching reply. The lock is held
// through the wait because the buffers, counters and state are shared by all requests.
int OsKCSExecuteCommand(HEALTH_DATA *hd, _KCS_REQPKT *pkt) {
    _BMCCONTROL *bc = zorvasmxl_bmc(hd);
    if (!bc || !pkt) return 0;
    if (bc->ucGlobalKcsState == KCS_IN_RESET) {
        OSPtrs.OutErr(0x10, "uMX interface in reset\n");
        return 0;
    }
    // A request must fit the buffer with its two header bytes; nothing is sent otherwise.
    if (pkt->usReqDataLen > KCS_MAX_REQ_DATA || (pkt->usReqDataLen && !pkt->pucReqData)) return 0;
    // Refusals up to this point leave the packet's output fields untouched.
    if (!bc->pucBmcVirtMemAddr || !bc->BmcDxfrFunc.ReadB) return 0;
    KcsBlockThreads(hd);
    if (bc->ucGlobalKcsState == KCS_IN_RESET) {   // a time-out while this caller waited for the lock
        KcsUnblockThreads(hd);
        OSPtrs.OutErr(0x10, "uMX interface in reset\n");
        return 0;
    }
    if (BMC_STATS *st = zorvasmxl_bmc_stats(hd)) ++st->ulCommands;
    std::memset(bc->ucGlobalReq, 0, sizeof bc->ucGlobalReq);
    std::memset(bc->ucGlobalResp, 0, sizeof bc->ucGlobalResp);
    bc->ulReqPos = 0;
    bc->ulReqLen = pkt->usReqDataLen + 2u;
    bc->ulRespPos = 0;
    bc->ulRespLen = 0;
    bc->ulRespMax = KCS_BUFFER;
    // Must be set before the start: the first step copies this packet for the instance, and a
    // resend takes its length from that copy.
    bc->pKcsReqPkt = pkt;
    // usRespDataLen is the buffer size on entry and the data length on return, so the size is
    // saved before it is overwritten. Without a buffer it is 0 and nothing is copied.
    bc->usCallerRespSize = pkt->pucRespData ? pkt->usRespDataLen : 0;
    bc->ucGlobalReq[0] = static_cast<std::uint8_t>(pkt->ucNetFn << 2);
    bc->ucGlobalReq[1] = pkt->ucCommand;
    if (pkt->usReqDataLen) std::memcpy(bc->ucGlobalReq + 2, pkt->pucReqData, pkt->usReqDataLen);
    // A reply too short to carry a completion code then reports 0xFF.
    bc->ucGlobalResp[2] = 0xFF;
    bc->bCmdTimedOut = 0;

    OsKcsStartCommand(bc);
    const int r = OSPtrs.WaitOnBmcEvent(hd, 0);
    OSPtrs.ClearEvent(hd, 0);
    // The re-init loop resends while this is set, so it is cleared as soon as the wait is over,
    // however it ended.
    bc->bInProgress = 0;

    int ok = 0;
    if (r == 1) {
        const std::uint32_t reply = bc->ulRespLen;
        if (pkt->pucCCode) *pkt->pucCCode = bc->ucGlobalResp[2];
        if (pkt->pusReplyLen) *pkt->pusReplyLen = static_cast<std::uint16_t>(reply);
        const std::uint32_t data_len = reply >= 3 ? reply - 3 : 0;
        // A reply carries the request's NetFn plus one in its upper six bits: request 6 goes out
        // as 0x18 and must come back as 0x1C. Three bytes, NetFn, command and completion code, are
        // the least a reply can have.
        if (reply < 3 || (bc->ucGlobalResp[0] >> 2) != ((pkt->ucNetFn + 1) & 0x3F)) {
            OSPtrs.OutErr(0x10, "uMX returned wrong NetFn Cmd: 0x%X\n", pkt->ucCommand);
            if (BMC_STATS *st = zorvasmxl_bmc_stats(hd)) ++st->ulWrongNetFn;
            pkt->usRespDataLen = static_cast<std::uint16_t>(data_len);
        } else {
            std::uint32_t n = data_len;
            if (n > KCS_BUFFER - 3) n = KCS_BUFFER - 3;   // what the buffer kept
            if (n > bc->usCallerRespSize) n = bc->usCallerRespSize;
            if (n) std::memcpy(pkt->pucRespData, bc->ucGlobalResp + 3, n);
            pkt->usRespDataLen = static_cast<std::uint16_t>(n);
            ok = 1;
            // The test on n ensures the reply bytes read here were copied to the caller. This
            // request still succeeds, but later ones are refused while the reset state holds.
            if (pkt->ucNetFn == 6 && pkt->ucCommand == 0x33 && n >= 4 && pkt->pucRespData[1] == 0x24 &&
                pkt->pucRespData[3] == 2)
                bc->ucGlobalKcsState = KCS_IN_RESET;
        }
    } else {
        OSPtrs.OutErr(0x30, "NetFN 0x%X, command 0x%X timed out\n", pkt->ucNetFn, pkt->ucCommand);
        if (BMC_STATS *st = zorvasmxl_bmc_stats(hd)) ++st->ulTimeouts;
        // The state and flags are set before HandleBmcReset wakes the re-init loop, which chooses
        // a full bring-up from them.
        bc->ucGlobalKcsState = KCS_IN_RESET;
        bc->usDriverState = 6;
        bc->bBmcInitCompleted = 0;
        bc->bCmdTimedOut = 1;
        bc->bBmcReInitInProgress = 1;
        OSPtrs.HandleBmcReset(hd);
        if (pkt->pucCCode) *pkt->pucCCode = 0xC3;
    }
    // The packet belongs to the caller, so the pointer is dropped before the lock is released.
    bc->pKcsReqPkt = nullptr;
    KcsUnblockThreads(hd);
    return ok;
}

}  // namespace zorvasmxl
