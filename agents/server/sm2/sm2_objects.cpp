// voksm2d's state, its objects' directory and lookup, the misc condition
// the controller group keeps, and the debug lines.
#include "agents/server/sm2/sm2_objects.h"

#include "framework/log.h"
#include "framework/package.h"
#include "framework/registry.h"

#include <cstdarg>
#include <cstdio>

// Holds the state and the small helpers the groups share: debug output, the vkcb path, object
// lookup, the poll period and the misc condition.
const char *sm2_program = "voksm2d";
sm2_state sm2;

void sm2_debug(const char *format, ...) {
    if (!sm2.debug) return;
    va_list ap;
    va_start(ap, format);
    char line[1024];
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    log_message(stderr, "%s", line);
}

std::string sm2_dir() { return std::string(vnl_package.registry_root) + "/vkcb"; }

registry_object *sm2_find(const char *name) {
    std::string sub = std::string("vkcb/") + name;
    return find_obj(&agent_objects, 0, sub.c_str());
}

// Turns an interval of 0 or less into 1, so a caller passing it to alarm() doesn't cancel the
// timer.
int sm2_poll_period() {
    int p = agent_poll_interval();
    return p > 0 ? p : 1;
}

int set_misc_condition(int condition) {
    if (condition < 1 || condition > 4) return 0;
    registry_object *o = sm2_find("misc");
    if (!o) return -1;
    // Slot 2 of the misc data is the condition; log_data follows the store so it gets the new
    // value.
    reinterpret_cast<std::int32_t *>(o->data)[2] = condition;
    log_data(o);
    return 1;
}
