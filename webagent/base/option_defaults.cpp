// Option defaults of an instance and the process-wide option values.
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

// Puts one instance's options and three process-wide timing values back to their defaults. The
// work runs inside critical section 2, so code that takes the same section sees the old settings
// or the new ones, not a mixture.
static const char kFile[] = "server";

extern "C" {
int VnlKivoUserExpirationDays = 30;
int VnlKivoUserExpirationMinutes = 0;
int VnlKivoReleaseFreeMemoryMinutes = 30;
}

namespace {

// State bits a reset keeps; the rest are option flags.
constexpr uint32_t kStateBits = 0x5d3104b;
// Every option flag at its default.
constexpr uint32_t kDefaultOptions = 0x444a4;

// The pointer becomes null even when the memory check refuses it; only an accepted block is freed.
void drop(char **text) {
    if (VnlKivoCheckMemory(*text, kFile, __LINE__)) VnlKivoFreePointer(text, kFile, __LINE__);
    *text = nullptr;
}

}  // namespace

void SetOptionDefaults(KIVOWorkingSet *ws) {
    OSCriticalSection(2, kFile, __LINE__);
    VnlKivoUserExpirationDays = 30;
    VnlKivoUserExpirationMinutes = 0;
    VnlKivoReleaseFreeMemoryMinutes = 30;
    // The two masks share no bit: Flags of 0xffffffff become 0x5d754ef.
    ws->Flags = (ws->Flags & kStateBits) | kDefaultOptions;
    VnlKivoCopyString(&ws->DefaultLanguage, OSGetDefaultLanguage(), &ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
    drop(&ws->ClientProxy);
    // Each per-address array may still be null, as may a single device table.
    for (uint32_t i = 0; i < ws->AddressCount; ++i) {
        if (ws->DiscoveryInterval) ws->DiscoveryInterval[i] = 15;
        if (ws->DiscoveryGroup) ws->DiscoveryGroup[i] = 0;
        if (ws->DeviceTables && ws->DeviceTables[i])
            for (int slot = 0; slot < 256; ++slot) ws->DeviceTables[i][slot].Threshold = 5;
    }
    drop(&ws->UserOptions);
    OSEndCriticalSection(2, kFile, __LINE__);
}
