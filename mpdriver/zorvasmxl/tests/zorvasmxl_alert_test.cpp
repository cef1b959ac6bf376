// Controller alerts: the console texts, the alert pass over the controller
// model's receive queue, the health actions, the host's memory entries, the
// NMI classification and the power-off hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mpdriver/zorvasmxl/tests/zorv_umx_fixture.h"
#include "mpdriver/zorvasmxl/zorvasmxl_alert.h"
#include "mpdriver/zorvasmxl/zorvasmxl_iml.h"
#include "sim/pc_legacy.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Multi-byte fields go into a message low byte first, so class 36 becomes 24 00. Any bits of v
// above the low sixteen are dropped by the two casts.
void put16(Bytes &b, unsigned v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
// The low half goes first to keep the whole value little-endian: event 0x1234 is stored as 34 12
// 00 00.
void put32(Bytes &b, unsigned v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A Get Message answer: channel 7, type 1, then the class's layout.
Bytes iml_message(unsigned cls, unsigned code, unsigned sensor, unsigned severity, unsigned event, Bytes data) {
    // Counted from the type byte, which is where a packet starts, the class is at offset 1, the
    // code at 3, the event number at 5, the sensor at 9, a zero word at 11, the severity at 13 and
    // the event data at 14.
    Bytes m = {7, 1};
    put16(m, cls);
    put16(m, code);
    put32(m, event);
    put16(m, sensor);
    put16(m, 0);
    m.push_back(std::uint8_t(severity));
    // The data is padded to 64 bytes, so a message built here is 79 bytes long however few data
    // bytes a test names. A test of the length checks must therefore spell out its short message
    // byte by byte.
    data.resize(64, 0);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}
// Class 36 messages have their own layout: after the code come a zero word, then flags, value and
// sensor, and no severity or event data. What the flags word means depends on the code: code 1
// carries action bits in it, while code 4 carries the sensor there.
Bytes health_message(unsigned code, unsigned flags, unsigned value = 0, unsigned sensor = 0) {
    Bytes m = {7, 1};
    put16(m, 36);
    put16(m, code);
    put16(m, 0);
    put16(m, flags);
    put16(m, value);
    put16(m, sensor);
    return m;
}
// Gives the packet as the alert code takes it, without the channel byte, for tests that call the
// handlers directly instead of going through the receive queue. The message needs at least its
// channel byte, because the size minus one is unsigned.
ALERT_PACKET packet_of(const Bytes &message) {
    ALERT_PACKET p;
    // Clearing first leaves zeros behind a message shorter than the packet. A health message fills
    // only 13 bytes of it.
    std::memset(&p, 0, sizeof p);
    std::memcpy(&p, message.data() + 1, std::min(message.size() - 1, sizeof p));
    return p;
}

// Text and level are compared separately, since the same kind of event can be printed as a warning
// or as a note depending on its severity.
struct Line {
    std::string text, level;
};
// The caller counts the console entries before the step under test and passes that count as from.
// The result is then just the lines the step added, in the order they were printed, and stays
// empty if it printed nothing.
std::vector<Line> console_since(sim::Journal &j, std::size_t from) {
    std::vector<Line> out;
    auto all = j.of_kind("console");
    for (std::size_t i = from; i < all.size(); ++i) out.push_back({all[i].text, all[i].level});
    return out;
}

// ---- console texts ----------------------------------------------------------------------------
TEST(ZorvAlertText, AlertsToLinesAndLevels) {
    // One machine serves the whole table, so each case has to measure its own lines against a
    // count taken just before its call.
    zorvtest::Machine m;
    zorvtest::alert_rows();
    struct Case {
        unsigned cls, code, device, severity;
        Bytes rest;   // event bytes 1..
        const char *line;   // null: nothing printed
        const char *level;
    } cases[] = {
        {2, 2, 1, 15, {0, 0, 2, 3}, "zorvasmxl: Fan Failure(Fan 2, Location CPU)", "warning"},
        {2, 2, 1, 9, {0, 0, 2, 3}, "zorvasmxl: Fan Failure (Fan 2, Location CPU)", "warning"},
        {2, 2, 1, 6, {0, 0, 2, 3}, "zorvasmxl: Fan Operating Normally (Fan 2, Location CPU)", "note"},
        {2, 2, 5, 9, {0, 0, 1, 7}, "zorvasmxl: Power Enclosure Fan Failure (Fan 1, Location Power Supply Bay area)",
         "warning"},
        {2, 1, 1, 15, {0, 0, 4, 20, 71},
         "zorvasmxl: System Overheating (Zone 4, Location Unknown , Temperature 71C)", "warning"},
        {2, 1, 1, 6, {0, 0, 4, 14, 50},
         "zorvasmxl: System Overheating Repaired (Zone 4, Location Blade Slot, Temperature 50C)", "note"},
        {2, 6, 5, 6, {0, 0, 3}, "zorvasmxl: Power Enclosure Fans Redundant (Location CPU )", "note"},
        {2, 7, 9, 9, {0, 0, 0, 8}, "zorvasmxl: System Fans Not Redundant (Shared Location External/Ambient)", "note"},
        {2, 3, 1, 9, {0, 0, 1, 1}, nullptr, nullptr},
        {2, 2, 2, 9, {0, 0, 1, 1}, nullptr, nullptr},
        {2, 8, 1, 9, {}, "zorvasmxl: Unknown Message Code 0x8 for Class 0x2", "warning"},
        {13, 1, 1, 9, {}, "zorvasmxl: Unknown Message Class:  0xd", "warning"},
        {14, 2, 1, 9, {}, "zorvasmxl: Unknown Message Class:  0xe", "warning"},
        {5, 1, 1, 9, {}, "zorvasmxl: Unknown Message Class:  0x5", "warning"},
        {33, 2, 1, 2, {}, nullptr, nullptr},
        {36, 1, 1, 2, {}, nullptr, nullptr},
        {3, 1, 1, 9, {}, nullptr, nullptr},     // translated, shown by nobody
        {10, 1, 1, 9, {}, nullptr, nullptr},
        {11, 1, 2, 9, {0, 0, 1}, nullptr, nullptr},
        {11, 1, 1, 9, {0, 0, 2}, "zorvasmxl: System Power Supply: General Failure (Power Supply 2)", "warning"},
        {11, 1, 5, 6, {0, 0, 2}, "zorvasmxl: Power Enclosure Power Supply Repaired(Power Supply 2)", "note"},
        {11, 13, 1, 9, {0, 0, 3}, "zorvasmxl: System Power Module Removed (Power Module 3)", "warning"},
        {11, 13, 5, 9, {0, 0, 3}, "zorvasmxl: Power Enclosure Power Module Removed (Power Module 3)", "note"},
        {11, 14, 5, 9, {0, 0, 3}, nullptr, nullptr},
        {11, 3, 1, 15, {0, 0, 1, 0, 3}, "zorvasmxl: An I/O Power Module has Failed", "warning"},
        {11, 3, 1, 15, {0, 0, 1, 0, 9}, "zorvasmxl: A Power Module has Failed", "warning"},
        {11, 6, 5, 9, {}, "zorvasmxl: Power Enclosure Power Supplies Not Redundant", "note"},
        {11, 15, 1, 6, {}, "zorvasmxl: System Power Modules Now Redundant", "note"},
        {11, 8, 1, 9, {}, nullptr, nullptr},
        {11, 17, 1, 9, {}, "zorvasmxl: Unknown Message Code 0x11 for Class 0xb", "warning"},
    };
    for (auto &c : cases) {
        // The device becomes event byte 0 and rest follows from byte 1. In the first row {0, 0, 2,
        // 3} therefore puts fan number 2 in byte 3 and location 3, printed as CPU, in byte 4. For
        // class 2 code 1 the temperature follows in byte 5, so 71 prints as 71C.
        Bytes data = {std::uint8_t(c.device)};
        data.insert(data.end(), c.rest.begin(), c.rest.end());
        ALERT_PACKET p = packet_of(iml_message(c.cls, c.code, 1, c.severity, 77, data));
        const std::size_t before = m.k.journal().of_kind("console").size();
        // The display row is called directly, with no queue and no health state in between, so the
        // table covers only how class, code, device and severity select the text. The comparison
        // is exact down to blanks: severity 15 gives "Failure(Fan" and severity 9 gives "Failure
        // (Fan".
        OSPtrs.OsDisplay(m.inst->pHlthData, &p);
        auto lines = console_since(m.k.journal(), before);
        const std::string what = std::to_string(c.cls) + "/" + std::to_string(c.code) + " dev " +
                                 std::to_string(c.device) + " sev " + std::to_string(c.severity);
        // A null line means the alert must stay silent. This differs from an unknown class or
        // code, which does print a line of its own, such as the one for code 0x8 of class 0x2.
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << what << ": " << (lines.empty() ? "" : lines[0].text);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_EQ(lines[0].text, c.line) << what;
        EXPECT_EQ(lines[0].level, c.level) << what;
    }
}

// Each class and code has a fixed number of event bytes that reach the log entry. The copied
// column is that number, and result is the return value, which is 0 for the class 3 and class 36
// rows and 1 for those of classes 2, 10 and 11.
TEST(ZorvAlertText, TranslationCopiesTheClassesBytes) {
    struct Case {
        unsigned cls, code;
        int copied, result;
    } cases[] = {{2, 1, 7, 1}, {2, 4, 6, 1}, {2, 6, 5, 1}, {3, 3, 10, 0}, {3, 17, 1, 0}, {3, 14, 0, 0},
                 {10, 9, 2, 1}, {11, 2, 3, 1}, {11, 7, 7, 1}, {11, 15, 4, 1}, {36, 1, 0, 0}};
    zorvtest::Machine m;
    Bytes data(64);
    // Every data byte gets a different, nonzero value, so a byte that was shifted, or copied
    // beyond the expected count, shows up against the zeroed block.
    for (int i = 0; i < 64; ++i) data[std::size_t(i)] = std::uint8_t(0xA0 + i);
    for (auto &c : cases) {
        ALERT_PACKET p = packet_of(iml_message(c.cls, c.code, 5, 9, 0x1234, data));
        std::uint8_t block[512] = {};
        // The entry is laid over a larger zeroed block because its event bytes follow the header,
        // from byte 28 on.
        auto *e = reinterpret_cast<EVT_LOG_ENTRY *>(block);
        EXPECT_EQ(zorvasmxl_sios_TranslateAlertToIML(nullptr, &p, e), c.result) << c.cls << "/" << c.code;
        EXPECT_EQ(e->Hdr.wClass, c.cls);
        EXPECT_EQ(e->Hdr.wCode, c.code);
        EXPECT_EQ(e->Hdr.dwEvtNumber, 0x1234u);
        EXPECT_EQ(e->Hdr.bSeverity, 9);
        // The translation fills in the identifying header fields but leaves the length at zero, so
        // a caller cannot take the entry's size from it.
        EXPECT_EQ(e->Hdr.wEvtLength, 0);
        // Twelve bytes are checked, two more than the longest copy in the table. For class 2 code
        // 1 the bytes 28 to 34 must hold 0xA0 to 0xA6, and bytes 35 to 39 must still be zero.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(block[28 + i], i < c.copied ? 0xA0 + i : 0) << c.cls << "/" << c.code << " byte " << i;
    }
}

// Reasons 1 to 3 announce a shutdown and 130 to 132 are the matching aborts, each 129 above its
// start reason: fan failure is 1 and 130. Reasons 4 and 135 print nothing.
TEST(ZorvAlertText, ShutdownReasonsAndTheProcessorEvent) {
    zorvtest::Machine m;
    zorvtest::alert_rows();
    struct Case {
        std::uint32_t reason;
        const char *line;
    } cases[] = {
        {1, "Automatic Operating System Shutdown Initiated Due to Fan Failure"},
        {2, "Automatic Operating System Shutdown Initiated Due to Overheat Condition"},
        {3, "Automatic Operating System Shutdown Initiated Due to VRM Failure"},
        {129, "Automatic Operating System Shutdown Aborted"},
        {130, "Automatic Operating System Shutdown Due to Fan Failure Aborted"},
        {131, "Automatic Operating System Shutdown Due to Overheat Aborted"},
        {132, "Automatic Operating System Shutdown Due to VRM Failure Aborted"},
        {133, "Automatic Operating System Shutdown Initiated by a Soft Power Down"},
        {134, "Automatic Operating System Shutdown Initiated by Software Automatic Server Recovery"},
        {135, nullptr},
        {4, nullptr},
    };
    for (auto &c : cases) {
        const std::size_t before = m.k.journal().of_kind("console").size();
        // The second argument is true for the plain abort, reason 129, and false for the others.
        zorvtest::ops.ShutdownMessage(c.reason, c.reason == 129);
        auto lines = console_since(m.k.journal(), before);
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << c.reason;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.reason;
        EXPECT_EQ(lines[0].text, std::string("zorvasmxl: ") + c.line);
        EXPECT_EQ(lines[0].level, "warning");
    }
    // cancelling the last request prints the abort text
    ZORV_SHUTDOWN_REQUEST other{};
    // Reason 7 is outside the table above, so the cancel is tried on a request that has no abort
    // text of its own.
    other.ulReason = 7;
    zorvasmxl_sios_ScheduleOSShutdown(&other);
    EXPECT_EQ(zorvasmxl_sios_CancelOSShutdown(), 1);
    // The count is two because the table's reason 129 has already printed this same text once on
    // this machine. The cancel adds the second.
    EXPECT_EQ(m.console_count("zorvasmxl: Automatic Operating System Shutdown Aborted"), 2);

    // The first byte is the processor and the second the board, while the text names them the
    // other way round: {1, 2} prints as Board 2, Processor 1.
    const std::uint8_t cpu[2] = {1, 2};
    zorvasmxl_sios_Class05Message(9, 5, 1, cpu);
    EXPECT_EQ(m.console_count("zorvasmxl: Processor Correctable error threshold exceeded (Board 2, Processor 1)"), 1);
    char where[60];
    EXPECT_STREQ(zorvasmxl_sios_FillLocationString(where, 0), "System");
    // The name for an unlisted location ends in a blank. That is why the overheating line for
    // location 20 reads "Location Unknown , Temperature 71C".
    EXPECT_STREQ(zorvasmxl_sios_FillLocationString(where, 15), "Unknown ");
    EXPECT_STREQ(zorvasmxl_sios_FillLocationString(where, 255), "Unknown ");
}

TEST(ZorvAlertText, MemoryEventDisplay) {
    zorvtest::Machine m;
    // The byte order depends on the code. Codes 1 and 2 hold the slot and then the module, with
    // 255 for an unknown module, and a serial number may follow. Code 3 starts with a count and
    // then gives the module before the slot, so {0, 5, 2} prints as Slot 2, Memory Module 5. For
    // code 4, byte 1 selects removed, inserted or locked, and byte 2 selects cartridge or board.
    // Code 7 carries the size from byte 2, low byte first: 00 04 00 00 is 1024 MB.
    struct Case {
        unsigned code;
        Bytes data;         // from byte 28
        const char *line;   // without the prefix; null nothing
        const char *level;
    } cases[] = {
        {1, {255, 255}, "Corrected Memory Error threshold exceeded (Memory Module Unknown)", "note"},
        {1, {255, 255, 'A', 'B', '1'},
         "Corrected Memory Error threshold exceeded (Memory Module Unknown, Serial Number AB1)", "note"},
        {1, {0, 255}, "Corrected Memory Error threshold exceeded (System Memory)", "note"},
        {1, {3, 255}, "Corrected Memory Error threshold exceeded (Slot 3, Memory Module 255)", "note"},
        {1, {2, 4, 'S', 'N'}, "Corrected Memory Error threshold exceeded (Slot 2, Memory Module 4, Serial Number SN)",
         "note"},
        {1, {0, 4}, "Corrected Memory Error threshold exceeded(System Memory, Memory Module 4)", "note"},
        {2, {255, 255}, "Uncorrectable Memory Error (Module Unknown)", "warning"},
        {2, {0, 255, 'X'}, "Uncorrectable Memory Error (System Memory, Serial Number X)", "warning"},
        {2, {0, 6, 'X'}, "Uncorrectable Memory Error (System Memory,Memory Module 6, Serial Number X)", "warning"},
        {2, {1, 6}, "Uncorrectable Memory Error (Slot 1, Memory Module 6)", "warning"},
        {3, {0, 255, 255}, "Uncorrectable Memory Error (Module Unknown)", "warning"},
        {3, {0, 255, 0}, "Uncorrectable Memory Error (System Memory)", "warning"},
        {3, {0, 5, 0}, "Uncorrectable Memory Error (System Memory, Memory Module 5)", "warning"},
        {3, {0, 5, 2}, "Uncorrectable Memory Error (Slot 2, Memory Module 5)", "warning"},
        {4, {2, 0, 1}, "Memory Cartridge Removed (Slot 2)", "note"},
        {4, {2, 1, 0}, "Memory Board Inserted (Slot 2)", "note"},
        {4, {2, 3, 0}, "Memory Cartridge Locked (Slot 2)", "note"},
        {4, {2, 0, 2}, nullptr, nullptr},
        {5, {1, 1}, "Memory Cartridge Power Fault (Slot 1)", "warning"},
        {5, {1, 3}, "Memory Cartridge Online (Slot 1)", "note"},
        {6, {1, 2, 0}, "Memory Board Configuration Error (Slot 1, Memory Module 2)", "warning"},
        {7, {1, 0, 0x00, 0x04, 0, 0}, "Memory Added (Size 1024 MB)", "note"},
        {7, {1, 1}, "Memory Successfully Removed", "note"},
        {7, {1, 2}, nullptr, nullptr},
        {8, {0, 3}, "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Memory Module 3)",
         "note"},
        {9, {2, 3}, "Mirrored Memory Engaged for Faulty Module (Slot 2, Memory Module 3)", "note"},
        {10, {2, 'C'}, "Corrected Memory Error threshold exceeded (Slot 2, Bank C)", "note"},
        {10, {0, 'B', 'Q'}, "Corrected Memory Error threshold exceeded (System Memory, Bank B, Serial Number Q)",
         "note"},
        {10, {255, 255}, "Corrected Memory Error threshold exceeded (Bank Unknown)", "note"},
        {11, {0, 'A'}, "Online Spare Memory Copy Process Started for Faulty Module (System Memory, Bank A)", "note"},
        {12, {4, 'D'}, "Mirrored Memory Engaged for Faulty Module (Slot 4, Bank D)", "note"},
        {13, {}, "Loss of Mirroring in Memory Subsystem", "note"},
        {14, {}, "Online Spare Memory Disabled", "note"},
        {15, {}, "Memory Subsystem Not In RAID Mode", "note"},
        {16, {}, "Online Spare Memory Switchover Complete", "note"},
        {17, {5}, "Memory Board Failure (Slot 5)", "note"},
        {0, {1, 1}, nullptr, nullptr},
        {19, {1, 1}, nullptr, nullptr},
    };
    for (auto &c : cases) {
        std::uint8_t block[256] = {};
        auto *e = reinterpret_cast<EVT_LOG_ENTRY *>(block);
        e->Hdr.wClass = 3;
        e->Hdr.wCode = std::uint16_t(c.code);
        // The length covers at least three data bytes, and one more than the data once there are
        // three. The extra byte is a zero from the cleared block, which ends a serial number:
        // {255, 255, 'A', 'B', '1'} gives 28 + 6 = 34. With two data bytes the length is 31 and
        // the third byte is zero, so no serial number is printed.
        e->Hdr.wEvtLength = std::uint16_t(28 + (c.data.size() < 3 ? 3 : c.data.size() + 1));
        if (!c.data.empty()) std::memcpy(block + 28, c.data.data(), c.data.size());
        const std::size_t before = m.k.journal().of_kind("console").size();
        // The return value is 1 even for the codes and actions that print nothing, so it cannot be
        // used to tell whether a line came out.
        EXPECT_EQ(zorvasmxl_sios_ImlDisplay(e), 1);
        auto lines = console_since(m.k.journal(), before);
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << c.code << ": " << (lines.empty() ? "" : lines[0].text);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].text, std::string("zorvasmxl: ") + c.line);
        EXPECT_EQ(lines[0].level, c.level) << c.line;
    }
}

