// The data-table channel with its fix-ups and the library's answers, and the
// ROM-call channel with its register packing.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/hw/asic.h"
#include "driver/features/composers.h"
#include "driver/hw/cru.h"
#include "driver/hw/iic.h"
#include "driver/channels/dt_answers.h"
#include "driver/channels/tests/chan_fixture.h"
#include "driver/handlers/mem_protect/mem_answers.h"

namespace {

using chantest::Machine;

// The record is stored as it arrives, before the fake writes its answer into it, so a test can
// tell what the caller sent from what the call returned.
struct CruSeen {
    CRUCALLS rec{};
    std::uint8_t action = 0, second = 0;
    int calls = 0;
} g_cru;

// Calls are logged by name in one list, which lets a test compare their order as well as their
// number. The value in fail is what the four transfer fakes return: 0 for success, anything else
// for a failed transfer.
struct IicSeen {
    int blocks = 0, unblocks = 0;
    std::vector<std::string> calls;
    std::uint8_t addr = 0, offset = 0, data = 0, engine = 0;
    ASICMECHREQUEST setup{};
    std::uint8_t fail = 0;
} g_iic;

// Stands in for the ASIC set-up hook that a test places in AsicData.pOSadvsm. It logs into the
// same list as the transfers, so the pass-through test can prove that the set-up runs before the
// byte is moved.
std::uint8_t record_setup(ASICMECHREQUEST *req) {
    g_iic.setup = *req;
    g_iic.calls.push_back("setup");
    return 1;
}

}  // namespace

// The channels' tests link no layer above the services (CMakeLists.txt): what
// the answers call there is faked here and in channels_test.cpp.

// The I2C layer's side.
void IICBlockThreads(HEALTH_DATA *, std::uint8_t) { ++g_iic.blocks; }
// Counted apart from the blocking calls: equal totals at the end show that every block was
// released, on failed transfers too.
void IICUnblockThreads(HEALTH_DATA *, std::uint8_t) { ++g_iic.unblocks; }
// Returns a byte different from the simple read's 0x6B, so the answer itself tells which form was
// used. The byte is written even when fail is set, so a caller has to go by the return value and
// not by the data.
std::uint8_t IICGenericRead(HEALTH_DATA *, IICENGINEPTRS *, std::uint8_t *addr, std::uint8_t offset, std::uint8_t *data,
                            std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t engine) {
    g_iic.calls.push_back("generic read");
    g_iic.addr = *addr;
    g_iic.offset = offset;
    g_iic.engine = engine;
    *data = 0x5A;
    return g_iic.fail;
}
std::uint8_t IICSimpleRead(HEALTH_DATA *, IICENGINEPTRS *, std::uint8_t *addr, std::uint8_t *data, std::uint8_t,
                           std::uint8_t, std::uint8_t, std::uint8_t) {
    g_iic.calls.push_back("simple read");
    g_iic.addr = *addr;
    *data = 0x6B;
    return g_iic.fail;
}
std::uint8_t IICGenericWrite(HEALTH_DATA *, IICENGINEPTRS *, std::uint8_t *addr, std::uint8_t offset, std::uint8_t data,
                             std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) {
    g_iic.calls.push_back("generic write");
    g_iic.addr = *addr;
    g_iic.offset = offset;
    g_iic.data = data;
    return g_iic.fail;
}
std::uint8_t IICSimpleWrite(HEALTH_DATA *, IICENGINEPTRS *, std::uint8_t *addr, std::uint8_t data, std::uint8_t,
                            std::uint8_t, std::uint8_t, std::uint8_t) {
    g_iic.calls.push_back("simple write");
    g_iic.addr = *addr;
    g_iic.data = data;
    return g_iic.fail;
}


// The composers' side: the last entry of temperature sensor 3, no other.
IMLEVTBOOK g_temp_book{};
// Positions other than 3 get null, which is the case of a sensor that has no last event. Both
// paths of the event data can therefore be tested on one machine by choosing the index.
IMLEVTBOOK *OsimlTempBook(HEALTH_DATA *, int index) { return index == 3 ? &g_temp_book : nullptr; }
IMLEVTBOOK *OsimlFanBook(HEALTH_DATA *, int) { return nullptr; }
IMLPSBOOK *OsimlPowerBook(HEALTH_DATA *, int) { return nullptr; }
IMLEVTBOOK *OsimlDCDCBook(HEALTH_DATA *, int) { return nullptr; }

// The memory kind's side: no memory feature, its types refused.
int ResMemDtAnswer(HEALTH_DATA *, const MGMTINFO_INPUT *, std::uint8_t *, std::uint32_t *) { return 1; }

// The CRU layer's side, as the data-table answers see it.
std::uint32_t CruSetState(CRUCALLS *record, HEALTH_DATA *, std::uint8_t action, std::uint8_t, std::uint8_t second) {
    // The copy must be taken before the two assignments below, or the recorded request would
    // already contain the answer. State 2 is the value the indicator test later looks for in the
    // answer and in the health data.
    g_cru.rec = *record;
    g_cru.action = action;
    g_cru.second = second;
    ++g_cru.calls;
    record->ucCRUReturnCode = 0;
    record->ucCurrState = 2;
    return 1;
}
std::uint32_t CruGetProcessorInfo(CRUCALLS *record) {
    ++g_cru.calls;
    // Subfunction 1 gives 3000, subfunction 2 gives 1500 and others give 1. Three different
    // numbers make a mix-up of maximum speed, current speed and the step flag visible.
    record->uBC = record->ucSubFunction == 1 ? 3000u : record->ucSubFunction == 2 ? 1500u : 1u;
    return 1;
}

namespace {

class DtChannel : public ::testing::Test {
protected:
    // One 0x45 request: the answer's bytes, or the result when it is not 0.
    int ask(std::uint16_t type, std::uint32_t size, std::vector<std::uint8_t> *answer, std::uint8_t index = 0,
            std::uint8_t index2 = 0, uid_t uid = 0) {
        // The index is sent counted from 0 and reaches the lookup as an ID one higher, so index 6
        // asks for ID 7. This differs from mgmt below, whose id is passed on as it is.
        DT_IOCTL req{};
        req.DtHdr.size = size;
        req.DtHdr.DT_Type = type;
        req.DtHdr.Index = index;
        req.DtHdr.Index2 = index2;
        // The fill pattern lets a test prove that a refused request left the caller's buffer
        // alone: it then still holds 0xCC in all its bytes.
        answer->assign(size, 0xCC);
        // The request carries addresses as 32-bit numbers, so the answer buffer must lie where its
        // address fits into 32 bits.
        req.pData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(answer->data()));
        return m.ioctl(TOVEK_CHAN_HWTBL, DT_IOCTL_CMD, &req, uid);
    }
    MGMTINFO_INPUTOUTPUT mgmt(std::uint16_t type, std::uint16_t wants, std::uint8_t id, int *result) {
        // One block carries the request in and the answer out. The result of the call is returned
        // separately because a type the library refuses still makes this command answer 0; what
        // the library did has to be read from the output part.
        MGMTINFO_INPUTOUTPUT b{};
        b.MgmtInput.usTypeofData = type;
        b.MgmtInput.usSizeofDataAppWants = wants;
        b.MgmtInput.ucIndex[0] = id;
        *result = m.ioctl(TOVEK_CHAN_HWTBL, DT_MGMTINFO_CMD, &b);
        return b;
    }
    Machine m;
};

