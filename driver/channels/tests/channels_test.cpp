// The ASR, ECC, status and machine-check channels, and which requests need a
// privileged caller.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/channels/tests/chan_fixture.h"
#include "driver/handlers/asr/asr.h"
#include "driver/tests/test_module.h"

// The channels' handlers on bare instances.
TOVEKTEST_MODULE(tovektest::kChannelOperations);

namespace {

using chantest::Machine;

// Filled by the fake handlers below and read back by the tests. It is a global, because the
// handlers are free functions that get no fixture pointer, so its counts would carry over from one
// test to the next without the reset in SetUp.
struct AsrCalls {
    int accelerate = 0, check = 0;
    std::uint32_t seconds = 0;
    ASRPRIVFIELDS fields{};
};
AsrCalls g_asr;

}  // namespace

// The ASR kind's side, as the channel sees it.
void HandlerAsrAccelerate(HEALTH_DATA *, std::uint8_t, std::uint32_t seconds) {
    ++g_asr.accelerate;
    g_asr.seconds = seconds;
}
void HandlerSetCheckEVFlg(HEALTH_DATA *, std::uint8_t) { ++g_asr.check; }
// Hands out the address of the recorder's own fields, so the version numbers that SetUp stores
// there are the ones the free-form block has to show.
ASRPRIVFIELDS *AsrFields(HEALTH_DATA *, std::uint8_t) { return &g_asr.fields; }

namespace {

class SmallChannels : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come before the version numbers, because assigning the whole struct
        // clears its fields member too. 3 and 7 differ from each other and from zero, so swapped
        // or missing bytes show up.
        g_asr = {};
        g_asr.fields.AsrEvStruct.ucMajor_version = 3;
        g_asr.fields.AsrEvStruct.ucMinor_version = 7;
    }
    // An unreadable variable gives "?", which matches neither "0" nor "1", so a failed read cannot
    // pass for a disabled or enabled state.
    std::string qxhsts() {
        std::vector<std::uint8_t> v;
        return m.fw.variable("QXHSTS", &v) ? std::string(v.begin(), v.end()) : "?";
    }
    // Makes the first ASR record look detected, available and enabled. The timeout is kept in
    // minutes, while the accelerate handler receives seconds.
    void asr_present(std::uint8_t minutes) {
        m.hd->AsrData[0].CommonInfo.FeatureState = bit_Detected | bit_Avail | bit_Enabled;
        m.hd->AsrData[0].AsrBasic.ucTimeout = minutes;
    }
    Machine m;
};

// Without an ASR the restart request still answers 0, so the call counter is what shows that
// nothing was started. With a timeout of 10 minutes the handler must receive 10 * 60 = 600
// seconds, and the check flag is set once.
TEST_F(SmallChannels, AsrRestartOnlyWithAnAsr) {
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 2, nullptr), 0);
    EXPECT_EQ(g_asr.accelerate, 0);
    asr_present(10);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 2, nullptr), 0);
    EXPECT_EQ(g_asr.accelerate, 1);
    EXPECT_EQ(g_asr.seconds, 600u);
    EXPECT_EQ(g_asr.check, 1);
}

// Command 6 reads the state, 3 and 8 disable, 4 and 7 enable. Each round first stores the opposite
// value in QXHSTS, so the expected digit can come from that round's command alone.
TEST_F(SmallChannels, AsrEnableAndDisableThroughTheFirmwareVariable) {
    std::uint32_t v = 9;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 6, &v), 0);
    EXPECT_EQ(v, 1u);
    for (int cmd : {3, 8}) {
        m.fw.set_variable("QXHSTS", {'1'});
        EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, cmd, nullptr), 0) << cmd;
        EXPECT_EQ(qxhsts(), "0") << cmd;
        EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 6, &v), 0);
        EXPECT_EQ(v, 0u);
    }
    for (int cmd : {4, 7}) {
        m.fw.set_variable("QXHSTS", {'0'});
        EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, cmd, nullptr), 0) << cmd;
        EXPECT_EQ(qxhsts(), "1") << cmd;
    }
    // the variable cannot be read first: 1, nothing written
    m.fw.set_busy(100000);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 3, nullptr), 1);
    m.fw.set_busy(0);
    EXPECT_EQ(qxhsts(), "1");
}

// The 0xEE fill proves that the zeros are written by the answer. With an ASR, byte 1 is the major
// version, byte 2 the minor version and byte 3 the timeout in minutes, here 3, 7 and 12.
TEST_F(SmallChannels, AsrFreeFormBlock) {
    std::uint8_t b[10];
    std::memset(b, 0xEE, sizeof b);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 5, b), 0);
    for (std::uint8_t x : b) EXPECT_EQ(x, 0);   // no ASR: ten zero bytes
    asr_present(12);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 5, b), 0);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 3);
    EXPECT_EQ(b[2], 7);
    EXPECT_EQ(b[3], 12);
    for (int i = 4; i < 10; ++i) EXPECT_EQ(b[i], 0);
}