// ---- the host's memory entries ------------------------------------------------------------------
std::vector<Bytes> g_logged;
// Kept apart from the appended entries so that a test can tell whether a repair changed an
// existing entry or added a new one.
std::vector<Bytes> g_modified;
// The numbering runs on through all tests of the process, as MemoryModel clears the two lists but
// not this counter. Tests therefore compare against g_next or a number read back from an entry,
// not against a constant.
std::int32_t g_next = 100;
// Stands in for the log's append row. It gives the record a number, as a real log would, and keeps
// a copy of exactly the length the entry claims, so a wrong length shows up as a wrong size.
std::int32_t capture_log(void *record, std::uint32_t match) {
    auto *e = static_cast<EVT_LOG_ENTRY *>(record);
    EXPECT_EQ(match, ZORV_IML_MATCH);
    // The number is written into the record before the copy is taken. The repair test reads it
    // back from the copy to check that the modify names the same entry.
    e->Hdr.dwEvtNumber = std::uint32_t(++g_next);
    const auto *b = static_cast<std::uint8_t *>(record);
    g_logged.emplace_back(b, b + e->Hdr.wEvtLength);
    return g_next;
}
// Unlike the append, this hands out no number. It returns the one already in the record, so the
// driver has to have put the remembered number there.
std::int32_t capture_modify(void *record) {
    auto *e = static_cast<EVT_LOG_ENTRY *>(record);
    const auto *b = static_cast<std::uint8_t *>(record);
    g_modified.emplace_back(b, b + e->Hdr.wEvtLength);
    return std::int32_t(e->Hdr.dwEvtNumber);
}

