// info group: the operating system's identity from uname and whether the
// telnet port is taken.
#include "agents/server/host/host_objects.h"

#include "framework/registry.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Publishes the system's names, read once from uname, and a telnet state probed again on every
// poll. host_info(true) must come first: create_info sets this pointer only once the object
// exists, and until then host_info returns -1.
registry_object *g_info = nullptr;

constexpr object_item kInfoItems[] = {
    {"vnlHoName", 256, REG_STRING, offsetof(info_data, name)},
    {"vnlHoVersion", 256, REG_STRING, offsetof(info_data, version)},
    {"vnlHoDesc", 256, REG_STRING, offsetof(info_data, desc)},
    {"vnlHoOsType", 4, REG_SIGNED, offsetof(info_data, os_type)},
    {"vnlHoTelnet", 4, REG_SIGNED, offsetof(info_data, telnet)},
    {"vnlHoSystemRole", 256, REG_STRING, offsetof(info_data, role)},
};

int create_info() {
    registry_object *o = make_object(&agent_objects, nullptr, host_path("info").c_str(), 0, sizeof(info_data),
                                     kInfoItems, 5, nullptr);
    if (!o) return -1;
    auto *d = data_of<info_data>(o);
    struct utsname u;
    if (uname(&u) == 0) {
        // Both uname fields are joined with a "v" between them, and the buffer has room for the
        // two at full length. Release "5" and version "7.1.4" give "5v7.1.4", hence "UnixWare";
        // "5v6.0.0" gives "SCO_SV".
        char version[2 * sizeof u.release + 2];
        std::snprintf(version, sizeof version, "%sv%s", u.release, u.version);
        std::snprintf(d->name, sizeof d->name, "%s", std::strstr(version, "6.0.0") ? "SCO_SV" : "UnixWare");
        std::snprintf(d->version, sizeof d->version, "Release: %s", version);
        std::snprintf(d->desc, sizeof d->desc, "Host Name: %s", u.nodename);
    }
    d->os_type = 5;
    g_info = o;
    return 0;
}

// 2 when a bind to the telnet port fails (someone has it), else 3.
long telnet_state() {
    long state = 3;
    const servent *s = getservbyname("telnet", "tcp");
    // A missing service entry or a failed socket call also yields 3, so 3 does not prove that the
    // port is free.
    if (!s) return state;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return state;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // getservbyname already returns the port in network byte order, so it must not go through
    // htons.
    a.sin_port = (in_port_t)s->s_port;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) state = 2;
    // The socket never listens, so it takes no connections, and closing it at once leaves the port
    // to a telnet server that starts later.
    close(fd);
    return state;
}

}  // namespace

int host_info(bool first) {
    if (first && create_info() != 0) return -1;
    if (!g_info) return -1;
    data_of<info_data>(g_info)->telnet = telnet_state();
    log_data(g_info);
    return 0;
}
