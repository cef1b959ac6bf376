// Request reception. Until the HTTP parser is written, one line of the
// request is read and nothing is processed.
#include <cstring>

#include "webagent/server/os.h"
#include "webagent/server/pool.h"
#include "webagent/server/working_set.h"

// Receives the start of a request into a buffer that the caller keeps between calls, stopping at
// the first chunk with a line feed, a full buffer, or a closed or failing socket.
static const char kFile[] = "http";

namespace {
constexpr uint32_t kReceiveSize = 1024;
}

KivoRequestParser VnlKivoRequestParser = VnlKivoParseHttp;

int VnlKivoParseHttp(HTTPRequestPacket *request, char **buffer, uint32_t *size, uint32_t *received,
                     uint32_t *consumed) {
    KIVOWorkingSet *ws = request->WorkingSet;
    if (!*buffer) {
        uint32_t group = request->PoolGroup;
        *buffer = static_cast<char *>(VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, kReceiveSize, kFile, __LINE__));
        *size = kReceiveSize;
    }
    // One byte stays reserved for the terminator, so 1024 bytes hold at most 1023 received ones.
    while (*received + 1 < *size) {
        // Read anew in each round, so a socket set to -1 in the meantime ends the loop.
        int s = request->Socket;
        if (s == -1) break;
        int n = OSReceive(s, *buffer + *received, *size - 1 - *received, 0);
        if (n <= 0) break;
        *received += uint32_t(n);
        (*buffer)[*received] = '\0';
        if (std::memchr(*buffer + *received - n, '\n', std::size_t(n))) break;
    }
    *consumed = *received;
    return 0;
}
