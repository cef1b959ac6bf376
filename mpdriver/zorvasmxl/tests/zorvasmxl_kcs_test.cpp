// zorvasmxl's controller path in process against the simulated management
// controller: KCS transfers as the controller sees them, reply checks, the
// abort sequence, time-outs, the re-init loop, the passes and removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "mpdriver/zorvasmxl/tests/zorv_umx_fixture.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/umx/umx.h"

using namespace zorvasmxl;

namespace {

// Asks the controller for an SDR reservation and returns its id, low byte first, so reply bytes
// 0x34 0x12 give 0x1234. A failed transfer or a nonzero completion code gives 0. Because cc starts
// at 0xFF, a packet that was refused untouched also counts as a failure. Tests install this
// function as ops.GetSDRReservation.
std::uint16_t reserve(HEALTH_DATA *hd) {
    std::uint8_t id[2] = {};
    std::uint8_t cc = 0xFF;
    std::uint16_t reply = 0;
    _KCS_REQPKT p{};
    p.ucNetFn = 0x0A;
    p.ucCommand = 0x22;
    p.pucRespData = id;
    p.usRespDataLen = 2;
    p.pusReplyLen = &reply;
    p.pucCCode = &cc;
    if (!OsKCSExecuteCommand(hd, &p) || cc) return 0;
    return static_cast<std::uint16_t>(id[0] | id[1] << 8);
}

// What one command left behind. The defaults matter: cc stays 0xFF when the call never filled in a
// completion code, which is how the tests recognise a refused packet. reply is the length the
// controller sent, while data_len is the buffer length as the call left it.
struct Result {
    int ok = 0;
    std::uint8_t cc = 0xFF;
    std::uint16_t reply = 0;
    std::uint16_t data_len = 0;
    std::vector<std::uint8_t> data;
};

// Sends one command through OsKCSExecuteCommand and gathers the outcome. The packet points into r
// and the by-value req, so both must stay alive until the call returns.
Result run(HEALTH_DATA *hd, std::uint8_t netfn, std::uint8_t cmd, std::vector<std::uint8_t> req, std::uint16_t size) {
    Result r;
    // The 0xEE fill marks bytes the call did not write; ReplyChecks relies on it to find where the
    // copied data ends.
    r.data.assign(size, 0xEE);
    _KCS_REQPKT p{};
    p.ucNetFn = netfn;
    p.ucCommand = cmd;
    p.pucReqData = req.empty() ? nullptr : req.data();
    p.usReqDataLen = static_cast<std::uint16_t>(req.size());
    p.pucRespData = r.data.data();
    p.usRespDataLen = size;
    p.pusReplyLen = &r.reply;
    p.pucCCode = &r.cc;
    r.ok = OsKCSExecuteCommand(hd, &p);
    // usRespDataLen works both ways: it goes in as the buffer size and comes back as the number of
    // data bytes delivered, so it has to be read after the call.
    r.data_len = p.usRespDataLen;
    return r;
}

std::string hexbyte(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

}  // namespace

TEST(ZorvKcs, BringUpMapsTheWindowIdle) {
    Umx u;
    ASSERT_EQ(u.m->added, 1);
    EXPECT_EQ(u.bc()->ucGlobalKcsState, KCS_IDLE);
    EXPECT_EQ(u.bc()->BmcBaseAddr, 0xFC000000u);
    EXPECT_EQ(u.bc()->ulBmcMemSpan, 256u);
    ASSERT_NE(u.bc()->pucBmcVirtMemAddr, nullptr);
    // The port pointers are offsets from the mapped virtual address, not from the physical base
    // 0xFC000000: status at +1, the PCI interrupt register at +3.
    EXPECT_EQ(u.bc()->BmcControlPorts.pucKCSStatusPort, u.bc()->pucBmcVirtMemAddr + 1);
    EXPECT_EQ(u.bc()->BmcIsrPorts.pucPciIsr, u.bc()->pucBmcVirtMemAddr + 3);
    EXPECT_EQ(u.bc()->bBmcFirstInit, 1);
    EXPECT_NE(u.bc()->pBmcThreadLock, nullptr);
}

// Compares the journal of KCS writes with the sequence the protocol demands. For NetFn 0x06,
// command 0x2E with data 0x01 that is: command 0x61, data 0x18, data 0x2e, command 0x62, data
// 0x01, then data 0x68 three times, once per reply byte.
TEST(ZorvKcs, RequestsAsTheControllerSeesThem) {
    Umx u;
    ASSERT_EQ(u.m->added, 1);
    struct Case {
        std::uint8_t netfn, cmd;
        std::vector<std::uint8_t> data;
        std::size_t reply;   // bytes the controller answers
    };
    std::vector<std::uint8_t> sixteen(16);
    // Sixteen different values, 0x30 to 0x3F, so that a dropped, doubled or swapped byte shows up
    // in the comparison.
    for (int i = 0; i < 16; ++i) sixteen[std::size_t(i)] = std::uint8_t(0x30 + i);
    const Case cases[] = {
        {0x06, 0x01, {}, 18},
        {0x06, 0x2E, {0x01}, 3},
        {0x06, 0x52, {0x03, 0xA0, 0x00}, 3},   // no device on bus 1 at 0xA0 written this way: 0x83
        {0x0A, 0x24, sixteen, 5},
    };
    for (const auto &c : cases) {
        u.journal().clear();
        Result r = run(u.hd(), c.netfn, c.cmd, c.data, 64);
        EXPECT_TRUE(r.ok) << int(c.cmd);
        // The reply length counts NetFn, command and completion code as well as the data: Get
        // Device ID answers 3 + 15 = 18 bytes, and a command with no answer data gives 3.
        EXPECT_EQ(r.reply, c.reply) << int(c.cmd);
        std::vector<std::string> want = {"command 0x61", "data " + hexbyte(unsigned(c.netfn) << 2)};
        std::vector<std::uint8_t> rest = {c.cmd};
        rest.insert(rest.end(), c.data.begin(), c.data.end());
        // Stops one short of the end because the last byte must follow command 0x62. A request
        // without data has just the command byte in rest, so the loop does not run and the command
        // itself is that last byte.
        for (std::size_t i = 0; i + 1 < rest.size(); ++i) want.push_back("data " + hexbyte(rest[i]));
        want.push_back("command 0x62");
        want.push_back("data " + hexbyte(rest.back()));
        for (std::size_t i = 0; i < c.reply; ++i) want.push_back("data 0x68");
        EXPECT_EQ(u.texts("kcs"), want) << int(c.cmd);
        EXPECT_EQ(u.bc()->ucGlobalKcsState, KCS_IDLE);
    }
}

TEST(ZorvKcs, ReplyChecks) {
    Umx u;
    ASSERT_EQ(u.m->added, 1);
    // Get Device ID into a 15-byte buffer
    Result r = run(u.hd(), 0x06, 0x01, {}, 15);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.cc, 0);
    EXPECT_EQ(r.data_len, 15);
    EXPECT_EQ(r.data[0], 0x20);
    // a reply cut to two bytes fails the check
    u.umx->reply_length_next(2);
    // Two bytes have room for NetFn and command but not for the completion code, so there is no
    // result to hand back.
    r = run(u.hd(), 0x06, 0x01, {}, 15);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reply, 2);
    // NetFn + 2 is refused; its trace is below the shown levels
    u.umx->wrong_netfn_next();
    r = run(u.hd(), 0x06, 0x01, {}, 15);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(u.m->console_count("wrong NetFn"), 0);
    EXPECT_EQ(zorvasmxl_bmc_stats(u.hd())->ulWrongNetFn, 2u);
    // longer than the caller's buffer: cut, success, nothing written past it
    r = run(u.hd(), 0x06, 0x01, {}, 4);
    EXPECT_TRUE(r.ok);
    // data_len drops to the 4 bytes that fit while reply still says 18; comparing the two is how a
    // caller can notice that the answer was cut.
    EXPECT_EQ(r.data_len, 4);
    EXPECT_EQ(r.reply, 18);
    // 600 bytes: every byte read, the buffer keeps 512
    u.umx->reply_length_next(600);
    r = run(u.hd(), 0x06, 0x01, {}, 600);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.reply, 600);
    // Of the 512 bytes kept, three are NetFn, command and completion code, which leaves 509 data
    // bytes at indexes 0 to 508. Index 509 must therefore still hold the 0xEE fill.
    EXPECT_EQ(r.data_len, 509);
    EXPECT_EQ(r.data[509], 0xEE);
    EXPECT_EQ(u.bc()->ucGlobalKcsState, KCS_IDLE);
    // over 510 data bytes: refused, nothing sent
    u.journal().clear();
    // 511 is one past the limit: 510 data bytes plus NetFn and command make 512. The completion
    // code still at 0xFF and the empty journal show that the request was turned down before any
    // transfer.
    r = run(u.hd(), 0x0A, 0x24, std::vector<std::uint8_t>(511, 1), 4);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.cc, 0xFF);
    EXPECT_TRUE(u.texts("kcs").empty());
    // an unknown command answers 0xC1
    r = run(u.hd(), 0x36, 0x7F, {}, 4);
    // A successful call means that the transfer worked, not that the command did. Callers have to
    // look at the completion code too, as reserve does.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.cc, 0xC1);
}

