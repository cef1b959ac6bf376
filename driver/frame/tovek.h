// The system management driver tovek: its instance record, its lock block
// and the entry points and kernel wrappers every part of the driver uses.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "platform/ddi/ddi.h"
#include "vnl/tovek_ioctl.h"

struct HEALTH_DATA;
struct TOVEK_MCADATA;
struct TOVEK_ROMCNTRL;
struct TOVEK_LOCKS;

// ulState bits
constexpr std::uint32_t TOVEK_PRESENT = 0x1;
constexpr std::uint32_t TOVEK_INITIALISED = 0x2;
constexpr std::uint32_t TOVEK_TERMINATING = 0x4;
constexpr std::uint32_t TOVEK_POWEROFF = 0x8;
constexpr std::uint32_t TOVEK_SHUTDOWN_ASKED = 0x10;
constexpr std::uint32_t TOVEK_ASR_SHUTDOWN = 0x20;
constexpr std::uint32_t TOVEK_IN_NMI = 0x40;
constexpr std::uint32_t TOVEK_RESTARTABLE = 0x80;
constexpr std::uint32_t TOVEK_INTR_LIVE = 0x100;
constexpr std::uint32_t TOVEK_PAUSED = 0x200;
constexpr std::uint32_t TOVEK_BUSY = 0x400;

// The driver instance.
struct TOVEK_DATA {
    std::uint32_t ulState;
    std::uint32_t ulUserFlags;
    std::uint32_t ulOpenCount;
    std::uint32_t ulBoardId;
    std::uint32_t ulIrq;
    std::uint32_t ulIoBase;
    std::uint32_t ulMemBase;
    std::uint32_t ulWindowLength;
    std::uint32_t ulGpiPending;
    std::uint32_t ulGpiNext;
    std::uint32_t ulGpiPendingHigh;
    std::uint32_t ulGpiNextHigh;
    std::uint32_t ulEvents;
    std::uint32_t ulNextValid;
    std::uint32_t ulPollPeriod;
    std::uint32_t ulProcessorCount;
    std::int32_t ulTimeOffset;
    std::uint32_t ulShutdownDelay;
    std::uint32_t ulShutdownReason;
    std::uint32_t ulShutdownRequests;
    std::uint8_t ucShutdownOption;
    HEALTH_DATA *pHealthData;
    TOVEK_MCADATA *pMcaData;
    std::uint8_t *pSmbiosTable;
    TOVEK_ROMCNTRL *pRomInterface;
    TOVEK_LOCKS *pLocks;
    char AssetTag1[30];
    char AssetTag3[45];
};

constexpr int TOVEK_MAPPINGS = 16;
constexpr int TOVEK_TIMER_SLOTS = 4;

struct TOVEK_MAPPING {
    std::uint32_t ulPhysAddr;
    std::uint32_t ulLength;
    void *pVirtAddr;
    std::uint32_t ulIndex;      // the board's "MEMADDR" value number
    std::uint32_t ulUseCount;
};

// Per-instance locks, synchronisation variables, timers and mappings.
struct TOVEK_LOCKS {
    rm_key_t RmKey;
    lock_t *pRomLock;
    lock_t *pQueueLock;
    lock_t *pIicLock;
    sleep_t *pIicThreadLock;
    pl_t RomPl;
    pl_t QueuePl;
    pl_t IicPl;
    sv_t *pEventSv;
    sv_t *pIicSemaphore;
    std::uint8_t bIicSignalled;   // a signal no wait has taken (I2C lock)
    sv_t *pMcaSv;
    toid_t TimerId[TOVEK_TIMER_SLOTS];
    void *pIntrCookie;
    TOVEK_MAPPING Mappings[TOVEK_MAPPINGS];
};

// ---- module-wide data ----------------------------------------------------
extern TOVEK_DATA *pInstanceData;
extern bcb_t *tovekw_bcb;
extern drvops_t tovekw_ops;
extern drvinfo_t tovekw_drvinfo;
extern char gPrintfBuff[256];
extern std::uint32_t gulInterruptCounter;

// ---- entry points ----------------------------------------------------------
int tovek_config(int func, void *idata, rm_key_t key);
int tovek_open(void *idata, channel_t *channelp, int oflags, cred_t *crp, void *q);
int tovek_close(void *idata, channel_t channel, int oflags, cred_t *crp, void *q);
int tovek_devinfo(void *idata, channel_t channel, int parm, void *valp);
int tovek_ioctl(void *idata, channel_t channel, int cmd, void *arg, int oflags, cred_t *crp, int *rvalp);
int tovekwintr(void *idata);
int tovekw_poweroff_handler(void *idata);
int tovekw_nmi_handler(void *idata);
int tovekw_mca_handler(void *idata);
int tovekw_asr_reload(void *idata);

