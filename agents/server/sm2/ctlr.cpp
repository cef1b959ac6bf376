// voksm2d's controller group vkcb/ctlr: the board's status, communication
// and server records on every poll, the board traps, the controller
// condition and the controller SETs.
#include "agents/server/sm2/sm2_objects.h"

#include "framework/log.h"
#include "framework/registry.h"
#include "vnl/byte_fields.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The controller SETs, defined last.
int Set_action(long op, registry_object *obj, registry_item *item, void *value);

// board_trap sends through this pointer, so the sender can be exchanged without touching the trap
// functions.
int (*sm2_send_trap)(registry_object *, const long *, int, const char *, int) = send_trap;

namespace {

// The condition last passed to set_misc_condition; ctlr_condition compares against it to skip
// repeats.
int last_condition = 0;

// Codes a status bit as 2 when set and 3 when clear. The SET path in sm2_cntrl_set uses the same
// coding the other way round, so the two must stay in step.
std::uint32_t two_three(std::uint16_t bits, std::uint16_t bit) { return (bits & bit) ? 2 : 3; }

// The year offset is the top six bits, the month the four bits from 22 and the day the five bits
// from 17. 544079872 holds offset 8, month 1, day 23 and prints as 01/23/1998, or 01/23/2008 once
// sm2.newer is set. The text takes ten characters plus the terminator, which fills the 11-byte
// item.
void rom_date(sm2_ctlr_data *d, std::uint32_t w) {
    const int base = sm2.newer ? 2000 : 1990;
    std::snprintf(d->rom_date, sizeof d->rom_date, "%02d/%02d/%04d", static_cast<int>((w >> 22) & 15),
                  static_cast<int>((w >> 17) & 31), static_cast<int>(w >> 26) + base);
}

// Board traps are always sent: traps are switched on first and left on.
int board_trap(registry_object *o, long item, const char *text, int number) {
    configure_traps(0);
    // With an object the trap carries exactly one item; with a null object the item number is
    // ignored and the count is 0.
    long items[1] = {item};
    return sm2_send_trap(o, o ? items : nullptr, o ? 1 : 0, text, number);
}

// A result of 0 from the sender means the trap went out; anything else logs the failure text.
void trap_log(int r, const char *sent, const char *not_sent) { log_message(stderr, "%s", r == 0 ? sent : not_sent); }

// A row's position is the item's index, and that index is used as a bare number elsewhere: 8 and
// 13 in the traps, and 3, 6, 7, 17 and 28 in Set_action. Inserting or moving a row means changing
// those numbers and the layout of sm2_ctlr_data with it.
constexpr object_item kCtlrItems[] = {
    {"vnlSm2CntlrRomDate", 11, REG_STRING},
    {"vnlSm2CntlrRomRevision", 6, REG_STRING},
    {"vnlSm2CntlrVideoStatus", 4, REG_UNSIGNED},
    {"vnlSm2CntlrBatteryEnabled", 4, REG_UNSIGNED},
    {"vnlSm2CntlrBatteryStatus", 4, REG_UNSIGNED},
    {"vnlSm2CntlrBatteryPercentCharged", 4, REG_UNSIGNED},
    {"vnlSm2CntlrAlertStatus", 4, REG_UNSIGNED},
    {"vnlSm2CntlrPendingAlerts", 4, REG_UNSIGNED},
    {"vnlSm2CntlrSelfTestErrors", 4, REG_UNSIGNED},
    {"vnlSm2CntlrAgentLocation", 4, REG_UNSIGNED},
    {"vnlSm2CntlrLastDataUpdate", 7, REG_RAW},
    {"vnlSm2CntlrDataStatus", 4, REG_UNSIGNED},
    {"vnlSm2CntlrColdReboot", 4, REG_UNSIGNED},
    {"vnlSm2CntlrBadLoginAttemptsThresh", 4, REG_UNSIGNED},
    {"vnlSm2CntlrBoardSerialNumber", 41, REG_STRING},
    {"vnlSm2CntlrRemoteSessionStatus", 4, REG_UNSIGNED},
    {"vnlSm2CntlrInterfaceStatus", 4, REG_UNSIGNED},
    {"vnlSm2CntlrSystemId", 15, REG_STRING},
    {"vnlSm2CntlrKeyboardCableStatus", 4, REG_UNSIGNED},
    {"vnlSm2ServerIpAddress", 4, REG_RAW},
    {"vnlSm2CntlrModel", 4, REG_UNSIGNED},
    {"vnlSm2CntlrSelfTestErrorMask", 4, REG_UNSIGNED},
    {"vnlSm2CntlrMouseCableStatus", 4, REG_UNSIGNED},
    {"vnlSm2CntlrVirtualPowerCableStatus", 4, REG_UNSIGNED},
    {"vnlSm2CntlrExternalPowerCableStatus", 4, REG_UNSIGNED},
    {"vnlSm2CntlrHostGUID", 16, REG_RAW},
    {"vnlSm2CntlruMXSecurityOverrideSwitchState", 4, REG_UNSIGNED},
    {"vnlSm2CntlrHardwareVer", 4, REG_UNSIGNED},
    {"vnlSm2CntlrAction", 4, REG_UNSIGNED},
};

// The items a SET reaches (Set_action tells them by index).
constexpr int kCtlrWritable[] = {3, 6, 7, 12, 17, 28};

}  // namespace

