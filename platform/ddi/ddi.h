// Stand-in for the target kernel's driver interface (DDI): the services a
// driver calls by their DDI names. Drivers run inside simkernel or an
// in-process test harness on the simulated machine (sim/); they never call
// Linux directly. Kernel-side hooks (boot, process context, the sim) are in
// ddi_kernel.h.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef unsigned char uchar_t;
typedef unsigned short ushort_t;
typedef unsigned int uint_t;
typedef unsigned long ulong_t;
typedef int boolean_t;
#define B_FALSE 0
#define B_TRUE 1

// Interrupt priority levels.
typedef int pl_t;
#define plbase 0
#define pltimeout 1
#define pldisk 5
#define plstr 6
#define plhi 7

typedef uint_t rm_key_t;
typedef uint_t channel_t;
typedef int toid_t;
typedef uint32_t paddr32_t;

// Credentials of the calling process (from SO_PEERCRED in simkernel).
struct cred_t {
    uid_t cr_uid;
    gid_t cr_gid;
    uid_t cr_ruid;
    gid_t cr_rgid;
    pid_t cr_pid;
};

// ---- memory -----------------------------------------------------------
#define KM_SLEEP 0
#define KM_NOSLEEP 1
// Memory of `size` (> 0) bytes; kmem_free must be given the same size.
void *kmem_alloc(size_t size, int flags);
void *kmem_zalloc(size_t size, int flags);
void kmem_free(void *addr, size_t size);

// ---- locks and synchronisation variables --------------------------------
struct lkinfo_t {
    const char *lk_name;
    int lk_flags;
    long lk_pad[2];
};
struct lock_t;
struct sleep_t;
struct sv_t;

lock_t *LOCK_ALLOC(uchar_t hierarchy, pl_t min_pl, lkinfo_t *info, int flags);
void LOCK_DEALLOC(lock_t *lock);
// Raises the level to `pl`, takes the lock and answers the previous level.
pl_t LOCK(lock_t *lock, pl_t pl);
// Releases the lock and sets the level to `pl`.
void UNLOCK(lock_t *lock, pl_t pl);

sleep_t *SLEEP_ALLOC(int hierarchy, lkinfo_t *info, int flags);
void SLEEP_DEALLOC(sleep_t *lock);
void SLEEP_LOCK(sleep_t *lock, int pri);
// Answers B_FALSE when a signal ended the wait.
boolean_t SLEEP_LOCK_SIG(sleep_t *lock, int pri);
boolean_t SLEEP_TRYLOCK(sleep_t *lock);
void SLEEP_UNLOCK(sleep_t *lock);

sv_t *SV_ALLOC(int flags);
void SV_DEALLOC(sv_t *sv);
// Releases `lock` and sleeps until woken; returns with the lock released at plbase.
void SV_WAIT(sv_t *sv, int pri, lock_t *lock);
// The same, answering B_FALSE when a signal to the caller ended the wait.
boolean_t SV_WAIT_SIG(sv_t *sv, int pri, lock_t *lock);
void SV_SIGNAL(sv_t *sv, int flags);
void SV_BROADCAST(sv_t *sv, int flags);

#define prihi 60
#define primed 40
#define prilo 20

// ---- time ---------------------------------------------------------------
#define HZ 100
long drv_usectohz(long usec);   // rounds up
long drv_hztousec(long ticks);
// Runs fn(arg) at level pl after `ticks` clock ticks; answers an id, 0 on failure.
toid_t itimeout(void (*fn)(void *), void *arg, long ticks, pl_t pl);
void untimeout(toid_t id);
// Sleeps `ticks` ticks of the machine clock (process context only).
void delay(long ticks);
// Busy-waits `usec` microseconds of the machine clock.
void drv_usecwait(long usec);

#define LBOLT 1   // clock ticks since boot
#define TIME 2    // seconds since 1970
#define UCRED 3   // the caller's cred_t pointer
#define PPID 4    // the caller's process id
int drv_getparm(ulong_t parm, void *value);

// ---- privilege and user memory ------------------------------------------
// 0 when the credentials are privileged, else EPERM.
int drv_priv(cred_t *cr);
// Copies between the calling process's memory and the kernel: 0, or EFAULT
// for an address the caller cannot read or write.
int copyin(const void *user, void *kernel, size_t len);
int copyout(const void *kernel, void *user, size_t len);

