// imlpost's requests against a scripted event-log device, linked in place of
// the node client: the answers the simulated driver never gives (no entry
// with a number, a buffer still too small, an unknown result).
#include "imlpost.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/devio/devio.h"
#include "vnl/tovek_records.h"

namespace {

// One request as it was sent; room is the entry length the caller put into the header.
struct Seen {
    std::uint32_t choice, number, length, room;
    std::uint8_t severity;
    std::uint16_t cls, code;
};

// The log behind the fake /dev/imlx: entries by number, and results forced
// for reads of some numbers.
struct FakeLog {
    struct Entry {
        std::uint8_t severity;
        std::uint16_t length;
        std::string text;
        bool too_big = false;   // a read answers 3 whatever the room
    };
    std::map<std::uint32_t, Entry> entries;
    std::map<std::uint32_t, int> forced;   // number -> result of its read
    std::vector<Seen> seen;

    // Plays the driver on one block and returns its result as a number, 0 for success, which the
    // fake ioctl turns into -1 and errno.
    int passthrough(std::uint8_t *block) {
        auto *info = reinterpret_cast<LOG_INFO *>(block);
        auto *e = reinterpret_cast<EVT_HEADER *>(block + sizeof(LOG_INFO));
        // Recorded before anything else, because a read overwrites the header fields with its
        // answer.
        seen.push_back({info->choice, info->EvtNumber, info->length, e->wEvtLength, e->bSeverity, e->wClass, e->wCode});
        if (info->choice == EVT_CHOICE_MODIFY) {
            // A change needs the exact number, while a read below takes the next entry at or after
            // it.
            auto it = entries.find(info->EvtNumber);
            if (it == entries.end()) return EVT_NO_ENTRY;
            it->second.severity = e->bSeverity;
            return 0;
        }
        // Clear and append are recorded and succeed; the entries stay as they are.
        if (info->choice != EVT_CHOICE_READ) return 0;
        // Forced results go by the exact number asked and win over an entry of that number.
        if (auto f = forced.find(info->EvtNumber); f != forced.end()) return f->second;
        auto it = entries.lower_bound(info->EvtNumber);
        if (it == entries.end()) return EVT_NO_MORE;
        const Entry &x = it->second;
        const std::uint16_t room = e->wEvtLength;
        // Number and length are filled in before the size check, since a caller told that its
        // buffer is too small relies on both.
        e->dwEvtNumber = it->first;
        e->wEvtLength = x.length;
        if (x.too_big || x.length > room) return EVT_TOO_SMALL;
        std::memset(block + sizeof(LOG_INFO), 0, room);
        // The memset has wiped the header, so length and number are set a second time.
        e->wEvtLength = x.length;
        e->dwEvtNumber = it->first;
        e->bSeverity = x.severity;
        e->wClass = 33;
        e->wCode = 2;
        e->dwCount = 1;
        std::memcpy(block + sizeof(LOG_INFO) + sizeof(EVT_HEADER), x.text.c_str(), x.text.size() + 1);
        return 0;
    }
    std::vector<Seen> reads() const {
        std::vector<Seen> out;
        for (const Seen &s : seen)
            if (s.choice == EVT_CHOICE_READ) out.push_back(s);
        return out;
    }
};

// The device functions below are free functions, and this is how they reach the log of the running
// test.
FakeLog *g_log = nullptr;
constexpr int kFd = 7;

}  // namespace

// Outside the unnamed namespace, since the code under test must link to it. Other paths than the
// event log's fail as missing files.
int devio_open(const char *path, int) {
    if (g_log && std::strcmp(path, "/dev/imlx") == 0) return kFd;
    errno = ENOENT;
    return -1;
}

int devio_close(int) { return 0; }

int devio_ioctl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    auto *block = va_arg(ap, std::uint8_t *);
    va_end(ap);
    if (fd != kFd || cmd != EVT_PASSTHROUGH || !g_log) {
        errno = EINVAL;
        return -1;
    }
    // The fake's result travels through errno, as the client expects it from the real call.
    int r = g_log->passthrough(block);
    if (r == 0) return 0;
    errno = r;
    return -1;
}

namespace {

class Imlpost : public ::testing::Test {
protected:
    void SetUp() override {
        g_log = &log;
        // Set directly, so the tests need no initial request with its data-table device and daemon
        // checks.
        std::strcpy(EventLogPath, "/dev/imlx");
        ImlSize = 0;
    }
    void TearDown() override { g_log = nullptr; }

