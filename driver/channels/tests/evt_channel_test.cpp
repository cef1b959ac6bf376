// The event-log channel and its log handler against the "$EVT" store: results,
// count bookkeeping, forwarding, and requests that must be refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/channels/tests/chan_fixture.h"

namespace {

using chantest::Machine;

// A request buffer: the head and an entry of `entry_len` bytes (at least a header).
struct Request {
    // Holds the head and the entry back to back, just as the channel receives them. The accessors
    // work out their pointers from the buffer at every call, so they stay right when a Request is
    // returned or copied.
    std::vector<std::uint8_t> bytes;
    // The declared length covers head and entry: the default of 40 gives 16 + 40 = 56 bytes. Tests
    // that need a lying length overwrite these fields afterwards, while the buffer keeps its real
    // size.
    explicit Request(std::uint32_t choice, std::uint32_t entry_len = 40, std::uint32_t number = 0,
                     std::uint32_t match = 0)
        : bytes(sizeof(LOG_INFO) + entry_len) {
        info()->length = static_cast<std::uint32_t>(bytes.size());
        info()->choice = choice;
        info()->match_code = match;
        info()->EvtNumber = number;
        entry()->wEvtLength = static_cast<std::uint16_t>(entry_len);
    }
    LOG_INFO *info() { return reinterpret_cast<LOG_INFO *>(bytes.data()); }
    EVT_HEADER *entry() { return reinterpret_cast<EVT_HEADER *>(bytes.data() + sizeof(LOG_INFO)); }
    void *arg() { return bytes.data(); }
};

// `len` must be at least the header size, because the fill length is an unsigned subtraction that
// would wrap below it. With 40, the 28-byte header leaves 12 payload bytes of 0xA5, a pattern that
// later reads can recognise.
Request append_of(std::uint16_t cls, std::uint16_t code, std::uint8_t sev, std::uint32_t len = 40) {
    Request r(EVT_CHOICE_APPEND, len);
    r.entry()->wClass = cls;
    r.entry()->wCode = code;
    r.entry()->bSeverity = sev;
    std::memset(r.bytes.data() + sizeof(LOG_INFO) + sizeof(EVT_HEADER), 0xA5, len - sizeof(EVT_HEADER));
    return r;
}

class EvtChannel : public ::testing::Test {
protected:
    // The channel writes its answer into the same buffer, so callers look for results in `r` after
    // the call. The default uid 0 is the privileged caller; changes under uid 65534 get EPERM.
    int pass(Request &r, uid_t uid = 0) { return m.ioctl(TOVEK_CHAN_IMLX, EVT_PASSTHROUGH, r.arg(), uid); }
    // Returns the event number that the append wrote back into the entry. A failed append is
    // recorded but does not stop the test, so the number is only meaningful when the expectation
    // held.
    std::uint32_t append(std::uint16_t cls, std::uint16_t code, std::uint8_t sev = EVT_SEV_CAUTION) {
        Request r = append_of(cls, code, sev);
        EXPECT_EQ(pass(r), 0);
        return r.entry()->dwEvtNumber;
    }
    // Fetches the bookkeeping through the channel rather than from `m.hd`, and asking for it does
    // not move the counters.
    EVENTLOGJADATA state() {
        EVENTLOGJADATA d{};
        EXPECT_EQ(m.ioctl(TOVEK_CHAN_IMLX, EVT_JALOG, &d), 0);
        return d;
    }
    // The framework builds a new fixture for each test, so the absolute counts and forward totals
    // expected below start from a fresh machine.
    Machine m;
};

TEST_F(EvtChannel, PresentAndStateOfABroughtUpLog) {
    std::uint32_t v = 7;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_IMLX, EVT_PRESENT, &v), 0);
    EXPECT_EQ(v, 1u);
    EVENTLOGJADATA d = state();
    EXPECT_EQ(d.State, EVTLOG_PRESENT | EVTLOG_ENABLED);
    EXPECT_EQ(m.hd->EventLogHeader.ucLogType, 2);
    EXPECT_EQ(m.hd->EventLogHeader.ucDataAvailable, 1);
    EXPECT_EQ(m.hd->EventLogHeader.ucNumSupportedByChassis, 1);
    // registered with the outside event-log driver
    EXPECT_EQ(sim::imlx_registrations(), std::vector<std::string>{"register"});
    EXPECT_EQ(reinterpret_cast<void *>(sim::imlx_handler()), reinterpret_cast<void *>(&tovekevt_iml_log));
    // enabled bit cleared: present answers 0
    m.hd->EventLogData.State = EVTLOG_PRESENT;
    // The call itself still succeeds; only the value changes. Present therefore depends on the
    // enabled bit and not on EVTLOG_PRESENT alone.
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_IMLX, EVT_PRESENT, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_IMLX, 0x55, &v), 1);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_IMLX, 0x52, &v), 1);
    EXPECT_TRUE(m.console_has(" Unknown EVENT Command: 0x52"));
}

