// The memory hot-add stand-in module "memadd".
#include "sim/memadd/memadd_standin.h"

#include <cstdio>
#include <mutex>

#include "platform/ddi/ddi.h"
#include "platform/ddi/ddi_kernel.h"

namespace sim {
namespace {

// Publishes a memory-add entry that adds nothing: it answers a preset result and remembers its
// arguments. Loading the module exports the function and unloading withdraws it, while the
// accessors set the answer and copy out the calls, all under g_m.
std::mutex g_m;
int g_result = 0;
std::vector<MemAddCall> g_calls;
constexpr std::size_t kMaxCalls = 1024;

int dynamic_add_memory(std::uint32_t start_lo, std::uint32_t start_hi, std::uint32_t len_lo, std::uint32_t len_hi,
                       int flags) {
    // The halves are widened before the shift: start_hi 1 with start_lo 0x8000000 gives
    // 0x108000000.
    MemAddCall c{std::uint64_t(start_hi) << 32 | start_lo, std::uint64_t(len_hi) << 32 | len_lo, flags, 0};
    {
        std::lock_guard lk(g_m);
        c.result = g_result;
        // At 1024 calls the oldest goes, so the list holds the latest ones in order.
        if (g_calls.size() == kMaxCalls) g_calls.erase(g_calls.begin());
        g_calls.push_back(c);
    }
    // Journalled after g_m is released; without a machine only g_calls records the call.
    if (ddi::Machine *m = ddi::machine()) {
        char text[96];
        std::snprintf(text, sizeof text, "add start 0x%llx length 0x%llx result %d",
                      static_cast<unsigned long long>(c.start), static_cast<unsigned long long>(c.length), c.result);
        m->journal_add("memadd", "", text);
    }
    return c.result;
}

int memadd_load() {
    mod_export("dynamic_add_memory", reinterpret_cast<void *>(&dynamic_add_memory));
    return 0;
}

int memadd_unload() {
    mod_unexport("dynamic_add_memory");
    return 0;
}

}  // namespace

void memadd_set_result(int result) {
    std::lock_guard lk(g_m);
    g_result = result;
}

int memadd_result() {
    std::lock_guard lk(g_m);
    return g_result;
}

std::vector<MemAddCall> memadd_calls() {
    std::lock_guard lk(g_m);
    return g_calls;
}

}  // namespace sim

DDI_MODULE(memadd, sim::memadd_load, sim::memadd_unload);
