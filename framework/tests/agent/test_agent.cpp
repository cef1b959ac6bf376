// A small agent for the run time's tests: two registry objects under
// <registry root>/testagt with one item of each kind a SET can meet.
//   -p N -s OK|NOT_OK -t OK|NOT_OK -i    as the agents' common options
//   -F A:B    get_data calls A to B (counted from 1) fail
//   -I        init_agent fails
// SIGUSR1 raises one trap at the next get_data: odd ones list items 0 and 1
// of testagt/entry.3, even ones list none (testagt/scalars).
#include "framework/agent.h"
#include "framework/log.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Publishes two registry objects, keeps a call counter in one of them and sends a trap on request,
// logging the steps to stderr where a test can follow them. init_agent parses the options, creates
// both objects and ties their items to fields of their data blocks; it has to succeed before
// get_data, which uses g_scalars unchecked. The signal handler only sets a flag, and the next
// get_data consumes it and sends the trap. The set actions judge a new value on every operation
// but store it only on commit. shutdown_agent deletes the objects first, then the directories left
// empty.
struct scalars_data {
    unsigned long count;  // vnlTestCount: get_data calls
    long disabled;        // vnlTestDisabled
    long level;           // vnlTestLevel: 0..100, checked by its set_action
    char name[16];        // vnlTestName: plain writable string
};

struct entry_data {
    long index;    // vnlTestEntryIndex
    char note[8];  // vnlTestEntryNote: accepted without rewriting the file
};

registry_object *g_scalars = nullptr;
registry_object *g_entry = nullptr;
// The default range 0 to -1 is empty, so without -F no call of get_data fails.
int g_fail_from = 0, g_fail_to = -1;
int g_calls = 0;
int g_traps = 0;
// A flag, not a count: several signals before the next get_data give one trap.
volatile sig_atomic_t g_trap_wanted = 0;

void on_usr1(int) { g_trap_wanted = 1; }


// Checks the range on every operation but writes the item only on commit. 100 is stored and gives
// 0; 101 gives -1 on each operation, commit included, and the old level stays.
int level_action(long op, registry_object *, registry_item *item, void *value) {
    long v;
    std::memcpy(&v, value, sizeof v);
    int rc = v < 0 || v > 100 ? -1 : 0;
    if (rc == 0 && op == SET_OP_COMMIT) std::memcpy(registry_item_value(item), &v, sizeof v);
    log_message(stderr, "set_action vnlTestLevel op %ld value %ld rc %d\n", op, v, rc);
    return rc;
}

// Keeps at most seven characters, since v starts zeroed and its last byte is never written:
// "abcdefgh" becomes "abcdefg". The value has to be a NUL-terminated string.
int note_action(long op, registry_object *, registry_item *item, void *value) {
    char v[sizeof(entry_data::note)] = {};
    std::strncpy(v, static_cast<const char *>(value), sizeof v - 1);
    // Copies all eight bytes, so nothing of a longer old note remains behind the new one.
    if (op == SET_OP_COMMIT) std::memcpy(registry_item_value(item), v, sizeof v);
    log_message(stderr, "set_action vnlTestEntryNote op %ld value %s rc 1\n", op, v);
    return 1;
}

registry_object *make_object(const char *name, int parse, long data_size, long items) {
    std::string path = std::string(vnl_package.registry_root) + "/testagt/" + name;
    return create_obj(&agent_objects, next_object_key(), path.c_str(), parse, data_size, items);
}

int usage(const char *prog) {
    std::fprintf(stderr, "USAGE %s: [-p secs] [-s OK|NOT_OK] [-t OK|NOT_OK] [-i] [-F a:b] [-I]\n", prog);
    return -1;
}

// Words are matched exactly, case included. Any other word yields 1, which is left to
// configure_sets or configure_traps to refuse; init_agent shows the usage when they return
// nonzero.
int switch_word(const char *w) {
    if (std::strcmp(w, "OK") == 0) return 0;
    if (std::strcmp(w, "NOT_OK") == 0) return -1;
    return 1;
}

void raise_trap() {
    // Counting before use makes the first trap number 1, hence odd, and gives the text and the
    // last argument of send_trap the same number.
    ++g_traps;
    char text[64];
    std::snprintf(text, sizeof text, "test trap %d", g_traps);
    int rc;
    if (g_traps % 2) {
        const long items[] = {0, 1};
        rc = send_trap(g_entry, items, 2, text, g_traps);
    } else {
        rc = send_trap(g_scalars, nullptr, 0, text, g_traps);
    }
    log_message(stderr, "trap %d rc %d\n", g_traps, rc);
}

}  // namespace