TEST(ZorvKcs, AbortSequence) {
    Umx u;
    ASSERT_EQ(u.m->added, 1);
    // as the re-init loop runs it: polling, the controller's interrupt off
    u.bc()->bPollingMode = 1;
    zorvasmxl_sios_BmcDisableInterrupts(u.bc());
    EXPECT_EQ(OsCheckBmcStatus(u.hd(), u.bc()), 1);
    EXPECT_EQ(u.bc()->ucGlobalKcsState, KCS_IDLE);
    EXPECT_LE(u.bc()->ucErrorRetries, 5);
    // a silent controller: more than five tries 500 ms apart, then reset state
    u.umx->set_silent(true);
    const std::uint64_t t0 = u.m->k.clock().now_us();
    EXPECT_EQ(OsCheckBmcStatus(u.hd(), u.bc()), 0);
    // Six waits of 500,000 us make at least 3,000,000 us on the simulated clock, matching a retry
    // count that has gone past 5.
    EXPECT_GE(u.m->k.clock().now_us() - t0, 6 * 500000u);
    EXPECT_GT(u.bc()->ucErrorRetries, 5);
    EXPECT_EQ(u.bc()->ucGlobalKcsState, KCS_IN_RESET);
    EXPECT_EQ(u.bc()->usDriverState, 6);
    EXPECT_EQ(u.bc()->bBmcReInitInProgress, 1);
    // in reset: refused at once, the packet untouched
    u.umx->set_silent(false);
    u.journal().clear();
    zorvasmxl_sios_BmcDisableInterrupts(u.bc());
    // The controller can answer again, yet the driver still refuses, because the reset state is
    // the driver's own and does not clear when the controller recovers. It takes the successful
    // OsCheckBmcStatus below to return it to idle.
    Result r = run(u.hd(), 0x06, 0x2E, {1}, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.cc, 0xFF);
    EXPECT_TRUE(u.texts("kcs").empty());
    // a controller in the error state is brought back by the abort
    u.umx->enter_error_state();
    EXPECT_EQ(OsCheckBmcStatus(u.hd(), u.bc()), 1);
    EXPECT_EQ(u.bc()->ucGlobalKcsState, KCS_IDLE);
}

