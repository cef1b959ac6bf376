// The client's reading side: status line, response headers, the body into
// the transaction's cache file, the transaction queue and the copy of an
// answer's name-space headers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vnl/kivo_isapi.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/server/client.h"
#include "webagent/server/cookie.h"
#include "webagent/server/instance.h"

// Reads one HTTP answer from the packet's socket and reports its stages to the progress callback.
// VnlKivoParseHttpClient drives it: lines are cut from the receive buffer and parsed up to the
// blank line, and the body bytes that came along stay pending. CacheHttpClientContent writes those
// to a new cache file first, then receives the rest and closes the socket. Transactions with an
// identifier and status 200 join the working set's ClientQueue, guarded by critical section 2,
// until KIVOClientDeleteCallback removes them. Apart from that path, an answer's name-space
// headers can be copied into another request's answer.
static const char kFile[] = "client_response";

namespace {

// Both the size of CacheBuffer and the upper bound of one receive or write, so a piece fits the
// buffer.
constexpr uint32_t kPiece = 4096;

bool on(uint32_t bit) { return DebugCategory(bit) != 0; }

// The state is stored before the call so that the callback can read it from the packet. Without a
// callback the result is 1, which means go on; where the caller tests it, 0 stops the work.
int progress(HTTPClientPacket *c, uint32_t state) {
    c->State = state;
    return c->Progress ? c->Progress(c) : 1;
}

// The -1 mark makes a repeated close harmless: after a failed receive the body reader comes here a
// second time, when the descriptor number may already belong to something else.
void close_socket(HTTPClientPacket *c) {
    if (c->Socket == -1) return;
    OSCloseSocket(c->Socket);
    c->Socket = -1;
}

// Receives into the receive buffer after what is pending; >0 bytes, 0 closed, <0 failed.
int receive_more(HTTPClientPacket *c) {
    if (c->Socket == -1) return -1;
    // The unread tail moves to the front to regain the room of lines already taken. Source and
    // target can overlap, hence memmove.
    if (c->Pending != c->ReceiveBuffer && c->PendingLength)
        std::memmove(c->ReceiveBuffer, c->Pending, c->PendingLength);
    c->Pending = c->ReceiveBuffer;
    // One byte of the buffer stays unused, so at most ReceiveSize - 1 bytes are pending. No room
    // left means a full buffer without a line feed, which counts as a failure.
    uint32_t room = c->ReceiveSize - 1 - c->PendingLength;
    if (room == 0) return -1;
    for (;;) {
        int n = OSReceive(c->Socket, c->ReceiveBuffer + c->PendingLength, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) c->PendingLength += uint32_t(n);
        return n;
    }
}

// The next line of the answer (carriage return and line feed cut), or
// false when the peer closed, the receive failed or the line passed the bound.
bool next_line(HTTPClientPacket *c, std::string &line) {
    // With "A: 1\r\nB" pending (7 bytes), the line feed is at index 5: the line becomes "A: 1",
    // Pending moves 6 bytes on and 1 byte, "B", remains. Bytes behind the blank line stay pending
    // in the same way and become the start of the body.
    for (;;) {
        if (c->PendingLength) {
            void *lf = std::memchr(c->Pending, '\n', c->PendingLength);
            if (lf) {
                uint32_t n = uint32_t(static_cast<char *>(lf) - c->Pending);
                line.assign(c->Pending, n);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                c->Pending += n + 1;
                c->PendingLength -= n + 1;
                return true;
            }
        }
        if (receive_more(c) <= 0) return false;
    }
}

void fail_receive(HTTPClientPacket *c) {
    // The error is fetched first because closing the socket could replace it.
    c->CacheError = uint32_t(OSGetLastSocketError("recv"));
    close_socket(c);
    progress(c, KIVO_CLIENT_RECEIVE_FAILED);
}

}  // namespace

