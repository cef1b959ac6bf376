// Stand-ins for the target's network commands, one program named by argv[0]:
//   netinfo -l dev             the interfaces of /etc/confnet.d/netdrivers, one a line
//   nd info KEY NAME           "NAME KEY value" for is_primary, sibling_interface,
//                              using_backup (Y/N) and associated_driver
//   ndstat [-l] /dev/NAME      "Rx In packets P bytes B", "Tx Out packets P bytes B",
//                              and "Link speed S Mb/s" when Linux knows the speed
//   ifconfig NAME              "NAME: flags=...", "\tinet A.B.C.D" (IPv4 only), "\tether ..."
//   resmgr -m MODULE           one line per board or NIC of that driver module in the
//                              running profile: KEY MODNAME UNIT IPL ITYPE BUSTYPE IRQ
//                              IOSTART IOEND MEMSTART MEMEND DMAC BINDCPU BRDID SBRDID
//                              ENTRYTYPE SLOT (words 0 to 16; "-" when absent)
//   resmgr -p PARAM            the parameter's value of every board that has it, one a line
// The running profile is the copy simkernel leaves in /opt/varnel/sim/run/profile.json,
// else the installed default.
#include "platform/net/netinfo.h"
#include "vnl/vnl_path.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

using vnl_net::usable_name;

namespace {

// Runs one of five small network commands, chosen by the last path component of argv[0], and
// prints its answer as plain text. The interface commands take their facts from the vnl_net
// functions, which read /sys/class/net and the configuration files. The resmgr command instead
// loads a JSON profile and prints its boards and NICs, passing values through helpers that turn
// absent or unusable ones into "-". Wrong arguments end with status 2, an unknown interface with
// status 1.
const char *base_name(const char *p) {
    const char *s = std::strrchr(p, '/');
    return s ? s + 1 : p;
}

int usage(const char *prog, const char *text) {
    std::fprintf(stderr, "usage: %s %s\n", prog, text);
    return 2;
}

int netinfo(int argc, char **argv) {
    if (argc != 3 || std::strcmp(argv[1], "-l") != 0 || std::strcmp(argv[2], "dev") != 0)
        return usage("netinfo", "-l dev");
    for (const std::string &n : vnl_net::netdrivers()) std::printf("%s\n", n.c_str());
    return 0;
}

int nd(int argc, char **argv) {
    if (argc != 4 || std::strcmp(argv[1], "info") != 0)
        return usage("nd", "info is_primary|sibling_interface|using_backup|associated_driver NAME");
    std::string key = argv[2], name = argv[3];
    std::string value;
    // A name that is in no team also answers Y, since only a listed standby gives N.
    if (key == "is_primary") value = vnl_net::is_standby(name) ? "N" : "Y";
    else if (key == "sibling_interface") value = vnl_net::sibling(name);
    else if (key == "using_backup") value = vnl_net::using_backup(name) ? "Y" : "N";
    else if (key == "associated_driver") value = vnl_net::associated_driver(name);
    else return usage("nd", "info is_primary|sibling_interface|using_backup|associated_driver NAME");
    std::printf("%s %s %s\n", name.c_str(), key.c_str(), value.c_str());
    return 0;
}

// "/dev/NAME" (or NAME) to the interface name.
std::string device_name(const char *arg) {
    std::string a = arg;
    // rfind with position 0 matches only at the start, so "/dev/net0" becomes "net0" and "net0"
    // stays as it is.
    return a.rfind("/dev/", 0) == 0 ? a.substr(5) : a;
}

int ndstat(int argc, char **argv) {
    int i = 1;
    // The -l is accepted and skipped; the output is the same with or without it.
    if (i < argc && std::strcmp(argv[i], "-l") == 0) ++i;
    // Exactly one argument must remain, which rejects both a missing device and extra words.
    if (i + 1 != argc) return usage("ndstat", "[-l] /dev/NAME");
    std::string name = device_name(argv[i]);
    if (!vnl_net::exists(name)) {
        std::fprintf(stderr, "ndstat: %s: no such device\n", argv[i]);
        return 1;
    }
    // A counter that cannot be read prints as 0, so both lines always have the same shape.
    auto stat = [&](const char *attr) { return vnl_net::sys_number(name, std::string("statistics/") + attr, 0); };
    std::printf("Rx In packets %lld bytes %lld\n", stat("rx_packets"), stat("rx_bytes"));
    std::printf("Tx Out packets %lld bytes %lld\n", stat("tx_packets"), stat("tx_bytes"));
    long long speed = vnl_net::sys_number(name, "speed", -1);
    // An unreadable speed falls back to -1, and the test for a positive value drops the line for
    // that as well as for a reported 0 or negative speed.
    if (speed > 0) std::printf("Link speed %lld Mb/s\n", speed);
    return 0;
}

int ifconfig(int argc, char **argv) {
    if (argc != 2) return usage("ifconfig", "NAME");
    std::string name = argv[1];
    if (!vnl_net::exists(name)) {
        std::fprintf(stderr, "ifconfig: %s: no such interface\n", name.c_str());
        return 1;
    }
    long long flags = 0;
    std::string f;
    // Linux writes the flags in hex, such as 0x1003, which base 16 accepts with its prefix.
    // sys_number parses base 10 and would stop at the x.
    if (vnl_net::sys_attr(name, "flags", &f)) flags = std::strtoll(f.c_str(), nullptr, 16);
    // Bit 0 is the interface's up flag: 0x1003 prints as flags=1003<UP>, 0x1002 as
    // flags=1002<DOWN>. The other flags show only in the number.
    std::printf("%s: flags=%llx<%s> mtu %lld\n", name.c_str(), flags, (flags & 1) ? "UP" : "DOWN",
                vnl_net::sys_number(name, "mtu", 0));
    std::string addr = vnl_net::ipv4_address(name);
    if (!addr.empty()) std::printf("\tinet %s\n", addr.c_str());
    std::string mac;
    if (vnl_net::sys_attr(name, "address", &mac)) std::printf("\tether %s\n", mac.c_str());
    return 0;
}

nlohmann::json running_profile() {
    for (const char *p : {"/opt/varnel/sim/run/profile.json", "/opt/varnel/sim/profiles/default.json"}) {
        std::ifstream in(vnl_path(p));
        // Only a file that cannot be opened leads on to the next path.
        if (!in) continue;
        try {
            return nlohmann::json::parse(in);
        } catch (const std::exception &) {
            // A profile that does not parse counts as an empty one; the default is not tried in
            // its place, so resmgr then lists no boards.
            return nlohmann::json::object();
        }
    }
    return nlohmann::json::object();
}

std::string value_text(const nlohmann::json &v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    // Array elements are joined with "-", nested ones too: ["300", "31f"] becomes "300-31f". Null,
    // booleans, fractions and objects end up as a single "-".
    if (v.is_array()) {
        std::string s;
        for (auto &e : v) s += (s.empty() ? "" : "-") + value_text(e);
        return s;
    }
    return "-";
}

long long number_of(const nlohmann::json &v, long long fallback) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char *end = nullptr;
        // Base 0 lets the prefix choose: "0x300" is 768, "300" is 300 and "010" is 8. The whole
        // string must be used up, so "12ab" gives the fallback.
        long long n = std::strtoll(s.c_str(), &end, 0);
        if (!s.empty() && *end == '\0') return n;
    }
    // An array stands for its first element, however deeply nested. This lets callers pass a whole
    // range and get its start: [["0xd0000", "0xd3fff"]] yields 0xd0000.
    if (v.is_array() && !v.empty()) return number_of(v[0], fallback);
    return fallback;
}

