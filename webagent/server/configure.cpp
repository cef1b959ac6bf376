// The configuration pass of an instance: option defaults, the configuration
// file (the instance's extension file id and recorded port), the probe for
// a running twin and the listening port. The INI files, the access-control
// file, the extension reload and the discovery threads join the pass with
// their own code.
#include "webagent/app/configuration.h"
#include "webagent/server/debug.h"
#include "webagent/server/os.h"
#include "webagent/server/working_set.h"

static const char kFile[] = "server";

namespace {

int connect_kept(KIVOWorkingSet *ws) {
    OSCriticalSection(2, kFile, __LINE__);
    if (ws->Port != 0) ws->Port |= KIVO_PORT_KEEP;
    OSEndCriticalSection(2, kFile, __LINE__);
    return ConnectPort(ws);
}

}  // namespace

void VnlKivoConfigureHTTPServer(KIVOWorkingSet *ws, uint32_t mode, int *result) {
    static const char fn[] = "VnlKivoConfigureHTTPServer";
    int r = result ? *result : 0;
    OSCriticalSection(5, kFile, __LINE__);
    bool trace = DebugCategory(KIVO_DEBUG_PORT | KIVO_DEBUG_STARTUP) != 0;
    if (r == 0 && !(mode & 0x4)) {
        SetOptionDefaults(ws);
        OSCriticalSection(2, kFile, __LINE__);
        VnlKivoReadConfiguration(ws);
        VnlKivoTakeConfiguration(ws, 0);
        VnlKivoWriteConfiguration(ws);
        OSEndCriticalSection(2, kFile, __LINE__);
        if (mode & 0x1) {
            r = VnlKivoCheckActive(ws, ws->Port & 0xFFFF, ws->StartupBlock->KIVOName);
            if (r == 0 && ws->Port != ws->WBEMPort && VnlKivoIsPortBound(ws->WBEMPort, ws) == 0) {
                OSCriticalSection(2, kFile, __LINE__);
                ws->Port = 0;
                OSEndCriticalSection(2, kFile, __LINE__);
                if (trace) DebugOutput("ConfigureHTTPServer:Port=0;start from scratch\n");
            }
        }
        if (r == 0 && (mode & 0x2)) r = connect_kept(ws);
        if (r == 0 && ws->Port == 0 && trace) DebugOutput("%s[%dw]: port not defined\n", fn, ws->ListenSocket);
    } else if (r == 0) {
        r = connect_kept(ws);
    }
    if (r == 0) {
        OSCriticalSection(2, kFile, __LINE__);
        if ((ws->Flags & KIVO_FLAG_RECONFIGURING) && !(ws->Flags & KIVO_FLAG_RECONNECT_ONLY))
            ws->ProxyRegistered = 0;
        ws->Flags &= ~(KIVO_FLAG_RECONFIGURING | KIVO_FLAG_RECONNECT_ONLY);
        OSEndCriticalSection(2, kFile, __LINE__);
        if (trace) DebugOutput("%s[%d]: done %s\n", fn, ws->ListenSocket, ws->StartupBlock->KIVOName);
    }
    if (result) *result = r;
    OSEndCriticalSection(5, kFile, __LINE__);
}
