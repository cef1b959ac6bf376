// simctl: command-line client of the simulated machine's control socket.
//   simctl [--socket PATH] COMMAND [ARGS...]
// Prints the answer's body; exits 0 on "ok", 1 on an error answer, 2 when
// simkernel cannot be reached.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/control.h"
#include "vnl/vnl_path.h"

int main(int argc, char **argv) {
    std::string path = vnl_path("/opt/varnel/sim/run/control");
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
        path = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        std::fprintf(stderr,
                     "usage: simctl [--socket PATH] COMMAND [ARGS...]\n"
                     "commands: ping, clock, clock jump SECONDS, clock multiple N, journal [AFTER],\n"
                     "          clients, nodes, stop, nmi, mce, mca, poweroff, gpi, interrupt,\n"
                     "          trace [asic|rom|port on|off], i2c BUS [ADDRESS] FAULT on|off [ARGS],\n"
                     "          cru-event, memmap, ecc, hotadd, log add|repair|show crit|corr ...\n");
        return 2;
    }
    std::string line;
    for (; i < argc; ++i) {
        if (!line.empty()) line += ' ';
        line += argv[i];
    }
    std::string reply;
    if (!sim::control_request(path, line, &reply)) {
        std::fprintf(stderr, "simctl: cannot reach %s\n", path.c_str());
        return 2;
    }
    if (reply.rfind("ok\n", 0) == 0) {
        std::fputs(reply.c_str() + 3, stdout);
        return 0;
    }
    std::fputs(reply.c_str(), stderr);
    return 1;
}