void ParseHttpStatus(char *line, uint32_t length, HTTPClientPacket *client) {
    if (!line || !length) return;
    if (on(KIVO_DEBUG_HTTP)) DebugOutput("ParseHttpStatus[%d]: '%s'\n", client->Socket, line);
    uint32_t group = client->PoolGroup;
    client->StatusLine = VnlKivoDuplicateString(line, &client->WorkingSet->PoolRoot, &group, kFile, __LINE__);
    // A first line that does not start with "HTTP" keeps 500. "HTTP/1.0 404 Not Found" gives 404,
    // as the number ends at the next blank, and "HTTP/1.0" without a blank gives 0.
    client->Status = 500;
    if (strnicmp(line, "HTTP", 4) == 0) {
        const char *blank = std::strchr(line, ' ');
        client->Status = blank ? uint32_t(std::strtoul(blank + 1, nullptr, 10)) : 0;
    }
    progress(client, KIVO_CLIENT_STATUS);
}

void ParseHttpResponseHeader(char *line, uint32_t length, HTTPClientPacket *client) {
    if (!line || !length) return;
    if (on(KIVO_DEBUG_HTTP)) DebugOutput("ParseHttpResponseHeader[%d]: '%s'\n", client->Socket, line);
    uint32_t root = client->WorkingSet->PoolRoot, group = client->PoolGroup;
    client->HeaderLine = VnlKivoDuplicateString(line, &client->WorkingSet->PoolRoot, &group, kFile, __LINE__);
    // ResponseHeaders sits at offset 94 of the packed packet, not on a 4-byte boundary, so a local
    // pointer is passed by address and the table's head stored back afterwards.
    HTTPHeaderSymbols *table = client->ResponseHeaders;
    AddRawSymbol(&root, &group, &table, nullptr, line, nullptr, 0);
    client->ResponseHeaders = table;
    struct Keyword {
        const char *Text;
        int Kind;
    };
    // Matched without regard to case, and a line matches at most one entry. When Content-length or
    // Location is repeated, the last one counts.
    static const Keyword keywords[] = {{"Content-length:", 1}, {"Set-Cookie:", 2}, {"Location:", 3}};
    for (const Keyword &k : keywords) {
        std::size_t n = std::strlen(k.Text);
        // A keyword with nothing behind its colon is passed over, so a bare "Content-length:" does
        // not set KIVO_CLIENT_HAS_LENGTH.
        if (strnicmp(line, k.Text, n) != 0 || length <= n) continue;
        const char *rest = line + n;
        if (k.Kind == 1) {
            client->ContentLength = uint32_t(std::strtoul(rest, nullptr, 10));
            // The flag separates a stated length of 0, which ends the body at once, from no
            // length, where the body runs until the peer closes.
            client->Flags |= KIVO_CLIENT_HAS_LENGTH;
        } else if (k.Kind == 3) {
            client->Location = VnlKivoDuplicateString(VnlKivoSkipWhiteSpace(rest), &client->WorkingSet->PoolRoot,
                                                      &group, kFile, __LINE__);
        }
        if (k.Kind == 2) VnlKivoClientManageCookie(client, rest);
        break;
    }
    progress(client, KIVO_CLIENT_HEADER);
}

