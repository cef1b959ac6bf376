// NMI handling: the kinds with their IML entries, messages and results, the
// ASR expiry in both branches, the nested NMI, an unreadable source, and
// the machine-check callback's report.
#include <gtest/gtest.h>

#include "driver/worker/tests/worker_rig.h"

namespace {

using wrig::Driver;

// Fixture for the NMI tests: a booted, initialised driver whose IML entries are copied into
// wrig::g_entries. Tests either hand a source record straight to the logging routine through
// log(), or place it in the firmware and enter through a callback.
class Nmi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(d.boot(), 0);
        ASSERT_EQ(d.start(), 0);
        // g_entries is shared by the whole test program, so entries left by an earlier test must
        // go before back() or a size is relied on. Capture starts after bring-up, which keeps
        // bring-up's own entries out as well.
        wrig::g_entries.clear();
        OSC_ImlHandler = wrig::capture;
    }
    // hour 5, day 12, month 3, year 7 (2007)
    static std::array<std::uint8_t, 8> source(std::uint8_t kind, std::uint32_t err) {
        // Packed time: hour in bits 0-4, day from bit 5, month from bit 10, year from bit 14. Here
        // t is 0x1CD85, stored low byte first as 85 CD 01.
        const std::uint32_t t = 5 | 12u << 5 | 3u << 10 | 7u << 14;
        // Record layout: the kind, three time bytes, then the four error bytes, low byte first. An
        // err of 0x07000000 therefore puts 7 in the last byte.
        return {kind, std::uint8_t(t), std::uint8_t(t >> 8), std::uint8_t(t >> 16), std::uint8_t(err),
                std::uint8_t(err >> 8), std::uint8_t(err >> 16), std::uint8_t(err >> 24)};
    }
    // Calls the logging routine directly, so the handler's nesting and processor checks play no
    // part in the result.
    int log(std::uint8_t kind, std::uint32_t err) {
        auto rec = source(kind, err);
        return tovekc_log_nmi_error(rec.data(), d.inst());
    }
    // Reads the newest captured entry, so at least one must exist; back() on an empty list is
    // undefined.
    const EVT_HEADER *entry() const { return reinterpret_cast<const EVT_HEADER *>(wrig::g_entries.back().data()); }
    // The free-form bytes follow the header. capture() copies wEvtLength bytes, header included,
    // so an index must stay below that length less the header.
    const std::uint8_t *free_form() const { return wrig::g_entries.back().data() + sizeof(EVT_HEADER); }
    Driver d;
};

// One row of the kinds table. length is the whole entry with its header, and form may be shorter
// than the free-form data: only the bytes listed are compared.
struct KindCase {
    std::uint8_t kind;
    std::uint32_t err;
    int cls, code, length;   // cls 0: no entry
    std::vector<std::uint8_t> form;   // leading free-form bytes
    const char *message;
    int result;
};

