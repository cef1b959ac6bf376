// simctl: command-line client of the simulated machine's control socket.
//   simctl [--socket PATH] COMMAND [ARGS...]
// `simctl help` prints the reference of the commands the machine serves.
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
                     "       simctl help     the commands of the running machine\n");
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
