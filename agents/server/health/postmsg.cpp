// The POST error codes the firmware kept in QXHPMS as health/postmsg_cond
// and postmsg.<n>, trap 6027 and the manager's clear; the IRC object.
#include "agents/server/health/health_objects.h"

#include "agents/server/common/hwaccess.h"
#include "framework/registry.h"
#include "framework/romvar.h"
#include "vnl/mail.h"
#include "vnl/tovek_records.h"

#include <cstring>
#include <string>

// Publishes the power-on self-test codes and the IRC state as registry objects. do_postmsg reads
// nine bytes from the ROM variable QXHPMS, derives one condition from them and creates a numbered
// object for each nonzero byte, with its text taken from kPostCodes. A manager's set on the
// condition object arrives in postmsg_set_action, which zeroes the ROM variable, deletes numbered
// objects and puts the condition back to 2. The two must therefore agree on the object names and
// on the nine positions. do_irc shares nothing with them and works out a single status from a ROM
// table entry and a firmware call.
int postmsg_set_action(long op, registry_object *obj, registry_item *item, void *value);

namespace {

#pragma pack(push, 1)
// Packed, because the item table addresses the fields by offset and the object is created with
// this exact size: 4 + 9 + 3 bytes give the 16 asserted below.
struct postmsg_cond_data {
    std::int32_t condition;
    std::uint8_t ev[9];
    std::uint8_t pad[3];
};
// index is the position of the code in the ROM variable, 1 to 9, and code is the byte found there,
// so it stays within 1 to 255.
struct postmsg_data {
    std::int32_t index, code;
    char desc[256];
};
#pragma pack(pop)
static_assert(sizeof(postmsg_cond_data) == 16);
static_assert(sizeof(postmsg_data) == 264);

struct post_code {
    int code;
    const char *text;
};
// The key is the ROM byte, not the number that opens the text: that number can repeat, as 1792
// does for codes 64 and 92. A new code has to fit in one byte, and its text in the 255 characters
// do_postmsg copies.
const post_code kPostCodes[] = {
        {4, "101-ROM Error"},
        {5, "101-I/O ROM Error"},
        {6, "102-System Board Failure"},
        {7, "162-System Options Not Set"},
        {9, "163-Time & Date Not Set"},
        {10, "164-Memory Size Error"},
        {11, "201-Memory Error"},
        {12, "203-Memory Address Error"},
        {13, "301-Keyboard Error or Test Fixture Installed"},
        {14, "301-Keyboard Error"},
        {15, "303-Keyboard Controller Error"},
        {16, "304-Keyboard or System Unit Error"},
        {17, "402-Monochrome Adapter Failure"},
        {18, "501-Display Adapter Failure"},
        {19, "601-Diskette Controller Error"},
        {20, "605-Diskette Drive Type Error"},
        {21, "1780-Disk 0 Failure"},
        {22, "1781-Disk 1 Failure"},
        {23, "1782-Disk Controller Failure"},
        {24, "1790-Disk 0 Error"},
        {25, "1791-Disk 1 Error"},
        {27, "Network Server Mode Active and No Keyboard Attached"},
        {39, "205-Cache Memory Error"},
        {40, "207-Invalid Memory Configuration- Check SIMM Installation"},
        {41, "208-Invalid Memory Speed- Check SIMM Installation"},
        {45, "401-Parallel Port 1 Address Assignment Conflict"},
        {46, "402-Parallel Port 2 Address Assignment Conflict"},
        {47, "403-Parallel Port 3 Address Assignment Conflict"},
        {52, "611-Primary  Floppy Port Address Assignment  Conflict"},
        {53, "612-Secondary Floppy Port Address Assignment Conflict"},
        {55, "702-A coprocessor has been detected that is not reported in CMOS"},
        {56, "703-CMOS reports a coprocessor that has not been detected"},
        {59, "1151-Comm Port 1 Address Assignment Conflict"},
        {60, "1152-Comm Port 2, 3, or 4 Address Assignment Conflict"},
        {61, "1771-Primary Disk Port Address  Assignment Conflict "},
        {62, "1772-Secondary Disk Port Address Assignment Conflict"},
        {64, "1792-Secondary Disk Controller Failure"},
        {65, "1793-Secondary Controller or Disk Failure"},
        {66, "170-EISA Expansion Device Not Responding"},
        {67, "172-EISA Configuration Nonvolatile Memory Invalid "},
        {68, "173-EISA Slot ID Mismatch"},
        {69, "174-EISA Configuration/Slot Mismatch, Device Not Found"},
        {70, "175-EISA Configuration/Slot Mismatch, Device Found"},
        {71, "176-Slot with Not Readable ID Yields Valid ID"},
        {72, "177-Configuration Not Complete"},
        {73, "178-Processor Configuration Invalid"},
        {74, "1730-Fixed Disk 0 does not support DMA Mode"},
        {75, "1731-Fixed Disk 1 does not support DMA Mode"},
        {76, "1740-Fixed Disk 0 failed Set Block Mode command"},
        {77, "1741-Fixed Disk 1 failed Set Block Mode command"},
        {78, "1750-Fixed Disk 0 failed Identify command"},
        {79, "1751-Fixed Disk 1 failed Identify command"},
        {80, "1760-Fixed Disk 0 does not support Block Mode"},
        {81, "1761-Fixed Disk 1 does not support Block Mode"},
        {82, "1773-Primary Fixed Disk Port Assignment Conflict "},
        {83, "1783-Tarvish Drive Array Controller Failure"},
        {84, "1784-Drive Array Drive Failure, Physical Drive "},
        {85, "1785-Drive Array not Configured"},
        {86, "1786-Drive Array Recovery Needed"},
        {87, "1787-Drive Array Operating in Interim Recovery Mode"},
        {88, "1788-Incorrect Drive Replaced"},
        {89, "1789-Drive Not Responding, Physical Drive "},
        {90, "1778-Drive Array resuming Automatic Data Recovery process"},
        {91, "1779-Drive Array Controller detects replacement drives"},
        {92, "1792-Drive Array Reports Valid Data Found in Array Accelerator"},
        {93, "1793-Drive Array Array Accelerator Battery Depleted - Data Lost"},
        {94, "1794-Drive Array Array Accelerator Battery Charge Low"},
        {95, "1795-Drive Array Array Accelerator Configuration Error"},
        {96, "1796-Drive Array Array Accelerator Not Responding"},
        {97, "1797-Drive Array Array Accelerator Read Error Occurred"},
        {98, "1798-Drive Array Array Accelerator Write Error Occurred"},
        {99, "1799-Drive Array Drive(s) Disabled due to A.A. Data Loss"},
        {100, "1776-Drive Array - SCSI Port Termination Error"},
        {101, "1777-Drive Array - External Mervanta Drive Subsystem Error"},
        {177, "206-Cache Controller Error"},
        {178, "179-System Revision Mismatch"},
        {179, "213-System Processor Not Installed"},
        {180, "212-System Processor Failed/Mapped out"},
        {181, "104- ASR Timer Failure"},
        {182, "1600- Kestrane/R Failure"},
        {183, "A Critical Error occurred prior to this power-up"},
        {184, "A Correctable Memory Error occurred prior to this power-up"},
        {185, "1610- Temperature violation detected. Waiting for system to cool"},
        {186, "1611-Fan failure detected"},
        {187, "211-Cache Switch Set Incorrectly"},
};

// Handed by address to report_condition in do_postmsg only; the clear in postmsg_set_action goes
// through set_group_condition and leaves it alone. The initial -1 equals none of the conditions 1
// to 3 used here.
int g_reported = -1;

}  // namespace