TEST_F(Nmi, KindsTable) {
    // How err is read depends on the kind. Processor numbers print one higher than the top byte:
    // 0x01000000 gives CPU 2. For kind 32 the top byte is the bus, and the next, 0xAB, splits into
    // device 21 (upper five bits) and function 3 (lower three). Kind 0xAB prints as 0x2b, without
    // its top bit, yet its entry keeps the full byte.
    const KindCase cases[] = {
        {1, 0x00000302, 3, 2, 32, {0x02, 0x03}, "NMI - Uncorrectable memory error - Hour 5 - 3/12/2007\nSlot:  2   Module  3", 1},
        {2, 0x07000000, 7, 1, 32, {7}, "NMI - Expansion bus master timeout (Slot 7) Hour 5 - 3/12/2007", 1},
        {3, 0, 7, 2, 32, {}, "NMI - Expansion bus slave timeout - Hour 5 - 3/12/2007", 1},
        {4, 0, 7, 3, 32, {}, "NMI - Expansion board error - Hour 5 - 3/12/2007", 1},
        {5, 0, 7, 4, 32, {}, "NMI - Expansion bus arbitration error - Hour 5 - 3/12/2007", 1},
        {6, 0x01000000, 14, 1, 32, {}, "NMI - Processor cache parity error (CPU 2) Hour 5 - 3/12/2007", 1},
        {7, 0x01000A0B, 5, 2, 32, {0x0A, 0x0B, 7}, "NMI - Processor parity error (CPU 2) Hour 5 - 3/12/2007", 1},
        {8, 0, 0, 0, 0, {}, "NMI - System concurrency error - Hour 5 - 3/12/2007", 1},
        {14, 0, 5, 2, 32, {0, 0, 14}, "NMI - Processor internal error 1 (CPU 1) Hour 5 - 3/12/2007", 1},
        {15, 0, 5, 2, 32, {0, 0, 15}, "NMI - Processor address error 1 (CPU 1) Hour 5 - 3/12/2007", 1},
        {16, 0, 5, 2, 32, {0, 0, 16}, "NMI - Processor internal error 2 (CPU 1) Hour 5 - 3/12/2007", 1},
        {17, 0, 5, 2, 32, {0, 0, 17}, "NMI - Processor address error 2 (CPU 1) Hour 5 - 3/12/2007", 1},
        {18, 0x03000000, 5, 2, 32, {0, 0, 18}, "NMI - Processor local error (CPU 4) Hour 5 - 3/12/2007", 1},
        {19, 0, 0, 0, 0, {}, "NMI - Failsafe timer expiration (CPU 1) Hour 5 - 3/12/2007", 1},
        {20, 0, 0, 0, 0, {}, "NMI - Software generated interrupt (CPU 1) Hour 5 - 3/12/2007", 1},
        {32, 0x02AB0000, 8, 1, 35, {1, 0, 0, 0, 2, 21, 3},
         "NMI - PCI Bus parity error (Bus 2, dev 21, func 3) Hour 5 - 3/12/2007", 1},
        {35, 0x00000011, 6, 1, 32, {0x11}, "NMI (BERR) - Data Parity Error  - Hour 5 - 3/12/2007", 1},
        {35, 0x00000010, 6, 1, 32, {0x10}, "NMI (BERR) - Address Parity Error  - Hour 5 - 3/12/2007", 1},
        {38, 0x00440000, 4, 1, 29, {0x44}, "NMI - System Tag RAM failure - Hour 5 - 3/12/2007", 1},
        {39, 0, 14, 4, 28, {}, "NMI - Dump Switch has been pressed - Hour 5 - 3/12/2007", 1},
        {40, 0x12345678, 6, 2, 32, {0x78, 0x56, 0x34, 0x12},
         "NMI - Intermodule Bus Error (0x12345678) Hour 5 - 3/12/2007", 1},
        {42, 0, 14, 6, 28, {}, "NMI - Virtual Dump Switch has been pressed - Hour 5 - 3/12/2007", 1},
        {9, 0, 20, 1, 30, {9}, "Unknown Non-Maskable Interrupt (NMI) error (0x9) Hour 5 - 3/12/2007", 0},
        {33, 0, 20, 1, 30, {33}, "Unknown Non-Maskable Interrupt (NMI) error (0x21) Hour 5 - 3/12/2007", 0},
        {127, 0, 20, 1, 30, {127}, "Unknown Non-Maskable Interrupt (NMI) error (0x7f) Hour 5 - 3/12/2007", 0},
        {0xAB, 0, 20, 1, 30, {0xAB}, "Unknown Non-Maskable Interrupt (NMI) error (0x2b) Hour 5 - 3/12/2007", 0},
    };
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.message);
        // Entries pile up across the rows, so each row is judged by growth from this size.
        const std::size_t before = wrig::g_entries.size();
        EXPECT_EQ(log(c.kind, c.err), c.result);
        EXPECT_EQ(d.count(std::string("tovek: ") + c.message), 1);
        if (c.cls == 0) {
            EXPECT_EQ(wrig::g_entries.size(), before);
            continue;
        }
        // Must stop the test on failure: the checks below would otherwise read the previous row's
        // entry.
        ASSERT_EQ(wrig::g_entries.size(), before + 1);
        EXPECT_EQ(entry()->wClass, c.cls);
        EXPECT_EQ(entry()->wCode, c.code);
        EXPECT_EQ(entry()->wEvtLength, c.length);
        EXPECT_EQ(entry()->bSeverity, 15);
        for (std::size_t i = 0; i < c.form.size(); ++i) EXPECT_EQ(free_form()[i], c.form[i]) << "byte " << i;
    }
    EXPECT_EQ(d.count("tovek: The ASR Timer has been disabled."), 2);   // kinds 39 and 42
}

