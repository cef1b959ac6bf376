// Entries and the texts the tools' copy of the event text library gives them,
// class by class.
#include <gtest/gtest.h>

#include "record.h"

using namespace evttest;

namespace {

// Runs entries through Translate and compares the text and the return value with those written
// beside them. The test body is shared, and each list below feeds it with Case values, so a new
// event text needs another Case and no new code. No state passes between cases. D lays its
// arguments into the entry's data in the order written: D(1, 2, 0, 1, 3, 40, "RackA") under class
// 2, code 1 is chassis type 1, chassis number 2, a byte that is not printed for this type, zone 1,
// location 3 for CPU, 40 degrees and the chassis name.
class Golden : public ::testing::TestWithParam<Case> {};

// The whole text has to match, so the lists also hold the places where similar events differ. A
// fan number of 255 prints as Unknown under class 2, code 2 but as 255 under code 11, and a module
// number of 255 is Unknown in class 3, code 1 but prints as 255 in code 18. A change to a shared
// formatter that evens these out will fail here.
TEST_P(Golden, GivesTheText) {
    // The order of the data bytes is the event's own. Class 3, code 1 has the slot first, so D(2,
    // 3, "") is slot 2, module 3. The candidate lists of code 3 start with a count and then have
    // the module first: D(2, 2, 1, 4, 0, ...) means two candidates, module 2 in slot 1 and module
    // 4 in system memory. A count of 0 still prints the first candidate, as codes 3 and 23 show.
    const Case &c = GetParam();
    // Called without a size, so the default buffer applies and an expected text must stay within
    // 255 characters; a longer one would come back cut and not match.
    Result r = Translate(c.cls, c.code, c.data);
    // For a candidate list the serial numbers are matched by position. With "  A1 , B \t2,,D,E"
    // the first four candidates take "A1", "B 2", nothing and "D"; the empty field keeps its
    // place, so D belongs to the fourth candidate and does not move up to the third.
    EXPECT_EQ(r.text, c.text);
    // The expected result is derived from the expected text, so a Case does not state it: the
    // fallback text means 0, anything else 1. "Empty" and "Reserved" of classes 0 and 1 therefore
    // count as texts made. The prefix includes the opening parenthesis, so that a real event text
    // beginning with "Unknown Event" would not be taken for the fallback.
    EXPECT_EQ(r.rc, std::string(c.text).starts_with("Unknown Event (") ? 0 : 1);
}

// Class 0, 1 and the classes without texts.
INSTANTIATE_TEST_SUITE_P(Dispatcher, Golden, ::testing::Values(
    Case{0, 5, D(), "Empty"},
    Case{1, 0, D(1, 2, 3), "Reserved"},
    Case{12, 1, D(1, 0, 0), "Unknown Event (Class 12, Code 1)"},
    Case{15, 1, D(), "Unknown Event (Class 15, Code 1)"},
    Case{16, 2, D(), "Unknown Event (Class 16, Code 2)"},
    Case{21, 1, D(), "Unknown Event (Class 21, Code 1)"},
    Case{31, 1, D(), "Unknown Event (Class 31, Code 1)"},
    Case{35, 1, D(), "Unknown Event (Class 35, Code 1)"},
    Case{0xFFFF, 0xFFFF, D(), "Unknown Event (Class 65535, Code 65535)"},
    Case{2, 0, D(1, 0, 0, 1, 1, 1, ""), "Unknown Event (Class 2, Code 0)"},
    Case{2, 13, D(1, 0, 0, 1, 1, 1, ""), "Unknown Event (Class 2, Code 13)"}));

// Machine environment: the wording follows where the part sits.
INSTANTIATE_TEST_SUITE_P(Class02, Golden, ::testing::Values(
    Case{2, 1, D(1, 0, 0, 3, 8, 255, ""), "System Overheating (Zone 3, Location Ambient, Temperature Unknown)"},
    Case{2, 1, D(1, 2, 0, 1, 3, 40, "RackA"),
         "External Chassis Overheating (Chassis RackA, Zone 1, Location CPU, Temperature 40C)"},
    Case{2, 1, D(1, 2, 0, 1, 3, 40, ""),
         "External Chassis Overheating (Chassis 2, Zone 1, Location CPU, Temperature 40C)"},
    Case{2, 1, D(2, 5, 0, 1, 3, 40, "Box1"),
         "External Storage System Overheating (Chassis Box1, Slot 5, Zone 1, Location CPU, Temperature 40C)"},
    Case{2, 1, D(3, 5, 0, 1, 16, 40, ""),
         "Internal Storage System Overheating (Slot 5, Zone 1, Location Unknown, Temperature 40C)"},
    Case{2, 1, D(4, 1, 0, 2, 15, 0, "SGH123"),
         "Server Blade Enclosure Overheating (Zone 2, Location Virtual, Temperature 0C, Enclosure Serial Number SGH123)"},
    // A name that starts with a blank is no serial number: the address form.
    Case{2, 1, D(5, 0x12, 0x34, 2, 8, 30, " x"),
         "Power Enclosure Overheating (Zone 2, Location Ambient, Temperature 30C, Enclosure Address 1234)"},
    Case{2, 1, D(5, 0xAB, 0x0C, 2, 8, 30, "-SN"),
         "Power Enclosure Overheating (Zone 2, Location Ambient, Temperature 30C, Enclosure Address AB0C)"},
    Case{2, 1, D(6, 0, 0, 1, 1, 1, ""), "Unknown Event (Class 2, Code 1)"},
    Case{2, 1, D(0, 0, 0, 1, 1, 1, ""), "Unknown Event (Class 2, Code 1)"},
    Case{2, 10, D(1, 0, 0, 3, 8, 50, "", "Reading high"),
         "System Overheating (Zone 3, Location Ambient, Temperature 50C), Reading high"},
    Case{2, 10, D(1, 0, 0, 3, 8, 50, "", ""), "System Overheating (Zone 3, Location Ambient, Temperature 50C)"},

    Case{2, 2, D(1, 0, 0, 2, 7, ""), "Fan Failure (Fan 2, Location Power Supply)"},
    Case{2, 2, D(1, 3, 0, 255, 9, ""), "External Chassis Fan Failure (Chassis 3, Fan Unknown, Location Chassis)"},
    Case{2, 2, D(2, 1, 0, 4, 12, "JBOD"),
         "External Storage System Fan Failure (Chassis JBOD, Slot 1, Fan 4, Location Backplane)"},
    Case{2, 2, D(3, 255, 0, 4, 12, ""), "Internal Storage System Fan Failure (Slot Unknown, Fan 4, Location Backplane)"},
    Case{2, 2, D(4, 0, 0, 1, 14, "E1"), "Server Blade Enclosure Fan Failure (Fan 1, Location Blade Slot, Enclosure Serial Number E1)"},
    Case{2, 2, D(5, 0, 0, 1, 14, ""), "Power Enclosure Fan Failure (Fan 1, Location Blade Slot, Enclosure Address 0000)"},
    Case{2, 8, D(1, 0, 0, 2, 7, "", ""), "Fan Failure (Fan 2, Location Power Supply)"},
    Case{2, 8, D(1, 0, 0, 2, 7, "", "Replace fan"), "Fan Failure (Fan 2, Location Power Supply), Replace fan"},
    Case{2, 8, D(7, 0, 0, 2, 7, "", "Replace fan"), "Unknown Event (Class 2, Code 8)"},

    Case{2, 3, D(1, 0, 0, 1, 9, ""), "Side panel removed or improperly installed"},
    Case{2, 3, D(1, 4, 0, 1, 9, "Tower"), "External Chassis side panel removed or improperly installed (Chassis Tower)"},
    Case{2, 3, D(2, 4, 0, 1, 9, ""), "External Storage System side panel removed or improperly installed (Slot 4)"},
    Case{2, 3, D(3, 4, 0, 1, 9, "S"), "Internal Storage System side panel removed or improperly installed (Chassis S, Slot 4)"},
    Case{2, 3, D(4, 4, 0, 1, 9, "S"), "Server Blade Enclosure side panel removed or improperly installed"},
    Case{2, 3, D(5, 4, 0, 1, 9, "S"), "Power Enclosure side panel removed or improperly installed"},
    Case{2, 9, D(1, 4, 0, 1, 9, "", "left side"),
         "External Chassis side panel removed or improperly installed (Chassis 4), left side"},

    Case{2, 4, D(1, 0, 0, 3, 1, ""), "System Fan Removed (Fan 3, Location System Board)"},
    Case{2, 5, D(1, 0, 0, 3, 1, ""), "System Fan Inserted (Fan 3, Location System Board)"},
    Case{2, 4, D(1, 6, 0, 3, 1, "Ext"), "External Chassis Fan Removed (Chassis Ext, Fan 3, Location System Board)"},
    Case{2, 5, D(2, 6, 0, 3, 1, ""), "External Storage System Fan Inserted (Slot 6, Fan 3, Location System Board)"},
    Case{2, 4, D(3, 6, 0, 3, 1, ""), "Internal Storage System Fan Removed (Slot 6, Fan 3, Location System Board)"},
    // A 20-character name is cut to 16 in the serial-number form.
    Case{2, 4, D(4, 0, 0, 3, 1, "ABCDEFGHIJKLMNOPQRST"),
         "Server Blade Enclosure Fan Removed (Fan 3, Location System Board, Enclosure Serial Number ABCDEFGHIJKLMNOP)"},
    Case{2, 5, D(5, 1, 2, 3, 1, ""), "Power Enclosure Fan Inserted (Fan 3, Location System Board, Enclosure Address 0102)"},

    // The name follows the zone type directly here.
    Case{2, 6, D(1, 0, 0, 8, ""), "System Fans Not Redundant (Location Ambient)"},
    Case{2, 6, D(1, 7, 0, 8, "Shelf"), "External Chassis Fans Not Redundant (Chassis Shelf, Location Ambient)"},
    Case{2, 6, D(2, 7, 0, 8, "Shelf"), "External Storage System Fans Not Redundant (Chassis Shelf, Slot 7, Location Ambient)"},
    Case{2, 6, D(3, 7, 0, 8, ""), "Internal Storage System Fans Not Redundant (Slot 7, Location Ambient)"},
    Case{2, 6, D(4, 7, 0, 8, "Z9"), "Server Blade Enclosure Fans Not Redundant (Location Ambient, Enclosure Serial Number Z9)"},
    Case{2, 6, D(5, 7, 0, 8, "Z9"), "Power Enclosure Fans Not Redundant (Location Ambient, Enclosure Serial Number Z9)"},
    Case{2, 7, D(9, 9, 9, 4, 1, ""), "System Fans Not Redundant (Shared Location System Board)"},

    Case{2, 11, D(2, 3, 0, 4, 8, Raw("1I"), 2, "", ""),
         "External SAS Enclosure Fan Failure (Fan 4, Location Ambient, Box 2, Port 1I, Slot 3)"},
    Case{2, 11, D(1, 3, 0, 4, 8, Raw("1I"), 2, "", ""),
         " SAS Enclosure Fan Failure (Fan 4, Location Ambient, Box 2, Port 1I, Slot 3)"},
    Case{2, 11, D(2, 255, 0, 255, 8, Raw{std::string("1\0", 2)}, 255, "", ""),
         "External SAS Enclosure Fan Failure (Fan 255, Location Ambient, Box 255, Port 1, Slot Unknown)"},
    Case{2, 12, D(3, 1, 0, 5, 9, Raw("2E"), 1, "CAB", "Bay 4"),
         "Internal SAS Enclosure Overheating (Zone 5, Location Chassis, Box 1, Port 2E, Chassis CAB, Bay 4)"}));

// Main memory: the module forms and the candidate lists.
INSTANTIATE_TEST_SUITE_P(Class03, Golden, ::testing::Values(
    Case{3, 1, D(255, 255, ""), "Corrected Memory Error threshold exceeded (Memory Module Unknown)"},
    Case{3, 1, D(255, 255, "S1"), "Corrected Memory Error threshold exceeded (Memory Module Unknown, Serial Number S1)"},
    Case{3, 1, D(2, 3, ""), "Corrected Memory Error threshold exceeded (Slot 2, Memory Module 3)"},
    Case{3, 1, D(2, 3, "S1"), "Corrected Memory Error threshold exceeded (Slot 2, Memory Module 3, Serial Number S1)"},
    Case{3, 1, D(0, 4, ""), "Corrected Memory Error threshold exceeded (System Memory, Memory Module 4)"},
    Case{3, 1, D(0, 4, "S1"), "Corrected Memory Error threshold exceeded (System Memory, Memory Module 4, Serial Number S1)"},
    Case{3, 1, D(0, 255, ""), "Corrected Memory Error threshold exceeded (System Memory)"},
    Case{3, 1, D(0, 255, "S1"), "Corrected Memory Error threshold exceeded (System Memory, Serial Number S1)"},
    Case{3, 1, D(255, 3, ""), "Corrected Memory Error threshold exceeded (Slot Unknown, Memory Module 3)"},
    Case{3, 1, D(2, 255, ""), "Corrected Memory Error threshold exceeded (Slot 2, Memory Module Unknown)"},
    Case{3, 2, D(255, 255, ""), "Uncorrectable Memory Error (Module Unknown)"},
    Case{3, 2, D(255, 255, "X"), "Uncorrectable Memory Error (Module Unknown, Serial Number X)"},
    Case{3, 2, D(1, 2, "X"), "Uncorrectable Memory Error (Slot 1, Memory Module 2, Serial Number X)"},
    Case{3, 2, D(0, 2, ""), "Uncorrectable Memory Error (System Memory, Memory Module 2)"},
    Case{3, 2, D(0, 255, "X"), "Uncorrectable Memory Error (System Memory, Serial Number X)"},

    Case{3, 3, D(2, 2, 1, 4, 0, 0, 0, 0, 0, "SN-A,SN-B"),
         "Uncorrectable Memory Error (Slot 1, Memory Module 2, Serial Number SN-A) or (System Memory, Memory Module 4, Serial Number SN-B)"},
    Case{3, 3, D(1, 2, 1, 4, 0, 0, 0, 0, 0, "SN-A,SN-B"), "Uncorrectable Memory Error (Slot 1, Memory Module 2, Serial Number SN-A)"},
    Case{3, 3, D(0, 2, 1, 4, 0, 0, 0, 0, 0, ""), "Uncorrectable Memory Error (Slot 1, Memory Module 2)"},
    // More than four candidates: four are printed; fields are reformatted,
    // an empty field prints the form without a serial number.
    Case{3, 3, D(6, 1, 1, 2, 1, 255, 255, 255, 0, "  A1 , B \t2,,D,E"),
         "Uncorrectable Memory Error (Slot 1, Memory Module 1, Serial Number A1) or (Slot 1, Memory Module 2, Serial Number B 2) or (Module Unknown) or (System Memory, Serial Number D)"},
    Case{3, 19, D(2, 7, 3, 8, 3, 0, 0, 0, 0, "Q"),
         "Corrected Memory Error threshold exceeded (Slot 3, Memory Module 7, Serial Number Q) or (Slot 3, Memory Module 8)"},

    Case{3, 4, D(1, 0, 1), "Memory Cartridge Removed (Slot 1)"},
    Case{3, 4, D(1, 0, 0), "Memory Board Removed (Slot 1)"},
    Case{3, 4, D(1, 0, 2), "Unknown Event (Class 3, Code 4)"},
    Case{3, 4, D(2, 1, 1), "Memory Cartridge Inserted (Slot 2)"},
    Case{3, 4, D(2, 1, 0), "Memory Board Inserted (Slot 2)"},
    Case{3, 4, D(2, 1, 7), "Unknown Event (Class 3, Code 4)"},
    Case{3, 4, D(2, 2, 9), "Memory Cartridge Unlocked (Slot 2)"},
    Case{3, 4, D(255, 3, 0), "Memory Cartridge Locked (Slot Unknown)"},
    Case{3, 4, D(2, 4, 0), "Unknown Event (Class 3, Code 4)"},
    Case{3, 5, D(1, 0), "Memory Cartridge Bus Fault (Slot 1)"},
    Case{3, 5, D(1, 1), "Memory Cartridge Power Fault (Slot 1)"},
    Case{3, 5, D(1, 2), "Memory Cartridge Not Redundant (Slot 1)"},
    Case{3, 5, D(1, 3), "Memory Cartridge Online (Slot 1)"},
    Case{3, 5, D(1, 4), "Unknown Event (Class 3, Code 5)"},
    Case{3, 6, D(1, 2, 1), "Memory Cartridge Configuration Error (Slot 1, Memory Module 2)"},
    Case{3, 6, D(1, 2, 0), "Memory Board Configuration Error (Slot 1, Memory Module 2)"},
    Case{3, 6, D(1, 2, 3), "Unknown Event (Class 3, Code 6)"},
    Case{3, 7, D(0, 0, L{1024}), "Memory Added (Size 1024 MB)"},
    Case{3, 7, D(0, 0, L{0xFFFFFFFF}), "Memory Added (Size Unknown MB)"},
    Case{3, 7, D(0, 1, L{0}), "Memory Successfully Removed"},
    Case{3, 7, D(0, 2, L{0}), "Unknown Event (Class 3, Code 7)"},
    Case{3, 8, D(3, 1), "Online Spare Memory Copy Process Started for Faulty Module (Slot 3, Memory Module 1)"},
    Case{3, 8, D(0, 1), "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Memory Module 1)"},
    Case{3, 9, D(3, 255), "Mirrored Memory Engaged for Faulty Module (Slot 3, Memory Module Unknown)"},
    Case{3, 9, D(0, 5), "Mirrored Memory Engaged for Faulty Module (System Memory, Memory Module 5)"},

    // Banks are letters.
    Case{3, 10, D(2, 'C', ""), "Corrected Memory Error threshold exceeded (Slot 2, Bank C)"},
    Case{3, 10, D(0, 'A', "S"), "Corrected Memory Error threshold exceeded (System Memory, Bank A, Serial Number S)"},
    Case{3, 10, D(255, 255, ""), "Corrected Memory Error threshold exceeded (Bank Unknown)"},
    Case{3, 10, D(255, 255, "S"), "Corrected Memory Error threshold exceeded (Bank Unknown, Serial Number S)"},
    Case{3, 10, D(0, 255, ""), "Corrected Memory Error threshold exceeded (System Memory)"},
    Case{3, 11, D(255, 255), "Online Spare Memory Copy Process Started for Faulty Module (Module Unknown)"},
    Case{3, 11, D(0, 'B'), "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Bank B)"},
    Case{3, 11, D(1, 'B'), "Online Spare Memory Copy Process Started for Faulty Module (Slot 1, Bank B)"},
    Case{3, 12, D(255, 255), "Mirrored Memory Engaged for Faulty Module (Module Unknown)"},
    Case{3, 12, D(0, 'D'), "Mirrored Memory Engaged for Faulty Module (System Memory, Bank D)"},
    Case{3, 12, D(4, 'D'), "Mirrored Memory Engaged for Faulty Module (Slot 4, Bank D)"},
    Case{3, 13, D(), "Loss of Mirroring in Memory Subsystem"},
    Case{3, 14, D(), "Online Spare Memory Disabled"},
    Case{3, 15, D(), "Memory Subsystem Not In RAID Mode"},
    Case{3, 16, D(), "Online Spare Memory Switchover Complete"},
    Case{3, 17, D(4, 0), "Memory Board Failure (Slot 4)"},

    Case{3, 18, D(2, 5, 1, 1, "SN9", "SP1"),
         "Uncorrectable Memory Error detected by ROM-based memory validation (unable to isolate to single module) (Board 2, Memory Module 5, Serial Number SN9, Spare Number SP1)"},
    Case{3, 18, D(0, 5, 1, 0, "", ""),
         "Uncorrectable Memory Error detected by ROM-based memory validation (Memory Module 5)"},
    Case{3, 18, D(0, 255, 1, 0xFE, "SN9", ""),
         "Uncorrectable Memory Error detected by ROM-based memory validation (Memory Module 255, Serial Number SN9)"},

    Case{3, 20, D(2, 3, 1, 4, 2, 0, 0, 0, 0, "X1,X2"),
         "Corrected Memory Error threshold exceeded ((Processor 1, Memory Module 3, Serial Number X1), or (Processor 2, Memory Module 4, Serial Number X2))"},
    Case{3, 23, D(0, 3, 1, 4, 2, 0, 0, 0, 0, "X1,X2"), "Uncorrectable Memory Error ((Processor 1, Memory Module 3))"},
    Case{3, 23, D(3, 3, 1, 4, 255, 5, 2, 0, 0, "X1,,X3"),
         "Uncorrectable Memory Error ((Processor 1, Memory Module 3, Serial Number X1), or (Processor Unknown, Memory Module 4), or (Processor 2, Memory Module 5, Serial Number X3))"},
    Case{3, 21, D(1, 2, "SN"), "Online Spare Memory Copy Process Started for Faulty Module (Processor 1, Memory Module 2, Serial Number SN)"},
    Case{3, 22, D(1, 2, ""), "Mirrored Memory Engaged for Faulty Module (Processor 1, Memory Module 2)"},
    Case{3, 24, D(1, 2, ""), "Unknown Event (Class 3, Code 24)"}));

// The smaller classes, each with its own rules. Class 5 stores the processor before the board but
// prints the board first. In classes 8 and 9 the second byte is the chassis number: 0 leaves the
// chassis out, 6 prints "Chassis 6", and 255 in class 8 prints "Chassis Unknown". Error codes are
// padded to eight hex digits, so 0xBEEF becomes 0x0000BEEF. Class 10 skips its first byte and
// folds white space in the message; an empty message still gives the prefix and the result 1.
// Class 4, code 2 and class 9, code 10 lie just past the last valid code.
INSTANTIATE_TEST_SUITE_P(Classes04To0A, Golden, ::testing::Values(
    Case{4, 1, D(2), "Accelerator Cache Memory Parity Error (Socket 2)"},
    Case{4, 2, D(2), "Unknown Event (Class 4, Code 2)"},
    Case{5, 1, D(1, 2, 0), "Processor Correctable error threshold exceeded (Board 2, Processor 1)"},
    Case{5, 2, D(255, 0, 0), "Processor Uncorrectable internal error (Board 0, Processor Unknown)"},
    Case{6, 1, D(0), "Unrecoverable Host Bus Address Parity error"},
    Case{6, 1, D(1), "Unrecoverable Host Bus Data Parity error"},
    Case{6, 1, D(2), "Unknown Event (Class 6, Code 1)"},
    Case{6, 2, D(L{0xBEEF}), "Unrecoverable Intermodule Bus error (Error code 0x0000BEEF)"},
    Case{6, 2, D(L{0xFFFFFFFF}), "Unrecoverable Intermodule Bus error (Error code Unknown)"},
    Case{7, 1, D(3), "EISA Expansion Bus Master Timeout (Slot 3)"},
    Case{7, 2, D(3), "EISA Expansion Bus Slave Timeout"},
    Case{7, 3, D(3), "EISA Expansion Board Error (Slot 3)"},
    Case{7, 4, D(3), "EISA Expansion Bus Arbitration Error"},
    Case{8, 1, D(1, 0, 0, 2, 3, 4, 5), "PCI Bus Error (Slot 2, Bus 3, Device 4, Function 5)"},
    Case{8, 1, D(1, 255, 0, 2, 3, 4, 5), "PCI Bus Error (Chassis Unknown, Slot 2, Bus 3, Device 4, Function 5)"},
    Case{8, 1, D(1, 6, 0, 2, 3, 4, 255), "PCI Bus Error (Chassis 6, Slot 2, Bus 3, Device 4, Function Unknown)"},
    Case{9, 1, D(1, 0, 0, 4), "Slot Release Lever Opened (Slot 4)"},
    Case{9, 1, D(1, 2, 0, 4), "Slot Release Lever Opened (Chassis 2, Slot 4)"},
    Case{9, 2, D(1, 0, 0, 4), "Slot Release Lever Closed (Slot 4)"},
    Case{9, 3, D(1, 2, 0, 4), "Slot Power On (Chassis 2, Slot 4)"},
    Case{9, 4, D(1, 0, 0, 4), "Slot Power Off (Slot 4)"},
    Case{9, 5, D(1, 0, 0, 4), "Slot Power Fault (Slot 4)"},
    Case{9, 6, D(1, 2, 0, 4), "Slot Power Up Fault (Chassis 2, Slot 4)"},
    Case{9, 7, D(1, 0, 0, 4), "Unexpected Slot Power Loss (Slot 4)"},
    Case{9, 8, D(1, 0, 0, 4), "Adapter Initialization Failure (Slot 4)"},
    Case{9, 9, D(1, 2, 0, 255), "Adapter Failure (Chassis 2, Slot Unknown)"},
    Case{9, 10, D(1, 2, 0, 4), "Unknown Event (Class 9, Code 10)"},
    Case{10, 1, D(0, "  1785-Slot 1 Drive Array\tNot Configured \r\n "),
         "POST Error: 1785-Slot 1 Drive Array Not Configured"},
    Case{10, 1, D(0, ""), "POST Error: "}));

}  // namespace
