// The manager's main, its SMUX session with the SNMP daemon (open, the
// registration chain, coldStart, the PDUs, the reopen) and the groups' callbacks.
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"
#include "framework/manager/registry_watch.h"
#include "framework/manager/smux_manager.h"

#include "framework/config/config.h"
#include "framework/log.h"
#include "framework/util.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/utsname.h>

// Runs the manager as a single-threaded loop around one SMUX session. manager_main checks the host
// and lets smux_start resolve the group names and get a descriptor, then waits on each pass and
// acts on what became ready. Writability drives the open, whose completion sends the first
// registration; after that smux_process takes the PDUs, and each registration reply sends the
// next. smux_session carries the state between these steps: the descriptor, whether the open is
// done, and the group awaiting its reply. A lost session clears them, and the loop starts a new
// one once the reopen time has passed.
unsigned char smux_init_state = 255;
smux_session_state smux_session;

namespace {

// The package tables, in registration order.
mib_group g_foundation[] = {
    {"vnlThresholdMgmt", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {"vnlHostOs", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {nullptr, {}, 0, nullptr, nullptr},
};
// A null name ends each table, and the walks over the groups stop there. The empty OIDs are filled
// in by smux_start; until then their length is 0 and next_group passes over them.
mib_group g_server[] = {
    {"vnlStdEquipment", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {"vnlSystemInfo", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {"vnlHealth", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {"vnlSm2", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {nullptr, {}, 0, nullptr, nullptr},
};
mib_group g_storage[] = {
    {"vnlDriveArray", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {"vnlScsi", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {"vnlSbScsiBus", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {"vnlSsStorageSys", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {"vnlFibreArray", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {nullptr, {}, 0, nullptr, nullptr},
};
mib_group g_nic[] = {
    {"vnlNic", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {"transmission", {}, SMUX_READWRITE, mib_group_init, sync_vnl},
    {nullptr, {}, 0, nullptr, nullptr},
};

smux_peer g_peer;             // this manager's entry of the peer table
timespec g_down{};            // when the session went down
bool g_was_down = false;
// Tells two sessions apart when the system gives the new one the descriptor number of the old.
unsigned g_session_gen = 0;   // advanced with every new session descriptor

// The main loop's wait: one epoll set kept from pass to pass, holding the
// SMUX descriptor, the wake pipe and the registry watch's descriptors (so
// a change to the registry shows in the same wait as the request that
// follows it). Without a set, ppoll on the first two.
struct loop_wait {
    enum : std::uint32_t { SMUX = 0, WAKE = 1, NOTICES = 2, MOUNTS = 3 };
    int ep = -1;
    int smux = -1, wake = -1;
    std::uint32_t smux_events = 0;
    unsigned smux_gen = 0;
    // What the last wait gave.
    std::uint32_t smux_ready = 0, notices = 0, mounts = 0;
    bool woken = false;

    loop_wait() {
        ep = epoll_create1(EPOLL_CLOEXEC);
        if (ep >= 0) registry_watch_attach(ep, NOTICES);
    }

    // The slot sits in the low eight bits and the generation above them: WAKE in generation 0
    // gives 1, SMUX in generation 3 gives 0x300, which wait() splits again into slot 0 and
    // generation 3.
    static std::uint64_t tag(std::uint32_t slot, unsigned gen) { return (std::uint64_t)gen << 8 | slot; }

    void enlist(int op, int fd, std::uint32_t events, std::uint64_t t) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = t;
        // The set may disagree with what was recorded here. An ADD that finds the descriptor
        // present becomes a MOD, and a MOD that finds it absent becomes an ADD.
        if (epoll_ctl(ep, op, fd, &e) != 0 && errno == (op == EPOLL_CTL_ADD ? EEXIST : ENOENT))
            epoll_ctl(ep, op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
    }

    // A descriptor closed has left the set by itself; a new one comes in.
    void want_smux(int fd, std::uint32_t events, unsigned gen) {
        // The number alone does not show a new session, since a closed descriptor's number is soon
        // reused. With the generation compared too, the new descriptor is added rather than
        // modified.
        bool fresh = fd != smux || gen != smux_gen;
        bool changed = fresh || events != smux_events;
        smux = fd;
        smux_gen = gen;
        smux_events = events;
        // The fields are stored before this return because the ppoll path reads them directly, and
        // because a recorded -1 makes the next real descriptor count as fresh.
        if (ep < 0 || fd < 0 || !changed) return;
        enlist(fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, events, tag(SMUX, gen));
    }

    void want_wake(int fd) {
        if (fd == wake) return;
        wake = fd;
        if (ep >= 0 && fd >= 0) enlist(EPOLL_CTL_ADD, fd, EPOLLIN, tag(WAKE, 0));
    }

    void none() {
        // Readiness from an earlier pass must not survive a pass that skips the wait, or the loop
        // would act on it a second time.
        smux_ready = notices = mounts = 0;
        woken = false;
    }

    // A negative timeout waits without limit. A mask, if given, is in force just for the wait
    // itself; null leaves the signal mask alone. A timeout or an interrupting signal leaves all
    // the results cleared.
    void wait(int timeout_ms, const sigset_t *mask) {
        none();
        if (ep < 0) {
            pollfd fds[2];
            nfds_t count = 0;
            // On Linux the poll and epoll bits for in, out, error and hang-up have the same
            // values, so the events pass through unchanged and the main loop can test either
            // path's result with the EPOLL names.
            if (smux >= 0) fds[count++] = pollfd{smux, (short)smux_events, 0};
            if (wake >= 0) fds[count++] = pollfd{wake, POLLIN, 0};
            // 2500 ms becomes 2 s and 500000000 ns. The value for a negative timeout is not used,
            // as ppoll then gets a null pointer.
            timespec t{timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
            if (ppoll(fds, count, timeout_ms < 0 ? nullptr : &t, mask) <= 0) return;
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].fd == smux) smux_ready = (std::uint32_t)fds[i].revents;
                else woken = fds[i].revents & POLLIN;
            }
            return;
        }
        epoll_event ev[8];
        int n = epoll_pwait(ep, ev, 8, timeout_ms, mask);
        // An interrupted wait returns -1, so the loop body does not run.
        for (int i = 0; i < n; ++i) {
            std::uint32_t slot = (std::uint32_t)(ev[i].data.u64 & 0xFF);
            // An event tagged with another generation belongs to an earlier session and is
            // dropped.
            if (slot == SMUX && ev[i].data.u64 >> 8 == smux_gen && smux >= 0) smux_ready = ev[i].events;
            else if (slot == WAKE) woken = true;
            else if (slot == NOTICES) notices = ev[i].events;
            else if (slot == MOUNTS) mounts = ev[i].events;
        }
    }
};

void log_smux(int code, const char *call) {
    log_message(stderr, "%s: %s: %s [%s]  (SMUX%d)\n", manager_program(), call, smux_error(smux_errno), smux_info,
                code);
}

[[noreturn]] void smux_fatal(int code, const char *call) {
    log_smux(code, call);
    // manager_terminate calls smux_shutdown, which returns at once on a negative descriptor.
    // Without this the end would try to unregister and close over the session that has just
    // failed.
    smux_session.fd = -1;
    manager_terminate();
}

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The session is over: no descriptor; the reopen counts from now.
void session_down() {
    smux_session.fd = -1;
    smux_session.open_done = 0;
    smux_session.cursor = nullptr;
    // The monotonic clock keeps the reopen time right when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &g_down);
    g_was_down = true;
}

double seconds_down() {
    return now_seconds() - ((double)g_down.tv_sec + (double)g_down.tv_nsec / 1e9);
}

void start_session() {
    int fd = smux_init(0);
    if (fd < 0) smux_fatal(4000, "smux_init");
    ++g_session_gen;
    smux_session.fd = fd;
    // Until the open is done the loop waits for writability instead of readability, so this must
    // be reset for each new descriptor.
    smux_session.open_done = 0;
    smux_session.some_registered = 0;
}

mib_group *next_group(mib_group *from) {
    // The search includes `from` itself, so a caller that wants the following group passes g + 1.
    for (mib_group *g = from; g && g->name; ++g)
        if (g->subtree.len > 0) return g;
    return nullptr;
}

void register_cursor() {
    // Priority -1 leaves the choice of priority to the daemon. The call just sends the request;
    // the outcome comes later as a SMUX_RRSP, and the cursor must stay on this group until then.
    if (smux_register(&smux_session.cursor->subtree, -1, smux_session.cursor->mode) != 0)
        smux_fatal(4002, "smux_register");
}

void protocol_close() {
    smux_close(SMUX_protocolError);
    session_down();
}

}  // namespace

mib_group *manager_groups() {
    const char *word = vnl_package.word;
    if (!std::strcmp(word, "foundation")) return g_foundation;
    if (!std::strcmp(word, "server")) return g_server;
    if (!std::strcmp(word, "storage")) return g_storage;
    if (!std::strcmp(word, "nic")) return g_nic;
    // An unknown word gets an empty table, so the walks over the groups do nothing and no
    // registration is sent.
    static mib_group none[] = {{nullptr, {}, 0, nullptr, nullptr}};
    return none;
}

int smux_reopen_seconds() { return manager_env_setting("VNL_MANAGER_REOPEN_WAIT", 300); }

// ---- prerequisites ----

void check_prerequisites_for(const char *release) {
    // Release 2.1.1 needs all three patches, 2.1.2 just ptf3238, and any other release none, in
    // which case pkginfo is not run. The first one missing ends the process with status 1.
    struct patch {
        const char *name;
        const char *missing;
        bool needed;
    } patches[] = {
        {"ptf3107", "Did not find patch ptf3107! Exiting ...\n", !std::strcmp(release, "2.1.1")},
        {"ptf3123", "Did not find patch ptf3123! Exiting ...\n", !std::strcmp(release, "2.1.1")},
        {"ptf3238", "Did not find patch ptf3238 for SNMP! Exiting ...\n",
         !std::strcmp(release, "2.1.1") || !std::strcmp(release, "2.1.2")},
    };
    // The prerequisite check names the program without its final "d".
    std::string word = manager_program();
    if (!word.empty() && word.back() == 'd') word.pop_back();
    for (const patch &p : patches) {
        if (!p.needed) continue;
        std::string command = std::string("/usr/bin/pkginfo ") + p.name;
        char out[1024];
        if (read_command_output(command.c_str(), out, sizeof out) != 0) {
            log_message(stderr, "pkginfo call failed!\n");
            std::perror(word.c_str());
            std::exit(1);
        }
        // Both words must appear, so output that merely repeats the name asked for does not count
        // as an installed patch.
        if (!std::strstr(out, p.name) || !std::strstr(out, "patch")) {
            log_message(stderr, "%s", p.missing);
            std::perror(word.c_str());
            std::exit(1);
        }
    }
}

void check_prerequisites() {
    struct utsname u;
    if (uname(&u) != 0) {
        log_message(stderr, "uname call failed!\n");
        std::exit(1);
    }
    check_prerequisites_for(u.release);
}

// ---- the groups' callbacks ----

int build_pairs_table() {
    if (registry_mib_rows.empty()) {
        smux_init_state = 255;
        return -1;
    }
    try {
        pairs_table.clear();
        // Reserving the full size keeps push_back from growing the table later, outside this try
        // block.
        pairs_table.reserve(registry_mib_rows.size());
    } catch (const std::bad_alloc &) {
        log_message(stderr, "%s: Can't allocate memory for %s  (SMUX3033)\n", manager_program(), "pairs table");
        return -1;
    }
    for (std::size_t i = 0; i < registry_mib_rows.size(); ++i) {
        pairs_entry row = registry_mib_rows[i];
        // The row number, the position in pairs_table and the object's info are all the same
        // index: row 4 is pairs_table[4], and its object has info 4. Reordering the table alone
        // would break that link.
        row.row = (long)i;
        row.item_index = -1;
        pairs_table.push_back(row);
        if (debug_flag) {
            std::printf("%d\t%20s %s\t%s\n", (int)i, row.name, row.sub_path, row.table_flag ? "TABLE" : "SCALAR");
            std::fflush(stdout);
        }
        // A name the MIB text lacks stays in the table but is never reached.
        smux_object *ot = text2obj(row.name);
        if (!ot) continue;
        ot->get_method = row.table_flag ? get_table : get_scalar;
        ot->set_method = row.table_flag ? set_table : set_scalar;
        ot->info = (long)i;
    }
    return 0;
}

int mib_group_init() {
    // Every group has this function as its init, so smux_start calls it once per group. The first
    // success does the work for all; after a failure the next group's call tries again.
    if (smux_init_state == 0) return 0;
    if (manager_init() == 0 && build_pairs_table() == 0) {
        smux_init_state = 0;
        return 0;
    }
    smux_init_state = 255;
    return -1;
}

int sync_vnl(long value) {
    // 0 commits the pending SETs and 1 rolls them back, matching the values a SMUX_SOUT carries.
    switch (value) {
    case 0: flush_pending_sets(0); return 0;
    case 1: flush_pending_sets(1); return 0;
    default:
        log_message(stderr, "%s: %s: Unknown command: %d  (SMUX4014)\n", manager_program(), "sync_vnl", (int)value);
        manager_terminate();
    }
}

// ---- the session ----

void smux_start() {
    const char *program = manager_program();
    smux_peer *peer = getsmuxEntrybyname(program);
    if (!peer) {
        log_message(stderr, "%s: Can't find \"%s\" in /etc/netmgt/snmpd.peers  (SMUX4016)\n", program, program);
        manager_terminate();
    }
    // The copy has to come before the password is wiped from the library's entry. It is kept for
    // the life of the process because each reopen needs the identity and password again.
    g_peer = *peer;
    std::memset(peer->password, 0, sizeof peer->password);

    std::string defs = std::string(program) + ".defs";
    // The objects must be loaded before any text2obj call, both for the group names below and for
    // the rows that build_pairs_table looks up during init.
    if (readobjects(defs.c_str()) != 0) {
        log_message(stderr, "%s: Can't find or interpret MIB file: %s  (SMUX4017)\n", program, defs.c_str());
        manager_terminate();
    }
    for (mib_group *g = manager_groups(); g->name; ++g) {
        smux_object *ot = text2obj(g->name);
        if (!ot) {
            log_message(stderr, "%s: Can't convert text to object: %s  (SMUX4010)\n", program, g->name);
            manager_terminate();
        }
        g->subtree = ot->oid;
        g->init();
    }
    start_session();
    manager_start_tick();
}

void smux_open_peer() {
    // An open still in progress leaves open_done at 0, so the loop calls this again at the next
    // writability. strnlen bounds the password in case it fills its array without a terminator.
    if (smux_simple_open(&g_peer.identity, vnl_package.manager.smux_description, g_peer.password,
                         (int)strnlen(g_peer.password, sizeof g_peer.password)) != 0) {
        if (smux_errno == SMUX_E_INPROGRESS) return;
        smux_fatal(4005, "smux_simple_open");
    }
    smux_session.open_done = 1;
    smux_session.cursor = next_group(manager_groups());
    if (smux_session.cursor) register_cursor();
}

void smux_process() {
    smux_pdu *pdu = nullptr;
    // A PDU that has not fully arrived is no error; the loop comes back when there is more to
    // read.
    if (smux_wait(&pdu, 0) != 0) {
        if (smux_errno == SMUX_E_INPROGRESS) return;
        smux_fatal(4001, "smux_wait");
    }
    switch (pdu->type) {
    case SMUX_CLOSE: session_down(); break;
    case SMUX_RRSP: {
        mib_group *g = smux_session.cursor;
        if (!g) break;  // no registration outstanding
        if (pdu->value == -1)
            log_message(stderr, "%s: SMUX registration of %s failed  (SMUX4011)\n", manager_program(), g->name);
        else
            smux_session.some_registered = 1;
        // A refused group does not stop the chain. If vnlHealth is refused, vnlSm2 is still
        // requested, and one accepted group is enough for the trap that follows the last reply.
        smux_session.cursor = next_group(g + 1);
        if (smux_session.cursor) {
            register_cursor();
        } else if (smux_session.some_registered) {
            // Generic trap 0 is coldStart. It waits for the last reply, so the chain sends it once
            // per session.
            if (smux_trap(0, 0, nullptr) != 0) smux_fatal(4003, "smux_trap");
        } else {
            // Not one group taken: no session from now on, only mail.
            smux_session.no_reopen = 1;
            smux_close(SMUX_goingDown);
            session_down();
        }
        break;
    }
    case SMUX_SOUT:
        for (mib_group *g = manager_groups(); g->name; ++g)
            if (g->subtree.len > 0 && g->commit) {
                // One call is enough, because the commit callback settles the pending SETs of the
                // whole manager and not those of one group.
                g->commit(pdu->value);
                break;
            }
        break;
    case SMUX_GET:
    case SMUX_GETNEXT:
    case SMUX_SET: smux_request(pdu, pdu->type); break;
    // These kinds travel from the manager to the daemon, so one arriving here means the two sides
    // no longer agree on the protocol.
    case SMUX_OPEN:
    case SMUX_RREQ:
    case SMUX_RESPONSE:
    case SMUX_TRAP:
        log_message(stderr, "%s: unexpected operation: %d  (SMUX4012)\n", manager_program(), pdu->type);
        protocol_close();
        break;
    default:
        log_message(stderr, "%s: bad operation: %d  (SMUX4013)\n", manager_program(), pdu->type);
        protocol_close();
        break;
    }
    // The cases leave by break, not return, so that the PDU is freed here.
    smux_free_pdu(pdu);
}

void smux_shutdown() {
    // Both descriptors are checked because the library may have ended the session on its own
    // before the loop noticed.
    if (smux_session.fd < 0 || smux_fd() < 0) return;
    // Registrations exist only after the open, so an unfinished session is closed without deleting
    // any.
    if (smux_session.open_done)
        for (mib_group *g = manager_groups(); g->name; ++g)
            if (g->subtree.len > 0) smux_register(&g->subtree, -1, SMUX_DELETE);
    smux_close(SMUX_goingDown);
    smux_session.fd = -1;
}

int manager_main() {
    check_prerequisites();
    smux_start();
    loop_wait w;
    for (;;) {
        // A send that failed (a relayed trap) has ended the session in the library.
        if (smux_session.fd >= 0 && smux_fd() < 0) session_down();

        int timeout_ms = -1;
        if (smux_session.fd < 0 && !smux_session.no_reopen) {
            // The reopen counts from the moment the session went down, whatever
            // interrupts the wait meanwhile.
            double left = smux_reopen_seconds() - seconds_down();
            // With a reopen time of 300 s and 12.5 s gone, 287.5 s are left and the timeout is
            // 287500 ms. Rounding up avoids waking just short of the time and spinning through
            // empty passes.
            timeout_ms = left <= 0 ? 0 : (int)std::ceil(left * 1000);
        }
        w.want_smux(smux_session.fd, smux_session.open_done ? EPOLLIN : EPOLLOUT, g_session_gen);
        w.want_wake(manager_wake_fd());

        manager_tick();
        // The tick can send on the session and so lose it. Starting the pass again lets the check
        // at the top record the loss and work out a timeout for the reopen.
        if (smux_session.fd >= 0 && smux_fd() < 0) continue;

        if (w.wake >= 0) {
            // A signal after the check has written to the pipe: the wait returns at once.
            if (!manager_event_pending()) w.wait(timeout_ms, nullptr);
            else w.none();
        } else {
            sigset_t old;
            // Without a pipe, the signals stay blocked from the check until the wait swaps in the
            // old mask. One that arrives in between stays pending and interrupts the wait instead
            // of being slept through.
            sigprocmask(SIG_BLOCK, manager_signals(), &old);
            if (!manager_event_pending()) w.wait(timeout_ms, &old);
            else w.none();
            sigprocmask(SIG_SETMASK, &old, nullptr);
        }
        if (w.woken) manager_drain_wake();
        // Registry changes seen in this wait are handed over before the request is handled. No
        // path between here and registry_watch_end may skip to the next pass, or the pair would
        // come apart.
        registry_watch_begin(w.notices, w.mounts);

        if (smux_session.fd >= 0) {
            // Readable and writable as select sees them.
            if (smux_session.open_done && (w.smux_ready & (EPOLLIN | EPOLLHUP | EPOLLERR))) smux_process();
            else if (!smux_session.open_done && (w.smux_ready & (EPOLLOUT | EPOLLERR))) smux_open_peer();
        } else if (!smux_session.no_reopen && g_was_down && seconds_down() >= smux_reopen_seconds()) {
            // The elapsed time is tested again because mail or a signal can end the wait long
            // before the timeout.
            start_session();
        }
        registry_watch_end();
    }
}
