// Request processing: the parser entry of the request thread, the dispatch
// of a parsed request and its clean-up.
#pragma once
#include <cstdint>

#include "webagent/base/http_request.h"

// Parses and processes one request of the connection; the result of the
// processing, 0 when the request was not processed.
int VnlKivoParseHttp(HTTPRequestPacket *request, char **buffer, uint32_t *size, uint32_t *received,
                     uint32_t *consumed);

// The parser the request thread calls; in-process tests put their own here.
using KivoRequestParser = int (*)(HTTPRequestPacket *request, char **buffer, uint32_t *size,
                                  uint32_t *received, uint32_t *consumed);
extern KivoRequestParser VnlKivoRequestParser;

int ProcessHttpRequest(HTTPRequestPacket *request);
// Releases what an answered request holds: its page files and section 8.
void KivoEndRequest(HTTPRequestPacket *request);
void CheckLanguageSupport(HTTPRequestPacket *request, struct KIVOIsapiReference *extension);
const char *UrlProcessControl(HTTPRequestPacket *request);
int CheckForRequestBlock(HTTPRequestPacket *request, const char *key, uint32_t deadline, int first);