// Item 13, the login attempts threshold, travels with the trap.
int login_attempts_trap(registry_object *o) {
    return board_trap(o, 13, "The Remote Lumeris f/w has detected unauthorized login attempts", 9003);
}
// No object is passed, so the receiver has only the text and the trap number to go by.
int battery_failed_trap() {
    return board_trap(nullptr, 0, "The Remote Lumeris Battery has failed and needs to be replaced", 9004);
}
// Item 8, the self test error word, travels with the trap, so the record must already hold the new
// value.
int self_test_trap(registry_object *o) {
    return board_trap(o, 8, "The Remote Lumeris f/w has detected a board self test error", 9005);
}
int firmware_trap() { return board_trap(nullptr, 0, "The firmware is not responding", 9006); }
int battery_disconnected_trap() {
    return board_trap(nullptr, 0, "The Remote Lumeris battery has been disconnected", 9007);
}
int keyboard_cable_trap() {
    return board_trap(nullptr, 0, "The Remote Lumeris keyboard cable has been disconnected", 9008);
}
int mouse_cable_trap() { return board_trap(nullptr, 0, "The Remote Lumeris mouse cable has been disconnected", 9009); }
int power_cable_trap() {
    return board_trap(nullptr, 0, "The Remote Lumeris external power cable has been disconnected", 9010);
}

// Every writable item shares the one handler, which tells them apart by index. The status values
// are not filled here; that is left to the update that follows in do_sm2_ctlr.
registry_object *ctlr_init() {
    registry_object *o = make_object(&agent_objects, sm2_dir().c_str(), "ctlr", 0, sizeof(sm2_ctlr_data), kCtlrItems);
    if (!o) return nullptr;
    for (int item : kCtlrWritable) make_item_writable(o, item, Set_action);
    return o;
}

