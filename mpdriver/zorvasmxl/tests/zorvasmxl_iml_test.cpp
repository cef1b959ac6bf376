// The event-log front over the controller model's IML: the choices and their
// results, the summary, and the exported handler's queue run by the poll pass.
#include <gtest/gtest.h>

#include <cstring>

#include "mpdriver/zorvasmxl/tests/zorv_umx_fixture.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"
#include "mpdriver/zorvasmxl/zorvasmxl_iml.h"

namespace {

struct Front {
    Umx u;
    explicit Front(nlohmann::json profile = zorvtest::umx_profile()) : u(profile) {
        u.advance_mode = 2;
        zorvtest::health_rows();
        zorvtest::iml_rows();
        if (u.m->inst && u.hd()) u.hd()->Public.EventLogData.State |= 0x7;
    }
    EVENTLOGJADATA &log() { return u.hd()->Public.EventLogData; }
    int run(std::uint32_t choice, EVT_LOG_ENTRY &e, std::uint32_t match = 0, std::uint32_t number = 0) {
        return zorvasmxl_sios_LogImlEvent(choice, match, number, &e, sizeof e);
    }
};

EVT_LOG_ENTRY entry(std::uint16_t cls, std::uint16_t code, std::uint8_t severity = 2) {
    EVT_LOG_ENTRY e{};
    e.Hdr.wEvtLength = sizeof e;
    e.Hdr.wClass = cls;
    e.Hdr.wCode = code;
    e.Hdr.bSeverity = severity;
    return e;
}

bool same_stamp(const EVT_TIME_STAMP &a, const EVT_TIME_STAMP &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ZorvIml, ChoicesOnTheControllersLog) {
    Front f;
    ASSERT_EQ(f.u.m->added, 1);
    EVT_TIME_STAMP today{};
    zorvasmxl_sios_ImlGetDate(&today);
    const std::uint32_t count = f.log().ulTotalEventLogsByDriverThisBoot;

    // Append with empty times and count 0: the driver's date in both, count 1.
    EVT_LOG_ENTRY a = entry(3, 4, 9);
    ASSERT_EQ(f.run(1, a, 5), 0);
    EXPECT_EQ(a.Hdr.bHdrRev, 1);
    EXPECT_EQ(a.Hdr.dwCount, 1u);
    EXPECT_NE(a.Hdr.InitTime.bCentury, 0);
    EXPECT_TRUE(same_stamp(a.Hdr.InitTime, today));
    EXPECT_TRUE(same_stamp(a.Hdr.UpdateTime, a.Hdr.InitTime));
    const std::uint32_t first = a.Hdr.dwEvtNumber;
    bool seen = false;
    for (auto &t : f.u.ipmi_requests())
        if (t.rfind("request 36 02 07", 0) == 0 && t.find("0500", 20) != std::string::npos) seen = true;
    EXPECT_TRUE(seen) << "sub-type 7 with the match code";

    EVT_LOG_ENTRY b = entry(2, 1, 15);
    ASSERT_EQ(f.run(1, b), 0);
    EXPECT_EQ(b.Hdr.dwEvtNumber, first + 1);
    EXPECT_EQ(f.log().ulTotalEventLogsByDriverThisBoot, count + 2);
    EXPECT_EQ(f.log().dwEvtNumber, b.Hdr.dwEvtNumber);
    EXPECT_EQ(f.log().bSeverity, 15);

    // Read at or after a number.
    EVT_LOG_ENTRY r{};
    r.Hdr.wEvtLength = sizeof r;
    ASSERT_EQ(f.run(2, r, 0, first + 1), 0);
    EXPECT_EQ(r.Hdr.dwEvtNumber, first + 1);
    EXPECT_EQ(r.Hdr.wClass, 2);
    EXPECT_EQ(r.Hdr.wEvtLength, sizeof r);

    // Modify: UpdateTime is now.
    r.Hdr.UpdateTime = {};
    r.Hdr.wCode = 7;
    ASSERT_EQ(f.run(3, r), 0);
    EXPECT_TRUE(same_stamp(r.Hdr.UpdateTime, today));
    EVT_LOG_ENTRY back{};
    back.Hdr.wEvtLength = sizeof back;
    ASSERT_EQ(f.run(2, back, 0, first + 1), 0);
    EXPECT_EQ(back.Hdr.wCode, 7);

    // Choice 6: a match sets the severity; a changed entry is left alone.
    EVT_LOG_ENTRY s = back;
    ASSERT_EQ(f.run(6, s, 6, first + 1), 0);
    back.Hdr.wEvtLength = sizeof back;
    ASSERT_EQ(f.run(2, back, 0, first + 1), 0);
    EXPECT_EQ(back.Hdr.bSeverity, 6);
    const std::uint32_t before6 = f.log().ulTotalEventLogsByDriverThisBoot;
    EVT_LOG_ENTRY other = back;
    other.Hdr.wClass = 9;
    EXPECT_EQ(f.run(6, other, 15, first + 1), 0);
    back.Hdr.wEvtLength = sizeof back;
    ASSERT_EQ(f.run(2, back, 0, first + 1), 0);
    EXPECT_EQ(back.Hdr.bSeverity, 6);
    EXPECT_EQ(f.log().ulTotalEventLogsByDriverThisBoot, before6);

    // 4 does nothing, 8 is no choice, information is not served.
    EXPECT_EQ(f.run(4, r), 0);
    EXPECT_EQ(f.run(8, r), 127);
    EXPECT_EQ(f.run(7, r), 0x89);

    // Clear: two changes, number and severity back to 0.
    const std::uint32_t before = f.log().ulTotalEventLogsByDriverThisBoot;
    ASSERT_EQ(f.run(5, r), 0);
    EXPECT_EQ(f.log().ulTotalEventLogsByDriverThisBoot, before + 2);
    EXPECT_EQ(f.log().dwEvtNumber, 0u);
    EXPECT_EQ(f.log().bSeverity, 0);
    back.Hdr.wEvtLength = sizeof back;
    EXPECT_EQ(f.run(2, back, 0, 0), 1);   // nothing left: the controller answers 0x87, a read maps it to 1
}

// The IML access's statuses, scripted, as each choice reports them.
std::uint8_t g_status = 0;
int st_log(HEALTH_DATA *, std::uint16_t, void *, std::uint8_t *s, std::uint8_t *o, std::uint32_t *n) {
    *s = g_status;
    *o = 0;
    *n = 1;
    return g_status == 0;
}
int st_next(HEALTH_DATA *, std::uint16_t, std::uint16_t, std::uint32_t, void *, std::uint8_t *s, std::uint16_t *l,
            std::uint32_t *n) {
    *s = g_status;
    *l = sizeof(EVT_LOG_ENTRY);
    *n = 1;
    return g_status == 0;
}
int st_modify(HEALTH_DATA *, void *, std::uint8_t *s) {
    *s = g_status;
    return g_status == 0;
}
int st_clear(HEALTH_DATA *, std::uint8_t, std::uint8_t *s) {
    *s = g_status;
    return g_status == 0;
}

TEST(ZorvIml, ResultMapPerChoice) {
    Front f;
    ASSERT_EQ(f.u.m->added, 1);
    zorvtest::ops.OsLogIMLEvent = st_log;
    zorvtest::ops.OsGetNextIMLEvent = st_next;
    zorvtest::ops.OsModifyIMLEvent = st_modify;
    zorvtest::ops.OsClearEntireIMLLog = st_clear;
    struct Case {
        std::uint32_t choice;
        std::uint8_t status;
        int want;
    };
    const Case cases[] = {
        {1, 0, 0},       {1, 0x87, 2},    {1, 0x88, 7},    {1, 0x90, 0x90}, {2, 0x87, 1},
        {2, 0x88, 3},    {2, 0x90, 0x90}, {3, 0x87, 4},    {3, 0x88, 7},    {5, 0x87, 0x87},
        {5, 0x88, 0x88}, {7, 0x87, 0x89}, {6, 0x87, 1},    {6, 0x88, 3},    {2, 0, 0},
    };
    for (const Case &c : cases) {
        g_status = c.status;
        EVT_LOG_ENTRY e = entry(1, 1);
        EXPECT_EQ(f.run(c.choice, e), c.want) << "choice " << c.choice << " status " << int(c.status);
    }
    // A disabled log answers 127 to every choice.
    f.log().State &= std::uint16_t(~0x4);
    g_status = 0;
    for (std::uint32_t choice : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
        EVT_LOG_ENTRY e = entry(1, 1);
        EXPECT_EQ(f.run(choice, e), 127) << choice;
    }
}

TEST(ZorvIml, DriverEntriesThroughTheOsLogServices) {
    nlohmann::json profile = zorvtest::umx_profile();
    profile["controller"]["iml_capacity"] = 1;
    profile["controller"]["iml_full"] = "refuse";
    Front f(profile);
    ASSERT_EQ(f.u.m->added, 1);
    const std::uint32_t count = f.log().ulTotalEventLogsByDriverThisBoot;
    EVT_LOG_ENTRY a = entry(3, 1, 9);
    const std::int32_t n = zorvasmxl_sios_ImlLog(&a, 447);
    ASSERT_GT(n, 0);
    EXPECT_EQ(f.log().ulTotalEventLogsByDriverThisBoot, count + 1);
    EXPECT_EQ(f.log().dwEvtNumber, std::uint32_t(n));
    EVT_LOG_ENTRY r{};
    r.Hdr.wEvtLength = sizeof r;
    ASSERT_EQ(f.run(2, r, 0, std::uint32_t(n)), 0);
    EXPECT_EQ(r.Hdr.dwEvtNumber, std::uint32_t(n));
    EXPECT_EQ(r.Hdr.wClass, 3);
    EXPECT_EQ(r.Hdr.wCode, 1);

    // A change of that entry answers its number; one of an entry the log lacks, -1.
    r.Hdr.bSeverity = EVT_SEV_REPAIRED;
    EXPECT_EQ(zorvasmxl_sios_ImlModify(&r), n);
    EVT_LOG_ENTRY back{};
    back.Hdr.wEvtLength = sizeof back;
    ASSERT_EQ(f.run(2, back, 0, std::uint32_t(n)), 0);
    EXPECT_EQ(back.Hdr.bSeverity, EVT_SEV_REPAIRED);
    EVT_LOG_ENTRY missing = r;
    missing.Hdr.dwEvtNumber = std::uint32_t(n) + 100;
    EXPECT_EQ(zorvasmxl_sios_ImlModify(&missing), -1);

    // The full log refuses the next entry: -1, the count unchanged.
    const std::uint32_t before = f.log().ulTotalEventLogsByDriverThisBoot;
    EVT_LOG_ENTRY b = entry(3, 10, 9);
    EXPECT_EQ(zorvasmxl_sios_ImlLog(&b, 447), -1);
    EXPECT_EQ(f.log().ulTotalEventLogsByDriverThisBoot, before);
    EVT_LOG_ENTRY too_long = entry(3, 1, 9);
    too_long.Hdr.wEvtLength = 300;
    EXPECT_EQ(zorvasmxl_sios_ImlLog(&too_long, 447), -1);
}

std::uint32_t last_number(Front &f) {
    EVT_LOG_ENTRY e{};
    std::uint32_t n = 0;
    for (std::uint32_t at = 0; at < 64; ++at) {
        e.Hdr.wEvtLength = sizeof e;
        if (f.run(2, e, 0, at) != 0) break;
        n = e.Hdr.dwEvtNumber;
        at = n;
    }
    return n;
}

TEST(ZorvIml, ExportedHandlerQueuesForThePollPass) {
    Front f;
    ASSERT_EQ(f.u.m->added, 1);
    auto fn = reinterpret_cast<vnlwEventHandler_fn>(mod_weak("vnlwEventHandler"));
    ASSERT_NE(fn, nullptr);
    ZORVASMXL_DATA *inst = f.u.m->inst;
    const long blocks = ddi::counters().kmem_blocks;

    // Type 1: queued now, appended by the next poll pass.
    EVT_LOG_ENTRY e = entry(3, 1, 9);
    EXPECT_EQ(fn(1, 0, 0, &e), 0);
    ASSERT_NE(inst->pImlQHead, nullptr);
    EXPECT_EQ(last_number(f), 0u);
    // A pass that finds the controller not ready leaves the queue as it is.
    inst->bPollThrdStarted = 0;
    const bool ready = zorvasmxl_sios_BmcIsReady(inst);
    zorvtest::ops.PollPass(inst);
    if (!ready) {
        EXPECT_NE(inst->pImlQHead, nullptr);
        zorvtest::ops.LogQueuedIml(inst);   // the pass's own call once it is
    }
    EXPECT_EQ(inst->pImlQHead, nullptr);
    const std::uint32_t n1 = last_number(f);
    EXPECT_GE(n1, 1u);
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);

