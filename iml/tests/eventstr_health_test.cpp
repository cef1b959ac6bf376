// The health agent's copy of the event text library: the older tables and
// texts, and the infrastructure class worded for blade and power enclosures.
#include <gtest/gtest.h>

#include "evtfmt.h"
#include "record.h"

using namespace evttest;

namespace {

// Checks the exact wording of translated log entries row by row, then asks some of the lookup
// tables behind that wording directly. A row holds class, code, data bytes and the expected text;
// Translate builds the entry from them and runs it, and one shared test body compares text and
// return code. The three row suites cover values worded through lookup tables, texts and codes of
// several other classes, and more of class 34, which is 0x22 in hex. Rows share no state, so their
// order does not matter.
class HealthCopy : public ::testing::TestWithParam<Case> {};

// Runs once for each row. When a row fails, the test library prints it through the operator<< of
// Case, which shows class, code and the number of data bytes but not the bytes, so rows such as
// the three unknown ones for class 34 code 11 are told apart by their index.
TEST_P(HealthCopy, GivesTheText) {
    const Case &c = GetParam();
    // The entry sits in a heap block of exactly its own length, so a row must carry each byte the
    // formatter reads for its code, the closing zero of a text included. Cutting a row short can
    // turn a wording check into a read past the block.
    Result r = Translate(c.cls, c.code, c.data);
    EXPECT_EQ(r.text, c.text);
    // The return code is derived from the expected text, so rows need no column for it: text
    // opening with "Unknown Event (" wants 0, other text wants 1. An unknown value inside a known
    // event still wants 1, as in "Infrastructure Fault, I2C Error at Unknown, ROM".
    EXPECT_EQ(r.rc, std::string(c.text).starts_with("Unknown Event (") ? 0 : 1);
}

// These rows send table values through whole messages. In the first, the bytes 4, 1, 0 are the
// enclosure's type, id and port, then come zone 2, location 15 and temperature 0; location 15 has
// no name in this copy, so the text says Unknown. Where a table gives an empty text for 0, the
// punctuation around it stays, which is why "(in ," and the two blanks after "Power On:" must be
// kept exactly.
INSTANTIATE_TEST_SUITE_P(Tables, HealthCopy, ::testing::Values(
    Case{2, 1, D(4, 1, 0, 2, 15, 0, "SGH123"),
         "Server Blade Enclosure Overheating (Zone 2, Location Unknown, Temperature 0C, Enclosure Serial Number SGH123)"},
    Case{2, 1, D(1, 0, 0, 2, 14, 0, ""), "System Overheating (Zone 2, Location Blade Slot, Temperature 0C)"},
    Case{11, 6, D(4, 1, 2, 0, "E"), "Server Blade Enclosure Power Supplies Not Redundant (in , Enclosure Serial Number E)"},
    Case{11, 6, D(4, 1, 2, 1, "E"), "Server Blade Enclosure Power Supplies Not Redundant (in Enclosure, Enclosure Serial Number E)"},
    Case{11, 6, D(5, 1, 2, 5, "E"), "Power Enclosure Power Supplies Not Redundant (in Power Subsystem, Enclosure Serial Number E)"},
    Case{11, 6, D(5, 1, 2, 6, "E"), "Power Enclosure Power Supplies Not Redundant (in Unknown, Enclosure Serial Number E)"},
    Case{11, 8, D(4, 0, 0, 1, 0, "E"), "Server Blade Enclosure AC Power Problem (Power Supply 1, Reason: , Enclosure Serial Number E)"},
    Case{11, 8, D(4, 0, 0, 1, 5, "E"), "Server Blade Enclosure AC Power Problem (Power Supply 1, Reason: AC Power Loss, Enclosure Serial Number E)"},
    Case{34, 1, D(4, 0, 0, 3, 0, "E"), "Server Blade Enclosure Inadequate Power To Power On:  (Enclosure Serial Number E, Slot 3)"},
    Case{34, 1, D(4, 0, 0, 3, 4, "E"),
         "Server Blade Enclosure Inadequate Power To Power On: Denied By Power Enclosure Management Board (Enclosure Serial Number E, Slot 3)"},
    Case{34, 13, D(5, 0, 0, 0, 0, W{0}, "P"), "Power Enclosure Power Subsystem Misconfigured:  (Enclosure Serial Number P)"},
    Case{34, 24, D(4, 0, 0, 0, 4, 0), "Infrastructure Fault, I2C Error at Chassis Slot1, ROM"},
    Case{34, 24, D(4, 0, 0, 19, 4, 0), "Infrastructure Fault, I2C Error at Unknown, ROM"}));

// A code this copy does not word must fall back to "Unknown Event" with class and code in decimal,
// even when its data is complete, as for class 3 codes 19 to 23. Raw matters in the class 19 code
// 8 row: "1I" goes in as two bytes without a closing zero, so the 2, 3 and 4 after it are read as
// box, expander and PHY. A plain literal would add a zero byte and shift all three by one.
INSTANTIATE_TEST_SUITE_P(Texts, HealthCopy, ::testing::Values(
    Case{14, 1, D("oops"), "Abnormal Program Termination (oops)"},
    Case{14, 4, D(), "User Initiated Abnormal Program Termination"},
    Case{14, 6, D(), "Remotely Initiated Abnormal Program Termination"},
    Case{14, 2, D(0x86), "Automatic Operating System Shutdown Initiated by a software"},
    Case{14, 2, D(0x85), "Automatic Operating System Shutdown Initiated by a Soft Power Down"},
    Case{3, 19, D(1, 3, 1, 0, 0, 0, 0, 0, 0, ""), "Unknown Event (Class 3, Code 19)"},
    Case{3, 20, D(1, 3, 1, 0, 0, 0, 0, 0, 0, ""), "Unknown Event (Class 3, Code 20)"},
    Case{3, 21, D(1, 2, ""), "Unknown Event (Class 3, Code 21)"},
    Case{3, 22, D(1, 2, ""), "Unknown Event (Class 3, Code 22)"},
    Case{3, 23, D(1, 3, 1, 0, 0, 0, 0, 0, 0, ""), "Unknown Event (Class 3, Code 23)"},
    // Without the unknown-module wording an unknown slot prints as a slot.
    Case{3, 11, D(255, 255), "Online Spare Memory Copy Process Started for Faulty Module (Slot Unknown, Bank Unknown)"},
    Case{3, 12, D(255, 255), "Mirrored Memory Engaged for Faulty Module (Slot Unknown, Bank Unknown)"},
    Case{3, 12, D(0, 'D'), "Mirrored Memory Engaged for Faulty Module (System Memory, Bank D)"},
    Case{3, 2, D(255, 255, ""), "Uncorrectable Memory Error (Module Unknown)"},
    Case{19, 8, D(3, 1, 0, Raw("1I"), 2, 3, 4, "", ""),
         "Internal SAS Enclosure PHY Link Error (PHY 4, Expander 3, Box 2, Port 1I, Slot 1)"},
    Case{19, 9, D(1, 6, 0, "", ""), "Unknown Event (Class 19, Code 9)"},
    Case{19, 10, D(2, 1, 0, Raw("1E"), 3, 4, "", ""), "Unknown Event (Class 19, Code 10)"},
    Case{32, 1, D("v2"), "Unknown Event (Class 32, Code 1)"},
    Case{33, 1, D("x"), "IML Cleared (x)"}));

// Infrastructure texts exist for blade (4) and power (5) enclosures only.
INSTANTIATE_TEST_SUITE_P(Class22, HealthCopy, ::testing::Values(
    Case{34, 1, D(1, 0, 0, 3, 1, ""), "Unknown Event (Class 34, Code 1)"},
    Case{34, 1, D(5, 0, 0, 3, 1, ""), "Power Enclosure Inadequate Power To Power On: Lost Redundant Power (Enclosure Address 0000, Slot 3)"},
    Case{34, 2, D(4, 1, 1, 8, "E"), "Server Blade Enclosure Blade Manual Power On (Enclosure Serial Number E, Slot 8)"},
    Case{34, 2, D(5, 1, 1, 8, "E"), "Unknown Event (Class 34, Code 2)"},
    Case{34, 3, D(5, 0, 0, 0x13, 14, "E"),
         "Server Blade Enclosure Blade Fuse or Breaker Tripped (Enclosure Serial Number E, Slot 3, Fuse B)"},
    Case{34, 3, D(1, 0, 0, 0x02, 13, "E"),
         "Server Blade Enclosure Network Component Fuse or Breaker Tripped (Enclosure Serial Number E, Right Side, Fuse A)"},
    Case{34, 4, D(5, 0, 0, 2, "E"), "Unknown Event (Class 34, Code 4)"},
    Case{34, 5, D(4, 0, 0, 6, 1, "E"), "Server Blade Enclosure Blade Inserted (Enclosure Serial Number E, Slot 6)"},
    Case{34, 5, D(5, 0, 0, 6, 1, "E"), "Unknown Event (Class 34, Code 5)"},
    Case{34, 6, D(5, 0, 0, 0, W{0}, "P1"), "Power Enclosure Power Not Balanced (Enclosure Serial Number P1, Power Bus B)"},
    Case{34, 7, D(3, 0, 0, 0, W{0}, "P1"), "Unknown Event (Class 34, Code 7)"},
    Case{34, 8, D(1, 0, 0, ""), "Unknown Event (Class 34, Code 8)"},
    Case{34, 9, D(4, 0, 0, W{7}, "E"), "Loss Of Chassis Connectivity (Enclosure Serial Number E)"},
    Case{34, 10, D(5, 2, 3, W{7}, ""), "New Chassis Connected (Enclosure Address 0203)"},
    Case{34, 10, D(1, 2, 3, W{7}, ""), "Unknown Event (Class 34, Code 10)"},
    Case{34, 11, D(4, 0, 0, 4, "E"), "Server Blade Enclosure Rack Name Conflict (Enclosure Serial Number E)"},
    Case{34, 11, D(4, 0, 0, 5, "E"), "Unknown Event (Class 34, Code 11)"},
    Case{34, 11, D(4, 0, 0, 6, "E"), "Unknown Event (Class 34, Code 11)"},
    Case{34, 11, D(4, 0, 0, 8, "E"), "Unknown Event (Class 34, Code 11)"},
    Case{34, 12, D(2, 0, 0, "P"), "Unknown Event (Class 34, Code 12)"},
    Case{34, 14, D(1, 0, 0, "E"), "Server Blade Enclosure Status Change (Enclosure Serial Number E)"},
    Case{34, 14, D(5, 0, 0, "P"), "Power Enclosure Status Change (Enclosure Serial Number P)"},
    Case{34, 15, D(0, 0, 0, 2, 1, "E"), "Unknown Event (Class 34, Code 15)"},
    Case{34, 17, D(5, 0, 0, 8, 2, "E"), "Power Enclosure Ethernet Switch Error - RJ45 module missing (Right Side, Enclosure Serial Number E)"},
    Case{34, 19, D(4, 0, 0, 5, 14, "E"), "Server Blade Enclosure Server Blade Inserted (Slot 5, Enclosure Serial Number E)"},
    Case{34, 20, D(1, 0, 0, 5, 14, "E"), "Unknown Event (Class 34, Code 20)"},
    Case{34, 21, D(4, 0, 0, 0), "Unknown Event (Class 34, Code 21)"},
    Case{34, 21, D(4, 0, 0, 1), "Server Blade Enclosure Invalid Topology - Check Cabling"},
    Case{34, 21, D(5, 0, 0, 2), "Power Enclosure Invalid Topology - Check Cabling"},
    Case{34, 21, D(1, 0, 0, 2), "Unknown Event (Class 34, Code 21)"},
    Case{34, 25, D(1, 0, 0, 1, 0x50, 2, 0x10, W{3}, "E"),
         "Chassis Enclosure Serial Number E requires minimum firmware revision 2.01. It is currently 1.05."},
    Case{34, 26, D(4, 0, 0, 4, 1, "E"), "Unknown Event (Class 34, Code 26)"}));

using namespace evtstr;

// Calls the lookups without building an entry, mostly at the edges of each table: the value 0, the
// last value with a name, and the first one past it. A name added to or dropped from a table's end
// shows here first.
TEST(HealthLookups, OlderTables) {
    EXPECT_STREQ(GetLocation(14), "Blade Slot");
    // Location 15 is the first value past the named ones here. The daemon's copy words the same
    // byte as Virtual, so the two expectations must not be merged.
    EXPECT_STREQ(GetLocation(15), "Unknown");
    // EXPECT_STREQ tells an empty string from a null pointer, so a lookup that returned null for 0
    // would fail here.
    EXPECT_STREQ(GetRedundancy(0), "");
    EXPECT_STREQ(GetRedundancy(5), "Power Subsystem");
    EXPECT_STREQ(GetRedundancy(6), "Unknown");
    EXPECT_STREQ(GetACProblem(0), "");
    EXPECT_STREQ(GetInadequatePowerReason(0), "");
    EXPECT_STREQ(GetInadequatePowerReason(4), "Denied By Power Enclosure Management Board");
    EXPECT_STREQ(GetInadequatePowerReason(5), "Unknown");
    EXPECT_STREQ(GetImproperPowerReason(0), "");
    EXPECT_STREQ(GetImproperPowerReason(4), "DC-to-DC Configuration Invalid");
    // The value counts from 0 and the printed slot from 1, so 0 gives Slot1 and 7 gives Slot8; 8
    // then leaves the slots for the management module. This copy puts no blank before the digit.
    EXPECT_STREQ(GetInfMainLocation(0), "Chassis Slot1");
    EXPECT_STREQ(GetInfMainLocation(7), "Chassis Slot8");
    EXPECT_STREQ(GetInfMainLocation(8), "Server Blade Management Module");
    // This table has its own fallback wording, "Unknown Location", where the others checked here
    // say "Unknown".
    EXPECT_STREQ(GetRackSide(9), "Unknown Location");
}

TEST(HealthClassTable, HasTheClassNames) {
    // The table is indexed by the class number itself, so a name inserted or removed before
    // position 33 would shift this one and fail the check.
    EXPECT_STREQ(EventClass[33], "Maintenance Note");
}

}  // namespace
