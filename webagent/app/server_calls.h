// What the application layer asks of the server above it: one table, handed
// over by the server before its first instance starts. Until then (and in a
// program without the server) the calls answer as if nothing answered.
#pragma once
#include <cstdint>

struct HTTPRequestPacket;
struct KIVOWorkingSet;

struct KivoServerCalls {
    // The instance probe: 5 when an instance of that name answers on the port.
    int (*CheckActive)(KIVOWorkingSet *workingSet, uint32_t port, const char *name);
    // A page tag looked up at the instance on `port` of this host with the
    // request text; the answer's status (0 when none).
    uint32_t (*ForwardLookup)(HTTPRequestPacket *request, uint32_t port, const char *text);
    // The posted settings of the option pages and of management servers
    // (control block, data, page of 260 bytes or null): 1, or 1015 when a
    // login is asked for.
    uint32_t (*SetObjectWorkingSet)(void *controlBlock, const char *data, char *page);
    // The procedure of the built-in extension, for references without one.
    uint32_t (*BuiltInExtension)(void *controlBlock);
};

void VnlKivoSetServerCalls(const KivoServerCalls *calls);
// The table handed over, or one whose calls answer nothing; never null.
const KivoServerCalls *VnlKivoServerCalls(void);
