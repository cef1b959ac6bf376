// IML event composers through the services table's log and modify slots:
// entries by device type, duplicate suppression, re-marking as repaired,
// the index bounds and the disabled log.
#include <cstring>
#include <vector>

#include "driver/features/composers.h"
#include "driver/features/groups.h"
#include "driver/tests/bench/kind_bench.h"

namespace {

OSACTION_INFO request(std::uint16_t dev, std::uint32_t action) {
    // Value-initialisation zeroes the whole request, so a composer sees only the device type and
    // action set here.
    OSACTION_INFO r{};
    r.Action.usDeviceType = dev;
    r.Action.ulAction = action;
    return r;
}

class Composers : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with hd
        // still null.
        ASSERT_TRUE(bench.ready());
        hd = bench.hd();
    }
    void log(std::uint16_t dev, std::uint32_t action, std::uint8_t index = 0, std::uint8_t detail = 0) {
        const OSACTION_INFO r = request(dev, action);
        OsimlLogEvent(hd, &r, index, detail);
    }
    // Hands out the bench's live record list, not a snapshot. Stores and re-marks both append to
    // it, so its size counts log calls that got through, not distinct events.
    std::vector<ftrbench::ImlRecord> &iml() { return bench.iml(); }

    ftrbench::KindBench bench;
    HEALTH_DATA *hd = nullptr;
};

}  // namespace

TEST_F(Composers, TemperatureCautionRepairAndRelog) {
    TEMPERATUREBLOCKS &t = hd->TempData[2];
    // Without the presence bit the sensor counts as absent and its caution is dropped without an
    // entry.
    t.CommonInfo.DeviceState = bit_PhysicallyPresent;
    t.CommonInfo.Location = 0x23;   // zone type 3
    t.TempNumbers.ucTemperatureIsValid = 1;
    t.TempNumbers.ucCelciusTemperature = 71;

    log(DEV_TEMP, 9, 2);
    ASSERT_EQ(iml().size(), 1u);
    // Taken as a copy because later log calls append to the vector and could move its elements,
    // which would leave a reference dangling.
    const ftrbench::ImlRecord first = iml()[0];
    EXPECT_EQ(first.choice, 1);
    EXPECT_EQ(first.cls, 2);
    EXPECT_EQ(first.code, 1);
    EXPECT_EQ(first.severity, EVT_SEV_CAUTION);
    // The data starts 28 bytes into an entry, so seven data bytes make a length of 35. The fan
    // entries below follow the same sum: 28 + 6 = 34 and 28 + 5 = 33.
    EXPECT_EQ(first.length, 35);
    EXPECT_EQ(first.data, (std::vector<std::uint8_t>{1, 0, 0, 3, 3, 71, 0}));   // chassis, ID index + 1, zone, temp, name
    EXPECT_EQ(t.CommonInfo.ucId, 3);
    EXPECT_EQ(hd->EventLogHeader.ucLogType, 2);
    EXPECT_EQ(hd->EventLogData.dwEvtNumber, first.number);

    log(DEV_TEMP, 9, 2);   // the same caution again
    EXPECT_EQ(iml().size(), 1u);
    // The repair flag is combined with the original action. The composer then goes through the
    // modify slot with the stored number, so the old entry changes severity and no new event is
    // created.
    log(DEV_TEMP, 9 | ACTION_REPAIR, 2);
    ASSERT_EQ(iml().size(), 2u);
    EXPECT_EQ(iml()[1].choice, 6);   // re-marked
    EXPECT_EQ(iml()[1].number, first.number);
    EXPECT_EQ(iml()[1].severity, EVT_SEV_REPAIRED);
    log(DEV_TEMP, 9 | ACTION_REPAIR, 2);   // a second repair
    EXPECT_EQ(iml().size(), 2u);
    // The repair ended the suppression, so the next caution is stored afresh under a number of its
    // own.
    log(DEV_TEMP, 5, 2);   // a new caution after the repair
    ASSERT_EQ(iml().size(), 3u);
    EXPECT_EQ(iml()[2].choice, 1);
    EXPECT_NE(iml()[2].number, first.number);
    // Two stores and one re-mark make three; the suppressed repeats are not counted.
    EXPECT_EQ(hd->EventLogData.ulTotalEventLogsByDriverThisBoot, 3u);
}