    // The reply to one request line and what went to standard error.
    std::pair<std::string, std::string> ask(const std::string &line) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A line that ends the program would fail here; the exit lines are therefore tested
        // without this helper.
        EXPECT_TRUE(imlpost_request_line(line.c_str()));
        std::string out = testing::internal::GetCapturedStdout();
        return {out, testing::internal::GetCapturedStderr()};
    }
    FakeLog log;
};

TEST_F(Imlpost, RepairToggleBetweenRepairedAndCritical) {
    // severity before, after
    for (auto [before, after] : {std::pair<int, int>{15, 6}, {6, 15}, {9, 6}, {2, 6}}) {
        // Assigning to the same object empties entries, forced results and recorded requests, and
        // g_log stays valid.
        log = {};
        log.entries[7] = {static_cast<std::uint8_t>(before), 40, "note"};
        EXPECT_EQ(ask("2*7*\n").first, "\n");
        EXPECT_EQ(log.entries[7].severity, after) << before;
        const Seen &m = log.seen.back();
        EXPECT_EQ(m.choice, EVT_CHOICE_MODIFY);
        EXPECT_EQ(m.number, 7u);
        EXPECT_EQ(m.length, 40u + 16u);
    }
}

TEST_F(Imlpost, RepairSearchStepsOverNumbersTheDriverLacksAndIsBounded) {
    log.entries[9] = {15, 40, "note"};
    // Reads of 5, 6 and 7 are refused and the read of 8 finds entry 9, which makes four reads.
    log.forced = {{5, EVT_NO_ENTRY}, {6, EVT_NO_ENTRY}, {7, EVT_NO_ENTRY}};
    EXPECT_EQ(ask("2*5*\n").first, "\n");
    EXPECT_EQ(log.entries[9].severity, 6);
    ASSERT_EQ(log.reads().size(), 4u);
    EXPECT_EQ(log.reads()[3].number, 8u);
    EXPECT_EQ(log.reads()[0].length, 32000u);
    // The block of 32000 less the 16 bytes of the head.
    EXPECT_EQ(log.reads()[0].room, 31984u);

    // a driver that answers 4 to every number: the search gives up
    log = {};
    // Refuses 512 numbers, more than the search may try, so the bound ends it and not the end of
    // the range.
    for (std::uint32_t n = 100; n < 100 + 2 * REPAIR_SEARCH_MAX; ++n) log.forced[n] = EVT_NO_ENTRY;
    EXPECT_EQ(ask("2*100*\n").first, "FAILURE MARK REPAIRED ioctl failed !err=4h\n");
    // The number asked for and 256 more after it.
    EXPECT_EQ(log.reads().size(), static_cast<std::size_t>(REPAIR_SEARCH_MAX) + 1);
    EXPECT_EQ(log.seen.size(), log.reads().size());   // nothing modified

    log = {};
    // A result other than "no entry" is not searched past: one request, then the failure text.
    log.forced[3] = 9;
    EXPECT_EQ(ask("2*3*\n").first, "FAILURE MARK REPAIRED ioctl failed !err=9h\n");
    EXPECT_EQ(log.seen.size(), 1u);
}

TEST_F(Imlpost, ABufferTooSmallIsGrownOnceThenTheEntryIsSteppedOver) {
    log.entries[1] = {2, 600, std::string(500, 'a')};          // fits once grown
    log.entries[2] = {2, 40, "two"};
    log.entries[4] = {2, 900, "big", true};                    // never fits
    log.entries[6] = {2, 40, "six"};
    auto [out, err] = ask("1\n");
    EXPECT_EQ(err, "FAILURE Event log buffer is too small.\n");
    // The entry's text has 500 characters, but a listing prints through a 256-byte buffer, so a
    // shorter run is looked for.
    EXPECT_NE(out.find(std::string(200, 'a')), std::string::npos);
    EXPECT_NE(out.find("two * "), std::string::npos);
    EXPECT_NE(out.find("six * "), std::string::npos);
    // (number asked, room): no request is sent twice unchanged
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked, want = {
        {0, 284}, {0, 600}, {2, 284}, {3, 284}, {3, 900}, {5, 284}, {7, 284}};
    // Entry 1 is found from 0 and read again with room 600. Entry 4 is found from 3, stays too big
    // with room 900 and is stepped over, so the walk goes on at 5, finds 6 and ends with the read
    // of 7.
    for (const Seen &s : log.reads()) asked.emplace_back(s.number, s.room);
    EXPECT_EQ(asked, want);
    EXPECT_EQ(log.reads()[1].length, 616u);
    // Three times 312; entry 4 was stepped over and does not count.
    EXPECT_EQ(ask("7\n").first, "936\n");    // the three entries listed
}