// Scans the table from the front, so its order does not matter. A code that is not listed gives an
// empty string and not null, which lets do_postmsg copy the result without a check.
const char *post_code_text(int code) {
    for (const post_code &p : kPostCodes)
        if (p.code == code) return p.text;
    return "";
}

// The caller must supply nine bytes. They are zeroed first, so a byte the read does not fill
// counts as no error. The ROM read's own result is returned, and do_postmsg takes nonzero as
// failure.
int read_post_messages(std::uint8_t *buffer) {
    std::memset(buffer, 0, 9);
    unsigned int size = 9;
    return health_rom.read("QXHPMS", buffer, &size);
}

// Sent without an object or items: it only announces that errors exist, and the codes have to be
// read from the postmsg objects.
void post_error_trap() {
    health_send_trap(nullptr, nullptr, 0,
                     "Power on Self-Test (POST) errors occurred during the\nserver restart process.\n", 6027);
}

// The order matters: vnlHePostMsgEv sits at position 1 counted from zero, the item index
// postmsg_set_action accepts.
constexpr object_item kPostmsgCondItems[] = {
    {"vnlHePostMsgCondition", 4, REG_SIGNED, offsetof(postmsg_cond_data, condition)},
    {"vnlHePostMsgEv", 9, REG_RAW, offsetof(postmsg_cond_data, ev)},
};

constexpr object_item kPostmsgItems[] = {
    {"vnlHePostMsgIndex", 4, REG_SIGNED, offsetof(postmsg_data, index)},
    {"vnlHePostMsgCode", 4, REG_SIGNED, offsetof(postmsg_data, code)},
    {"vnlHePostMsgDesc", 256, REG_STRING, offsetof(postmsg_data, desc)},
};