// Returns 0 when the body was read to its end and the callback agreed, otherwise 1. CacheFile
// holds the descriptor while open and a negative mark otherwise: -2 before the open, -1 after a
// failed open, -3 once closed.
int CacheHttpClientContent(HTTPClientPacket *client) {
    if (!client->ReceiveBuffer) return 1;
    client->CacheFile = -2;
    int result = 1;
    const bool has_length = (client->Flags & KIVO_CLIENT_HAS_LENGTH) != 0;
    bool opened = false;
    if (!progress(client, KIVO_CLIENT_CACHE_OPENING)) goto done;
    // Without a name, or after an earlier error, the body stays unread and the socket is closed.
    if (!client->CacheName || !*client->CacheName || client->CacheError) goto done;
    // Other servers' answers: private to the instance, never an existing file.
    client->CacheFile = open(client->CacheName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (client->CacheFile < 0) {
        // errno is saved before the callback runs, since calls made there could change it. A name
        // that already exists ends up here because of O_EXCL.
        client->CacheError = uint32_t(errno);
        client->CacheFile = -1;
        progress(client, KIVO_CLIENT_CACHE_FAILED);
        goto done;
    }
    opened = true;
    if (!progress(client, KIVO_CLIENT_CACHE_OPEN)) goto close_file;
    {
        uint32_t group = client->PoolGroup;
        client->CacheBuffer = static_cast<char *>(
            VnlKivoCallocMemory(&client->WorkingSet->PoolRoot, &group, 1, kPiece, kFile, __LINE__));
        if (!client->CacheBuffer) {
            client->CacheError = 12;
            progress(client, KIVO_CLIENT_WRITE_FAILED);
            goto close_file;
        }
        client->CacheBufferSize = kPiece;
    }
    // What came with the headers.
    while (client->PendingLength) {
        uint32_t n = client->PendingLength < kPiece ? client->PendingLength : kPiece;
        // Bytes beyond the content length are not cached. With a length of 10 and 14 bytes
        // pending, the first round writes 10; in the second n becomes 0 and the loop ends with 4
        // bytes left over.
        if (has_length && client->CachedLength + n > client->ContentLength)
            n = client->ContentLength - client->CachedLength;
        if (n == 0) break;
        std::memcpy(client->CacheBuffer, client->Pending, n);
        client->Pending += n;
        client->PendingLength -= n;
        client->ChunkLength = n;
        if (write(client->CacheFile, client->CacheBuffer, n) != ssize_t(n)) {
            client->CacheError = uint32_t(errno);
            progress(client, KIVO_CLIENT_WRITE_FAILED);
            goto close_file;
        }
        // Counted after the full write, so the callback sees a CachedLength that matches the file.
        client->CachedLength += n;
        if (!progress(client, KIVO_CLIENT_BODY)) goto close_file;
    }
    // The rest, until the content length or, without one, the close.
    for (;;) {
        // Tested before the receive: when the whole body came with the headers, another receive
        // would wait for bytes the peer does not owe.
        if (has_length && client->CachedLength >= client->ContentLength) break;
        if (!progress(client, KIVO_CLIENT_BODY)) goto close_file;
        uint32_t want = kPiece;
        // Asks for no more than is still due: with a length of 5000 and 4096 cached, 904 bytes.
        if (has_length && client->ContentLength - client->CachedLength < want)
            want = client->ContentLength - client->CachedLength;
        int n = -1;
        for (;;) {
            n = client->Socket == -1 ? -1 : OSReceive(client->Socket, client->CacheBuffer, want, 0);
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (n <= 0) {
            // A close by the peer is the normal end only when no length was given. If 300 of 512
            // bytes have come, the same close is a failed receive.
            if (n == 0 && !has_length) break;
            fail_receive(client);
            goto close_file;
        }
        if (on(KIVO_DEBUG_HTTP)) {
            char title[48];
            std::snprintf(title, sizeof title, "CacheHttpClientContent[%d]", client->Socket);
            DebugHexDump(title, client->CacheBuffer, n);
        }
        client->ChunkLength = uint32_t(n);
        if (write(client->CacheFile, client->CacheBuffer, std::size_t(n)) != n) {
            client->CacheError = uint32_t(errno);
            progress(client, KIVO_CLIENT_WRITE_FAILED);
            goto close_file;
        }
        client->CachedLength += uint32_t(n);
    }
    result = 0;
close_file:
    if (opened) {
        // Closed before BODY_DONE is reported, so the callback can open the file by name. That
        // report also comes after a failed or stopped body, and a 0 from the callback turns a
        // complete body into result 1.
        close(client->CacheFile);
        client->CacheFile = -3;
        if (!progress(client, KIVO_CLIENT_BODY_DONE)) result = 1;
    }
done:
    // HTTP/1.0: one request per connection.
    close_socket(client);
    return result;
}

void VnlKivoParseHttpClient(HTTPClientPacket *client) {
    if (!client) return;
    KIVOWorkingSet *ws = client->WorkingSet;
    if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY))
        DebugOutput("VnlKivoParseHttpClient[%d]: begin %s", client->Socket, VnlKivoLocalTimeStamp());
    uint32_t group = client->PoolGroup;
    // A buffer the packet already has is used again, together with what is pending in it.
    if (!client->ReceiveBuffer) {
        client->ReceiveBuffer = static_cast<char *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &group, 1, KIVO_LINE_LIMIT + 1, kFile, __LINE__));
        client->ReceiveSize = client->ReceiveBuffer ? KIVO_LINE_LIMIT + 1 : 0;
        client->Pending = client->ReceiveBuffer;
        client->PendingLength = 0;
    }
    bool ended = false;
    if (client->ReceiveBuffer) {
        bool status = false;
        uint32_t block = 0;
        std::string line;
        while (client->Socket != -1) {
            // Each line counts its length plus 2 for the line end, so a stream of short or blank
            // lines is bounded as well as one long line. Passing the bound is handled like a
            // failed receive.
            if (!next_line(client, line) || (block += uint32_t(line.size()) + 2) > KIVO_HEADER_BLOCK_LIMIT) {
                fail_receive(client);
                break;
            }
            if (line.empty()) {
                // Blank lines ahead of the status line are skipped; the first one after it ends
                // the headers.
                if (!status) continue;
                ended = true;
                break;
            }
            if (!status) {
                // The parsers keep duplicates of the text, since the next round overwrites this
                // string.
                ParseHttpStatus(line.data(), uint32_t(line.size()), client);
                status = true;
            } else {
                ParseHttpResponseHeader(line.data(), uint32_t(line.size()), client);
            }
        }
    } else {
        client->CacheError = 12;
    }
    // Without a complete header block neither Completion nor the FINISHED state is reached; the
    // callback's last news is then the failed receive. With one, both follow even if the body was
    // not read completely.
    if (ended) {
        CacheHttpClientContent(client);
        // The identifier comes from KIVOClientAddCallback; an answer other than 200 leaves no
        // queue entry.
        if (client->TransactionId && client->Status == 200) {
            AddTransactionToQueue(client);
            progress(client, KIVO_CLIENT_QUEUED);
        }
        progress(client, KIVO_CLIENT_RESPONSE_DONE);
        // Completion runs while the cache file still exists and may read it. The file is removed
        // after FINISHED unless the callback returns 0 there to keep it; without a callback it is
        // removed.
        if (client->Completion) client->Completion(client);
        if (progress(client, KIVO_CLIENT_FINISHED) && client->CacheName && *client->CacheName)
            unlink(client->CacheName);
    }
    // Drops leftover bytes, such as those beyond the content length, so that they are not taken
    // for the start of a later answer.
    client->Pending = client->ReceiveBuffer;
    client->PendingLength = 0;
    if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY))
        DebugOutput("VnlKivoParseHttpClient[%d]: done %s", client->ConnectSocket, VnlKivoLocalTimeStamp());
}

