// zorvasmxl's ROM interface in process: the NVRAM semaphore retry, the
// BIOS32 directory search, the CRU service and its absence, the SMBIOS
// walkers, and a hand-written fixture against the image and the driver.
#include <cstring>

#include "mpdriver/zorvasmxl/tests/zorv_fixture.h"
#include "sim/tables/shaft_builder.h"

using namespace zorvasmxl;
using zorvtest::Machine;
using zorvtest::umx_profile;

namespace {

// Clears the whole block first, so that flags and arguments hold no leftovers, then puts the
// function in the high byte and the sub-function in the low one.
CMN_REGISTERS cru_call(std::uint8_t function, std::uint8_t sub) {
    CMN_REGISTERS r;
    std::memset(&r, 0, sizeof r);
    r.u1.b.h = function;
    r.u1.b.l = sub;
    return r;
}

// Matched as literal text, so the long runs of spaces belong to the message and must stay as they
// are.
const std::string kSemaphoreNotice =
    "zorvasmxl: The HW semaphore that is                     used to synchronize NVRAM access between the ROM      "
    "                    and the uMX is locked! See the man page for details.";

}  // namespace

TEST(ZorvRom, SemaphoreBusyRetriesThenReleases) {
    // busy is how many times the service answers busy. 499 is still outlasted by retries: 500
    // calls and no notice. At 500 the driver gives up waiting, prints the notice, writes port 0xe1
    // and calls once more. With 600 it also stops at 501, because the write frees the semaphore.
    struct Case {
        int busy;
        std::size_t calls;
        int notices;
    } cases[] = {{0, 1, 0}, {499, 500, 0}, {500, 501, 1}, {600, 501, 1}};
    for (auto &c : cases) {
        Machine m;
        ASSERT_EQ(m.added, 1) << m.error;
        m.k.journal().set_wanted("port", true);
        // Drops the calls made while the driver attached, so the count below covers this request
        // alone.
        m.models->cru.calls.clear();
        m.models->cru.set_busy(c.busy);
        CMN_REGISTERS r = cru_call(6, 4);   // read health LED 1
        EXPECT_EQ(zorvasmxl_sios_CRURequest(&r), 1) << c.busy;
        EXPECT_EQ(m.models->cru.calls.size(), c.calls) << c.busy;
        EXPECT_EQ(r.u1.b.h, 0) << c.busy;
        EXPECT_EQ(r.reflags & 1, 0u) << c.busy;
        EXPECT_EQ(m.console_count(kSemaphoreNotice), c.notices) << c.busy;
        // The release write must appear exactly as often as the notice, so a semaphore that frees
        // itself in time is never forced.
        EXPECT_EQ(m.k.journal().count("port", "port 0xe1 width 1 value 0x0"), c.notices) << c.busy;
        EXPECT_EQ(m.models->cru.busy(), 0) << c.busy;
        EXPECT_EQ(ddi::spin_locks_held(), 0);
    }
}

TEST(ZorvRom, MakeRomCallModes) {
    Machine m;
    CMN_REGISTERS r = cru_call(6, 4);
    // Of modes 0 to 4 just mode 2 makes the call. The others return 0 without reaching the
    // service, as does a null entry point in mode 2.
    for (int mode : {0, 1, 3, 4}) EXPECT_EQ(zorvasmxl_sios_MakeRomCall(&r, m.inst->pRomCntrl->pRomCRUEntry, mode, m.inst), 0);
    EXPECT_EQ(zorvasmxl_sios_MakeRomCall(&r, nullptr, 2, m.inst), 0);
    EXPECT_TRUE(m.models->cru.calls.empty());
    // In NMI context the ROM lock is not taken.
    zorvasmxl_set_state(m.inst, ZS_IN_NMI);
    zorvasmxl_priv_LockRom(m.inst);
    // Made between the lock and unlock calls, as in normal use, to show that the ROM call still
    // goes through in this state.
    EXPECT_EQ(zorvasmxl_sios_MakeRomCall(&r, m.inst->pRomCntrl->pRomCRUEntry, 2, m.inst), 1);
    zorvasmxl_priv_UnLockRom(m.inst);
    EXPECT_EQ(m.models->cru.calls.size(), 1u);
}

