// vokfcad's registry object layer: the item templates, the one write
// routine with its compare and visit mark, the sweep after a rebuild, the
// blink-time set callback, and the array-side object builders.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "agents/storage/fca/fca.h"
#include "framework/agent.h"
#include "framework/list.h"
#include "framework/log.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

// Turns the collected lists of hosts, boxes and drives into registry objects, and carries
// blink-time sets back to the hardware. update_array_objects walks the lists, each builder fills a
// byte image at the offsets its template implies, and write_fca_object creates the object if
// needed and publishes it only when new or changed. During a rebuild every visit sets a bit in the
// last four data bytes; sweep_unvisited_objects then deletes objects without it. Template order,
// image offsets and image sizes depend on one another and have to change together. Sets arrive at
// fca_set_blink_time, which sends a command along a usable path and updates the lists.
const fca_item_template misc_template[] = {
    {"vnlFcaMibRevMajor", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaMibRevMinor", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaMibCondition", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 2 @8
    {"vnlFcaOsCommonPollFreq", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 3 @12
    {nullptr, 0, 0, 0, 0},
};
// Offsets are running sums of the sizes with no padding: the date item starts at 4 + 256 + 6 =
// 266, which is not a multiple of four.
const fca_item_template common_template[] = {
    {"vnlFcaOsCommonModuleIndex", 4, REG_UNSIGNED, REG_RD, REG_ENABLED},   // 0 @0
    {"vnlFcaOsCommonModuleName", 256, REG_STRING, REG_RD, REG_ENABLED},   // 1 @4
    {"vnlFcaOsCommonModuleVersion", 6, REG_STRING, REG_RD, REG_ENABLED},   // 2 @260
    {"vnlFcaOsCommonModuleDate", 8, REG_RAW, REG_RD, REG_ENABLED},   // 3 @266
    {"vnlFcaOsCommonModulePurpose", 256, REG_STRING, REG_RD, REG_ENABLED},   // 4 @274
    {nullptr, 0, 0, 0, 0},
};
// The 72 bytes of the box list hold 36 two-byte chassis indexes, the cap that write_host applies.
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
// Item 12 is the writable one, and fca_set_blink_time recognises it by that index, so inserting an
// item before it would break the set.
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
// The first two items repeat the keys of array_template, which ties an accelerator object to its
// controller object.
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
// The spare and member items hold one byte per drive number; their used length is set with each
// published change. Item 13 is the writable one that fca_set_blink_time looks for.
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
// Items 6 to 38 lie at offsets 528 to 656, the run of 33 words that write_physical first fills
// from the counters. The writable blink time must stay at index 48.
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
// After the two keys come five thresholds at 8 to 24 and then five matching indicators at 28 to
// 44, in the same order.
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
// Nine four-byte items take 36 bytes; with the four mark bytes the image in write_spare is 40.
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

// Stored in an unsigned four-byte item, this reads as 4294967295. It replaces the source value 255
// in percentages and in the rebuilding drive, and the reference hours of a failed drive.
constexpr std::int32_t kNone = -1;

// Counts up to the row whose size is 0, so each template needs that closing row and no real item
// may have size 0.
int template_count(const fca_item_template *t) {
    int n = 0;
    while (t[n].size) ++n;
    return n;
}

// A value image in item order (the data area without alignment).
struct image {
    // Includes the four trailing mark bytes; they stay zero here, and write_fca_object neither
    // compares nor copies them.
    std::vector<unsigned char> d;
    explicit image(int data_size) : d(data_size, 0) {}
    // Stores the value in the machine's own byte order; the offset plus four has to lie inside the
    // image.
    void put(int at, std::int32_t v) { std::memcpy(d.data() + at, &v, 4); }
    // size is the field width that gets cleared, limit the most characters copied, and limit must
    // not exceed size. When both are equal, a long text fills the field with no closing zero.
    void text(int at, const std::string &t, std::size_t limit, std::size_t size) {
        std::memset(d.data() + at, 0, size);
        std::memcpy(d.data() + at, t.data(), t.size() < limit ? t.size() : limit);
    }
    const unsigned char *data() const { return d.data(); }
};

// A negative number ends the name: misc alone gives misc, host with 3 gives host.3, and phy with 2
// and 5 gives phy.2.5.
std::string path_of(const char *kind, int a = -1, int b = -1) {
    char p[200];
    if (a < 0) std::snprintf(p, sizeof p, "%s/%s", fca_frame.fca_dir.c_str(), kind);
    else if (b < 0) std::snprintf(p, sizeof p, "%s/%s.%d", fca_frame.fca_dir.c_str(), kind, a);
    else std::snprintf(p, sizeof p, "%s/%s.%d.%d", fca_frame.fca_dir.c_str(), kind, a, b);
    return p;
}

// Passes the whole image size on as the object's data size, so each builder must size its image as
// the template's sum plus four: misc has 4 x 4 + 4 = 20.
int write_or_log(const std::string &path, const image &im, const fca_item_template *t, const fca_lengths *l,
                 int rebuild) {
    if (write_fca_object(path.c_str(), im.data(), t, int(im.d.size()), l, rebuild) == 0) return 0;
    log_message(stderr, "\nCannot update table, path = %s\n", path.c_str());
    return -1;
}

// States 3, 4 and 6 give 4, state 5 gives 3 and state 1 gives 1. Everything else, an unlisted
// value such as 0 or 7 included, gives 2.
int host_condition(int status) {
    if (status == 3 || status == 4 || status == 6) return 4;
    if (status == 5) return 3;
    if (status == 1) return 1;
    return 2;
}

// Repeats the code-to-status step of write_logical, so both must change together. Code 0 becomes
// status 2 and condition 2, code 1 becomes 3 and then 4, code 5 becomes 7 and then 3, and code 13
// becomes 1 and stays 1.
int log_condition(int status_code) {
    // by the item's status: 3 failed, 4/5/6/7 degraded states, 2 ok
    const int s = status_code <= 12 ? status_code + 2 : 1;
    if (s == 3) return 4;
    if (s == 2) return 2;
    if (s == 1) return 1;
    return 3;
}

std::string common_name, common_version;
bool common_read = false;

void read_common_texts() {
    if (common_read) return;
    // Set before the command runs, so the command is started at most once per process whatever it
    // returns. With no output, both parsers below fall back to their fixed texts.
    common_read = true;
    std::string out;
    read_command_output({"/usr/bin/pkginfo", "-l", "vokstor"}, &out, false, 16384);
    common_name = fca_package_name(out);
    common_version = fca_package_version(out);
}

// Publishes common.0 and common.1, which differ only in their index item.
int write_common(int rebuild) {
    read_common_texts();
    for (int n = 0; n < 2; ++n) {
        image im(534);
        im.put(0, n);
        im.text(4, common_name, 256, 256);
        im.text(260, common_version, 6, 6);
        im.text(274, "Fibre Channel Controller Agent", 256, 256);
        fca_lengths l;
        l.count = 1;
        // Item 3 is given a length of 7 out of its 8 bytes; nothing is put at offset 266, so they
        // are zero.
        l.pair[0] = {3, 7};
        if (write_or_log(path_of("common", n), im, common_template, &l, rebuild) != 0) return -1;
    }
    return 0;
}

// The null lengths argument leaves the item lengths as they were when the object was created. A
// condition below 1 is raised to 1.
int write_misc(int condition, int rebuild) {
    image im(20);
    im.put(0, 1);
    im.put(4, 19);
    im.put(8, condition < 1 ? 1 : condition);
    im.put(12, fca_poll_period());
    return write_or_log(path_of("misc"), im, misc_template, nullptr, rebuild);
}

int write_host(const fca_host &h, int rebuild) {
    image im(546);
    im.put(0, h.number);
    im.put(4, std::int32_t(h.slot));
    im.put(8, h.record.model);
    im.put(12, h.record.state);
    im.put(16, host_condition(h.record.state));
    im.text(20, h.record.wwn, 18, 256);
    // chassis indexes of the boxes behind this host, ascending, each once
    std::vector<int> boxes;
    for (const auto &p : h.paths)
        if (p.box) boxes.push_back(p.box->chassis_index);
    // std::unique drops only neighbouring duplicates, so the sort has to come first. A host with
    // two paths to box 3 and one to box 1 ends up with 1, 3.
    std::sort(boxes.begin(), boxes.end());
    boxes.erase(std::unique(boxes.begin(), boxes.end()), boxes.end());
    // 36 entries of two bytes fill the 72-byte item exactly; a longer list would run into the
    // overall condition at 348.
    if (boxes.size() > 36) boxes.resize(36);
    std::memset(im.d.data() + 276, 0, 72);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        std::uint16_t v = std::uint16_t(boxes[i]);
        std::memcpy(im.d.data() + 276 + 2 * i, &v, 2);
    }
    im.put(348, h.overall);
    std::string location = h.record.location;
    // Without a recorded location the slot number stands in, for example "Slot 3".
    if (location.empty()) location = "Slot " + std::to_string(h.slot);
    im.text(414, location, 128, 128);
    fca_lengths l;
    l.count = 2;
    // The length tells how much of the field is in use: two boxes give 4 bytes, none gives 0. The
    // tape list is never filled here, so its length is 0.
    l.pair[0] = {6, int(2 * boxes.size())};
    l.pair[1] = {8, 0};
    return write_or_log(path_of("host", h.number), im, host_template, &l, rebuild);
}

// Gives the number under which a controller is published: 0 for a model 8 box, otherwise slot plus
// one, so slot 0 becomes 1. The blink code compares this same number with a path's io_slot and
// with the number in a set request.
int controller_slot_item(const fca_box &b, const fca_box_controller &c) { return b.model == 8 ? 0 : c.slot + 1; }

// Publishes two objects under the same pair of numbers, first the controller and then its
// accelerator. If the first cannot be written, the second is not tried.
int write_controller(const fca_box &b, const fca_box_controller &c, int rebuild) {
    const int slot = controller_slot_item(b, c);
    image im(1072);
    im.put(0, b.chassis_index);
    im.put(4, slot);
    im.put(8, b.model);
    // The limit, not the field width, decides how much text is kept: 4 characters of firmware
    // here, 32 of the serial and only 1 of the product revision. The rest of each 256-byte field
    // stays zero.
    im.text(12, c.firmware, 4, 256);
    im.put(268, c.status);
    im.put(272, c.condition);
    char wwn[20];
    im.text(532, hex_text_or_empty(wwn, c.wwn, 8), 256, 256);
    im.text(788, c.serial, 32, 256);
    im.text(276, c.product, 1, 256);
    im.put(1044, c.role);
    im.put(1048, c.redundancy_type);
    im.put(1052, c.redundancy_error);
    im.put(1056, c.blink_time);
    im.put(1060, c.rebuild_priority);
    im.put(1064, c.expand_priority);
    if (write_or_log(path_of("array", b.chassis_index, slot), im, array_template, nullptr, rebuild) != 0) return -1;
    image ac(308);
    ac.put(0, b.chassis_index);
    ac.put(4, slot);
    ac.put(8, c.accel.status);
    ac.put(12, c.accel.bad_data);
    ac.put(16, c.accel.error_code);
    ac.put(20, c.accel.battery);
    ac.put(24, c.accel.read_errors);
    ac.put(28, c.accel.write_errors);
    ac.put(32, c.accel.condition);
    ac.put(36, c.accel.write_cache);
    ac.put(40, c.accel.read_cache);
    ac.text(44, c.accel_serial, 32, 256);
    ac.put(300, c.accel.total_memory);
    return write_or_log(path_of("accel", b.chassis_index, slot), ac, accel_template, nullptr, rebuild);
}

// Publishes one logical drive with its spare and member drive numbers as byte lists. Nothing is
// put at offset 552, so the OS name item stays all zeros.
int write_logical(const fca_box &b, const fca_logical_drive &ld, int rebuild) {
    image im(820);
    im.put(0, b.chassis_index);
    im.put(4, ld.number);
    im.put(8, ld.fault_tolerance);
    im.put(12, ld.status_code <= 12 ? ld.status_code + 2 : 1);
    // Codes 0 to 12 become 2 to 14, and any higher code becomes 1.
    im.put(16, ld.auto_rel);
    im.put(20, ld.percent_rebuilt == 255 ? kNone : ld.percent_rebuilt);
    im.put(24, ld.accel_use);
    // Once available_set is true the available list is used even when it is empty; the configured
    // spares serve only while it is not set.
    const std::vector<int> &avail = ld.available_set ? ld.available : ld.spares;
    // The field has 256 bytes, one per drive number, so further entries are dropped; the next item
    // starts right behind it at 284.
    const std::size_t spares = avail.size() < 256 ? avail.size() : 256;
    for (std::size_t i = 0; i < spares; ++i) im.d[28 + i] = std::uint8_t(avail[i]);
    im.put(284, std::int32_t(ld.size_mib));
    const std::size_t members = ld.members.size() < 256 ? ld.members.size() : 256;
    for (std::size_t i = 0; i < members; ++i) im.d[288 + i] = std::uint8_t(ld.members[i]);
    im.put(544, log_condition(ld.status_code));
    im.put(548, std::int32_t(ld.stripe_kib));
    im.put(808, ld.blink_time);
    im.put(812, ld.rebuilding == 255 ? kNone : ld.rebuilding);
    fca_lengths l;
    l.count = 2;
    l.pair[0] = {7, int(spares)};
    l.pair[1] = {9, int(members)};
    return write_or_log(path_of("log", b.chassis_index, ld.number), im, log_template, &l, rebuild);
}

// Publishes the drive object and then its threshold object. A failed drive that already has an
// object starts from the published data, after which the fields that still hold news are written
// over it.
int write_physical(const fca_box &b, const fca_phy_drive &pd, int rebuild) {
    const std::string path = path_of("phy", b.chassis_index, pd.number);
    image im(968);
    // Uses the same key as write_fca_object, so this is the very object that will be compared and
    // updated below.
    registry_object *old = find_obj(&agent_objects, 0, path_tail(path.c_str(), PATH_TAIL_SUBPATH));
    // A drive that is already failed when first seen has no earlier object to copy, so it is
    // filled from the lists like a working one.
    const bool keep = pd.failed && old;
    if (keep) {
        // a failed drive keeps what it showed before (identification included)
        std::memcpy(im.d.data(), old->data, 964);
    } else {
        // This loop has to come first, because it fills every word from 528 to 656 and later lines
        // replace some of them. Counter 14 lands at 584 and gives way to the spin-up time,
        // counters 15 to 17 to the tests, and counter 31 at 652 to the size.
        for (int i = 0; i < 33; ++i) im.put(528 + 4 * i, pd.counters[i]);
        im.text(8, pd.model, 40, 256);
        im.text(264, pd.firmware, 8, 256);
        im.put(520, pd.bay);
        im.put(584, pd.spinup);
        for (int i = 0; i < 3; ++i) im.put(588 + 4 * i, pd.tests[i]);
        im.put(652, std::int32_t(pd.size_mib));
        im.put(660, 2);
        im.put(664, pd.external ? 3 : 2);
        im.put(668, pd.bus);
        im.text(672, pd.serial, 40, 256);
        im.put(932, pd.width);
        im.put(936, pd.speed);
        im.put(948, pd.blink_time);
        im.put(952, pd.rotation);
        im.put(956, pd.type);
        im.put(960, pd.sata);
    }
    // From here on the fields are set for kept and fresh drives alike, so status, condition and
    // failure data are current even when the rest is old.
    im.put(0, b.chassis_index);
    im.put(4, pd.number);
    im.put(524, pd.status);
    // Offset 532 is the reference hours item, the one copied value that a failed drive does not
    // keep.
    if (keep) im.put(532, kNone);
    im.put(620, pd.mon_flag);
    im.put(624, pd.condition);
    im.put(928, pd.prefail);
    im.put(940, pd.failure_code);
    im.put(944, pd.prediction);
    if (write_or_log(path, im, phy_template, nullptr, rebuild) != 0) return -1;
    image th(52);
    th.put(0, b.chassis_index);
    th.put(4, pd.number);
    th.put(8, pd.thr_realloc);
    th.put(12, pd.thr_spinup);
    for (int i = 0; i < 3; ++i) th.put(16 + 4 * i, pd.thr_tests[i]);
    // The five indicators fill offsets 28 to 44, right behind the thresholds they belong to.
    for (int i = 0; i < 5; ++i) th.put(28 + 4 * i, pd.indicators[i]);
    return write_or_log(path_of("threshold", b.chassis_index, pd.number), th, threshold_template, nullptr, rebuild);
}

// Publishes one spare drive. The condition follows from the status: 3 gives 4, 1 gives 1 and any
// other status gives 2; a percentage of 255 is stored as -1.
int write_spare(const fca_box &b, const fca_spare_drive &s, int rebuild) {
    image im(40);
    im.put(0, b.chassis_index);
    im.put(4, s.number);
    im.put(8, s.status);
    im.put(12, s.replaced_bay);
    im.put(16, s.percent == 255 ? kNone : s.percent);
    im.put(20, s.status == 3 ? 4 : s.status == 1 ? 1 : 2);
    im.put(24, s.bus);
    im.put(28, s.bay);
    im.put(32, s.replaced_bus);
    return write_or_log(path_of("spare", b.chassis_index, s.number), im, spare_template, nullptr, rebuild);
}

// The path, box and controller a blink command goes through.
struct blink_target {
    fca_box_path *path = nullptr;
    fca_box *box = nullptr;
};

// Returns the first path in state 2 that leads to the chassis and whose controller is not on
// standby, or null pointers if there is none. A negative io_slot accepts any path. The pointers
// refer into the list itself, so changes made through them show up in the next pass.
blink_target find_blink_path(FcaList *list, int chassis, int io_slot) {
    for (auto &h : list->hosts)
        for (auto &p : h.paths) {
            if (p.state != 2 || !p.box || p.box->chassis_index != chassis) continue;
            const fca_box_controller *c = nullptr;
            for (const auto &k : p.box->controller)
                if (k.present && controller_slot_item(*p.box, k) == p.io_slot) c = &k;
            // A path whose slot matches no present controller has c null and is not ruled out by
            // this test.
            if (c && c->standby) continue;
            if (io_slot >= 0 && p.io_slot != io_slot) continue;
            return {&p, p.box};
        }
    return {};
}

fca_phy_drive *phy_of(fca_box *b, int number) {
    for (auto &d : b->physical)
        if (d.number == number) return &d;
    return nullptr;
}

// Builds the 512-byte command block: two four-byte words, then one flag byte per drive number from
// offset 8. Value 30 with drives 2 and 5 gives 30 in both words and a 1 in bytes 10 and 13. The
// values 0, 1 and -1 all mean stop, which sends the words 1 and 0 and no flags.
int send_blink(fca_box_path *path, std::int32_t value, const std::vector<int> &drives, bool mark_box) {
    std::uint8_t block[512] = {};
    const bool stop = value == 0 || value == 1 || value == -1;
    const std::int32_t duration = stop ? 1 : value, v = stop ? 0 : value;
    std::memcpy(block, &duration, 4);
    std::memcpy(block + 4, &v, 4);
    if (!stop) {
        // The block has room for drive numbers 0 to 503; others are left out.
        for (int d : drives)
            if (d >= 0 && 8 + d < 512) block[8 + d] = 1;
        if (mark_box) block[8] = 1;
    }
    fca_request r = fca_make_request(0x16, 0, 1, nullptr, sizeof block);
    return FcaPassthrough(path->handle, &r, block);
}

// Resets the recorded times across the whole box, leaving -1 alone because the drive functions
// below read it as "cannot blink". Callers use it after a successful send and before they record
// the new value, which it would otherwise wipe out.
void clear_box_blinks(fca_box *b) {
    for (auto &d : b->physical)
        if (d.blink_time != -1) d.blink_time = 0;
    for (auto &l : b->logical)
        if (l.blink_time != -1) l.blink_time = 0;
    for (auto &c : b->controller)
        if (c.blink_time != -1) c.blink_time = 0;
}

}  // namespace

