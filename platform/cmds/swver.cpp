// Stand-in for the server package's version program /opt/varnel/server/etc/swver:
// a heading, then "Server Agents:VERSION" with the version the installed
// package list gives the server package (voksvr).
#include "vnl/vnl_path.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main() {
    std::ifstream in(vnl_path("/opt/varnel/pkginfo.list"));
    std::string line, version;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string name, v;
        if (line.empty() || line[0] == '#' || !(ss >> name >> v)) continue;
        if (name == "voksvr") version = v;
    }
    if (version.empty()) {
        std::fprintf(stderr, "swver: the server package is not installed\n");
        return 1;
    }
    std::printf("Software versions of the server package\nServer Agents:%s\n", version.c_str());
    return 0;
}
