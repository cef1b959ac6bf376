// Cookie texts as a server's Set-Cookie sends them (and COOKIE.DAT keeps
// them): the web agent client's cookie parser and the attribute lookup.
#include <string>

#include "fuzz/fuzz_support.h"
#include "webagent/server/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    CookieElement elements[50];
    int count = 0;
    ParseCookie(text.c_str(), elements, 50, &count);
    if (count < 0 || count > 50) __builtin_trap();
    const char *end = text.c_str() + text.size();
    for (int i = 0; i < count; ++i) {
        const CookieElement &e = elements[i];
        // Every element lies inside the text.
        if (e.Name && (e.Name < text.c_str() || e.Name + e.NameLength > end)) __builtin_trap();
        if (e.Value && (e.Value < text.c_str() || e.Value + e.ValueLength > end)) __builtin_trap();
        for (uint32_t type = 0; type < 5; ++type) FindCookieAttribute(elements, count, e.Number, type);
    }
    return 0;
}