// Takes the text after the colon of the first line containing NAME, so "NAME:  Some agent" gives
// "Some agent". A line with nothing after the colon gives an empty string; no such line, or one
// without a colon, gives the fixed name.
std::string fca_package_name(const std::string &out) {
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.find("NAME") == std::string::npos) continue;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) break;
        std::size_t at = line.find_first_not_of(" :", colon);
        return at == std::string::npos ? "" : line.substr(at);
    }
    return "QLM agent for Unixware 7";
}

// Cuts around the first dot of the first line containing VERSION: up to two characters before it
// and three after, six at most, the width of the version item. "VERSION: 12.345" gives "12.345",
// while a one-digit major number brings the blank before it along.
std::string fca_package_version(const std::string &out) {
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.find("VERSION") == std::string::npos) continue;
        std::size_t dot = line.find('.');
        if (dot == std::string::npos) break;
        std::size_t from = dot >= 2 ? dot - 2 : 0;
        return line.substr(from, dot - from + 1 + 3);
    }
    return "00.00";
}

// Creates the object and lays its items one behind another in the data area, which ties each item
// to a fixed place in o->data. data_size must be the sum of the item sizes plus four; null is
// returned if the object cannot be created.
registry_object *do_fca_init(const char *path, const fca_item_template *tmpl, int data_size, int instance) {
    const int n = template_count(tmpl);
    registry_object *o = create_obj(&agent_objects, next_object_key(), path, instance, data_size, n);
    if (!o) {
        log_message(stderr, "do_fca_init can't create_obj \n  path=%s\n", path);
        return nullptr;
    }
    // The mark starts clear, so a new object counts as visited only if a rebuild pass sets the bit
    // afterwards.
    std::memset(o->data + data_size - 4, 0, 4);
    int offset = 0;
    for (int i = 0; i < n; ++i) {
        const char *name = tmpl[i].name;
        // Only the three items with these names get the set callback, so renaming one in its
        // template without changing it here would cut it off.
        const bool blink = std::strcmp(name, "vnlFcaCntlrBlinkTime") == 0 ||
                           std::strcmp(name, "vnlFcaLogDrvBlinkTime") == 0 ||
                           std::strcmp(name, "vnlFcaPhyDrvBlinkTime") == 0;
        item_init(i, &o->items[i], name, tmpl[i].size, tmpl[i].type, tmpl[i].access, tmpl[i].state, o->data + offset,
                  blink ? fca_set_blink_time : nullptr);
        offset += tmpl[i].size;
    }
    return o;
}

