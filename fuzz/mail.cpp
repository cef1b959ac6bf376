// Mail from the package's message queue (FUZZ_KIND): 1 into the manager's
// read_mail (connect, disconnect, trap mail, dump, ...), 2 into an agent's
// read_mail (SET requests on its objects, switches, probes). The input is
// the mail after its destination field, sent through a real System V queue.
// The agent starts each input from the same state: its object's values,
// the set and trap switches and the debug flag as they were at the start.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/agent.h"
#include "framework/mailbox.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "fuzz/fuzz_support.h"
#if FUZZ_KIND == 1
#include "framework/manager/manager.h"
#endif

#include <filesystem>

namespace {

#if FUZZ_KIND == 2
registry_object *g_object = nullptr;
std::vector<unsigned char> g_values;   // the object's values at the start
#endif

void drain() {
    alignas(long) unsigned char buf[8192];
    for (int i = 0; i < 1000 && msgrcv(mbox_queue_id, buf, sizeof buf - sizeof(long), 0, IPC_NOWAIT | MSG_NOERROR) >= 0;
         ++i) {
    }
}

void remove_queue() {
    if (mbox_queue_id >= 0) mbox_remove(mbox_queue_id);
}

bool setup() {
    std::filesystem::create_directories(vnl_fuzz::root() + vnl_package.directory);
    if (mbox_create() < 0) std::abort();
    std::atexit(remove_queue);
    mbox_send_wait_ms = 0;
#if FUZZ_KIND == 2
    // Objects of each item type, one with a set action, for SET requests.
    static long dummy;
    registry_object *o = create_obj(&agent_objects, next_object_key(), "/var/spool/varnel/foundation/registry/fz/one",
                                    0, 64 + 4 + 4 + 16, 4);
    if (!o) std::abort();
    unsigned char *d = o->data;
    item_init(0, &o->items[0], "fzText", 64, REG_STRING, REG_RDWR, REG_ENABLED, d, nullptr);
    item_init(1, &o->items[1], "fzCount", 4, REG_UNSIGNED, REG_RDWR, REG_ENABLED, d + 64, nullptr);
    item_init(2, &o->items[2], "fzChecked", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, d + 68,
              [](long, registry_object *, registry_item *, void *value) {
                  std::memcpy(&dummy, value, sizeof dummy);
                  return dummy < 0 ? -1 : 0;
              });
    item_init(3, &o->items[3], "fzRaw", 16, REG_RAW, REG_RD, REG_ENABLED, d + 72, nullptr);
    log_data(o);
    g_object = o;
    g_values.assign(o->data, o->data + o->data_size);
#endif
    return true;
}

}  // namespace

#if FUZZ_KIND == 1
// The manager's end while an input runs: that input ends, the fuzzer goes on.
extern "C" [[noreturn]] void __wrap__Z17manager_terminatev() { throw vnl_fuzz::program_end{1}; }
#else
int init_agent(int, char **) { return 0; }
int get_data() { return 0; }
int shutdown_agent() { return 0; }
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static bool ready = setup();
    (void)ready;
#if FUZZ_KIND == 1
    const std::size_t room = MAIL_MANAGER_BUFSIZE;
    const long destination = MAIL_MANAGER;
#else
    const std::size_t room = MAIL_AGENT_BUFSIZE;
    const long destination = (long)getpid();
#endif
    if (size > room) return 0;
    std::vector<unsigned char> msg(sizeof(long) + size);
    std::memcpy(msg.data(), &destination, sizeof destination);
    if (size) std::memcpy(msg.data() + sizeof(long), data, size);
    if (msgsnd(mbox_queue_id, msg.data(), size, IPC_NOWAIT) != 0) return 0;
    try {
        vnl_fuzz::exit_guard guard;
#if FUZZ_KIND == 1
        read_mail(1, 0);
#else
        read_mail();
#endif
    } catch (const vnl_fuzz::program_end &) {
    }
    alarm(0);
    drain();
#if FUZZ_KIND == 2
    configure_sets(0);
    configure_traps(0);
    if (agent_debug()) {
        // Only the debug mail switches it back.
        alignas(long) unsigned char debug[sizeof(long) + 8] = {};
        std::memcpy(debug, &destination, sizeof destination);
        const long command = MAIL_DEBUG;
        std::memcpy(debug + sizeof(long) + 4, &command, sizeof command);
        if (msgsnd(mbox_queue_id, debug, 8, IPC_NOWAIT) == 0) read_mail();
        if (agent_debug()) __builtin_trap();
    }
    if (std::memcmp(g_object->data, g_values.data(), g_values.size()) != 0) {
        std::memcpy(g_object->data, g_values.data(), g_values.size());
        log_data(g_object);
    }
#endif
    return 0;
}
