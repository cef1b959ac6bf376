// The debug tags of the page engine: diagnostics of the engine, the held
// requests and the request-free hold, shown only where the debug pages are
// installed and the user may see them.
#pragma once
#include <cstdint>

#include "webagent/app/page.h"

uint32_t StringIsapiECB(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugMemoryHexDump(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugHoldRequests(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t TableDisplayTags(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugFormAvailable(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugFileInformation(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugPoolInformation(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugCategoriesForm(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugAppletConsole(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugMemoryObject(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugSearchPaths(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
uint32_t DebugActiveRequests(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
