// Answers on a request's socket: the send layer, status phrases, the
// header list of a request, and the response calls that extensions reach
// through the server support function.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct HTTPRequestPacket;

extern "C" {
extern uint32_t HttpMajorVersion;
extern uint32_t HttpMinorVersion;
extern const char HttpServerName[];
extern uint32_t HttpServerMajorVersion;
extern uint32_t HttpServerMinorVersion;
}

// A status phrase buffer holds this many bytes.
constexpr std::size_t KIVO_PHRASE_SIZE = 80;

// Sends all of `data` or fails: 0, 1 for a closed socket, or the error
// number (the socket is then closed). `sent` receives the bytes sent.
int VnlKivoSendHttp(int *socket, const void *data, uint32_t length, uint32_t *sent);
int VnlKivoSendHttpBytes(int *socket, const void *data, uint32_t length, uint32_t *sent);
// One line of the conversions %s, %d and %3d, then "\r\n"; 1 when all was sent.
int VnlKivoSendHttpString(int *socket, const char *format, ...);
// The phrase of a status code, cut to KIVO_PHRASE_SIZE; null for a null buffer.
char *VnlKivoGetHttpStatusPhrase(int code, char *buffer);
// Closes the request's connection.
void CloseHttp(HTTPRequestPacket *request);
// The request's socket word.
int *VnlKivoRequestSocket(HTTPRequestPacket *request);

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
// Puts a file on the request's temporary-file list.
void KivoPushTemporaryFile(HTTPRequestPacket *request, const char *path);
// Removes and forgets the request's temporary page files.
void KivoPopIncludeFiles(HTTPRequestPacket *request);

// While a header block is open, what this thread sends on its socket is
// collected; the end sends it in one piece.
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

// The request's next name-space number (10 to 99).
uint16_t VnlKivoGetNameSpace(HTTPRequestPacket *request);
