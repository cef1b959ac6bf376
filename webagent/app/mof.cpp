// The MOF parser interface: present, parsing nothing.
#include <cstring>
#include <initializer_list>

#include "vnl/kivo_mof.h"

// Answers the MOF parser interface without reading input: the parser empties the error text, calls
// the callback once with a zeroed context and reports 0. That context lives on the stack, so it
// must not be kept after the callback returns. The other functions give zeros, empty texts or
// words of the context passed in.
extern "C" int KIVOMofParser(uint32_t, char *errorText, KivoMofCallback callback, uint32_t) {
    if (errorText) errorText[0] = '\0';
    KIVOMofContext context;
    std::memset(&context, 0, sizeof context);
    if (callback) callback(&context);
    return 0;
}

extern "C" int KIVOMofParseError(KIVOMofContext *, uint32_t *error) {
    if (error) *error = 0;
    return 0;
}

extern "C" uint32_t KIVOMofParseGetUserObject(KIVOMofContext *context) { return context ? context->Words[2] : 0; }

extern "C" uint32_t KIVOMofParseState(KIVOMofContext *context) { return context ? context->Words[9] : 0; }

// Null pointers are skipped.
extern "C" int KIVOMofParseGetHeader(KIVOMofContext *, uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d,
                                     uint32_t *e) {
    for (uint32_t *word : {a, b, c, d, e})
        if (word) *word = 0;
    return 0;
}

extern "C" int KIVOMofParseGetProperty(KIVOMofContext *, char *a, char *b, char *c, char *d) {
    // Each buffer that is given needs room for one byte, the NUL that makes it an empty text.
    for (char *text : {a, b, c, d})
        if (text) text[0] = '\0';
    return 0;
}

extern "C" int KIVOMofParseResetProperty(KIVOMofContext *) { return 0; }