TEST_F(Composers, RepairWithNothingLoggedAndAbsentSensorsAreSilent) {
    // Sensor 0 is made present so that its silence below comes from having nothing to repair, not
    // from absence.
    hd->TempData[0].CommonInfo.DeviceState = bit_PhysicallyPresent;
    log(DEV_TEMP, 9 | ACTION_REPAIR, 0);
    log(DEV_TEMP, 9 | ACTION_BLOWOUT, 0);   // a blowout reaction without shutdown
    log(DEV_TEMP, 9, 1);                     // sensor 1 is not present
    log(DEV_FAN, 4 | ACTION_REPAIR, 0);
    EXPECT_TRUE(iml().empty());
    // With the shutdown flag added, the same blowout reaction on the same sensor does get an
    // entry.
    log(DEV_TEMP, 9 | ACTION_BLOWOUT | ACTION_SHUTDOWN, 0);
    EXPECT_EQ(iml().size(), 1u);
}

TEST_F(Composers, FanInsertRemoveInsertEachLoggedOnce) {
    hd->FansData[4].CommonInfo.ucId = 9;
    hd->FansData[4].CommonInfo.Location = 5;
    // Action 1 gives code 5 and action 2 gives code 4. A repeat is dropped, but each action
    // re-arms the other, so five calls leave three entries: 5, 4, 5.
    const std::uint32_t seq[] = {1, 1, 2, 2, 1};
    for (auto a : seq) log(DEV_FAN, a, 4);
    ASSERT_EQ(iml().size(), 3u);
    EXPECT_EQ(iml()[0].code, 5);
    EXPECT_EQ(iml()[1].code, 4);
    EXPECT_EQ(iml()[2].code, 5);
    EXPECT_EQ(iml()[0].severity, EVT_SEV_INFO2);
    EXPECT_EQ(iml()[0].length, 34);
    EXPECT_EQ(iml()[0].data, (std::vector<std::uint8_t>{1, 0, 0, 9, 5, 0}));
}

TEST_F(Composers, FanFailureSeverities) {
    struct Case {
        std::uint32_t action;
        std::uint8_t severity;
    } cases[] = {{4, EVT_SEV_CRITICAL}, {6, EVT_SEV_CAUTION}, {8, EVT_SEV_CAUTION}, {5 | ACTION_WARNING, EVT_SEV_CAUTION}};
    std::uint8_t fan = 0;
    for (auto &c : cases) {
        // Every case moves on to an unused fan; on the same fan, the failure already booked could
        // suppress the next entry.
        log(DEV_FAN, c.action, fan++);
        ASSERT_FALSE(iml().empty());
        EXPECT_EQ(iml().back().code, 2);
        EXPECT_EQ(iml().back().severity, c.severity) << c.action;
    }
}

TEST_F(Composers, FanRedundancyIsBookedInItsGroup) {
    // The word comes to 0x00C5: redundancy capable, two members required, group 3, nothing set for
    // the minimum to run.
    const std::uint16_t word = 0x0001 | (2 << 1) | (3 << 6);
    for (std::uint8_t i = 0; i < 2; ++i) {
        hd->FansData[i].CommonInfo.Location = 4;
        OsGrpAddFeature(hd, &hd->FanGroups, i, word, &hd->FansData[i].CommonInfo, 0);
    }
    log(DEV_FAN, 3, 0);
    log(DEV_FAN, 3, 1);   // the same group: one entry
    ASSERT_EQ(iml().size(), 1u);
    EXPECT_EQ(iml()[0].code, 6);
    EXPECT_EQ(iml()[0].length, 33);
    // The entry names the shared location 4 and no fan ID, which makes it one byte shorter than a
    // single fan's entry.
    EXPECT_EQ(iml()[0].data, (std::vector<std::uint8_t>{1, 0, 0, 4, 0}));
    REDGROUP *g = OsGrpFindGroup(hd, &hd->FanGroups, 3);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->ulGrpEvtNumber, iml()[0].number);
    // Fan 1 reports the repair although fan 0 raised the entry; this works because the number is
    // kept in the group.
    log(DEV_FAN, 3 | ACTION_REPAIR, 1);
    ASSERT_EQ(iml().size(), 2u);
    EXPECT_EQ(iml()[1].number, iml()[0].number);
    EXPECT_EQ(iml()[1].severity, EVT_SEV_REPAIRED);
    OsGrpRemoveGroups(hd, &hd->FanGroups);
}

