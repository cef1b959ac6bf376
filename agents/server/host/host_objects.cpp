// What the frame and the groups share: the program name, the paths and the
// poll period.
#include "agents/server/host/host_objects.h"

#include "framework/package.h"

const char *host_program = "vokhostd";

std::string host_path(const char *name) { return std::string(vnl_package.registry_root) + "/host/" + name; }

std::string host_root_path(const char *name) { return std::string(vnl_package.registry_root) + "/" + name; }

int host_poll_period() {
    int p = agent_poll_interval();
    return p > 0 ? p : 30;
}
