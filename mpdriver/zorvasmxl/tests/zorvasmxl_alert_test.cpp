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

void put16(Bytes &b, unsigned v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes &b, unsigned v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A Get Message answer: channel 7, type 1, then the class's layout.
Bytes iml_message(unsigned cls, unsigned code, unsigned sensor, unsigned severity, unsigned event, Bytes data) {
    Bytes m = {7, 1};
    put16(m, cls);
    put16(m, code);
    put32(m, event);
    put16(m, sensor);
    put16(m, 0);
    m.push_back(std::uint8_t(severity));
    data.resize(64, 0);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}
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
ALERT_PACKET packet_of(const Bytes &message) {
    ALERT_PACKET p;
    std::memset(&p, 0, sizeof p);
    std::memcpy(&p, message.data() + 1, std::min(message.size() - 1, sizeof p));
    return p;
}

struct Line {
    std::string text, level;
};
std::vector<Line> console_since(sim::Journal &j, std::size_t from) {
    std::vector<Line> out;
    auto all = j.of_kind("console");
    for (std::size_t i = from; i < all.size(); ++i) out.push_back({all[i].text, all[i].level});
    return out;
}

// ---- console texts ----------------------------------------------------------------------------
TEST(ZorvAlertText, AlertsToLinesAndLevels) {
    zorvtest::Machine m;
    zorvasmxl_alert_install();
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
        Bytes data = {std::uint8_t(c.device)};
        data.insert(data.end(), c.rest.begin(), c.rest.end());
        ALERT_PACKET p = packet_of(iml_message(c.cls, c.code, 1, c.severity, 77, data));
        const std::size_t before = m.k.journal().of_kind("console").size();
        OSPtrs.OsDisplay(m.inst->pHlthData, &p);
        auto lines = console_since(m.k.journal(), before);
        const std::string what = std::to_string(c.cls) + "/" + std::to_string(c.code) + " dev " +
                                 std::to_string(c.device) + " sev " + std::to_string(c.severity);
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << what << ": " << (lines.empty() ? "" : lines[0].text);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_EQ(lines[0].text, c.line) << what;
        EXPECT_EQ(lines[0].level, c.level) << what;
    }
}

TEST(ZorvAlertText, TranslationCopiesTheClassesBytes) {
    struct Case {
        unsigned cls, code;
        int copied, result;
    } cases[] = {{2, 1, 7, 1}, {2, 4, 6, 1}, {2, 6, 5, 1}, {3, 3, 10, 0}, {3, 17, 1, 0}, {3, 14, 0, 0},
                 {10, 9, 2, 1}, {11, 2, 3, 1}, {11, 7, 7, 1}, {11, 15, 4, 1}, {36, 1, 0, 0}};
    zorvtest::Machine m;
    Bytes data(64);
    for (int i = 0; i < 64; ++i) data[std::size_t(i)] = std::uint8_t(0xA0 + i);
    for (auto &c : cases) {
        ALERT_PACKET p = packet_of(iml_message(c.cls, c.code, 5, 9, 0x1234, data));
        std::uint8_t block[512] = {};
        auto *e = reinterpret_cast<EVT_LOG_ENTRY *>(block);
        EXPECT_EQ(zorvasmxl_sios_TranslateAlertToIML(nullptr, &p, e), c.result) << c.cls << "/" << c.code;
        EXPECT_EQ(e->Hdr.wClass, c.cls);
        EXPECT_EQ(e->Hdr.wCode, c.code);
        EXPECT_EQ(e->Hdr.dwEvtNumber, 0x1234u);
        EXPECT_EQ(e->Hdr.bSeverity, 9);
        EXPECT_EQ(e->Hdr.wEvtLength, 0);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(block[28 + i], i < c.copied ? 0xA0 + i : 0) << c.cls << "/" << c.code << " byte " << i;
    }
}