TEST_F(DtChannel, EveryTypeOfAnEmptyMachineAnswersWithItsSize) {
    // (type, the item's size): what the default profile's health data holds
    struct Case {
        std::uint16_t type;
        std::uint32_t size;
    } cases[] = {{51, 3},   {52, 11},  {151, 5},  {162, 13},  {159, 3},   {158, 5},   {156, 136}, {251, 3},
                 {256, 13}, {253, 4},  {254, 7},  {252, 48},  {351, 4},   {356, 13},  {353, 11},  {352, 47},
                 {451, 3},  {456, 13}, {453, 6},  {753, 3},   {755, 13},  {754, 7},   {756, 3},   {1051, 2},
                 {1052, 10}, {1071, 2}, {1072, 9}, {1151, 4}, {1153, 13}, {1152, 3},  {1251, 3},  {1253, 13},
                 {1252, 2}, {1351, 39}, {1500, 3}, {1502, 13}, {1501, 5},  {1711, 5},  {1901, 4},  {1902, 13},
                 {2001, 4}, {2002, 4}};
    for (const Case &c : cases) {
        int r;
        // Asking for 1024 bytes, more than any item listed here, shows that usSizeofDataDriverHas
        // reports the item's real size and not the size requested. The same type is then asked
        // again through the other command with exactly that size.
        MGMTINFO_INPUTOUTPUT b = mgmt(c.type, 1024, 1, &r);
        EXPECT_EQ(r, 0) << c.type;
        EXPECT_EQ(b.MgmtOutput.usSizeofDataDriverHas, c.size) << c.type;
        std::vector<std::uint8_t> a;
        EXPECT_EQ(ask(c.type, c.size, &a), 0) << c.type;
    }
    // with the second index of the power supply's parts
    for (std::uint16_t type : {152, 153, 154, 155}) {
        std::vector<std::uint8_t> a;
        EXPECT_EQ(ask(type, 9, &a, 0, 0), 0) << type;
        // The second index counts from 0. Index 4 is refused for types 152 to 154, and type 155
        // already refuses index 2.
        EXPECT_EQ(ask(type, 9, &a, 0, type == 155 ? 2 : 4), 1) << type;   // beyond its parts
    }
    std::vector<std::uint8_t> a;
    // The refusal is followed by a check of the buffer: a type that is not known must not write
    // even part of an answer.
    EXPECT_EQ(ask(999, 4, &a), 1);          // not in the catalogue
    EXPECT_EQ(a, std::vector<std::uint8_t>(4, 0xCC));
}

// Position 2 is given ID 7, so a request for ID 7 must find it by its ID and not go to position 6.
// ID 5 is carried by no record and falls back to position 5 - 1 = 4. ID 33 falls back to position
// 32, which is beyond the sensors, and is refused.
TEST_F(DtChannel, IndexReachesTheLibraryPlusOneAndIdsAreLookedUp) {
    m.hd->TempData[2].CommonInfo.ucId = 7;
    m.hd->TempData[2].TempBasic.TempDescriptor = 0x1234;
    m.hd->TempData[4].TempBasic.TempDescriptor = 0x5555;
    std::vector<std::uint8_t> a;
    ASSERT_EQ(ask(253, 4, &a, 6), 0);   // ID 7
    // The descriptor follows the item's first byte and is stored low byte first, hence a[1] as the
    // low half and a[2] as the high half.
    EXPECT_EQ(a[1] | a[2] << 8, 0x1234);
    ASSERT_EQ(ask(253, 4, &a, 4), 0);   // ID 5: nobody carries it, position 4
    EXPECT_EQ(a[1] | a[2] << 8, 0x5555);
    EXPECT_EQ(ask(253, 4, &a, 32), 1);  // ID 33
    EXPECT_EQ(a, std::vector<std::uint8_t>(4, 0xCC));
    // ID 0 takes position 0
    MGMTINFO_INPUT in{};
    in.usTypeofData = 253;
    in.usSizeofDataAppWants = 4;
    std::uint8_t out[8] = {};
    m.hd->TempData[0].TempBasic.TempDescriptor = 0x0F0F;
    // The output starts with a two-byte size, so a room of 6 holds that size and the 4-byte item.
    // The descriptor, at bytes 1 and 2 of the item, is therefore found at out[3] and out[4].
    ASSERT_EQ(DtAcquireBuffer(m.hd.get(), &in, sizeof in, reinterpret_cast<MGMTINFO_OUTPUT *>(out), 6), 0);
    EXPECT_EQ(out[3] | out[4] << 8, 0x0F0F);
}

TEST_F(DtChannel, CopiesTheSmallestOfWhatIsAskedHeldAndRoomFor) {
    m.hd->FanHeader = {5, 1, 2, 0};
    // The header's last byte starts as 0, while a fan record carries ID 9. The later answer of 9
    // shows that the highest ID is worked out from the records when the request is served.
    m.hd->FansData[3].CommonInfo.ucId = 9;
    int r;
    // Two bytes are wanted of a 4-byte item: the reported size stays 4, FirstByteOfData holds the
    // first byte and ucBuffer[0] the second. ucBuffer[1] would be the 2 of the header if the limit
    // were ignored.
    MGMTINFO_INPUTOUTPUT b = mgmt(351, 2, 1, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(b.MgmtOutput.usSizeofDataDriverHas, 4);
    EXPECT_EQ(b.MgmtOutput.FirstByteOfData, 5);
    EXPECT_EQ(b.ucBuffer[0], 1);
    EXPECT_EQ(b.ucBuffer[1], 0);   // not copied
    std::vector<std::uint8_t> a;
    ASSERT_EQ(ask(351, 4, &a), 0);
    EXPECT_EQ(a[3], 9);            // highest ID refreshed
    // through the library: the answer buffer's room caps the copy
    MGMTINFO_INPUT in{};
    in.usTypeofData = 351;
    in.usSizeofDataAppWants = 100;
    std::uint8_t out[5];
    std::memset(out, 0xEE, sizeof out);
    // A room of 4 leaves 4 - 2 = 2 bytes for data after the size field, although 100 are wanted
    // and the item has 4. The 0xEE in out[4] shows that the copy stopped there.
    ASSERT_EQ(DtAcquireBuffer(m.hd.get(), &in, sizeof in, reinterpret_cast<MGMTINFO_OUTPUT *>(out), 4), 0);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[4], 0xEE);
    // An input size of 1 is too short for a request, and a null health state has nothing to look
    // up; both are refused with 1.
    EXPECT_EQ(DtAcquireBuffer(m.hd.get(), &in, 1, reinterpret_cast<MGMTINFO_OUTPUT *>(out), 4), 1);
    EXPECT_EQ(DtAcquireBuffer(nullptr, &in, 16, reinterpret_cast<MGMTINFO_OUTPUT *>(out), 4), 1);
}