// A machine with two memory boards and the log rows replaced by the capture functions. It is built
// anew for each case, which empties the captured lists and keeps an entry remembered by the driver
// from leaking into the next case.
struct MemoryModel {
    zorvtest::Machine m;
    HEALTH_DATA *hd;
    OSUTILITYHANDLERS saved;
    // The rows are copied before the body replaces two of them, and the destructor puts that copy
    // back. OSPtrs is global, so without this the capture functions would stay in place for later
    // tests.
    MemoryModel() : hd(m.inst->pHlthData), saved(OSPtrs) {
        g_logged.clear();
        g_modified.clear();
        OSPtrs.ImlLog = capture_log;
        OSPtrs.ImlModify = capture_modify;
        _PRIVMEMORYDDATA &mem = zorvasmxl_hlth(hd)->MemoryData.Memory;
        mem.ulNumberOfBoards = 2;
        mem.bUseSystemBoard = 0;
        // The size is wider than the four bytes an entry has for it. Its low 32 bits are 0x800,
        // which the entry for action 19 must hold as 00 08 00 00. The bit above them is dropped.
        mem.SizeOfAddedMemory = 0x100000800ull;
        for (int b = 1; b <= 2; ++b) {
            mem.Board[b].ulNumberOfSockets = 4;
            for (int k = 1; k <= 4; ++k) {
                // Modules 1 and 2 of each board form bank A, 3 and 4 bank B, while the interleave
                // groups alternate between odd and even modules. Bank and group thus select
                // different modules, and a mix-up of the two would be seen.
                mem.Board[b].Dimm[k].ucBankDesignation = std::uint8_t(k <= 2 ? 'A' : 'B');
                mem.Board[b].Dimm[k].ulInterleaveGroup = std::uint32_t(k % 2 ? 1 : 2);
            }
        }
        // Two more sockets give each interleave group five members across the boards, one more
        // than an entry has room for. Sockets 5 and 6 get no bank here, so bank B of board 2 is
        // still just modules 3 and 4.
        mem.Board[2].ulNumberOfSockets = 6;   // group 1: 1-1, 1-3, 2-1, 2-3, 2-5 (the fifth left out)
        mem.Board[2].Dimm[5].ulInterleaveGroup = 1;
        mem.Board[2].Dimm[6].ulInterleaveGroup = 2;
    }
    ~MemoryModel() { OSPtrs = saved; }
};

