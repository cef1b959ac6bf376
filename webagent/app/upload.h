// Multipart form data (file upload): the parts whose field name matches are
// written to files below a target directory.
#pragma once
#include <cstdint>

struct _EXTENSION_CONTROL_BLOCK;

constexpr uint32_t KIVO_MULTIFORM_LINE = 2048;

// 0; `*error` 1 without a body buffer, 11 when no file was written; `path`
// (260 bytes) receives the last file completed.
int VnlKivoProcessMultiFormData(_EXTENSION_CONTROL_BLOCK *controlBlock, const char *boundary, uint32_t flags,
                                const char *fieldName, const char *directory, uint32_t *error, char *path);
// The bytes placed in `line` (NUL-terminated; `size` + 1 bytes of room), 0 at the end of the body.
uint32_t GetMultiFormLine(_EXTENSION_CONTROL_BLOCK *controlBlock, char *line, uint32_t size, char *body,
                          uint32_t *length, uint32_t *position, uint32_t *total);
void ParseMultiFormHeader(_EXTENSION_CONTROL_BLOCK *controlBlock, char *line, uint32_t length, const char *fieldName,
                          const char *directory, uint32_t *error, char *path);
// The text between the first two '"', cut in place; the rest after a lone
// opening mark; null without one.
char *VnlKivoGetQuotedString(char *text);