TEST_F(DtChannel, FixUps) {
    std::vector<std::uint8_t> a;
    // 254: a reading of 0x80 answers 0xFF
    m.hd->TempData[1].TempNumbers.ucCelciusTemperature = 0x80;
    ASSERT_EQ(ask(254, 7, &a, 1), 0);
    EXPECT_EQ(a[2], 0xFF);
    m.hd->TempData[1].TempNumbers.ucCelciusTemperature = 0x30;
    ASSERT_EQ(ask(254, 7, &a, 1), 0);
    EXPECT_EQ(a[2], 0x30);
    // 156 and 158: present from the device state
    m.hd->PowerData[2].CommonInfo.DeviceState = 1;
    // Index 2 is the third supply, the one whose device state was just set. Supply 1 is asked as
    // well, so a present byte that was simply constant would be noticed.
    ASSERT_EQ(ask(158, 5, &a, 2), 0);
    EXPECT_EQ(a[0], 1);
    ASSERT_EQ(ask(156, 136, &a, 2), 0);
    EXPECT_EQ(a[0], 1);
    ASSERT_EQ(ask(156, 136, &a, 1), 0);
    EXPECT_EQ(a[0], 0);
    // 352: byte 45 from bit 2 of the fan's device state
    m.hd->FansData[0].CommonInfo.DeviceState = 4;
    m.hd->FansData[0].CommonInfo.ucId = 1;
    // Device state 4 is bit 2 alone, so byte 45 must be 1, the bit's truth and not its value 4.
    // The event data starts at byte 6 and its first three bytes describe the chassis, which puts
    // the fan's ID at 6 + 3.
    ASSERT_EQ(ask(352, 47, &a, 0), 0);
    EXPECT_EQ(a[45], 1);
    EXPECT_EQ(a[6 + 3], 1);   // the fan's ID in the event data
    // 252: byte 11 of 0x80 becomes 0xFF (the fix-up alone)
    MGMTINFO_INPUT in{};
    in.usTypeofData = 252;
    in.ucIndex[0] = 1;
    std::uint8_t out[2 + 48] = {};
    out[2 + 11] = 0x80;
    // Calling the fix-up directly lets the test place 0x80 in the answer by hand, without a last
    // event to supply it. Item byte 11 sits at 2 + 11 in the buffer, behind the size field.
    EXPECT_EQ(tovekc_qlm_fixup(m.hd.get(), &in, 16, reinterpret_cast<MGMTINFO_OUTPUT *>(out), sizeof out), 0);
    EXPECT_EQ(out[2 + 11], 0xFF);
    // a power supply beyond the four: the message and 1
    in.usTypeofData = 156;
    // The fix-up counts from 1, so 5 is the first number beyond the four supplies. It is the same
    // supply that the channel names with index 4 in the request further down.
    in.ucIndex[0] = 5;
    EXPECT_EQ(tovekc_qlm_fixup(m.hd.get(), &in, 16, reinterpret_cast<MGMTINFO_OUTPUT *>(out), sizeof out), 1);
    EXPECT_TRUE(m.console_has("(DT_POWERSUPPLYPOWERDATA) ucIndex > MGMT_MAX_POWER_SUPPLIES"));
    // and through the channel the supply at position 4 is refused, the caller's buffer untouched
    EXPECT_EQ(ask(156, 136, &a, 4), 1);
    EXPECT_EQ(a, std::vector<std::uint8_t>(136, 0xCC));
    // fans beyond ten: nothing changes, answer 0
    in.usTypeofData = 352;
    in.ucIndex[0] = 11;
    // In contrast to the power supply case, a fan number that is too high is no error for the
    // fix-up.
    EXPECT_EQ(tovekc_qlm_fixup(m.hd.get(), &in, 16, reinterpret_cast<MGMTINFO_OUTPUT *>(out), sizeof out), 0);
}

// The entry holds 2, 3, 4 in its chassis bytes, but the answer must show 1, 0, 0: the chassis is
// filled in afresh while zone and type are taken over. The entry's 0x55 and 0x66 follow the
// reading and must not appear in the chassis name, which starts at byte 12.
TEST_F(DtChannel, TemperatureEventDataFromTheLastEntry) {
    g_temp_book.ulLastEvtNumber = 42;
    g_temp_book.ucLastSeverity = EVT_SEV_CAUTION;
    const std::uint8_t last[8] = {2, 3, 4, 7, 1, 0x80, 0x55, 0x66};   // chassis, zone, type, 0x80 reading
    std::memcpy(g_temp_book.ucLastData, last, sizeof last);
    m.hd->TempData[3].CommonInfo.DeviceState = 1;
    m.hd->TempData[3].TempNumbers.ucCelciusThreshold = 65;
    std::vector<std::uint8_t> a;
    ASSERT_EQ(ask(252, 48, &a, 3), 0);
    EXPECT_EQ(a[0], 1);
    std::uint32_t n;
    // The event number starts at the odd offset 1, so it is copied out byte by byte and not read
    // through a 32-bit pointer.
    std::memcpy(&n, &a[1], 4);
    EXPECT_EQ(n, 42u);
    EXPECT_EQ(a[5], EVT_SEV_CAUTION);
    EXPECT_EQ(a[6], 1);      // chassis: the system chassis, server, port 0
    EXPECT_EQ(a[7], 0);
    EXPECT_EQ(a[8], 0);
    EXPECT_EQ(a[9], 7);      // zone from the entry
    EXPECT_EQ(a[10], 1);
    EXPECT_EQ(a[11], 0xFF);  // a reading of 0x80 answers 0xFF
    EXPECT_EQ(a[12], 0);     // the empty chassis name
    EXPECT_EQ(a[44], 65);
    // Sensor 2 gets null from OsimlTempBook. The request still succeeds, with a severity of 0 in
    // place of the entry's.
    ASSERT_EQ(ask(252, 48, &a, 2), 0);   // a sensor without a last entry
    EXPECT_EQ(a[5], 0);
}