TEST(ZorvAlertText, ShutdownReasonsAndTheProcessorEvent) {
    zorvtest::Machine m;
    zorvasmxl_alert_install();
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
        zorvasmxl_later.ShutdownMessage(c.reason, c.reason == 129);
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
    other.ulReason = 7;
    zorvasmxl_sios_ScheduleOSShutdown(&other);
    EXPECT_EQ(zorvasmxl_sios_CancelOSShutdown(), 1);
    EXPECT_EQ(m.console_count("zorvasmxl: Automatic Operating System Shutdown Aborted"), 2);

    const std::uint8_t cpu[2] = {1, 2};
    zorvasmxl_sios_Class05Message(9, 5, 1, cpu);
    EXPECT_EQ(m.console_count("zorvasmxl: Processor Correctable error threshold exceeded (Board 2, Processor 1)"), 1);
    char where[60];
    EXPECT_STREQ(zorvasmxl_sios_FillLocationString(where, 0), "System");
    EXPECT_STREQ(zorvasmxl_sios_FillLocationString(where, 15), "Unknown ");
    EXPECT_STREQ(zorvasmxl_sios_FillLocationString(where, 255), "Unknown ");
}

TEST(ZorvAlertText, MemoryEventDisplay) {
    zorvtest::Machine m;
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
        e->Hdr.wEvtLength = std::uint16_t(28 + (c.data.size() < 3 ? 3 : c.data.size() + 1));
        std::memcpy(block + 28, c.data.data(), c.data.size());
        const std::size_t before = m.k.journal().of_kind("console").size();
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
std::vector<Bytes> g_modified;
std::int32_t g_next = 100;
std::int32_t capture_log(void *record, std::uint32_t match) {
    auto *e = static_cast<EVT_LOG_ENTRY *>(record);
    EXPECT_EQ(match, ZORV_IML_MATCH);
    e->Hdr.dwEvtNumber = std::uint32_t(++g_next);
    const auto *b = static_cast<std::uint8_t *>(record);
    g_logged.emplace_back(b, b + e->Hdr.wEvtLength);
    return g_next;
}
std::int32_t capture_modify(void *record) {
    auto *e = static_cast<EVT_LOG_ENTRY *>(record);
    const auto *b = static_cast<std::uint8_t *>(record);
    g_modified.emplace_back(b, b + e->Hdr.wEvtLength);
    return std::int32_t(e->Hdr.dwEvtNumber);
}

struct MemoryModel {
    zorvtest::Machine m;
    HEALTH_DATA *hd;
    OSUTILITYHANDLERS saved;
    MemoryModel() : hd(m.inst->pHlthData), saved(OSPtrs) {
        g_logged.clear();
        g_modified.clear();
        OSPtrs.ImlLog = capture_log;
        OSPtrs.ImlModify = capture_modify;
        _PRIVMEMORYDDATA &mem = zorvasmxl_hlth(hd)->MemoryData.Memory;
        mem.ulNumberOfBoards = 2;
        mem.bUseSystemBoard = 0;
        mem.SizeOfAddedMemory = 0x100000800ull;
        for (int b = 1; b <= 2; ++b) {
            mem.Board[b].ulNumberOfSockets = 4;
            for (int k = 1; k <= 4; ++k) {
                mem.Board[b].Dimm[k].ucBankDesignation = std::uint8_t(k <= 2 ? 'A' : 'B');
                mem.Board[b].Dimm[k].ulInterleaveGroup = std::uint32_t(k % 2 ? 1 : 2);
            }
        }
        mem.Board[2].ulNumberOfSockets = 6;   // group 1: 1-1, 1-3, 2-1, 2-3, 2-5 (the fifth left out)
        mem.Board[2].Dimm[5].ulInterleaveGroup = 1;
        mem.Board[2].Dimm[6].ulInterleaveGroup = 2;
    }
    ~MemoryModel() { OSPtrs = saved; }
};

TEST(ZorvAlertIml, MemoryEntriesByAction) {
    constexpr std::uint32_t NONE = ZORV_NO_VALUE;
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
        int not_handled = 7;
        const std::int32_t n = OsimlLogMemoryEvent(mm.hd, e, &req, &not_handled, c.board, c.module);
        const std::string what = "action " + std::to_string(c.action) + " board " + std::to_string(c.board);
        EXPECT_EQ(not_handled, 0) << what;
        EXPECT_EQ(n, g_next) << what;
        ASSERT_EQ(g_logged.size(), 1u) << what;
        const Bytes &got = g_logged[0];
        ASSERT_EQ(got.size(), c.length) << what;
        const auto *h = reinterpret_cast<const EVT_HEADER *>(got.data());
        EXPECT_EQ(h->wClass, 3) << what;
        EXPECT_EQ(h->wCode, c.code) << what;
        EXPECT_EQ(h->bSeverity, c.severity) << what;
        EXPECT_EQ(Bytes(got.begin() + 28, got.begin() + 28 + std::ptrdiff_t(c.data.size())), c.data) << what;
        EXPECT_EQ(mm.hd->Public.EventLogData.dwEvtNumber, std::uint32_t(n)) << what;
        EXPECT_EQ(mm.hd->Public.EventLogData.bSeverity, c.severity) << what;
    }
    {
        MemoryModel mm;   // no such action: nothing logged
        ZORV_IML_EVENT_REQUEST req{0x60, 20};
        EVT_LOG_ENTRY e{};
        int not_handled = 0;
        EXPECT_EQ(OsimlLogMemoryEvent(mm.hd, &e, &req, &not_handled, 1, 1), -1);
        EXPECT_EQ(not_handled, 1);
        EXPECT_TRUE(g_logged.empty());
    }
}