// The single way from an image to a published object: find or create, mark, compare, copy, log. It
// returns -1 only when the object cannot be created, and an unchanged object costs no write.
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
    // Has to come before the comparison: an unchanged object returns early, and without its mark
    // the sweep would delete it.
    if (rebuild) o->data[data_size - 4] |= 1;
    // A new object reaches its file even when its image is all zeros.
    if (!created && std::memcmp(image_data, o->data, data_size - 4) == 0) return 0;
    std::memcpy(o->data, image_data, data_size - 4);
    // Without lengths the items keep the ones they have; an item number outside the object is
    // skipped.
    if (lengths)
        for (int i = 0; i < lengths->count && i < 10; ++i) {
            const int item = lengths->pair[i].item;
            if (item >= 0 && item < o->item_count) o->items[item].length = std::uint16_t(lengths->pair[i].length);
        }
    log_data(o);
    return 0;
}

// Valid only right after a complete rebuild pass, because at any other time no object carries a
// mark and all would be deleted. It covers the whole agent_objects list, so every object there
// must keep its mark four bytes before the end of its data.
void sweep_unvisited_objects() {
    std::vector<registry_object *> all;
    list_node *cursor = agent_objects;
    while (void *p = list_walk(&agent_objects, &cursor, LIST_CURSOR)) all.push_back(static_cast<registry_object *>(p));
    for (registry_object *o : all) {
        unsigned char &mark = o->data[o->data_size - 4];
        if (mark & 1) {
            // Clearing the bit makes the object prove itself again at the next rebuild.
            mark &= ~1;
            continue;
        }
        delete_obj(&agent_objects, o, 0);   // off the list, its file and its memory
    }
}