TEST_F(EvtChannel, AppendReadAndTheCountBookkeeping) {
    Request r = append_of(5, 3, EVT_SEV_CAUTION);
    ASSERT_EQ(pass(r), 0);
    // The handler assigns the number and stores it in the caller's entry; the request went in with
    // 0.
    const std::uint32_t first = r.entry()->dwEvtNumber;
    EXPECT_NE(first, 0u);
    EXPECT_EQ(r.entry()->bHdrRev, 1);
    EXPECT_EQ(r.entry()->dwCount, 1u);
    EXPECT_NE(r.entry()->InitTime.bCentury, 0);
    EXPECT_EQ(std::memcmp(&r.entry()->UpdateTime, &r.entry()->InitTime, sizeof(EVT_TIME_STAMP)), 0);
    // one change in the handler, one in the channel
    EVENTLOGJADATA d = state();
    EXPECT_EQ(d.ulTotalEventLogsByDriverThisBoot, 2u);
    EXPECT_EQ(d.dwEvtNumber, first);
    // forwarded: 1, code 1, the match code, the number, then the entry
    auto f = sim::imlx_forwards();
    // Fatal on purpose, since the lines below index the first element.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].words[0], 1u);
    EXPECT_EQ(f[0].words[1], 1u);
    EXPECT_EQ(f[0].words[3], first);
    EXPECT_EQ(f[0].entry.size(), 40u);
    ASSERT_EQ(m.store.entries().size(), 1u);
    // Stored entries are raw bytes, and offset 7 is where the header keeps its severity.
    EXPECT_EQ(m.store.entries()[0].bytes[7], EVT_SEV_CAUTION);

    const std::uint32_t second = append(6, 1);
    EXPECT_GT(second, first);

    // read at or after a number
    Request rd(EVT_CHOICE_READ, 64, first + 1);
    // The number asked for need not exist: the read returns the first entry at or after it. The
    // 64-byte buffer is larger than the entry, and the length word comes back as the entry's own
    // 40.
    ASSERT_EQ(pass(rd), 0);
    EXPECT_EQ(rd.entry()->dwEvtNumber, second);
    EXPECT_EQ(rd.entry()->wEvtLength, 40);
    EXPECT_EQ(rd.entry()->wClass, 6);
    Request past(EVT_CHOICE_READ, 64, second + 1);
    EXPECT_EQ(pass(past), EVT_NO_MORE);
    // reads change nothing
    EXPECT_EQ(state().ulTotalEventLogsByDriverThisBoot, 4u);
}

TEST_F(EvtChannel, ReadIntoTooSmallABufferAnswersThreeAndTheCallerGrowsIt) {
    Request big = append_of(9, 9, EVT_SEV_INFO, 120);
    ASSERT_EQ(pass(big), 0);
    Request small(EVT_CHOICE_READ, 60, 0);
    EXPECT_EQ(pass(small), EVT_TOO_SMALL);
    EXPECT_EQ(small.entry()->wEvtLength, 120);   // the length needed
    // Uses the length from the refused read, so the buffer becomes 16 + 120 bytes. Its last byte
    // is then the last payload byte, which shows that the whole entry was copied.
    Request grown(EVT_CHOICE_READ, small.entry()->wEvtLength, 0);
    ASSERT_EQ(pass(grown), 0);
    EXPECT_EQ(grown.entry()->wClass, 9);
    EXPECT_EQ(grown.bytes.back(), 0xA5);
}