TEST_F(DtChannel, ParserFanDefaultsSeedTheLastEntry) {
    FANBLOCKS pub{};
    FANPRIVDATA priv{};
    pub.CommonInfo.ucId = 4;
    pub.CommonInfo.Location = 0x23;
    // Both structures are changed by the call: the public record gets its spin type and speed
    // state, and the private one gets a first event entry, so that an event query has data before
    // any event has occurred.
    DtthunkFillInitFanData(&pub, &priv);
    EXPECT_EQ(pub.FanBasic.ucSpinTypeIsValid, 1);
    EXPECT_EQ(pub.FanBasic.ucSpinType, 2);
    EXPECT_EQ(pub.FanBasic.ucSpeedStateIsValid, 1);
    EXPECT_EQ(pub.FanBasic.ucSpeedState, 1);
    // The event entry lies inside the private data, IML_BOOK_OFFSET bytes behind ucKind. Its data
    // begins with the chassis, then the fan's ID 4 at byte 3 and, at byte 4, the value 3, which is
    // the low half of location 0x23.
    const auto *book = reinterpret_cast<const IMLEVTBOOK *>(priv.ucKind + IML_BOOK_OFFSET);
    EXPECT_EQ(book->ucLastData[0], 1);
    EXPECT_EQ(book->ucLastData[3], 4);
    EXPECT_EQ(book->ucLastData[4], 3);
}

TEST_F(DtChannel, VrmHeaderAndMergedCommonInfo) {
    m.hd->DcDcData[0].CommonInfo.ucId = 1;
    m.hd->DcDcData[1].CommonInfo.ucId = 1;
    m.hd->DcDcData[2].CommonInfo.ucId = 2;
    std::vector<std::uint8_t> a;
    // Three records carry the IDs 1, 1 and 2. The header counts distinct IDs, so it answers 2, and
    // the records whose ID is 0 do not count.
    ASSERT_EQ(ask(451, 3, &a), 0);
    EXPECT_EQ(a[0], 2);
    // two converters share ID 1, the second present and failed; 3 needed for redundancy
    m.hd->DcDcData[0].CommonInfo.RedGroup = 3 << 1;
    m.hd->DcDcData[1].CommonInfo.DeviceState = 0x3;
    m.hd->DcDcData[1].CommonInfo.RedGroup = 1;
    // Index 0 asks for ID 1, which the first two records share. The state bits 0x3 are set in the
    // second record alone, so finding them in the answer proves that the records are merged and
    // not just the first one copied. In RedGroup, bit 0 is the redundancy flag and the five bits
    // above it hold a number.
    ASSERT_EQ(ask(456, 13, &a, 0), 0);
    COMMONFEATUREINFO c;
    std::memcpy(&c, a.data(), sizeof c);
    EXPECT_EQ(c.DeviceState & 0x3, 0x3);
    EXPECT_EQ((c.RedGroup >> 1) & 0x1F, 2);
    EXPECT_EQ(c.RedGroup & 1, 1);
}

TEST_F(DtChannel, MgmtInfoBlockComesBackWhateverTheLibrarySaid) {
    int r;
    // Type 999 is the one ask gets refused with 1. Here the call answers 0 and the block returns
    // with its request part intact. EFAULT is left for a block that cannot be copied at all, as
    // with address 64.
    MGMTINFO_INPUTOUTPUT b = mgmt(999, 10, 1, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(b.MgmtInput.usTypeofData, 999);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_MGMTINFO_CMD, reinterpret_cast<void *>(64)), EFAULT);
}

TEST_F(DtChannel, ThresholdSwap) {
    m.hd->TempData[3].TempNumbers.ucCelciusThreshold = 70;
    // The record names the sensor by position, not by ID, and brings the new threshold. After the
    // call the two values have changed places: 70 is in the record and 55 in the sensor.
    DT_SWAP_RECORD rec{3, 55, 0};
    DT_SWAP_REQUEST req{1, 0, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&rec))};
    ASSERT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_SWAP_THRESHOLD_CMD, &req), 0);
    EXPECT_EQ(rec.ucValue, 70);
    EXPECT_EQ(m.hd->TempData[3].TempNumbers.ucCelciusThreshold, 55);
    // Position 32 is beyond the sensors. The call answers 0 all the same, so the unchanged value 1
    // in the record is the sign that no swap took place.
    DT_SWAP_RECORD far{32, 1, 0};
    req.pRecord = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&far));
    ASSERT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_SWAP_THRESHOLD_CMD, &req), 0);
    EXPECT_EQ(far.ucValue, 1);
    // With the flag at 0 nothing is swapped, even though the record is valid again: the threshold
    // must stay at 55 and not become 99.
    req.usFlag = 0;
    rec.ucValue = 99;
    req.pRecord = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&rec));
    ASSERT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_SWAP_THRESHOLD_CMD, &req), 0);
    EXPECT_EQ(m.hd->TempData[3].TempNumbers.ucCelciusThreshold, 55);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, 0x48, &req), 1);
}