    // Type 7 answers 0 at once and the pass does nothing with it.
    EVT_LOG_ENTRY whole{};
    whole.Hdr.wEvtLength = sizeof whole;
    const std::uint32_t count = f.log().ulTotalEventLogsByDriverThisBoot;
    EXPECT_EQ(fn(7, 0, 0, &whole), 0);
    zorvtest::ops.LogQueuedIml(inst);
    EXPECT_EQ(last_number(f), n1);
    EXPECT_EQ(f.log().ulTotalEventLogsByDriverThisBoot, count);
    // The board's whole-log request: a buffer whose first word is its size.
    std::vector<std::uint8_t> board(8192, 0);
    board[0] = 0x00;
    board[1] = 0x20;
    EXPECT_EQ(fn(7, 0, 0, board.data()), 0);
    zorvtest::ops.LogQueuedIml(inst);
    EXPECT_EQ(last_number(f), n1);
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);

    // Type 3 re-marks: found with severity 9, modified with its number and InitTime.
    EVT_LOG_ENTRY found{};
    found.Hdr.wEvtLength = sizeof found;
    ASSERT_EQ(f.run(2, found, 0, n1), 0);
    EVT_LOG_ENTRY mark = entry(3, 1, 6);
    mark.Hdr.dwEvtNumber = 0;
    reinterpret_cast<std::uint8_t *>(&mark)[28] = 0x5A;
    const auto before = f.u.ipmi_requests().size();
    EXPECT_EQ(fn(3, 0, 0, &mark), 0);
    zorvtest::ops.LogQueuedIml(inst);
    auto reqs = f.u.ipmi_requests();
    int reads = 0, modifies = 0;
    for (std::size_t i = before; i < reqs.size(); ++i) {
        if (reqs[i].rfind("request 36 02 08", 0) == 0) ++reads;
        if (reqs[i].rfind("request 36 02 09", 0) == 0) ++modifies;
    }
    EXPECT_GE(reads, 1);
    EXPECT_EQ(modifies, 1);
    EVT_LOG_ENTRY now{};
    now.Hdr.wEvtLength = sizeof now;
    ASSERT_EQ(f.run(2, now, 0, n1), 0);
    EXPECT_EQ(now.Hdr.dwEvtNumber, n1);
    EXPECT_EQ(now.Hdr.bSeverity, 6);
    EXPECT_EQ(reinterpret_cast<std::uint8_t *>(&now)[28], 0x5A);
    EXPECT_TRUE(same_stamp(now.Hdr.InitTime, found.Hdr.InitTime));
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);

    // Records the controller cannot hold are refused and nothing is queued.
    std::uint8_t shortrec[8] = {8, 0};
    EXPECT_EQ(fn(1, 0, 0, shortrec), 1);
    std::uint8_t big[300] = {};
    big[0] = 0x2C;
    big[1] = 0x01;   // 300
    EXPECT_EQ(fn(1, 0, 0, big), 1);
    EXPECT_EQ(inst->pImlQHead, nullptr);
    // No memory for the element or for the copy: 1, nothing queued or kept.
    for (int served : {0, 1}) {
        ddi::fail_kmem_allocs(1, served);
        EXPECT_EQ(fn(1, 0, 0, &e), 1) << served;
        ddi::fail_kmem_allocs(0);
        EXPECT_EQ(inst->pImlQHead, nullptr);
        EXPECT_EQ(ddi::counters().kmem_blocks, blocks);
    }

    // Left queued at removal: freed with the instance.
    EXPECT_EQ(fn(1, 0, 0, &e), 0);
}