TEST_F(Composers, PowerSupplyEntries) {
    // Only the low byte of the error code reaches the entry: 0x1234 shows up as 0x34 in the data
    // below.
    OsimlPowerBook(hd, 1)->ulErrorCode = 0x1234;
    hd->PowerData[1].Temps[0].ucCelciusTemp = 55;
    log(DEV_PS, 1, 1);
    log(DEV_PS, 4, 1);
    log(DEV_PS_AC, 4, 1);
    log(DEV_TEMP_PS, 9, 1);
    ASSERT_EQ(iml().size(), 4u);
    EXPECT_EQ(iml()[0].code, 5);
    EXPECT_EQ(iml()[0].length, 33);
    // The supply is reported counting from one, so index 1 appears as 2.
    EXPECT_EQ(iml()[0].data, (std::vector<std::uint8_t>{1, 0, 0, 2, 0}));
    EXPECT_EQ(iml()[1].code, 1);
    EXPECT_EQ(iml()[1].data, (std::vector<std::uint8_t>{1, 0, 0, 2, 0x34, 0}));
    EXPECT_EQ(iml()[2].cls, 11);
    EXPECT_EQ(iml()[2].code, 8);   // the AC line keeps its own bits
    EXPECT_EQ(iml()[3].cls, 2);
    EXPECT_EQ(iml()[3].data, (std::vector<std::uint8_t>{1, 0, 0, 2, 7, 55, 0}));
    // The repeated AC event is dropped. The first one was not, although the same supply had just
    // logged action 4 as a DEV_PS failure, so the two are booked apart.
    log(DEV_PS_AC, 4, 1);
    EXPECT_EQ(iml().size(), 4u);
}

TEST_F(Composers, EccBankLoggedOnceUntilCleared) {
    IMLECCBANK *b = OsimlEccBank(hd, 0, 2);
    ASSERT_NE(b, nullptr);
    // Slot and module are what the entry reports as its location. Bank 3 is left unfilled, which
    // is why its entry further down carries 0xFF for both.
    b->ucInUse = 1;
    b->ucSlot = 1;
    b->ucModule = 6;
    bench.record_notifies();
    log(DEV_ECC, 4, 0, 2);
    log(DEV_ECC, 4, 0, 2);
    ASSERT_EQ(iml().size(), 1u);
    // the entry is told to the operating system; the suppressed one is not
    ASSERT_EQ(bench.notifies().size(), 1u);
    EXPECT_EQ(bench.notifies()[0].slot, 20);
    EXPECT_EQ(bench.notifies()[0].value, IML_ASYNC_NOTIFY);
    EXPECT_EQ(iml()[0].cls, 3);
    EXPECT_EQ(iml()[0].code, 1);
    EXPECT_EQ(iml()[0].data, (std::vector<std::uint8_t>{1, 6, 0}));
    EXPECT_EQ(b->ulEvtNum, iml()[0].number);
    log(DEV_ECC, 14, 0, 3);   // never suppressed; location unknown
    ASSERT_EQ(iml().size(), 2u);
    EXPECT_EQ(iml()[1].code, 8);
    EXPECT_EQ(iml()[1].data, (std::vector<std::uint8_t>{0xFF, 0xFF, 0}));
    // Clearing makes the driver forget what it has logged, so the same failure in the same bank is
    // stored as a new entry.
    OsimlClearAllEvtNum(hd);
    log(DEV_ECC, 4, 0, 2);
    EXPECT_EQ(iml().size(), 3u);
}