// ---- channels and dispatch -------------------------------------------------
void tovekc_common_open(TOVEK_DATA *inst);
void tovekc_common_close(TOVEK_DATA *inst);
int tovekc_common_ioctl(int cmd, channel_t channel, void *arg, TOVEK_DATA *inst);
int tovekc_health_ioctl(int cmd, channel_t channel, void *arg, TOVEK_DATA *inst);
// Worker commands and state-changing requests need a privileged caller.
bool tovekc_needs_privilege(int cmd, channel_t channel);

constexpr int TOVEK_INIT_WAIT_LOOKS = 140;
constexpr long TOVEK_INIT_WAIT_USEC = 3000000;

// ---- resource manager ------------------------------------------------------
// One transaction each; 0 or the resource manager's error.
int tovekw_rm_get(rm_key_t key, const char *name, uint_t n, void *buf, size_t *len);
int tovekw_rm_add(rm_key_t key, const char *name, const void *buf, size_t len);
int tovekw_rm_del(rm_key_t key, const char *name, uint_t n);
ulong_t tovekw_hextol(const char *text);

// ---- interrupts --------------------------------------------------------------
int tovekw_attach_interrupt(TOVEK_DATA *inst);
void tovekw_detach_interrupt(TOVEK_DATA *inst);

// ---- locks and waiting -------------------------------------------------------
int tovekw_alloc_instance_locks(TOVEK_DATA *inst);   // ROM and queue locks, event and machine-check variables
void tovekw_lock_rom(TOVEK_DATA *inst);
void tovekw_unlock_rom(TOVEK_DATA *inst);
void tovekw_lock_queue(TOVEK_DATA *inst);
void tovekw_unlock_queue(TOVEK_DATA *inst);
void tovekw_lock_iic(TOVEK_DATA *inst);
void tovekw_unlock_iic(TOVEK_DATA *inst);
int tovekw_wait_for_event(TOVEK_DATA *inst);
int tovekw_mca_thread_wait(TOVEK_DATA *inst);
void tovekw_event_notify(TOVEK_DATA *inst);
void tovekw_wakeup_mca_threads(TOVEK_DATA *inst);
// I2C completion semaphore and I2C thread lock (services slots 52-59).
int tovekw_alloc_semaphore(TOVEK_DATA *inst);
// Longest sleep of one I2C semaphore wait.
constexpr std::uint32_t TOVEK_IIC_WAIT_USEC = 100000;
void tovekw_wait_semaphore(TOVEK_DATA *inst);
void tovekw_signal_semaphore(TOVEK_DATA *inst);
void tovekw_free_semaphore(TOVEK_DATA *inst);
int tovekw_alloc_lock(TOVEK_DATA *inst);
void tovekw_take_lock(TOVEK_DATA *inst);
void tovekw_release_lock(TOVEK_DATA *inst);
void tovekw_free_lock(TOVEK_DATA *inst);

// ---- time --------------------------------------------------------------------
constexpr std::uint32_t TOVEK_SLEEP_THRESHOLD_USEC = 15000;
void tovekw_microdelay(std::uint32_t usec);
toid_t tovekw_timeout(void (*fn)(void *), void *arg, std::uint32_t usec, int slot, TOVEK_DATA *inst);
void tovekw_cancel_timeout(int slot, TOVEK_DATA *inst);
std::uint32_t tovekw_get_seconds_from_jan11970();

// ---- memory and access ---------------------------------------------------------
void *tovekw_malloc(std::uint32_t size);
void tovekw_free(void *addr, std::uint32_t size);
void tovekw_memcpy(void *dst, const void *src, std::uint32_t count);
void tovekw_memzero(void *dst, std::uint32_t count);
void tovekw_memset(void *dst, int value, std::uint32_t count);
char *tovekw_strcpy(char *dst, const char *src);
char *tovekw_strcat(char *dst, const char *src);
std::uint32_t tovekw_strlen(const char *text);
int tovekw_strncmp(const void *a, const void *b, std::uint32_t count);