TEST(ZorvAlertIml, MemoryEntriesByAction) {
    constexpr std::uint32_t NONE = ZORV_NO_VALUE;
    // The length is the 28 header bytes plus the event bytes: 31 is three of them, and 38 is ten,
    // enough for a count and four pairs. Each pair is the module and then its board. Action 22 for
    // group 1 gives 4, then 1 1, 3 1, 1 2, 3 2: modules 1 and 3 on board 1 and the same on board
    // 2.
    struct Case {
        std::uint32_t action, board, module;
        unsigned code, severity, length;
        Bytes data;   // from byte 28
    } cases[] = {
        {1, 2, NONE, 4, 2, 31, {2, 1, 0}},
        {2, 2, NONE, 4, 2, 31, {2, 0, 0}},
        {4, 1, 3, 1, 9, 31, {1, 3, 0}},
        {5, 1, 3, 17, 9, 31, {1, 3}},
        {6, 1, 3, 14, 9, 30, {1, 3}},
        {13, 0, 2, 10, 9, 31, {0, 2}},
        {14, 1, 2, 8, 9, 31, {1, 2}},
        {15, 1, 2, 11, 9, 31, {1, 2}},
        {16, 1, 2, 9, 9, 31, {1, 2}},
        {17, 1, 2, 12, 9, 31, {1, 'B'}},
        {17, NONE, NONE, 12, 9, 31, {0xFF, 0xFF}},
        {19, 2, NONE, 7, 2, 34, {2, 0, 0x00, 0x08, 0, 0}},
        {21, 1, 3, 3, 15, 38, {1, 3, 1, 0, 0, 0, 0, 0, 0, 0}},
        {22, 2, 'B', 3, 15, 38, {2, 3, 2, 4, 2, 0, 0, 0, 0, 0}},
        {22, NONE, 1, 3, 15, 38, {4, 1, 1, 3, 1, 1, 2, 3, 2, 0}},
        {22, NONE, NONE, 3, 15, 38, {1, 0xFF, 0xFF, 0, 0}},
        {22, 1, NONE, 2, 15, 31, {1, 0xFF, 0}},
        {24, 1, 1, 16, 2, 31, {1, 1}},
        {26, NONE, 2, 19, 9, 38, {4, 2, 1, 4, 1, 2, 2, 4, 2, 0}},   // the fifth (2-6) left out
        {26, NONE, NONE, 19, 9, 38, {1, 0xFF, 0xFF}},
    };
    for (auto &c : cases) {
        MemoryModel mm;
        ZORV_IML_EVENT_REQUEST req{0x60, c.action};
        alignas(4) std::uint8_t block[256] = {};
        auto *e = reinterpret_cast<EVT_LOG_ENTRY *>(block);
        // Starts at a value that is neither answer, so the check for 0 proves that the call wrote
        // it.
        int not_handled = 7;
        const std::int32_t n = OsimlLogMemoryEvent(mm.hd, e, &req, &not_handled, c.board, c.module);
        const std::string what = "action " + std::to_string(c.action) + " board " + std::to_string(c.board);
        EXPECT_EQ(not_handled, 0) << what;
        // The returned value has to be the number the append row gave out, since that is what the
        // driver records as its last event number further down.
        EXPECT_EQ(n, g_next) << what;
        ASSERT_EQ(g_logged.size(), 1u) << what;
        const Bytes &got = g_logged[0];
        ASSERT_EQ(got.size(), c.length) << what;
        const auto *h = reinterpret_cast<const EVT_HEADER *>(got.data());
        EXPECT_EQ(h->wClass, 3) << what;
        EXPECT_EQ(h->wCode, c.code) << what;
        EXPECT_EQ(h->bSeverity, c.severity) << what;
        // Only the bytes listed in the row are compared. Where a row lists fewer than the entry
        // holds, the rest is covered by the length check alone.
        EXPECT_EQ(Bytes(got.begin() + 28, got.begin() + 28 + std::ptrdiff_t(c.data.size())), c.data) << what;
        EXPECT_EQ(mm.hd->Public.EventLogData.dwEvtNumber, std::uint32_t(n)) << what;
        EXPECT_EQ(mm.hd->Public.EventLogData.bSeverity, c.severity) << what;
    }
    {
        MemoryModel mm;   // no such action: nothing logged
        ZORV_IML_EVENT_REQUEST req{0x60, 20};
        EVT_LOG_ENTRY e{};
        // Here the flag starts at 0, the value for a handled action, so that the 1 must come from
        // the call. The -1 returned with it is not an event number.
        int not_handled = 0;
        EXPECT_EQ(OsimlLogMemoryEvent(mm.hd, &e, &req, &not_handled, 1, 1), -1);
        EXPECT_EQ(not_handled, 1);
        EXPECT_TRUE(g_logged.empty());
    }
}