// A command whose completion interrupt is lost must end by itself after 30 to 41 seconds of
// simulated time and leave the driver in reset. Its completion code is 0xC3, IPMI's time-out code,
// which sets it apart from a refused command, where the code stays 0xFF.
TEST(ZorvKcs, LostCompletionTimesOut) {
    Umx u;
    ASSERT_EQ(u.m->added, 1);
    u.advance_mode = 2;
    u.umx->lose_next_interrupt();
    const std::uint64_t t0 = u.m->k.clock().now_us();
    Result r = run(u.hd(), 0x06, 0x01, {}, 15);
    const std::uint64_t waited = u.m->k.clock().now_us() - t0;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.cc, 0xC3);
    EXPECT_GE(waited, 30000000u);
    EXPECT_LE(waited, 41000000u);
    EXPECT_EQ(u.m->console_count("zorvasmxl: NetFN 0x6, command 0x1 timed out"), 1);
    EXPECT_EQ(u.bc()->ucGlobalKcsState, KCS_IN_RESET);
    EXPECT_EQ(u.bc()->bCmdTimedOut, 1);
    // the next command is refused at once until re-init
    u.journal().clear();
    r = run(u.hd(), 0x06, 0x01, {}, 15);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(u.texts("kcs").empty());
}

// Runs the re-init loop on its own thread, since ioctl 92 does not return until ioctl 100 stops
// it. r92 stays at -1 while the loop is inside the call and becomes 1 once it has been stopped.
TEST(ZorvKcs, ReInitLoopBringsTheControllerUp) {
    Umx u;
    ASSERT_EQ(u.m->added, 1);
    std::atomic<int> r92{-1};
    std::thread loop([&] { r92 = u.m->ioctl(92, nullptr); });
    for (int i = 0; i < 5000 && !zorvasmxl_sios_BmcIsReady(u.m->inst); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(zorvasmxl_sios_BmcIsReady(u.m->inst));
    const auto req = u.ipmi_requests();
    // Guards the three indexed reads below. Further requests may follow; what is fixed is the
    // start: the device id first, then the global enables written with 1, then read back.
    ASSERT_GE(req.size(), 3u);
    EXPECT_EQ(req[0], "request 06 01");
    EXPECT_EQ(req[1], "request 06 2e 01");
    EXPECT_EQ(req[2], "request 06 2f");
    EXPECT_EQ(zorvasmxl_bmc_state(u.hd()), 1);
    EXPECT_EQ(u.bc()->GetBmcGlobals, 1);
    EXPECT_EQ(u.bc()->DevId.ucDeviceId, 0x20);
    EXPECT_EQ(g_asr_disables, 1);
    EXPECT_EQ(r92, -1);
    // Has to come before the join, which would otherwise wait for a loop that nobody has told to
    // end.
    EXPECT_EQ(u.m->ioctl(100, nullptr), 0);
    loop.join();
    EXPECT_EQ(r92, 1);
}

// The ASR call depends on Get Device ID succeeding: with completion code 0xC1 the init returns 0
// and the count stays 0. Once the code is back to 0, the same call succeeds, so a failed init does
// not block a later one.
TEST(ZorvKcs, FailingGetDeviceIdMakesNoAsrCall) {
    Umx u;
    ASSERT_EQ(u.m->added, 1);
    u.umx->set_completion_code(0x06, 0x01, 0xC1);
    EXPECT_EQ(OsBmcInit(u.hd()), 0);
    EXPECT_EQ(g_asr_disables, 0);
    EXPECT_EQ(u.m->console_count("zorvasmxl: GetDeviceID failed: 0xC1"), 1);
    u.umx->set_completion_code(0x06, 0x01, 0);
    EXPECT_EQ(OsBmcInit(u.hd()), 1);
    EXPECT_EQ(g_asr_disables, 1);
}

TEST(ZorvKcs, PassesAndStops) {
    Umx u;
    ASSERT_EQ(u.m->added, 1);
    u.journal().clear();
    EXPECT_EQ(u.m->ioctl(94, nullptr), 0);   // controller not up: nothing done
    EXPECT_TRUE(u.texts("kcs").empty());
    EXPECT_EQ(u.m->ioctl(93, nullptr), 0);
    // The wake from ioctl 93 came while nobody was sleeping, yet ioctl 95 returns 1: a wake is
    // remembered. It serves one sleep, so the next ioctl 95 blocks and needs its own thread.
    EXPECT_EQ(u.m->ioctl(95, nullptr), 1);
    std::atomic<int> r95{-1};
    std::thread pass([&] { r95 = u.m->ioctl(95, nullptr); });
    // Gives the thread time to reach its sleep. If it is late the test still holds, because r95 is
    // -1 either way and an early wake is kept for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r95, -1);   // sleeps again
    EXPECT_EQ(u.m->ioctl(93, nullptr), 0);
    pass.join();
    EXPECT_EQ(r95, 1);
    EXPECT_EQ(u.m->ioctl(103, nullptr), 0);
    // Ioctl 103 leaves a mark that the next ioctl 94 reports as 1 and uses up, so the one after it
    // answers 0 again.
    EXPECT_EQ(u.m->ioctl(94, nullptr), 1);
    EXPECT_EQ(u.m->ioctl(94, nullptr), 0);
}

TEST(ZorvKcs, ControllerRequests) {
    auto profile = zorvtest::umx_profile();
    profile["controller"].erase("sensors");
    // Two short records take the place of the sensor-built ones. The first is 4 + 1 + 2 + 2 + 2 =
    // 11 bytes long, which the Get SDR length below depends on.
    profile["controller"]["sdr"] = {"01005101 3b 2000 0001 0000", "02005102 0b 2000 0002 0000"};
    Umx u(profile);
    ASSERT_EQ(u.m->added, 1);
    // NMI: chassis control with exactly 04
    u.journal().clear();
    EXPECT_EQ(OsBmcNMI(u.hd()), 1);
    EXPECT_EQ(u.ipmi_requests(), std::vector<std::string>{"request 00 02 04"});
    // Get SDR and Master Write-Read report data bytes only
    std::uint8_t get[6] = {0, 0, 0, 0, 0, 0xFF};
    std::uint8_t resp[64] = {};
    std::uint16_t len = 0;
    std::uint8_t cc = 0xFF;
    // The final 0xFF in the request asks for the whole record. The 13 bytes reported leave out the
    // completion code, which comes back separately in cc.
    EXPECT_EQ(OsBmcGetSdr(u.hd(), get, 6, resp, sizeof resp, &len, &cc), 1);
    EXPECT_EQ(cc, 0);
    EXPECT_EQ(len, 2 + 11);   // next id and the whole 11-byte record
    const std::uint8_t i2c[3] = {0x03, 0xA0, 4};
    EXPECT_EQ(OsBmcMasterWriteReadI2C(u.hd(), i2c, 3, resp, sizeof resp, &len), 1);
    // The third request byte is the number of bytes to read, so four come back, without the
    // completion code being counted.
    EXPECT_EQ(len, 4);
    EXPECT_EQ(resp[0], 0x01);
    std::uint8_t info[14] = {};
    EXPECT_EQ(OsBmcGetSdrRepositoryInfo(u.hd(), info), 1);
    // The record count follows the version byte in the repository info, so the profile's two
    // records appear here as 2.
    EXPECT_EQ(info[1], 2);
    // no reservation: delete and clear are not sent
    u.journal().clear();
    EXPECT_EQ(OsBmcClearSdr(u.hd()), 0);
    EXPECT_TRUE(u.ipmi_requests().empty());
    // OsBmcClearSdr gets its reservation through this slot. With reserve in place the same call
    // that was held back above now goes through.
    zorvtest::ops.GetSDRReservation = reserve;
    EXPECT_EQ(OsBmcClearSdr(u.hd()), 1);
    EXPECT_EQ(OsBmcRunInitializationAgent(u.hd()), 1);
}

// With an erase that never finishes, the clear must give up instead of looping. Five requests and
// a wait of at least 4 but under 5 simulated seconds fit a pause of one second between tries and
// none after the last.
TEST(ZorvKcs, ClearThatNeverCompletes) {
    auto profile = zorvtest::umx_profile();
    profile["controller"]["erase_steps"] = -1;
    Umx u(profile);
    ASSERT_EQ(u.m->added, 1);
    zorvtest::ops.GetSDRReservation = reserve;
    u.journal().clear();
    const std::uint64_t t0 = u.m->k.clock().now_us();
    EXPECT_EQ(OsBmcClearSdr(u.hd()), 0);
    const std::uint64_t waited = u.m->k.clock().now_us() - t0;
    int clears = 0;
    // rfind with position 0 tests for a prefix, so clear requests are counted whatever reservation
    // bytes follow the command.
    for (auto &t : u.ipmi_requests()) clears += t.rfind("request 0a 27", 0) == 0;
    EXPECT_EQ(clears, 5);
    EXPECT_GE(waited, 4000000u);
    EXPECT_LT(waited, 5000000u);
}

// Removes the board while three threads are inside the driver: the re-init loop, a sleeping pass
// and a caller whose command has lost its completion. Each must be let go, or its join never
// returns.
TEST(ZorvKcs, RemovalWhileLoopsAndACallerAreInside) {
    Umx u;
    ASSERT_EQ(u.m->added, 1);
    std::atomic<int> r92{-1}, r95{-1}, rcmd{-1};
    std::thread loop([&] { r92 = u.m->ioctl(92, nullptr); });
    for (int i = 0; i < 5000 && !zorvasmxl_sios_BmcIsReady(u.m->inst); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(zorvasmxl_sios_BmcIsReady(u.m->inst));
    std::thread pass([&] { r95 = u.m->ioctl(95, nullptr); });
    // Set before the caller starts so that its command is the one left waiting for an interrupt.
    u.umx->lose_next_interrupt();
    // Fetched before the removal and captured by value, so the caller thread does not have to look
    // it up through the fixture while the board is going away.
    HEALTH_DATA *hd = u.hd();
    std::thread caller([&] {
        // through the library's slot, as the health library calls it
        Result r;
        _KCS_REQPKT p{};
        std::uint8_t id[15];
        p.ucNetFn = 6;
        p.ucCommand = 1;
        p.pucRespData = id;
        p.usRespDataLen = 15;
        p.pusReplyLen = &r.reply;
        p.pucCCode = &r.cc;
        rcmd = OSPtrs.OsKcsExecCmd(hd, &p, nullptr) ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ddi::remove_boards("zorvasmxl");
    loop.join();
    pass.join();
    caller.join();
    EXPECT_EQ(r92, 1);
    EXPECT_EQ(r95, 1);
    // 0 rather than the initial -1 shows that the call came back and reported failure.
    EXPECT_EQ(rcmd, 0);
}

// The event path's register-block form of the controller IML: each function
// reaches its IML call with the registers' values, and the answer carries
// the result in AH, the carry and the service's CX and EDX.
namespace iml {
struct Seen {
    std::string call;
    std::uint32_t a = 0, b = 0, c = 0;
    void *entry = nullptr;
};
Seen g_seen;
// Kept apart from g_status so that a case can combine a successful return with an error status, or
// a failed return with status 0.
int g_ok = 1;
std::uint8_t g_status = 0;
// Writes the number 0x1234 even when the status is an error. That lets the test prove that a
// refused entry's number is not passed on: EDX must still be the 7 it went in with.
int log(HEALTH_DATA *, std::uint16_t match, void *e, std::uint8_t *st, std::uint8_t *ow, std::uint32_t *n) {
    g_seen = {"log", match, 0, 0, e};
    *st = g_status;
    *ow = 0;
    *n = 0x1234;
    return g_ok;
}
// Answers start + 1 and length 0x26, both unlike the inputs, so the test can tell the service's
// values from registers that were merely copied across.
int next(HEALTH_DATA *, std::uint16_t match, std::uint16_t len, std::uint32_t start, void *e, std::uint8_t *st,
         std::uint16_t *out_len, std::uint32_t *n) {
    g_seen = {"next", match, len, start, e};
    *st = g_status;
    *out_len = 0x26;
    *n = start + 1;
    return g_ok;
}
int modify(HEALTH_DATA *, void *e, std::uint8_t *st) {
    g_seen = {"modify", 0, 0, 0, e};
    *st = g_status;
    return g_ok;
}
int clear(HEALTH_DATA *, std::uint8_t byte, std::uint8_t *st) {
    g_seen = {"clear", byte, 0, 0, nullptr};
    *st = g_status;
    return g_ok;
}
}  // namespace iml

// Drives OsBmcAccessIMLLog with register blocks. AX selects the function, BX carries the match
// code, CX the length and EDX the start number. The return value is 1 exactly when AH comes back
// 0.
TEST(ZorvKcs, ImlAccessInTheRomCallForm) {
    zorvtest::bare_health_rows();
    zorvtest::ops.OsLogIMLEvent = iml::log;
    zorvtest::ops.OsGetNextIMLEvent = iml::next;
    zorvtest::ops.OsModifyIMLEvent = iml::modify;
    zorvtest::ops.OsClearEntireIMLLog = iml::clear;
    HEALTH_DATA hd{};
    std::uint8_t record[64] = {};
    struct Case {
        std::uint16_t function;
        int ok;
        std::uint8_t status;
        const char *call;           // "" no IML call
        std::uint32_t a, b, c;      // what the call was given
        std::uint8_t ah;
        std::uint32_t ecx, edx;     // the answer's
    };
    // In the fifth row, function 0xE801 with CX 0x40 and EDX 7 reaches next as length 0x40 and
    // start 7, and returns 0x26 and 8. With status 0x87 the same inputs come back as 0x40 and 7. A
    // failure that sets no status must read as 0x88, or it would look like success.
    const Case cases[] = {
        {0xE800, 1, 0, "log", 0x0105, 0, 0, 0, 0x40, 0x1234},
        {0xE800, 1, 0x87, "log", 0x0105, 0, 0, 0x87, 0x40, 7},   // full: no number taken
        {0xE800, 0, 0x88, "log", 0x0105, 0, 0, 0x88, 0x40, 7},   // no answer
        {0xE800, 0, 0, "log", 0x0105, 0, 0, 0x88, 0x40, 7},      // failed without a status
        {0xE801, 1, 0, "next", 0x0105, 0x40, 7, 0, 0x26, 8},
        {0xE801, 1, 0x87, "next", 0x0105, 0x40, 7, 0x87, 0x40, 7},
        {0xE802, 1, 0, "modify", 0, 0, 0, 0, 0x40, 7},
        {0xE802, 1, 0x88, "modify", 0, 0, 0, 0x88, 0x40, 7},
        {0xE803, 1, 0, "clear", 0x05, 0, 0, 0, 0x40, 7},
        {0xE804, 1, 0, "", 0, 0, 0, 0x89, 0x40, 7},   // information: not served
        {0xE8FF, 1, 0, "", 0, 0, 0, 0x89, 0x40, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.function << " ok " << c.ok << " status " << int(c.status));
        // Cleared for each case, so an empty call name proves that functions such as 0xE804 reach
        // no IML function.
        iml::g_seen = {};
        iml::g_ok = c.ok;
        iml::g_status = c.status;
        CMN_REGISTERS in{}, out{};
        in.u1.l = c.function;
        in.u2.l = 0x0105;
        in.u3.l = 0x40;
        in.u4.l = 7;
        in.resi = 0x5A5A;
        // The carry goes in as the opposite of what is expected back, so an answer that just
        // copied the input flags would fail in either direction.
        in.reflags = c.ah ? 0 : 1;   // the answer's carry comes from the result alone
        EXPECT_EQ(OsBmcAccessIMLLog(&in, &out, &hd, record), c.ah == 0 ? 1 : 0);
        EXPECT_EQ(iml::g_seen.call, c.call);
        if (*c.call) {
            EXPECT_EQ(iml::g_seen.a, c.a);
            EXPECT_EQ(iml::g_seen.b, c.b);
            EXPECT_EQ(iml::g_seen.c, c.c);
            if (std::string(c.call) != "clear") EXPECT_EQ(iml::g_seen.entry, record);
        }
        EXPECT_EQ(out.u1.b.h, c.ah);
        EXPECT_EQ(out.u1.w.x & 0xFF, c.function & 0xFF);
        EXPECT_EQ(out.reflags, c.ah ? 1u : 0u);
        EXPECT_EQ(out.u3.l, c.ecx);
        EXPECT_EQ(out.u4.l, c.edx);
        EXPECT_EQ(out.resi, 0x5A5Au);
    }

    // one block for both, and a record the service needs but was not given
    CMN_REGISTERS both{};
    both.u1.l = 0xE801;
    both.u4.l = 3;
    iml::g_ok = 1;
    iml::g_status = 0;
    // With input and output in one block, the start number 3 has to be read before the answer
    // overwrites it; the result is 4.
    EXPECT_EQ(OsBmcAccessIMLLog(&both, &both, &hd, record), 1);
    EXPECT_EQ(both.u4.l, 4u);
    EXPECT_EQ(both.u3.l, 0x26u);
    iml::g_seen = {};
    CMN_REGISTERS in{}, out{};
    in.u1.l = 0xE800;
    EXPECT_EQ(OsBmcAccessIMLLog(&in, &out, &hd, nullptr), 0);
    EXPECT_EQ(iml::g_seen.call, "");
    EXPECT_EQ(out.u1.b.h, 0x88);

    // with the health rows bare, every function reads as no answer
    zorvtest::bare_health_rows();
    for (std::uint16_t f : {0xE800, 0xE801, 0xE802, 0xE803}) {
        in.u1.l = f;
        EXPECT_EQ(OsBmcAccessIMLLog(&in, &out, &hd, record), 0);
        EXPECT_EQ(out.u1.b.h, 0x88);
        EXPECT_EQ(out.reflags, 1u);
    }
}
