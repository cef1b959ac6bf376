// The outside event-log driver's stand-in module "imlx".
#include "sim/imlx/imlx_standin.h"

#include <cstring>
#include <mutex>

#include "platform/ddi/ddi.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/imlx/imlx_events.h"

namespace sim {
namespace {

// Publishes two functions by name for a driver to call: one registers or removes its log handler,
// the other takes each forwarded log change. A forward is copied out of the caller's request,
// recorded, offered to the event queue and noted in the journal. The handler and both records are
// shared state under g_m, and tests read them as copies.
std::mutex g_m;
ImlxLogHandler g_handler = nullptr;
std::vector<ImlxForward> g_forwards;
std::vector<std::string> g_registrations;
constexpr std::size_t kMaxForwards = 4096;   // the oldest go first

void note(const std::string &text) {
    // With no machine booted the note is dropped.
    if (ddi::Machine *m = ddi::machine()) m->journal_add("imlx", "", text);
}

int reg_iml_handler(int op, void *handler) {
    std::lock_guard lk(g_m);
    if (op == 1) {
        g_handler = reinterpret_cast<ImlxLogHandler>(handler);
        g_registrations.push_back("register");
    } else if (op == 2) {
        // Removing a handler other than the current one leaves the current one in place, yet the
        // call is still recorded and returns 0.
        if (g_handler == reinterpret_cast<ImlxLogHandler>(handler)) g_handler = nullptr;
        g_registrations.push_back("deregister");
    } else {
        return 1;
    }
    // g_m is still held, so these journal lines keep the order of g_registrations.
    note(op == 1 ? "register" : "deregister");
    return 0;
}

int kcb_interface(void *request) {
    if (!request) return 1;
    ImlxForward f;
    // The request is four 32-bit words, 16 bytes, followed directly by the entry. memcpy makes no
    // demand on the request's alignment.
    std::memcpy(f.words, request, sizeof f.words);
    const auto *entry = static_cast<const std::uint8_t *>(request) + sizeof f.words;
    std::uint16_t len;
    std::memcpy(&len, entry, sizeof len);
    // The entry's first two bytes give its length, themselves included in the copy. A length of
    // 300 is cut to 256, and the journal line then shows 256.
    if (len > 256) len = 256;
    f.entry.assign(entry, entry + len);
    {
        std::lock_guard lk(g_m);
        if (g_forwards.size() == kMaxForwards) g_forwards.erase(g_forwards.begin());
        g_forwards.push_back(f);
    }
    // Called after g_m is released, using the local copy. The queue filters by code, so a change
    // can be recorded above and still not reach the daemon.
    imlx_events_post(f.words[1], f.entry.data(), f.entry.size());
    note("forward code " + std::to_string(f.words[1]) + " match " + std::to_string(f.words[2]) + " number " +
         std::to_string(f.words[3]) + " length " + std::to_string(len));
    return 0;
}

int imlx_load() {
    mod_export("imlxw_reg_iml_handler", reinterpret_cast<void *>(&reg_iml_handler));
    mod_export("imlxw_KCB_interface", reinterpret_cast<void *>(&kcb_interface));
    return 0;
}

// Withdraws the two names but keeps the handler and the records, which last until imlx_clear.
int imlx_unload() {
    mod_unexport("imlxw_reg_iml_handler");
    mod_unexport("imlxw_KCB_interface");
    return 0;
}

}  // namespace

ImlxLogHandler imlx_handler() {
    std::lock_guard lk(g_m);
    return g_handler;
}

std::vector<ImlxForward> imlx_forwards() {
    std::lock_guard lk(g_m);
    return g_forwards;
}

std::vector<std::string> imlx_registrations() {
    std::lock_guard lk(g_m);
    return g_registrations;
}

// Resets this module's records only; the event queue and its session are separate and stay as they
// are.
void imlx_clear() {
    std::lock_guard lk(g_m);
    g_handler = nullptr;
    g_forwards.clear();
    g_registrations.clear();
}

}  // namespace sim

DDI_MODULE(imlx, sim::imlx_load, sim::imlx_unload);