TEST(ZorvAlertIml, RepairsModifyTheRememberedEntry) {
    struct Case {
        std::uint32_t action;
        unsigned code, severity, repaired;
    } cases[] = {{3, 13, 9, 6}, {18, 6, 15, 6}, {23, 15, 9, 6}};
    for (auto &c : cases) {
        MemoryModel mm;
        ZORV_IML_EVENT_REQUEST first{0x60, c.action};
        ZORV_IML_EVENT_REQUEST repair{0x60, c.action | ZORV_IML_REPAIR};
        const std::uint32_t count = mm.hd->Public.EventLogData.ulTotalEventLogsByDriverThisBoot;
        OsimlLogEvent(mm.hd, &first, 1, 2);
        ASSERT_EQ(g_logged.size(), 1u) << c.action;
        const auto *h = reinterpret_cast<const EVT_HEADER *>(g_logged[0].data());
        EXPECT_EQ(h->bSeverity, c.severity);
        EXPECT_EQ(h->bHdrRev, 1);
        EXPECT_EQ(h->dwCount, 1u);
        EXPECT_NE(h->InitTime.bCentury, 0);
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
        OSPtrs.ImlModify = [](void *) -> std::int32_t { return -1; };
        ZORV_IML_EVENT_REQUEST first{0x60, 18}, repair{0x60, 18 | ZORV_IML_REPAIR};
        OsimlLogEvent(mm.hd, &first, 1, 2);
        OsimlLogEvent(mm.hd, &repair, 1, 2);
        EXPECT_EQ(g_logged.size(), 2u);
    }
    {
        MemoryModel mm;   // a composed entry is shown through the display row
        zorvasmxl_alert_install();
        ZORV_IML_EVENT_REQUEST cfg{0x60, 18}, other{0x61, 18};
        OsimlLogEvent(mm.hd, &other, 1, 2);
        EXPECT_TRUE(g_logged.empty());
        OsimlLogEvent(mm.hd, &cfg, 1, 2);
        EXPECT_EQ(mm.m.console_count("zorvasmxl: Memory Board Configuration Error (Slot 1, Memory Module 2)"), 1);
    }
}

}  // namespace
