// Bring-up: which boards the add step accepts, the board's interrupt line,
// initialise on the default machine (and a failed one retried), the
// power-off path, and remove of a driver that was never initialised.
#include <gtest/gtest.h>

#include "driver/hw/asic.h"
#include "driver/worker/tests/worker_rig.h"

namespace {

using wrig::Driver;

// Returns a reference into the profile of the first board; the tests edit it before boot().
nlohmann::json &values(Driver &d) { return d.profile["boards"][0]["values"]; }

// One machine set-up with the results expected from it. The add and verify results are separate
// fields because they can differ for the same board.
struct BoardCase {
    const char *brdid;
    const char *sbrdid;   // null: none
    const char *eisa;     // port 0xC80, null: the profile's
    // The result of boot(); 0 means the board was accepted.
    int add;
    int verify;
    const char *message;  // the console line, or null
};

// The first board id can be enough by itself, as in the first row, or the second id can decide:
// 0x59CCA0F0 is accepted with 0x59CCB0F3 but refused with 0x12345678. In the refusals that print a
// code, it is the EISA id or the board id in lower-case hex without leading zeros, so 0x0116CC59
// appears as 0x116cc59.
TEST(BringUp, BoardAcceptanceTable) {
    const BoardCase cases[] = {
        {"0x59CC00D7", nullptr, nullptr, 0, 0, nullptr},
        {"0x59CCB203", "0x59CCB0F3", nullptr, 0, 0, nullptr},
        {"0x59CCB203", "0x4D2A3305", nullptr, 19, 0, nullptr},
        {"0x59CCA0F0", "0x59CCB0F3", nullptr, 0, 0, nullptr},
        {"0x59CCA0F0", "0x59CCF3B0", "0x0116CC59", 122, 0, "tovek: This server is not supported. Code: 0x116cc59"},
        {"0x59CCA0F0", "0x59CCF3B0", "0x0216CC59", 122, 0, "tovek: This server is not supported. Code: 0x216cc59"},
        {"0x59CCA0F0", "0x12345678", nullptr, 19, 19, nullptr},
        {"0x59CCA0F0", nullptr, nullptr, 19, 19, nullptr},
        {"0x12345678", nullptr, nullptr, 122, 19, "tovek: This server is not supported. Code: 0x12345678"},
    };
    for (const BoardCase &c : cases) {
        SCOPED_TRACE(std::string(c.brdid) + " " + (c.sbrdid ? c.sbrdid : "-") + " " + (c.eisa ? c.eisa : "-"));
        // A new machine for every row keeps profile edits, console lines and callback counts from
        // carrying over.
        Driver d;
        values(d)["BRDID"] = c.brdid;
        // Without a second id the key is erased, so a value from the default profile cannot
        // influence the row.
        if (c.sbrdid) values(d)["SBRDID"] = c.sbrdid;
        else values(d).erase("SBRDID");
        if (c.eisa) d.profile["rom"]["eisa_port_id"] = c.eisa;
        EXPECT_EQ(d.boot(), c.add);
        // Verify is asked whatever the add step answered: the third row expects 19 from add and
        // still 0 from verify.
        EXPECT_EQ(tovekw_drvinfo.drv_ops->d_config(CFG_VERIFY, nullptr, 1), c.verify);
        if (c.message) {
            EXPECT_EQ(d.count(c.message), 1);
        }
        const int banner = d.count("tovek:   zorv MerVanta Kelvaro Driver (rev 7.811d)");
        EXPECT_EQ(banner, c.add == 0 ? 1 : 0);
        // An accepted board holds one NMI callback and one attached interrupt. A refused one must
        // leave neither, and no instance.
        if (c.add == 0) {
            EXPECT_EQ(ddi::callbacks(DRV_CB_NMI), 1);
            EXPECT_EQ(ddi::attached_interrupts(), 1);
        } else {
            EXPECT_EQ(ddi::callbacks(DRV_CB_NMI), 0);
            EXPECT_EQ(ddi::attached_interrupts(), 0);
            EXPECT_EQ(d.k->instance("tovek"), nullptr);
        }
    }
    // the configuration functions the driver does not have
    EXPECT_EQ(tovekw_drvinfo.drv_ops->d_config(CFG_SUSPEND, nullptr, 1), 122);
    EXPECT_EQ(tovekw_drvinfo.drv_ops->d_config(7, nullptr, 1), 122);
}

TEST(BringUp, NoInterruptLineBecomesLine13WithTypeThreeAndTheDefaultMask) {
    Driver d;
    values(d)["IRQ"] = 255;
    ASSERT_EQ(d.boot(), 0);
    EXPECT_EQ(d.inst()->ulIrq, 255u);
    // Both start at 0, so a value missing from the resource list fails the checks below.
    std::uint32_t irq = 0, type = 0;
    for (auto &v : ddi::rm_values(1)) {
        if (v.name == "IRQ") std::memcpy(&irq, v.bytes.data(), 4);
        if (v.name == "ITYPE") std::memcpy(&type, v.bytes.data(), 4);
    }
    EXPECT_EQ(irq, 13u);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(toveki_asic_int_mask(d.inst()), 0x2000);
}

TEST(BringUp, InitialiseOnTheDefaultMachineAndRemoveWithoutInitialise) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    HEALTH_DATA *hd = d.hd();
    // These windows are checked before start(), so they come from the add step and not from
    // initialise.
    EXPECT_EQ(hd->AsicData.ulIoBase, 0x1800u);
    EXPECT_EQ(hd->AsicData.ulMemBase, 0xFEB00000u);
    EXPECT_EQ(hd->AsicData.pOSadvsm, &OSC_SyncFuncCall);
    ASSERT_EQ(d.start(), 0);
    TOVEK_DATA *inst = d.inst();
    // Compares against both bits, since a plain non-zero test would pass with one of them set.
    EXPECT_EQ(tovekc_state(inst) & (TOVEK_INITIALISED | TOVEK_INTR_LIVE), TOVEK_INITIALISED | TOVEK_INTR_LIVE);
    EXPECT_NE(inst->pMcaData, nullptr);
    EXPECT_GT(inst->ulPollPeriod, 0u);
    EXPECT_LE(inst->ulPollPeriod, 60u);
    EXPECT_EQ(d.k->machine().clock.pending_timers(), 3);   // poll, one minute, and the ASR watchdog counting
    EXPECT_TRUE(d.models->asic->asr_running());
    EXPECT_TRUE(d.fw->variable("QXPHOB", nullptr));
    EXPECT_EQ(d.count("tovek: SHAFT Parsing failed!!"), 0);
    EXPECT_EQ(d.count("tovek: Unable to initialize the zorv MerVanta Kelvaro ASIC!"), 0);
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_INIT, nullptr), 1);   // once initialised, a second one is refused
}