// Indexes that would reach past a kind's records log nothing.
TEST_F(Composers, IndexesAreBounded) {
    // The ECC cases vary the detail byte, which selects the bank, because both values have to be
    // in range. The last two cases use index 0, so for those device types it is not a large index
    // that keeps the log empty.
    struct Case {
        std::uint16_t dev;
        std::uint32_t action;
        std::uint8_t index, detail;
    } cases[] = {{DEV_FAN, 4, 10, 0},        {DEV_TEMP, 9, 32, 0}, {DEV_TEMP_PS, 9, 4, 0},
                 {DEV_PS, 4, 4, 0},          {DEV_DCDC, 4, 32, 0}, {DEV_RTC, 4, 1, 0},
                 {DEV_MEMORY, 18, 8, 0},     {DEV_ECC, 4, 1, 0},   {DEV_ECC, 4, 0, IML_ECC_BANKS},
                 {DEV_ECC, 4, 0, 255},       {DEV_HEALTH_REQUEST, 5, 1, 0}, {DEV_SHUTDOWN, 4, 0, 0},
                 {DEV_POWER_STATE, 4, 0, 0}};
    for (auto &c : cases) log(c.dev, c.action, c.index, c.detail);
    EXPECT_TRUE(iml().empty());
    // Action 22 accepts 0xFF for both values, whereas action 18 logs nothing for board 8; the
    // bound depends on the action.
    log(DEV_MEMORY, 22, 0xFF, 0xFF);   // an unknown board is reported as such
    ASSERT_EQ(iml().size(), 1u);
    EXPECT_EQ(iml()[0].code, 2);
    EXPECT_EQ(iml()[0].data, (std::vector<std::uint8_t>{0xFF, 0xFF, 0}));
}

TEST_F(Composers, MemoryFailureRepairRemarksItsNumber) {
    log(DEV_MEMORY, 18 | ACTION_REPAIR, 1, 3);   // nothing outstanding
    EXPECT_TRUE(iml().empty());
    log(DEV_MEMORY, 18, 1, 3);
    log(DEV_MEMORY, 18, 1, 3);
    ASSERT_EQ(iml().size(), 1u);
    EXPECT_EQ(iml()[0].code, 6);
    EXPECT_EQ(iml()[0].severity, EVT_SEV_CRITICAL);
    EXPECT_EQ(iml()[0].data, (std::vector<std::uint8_t>{1, 3, 0}));
    log(DEV_MEMORY, 18 | ACTION_REPAIR, 1, 3);
    ASSERT_EQ(iml().size(), 2u);
    EXPECT_EQ(iml()[1].number, iml()[0].number);
    EXPECT_EQ(iml()[1].severity, EVT_SEV_REPAIRED);
    log(DEV_MEMORY, 17, 1, 3);
    // Action 17 reports the module byte with bit 6 added: 64 + 3 = 67.
    EXPECT_EQ(iml().back().data, (std::vector<std::uint8_t>{1, 67, 0}));
}

TEST_F(Composers, HealthRequestFailureRemarksAnOutstandingRedundancyEntry) {
    log(DEV_HEALTH_REQUEST, 3);
    ASSERT_EQ(iml().size(), 1u);
    EXPECT_EQ(iml()[0].cls, 34);
    EXPECT_EQ(iml()[0].code, 14);
    EXPECT_EQ(iml()[0].severity, EVT_SEV_CAUTION);
    // The failure does not open a second event. It takes over the number of the outstanding action
    // 3 entry and raises its severity from caution to critical.
    log(DEV_HEALTH_REQUEST, 5);
    ASSERT_EQ(iml().size(), 2u);
    EXPECT_EQ(iml()[1].choice, 6);
    EXPECT_EQ(iml()[1].number, iml()[0].number);
    EXPECT_EQ(iml()[1].severity, EVT_SEV_CRITICAL);
    log(DEV_HEALTH_REQUEST, 5 | ACTION_REPAIR);
    ASSERT_EQ(iml().size(), 3u);
    EXPECT_EQ(iml()[2].severity, EVT_SEV_REPAIRED);
    // Both actions shared one number, so repairing the failure also settled the earlier entry, and
    // this repair has nothing left to re-mark.
    log(DEV_HEALTH_REQUEST, 3 | ACTION_REPAIR);   // moved to repaired with the failure
    EXPECT_EQ(iml().size(), 3u);
}

