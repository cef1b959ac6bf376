// Date and time texts of the answers, the dumps and the log lines.
#pragma once
#include <cstddef>
#include <ctime>

// "%a, %d %b %Y %H:%M:%S GMT", at most size - 1 characters.
char *VnlKivoHttpFormatDate(const struct tm *time, char *buffer, std::size_t size);
// The current time in that form (UTC).
char *HttpRequestDate(char *buffer, std::size_t size);
// "%B %d, %Y %I:%M:%S %p", at most size - 1 characters.
char *VnlKivoHttpFormatLocalDate(const struct tm *time, char *buffer, std::size_t size);
// The current local time as ctime writes it (ending in a line feed); the
// text is the calling thread's own.
const char *VnlKivoLocalTimeStamp(void);
