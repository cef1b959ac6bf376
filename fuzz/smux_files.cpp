// The SMUX library's two files: the MIB text ("%s.defs", FUZZ_KIND 1) and
// the peer table (/etc/netmgt/snmpd.peers, FUZZ_KIND 2).
#include "fuzz/fuzz_support.h"
#include "platform/smux/smux.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (FUZZ_KIND == 1) {
        std::string path = vnl_fuzz::put_file("/opt/fuzz/fuzz.defs", data, size);
        if (readobjects(path.c_str()) == 0) {
            smux_instance inst;
            smux_oid none;
            // Walk the tree the loader built, as GETNEXT does.
            int n = 0;
            for (smux_instance *i = next2inst(&none, &inst); i && n < 4096; i = next2inst(&i->type->oid, &inst), ++n)
                name2inst(&i->type->oid, &inst);
        }
        smux_clear_objects();
    } else {
        vnl_fuzz::put_file("/etc/netmgt/snmpd.peers", data, size);
        for (const char *name : {"vokfdtnsmuxd", "voksvrsmuxd", ""}) {
            smux_peer *p = getsmuxEntrybyname(name);
            if (p && std::strlen(p->name) >= sizeof p->name) __builtin_trap();
        }
    }
    return 0;
}