TEST_F(Composers, DisabledLogChangesNothing) {
    hd->ucImlDisabled = 1;
    hd->TempData[0].CommonInfo.DeviceState = bit_PhysicallyPresent;
    log(DEV_TEMP, 9, 0);
    log(DEV_FAN, 1, 0);
    EXPECT_TRUE(iml().empty());
    // The bookkeeping has to stay untouched as well: a bit set here would claim an entry that was
    // never stored.
    EXPECT_EQ(OsimlTempBook(hd, 0)->ucLogged, 0);
    EXPECT_EQ(OsimlFanBook(hd, 0)->ucLogged, 0);
    // The composers also assign IDs, as the temperature test shows, so an ID still at 0 proves the
    // call stopped before that step.
    EXPECT_EQ(hd->FansData[0].CommonInfo.ucId, 0);
}

TEST_F(Composers, FailedStoreSavesTheBitsButReturnsNoNumber) {
    bench.iml_result = 1;
    log(DEV_FAN, 4, 0);
    EXPECT_TRUE(iml().empty());
    // Masked because other category bits may share the byte; the failure bit is set even though
    // the store was refused.
    EXPECT_EQ(OsimlFanBook(hd, 0)->ucLogged & EVT_CAT_FAILURE, EVT_CAT_FAILURE);
    EXPECT_EQ(hd->EventLogData.ulTotalEventLogsByDriverThisBoot, 0u);
}

TEST(NmiData, SourcesChooseClassCodeAndData) {
    // Bytes 4-7 of the NMI record are distinct, so the expected data shows which bytes a source
    // picks and in what order: source 1 takes 4 then 5, source 15 takes 5 then 4. Source 32 splits
    // byte 6, where 0x66 gives 12 (upper bits) and 6 (low three bits). Sources 21 and 43 get class
    // and code 0.
    struct Case {
        std::uint8_t source;
        std::uint16_t cls, code;
        std::vector<std::uint8_t> data;
    } cases[] = {
        {1, 3, 2, {0x44, 0x55}},
        {15, 5, 2, {0x55, 0x44}},
        {32, 8, 1, {1, 0xFF, 0x77, 0x66 >> 3, 0x66 & 7}},
        {35, 6, 1, {0x44}},
        {38, 4, 1, {0x66}},
        {40, 6, 2, {0x44, 0x55, 0x66, 0x77}},
        {39, 14, 4, {}},
        {5 | 0x80, 20, 3, {5 | 0x80, 1, 2, 3, 0x44, 0x55, 0x66, 0x77}},
        {21, 0, 0, {}},
        {43, 0, 0, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.source));
        const std::uint8_t nmi[8] = {c.source, 1, 2, 3, 0x44, 0x55, 0x66, 0x77};
        // The entry is a header followed by data, so it is laid over a larger zeroed buffer; the
        // alignment suits its 32-bit fields.
        alignas(4) std::uint8_t raw[256] = {};
        auto *e = reinterpret_cast<EVT_LOG_ENTRY *>(raw);
        OsimlFillInNMIData(nullptr, nmi, e);
        // The length is the same for each source, however few data bytes that source fills in.
        EXPECT_EQ(e->Hdr.wEvtLength, 38);
        EXPECT_EQ(e->Hdr.bSeverity, EVT_SEV_CRITICAL);
        EXPECT_EQ(e->Hdr.wClass, c.cls);
        EXPECT_EQ(e->Hdr.wCode, c.code);
        // Only as many bytes as the case lists are compared, so a case without data checks the
        // header alone.
        EXPECT_EQ(std::vector<std::uint8_t>(raw + 28, raw + 28 + c.data.size()), c.data);
    }
}