std::uint8_t tovekw_read_byte(std::uint16_t port);
std::uint16_t tovekw_read_word(std::uint16_t port);
std::uint32_t tovekw_read_dword(std::uint16_t port);
void tovekw_write_byte(std::uint16_t port, std::uint8_t value);
void tovekw_write_word(std::uint16_t port, std::uint16_t value);
void tovekw_write_dword(std::uint16_t port, std::uint32_t value);
std::uint8_t tovekw_in_byte_mem(const volatile void *addr);
std::uint16_t tovekw_in_word_mem(const volatile void *addr);
std::uint32_t tovekw_in_dword_mem(const volatile void *addr);
void tovekw_out_byte_mem(volatile void *addr, std::uint8_t value);
void tovekw_out_word_mem(volatile void *addr, std::uint16_t value);
void tovekw_out_dword_mem(volatile void *addr, std::uint32_t value);

int tovekw_get_ubuff(const void *user, void *kernel, std::uint32_t len);
int tovekw_put_ubuff(void *user, const void *kernel, std::uint32_t len);

void *tovekw_map32_bit_phys(std::uint32_t phys, std::uint32_t len);
void tovekw_unmap32_bit_phys(void *virt, std::uint32_t len);

// The instance record with its lock block, locks, variables and processor count; NULL when short of memory.
TOVEK_DATA *tovekw_new_instance(rm_key_t key);
void tovekw_free_instance(TOVEK_DATA *inst);

// ---- console, shutdown, other modules ----------------------------------------------
// Levels: 1 note, 2, 3 and 5 warning, 4 panic.
void tovekw_printf(int level, const char *format, va_list args, TOVEK_DATA *inst);
void tovekw_print(int level, TOVEK_DATA *inst, const char *format, ...);
void tovekw_graceful_shutdown(void *inst);

int tovekw_register_IML(void *handler);
int tovekw_deregister_IML(void *handler);
int tovekw_log_to_KCB(void *request);
int tovekw_add_memory(std::uint32_t start1_lo, std::uint32_t start1_hi, std::uint32_t len1_lo, std::uint32_t len1_hi,
                      std::uint32_t start2_lo, std::uint32_t start2_hi, std::uint32_t len2_lo, std::uint32_t len2_hi);

int tovekw_pci_hotplug_nmi();
void tovekw_hook_mca_vector();
int tovekw_os_mca_init();
int tovekmca_os_mca_poll();
int tovekw_signal_pending();

// ---- the operations the frame dispatches to ---------------------------------------------
// The channel handlers, each (command, argument, instance), and which
// channel requests change the driver's or the machine's state: the channels
// layer's table (tovekc_channel_operations).
struct TOVEK_CHANNEL_OPERATIONS {
    int (*asr_ioctl)(int cmd, void *arg, TOVEK_DATA *inst);
    int (*ecc_ioctl)(int cmd, void *arg, TOVEK_DATA *inst);
    int (*csm_ioctl)(int cmd, void *arg, TOVEK_DATA *inst);
    int (*mca_ioctl)(int cmd, void *arg, TOVEK_DATA *inst);
    int (*event_ioctl)(int cmd, void *arg, TOVEK_DATA *inst);
    int (*parse_DT_ioctl)(int cmd, void *arg, TOVEK_DATA *inst);
    int (*nvfw_ioctl)(int cmd, void *arg, TOVEK_DATA *inst);
    bool (*changes_state)(int cmd, channel_t channel);
};

// One table, handed to the frame at module load by the module's entry
// (worker/tovek_entry.cpp); the frame calls its entries as they are given.
struct TOVEK_OPERATIONS {
    // worker commands 0x564E4C01-0A, on any channel
    int (*worker_command)(int cmd, channel_t channel, void *arg, TOVEK_DATA *inst);
    // the channels' handlers (the channels layer's table)
    const TOVEK_CHANNEL_OPERATIONS *channels;
    // configuration entry functions
    int (*config_add)(void **idatap, rm_key_t key);
    int (*config_remove)(TOVEK_DATA *inst);
    int (*config_poweroff)(TOVEK_DATA *inst);
    int (*config_verify)(rm_key_t key);
    // interrupt work: non-zero when it found events
    int (*interrupt_work)(TOVEK_DATA *inst);
    // kernel callbacks
    int (*poweroff_callback)(TOVEK_DATA *inst);
    int (*nmi_callback)(TOVEK_DATA *inst);
    int (*mca_callback)(TOVEK_DATA *inst);
    int (*asr_reload_callback)(TOVEK_DATA *inst);
};

// Module load and unload: the driver description and its buffer control
// block, and the operations kept until unload.
int tovekw_load(const TOVEK_OPERATIONS *ops);
int tovekw_unload();
extern const TOVEK_OPERATIONS *tovekw_operations;   // the loaded module's

// ---- the driver package's device nodes ------------------------------------------------
struct TOVEK_NODE {
    const char *path;
    channel_t channel;
};
extern const TOVEK_NODE tovek_nodes[];
extern const int tovek_node_count;
