// vokfcad's state and registry object layer: the item templates, the one
// write routine with its compare and visit mark, the sweep after a rebuild,
// the blink-time set callback and the attachment index numbers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "agents/storage/fca/fca_objects.h"
#include "framework/agent.h"
#include "framework/list.h"
#include "framework/log.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

// Keeps the agent's registry objects in step with the collected state and carries blink requests
// back to the boxes. A template lays out an object's data; do_fca_init builds the object from it,
// and write_fca_object copies an image in and logs it only when something changed. The last four
// bytes of an object's data hold a visit mark, set during a rebuild and consumed by
// sweep_unvisited_objects, which deletes what was not visited. In the other direction, a write to
// a blink item enters fca_set_blink_time, which finds a usable path to the box, sends the command
// and updates the blink times held there.
const char *fca_program = "vokfcad";
fca_frame_state fca_frame;
// Process-wide because fca_set_blink_time is handed no list and has to reach the boxes from here.
FcaList fca_list;

// A period of zero or less from the agent falls back to 30.
int fca_poll_period() {
    int p = agent_poll_interval();
    return p > 0 ? p : 30;
}

// In all these templates the order and sizes of the rows are the layout of the object's data: an
// item starts where the sizes before it end, as the index and offset at the right show. Images are
// copied in as one block, so a changed row needs the same change in the image. The row of size 0
// ends the table.
const fca_item_template misc_template[] = {
    {"vnlFcaMibRevMajor", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaMibRevMinor", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaMibCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlFcaOsCommonPollFreq", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {nullptr, 0, 0, 0, 0},
};
// Sizes here are not all multiples of four: 260 + 6 puts the date at 266 and the purpose at 274.
// The image must have no padding between these fields.
const fca_item_template common_template[] = {
    {"vnlFcaOsCommonModuleIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaOsCommonModuleName", 256, REG_STRING, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaOsCommonModuleVersion", 6, REG_STRING, REG_RD, REG_ENABLED},   // 2 @260
    {"vnlFcaOsCommonModuleDate", 8, REG_RAW, REG_RD, REG_ENABLED},   // 3 @266
    {"vnlFcaOsCommonModulePurpose", 256, REG_STRING, REG_RD, REG_ENABLED},   // 4 @274
    {nullptr, 0, 0, 0, 0},
};
// The raw lists have a fixed room of 72 and 62 bytes; write_fca_object can set a shorter length
// for an item when the caller passes lengths.
const fca_item_template host_template[] = {
    {"vnlFcaHostCntlrIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaHostCntlrSlot", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaHostCntlrModel", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlFcaHostCntlrStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlFcaHostCntlrCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlFcaHostCntlrWorldWideName", 256, REG_STRING, REG_RD, REG_ENABLED},   // 5 @20
    {"vnlFcaHostCntlrStorBoxList", 72, REG_RAW, REG_RD, REG_ENABLED},   // 6 @276
    {"vnlFcaHostCntlrOverallCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 7 @348
    {"vnlFcaHostCntlrTapeCntlrList", 62, REG_RAW, REG_RD, REG_ENABLED},   // 8 @352
    {"vnlFcaHostCntlrHwLocation", 128, REG_STRING, REG_RD, REG_ENABLED},   // 9 @414
    {nullptr, 0, 0, 0, 0},
};
// fca_set_blink_time knows the blink item by its index, 12 here, so a row added before it would
// send writes to the wrong branch. It also reads the box and slot from offsets 0 and 4, so those
// two items must stay first.
const fca_item_template array_template[] = {
    {"vnlFcaCntlrBoxIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaCntlrBoxIoSlot", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaCntlrModel", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlFcaCntlrFWRev", 256, REG_STRING, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlFcaCntlrStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @268
    {"vnlFcaCntlrCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @272
    {"vnlFcaCntlrProductRev", 256, REG_STRING, REG_RD, REG_ENABLED},   // 6 @276
    {"vnlFcaCntlrWorldWideName", 256, REG_STRING, REG_RD, REG_ENABLED},   // 7 @532
    {"vnlFcaCntlrSerialNumber", 256, REG_STRING, REG_RD, REG_ENABLED},   // 8 @788
    {"vnlFcaCntlrCurrentRole", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 9 @1044
    {"vnlFcaCntlrRedundancyType", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 10 @1048
    {"vnlFcaCntlrRedundancyError", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 11 @1052
    {"vnlFcaCntlrBlinkTime", 4, REG_UNSIGNED, REG_RDWR, REG_ENABLED},   // 12 @1056
    {"vnlFcaCntlrRebuildPriority", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 13 @1060
    {"vnlFcaCntlrExpandPriority", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 14 @1064
    {nullptr, 0, 0, 0, 0},
};
// No item here is writable, so an object of this template never reaches the blink callback.
const fca_item_template accel_template[] = {
    {"vnlFcaAccelBoxIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaAccelBoxIoSlot", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaAccelStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlFcaAccelBadData", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlFcaAccelErrCode", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlFcaAccelBatteryStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @20
    {"vnlFcaAccelReadErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 6 @24
    {"vnlFcaAccelWriteErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 7 @28
    {"vnlFcaAccelCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 8 @32
    {"vnlFcaAccelWriteCache", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 9 @36
    {"vnlFcaAccelReadCache", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 10 @40
    {"vnlFcaAccelSerialNumber", 256, REG_STRING, REG_RD, REG_ENABLED},   // 11 @44
    {"vnlFcaAccelTotalMemory", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 12 @300
    {nullptr, 0, 0, 0, 0},
};
// The blink item is number 13, which fca_set_blink_time takes to mean a logical drive. Offsets 0
// and 4 must stay the box and drive numbers.
const fca_item_template log_template[] = {
    {"vnlFcaLogDrvBoxIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaLogDrvIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaLogDrvFaultTol", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlFcaLogDrvStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlFcaLogDrvAutoRel", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlFcaLogDrvPercentRebuild", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @20
    {"vnlFcaLogDrvHasAccel", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 6 @24
    {"vnlFcaLogDrvAvailSpares", 256, REG_RAW, REG_RD, REG_ENABLED},   // 7 @28
    {"vnlFcaLogDrvSize", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 8 @284
    {"vnlFcaLogDrvPhyDrvIDs", 256, REG_RAW, REG_RD, REG_ENABLED},   // 9 @288
    {"vnlFcaLogDrvCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 10 @544
    {"vnlFcaLogDrvStripeSize", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 11 @548
    {"vnlFcaLogDrvOsName", 256, REG_STRING, REG_RD, REG_ENABLED},   // 12 @552
    {"vnlFcaLogDrvBlinkTime", 4, REG_UNSIGNED, REG_RDWR, REG_ENABLED},   // 13 @808
    {"vnlFcaLogDrvRebuildingPhyDrv", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 14 @812
    {nullptr, 0, 0, 0, 0},
};
// The blink item is number 48, which stands for a physical drive in fca_set_blink_time; new rows
// belong after it unless that number changes too. Items 12 and 13 of this table are plain counters
// and get no callback, so they cannot be mistaken for the blink items of the other templates.
const fca_item_template phy_template[] = {
    {"vnlFcaPhyDrvBoxIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaPhyDrvIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaPhyDrvModel", 256, REG_STRING, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlFcaPhyDrvFWRev", 256, REG_STRING, REG_RD, REG_ENABLED},   // 3 @264
    {"vnlFcaPhyDrvBay", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @520
    {"vnlFcaPhyDrvStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @524
    {"vnlFcaPhyDrvUsedReallocs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 6 @528
    {"vnlFcaPhyDrvRefHours", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 7 @532
    {"vnlFcaPhyDrvHReads", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 8 @536
    {"vnlFcaPhyDrvReads", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 9 @540
    {"vnlFcaPhyDrvHWrites", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 10 @544
    {"vnlFcaPhyDrvWrites", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 11 @548
    {"vnlFcaPhyDrvHSeeks", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 12 @552
    {"vnlFcaPhyDrvSeeks", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 13 @556
    {"vnlFcaPhyDrvHardReadErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 14 @560
    {"vnlFcaPhyDrvRecvReadErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 15 @564
    {"vnlFcaPhyDrvHardWriteErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 16 @568
    {"vnlFcaPhyDrvRecvWriteErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 17 @572
    {"vnlFcaPhyDrvHSeekErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 18 @576
    {"vnlFcaPhyDrvSeekErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 19 @580
    {"vnlFcaPhyDrvSpinupTime", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 20 @584
    {"vnlFcaPhyDrvFunctTest1", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 21 @588
    {"vnlFcaPhyDrvFunctTest2", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 22 @592
    {"vnlFcaPhyDrvFunctTest3", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 23 @596
    {"vnlFcaPhyDrvOtherTimeouts", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 24 @600
    {"vnlFcaPhyDrvBadRecvReads", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 25 @604
    {"vnlFcaPhyDrvBadRecvWrites", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 26 @608
    {"vnlFcaPhyDrvFormatErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 27 @612
    {"vnlFcaPhyDrvNotReadyErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 28 @616
    {"vnlFcaPhyDrvHasMonInfo", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 29 @620
    {"vnlFcaPhyDrvCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 30 @624
    {"vnlFcaPhyDrvHotPlugs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 31 @628
    {"vnlFcaPhyDrvMediaErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 32 @632
    {"vnlFcaPhyDrvHardwareErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 33 @636
    {"vnlFcaPhyDrvAbortedCmds", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 34 @640
    {"vnlFcaPhyDrvSpinUpErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 35 @644
    {"vnlFcaPhyDrvBadTargetErrs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 36 @648
    {"vnlFcaPhyDrvSize", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 37 @652
    {"vnlFcaPhyDrvBusFaults", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 38 @656
    {"vnlFcaPhyDrvHotPlug", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 39 @660
    {"vnlFcaPhyDrvPlacement", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 40 @664
    {"vnlFcaPhyDrvBusNumber", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 41 @668
    {"vnlFcaPhyDrvSerialNum", 256, REG_STRING, REG_RD, REG_ENABLED},   // 42 @672
    {"vnlFcaPhyDrvPreFailMonitoring", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 43 @928
    {"vnlFcaPhyDrvCurrentWidth", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 44 @932
    {"vnlFcaPhyDrvCurrentSpeed", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 45 @936
    {"vnlFcaPhyDrvFailureCode", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 46 @940
    {"vnlFcaPhyDrvSmartStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 47 @944
    {"vnlFcaPhyDrvBlinkTime", 4, REG_UNSIGNED, REG_RDWR, REG_ENABLED},   // 48 @948
    {"vnlFcaPhyDrvRotationalSpeed", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 49 @952
    {"vnlFcaPhyDrvType", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 50 @956
    {"vnlFcaPhyDrvSataVersion", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 51 @960
    {nullptr, 0, 0, 0, 0},
};
const fca_item_template threshold_template[] = {
    {"vnlFcaPhyDrvThrBoxIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaPhyDrvThrIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaPhyDrvThrUsedReallocs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlFcaPhyDrvThrSpinupTime", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlFcaPhyDrvThrFunctTest1", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlFcaPhyDrvThrFunctTest2", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @20
    {"vnlFcaPhyDrvThrFunctTest3", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 6 @24
    {"vnlFcaPhyDrvThrViUsedReallocs", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 7 @28
    {"vnlFcaPhyDrvThrViSpinupTime", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 8 @32
    {"vnlFcaPhyDrvThrViFunctTest1", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 9 @36
    {"vnlFcaPhyDrvThrViFunctTest2", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 10 @40
    {"vnlFcaPhyDrvThrViFunctTest3", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 11 @44
    {nullptr, 0, 0, 0, 0},
};
// Nine items of four bytes, so the items end at 36 and the visit mark has to lie beyond them.
const fca_item_template spare_template[] = {
    {"vnlFcaSpareBoxIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaSparePhyDrvIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaSpareStatus", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlFcaSpareReplacedDrvBay", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {"vnlFcaSparePercentRebuild", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 4 @16
    {"vnlFcaSpareCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 5 @20
    {"vnlFcaSpareBusNumber", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 6 @24
    {"vnlFcaSpareBay", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 7 @28
    {"vnlFcaSpareReplacedDrvBusNumber", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 8 @32
    {nullptr, 0, 0, 0, 0},
};

namespace {

// Counts up to the first row of size 0, so a template without that row would be read past its end.
int template_count(const fca_item_template *t) {
    int n = 0;
    while (t[n].size) ++n;
    return n;
}

// The path, box and controller a blink command goes through.
struct blink_target {
    // Both stay null when no path fits; callers test path alone, since box is set together with
    // it.
    fca_box_path *path = nullptr;
    fca_box *box = nullptr;
};

// Returns the first path in state 2 that leads to the wanted box and does not end at a standby
// controller. An io_slot below 0 accepts either controller, as the drive commands need;
// blink_controller passes a real slot.
blink_target find_blink_path(FcaList *list, int chassis, int io_slot) {
    for (auto &h : list->hosts)
        for (auto &p : h.paths) {
            if (p.state != 2 || !p.box || p.box->chassis_index != chassis) continue;
            // Finds the controller behind this path by its slot item. If none matches, c stays
            // null and the path is still accepted.
            const fca_box_controller *c = nullptr;
            for (const auto &k : p.box->controller)
                if (k.present && controller_slot_item(*p.box, k) == p.io_slot) c = &k;
            if (c && c->standby) continue;
            if (io_slot >= 0 && p.io_slot != io_slot) continue;
            return {&p, p.box};
        }
    return {};
}

// The pointer leads into the box's own drive list, so it must not be kept once that list changes.
// An unknown number gives null.
fca_phy_drive *phy_of(fca_box *b, int number) {
    for (auto &d : b->physical)
        if (d.number == number) return &d;
    return nullptr;
}

// Builds the 512-byte command block: duration in bytes 0 to 3, value in 4 to 7, then one byte per
// drive number from byte 8. Value 30 for drive 2 puts 30 in both words and 1 in byte 10. A nonzero
// result means the command failed.
int send_blink(fca_box_path *path, std::int32_t value, const std::vector<int> &drives, bool mark_box) {
    std::uint8_t block[512] = {};
    // 0, 1 and -1 all mean stop: the block then carries duration 1 and value 0, and no drive is
    // marked.
    const bool stop = value == 0 || value == 1 || value == -1;
    const std::int32_t duration = stop ? 1 : value, v = stop ? 0 : value;
    std::memcpy(block, &duration, 4);
    std::memcpy(block + 4, &v, 4);
    if (!stop) {
        for (int d : drives)
            if (d >= 0 && 8 + d < 512) block[8 + d] = 1;
        // This is the same byte that drive number 0 uses.
        if (mark_box) block[8] = 1;
    }
    fca_request r = fca_make_request(0x16, 0, 1, nullptr, sizeof block);
    return FcaPassthrough(path->handle, &r, block);
}

// Entries at -1 are kept, because blink_logical_drive and blink_physical_drive refuse a drive with
// that value. Callers run this before storing the new time, or it would wipe that too.
void clear_box_blinks(fca_box *b) {
    for (auto &d : b->physical)
        if (d.blink_time != -1) d.blink_time = 0;
    for (auto &l : b->logical)
        if (l.blink_time != -1) l.blink_time = 0;
    for (auto &c : b->controller)
        if (c.blink_time != -1) c.blink_time = 0;
}

}  // namespace

// Slots count from 0 in the box but from 1 in objects and paths, so slot 1 gives 2. On model 8
// both controllers give 0, and a lookup by this value cannot tell them apart.
int controller_slot_item(const fca_box &b, const fca_box_controller &c) { return b.model == 8 ? 0 : c.slot + 1; }

// Packs the path into one number: host in bits 24 to 31, host port in 20 and 21, device type in 18
// and 19, device index in 2 to 17, device port in 0 and 1. Ports count from 1 and types from 2, so
// these are shifted down first. Host 1, port 1, type 2, index 3, device port 2 gives 0x0100000D. A
// part too large for its field is cut by the mask.
std::uint32_t fca_fibre_attach_index(int host, int host_port, int device_type, int device_index, int device_port) {
    return std::uint32_t(host & 0xFF) << 24 | std::uint32_t((host_port - 1) & 3) << 20 |
           std::uint32_t((device_type - 2) & 3) << 18 | std::uint32_t(device_index & 0xFFFF) << 2 |
           std::uint32_t((device_port - 1) & 3);
}

// One byte per part: slot 2, bus 0, target 5, lun 1 gives 0x02000501. Numbers are distinct only
// while each part fits in its byte.
std::uint32_t fca_scsi_attach_index(std::uint32_t slot, int bus, int target, int lun) {
    // the packed value as it is, for every slot (slot 0 included): distinct
    // paths give distinct numbers
    return (slot & 0xFF) << 24 | std::uint32_t(bus & 0xFF) << 16 | std::uint32_t(target & 0xFF) << 8 |
           std::uint32_t(lun & 0xFF);
}

// data_size must cover the sum of the template's sizes and four more bytes for the visit mark. The
// caller fills in the values; here only the mark is cleared. Returns null when the object cannot
// be created.
registry_object *do_fca_init(const char *path, const fca_item_template *tmpl, int data_size, int instance) {
    const int n = template_count(tmpl);
    registry_object *o = create_obj(&agent_objects, next_object_key(), path, instance, data_size, n);
    if (!o) {
        log_message(stderr, "do_fca_init can't create_obj \n  path=%s\n", path);
        return nullptr;
    }
    std::memset(o->data + data_size - 4, 0, 4);
    int offset = 0;
    for (int i = 0; i < n; ++i) {
        const char *name = tmpl[i].name;
        // The callback is attached by name, and only to these three items; a renamed blink item
        // would lose it without any message.
        const bool blink = std::strcmp(name, "vnlFcaCntlrBlinkTime") == 0 ||
                           std::strcmp(name, "vnlFcaLogDrvBlinkTime") == 0 ||
                           std::strcmp(name, "vnlFcaPhyDrvBlinkTime") == 0;
        // The item points into the object's data block, so copying a new image there updates all
        // its items at once.
        item_init(i, &o->items[i], name, tmpl[i].size, tmpl[i].type, tmpl[i].access, tmpl[i].state, o->data + offset,
                  blink ? fca_set_blink_time : nullptr);
        offset += tmpl[i].size;
    }
    return o;
}

// Finds or creates the object for the path and brings it up to date. image_data must hold
// data_size - 4 bytes, since the visit mark is not part of an image. Returns -1 only when the
// object cannot be created.
int write_fca_object(const char *path, const void *image_data, const fca_item_template *tmpl, int data_size,
                     const fca_lengths *lengths, int rebuild) {
    registry_object *o = find_obj(&agent_objects, 0, path_tail(path, PATH_TAIL_SUBPATH));
    bool created = false;
    if (!o) {
        o = do_fca_init(path, tmpl, data_size, 1);
        if (!o) {
            log_message(stderr, "\nCannot create object with path = %s\n", path);
            return -1;
        }
        created = true;
    }
    // Has to come before the comparison: an unchanged object returns early below, and without its
    // mark the sweep would delete it.
    if (rebuild) o->data[data_size - 4] |= 1;
    // A new object reaches its file even when its image is all zeros.
    if (!created && std::memcmp(image_data, o->data, data_size - 4) == 0) return 0;
    // Stops short of the last four bytes, so the mark just set survives the copy.
    std::memcpy(o->data, image_data, data_size - 4);
    if (lengths)
        for (int i = 0; i < lengths->count && i < 10; ++i) {
            const int item = lengths->pair[i].item;
            // Pairs naming an item the object does not have are ignored, and at most ten pairs are
            // used.
            if (item >= 0 && item < o->item_count) o->items[item].length = std::uint16_t(lengths->pair[i].length);
        }
    log_data(o);
    return 0;
}

// Run this only after a pass that wrote the current objects with rebuild set. It walks the whole
// of agent_objects, so an object without the mark is deleted whatever template it came from.
void sweep_unvisited_objects() {
    // The objects are collected first because delete_obj takes them off the list that the cursor
    // is walking.
    std::vector<registry_object *> all;
    list_node *cursor = agent_objects;
    while (void *p = list_walk(&agent_objects, &cursor, LIST_CURSOR)) all.push_back(static_cast<registry_object *>(p));
    for (registry_object *o : all) {
        unsigned char &mark = o->data[o->data_size - 4];
        if (mark & 1) {
            // Cleared so that the next rebuild starts unmarked; otherwise an object that has gone
            // would survive one more sweep.
            mark &= ~1;
            continue;
        }
        delete_obj(&agent_objects, o, 0);   // off the list, its file and its memory
    }
}

// Blinks a controller by marking the drives of its box. Returns -1 with no blink time changed when
// no usable path leads to that slot or the command fails.
int blink_controller(FcaList *list, int chassis, int number, std::int32_t value) {
    blink_target t = find_blink_path(list, chassis, number);
    if (!t.path) return -1;
    std::vector<int> drives;
    // A controller has no byte of its own in the block except on model 8, where mark_box sets byte
    // 8 as well.
    for (const auto &d : t.box->physical) drives.push_back(d.number);
    if (send_blink(t.path, value, drives, t.box->model == 8) != 0) return -1;
    clear_box_blinks(t.box);
    for (auto &c : t.box->controller)
        if (c.present && controller_slot_item(*t.box, c) == number) c.blink_time = value;
    for (auto &d : t.box->physical) d.blink_time = value;
    return 0;
}

// The drive belongs to the box, not to one controller, so a path through either slot will do. A
// drive that is missing or holds -1 is refused before anything is sent.
int blink_logical_drive(FcaList *list, int chassis, int number, std::int32_t value) {
    blink_target t = find_blink_path(list, chassis, -1);
    if (!t.path) return -1;
    fca_logical_drive *ld = nullptr;
    for (auto &l : t.box->logical)
        if (l.number == number) ld = &l;
    if (!ld || ld->blink_time == -1) return -1;
    std::vector<int> drives = ld->members;
    // Spares blink together with the members, so they go into the same list and get the same time
    // below.
    drives.insert(drives.end(), ld->spares.begin(), ld->spares.end());
    if (send_blink(t.path, value, drives, false) != 0) return -1;
    clear_box_blinks(t.box);
    ld->blink_time = value;
    // A number without a physical drive row in the box is skipped.
    for (int d : drives)
        if (fca_phy_drive *p = phy_of(t.box, d)) p->blink_time = value;
    return 0;
}

// Marks a single drive, and returns -1 for an unknown one or one whose blink time is -1. On
// success the other blink times in the box are cleared first, so just this drive shows the new
// value.
int blink_physical_drive(FcaList *list, int chassis, int number, std::int32_t value) {
    blink_target t = find_blink_path(list, chassis, -1);
    if (!t.path) return -1;
    fca_phy_drive *pd = phy_of(t.box, number);
    if (!pd || pd->blink_time == -1) return -1;
    if (send_blink(t.path, value, {number}, false) != 0) {
        pd->blink_time = value;
        return -1;
    }
    clear_box_blinks(t.box);
    pd->blink_time = value;
    return 0;
}

// Called for a write to a blink item. The box and the controller or drive number come from the
// first two items of the object, and the item's index selects which blink routine gets them.
int fca_set_blink_time(long operation, registry_object *object, registry_item *item, void *value) {
    if (!item || !object) return -1;
    const int index = item->index;
    // Only the blink positions of array_template, log_template and phy_template pass.
    if (index != 12 && index != 13 && index != 48) return -1;
    // Operation 1 is accepted without reading the value or sending anything.
    if (operation == 1) return 0;
    std::int32_t chassis, number, v;
    // Copied bytewise, because the data block is plain bytes and value is an untyped pointer to
    // four of them.
    std::memcpy(&chassis, object->data, 4);
    std::memcpy(&number, object->data + 4, 4);
    std::memcpy(&v, value, 4);
    if (index == 12) {
        // A failed blink is logged but does not end the call.
        if (blink_controller(&fca_list, chassis, number, v) < 0)
            log_message(stderr, "SetFcaCntlrBlinkTime Failed for drive - %d\n", number);
    } else if (index == 13) {
        if (blink_logical_drive(&fca_list, chassis, number, v) < 0)
            log_message(stderr, "SetFcalogDriveBlinkTime Failed for drive - %d\n", number);
    } else if (blink_physical_drive(&fca_list, chassis, number, v) < 0) {
        log_message(stderr, "SetFcaPhyDriveBlinkTime Failed for drive - %d\n", number);
    }
    // Stored in the object's own data, so the next write_fca_object compares its image with this
    // value and logs again only if they differ.
    std::memcpy(registry_item_value(item), &v, 4);
    return log_data(object);
}
