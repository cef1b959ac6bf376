// voksm2d, the remote management board agent of the server package: the
// board's state as registry objects under <registry root>/vkcb, read and set
// through /dev/rcard with the board's packet commands.
#pragma once
#include <cstdint>
#include <string>

#include "framework/agent.h"
#include "vnl/rcard.h"
#include "vnl/registry.h"

extern const char *sm2_program;

// ---- agent state ----
struct sm2_state {
    int fd = -1;               // /dev/rcard, kept for the agent's life
    int kcb_class = -1;        // 0 or 1 from set_smif
    int debug = 0;             // -d OK
    int model4 = 0;            // model flags from the first status answer of a class 1 board
    int newer = 0;
    int misc_first = 1;
};
extern sm2_state sm2;

// ---- registry object data ----
#pragma pack(push, 1)
struct sm2_common_data {   // vkcb/common.<n>
    std::int32_t index;
    char name[256];
    char version[7];
    unsigned char date[7];
    char purpose[256];
};
#pragma pack(pop)
static_assert(sizeof(sm2_common_data) == 530);

// ---- the frame ----
std::string sm2_dir();
registry_object *sm2_find(const char *name);   // by sub-path vkcb/<name>
void show_usage(const char *program);
int get_qrl_data();
int get_zub_data();
int do_common();
registry_object *common_init(int instance);
int do_misc();
registry_object *misc_init();
int set_misc_condition(int condition);
int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value);
// Debug lines: only with -d OK.
void sm2_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The groups built elsewhere; each answers 1 (done) until its group is built.
struct sm2_later_entries {
    int (*do_sm2_ctlr)();
    int (*do_comm)();
    int (*do_zubcomm)();
    int (*do_event)();
    int (*do_nicstat)();
    int (*do_niccfg)();
    // The pass-through child's loop; none: no child is forked.
    void (*getpkt)();
};
extern sm2_later_entries sm2_later;

// ---- the command protocol ----
// 1 answered, 2 error answer, 0 failed.
int rcard_send_packet(int fd, int cmd, KCB_IOCTL_HEADER *arg);
// Mode 0 switches the interface on, 1 resets it, others only read the class.
// 1 done, 0 failed, 3 board of neither class.
int set_smif(int mode);
int reset_card();
int set_smif_time();
int set_qrl_sts(std::uint16_t bits);
int clear_board_event_log();
int check_thresh_bit();
int board_interface_status();

// A command sent as a bare 8-byte header; the answer buffer zeroed first.
int sm2_request(std::uint16_t command, void *answer, std::uint32_t answer_length);
// A request packet of its own length word.
int sm2_send(const void *request, std::uint32_t request_length, void *answer, std::uint32_t answer_length);
// The status record size of the board's class (100 or 60).
std::uint32_t sm2_status_size();
// The status write request of a command-2 answer (both of sm2_status_size() bytes).
void sm2_build_status_write(const std::uint8_t *answer, std::uint16_t bits, std::uint32_t clock,
                            std::uint8_t *request);
// The packed date and time of a local time (years since `base`).
std::uint32_t sm2_pack_time(int year, int month, int day, int hour, int minute, int second, int base);