TEST_F(DtChannel, CruBlockIsCopiedByTheChannel) {
    std::vector<std::uint32_t> seen;
    // The handler plays the firmware: it notes the function number, leaves a mark in EBX, clears
    // AH and clears the carry flag, which together report success.
    m.fw.set_handler(sim::Service::cru, [&](sim::RomRegs &r) {
        seen.push_back(r.eax);
        r.ebx = 0xB0B0;
        r.eax &= 0xFFFF00FF;
        r.eflags &= ~sim::ROM_CARRY;
    });
    CMN_REGISTERS block{};
    block.u1.l = 0x0D91;
    const std::uint32_t addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&block));
    MGMTINFO_INPUTOUTPUT b{};
    b.MgmtInput.usTypeofData = DT_CRUCALL;
    b.MgmtInput.usSizeofDataAppWants = 32;
    // For this type the index bytes carry the address of a register block in place of an ID. The
    // channel has to replace it with the address of its own copy before the library uses it.
    std::memcpy(b.MgmtInput.ucIndex, &addr, 4);
    ASSERT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_MGMTINFO_CMD, &b), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], 0x0D91u);
    EXPECT_EQ(b.MgmtOutput.usSizeofDataDriverHas, 32);
    CMN_REGISTERS answer;
    // The 32 bytes of the answer start at FirstByteOfData and run on into the bytes behind it, so
    // the copy is taken from there as one block.
    std::memcpy(&answer, &b.MgmtOutput.FirstByteOfData, sizeof answer);
    EXPECT_EQ(answer.u2.l, 0xB0B0u);
    EXPECT_EQ(block.u2.l, 0u);   // the caller's block itself is left alone
    // a block the caller cannot read; and a caller without privilege
    std::uint32_t bad = 32;
    std::memcpy(b.MgmtInput.ucIndex, &bad, 4);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_MGMTINFO_CMD, &b), EFAULT);
    std::memcpy(b.MgmtInput.ucIndex, &addr, 4);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_MGMTINFO_CMD, &b, 65534), EPERM);
    // The count is still 1, so neither the unreadable block nor the caller without privilege got
    // as far as the firmware.
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DtChannel, OversizedAndBadRequestsAreRefused) {
    // The number of kernel memory blocks is noted first and compared after the refusals, so an
    // error path that forgets to free its buffer fails the test.
    const long blocks = m.kmem_blocks();
    std::vector<std::uint8_t> a;
    DT_IOCTL req{};
    req.DtHdr.DT_Type = 351;
    // The sizes cover one byte above the limit, values close to the end of the 32-bit range and
    // one that is negative when taken as signed. Adding a small header to the large ones would
    // wrap: 0xFFFFFFFD + 4 gives 1, which would pass a check made after the addition.
    for (std::uint32_t size : {DT_MAX_ANSWER + 1, 0xFFFFFFFFu, 0xFFFFFFFDu, 0x80000000u}) {
        req.DtHdr.size = size;
        req.pData = 0x1000;
        EXPECT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_IOCTL_CMD, &req), 1) << size;
        EXPECT_EQ(m.kmem_blocks(), blocks);
    }
    // This size is valid, so the request gets as far as the copy to the caller, and the bad
    // address must produce EFAULT. The block count afterwards covers the buffer held at that
    // moment.
    req.DtHdr.size = 4;
    req.pData = 16;   // an answer address the caller cannot write
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_IOCTL_CMD, &req), EFAULT);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_IOCTL_CMD, reinterpret_cast<void *>(16)), EFAULT);
    EXPECT_EQ(m.kmem_blocks(), blocks);
    ASSERT_EQ(ask(351, 4, &a), 0);   // still serving
    // acting types need privilege, reading types do not
    EXPECT_EQ(ask(DT_INDCCONTROL, 5, &a, 0, 0, 65534), EPERM);
    EXPECT_EQ(ask(DT_IICPASSTHROUGH, 4, &a, 0, 0, 65534), EPERM);
    EXPECT_EQ(ask(351, 4, &a, 0, 0, 65534), 0);
    // without the services they need, they are refused
    EXPECT_EQ(ask(DT_IICPASSTHROUGH, 4, &a), 1);
    // Refused because the fake ResMemDtAnswer returns 1. The pass-through before it fails since
    // the health state, cleared to zero, has no I2C master registered.
    EXPECT_EQ(ask(DT_RESMEMCONFIG, 108, &a), 1);
}

TEST_F(DtChannel, IndicatorControlAndProcessorSpeedsThroughTheCru) {
    g_cru = {};
    // Index 1 asks for ID 2, so the record at position 1 needs that ID. It is also marked as a
    // dedicated indicator before the control request is sent.
    m.hd->IndcsData[1].CommonInfo.ucId = 2;
    m.hd->IndcsData[1].CommonInfo.Reaction = bit_DedicatedIndicator;
    DT_IOCTL req{};
    std::uint8_t a[5] = {};
    req.DtHdr.size = 5;
    req.DtHdr.DT_Type = DT_INDCCONTROL;
    req.DtHdr.Index = 1;
    req.DtHdr.CRUFunction = 1;
    req.DtHdr.CRUSubfunction = 4;
    req.pData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(a));
    ASSERT_EQ(m.ioctl(TOVEK_CHAN_HWTBL, DT_IOCTL_CMD, &req), 0);
    EXPECT_EQ(g_cru.rec.ucFunction, 1);
    EXPECT_EQ(g_cru.rec.ucSubFunction, 4);
    EXPECT_EQ(g_cru.second, 1);
    EXPECT_EQ(g_cru.action, 4);   // no health LED update
    // The state must reach two places: the caller's answer and the indicator's record in the
    // health data, where later requests will find it.
    EXPECT_EQ(a[1], 2);           // ucCurrState from the call
    EXPECT_EQ(m.hd->IndcsData[1].IndcBasic.ucCurrState, 2);

    // speeds only when the CRU says it answers processor queries
    m.hd->PwrMgmtData.ulCurrentProcessorSpeed = 77;
    std::vector<std::uint8_t> d;
    // CruStatus is still 0 here, so the 77 stored above must not be passed on; the answer shows 0.
    // Once bit 10 is set, the same request returns the numbers of the fake CruGetProcessorInfo.
    ASSERT_EQ(ask(DT_POWERMGMTDATA, 13, &d), 0);
    POWERMGMTDATA p;
    std::memcpy(&p, d.data(), sizeof p);
    EXPECT_EQ(p.ulCurrentProcessorSpeed, 0u);
    m.hd->CruStatus = 1u << 10;
    ASSERT_EQ(ask(DT_POWERMGMTDATA, 13, &d), 0);
    std::memcpy(&p, d.data(), sizeof p);
    EXPECT_EQ(p.ulMaximumProcessorSpeed, 3000u);
    EXPECT_EQ(p.ulCurrentProcessorSpeed, 1500u);
    EXPECT_EQ(p.ucSpeedStepCapable, 1);
}