// Blinks every drive of the box through the path of one controller; number is the published slot
// number. A model 8 box also gets its own flag. If there is no path or the send fails, it returns
// -1 and the recorded times stay as they were.
int blink_controller(FcaList *list, int chassis, int number, std::int32_t value) {
    blink_target t = find_blink_path(list, chassis, number);
    if (!t.path) return -1;
    std::vector<int> drives;
    for (const auto &d : t.box->physical) drives.push_back(d.number);
    if (send_blink(t.path, value, drives, t.box->model == 8) != 0) return -1;
    clear_box_blinks(t.box);
    for (auto &c : t.box->controller)
        if (c.present && controller_slot_item(*t.box, c) == number) c.blink_time = value;
    for (auto &d : t.box->physical) d.blink_time = value;
    return 0;
}

// Blinks the members and the spares of one logical drive over any usable path to the chassis. An
// unknown drive, or one whose time is -1, is refused before anything is sent.
int blink_logical_drive(FcaList *list, int chassis, int number, std::int32_t value) {
    blink_target t = find_blink_path(list, chassis, -1);
    if (!t.path) return -1;
    fca_logical_drive *ld = nullptr;
    for (auto &l : t.box->logical)
        if (l.number == number) ld = &l;
    if (!ld || ld->blink_time == -1) return -1;
    std::vector<int> drives = ld->members;
    drives.insert(drives.end(), ld->spares.begin(), ld->spares.end());
    if (send_blink(t.path, value, drives, false) != 0) return -1;
    clear_box_blinks(t.box);
    ld->blink_time = value;
    // Drive numbers without an entry in the box's physical list are passed over.
    for (int d : drives)
        if (fca_phy_drive *p = phy_of(t.box, d)) p->blink_time = value;
    return 0;
}

