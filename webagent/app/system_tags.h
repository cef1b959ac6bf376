// The system tags of the page engine: the table, the script-object writers,
// the value and option tags, and their helpers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "webagent/app/page.h"

// "--/--/---- --:--" and "--:--" for a zero time; texts cut to size - 1.
char *UpdateDateTime(uint32_t time, char *buffer, std::size_t size);
char *DiscoveryTime(uint32_t time, char *buffer, std::size_t size);
// What follows "server=" in a state text, up to its ';'; empty when the text
// is null, holds none, or the state is `size` characters or longer.
char *GetServerEvent(const char *state, char *buffer, std::size_t size);
// A text made safe inside a double- or single-quoted script string: \, ",
// ', <, >, & and control characters as \xHH. At most `limit` bytes read.
std::string KivoScriptEscape(const char *text, std::size_t limit = std::size_t(-1));
// "ROOTUrl=<url>\r\n" for the first link of the text; the output holds at
// most `size` bytes with its NUL (the URL is cut to fit).
void VnlKivoFindUrl(const char *text, char *copy, char *output, std::size_t size = 512);

// Handlers kept outside the table's file.
uint32_t StringHttpRequest(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);

// Held requests; the caller holds critical section 2. 0 added or already
// held, 1 out of memory.
int AddHoldRequest(HTTPRequestPacket *request, const char *url);
void RemoveHoldRequest(HTTPRequestPacket *request, const char *url);
// The peer's IPv4 address as text (16 bytes).
char *GetRequestSource(HTTPRequestPacket *request, char *buffer);
// Keeps finished requests' packets while a writer walks them; 0 when the
// packet is no live pool block.
uint32_t HTTPBlockRequestFree(HTTPRequestPacket *request);
void HTTPReleaseRequestFree(HTTPRequestPacket *request);
// "Address=" and "Size=" fields of the parameter text.
void MemoryHexDump(void *context, KivoPrintCallback print, const char *parameters);
// The debug file's text, oldest first, with '<' and '>' as references.
void DebugFileText(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, const std::string &name);