// Returns 1 for a good read, 2 when the board answered with an error, which leaves the record as
// it was, and 0 when the request failed or the interface status is 3. update_ctlr treats only 0 as
// a failure.
int get_qrl_status(sm2_ctlr_data *d) {
    std::uint8_t a[KCB_STATUS_BLOCK_SIZE] = {};
    int r = sm2_fetch(KCB_CMD_GET_STATUS, a, sm2_status_size());
    if (r == 0) {
        log_message(stderr, "voksm2d : get_qrl_status():KCB_SENDPKT ioctl failed\n");
        // Stored even though no status arrived, because check_board_traps looks for a change to 3
        // to send the firmware trap.
        d->interface_status = 3;
        return 0;
    }
    if (r == 2) {
        log_message(stderr, "voksm2d : get_qrl_status():KCB_SENDPKT error resp received \n");
        return 2;
    }
    // The fields are picked out of the answer by byte offset and are little-endian, so host
    // alignment and byte order play no part.
    const std::uint16_t bits = le16(a + 12), rev = le16(a + 16), battery = le16(a + 54);
    const std::uint32_t date = le32(a + 18), last = le32(a + 30);
    rom_date(d, date);
    const int major = rev >> 8, minor = rev & 0xFF;
    // A minor number below ten gets a leading zero: 0x0105 prints as 1.05 and 0x010C as 1.12.
    // Without it, minor 5 would read as 1.5 and look later than 1.12.
    std::snprintf(d->rom_revision, sizeof d->rom_revision, minor < 10 ? "%d.0%d" : "%d.%d", major, minor);
    d->hardware_ver = last;
    // The model is settled on the first poll alone. The newer and model4 flags set here steer the
    // branches below on this and every later poll, and get_zub_data reads them too.
    if (sm2.ctlr_first) {
        d->data_status = 3;
        d->cold_reboot = 1;
        std::memcpy(d->serial, a + 34, 20);
        if (sm2.kcb_class == 1) {
            const std::uint8_t ma = a[68], mb = a[69];
            if (ma == 2 && mb == 0) {
                sm2.newer = 1;
                d->model = 6;
                // The date was already formatted above with the 1990 base. Now that sm2.newer is
                // set it has to be done again, or the first record would show a year ten too
                // early.
                rom_date(d, date);
                d->action = 1;
            } else if (ma == 1 && mb == 1) {
                sm2.model4 = 1;
                d->model = 4;
            } else if (ma == 1 && mb == 0) {
                d->model = 3;
            } else if (!sm2.newer) {
                log_message(stderr, "voksm2d : get_qrl_status : ctlr_model\t\t\t\tis not OK\n");
            }
            d->selftest_mask = le32(a + 64);
        } else {
            d->model = 2;
            // This class gets a fixed mask with the low nine bits set, where class 1 reads its
            // mask from the status block.
            d->selftest_mask = 511;
        }
    }
    // The battery items are constants for this model, and bit 0x4000 of the battery word stands
    // for the external power cable. In the other branch the same bit is a battery state, so the
    // word must not be read before the model is known.
    if (sm2.model4) {
        d->video = 1;
        d->battery_enabled = 4;
        d->battery_status = 1;
        d->battery_percent = 0;
        d->keyboard_cable = two_three(bits, KCB_STS_KEYBOARD);
        d->mouse_cable = two_three(bits, KCB_STS_MOUSE);
        d->virtual_power = (bits & KCB_STS_MOUSE) ? 1 : 3;
        d->external_power = (battery & 0x4000) ? 3 : 2;
    } else {
        d->video = two_three(bits, KCB_STS_VIDEO);
        d->battery_enabled = two_three(bits, KCB_STS_BATTERY_ENABLED);
        // Bit 0x4000 is tested first and wins when both bits are set. 0xC055 gives status 4 and
        // 0x8055 gives status 3; both give 85 percent from the low byte.
        d->battery_status = (battery & 0x4000) ? 4 : (battery & 0x8000) ? 3 : 2;
        d->battery_percent = battery & 0xFF;
        if (sm2.newer) d->keyboard_cable = 1;
        // A constant 1 never becomes 3, so the mouse and external power cable traps stay silent
        // for boards in this branch.
        d->mouse_cable = d->virtual_power = d->external_power = 1;
    }
    d->alert_status = two_three(bits, KCB_STS_ALERTS_ENABLED);
    // The coding is the reverse of two_three: 3 when the bit is set and 2 when it is clear. A 4
    // stored by a SET lasts until the next good status read replaces it here.
    d->pending_alerts = (bits & KCB_STS_ALERTS_PENDING) ? 3 : 2;
    d->selftest = le32(a + 22);
    // Cleared on every read, so for classes other than 0 the item stays all zero.
    std::memset(d->last_update, 0, sizeof d->last_update);
    if (sm2.kcb_class == 0) {
        // From the top, the word holds six bits of year offset, four of month, five of day, five
        // of hour, six of minute and six of second. The year is then split high byte first, as
        // put_date does in common.cpp.
        const unsigned year = (last >> 26) + 1990;
        const unsigned char t[7] = {static_cast<unsigned char>(year >> 8), static_cast<unsigned char>(year),
                                    static_cast<unsigned char>((last >> 22) & 15),
                                    static_cast<unsigned char>((last >> 17) & 31),
                                    static_cast<unsigned char>((last >> 12) & 31),
                                    static_cast<unsigned char>((last >> 6) & 63), static_cast<unsigned char>(last & 63)};
        std::memcpy(d->last_update, t, sizeof t);
    }
    d->agent_location = 1;
    d->remote_session = two_three(bits, KCB_STS_CONSOLE);
    d->interface_status = static_cast<std::uint32_t>(board_interface_status());
    std::memset(d->server_ip, 0, sizeof d->server_ip);
    // An interface status of 3 makes the whole update fail even though the block arrived and the
    // record has been filled from it.
    return d->interface_status == 3 ? 0 : 1;
}