// ---- console ------------------------------------------------------------
#define CE_CONT 0
#define CE_NOTE 1
#define CE_WARN 2
#define CE_PANIC 3
// A leading '!' sends the text only to the system log, '^' only to the console.
void cmn_err(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vcmn_err(int level, const char *format, va_list ap);

// ---- ports and memory-mapped access -------------------------------------
uchar_t inb(int port);
ushort_t inw(int port);
ulong_t inl(int port);
void outb(int port, uchar_t value);
void outw(int port, ushort_t value);
void outl(int port, ulong_t value);
// Loads and stores at a kernel virtual address; device registers of the
// simulated machine are routed to their models.
uint8_t ddi_mem_read8(const volatile void *va);
uint16_t ddi_mem_read16(const volatile void *va);
uint32_t ddi_mem_read32(const volatile void *va);
void ddi_mem_write8(volatile void *va, uint8_t v);
void ddi_mem_write16(volatile void *va, uint16_t v);
void ddi_mem_write32(volatile void *va, uint32_t v);

// ---- physical mappings --------------------------------------------------
void *physmap(paddr32_t pa, ulong_t len, uint_t flags);
void physmap_free(void *va, ulong_t len, uint_t flags);
// Maps part of the board's memory value number n ("MEMADDR": start, end).
void *devmem_mapin(rm_key_t key, uint_t n, size_t offset, size_t len);
void devmem_mapout(void *va, size_t len);
int devmem_size(rm_key_t key, uint_t n, size_t *size);

// ---- resource manager ---------------------------------------------------
#define RM_READ 100
#define RM_RDWR 200
struct cm_args {
    rm_key_t cm_key;
    const char *cm_param;
    void *cm_val;
    size_t cm_vallen;   // in: buffer size; out (getval): the value's size
    uint_t cm_n;        // value number, for getval and delval
};
int cm_begin_trans(rm_key_t key, int mode);
void cm_end_trans(rm_key_t key);
// 0; ENOENT without such a value; EOVERFLOW when the buffer is too small.
int cm_getval(cm_args *args);
int cm_addval(cm_args *args);   // appends a value; EPERM outside a write transaction
int cm_delval(cm_args *args);
// Reads the board's PCI configuration space: the bytes read, -1 without one.
int cm_read_devconfig(rm_key_t key, off_t offset, void *buf, size_t nbytes);

// ---- drivers, modules, interrupts, callbacks ----------------------------
// Open flags as drivers see them (the user's O_ACCMODE plus one).
#define FREAD 0x1
#define FWRITE 0x2

#define CFG_ADD 1
#define CFG_SUSPEND 2
#define CFG_REMOVE 3
#define CFG_POWEROFF 4
#define CFG_RESUME 5
#define CFG_VERIFY 6

#define DI_SIZE 2
#define DI_RBCBP 3
#define DI_WBCBP 4

struct drvops_t {
    int (*d_config)(int func, void *idata, rm_key_t key);
    int (*d_open)(void *idata, channel_t *channelp, int oflags, cred_t *crp, void *q);
    int (*d_close)(void *idata, channel_t channel, int oflags, cred_t *crp, void *q);
    int (*d_devinfo)(void *idata, channel_t channel, int parm, void *valp);
    void (*d_biostart)(void *idata, channel_t channel, void *bp);
    int (*d_ioctl)(void *idata, channel_t channel, int cmd, void *arg, int oflags, cred_t *crp, int *rvalp);
    int (*d_drvctl)(void *idata, int cmd, void *arg);
    uint32_t (*d_mmap)(void *idata, channel_t channel, size_t off, int prot);
};

struct drvinfo_t {
    drvops_t *drv_ops;
    const char *drv_name;
    int drv_flags;
    int drv_maxchan;   // channels 0 .. drv_maxchan-1
};

int drv_attach(const drvinfo_t *info);   // 0 or an error number
void drv_detach(const drvinfo_t *info);

// Physical-request and breakup control blocks.
struct physreq_t {
    paddr32_t phys_align;
    paddr32_t phys_boundary;
    uchar_t phys_dmasize;
    uchar_t phys_max_scgth;
    uchar_t phys_flags;
    uchar_t phys_prepared;
};
struct bcb_t {
    uchar_t bcb_addrtypes;
    uint_t bcb_flags;
    size_t bcb_granularity;
    size_t bcb_max_xfer;
    physreq_t *bcb_physreqp;
};
bcb_t *bcb_alloc(int flags);
void bcb_free(bcb_t *bcb);
physreq_t *physreq_alloc(int flags);
void physreq_free(physreq_t *preq);
boolean_t physreq_prep(physreq_t *preq, int flags);

// Interrupts: the board's "IRQ" value names the line.
int cm_intr_attach(rm_key_t key, int (*handler)(void *), void *idata, const drvinfo_t *info, void **cookiep);
void cm_intr_detach(void *cookie);

// Callbacks from the kernel: attach with one bit, detach with the next.
#define DRV_CB_NMI 1
#define DRV_CB_NMI_DETACH 2
#define DRV_CB_ASR_RELOAD 4
#define DRV_CB_ASR_RELOAD_DETACH 8
#define DRV_CB_POWEROFF 16
#define DRV_CB_POWEROFF_DETACH 32
#define DRV_CB_MCA 64
#define DRV_CB_MCA_DETACH 128
int drv_callback(int type, int (*fn)(void *), void *arg);
// What the kernel knows of the machine check it hands to the DRV_CB_MCA
// callbacks: flag bit 0 address valid, bit 1 miscellaneous register valid.
struct mca_info_t {
    uint32_t flags;
    uint32_t addr_lo, addr_hi;
    uint32_t misc_lo, misc_hi;
};
// The machine check being delivered to this thread's callbacks; null outside one.
const mca_info_t *ddi_mca_info();

// Asks the kernel for an orderly shutdown of the system.
void drv_shutdown(int how, int flags);

// Stops the calling processor for good: it sleeps on the machine clock
// (never spinning the host) until the machine resets or the kernel stops.
[[noreturn]] void ddi_halt_cpu();

// Processors: how many, and the one the caller runs on.
int ddi_cpu_count();
// The host's node name: the machine profile's "nodename", else the real one.
void ddi_nodename(char *buffer, size_t length);
int ddi_current_cpu();
void ddi_bind_cpu(int cpu);

// ---- modules and weak symbols -------------------------------------------
struct ddi_module {
    const char *name;
    int (*load)();
    int (*unload)();
};
// Registers a module at program start (one per module file).
bool ddi_register_module(const ddi_module *m);
#define DDI_MODULE(modname, loadfn, unloadfn)                                          \
    static const ddi_module ddi_module_##modname = {#modname, loadfn, unloadfn};      \
    static const bool ddi_module_registered_##modname = ddi_register_module(&ddi_module_##modname)

// A module publishes a symbol for others; a weak reference is resolved
// (or found absent: null) each time it is looked up.
void mod_export(const char *name, void *symbol);
void mod_unexport(const char *name);
void *mod_weak(const char *name);
