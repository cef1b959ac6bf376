// Whole SMUX sessions: the input is what the master sends after the open,
// written into a real loopback connection. FUZZ_KIND 1: the library's
// smux_wait, answering every request with smux_response; 2: the foundation
// manager's smux_process with its MIB text, groups and pairs table, and a
// registry object file for every object of its registry.mib (scalars in
// their files, tables with rows 1, 3 and 10), so that GETs encode, GETNEXT
// walks the tables and SETs reach their owners: the SET mail is taken by a
// stand-in owner that accepts for even owner numbers and refuses for odd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "platform/smux/smux.h"
#if FUZZ_KIND == 2
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/config/config.h"
#include "framework/manager/manager.h"
#include "framework/manager/smux_manager.h"
#include "framework/registry.h"
#include "vnl/mail.h"
#include "vnl/vnl_path.h"
#endif

namespace {

int g_listener = -1;

#if FUZZ_KIND == 2
// The registry item an object of this syntax is kept in: type and size.
void item_kind(const smux_object *ot, int *type, int *size) {
    switch (ot && ot->syntax ? ot->syntax->type : 0) {
    case SMUX_INTEGER: *type = REG_SIGNED, *size = 4; break;
    case SMUX_COUNTER:
    case SMUX_GAUGE:
    case SMUX_TIMETICKS: *type = REG_UNSIGNED, *size = 4; break;
    case SMUX_OBJID: *type = REG_OID, *size = 64; break;
    case SMUX_OCTETS: *type = ot->syntax->name[0] == 'D' ? REG_STRING : REG_RAW, *size = ot->syntax->name[0] == 'D' ? 64 : 16; break;
    default: *type = REG_RAW, *size = 8; break;   // a syntax the encoder does not know
    }
}

// One registry file per scalar sub-path and per table row, holding an item
// for each registry.mib object of that sub-path.
void make_registry_objects() {
    std::map<std::string, std::vector<const pairs_entry *>> files;
    for (const pairs_entry &e : pairs_table) files[e.sub_path].push_back(&e);
    int owner = 2;
    for (auto &[sub, rows] : files) {
        const pairs_entry *first = rows.front();
        std::vector<std::string> names;
        if (!first->table_flag) {
            names.push_back(sub);
        } else {
            for (int row : {1, 3, 10}) {
                std::string n = sub;
                for (int i = 0; i < first->index_count; ++i) n += "." + std::to_string(i + 1 == first->index_count ? row : 1);
                names.push_back(n);
            }
        }
        std::vector<int> types, sizes;
        long data = 0;
        for (const pairs_entry *e : rows) {
            int type, size;
            item_kind(text2obj(e->name), &type, &size);
            types.push_back(type);
            sizes.push_back(size);
            data += size;
        }
        for (const std::string &name : names) {
            const std::string path = std::string(registry_root) + "/" + name;
            registry_object *o = create_obj(nullptr, next_object_key(), path.c_str(), first->table_flag, data,
                                            (long)rows.size());
            if (!o) std::abort();
            o->owner = owner++;
            unsigned char *d = o->data;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const pairs_entry *e = rows[i];
                const smux_object *ot = text2obj(e->name);
                const int access = ot && ot->access == SMUX_READ_WRITE ? REG_RDWR : REG_RD;
                // Every seventh row DISABLED, as items an agent switched off.
                const int state = e->row % 7 == 6 ? REG_DISABLED : REG_ENABLED;
                item_init((int)i, &o->items[i], e->name, sizes[i], types[i], access, state, d, nullptr);
                if (types[i] == REG_SIGNED || types[i] == REG_UNSIGNED) {
                    const std::uint32_t v = (std::uint32_t)e->row * 1000u + (std::uint32_t)i;
                    std::memcpy(d, &v, 4);
                } else if (types[i] == REG_OID) {
                    std::snprintf(reinterpret_cast<char *>(d), (std::size_t)sizes[i], "1.3.6.1.4.1.48391.%ld", e->row);
                } else {
                    std::snprintf(reinterpret_cast<char *>(d), (std::size_t)sizes[i], "%s", name.c_str());
                }
                d += sizes[i];
            }
            if (log_data(o) != 0) std::abort();
            std::free(o);
        }
    }
}
#endif

