// getone HOST COMMUNITY OID: one value of the SNMP agent at HOST, printed as
// "Name: OID", "Type: TYPE" and "Value: VALUE" lines; exit 0 with a value.
#include "platform/snmp/snmp_query.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: getone host community oid\n");
        return 2;
    }
    return snmp_query("getone", argv[1], argv[2], {{argv[3], 0, ""}}, false, stdout, stderr);
}