TEST(ZorvRom, DirectorySearch) {
    // Lists the entry points in the order the driver must store them. There is room for two, so a
    // third directory is found but not kept.
    struct Case {
        const char *what;
        nlohmann::json directories;
        std::vector<std::uint32_t> recorded;   // entry points
    } cases[] = {
        {"bad checksum skipped",
         nlohmann::json::parse(R"([{"address": "0xF0100", "entry": "0xF0110", "checksum": "bad"},
                                   {"address": "0xFD000", "entry": "0xFD010"}])"),
         {0xFD010}},
        {"third never recorded",
         nlohmann::json::parse(R"([{"address": "0xF0100", "entry": "0xF0110"}, {"address": "0xE4000", "entry": "0xE4010"},
                                   {"address": "0xD0100", "entry": "0xD0110"}])"),
         {0xF0110, 0xE4010}},
        {"option ROM ranges searched after a find",
         nlohmann::json::parse(R"([{"address": "0xFD000", "entry": "0xFD010"}, {"address": "0xC8100", "entry": "0xC8110"}])"),
         {0xFD010, 0xC8110}},
    };
    for (auto &c : cases) {
        nlohmann::json p = umx_profile();
        p["rom"]["directories"] = c.directories;
        Machine m(p);
        ASSERT_EQ(m.added, 1) << c.what << " " << m.error;
        ZORVASMXL_ROMCNTRL *rom = m.inst->pRomCntrl;
        // Asserted before the loop, which would otherwise read array entries that were never
        // filled.
        ASSERT_EQ(rom->ulTotalBIOS32SDsFound, c.recorded.size()) << c.what;
        for (std::size_t i = 0; i < c.recorded.size(); ++i) {
            const BIOS32SD &d = rom->Bios32SDArray[i];
            EXPECT_EQ(d.Header.ulEntryPoint, c.recorded[i]) << c.what;
            // The entry point is split into page and offset: 0xFD010 becomes 0xFD000 and 0x010.
            // The mapped length of 8192 covers two pages.
            EXPECT_EQ(d.Address.ulEntryPointPhysAddress, c.recorded[i] & ~0xFFFu) << c.what;
            EXPECT_EQ(d.Address.ulEntryPointOffset, c.recorded[i] & 0xFFFu) << c.what;
            EXPECT_EQ(d.Address.ulEntryPointLength, 8192u) << c.what;
            ASSERT_NE(d.Address.pEntryPoint, nullptr) << c.what;
        }
        EXPECT_EQ(rom->bCRUPresent, 1) << c.what;
    }
}

TEST(ZorvRom, ChecksumAndHeaderChecks) {
    std::uint8_t zero[4] = {0, 0, 0, 0};
    // The bytes must sum to zero modulo 256. Four zeros do, {1, 0} does not, and a length of 0 is
    // refused although its empty sum is zero.
    EXPECT_EQ(zorvasmxl_sios_VerifyChecksum(zero, 4), 1);
    EXPECT_EQ(zorvasmxl_sios_VerifyChecksum(zero, 0), 0);
    std::uint8_t odd[2] = {1, 0};
    EXPECT_EQ(zorvasmxl_sios_VerifyChecksum(odd, 2), 0);
    // A length of 16 units counts 256 bytes modulo 256: nothing to sum, no directory.
    std::uint8_t h[16] = {'_', '3', '2', '_', 0, 0, 0, 0, 0, 16, 0};
    EXPECT_EQ(zorvasmxl_sios_CheckForBIOS32Support(h), 0);
}

TEST(ZorvRom, WithoutCruService) {
    nlohmann::json p = umx_profile();
    // The directory stays, but the service it would lead to is gone, so the attach succeeds with
    // no CRU entry.
    p["rom"]["services"].erase("$CRU");
    Machine m(p);
    ASSERT_EQ(m.added, 1) << m.error;
    EXPECT_EQ(m.inst->pRomCntrl->bCRUPresent, 0);
    EXPECT_EQ(m.inst->pRomCntrl->pRomCRUEntry, nullptr);
    // Starts as neither 0 nor 1, so the check below proves that the call wrote it.
    std::uint8_t present = 9;
    zorvasmxl_sios_RomIsCruPresent(&present, m.inst);
    EXPECT_EQ(present, 0);
    CMN_REGISTERS r = cru_call(6, 4);
    // A missing service is reported twice, by the return value and by the low flag bit, so callers
    // that test either one see the failure.
    EXPECT_EQ(zorvasmxl_sios_CRURequest(&r), 0);
    EXPECT_EQ(r.reflags & 1, 1u);
    EXPECT_TRUE(m.models->cru.calls.empty());
}

