// The controller identification of every collection pass: slot, identify
// answer, board check, redundant pair, controller parameters and, from the
// second pass on, the logical drives, drive maps, per-drive replies,
// posted-write status, bus or box parameters and threshold status.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/storage/yeb/yeb_objects.h"
#include "framework/log.h"
#include "platform/devio/devio.h"
#include "vnl/byte_fields.h"

namespace {

std::uint32_t addr(const void *p) { return (std::uint32_t)(std::uintptr_t)p; }

// Linear search by exact match. The three board functions return its bool as an int, so they give
// 1 for a listed board and 0 otherwise.
bool in_list(std::uint32_t board, const std::uint32_t *list, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (list[i] == board) return true;
    return false;
}

// Sends one array command to the controller being collected: descriptor and controller index come
// from yeb, so both must be set before init_controller runs. The callers here treat 0 as success
// and anything else as failure.
int command(int code, void *buffer, int length, int unit, std::uint32_t parameter, int direction = 0,
            int drive = 0) {
    return array_command(yeb.descriptor, yeb.controller_index, code, buffer, length, unit, parameter, direction,
                         drive, nullptr);
}

const char *device() { return yeb.current.path; }

// Answer values that would index past a table: the controller is refused.
bool refuse(const char *what, int value) {
    // Returns false so that answer_in_bounds can log and reject in a single return statement.
    log_message(stderr, "Controller %d: %s %d out of range, refused\n", yeb.controller_index, what, value);
    return false;
}

// Checks the identify bytes that later become loop bounds and a drive count, so it must run before
// they are used. A SAS controller passes at once because its drive count comes from
// sas_drive_count and its box count is capped in bus_or_box_parameters.
bool answer_in_bounds() {
    const std::uint8_t *id = yeb.identify;
    if (yeb.sas_controller) return true;
    // Checked with small drive maps too, because bus_or_box_parameters uses this byte as the bound
    // of its loop over bus_params.
    if (id[YEB_ID_BUSES] > YEB_BUS_BLOCKS) return refuse("bus count", id[YEB_ID_BUSES]);
    if (big_drive_maps()) {
        if (id[YEB_ID_DRIVES_PER_BUS] == 0) return refuse("drives per bus", 0);
        // A drive map holds one 16-bit word per bus, so a bus has room for 16 targets at most.
        if (id[YEB_ID_DRIVES_PER_BUS] > 16) return refuse("drives per bus", id[YEB_ID_DRIVES_PER_BUS]);
        // Each factor can pass its own test while the product is still too large. For example, 4
        // buses of 14 drives give 56, and that figure is compared with YEB_DRIVES.
        if (id[YEB_ID_BUSES] * id[YEB_ID_DRIVES_PER_BUS] > YEB_DRIVES)
            return refuse("drive count", id[YEB_ID_BUSES] * id[YEB_ID_DRIVES_PER_BUS]);
    }
    return true;
}

// The redundant pair of the controller: its row in the pair table.
void enter_pair() {
    // In a pair row, bytes 6 and 7 hold the two members as the controller names them. Bytes 0 and
    // 3 hold the slot keys assigned according to bit 2 of identify byte 107. The table outlives
    // the call, so the second member finds what the first one wrote.
    std::uint8_t red[512] = {};
    if (command(YEB_SENSE_RED_CNTL_PARM, red, 512, 0, 0) != 0) {
        log_message(stderr, "SENSE_RED_CNTL_PARM failed \n");
        return;
    }
    const int a = red[120], b = red[121];
    // Either member may be assigned to controller_slot_key below, and that key indexes the
    // per-controller tables, so both are checked before anything is written.
    if (a >= YEB_SLOT_KEYS || b >= YEB_SLOT_KEYS) {
        log_message(stderr, "Controller %d: redundant pair members %d and %d out of range, pair ignored\n",
                    yeb.controller_index, a, b);
        return;
    }
    // Stays -1 when no counted row has this first member in byte 6.
    int row = -1;
    for (int i = 0; i < yeb.redundant_pair_count; ++i)
        if (yeb.redundant_pair_table[i][6] == a) row = i;
    // A reference, so the assignments to key further down change yeb.controller_slot_key itself.
    // redundancy() copies the result back into its turn afterwards.
    int &key = yeb.controller_slot_key;
    if (row < 0) {
        if (yeb.redundant_pair_count >= YEB_PAIR_ROWS) {
            log_message(stderr, "Controller %d: redundant pair table full, pair %d and %d ignored\n",
                        yeb.controller_index, a, b);
            return;
        }
        // Works in the row just past the counted ones and counts it once both members are entered.
        // With members 3 and 4, the controller with key 3 writes byte 6 and leaves the count
        // alone; the one with key 4 then writes byte 7 and the count goes up.
        row = yeb.redundant_pair_count;
        std::uint8_t *r = yeb.redundant_pair_table[row];
        if (key == a) r[6] = (std::uint8_t)a;
        else if (key == b) r[7] = (std::uint8_t)b;
        if (r[6] && r[7]) ++yeb.redundant_pair_count;
    }
    std::uint8_t *r = yeb.redundant_pair_table[row];
    // With the bit set, this controller takes byte 0 and its partner byte 3. If its key is neither
    // member, it takes the member not recorded in byte 3: with members 3 and 4 and byte 3 holding
    // 3, byte 0 and the key both become 4.
    if (yeb.identify[107] & 0x04) {
        if (key == a || key == b) {
            r[0] = (std::uint8_t)key;
            r[3] = (std::uint8_t)(key == a ? b : a);
        } else if (r[3] == a && a != b) {
            r[0] = (std::uint8_t)b;
            key = b;
        } else if (r[3] == b && a != b) {
            r[0] = (std::uint8_t)a;
            key = a;
        }
    } else {
        // The mirror case: this controller takes byte 3, and byte 0 is left as the partner wrote
        // it. A key that matches neither member is again replaced by the member not yet recorded.
        if (key == a || key == b) {
            r[3] = (std::uint8_t)key;
        } else if (r[0] == a && a != b) {
            r[3] = (std::uint8_t)b;
            key = b;
        } else if (r[0] == b && a != b) {
            r[3] = (std::uint8_t)a;
            key = a;
        }
    }
}

// The logical drives: status, configuration, maps, spares and identify.
bool read_logical_drives() {
    // Returns false when a status or configuration command fails, which makes init_controller give
    // up on this controller. A failed identify of a single logical drive is tolerated.
    const int key = yeb.controller_slot_key;
    // The controller's own count of logical drives. It limits how many configured drives are read,
    // not how high their numbers may go.
    int limit = yeb.identify[0];
    if (limit > YEB_LOGICAL_DRIVES) {
        log_message(stderr, "Controller %d: logical drive count %d out of range, only %d read\n",
                    yeb.controller_index, limit, YEB_LOGICAL_DRIVES);
        limit = YEB_LOGICAL_DRIVES;
    }
    yeb.logical_drive_map = 0;
    int count = 0;
    // Walks the possible numbers rather than the first limit ones, because configured drives may
    // have gaps between them.
    for (int ld = 0; ld < YEB_LOGICAL_DRIVES; ++ld) {
        // Cleared before the command so that bytes of an earlier pass cannot be taken for part of
        // this answer.
        std::memset(yeb.ld_status[ld], 0, 1024);
        if (command(YEB_SENSE_LOGICAL_DRIVE_STATUS, yeb.ld_status[ld], 1024, ld, 0) != 0) {
            log_message(stderr, "\nCan't identify logical drive status, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
            return false;
        }
        // Status 2 is the "Unconfigured." entry of the status texts in logical.cpp. Such a number
        // gets no bit in the map and does not count towards the limit.
        if (yeb.ld_status[ld][0] == 2) continue;
        yeb.logical_drive_map |= 1u << ld;
        if (++count > limit) break;
        std::memset(yeb.ld_config[ld], 0, 512);
        if (command(YEB_SENSE_CONFIGURATION, yeb.ld_config[ld], 512, ld, 0) != 0) {
            log_message(stderr, "\nSense configuration cmd failed, device: %s, slot: %d\n", device(),
                        yeb.controller_slot);
            return false;
        }
        // Relies on drive_count, which board_flags_and_addressing has already set and capped.
        for (int d = 0; d < yeb.drive_count; ++d) {
            add_logical_drive_maps(ld, d);
            add_logical_drive_spares(ld, d);
        }
        // A failure here skips the three figures below and goes on to the next drive. The drive
        // keeps its bit in logical_drive_map, and its figures keep their previous values.
        std::uint8_t id[512] = {};
        if (command(YEB_IDENTIFY_LOGICAL_DRIVE, id, 512, ld, 0) != 0) {
            log_message(stderr, "\n Identify Logical Drive firmware cmd failed, device:");
            log_message(stderr, "%s, slot num: %d", device(), yeb.controller_slot);
            log_message(stderr, " log drive %d \n", ld);
            continue;
        }
        // Two 16-bit figures: their product is taken in 64 bits (it passes 2^31).
        yeb.ld_stripe[key][ld] = (long)((std::uint64_t)le16(yeb.ld_config[ld] + 50) * le16(id) / 1024);
        // The base for the progress of an expanding drive (status 10) in do_log_drive.
        yeb.ld_total_blocks[key][ld] = le32(id + 2);
        // The base for the progress of a rebuilding drive (status 5) in do_log_drive.
        yeb.ld_rebuild_base[key][ld] = le32(yeb.ld_config[ld] + 78);
    }
    return true;
}

// Creates the 28-byte monitor block on first use and writes the state into bytes 16 to 19 in the
// machine's own byte order. If the allocation fails, the state is dropped without a message.
void set_monitor_state(yeb_drive_buffers &b, std::uint32_t state) {
    if (!b.monitor) b.monitor = static_cast<std::uint8_t *>(std::calloc(1, 28));
    if (b.monitor) std::memcpy(b.monitor + 16, &state, 4);
}

}  // namespace

// The result is kept in yeb.extended_commands. It lets posted-write status and per-bus parameters
// be read on controllers that are not SAS, and do_log_drive uses it to decide whether accelerator
// status applies.
int extended_commands_board(std::uint32_t board) {
    static const std::uint32_t k[] = {
        0x59CC4020, 0x59CC4030, 0x59CCAE10, 0x59CC4031, 0x59CC4033, 0x59CC4032, 0x59CC4034, 0x59CCE001,
        0x59CC4040, 0x59CC4051, 0x59CC4050, 0x59CC4048, 0x59CC4058, 0x10110046, 0x59CC4070, 0x59CC4080,
        0x59CC4082, 0x59CC4083, 0x59CC409A, 0x59CC409B, 0x59CC409C, 0x59CC409D, 0x59CC4091, 0x4D2A3225,
        0x4D2A3234, 0x4D2A3235, 0x4D2A3212, 0x4D2A3211, 0x4D2A3223, 0x4D2A3237};
    return in_list(board, k, sizeof k / sizeof *k);
}

// The list matches extended_commands_board except for four entries: it adds 0x403059CC and lacks
// 0x59CC4020, 0x59CCE001 and 0x10110046. The result gates ID_PDRIVE on controllers that are not
// SAS, the monitor states and the logical drive performance objects.
int perf_supported_board(std::uint32_t board) {
    static const std::uint32_t k[] = {
        0x59CC4030, 0x403059CC, 0x59CCAE10, 0x59CC4031, 0x59CC4034, 0x59CC4032, 0x59CC4040,
        0x59CC4058, 0x59CC4050, 0x59CC4051, 0x59CC4070, 0x59CC4080, 0x59CC4082, 0x59CC4083,
        0x59CC409A, 0x59CC409B, 0x59CC409C, 0x59CC409D, 0x59CC4091, 0x4D2A3225, 0x4D2A3234,
        0x4D2A3235, 0x4D2A3212, 0x4D2A3211, 0x4D2A3223, 0x4D2A3237, 0x59CC4048, 0x59CC4033};
    return in_list(board, k, sizeof k / sizeof *k);
}

// Each board listed here is also in both lists above. Keep that in mind when adding one, since the
// three lists are maintained separately.
int subsystem_info_board(std::uint32_t board) {
    static const std::uint32_t k[] = {
        0x59CC4032, 0x59CC4051, 0x59CC4050, 0x59CC4040, 0x59CC4058, 0x59CC4033, 0x59CC4048, 0x59CC4070,
        0x59CC4080, 0x59CC4082, 0x59CC4083, 0x59CC409A, 0x59CC409B, 0x59CC409C, 0x59CC409D, 0x59CC4091,
        0x4D2A3225, 0x4D2A3234, 0x4D2A3235, 0x4D2A3212, 0x4D2A3211, 0x4D2A3223, 0x4D2A3237};
    return in_list(board, k, sizeof k / sizeof *k);
}

// Gives each present or failed drive its reply buffers under the controller's slot key and returns
// 1 in every case. Buffers are kept from pass to pass, so a drive that already has them is left
// alone.
int alloc_physical_drive_buffers() {
    const int key = yeb.controller_slot_key;
    if (key < 0 || key >= YEB_SLOT_KEYS) return 1;
    for (int d = 0; d < yeb.drive_count && d < YEB_DRIVES; ++d) {
        // The failed map has eight 16-bit words, one per bus. Drive 35 is word 2, bit 3. The d /
        // 16 < 8 test keeps higher drive numbers from indexing past the map.
        const bool failed = d / 16 < 8 && (yeb.failed_drive_map[d / 16] >> (d % 16) & 1);
        if (!drive_present(d) && !failed) continue;
        yeb_drive_buffers &b = yeb.drives[key][d];
        // id_pdrive marks the whole set as allocated. Without this test, later passes would leak
        // the old buffers and lose their contents.
        if (b.id_pdrive) continue;
        b.id_pdrive = static_cast<std::uint8_t *>(std::calloc(1, 1536));
        b.phys_stat[0] = static_cast<std::uint8_t *>(std::calloc(1, 256));
        b.phys_stat[1] = static_cast<std::uint8_t *>(std::calloc(1, 256));
        b.mp_thresholds = static_cast<std::uint8_t *>(std::calloc(1, 160));
        b.mp_controls = static_cast<std::uint8_t *>(std::calloc(1, 128));
        if (!b.state && !b.monitor) {
            b.state = static_cast<std::uint8_t *>(std::calloc(1, 2));
            b.monitor = static_cast<std::uint8_t *>(std::calloc(1, 28));
            // A drive that first gets its buffers after the second pass starts with state bytes 1
            // and 3, while one known from the start keeps the zeros from calloc.
            if (b.state && yeb.pass_count > 2) b.state[0] = 1, b.state[1] = 3;
        }
    }
    return 1;
}

// Refills the buffers made by alloc_physical_drive_buffers, which must run first because a drive
// without id_pdrive is skipped. Failed commands are logged and the loop goes on, so the return
// value is 1 in every case.
int read_physical_drive_info() {
    const int key = yeb.controller_slot_key, slot = yeb.controller_slot;
    if (key < 0 || key >= YEB_SLOT_KEYS) return 1;
    const bool sas = yeb.sas_controller;
    for (int d = 0; d < yeb.drive_count && d < YEB_DRIVES; ++d) {
        yeb_drive_buffers &b = yeb.drives[key][d];
        if (!b.id_pdrive) continue;
        const bool present = drive_present(d);
        const bool failed = d / 16 < 8 && (yeb.failed_drive_map[d / 16] >> (d % 16) & 1);
        // Addressing for controllers that are not SAS: the drive number sits in the top byte, with
        // 0x80 added for big drive maps. Drive 5 becomes 0x85000000, or 0x05000000 with small
        // maps. SAS commands pass the plain number in the drive argument instead.
        const std::uint32_t top = (std::uint32_t)(d + (big_drive_maps() ? 0x80 : 0)) << 24;
        const int field = sas ? d : 0;
        // A SAS controller is asked about failed drives as well. Others are asked only if the
        // board supports performance data and the drive is present.
        if (sas ? (present || failed) : (yeb.perf_supported && present)) {
            if (command(YEB_ID_PDRIVE, b.id_pdrive, 1536, 0, sas ? 0 : top, 0, field) != 0)
                log_message(stderr, "ID_PDRIVE passthru failed: slot %d, drive %d\n", slot, d);
        }
        // Byte 101 comes from the ID_PDRIVE reply, so that command has to precede this test. In a
        // fresh buffer the byte is 0, and the status and threshold commands are then not sent.
        if (present && b.id_pdrive[101]) {
            // Two status blocks are read per drive, told apart by the parameter. For SAS drive 3
            // the parameters are 0x20003 and 0x20103; otherwise 0x200 and 0x10200 are added to the
            // address in the top byte.
            if (command(YEB_RET_PHYS_STAT, b.phys_stat[0], 256, 0, sas ? d + 0x20000 : top + 0x200, 0, field) != 0)
                std::printf(" slot %d drive %d RET_PHYS_STAT passthru failed\n", slot, d);
            if (command(YEB_RET_PHYS_STAT, b.phys_stat[1], 256, 0, sas ? d + 0x20100 : top + 0x10200, 0, field) != 0) {
                if (sas) std::printf(" slot %d drive %d RET_PHYS_STAT passthru failed\n", slot, d);
                else log_message(stderr, " slot %d drive %d RET_PHYS_STAT passthru failed\n", slot, d);
            }
            if (!sas && command(YEB_RETURN_MP_THRESHOLDS, b.mp_thresholds, 160, 0, top) != 0)
                log_message(stderr, "\nslot %d drive %d  return M & P thresholds failed!\n", slot, d);
        }
        // Needs only a present drive, whatever byte 101 says.
        if (present && command(YEB_RETURN_MP_CONTROLS, b.mp_controls, 128, 0, sas ? d + 0x20100 : top, 0, field) != 0)
            log_message(stderr, "\nslot %d drive %d  return M & P controls failed!\n", slot, d);
    }
    // Some of the messages above go through printf, so stdout is flushed to bring them out in this
    // pass.
    std::fflush(stdout);
    return 1;
}

// Resetting the pointer makes a second call do nothing, and lets unconfigured_and_missing_drives
// recognise an absent map.
void release_working_map() {
    std::free(yeb.unconf_phys_map);
    yeb.unconf_phys_map = nullptr;
}

namespace {

// One controller's identification: its number, slot, slot key and whether
// it is the active member.
struct init_turn {
    int index;
    std::uint32_t init_flag;
    // slot is the number reported by the driver. key indexes the per-controller tables and can
    // differ from it after slot_and_key or after enter_pair.
    int slot = 0, key = 0;
    bool active = false;
};

// The working map and the drive maps.
void reset_drive_maps() {
    // The previous controller's working map is freed before a new one is allocated. The other
    // three maps are a single set shared by all controllers, so they must be emptied for each one.
    release_working_map();
    yeb.unconf_phys_map = static_cast<std::uint16_t *>(std::calloc(8, sizeof(std::uint16_t)));
    // Not fatal: unconfigured_and_missing_drives tests the pointer before copying to or from the
    // map.
    if (!yeb.unconf_phys_map) log_message(stderr, "\nerror in allocating memory for unconf_phys_map\n");
    std::memset(yeb.configured_drive_map, 0, sizeof yeb.configured_drive_map);
    std::memset(yeb.failed_drive_map, 0, sizeof yeb.failed_drive_map);
    std::memset(yeb.missing_drive_map, 0, sizeof yeb.missing_drive_map);
}

// The slot from the driver.
bool slot_from_driver(init_turn &t) {
    const int index = t.index;
    // Zeroed so that, if the driver call fails without writing anything, the slot used in the
    // message and the key is 0 rather than stray stack data.
    std::uint8_t info[256] = {};
    int slot;
    if (!yeb.ciss_controller && !yeb.sas_controller) {
        hba_ioctl_block block{index, 256, addr(info)};
        int rc = devio_ioctl((int)yeb.descriptor, YEB_IOC_CNTLR_INFO, &block);
        std::int32_t v;
        // Copied bytewise because the offset in the byte buffer need not suit an int.
        std::memcpy(&v, info + YEB_INFO_SLOT_OFFSET, 4);
        slot = v;
        t.slot = slot;
        if (rc != 0) {
            log_message(stderr, "\n Can't return controller information, device: %s, lc = %d  slot: %d\n", device(),
                        index, slot);
            // The key is set on failure too, so that it refers to this controller and not to the
            // one handled before it.
            yeb.controller_slot_key = slot;
            return false;
        }
    } else {
        hba_ioctl_block block{index, 27, addr(info)};
        int rc = devio_ioctl((int)yeb.descriptor, CISS_IOC_CNTLR_INFO, &block);
        // On this path the slot is a 16-bit little-endian field, not the 32-bit integer of the
        // other information block.
        slot = le16(info + CISS_INFO_SLOT_OFFSET);
        t.slot = slot;
        if (rc != 0) {
            log_message(stderr,
                        yeb.ciss_controller
                            ? "\n Can't return torvik controller information, device: %s, lc = %d  slot: %d\n"
                            : "\n Can't return sas controller information, device: %s, lc = %d  slot: %d\n",
                        device(), index, slot);
            yeb.controller_slot_key = slot;
            return false;
        }
    }
    return true;
}

// Identify.
bool identify_controller(const init_turn &t) {
    // Fills yeb.identify, which the board check, the redundancy step, the bounds check and the
    // logical drive walk all read. It therefore has to succeed before any of them runs.
    const int slot = t.slot;
    std::memset(yeb.identify, 0, sizeof yeb.identify);
    if (command(YEB_IDENTIFY_CONTROLLER, yeb.identify, 512, 0, 0) != 0) {
        log_message(stderr, "\nCan't identify controller, device: %s, lc = %d slot: %d\n", device(), t.index, slot);
        yeb.controller_slot_key = slot;
        return false;
    }
    yeb.controller_slot_key = slot;
    // These two flags are set here and not cleared again when a later identification fails.
    if (slot == 10) yeb.identified_10 = true;
    if (slot == 11) yeb.identified_11 = true;
    return true;
}

// The board.
bool board_supported(const init_turn &t) {
    yeb.board_id = identify_board_id(yeb.identify);
    // controller_supported returns 0 for a supported board, the reverse of the board list
    // functions above.
    if (controller_supported(yeb.board_id) != 0) {
        log_message(stderr, "Controller not supported on slot %d\n", t.slot);
        return false;
    }
    return true;
}

// Slot and slot key.
bool slot_and_key(init_turn &t) {
    // controller_slot keeps the driver's number for messages, while the key may be shifted. Board
    // 0x59CC409D gets an offset so that its table rows lie apart from those of the plain slot
    // number.
    yeb.controller_slot = t.slot;
    int key = t.slot;
    if ((yeb.ciss_controller || yeb.sas_controller) && yeb.board_id == 0x59CC409D) key += YEB_CISS_BOARD_OFFSET_KEY;
    yeb.controller_slot_key = key;
    t.key = key;
    // The key indexes drives, accel_unavailable, threshold_failed and other tables without a
    // further test in most steps, so a bad one ends the identification here.
    if (key < 0 || key >= YEB_SLOT_KEYS) {
        log_message(stderr, "Controller %d: slot key %d out of range, refused\n", t.index, key);
        return false;
    }
    return true;
}

// Redundancy.
void redundancy(init_turn &t) {
    // -1 means not known. With the low two bits of byte 105 clear the type becomes 0 and the error
    // stays -1; otherwise both come from the answer and the pair is entered.
    yeb.redundancy_type = yeb.redundancy_error = -1;
    if ((yeb.identify[105] & 3) == 0) {
        yeb.redundancy_type = 0;
    } else {
        yeb.redundancy_type = yeb.identify[106];
        yeb.redundancy_error = yeb.identify[108];
        enter_pair();
    }
    // enter_pair may have replaced the key with the other member of the pair, and the later steps
    // index by t.key.
    t.key = yeb.controller_slot_key;
}

// Controller parameters.
bool controller_parameters(const init_turn &t) {
    std::memset(yeb.controller_params, 0, sizeof yeb.controller_params);
    if (command(YEB_SENSE_CONTROLLER_PARAMETERS, yeb.controller_params, 512, 0, 0) != 0) {
        log_message(stderr, "\nCan't sense controller param details for device: %s, lc = %d slot: %d\n", device(),
                    t.index, t.key);
        return false;
    }
    yeb.rebuild_priority = yeb.controller_params[14];
    yeb.expand_priority = yeb.controller_params[15];
    return true;
}

// Board flags and the addressing figures.
bool board_flags_and_addressing(const init_turn &t) {
    yeb.extended_commands = extended_commands_board(yeb.board_id);
    yeb.perf_supported = perf_supported_board(yeb.board_id);
    // Cleared at each identification, so posted_write_status is tried again every time.
    // threshold_failed is not reset here and stays set.
    yeb.accel_unavailable[t.key] = false;
    // Must come before the bus count and drives per bus are used below.
    if (!answer_in_bounds()) return false;
    if (yeb.sas_controller) yeb.drives_per_bus = 128;
    else yeb.drives_per_bus = big_drive_maps() ? yeb.identify[YEB_ID_DRIVES_PER_BUS] : 7;
    // The same bit makes do_log_drive take sizes and expansion progress from 64-bit block counts.
    yeb.drive_monitor = yeb.identify[145] & 0x80;
    // The drive count first: the logical drive walk below uses it.
    if (yeb.sas_controller) yeb.drive_count = yeb.sas_drive_count;
    else yeb.drive_count = big_drive_maps() ? yeb.identify[YEB_ID_BUSES] * yeb.identify[YEB_ID_DRIVES_PER_BUS] : 14;
    // Matters for sas_drive_count, which answer_in_bounds does not check.
    if (yeb.drive_count > YEB_DRIVES) yeb.drive_count = YEB_DRIVES;
    return true;
}

// Per-drive records and replies.
void drive_records_and_replies(init_turn &t) {
    // Needs the final key, hence after redundancy(). Both members of a pair get buffers, but only
    // the active one sends the per-drive commands.
    t.active = controller_is_primary(t.key);
    alloc_physical_drive_buffers();
    if (t.active) read_physical_drive_info();
}

// Monitor blocks.
void monitor_blocks(const init_turn &t) {
    if (!yeb.perf_supported) {
        for (auto &k : yeb.drives)
            for (int d = 0; d < 14; ++d) set_monitor_state(k[d], 1);
    } else {
        for (int d = 0; d < yeb.drive_count; ++d) {
            if (!drive_present(d)) continue;
            yeb_drive_buffers &b = yeb.drives[t.key][d];
            // State 3 if bit 2 of byte 104 in the ID_PDRIVE reply is set, otherwise 2. The reply
            // must have been read by now, and a missing buffer counts as 2.
            set_monitor_state(b, b.id_pdrive && (b.id_pdrive[104] & 0x04) ? 3 : 2);
        }
    }
}

// Unconfigured and missing drives.
void unconfigured_and_missing_drives(const init_turn &t) {
    const int key = t.key;
    // With init_flag set, the unconfigured drives are worked out and saved as the baseline for
    // this key. Otherwise the baseline is copied back and drives are checked for having gone
    // missing.
    if (t.init_flag) {
        if (yeb.unconf_phys_map) {
            for (int d = 0; d < yeb.drive_count; ++d) mark_unconfigured_drive(d);
            // The working map is freed at the next identification, so the baseline is kept per key
            // in saved_unconf_map.
            std::memcpy(yeb.saved_unconf_map[key], yeb.unconf_phys_map, sizeof yeb.saved_unconf_map[key]);
        }
    } else {
        if (yeb.unconf_phys_map)
            std::memcpy(yeb.unconf_phys_map, yeb.saved_unconf_map[key], sizeof yeb.saved_unconf_map[key]);
        for (int d = 0; d < yeb.drive_count; ++d) mark_missing_drive(d);
    }
}

// Posted-write status.
void posted_write_status(const init_turn &t) {
    // do_log_drive uses the same three conditions before it reads accel_status, so the two tests
    // have to stay in step.
    if ((yeb.board_id & 0xFF) == 2 || yeb.extended_commands || yeb.sas_controller) {
        std::memset(yeb.accel_status, 0, sizeof yeb.accel_status);
        if (command(YEB_RETURN_POSTED_WRITE_STATUS, yeb.accel_status, 512, 0, 0) != 0) {
            log_message(stderr,
                        "\nCan't return posted write status for device: %s, slot: %d\nThe Accel attributes for "
                        "this device will not be monitored.\n",
                        device(), yeb.controller_slot);
            yeb.accel_unavailable[t.key] = true;
        }
    }
}

// Bus or box parameters.
void bus_or_box_parameters(const init_turn &t) {
    std::memset(yeb.bus_params, 0, sizeof yeb.bus_params);
    yeb.bus_blocks = 0;
    if (yeb.sas_controller) {
        // last is the highest box number read, inclusive. If byte 160 is 1, last is 2, boxes 0, 1
        // and 2 are read and bus_blocks becomes 3.
        int last = yeb.identify[160] + 1;
        if (last >= YEB_BUS_BLOCKS) {
            log_message(stderr, "Controller %d: box count %d out of range, only %d read\n", t.index, last + 1,
                        YEB_BUS_BLOCKS);
            last = YEB_BUS_BLOCKS - 1;
        }
        // The box number goes in the top byte of the parameter, so box 2 is 0x02000000, while the
        // branch below passes the bus number unshifted. A box that fails leaves its block zeroed
        // and the others are still read.
        for (int i = 0; i <= last; ++i)
            if (command(YEB_SENSE_BUS_PARAMETERS, yeb.bus_params[i], 512, 0, (std::uint32_t)i << 24) != 0)
                log_message(stderr, "\nCan't sense bus parameter for device: %s, slot: %d, box: %d\n", device(),
                            yeb.controller_slot, i);
        yeb.bus_blocks = last + 1;
    } else if (yeb.extended_commands) {
        // answer_in_bounds has already limited this count to YEB_BUS_BLOCKS.
        for (int bus = 0; bus < yeb.identify[YEB_ID_BUSES]; ++bus)
            if (command(YEB_SENSE_BUS_PARAMETERS, yeb.bus_params[bus], 512, 0, (std::uint32_t)bus) != 0)
                log_message(stderr, "\nCan't sense bus parameter for device: %s, slot: %d, bus number: %d\n",
                            device(), yeb.controller_slot, bus);
        // Counts the blocks asked for, including any whose command failed.
        yeb.bus_blocks = yeb.identify[YEB_ID_BUSES];
    }
}

// Threshold status.
void threshold_status(const init_turn &t) {
    const int key = t.key;
    std::memset(yeb.threshold_status, 0, sizeof yeb.threshold_status);
    // The flag and the active test come first, so the command is not sent to a standby member or
    // to a controller that has refused it before. The status then stays zero, which do_log_drive
    // reads as no violation.
    if (!yeb.threshold_failed[key] && t.active &&
        command(YEB_RETURN_THRESHOLD_VIOLATION_STATUS, yeb.threshold_status, 256, 0, 0) != 0) {
        log_message(stderr,
                    "\nCan't return threshold violation status, device: %s, slot: %d\nRun VARNEL Diagnostic Utility "
                    "to stamp the drives.\n",
                    device(), yeb.controller_slot);
        yeb.threshold_failed[key] = true;
    }
}

}  // namespace

// Identifies one controller and fills the shared yeb state for the steps that follow in the pass.
// Returns 0 on success and -1 as soon as a required step fails, leaving what was already stored in
// place.
int init_controller(int index, std::uint32_t init_flag) {
    init_turn t{index, init_flag};
    reset_drive_maps();
    // The order matters and || stops at the first failure: the slot is needed by identify, the
    // identify answer by the board check, and the board number by the slot key.
    if (!slot_from_driver(t) || !identify_controller(t) || !board_supported(t) || !slot_and_key(t)) return -1;
    redundancy(t);
    if (!controller_parameters(t)) return -1;
    // The first pass stops here.
    if (yeb.pass_count == 1) return 0;
    if (!board_flags_and_addressing(t)) return -1;
    // Logical drives.
    if (!read_logical_drives()) return -1;
    // From here on, failures are logged inside the steps and do not change the result. The replies
    // read here must precede monitor_blocks, which looks at byte 104 of them.
    drive_records_and_replies(t);
    monitor_blocks(t);
    unconfigured_and_missing_drives(t);
    posted_write_status(t);
    bus_or_box_parameters(t);
    threshold_status(t);
    return 0;
}
