// Stand-in for the target's pkginfo: answers from the package list the
// install writes, /opt/varnel/pkginfo.list (one package a line: name,
// version, category, description; "#" starts a comment), then from the
// machine's Debian package database (/var/lib/dpkg/status, read only), whose
// installed packages stand for the operating system's own.
//   pkginfo [NAME...]       short listing
//   pkginfo -l [NAME...]    long listing (PKGINST:, NAME:, ..., VERSION:, STATUS:)
//   pkginfo -x [NAME...]    extracted listing: name and description, then "(i386) VERSION"
// A name that is not in the list: an error line on standard error, exit 1.
#include "vnl/vnl_path.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kList = "/opt/varnel/pkginfo.list";
constexpr const char *kDpkgStatus = "/var/lib/dpkg/status";

struct package {
    std::string name, version, category, description;
    std::string arch = "i386", vendor = "Varnel";
};

// The installed packages of the Debian database: one paragraph a package.
void load_dpkg(std::vector<package> &out) {
    std::ifstream in(kDpkgStatus);
    std::string line;
    package p;
    bool installed = false;
    auto flush = [&] {
        if (installed && !p.name.empty() && !p.version.empty()) out.push_back(p);
        p = package{};
        p.category = "system";
        p.vendor = "Debian";
        installed = false;
    };
    flush();
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        auto field = [&](const char *key, std::string *value) {
            std::size_t n = std::strlen(key);
            if (line.compare(0, n, key) != 0) return false;
            std::size_t at = line.find_first_not_of(' ', n);
            *value = at == std::string::npos ? "" : line.substr(at);
            return true;
        };
        std::string status;
        if (field("Package:", &p.name) || field("Version:", &p.version) || field("Architecture:", &p.arch) ||
            field("Description:", &p.description))
            continue;
        if (field("Status:", &status)) installed = status == "install ok installed";
    }
    flush();
}

std::vector<package> load() {
    std::vector<package> out;
    std::ifstream in(vnl_path(kList));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        package p;
        if (!(ss >> p.name >> p.version >> p.category)) continue;
        std::getline(ss >> std::ws, p.description);
        out.push_back(p);
    }
    load_dpkg(out);
    return out;
}

void print(const package &p, char mode) {
    switch (mode) {
    case 'l':
        std::printf("   PKGINST:  %s\n      NAME:  %s\n  CATEGORY:  %s\n      ARCH:  %s\n"
                    "   VERSION:  %s\n    VENDOR:  %s\n    STATUS:  completely installed\n\n",
                    p.name.c_str(), p.description.c_str(), p.category.c_str(), p.arch.c_str(),
                    p.version.c_str(), p.vendor.c_str());
        break;
    case 'x':
        std::printf("%-14s %s\n%-14s (%s) %s\n", p.name.c_str(), p.description.c_str(), "",
                    p.arch.c_str(), p.version.c_str());
        break;
    default:
        std::printf("%-12s %-14s %s\n", p.category.c_str(), p.name.c_str(), p.description.c_str());
        break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    char mode = 's';
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!std::strcmp(argv[i], "-l")) mode = 'l';
        else if (!std::strcmp(argv[i], "-x")) mode = 'x';
        else {
            std::fprintf(stderr, "UX:pkginfo: ERROR: unknown option %s\n", argv[i]);
            return 1;
        }
    }
    std::vector<package> list = load();
    if (i == argc) {
        for (const auto &p : list) print(p, mode);
        return 0;
    }
    int rc = 0;
    for (; i < argc; ++i) {
        bool found = false;
        for (const auto &p : list)
            if (p.name == argv[i]) {
                print(p, mode);
                found = true;
                break;
            }
        if (!found) {
            std::fprintf(stderr, "UX:pkginfo: ERROR: information for \"%s\" was not found\n", argv[i]);
            rc = 1;
        }
    }
    return rc;
}
