// The send layer of the answers: whole sends, formatted lines, status
// phrases and a request's header lists.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "webagent/app/extension.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"
#include "webagent/server/instance.h"
#include "webagent/server/response.h"

// Puts answer bytes on a request's socket and picks the minor version an answer carries.
// VnlKivoSendHttpString splits a format into pieces, and these, like the raw bytes of
// VnlKivoSendHttpBytes, go through VnlKivoSendHttp. That function either appends to the header
// block open on the calling thread or loops on the socket until all is out. The thread-local
// t_block heads a chain of nested blocks, so begin and end calls must pair up on one thread,
// innermost first. A failed send closes the socket.
static const char kFile[] = "response";

extern "C" {
uint32_t HttpMajorVersion = 1;
uint32_t HttpMinorVersion = 0;
const char HttpServerName[] = "VarnelHTTPServer";
uint32_t HttpServerMajorVersion = 2;
uint32_t HttpServerMinorVersion = 1;
}

namespace {

// Sends a piece of a line; false on any failure.
bool send_piece(int *socket, const char *text, std::size_t length) {
    // An empty piece succeeds, since VnlKivoSendHttp returns 0 with 0 bytes sent; a format may
    // thus start with a conversion.
    uint32_t sent = 0;
    return VnlKivoSendHttp(socket, text, uint32_t(length), &sent) == 0 && sent == length;
}

// Text before a decimal must be shorter than this. At most 483 characters plus the 11 of
// "-2147483648" and the terminator make 495, which fits the 500-byte line buffer.
constexpr std::size_t kDecimalPiece = 484;

}  // namespace

namespace {
// The header block being collected on this thread.
thread_local KivoHeaderBlock *t_block = nullptr;
}

// The block is linked, not copied, so it must stay alive and in place until KivoEndHeaderBlock.
void KivoBeginHeaderBlock(KivoHeaderBlock *block, int *socket) {
    block->Socket = socket;
    block->Bytes.clear();
    block->Outer = t_block;
    t_block = block;
}

int KivoEndHeaderBlock(KivoHeaderBlock *block) {
    // Unlinked before the send; otherwise VnlKivoSendHttp would append the bytes to this same
    // block again. With an outer block on the same socket they move into that one.
    t_block = block->Outer;
    uint32_t sent = 0;
    return VnlKivoSendHttp(block->Socket, block->Bytes.data(), uint32_t(block->Bytes.size()), &sent);
}

int VnlKivoSendHttp(int *socket, const void *data, uint32_t length, uint32_t *sent) {
    static const char fn[] = "VnlKivoSendHttp";
    if (sent) *sent = 0;
    int s = socket ? *socket : -1;
    // The match is on the address of the socket variable, not its number, so a caller holding a
    // copy of the number bypasses the block.
    if (t_block && t_block->Socket == socket && s != -1 && data) {
        KivoHeaderBlock *block = t_block;
        block->Bytes.append(static_cast<const char *>(data), length);
        if (sent) *sent = length;
        // With 16000 bytes held, 500 more make 16500 and the block goes out now. `sent` already
        // reports the 500 as taken, so a failed flush shows in the return value alone.
        if (block->Bytes.size() < kHeaderBlockFlush) return 0;
        // A long answer goes out as it comes (through any outer block, so
        // that nothing passes what it holds).
        t_block = block->Outer;
        uint32_t n = 0;
        int error = VnlKivoSendHttp(socket, block->Bytes.data(), uint32_t(block->Bytes.size()), &n);
        t_block = block;
        block->Bytes.clear();
        return error;
    }
    if (DebugCategory(KIVO_DEBUG_HTTP) && DebugCategory(KIVO_DEBUG_SOCKET) && data) {
        char title[40];
        std::snprintf(title, sizeof title, "%s[%d]", fn, s);
        DebugHexDump(title, data, int(length));
    }
    // Tested before the socket, so sending nothing succeeds even on a closed one.
    if (length == 0) return 0;
    if (s == -1) return 1;
    if (!data) return EINVAL;
    // A client that never reads holds a request (and any section it has)
    // for at most 30 s: a timed-out send fails and closes. A socket with a
    // time-out of its own keeps it.
    struct timeval limit = {0, 0};
    socklen_t size = sizeof limit;
    // Both fields 0 means that no time-out is set on the socket.
    if (getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, &size) == 0 && limit.tv_sec == 0 && limit.tv_usec == 0) {
        limit.tv_sec = 30;
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // A send cut short goes on with the rest until all is sent or it fails.
    uint32_t done = 0;
    int error = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which by default ends the process.
        int n = OSSend(s, static_cast<const char *>(data) + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += uint32_t(n);
            if (done < length && DebugCategory(KIVO_DEBUG_HTTP)) DebugOutput("%s[%d]: sent %d of %d\n", fn, s, int(done), int(length));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        error = OSGetLastSocketError(fn);
        // A send that stopped without an error number must still not return 0, which callers read
        // as complete.
        if (error == 0) error = EPIPE;
        DebugOutput("%s[%d]: error %08X, %d not sent, closing\n", fn, s, unsigned(error), int(length - done));
        // The scheduler and the shutdown also take sockets out of requests; closing just what was
        // taken keeps a number from being closed twice.
        int closing = VnlKivoTakeSocket(socket);
        if (closing != -1) OSCloseSocket(closing);
        break;
    }
    if (sent) *sent = done;
    return error;
}

