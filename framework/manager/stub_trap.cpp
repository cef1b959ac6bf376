// Trap mails are logged and dropped until the trap relay takes them.
// Replaced, with this file, by the trap relay.
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"

#include "framework/log.h"

#include <cstdio>

int relay_trap(const trap_request *mail, std::size_t) {
    log_message(stderr, "%s: relay_trap: trap %ld of %.60s dropped\n", manager_program(), mail->trap_number,
                mail->subpath);
    return 0;
}