// Blinks one physical drive over any usable path to the chassis; an unknown drive or one with time
// -1 is refused before anything is sent.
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

// Receives a set on one of the three blink items and picks the kind of target from the item index:
// 12 controller, 13 logical drive, 48 physical drive. Any other index is refused, and operation 1
// is accepted with nothing done.
int fca_set_blink_time(long operation, registry_object *object, registry_item *item, void *value) {
    if (!item || !object) return -1;
    const int index = item->index;
    if (index != 12 && index != 13 && index != 48) return -1;
    if (operation == 1) return 0;
    std::int32_t chassis, number, v;
    // The array, log and phy templates all begin with the chassis index and the number, so the
    // first eight data bytes name the target whichever item was set.
    std::memcpy(&chassis, object->data, 4);
    std::memcpy(&number, object->data + 4, 4);
    std::memcpy(&v, value, 4);
    if (index == 12) {
        if (blink_controller(&fca_list, chassis, number, v) < 0)
            log_message(stderr, "SetFcaCntlrBlinkTime Failed for drive - %d\n", number);
    } else if (index == 13) {
        if (blink_logical_drive(&fca_list, chassis, number, v) < 0)
            log_message(stderr, "SetFcalogDriveBlinkTime Failed for drive - %d\n", number);
    } else if (blink_physical_drive(&fca_list, chassis, number, v) < 0) {
        log_message(stderr, "SetFcaPhyDriveBlinkTime Failed for drive - %d\n", number);
    }
    // A successful blink records this same value in the lists, so the next pass builds an image
    // that agrees with the item.
    std::memcpy(registry_item_value(item), &v, 4);
    return log_data(object);
}