void AddTransactionToQueue(HTTPClientPacket *client) {
    if (!client || !client->TransactionId) return;
    KIVOWorkingSet *ws = client->WorkingSet;
    OSCriticalSection(2, kFile, __LINE__);
    // Walks the links rather than the nodes: at the end it stands on the last Next, or on
    // ClientQueue itself when the queue is empty, so one assignment appends in both cases. An
    // identifier already queued is not added again.
    auto **at = reinterpret_cast<KivoClientTransaction **>(&ws->ClientQueue);
    bool found = false;
    for (; *at; at = &(*at)->Next)
        if ((*at)->TransactionId && std::strcmp((*at)->TransactionId, client->TransactionId) == 0) found = true;
    if (!found) {
        // Node and identifier are allocated in the working set's pool group, not the packet's,
        // because the entry has to outlast the transaction.
        auto *node = static_cast<KivoClientTransaction *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KivoClientTransaction), kFile, __LINE__));
        if (node) {
            // This can be null when memory runs out, which is why both walks over the queue test
            // TransactionId before comparing.
            node->TransactionId =
                VnlKivoDuplicateString(client->TransactionId, &ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
            node->Progress = client->Progress;
            *at = node;
            if (on(KIVO_DEBUG_CLIENT))
                DebugOutput("AddTransactionToQueue[%d]: '%s' added\n", client->ConnectSocket, client->TransactionId);
        }
    }
    OSEndCriticalSection(2, kFile, __LINE__);
}

