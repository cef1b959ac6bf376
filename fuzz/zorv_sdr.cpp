// The management controller's answers to zorvasmxl's health library: the SDR
// repository's records (parsed into the feature lists), the OEM extensions,
// the load notice, then a few polls of the sensors read back, and the reset.
// Every exchange goes through the KCS layer's one call, wrapped here to
// answer from the input (the transfer engine itself is not run): each answer is a head byte (0xFF: the exchange
// failed; else the completion code), a length and that many data bytes.
// When the input runs out every exchange fails.
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "fuzz/fuzz_support.h"
#include "mpdriver/zorvasmxl/zorvasmxl.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"

using namespace zorvasmxl;

namespace {

const uint8_t *g_at = nullptr, *g_end = nullptr;

int answer(_KCS_REQPKT *pkt) {
    if (g_end - g_at < 2) return 0;
    uint8_t head = *g_at++;
    std::size_t length = *g_at++;
    if (length > std::size_t(g_end - g_at)) length = std::size_t(g_end - g_at);
    const uint8_t *bytes = g_at;
    g_at += length;
    if (head == 0xFF) {
        if (pkt->pucCCode) *pkt->pucCCode = 0xC3;
        return 0;
    }
    if (pkt->pucCCode) *pkt->pucCCode = head;
    if (pkt->pusReplyLen) *pkt->pusReplyLen = uint16_t(length + 3);
    std::size_t n = length;
    if (!pkt->pucRespData) n = 0;
    if (n > pkt->usRespDataLen) n = pkt->usRespDataLen;
    if (n) std::memcpy(pkt->pucRespData, bytes, n);
    pkt->usRespDataLen = uint16_t(n);
    return 1;
}

void out_err(std::uint32_t, const char *, ...) {}
void *lib_malloc(std::uint32_t len) { return ::operator new(len, std::nothrow); }
void lib_free(void *block, std::uint32_t) { ::operator delete(block); }
int no_cru(CMN_REGISTERS *) { return 0; }
void no_notify(int) {}

}  // namespace

extern "C" int __wrap__ZN9zorvasmxl19OsKCSExecuteCommandEPNS_11HEALTH_DATAEPNS_11_KCS_REQPKTE(HEALTH_DATA *,
                                                                                           _KCS_REQPKT *pkt) {
    return pkt ? answer(pkt) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    // The module's table without ASR in the health bring-up.
    static const ZORVASMXL_OPERATIONS ops = [] {
        ZORVASMXL_OPERATIONS t = zorvasmxl_operations;
        t.OsInitAsr = [](HEALTH_DATA *) { return 0; };
        return t;
    }();
    zorvasmxl_use_operations(&ops);
    OSPtrs.OsKcsExecCmd = [](HEALTH_DATA *, void *request, void *) {
        return request ? answer(static_cast<_KCS_REQPKT *>(request)) : 0;
    };
    OSPtrs.OutErr = out_err;
    OSPtrs.malloc = lib_malloc;
    OSPtrs.free = lib_free;
    OSPtrs.CRURequest = no_cru;
    OSPtrs.AsyncNotify = no_notify;
    OSPtrs.OsReplaceSDR = nullptr;
    g_at = data;
    g_end = data + size;
    auto hd = std::make_unique<HEALTH_DATA>();
    std::memset(hd.get(), 0, sizeof(HEALTH_DATA));
    zorvasmxl_bmc(hd.get())->BmcInterfaceType = 1;
    if (OsHlthInit(hd.get()))
        for (int i = 0; i < 3; ++i) OsHlthfncPollFtrs(hd.get());
    OsHlthReset(hd.get());
    return 0;
}
