// The library reads no more than the entry's own length and writes no more
// than the caller's buffer; formatters and lookups at their edges.
#include <gtest/gtest.h>

#include <random>

#include "evtfmt.h"
#include "record.h"

using namespace evttest;

namespace {

// ---- the entry's own length ----

TEST(EntryBounds, BytesPastTheEntryReadAsZero) {
    // Only the chassis is there: zone 0, location System, 0 degrees.
    EXPECT_EQ(Translate(2, 1, D(1, 0, 0)).text, "System Overheating (Zone 0, Location System, Temperature 0C)");
    // No data at all: chassis type 0 has no text.
    Result r = Translate(2, 1, D());
    EXPECT_EQ(r.text, "Unknown Event (Class 2, Code 1)");
    EXPECT_EQ(r.rc, 0);
    // Two of the four size bytes are present, 00 04. With the missing ones read as zero, the
    // little-endian value is 0x00000400, or 1024.
    EXPECT_EQ(Translate(3, 7, D(0, 0, 0x00, 0x04)).text, "Memory Added (Size 1024 MB)");
}

// Translates each entry twice, with different bytes behind it, and expects the same text and
// result. Codes without a text are included, since their fallback must not depend on the
// surroundings either.
TEST(EntryBounds, BytesBehindTheEntryAreNotRead) {
    // The same entry in a bigger block, followed by bytes that would change
    // every text if they were read.
    for (uint16_t cls : {2, 3, 11, 14, 17, 19, 33, 34}) {
        for (uint16_t code = 1; code <= 26; ++code) {
            // Chassis type 4 and nothing after it, so number, location and name fields all lie
            // past the entry's end.
            Bytes data = D(4, 0, 0);
            Bytes e = Entry(cls, code, data);
            std::vector<uint8_t> block(e.begin(), e.end());
            // 'Z' is 90 and also a letter. A fan number read from here would print as 90 in the
            // first run and as 0 in the second, and a name would turn the enclosure address into a
            // serial number of Zs.
            block.resize(e.size() + 64, 'Z');
            char a[256], b[256];
            int ra = TranslateEventLogMessage(reinterpret_cast<const EVT_LOG_ENTRY *>(block.data()), a, sizeof a);
            std::fill(block.begin() + e.size(), block.end(), 0);
            int rb = TranslateEventLogMessage(reinterpret_cast<const EVT_LOG_ENTRY *>(block.data()), b, sizeof b);
            EXPECT_STREQ(a, b) << "class " << cls << " code " << code;
            EXPECT_EQ(ra, rb);
        }
    }
}

// The bytes of the entry stay the same and just the stated length changes. With 3 the data byte
// 0x81 must not be used and the result is 0; with 29 the length takes it in, and the text appears.
TEST(EntryBounds, ALengthShorterThanTheHeaderHasNoData) {
    Bytes e = Entry(14, 2, D(0x81));
    EVT_LOG_ENTRY *entry = reinterpret_cast<EVT_LOG_ENTRY *>(e.data());
    char out[256];
    entry->Hdr.wEvtLength = 3;
    EXPECT_EQ(TranslateEventLogMessage(entry, out, sizeof out), 0);
    EXPECT_STREQ(out, "Unknown Event (Class 14, Code 2)");
    entry->Hdr.wEvtLength = 29;
    EXPECT_EQ(TranslateEventLogMessage(entry, out, sizeof out), 1);
    EXPECT_STREQ(out, "Automatic Operating System Shutdown Aborted");
}

// Raw adds its characters without a terminator, unlike a plain string argument, so the entry's
// length is what ends these texts.
TEST(EntryBounds, TextsWithoutTerminatorStopAtTheEnd) {
    EXPECT_EQ(Translate(33, 2, D(Raw{"Fan 3 replaced"})).text, "Fan 3 replaced");
    EXPECT_EQ(Translate(13, 2, D(Raw{"hung"})).text, "ASR Lockup Detected: hung");
    // An unterminated chassis name has no extra text behind it.
    EXPECT_EQ(Translate(2, 8, D(1, 4, 0, 2, 7, Raw{"Rack"})).text,
              "External Chassis Fan Failure (Chassis Rack, Fan 2, Location Power Supply)");
    // Serial numbers print at most 16 characters, so the 26 letters stop at P.
    EXPECT_EQ(Translate(34, 14, D(4, 0, 0, Raw{"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})).text,
              "Server Blade Enclosure Status Change (Enclosure Serial Number ABCDEFGHIJKLMNOP)");
    // Serial list and slot text cut by the entry's end.
    EXPECT_EQ(Translate(3, 3, D(2, 2, 1, 4, 0, 0, 0, 0, 0, Raw{"SN-A,SN"})).text,
              "Uncorrectable Memory Error (Slot 1, Memory Module 2, Serial Number SN-A) or (System Memory, Memory Module 4, Serial Number SN)");
    // "Cab" brings its terminator, which separates it from "Bay". The slot text then takes the
    // place of the slot number 6.
    EXPECT_EQ(Translate(19, 9, D(1, 6, 0, "Cab", Raw{"Bay"})).text,
              "Drive Array Controllers No Longer Redundant (Chassis Cab, Bay)");
    // The entry ends right after the serial number, so the spare number is empty and its part is
    // left out.
    EXPECT_EQ(Translate(3, 18, D(1, 2, 0, 0, Raw{"SN"})).text,
              "Uncorrectable Memory Error detected by ROM-based memory validation (Board 1, Memory Module 2, Serial Number SN)");
}

// Two limits apply one after the other: the list as a whole is read up to 511 characters, then
// each field is cut to 79. Here the list has 200 + 1 + 600 characters; the cut leaves 310 of the
// Ts, still more than 79, so both fields print at full width.
TEST(EntryBounds, LongSerialListsAndFieldsAreCut) {
    std::string field(200, 'S');
    std::string list = field + "," + std::string(600, 'T');
    // The larger output buffer is needed because the expected text has 278 characters and would be
    // cut at 256 bytes.
    Result r = Translate(3, 3, D(2, 2, 1, 4, 0, 0, 0, 0, 0, list.c_str()), 2048);
    std::string want = "Uncorrectable Memory Error (Slot 1, Memory Module 2, Serial Number " + std::string(79, 'S') +
                       ") or (System Memory, Memory Module 4, Serial Number " + std::string(79, 'T') + ")";
    EXPECT_EQ(r.text, want);
    // The list is read up to 511 characters: the second field is gone.
    list = std::string(520, 'S') + ",T";
    // The first 511 characters are all S and the comma comes after them, so the second module has
    // no field and prints the form without a serial number.
    r = Translate(3, 3, D(2, 2, 1, 4, 0, 0, 0, 0, 0, list.c_str()), 2048);
    EXPECT_EQ(r.text, "Uncorrectable Memory Error (Slot 1, Memory Module 2, Serial Number " + std::string(79, 'S') +
                          ") or (System Memory, Memory Module 4)");
}

TEST(EntryBounds, TheIpmiFormReadsItsDataFromByteFive) {
    // Byte 0 is the class and byte 1 the code. From byte 5 on the data are chassis 1, 0, 0, then
    // zone 3, location 8 for Ambient, 60 degrees and an empty name.
    uint8_t rec[5 + 7] = {2, 1, 9, 0, 15, 1, 0, 0, 3, 8, 60, 0};
    char out[256];
    EXPECT_EQ(TranslateIPMIEventMessage(reinterpret_cast<const EVT_IPMI_LOG_ENTRY *>(rec), out, sizeof out, sizeof rec), 1);
    EXPECT_STREQ(out, "System Overheating (Zone 3, Location Ambient, Temperature 60C)");
    // Nine bytes end with the zone. Location and temperature read as zero, which prints as System
    // and 0C.
    EXPECT_EQ(TranslateIPMIEventMessage(reinterpret_cast<const EVT_IPMI_LOG_ENTRY *>(rec), out, sizeof out, 9), 1);
    EXPECT_STREQ(out, "System Overheating (Zone 3, Location System, Temperature 0C)");
    // With no data left the chassis type is 0, for which there is no text, so the result is 0.
    EXPECT_EQ(TranslateIPMIEventMessage(reinterpret_cast<const EVT_IPMI_LOG_ENTRY *>(rec), out, sizeof out, 2), 0);
    EXPECT_STREQ(out, "Unknown Event (Class 2, Code 1)");
}

// ---- the caller's buffer ----

TEST(OutputBounds, ATextIsCutToTheBufferAndTerminated) {
    Bytes e = Entry(2, 1, D(1, 0, 0, 3, 8, 255, ""));
    const auto *entry = reinterpret_cast<const EVT_LOG_ENTRY *>(e.data());
    std::string full = "System Overheating (Zone 3, Location Ambient, Temperature Unknown)";
    // The full text has 66 characters. Size 66 therefore loses the closing parenthesis, 67 holds
    // text and terminator exactly, and 68 leaves one more zero at the end. Size 0 must write
    // nothing and still return 1.
    for (uint32_t size : {0u, 1u, 2u, 10u, 66u, 67u, 68u, 200u}) {
        // Sixteen marker bytes follow the stated size; a changed one shows a write past the end.
        std::vector<char> buf(size + 16, '#');
        EXPECT_EQ(TranslateEventLogMessage(entry, buf.data(), size), 1) << size;
        for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "size " << size << " byte " << i;
        // Nothing was written, not even a terminator, so the buffer cannot be read as a string.
        if (size == 0) continue;
        EXPECT_EQ(std::string(buf.data()), full.substr(0, size - 1)) << size;
        // The rest of the buffer is zero-filled.
        for (size_t i = strlen(buf.data()); i < size; ++i) ASSERT_EQ(buf[i], '\0');
    }
}

// Size 8 leaves room for the 7 letters of "Unknown" and the terminator. buf[8], the first byte
// past that size, must keep its marker.
TEST(OutputBounds, TheUnknownEventTextIsCutToo) {
    char buf[12];
    memset(buf, '#', sizeof buf);
    uint8_t none[1] = {0};
    EXPECT_EQ(TranslateEventToMessage(40, 7, reinterpret_cast<const EVT_FREE_FORM *>(none), buf, 8, 1), 0);
    EXPECT_STREQ(buf, "Unknown");
    EXPECT_EQ(buf[8], '#');
}

// Translate is called without a size here and returns 255 characters, so its default buffer is 256
// bytes. Being cut is not a failure: the note of 1000 characters still gives the result 1.
TEST(OutputBounds, LongNamesAndNotesStayInside256Bytes) {
    std::string name(400, 'N');
    Result r = Translate(11, 4, D(2, 1, 0, 2, name.c_str()));
    ASSERT_EQ(r.text.size(), 255u);
    EXPECT_EQ(r.text.substr(0, 48), "External Storage System Power Supply Removed (Ch");
    r = Translate(33, 2, D(std::string(1000, 'x').c_str()));
    EXPECT_EQ(r.text, std::string(255, 'x'));
    EXPECT_EQ(r.rc, 1);
}

// Random entries of every class and length: nothing is read past the entry
// or written past the buffer (the entry and buffer are heap blocks of their
// exact size, so the sanitizer build catches any stray access), every text
// is terminated, and the result tells whether a text was made.
TEST(Fuzz, RandomEntriesStayInsideTheirBounds) {
    // The fixed seed gives the same sequence in every run, so a failing entry can be reproduced.
    std::mt19937 rng(20261221);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    for (int i = 0; i < 60000; ++i) {
        // One class in ten is any 16-bit value. The others run from 0 to 36, which passes the last
        // class with texts, 34, by two; the codes below are drawn the same way from 0 to 27.
        uint16_t cls = pick(10) == 0 ? static_cast<uint16_t>(rng()) : static_cast<uint16_t>(pick(37));
        uint16_t code = pick(10) == 0 ? static_cast<uint16_t>(rng()) : static_cast<uint16_t>(pick(28));
        // Three entries in four have fewer than 24 data bytes, so fields are often cut in the
        // middle. The rest go up to 299 bytes, longer than the output buffer.
        size_t len = pick(4) == 0 ? pick(300) : pick(24);
        Bytes data(len);
        for (auto &b : data) {
            unsigned k = pick(8);
            // Of eight draws, one gives 0, one 0xFF, two a value from 0 to 15 and four any byte.
            // Terminators, not-known markers and valid chassis types or table indexes thus come up
            // far more often than in plain random bytes.
            b = k == 0 ? 0 : k == 1 ? 0xFF : k < 4 ? static_cast<uint8_t>(pick(16)) : static_cast<uint8_t>(rng());
        }
        Bytes e = Entry(cls, code, data);
        // A vector may own more memory than its size, which would hide a read just past the end,
        // so the entry is copied into a block of exactly its length.
        std::unique_ptr<uint8_t[]> rec(new uint8_t[e.size()]);
        memcpy(rec.get(), e.data(), e.size());
        // About a third of the runs use a buffer of 0 to 39 bytes, where most texts are cut; the
        // others use 256.
        uint32_t size = pick(3) == 0 ? pick(40) : 256;
        std::unique_ptr<char[]> out(new char[size ? size : 1]);
        int rc = TranslateEventLogMessage(reinterpret_cast<const EVT_LOG_ENTRY *>(rec.get()), out.get(), size);
        ASSERT_TRUE(rc == 0 || rc == 1);
        if (size == 0) continue;
        // strnlen stops at the buffer's size, so a missing terminator shows as n equal to size
        // instead of as a read past the block.
        size_t n = strnlen(out.get(), size);
        ASSERT_LT(n, size) << "class " << cls << " code " << code;
        // Whole texts are compared at full size alone. The longest of them, with 65535 twice, has
        // 39 characters and needs 40 bytes, one more than the largest small buffer.
        if (size == 256 && rc == 0) {
            ASSERT_EQ(std::string(out.get()), "Unknown Event (Class " + std::to_string(cls) + ", Code " +
                                                  std::to_string(code) + ")");
        }
        // A result of 1 promises a text, so from class 2 on an empty one is an error.
        if (size == 256 && rc == 1 && cls >= 2) {
            ASSERT_GT(n, 0u);
        }
    }
}

// ---- formatters and lookups ----

using namespace evtstr;

// Copies by the stated length and does not look for a terminator, so the comparison covers exactly
// the characters that the formatter reports.
std::string S(const Text &t) {
    std::string s;
    for (uint8_t i = 0; i < t.n; ++i) s += t.p[i];
    return s;
}

// A value with all bits set means not known, in a byte as in a double word. The neighbour 254
// prints as a number, and 4000000000, which is above the signed 32-bit range, must not come out
// negative. Hex values are padded to eight digits.
TEST(Formatters, NotKnownMarkers) {
    char b[64];
    EXPECT_EQ(S(Byte2Str(0xFF, b)), "Unknown");
    EXPECT_EQ(S(Byte2Str(254, b)), "254");
    EXPECT_EQ(S(Dword2Str(0xFFFFFFFF, b)), "Unknown");
    EXPECT_EQ(S(Dword2Str(4000000000u, b)), "4000000000");
    EXPECT_EQ(S(Char2Str(0xFF, b)), "Unknown");
    EXPECT_EQ(S(Char2Str('C', b)), "C");
    EXPECT_EQ(S(Dword2HexStr(0xFFFFFFFF, b)), "Unknown");
    EXPECT_EQ(S(Dword2HexStr(0xAB, b)), "0x000000AB");
    EXPECT_EQ(S(GetTemp(0xFF, b)), "Unknown");
    EXPECT_EQ(S(GetTemp(71, b)), "71C");
}

// 0x25 prints its low nibble 5 and then its high nibble 2, giving "52". For 0xA0 the 0 comes first
// and then '0' + 10, which is the character ':'.
TEST(Formatters, BcdDigitsComeLowNibbleFirst) {
    char b[64];
    EXPECT_EQ(S(GetBCDString(0x07, b)), "70");
    EXPECT_EQ(S(GetBCDString(0x25, b)), "52");
    EXPECT_EQ(S(GetBCDString(0xA0, b)), "0:");  // nibbles above 9 are not checked
}

TEST(Formatters, Chassis) {
    char b[64];
    // Type 4 is a blade enclosure; the two bytes after the type form its address, printed as four
    // hex digits.
    EVT_CHASSIS c{4, 0x12, 0x34};
    EXPECT_EQ(S(GetChassisEx(" name", c, b)), "Enclosure Address 1234");
    // The first character of the name decides the form. A blank, a # or an empty name gives the
    // address, while a letter or digit, as in "9z" below, gives the serial number.
    EXPECT_EQ(S(GetChassisEx("#1", c, b)), "Enclosure Address 1234");
    EXPECT_EQ(S(GetChassisEx("", c, b)), "Enclosure Address 1234");
    EXPECT_EQ(S(GetChassisEx("ABCDEFGHIJKLMNOPQRST", c, b)), "Enclosure Serial Number ABCDEFGHIJKLMNOP");
    EXPECT_EQ(S(GetChassisEx("9z", c, b)), "Enclosure Serial Number 9z");
    EXPECT_EQ(S(GetSysChassis(3, "", b)), "3");
    EXPECT_EQ(S(GetSysChassis(255, "", b)), "Unknown");
    EXPECT_EQ(S(GetSysChassis(3, "Rack", b)), "Rack");
    EXPECT_EQ(S(GetStorChassis("")), "");
    EXPECT_EQ(S(GetStorChassis("Box")), "Chassis Box, ");
    // Three outcomes for a storage chassis: the number follows "Slot", with 255 as Unknown; a
    // chassis name is put in front of it; a slot text replaces "Slot" and the number altogether.
    EXPECT_EQ(S(GetSlotChassisSun("", "", EVT_CHASSIS{2, 255, 0}, b)), "Slot Unknown");
    EXPECT_EQ(S(GetSlotChassisSun("Box", "", EVT_CHASSIS{2, 4, 0}, b)), "Chassis Box, Slot 4");
    EXPECT_EQ(S(GetSlotChassisSun("", "Bay 2", EVT_CHASSIS{2, 4, 0}, b)), "Bay 2");
    EXPECT_STREQ(GetInternalExternal(EVT_CHASSIS{2, 0, 0}), "External");
    EXPECT_STREQ(GetInternalExternal(EVT_CHASSIS{3, 0, 0}), "Internal");
    EXPECT_STREQ(GetInternalExternal(EVT_CHASSIS{4, 0, 0}), "");
    EXPECT_STREQ(GetEnclosureType(4), "Server Blade Enclosure");
    EXPECT_STREQ(GetEnclosureType(5), "Power Enclosure");
    EXPECT_STREQ(GetEnclosureType(1), "");
    EXPECT_EQ(GetSASPort("1I"), "1I");
    // The port name ends at its first zero byte, so a name that begins with one is empty whatever
    // follows.
    EXPECT_EQ(GetSASPort("\0I"), "");
}

// Drops white space at both ends and turns each inner run, tabs included, into one blank. The size
// counts the terminator: with 4, "abcdef" keeps three characters.
TEST(Formatters, CopyAndReformatFoldsWhiteSpace) {
    char b[80];
    EXPECT_EQ(CopyAndReformat(b, sizeof b, "  FAN   1 \n"), "FAN 1");
    EXPECT_EQ(CopyAndReformat(b, sizeof b, "\t\r\v\f a\t\tb c  "), "a b c");
    EXPECT_EQ(CopyAndReformat(b, sizeof b, "   "), "");
    EXPECT_EQ(CopyAndReformat(b, 4, "abcdef"), "abc");
    EXPECT_STREQ(b, "abc");
}

TEST(Lookups, OutOfRangeValuesGiveTheFallback) {
    // One row per lookup: the function, its highest valid index, the text there and the text for
    // anything above it.
    struct L {
        const char *(*fn)(uint8_t);
        uint8_t last;
        const char *last_text;
        const char *fallback;
    };
    const L tables[] = {
        {GetLocation, 15, "Virtual", "Unknown"},
        {GetRedundancy, 4, "Power Subsystem", "Unknown"},
        {GetACProblem, 5, "AC Power Loss", "Unknown"},
        {GetInadequatePowerReason, 3, "Denied By Power Enclosure Management Board", "Unknown"},
        {GetImproperPowerReason, 4, "DC-to-DC Configuration Invalid", "Unknown"},
        {GetRackSide, 2, "Right Side", "Unknown Location"},
        {GetEthSwErr, 9, "Fan 2 failed or removed", "Unknown"},
        {GetPwrBus, 2, "Power Bus B", "Unknown"},
        {GetInfMainLocation, 18, "Unknown", "Unknown"},
        {GetInfSubLocation, 16, "9555 Mux", "Unknown"},
        {GetInfErrString, 8, "Unknown I2C Error", "Unknown"},
        {GetPowerDenialReason, 2, "Electronic Keying or I/O Configuration Error", "Unknown"},
        {GetSASPHYFailPath, 9, "Switch expander to storage box", "Error path unknown"},
    };
    for (const L &t : tables) {
        EXPECT_STREQ(t.fn(t.last), t.last_text);
        // One past the end catches a table bound that is off by one; 255 is the not-known marker
        // and must take the same fallback. A new entry at the end of a table means raising last
        // and changing last_text here.
        EXPECT_STREQ(t.fn(t.last + 1), t.fallback) << t.last_text;
        EXPECT_STREQ(t.fn(255), t.fallback) << t.last_text;
    }
    EXPECT_STREQ(GetLocation(0), "System");
    EXPECT_STREQ(GetRedundancy(0), "Enclosure");
    EXPECT_STREQ(GetInadequatePowerReason(0), "Lost Redundant Power");
    // Chassis slots are counted from 1 in the text, so index 7 is slot 8.
    EXPECT_STREQ(GetInfMainLocation(7), "Chassis Slot 8");
}

// Goes through the gaps as well as the named codes: 3, 4, 10 and 11 lie between valid values and
// must print Unknown Failure. Here 255 stands for No Error, unlike in the other lookups, where it
// gives the fallback.
TEST(Lookups, PowerSupplyErrors) {
    const std::pair<int, const char *> errors[] = {
        {0, "General Failure"}, {1, "BIST Failure"}, {2, "Fan Failure"}, {3, "Unknown Failure"},
        {4, "Unknown Failure"}, {5, "EPROM Failure"}, {6, "VREF Failure"}, {7, "DAC Failure"},
        {8, "RAM Test Failed"}, {9, "Voltage Channel Failure"}, {10, "Unknown Failure"}, {11, "Unknown Failure"},
        {12, "Give Up On Startup"}, {13, "NVRAM Invalid"}, {14, "Calibration Table Invalid"},
        {15, "Unknown Failure"}, {254, "Unknown Failure"}, {255, "No Error"},
    };
    for (auto [v, text] : errors) EXPECT_STREQ(GetPSError(static_cast<uint8_t>(v)), text) << v;
}

// The table is indexed directly for classes up to 34. EventClassName also accepts larger numbers
// and answers 35 and 0xFFFF with the text used for the gaps.
TEST(EventClassTable, NamesByClass) {
    EXPECT_STREQ(EventClass[0], "EVT_CLASS_EMPTY");
    EXPECT_STREQ(EventClass[10], "POST Messages");
    EXPECT_STREQ(EventClass[16], "Not defined");
    EXPECT_STREQ(EventClass[19], "Drive Array Subsystem");
    for (int c = 21; c <= 31; ++c) EXPECT_STREQ(EventClass[c], "Not defined");
    EXPECT_STREQ(EventClass[32], "System Revision");
    EXPECT_STREQ(EventClass[34], "Infrastructure Environment");
    EXPECT_STREQ(EventClassName(34), "Infrastructure Environment");
    EXPECT_STREQ(EventClassName(35), "Not defined");
    EXPECT_STREQ(EventClassName(0xFFFF), "Not defined");
}

}  // namespace
