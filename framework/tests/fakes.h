// Test doubles for the commands the library runs: scripts under the test
// root that record their argument vectors and answer from files.
#pragma once
#include "tests/support/test_root.h"

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fakes {

inline std::string rooted(const std::string &target) { return vnl_test::root() + target; }

inline void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// /usr/bin/getone: records "$@" (one word a line, "--" after each call);
// answers "Value: <tmp/getone.value or 42>" for the communities listed in
// tmp/getone.good, "no response" otherwise.
inline void install_getone() {
    write_file(rooted("/usr/bin/getone"),
               "#!/bin/sh\n"
               "f=\"$VARNEL_ROOT/tmp/getone\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$f.calls\"\n"
               "echo -- >> \"$f.calls\"\n"
               "if [ -f \"$f.good\" ] && grep -qxF -- \"$2\" \"$f.good\"; then\n"
               "  v=42; [ -f \"$f.value\" ] && v=$(cat \"$f.value\")\n"
               "  printf 'Name: %s\\nType: INTEGER\\nValue: %s\\n' \"$3\" \"$v\"; exit 0\n"
               "fi\n"
               "echo \"getone: $1: no response\"; exit 1\n",
               0755);
}

inline void set_good_communities(const std::vector<std::string> &good) {
    std::string s;
    for (const auto &g : good) s += g + "\n";
    write_file(rooted("/tmp/getone.good"), s);
    std::remove(rooted("/tmp/getone.calls").c_str());
}

// The argument vectors of the getone runs since set_good_communities.
inline std::vector<std::vector<std::string>> getone_calls() {
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(read_file(rooted("/tmp/getone.calls")));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "--")
            calls.emplace_back();
        else
            calls.back().push_back(line);
    }
    calls.pop_back();
    return calls;
}

inline void write_comm(const std::string &text) { write_file(rooted("/etc/netmgt/snmpd.comm"), text); }

}  // namespace fakes
