// voksm2d, the remote management board agent of the server package: the
// board's state as registry objects under <registry root>/vkcb, read and set
// through /dev/rcard with the board's packet commands.
#pragma once
#include <cstddef>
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
    int ctlr_first = 1;
    int nic_condition = 2;     // the board NIC's condition, kept by the NIC group
    int nic_at_condition = 2;  // the NIC condition the controller condition last used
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
static_assert(sizeof(sm2_common_data) == 530);

struct sm2_ctlr_data {     // vkcb/ctlr
    char rom_date[11];
    char rom_revision[6];
    std::uint32_t video;              // 17
    std::uint32_t battery_enabled;    // 21
    std::uint32_t battery_status;     // 25
    std::uint32_t battery_percent;    // 29
    std::uint32_t alert_status;       // 33
    std::uint32_t pending_alerts;     // 37
    std::uint32_t selftest;           // 41
    std::uint32_t agent_location;     // 45
    unsigned char last_update[7];     // 49
    std::uint32_t data_status;        // 56
    std::uint32_t cold_reboot;        // 60
    std::uint32_t bad_login_thresh;   // 64
    char serial[41];                  // 68
    std::uint32_t remote_session;     // 109
    std::uint32_t interface_status;   // 113
    char system_id[15];               // 117
    std::uint32_t keyboard_cable;     // 132
    unsigned char server_ip[4];       // 136
    std::uint32_t model;              // 140
    std::uint32_t selftest_mask;      // 144
    std::uint32_t mouse_cable;        // 148
    std::uint32_t virtual_power;      // 152
    std::uint32_t external_power;     // 156
    unsigned char host_guid[16];      // 160
    std::uint32_t override_switch;    // 176
    std::uint32_t hardware_ver;       // 180
    std::uint32_t action;             // 184
};
#pragma pack(pop)
static_assert(sizeof(sm2_ctlr_data) == 188);
static_assert(offsetof(sm2_ctlr_data, video) == 17);
static_assert(offsetof(sm2_ctlr_data, last_update) == 49);
static_assert(offsetof(sm2_ctlr_data, serial) == 68);
static_assert(offsetof(sm2_ctlr_data, system_id) == 117);
static_assert(offsetof(sm2_ctlr_data, server_ip) == 136);
static_assert(offsetof(sm2_ctlr_data, host_guid) == 160);
static_assert(offsetof(sm2_ctlr_data, action) == 184);

// ---- the frame ----
std::string sm2_dir();
registry_object *sm2_find(const char *name);   // by sub-path vkcb/<name>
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

// The poll's groups and the pass-through child's loop, called through this
// table so tests can put their own.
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

// ---- the controller group ----
registry_object *ctlr_init();
int do_sm2_ctlr();
int update_ctlr(sm2_ctlr_data *data);
int get_qrl_status(sm2_ctlr_data *data);
int get_comm_parm(sm2_ctlr_data *data);
int get_serv_info(sm2_ctlr_data *data);
void check_board_traps(registry_object *object, const sm2_ctlr_data *old_data, const sm2_ctlr_data *new_data);
void ctlr_condition(const sm2_ctlr_data *data);
int Set_action(long op, registry_object *obj, registry_item *item, void *value);
int sm2_cntrl_set(sm2_ctlr_data *data, int index, int value, const char *text);
int login_attempts_trap(registry_object *object);
int battery_failed_trap();
int self_test_trap(registry_object *object);
int firmware_trap();
int battery_disconnected_trap();
int keyboard_cable_trap();
int mouse_cable_trap();
int power_cable_trap();
// The trap sender (send_trap; tests put their own).
extern int (*sm2_send_trap)(registry_object *object, const long *items, int count, const char *text,
                            int trap_number);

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
// sm2_request, with an answer that does not carry the request's command
// (a buffer the board never filled) taken as an error answer.
int sm2_fetch(std::uint16_t command, void *answer, std::uint32_t answer_length);
// A request packet of its own length word.
int sm2_send(const void *request, std::uint32_t request_length, void *answer, std::uint32_t answer_length);
// The status record size of the board's class (100 or 60).
std::uint32_t sm2_status_size();
// The status write request of a command-2 answer (both of sm2_status_size() bytes).
void sm2_build_status_write(const std::uint8_t *answer, std::uint16_t bits, std::uint32_t clock,
                            std::uint8_t *request);