TEST_F(SmallChannels, AsrOtherCommands) {
    std::uint32_t v = 5;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 18, &v), 0);
    EXPECT_EQ(v, 0u);
    asr_present(5);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 19, nullptr), 0);
    // asr_present had set three bits; command 19 takes away detected and available and leaves
    // enabled standing.
    EXPECT_EQ(m.hd->AsrData[0].CommonInfo.FeatureState, bit_Enabled);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 0x99, &v), 1);
    EXPECT_TRUE(m.console_has("Unknown tovekc_asr_ioctl Cmd: 0x99"));
}

// Command 0x14 follows the device state. Command 0x15 needs the enabled bit and a warranty
// threshold not yet reached: the last query finds the feature still enabled, yet answers 0 because
// the threshold flag is set.
TEST_F(SmallChannels, EccAnswers) {
    std::uint32_t v = 7;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ECC, 0x14, &v), 0);
    EXPECT_EQ(v, 0u);
    m.hd->EccData[0].CommonInfo.DeviceState = 1;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ECC, 0x14, &v), 0);
    EXPECT_EQ(v, 1u);
    m.hd->EccData[0].CommonInfo.FeatureState = bit_Enabled;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ECC, 0x15, &v), 0);
    EXPECT_EQ(v, 1u);
    m.hd->EccHeader.ucReachedWarrantyThreshold = 1;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ECC, 0x15, &v), 0);
    EXPECT_EQ(v, 0u);
    v = 0xABCD;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ECC, 0x16, &v), 0);   // unknown: answers 0, buffer untouched
    EXPECT_EQ(v, 0xABCDu);
    EXPECT_TRUE(m.console_has("Unknown tovekc_ecc_ioctl Cmd: 0x16"));
}

TEST_F(SmallChannels, StatusAndMachineCheckAnswers) {
    std::uint32_t v = 0x55;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_SYSST, 0x22, &v), 1);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_SYSST, 0x31, &v), 1);
    EXPECT_EQ(v, 0x55u);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_SYSST, 0x33, &v), 0);
    EXPECT_EQ(v, 0u);
    std::uint8_t present = 1;
    // The global points at a local of this test, so it is valid until the body ends; the
    // destructor of Machine sets it back to null.
    tovekc_pAsicPresent = &present;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_SYSST, 0x36, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_SYSST, 0x40, &v), 1);
    EXPECT_TRUE(m.console_has("Unknown tovekc_csm_ioctl Cmd: 0x40"));
    v = 8;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_MCHK, 3, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_MCHK, 4, &v), 1);
    EXPECT_TRUE(m.console_has("Unknown tovekc_mca_ioctl Cmd: 0x4"));
    // a failed copy-out is the answer
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_MCHK, 3, reinterpret_cast<void *>(8)), EFAULT);
}

// The requests run as user 65534, which has no privilege. QXHSTS still being "1" afterwards shows
// that the refused disable commands 3 and 8 had no effect before EPERM was returned.
TEST_F(SmallChannels, StateChangingRequestsNeedPrivilege) {
    struct Case {
        channel_t ch;
        int cmd;
    } changing[] = {{TOVEK_CHAN_ASR, 2},  {TOVEK_CHAN_ASR, 3},       {TOVEK_CHAN_ASR, 4},
                    {TOVEK_CHAN_ASR, 7},  {TOVEK_CHAN_ASR, 8},       {TOVEK_CHAN_ASR, 19},
                    {TOVEK_CHAN_HWTBL, DT_SWAP_THRESHOLD_CMD},       {TOVEK_CHAN_NVFW, NVFW_CRU_CALL},
                    {TOVEK_CHAN_NVFW, NVFW_EVT_CALL},                {TOVEK_CHAN_NVFW, NVFW_ROM_CALL}};
    std::uint8_t buf[64] = {};
    for (const Case &c : changing) EXPECT_EQ(m.ioctl(c.ch, c.cmd, buf, 65534), EPERM) << c.ch << " " << c.cmd;
    EXPECT_EQ(qxhsts(), "1");
    // reads are open to everyone
    std::uint32_t v = 0;
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ASR, 6, &v, 65534), 0);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_ECC, 0x14, &v, 65534), 0);
    EXPECT_EQ(m.ioctl(TOVEK_CHAN_NVFW, NVFW_PRESENT, &v, 65534), 0);
    EXPECT_EQ(v, 1u);
}

}  // namespace