TEST_F(DtChannel, IicPassThroughMovesOneByte) {
    g_iic = {};
    IIC_MASTER master{};
    master.ucEngineNumber = 1;
    // Masters are numbered from 1 in a request and from 0 in this table, so entry 1 is master 2.
    // The other entries stay null and serve as the unregistered masters further down.
    m.hd->IICMasterPtrs.pMaster[1] = &master;
    m.hd->AsicData.pOSadvsm = record_setup;
    auto request = [&](std::array<std::uint8_t, 8> idx, int *result) {
        MGMTINFO_INPUTOUTPUT b{};
        b.MgmtInput.usTypeofData = DT_IICPASSTHROUGH;
        b.MgmtInput.usSizeofDataAppWants = 4;
        // 0x77 is set beforehand as a mark. The command answers 0 whatever the library says, so a
        // size that still reads 0x77 is how the test recognises a refused or failed transfer.
        b.MgmtOutput.usSizeofDataDriverHas = 0x77;
        std::memcpy(b.MgmtInput.ucIndex, idx.data(), 8);
        *result = m.ioctl(TOVEK_CHAN_HWTBL, DT_MGMTINFO_CMD, &b);
        return b;
    };
    int r;
    // register form read on ASIC 1, master 2, after the ASIC set-up call
    MGMTINFO_INPUTOUTPUT b = request({0x1 | 0x2 | 0x8, 0x21, 0x91, 0x10, 0, 6, 0xF0, 0x01}, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(b.MgmtOutput.usSizeofDataDriverHas, 1);
    EXPECT_EQ(b.MgmtOutput.FirstByteOfData, 0x5A);
    EXPECT_EQ(g_iic.calls, (std::vector<std::string>{"setup", "generic read"}));
    // The last three request bytes go into the set-up record as offset, AND mask and OR mask. Both
    // masks are passed on, but the two apply flags follow the request's first byte, which here
    // turns on the OR alone.
    EXPECT_EQ(g_iic.setup.ucOperation, 3);
    EXPECT_EQ(g_iic.setup.ucScanOffset, 6);
    EXPECT_EQ(g_iic.setup.ucAndMask, 0xF0);
    EXPECT_EQ(g_iic.setup.ucOrMask, 0x01);
    EXPECT_EQ(g_iic.setup.bApplyAnd, 0);
    EXPECT_EQ(g_iic.setup.bApplyOr, 1);
    EXPECT_EQ(g_iic.offset, 0x10);
    EXPECT_EQ(g_iic.engine, 1);
    EXPECT_EQ(g_iic.blocks, 1);
    EXPECT_EQ(g_iic.unblocks, 1);
    // simple form write: answers no data
    g_iic.calls.clear();
    // In the selector 0x20 the high half names master 2 and the low half is 0. The first byte is
    // 0, so there is no set-up call and the simple form is used; address 0x90 has its lowest bit
    // clear, which in I2C means a write, and the byte to send is the fifth one.
    b = request({0, 0x20, 0x90, 0, 0x33, 0, 0, 0}, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(b.MgmtOutput.usSizeofDataDriverHas, 0);
    EXPECT_EQ(g_iic.calls, (std::vector<std::string>{"simple write"}));
    EXPECT_EQ(g_iic.data, 0x33);
    // a failed transfer is an error; numbers that name no master are refused
    g_iic.fail = 1;
    b = request({1, 0x20, 0x91, 0, 0, 0, 0, 0}, &r);
    EXPECT_EQ(b.MgmtOutput.usSizeofDataDriverHas, 0x77);
    g_iic.fail = 0;
    g_iic.calls.clear();
    for (std::uint8_t sel : {0x52, 0x02, 0x10, 0x40}) {   // master 5, ASIC 2, master 1 and 4 not registered
        b = request({1, sel, 0x91, 0, 0, 0, 0, 0}, &r);
        EXPECT_EQ(b.MgmtOutput.usSizeofDataDriverHas, 0x77) << int(sel);
    }
    EXPECT_TRUE(g_iic.calls.empty());
    // The totals also include the failed transfer, so the threads were released on that path as
    // well.
    EXPECT_EQ(g_iic.blocks, g_iic.unblocks);
    // The master is a local of this test and the fixture outlives the body, so both pointers are
    // removed before the master goes out of scope.
    m.hd->IICMasterPtrs.pMaster[1] = nullptr;
    m.hd->AsicData.pOSadvsm = nullptr;
}

// ---- ROM calls --------------------------------------------------------------------------------
class NvfwChannel : public DtChannel {
protected:
    // Registers are 32 bits wide, so buffers handed to the ROM calls must lie at addresses that
    // fit.
    static std::uint32_t addr(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
    int call(int cmd, all_reg_t *r, uid_t uid = 0) { return m.ioctl(TOVEK_CHAN_NVFW, cmd, r, uid); }
    // Every buffer is copied back after the call: the name lives in writable memory.
    void variable(all_reg_t *r, std::uint32_t fn, const char *text, void *buf, std::uint32_t size) {
        std::snprintf(name, sizeof name, "%s", text);
        std::memset(r, 0, sizeof *r);
        r->eax_reg.data = fn;
        r->ecx_reg.data = size;
        // The length includes the terminating zero, so "QXHSTS" is a buffer of 7 bytes. ECX above
        // holds the size of the value in EDI, not that of the name.
        r->esi_reg = {{addr(name)}, VNL_REG_BUFFER, static_cast<std::uint32_t>(std::strlen(name) + 1)};
        r->edi_reg = {{addr(buf)}, VNL_REG_BUFFER, size};
    }
    // A member and not a local of the helper, because the register block keeps its address until
    // after the call.
    char name[16] = {};
};

TEST_F(NvfwChannel, VariableReadAndWrite) {
    char buf[4] = {};
    all_reg_t r;
    variable(&r, NVFW_READ_VARIABLE, "QXHSTS", buf, 1);
    ASSERT_EQ(call(NVFW_ROM_CALL, &r), 0);
    EXPECT_EQ(buf[0], '1');
    EXPECT_EQ(r.eflags_reg.data & 1, 0u);
    // During the call ESI points into the kernel's copy. The caller must get its own address back,
    // or it would see a kernel address and could not use the block again.
    EXPECT_EQ(r.esi_reg.data, addr(name));   // keeps the user address
    char value[] = "AB";
    variable(&r, NVFW_WRITE_VARIABLE, "QXTEST", value, 2);
    ASSERT_EQ(call(NVFW_ROM_CALL, &r), 0);
    std::vector<std::uint8_t> v;
    ASSERT_TRUE(m.fw.variable("QXTEST", &v));
    EXPECT_EQ(std::string(v.begin(), v.end()), "AB");
    // an unknown variable: the firmware's carry flag comes back
    variable(&r, NVFW_READ_VARIABLE, "QXNONE", buf, 1);
    ASSERT_EQ(call(NVFW_ROM_CALL, &r), 0);
    // The channel itself answers 0, since the call was made. Whether the firmware succeeded is
    // read from the carry flag, bit 0 of the flags, and from the status in AH.
    EXPECT_EQ(r.eflags_reg.data & 1, 1u);
    EXPECT_EQ((r.eax_reg.data >> 8) & 0xFF, 0x88u);
}

TEST_F(NvfwChannel, OnlyWithBitSevenOfAl) {
    char buf[4] = {};
    all_reg_t r;
    // 0x24 is 0xA4 without bit 7. The two requests are otherwise equal, so the bit alone decides
    // between a refusal with no firmware call and exactly one call.
    variable(&r, 0x24, "QXHSTS", buf, 1);
    m.fw.clear_calls();
    EXPECT_EQ(call(NVFW_ROM_CALL, &r), 1);
    EXPECT_TRUE(m.fw.calls().empty());
    variable(&r, 0xA4, "QXHSTS", buf, 1);
    EXPECT_EQ(call(NVFW_ROM_CALL, &r), 0);
    EXPECT_EQ(m.fw.calls().size(), 1u);
}

// Both buffers share one kernel block. With 16 bytes for ESI, the EDI data must start at esi_at +
// 16, and the different fills 0x11 and 0x22 show that each part holds the right caller's bytes.
TEST_F(NvfwChannel, BuffersTakeTheBlockInRegisterOrderEsiBeforeEdi) {
    std::uint32_t esi_at = 0, edi_at = 0;
    std::uint8_t esi_first = 0, edi_first = 0;
    m.fw.set_handler(sim::Service::evt, [&](sim::RomRegs &r) {
        esi_at = r.esi;
        edi_at = r.edi;
        esi_first = *reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.esi));
        edi_first = *reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.edi));
        *reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(r.edi)) = 0x77;
        r.ebx = 0x1234;
        r.eflags |= 1;
    });
    std::uint8_t sbuf[16], dbuf[8];
    std::memset(sbuf, 0x11, sizeof sbuf);
    std::memset(dbuf, 0x22, sizeof dbuf);
    all_reg_t r{};
    r.eax_reg.data = 0xE801;
    // ECX is the number of bytes the firmware may move through ESI, so it has to stay within that
    // buffer's 16 bytes.
    r.ecx_reg.data = 16;
    r.esi_reg = {{addr(sbuf)}, VNL_REG_BUFFER, 16};
    r.edi_reg = {{addr(dbuf)}, VNL_REG_BUFFER, 8};
    ASSERT_EQ(call(NVFW_EVT_CALL, &r), 0);
    EXPECT_EQ(edi_at, esi_at + 16);
    EXPECT_EQ(esi_first, 0x11);
    EXPECT_EQ(edi_first, 0x22);
    EXPECT_EQ(dbuf[0], 0x77);                 // copied back
    EXPECT_EQ(r.edi_reg.data, addr(dbuf));    // still the user address
    EXPECT_EQ(r.ebx_reg.data, 0x1234u);       // the firmware's value
    EXPECT_EQ(r.eflags_reg.data & 1, 1u);
}