TEST_F(Nmi, UnreadableSourceAndYearsWithoutADay) {
    // 0xFF is told apart from kind 127, though both give 0x7F without the top bit: it has its own
    // message and a 32-byte entry instead of 30.
    std::uint8_t rec[8] = {0xFF, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(tovekc_log_nmi_error(rec, d.inst()), 0);
    EXPECT_EQ(entry()->wClass, 20);
    EXPECT_EQ(entry()->wCode, 1);
    EXPECT_EQ(entry()->wEvtLength, 32);
    EXPECT_EQ(d.count("tovek: Unrecoverable Non-Maskable Interrupt (NMI) error"), 1);
    // day 0: the raw two-digit year; 98 and later are the 1900s
    const std::uint32_t raw = 7 | 0u << 5 | 1u << 10 | 3u << 14, old = 1 | 2u << 5 | 1u << 10 | 99u << 14;
    // The four bytes not listed are zero, so err is 0 for both records.
    std::uint8_t a[8] = {3, std::uint8_t(raw), std::uint8_t(raw >> 8), std::uint8_t(raw >> 16)};
    std::uint8_t b[8] = {3, std::uint8_t(old), std::uint8_t(old >> 8), std::uint8_t(old >> 16)};
    tovekc_log_nmi_error(a, d.inst());
    tovekc_log_nmi_error(b, d.inst());
    EXPECT_EQ(d.count("tovek: NMI - Expansion bus slave timeout - Hour 7 - 1/0/3"), 1);
    EXPECT_EQ(d.count("tovek: NMI - Expansion bus slave timeout - Hour 1 - 1/2/1999"), 1);
}

TEST_F(Nmi, AsrExpiryDumpBranchOnlyWhenTheFlagsAreExactlyOne) {
    // Replaces the flags given at start, which included TOVEK_UF_DEBUG; with that bit left on, the
    // expiry would take the shutdown branch. The dump case has to come first, because the shutdown
    // case leaves state that changes later answers.
    d.inst()->ulUserFlags = TOVEK_UF_ASR_DUMP;
    EXPECT_EQ(log(27, 0), 1);
    EXPECT_EQ(entry()->wClass, 13);
    EXPECT_EQ(entry()->wCode, 2);
    EXPECT_EQ(entry()->wEvtLength, 71);
    // The string comparison also needs the terminating zero to lie inside the captured entry.
    EXPECT_STREQ(reinterpret_cast<const char *>(free_form()), " (tovek device driver alerted)");
    EXPECT_EQ(d.count("tovek: NMI - Automatic Server Recovery timer expiration - Hour 5 - 3/12/2007"), 1);
    EXPECT_EQ(d.count("tovek: ASR is configured to perform a System Dump!Hour 5 - 3/12/2007"), 1);
    EXPECT_FALSE(tovekc_state(d.inst()) & TOVEK_ASR_SHUTDOWN);
    EXPECT_TRUE(ddi::shutdown_requests().empty());

    // with debug messages on as well: the shutdown branch
    d.inst()->ulUserFlags = TOVEK_UF_ASR_DUMP | TOVEK_UF_DEBUG;
    EXPECT_EQ(log(27, 0), 2);
    EXPECT_EQ(d.inst()->ulShutdownReason, 244u);
    EXPECT_EQ(tovekc_state(d.inst()) & (TOVEK_ASR_SHUTDOWN | TOVEK_TERMINATING), TOVEK_ASR_SHUTDOWN | TOVEK_TERMINATING);
    EXPECT_EQ(d.count("tovek: Attempting to shutdown due to ASR timer expiration!"), 1);
    EXPECT_FALSE(ddi::shutdown_requests().empty());
    // an ASR shutdown under way: later NMIs are answered 2 without an entry
    const std::size_t n = wrig::g_entries.size();
    // Kind 3 normally returns 1 and adds an entry, so the 2 here comes from the shutdown state and
    // not from the kind.
    EXPECT_EQ(log(3, 0), 2);
    EXPECT_EQ(wrig::g_entries.size(), n);
}

TEST_F(Nmi, CallbackOnTheFirstProcessorThenANestedNmi) {
    auto rec = source(4, 0);
    // The handler takes no record argument; it gets the source from the firmware, so this must be
    // set before the call.
    d.fw->set_nmi_source({rec.begin(), rec.end()});
    TOVEK_DATA *inst = d.inst();
    // The handler passes on the logging result and leaves TOVEK_IN_NMI set, which is what makes
    // the second call below count as nested.
    EXPECT_EQ(tovekw_nmi_handler(inst), 1);
    EXPECT_TRUE(tovekc_state(inst) & TOVEK_IN_NMI);
    EXPECT_EQ(entry()->wClass, 7);
    EXPECT_EQ(entry()->wCode, 3);
    EXPECT_EQ(d.count("tovek: NMI - Expansion board error - Hour 5 - 3/12/2007"), 1);
    EXPECT_EQ(d.k->machine().ports.in(0x70, 1) & 0xFF, 0xFFu) << "port 0x70 is not modelled";
    // the ROM entries are the firmware's own now
    EXPECT_EQ(inst->pRomInterface->pRomCRUEntry, inst->pRomInterface->pRomSlowCRUEntry);
    const std::size_t n = wrig::g_entries.size();
    EXPECT_EQ(tovekw_nmi_handler(inst), 2);
    EXPECT_EQ(wrig::g_entries.size(), n);
    EXPECT_EQ(d.count("tovek: Nested NMI Occurred on Processor 0!  Reason:  0xff"), 1);
    // an unreadable source through the callback path
    tovekc_clear_state(inst, TOVEK_IN_NMI);
    d.fw->set_nmi_source({});
    // With the in-NMI state cleared this is a first NMI again, so the empty source reaches the
    // logging step and yields 0, not the nested answer 2.
    EXPECT_EQ(tovekw_nmi_handler(inst), 0);
    EXPECT_EQ(entry()->wClass, 20);
}

TEST_F(Nmi, SecondaryProcessorReturnsOnlyDuringAnAsrShutdown) {
    // Set before the thread starts: without an ASR shutdown, a secondary processor does not return
    // from the handler, and the join below would hang.
    tovekc_set_state(d.inst(), TOVEK_ASR_SHUTDOWN);
    int r = -1;
    std::thread cpu1([&] {
        // The handler picks its path by the processor it runs on, so a thread of its own takes the
        // part of processor 1.
        ddi_bind_cpu(1);
        r = tovekw_nmi_handler(d.inst());
    });
    // r is a plain int written by the other thread; the join makes it readable here.
    cpu1.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(d.count("tovek: Spinning for 2 seconds!"), 1);
    EXPECT_EQ(d.count("tovek: Fatal NMI Detected - Processor 1 spinning!"), 0);
}

TEST_F(Nmi, MachineCheckCallbackReportsTheKernelsInformation) {
    auto rec = source(6, 0);
    d.fw->set_nmi_source({rec.begin(), rec.end()});
    // The first value, 3, goes with both the address and misc being reported valid. Each pair is
    // low word then high: 0x1000 and 0x2 print as High 0x2, Low 0x1000.
    mca_info_t info{3, 0x1000, 0x2, 0x55, 0x66};
    EXPECT_EQ(ddi::run_mca_callbacks(info), 1);
    EXPECT_EQ(d.count("tovek:  MCA Handler has been called!"), 1);
    EXPECT_EQ(d.count("       Physical Address is valid - High: 0x2  Low: 0x1000"), 1);
    EXPECT_EQ(d.count("       mci_misc is valid - High: 0x66  Low: 0x55"), 1);
    EXPECT_EQ(d.count("tovek: (MCA) tovekc_common_mca_hndlr!"), 1);
    // Class 14 is the entry for kind 6, showing that the machine-check path went on to log the
    // firmware's NMI source.
    EXPECT_EQ(entry()->wClass, 14);
    // a bus initialisation in progress on this processor
    d.fw->write_msr(0, 0x179, 2);
    // In the x86 machine-check layout the low byte of MSR 0x179 is the bank count, so 2 covers
    // banks 0 and 1, and 0x405 is the status of bank 1. Bit 63 marks that status valid; code 3 is
    // the bus initialisation.
    d.fw->write_msr(0, 0x405, (1ull << 63) | 3);
    EXPECT_EQ(tovekc_common_mca_hndlr(d.inst()), 1);
    EXPECT_EQ(d.count("tovek: (MCA) Processor BINIT in progress!"), 1);
}

}  // namespace
