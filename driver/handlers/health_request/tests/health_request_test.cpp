// The health request line on the handler bench: the blade record, the
// entries of each change and their repairs, the notification, and the
// asset tag written at Init.
#include <gtest/gtest.h>

#include "driver/frame/tovek.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/handlers/health_request/health_request.h"

using ftrbench::KindBench;

namespace {

// Drives the health request feature by polling and checks the blade record, the log entries and
// the notifications. The Rig brings the feature up with a healthy line and polls once, so each
// test starts from a known status with nothing logged. From there poll sets the line value and
// runs one tick, which takes a change through the read and process handlers. The action table is
// also tested directly, without a bench.
constexpr int FIRST_LINE = 10;   // the status is lines 10 and 11

sim::tables::Feature health_request() {
    sim::tables::Feature f;
    f.type = 0xE2;
    f.id = 1;
    f.sub = 1;
    f.count = 1;
    const std::uint32_t mask = 3u << FIRST_LINE;
    f.mechanisms = {{1, 0x20, 7, {std::uint8_t(mask), std::uint8_t(mask >> 8), 0, 0, 0, 0, 0}},
                    ftrbench::composite_mech(2, COMP_POLLED), ftrbench::composite_mech(5, COMP_POLLED),
                    ftrbench::polling_mech(1)};
    return f;
}

struct Rig {
    Rig() {
        EXPECT_TRUE(bench.ready());
        bench.record_notifies();
        // Set before the first poll; a reading of 0 would differ from the healthy status that init
        // stores and would be logged.
        status(1);
        EXPECT_EQ(bench.insert(health_request()), 0);
        bench.init_all();
        bench.enable_all();
        bench.poll_ticks(1, 1);
    }
    // Overwrites the whole input register; status 2 becomes 0x800.
    void status(std::uint32_t v) { bench.gpi_input[0] = v << FIRST_LINE; }
    void poll(std::uint32_t v) {
        status(v);
        bench.poll_ticks(1, 1);
    }
    std::vector<int> notified() {
        std::vector<int> out;
        for (auto &n : bench.notifies())
            if (n.slot == 20) out.push_back(n.value);
        return out;
    }
    KindBench bench;
};

}  // namespace

TEST(HealthRequest, InitKeepsTheBladeHealthy) {
    Rig r;
    EXPECT_EQ(temprig::answer(r.bench, DT_BLADEDATA, 1), (std::vector<std::uint8_t>{1, 1, 0, 0}));
    EXPECT_EQ(r.bench.hd()->HealthRequestData.FeatureState, bit_Detected | bit_Avail | bit_Enabled);
    r.poll(1);
    EXPECT_TRUE(r.bench.iml().empty());
    EXPECT_TRUE(r.notified().empty());
}

TEST(HealthRequest, EachChangeAndItsRepair) {
    struct Case {
        std::uint32_t to;
        std::uint8_t severity;
    };
    // Each case gets a new Rig, so the entry and notification counts start from zero.
    for (const Case &c : {Case{2, 15}, Case{3, 9}}) {
        SCOPED_TRACE(c.to);
        Rig r;
        r.poll(c.to);
        ASSERT_EQ(r.bench.iml().size(), 1u);
        const ftrbench::ImlRecord e = r.bench.iml()[0];
        EXPECT_EQ(e.choice, 1);
        EXPECT_EQ(e.cls, 34);
        EXPECT_EQ(e.code, 14);
        EXPECT_EQ(e.severity, c.severity);
        EXPECT_EQ(e.length, 32);
        EXPECT_EQ(r.bench.hd()->BladeBlocks.ucEMHealthStatus, c.to);
        r.poll(c.to);   // no change, no entry
        EXPECT_EQ(r.bench.iml().size(), 1u);
        r.poll(1);
        ASSERT_EQ(r.bench.iml().size(), 2u);
        EXPECT_EQ(r.bench.iml()[1].choice, 6);
        // The repair refers to the number of the original entry and does not open a new one.
        EXPECT_EQ(r.bench.iml()[1].number, e.number);
        EXPECT_EQ(r.bench.iml()[1].severity, 6);
        // Two notifications, one for the change and one for the repair; the unchanged poll between
        // them adds none.
        EXPECT_EQ(r.notified(), (std::vector<int>{4, 4}));
    }
}

TEST(HealthRequest, ActionOfEveryChange) {
    // The bits are spelled out here, so the test also pins the values of ACTION_WARNING and
    // ACTION_REPAIR.
    constexpr std::uint32_t W = 1u << 28, R = 1u << 29;
    struct Case {
        std::uint8_t from, to;
        std::uint32_t action;
    };
    const Case cases[] = {{1, 2, 5}, {1, 3, 3 | W}, {2, 1, 5 | R}, {2, 3, 5 | W | R}, {3, 1, 3 | R},
                          {3, 2, 5}, {0, 1, 3 | R}, {0, 7, 5 | W}, {9, 1, 5 | R}, {9, 2, 5}, {9, 4, 5 | W}};
    for (const Case &c : cases) EXPECT_EQ(HealthRequestAction(c.from, c.to), c.action) << int(c.from) << "->" << int(c.to);
}

TEST(HealthRequest, InitWritesTheAssetTag) {
    KindBench bench;
    ASSERT_TRUE(bench.ready());
    auto *inst = static_cast<TOVEK_DATA *>(bench.kernel().instance("tovek"));
    ASSERT_NE(inst, nullptr);
    // The tag has to be in place before init_all, since init is what writes it out.
    std::strcpy(inst->AssetTag1, "rack 7");
    ASSERT_EQ(bench.insert(health_request()), 0);
    bench.init_all();
    std::vector<std::uint8_t> v;
    ASSERT_TRUE(bench.firmware().variable("QXHLS1", &v));
    EXPECT_EQ(std::string(v.begin(), v.begin() + 6), "rack 7");
}