// Waits (bounded) until the re-init loop has the controller ready or not.
bool ready_becomes(ZORVASMXL_DATA *inst, bool want) {
    for (int i = 0; i < 20000; ++i) {
        if (bool(zorvasmxl_sios_BmcIsReady(inst)) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(ZorvIml, QueuedWhileTheControllerIsSilentLoggedOnceItIsBack) {
    Front f;
    ASSERT_EQ(f.u.m->added, 1);
    ZORVASMXL_DATA *inst = f.u.m->inst;
    auto fn = reinterpret_cast<vnlwEventHandler_fn>(mod_weak("vnlwEventHandler"));
    ASSERT_NE(fn, nullptr);
    std::atomic<int> loop_result{-1};
    std::thread loop([&] { loop_result = f.u.m->ioctl(ZC_REINIT_LOOP, nullptr); });
    ASSERT_TRUE(ready_becomes(inst, true));
    f.log().State |= 0x7;
    const std::uint32_t before = last_number(f);
    const long blocks = ddi::counters().kmem_blocks;

    // Silent: a request times out and the controller is out of service.
    f.u.umx->set_silent(true);
    EVT_LOG_ENTRY probe{};
    probe.Hdr.wEvtLength = sizeof probe;
    EXPECT_NE(f.run(2, probe, 0, 0), 0);
    ASSERT_TRUE(ready_becomes(inst, false));
    EVT_LOG_ENTRY a = entry(3, 21, 9), b = entry(3, 22, 15);
    EXPECT_EQ(fn(1, 0, 0, &a), 0);
    EXPECT_EQ(fn(1, 0, 0, &b), 0);
    // Passes while it is out of service keep the queue.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(f.u.m->ioctl(ZC_POLL_PASS, nullptr), 0);
        ASSERT_NE(inst->pImlQHead, nullptr);
        ASSERT_NE(inst->pImlQHead->pNext, nullptr);
    }

    // Back: the re-init loop brings it into service and the next pass logs both, in order.
    f.u.umx->set_silent(false);
    ASSERT_TRUE(ready_becomes(inst, true));
    EXPECT_EQ(f.u.m->ioctl(ZC_POLL_PASS, nullptr), 0);
    EXPECT_EQ(inst->pImlQHead, nullptr);
    EXPECT_EQ(ddi::counters().kmem_blocks, blocks);
    std::vector<std::uint16_t> codes;
    EVT_LOG_ENTRY r{};
    for (std::uint32_t at = before + 1, n = 0; n < 8; ++n) {
        r.Hdr.wEvtLength = sizeof r;
        if (f.run(2, r, 0, at) != 0) break;
        codes.push_back(r.Hdr.wCode);
        at = r.Hdr.dwEvtNumber + 1;
    }
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{21, 22}));
    EXPECT_EQ(f.log().bSeverity, 15);

    EXPECT_EQ(f.u.m->ioctl(ZC_REINIT_STOP, nullptr), 0);
    loop.join();
    EXPECT_EQ(loop_result, 1);
}

}  // namespace