// Publishes everything on the array side and stops with -1 at the first object that cannot be
// written. A box reached over several paths is visited once for each; the later visits find equal
// data and write nothing.
int update_array_objects(FcaList *list, int rebuild) {
    // The common objects do not change between passes, but a rebuild has to visit them again or
    // the sweep would remove them.
    if (!fca_frame.common_written || rebuild) {
        if (write_common(rebuild) != 0) return -1;
        fca_frame.common_written = true;
    }
    // The worst condition is found over all hosts before any object is written, because the misc
    // object inside the loop needs the final value. Overall conditions 2, 4 and 1 give 4.
    int worst = 1;
    for (const auto &h : list->hosts)
        if (h.overall > worst) worst = h.overall;
    fca_frame.worst_condition = worst;
    for (const auto &h : list->hosts) {
        // Only hosts with ciss equal to 0 get a host object; the boxes behind the others are still
        // published below.
        if (h.record.ciss == 0 && write_host(h, rebuild) != 0) return -1;
        if (write_misc(worst, rebuild) != 0) return -1;
        for (const auto &p : h.paths) {
            // A path may have no box behind it; write_host skips such paths too.
            if (!p.box) continue;
            const fca_box &b = *p.box;
            for (const auto &c : b.controller)
                if (c.present && write_controller(b, c, rebuild) != 0) return -1;
            for (const auto &ld : b.logical)
                if (write_logical(b, ld, rebuild) != 0) return -1;
            for (const auto &pd : b.physical)
                if (write_physical(b, pd, rebuild) != 0) return -1;
            for (const auto &s : b.spares)
                if (write_spare(b, s, rebuild) != 0) return -1;
        }
    }
    return 0;
}
