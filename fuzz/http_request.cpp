// HTTP requests into the web agent library: the bytes a client sends on a
// connection (then it stops sending), through the request parser the
// request thread calls, with the working set of the request tests.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "extension_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "webagent/server/http_parse.h"
#include "webagent/server/pool_string.h"
#include "webagent/server/working_set.h"

using namespace kivo_test;

namespace {

struct RequestSet : RegistryWorkingSet {
    RequestSet() { VnlKivoCopyString(&ws->DefaultLanguage, "ENG", &ws->PoolRoot, &ws->PoolGroup, "fuzz", __LINE__); }
};

void drain(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    auto set = std::make_unique<RequestSet>();
    SocketRequest r(set->ws);
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = send(r.peer(), data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        off += (std::size_t)n;
    }
    shutdown(r.peer(), SHUT_WR);
    char *buffer = r.packet.ReceiveBuffer;
    uint32_t bsize = r.packet.ReceiveBufferSize, received = r.packet.BytesReceived, consumed = r.packet.BytesConsumed;
    VnlKivoParseHttp(&r.packet, &buffer, &bsize, &received, &consumed);
    if (r.packet.BodyFileName && r.packet.BodyFileName[0]) {
        if (r.packet.BodyFileDescriptor > 0) close(r.packet.BodyFileDescriptor);
        r.packet.BodyFileDescriptor = -1;
        unlink(r.packet.BodyFileName);
    }
    KivoEndRequest(&r.packet);
    drain(r.peer());
    return 0;
}
