// Without a SMUX session: the manager starts, then only handles mail.
// Replaced, with this file, by the SMUX session code.
#include "framework/manager/manager.h"

void smux_shutdown() {}

int manager_main() {
    manager_init();
    manager_start_tick();
    manager_mail_loop();
}