std::string hex_or_dash(const nlohmann::json &v) {
    // -1 marks a value that is missing or not a number, so negative values print as "-" too. The
    // hex has no prefix: 768 prints as 300.
    long long n = number_of(v, -1);
    if (n < 0) return "-";
    char b[24];
    std::snprintf(b, sizeof b, "%llx", n);
    return b;
}

std::string dec_or_dash(const nlohmann::json &v) {
    long long n = number_of(v, -1);
    return n < 0 ? "-" : std::to_string(n);
}

// The driver module of an instance name: "plorn1" -> "plorn".
std::string module_of(const std::string &instance, std::string *unit) {
    // Walks back over the trailing digits, so "plorn12" gives "plorn" and unit "12", while a name
    // without digits gets unit "0".
    std::size_t e = instance.size();
    while (e > 0 && std::isdigit(static_cast<unsigned char>(instance[e - 1]))) --e;
    *unit = e < instance.size() ? instance.substr(e) : "0";
    return instance.substr(0, e);
}

void rm_line(long long key, const std::string &mod, const std::string &unit, const nlohmann::json &irq,
             const nlohmann::json &io_start, const nlohmann::json &io_end, const nlohmann::json &mem_start,
             const nlohmann::json &mem_end, const nlohmann::json &dma, const nlohmann::json &brdid,
             const nlohmann::json &slot) {
    // The order must match the header resmgr prints, because readers find a word by its position.
    // IPL, ITYPE, BUSTYPE and ENTRYTYPE are the constants 5, 4, 4 and 1, and BINDCPU and SBRDID
    // are always "-".
    std::printf("%lld %s %s 5 4 4 %s %s %s %s %s %s - %s - 1 %s\n", key, mod.c_str(), unit.c_str(),
                dec_or_dash(irq).c_str(), hex_or_dash(io_start).c_str(), hex_or_dash(io_end).c_str(),
                hex_or_dash(mem_start).c_str(), hex_or_dash(mem_end).c_str(), dec_or_dash(dma).c_str(),
                brdid.is_null() ? "-" : value_text(brdid).c_str(), dec_or_dash(slot).c_str());
}

