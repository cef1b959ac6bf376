// Drives library calls from the command line for end-to-end tests:
//   find-community | getone OID | dump PATH | send-mail COMMAND TEXT |
//   check-version PACKAGE MAJOR MINOR REQUIRED
// Built once per library variant (vnl_libtool, vnl_libtool_legacy).
#include "framework/log.h"
#include "framework/registry.h"
#include "framework/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    log_init(argv[0]);
    if (argc >= 2 && !std::strcmp(argv[1], "find-community")) {
        char *c = find_community();
        std::printf("%s\n", c ? c : "NULL");
        int rc = c ? 0 : 1;
        std::free(c);
        return rc;
    }
    if (argc == 3 && !std::strcmp(argv[1], "getone")) {
        int v = 0;
        if (snmp_getone(argv[2], &v) != 0) return 1;
        std::printf("%d\n", v);
        return 0;
    }
    if (argc == 3 && !std::strcmp(argv[1], "dump")) {
        registry_object *o = object_read(argv[2]);
        if (!o) return 1;
        dump_object(stdout, o, 1);
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "send-mail")) return send_mail(argv[2], argv[3]) ? 1 : 0;
    if (argc == 6 && !std::strcmp(argv[1], "check-version")) {
        std::printf("%d\n", check_package_version(argv[2], argv[3], argv[4], std::atoi(argv[5])));
        return 0;
    }
    std::fprintf(stderr, "usage: %s find-community | getone OID | dump PATH | send-mail CMD TEXT | "
                         "check-version PKG MAJOR MINOR REQUIRED\n", argv[0]);
    return 2;
}
