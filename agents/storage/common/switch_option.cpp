/*
 * Turns the option word into 0 or -1 and passes it to configure_sets or configure_traps.
 */
#include "agents/storage/common/switch_option.h"

#include <cstdio>
#include <cstring>

#include "framework/agent.h"
#include "framework/log.h"

namespace {
int switch_word(const char *w) {
    if (std::strcmp(w, "OK") == 0) return 0;
    if (std::strcmp(w, "NOT_OK") == 0) return -1;
    return 9999;
}
}  // namespace

int storage_switch_option(int opt, const char *word, const char *program) {
    int v = switch_word(word);
    int rc = v == 9999 ? -1 : (opt == 's' ? configure_sets(v) : configure_traps(v));
    // The configure call has to echo its value, so for NOT_OK an rc of -1 means success.
    if (v == 9999 || rc != v) {
        log_message(stderr, opt == 's' ? "%s: Bad set argument: %s\n" : "%s: Bad trap argument: %s\n", program, word);
        return -1;
    }
    return 0;
}
