// Peer table lookup of the SMUX peer library stand-in.
#include "platform/smux/smux.h"

#include "vnl/vnl_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Peer table (/etc/netmgt/snmpd.peers): one peer per line, fields separated
// by blanks, "#" starts a comment line, blank lines are skipped:
//
//     name  identity-OID  [password]
//
//     vokfdtnsmuxd  1.3.6.1.4.1.48391.100.1  s3cret
//
// name: the peer program's name (at most 63 characters); identity-OID: dotted
// numbers, the identity the peer opens its session with (and the enterprise
// of its traps); password: at most 255 characters without blanks, empty when
// missing. The SNMP daemon needs the matching "smuxpeer identity-OID password".
// The first line of a name decides; a malformed one gives no entry.
smux_peer *getsmuxEntrybyname(const char *name) {
    static smux_peer entry;
    if (!name || !*name) return nullptr;
    std::string path = vnl_path("/etc/netmgt/snmpd.peers");
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) {
        std::snprintf(smux_info, sizeof smux_info, "%s: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    char line[1024];
    int lineno = 0;
    smux_peer *found = nullptr;
    bool malformed = false;
    while (std::fgets(line, sizeof line, f)) {
        ++lineno;
        if (!std::strchr(line, '\n') && !std::feof(f)) {
            // Longer than any entry: skip the rest of it.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        char *fields[4] = {};
        int n = 0;
        for (char *tok = std::strtok(line, " \t\r\n"); tok && n < 4; tok = std::strtok(nullptr, " \t\r\n"))
            fields[n++] = tok;
        if (n == 0 || fields[0][0] == '#' || std::strcmp(fields[0], name) != 0) continue;
        const char *why = nullptr;
        if (n < 2) why = "identity missing";
        else if (n > 3) why = "too many fields";
        else if (std::strlen(fields[0]) >= sizeof entry.name) why = "name too long";
        else if (n == 3 && std::strlen(fields[2]) >= sizeof entry.password) why = "password too long";
        else if (make_obj_id_from_dot(fields[1], &entry.identity) != 0) why = "bad identity OID";
        if (why) {
            // The line holds the password: name only the file, line and fault.
            std::snprintf(smux_info, sizeof smux_info, "%s: line %d: %s", path.c_str(), lineno, why);
            malformed = true;
            break;
        }
        std::snprintf(entry.name, sizeof entry.name, "%s", fields[0]);
        std::snprintf(entry.password, sizeof entry.password, "%s", n == 3 ? fields[2] : "");
        found = &entry;
        break;
    }
    std::memset(line, 0, sizeof line);
    std::fclose(f);
    if (!found && !malformed)
        std::snprintf(smux_info, sizeof smux_info, "%s: no entry for %s", path.c_str(), name);
    return found;
}
