// The port tests of an instance: a trial bind and a trial connect.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"

namespace {

// Finds out whether a TCP port is taken by trying it: VnlKivoIsPortBound binds a throwaway socket
// to it, and AreWeListening connects to it. Both take their address from the startup block when
// its override flag is set, and fall back to any address for the bind and loopback for the
// connect. Each probe opens its own socket and closes it again, so no state is kept between calls.
bool override_address(const KIVOWorkingSet *ws) {
    return ws && ws->StartupBlock && (ws->StartupBlock->StartupFlags & KIVO_STARTUP_OVERRIDE);
}

}  // namespace

in_addr_t VnlKivoBindAddress(const KIVOWorkingSet *ws) {
    return override_address(ws) ? OSGetLocalNodeIpAddress(ws->StartupBlock->AddressOverride) : htonl(INADDR_ANY);
}

// Returns the result of OSBind as it came: 0 means the bind worked and the port is free, anything
// else that it failed. A socket that could not be made also gives 0.
int VnlKivoIsPortBound(unsigned int port, KIVOWorkingSet *ws) {
    static const char fn[] = "VnlKivoIsPortBound";
    int s = OSSocket(AF_INET, SOCK_STREAM, 0);
    if (s == -1) return 0;
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = VnlKivoBindAddress(ws);
    address.sin_port = htons(uint16_t(port));
    int result = OSBind(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    if (DebugCategory(KIVO_DEBUG_PORT))
        DebugOutput("%s[%d]: %s\n", fn, s, result == 0 ? "free" : "in use");
    OSCloseSocket(s);
    return result;
}

// Returns 1 when something seems to hold the port. Without a working set and startup block it
// answers 0 and opens no socket.
int AreWeListening(unsigned int port, KIVOWorkingSet *ws) {
    static const char fn[] = "AreWeListening";
    if (!ws || !ws->StartupBlock) return 0;
    int s = OSSocket(AF_INET, SOCK_STREAM, 0);
    if (s == -1) return 0;
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr =
        override_address(ws) ? OSGetLocalNodeIpAddress(ws->StartupBlock->AddressOverride) : htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    int result = 0;
    bool trace = DebugCategory(KIVO_DEBUG_PORT) != 0;
    if (OSConnect(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
        if (trace) DebugOutput("%s[%d]: connected 127.0.0.1:%u %s", fn, s, port, VnlKivoLocalTimeStamp());
        result = 1;
    } else {
        // Taken before any other call, since the trace calls may overwrite errno.
        int error = errno;
        // A timeout or a port-in-use error counts as listening too; a refused connection falls
        // through to 0.
        if (OSSocketTimedOut(error) || OSSocketPortInUse(error)) {
            if (trace) DebugOutput("%s[%d]: error %d 127.0.0.1:%u %s", fn, s, error, port, VnlKivoLocalTimeStamp());
            result = 1;
        } else if (trace) {
            DebugOutput("%s[%d]: error %d\n", fn, s, error);
        }
    }
    OSCloseSocket(s);
    return result;
}
