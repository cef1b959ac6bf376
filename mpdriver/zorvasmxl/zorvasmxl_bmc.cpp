// zorvasmxl's controller layer above KCS: pre-initialisation, bringing the
// controller into service, release, and the IPMI requests the rest of the
// driver and its health library use.
#include <cstring>

#include "mpdriver/zorvasmxl/zorvasmxl.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"

namespace zorvasmxl {

namespace {

// One exchange: the packet filled, the completion code preset to 0xFF.
struct Exchange {
    // pkt points at cc and reply of this same object, and the constructor runs the command, so all
    // results are in place once an Exchange has been constructed.
    _KCS_REQPKT pkt{};
    // The preset matters to callers that test cc alone: an exchange that ends before a completion
    // code is stored still reads as a failure, not as 0.
    std::uint8_t cc = 0xFF;
    std::uint16_t reply = 0;
    int ok = 0;
    Exchange(HEALTH_DATA *hd, std::uint8_t netfn, std::uint8_t cmd, const std::uint8_t *req, std::uint16_t len,
             std::uint8_t *resp, std::uint16_t size) {
        pkt.ucNetFn = netfn;
        pkt.ucCommand = cmd;
        pkt.pucReqData = const_cast<std::uint8_t *>(req);
        pkt.usReqDataLen = len;
        pkt.pucRespData = resp;
        pkt.usRespDataLen = size;
        pkt.pusReplyLen = &reply;
        pkt.pucCCode = &cc;
        ok = OsKCSExecuteCommand(hd, &pkt);
    }
    // Needs both the transport result and a zero completion code. Callers that must tell a broken
    // exchange from a refusal by the controller look at ok and cc separately.
    bool good() const { return ok && cc == 0; }
};

void message(const char *format, std::uint8_t cc) { OSPtrs.OutErr(0x30, format, cc); }

}  // namespace

void OsBmcCalcMemAddr(_BMCCONTROL *bc) {
    if (bc->BmcInterfaceType == 1) OsKCSCalcMemAddr(bc);
}

// Must follow OsBmcCalcMemAddr, because without a mapped address the accessors are left as they
// were. OsCheckBmcStatus relies on ReadB to know whether the registers can be reached.
void OsBmcInitDxfrPointers(_BMCCONTROL *bc) {
    if (!bc->pucBmcVirtMemAddr) return;
    bc->BmcDxfrFunc.ReadB = OSPtrs.InByteMem;
    bc->BmcDxfrFunc.WriteB = OSPtrs.OutByteMem;
    bc->BmcDxfrFunc.ReadW = OSPtrs.InWordMem;
    bc->BmcDxfrFunc.WriteW = OSPtrs.OutWordMem;
    bc->BmcDxfrFunc.ReadD = OSPtrs.InDwordMem;
    bc->BmcDxfrFunc.WriteD = OSPtrs.OutDwordMem;
}

// Rebuilds CruStatus from nothing: support for the request starting 4, 4 sets bit 0, and support
// for 4, 8 sets bit 1. If both are supported the result is 3.
void OsBmcInitCRUStatusBits(HEALTH_DATA *hd) {
    std::uint32_t *cru = &zorvasmxl_hlth(hd)->CruStatus;
    std::uint8_t req[32] = {4, 4};
    *cru = 0;
    if (zorvasmxl_op->CruCallIsSupported(hd, req)) *cru |= 1;
    // The call gets the buffer as writable, so it is cleared and refilled to keep anything left by
    // the first query out of the second.
    std::memset(req, 0, sizeof req);
    req[0] = 4;
    req[1] = 8;
    if (zorvasmxl_op->CruCallIsSupported(hd, req)) *cru |= 2;
}

// Returns 1 only if a base address is known. The lock and the KCS state are set up in either case,
// so a 0 result still leaves the control block initialised.
int OsBmcPreInit(_BMCCONTROL *bc, HEALTH_DATA *hd) {
    int r = 0;
    if (bc->BmcBaseAddr) {
        OsBmcCalcMemAddr(bc);
        OsBmcInitDxfrPointers(bc);
        OsBmcInitCRUStatusBits(hd);
        r = 1;
    }
    // A lock is taken only when it can also be released later, and an existing one is kept, so a
    // repeated call does not allocate a second.
    if (OSPtrs.AllocateLock && OSPtrs.FreeLock && !bc->pBmcThreadLock) bc->pBmcThreadLock = OSPtrs.AllocateLock();
    bc->ucGlobalKcsState = KCS_IDLE;
    bc->ucErrorRetries = 0;
    bc->bPollingRequest = 0;
    bc->bAbortPollingRequest = 0;
    return r;
}

// Returns 0 without touching the hardware while the registers are unmapped or the accessors unset,
// which is also the state OsBmcShutdown leaves behind.
int OsCheckBmcStatus(HEALTH_DATA *, _BMCCONTROL *bc) {
    if (!bc->pucBmcVirtMemAddr || !bc->BmcDxfrFunc.ReadB) return 0;
    return OsKcsErrorHandler(bc);
}

// Runs three independent exchanges. A failure in one is reported and turns the result to 0, but
// the later ones still run, so a 0 result can come with DevId or GetBmcGlobals freshly filled.
int OsBmcInit(HEALTH_DATA *hd) {
    _BMCCONTROL *bc = zorvasmxl_bmc(hd);
    int result = 1;
    {
        std::uint8_t id[sizeof(_GET_DEVICEID_RESPONSE)] = {};
        Exchange e(hd, 0x06, 0x01, nullptr, 0, id, sizeof id);
        if (e.good()) {
            // DevId is overwritten only after a good reply, so a failed query keeps the earlier
            // contents. DisableAsr likewise waits for proof that the controller answers.
            std::memcpy(&bc->DevId, id, sizeof id);
            zorvasmxl_op->DisableAsr(hd);
        } else {
            message("GetDeviceID failed: 0x%X\n", e.cc);
            result = 0;
        }
    }
    {
        const std::uint8_t enables = 0x01;
        Exchange e(hd, 0x06, 0x2E, &enables, 1, nullptr, 0);
        if (e.cc != 0) {
            message("SetBMCGlobals failed: 0x%X\n", e.cc);
            result = 0;
        }
    }
    {
        // Reads the enables back after setting them, so GetBmcGlobals holds what the controller
        // reports and not what was requested.
        std::uint8_t globals = 0;
        Exchange e(hd, 0x06, 0x2F, nullptr, 0, &globals, 1);
        if (e.cc == 0) {
            bc->GetBmcGlobals = globals;
        } else {
            message("GetBMCGlobals failed: 0x%X\n", e.cc);
            result = 0;
        }
    }
    return result;
}

void OsBmcDelete(_BMCCONTROL *, HEALTH_DATA *hd) { zorvasmxl_op->OsHlthDelete(hd); }

// The unmapping comes first because it needs the address and span that are cleared next. Pointers
// are nulled after release, so a second call neither unmaps nor frees again. With BmcBaseAddr at
// 0, OsBmcPreInit returns 0 until an address is set anew.
void OsBmcShutdown(_BMCCONTROL *bc, HEALTH_DATA *hd) {
    if (bc->pucBmcVirtMemAddr) OSPtrs.UnMap32BitPhysicalAddress(bc->pucBmcVirtMemAddr, bc->ulBmcMemSpan);
    bc->pucBmcVirtMemAddr = nullptr;
    bc->BmcDxfrFunc = BMC_DXFR_FUNC{};
    bc->ulBmcMemSpan = 0;
    bc->BmcBaseAddr = 0;
    if (bc->pBmcThreadLock && OSPtrs.FreeLock) OSPtrs.FreeLock(bc->pBmcThreadLock);
    bc->pBmcThreadLock = nullptr;
    zorvasmxl_op->OsCruRemove(hd);
}

// answer must have room for 14 bytes, the size offered to the exchange.
int OsBmcGetSdrRepositoryInfo(HEALTH_DATA *hd, std::uint8_t *answer) {
    Exchange e(hd, 0x0A, 0x20, nullptr, 0, answer, 14);
    if (e.good()) return 1;
    message("Get SDR Repository Info failed: 0x%X\n", e.cc);
    return 0;
}

int OsBmcGetSdr(HEALTH_DATA *hd, const std::uint8_t *req, std::uint16_t len, std::uint8_t *resp, std::uint16_t size,
                std::uint16_t *reply_len, std::uint8_t *ccode) {
    Exchange e(hd, 0x0A, 0x23, req, len, resp, size);
    // The reply count includes the three bytes that open a KCS response: network function, command
    // and completion code. A count of 8 gives 5 data bytes, and anything below 3 gives 0 instead
    // of wrapping. Length and code are stored on failure too, so the caller can see why a read was
    // refused.
    if (reply_len) *reply_len = e.reply >= 3 ? static_cast<std::uint16_t>(e.reply - 3) : 0;
    if (ccode) *ccode = e.cc;
    if (e.good()) return 1;
    message("Get SDR failed: 0x%X\n", e.cc);
    return 0;
}

// Sends a fixed 64 bytes, so record must point to at least that many readable bytes. A failed
// exchange is reported here, while a refusal by completion code just returns 0.
int OsBmcAddSdr(HEALTH_DATA *hd, const std::uint8_t *record, std::uint16_t *record_id) {
    std::uint8_t id[2] = {};
    Exchange e(hd, 0x0A, 0x24, record, 64, id, sizeof id);
    if (!e.ok) message("Add SDR failed: 0x%X\n", e.cc);
    if (!e.good()) return 0;
    // The record ID arrives low byte first: 0x34, 0x12 becomes 0x1234.
    if (record_id) *record_id = static_cast<std::uint16_t>(id[0] | id[1] << 8);
    return 1;
}

int OsBmcDeleteSdr(HEALTH_DATA *hd, std::uint16_t record_id, std::uint16_t *deleted) {
    // The reservation must be obtained first because its ID opens the request. Zero means none was
    // granted, and nothing is sent.
    const std::uint16_t res = zorvasmxl_op->GetSDRReservation(hd);
    if (!res) return 0;
    const std::uint8_t req[4] = {std::uint8_t(res), std::uint8_t(res >> 8), std::uint8_t(record_id),
                                 std::uint8_t(record_id >> 8)};
    std::uint8_t id[2] = {};
    Exchange e(hd, 0x0A, 0x26, req, sizeof req, id, sizeof id);
    if (!e.good()) return 0;
    if (deleted) *deleted = static_cast<std::uint16_t>(id[0] | id[1] << 8);
    return 1;
}

// Starts the erasure, then asks for its status up to four times with a delay before each query.
// Returns 1 once progress shows completion. A 0 after the last query means completion was not
// seen, not that the erasure stopped.
int OsBmcClearSdr(HEALTH_DATA *hd) {
    const std::uint16_t res = zorvasmxl_op->GetSDRReservation(hd);
    if (!res) return 0;
    std::uint8_t req[6] = {std::uint8_t(res), std::uint8_t(res >> 8), 'C', 'L', 'R', 0xAA};
    for (int query = 0; query < 5; ++query) {
        if (query) {
            OSPtrs.pMicroDelay(1000000);
            req[5] = 0;   // get erasure status
        }
        std::uint8_t progress = 0;
        Exchange e(hd, 0x0A, 0x27, req, sizeof req, &progress, 1);
        if (!e.ok) {
            message("SDR Clear failed: 0x%X\n", e.cc);
            return 0;
        }
        // A nonzero completion code ends the polling at once, since the reservation or request was
        // refused and repeating it unchanged would not help.
        if (e.cc != 0) return 0;
        if (progress & 0x07) return 1;
    }
    return 0;
}

// Polls in the same way as OsBmcClearSdr: the first request byte 1 starts the agent, later ones
// carry 0 to ask for status, and bit 0 of the answer marks completion. No reservation is involved.
int OsBmcRunInitializationAgent(HEALTH_DATA *hd) {
    std::uint8_t req = 1;
    for (int query = 0; query < 5; ++query) {
        if (query) {
            OSPtrs.pMicroDelay(1000000);
            req = 0;
        }
        std::uint8_t answer = 0;
        Exchange e(hd, 0x0A, 0x2C, &req, 1, &answer, 1);
        if (!e.ok) {
            message("Run Init Agent failed: 0x%X\n", e.cc);
            return 0;
        }
        if (e.cc != 0) return 0;
        if (answer & 1) return 1;
    }
    return 0;
}

// Network function 0x36 lies in the range IPMI leaves to the vendor, so the caller supplies and
// interprets the payload bytes.
int OsBmcSdrExt(HEALTH_DATA *hd, const std::uint8_t *req, std::uint16_t len, std::uint8_t *resp, std::uint16_t size) {
    Exchange e(hd, 0x36, 0x05, req, len, resp, size);
    if (e.good()) return 1;
    message("Get SDR Extension failed: 0x%X", e.cc);
    return 0;
}

int OsBmcLedControl(HEALTH_DATA *hd, const std::uint8_t *req, std::uint16_t len, std::uint8_t *resp,
                    std::uint16_t size) {
    Exchange e(hd, 0x36, 0x01, req, len, resp, size);
    if (e.good()) return 1;
    message("LED Control failed: 0x%X\n", e.cc);
    return 0;
}

// Failure is returned without a console message. reply_len, if given, is set either way and leaves
// out the three leading response bytes, as in OsBmcGetSdr.
int OsBmcMasterWriteReadI2C(HEALTH_DATA *hd, const std::uint8_t *req, std::uint16_t len, std::uint8_t *resp,
                            std::uint16_t size, std::uint16_t *reply_len) {
    Exchange e(hd, 0x06, 0x52, req, len, resp, size);
    if (reply_len) *reply_len = e.reply >= 3 ? static_cast<std::uint16_t>(e.reply - 3) : 0;
    return e.good() ? 1 : 0;
}

int OsBmcNMI(HEALTH_DATA *hd) {
    const std::uint8_t pulse = 0x04;
    Exchange e(hd, 0x00, 0x02, &pulse, 1, nullptr, 0);
    if (e.cc == 0) return 1;
    message("ChassisControl failed: 0x%X\n", e.cc);
    return 0;
}

// Serves log requests in register form: the function number selects the operation, and the outcome
// comes back as a status byte plus a flag that is 1 on any nonzero status. Function 0xE805, for
// example, yields status 0x89, flag 1 and return value 0.
int OsBmcAccessIMLLog(const CMN_REGISTERS *in, CMN_REGISTERS *out, HEALTH_DATA *hd, void *entry) {
    constexpr std::uint8_t kNoAnswer = 0x88, kNotServed = 0x89;
    const CMN_REGISTERS req = *in;   // the two blocks may be one
    *out = req;
    const std::uint16_t function = req.u1.w.x;
    const std::uint16_t match = req.u2.w.x;
    std::uint8_t status = kNoAnswer;
    int ok = 0;
    // Clearing the log (0xE803) needs no record, so it is the one served function that accepts a
    // null entry.
    const bool needs_record = function == 0xE800 || function == 0xE801 || function == 0xE802;
    if (needs_record && !entry) {
        // nothing to send or to fill: no exchange
    } else if (function == 0xE800) {
        std::uint8_t overwrite = 0;
        std::uint32_t number = 0;
        ok = zorvasmxl_op->OsLogIMLEvent(hd, match, entry, &status, &overwrite, &number);
        if (ok && status == 0) out->u4.l = number;
    } else if (function == 0xE801) {
        std::uint16_t length = 0;
        std::uint32_t number = 0;
        ok = zorvasmxl_op->OsGetNextIMLEvent(hd, match, req.u3.w.x, req.u4.l, entry, &status, &length, &number);
        if (ok && status == 0) {
            // Length and number are written only on success. After a failure these registers still
            // hold the request values copied in at the start.
            out->u3.l = length;
            out->u4.l = number;
        }
    } else if (function == 0xE802) {
        ok = zorvasmxl_op->OsModifyIMLEvent(hd, entry, &status);
    } else if (function == 0xE803) {
        ok = zorvasmxl_op->OsClearEntireIMLLog(hd, req.u2.b.l, &status);
    } else {
        status = kNotServed;
    }
    // a call that failed without a status of its own reads as no answer
    if (!ok && status == 0) status = kNoAnswer;
    out->u1.b.h = status;
    out->reflags = status ? 1 : 0;
    return status == 0;
}

}  // namespace zorvasmxl
