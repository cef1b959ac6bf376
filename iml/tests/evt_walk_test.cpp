// The one log walk of the event-log tools, against scripted answers.
#include "evt_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives EvtWalkLog with scripted read results instead of a real log. Each case lists the answers
// to give, and the test records which numbers the walk asks for, which entries it hands on and
// where it stops.
struct Answer {
    int result;             // what the read gives
    std::uint32_t number;   // EVT_OK: the entry's number; EVT_TOO_SMALL: the entry to step over
};

struct Case {
    const char *what;
    std::uint32_t start;
    std::vector<Answer> answers;
    bool ok;
    std::vector<std::uint32_t> asked, entries;
    std::uint32_t reached;
};

TEST(EvtWalk, EndsSkipsAndStopsAtTheLastNumber) {
    // After entry 5 the walk asks for 6, and after stepping over 3 it asks for 4. At 0xFFFFFFFF it
    // must stop, since one more would wrap to 0 and start the log again.
    const Case cases[] = {
        {"empty log", 0, {{EVT_NO_MORE, 0}}, true, {0}, {}, 0},
        {"entries with a gap", 0, {{EVT_OK, 0}, {EVT_OK, 5}, {EVT_NO_MORE, 0}}, true, {0, 1, 6}, {0, 5}, 6},
        {"a buffer too small steps over", 0, {{EVT_OK, 0}, {EVT_TOO_SMALL, 3}, {EVT_OK, 4}, {EVT_NO_MORE, 0}},
         true, {0, 1, 4, 5}, {0, 4}, 5},
        {"another answer ends it", 2, {{EVT_OK, 2}, {7, 0}}, false, {2, 3}, {2}, 3},
        {"the last number ends it", 0xFFFFFFF0u, {{EVT_OK, 0xFFFFFFFFu}}, true, {0xFFFFFFF0u}, {0xFFFFFFFFu},
         0xFFFFFFFFu},
        {"stepping over the last number ends it", 0xFFFFFFFEu, {{EVT_TOO_SMALL, 0xFFFFFFFFu}}, true,
         {0xFFFFFFFEu}, {}, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        EvtRequest q(sizeof(LOG_INFO) + sizeof(EVT_LOG_ENTRY));
        std::size_t next = 0;
        std::vector<std::uint32_t> asked, entries;
        auto read = [&](std::uint32_t n, std::uint32_t *skip_to) {
            asked.push_back(n);
            // A walk that reads beyond its script is ended here, and the extra number in asked
            // fails the case.
            if (next >= c.answers.size()) return EVT_NO_MORE;
            const Answer a = c.answers[next++];
            if (a.result == EVT_OK) q.entry()->Hdr.dwEvtNumber = a.number;
            if (a.result == EVT_TOO_SMALL) *skip_to = a.number;
            return a.result;
        };
        // No case expects 1234, so a walk that leaves reached unset is caught.
        std::uint32_t reached = 1234;
        const bool ok = EvtWalkLog(q, c.start, read, [&](const EVT_LOG_ENTRY *e) {
            entries.push_back(e->Hdr.dwEvtNumber);
        }, &reached);
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(asked, c.asked) << c.what;
        EXPECT_EQ(entries, c.entries) << c.what;
        EXPECT_EQ(reached, c.reached) << c.what;
    }
}

}  // namespace
