// Pool string utilities. A new string is always made before the old one is
// freed, so a source that lies inside the old string stays readable.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"

// Creates, replaces, extends and searches zero-terminated strings in pool memory. The replacing
// functions take the address of the caller's pointer, allocate in the given root and group, fill
// the new block, release the old one and store the new pointer. Other pointers into the old string
// are stale afterwards. An old value that VnlKivoCheckMemory rejects, such as a literal, is
// replaced without being freed here.
char *CopyStringEx(char **string, const char *source, std::size_t minimumSize, uint32_t *root,
                   uint32_t *group, const char *file, int line) {
    if (!string) return nullptr;
    // A null source keeps the current string, and so does copying a string onto itself; neither
    // allocates, so minimumSize has no effect then.
    if (!source || source == *string) return *string;
    std::size_t n = std::strlen(source);
    // "abc" takes 4 bytes with a minimumSize of 0 and 64 with a minimumSize of 64; the spare bytes
    // are zero.
    std::size_t size = n + 1 > minimumSize ? n + 1 : minimumSize;
    auto *copy = static_cast<char *>(VnlKivoCallocMemory(root, group, 1, uint32_t(size), file, line));
    std::memcpy(copy, source, n + 1);
    if (VnlKivoCheckMemory(*string, file, line)) VnlKivoFreeMemory(*string, file, line);
    *string = copy;
    return copy;
}

char *VnlKivoCopyString(char **string, const char *source, uint32_t *root, uint32_t *group,
                        const char *file, int line) {
    return CopyStringEx(string, source, 0, root, group, file, line);
}

// A null source gives null without allocating, while an empty one still gets a block for its
// terminator.
char *VnlKivoDuplicateString(const char *source, uint32_t *root, uint32_t *group, const char *file,
                             int line) {
    if (!source) return nullptr;
    std::size_t n = std::strlen(source);
    auto *copy = static_cast<char *>(VnlKivoCallocMemory(root, group, 1, uint32_t(n + 1), file, line));
    std::memcpy(copy, source, n + 1);
    return copy;
}

// Unlike CopyStringEx, it makes a fresh copy even when source is *string itself.
char *DuplicateString(char **string, const char *source, uint32_t *root, uint32_t *group,
                      const char *file, int line) {
    if (!string || !source) return string ? *string : nullptr;
    char *copy = VnlKivoDuplicateString(source, root, group, file, line);
    VnlKivoFreePointer(string, file, line);
    *string = copy;
    return copy;
}

namespace {

// Replaces *string by old + text; the old string is freed when it is a live block.
char *append(char **string, const std::string &text, uint32_t *root, uint32_t *group, const char *file,
             int line) {
    if (!string) return nullptr;
    // A null string counts as empty, so the first append creates it.
    const char *old = *string ? *string : "";
    std::size_t n = std::strlen(old);
    auto *joined =
        static_cast<char *>(VnlKivoCallocMemory(root, group, 1, uint32_t(n + text.size() + 1), file, line));
    if (!joined) {
        *string = nullptr;
        return nullptr;
    }
    std::memcpy(joined, old, n);
    std::memcpy(joined + n, text.data(), text.size());
    joined[n + text.size()] = '\0';
    if (VnlKivoCheckMemory(*string, file, line)) VnlKivoFreeMemory(*string, file, line);
    *string = joined;
    return joined;
}

}  // namespace

// Null text appends nothing but still moves the string to a new block. The text is copied before
// the old block goes, so it may lie inside that string.
char *VnlKivoConcatenateString(char **string, const char *text, uint32_t *root, uint32_t *group,
                               const char *file, int line) {
    return append(string, text ? text : "", root, group, file, line);
}

// Appends text with '&' and '=' escaped twice, so they survive two rounds of URL decoding: "a b=c"
// becomes "a+b%253Dc", which decodes first to "%3D" and then to "=".
char *VnlKivoTranslateString(char **string, const char *text, uint32_t *root, uint32_t *group,
                             const char *file, int line) {
    std::string encoded;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == '&' || *p == '=') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%%25%02X", static_cast<unsigned char>(*p));
            encoded += hex;
        } else if (*p == ' ') {
            encoded += '+';
        } else {
            encoded += *p;
        }
    }
    return append(string, encoded, root, group, file, line);
}

// Returns a pointer into text, or null when nothing matches; an empty pattern also gives null,
// unlike strstr.
const char *VnlKivoSubString(const char *text, const char *pattern, int ignoreCase) {
    if (!text || !pattern || !*pattern) return nullptr;
    auto same = [ignoreCase](char a, char b) {
        if (a == b) return true;
        if (!ignoreCase) return false;
        // Setting bit 0x20 folds case but also makes '[' equal to '{', so only results from 'a' to
        // 'z' count.
        unsigned char x = static_cast<unsigned char>(a) | 0x20, y = static_cast<unsigned char>(b) | 0x20;
        return x == y && x >= 'a' && x <= 'z';
    };
    const char *start = nullptr;
    std::size_t matched = 0;
    for (const char *p = text; *p; ++p) {
        if (matched > 0) {
            if (same(*p, pattern[matched])) {
                if (!pattern[++matched]) return start;
                continue;
            }
            matched = 0;  // compared again with the first character
        }
        if (same(*p, pattern[0])) {
            start = p;
            matched = 1;
            // A one-character pattern is complete here; going on would compare the next character
            // with the pattern's terminator and lose the match.
            if (!pattern[1]) return start;
        }
    }
    return nullptr;
}

// Stops at the terminator, so text of nothing but white space gives a pointer to its end; null
// comes back as null.
const char *VnlKivoSkipWhiteSpace(const char *text) {
    if (!text) return text;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f')
        ++text;
    return text;
}
