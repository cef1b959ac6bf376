// The board's IML copy against a stand-in event-log side: the rebuild's
// buffer growth and walk, change reports and the critical log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpdriver/rcard/rcard.h"
#include "mpdriver/rcard/rcard_iml.h"
#include "platform/ddi/ddi_kernel.h"
#include "sim/firmware/firmware.h"
#include "sim/harness/kernel_harness.h"
#include "sim/pc_legacy.h"
#include "sim/rboard/rboard.h"

using namespace rcard;

namespace {

struct Board {
    explicit Board() {
        std::ifstream f(VNL_UMX_PROFILE);
        std::stringstream s;
        s << f.rdbuf();
        auto p = nlohmann::json::parse(s.str());
        p["remote_board"] = {{"poll_ms", 20}, {"status_word", "0x4400"}, {"firmware_date", "0x1234ABCD"}};
        k = std::make_unique<sim::KernelHarness>(p.dump());
        fw = std::make_unique<sim::Firmware>(k->machine());
        std::string err;
        fw->load(p, &err);
        sim::install_firmware(fw.get());
        sim::install_rtc_ports(k->machine());
        k->clock().set_scaled(20);
        board = sim::build_rboard(k->machine(), p, &err);
        EXPECT_TRUE(board) << err;
        board->on_irq = [] { ddi::raise_interrupt(11); };
        board->start();
        if (k->load("rcard") == 0) added = k->add_boards("rcard");
        inst = static_cast<RCARD_INSTANCE *>(k->instance("rcard"));
    }
    ~Board() {
        mod_unexport("vnlwEventHandler");
        if (board) board->stop();
        ddi::remove_boards("rcard");
        board.reset();
        sim::install_firmware(nullptr);
    }
    // Commands of the urgent packets the board took, once `want` arrived or
    // a bounded wait ended.
    std::vector<std::string> urgent(std::size_t want, int tries = 500) {
        std::vector<std::string> out;
        for (int i = 0; i < tries; ++i) {
            out.clear();
            for (auto &e : k->journal().since(0))
                if (e.kind == "rboard" && e.text.rfind("urgent ", 0) == 0) {
                    auto at = e.text.find("command ") + 8;
                    out.push_back(e.text.substr(at, e.text.find(' ', at) - at));
                }
            if (out.size() >= want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out;
    }
    std::unique_ptr<sim::KernelHarness> k;
    std::unique_ptr<sim::Firmware> fw;
    std::unique_ptr<sim::RemoteBoard> board;
    RCARD_INSTANCE *inst = nullptr;
    int added = 0;
};

// The stand-in event-log side: scripted answers to type 7.
std::vector<int> g_answers;
std::vector<std::uint16_t> g_sizes;
std::vector<std::uint8_t> g_fill;
int standin(int type, int, int, void *buffer) {
    if (type != 7) return 9;
    std::uint16_t size = 0;
    std::memcpy(&size, buffer, 2);
    g_sizes.push_back(size);
    const int r = g_answers.empty() ? 0 : g_answers.front();
    if (!g_answers.empty()) g_answers.erase(g_answers.begin());
    if (r > 3 && g_fill.size() <= size) std::memcpy(buffer, g_fill.data(), g_fill.size());
    return r;
}

void use_standin(std::vector<int> answers, std::vector<std::uint8_t> fill = {}) {
    g_answers = std::move(answers);
    g_sizes.clear();
    g_fill = std::move(fill);
    mod_export("vnlwEventHandler", reinterpret_cast<void *>(&standin));
}

std::vector<std::uint8_t> record(std::uint16_t len, std::uint8_t fill) {
    std::vector<std::uint8_t> r(len, fill);
    std::memcpy(r.data(), &len, 2);
    return r;
}

}  // namespace

TEST(RcardIml, WithoutAnEventLogSideTheCallAnswers16) {
    mod_unexport("vnlwEventHandler");
    std::uint8_t buf[16] = {16, 0};
    EXPECT_EQ(rcardCallEventLog(7, 0, 0, buf), 16);
}

TEST(RcardIml, RebuildGrowsTheBufferAndWalksTheRecords) {
    Board b;
    ASSERT_EQ(b.added, 1);
    ASSERT_TRUE(b.inst);
    // Too small twice, then nothing: the buffer grows by 4096 each time.
    use_standin({3, 3, 0});
    rcard_build_iml_copy(b.inst);
    EXPECT_EQ(g_sizes, (std::vector<std::uint16_t>{8192, 12288, 16384}));
    EXPECT_EQ(b.urgent(1), (std::vector<std::string>{"0x30"}));

    // Two records, the second of length 0: one record goes to the board.
    auto first = record(40, 0xAB);
    auto fill = first;
    fill.insert(fill.end(), {0, 0, 0x11, 0x22});
    use_standin({static_cast<int>(fill.size())}, fill);
    gfirst_time_build_iml = 1;
    rcard_build_iml_copy(b.inst);
    auto got = b.urgent(3);
    EXPECT_EQ(got, (std::vector<std::string>{"0x30", "0x30", "0x31"}));
    EXPECT_EQ(gfirst_time_build_iml, 0u);
    using Copy = std::vector<std::vector<std::uint8_t>>;
    EXPECT_EQ(b.board->iml_copy(), Copy{first});   // the board keeps what came since its 0x30

    // A byte count that cuts a record short sends nothing of it.
    use_standin({50}, [] {
        auto a = record(40, 1), c = record(40, 2);
        a.insert(a.end(), c.begin(), c.end());
        return a;
    }());
    rcard_build_iml_copy(b.inst);
    got = b.urgent(5);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(std::count(got.begin(), got.end(), "0x31"), 2);
    EXPECT_EQ(b.board->iml_copy(), Copy{record(40, 1)});

    // The handler's refusal (1: no instance or no memory) ends the rebuild
    // like any failure: the copy stays cleared and the flash watch off.
    use_standin({1}, record(40, 3));
    gfirst_time_build_iml = 1;
    rcard_build_iml_copy(b.inst);
    got = b.urgent(6);
    EXPECT_EQ(got.size(), 6u);
    EXPECT_EQ(got.back(), "0x30");
    EXPECT_EQ(gfirst_time_build_iml, 1u);
    EXPECT_EQ(b.board->iml_copy(), Copy{});
}

TEST(RcardIml, ChangeReportsAndTheCriticalLog) {
    Board b;
    ASSERT_EQ(b.added, 1);
    ASSERT_TRUE(b.inst && b.inst->board && b.inst->board->crit_log);
    // The log was cleared: one 0x30 and -1.
    std::uint8_t ev[16 + 40] = {};
    ev[0] = 1;
    const std::uint32_t clear = 0xE803;
    std::memcpy(ev + 4, &clear, 4);
    EXPECT_EQ(rcardc_common_handler(ev), -1);
    EXPECT_EQ(b.urgent(1), (std::vector<std::string>{"0x30"}));
    // A changed record goes over as it is.
    const std::uint32_t append = 1;
    std::memcpy(ev + 4, &append, 4);
    auto rec = record(40, 0x5C);
    std::memcpy(ev + 16, rec.data(), rec.size());
    EXPECT_EQ(rcardc_common_handler(ev), 0);
    EXPECT_EQ(b.urgent(2), (std::vector<std::string>{"0x30", "0x31"}));

    // Critical errors: sixteen slots, the seventeenth at slot 0 again.
    std::uint8_t *log = b.inst->board->crit_log;
    b.inst->board->crit_next = 0;
    const std::uint8_t before = log[261];
    for (int i = 0; i < 17; ++i) {
        std::uint8_t crit[12] = {2, 0, 0, 0};
        std::memset(crit + 4, 0x10 + i, 8);
        EXPECT_EQ(rcardc_common_handler(crit), 0);
    }
    EXPECT_EQ(log[262], 0x10 + 16);
    EXPECT_EQ(log[262 + 8], 0x11);
    EXPECT_EQ(log[262 + 8 * 15], 0x10 + 15);
    EXPECT_EQ(b.inst->board->crit_next, 1u);
    EXPECT_EQ(std::uint8_t(log[261] - before), std::uint8_t(17 * 8));
    EXPECT_TRUE(smif_read32(b.inst, SMIF_CONTROL) & CF_CRIT_UPDATED);
    // Any other type: 0, nothing done.
    std::uint8_t other[8] = {5};
    EXPECT_EQ(rcardc_common_handler(other), 0);
}

TEST(RcardIml, FirstRebuildWithoutACopyLeavesTheFlashWatchOff) {
    mod_unexport("vnlwEventHandler");
    gfirst_time_build_iml = 1;
    Board b;
    ASSERT_EQ(b.added, 1);
    ASSERT_TRUE(b.inst);
    b.k->clock().set_scaled(200);
    const std::uint64_t start = b.k->clock().now_us();
    // The first rebuild, 120 s after bring-up: the copy is cleared, nothing sent.
    auto got = b.urgent(1);
    EXPECT_GE(b.k->clock().now_us() - start, 110000000u);
    EXPECT_EQ(got, (std::vector<std::string>{"0x30"}));
    EXPECT_EQ(gfirst_time_build_iml, 1u);
    // A flash is not watched: nothing more within 120 s.
    b.board->flash();
    const std::uint64_t flashed = b.k->clock().now_us();
    for (int i = 0; i < 3000 && b.k->clock().now_us() - flashed < 125000000u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(b.urgent(2, 1).size(), 1u);
}