// Condition 1 means the codes are not available here, 2 that all nine bytes are zero, 3 that at
// least one is set. Numbered objects are created only for 3. Returns -1 as soon as an object
// cannot be created.
int do_postmsg() {
    registry_object *o = make_object(&agent_objects, health_dir().c_str(), "postmsg_cond", 1,
                                     sizeof(postmsg_cond_data), kPostmsgCondItems, 1, postmsg_set_action);
    if (!o) return -1;
    auto *d = data_of<postmsg_cond_data>(o);
    std::uint8_t buffer[9] = {};
    // With an event log present the ROM variable is not read at all, and the condition stays at 1.
    if (health.event_log_present) {
        d->condition = 1;
    } else if (read_post_messages(buffer) != 0) {
        d->condition = 1;
        // A failed read may have left something in the buffer; it is wiped so that nothing of it
        // can pass for a code.
        std::memset(buffer, 0, sizeof buffer);
    } else {
        // Copied as a string: from the first zero byte on, every byte is zero.
        for (int i = 0; i < 9 && buffer[i]; ++i) d->ev[i] = buffer[i];
        bool all_zero = true;
        for (std::uint8_t b : buffer) all_zero = all_zero && b == 0;
        d->condition = all_zero ? 2 : 3;
    }
    log_data(o);
    report_condition(d->condition, SLOT_POSTMSG, &g_reported);
    if (d->condition != 3) return 0;
    bool trapped = false;
    for (int j = 1; j <= 9; ++j) {
        // Zero bytes are skipped but still count as positions: bytes 11, 0, 13 give postmsg.1 with
        // code 11 and postmsg.3 with code 13.
        if (buffer[j - 1] == 0) continue;
        const std::string name = "postmsg." + std::to_string(j);
        registry_object *m = make_object(&agent_objects, health_dir().c_str(), name.c_str(), 1, sizeof(postmsg_data),
                                         kPostmsgItems);
        if (!m) return -1;
        auto *md = data_of<postmsg_data>(m);
        md->index = j;
        md->code = buffer[j - 1];
        // strncpy fills the rest of the 255 bytes with zeros, so the table's texts, all far
        // shorter, end properly.
        std::strncpy(md->desc, post_code_text(md->code), sizeof md->desc - 1);
        log_data(m);
        // One trap per call however many codes there are, sent once the first numbered object has
        // been logged.
        if (!trapped) {
            trapped = true;
            post_error_trap();
        }
    }
    return 0;
}

// Accepts a set on item 1 with a nonzero length and refuses others with -1. The value itself is
// not looked at: committing a set clears the codes whatever was written. Operations before the
// commit only get this check and change nothing.
int postmsg_set_action(long op, registry_object *obj, registry_item *item, void *) {
    if (item->index != 1 || item->length == 0) return -1;
    if (op != SET_OP_COMMIT) return 0;
    const std::uint8_t zeros[9] = {};
    // The ROM variable is cleared before the objects are touched. If the write fails, the set
    // fails and the objects still show the codes that are still stored.
    if (health_rom.write("QXHPMS", zeros, sizeof zeros) != 0) return -1;
    auto *d = data_of<postmsg_cond_data>(obj);
    for (int n = 1; n <= 9; ++n) {
        d->ev[n - 1] = 0;
        const std::string name = "postmsg." + std::to_string(n);
        registry_object *m = health_find(name.c_str());
        if (!m) break;
        delete_obj(&agent_objects, m, 0);
    }
    d->condition = 2;
    // Moves the group's condition along with the object's, so the two do not wait for another
    // do_postmsg.
    set_group_condition(2, SLOT_POSTMSG);
    log_data(obj);
    return 0;
}

constexpr object_item kIrcItems[] = {
    {"vnlHeIRCStatus", 4, REG_SIGNED, 0},
};

// Status 1 is a failed lookup or firmware call, 2 is not found, and 3 or 4 come from the lowest
// bit of the returned ecx. A table entry that is too short, or has bit 0 of byte 8 clear, leaves
// the initial 2 without a firmware call.
int do_irc() {
    registry_object *o = make_object(&agent_objects, health_dir().c_str(), "irc", 0, 4, kIrcItems);
    if (!o) return -1;
    auto *status = data_of<std::int32_t>(o);
    *status = 2;
    std::uint8_t entry[32] = {};
    int length = sizeof entry;
    if (rom_sit_first(15, entry, &length) != 0) {
        *status = 1;
    } else if (length > 8 && (entry[8] & 1)) {
        all_reg_t r;
        std::memset(&r, 0, sizeof r);
        r.eax_reg.data = 0x2000;
        // The call counts as failed if the ROM device is not open, if the ioctl fails, or if the
        // second byte of the returned eax is nonzero: 0x8600 gives 0x86 and so status 1.
        if (health.rom < 0 || devio_ioctl(health.rom, NVFW_COPY_ONLY, &r) != 0 || ((r.eax_reg.data >> 8) & 0xFF) != 0)
            *status = 1;
        else if (r.ebx_reg.data != 0x2643)
            *status = 2;
        else
            *status = (r.ecx_reg.data & 1) ? 4 : 3;
    }
    log_data(o);
    return 0;
}
