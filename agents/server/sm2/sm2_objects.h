// voksm2d, the remote management board agent of the server package: the
// board's state as registry objects under <registry root>/vkcb, read and set
// through /dev/rcard with the board's packet commands. What the groups
// share: the agent's state, the object records, the objects' directory and
// the board's command protocol.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/agent.h"
#include "platform/devio/devio.h"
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

// ---- the objects ----
std::string sm2_dir();
registry_object *sm2_find(const char *name);   // by sub-path vkcb/<name>
// The poll period in seconds (1 until set).
int sm2_poll_period();
// vkcb/misc's condition item (1 to 4); 0 out of range, -1 without misc.
int set_misc_condition(int condition);
// Debug lines: only with -d OK.
void sm2_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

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

// ---- the records of the communication, event log and board NIC groups ----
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