TEST_F(NvfwChannel, RegistersThatAreNotBuffersNeverReachTheFirmwareAsAddresses) {
    // Both start at 1, so the zeros expected below must have been delivered by the handler and
    // cannot be left over from a call that never happened.
    std::uint32_t esi = 1, edi = 1;
    m.fw.set_handler(sim::Service::evt, [&](sim::RomRegs &r) {
        esi = r.esi;
        edi = r.edi;
    });
    all_reg_t r{};
    r.eax_reg.data = 0xE801;
    r.esi_reg.data = 0xC0000000;   // a kernel address, not a buffer
    // Marked as a buffer but with length 0, so there is nothing to copy and no place in the kernel
    // block to point at. The address must be dropped just like that of the plain register above.
    r.edi_reg = {{0xC0001000}, VNL_REG_BUFFER, 0};
    ASSERT_EQ(call(NVFW_EVT_CALL, &r), 0);
    EXPECT_EQ(esi, 0u);
    EXPECT_EQ(edi, 0u);
    // a variable call whose size runs past its buffer is refused
    char buf[2] = {};
    variable(&r, NVFW_READ_VARIABLE, "QXHSTS", buf, 2);
    r.ecx_reg.data = 200;
    EXPECT_EQ(call(NVFW_ROM_CALL, &r), 1);
}

// What the firmware moves through a buffer stays inside it: the whole ECX
// counts, a fixed record needs its room, a variable's name ends inside its
// buffer. Refused requests make no call and leave no block behind.
TEST_F(NvfwChannel, TheFirmwareNeverMovesMoreThanTheBufferHolds) {
    std::vector<std::uint8_t> big(32768, 0x5A);
    m.fw.set_variable("QXBIG", big);
    m.fw.set_variable("QXKEEP", {'o', 'k'});
    const long blocks = m.kmem_blocks();
    static std::uint8_t buf[512];
    char noname[6];
    std::memcpy(noname, "QXKEEP", 6);   // no zero inside its six bytes
    // Several rows use an ECX whose low 16 bits look harmless: 0x00010010 is 16 in its low half,
    // which fits a 16-byte buffer, but 65552 as a whole. Such rows must be refused. The last field
    // is the expected answer, 1 for refused and 0 for done.
    struct Case {
        const char *what;
        int cmd;
        std::uint32_t eax, ecx;
        std::uint8_t ecx_op;
        const char *name;   // ESI: this text with its zero (nullptr: no buffer)
        std::uint32_t esi_len, edi_len;
        int answer;
    } cases[] = {
        {"write of 16 bytes, ECX 0x00010010", NVFW_ROM_CALL, NVFW_WRITE_VARIABLE, 0x00010010, 0, "QXKEEP", 0, 16, 1},
        {"read of 32 KB into 1 byte, ECX 0x00010001", NVFW_ROM_CALL, NVFW_READ_VARIABLE, 0x00010001, 0, "QXBIG", 0, 1,
         1},
        {"read with ECX a buffer", NVFW_ROM_CALL, NVFW_READ_VARIABLE, 0, VNL_REG_BUFFER, "QXBIG", 0, 1, 1},
        {"read with no name buffer", NVFW_ROM_CALL, NVFW_READ_VARIABLE, 1, 0, nullptr, 0, 1, 1},
        {"write whose name has no zero", NVFW_ROM_CALL, NVFW_WRITE_VARIABLE, 2, 0, noname, 6, 2, 1},
        {"read into 1 byte of a 32 KB variable", NVFW_ROM_CALL, NVFW_READ_VARIABLE, 1, 0, "QXBIG", 0, 1, 0},
        {"error log of ECX 0x00010008 into 8 bytes", NVFW_ROM_CALL, NVFW_ERROR_LOGS, 0x00010008, 0, "", 8, 0, 1},
        {"error log size query", NVFW_ROM_CALL, NVFW_ERROR_LOGS, 0, 0, nullptr, 0, 0, 0},
        {"serial number into 16 bytes", NVFW_ROM_CALL, NVFW_SERIAL_NUMBER, 0, 0, "", 16, 0, 1},
        {"serial number into 17 bytes", NVFW_ROM_CALL, NVFW_SERIAL_NUMBER, 0, 0, "", 17, 0, 0},
        {"EISA function into 319 bytes", NVFW_ROM_CALL, NVFW_EISA_FUNCTION, 0, 0, "", 319, 0, 1},
        {"NMI source into 7 bytes", NVFW_ROM_CALL, NVFW_ECC_NMI, 0, 0, "", 7, 0, 1},
        {"event-log read, ECX 0x00010010 into 16 bytes", NVFW_EVT_CALL, 0xE801, 0x00010010, 0, "", 16, 0, 1},
        {"event-log read, ECX 16 into 16 bytes", NVFW_EVT_CALL, 0xE801, 16, 0, "", 16, 0, 0},
    };
    for (const Case &c : cases) {
        std::memset(buf, 0, sizeof buf);
        all_reg_t r{};
        r.eax_reg.data = c.eax;
        r.ecx_reg = {{c.ecx}, c.ecx_op, c.ecx_op ? 4u : 0u};
        // When ECX is a buffer itself, its address is taken from the middle of buf, away from the
        // EDI data at the start.
        if (c.ecx_op) r.ecx_reg.data = addr(buf + 256);
        // The pointers are compared here, not the texts. This name has no terminating zero, so it
        // must not reach the snprintf and strlen of the next branch.
        if (c.name == noname) {
            r.esi_reg = {{addr(noname)}, VNL_REG_BUFFER, c.esi_len};
        } else if (c.name) {
            std::snprintf(name, sizeof name, "%s", c.name);
            // A length of 0 in the table means the text with its zero, so "QXBIG" becomes 6. Other
            // lengths are used as given.
            const std::uint32_t len = c.esi_len ? c.esi_len : static_cast<std::uint32_t>(std::strlen(name) + 1);
            // The member name has room for 16 bytes, so longer buffers, such as those of 17 and
            // 319 bytes, are placed in buf.
            r.esi_reg = {{addr(c.esi_len > sizeof name ? buf : reinterpret_cast<std::uint8_t *>(name))},
                         VNL_REG_BUFFER, len};
        }
        if (c.edi_len) r.edi_reg = {{addr(buf)}, VNL_REG_BUFFER, c.edi_len};
        m.fw.clear_calls();
        EXPECT_EQ(call(c.cmd, &r), c.answer) << c.what;
        // Ties the answer to the calls made: a refused request must not reach the firmware, and an
        // accepted one reaches it once.
        EXPECT_EQ(m.fw.calls().size(), c.answer ? 0u : 1u) << c.what;
        EXPECT_EQ(m.kmem_blocks(), blocks) << c.what;
    }
    std::vector<std::uint8_t> v;
    // The two refused writes were aimed at this variable, so its old value shows that neither
    // changed it.
    ASSERT_TRUE(m.fw.variable("QXKEEP", &v));
    EXPECT_EQ(std::string(v.begin(), v.end()), "ok");
    // the read that fits took one byte of the variable
    all_reg_t r;
    variable(&r, NVFW_READ_VARIABLE, "QXBIG", buf, 1);
    // buf is static and still holds data from the loop, so it is cleared before the read. Of the
    // 32768 bytes of the variable one may arrive, and buf[1] must stay 0.
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(call(NVFW_ROM_CALL, &r), 0);
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_EQ(buf[1], 0);
}