TEST_F(EvtChannel, ModifyAndRemark) {
    const std::uint32_t n = append(5, 3, EVT_SEV_CAUTION);
    Request mod = append_of(5, 3, EVT_SEV_CRITICAL);
    mod.info()->choice = EVT_CHOICE_MODIFY;
    mod.info()->EvtNumber = n;
    // The number goes both into the head and into the entry itself.
    mod.entry()->dwEvtNumber = n;
    mod.entry()->dwCount = 2;
    ASSERT_EQ(pass(mod), 0);
    EXPECT_EQ(m.store.entries()[0].bytes[7], EVT_SEV_CRITICAL);
    // Two changes for the append and two for the modify.
    EXPECT_EQ(state().ulTotalEventLogsByDriverThisBoot, 4u);
    EXPECT_EQ(sim::imlx_forwards().back().words[1], 3u);

    mod.info()->EvtNumber = n + 50;
    // Taken before the refused call, so that the comparison shows whether that call added a
    // forward.
    const std::size_t forwards = sim::imlx_forwards().size();
    EXPECT_EQ(pass(mod), EVT_NO_ENTRY);
    EXPECT_EQ(sim::imlx_forwards().size(), forwards);   // a refused modify is not forwarded

    // re-mark: severity from the match code, when the entry still matches
    Request re = append_of(5, 3, 0);
    // The entry carries severity 0, so the stored value checked below can only have come from the
    // match code.
    re.info()->choice = EVT_CHOICE_REMARK;
    re.info()->EvtNumber = n;
    re.info()->match_code = EVT_SEV_REPAIRED;
    re.entry()->dwEvtNumber = n;
    ASSERT_EQ(pass(re), 0);
    EXPECT_EQ(m.store.entries()[0].bytes[7], EVT_SEV_REPAIRED);
    EXPECT_EQ(sim::imlx_forwards().back().words[1], 6u);

    // another writer's entry (different code) is left alone
    Request other = append_of(5, 4, 0);
    other.info()->choice = EVT_CHOICE_REMARK;
    other.info()->EvtNumber = n;
    other.info()->match_code = EVT_SEV_CRITICAL;
    other.entry()->dwEvtNumber = n;
    // The answer is 0 even though nothing is changed, so only the stored severity shows that the
    // entry was left alone.
    EXPECT_EQ(pass(other), 0);
    EXPECT_EQ(m.store.entries()[0].bytes[7], EVT_SEV_REPAIRED);
    // re-mark of a number that is not there: the read's answer
    Request none = append_of(5, 3, 0);
    none.info()->choice = EVT_CHOICE_REMARK;
    none.info()->EvtNumber = n + 9;
    none.entry()->dwEvtNumber = n + 9;
    // A re-mark looks the entry up with a read first, so a number past the end gives EVT_NO_MORE
    // where a modify gives EVT_NO_ENTRY.
    EXPECT_EQ(pass(none), EVT_NO_MORE);
}

TEST_F(EvtChannel, ClearFromTheChannelAndFromTheLibrary) {
    append(1, 1);
    Request clr(EVT_CHOICE_CLEAR);
    ASSERT_EQ(pass(clr), 0);
    EXPECT_TRUE(m.store.entries().empty());
    EVENTLOGJADATA d = state();
    // A clear through the channel resets the count to 0 and sets the number to all ones. Calling
    // the handler directly, as below, leaves different values.
    EXPECT_EQ(d.ulTotalEventLogsByDriverThisBoot, 0u);
    EXPECT_EQ(d.dwEvtNumber, 0xFFFFFFFFu);
    EXPECT_EQ(sim::imlx_forwards().back().words[1], 0xE803u);

    append(1, 1);
    EVT_HEADER h{};
    h.wEvtLength = sizeof h;
    EXPECT_EQ(tovekevt_iml_log(EVT_CHOICE_CLEAR, 0, 0, &h), 0);
    EXPECT_EQ(m.hd->EventLogData.dwEvtNumber, 0u);
    // The count restarted from 0 after the channel's clear: 2 for the append through the channel,
    // then 1 for the clear made directly in the handler.
    EXPECT_EQ(m.hd->EventLogData.ulTotalEventLogsByDriverThisBoot, 3u);
}

TEST_F(EvtChannel, LibraryAppendCountsOnce) {
    // Packed so that the extra byte follows the header without padding and the declared length is
    // exactly header plus one.
    struct __attribute__((packed)) {
        EVT_HEADER h;
        std::uint8_t b;
    } e{};
    e.h.wEvtLength = sizeof e;
    e.h.wClass = 14;
    e.h.bSeverity = EVT_SEV_INFO;
    // This path returns the new event number instead of a result code, and it bypasses the
    // channel, so the change is counted once and not twice.
    const std::int32_t n = OSPtrs.ImlLog(&e.h, 0);
    EXPECT_GT(n, 0);
    EXPECT_EQ(m.hd->EventLogData.ulTotalEventLogsByDriverThisBoot, 1u);
    EXPECT_EQ(m.hd->EventLogData.dwEvtNumber, static_cast<std::uint32_t>(n));
}