// The class picks the command, the answer size and the offset together: class 1 reads 268 bytes
// with the threshold at 204, others read 366 bytes with it at 314. The three must be changed as a
// set, and the buffer is sized for the larger answer.
int get_comm_parm(sm2_ctlr_data *d) {
    std::uint8_t a[366] = {};
    const bool zub = sm2.kcb_class == 1;
    int r = sm2_fetch(zub ? KCB_CMD_GET_COMM : KCB_CMD_GET_COMM_QRL, a, zub ? 268 : 366);
    if (r == 0) {
        log_message(stderr, "voksm2d : get_comm_parm():KCB_SENDPKT ioctl failed\n");
        return 0;
    }
    // An error answer keeps the threshold of the last good read.
    if (r == 2) return 2;
    d->bad_login_thresh = le16(a + (zub ? 204 : 314));
    return 1;
}

// Uses the same result codes as get_comm_parm; the system id is replaced only after a good answer.
int get_serv_info(sm2_ctlr_data *d) {
    std::uint8_t a[KCB_SERVER_INFO_SIZE] = {};
    int r = sm2_fetch(KCB_CMD_GET_SERVER_INFO, a, sm2.kcb_class == 0 ? KCB_SERVER_INFO_SIZE_QRL : KCB_SERVER_INFO_SIZE);
    if (r == 0) {
        log_message(stderr, "voksm2d : get_serv_info():KCB_SENDPKT ioctl failed\n");
        return 0;
    }
    if (r == 2) return 2;
    // Cleared first because the copy brings no terminator: writing 12 over 98765 would otherwise
    // leave 12765.
    std::memset(d->system_id, 0, sizeof d->system_id);
    std::memcpy(d->system_id, a + KCB_SERVER_SYSTEM_ID_OFFSET,
                strnlen(reinterpret_cast<const char *>(a + KCB_SERVER_SYSTEM_ID_OFFSET), KCB_SERVER_SYSTEM_ID_SIZE));
    return 1;
}

// The first read that returns 0 ends the update, and the later ones are not tried. A result of 2
// counts as success, so the poll goes on with the older values for that part. What earlier reads
// stored is kept either way.
int update_ctlr(sm2_ctlr_data *d) {
    if (get_qrl_status(d) == 0) {
        log_message(stderr, "voksm2d : unable to update vnlSm2Cntrl Group\n");
        return 0;
    }
    if (get_comm_parm(d) == 0) {
        log_message(stderr, "voksm2d : unable to update vnlSm2CntlrBadLoginAttemptsThresh\n");
        return 0;
    }
    if (get_serv_info(d) == 0) {
        log_message(stderr, "voksm2d : unable to update vnlSm2CntlrSystemId\n");
        return 0;
    }
    return 1;
}

// Apart from the login check, a trap goes out only when a value has just changed into its fault
// state, so a lasting fault is reported once and not on every poll. old_d must be a copy taken
// before the update.
void check_board_traps(registry_object *o, const sm2_ctlr_data *old_d, const sm2_ctlr_data *d) {
    // This asks the board for its state on every call and does not compare the two records.
    if (check_thresh_bit() == 1)
        trap_log(login_attempts_trap(o), "voksm2d : unauthorised login trap sent \n",
                 "voksm2d : unauthorised login trap cpould not be sent \n");
    if (d->battery_status != old_d->battery_status && d->battery_status == 3)
        trap_log(battery_failed_trap(), "voksm2d : Battery failed trap sent \n",
                 "voksm2d : Battery failed trap could not be sent \n");
    // Any change to another nonzero word sends again: 1 to 3 sends a trap, 3 to 0 does not.
    if (d->selftest != old_d->selftest && d->selftest != 0)
        trap_log(self_test_trap(o), "voksm2d : Self test error trap sent \n",
                 "voksm2d : Self test error trap coule not be sent \n");
    if (d->interface_status != old_d->interface_status && d->interface_status == 3)
        trap_log(firmware_trap(), "voksm2d : Interface notresponding trap sent \n",
                 "voksm2d : Interface notresponding trap could not be sent \n");
    if (d->battery_status != old_d->battery_status && d->battery_status == 4)
        trap_log(battery_disconnected_trap(), "voksm2d : battery disconnected trap sent \n",
                 "voksm2d : battery disconnected trap could not be sent \n");
    if (d->external_power != old_d->external_power && d->external_power == 3)
        trap_log(power_cable_trap(), "voksm2d : external power cable disconnected trap sent \n",
                 "voksm2d : external power cable disconnected trap could not be sent \n");
    if (d->keyboard_cable != old_d->keyboard_cable && d->keyboard_cable == 3)
        trap_log(keyboard_cable_trap(), "voksm2d : Keyboard cable disconncted trap sent \n",
                 "voksm2d : Keyboard cable disconncted trap could not be sent \n");
    if (d->mouse_cable != old_d->mouse_cable && d->mouse_cable == 3)
        trap_log(mouse_cable_trap(), "voksm2d : mouse cable disconncted trap sent \n",
                 "voksm2d : mouse cable disconncted trap could not be sent \n");
}

