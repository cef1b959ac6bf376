// setany HOST COMMUNITY OID TYPE VALUE [OID TYPE VALUE]...: one SET request;
// TYPE is i (integer), u (unsigned), s (string), x (hex octets), o (object
// identifier), a (IP address), t (time ticks), c (counter) or g (gauge),
// with or without a leading "-". The answer is printed as getone prints it.
#include "platform/snmp/snmp_query.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 6 || (argc - 3) % 3 != 0) {
        std::fprintf(stderr, "usage: setany host community oid type value [oid type value]...\n");
        return 2;
    }
    std::vector<snmp_binding> b;
    for (int i = 3; i + 2 < argc; i += 3) {
        const char *t = argv[i + 1];
        if (*t == '-') ++t;
        if (std::strlen(t) != 1 || !std::strchr("iusxoatcg", *t)) {
            std::fprintf(stderr, "setany: %s: unknown type\n", argv[i + 1]);
            return 2;
        }
        b.push_back({argv[i], *t, argv[i + 2]});
    }
    return snmp_query("setany", argv[1], argv[2], b, true, stdout, stderr);
}
