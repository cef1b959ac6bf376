// DDI stand-in: the kernel's tables (machine, modules, drivers, boards and
// their resource-manager values, interrupts, callbacks, weak symbols).
#include <algorithm>
#include <condition_variable>
#include <thread>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/ddi/ddi_internal.h"

namespace ddi {

namespace {

// Holds the kernel's shared tables and runs driver code from them. Booting fills in the boards,
// drivers enter themselves by name, and add_boards offers boards through d_config and records an
// instance for each one accepted. Functions that call drivers first copy what they need under one
// mutex and release it, because the drivers call back into functions that lock it again. Board
// values are read and changed by drivers inside a transaction owned by a thread's context.
// Interrupts and callbacks are attached, run and detached through the same tables.
std::mutex g_m;   // guards every table below
Machine *g_machine = nullptr;
const CpuServices *g_cpu_services = nullptr;
int g_cpus = 1;

struct Board {
    // Empty while the board is still open to its candidates, and "-" once they have been asked and
    // none took it.
    std::string driver;
    std::vector<std::string> candidates;   // still to be offered while driver is empty
    std::vector<RmEntry> values;
    std::vector<std::uint8_t> pci;
    // transaction
    int mode = 0;
    // Context of the thread whose transaction is open, null when there is none; mode is 0 then.
    const ThreadCtx *owner = nullptr;
};
std::map<rm_key_t, Board> g_boards;
std::condition_variable g_trans_cv;

std::map<std::string, const drvinfo_t *> g_drivers;
std::vector<Instance> g_instances;

struct Intr {
    uint_t irq;
    int (*handler)(void *);
    void *idata;
};
// Each entry has its own allocation, so the address handed out as the cookie stays valid while the
// vector grows or shrinks.
std::vector<std::unique_ptr<Intr>> g_intrs;
// Handler calls in flight (attachment, thread): a detach waits for them, as
// the kernel's does, so a handler never runs on data freed after it.
std::vector<std::pair<const void *, std::thread::id>> g_intr_running;
std::condition_variable g_intr_done;

struct Callback {
    int type;
    int (*fn)(void *);
    void *arg;
};
std::vector<Callback> g_callbacks;
std::vector<std::pair<int, int>> g_shutdowns;
std::map<std::string, void *> g_symbols;

// Built on first use, so a module can register during static initialisation, before the globals of
// this file exist. It is not covered by g_m.
std::vector<const ddi_module *> &module_table() {
    static std::vector<const ddi_module *> t;
    return t;
}

}  // namespace

Machine *machine_if_booted() {
    std::lock_guard lk(g_m);
    return g_machine;
}

Machine *machine() { return machine_if_booted(); }

Machine &the_machine() {
    Machine *m = machine_if_booted();
    DDI_CHECK(m, "the kernel runs on no machine (ddi::boot first)");
    return *m;
}

void boot(Machine *m) {
    // The machine is asked for its boards and processors before g_m is taken, so its answers may
    // use functions that lock it. A null machine leaves no boards and a count of one processor;
    // attached drivers, instances and interrupts are not touched by a boot.
    std::vector<MachineBoard> boards = m ? m->boards() : std::vector<MachineBoard>{};
    const int cpus = m ? m->cpu_count() : 0;
    std::lock_guard lk(g_m);
    g_machine = m;
    g_boards.clear();
    g_cpus = cpus > 0 ? cpus : 1;
    for (auto &b : boards) {
        Board board;
        board.driver = b.driver;
        board.candidates = b.candidates;
        board.pci = b.pci;
        for (auto &v : b.values) board.values.push_back({v.name, v.bytes});
        g_boards[b.key] = std::move(board);
    }
}

void register_cpu_services(const CpuServices *services) {
    std::lock_guard lk(g_m);
    g_cpu_services = services;
}

const CpuServices *cpu_services() {
    std::lock_guard lk(g_m);
    return g_cpu_services;
}

// Instances are dropped without a CFG_REMOVE call to their drivers; remove_boards is the way to
// have them told. Registered modules and the processor services stay.
void reset() {
    std::lock_guard lk(g_m);
    g_machine = nullptr;
    g_boards.clear();
    g_drivers.clear();
    g_instances.clear();
    g_intrs.clear();
    g_callbacks.clear();
    g_shutdowns.clear();
    g_symbols.clear();
    g_cpus = 1;
}

// ---- modules and drivers ------------------------------------------------
const std::vector<const ddi_module *> &modules() { return module_table(); }

// Runs the module's load routine without g_m, as that routine may call drv_attach, which locks it.
// A module with no load routine answers 0, and an unknown name ENOENT.
int load_module(const std::string &name) {
    for (auto *m : module_table())
        if (name == m->name) return m->load ? m->load() : 0;
    return ENOENT;
}

int unload_module(const std::string &name) {
    for (auto *m : module_table())
        if (name == m->name) return m->unload ? m->unload() : 0;
    return ENOENT;
}

const drvinfo_t *find_driver(const std::string &name) {
    std::lock_guard lk(g_m);
    auto it = g_drivers.find(name);
    return it == g_drivers.end() ? nullptr : it->second;
}

// A board with candidate drivers goes to the first attached candidate whose
// verification answers 0; each offer is journaled. It is offered once.
static void offer_candidate_boards(const std::string &driver) {
    // Candidate lists are copied so that d_config runs without g_m; a driver that reads the
    // board's values while verifying would otherwise deadlock.
    std::vector<std::pair<rm_key_t, std::vector<std::string>>> open;
    {
        std::lock_guard lk(g_m);
        for (auto &[k, b] : g_boards)
            if (b.driver.empty() && !b.candidates.empty() &&
                std::find(b.candidates.begin(), b.candidates.end(), driver) != b.candidates.end())
                open.emplace_back(k, b.candidates);
    }
    for (auto &[key, candidates] : open) {
        std::string taker = "-";
        for (auto &c : candidates) {
            const drvinfo_t *info = find_driver(c);
            // A candidate that is not attached yet is passed over and gets no later chance. With
            // candidates a and b and only b attached, b's answer settles the board, even if b
            // refuses it.
            if (!info || !info->drv_ops->d_config) continue;
            int r = info->drv_ops->d_config(CFG_VERIFY, nullptr, key);
            the_machine().journal_add("kernel", "", "verify " + c + " " + std::to_string(key) + " " + std::to_string(r));
            if (r == 0) {
                taker = c;
                break;
            }
        }
        std::lock_guard lk(g_m);
        Board &b = g_boards[key];
        // Either value is non-empty, so the search above no longer picks this board.
        b.driver = taker;
        b.candidates.clear();
    }
}

// Returns how many boards the driver accepted. A refusal adds a message, when errors is given, and
// does not stop the remaining boards.
int add_boards(const std::string &driver, std::vector<std::string> *errors) {
    const drvinfo_t *info = find_driver(driver);
    if (!info) {
        if (errors) errors->push_back("driver " + driver + " is not attached");
        return 0;
    }
    // Must come before rm_keys_of, so that boards the driver wins here are in the list of keys to
    // add.
    offer_candidate_boards(driver);
    int added = 0;
    for (rm_key_t key : rm_keys_of(driver)) {
        void *idata = nullptr;
        // Called without g_m, since a driver adding a board may use cm_begin_trans or
        // cm_intr_attach, which take it.
        int r = info->drv_ops->d_config ? info->drv_ops->d_config(CFG_ADD, &idata, key) : ENODEV;
        if (r != 0) {
            if (errors) errors->push_back(driver + ": add of board " + std::to_string(key) + " answered " + std::to_string(r));
            continue;
        }
        std::lock_guard lk(g_m);
        g_instances.push_back({info, key, idata});
        ++added;
    }
    return added;
}

void remove_boards(const std::string &driver) {
    // The instances leave the table first and are torn down afterwards without g_m, so instances()
    // no longer reports one whose driver is releasing it. The driver's answer to CFG_REMOVE is not
    // looked at, and the instance is gone either way.
    std::vector<Instance> mine;
    {
        std::lock_guard lk(g_m);
        for (auto it = g_instances.begin(); it != g_instances.end();) {
            if (driver == it->drv->drv_name) {
                mine.push_back(*it);
                it = g_instances.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &i : mine)
        if (i.drv->drv_ops->d_config) i.drv->drv_ops->d_config(CFG_REMOVE, i.idata, i.key);
}

std::vector<Instance> instances(const std::string &driver) {
    std::lock_guard lk(g_m);
    std::vector<Instance> out;
    for (auto &i : g_instances)
        if (driver == i.drv->drv_name) out.push_back(i);
    return out;
}

// ---- resource manager (kernel view) ---------------------------------------
void rm_set_board(rm_key_t key, const std::string &driver, std::vector<RmEntry> values) {
    std::lock_guard lk(g_m);
    Board &b = g_boards[key];
    b.driver = driver;
    b.values = std::move(values);
}

std::vector<RmEntry> rm_values(rm_key_t key) {
    std::lock_guard lk(g_m);
    auto it = g_boards.find(key);
    return it == g_boards.end() ? std::vector<RmEntry>{} : it->second.values;
}

std::vector<rm_key_t> rm_keys_of(const std::string &driver) {
    std::lock_guard lk(g_m);
    std::vector<rm_key_t> out;
    for (auto &[k, b] : g_boards)
        if (b.driver == driver) out.push_back(k);
    return out;
}

// ---- interrupts, callbacks, shutdown --------------------------------------
int raise_interrupt(uint_t irq) {
    std::vector<std::pair<const void *, Intr>> hit;
    const auto me = std::this_thread::get_id();
    {
        std::lock_guard lk(g_m);
        for (auto &i : g_intrs)
            if (i->irq == irq) {
                // The copy of the entry stays usable if a detach frees the original before the
                // handler's turn.
                hit.emplace_back(i.get(), *i);
                // Marked under the same lock that found the entry, so a detach on another thread
                // from here on waits until the mark is gone.
                g_intr_running.emplace_back(i.get(), me);
            }
    }
    int claimed = 0;
    for (auto &[cookie, i] : hit) {
        {
            // detached since: not called
            std::lock_guard lk(g_m);
            // Compares addresses only, because the entry behind the cookie may have been freed by
            // now.
            const bool attached = std::any_of(g_intrs.begin(), g_intrs.end(),
                                              [c = cookie](const auto &p) { return p.get() == c; });
            if (!attached) {
                g_intr_running.erase(std::find(g_intr_running.begin(), g_intr_running.end(),
                                               std::make_pair(cookie, me)));
                g_intr_done.notify_all();
                continue;
            }
        }
        // The handler starts from default fields: no process, no spin locks counted, and sleeping
        // calls fail their check. The context keeps its address, so a handler that tries to take a
        // spin lock held by the code it interrupted is caught by LOCK.
        ThreadCtx saved = t_ctx;
        t_ctx = ThreadCtx{};
        t_ctx.in_intr = true;
        t_ctx.pl = pldisk;
        if (i.handler(i.idata) == 0) ++claimed;
        DDI_CHECK(t_ctx.spin_held == 0, "interrupt handler returned holding a spin lock");
        t_ctx = saved;
        std::lock_guard lk(g_m);
        // Removes a single matching mark. If the same thread raises the line again from inside a
        // handler there are two equal marks, and each call takes away its own share.
        g_intr_running.erase(
            std::find(g_intr_running.begin(), g_intr_running.end(), std::make_pair(cookie, me)));
        g_intr_done.notify_all();
    }
    return claimed;
}

int attached_interrupts() {
    std::lock_guard lk(g_m);
    return static_cast<int>(g_intrs.size());
}

// Returns how many callbacks were found, not how many finished: with three attached and a reset
// during the first, the answer is still 3 and *reset is true.
int run_callbacks(int type, bool *reset) {
    std::vector<Callback> hit;
    {
        std::lock_guard lk(g_m);
        for (auto &c : g_callbacks)
            if (c.type == type) hit.push_back(c);
    }
    if (reset) *reset = false;
    const ThreadCtx saved = t_ctx;
    t_ctx.resettable = true;
    // The reset count on entry is what lets a busy-wait tell a reset during these callbacks from
    // an earlier one.
    t_ctx.resets_at_entry = the_machine().resets();
    try {
        for (auto &c : hit) c.fn(c.arg);
    } catch (const MachineReset &) {
        // The machine reset under a callback: it and the ones after it are over.
        // Locks it held stay held; the drivers' state is as the reset found it.
        t_ctx = saved;
        if (reset) *reset = true;
        return static_cast<int>(hit.size());
    }
    // Only these two fields go back after a normal run, so other changes to the context, such as a
    // processor bound by a callback, last. After a reset the whole context is restored.
    t_ctx.resettable = saved.resettable;
    t_ctx.resets_at_entry = saved.resets_at_entry;
    return static_cast<int>(hit.size());
}

namespace {
thread_local const mca_info_t *t_mca_info = nullptr;
}

// The information is published to this thread only while the callbacks run, and ddi_mca_info reads
// it from there. The earlier pointer is put back, so a nested run does not lose the outer one.
int run_mca_callbacks(const mca_info_t &info, bool *reset) {
    const mca_info_t *saved = t_mca_info;
    t_mca_info = &info;
    int n = run_callbacks(DRV_CB_MCA, reset);
    t_mca_info = saved;
    return n;
}

int callbacks(int type) {
    std::lock_guard lk(g_m);
    return static_cast<int>(std::count_if(g_callbacks.begin(), g_callbacks.end(),
                                          [&](const Callback &c) { return c.type == type; }));
}

std::vector<std::pair<int, int>> shutdown_requests() {
    std::lock_guard lk(g_m);
    return g_shutdowns;
}

}  // namespace ddi

using namespace ddi;

// ---- DDI entry points -----------------------------------------------------
bool ddi_register_module(const ddi_module *m) {
    module_table().push_back(m);
    return true;
}

// The table keeps the caller's pointer, so the record must stay valid until drv_detach. A name
// already in use gives EEXIST and leaves the first driver in place.
int drv_attach(const drvinfo_t *info) {
    if (!info || !info->drv_name || !info->drv_ops) return EINVAL;
    std::lock_guard lk(g_m);
    if (g_drivers.count(info->drv_name)) return EEXIST;
    g_drivers[info->drv_name] = info;
    return 0;
}

void drv_detach(const drvinfo_t *info) {
    if (!info || !info->drv_name) return;
    std::lock_guard lk(g_m);
    auto it = g_drivers.find(info->drv_name);
    // Erased only when the entry is this very record, so a driver refused for a duplicate name
    // cannot detach the one that holds the name.
    if (it != g_drivers.end() && it->second == info) g_drivers.erase(it);
}

bcb_t *bcb_alloc(int) { return new bcb_t{}; }
void bcb_free(bcb_t *bcb) { delete bcb; }
physreq_t *physreq_alloc(int) { return new physreq_t{}; }
void physreq_free(physreq_t *p) { delete p; }
boolean_t physreq_prep(physreq_t *p, int) {
    if (!p) return B_FALSE;
    p->phys_prepared = 1;
    return B_TRUE;
}

// A key has one transaction at a time, and readers exclude each other too. The mode only decides
// whether cm_addval and cm_delval are allowed.
int cm_begin_trans(rm_key_t key, int mode) {
    if (mode != RM_READ && mode != RM_RDWR) return EINVAL;
    check_may_sleep("cm_begin_trans");
    std::unique_lock lk(g_m);
    auto it = g_boards.find(key);
    if (it == g_boards.end()) return EINVAL;
    DDI_CHECK(it->second.owner != &t_ctx, "cm_begin_trans inside a transaction on the same key");
    // Looks the board up again on each test, since the wait releases g_m and a boot or reset may
    // clear the table meanwhile, which would leave the iterator dangling.
    g_trans_cv.wait(lk, [&] { return g_boards[key].owner == nullptr; });
    g_boards[key].owner = &t_ctx;
    g_boards[key].mode = mode;
    return 0;
}

void cm_end_trans(rm_key_t key) {
    std::lock_guard lk(g_m);
    auto it = g_boards.find(key);
    if (it == g_boards.end() || it->second.owner != &t_ctx) return;
    it->second.owner = nullptr;
    it->second.mode = 0;
    // Waiters for different keys share this condition variable, so all are woken and each tests
    // its own board.
    g_trans_cv.notify_all();
}

namespace {
// The caller must hold g_m, and the pointer is good only while it does. An unknown key and a board
// whose transaction belongs to another thread both give null, which the callers report as EPERM.
Board *trans_board(rm_key_t key) {
    auto it = g_boards.find(key);
    if (it == g_boards.end() || it->second.owner != &t_ctx) return nullptr;
    return &it->second;
}
}  // namespace

// cm_vallen carries the buffer size in and the value's size out. For an 8-byte value and a
// cm_vallen of 4 the answer is EOVERFLOW with cm_vallen set to 8, and a second call with that much
// room gets the bytes.
int cm_getval(cm_args *a) {
    if (!a || !a->cm_param) return EINVAL;
    std::lock_guard lk(g_m);
    Board *b = trans_board(a->cm_key);
    if (!b) return EPERM;
    uint_t seen = 0;
    for (auto &v : b->values) {
        // The counter moves only when the name matches, so cm_n numbers the values of one name
        // from 0, whatever other values lie between them.
        if (v.name != a->cm_param || seen++ != a->cm_n) continue;
        if (a->cm_vallen < v.bytes.size() || !a->cm_val) {
            a->cm_vallen = v.bytes.size();
            return EOVERFLOW;
        }
        std::memcpy(a->cm_val, v.bytes.data(), v.bytes.size());
        a->cm_vallen = v.bytes.size();
        return 0;
    }
    return ENOENT;
}

// Appends even when the name exists, and the new value takes the next number under that name. To
// replace a value, delete the old one as well.
int cm_addval(cm_args *a) {
    if (!a || !a->cm_param || (!a->cm_val && a->cm_vallen)) return EINVAL;
    std::lock_guard lk(g_m);
    Board *b = trans_board(a->cm_key);
    if (!b || b->mode != RM_RDWR) return EPERM;
    const auto *p = static_cast<const std::uint8_t *>(a->cm_val);
    b->values.push_back({a->cm_param, std::vector<std::uint8_t>(p, p + a->cm_vallen)});
    return 0;
}

// Deleting a value moves the later ones of the same name down: after number 0 is deleted, the
// former number 1 answers to 0. To delete them all, keep deleting number 0 until ENOENT.
int cm_delval(cm_args *a) {
    if (!a || !a->cm_param) return EINVAL;
    std::lock_guard lk(g_m);
    Board *b = trans_board(a->cm_key);
    if (!b || b->mode != RM_RDWR) return EPERM;
    uint_t seen = 0;
    for (auto it = b->values.begin(); it != b->values.end(); ++it) {
        if (it->name != a->cm_param || seen++ != a->cm_n) continue;
        b->values.erase(it);
        return 0;
    }
    return ENOENT;
}

// Needs no transaction. From 256 bytes of configuration, a read of 16 at offset 250 copies 6 and
// returns 6; an offset at or past the end returns 0, and a board without configuration bytes
// returns -1.
int cm_read_devconfig(rm_key_t key, off_t offset, void *buf, size_t nbytes) {
    if (!buf || offset < 0) return -1;
    std::lock_guard lk(g_m);
    auto it = g_boards.find(key);
    if (it == g_boards.end() || it->second.pci.empty()) return -1;
    const auto &cs = it->second.pci;
    if (static_cast<std::size_t>(offset) >= cs.size()) return 0;
    std::size_t n = std::min(nbytes, cs.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, cs.data() + offset, n);
    return static_cast<int>(n);
}

int cm_intr_attach(rm_key_t key, int (*handler)(void *), void *idata, const drvinfo_t *, void **cookiep) {
    if (!handler || !cookiep) return EINVAL;
    std::uint32_t irq = 0;
    bool found = false;
    // Uses the first IRQ value of at least 4 bytes. This runs before g_m is taken below, because
    // rm_values locks it itself.
    for (auto &v : rm_values(key))
        if (v.name == "IRQ" && v.bytes.size() >= 4) {
            std::memcpy(&irq, v.bytes.data(), 4);
            found = true;
            break;
        }
    if (!found) return EINVAL;
    std::lock_guard lk(g_m);
    g_intrs.push_back(std::make_unique<Intr>(Intr{irq, handler, idata}));
    *cookiep = g_intrs.back().get();
    return 0;
}

void cm_intr_detach(void *cookie) {
    std::unique_lock lk(g_m);
    for (auto it = g_intrs.begin(); it != g_intrs.end(); ++it)
        if (it->get() == cookie) {
            // Removed before the wait, so a raise that has listed the handler but not yet called
            // it finds it detached and drops its mark.
            g_intrs.erase(it);
            break;
        }
    // a call of this handler on another processor ends first (one on this
    // thread is the caller itself; a caller holding a spin lock the handler
    // may need does not wait)
    if (t_ctx.spin_held != 0) return;
    const auto me = std::this_thread::get_id();
    // The wait releases g_m, which the running interrupt needs in order to remove its mark and
    // notify.
    g_intr_done.wait(lk, [&] {
        return std::none_of(g_intr_running.begin(), g_intr_running.end(),
                            [&](const auto &r) { return r.first == cookie && r.second != me; });
    });
}

int drv_callback(int type, int (*fn)(void *), void *arg) {
    static constexpr int kAttach[] = {DRV_CB_NMI, DRV_CB_ASR_RELOAD, DRV_CB_POWEROFF, DRV_CB_MCA};
    std::lock_guard lk(g_m);
    for (int t : kAttach) {
        if (type == t) {
            if (!fn) return EINVAL;
            g_callbacks.push_back({t, fn, arg});
            return 0;
        }
        // The detach code is the attach code shifted left by one. A null fn matches whatever
        // function was attached with the same arg, and one call removes one entry.
        if (type == t << 1) {
            auto it = std::find_if(g_callbacks.begin(), g_callbacks.end(), [&](const Callback &c) {
                return c.type == t && (!fn || c.fn == fn) && c.arg == arg;
            });
            if (it == g_callbacks.end()) return ENOENT;
            g_callbacks.erase(it);
            return 0;
        }
    }
    return EINVAL;
}

// Only records the request and returns to the caller. g_m is released before the journal call,
// since the_machine() locks it again.
void drv_shutdown(int how, int flags) {
    {
        std::lock_guard lk(g_m);
        g_shutdowns.emplace_back(how, flags);
    }
    the_machine().journal_add("shutdown", "", std::to_string(how) + " " + std::to_string(flags));
}

const mca_info_t *ddi_mca_info() { return ddi::t_mca_info; }

int ddi_cpu_count() {
    std::lock_guard lk(g_m);
    return g_cpus;
}

int ddi_current_cpu() { return t_ctx.cpu; }

// Falls back to the host's own name when the machine gives none, and to an empty string if that
// fails too. The result is cut to fit and terminated: with a length of 4, "alpha" becomes "alp".
void ddi_nodename(char *buffer, size_t length) {
    if (!buffer || length == 0) return;
    std::string name;
    if (!the_machine().nodename(&name)) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) name = host;
    }
    std::size_t n = std::min(name.size(), length - 1);
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
}

// Changes only the number recorded for the calling thread, which later register and CPUID calls
// pass on; the thread itself is not moved.
void ddi_bind_cpu(int cpu) {
    DDI_CHECK(cpu >= 0 && cpu < ddi_cpu_count(), "ddi_bind_cpu to a processor the machine lacks");
    t_ctx.cpu = cpu;
}

// Exporting a name again replaces the earlier symbol. Only the pointer is kept, so it should be
// withdrawn with mod_unexport before the thing it points to goes away.
void mod_export(const char *name, void *symbol) {
    std::lock_guard lk(g_m);
    g_symbols[name] = symbol;
}

void mod_unexport(const char *name) {
    std::lock_guard lk(g_m);
    g_symbols.erase(name);
}

// Returns null when nothing is exported under the name, so a caller can treat the symbol as
// optional.
void *mod_weak(const char *name) {
    std::lock_guard lk(g_m);
    auto it = g_symbols.find(name);
    return it == g_symbols.end() ? nullptr : it->second;
}
