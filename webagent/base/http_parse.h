// Request reception: the parser's pieces, the server-variable table, the
// request's header table and its temporary files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vnl/kivo_isapi.h"
#include "webagent/base/http_request.h"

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

// One row of a request's server-variable table; the table ends with a
// row of two nulls.
struct KivoServerVariable {
    const char *Name;
    char *Value;
};
static_assert(sizeof(KivoServerVariable) == 8);
// 24 rows and the terminating row; a request's copy has every value null.
extern const KivoServerVariable HttpCGIVariables[25];

// Reads the request line and the header lines of the connection's next
// request (and caches a posted body); what is to be done with it.
enum KivoReception : int {
    KIVO_RECEIVED_NOTHING = 0,   // no request, or one broken off in its headers or body
    KIVO_RECEIVED_REQUEST = 1,   // a request to process
    KIVO_RECEIVED_TOO_LONG = 2,  // a line, the header block or the body length over its bound
};
KivoReception VnlKivoReceiveHttpRequest(HTTPRequestPacket *request, char **buffer, uint32_t *size, uint32_t *received,
                                        uint32_t *consumed);

// The request's connection: its socket word, and the close of it.
int *VnlKivoRequestSocket(HTTPRequestPacket *request);
void CloseHttp(HTTPRequestPacket *request);

// A header table node.
struct HTTPHeaderSymbols {
    HTTPHeaderSymbols *Next;
    char *Name;
    char *Value;
};
static_assert(sizeof(HTTPHeaderSymbols) == 12);
// Appends a node (pool copies of name and value) at the end of the table.
HTTPHeaderSymbols *VnlKivoAddHeaderToTable(int socket, uint32_t *root, uint32_t *group, HTTPHeaderSymbols **table,
                                           const char *name, const char *value);
// The same at a known end: `last` is the table's last link (null), which
// then holds the new node. The node's texts follow it in its block: such a
// node is read, never changed (the request's own header table).
HTTPHeaderSymbols *VnlKivoAddHeaderAfter(int socket, uint32_t *root, uint32_t *group, HTTPHeaderSymbols **last,
                                         const char *name, const char *value);

// The request's next name-space number (10 to 99).
uint16_t VnlKivoGetNameSpace(HTTPRequestPacket *request);

// Puts a file on the request's temporary-file list.
void KivoPushTemporaryFile(HTTPRequestPacket *request, const char *path);
// Removes and forgets the request's temporary page files.
void KivoPopIncludeFiles(HTTPRequestPacket *request);

// A status phrase buffer holds this many bytes.
constexpr std::size_t KIVO_PHRASE_SIZE = 80;
// The phrase of a status code, cut to KIVO_PHRASE_SIZE; null for a null buffer.
char *VnlKivoGetHttpStatusPhrase(int code, char *buffer);