// A repair has to find the entry its failure logged and lower that entry's severity to 6, instead
// of adding a second entry. The test logs the failure, then sends the same action with the repair
// bit for the same board and module.
TEST(ZorvAlertIml, RepairsModifyTheRememberedEntry) {
    struct Case {
        std::uint32_t action;
        unsigned code, severity, repaired;
    } cases[] = {{3, 13, 9, 6}, {18, 6, 15, 6}, {23, 15, 9, 6}};
    for (auto &c : cases) {
        MemoryModel mm;
        ZORV_IML_EVENT_REQUEST first{0x60, c.action};
        ZORV_IML_EVENT_REQUEST repair{0x60, c.action | ZORV_IML_REPAIR};
        // Taken before the failure, because both the append and the modify count as an event
        // logged by the driver: the total must end two higher although the log has gained one
        // entry.
        const std::uint32_t count = mm.hd->Public.EventLogData.ulTotalEventLogsByDriverThisBoot;
        OsimlLogEvent(mm.hd, &first, 1, 2);
        ASSERT_EQ(g_logged.size(), 1u) << c.action;
        const auto *h = reinterpret_cast<const EVT_HEADER *>(g_logged[0].data());
        EXPECT_EQ(h->bSeverity, c.severity);
        EXPECT_EQ(h->bHdrRev, 1);
        EXPECT_EQ(h->dwCount, 1u);
        EXPECT_NE(h->InitTime.bCentury, 0);
        // Copied out of the captured header now, so the modified entry can be held against the
        // number of the original one.
        const std::uint32_t number = h->dwEvtNumber;
        OsimlLogEvent(mm.hd, &repair, 1, 2);
        EXPECT_EQ(g_logged.size(), 1u) << c.action;   // modified, not appended
        ASSERT_EQ(g_modified.size(), 1u) << c.action;
        const auto *r = reinterpret_cast<const EVT_HEADER *>(g_modified[0].data());
        EXPECT_EQ(r->dwEvtNumber, number);
        EXPECT_EQ(r->wCode, c.code);
        EXPECT_EQ(r->bSeverity, c.repaired);
        EXPECT_EQ(mm.hd->Public.EventLogData.ulTotalEventLogsByDriverThisBoot, count + 2);
    }
    {
        MemoryModel mm;   // a failing modify falls back to a new entry
        // The failure itself is logged through the append row as usual. Only the repair meets the
        // -1, and it then has to go through the append row too, which makes two captured entries.
        OSPtrs.ImlModify = [](void *) -> std::int32_t { return -1; };
        ZORV_IML_EVENT_REQUEST first{0x60, 18}, repair{0x60, 18 | ZORV_IML_REPAIR};
        OsimlLogEvent(mm.hd, &first, 1, 2);
        OsimlLogEvent(mm.hd, &repair, 1, 2);
        EXPECT_EQ(g_logged.size(), 2u);
    }
    {
        MemoryModel mm;   // a composed entry is shown through the display row
        zorvtest::alert_rows();
        // Both requests carry action 18 and differ only in their first field. With 0x61 nothing
        // may be logged, so the empty list is checked before the 0x60 request is sent.
        ZORV_IML_EVENT_REQUEST cfg{0x60, 18}, other{0x61, 18};
        OsimlLogEvent(mm.hd, &other, 1, 2);
        EXPECT_TRUE(g_logged.empty());
        OsimlLogEvent(mm.hd, &cfg, 1, 2);
        EXPECT_EQ(mm.m.console_count("zorvasmxl: Memory Board Configuration Error (Slot 1, Memory Module 2)"), 1);
    }
}

// ---- the alert pass on the controller model ---------------------------------------------------------
struct Pass {
    Umx u;
    HEALTH_DATA *hd = nullptr;
    explicit Pass(nlohmann::json profile = zorvtest::umx_profile()) : u(profile) {
        // The clock moves all the time, not just while a sleeper is registered, so any wait inside
        // the driver ends without the test having to advance it.
        u.advance_mode = 2;
        // Building the Umx leaves the bare health rows installed, so the full rows can go in only
        // after it. The health initialisation is then called by hand, once the rows are there.
        zorvtest::health_rows();
        zorvtest::alert_rows();
        hd = u.hd();
        EXPECT_EQ(OsHlthInit(hd), 1);
    }
    EVENTLOGJADATA &log() { return hd->Public.EventLogData; }
    // Works like console_since, but for the IPMI requests: from is the number of requests seen
    // before the step.
    std::vector<std::string> requests_since(std::size_t from) {
        auto all = u.ipmi_requests();
        return {all.begin() + std::ptrdiff_t(from), all.end()};
    }
    std::vector<Line> run(int *result = nullptr) {
        const std::size_t before = u.journal().of_kind("console").size();
        const int r = OsAlertHandler(hd);
        if (result) *result = r;
        return console_since(u.journal(), before);
    }
};

TEST(ZorvAlertPass, FanFailureAndRepair) {
    Pass p;
    ASSERT_EQ(p.u.m->added, 1);
    ZORV_FANDATA *fan = pub_fan(p.hd, 1);   // sensor 11, the second fan
    // Adding the board and the health initialisation may already have logged or sent something, so
    // events and requests are both measured from here.
    const std::uint32_t count = p.log().ulTotalEventLogsByDriverThisBoot;
    const std::size_t start = p.u.ipmi_requests().size();
    // Sensor 11 selects the fan record, while the text takes its numbers from the data: device 1,
    // fan 2 in byte 3 and location 3 in byte 4.
    p.u.umx->post_message(iml_message(2, 2, 11, 15, 0x41, {1, 0, 0, 2, 3, 0}));
    int result = -1;
    auto lines = p.run(&result);
    EXPECT_EQ(result, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "zorvasmxl: Fan Failure(Fan 2, Location CPU)");
    EXPECT_EQ(lines[0].level, "warning");
    // The low byte of the state follows the alerts through this test: 0x03 when the fan has
    // failed, 0x01 after the repair, and for the two lowest bits 0x02 after the removal. Bit 0 is
    // thus cleared by a removal but not by a failure.
    EXPECT_EQ(fan->CommonInfo.DeviceState & 0xFF, 0x03);
    EXPECT_EQ(p.log().ulTotalEventLogsByDriverThisBoot, count + 1);
    EXPECT_EQ(p.log().dwEvtNumber, 0x41u);
    EXPECT_EQ(p.log().bSeverity, 15);
    EXPECT_EQ(p.u.bc()->usLastClass, 2);
    EXPECT_EQ(p.u.bc()->usLastCode, 2);
    // the queue drained to its 0x80: no flags left to clear
    EXPECT_EQ(p.requests_since(start), (std::vector<std::string>{"request 06 31", "request 06 33", "request 06 33"}));
    // fast polling after an alert
    EXPECT_EQ(zorvasmxl_hlth(p.hd)->DynaPoll.ucCurrPollTime, zorvasmxl_hlth(p.hd)->DynaPoll.ucMinPollTime);
    // The other mark of fast polling: bit 1 of the state is set along with the shortest poll time.
    EXPECT_TRUE(zorvasmxl_hlth(p.hd)->DynaPoll.ucState & 2);

    p.u.umx->post_message(iml_message(2, 2, 11, 6, 0x42, {1, 0, 0, 2, 3, 0}));
    lines = p.run(&result);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "zorvasmxl: Fan Operating Normally (Fan 2, Location CPU)");
    EXPECT_EQ(lines[0].level, "note");
    EXPECT_EQ(fan->CommonInfo.DeviceState & 0xFF, 0x01);
    EXPECT_EQ(p.log().ulTotalEventLogsByDriverThisBoot, count + 2);
    EXPECT_EQ(p.log().dwEvtNumber, 0x41u);   // a repair keeps the last number

    // removal and insertion
    p.u.umx->post_message(iml_message(2, 4, 11, 9, 0x43, {1, 0, 0, 2, 3}));
    // Both messages wait in the queue before the pass starts, so one pass has to take them in
    // order. The insertion has severity 2 and, unlike the repair with severity 6, it does update
    // the last event number, which ends at 0x44.
    p.u.umx->post_message(iml_message(2, 5, 10, 2, 0x44, {1, 0, 0, 1, 3}));
    lines = p.run();
    EXPECT_EQ(fan->CommonInfo.DeviceState & 3, 0x02);
    EXPECT_EQ(pub_fan(p.hd, 0)->CommonInfo.DeviceState & 1, 1);
    EXPECT_EQ(p.log().dwEvtNumber, 0x44u);
    EXPECT_EQ(p.log().ulTotalEventLogsByDriverThisBoot, count + 4);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, "zorvasmxl: System Fan Inserted(Fan 1, Location CPU)");
}