TEST(BringUp, RemoveWithoutInitialiseSkipsTheWait) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    d.pumping = false;
    // Taken while the instance is still allocated, which is why the check after removal expects
    // fewer blocks and not the same number.
    const long blocks = ddi::counters().kmem_blocks;
    const std::uint64_t now = d.k->clock().now_us();
    ddi::remove_boards("tovek");   // never initialised: no 5-second wait, nothing left behind
    // A wait would have moved the simulated clock, so an equal time shows that none took place.
    EXPECT_EQ(d.k->clock().now_us(), now);
    EXPECT_LT(ddi::counters().kmem_blocks, blocks);
    EXPECT_EQ(d.k->instance("tovek"), nullptr);
    EXPECT_EQ(ddi::callbacks(DRV_CB_NMI), 0);
    EXPECT_EQ(ddi::attached_interrupts(), 0);
}

TEST(BringUp, AFailedInitialiseCanBeRetriedWithoutDuplicateIds) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    // The ASIC fails its set-up the first time: no window.
    ASICDATA &a = d.hd()->AsicData;
    const std::uint8_t io = a.bIoSpace, mem = a.bMemSpace;
    // Clearing both flags leaves the ASIC neither an I/O nor a memory window. The test never sets
    // them again, so the successful retry also shows that they were rebuilt.
    a.bIoSpace = a.bMemSpace = 0;
    ASSERT_EQ(d.info(), 0);
    KTHREAD_INFO b{};
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_INIT, &b), 1);
    EXPECT_EQ(d.count("tovek: Unable to initialize the zorv MerVanta Kelvaro ASIC!"), 1);
    // The bit must stay clear after a failure, because an initialised driver refuses a further
    // TOVEK_KTHREAD_INIT.
    EXPECT_FALSE(tovekc_state(d.inst()) & TOVEK_INITIALISED);
    (void)io;
    (void)mem;
    // the next attempt starts from a fresh block with the add step's windows
    EXPECT_EQ(d.ioctl(TOVEK_KTHREAD_INIT, &b), 0);
    EXPECT_TRUE(tovekc_state(d.inst()) & TOVEK_INITIALISED);
    // Searches the console journal after both attempts, so a duplicate reported by either one is
    // found.
    for (const auto &e : d.k->journal().of_kind("console"))
        EXPECT_EQ(e.text.find("Duplicate"), std::string::npos) << e.text;
    EXPECT_EQ(d.count("tovek: SHAFT Parsing failed!!"), 0);
}

