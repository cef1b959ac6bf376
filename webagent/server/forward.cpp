// Forwarding a request to another instance of this host over the client,
// and copying the answer back to the requesting client.
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "vnl/kivo_isapi.h"
#include "webagent/app/login.h"
#include "webagent/app/page.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/http_request.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/server/client.h"
#include "webagent/server/instance.h"
#include "webagent/server/response.h"

namespace {

// POST and M-POST carry a body; other methods' Content is their query.
bool posting(const HTTPRequestPacket *r) { return r->Method == 2 || r->Method == 7; }
constexpr uint32_t kMethodOptions = 5;
// Response flag: the answer went out, request processing sends none.
constexpr uint32_t kAnswered = 0x4;
// Compared without case in CopySymbolTable, which drops an incoming copy, and sent by
// VnlKivoSetupProxy with the user it has looked up itself.
const char kUserHeader[] = "Varnel-WBEM-UserName";

// Gives the control block that VnlKivoSetupProxy stored in the client, or null for a null client,
// so callers have to test the result.
_EXTENSION_CONTROL_BLOCK *forwarded(HTTPClientPacket *c) {
    return c ? static_cast<_EXTENSION_CONTROL_BLOCK *>(c->ForwardedRequest) : nullptr;
}

// WriteClient takes the wanted length in n and leaves the written length there, so a partial write
// goes on from where it stopped: of 10 bytes with 4 written, the next call gets the remaining 6. A
// write of 0 bytes counts as failure, since the loop would otherwise never end.
bool write_all(_EXTENSION_CONTROL_BLOCK *cb, const char *data, uint32_t length) {
    while (length) {
        uint32_t n = length;
        if (!cb->WriteClient(cb->ConnectionId, data, &n, 0) || n == 0) return false;
        data += n;
        length -= n;
    }
    return true;
}

}  // namespace

void CopySymbolTable(HTTPClientPacket *client, HTTPRequestPacket *request) {
    if (!client || !request) return;
    for (auto *node = static_cast<HTTPHeaderSymbols *>(request->HeaderTable); node; node = node->Next) {
        if (!node->Name || !node->Value || !node->Name[0]) continue;
        // Only this instance names the user it forwards for.
        if (strcasecmp(node->Name, kUserHeader) == 0) continue;
        if (std::strlen(node->Name) == 6 && strcasecmp(node->Name, "Cookie") == 0) {
            // The agent's cookie goes on as a forwarded token for the user.
            const char *user = VnlKivoRequestUser(request);
            // Without a user the hash stays null, and the token is still requested with it.
            const char *hash = user ? VnlKivoGetPasswordHash(request, user) : nullptr;
            uint32_t group = request->PoolGroup;
            char *token = VnlKivoCreateProxyToken(node->Value, hash, request->SequenceNumber, 0,
                                                  &request->WorkingSet->PoolRoot, &group);
            // If no token could be made, the cookie goes on unchanged. The token is freed only
            // when it is a separate string, because node->Value belongs to the request's header
            // table.
            VnlKivoClientAddHeader(client, node->Name, token ? token : node->Value, nullptr);
            if (token && token != node->Value) VnlKivoFreeMemory(token, "proxy", __LINE__);
            continue;
        }
        VnlKivoClientAddHeader(client, node->Name, node->Value, nullptr);
    }
}

// Takes over the client: every path past the null test ends in VnlKivoClientFreeResources, so the
// caller must not use the client's resources afterwards.
void VnlKivoSetupProxy(HTTPRequestPacket *request, HTTPClientPacket *client, const char *text,
                       KivoClientProgress callback, uint32_t userObject, KivoClientCompletion completion) {
    if (!client) return;
    if (!request || !request->WorkingSet || !text) {
        VnlKivoClientFreeResources(client);
        return;
    }
    KIVOWorkingSet *ws = request->WorkingSet;
    char version[40];
    // Fixed-width fields, so the digits can be split by position: 2, 1, 300 and 1 give
    // "0020013001". The remainders keep a large number from widening its field; 1234 becomes 234.
    std::snprintf(version, sizeof version, "%03u%03u%03u%01u", unsigned(ws->MajorVersion % 1000),
                  unsigned(ws->MinorVersion % 1000), unsigned(ws->BuildVersion % 1000),
                  unsigned(ws->FinalRelease % 10));
    // Progress and UserObject are set before the open because FormProgress handles the opened
    // state too and finds its request through UserObject.
    if (callback) client->Progress = callback;
    client->UserObject = userObject;
    VnlKivoClientOpenRequest(client, nullptr, nullptr, text, nullptr, nullptr, KIVO_CLIENT_SYNCHRONOUS, completion);
    // Has to be in place before the send, as RedirectProcess and OptionsStarRedirector reach the
    // requesting client through it.
    client->ForwardedRequest = request->ControlBlock;
    CopySymbolTable(client, request);
    const char *user = VnlKivoRequestUser(request);
    // The user is named only when a password hash is found for the name; otherwise the request
    // goes on without this header.
    if (user && VnlKivoGetPasswordHash(request, user)) VnlKivoClientAddHeader(client, kUserHeader, user, nullptr);
    VnlKivoClientAddHeader(client, "File-Redirect", "Allowed", nullptr);
    VnlKivoClientAddHeader(client, "Varnel-HTTPServerVersion", version, nullptr);
    // A body file takes precedence over Content in memory. Content is sent as a body only for the
    // posting methods, and anything else goes out with no body.
    if (request->BodyFileName && request->BodyFileName[0])
        VnlKivoClientSendRequest(client, nullptr, nullptr, nullptr, 0, request->BodyFileName);
    else if (posting(request) && request->Content && request->ContentLength)
        VnlKivoClientSendRequest(client, nullptr, nullptr, request->Content, request->ContentLength, nullptr);
    else
        VnlKivoClientSendRequest(client, nullptr, nullptr, nullptr, 0, nullptr);
    VnlKivoClientFreeResources(client);
}