TEST(ZorvAlertPass, SuppliesTemperaturesAndBadMessages) {
    Pass p;
    HLTH_PRIVATE *h = zorvasmxl_hlth(p.hd);
    // Both supplies must be present at the start, or the drop to one after the removal would prove
    // nothing.
    ASSERT_EQ(h->ucTotalHealthyPresent, 2);
    const std::uint32_t count = p.log().ulTotalEventLogsByDriverThisBoot;
    // a supply removed: recounted, its own record brought up to date
    p.u.umx->post_message(iml_message(11, 4, 21, 9, 0x51, {1, 0, 0, 2}));
    auto lines = p.run();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "zorvasmxl: System Power Supply Removed (Power Supply 2)");
    EXPECT_EQ(h->ucTotalHealthyPresent, 1);
    // Sensor 21 belongs to the second supply, index 1. Its record keeps the header of the last
    // event, in which byte 0 is the low byte of the event number and byte 4 the severity.
    ZORV_POWERDATA *s = pub_power(p.hd, 1);
    EXPECT_EQ(s->ucPresent, 0);
    EXPECT_EQ(s->LastEventHeader[0], 0x51);
    EXPECT_EQ(s->LastEventHeader[4], 9);
    EXPECT_EQ(p.u.bc()->usLastClass, 11);
    // a temperature: the previous reading kept, the alert's taken
    ZORV_TEMPDATA *t = pub_temp(p.hd, 0);
    // Read before the pass, because the pass moves the current reading to the previous one before
    // it stores the alert's 88.
    const std::uint8_t was = t->ucCurrentTemp;
    p.u.umx->post_message(iml_message(2, 1, 1, 15, 0x52, {1, 0, 0, 1, 3, 88}));
    lines = p.run();
    EXPECT_EQ(t->ucPreviousTemp, was);
    EXPECT_EQ(t->ucCurrentTemp, 88);
    EXPECT_EQ(t->bOverThreshold, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "zorvasmxl: System Overheating (Zone 1, Location CPU, Temperature 88C)");
    // The new base for the bad messages below, none of which may count as an event or change the
    // last number, 0x52.
    const std::uint32_t now = p.log().ulTotalEventLogsByDriverThisBoot;
    EXPECT_EQ(now, count + 2);

    // bad messages: each has its line, the pass goes on to the next
    struct Case {
        Bytes message;
        const char *line;
    } cases[] = {
        {iml_message(2, 2, 64, 9, 0x60, {1, 0, 0, 1, 3}), "zorvasmxl: Invalid sensor 64 in IML message"},
        {iml_message(2, 2, 5, 9, 0x60, {1, 0, 0, 1, 3}), "zorvasmxl: Invalid sensor 5 in IML message"},
        {{6, 1, 2, 0, 2, 0}, "zorvasmxl: Message has incorrect channel: 0x6"},
        {{7, 2, 2, 0, 2, 0}, "zorvasmxl: Invalid alert type: 0x2"},
        {{7, 1, 2, 0, 2, 0, 0x60, 0, 0, 0, 11}, "zorvasmxl: Invalid alert length: 10 bytes for Class 0x2"},
        {{7, 1, 36, 0, 8, 0, 0, 0}, "zorvasmxl: Invalid alert length: 7 bytes for Class 0x24"},
        {health_message(9, 0), "zorvasmxl: Invalid alert code: 0x9"},
        {health_message(4, 70, 1), "zorvasmxl: Invalid sensor 70 in UID message"},
        {health_message(8, 2, 0, 64), "zorvasmxl: Invalid sensor 64 in General alert message"},
    };
    // All of them are queued before a single pass, so a message that stopped the loop would leave
    // lines missing and messages waiting. The lines must come out in the order of posting.
    for (auto &c : cases) p.u.umx->post_message(c.message);
    int result = -1;
    lines = p.run(&result);
    ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, cases[i].line) << i;
    EXPECT_EQ(result, 0);   // the wrong channel
    EXPECT_EQ(p.log().ulTotalEventLogsByDriverThisBoot, now);
    EXPECT_EQ(p.log().dwEvtNumber, 0x52u);
    EXPECT_EQ(p.u.umx->messages_waiting(), 0u);

    // the UID, the blade's health and the IML change alerts
    p.u.umx->post_message(health_message(4, 40, 2));
    p.u.umx->post_message(health_message(6, 0));
    lines = p.run(&result);
    EXPECT_TRUE(lines.empty()) << lines[0].text;
    EXPECT_EQ(pub_indc(p.hd)->ucCurrState, 2);
    EXPECT_EQ(p.log().ulTotalEventLogsByDriverThisBoot, now + 1);
    EXPECT_EQ(p.log().dwEvtNumber, 0u);   // the change alert's number (the bytes after the id: zero)
    {
        // Six bytes with nothing after the code are accepted here, although code 8 with two more
        // bytes was refused as too short above. The total goes from now + 1 to now + 3, so this
        // one message counts twice.
        Bytes cleared = {7, 1, 36, 0, 5, 0};
        p.u.umx->post_message(cleared);
        p.run();
        EXPECT_EQ(p.log().ulTotalEventLogsByDriverThisBoot, now + 3);
        EXPECT_EQ(p.log().bSeverity, 0);
    }
}

TEST(ZorvAlertPass, FlagsErrorsAndTheControllerReset) {
    Pass p;
    std::size_t start = p.u.ipmi_requests().size();
    // With the flags request failing, the pass must give up after that single request. The fan
    // message posted next is therefore not fetched and stays in the queue.
    p.u.umx->set_completion_code(6, 0x31, 0xC1);
    p.u.umx->post_message(iml_message(2, 2, 11, 15, 0x41, {1, 0, 0, 2, 3}));
    int result = -1;
    auto lines = p.run(&result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "zorvasmxl: Get Message Flags Error:  0xc1");
    EXPECT_EQ(p.requests_since(start), (std::vector<std::string>{"request 06 31"}));
    p.u.umx->set_completion_code(6, 0x31, 0);

    // a failing Get Message ends the loop; the flags are cleared (and the queue flushed)
    p.u.umx->set_completion_code(6, 0x33, 0xC0);
    // Nothing new is posted: the fan message left over from the failed pass is what makes this
    // pass ask for a message at all.
    start = p.u.ipmi_requests().size();
    lines = p.run(&result);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "zorvasmxl: Unexpected completion code: 0xC0");
    EXPECT_EQ(p.requests_since(start),
              (std::vector<std::string>{"request 06 31", "request 06 33", "request 06 30 01"}));
    EXPECT_EQ(result, 1);   // the clear's result
    EXPECT_EQ(p.u.umx->messages_waiting(), 0u);
    p.u.umx->set_completion_code(6, 0x33, 0);

    // the controller's reset: the pass ends there, the flags left as they are
    p.u.umx->post_message(health_message(2, 0));
    // Queued behind the reset message to show that the pass stops at once. It must still be
    // waiting afterwards, and its fan failure must not be printed.
    p.u.umx->post_message(iml_message(2, 2, 11, 15, 0x41, {1, 0, 0, 2, 3}));
    start = p.u.ipmi_requests().size();
    lines = p.run(&result);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(p.requests_since(start), (std::vector<std::string>{"request 06 31", "request 06 33"}));
    _BMCCONTROL *bc = p.u.bc();
    // The reset message alone takes the driver out of operation: the interface is marked as in
    // reset, the initialisation counts as undone and a new one as under way. These marks are what
    // keeps the next pass from sending anything.
    EXPECT_EQ(bc->ucGlobalKcsState, KCS_IN_RESET);
    EXPECT_EQ(bc->usDriverState, 3);
    EXPECT_EQ(bc->bBmcInitCompleted, 0);
    EXPECT_EQ(bc->bBmcReInitInProgress, 1);
    EXPECT_EQ(zorvasmxl_bmc_state(p.hd), 3);
    EXPECT_EQ(p.u.umx->messages_waiting(), 1u);
    // nothing reaches the controller while the interface is in reset
    start = p.u.ipmi_requests().size();
    EXPECT_EQ(p.run(&result).size(), 1u);   // the flags' error (the in-reset refusal is below the filter)
    EXPECT_EQ(result, 0);
    EXPECT_EQ(p.requests_since(start).size(), 0u);
}

