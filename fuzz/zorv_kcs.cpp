// The controller's side of zorvasmxl's KCS transfer engine: the status and
// data-out registers read back input bytes while requests go through the
// layer's one call, an interrupt (one step of the state machine) per wait,
// in interrupt or polling mode, the abort sequence included.
// Input: a mode byte (bit 0 polling), then per request its network
// function, command, request length and answer size, then the register
// bytes; once the input runs out the registers read 0 (idle, nothing to read).
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "mpdriver/zorvasmxl/zorvasmxl.h"

using namespace zorvasmxl;

namespace {

const uint8_t *g_at = nullptr, *g_end = nullptr;
uint8_t g_window[16];
_BMCCONTROL *g_bc = nullptr;

uint8_t next_byte() { return g_at < g_end ? *g_at++ : 0; }
uint8_t read_b(const volatile void *) { return next_byte(); }
void write_b(volatile void *, uint8_t) {}

// One interrupt per step until the transfer completes; a bounded number of
// steps stands for the wait's time-out.
int wait_event(HEALTH_DATA *, uint8_t) {
    for (int step = 0; step < 2000; ++step) {
        if (g_bc->bComplete) return 1;
        if (g_bc->ucGlobalKcsState == KCS_IN_RESET) return 0;
        OsKcsStateMachine(g_bc);
    }
    return g_bc->bComplete ? 1 : 0;
}

void clear_event(HEALTH_DATA *, uint8_t) {}
int bmc_reset(HEALTH_DATA *) { return 1; }
std::uint32_t no_delay(std::uint32_t) { return 0; }
void out_err(std::uint32_t, const char *, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1 || size > FUZZ_MAX_LEN) return 0;
    OSPtrs.WaitOnBmcEvent = wait_event;
    OSPtrs.ClearEvent = clear_event;
    OSPtrs.HandleBmcReset = bmc_reset;
    OSPtrs.pMicroDelay = no_delay;
    OSPtrs.OutErr = out_err;
    g_at = data + 1;
    g_end = data + size;
    auto hd = std::make_unique<HEALTH_DATA>();
    std::memset(hd.get(), 0, sizeof(HEALTH_DATA));
    _BMCCONTROL *bc = g_bc = zorvasmxl_bmc(hd.get());
    bc->BmcInterfaceType = 1;
    bc->bPollingMode = data[0] & 1;
    bc->ucGlobalKcsState = KCS_IDLE;
    bc->pucBmcVirtMemAddr = g_window;
    bc->BmcControlPorts.pucKCSDataInPort = bc->BmcControlPorts.pucKCSDataOutPort = g_window;
    bc->BmcControlPorts.pucKCSCommandPort = bc->BmcControlPorts.pucKCSStatusPort = g_window + 1;
    bc->BmcDxfrFunc.ReadB = read_b;
    bc->BmcDxfrFunc.WriteB = write_b;
    for (int n = 0; n < 4 && g_end - g_at >= 4; ++n) {
        uint8_t request[KCS_BUFFER] = {}, answer[KCS_BUFFER] = {};
        _KCS_REQPKT pkt{};
        uint16_t reply = 0;
        uint8_t cc = 0;
        pkt.ucNetFn = uint8_t(next_byte() & 0x3F);
        pkt.ucCommand = next_byte();
        pkt.usReqDataLen = next_byte();
        for (uint16_t i = 0; i < pkt.usReqDataLen; ++i) request[i] = uint8_t(i);
        pkt.pucReqData = request;
        pkt.usRespDataLen = uint16_t(next_byte() * 2);
        uint16_t size_given = pkt.usRespDataLen;
        pkt.pucRespData = answer;
        pkt.pusReplyLen = &reply;
        pkt.pucCCode = &cc;
        // An answer taken never counts more than the caller's buffer (a refused
        // one reports the bytes the controller sent, and copies none).
        if (OsKCSExecuteCommand(hd.get(), &pkt) && pkt.usRespDataLen > size_given) __builtin_trap();
        if (bc->ucGlobalKcsState == KCS_IN_RESET) bc->ucGlobalKcsState = KCS_IDLE;
    }
    return 0;
}
