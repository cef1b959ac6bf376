// The remote management board driver rcard: its instance, the board block,
// the OS block of the rcardw_ layer, and the entry points. Everything sits
// in namespace rcard (the generic names queue_pkt, set_board_status ... are
// the board logic's own).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "driver/shared/drv_frame.h"
#include "platform/ddi/ddi.h"
#include "vnl/rcard.h"

namespace rcard {

// Lays out the state kept for one board and the calls that work on it. An RCARD_INSTANCE is the
// root: the configuration entry hands it to the frame as idata, and it points to an RCARD_OS with
// the locks, waits, timers and interrupt cookie and to an RCARD_BOARD with the mapped memory and
// the packet state. Configuration allocates the OS block first and the board block second. The
// ring and log pointers become usable once rcard_initialise_brd has turned the header's offsets
// into addresses inside the window, and rcard_uninitialise_brd makes them null again.
constexpr const char *RCARD_REVISION = "7.811d";
constexpr const char *RCARD_NAME = "zorv MerVanta Remote Lumeris Driver";
constexpr const char *RCARD_VERSION = "3.0.0";
constexpr const char *RCARD_DESCRIPTION = "Communication with zorv MerVanta Remote Lumeris Board for UNIX";

// PCI ids.
constexpr std::uint32_t RCARD_I960_ID = 0x80861960;
// Ids carry the vendor in the upper 16 bits and the device in the lower 16, so 0x59CC00B1 is
// vendor 0x59CC, device 0x00B1.
constexpr std::uint32_t RCARD_MAKER_ID = 0x59CC00B1;
constexpr std::uint32_t RCARD_MAIN_ID = 0x59CC005A;
constexpr std::uint16_t RCARD_SUB_VENDOR = 0x59CC;

// The kinds start at 1 because 0 means that no board was found: rcardc_common_init clears kind
// before the probe and fails if it is still 0 afterwards. The kind selects the accepted interface
// revision, the interrupt mask bit and the way a card reset is requested.
constexpr int KIND_I960 = 1;
constexpr int KIND_MAKER = 2;

// Instance flag word.
constexpr std::uint32_t RF_INITIALISED = 0x4;
// Set together with RF_INITIALISED once the interrupt setup has succeeded; tear-down detaches the
// interrupt only when this bit is set and a cookie exists.
constexpr std::uint32_t RF_INTR_ATTACHED = 0x8;
// Tear-down unmaps the window and the registers only under this bit and clears it afterwards, so a
// second tear-down does not unmap again.
constexpr std::uint32_t RF_MAPPED = 0x10;
constexpr std::uint32_t RF_DEBUG = 0x40;
// Open-state word.
constexpr std::uint32_t RO_OPENED = 0x200;
constexpr std::uint32_t RO_BUSY = 0x400;
// Lives in the instance's configured word, not in open_state. CFG_ADD sets it after bring-up has
// succeeded, and CFG_REMOVE clears it before anything is torn down.
constexpr std::uint32_t R_CONFIGURED = 0x1000;

// SMIF header offsets.
constexpr std::uint32_t SMIF_OFFSET = 4096;
// These are byte offsets into the header. The ring, critical log and urgent words hold offsets
// themselves, counted from the header and not from the window: a ring word of 0x100 means window +
// 4096 + 256.
constexpr std::uint32_t SMIF_SIGNATURE = 0;
constexpr std::uint32_t SMIF_REVISION = 4;
constexpr std::uint32_t SMIF_CARD_RING = 8;
constexpr std::uint32_t SMIF_HOST_RING = 12;
constexpr std::uint32_t SMIF_CRIT_LOG = 16;
constexpr std::uint32_t SMIF_CONTROL = 20;
constexpr std::uint32_t SMIF_DIAG = 24;
constexpr std::uint32_t SMIF_URGENT = 60;
constexpr std::uint32_t SMIF_STATUS = 68;
// Read as a little-endian word, so the bytes in board memory are 53 4D 49 46, the letters in
// reading order.
constexpr std::uint32_t SMIF_SIG_VALUE = 0x46494D53;   // "SMIF"

// Control flags word bits.
constexpr std::uint32_t CF_HOST_UP = 0x1 | 0x10;
// Raised after the critical log in board memory has been changed, so the data must be in place
// before this bit.
constexpr std::uint32_t CF_CRIT_UPDATED = 0x2;
constexpr std::uint32_t CF_HOST_INTR = 0x4;
// Requested after the signature word has been zeroed; the signature coming back is what shows that
// the reset is over.
constexpr std::uint32_t CF_SMIF_RESET = 0x40;
// Used for the maker kind. The i960 kind is reset through the top bit of its inbound doorbell
// register instead.
constexpr std::uint32_t CF_CARD_RESET = 0x80000000u;
// A bit of the SMIF_STATUS word, not of the control word like those above.
constexpr std::uint32_t BS_FLASHED = 0x400000;

// The limit for each area taken from the header: start plus length may reach 0x40000 but not pass
// it.
constexpr std::uint32_t WINDOW_SIZE = 0x40000;
constexpr std::uint32_t REGS_SIZE = 16;
// Sizes both the board's answer slots and the OS block's wait points, so the two arrays have to
// stay the same length.
constexpr int SLOTS = 100;
constexpr int SNMP_QUEUE_MAX = 100;
constexpr int URGENT_QUEUE_MAX = 5000;
constexpr std::uint32_t SNMP_BUFFER = 4096;
constexpr std::uint32_t CRIT_BUFFER = 200;   // the ROM read's buffer
// Where the 8-byte entries of the critical log begin. In front of them are the used length at byte
// 0, the entry count at 260 and the next-entry value at 261. Bring-up requires 262 + 200 = 462
// bytes inside the window, which also covers the 16 entries written in turn, ending at 262 + 128 =
// 390.
constexpr std::uint32_t CRIT_HEAD = 262;
constexpr int URGENT_POLLS = 50;
constexpr int MAX_DRAIN = 999;
// Machine seconds a kernel-side or user send waits for its answer.
constexpr std::uint32_t SEND_BOUND_SECONDS = 30;

// Locks.
constexpr int LK_CARDBUF = 0, LK_IOCTL = 1, LK_HOSTBUF = 2, LK_IML = 3, LK_QLOCK = 4, LOCKS = 5;
// Timer slots.
constexpr int T_URGENT = 0, T_IML = 1, T_FLASH = 2, TIMERS = 6;
// Negative, so that it cannot collide with a slot index from 0 to 99.
constexpr int WAIT_SNMP = -1;

// Slot and queue states.
constexpr std::uint16_t S_FREE = 0, S_WAITING = 1, S_ANSWERED = 2, S_CANCELLED = 4, Q_QUEUED = 5;


// In the DDI, taking a basic lock returns the previous priority level and releasing it needs that
// level back; saved has room for it between the two calls.
struct RCARD_LOCK {
    lock_t *lock;
    pl_t saved;
};

// One wait point: its variable and what ended the last wait.
struct RCARD_WAIT {
    sv_t *sv;
    std::uint8_t expired;
    std::uint8_t woken;
    std::uint32_t gen;   // of the current timed wait
};

// Holds the platform objects of one instance. Both keys repeat the instance's own, and
// rcard_config has to set the two copies together.
struct RCARD_OS {
    rm_key_t key;
    rm_key_t main_key;
    RCARD_LOCK locks[LOCKS];
    RCARD_WAIT snmp_wait;
    RCARD_WAIT slot_wait[SLOTS];
    toid_t timers[TIMERS];
    // Made null right after the detach, so that a repeated tear-down does not detach the same
    // handler twice.
    void *intr_cookie;
    VNLF_MAPPING_TABLE maps;
};

struct PKT_ELEM {
    PKT_ELEM *next;
    std::uint8_t *data;
    std::uint32_t length;
};

// Bring-up sets max and resets state before the interrupt is attached. Tear-down empties the SNMP
// queue under LK_IOCTL and the urgent queue under LK_QLOCK, so these locks must not be swapped.
struct PKT_QUEUE {
    PKT_ELEM *head, *tail;
    std::uint16_t count;
    std::uint16_t max;
    std::uint16_t state;
};

// Bring-up resets each slot to free, with no answer buffer, at the same time as the sequence
// number returns to 0.
struct SEQ_SLOT {
    std::uint16_t state;
    std::uint8_t *answer;
    std::uint16_t answer_length;
};

// window and regs are mappings that tear-down releases. The ring, log and urgent pointers point
// into the window and own nothing, so they must be dropped whenever the window is unmapped.
struct RCARD_BOARD {
    std::uint16_t sequence;
    SEQ_SLOT slots[SLOTS];
    std::uint32_t fw_date;
    std::uint32_t window_phys;
    std::uint8_t *window;
    std::uint32_t regs_phys;
    std::uint8_t *regs;
    // The SMIF header, null while the board is not mapped; bring-up and both resets test it before
    // they touch the board.
    std::uint8_t *smif;
    std::uint8_t *host_ring;
    std::uint8_t *card_ring;
    std::uint8_t *crit_log;
    std::uint8_t *urgent;
    PKT_QUEUE snmp_q;
    PKT_QUEUE urgent_q;
    // Index of the next 8-byte entry in the critical log. rcard_event_handler wraps it at 16, but
    // the value taken over from the ROM can be as high as 255 and is brought into range there
    // before use.
    std::uint32_t crit_next;
    std::uint16_t iml_counter;
    std::uint8_t iml_answer;
    std::uint8_t *in_doorbell;
    std::uint8_t *out_doorbell;
    std::uint8_t *intr_mask;
};

struct RCARD_INSTANCE {
    std::uint32_t flags;
    std::uint32_t open_state;
    std::uint32_t configured;
    rm_key_t key;
    rm_key_t main_key;
    std::uint32_t board_id;
    std::uint32_t slot;
    std::uint8_t irq;
    // 0, KIND_I960 or KIND_MAKER; set_board_status does nothing for other values.
    int kind;
    RCARD_OS *os;
    RCARD_BOARD *board;
    rcard_drv_stats stats;
};

// Set by CFG_ADD before bring-up starts. rcardc_common_handler is passed no instance and works on
// this one.
extern RCARD_INSTANCE *gpRcardInstance;
extern bcb_t *rcard_bcb;
extern drvinfo_t rcard_drvinfo;
// Shared with the urgent pump: polls since the last packet was taken.
extern int rcard_urgent_polls;

// ---- entries (frame) ------------------------------------------------------------------
int rcard_config(int func, void *idata, rm_key_t key);
int rcard_open(void *idata, channel_t *channelp, int oflags, cred_t *crp, void *q);
int rcard_close(void *idata, channel_t channel, int oflags, cred_t *crp, void *q);
int rcard_devinfo(void *idata, channel_t channel, int parm, void *valp);
int rcard_ioctl(void *idata, channel_t channel, int cmd, void *arg, int oflags, cred_t *crp, int *rvalp);

// ---- core wrappers ----------------------------------------------------------------------
void *rcardw_malloc(std::uint32_t len);
// Takes the length as well, so callers have to keep the size they allocated with.
void rcardw_free(void *block, std::uint32_t len);
void *rcardw_memcpy(void *dst, const void *src, std::uint32_t len);
void *rcardw_memzero(void *dst, std::uint32_t len);
void rcardw_write_byte(std::uint16_t port, std::uint8_t value);
std::uint8_t rcardw_read_byte(std::uint16_t port);
int rcardw_get_ubuff(const void *user, void *kernel, std::uint32_t len, RCARD_INSTANCE *inst);
int rcardw_put_ubuff(void *user, const void *kernel, std::uint32_t len, RCARD_INSTANCE *inst);
ulong_t rcardw_hextol(const char *text);

// ---- OS layer ----------------------------------------------------------------------------------
int rcard_check_pcikcb(RCARD_INSTANCE *inst);
// A result of 0 means that there is no separate main key; rcard_config then uses the board's own
// key.
rm_key_t rcardw_find_main_p(rm_key_t key);
int rcardw_pci_find_dev(std::uint16_t vendor, std::uint16_t device, RCARD_INSTANCE *inst);
void rcardw_pci_find_slot(RCARD_INSTANCE *inst);
void *rcardw_map32_bit_phys(std::uint32_t phys, std::uint32_t size, RCARD_INSTANCE *inst);
void rcardw_unmap32_bit_phys(void *virt, std::uint32_t size, RCARD_INSTANCE *inst);
void rcardw_lock(int lock, RCARD_INSTANCE *inst);
void rcardw_unlock(int lock, RCARD_INSTANCE *inst);
// 0 woken, 1 a signal ended the wait, 2 the time limit passed.
int rcardw_wait_for_event(int index, RCARD_INSTANCE *inst);
int rcardw_wait_for_event_timeout(int index, std::uint32_t usec, RCARD_INSTANCE *inst);
void rcardw_event_notify(int index, RCARD_INSTANCE *inst);
void rcardw_microdelay(std::uint32_t usec, RCARD_INSTANCE *inst);
// The time is in microseconds, so 60000000 is one minute. The slot names the timer for
// rcardw_cancel_timeout.
void rcardw_timeout(void (*fn)(void *), void *arg, std::uint32_t usec, int slot, RCARD_INSTANCE *inst);
void rcardw_cancel_timeout(int slot, RCARD_INSTANCE *inst);
void rcardw_halt(RCARD_INSTANCE *inst);
int rcardw_call_idistributed(int flag, RCARD_INSTANCE *inst);
void rcardw_get_server_name(char *buffer, std::uint32_t length, RCARD_INSTANCE *inst);
void rcardw_free_instance(RCARD_INSTANCE *inst);
void rcardw_dbg(int level, const char *format, ...);
RCARD_OS *rcardw_alloc_os();
int rcardwintr(void *idata);

// Board memory and registers: SMIF words read and written in place, the
// registers through the DDI accessors.
std::uint32_t smif_read32(RCARD_INSTANCE *inst, std::uint32_t off);
void smif_write32(RCARD_INSTANCE *inst, std::uint32_t off, std::uint32_t value);
std::uint32_t reg_read(std::uint8_t *reg);
void reg_write(std::uint8_t *reg, std::uint32_t value);

// ---- rings and queues --------------------------------------------------------------------------
// A ring's location is valid when its head and data lie inside the window.
bool ring_valid(RCARD_INSTANCE *inst, const std::uint8_t *ring);
int rcard_put_pkt_in_SMIF(RCARD_INSTANCE *inst, const void *packet, std::uint32_t length);
void rcard_get_pkt_from_SMIF(RCARD_INSTANCE *inst, void *dest, std::uint32_t dest_size, std::uint32_t *copied);
std::uint16_t queue_pkt(RCARD_INSTANCE *inst, PKT_QUEUE *q, const void *data, std::uint32_t length);
std::uint16_t dequeue_pkt(RCARD_INSTANCE *inst, PKT_QUEUE *q, void *data, std::uint32_t length);
std::uint16_t queue_snmp_pkt(RCARD_INSTANCE *inst, const void *data, std::uint32_t length);
std::uint16_t dequeue_snmp_pkt(RCARD_INSTANCE *inst, void *data, std::uint32_t length);
std::uint16_t queue_urgent_pkt(RCARD_INSTANCE *inst, const void *data, std::uint32_t length);
std::uint16_t dequeue_urgent_pkt(RCARD_INSTANCE *inst, void *data, std::uint32_t length);
// Tear-down holds the queue's own lock around this call.
void free_queue(RCARD_INSTANCE *inst, PKT_QUEUE *q);
int rcard_put_pkt_in_urgent_buf(RCARD_INSTANCE *inst, const void *packet, std::uint32_t length);
void rcard_tmout_urgent_buf(void *instance);

// ---- interrupt ---------------------------------------------------------------------------------
int rcardc_common_intr(RCARD_INSTANCE *inst);
std::uint16_t retrieve_item_from_host_buf(RCARD_INSTANCE *inst, const std::uint8_t *ring, std::uint32_t offset);
int rcardc_common_intr_drop_response(RCARD_INSTANCE *inst, std::uint8_t *ring, std::uint16_t seq, std::uint16_t len);
int rcardc_common_intr_host_sys_query(RCARD_INSTANCE *inst, std::uint8_t *ring, std::uint16_t seq, std::uint16_t len);
int rcardc_common_intr_snmp_pass_thru(RCARD_INSTANCE *inst, std::uint8_t *ring, std::uint16_t seq, std::uint16_t len);
int rcardc_common_intr_default_pkt(RCARD_INSTANCE *inst, std::uint8_t *ring, std::uint16_t seq, std::uint16_t len);
void rcard_get_date_time(RCARD_INSTANCE *inst, std::uint32_t *packed);

// ---- ioctls ------------------------------------------------------------------------------------
int rcardc_common_ioctl(int cmd, void *arg, RCARD_INSTANCE *inst);
int rcardc_common_open(RCARD_INSTANCE *inst);
int rcardc_common_close(RCARD_INSTANCE *inst);
// A nonzero kernel argument marks the addresses in the header as the driver's own buffers, as the
// internal requests use it.
int ioctl_send_pkt(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr, int kernel);
int ioctl_get_pkt(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr);
int ioctl_reset_card(RCARD_INSTANCE *inst);
int ioctl_cancel_req(RCARD_INSTANCE *inst);
int ioctl_get_smif(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr);
int ioctl_set_smif(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr);
int ioctl_get_stats(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr);
int ioctl_debug(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr);
int ioctl_mod_info(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr);
int ioctl_get_diag(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr);
int ioctl_get_crit(RCARD_INSTANCE *inst, KCB_IOCTL_HEADER *hdr);
void rcard_stat(RCARD_INSTANCE *inst, int index);

// ---- bring-up, resets, timers ------------------------------------------------------------------
int rcardc_common_init(rm_key_t key, RCARD_INSTANCE *inst);
int rcard_initialise_brd(RCARD_INSTANCE *inst);
void rcard_uninitialise_brd(RCARD_INSTANCE *inst);
int rcard_reset_SMIF(RCARD_INSTANCE *inst);
int rcard_reset_card(RCARD_INSTANCE *inst);
int rcard_err_handler(RCARD_INSTANCE *inst);
int rcard_set_btry_alerts(RCARD_INSTANCE *inst);
int rcard_issue_get_stat(RCARD_INSTANCE *inst, std::uint8_t *answer);
int rcard_issue_set_stat(RCARD_INSTANCE *inst, std::uint8_t *block, std::uint8_t *answer);
void setup_server_information(RCARD_INSTANCE *inst);
void set_board_status(RCARD_INSTANCE *inst, int status);
void rcard_flash_tmout(void *instance);
// Input and output of rcard_call_int15: the results replace the arguments, so a second call needs
// its registers loaded afresh.
struct RCARD_REGS {
    std::uint32_t eax, ebx, ecx, edx, esi, edi;
};
int rcard_call_int15(RCARD_INSTANCE *inst, RCARD_REGS *regs);
// A log size of 0 can be a real answer; failed tells it apart from a ROM call that went wrong and
// may be null if the caller does not care.
std::uint32_t rcard_get_crit_size(RCARD_INSTANCE *inst, int *failed);
int rcard_cw_kcb_intf_func(RCARD_INSTANCE *inst);
// The board's IML copy: rcard_build_iml_copy; tests put a hook of their own here.
extern void (*rcard_build_iml)(RCARD_INSTANCE *inst);
int rcardw_register_handler(RCARD_INSTANCE *inst);

}  // namespace rcard