// A health action does not say what went wrong. The driver takes the reason from the last IML
// alert it handled, so each case feeds it such an alert first and then the action.
TEST(ZorvAlertPass, HealthActionsAfterTheLastAlert) {
    struct Case {
        // Bit 0x2 asks for a shutdown with its console line and a logged event. Bit 0x4 alone
        // requests the shutdown silently, with neither of them, and both bits together still make
        // just one request. Bit 0x1 does nothing here.
        unsigned cls, code, sensor, flags;
        std::vector<std::pair<int, int>> requests;
        const char *line;   // the shutdown's console line, or null
    } cases[] = {
        {2, 1, 1, 0x2, {{0, 1}}, "zorvasmxl: Automatic Operating System Shutdown Initiated Due to Overheat Condition"},
        {2, 1, 1, 0x6, {{0, 1}}, "zorvasmxl: Automatic Operating System Shutdown Initiated Due to Overheat Condition"},
        {2, 1, 1, 0x4, {{0, 1}}, nullptr},
        {2, 2, 11, 0x2, {{0, 1}}, "zorvasmxl: Automatic Operating System Shutdown Initiated Due to Fan Failure"},
        {11, 4, 21, 0x2, {{0, 1}}, "zorvasmxl: Automatic Operating System Shutdown Initiated Due to Overheat Condition"},
        {2, 1, 1, 0x1, {}, nullptr},
        {2, 7, 11, 0x2, {}, nullptr},   // not handled: the last alert stays none
    };
    for (auto &c : cases) {
        // Everything is built anew for each case. Otherwise an alert remembered from an earlier
        // row could supply the reason in the last row, which expects none.
        Pass p;
        ALERT_PACKET last = packet_of(iml_message(c.cls, c.code, c.sensor, 15, 9, {1, 0, 0, 1, 3, 90}));
        OsProcessIMLAlertFromBmc(p.hd, &last);
        const std::uint32_t count = p.log().ulTotalEventLogsByDriverThisBoot;
        ALERT_PACKET action = packet_of(health_message(1, c.flags));
        OsProcessIMLAlertFromBmc(p.hd, &action);
        const std::string what = std::to_string(c.cls) + "/" + std::to_string(c.code) + " flags " +
                                 std::to_string(c.flags);
        EXPECT_EQ(ddi::shutdown_requests(), c.requests) << what;
        if (c.line) {
            EXPECT_EQ(p.u.m->console_count(c.line), 1) << what;
        }
        // Only an announced shutdown counts as an event: the 0x2 bit has to be set and a request
        // has to have been made. The row with flags 0x4 leaves the total alone although it does
        // shut down.
        EXPECT_EQ(p.log().ulTotalEventLogsByDriverThisBoot, count + ((c.flags & 2) && !c.requests.empty() ? 1 : 0))
            << what;
        if (!c.requests.empty()) {
            const auto *req = reinterpret_cast<const SHUTDOWN_REQUEST_DATA *>(&zorvasmxl_hlth(p.hd)->ShutdownRequest);
            EXPECT_EQ(req->usCountDown, 60) << what;
            EXPECT_EQ(req->bAllowAbort, 1) << what;
            EXPECT_EQ(req->bReboot, 1) << what;
            // The abort reason is set together with the request, so that a later abort prints the
            // fitting text: 130 after a fan failure and 131 for the overheating cases, which
            // include the removed supply.
            EXPECT_EQ(req->ulAbortReasonType, c.cls == 2 && c.code == 2 ? 130u : 131u) << what;
        }
    }
    {
        Pass p;   // a cancel takes back an outstanding request and prints the abort text
        ZORV_SHUTDOWN_REQUEST delayed{};
        // This request is made by hand, with a reason that has nothing to do with the alert that
        // follows. The cancel must take it back all the same.
        delayed.ulReason = 7;
        zorvasmxl_sios_ScheduleOSShutdown(&delayed);
        ALERT_PACKET last = packet_of(iml_message(2, 1, 1, 15, 9, {1, 0, 0, 1, 3, 90}));
        OsProcessIMLAlertFromBmc(p.hd, &last);
        const std::uint32_t count = p.log().ulTotalEventLogsByDriverThisBoot;
        ALERT_PACKET cancel = packet_of(health_message(1, 0x8));
        OsProcessIMLAlertFromBmc(p.hd, &cancel);
        EXPECT_EQ(p.u.m->console_count("zorvasmxl: Automatic Operating System Shutdown Aborted"), 1);
        // Taking back the request is logged as one event, just as announcing one is.
        EXPECT_EQ(p.log().ulTotalEventLogsByDriverThisBoot, count + 1);
        EXPECT_EQ(p.u.m->inst->pShutDownInfo->ulShutdownCnt, 0u);
        // The advancing thread is told to stop moving the clock, so that the long step below is
        // made by the test. If the cancel had left the request's timer running, the step would let
        // it expire and a shutdown request would appear.
        p.u.advance_mode = 0;
        p.u.m->k.clock().advance(120000000);
        EXPECT_TRUE(ddi::shutdown_requests().empty());
    }
}

// ---- NMI and power-off ----------------------------------------------------------------------------------
TEST(ZorvAlertNmi, ReasonsTextsAndVerdicts) {
    // The verdict is 2 for a reason that has a text of its own and 0 for the rest. An unknown
    // reason such as 0x09 still prints a line, while no reason at all prints nothing, so verdict 0
    // does not mean silence.
    struct Case {
        int reason;   // -1 none
        const char *line;
        const char *level;
        int verdict;
    } cases[] = {
        {0x01, "zorvasmxl: NMI -Uncorrectable memory error-", "warning", 2},
        {0x83, "zorvasmxl: NMI - Expansion bus slave timeout - ", "warning", 2},
        {0x13, "zorvasmxl: NMI - Failsafe timer expiration ", "warning", 2},
        {0x23, "zorvasmxl: NMI (BERR) - Address Parity Error  - ", "warning", 2},
        {0x27, "zorvasmxl: User Initiated Kernel Panic", "warning", 2},
        {0x2A, "zorvasmxl: Remotely Initiated Kernel Panic", "warning", 2},
        {0x28, "zorvasmxl: NMI - Intermodule Bus Error ", "warning", 2},
        {0x09, "zorvasmxl: Unknown Non-Maskable Interrupt (NMI)", "warning", 0},
        {0x7F, "zorvasmxl: Unknown Non-Maskable Interrupt (NMI)", "warning", 0},
        {-1, nullptr, nullptr, 0},
    };
    for (auto &c : cases) {
        zorvtest::Machine m;
        zorvtest::alert_rows();
        ASSERT_TRUE(m.models);
        // The reason is set in the firmware model and not passed to the handler, which has to
        // fetch it for itself.
        m.models->cru.set_nmi_reason(c.reason);
        const std::size_t before = m.k.journal().of_kind("console").size();
        EXPECT_EQ(zorvtest::ops.LogNmi(m.inst), c.verdict) << c.reason;
        auto lines = console_since(m.k.journal(), before);
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << c.reason;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.reason;
        // The trailing blanks in some of the table's texts are part of the comparison and must not
        // be trimmed.
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].level, c.level);
        // These reasons must not start a shutdown from the handler. The expiry of the ASR timer
        // does, but only later, and it has its own test below.
        EXPECT_TRUE(ddi::shutdown_requests().empty());
    }
}

