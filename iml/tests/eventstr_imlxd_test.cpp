// The event-log daemon's copy of the event text library.
#include <gtest/gtest.h>

#include "record.h"

using namespace evttest;

namespace {

// Checks the daemon's wording the same way as the health agent's: each row's class, code and data
// become an entry, and the text and return code of its translation are compared. One suite holds
// the wording particular to this copy, the other a sample of texts it shares with the tools.
class ImlxdCopy : public ::testing::TestWithParam<Case> {};

TEST_P(ImlxdCopy, GivesTheText) {
    const Case &c = GetParam();
    Result r = Translate(c.cls, c.code, c.data);
    EXPECT_EQ(r.text, c.text);
    // 0 is wanted when the expected text opens with "Unknown Event (", which no row here does, so
    // each row wants 1.
    EXPECT_EQ(r.rc, std::string(c.text).starts_with("Unknown Event (") ? 0 : 1);
}

// D() gives an entry that ends with its header, so the texts for codes 4 and 6 must come from the
// code alone; reading even one data byte would leave the block. Code 1 puts its data text in the
// brackets unchanged.
INSTANTIATE_TEST_SUITE_P(Differences, ImlxdCopy, ::testing::Values(
    Case{14, 1, D("PANIC: trap 0e"), "Abnormal Program Termination (PANIC: trap 0e)"},
    Case{14, 4, D(), "User Initiated Abnormal Program Termination"},
    Case{14, 6, D(), "Remotely Initiated Abnormal Program Termination"}));

// Everything else reads as in the tools' copy.
INSTANTIATE_TEST_SUITE_P(SameAsTheTools, ImlxdCopy, ::testing::Values(
    Case{14, 2, D(0x86), "Automatic Operating System Shutdown Initiated by Software Automatic Server Recovery"},
    Case{2, 1, D(4, 1, 0, 2, 15, 0, "SGH123"),
         "Server Blade Enclosure Overheating (Zone 2, Location Virtual, Temperature 0C, Enclosure Serial Number SGH123)"},
    Case{3, 11, D(255, 255), "Online Spare Memory Copy Process Started for Faulty Module (Module Unknown)"},
    Case{3, 20, D(1, 3, 1, 0, 0, 0, 0, 0, 0, ""), "Corrected Memory Error threshold exceeded ((Processor 1, Memory Module 3))"},
    Case{11, 6, D(4, 1, 2, 0, "E"), "Server Blade Enclosure Power Supplies Not Redundant (in Enclosure, Enclosure Serial Number E)"},
    Case{19, 9, D(1, 6, 0, "", ""), "Drive Array Controllers No Longer Redundant (Slot 6)"},
    Case{32, 1, D("v2"), "ROM flashed (v2)"},
    Case{34, 11, D(4, 0, 0, 6, "E"), "Server Blade Enclosure Rack Infrastructure Changed (Enclosure Serial Number E, Type 0x06)"},
    Case{34, 26, D(4, 0, 0, 4, 1, "E"), "Server Blade Enclosure Power Request Denied: Not Enough Power (Enclosure Serial Number E, Slot 4)"},
    Case{34, 24, D(4, 0, 0, 0, 0, 0), "Infrastructure Fault, I2C Error at Chassis Slot 1, uMX Management Controller"}));

}  // namespace