int init_agent(int argc, char **argv) {
    int opt;
    while ((opt = getopt(argc, argv, "p:s:t:iF:I")) != -1) {
        switch (opt) {
        case 'p': set_poll_interval(std::atoi(optarg)); break;
        case 's': if (configure_sets(switch_word(optarg)) != 0) return usage(argv[0]); break;
        case 't': if (configure_traps(switch_word(optarg)) != 0) return usage(argv[0]); break;
        case 'i': set_ignore_stop(1); break;
        case 'F':
            // Both numbers are required: "3:5" fails calls 3, 4 and 5, while "3" converts one
            // field and ends in the usage text.
            if (std::sscanf(optarg, "%d:%d", &g_fail_from, &g_fail_to) != 2) return usage(argv[0]);
            break;
        case 'I': log_message(stderr, "init_agent failed\n"); return -1;
        default: return usage(argv[0]);
        }
    }
    // Installed before any object exists, because the default action of SIGUSR1 would end the
    // process. The zeroed flags leave out SA_RESTART, so the signal can interrupt a blocking call.
    struct sigaction sa{};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);

    // The last argument is the number of items and must match the item_init calls below.
    g_scalars = make_object("scalars", 0, sizeof(scalars_data), 4);
    g_entry = make_object("entry.3", 1, sizeof(entry_data), 2);
    if (!g_scalars || !g_entry) return -1;
    auto *s = data_of<scalars_data>(g_scalars);
    registry_item *si = g_scalars->items;
    // Items point straight into the object's data block, so later writes to the struct fields are
    // what log_data sees. The length 4 fits the fields where long has four bytes.
    item_init(0, &si[0], "vnlTestCount", 4, REG_UNSIGNED, REG_RD, REG_ENABLED, &s->count, nullptr);
    item_init(1, &si[1], "vnlTestDisabled", 4, REG_SIGNED, REG_RDWR, REG_DISABLED, &s->disabled, nullptr);
    item_init(2, &si[2], "vnlTestLevel", 4, REG_SIGNED, REG_RDWR, REG_ENABLED, &s->level, level_action);
    item_init(3, &si[3], "vnlTestName", sizeof s->name, REG_STRING, REG_RDWR, REG_ENABLED, s->name, nullptr);
    s->level = 50;
    std::strcpy(s->name, "initial");
    auto *e = data_of<entry_data>(g_entry);
    registry_item *ei = g_entry->items;
    item_init(0, &ei[0], "vnlTestEntryIndex", 4, REG_SIGNED, REG_RD, REG_ENABLED, &e->index, nullptr);
    item_init(1, &ei[1], "vnlTestEntryNote", sizeof e->note, REG_STRING, REG_WR, REG_ENABLED, e->note,
              note_action);
    // Matches the 3 in the object's name, entry.3.
    e->index = 3;
    std::strcpy(e->note, "none");
    if (log_data(g_scalars) != 0 || log_data(g_entry) != 0) return -1;
    log_message(stderr, "init_agent done\n");
    return 0;
}

// A wanted trap goes out even in a call that then fails. A failing call leaves the count alone:
// with -F 2:3 the published count goes from 1 to 4.
int get_data() {
    ++g_calls;
    if (g_trap_wanted) {
        // Cleared before sending, so a signal that arrives during raise_trap is kept for the next
        // call.
        g_trap_wanted = 0;
        raise_trap();
    }
    if (g_calls >= g_fail_from && g_calls <= g_fail_to) {
        log_message(stderr, "get_data %d failed\n", g_calls);
        return -1;
    }
    data_of<scalars_data>(g_scalars)->count = (unsigned long)g_calls;
    log_data(g_scalars);
    log_message(stderr, "get_data %d\n", g_calls);
    return 0;
}

int shutdown_agent() {
    delete_obj(&agent_objects, nullptr, 0);
    std::string dir = std::string(vnl_package.registry_root) + "/testagt";
    // The subdirectory goes before its parent, which could not be empty otherwise. Both tests for
    // emptiness spare directories that still hold other entries.
    if (dir_is_empty(dir.c_str())) remove_empty_dir(dir.c_str());
    if (dir_is_empty(vnl_package.registry_root)) remove_empty_dir(vnl_package.registry_root);
    log_message(stderr, "shutdown_agent\n");
    return 0;
}