TEST(ZorvAlertNmi, TheAsrExpiryShutsDownLater) {
    zorvtest::Machine m;
    zorvtest::alert_rows();
    // A row takes a plain function, so the lambda cannot capture, and the counter has to be
    // static. It is set to zero by hand because a static keeps its value if the test is repeated
    // in one process.
    static int accelerated;
    accelerated = 0;
    zorvtest::ops.AsrAccelerate = [](HEALTH_DATA *, std::uint32_t s) {
        EXPECT_EQ(s, 120u);
        ++accelerated;
    };
    // This reason splits the work in two. The NMI handler prints the cause and marks the state,
    // and the alert thread later runs the rest of the stage, which speeds up the timer and
    // schedules the shutdown.
    m.models->cru.set_nmi_reason(0x9B);
    // through the kernel's NMI hook on processor 0: the verdict turned for the kernel
    EXPECT_EQ(zorvasmxl_priv_NmiHandler(m.inst), 2);
    EXPECT_EQ(m.console_count("zorvasmxl: NMI - Automatic Server Recovery timer expiration"), 1);
    EXPECT_TRUE(zorvasmxl_state(m.inst) & ZS_ASR_SHUTDOWN);
    EXPECT_EQ(accelerated, 0);   // nothing of the stage ran in the NMI
    EXPECT_EQ(zorvasmxl_sios_BmcAlertHandler(m.inst), 0);   // the alert thread, woken by the NMI
    EXPECT_EQ(accelerated, 1);
    EXPECT_EQ(zorvasmxl_sios_RunNmiStage(m.inst), 0);   // once
    // Both bits of the mask have to be set, not just one, which is why the masked value is
    // compared with 0x24 instead of being tested for nonzero.
    EXPECT_EQ(zorvasmxl_state(m.inst) & 0x24, 0x24u);
    EXPECT_EQ(m.console_count("zorvasmxl: Attempting to shutdown due to ASR timer expiration!"), 1);
    // The two steps enclose the moment of the request: nothing may have come by 59000000, and it
    // must be there by 61000000. The pair it leaves, {1, 0}, differs from the {0, 1} of the health
    // actions.
    m.k.clock().advance(59000000);
    EXPECT_TRUE(ddi::shutdown_requests().empty());
    m.k.clock().advance(2000000);
    EXPECT_EQ(ddi::shutdown_requests(), (std::vector<std::pair<int, int>>{{1, 0}}));
}

TEST(ZorvAlertPowerOff, SoftOffAfterAReason135Request) {
    zorvtest::Machine m;
    zorvtest::alert_rows();
    std::string err;
    ASSERT_TRUE(sim::install_legacy_ports(m.k.machine(), zorvtest::umx_profile(), &err)) << err;
    // The handler's port accesses are checked at the end, so the journal is told to keep them
    // before the handler runs for the first time.
    m.k.journal().set_wanted("port", true);
    // Without a scheduled shutdown of reason 135 the handler has to return 0 and leave the power
    // alone. The second call below differs only in that request, so the soft-off can be put down
    // to it.
    EXPECT_EQ(zorvtest::ops.PoweroffHandler(m.inst), 0);   // no shutdown of its own
    EXPECT_EQ(m.k.journal().count("power", "soft-off"), 0);
    ZORV_SHUTDOWN_REQUEST r135{};
    r135.ulReason = 135;
    zorvasmxl_sios_ScheduleOSShutdown(&r135);
    EXPECT_EQ(zorvtest::ops.PoweroffHandler(m.inst), 1);
    EXPECT_EQ(m.k.journal().count("power", "soft-off"), 1);
    std::vector<std::string> ports;
    for (auto &e : m.k.journal().of_kind("port")) ports.push_back(e.text);
    // The order is part of the check. Port 0x2e selects a register that 0x2f then accesses, so 0x7
    // has to be selected before 0x4 is written, and the write to 0x801 comes last.
    const std::vector<std::string> want = {"port 0x2e width 1 value 0x7", "port 0x2f width 1 value 0x4",
                                           "port 0x2e width 1 value 0x64", "port 0x2e width 1 value 0x65",
                                           "port 0x801 width 1 value 0x34"};
    // Accesses to other ports are left out of the comparison, so they may come in between without
    // failing the test. The chosen ones must match the list exactly, with no extra and none
    // missing.
    std::vector<std::string> seen;
    for (auto &t : ports)
        if (t.find("0x2e") != std::string::npos || t.find("0x2f") != std::string::npos || t.find("0x801") != std::string::npos)
            seen.push_back(t);
    EXPECT_EQ(seen, want);
}

TEST(ZorvAlertPowerOff, AfterAnAsrShutdownTheCompletionEntryAndTheWait) {
    Umx u;
    u.advance_mode = 2;
    // The rows are installed after the Umx is built, because its construction puts the bare health
    // rows in place. The IML rows are needed as well, since the completion entry has to travel all
    // the way to the controller.
    zorvtest::health_rows();
    zorvtest::iml_rows();
    zorvtest::alert_rows();
    ASSERT_EQ(u.m->added, 1);
    u.hd()->Public.EventLogData.State |= 0x7;
    static int waited;
    waited = 0;
    // The wait for the reset is a replaceable function pointer. A counter takes its place, so the
    // call returns and can be counted, and the original is put back right after the handler,
    // before any check can fail.
    auto *saved = zorvasmxl_await_asr_reset;
    zorvasmxl_await_asr_reset = [](ZORVASMXL_DATA *) { ++waited; };
    // The mark that the NMI path would leave is set directly, so the test needs neither an NMI nor
    // a shutdown to reach this branch.
    zorvasmxl_set_state(u.m->inst, ZS_ASR_SHUTDOWN);
    // The return value is 0, as without any shutdown of the driver's own: the machine is left to
    // the ASR reset that the handler waits for.
    EXPECT_EQ(zorvtest::ops.PoweroffHandler(u.m->inst), 0);
    zorvasmxl_await_asr_reset = saved;
    EXPECT_EQ(waited, 1);
    EXPECT_EQ(u.m->console_count("zorvasmxl: ASR Shutdown has completed normally."), 1);
    EXPECT_EQ(u.m->k.journal().of_kind("console").back().level, "note");
    EXPECT_EQ(u.journal().count("ipmi", "iml append 1"), 1);
    // the entry as it went to the controller: class 33, code 2, severity 2, the text with its zero
    std::string text_hex;
    // The journal shows a request as hex digits, so the text is turned into the same form, 'z'
    // becoming 7a. The cast to unsigned char keeps the value within two digits.
    for (char ch : std::string("zorvasmxl: ASR performed a successful OS shutdown")) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(ch));
        text_hex += two;
    }
    // One request has to match all three parts, so the header and the text must go out together.
    // In 0221000200 the severity 02 comes first, then class 33 as 21 00 and code 2 as 02 00, low
    // bytes first. The 00 after the text is its terminating zero.
    int found = 0;
    for (auto &r : u.ipmi_requests())
        if (r.rfind("request 36 02 07", 0) == 0 && r.find("0221000200") != std::string::npos &&
            r.find(text_hex + "00") != std::string::npos)
            ++found;
    EXPECT_EQ(found, 1);
}

}  // namespace