extern "C" void KIVOClientDeleteCallback(KIVOWorkingSet *ws, const char *transactionId) {
    if (!ws || !transactionId) return;
    OSCriticalSection(2, kFile, __LINE__);
    if (on(KIVO_DEBUG_CLIENT)) DebugOutput("DeleteTransactionFromQueue: '%s'\n", transactionId);
    for (auto **at = reinterpret_cast<KivoClientTransaction **>(&ws->ClientQueue); *at; at = &(*at)->Next) {
        KivoClientTransaction *node = *at;
        if (!node->TransactionId || std::strcmp(node->TransactionId, transactionId) != 0) continue;
        *at = node->Next;
        // The node is already unlinked, so its memory can go. The loop has to end here: the link
        // may now be null, and the loop step would read Next through it. One removal is enough, as
        // identifiers are unique in the queue.
        VnlKivoFreeMemory(node->TransactionId, kFile, __LINE__);
        VnlKivoFreeMemory(node, kFile, __LINE__);
        break;
    }
    OSEndCriticalSection(2, kFile, __LINE__);
}

// Renumbers name spaces. If code 2020 yields 34, the value "x; ns=12" goes out as "x; ns=34" and
// "12" becomes the mark; a later header named "12-Ext" then goes out as "34-Ext". The header with
// "ns=" must come before those that use its number, and a further "ns=" starts a new mark.
void VnlKivoAddClientExtensionHeaders(HTTPClientPacket *client, _EXTENSION_CONTROL_BLOCK *request) {
    if (!client || !request || !request->ServerSupportFunction) return;
    std::string mark;
    int number = 0;
    for (HTTPHeaderSymbols *node = client->ResponseHeaders; node; node = node->Next) {
        if (!node->Name || !node->Value) continue;
        std::string name = node->Name, value = VnlKivoSkipWhiteSpace(node->Value);
        std::size_t ns = value.find("ns=");
        std::string line;
        if (ns != std::string::npos) {
            // Starts at 0 so that the number is defined even if the call stores nothing.
            uint32_t word = 0;
            request->ServerSupportFunction(request->ConnectionId, 2020, nullptr, nullptr, &word);
            number = int(word);
            mark = value.substr(ns + 3);
            if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY))
                DebugOutput("VnlKivoAddClientExtensionHeaders:New NameSpace-%d\n", number);
            line = name + ":" + value.substr(0, ns) + "ns=" + std::to_string(number);
            if (on(KIVO_DEBUG_HTTP)) DebugOutput("VnlKivoAddClientExtensionHeaders:Header - %s\n", line.c_str());
        } else if (!mark.empty() && name.find(mark) != std::string::npos) {
            // The part from the first dash on is kept and what precedes it replaced; a name
            // without a dash becomes the bare number.
            std::size_t dash = name.find('-');
            line = std::to_string(number) + (dash == std::string::npos ? std::string() : name.substr(dash)) + ":" +
                   value;
            if (on(KIVO_DEBUG_HTTP)) DebugOutput("VnlKivoAddClientExtensionHeaders:Header- %s\n", line.c_str());
        } else {
            // Headers outside a name space are not passed on.
            continue;
        }
        std::vector<char> text(line.begin(), line.end());
        // The call takes a writable buffer, hence the copy. The terminator is in the buffer but
        // not counted in the size.
        text.push_back('\0');
        uint32_t size = uint32_t(line.size());
        request->ServerSupportFunction(request->ConnectionId, 2012, text.data(), &size, nullptr);
    }
}
