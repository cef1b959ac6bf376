// The local files the agents and imlxd read (FUZZ_KIND), each written from
// the input under the private root and read as the program reads it. The
// input's parts are separated by NUL bytes.
//   1 the NIC agent's: the interface and driver table /etc/inst/nd/dlpimdi,
//     a driver's description file, the system-id community file and a
//     command-line file (parts in that order)
//   2 the standard equipment agent's board name file: the first line gives
//     the keys of one more lookup, the rest is the file
//   3 the SNMP community file /etc/netmgt/snmpd.comm, both readings (a last
//     working line is added, so that every input is read in full)
//   4 imlxd's facility and mail files and an IML entry to log (parts in
//     that order): the entry's line, the facility, the console, the mail
// No program is run (programs.cpp). Asserted: no mail address is handed to
// mail where it would take it for an option.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vnl/run_program.h"

#if FUZZ_KIND == 1
#include "agents/server/nic/nic_groups.h"
#elif FUZZ_KIND == 2
#include "agents/server/stdeq/stdeq_groups.h"
#elif FUZZ_KIND == 3
#include "framework/util.h"
#elif FUZZ_KIND == 4
// imlxd is one program file: its readers are taken in with it, its main renamed.
#define main imlxd_main
#include "iml/imlxd/imlxd.cpp"
#undef main
#endif

namespace {

std::vector<std::string> parts_of(const uint8_t *data, std::size_t size, std::size_t most) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < most) parts.emplace_back();
        else parts.back().push_back(static_cast<char>(data[i]));
    }
    parts.resize(most);
    return parts;
}

void put(const std::string &subpath, const std::string &text) {
    vnl_fuzz::put_file(subpath, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    static const bool ready = [] {
        vnl_fuzz::root();
        std::filesystem::create_directories(vnl_fuzz::root() + "/tmp");
        std::filesystem::create_directories(vnl_fuzz::root() + "/dev");
        return true;
    }();
    (void)ready;
#if FUZZ_KIND == 1
    const std::vector<std::string> p = parts_of(data, size, 4);
    put("/etc/inst/nd/dlpimdi", p[0]);
    put("/usr/lib/netcfg/info/fuzznic", p[1]);
    put("/opt/varnel/nic/etc/community", p[2]);
    chmod((vnl_fuzz::root() + "/opt/varnel/nic/etc/community").c_str(), 0644);
    put("/etc/fuzz/command", p[3]);
    char out[256] = {};
    nic_model_lookup(out, "fuzznic");
    system_id_community();
    char line[128] = {};
    read_command_line({"/etc/fuzz/command"}, 2, line, sizeof line);
    static nic_agent_data d{};
    for (int i = 0; i < NIC_SLOTS; ++i) d.nic_name[i].clear(), d.driver_class[i] = -1;
    d.nic_name[0] = "net0";
    d.nic_name[1] = "net1";
    static ifphys_data stats{};
    for (const char *name : {"net0", "net1", "net2"}) find_nic_drivers(&d, name, &stats);
#elif FUZZ_KIND == 2
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::size_t nl = text.find('\n');
    const std::string first = text.substr(0, nl);
    put("/etc/fuzz/boardid", nl == std::string::npos ? std::string() : text.substr(nl + 1));
    static const bool named = (set_board_names_file("/etc/fuzz/boardid"), true);
    (void)named;
    std::vector<std::string> keys;
    for (std::size_t at = 0; at < first.size() && keys.size() < 8;) {
        std::size_t end = first.find(' ', at);
        if (end == std::string::npos) end = first.size();
        if (end > at) keys.push_back(first.substr(at, end - at));
        at = end + 1;
    }
    std::string rest;
    board_names_match("/etc/fuzz/boardid", keys, &rest, false);
    board_names_match("/etc/fuzz/boardid", keys, &rest, true);
    char name[128];
    int found = 0;
    board_name_lookup("EISA", keys.empty() ? "CPQ0001" : keys[0].c_str(), name, sizeof name, &found);
    machine_name_lookup("CPQ0509", keys.size() > 1 ? keys[1].c_str() : "CPQ0001", name, sizeof name);
    pci_class_name(name, sizeof name, 2, 0, 0);
    pci_class_name(name, sizeof name, 1, 4, 0);
#elif FUZZ_KIND == 3
    std::string text(reinterpret_cast<const char *>(data), size);
    text += "\nip fuzzfallback 127.0.0.1 READ\n";
    put("/etc/netmgt/snmpd.comm", text);
    for (const community_policy *p : {&community_current, &community_legacy}) {
        char *c = find_community_with(*p);
        if (!c) __builtin_trap();   // the last line always works
        std::free(c);
    }
#elif FUZZ_KIND == 4
    const std::vector<std::string> p = parts_of(data, size, 3);
    put("/etc/imlxdl.conf", p[0]);
    put("/etc/imlxdm.conf", p[1]);
    put("/dev/console", "");
    std::vector<std::uint8_t> entry(VNLEVT_BUFFER_SIZE, 0);
    std::memcpy(entry.data(), p[2].data(), std::min(entry.size(), p[2].size()));
    imlxdc_translate_and_log(reinterpret_cast<EVT_LOG_ENTRY *>(entry.data()), true, true);
#endif
    return 0;
}
