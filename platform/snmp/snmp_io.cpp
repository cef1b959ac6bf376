// One libnetsnmp session per initialize_io, found again by its descriptor.
#include "platform/snmp/snmp_io.h"

#include "platform/snmp/snmp_query.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <string>

namespace {
// Callers know the session by fd, while libnetsnmp's calls need the handle, so both are kept
// together.
struct open_session {
    void *handle = nullptr;
    int fd = -1;
};
open_session g_session;
}  // namespace

int initialize_io(const char *program, const char *host) {
    // With a session already open its descriptor is returned again, and the new program and host
    // are ignored.
    if (g_session.handle) return g_session.fd;
    // This and the three settings below must precede init_snmp, which would otherwise load MIB and
    // configuration files.
    setenv("MIBS", "", 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    init_snmp(program ? program : "snmpio");
    std::string peer = snmp_peer_for(host ? host : "localhost");
    netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_1;
    s.peername = const_cast<char *>(peer.c_str());
    void *handle = snmp_sess_open(&s);
    if (!handle) return -1;
    netsnmp_transport *t = snmp_sess_transport(handle);
    if (!t || t->sock < 0) {
        // g_session is not yet set here, so a later call can try afresh.
        snmp_sess_close(handle);
        return -1;
    }
    g_session = {handle, t->sock};
    return t->sock;
}

int close_up(int descriptor) {
    // Refuses a descriptor that is not the current session's, including one already closed.
    if (!g_session.handle || descriptor != g_session.fd) return -1;
    snmp_sess_close(g_session.handle);
    g_session = {};
    return 0;
}