TEST_F(Imlpost, AnUnknownResultEndsTheListing) {
    log.entries[1] = {2, 40, "one"};
    log.forced[2] = 5;
    auto [out, err] = ask("3\n");
    EXPECT_EQ(err, "FAILURE Invalid error code returned.\n");
    // The message has 36 characters, its own newline makes 37 and the one that ends the reply 38.
    EXPECT_EQ(out.substr(out.size() - 38), "FAILURE Invalid error code returned.\n\n");
    // The read from 0 lists entry 1, the read of 2 gets the unknown result, and nothing is asked
    // after that.
    EXPECT_EQ(log.reads().size(), 2u);
}

TEST_F(Imlpost, EveryListingSetsTheSizeFigure) {
    for (std::uint32_t n : {1, 2, 3}) log.entries[n] = {2, 40, "x"};
    // Nothing has been listed yet, so the figure is still the 0 of the set-up.
    EXPECT_EQ(ask("7\n").first, "0\n");
    ask("1\n");
    EXPECT_EQ(ask("7\n").first, "936\n");
    log.entries.erase(3);
    ask("3\n");
    // Twice 312: the second listing starts from 0 again instead of adding to the 936.
    EXPECT_EQ(ask("7\n").first, "624\n");
}

TEST_F(Imlpost, RequestLinesWithMissingFields) {
    log.entries[4] = {15, 40, "four"};
    struct Case {
        const char *line, *reply;
        std::uint32_t choice, number;   // the last request, or 0
    } cases[] = {
        {"9*x*0\n", "No such option.\n", 0, 0},
        {"*\n", "No such option.\n", 0, 0},
        {"abc\n", "No such option.\n", 0, 0},
        {"2*4\n", "\n", EVT_CHOICE_MODIFY, 4},
        {"2\n", "\n", EVT_CHOICE_MODIFY, 4},    // no number: at or after 0
        {"5*Fan replaced\n", "\n", EVT_CHOICE_APPEND, 0},
        {"7\n", "0\n", 0, 0},
    };
    for (const Case &c : cases) {
        // Entries are kept from case to case; the two repair cases toggle the same entry, and what
        // is checked is the request's number.
        log.seen.clear();
        EXPECT_EQ(ask(c.line).first, c.reply) << c.line;
        if (c.choice) {
            ASSERT_FALSE(log.seen.empty()) << c.line;
            EXPECT_EQ(log.seen.back().choice, c.choice) << c.line;
            // For "2" without a number the request must carry 4, the entry found, and not the 0
            // asked for. An append leaves the number at 0.
            EXPECT_EQ(log.seen.back().number, c.number) << c.line;
        } else {
            EXPECT_TRUE(log.seen.empty()) << c.line;
        }
    }
    // no reply at all to a line shorter than two characters
    for (const char *line : {"\n", "4", ""}) {
        // The line "4" would clear the log if it were run; being one character long, it must send
        // no request.
        log.seen.clear();
        EXPECT_EQ(ask(line).first, "") << line;
        EXPECT_TRUE(log.seen.empty());
    }
    EXPECT_FALSE(imlpost_request_line("exit\n"));
    EXPECT_FALSE(imlpost_request_line("exit"));
}

TEST_F(Imlpost, AppendCodesAndLengths) {
    // num, code: 3 makes a maintenance note, anything else a clear entry
    for (auto [num, code] : {std::pair<const char *, int>{"3", 2}, {"0", 1}, {"-1", 1}}) {
        log.seen.clear();
        EXPECT_EQ(ask(std::string("5*Fan replaced*") + num + "\n").first, "\n");
        ASSERT_EQ(log.seen.size(), 1u);
        EXPECT_EQ(log.seen[0].choice, EVT_CHOICE_APPEND);
        // 12 is the length of "Fan replaced"; the request as a whole adds the 16 bytes of the
        // head.
        EXPECT_EQ(log.seen[0].room, 12u + 30u);
        EXPECT_EQ(log.seen[0].length, 12u + 30u + 16u);
        EXPECT_EQ(log.seen[0].severity, 2);
        EXPECT_EQ(log.seen[0].cls, 33);
        EXPECT_EQ(log.seen[0].code, code) << num;
    }
}

}  // namespace
