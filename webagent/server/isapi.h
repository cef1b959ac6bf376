// The control block of an extension call and the four callbacks through
// which an extension talks to the server.
#pragma once
#include <cstdint>

#include "vnl/kivo_isapi.h"
#include "webagent/base/http_parse.h"

struct HTTPRequestPacket;

int GetServerVariable(void *connection, const char *name, void *buffer, uint32_t *size);
int WriteClient(void *connection, const void *data, uint32_t *bytes, uint32_t flags);
int ReadClient(void *connection, void *buffer, uint32_t *size);
int ServerSupportFunction(void *connection, uint32_t code, void *buffer, uint32_t *size, void *data);
// The name of a server support code ("" for a code not in the table).
char *GetSupportFunction(uint32_t code, char *buffer);
