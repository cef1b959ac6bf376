// voksm2d's groups as the frame calls them (and the tests).
#pragma once
#include <cstdint>

#include "agents/server/sm2/sm2_objects.h"

// ---- the frame ----
int get_qrl_data();
int get_zub_data();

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

// ---- the common and miscellaneous groups ----
int do_common();
registry_object *common_init(int instance);
int do_misc();
registry_object *misc_init();
int set_poll_frequency(long op, registry_object *obj, registry_item *item, void *value);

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

// ---- the communication, event log and board NIC groups ----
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
