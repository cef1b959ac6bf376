// Interfaces from /sys/class/net and the rooted network configuration files.
#include "platform/net/netinfo.h"

#include "vnl/vnl_path.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/stat.h>

namespace vnl_net {

namespace {

// Answers questions about network interfaces from two sources: the kernel's files under
// /sys/class/net, and word tables in configuration files found through vnl_path. The tables are
// read again on each call, so edits show at once, and a missing file acts as an empty table. Blank
// and # lines are dropped but count towards the limit of 4096 lines.
std::vector<std::vector<std::string>> word_lines(const char *target_path, bool split_colon) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(vnl_path(target_path));
    std::string line;
    for (int n = 0; n < 4096 && std::getline(in, line); ++n) {
        if (split_colon)
            for (char &c : line)
                if (c == ':') c = ' ';
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word) w.push_back(word);
        if (w.empty() || w[0][0] == '#') continue;
        rows.push_back(w);
    }
    return rows;
}

}  // namespace

bool usable_name(const std::string &name) {
    // The name becomes one component of a /sys path, so a slash or a dot name must not get
    // through. 15 characters is Linux's limit for an interface name.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\0') return false;
    return true;
}

bool sys_attr(const std::string &name, const std::string &attr, std::string *value) {
    if (!usable_name(name)) return false;
    std::ifstream in("/sys/class/net/" + name + "/" + attr);
    if (!in) return false;
    std::string v;
    // Some attributes open but fail on reading, as carrier does while an interface is down. The
    // caller's value is then left untouched.
    if (!std::getline(in, v)) return false;
    *value = v;
    return true;
}

long long sys_number(const std::string &name, const std::string &attr, long long fallback) {
    std::string v;
    if (!sys_attr(name, attr, &v) || v.empty()) return fallback;
    char *end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // The whole line must be a decimal number; text such as "0x1003" gives the fallback.
    return *end == '\0' ? n : fallback;
}

bool exists(const std::string &name) {
    struct stat st;
    return usable_name(name) && stat(("/sys/class/net/" + name).c_str(), &st) == 0;
}

// An unreadable carrier counts as no link.
bool carrier(const std::string &name) { return sys_number(name, "carrier", 0) == 1; }

std::vector<std::string> netdrivers() {
    std::vector<std::string> names;
    for (auto &w : word_lines("/etc/confnet.d/netdrivers", false)) names.push_back(w[0]);
    return names;
}

std::vector<team> teams() {
    std::vector<team> t;
    for (auto &w : word_lines("/etc/inst/nd/teams", false))
        if (w.size() >= 2) t.push_back({w[0], w[1]});
    return t;
}

std::string sibling(const std::string &name) {
    for (const team &t : teams()) {
        // The lookup works in both directions, and the first row naming the interface decides.
        if (t.primary == name) return t.standby;
        if (t.standby == name) return t.primary;
    }
    return "";
}

bool is_standby(const std::string &name) {
    for (const team &t : teams())
        if (t.standby == name) return true;
    return false;
}

bool using_backup(const std::string &name) {
    for (const team &t : teams())
        if (t.primary == name) return !carrier(t.primary) && carrier(t.standby);
    return false;
}

std::vector<std::pair<std::string, std::string>> dlpimdi() {
    std::vector<std::pair<std::string, std::string>> rows;
    // Colons are split like blanks, so "net0:plorn" gives the pair net0 and plorn.
    for (auto &w : word_lines("/etc/inst/nd/dlpimdi", true))
        if (w.size() >= 2) rows.emplace_back(w[0], w[1]);
    return rows;
}

std::string associated_driver(const std::string &name) {
    for (auto &r : dlpimdi())
        if (r.first == name) return r.second;
    return "";
}

std::string ipv4_address(const std::string &name) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string out;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before its
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name || name != a->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
        out = text;
        // Only the first IPv4 address is reported; leaving by break still reaches the call that
        // frees the list.
        break;
    }
    freeifaddrs(list);
    return out;
}

}  // namespace vnl_net
