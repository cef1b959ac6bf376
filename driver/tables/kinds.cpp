// What the parser was handed: the kinds' table and its neighbours.
#include "driver/tables/kinds.h"

namespace {
const SHAFTPARSERCALLS *g_calls = nullptr;
}  // namespace

void ShaftSetCalls(const SHAFTPARSERCALLS *calls) { g_calls = calls; }
const SHAFTPARSERCALLS &ShaftCalls() { return *g_calls; }

int OsKindInsert(int slot, HEALTH_DATA *hd, std::uint8_t index, OSFEATUREHNDLERS *block) {
    if (slot < 0 || slot >= KIND_SLOTS) return 1;
    return g_calls->pKinds[slot].pInsert(hd, index, block);
}
