// The MOF parser interface of libvnlkivo.so. This build parses nothing:
// the parse calls its callback once with an empty context and every query
// answers 0 and empty texts.
#pragma once
#include <cstdint>

extern "C" {
struct KIVOMofContext {
    uint32_t Words[15];  // [2] user object, [9] state
};
using KivoMofCallback = int (*)(KIVOMofContext *context);

int KIVOMofParser(uint32_t source, char *errorText, KivoMofCallback callback, uint32_t userObject);
int KIVOMofParseError(KIVOMofContext *context, uint32_t *error);
uint32_t KIVOMofParseGetUserObject(KIVOMofContext *context);
uint32_t KIVOMofParseState(KIVOMofContext *context);
int KIVOMofParseGetHeader(KIVOMofContext *context, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d, uint32_t *e);
int KIVOMofParseGetProperty(KIVOMofContext *context, char *a, char *b, char *c, char *d);
int KIVOMofParseResetProperty(KIVOMofContext *context);
}