TEST_F(NvfwChannel, CopyOnlyAndTheSmallCommands) {
    m.fw.clear_calls();
    std::uint8_t sbuf[4] = {1, 2, 3, 4};
    all_reg_t r{};
    r.eax_reg.data = 0xD8A4;
    r.ebx_reg.data = 0xBEEF;
    r.esi_reg = {{addr(sbuf)}, VNL_REG_BUFFER, 4};
    // The whole block is kept for a byte comparison, because this command must give back the
    // registers, the buffer's address included, exactly as they came, without a firmware call.
    all_reg_t before = r;
    ASSERT_EQ(call(NVFW_COPY_ONLY, &r), 0);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    EXPECT_TRUE(m.fw.calls().empty());
    EXPECT_EQ(call(NVFW_NOTHING, &r), 0);
    std::uint32_t v = 0;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_NVFW, NVFW_PRESENT, &v), 0);
    EXPECT_EQ(v, 1u);
    // An unknown command is no error on this channel: it answers 0 and leaves a message on the
    // console.
    EXPECT_EQ(call(0x4504, &r), 0);
    EXPECT_TRUE(m.console_has("Unknown tovekc_nvfw_ioctl Cmd: 0x4504"));
    // no CRU entry: the registers go back unchanged
    m.inst->pRomInterface->pRomCRUEntry = nullptr;
    // Taken again because the copy has to match the block just before the call. With no entry
    // point to jump to, the request answers 0 and must not alter a register.
    before = r;
    ASSERT_EQ(call(NVFW_CRU_CALL, &r), 0);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
}

TEST_F(NvfwChannel, OversizedWrappingAndTruncatedRegisterBlocks) {
    const long blocks = m.kmem_blocks();
    std::uint8_t buf[8] = {};
    // The limit applies to the sum of the lengths. 0x80000000 + 0x80000010 is 0x10 in 32 bits, so
    // a check of the wrapped sum alone would accept two huge buffers; the last row has lengths
    // that pass singly but are one byte too long together.
    struct Case {
        const char *what;
        std::uint32_t esi_len, edi_len;
    } cases[] = {
        {"above the cap", NVFW_MAX_BUFFERS + 1, 0},
        {"negative", 0xFFFFFFFFu, 0},
        {"wrapping sum", 0x80000000u, 0x80000010u},
        {"sum just above the cap", NVFW_MAX_BUFFERS, 1},
    };
    for (const Case &c : cases) {
        all_reg_t r{};
        r.eax_reg.data = 0xE801;
        r.esi_reg = {{addr(buf)}, VNL_REG_BUFFER, c.esi_len};
        r.edi_reg = {{addr(buf)}, VNL_REG_BUFFER, c.edi_len};
        // The copy-only command is used so that the refusal comes from the length check and not
        // from a service. The buffer has 8 bytes, so a length accepted by mistake would read far
        // past it.
        EXPECT_EQ(call(NVFW_COPY_ONLY, &r), 1) << c.what;
        EXPECT_EQ(m.kmem_blocks(), blocks) << c.what;
    }
    // a buffer that runs into memory the caller cannot read: the copy's error, the block freed
    all_reg_t r{};
    r.esi_reg = {{16}, VNL_REG_BUFFER, 64};
    EXPECT_EQ(call(NVFW_COPY_ONLY, &r), EFAULT);
    EXPECT_EQ(m.kmem_blocks(), blocks);
    // a register block cut short
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_NVFW, NVFW_COPY_ONLY, reinterpret_cast<void *>(8)), EFAULT);
    std::uint32_t v = 0;
    // After the refusals and failed copies the channel must still serve an ordinary request.
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_NVFW, NVFW_PRESENT, &v), 0);
}

}  // namespace