// The packed date and time of a local time (years since `base`).
std::uint32_t sm2_pack_time(int year, int month, int day, int hour, int minute, int second, int base);

// ---- the communication, event log and board NIC groups ----
#pragma pack(push, 1)
struct sm2_comm_data {     // vkcb/comm.<port>
    std::int32_t port, type, baud, parity, data_bits, stop_bits;
    char modem_reset[43];
    char modem_init[43];
    char dial_prefix[43];
    char port_init[43];
    std::int32_t dialin, dialback, non_ppp, trap_delivery, page_delivery;
    std::int32_t pager_baud, pager_parity, pager_data_bits, pager_stop_bits;
    char pcmcia_model[81];
};
static_assert(sizeof(sm2_comm_data) == 313);
static_assert(offsetof(sm2_comm_data, modem_reset) == 24);
static_assert(offsetof(sm2_comm_data, dialin) == 196);
static_assert(offsetof(sm2_comm_data, pcmcia_model) == 0xE8);

struct sm2_event_data {    // vkcb/event.<i>
    std::int32_t index;
    std::int32_t number;
    unsigned char date[7];
    char message[100];
};
static_assert(sizeof(sm2_event_data) == 115);

struct sm2_niccfg_data {   // vkcb/niccfg.2
    std::int32_t location;
    char model[81];
    std::int32_t type;
    unsigned char mac[6];
    unsigned char ip[4];
    unsigned char mask[4];
    std::int32_t enabled, duplex, speed, dhcp, condition, mtu;
    unsigned char gateway[4];
    char dns_name[181];
};
static_assert(sizeof(sm2_niccfg_data) == 312);
static_assert(offsetof(sm2_niccfg_data, type) == 85);
static_assert(offsetof(sm2_niccfg_data, enabled) == 103);
static_assert(offsetof(sm2_niccfg_data, gateway) == 127);
static_assert(offsetof(sm2_niccfg_data, dns_name) == 131);

struct sm2_nicstat_data {  // vkcb/nicstat.2
    std::int32_t location;
    std::uint32_t counters[14];
};
static_assert(sizeof(sm2_nicstat_data) == 60);
#pragma pack(pop)

// A port's line word: baud, parity, data and stop bits (pager: the pager's decode).
void sm2_line_decode(std::uint16_t word, bool pager, std::int32_t out[4]);
int do_comm();
int do_zubcomm();
int upd_comm(sm2_comm_data *data, int port);
int upd_zub_comm(sm2_comm_data *data, int port);
void zub_comm_det(sm2_comm_data *data, const std::uint8_t *answer, int port);
registry_object *comm_init(int port);
int do_event();
registry_object *entries_init();
registry_object *event_init(int i);
int read_board_event_log();
int set_event_entries(long op, registry_object *obj, registry_item *item, void *value);
int do_niccfg();
int do_nicstat();
registry_object *niccfg_init();
registry_object *nicstat_init();
int upd_niccfg(sm2_niccfg_data *data, int instance);
int upd_nicstat(sm2_nicstat_data *data, int instance);
// Forgets the groups' remembered state (tests).
void sm2_groups_reset();

// ---- the SNMP pass-through child ----
void getpkt();
void forward_snmp_packet();
// One packet of 4096 bytes as KCB_GETPKT returned it, relayed as the child does (tests).
void relay_board_packet(std::uint8_t *packet);
// 1 delivered, 9 not delivered.
int send_passthru_answer(KCB_IOCTL_HEADER *header);
// 1 delivered on a retry, 2 request cancelled or board reset, -2 the reset failed too.
int retry_passthru_answer(KCB_IOCTL_HEADER *header);