TEST_F(EvtChannel, InformationValueAndItsTooSmallAnswer) {
    append(1, 1);
    append(1, 2);
    Request info(EVT_CHOICE_INFO, 28, 77);
    ASSERT_EQ(pass(info), 0);
    // The caller's 77 is replaced by the value.
    EXPECT_EQ(info.info()->EvtNumber, 2u);
    // the channel: "too small" answers 3 and keeps the caller's number; any
    // other value is the answer, also the one the handler maps to "no more"
    m.store.set_info_answer(136);
    Request again(EVT_CHOICE_INFO, 28, 77);
    EXPECT_EQ(pass(again), EVT_TOO_SMALL);
    EXPECT_EQ(again.info()->EvtNumber, 77u);
    m.store.set_info_answer(135);
    Request many(EVT_CHOICE_INFO, 28, 77);
    EXPECT_EQ(pass(many), 0);
    EXPECT_EQ(many.info()->EvtNumber, 135u);
    // the handler itself maps both
    m.store.set_info_answer(136);
    EVT_HEADER h{};
    h.wEvtLength = sizeof h;
    EXPECT_EQ(tovekevt_iml_log(EVT_CHOICE_INFO, 0, 0, &h), EVT_TOO_SMALL);
    // 0x87 is the same 135 that the channel handed out as a plain value above; here the handler
    // turns it into EVT_NO_MORE.
    m.store.set_info_answer(0x87);
    EXPECT_EQ(tovekevt_iml_log(EVT_CHOICE_INFO, 0, 0, &h), EVT_NO_MORE);
    m.store.set_info_answer(500);
    EXPECT_EQ(tovekevt_iml_log(EVT_CHOICE_INFO, 0, 0, &h), 500);
}

TEST_F(EvtChannel, FullLogRefusesAppendsAndForwardsNothing) {
    const std::size_t before = sim::imlx_forwards().size();
    int refused = 0;
    // The bound ends the loop if the log never reports full; the check on `refused` after it then
    // fails.
    for (int i = 0; i < 1000 && !refused; ++i) {
        Request r = append_of(1, 1, EVT_SEV_INFO, 1000);
        int res = pass(r);
        if (res == EVT_FULL) refused = 1;
        else ASSERT_EQ(res, 0);
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(m.store.used(), m.store.capacity());
    const std::size_t stored = m.store.entries().size();
    // One forward per stored entry, so the refused append left no trace outside the store.
    EXPECT_EQ(sim::imlx_forwards().size(), before + stored);
    // the largest entry the store takes is smaller than 16-bit lengths allow: refused with 7
    Request huge = append_of(1, 1, EVT_SEV_INFO, 2000);
    // The log is already full here, yet the answer is EVT_REFUSED and not EVT_FULL: an entry too
    // large for the store is told apart from one that merely lacks room.
    EXPECT_EQ(pass(huge), EVT_REFUSED);
}

TEST_F(EvtChannel, ChoicesOutsideOneToSevenAndNothing) {
    Request nothing(EVT_CHOICE_NOTHING);
    EXPECT_EQ(pass(nothing), 0);
    Request bad(9);
    EXPECT_EQ(pass(bad), EVT_NOT_ENABLED);
    EXPECT_TRUE(sim::imlx_forwards().empty());
}

TEST_F(EvtChannel, RequestsThatAreRefusedBeforeTheHandler) {
    // Baseline for the kernel allocations: every refusal, and the successful calls at the end,
    // must return to this count.
    const long blocks = m.kmem_blocks();
    // The buffer really holds 56 bytes, so most of these lengths claim more than exists. The last,
    // 16 + 0x10000 = 65552, is one above EVT_IOCTL_MAX (16 + 0xFFFF = 65551), and 41 is one more
    // than the 40 bytes left after the head.
    struct Case {
        const char *what;
        std::uint32_t length;
        std::uint16_t entry_len;
    } cases[] = {
        {"shorter than its head", 12, 0},
        {"entry longer than the request", 16 + 40, 41},
        {"negative length", 0xFFFFFFF0u, 28},
        {"length that would wrap", 0x80000000u, 28},
        {"above any 16-bit entry", 16 + 0x10000, 28},
    };
    for (const Case &c : cases) {
        Request r(EVT_CHOICE_APPEND, 40);
        r.info()->length = c.length;
        r.entry()->wEvtLength = c.entry_len;
        EXPECT_EQ(pass(r), 1) << c.what;
        EXPECT_EQ(m.kmem_blocks(), blocks) << c.what;
    }
    EXPECT_TRUE(m.store.entries().empty());
    // a request that holds only part of an entry header is zero-padded, never overread
    Request part(EVT_CHOICE_READ, 28);
    part.info()->length = 16 + 4;
    part.entry()->wEvtLength = 4;
    // The store is still empty, so a well-formed read from number 0 finds nothing; this answer
    // shows that the short request got as far as the handler.
    EXPECT_EQ(pass(part), EVT_NO_MORE);
    // a bad address
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_IMLX, EVT_PASSTHROUGH, reinterpret_cast<void *>(16)), EFAULT);
    // the driver still serves
    EXPECT_NE(append(2, 2), 0u);
    EXPECT_EQ(m.kmem_blocks(), blocks);
}