// Reduces the interface, battery, self test and NIC states to one number, with the order of the
// tests as the priority. Interface 2, battery 3, no self test error and NIC 4 gives 3, because the
// second test is met before the third. Interface 3 with battery 2, no error and NIC 2 gives 4. A
// mix that meets none of the tests, such as NIC 1 with everything else good, gives 0.
void ctlr_condition(const sm2_ctlr_data *d) {
    // Battery status 1, which model4 boards always report, counts as 2 here; otherwise those
    // boards could never reach condition 2.
    const std::uint32_t i = d->interface_status, b = d->battery_status == 1 ? 2 : d->battery_status, s = d->selftest;
    const int n = sm2.nic_condition;
    int c = 0;
    if (i == 2 && b == 2 && s == 0 && n == 2)
        c = 2;
    else if ((i == 2 && b == 4) || b == 3 || s != 0 || n == 3)
        c = 3;
    else if (i == 3 || n == 4)
        c = 4;
    // The first poll always publishes, since last_condition holds no real result yet. The NIC
    // state behind the published value is kept so that do_sm2_ctlr can notice a later change.
    if (sm2.ctlr_first || c != last_condition) {
        set_misc_condition(c);
        last_condition = c;
        sm2.nic_at_condition = n;
    }
}

// The order matters: copy the old record, update it in place, send traps from the differences,
// work out the condition, then log. A failed update still goes through all of these steps, which
// is how the firmware trap gets sent; only the return value shows the failure.
int do_sm2_ctlr() {
    sm2_debug("voksm2d : Updating Controller group variables \n");
    registry_object *o = sm2.ctlr_first ? ctlr_init() : sm2_find("ctlr");
    // Leaving here keeps ctlr_first as it was, so if the object could not be made the next call
    // tries again.
    if (!o) return 0;
    sm2_ctlr_data *d = data_of<sm2_ctlr_data>(o);
    auto *old_d = static_cast<sm2_ctlr_data *>(std::malloc(sizeof *d));
    if (old_d)
        std::memcpy(old_d, d, sizeof *d);
    else
        log_message(stderr, "voksm2d : malloc failed for contoller group\n");
    // Without a copy the record is compared with itself. No change is seen, so on later polls only
    // the login trap can still be sent.
    const sm2_ctlr_data *prev = old_d ? old_d : d;
    int result = update_ctlr(d) ? 1 : 0;
    // The first poll has no earlier values to compare with, so only a self test error that is
    // present now is reported.
    if (sm2.ctlr_first) {
        if (d->selftest != 0)
            trap_log(self_test_trap(o), "voksm2d : Self test error trap sent \n",
                     "voksm2d : Self test error trap coule not be sent \n");
    } else {
        check_board_traps(o, prev, d);
    }
    // The condition is worked out again only when one of its four inputs has moved. The NIC state
    // is changed outside this record, which is why it is compared with the one saved by
    // ctlr_condition.
    if (sm2.ctlr_first || d->battery_status != prev->battery_status || d->interface_status != prev->interface_status ||
        d->selftest != prev->selftest || sm2.nic_condition != sm2.nic_at_condition)
        ctlr_condition(d);
    log_data(o);
    std::free(old_d);
    // Cleared last, because the status read, the trap choice and the condition above all depend on
    // it.
    sm2.ctlr_first = 0;
    return result;
}

