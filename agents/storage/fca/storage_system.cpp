// vokfcad's storage-system objects: per box its chassis, controller slots,
// power supplies, fan modules, temperature sensors and backplanes, and the
// attachment row that tells how a host controller reaches it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agents/storage/fca/fca_objects.h"
#include "framework/log.h"

// Writes the objects of each box in an FcaList: its chassis, its parts, and the one attachment row
// that leads to it. The templates give the items' names, lengths and order, and the writers fill a
// zeroed byte image at the offsets noted beside those items, so a change in a template must be
// matched in its writer. update_storage_system_objects drives the work box by box, and
// write_or_log hands each image to write_fca_object. The first failed write ends the run with -1,
// and objects written before it stay as they are.
const fca_item_template chassis_template[] = {
    {"vnlSsChassisIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlSsChassisConnectionType", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlSsChassisSerialNumber", 256, REG_STRING, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlSsChassisName", 256, REG_STRING, REG_RD, REG_ENABLED},   // 3 @264
    {"vnlSsChassisSystemBoardSerNum", 256, REG_STRING, REG_RD, REG_ENABLED},   // 4 @520
    {"vnlSsChassisSystemBoardRev", 256, REG_STRING, REG_RD, REG_ENABLED},   // 5 @776
    {"vnlSsChassisPowerBoardSerNum", 256, REG_STRING, REG_RD, REG_ENABLED},   // 6 @1032
    {"vnlSsChassisPowerBoardRev", 256, REG_STRING, REG_RD, REG_ENABLED},   // 7 @1288
    {"vnlSsChassisScsiBoardSerNum", 256, REG_STRING, REG_RD, REG_ENABLED},   // 8 @1544
    {"vnlSsChassisScsiBoardRev", 256, REG_STRING, REG_RD, REG_ENABLED},   // 9 @1800
    {"vnlSsChassisOverallCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 10 @2056
    {"vnlSsChassisPowerSupplyCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 11 @2060
    {"vnlSsChassisFanCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 12 @2064
    {"vnlSsChassisTemperatureCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 13 @2068
    {"vnlSsChassisFcaCntlrCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 14 @2072
    {"vnlSsChassisFcaLogicalDriveCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 15 @2076
    {"vnlSsChassisFcaPhysDrvCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 16 @2080
    {"vnlSsChassisTime", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 17 @2084
    {"vnlSsChassisModel", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 18 @2088
    {"vnlSsChassisBackplaneCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 19 @2092
    {"vnlSsChassisScsiIoModuleType", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 20 @2096
    {nullptr, 0, 0, 0, 0},
};
// The chassis index and the one-based slot number open the row and also form the object's name, so
// slot 2 of chassis 3 is ioslot.3.2. The other per-part tables are keyed the same way.
const fca_item_template ioslot_template[] = {
    {"vnlSsIoSlotChassisIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlSsIoSlotIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlSsIoSlotControllerType", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {nullptr, 0, 0, 0, 0},
};
// The three strings take 256 bytes each, far more than the 23 and 7 characters write_parts copies
// for the serial number and board revision. The item length, not the copied length, sets where the
// next item starts.
const fca_item_template pwrbay_template[] = {
    {"vnlSsPowerSupplyChassisIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlSsPowerSupplyIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlSsPowerSupplyBay", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlSsPowerSupplyStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlSsPowerSupplyUpsStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlSsPowerSupplyCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @20
    {"vnlSsPowerSupplySerialNumber", 256, REG_STRING, REG_RD, REG_ENABLED},   // 6 @24
    {"vnlSsPowerSupplyBoardRevision", 256, REG_STRING, REG_RD, REG_ENABLED},   // 7 @280
    {"vnlSsPowerSupplyFirmwareRevision", 256, REG_STRING, REG_RD, REG_ENABLED},   // 8 @536
    {nullptr, 0, 0, 0, 0},
};
// The strings here are 24 and 8 bytes wide, unlike the 256 of the power supply rows. The writer's
// limits of 23 and 7 leave the last byte of each at zero.
const fca_item_template fan_template[] = {
    {"vnlSsFanModuleChassisIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlSsFanModuleIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlSsFanModuleStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlSsFanModuleCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlSsFanModuleLocation", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlSsFanModuleSerialNumber", 24, REG_STRING, REG_RD, REG_ENABLED},   // 5 @20
    {"vnlSsFanModuleBoardRevision", 8, REG_STRING, REG_RD, REG_ENABLED},   // 6 @44
    {nullptr, 0, 0, 0, 0},
};
const fca_item_template temp_template[] = {
    {"vnlSsTempSensorChassisIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlSsTempSensorIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlSsTempSensorStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlSsTempSensorCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlSsTempSensorLocation", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlSsTempSensorCurrentValue", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @20
    {"vnlSsTempSensorLimitValue", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 6 @24
    {"vnlSsTempSensorHysteresisValue", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 7 @28
    {nullptr, 0, 0, 0, 0},
};
// Items are packed with no padding. The 9-byte vendor at 280 puts the model at 289, and its 17
// bytes put the fan status at 306, so the numbers from there on are not on 4-byte boundaries.
const fca_item_template backplane_template[] = {
    {"vnlSsBackplaneChassisIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlSsBackplaneIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlSsBackplaneFWRev", 256, REG_STRING, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlSsBackplaneDriveBays", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @264
    {"vnlSsBackplaneDuplexOption", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @268
    {"vnlSsBackplaneCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @272
    {"vnlSsBackplaneVersion", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 6 @276
    {"vnlSsBackplaneVendor", 9, REG_STRING, REG_RD, REG_ENABLED},   // 7 @280
    {"vnlSsBackplaneModel", 17, REG_STRING, REG_RD, REG_ENABLED},   // 8 @289
    {"vnlSsBackplaneFanStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 9 @306
    {"vnlSsBackplaneTempStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 10 @310
    {"vnlSsBackplaneFtpsStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 11 @314
    {"vnlSsBackplaneSerialNumber", 40, REG_STRING, REG_RD, REG_ENABLED},   // 12 @318
    {"vnlSsBackplanePlacement", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 13 @358
    {"vnlSsBackplaneBoardRevision", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 14 @362
    {"vnlSsBackplaneSpeed", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 15 @366
    {nullptr, 0, 0, 0, 0},
};
// A row belongs to a box when its device index equals the box's chassis index;
// update_storage_system_objects matches on that field.
const fca_item_template fibreattach_template[] = {
    {"vnlSsFibreAttachmentIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlSsFibreAttachmentHostControllerIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlSsFibreAttachmentHostControllerPort", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlSsFibreAttachmentDeviceType", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlSsFibreAttachmentDeviceIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlSsFibreAttachmentDevicePort", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @20
    {nullptr, 0, 0, 0, 0},
};
// Here the chassis index at offset 20 ties the row to its box, while the controller index at
// offset 4 is filled from the row's slot.
const fca_item_template scsiattach_template[] = {
    {"vnlSsScsiAttachmentIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlSsScsiAttachmentControllerIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlSsScsiAttachmentControllerPort", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlSsScsiAttachmentControllerTarget", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlSsScsiAttachmentControllerLun", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlSsScsiAttachmentChassisIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @20
    {"vnlSsScsiAttachmentChassisIoSlot", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 6 @24
    {"vnlSsScsiAttachmentPathStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 7 @28
    {"vnlSsScsiAttachmentPathCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 8 @32
    {nullptr, 0, 0, 0, 0},
};

namespace {

// A value image in item order.
struct image {
    // Sized by each writer to the sum of its template's item lengths plus four bytes, for example
    // 12 + 4 = 16 for a slot. Those last four bytes are not written by put or text and stay zero.
    std::vector<unsigned char> d;
    // The zero fill matters: it ends the strings that text copies without a terminator and gives
    // unset bytes a fixed value.
    explicit image(int data_size) : d(data_size, 0) {}
    // Copies four bytes in host byte order. memcpy is used because some offsets, such as 306 in
    // the backplane row, are not aligned for a 32-bit store. There is no bounds check, so at + 4
    // must lie within the image.
    void put(int at, std::int32_t v) { std::memcpy(d.data() + at, &v, 4); }
    // Copies at most limit bytes and adds no terminator; a limit below the item's length leaves a
    // zero behind the text. Longer input is cut without notice, and an empty string leaves the
    // item all zero.
    void text(int at, const std::string &t, std::size_t limit) {
        std::memcpy(d.data() + at, t.data(), t.size() < limit ? t.size() : limit);
    }
};

// Builds the object's path under fca_dir. A negative b means the object has no part number:
// chassis 3 gives chassis.3, and its second fan gives fan.3.2.
std::string path_of(const char *kind, unsigned long a, int b = -1) {
    // snprintf cuts a path that does not fit in 199 characters, so a very long fca_dir would lose
    // the numbers at the end that tell objects apart.
    char p[200];
    if (b < 0) std::snprintf(p, sizeof p, "%s/%s.%lu", fca_frame.fca_dir.c_str(), kind, a);
    else std::snprintf(p, sizeof p, "%s/%s.%lu.%d", fca_frame.fca_dir.c_str(), kind, a, b);
    return p;
}

// Reduces the result of write_fca_object to 0 or -1 and logs the path on failure, so the writers
// above it need no message of their own. The image's own size is passed as the data length, and
// rebuild goes through unchanged.
int write_or_log(const std::string &path, const image &im, const fca_item_template *t, int rebuild) {
    if (write_fca_object(path.c_str(), im.d.data(), t, int(im.d.size()), nullptr, rebuild) == 0) return 0;
    log_message(stderr, "\nCannot update table, path = %s\n", path.c_str());
    return -1;
}

// Fills one chassis row and names the object by the chassis index, the same number that its parts
// carry as their first item.
int write_chassis(const fca_box &b, int rebuild) {
    image im(2104);
    im.put(0, b.chassis_index);
    im.put(4, b.connection_type);
    // The string limits here are well under the 256-byte items: 32 for serial and name, 23 for
    // board serial numbers and 6 for revisions. The rest of each item stays zero.
    im.text(8, b.serial, 32);
    im.text(264, b.name, 32);
    im.text(520, b.system_serial, 23);
    im.text(776, b.system_rev, 6);
    im.text(1032, b.power_serial, 23);
    im.text(1288, b.power_rev, 6);
    im.text(1544, b.scsi_serial, 23);
    im.text(1800, b.scsi_rev, 6);
    im.put(2056, b.condition);
    im.put(2060, b.power_condition);
    im.put(2064, b.fan_condition);
    im.put(2068, b.temp_condition);
    im.put(2072, b.controller_condition);
    im.put(2076, b.logical_condition);
    im.put(2080, b.physical_condition);
    // The item is four bytes wide, so the time is narrowed to 32 bits before it is stored.
    im.put(2084, std::int32_t(b.time));
    im.put(2088, b.model);
    im.put(2092, b.backplane_condition);
    im.put(2096, b.io_module_type);
    return write_or_log(path_of("chassis", b.chassis_index), im, chassis_template, rebuild);
}

// Writes a fixed set of 18 objects per box: 2 slots, 2 power supplies, 2 fans, 4 sensors and 8
// backplanes. Rows are written whatever their status says, so an unused position still has an
// object. The first failure returns -1 and leaves the later parts unwritten.
int write_parts(const fca_box &b, int rebuild) {
    const int c = b.chassis_index;
    // Array positions count from 0 but the stored index and the object name count from 1, here and
    // in the loops below.
    for (int i = 0; i < 2; ++i) {
        image im(16);
        im.put(0, c);
        im.put(4, i + 1);
        im.put(8, b.controller_type[i]);
        if (write_or_log(path_of("ioslot", c, i + 1), im, ioslot_template, rebuild) != 0) return -1;
    }
    for (int i = 0; i < 2; ++i) {
        const fca_power_row &r = b.power[i];
        image im(796);
        im.put(0, c);
        im.put(4, i + 1);
        im.put(8, r.bay);
        im.put(12, r.status);
        im.put(16, r.ups);
        im.put(20, r.condition);
        im.text(24, r.serial, 23);
        im.text(280, r.board_rev, 7);
        im.text(536, r.firmware, 255);
        if (write_or_log(path_of("pwrbay", c, i + 1), im, pwrbay_template, rebuild) != 0) return -1;
    }
    for (int i = 0; i < 2; ++i) {
        const fca_fan_row &r = b.fans[i];
        image im(56);
        im.put(0, c);
        im.put(4, i + 1);
        im.put(8, r.status);
        im.put(12, r.condition);
        im.put(16, r.location);
        im.text(20, r.serial, 23);
        im.text(44, r.board_rev, 7);
        if (write_or_log(path_of("fan", c, i + 1), im, fan_template, rebuild) != 0) return -1;
    }
    for (int i = 0; i < 4; ++i) {
        const fca_temp_row &r = b.temps[i];
        image im(36);
        im.put(0, c);
        im.put(4, i + 1);
        im.put(8, r.status);
        im.put(12, r.condition);
        im.put(16, r.location);
        im.put(20, r.current);
        im.put(24, r.limit);
        // The row's threshold is what fills the hysteresis item of the template.
        im.put(28, r.threshold);
        if (write_or_log(path_of("temp", c, i + 1), im, temp_template, rebuild) != 0) return -1;
    }
    for (int i = 0; i < 8; ++i) {
        const fca_backplane_row &r = b.backplanes[i];
        image im(374);
        im.put(0, c);
        im.put(4, i + 1);
        im.text(8, r.firmware, 4);
        im.put(264, r.bays);
        im.put(268, r.duplex);
        im.put(272, r.condition);
        // Only versions 1 to 9 are passed on; a value outside that range, such as 12 or -1, is
        // stored as 0.
        im.put(276, r.version >= 1 && r.version <= 9 ? r.version : 0);
        // Limits of 8 and 16 leave the final byte of the 9- and 17-byte items at zero, so a
        // full-width vendor or product still ends in a terminator.
        im.text(280, r.vendor, 8);
        im.text(289, r.product, 16);
        im.put(306, r.fan_status);
        im.put(310, r.temp_status);
        im.put(314, r.power_status);
        im.text(318, r.serial, 40);
        im.put(358, r.placement);
        im.put(362, r.board_rev);
        im.put(366, r.speed);
        if (write_or_log(path_of("backplane", c, i + 1), im, backplane_template, rebuild) != 0) return -1;
    }
    return 0;
}

// The object is named by the attachment's own index, not by the chassis, so two boxes with
// different rows do not overwrite each other.
int write_fibre_attach(const fca_fibre_attach &a, int rebuild) {
    image im(28);
    im.put(0, std::int32_t(a.index));
    im.put(4, a.host);
    im.put(8, a.host_port);
    im.put(12, a.device_type);
    im.put(16, a.device_index);
    im.put(20, a.device_port);
    return write_or_log(path_of("fibreattach", a.index), im, fibreattach_template, rebuild);
}

// Named by the attachment index as the fibre row is. The row's bus goes into the controller port
// item, and its state and condition into the two path items.
int write_scsi_attach(const fca_scsi_attach &a, int rebuild) {
    image im(40);
    im.put(0, std::int32_t(a.index));
    im.put(4, std::int32_t(a.slot));
    im.put(8, a.bus);
    im.put(12, a.target);
    im.put(16, a.lun);
    im.put(20, a.chassis_index);
    im.put(24, a.io_slot);
    im.put(28, a.state);
    im.put(32, a.condition);
    return write_or_log(path_of("scsiattach", a.index), im, scsiattach_template, rebuild);
}

// The row of this box in an ascending attachment list, searched onward from
// the previous box's row; a row lying before it (a lower-numbered box reached
// only through a later host) is still found by a second search from the start.
template <typename Row, typename Match>
const Row *find_row(const std::vector<Row> &rows, std::size_t *cursor, Match match) {
    // The second round runs only when the first began past the start. With rows for boxes 2, 5, 1
    // and the cursor on the last one, a search for box 2 misses in round 0 and finds row 0 in
    // round 1.
    for (int round = 0; round < 2; ++round) {
        const std::size_t from = round == 0 ? *cursor : 0;
        for (std::size_t i = from; i < rows.size(); ++i)
            if (match(rows[i])) {
                *cursor = i;
                // The cursor stays on the matched row, not past it, so the next search looks at
                // that row again. The pointer goes into the caller's vector and holds only while
                // the vector is not changed.
                return &rows[i];
            }
        // With the cursor at 0 the first round has already covered the whole list. A miss leaves
        // the cursor where it was for the next box.
        if (*cursor == 0) break;
    }
    return nullptr;
}

}  // namespace

// Returns 0 when every write succeeded and -1 at the first failure, which also skips the remaining
// boxes. The list must not be null, though single entries in its box array may be.
int update_storage_system_objects(FcaList *list, int rebuild) {
    // Each list has its own cursor, kept across boxes, because a position in the fibre list says
    // nothing about the SCSI list.
    std::size_t fibre = 0, scsi = 0;
    for (const fca_box *b : list->boxes) {
        if (!b) continue;
        // The chassis is written first, and a failure there skips its parts.
        if (write_chassis(*b, rebuild) != 0 || write_parts(*b, rebuild) != 0) return -1;
        const int c = b->chassis_index;
        // Type 2 takes its row from the fibre list and type 3 from the SCSI list; other types get
        // no attachment object.
        if (b->connection_type == 2) {
            const fca_fibre_attach *a = find_row(list->fibre_attachments, &fibre,
                                                 [c](const fca_fibre_attach &r) { return r.device_index == c; });
            // A box without a matching row is not an error: nothing is written for it and the loop
            // goes on.
            if (a && write_fibre_attach(*a, rebuild) != 0) return -1;
        } else if (b->connection_type == 3) {
            const fca_scsi_attach *a = find_row(list->scsi_attachments, &scsi,
                                                [c](const fca_scsi_attach &r) { return r.chassis_index == c; });
            if (a && write_scsi_attach(*a, rebuild) != 0) return -1;
        }
    }
    return 0;
}