TEST_F(EvtChannel, ChangesNeedPrivilegeReadsDoNot) {
    append(1, 1);
    for (std::uint32_t choice : {EVT_CHOICE_APPEND, EVT_CHOICE_MODIFY, EVT_CHOICE_CLEAR, EVT_CHOICE_REMARK}) {
        Request r = append_of(1, 1, 2);
        r.info()->choice = choice;
        EXPECT_EQ(pass(r, 65534), EPERM) << choice;
    }
    Request rd(EVT_CHOICE_READ, 64, 0);
    EXPECT_EQ(pass(rd, 65534), 0);
    // The single entry from the start is still there, so the refused clear and append had no
    // effect on the store.
    EXPECT_EQ(m.store.entries().size(), 1u);
}

TEST_F(EvtChannel, TextEntryOfTheModuleEntry) {
    ASSERT_EQ(tovekc_log_iml_msg("disk on fire"), 0);
    auto e = m.store.entries();
    ASSERT_EQ(e.size(), 1u);
    // 12 characters of text, the 28-byte header and the terminating zero: 41 bytes. The string
    // comparison below relies on that zero.
    EXPECT_EQ(e[0].bytes.size(), std::strlen("disk on fire") + 29);
    EXPECT_EQ(e[0].bytes[7], EVT_SEV_CRITICAL);
    EXPECT_EQ(e[0].bytes[8], 33);
    EXPECT_EQ(e[0].bytes[10], 2);
    EXPECT_STREQ(reinterpret_cast<const char *>(e[0].bytes.data() + 28), "disk on fire");
}

TEST(EvtChannelDown, LogThatStaysDisabled) {
    // Firmware variables need the "$EVT" entry, and there is none.
    auto p = chantest::default_profile();
    Machine m(p, false);
    m.inst->pRomInterface->pRomEVTEntry = nullptr;
    // The missing entry alone does not keep the log down: once this bit is cleared below, the same
    // instance comes up with the pointer still null.
    m.inst->pRomInterface->RomEnv[2] |= ROMENV_EV_NEEDS_EVS;
    EXPECT_EQ(toveki_initialize_IML(m.inst), 1);
    std::uint32_t v = 9;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_IMLX, EVT_PRESENT, &v), 1);
    // The failed request leaves the caller's value as it was, unlike the disabled case on a log
    // that had come up, which answers 0.
    EXPECT_EQ(v, 9u);
    EVT_HEADER h{};
    h.wEvtLength = sizeof h;
    EXPECT_EQ(tovekevt_iml_log(EVT_CHOICE_APPEND, 0, 0, &h), EVT_NOT_ENABLED);
    // without the requirement the log comes up, and what reaches the firmware answers 1
    m.inst->pRomInterface->RomEnv[2] = 0;
    EXPECT_EQ(toveki_initialize_IML(m.inst), 0);
    EXPECT_EQ(tovekevt_iml_log(EVT_CHOICE_READ, 0, 0, &h), 1);
    EXPECT_EQ(tovekevt_iml_log(EVT_CHOICE_APPEND, 0, 0, &h), 1);
    EXPECT_TRUE(m.store.entries().empty());
}

}  // namespace
