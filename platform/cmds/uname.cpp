// Stand-in for the target's uname: -X prints the extended lines, with
// "Release = " and the first line of /opt/varnel/etc/uname.release under the
// root (no Release line without that file); every other use is the host's.
#include "vnl/vnl_path.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "-X") == 0) {
        struct utsname u;
        if (uname(&u) != 0) return 1;
        std::printf("System = %s\nNode = %s\n", u.sysname, u.nodename);
        std::ifstream in(vnl_path("/opt/varnel/etc/uname.release"));
        std::string release;
        if (in && std::getline(in, release)) std::printf("Release = %s\n", release.c_str());
        std::printf("Machine = %s\n", u.machine);
        return 0;
    }
    argv[0] = const_cast<char *>("uname");
    execv("/bin/uname", argv);
    std::perror("uname");
    return 127;
}