TEST(ZorvRom, SmbiosWalkers) {
    Machine m;
    ASSERT_EQ(m.added, 1);
    std::uint8_t *rec = nullptr;
    ASSERT_EQ(zorvasmxl_sios_GetSMBIOSRecordByType(0, 0, &rec), 1);
    // Number 0 and a number past the last string both give an empty string, not null.
    EXPECT_STREQ(zorvasmxl_sios_GetSMBIOSStringByNumber(rec, 0), "");
    EXPECT_STREQ(zorvasmxl_sios_GetSMBIOSStringByNumber(rec, 1), "Varnel");
    EXPECT_STREQ(zorvasmxl_sios_GetSMBIOSStringByNumber(rec, 3), "10/25/2006");
    EXPECT_STREQ(zorvasmxl_sios_GetSMBIOSStringByNumber(rec, 4), "");
    EXPECT_EQ(zorvasmxl_sios_GetSMBIOSRecordByType(4, 1, &rec), 1);
    // Bytes 2 and 3 hold the record's handle, low byte first.
    EXPECT_EQ(rec[2] | rec[3] << 8, 0x0401);
    EXPECT_EQ(zorvasmxl_sios_GetSMBIOSRecordByType(4, 2, &rec), 0);
    // A miss by type clears the caller's pointer, so the record found just before cannot be used
    // by mistake.
    EXPECT_EQ(rec, nullptr);
    ASSERT_EQ(zorvasmxl_sios_GetSMBIOSRecordByHandle(0x0701, &rec), 1);
    EXPECT_EQ(rec[0], 7);
    EXPECT_EQ(zorvasmxl_sios_GetSMBIOSRecordByHandle(0x1234, &rec), 0);
    // A cursor walk sees every record once.
    std::uint8_t *cur = nullptr;
    int n = 0;
    while (zorvasmxl_sios_SmbiosGetRecord(&cur, m.inst)) ++n;
    EXPECT_EQ(n, 7);

    // A table cut inside a string set: the walk stops at the copy's end.
    const std::uint16_t full = m.inst->pRomCntrl->SMBIOSEntry.wSTLength;
    // Shortens the length the driver holds for its copy without touching the bytes, so a walker
    // that ignored it would still find the full strings.
    m.inst->pRomCntrl->SMBIOSEntry.wSTLength = static_cast<std::uint16_t>(full - 5);
    cur = nullptr;
    n = 0;
    while (zorvasmxl_sios_SmbiosGetRecord(&cur, m.inst)) ++n;
    EXPECT_EQ(n, 7);   // the last record starts inside, its strings run out
    ASSERT_EQ(zorvasmxl_sios_GetSMBIOSRecordByType(0, 0, &rec), 1);
    EXPECT_STREQ(zorvasmxl_sios_GetSMBIOSStringByNumber(rec, 1), "Varnel");
    EXPECT_STREQ(zorvasmxl_sios_GetSMBIOSStringByNumber(rec, 3), "");   // unterminated within the copy
    // Puts the length back before the Machine is taken down.
    m.inst->pRomCntrl->SMBIOSEntry.wSTLength = full;
}

TEST(ZorvRom, GoldenFixture) {
    sim::tables::Bytes golden;
    std::string error;
    ASSERT_TRUE(sim::tables::hex_file(std::string(VNL_FIXTURES) + "/umx_bios32_qx.hex", &golden, &error)) << error;
    // The fixture holds a 16-byte directory header followed by the first 12 bytes of the SMBIOS
    // record with handle 0xC501.
    ASSERT_EQ(golden.size(), 16u + 12u);
    EXPECT_EQ(zorvasmxl_sios_CheckForBIOS32Support(golden.data()), 1);

    Machine m;
    ASSERT_EQ(m.added, 1);
    std::uint8_t image[16];
    // The same 16 bytes are compared twice, in simulated physical memory and in the driver's own
    // copy, so an error in building the image can be told from one in reading it.
    ASSERT_TRUE(m.k.machine().phys.read(0xFD000, image, sizeof image));
    EXPECT_EQ(std::memcmp(image, golden.data(), 16), 0);
    EXPECT_EQ(std::memcmp(&m.inst->pRomCntrl->Bios32SDArray[0].Header, golden.data(), 16), 0);

    std::uint8_t *rec = nullptr;
    ASSERT_EQ(zorvasmxl_sios_GetSMBIOSRecordByHandle(0xC501, &rec), 1);
    EXPECT_EQ(std::memcmp(rec, golden.data() + 16, 12), 0);
}