bool setup() {
    vnl_fuzz::root();
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (g_listener < 0 || bind(g_listener, (sockaddr *)&sa, sizeof sa) != 0 || listen(g_listener, 4) != 0) std::abort();
    socklen_t len = sizeof sa;
    getsockname(g_listener, (sockaddr *)&sa, &len);
    char addr[32];
    std::snprintf(addr, sizeof addr, "127.0.0.1:%u", (unsigned)ntohs(sa.sin_port));
    setenv("VARNEL_SMUX_ADDR", addr, 1);
#if FUZZ_KIND == 2
    // The foundation manager's MIB text and registry.mib, as installed.
    namespace fs = std::filesystem;
    const char *src = std::getenv("VNL_FUZZ_ETC");
    fs::path etc = src ? src : VNL_FUZZ_ETC_DIR;
    fs::path netmgt = vnl_fuzz::root() + "/etc/netmgt/fuzz";
    fs::create_directories(netmgt);
    fs::copy_file(etc / "vokfdtnsmuxd.defs", netmgt / "vokfdtnsmuxd.defs", fs::copy_options::overwrite_existing);
    fs::copy_file(etc / "registry.mib", netmgt / "registry.mib", fs::copy_options::overwrite_existing);
    if (readobjects((netmgt / "vokfdtnsmuxd.defs").c_str()) != 0) std::abort();
    if (parse_registry_mib("/etc/netmgt/fuzz/registry.mib") != 0) std::abort();
    for (mib_group *g = manager_groups(); g->name; ++g) {
        smux_object *ot = text2obj(g->name);
        if (!ot) std::abort();
        g->subtree = ot->oid;
    }
    if (build_pairs_table() != 0) std::abort();
    smux_init_state = 0;
    make_registry_objects();
#endif
    return true;
}

void drain(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Connects the library's session; the master's end of it, or -1.
int open_session() {
    int fd = smux_init(0);
    if (fd < 0) return -1;
    int master = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (master < 0) return -1;
    smux_oid identity;
    make_obj_id_from_dot("1.3.6.1.4.1.48391.100.1", &identity);
    for (int i = 0; i < 100; ++i) {
        if (smux_simple_open(&identity, "fuzz", "pw", 2) == 0) return master;
        if (smux_errno != SMUX_E_INPROGRESS) break;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    close(master);
    return -1;
}

}  // namespace

#if FUZZ_KIND == 2
extern "C" [[noreturn]] void __wrap__Z17manager_terminatev() { throw vnl_fuzz::program_end{1}; }

// The PDU in the manager's hands: an end of the program while it holds one
// leaves it to the process's end, which here the harness stands for.
smux_pdu *g_held = nullptr;
extern "C" int __real__Z9smux_waitPP8smux_pdui(smux_pdu **pdu, int secs);
extern "C" void __real__Z13smux_free_pduP8smux_pdu(smux_pdu *pdu);
extern "C" int __wrap__Z9smux_waitPP8smux_pdui(smux_pdu **pdu, int secs) {
    int rc = __real__Z9smux_waitPP8smux_pdui(pdu, secs);
    g_held = rc == 0 ? *pdu : nullptr;
    return rc;
}
extern "C" void __wrap__Z13smux_free_pduP8smux_pdu(smux_pdu *pdu) {
    if (pdu == g_held) g_held = nullptr;
    __real__Z13smux_free_pduP8smux_pdu(pdu);
}

// The owner of a SET: the record must be whole (its size the value's plus
// the head, the sub-path terminated, a text value ending in its NUL); even
// owners accept, odd ones refuse.
extern "C" int __wrap__Z12mail_to_mboxllPvji(long destination, long command, void *record, std::size_t length,
                                             int wait) {
    if (command != MAIL_SET) return -1;
    auto *r = static_cast<const set_request *>(record);
    if (r->total_size < (long)set_request_size(0) || (std::size_t)r->total_size != length) __builtin_trap();
    if (!std::memchr(r->subpath, 0, sizeof r->subpath)) __builtin_trap();
    if (r->operation != SET_OP_TEST && r->operation != SET_OP_COMMIT) __builtin_trap();
    return destination % 2 == 0 ? 0 : -1;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size > FUZZ_MAX_LEN) return 0;
    int master = open_session();
    if (master < 0) return 0;
    drain(master);
    // Everything the master says, then it hangs up.
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = send(master, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (std::size_t)n;
    }
    shutdown(master, SHUT_WR);
#if FUZZ_KIND == 1
    for (int i = 0; i < 256 && smux_fd() >= 0; ++i) {
        smux_pdu *pdu = nullptr;
        if (smux_wait(&pdu, 1) != 0) break;
        if (pdu->type == SMUX_GET || pdu->type == SMUX_GETNEXT || pdu->type == SMUX_SET) smux_response(pdu);
        smux_free_pdu(pdu);
        drain(master);
    }
#else
    smux_session.fd = smux_fd();
    smux_session.open_done = 1;
    smux_session.no_reopen = 0;
    smux_session.cursor = manager_groups();
    try {
        vnl_fuzz::exit_guard guard;
        for (int i = 0; i < 256 && smux_session.fd >= 0 && smux_fd() >= 0; ++i) {
            pollfd p{smux_fd(), POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            smux_process();
            drain(master);
        }
    } catch (const vnl_fuzz::program_end &) {
        if (g_held) __real__Z13smux_free_pduP8smux_pdu(g_held);
        g_held = nullptr;
    }
    smux_session.fd = -1;
#endif
    if (smux_fd() >= 0) smux_close(SMUX_goingDown);
    close(master);
    return 0;
}