int resmgr(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "-m") != 0 && std::strcmp(argv[1], "-p") != 0))
        return usage("resmgr", "-m MODULE | -p PARAM");
    const nlohmann::json profile = running_profile();
    const nlohmann::json null;
    const std::string want = argv[2];
    // Yields null for a missing key and also when o is not an object, so lookups can be chained
    // without checking each level.
    auto at = [&](const nlohmann::json &o, const char *k) -> const nlohmann::json & {
        return o.is_object() && o.contains(k) ? o.at(k) : null;
    };
    // IOADDR ["start", "end"]; MEMADDR [["start", "end"], ...]: the first range's end.
    auto range_end = [&](const nlohmann::json &v) -> const nlohmann::json & {
        if (!v.is_array() || v.empty()) return null;
        // A nested array means a list of ranges, of which only the first is used; a flat one is
        // itself the range. A range with no second element has no end and prints "-".
        if (v[0].is_array()) return v[0].size() > 1 ? v[0][1] : null;
        return v.size() > 1 ? v[1] : null;
    };
    const nlohmann::json &boards = at(profile, "boards");
    // The option was checked above to be -m or -p, so its second character is enough to tell them
    // apart.
    if (argv[1][1] == 'p') {
        if (boards.is_array())
            for (auto &b : boards) {
                const nlohmann::json &v = at(at(b, "values"), want.c_str());
                if (!v.is_null()) std::printf("%s\n", value_text(v).c_str());
            }
        return 0;
    }
    // The header is printed even when no line follows; -p prints none.
    std::printf("KEY MODNAME UNIT IPL ITYPE BUSTYPE IRQ IOSTART IOEND MEMSTART MEMEND DMAC BINDCPU BRDID SBRDID "
                "ENTRYTYPE SLOT\n");
    long long key = 1;
    if (boards.is_array())
        for (auto &b : boards) {
            std::string unit;
            std::string mod = at(b, "driver").is_string() ? at(b, "driver").get<std::string>() : "";
            // A board without its own key takes the next number after the one before. Boards with
            // no key, key 7 and no key get 1, 7 and 8.
            long long k = number_of(at(b, "key"), key);
            key = k + 1;
            // The filter comes after the numbering, so a board keeps the same key whichever module
            // is asked for.
            if (mod != want) continue;
            const nlohmann::json &v = at(b, "values");
            const nlohmann::json &io = at(v, "IOADDR"), &mem = at(v, "MEMADDR");
            // Boards are always unit 0. The ranges go in whole, since hex_or_dash picks out their
            // first number.
            rm_line(k, mod, "0", at(v, "IRQ"), io, range_end(io), mem, range_end(mem),
                    at(v, "DMAC"), at(v, "BRDID"), at(v, "SLOT"));
        }
    const nlohmann::json &nics = at(profile, "nics");
    if (nics.is_array())
        for (auto &n : nics) {
            std::string unit;
            const nlohmann::json &drv = at(n, "driver");
            // A NIC's driver is an instance name, which supplies both the module to match and the
            // unit.
            std::string mod = module_of(drv.is_string() ? drv.get<std::string>() : "", &unit);
            // NICs carry on from the last board's key, and advance it even when the filter skips
            // them.
            long long k = key++;
            if (mod != want) continue;
            // The nulls leave the range ends and the board id as "-".
            rm_line(k, mod, unit, at(n, "irq"), at(n, "io"), null, at(n, "memory"), null, at(n, "dma"), null,
                    at(n, "slot"));
        }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *prog = base_name(argv[0]);
    if (std::strcmp(prog, "netinfo") == 0) return netinfo(argc, argv);
    if (std::strcmp(prog, "nd") == 0) return nd(argc, argv);
    if (std::strcmp(prog, "ndstat") == 0) return ndstat(argc, argv);
    if (std::strcmp(prog, "ifconfig") == 0) return ifconfig(argc, argv);
    if (std::strcmp(prog, "resmgr") == 0) return resmgr(argc, argv);
    std::fprintf(stderr, "%s: not a network command (netinfo, nd, ndstat, ifconfig, resmgr)\n", prog);
    return 2;
}
