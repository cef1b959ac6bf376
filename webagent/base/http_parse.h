// Request reception and dispatch: the parser's pieces, the server-variable
// table and the dispatcher of parsed requests.
#pragma once
#include <cstdint>
#include <string>

#include "webagent/server/http_request.h"

// The address of a pointer field of a request.
#define KIVO_FIELD(request, name) \
    reinterpret_cast<char **>(reinterpret_cast<char *>(request) + offsetof(HTTPRequestPacket, name))

// Bounds and deadlines of a request.
constexpr uint32_t KIVO_LINE_LIMIT = 8192;
constexpr uint32_t KIVO_HEADER_BLOCK_LIMIT = 65536;
constexpr unsigned long long KIVO_BODY_LIMIT = 64ull << 20;
constexpr int KIVO_HEADER_SECONDS = 30;
constexpr int KIVO_BODY_IDLE_SECONDS = 30;

extern "C" {
extern unsigned char IsBadURLChar[256];
extern unsigned char IsBadQueryChar[256];
extern unsigned char allChars[256];
extern int VnlKivoForceBadPostFailure;
}

int ReceiveHttp(HTTPRequestPacket *request, int *socket, uint32_t *root, uint32_t *group, char **buffer,
                uint32_t *size, uint32_t *received, uint32_t *consumed, uint32_t step);
int GetHttpElement(HTTPRequestPacket *request, int *socket, uint32_t *root, uint32_t *group, char **buffer,
                   uint32_t *size, uint32_t *received, uint32_t *consumed, char **element, uint32_t *length,
                   uint32_t count);
void ParseHttpMethod(char *line, uint32_t length, HTTPRequestPacket *request);
void ParseHttpHeader(char *line, uint32_t length, HTTPRequestPacket *request);
int CacheHttpContent(HTTPRequestPacket *request, char **buffer, uint32_t *size, uint32_t *received,
                     uint32_t *consumed);
void VnlKivoPutServerVariable(HTTPRequestPacket *request, const char *name, const char *prefix, const char *value,
                              int replace);
const char *VnlKivoLookupVariable(HTTPRequestPacket *request, const char *name);
const char *VnlKivoFindCookie(const char *name, void *controlBlock);
int FilterBuffer(char *text, int url);
int Base64Decode(const char *source, char *destination, int length);
void CloseHttpSocket(int *socket);
void LogHttp(int socket, const void *data, uint32_t length);
// If-Modified-Since in RFC 1123 form when it is an RFC 850 or asctime date.
std::string KivoNormaliseDate(const std::string &value);
// Starts the header deadline of the calling thread's next request.
void KivoStartRequestDeadline(void);

// Dispatch.
int ProcessHttpRequest(HTTPRequestPacket *request);
// Releases what an answered request holds: its page files and section 8.
void KivoEndRequest(HTTPRequestPacket *request);
int VnlKivoMapUrlToPath(HTTPRequestPacket *request, struct KIVOIsapiReference *extension, const char *url,
                        char *output);
void CheckLanguageSupport(HTTPRequestPacket *request, struct KIVOIsapiReference *extension);
const char *UrlProcessControl(HTTPRequestPacket *request);
int CheckForRequestBlock(HTTPRequestPacket *request, const char *key, uint32_t deadline, int first);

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
