// Strings in pool memory: each allocating call takes the owner's pool root
// and group, so the string goes with the owner's group.
#pragma once
#include <cstddef>
#include <cstdint>

char *CopyStringEx(char **string, const char *source, std::size_t minimumSize, uint32_t *root,
                   uint32_t *group, const char *file, int line);
char *VnlKivoCopyString(char **string, const char *source, uint32_t *root, uint32_t *group,
                        const char *file, int line);
char *VnlKivoDuplicateString(const char *source, uint32_t *root, uint32_t *group, const char *file,
                             int line);
char *DuplicateString(char **string, const char *source, uint32_t *root, uint32_t *group,
                      const char *file, int line);
char *VnlKivoConcatenateString(char **string, const char *text, uint32_t *root, uint32_t *group,
                               const char *file, int line);
// Appends in form style: '&' and '=' as "%25" and two hex digits, blanks as '+'.
char *VnlKivoTranslateString(char **string, const char *text, uint32_t *root, uint32_t *group,
                             const char *file, int line);
// The position of `pattern` in `text` (one pass, no backing up), or null.
const char *VnlKivoSubString(const char *text, const char *pattern, int ignoreCase);
const char *VnlKivoSkipWhiteSpace(const char *text);
