// The table of the server's calls that the application layer makes.
#include <atomic>

#include "webagent/app/server_calls.h"

namespace {

int no_instance(KIVOWorkingSet *, uint32_t, const char *) { return 0; }
uint32_t no_answer(HTTPRequestPacket *, uint32_t, const char *) { return 0; }
uint32_t no_settings(void *, const char *, char *page) {
    if (page) page[0] = '\0';
    return 1;
}

// Without a server: no other instance answers and nothing is forwarded.
const KivoServerCalls kNoServer = {no_instance, no_answer, no_settings, nullptr};

std::atomic<const KivoServerCalls *> g_calls{&kNoServer};

}  // namespace

void VnlKivoSetServerCalls(const KivoServerCalls *table) {
    g_calls.store(table ? table : &kNoServer, std::memory_order_release);
}

const KivoServerCalls *VnlKivoServerCalls(void) { return g_calls.load(std::memory_order_acquire); }