// Writes the status line, the headers and a blank line to the requester, then the body from the
// cache file. Without a control block, a WriteClient or a status line nothing is written.
void RedirectProcess(HTTPClientPacket *client) {
    _EXTENSION_CONTROL_BLOCK *cb = forwarded(client);
    if (!cb || !cb->WriteClient || !client->StatusLine) return;
    std::string head = std::string(client->StatusLine) + "\r\n";
    for (HTTPHeaderSymbols *node = client->ResponseHeaders; node; node = node->Next)
        if (node->Name && node->Value) head += std::string(node->Name) + ": " + VnlKivoSkipWhiteSpace(node->Value) + "\r\n";
    head += "\r\n";
    bool ok = write_all(cb, head.data(), uint32_t(head.size()));
    if (ok && client->CacheName && client->CacheName[0] && client->CachedLength) {
        int fd = open(client->CacheName, O_RDONLY | O_CLOEXEC);
        if (fd != -1) {
            uint32_t piece = client->CacheBufferSize ? client->CacheBufferSize : 4096;
            std::vector<char> buffer(piece);
            uint32_t left = client->CachedLength;
            // Reads at most CachedLength bytes, even if the file is longer. With 10000 bytes and
            // pieces of 4096 the reads ask for 4096, 4096 and 1808. A short file, a read error or
            // a failed write ends the copy early.
            while (ok && left) {
                ssize_t n = read(fd, buffer.data(), left < piece ? left : piece);
                if (n <= 0) break;
                ok = write_all(cb, buffer.data(), uint32_t(n));
                left -= uint32_t(n);
            }
            close(fd);
        }
    }
    // ConnectionId is the request packet itself, which lets the flag be set on the request being
    // answered.
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    if (r && r->Method == kMethodOptions) r->ResponseFlags |= kAnswered;
}

void OptionsStarRedirector(HTTPClientPacket *client) {
    VnlKivoAddClientExtensionHeaders(client, forwarded(client));
}

namespace {
HTTPRequestPacket *looking_up(HTTPClientPacket *c) {
    return c ? reinterpret_cast<HTTPRequestPacket *>(uintptr_t(c->UserObject)) : nullptr;
}
}  // namespace

// Records the outcome in the page state of the request, where KivoForwardLookup picks it up. It
// returns 0 only at the finish of an answer recorded as 200, and 1 in all other cases.
int FormProgress(HTTPClientPacket *client) {
    HTTPRequestPacket *r = looking_up(client);
    KivoPageState *state = r ? KivoRequestPageState(r) : nullptr;
    if (!state) return 1;
    switch (client->State) {
    case KIVO_CLIENT_OPENED:
        state->ForwardStatus = 0;
        break;
    case KIVO_CLIENT_RESPONSE_DONE:
        state->ForwardStatus = client->Status;
        if (client->Status == 200 && client->CachedLength && client->CacheName && client->CacheName[0]) {
            uint32_t group = r->PoolGroup;
            CopyStringEx(KIVO_FIELD(r, TagFileName), client->CacheName, 260, &r->WorkingSet->PoolRoot, &group,
                         "proxy", __LINE__);
            KivoPushTemporaryFile(r, client->CacheName);
        } else if (client->Status == 200) {
            // A 200 without a cached body is recorded as 204, so 200 always means that the branch
            // above handled a cache file.
            state->ForwardStatus = 204;
        }
        break;
    case KIVO_CLIENT_FINISHED:
        // The answer stays for the page; the request's end removes it.
        if (state->ForwardStatus == 200) return 0;
        if (DebugCategory(KIVO_DEBUG_CLIENT))
            DebugOutput("FormProgress: empty cache file %s\n", client->CacheName ? client->CacheName : "");
        break;
    default:
        break;
    }
    return 1;
}

void NullRedirector(HTTPClientPacket *) {}

// Returns 0 if the lookup could not start or no answer was recorded, 204 for an empty 200, and
// otherwise the status received. The result is read as soon as VnlKivoProxy returns, so
// FormProgress must have run by then.
uint32_t KivoForwardLookup(HTTPRequestPacket *r, uint32_t port, const char *text) {
    KivoPageState *state = r ? KivoRequestPageState(r) : nullptr;
    if (!state || !r->WorkingSet || !text) return 0;
    state->ForwardStatus = 0;
    uint32_t address;
    std::memcpy(&address, r->WorkingSet->HostNetIp, 4);
    if (DebugCategory(KIVO_DEBUG_CLIENT)) DebugOutput("KivoForwardLookup[%d]: %u '%s'\n", r->Socket, unsigned(port), text);
    VnlKivoProxy(r, address, port, text, FormProgress, uint32_t(reinterpret_cast<uintptr_t>(r)), NullRedirector, 1);
    return state->ForwardStatus;
}