// Carries out one SET on the board and updates the record only after the board has accepted it.
// Returns 1 when done, 2 for an error answer and 0 for a failed request or an unknown index. text
// is used by index 17 alone, so it may be null for the others.
int sm2_cntrl_set(sm2_ctlr_data *d, int index, int value, const char *text) {
    std::uint8_t a[KCB_STATUS_BLOCK_SIZE] = {};
    // The status is read afresh because the switches share one word: the write sends the whole
    // word back, and stale bits would undo other settings.
    int r = sm2_fetch(KCB_CMD_GET_STATUS, a, sm2_status_size());
    if (r == 0) {
        log_message(stderr, "voksm2d : sm2_cntrl_set():KCB_SENDPKT ioctl failed\n");
        return 0;
    }
    if (r == 2) return 2;
    const std::uint16_t bits = le16(a + 12);
    // Value 3 clears the bit, 2 sets it; the item follows a good write.
    auto bit_set = [&](std::uint16_t bit, std::uint32_t *stored, const char *off_msg, const char *on_msg) {
        if (value != 2 && value != 3) return 1;
        // With bits 0x0005 and bit 0x0004, value 3 writes 0x0001, while value 2 writes 0x0005
        // again.
        const int w = set_qrl_sts(static_cast<std::uint16_t>(value == 3 ? bits & ~bit : bits | bit));
        if (w == 1) *stored = static_cast<std::uint32_t>(value);
        else log_message(stderr, "%s", value == 3 ? off_msg : on_msg);
        return w;
    };
    std::uint32_t stored = 0;
    switch (index) {
    case 3: {
        const int w = bit_set(KCB_STS_BATTERY_ENABLED, &stored,
                              "voksm2d : unable to serve the set request for CTLR_BATTERY_ENABLED \n",
                              "voksm2d : unable to serve the set request for CTLR_BATTERY_ENABLED\n");
        // stored stays 0 unless the write returned 1, so after a refusal the record keeps its old
        // value.
        if (stored) d->battery_enabled = stored;
        return w;
    }
    case 6: {
        const int w = bit_set(KCB_STS_ALERTS_ENABLED, &stored,
                              "voksm2d : unable to serve the set request for CTLR_ALERT_RSTATU\n",
                              "voksm2d : unable to serve the set request for CTLR_ALERT_STATUS\n");
        if (stored) d->alert_status = stored;
        return w;
    }
    case 7: {
        int w = set_qrl_sts(static_cast<std::uint16_t>(bits | KCB_STS_ALERTS_PENDING));
        // 4 marks the request as accepted; it is also the only value that Set_action lets through
        // for this item.
        if (w == 1) d->pending_alerts = 4;
        else log_message(stderr, "voksm2d : unable to serve the set request for vnlSm2Cntlr Group\n");
        return w;
    }
    case 17: {
        const std::uint32_t size = sm2.kcb_class == 0 ? KCB_SERVER_INFO_SIZE_QRL : KCB_SERVER_INFO_SIZE;
        std::uint8_t info[KCB_SERVER_INFO_SIZE] = {};
        // The whole block is read first so that everything except the system id goes back to the
        // board as it came.
        r = sm2_fetch(KCB_CMD_GET_SERVER_INFO, info, size);
        if (r == 1) {
            // The answer is reused as the request: its length goes into bytes 0 and 1 and the set
            // command into bytes 4 and 5, replacing what the read left there.
            const std::uint16_t len = static_cast<std::uint16_t>(size), cmd = KCB_CMD_SET_SERVER_INFO;
            std::memcpy(info, &len, 2);
            std::memcpy(info + 4, &cmd, 2);
            // Zeroing the field first keeps the tail of a longer old id from following a shorter
            // new one.
            std::memset(info + KCB_SERVER_SYSTEM_ID_OFFSET, 0, KCB_SERVER_SYSTEM_ID_SIZE);
            std::memcpy(info + KCB_SERVER_SYSTEM_ID_OFFSET, text, strnlen(text, KCB_SERVER_SYSTEM_ID_SIZE));
            std::uint8_t reply[KCB_SET_ANSWER_SIZE];
            r = sm2_send(info, size, reply, sizeof reply);
        }
        if (r == 2) {
            log_message(stderr, "voksm2d : startup():Error Respone Packet received\n");
            return 2;
        }
        if (r == 0) {
            log_message(stderr, "voksm2d : sm2_cntrl_set():KCB_SENDPKT ioctl failed\n");
            return 0;
        }
        // Reached only after a good write, so the record never shows an id that the board turned
        // down.
        std::memset(d->system_id, 0, sizeof d->system_id);
        std::memcpy(d->system_id, text, strnlen(text, sizeof d->system_id));
        return 1;
    }
    default: return 0;
    }
}