TEST(BringUp, PowerOffAfterAnAsrShutdownLogsItsEntry) {
    Driver d;
    ASSERT_EQ(d.boot(), 0);
    ASSERT_EQ(d.start(), 0);
    // Cleared after start(), so entries logged during bring-up do not count.
    wrig::g_entries.clear();
    OSC_ImlHandler = wrig::capture;
    // The replacement lambda captures nothing, so its counter needs static storage. It is reset by
    // a separate assignment because a static initialiser would run just once if the test were
    // repeated.
    static int awaited;
    awaited = 0;
    // Counts the call and returns at once, which lets the handler come back to the test.
    toveki_await_asr_reset = [](TOVEK_DATA *) { ++awaited; };
    TOVEK_DATA *inst = d.inst();
    // no ASR shutdown: the configuration function does nothing
    EXPECT_EQ(tovekw_drvinfo.drv_ops->d_config(CFG_POWEROFF, inst, 1), 122);
    EXPECT_TRUE(wrig::g_entries.empty());
    tovekc_set_state(inst, TOVEK_ASR_SHUTDOWN);
    EXPECT_EQ(tovekw_poweroff_handler(inst), 0);
    // Exactly one entry is expected, and the check is fatal because the next lines read the first
    // element.
    ASSERT_EQ(wrig::g_entries.size(), 1u);
    const auto &e = wrig::g_entries[0];
    const auto *h = reinterpret_cast<const EVT_HEADER *>(e.data());
    EXPECT_EQ(h->wEvtLength, 74);
    EXPECT_EQ(h->wClass, 33);
    EXPECT_EQ(h->wCode, 2);
    EXPECT_EQ(h->bSeverity, 2);
    // The text starts directly after the header and must be null-terminated within the entry for
    // this comparison.
    EXPECT_STREQ(reinterpret_cast<const char *>(e.data() + sizeof(EVT_HEADER)),
                 "tovek: ASR performed a successful OS shutdown");
    EXPECT_EQ(d.count("tovek: ASR Shutdown has completed normally."), 1);
    // Without the power-off bit the handler goes through the reset wait once and answers 0.
    EXPECT_EQ(awaited, 1);
    // with the power-off bit too: the soft-off, the ASR timer stopped, answer 1
    tovekc_set_state(inst, TOVEK_POWEROFF);
    EXPECT_EQ(tovekw_poweroff_handler(inst), 1);
    // From here on the hook no longer returns: it loops in delays of 1000 instead of counting, so
    // a later call that reaches it would not come back.
    toveki_await_asr_reset = [](TOVEK_DATA *) {
        for (;;) tovekw_microdelay(1000);
    };
}

}  // namespace
