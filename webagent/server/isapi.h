// The control block of an extension call and the four callbacks through
// which an extension talks to the server.
#pragma once
#include <cstdint>

#include "vnl/kivo_isapi.h"

struct HTTPRequestPacket;

// One row of a request's server-variable table; the table ends with a
// row of two nulls.
struct KivoServerVariable {
    const char *Name;
    char *Value;
};
static_assert(sizeof(KivoServerVariable) == 8);
// 24 rows and the terminating row; a request's copy has every value null.
extern const KivoServerVariable HttpCGIVariables[25];

int GetServerVariable(void *connection, const char *name, void *buffer, uint32_t *size);
int WriteClient(void *connection, const void *data, uint32_t *bytes, uint32_t flags);
int ReadClient(void *connection, void *buffer, uint32_t *size);
int ServerSupportFunction(void *connection, uint32_t code, void *buffer, uint32_t *size, void *data);
// The name of a server support code ("" for a code not in the table).
char *GetSupportFunction(uint32_t code, char *buffer);