namespace {

// The system id: up to 10 digits, or exactly 15.
bool system_id_ok(const char *v) {
    const std::size_t n = strnlen(v, KCB_SERVER_SYSTEM_ID_SIZE);
    // Lengths 11 to 14 are refused. An empty id passes, since the loop then has nothing to check.
    if (n > 10 && n != KCB_SERVER_SYSTEM_ID_SIZE) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (v[i] < '0' || v[i] > '9') return false;
    return true;
}

}  // namespace

// Called for both phases of a SET. The value is checked in each phase, but the board is touched
// only at the commit. Returns 0 to accept and -1 to refuse, and a result of 2 from sm2_cntrl_set
// also ends as -1.
int Set_action(long op, registry_object *obj, registry_item *item, void *value) {
    std::int32_t word = 0;
    // For the system id these are just the first four characters; that case reads value again as
    // text.
    std::memcpy(&word, value, sizeof word);
    log_message(stderr, "\n Stepped into the Set_action function.....\n");
    log_message(stderr, "\n The value of date here is %d\n", static_cast<int>(word));
    log_message(stderr, "\n The value of Index here is %d\n", static_cast<int>(item->index));
    sm2_ctlr_data *d = data_of<sm2_ctlr_data>(obj);
    const auto v = static_cast<std::uint32_t>(word);
    const bool commit = op == SET_OP_COMMIT;
    int r;
    switch (item->index) {
    case 3:
    case 6: {
        const std::uint32_t cur = item->index == 3 ? d->battery_enabled : d->alert_status;
        sm2_debug(item->index == 3 ? "voksm2d : vnlSm2ctlrBatteryEnabled set routine is called\n"
                                   : "voksm2d : vnlSm2ctlrAlertStatus set routine is called\n");
        // Only a real switch between 2 and 3 is accepted, so asking for the current state is
        // refused. On model4 boards battery_enabled is 4, and every request for it fails here.
        if (!((cur == 2 && v == 3) || (cur == 3 && v == 2))) return -1;
        if (!commit) return 0;
        r = sm2_cntrl_set(d, static_cast<int>(item->index), static_cast<int>(v), nullptr);
        break;
    }
    case 7:
        sm2_debug("voksm2d : vnlSm2ctlrPendingAlerts set routine is called\n");
        if (v != 4) return -1;
        if (!commit) return 0;
        r = sm2_cntrl_set(d, 7, 4, nullptr);
        break;
    case 17: {
        sm2_debug("voksm2d : vnlSm2ctlrSystemId set routine is called\n");
        // One byte longer than the field and zeroed, so a full-length id is still terminated.
        char text[KCB_SERVER_SYSTEM_ID_SIZE + 1] = {};
        std::memcpy(text, value, strnlen(static_cast<const char *>(value), KCB_SERVER_SYSTEM_ID_SIZE));
        if (!system_id_ok(text)) {
            log_message(stderr, "voksm2d : system Id setting is not valid \n");
            return -1;
        }
        if (!commit) return 0;
        r = sm2_cntrl_set(d, 17, 2, text);
        break;
    }
    case 28:
        // The value itself is not looked at: any commit resets the card. This case logs and
        // returns by itself because it does not go through sm2_cntrl_set.
        if (!commit) return 0;
        if (reset_card() != 1) {
            log_message(stderr, "\nUser Initiated KCB Reset Failed\n");
            return -1;
        }
        log_message(stderr, "\n User Initiated KCB Reset was successfully completed.\n");
        log_data(obj);
        return 0;
    default: return -1;
    }
    if (r != 1) return -1;
    log_data(obj);
    return 0;
}