int VnlKivoSendHttpBytes(int *socket, const void *data, uint32_t length, uint32_t *sent) {
    // Read before the send, because a failure there empties *socket and the trace would lose the
    // number.
    int s = socket ? *socket : -1;
    uint32_t count = 0;
    int error = VnlKivoSendHttp(socket, data, length, &count);
    if (DebugCategory(KIVO_DEBUG_HTTP) && DebugCategory(KIVO_DEBUG_HTTPSUMMARY))
        DebugOutput("VnlKivoSendHttpBytes[%d]: %d bytes sent\n", s, int(count));
    if (sent) *sent = count;
    return error;
}

int VnlKivoSendHttpString(int *socket, const char *format, ...) {
    static const char fn[] = "VnlKivoSendHttpString";
    int s = socket ? *socket : -1;
    if (!format) {
        if (DebugCategory(KIVO_DEBUG_HTTP)) DebugOutput("%s[%d]: no format\n", fn, s);
        return 0;
    }
    // The whole format is checked before anything is sent.
    for (const char *p = format; *p; ++p) {
        // Anything else after a percent sign, "%%" included, makes the call return 0 with nothing
        // sent.
        if (*p != '%') continue;
        if (p[1] == 's' || p[1] == 'd') {
            ++p;
        } else if (p[1] == '3' && p[2] == 'd') {
            p += 2;
        } else {
            DebugOutput(p[1] ? "%s[%d]: FormatString had non-supported characters in it\n"
                             : "%s[%d]: Unsupported Format String\n",
                        fn, s);
            return 0;
        }
    }
    va_list arguments;
    va_start(arguments, format);
    const char *piece = format;
    bool ok = true;
    for (const char *p = format; ok && *p; ++p) {
        if (*p != '%') continue;
        std::string before(piece, std::size_t(p - piece));
        if (p[1] == 's') {
            const char *text = va_arg(arguments, const char *);
            // A null string argument fails the line, though pieces before it may already be out.
            ok = text && send_piece(socket, before.data(), before.size()) && send_piece(socket, text, std::strlen(text));
            p += 1;
        } else {
            bool wide = p[1] == '3';
            int value = va_arg(arguments, int);
            if (before.size() >= kDecimalPiece) {
                DebugOutput("%s[%d]: Format String and decimal too big\n", fn, s);
                ok = false;
                break;
            }
            char line[kDecimalPiece + 16];
            // "%3d" pads to at least three places: 7 becomes "  7", while 1234 stays whole.
            int n = std::snprintf(line, sizeof line, wide ? "%s%3d" : "%s%d", before.c_str(), value);
            ok = send_piece(socket, line, std::size_t(n));
            p += wide ? 2 : 1;
        }
        piece = p + 1;
    }
    va_end(arguments);
    if (!ok) return 0;
    std::string rest = std::string(piece) + "\r\n";
    return send_piece(socket, rest.data(), rest.size()) ? 1 : 0;
}

uint32_t VnlKivoAnswerMinorVersion(const HTTPRequestPacket *request) {
    const KIVOIsapiReference *ext = request->Extension;
    // A 1.1 request without such an extension is answered with HttpMinorVersion, which starts as
    // 0.
    if (ext && (ext->Flags & (0x20 | 0x40))) return request->HttpMinor;
    return HttpMinorVersion;
}

