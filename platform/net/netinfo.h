// Linux's view of the network interfaces and the target's network
// configuration files, shared by the stand-ins for netinfo, /etc/nd, ndstat,
// ifconfig and resmgr and by simkernel's NIC drivers.
//   /etc/confnet.d/netdrivers   one interface a line, its first word
//   /etc/inst/nd/dlpimdi        "interface:driver-instance" a line
//   /etc/inst/nd/teams          "primary standby" a line (failover pairs)
// Interfaces are read from /sys/class/net of the caller's namespace.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vnl_net {

// A name that can be a Linux interface: 1 to 15 bytes, no '/', no blank, not "." or "..".
bool usable_name(const std::string &name);

// /sys/class/net/<name>/<attr> with the newline removed; false when unreadable.
bool sys_attr(const std::string &name, const std::string &attr, std::string *value);
// The attribute as a number; `fallback` when unreadable or not a number.
long long sys_number(const std::string &name, const std::string &attr, long long fallback);
bool exists(const std::string &name);
bool carrier(const std::string &name);   // false for a down or missing interface

// The words of the first column of netdrivers, in file order.
std::vector<std::string> netdrivers();

struct team {
    std::string primary, standby;
};
std::vector<team> teams();
// The other member of the name's team; empty when it is in none.
std::string sibling(const std::string &name);
bool is_standby(const std::string &name);
// A primary whose carrier is lost while its standby's is up runs on the standby.
bool using_backup(const std::string &name);

// dlpimdi rows {interface, driver instance}.
std::vector<std::pair<std::string, std::string>> dlpimdi();
std::string associated_driver(const std::string &name);

// The IPv4 address of the interface, dotted; empty when it has none.
std::string ipv4_address(const std::string &name);

}  // namespace vnl_net
