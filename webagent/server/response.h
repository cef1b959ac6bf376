// Answers on a request's socket: the send layer, status phrases, the
// header list of a request, and the response calls that extensions reach
// through the server support function.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "webagent/base/http_parse.h"


extern "C" {
extern uint32_t HttpMajorVersion;
extern uint32_t HttpMinorVersion;
extern const char HttpServerName[];
extern uint32_t HttpServerMajorVersion;
extern uint32_t HttpServerMinorVersion;
}

// Sends all of `data` or fails: 0, 1 for a closed socket, or the error
// number (the socket is then closed). `sent` receives the bytes sent.
int VnlKivoSendHttp(int *socket, const void *data, uint32_t length, uint32_t *sent);
int VnlKivoSendHttpBytes(int *socket, const void *data, uint32_t length, uint32_t *sent);
// One line of the conversions %s, %d and %3d, then "\r\n"; 1 when all was sent.
int VnlKivoSendHttpString(int *socket, const char *format, ...);

// The answer's minor version: the request's own when its extension has
// flag 0x20 or 0x40.
uint32_t VnlKivoAnswerMinorVersion(const HTTPRequestPacket *request);
// Response calls of the request path.
int SendHttpStatus(HTTPRequestPacket *request, int status);
int SendHttpResponse(HTTPRequestPacket *request);
int ProcessHttpFile(HTTPRequestPacket *request);
// The page engine's form processing; until it is written the form is sent
// as it stands.
int VnlKivoProcessHtmlForm(HTTPRequestPacket *request, uint32_t code, int flag, const char *path, void *tags);

// While a header block is open, what this thread sends on its socket is
// collected; the end sends it in one piece (a block that reaches
// kHeaderBlockFlush bytes is sent at once and goes on collecting).
constexpr std::size_t kHeaderBlockFlush = 16384;
struct KivoHeaderBlock {
    int *Socket;
    std::string Bytes;
    KivoHeaderBlock *Outer;
};
void KivoBeginHeaderBlock(KivoHeaderBlock *block, int *socket);
int KivoEndHeaderBlock(KivoHeaderBlock *block);

// One row of the language table: a tag and its answer language.
struct KivoLanguageRow {
    const char *Tag;
    char Code[4];
};
extern "C" const KivoLanguageRow LanguageSelection[124];

// Responses of the server itself.
extern const char KivoTooLongText[];
extern const char KivoForbiddenText[];
extern const char KivoBadPostText[];
extern const char HttpServerResponseFormat[];
int SendHttpHeaders(HTTPRequestPacket *request);
int SendHttpForm(HTTPRequestPacket *request);
int SendHttpContent(HTTPRequestPacket *request);
char *VnlKivoGetHttpServerResponse(HTTPRequestPacket *request, const char *text);
int SendPlainResponse(void *controlBlock, void *tags, const char *page);
int SendSimpleResponse(void *controlBlock, void *tags, const char *text);
int VnlKivoSendBadPostResponse(void *controlBlock);
int VnlKivoSendForbiddenResponse(void *controlBlock);
int VnlKivoSendTooLongResponse(void *controlBlock);
