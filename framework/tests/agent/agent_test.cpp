// The run time's steps in-process, where a real queue is not needed.
#include "framework/agent.h"
#include "framework/registry.h"
#include "tests/support/test_root.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Without a manager every real attempt fails, so the level shows the
// back-off: it grows by one per real attempt up to 900 s worth of periods.
TEST(AgentReconnect, BackoffGrowsToItsCapAndNeedsAPeriod) {
    // No poll period: every call attempts and the level stays 0.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(agent_reconnect(), -1);
        EXPECT_EQ(agent_backoff_level(), 0);
    }
    set_poll_interval(300);  // cap 900 / 300 = 3
    std::vector<int> levels;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(agent_reconnect(), -1);
        levels.push_back(agent_backoff_level());
    }
    // Attempts at calls 1, 3, 6 and 10: each skips as many calls as its level.
    EXPECT_EQ(levels, (std::vector<int>{1, 1, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
    EXPECT_FALSE(agent_connected());
}

// A set callback that wants the poll at once raises the tick: the loop takes it once.
TEST(AgentTick, RaisedTickIsTakenOnce) {
    agent_clear_tick();
    EXPECT_FALSE(agent_take_tick());
    agent_raise_tick();
    EXPECT_TRUE(agent_take_tick());
    EXPECT_FALSE(agent_take_tick());
    agent_raise_tick();
    agent_clear_tick();
    EXPECT_FALSE(agent_take_tick());
}

struct ObjectFixture : ::testing::Test {
    registry_object *obj = nullptr;
    void SetUp() override {
        obj = create_obj(&agent_objects, next_object_key(), "/var/spool/varnel/foundation/registry/t/big",
                         0, 4000, 1);
        ASSERT_NE(obj, nullptr);
        item_init(0, obj->items, "vnlBig", 4000, REG_RAW, REG_RDWR, REG_ENABLED, obj->data, nullptr);
    }
    void TearDown() override { delete_obj(&agent_objects, nullptr, 0); }
};

// A commit copies the item's maximum size, but never reads past the buffer
// the mail was received into: the rest of the value is cleared.
TEST_F(ObjectFixture, CommitStaysInsideTheReceiveBuffer) {
    std::memset(obj->data, 0xAB, 4000);
    alignas(long) unsigned char buf[MAIL_AGENT_BUFSIZE + 4] = {};
    auto *req = reinterpret_cast<set_request *>(buf);
    std::strcpy(req->subpath, "t/big");
    req->operation = SET_OP_COMMIT;
    req->item = 0;
    std::memset(buf + SET_REQUEST_VALUE_OFFSET, 0x11, sizeof buf - SET_REQUEST_VALUE_OFFSET);
    ASSERT_EQ(apply_set(req, sizeof buf), 0);
    std::size_t room = sizeof buf - SET_REQUEST_VALUE_OFFSET;
    for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(obj->data[i], i < room ? 0x11 : 0) << i;

    // A negative item index is refused like one past the end.
    req->item = -1;
    EXPECT_EQ(apply_set(req, sizeof buf), -1);
    req->item = 1;
    EXPECT_EQ(apply_set(req, sizeof buf), -1);
}

// While disconnected a trap is queued even when mailing it to root fails;
// with traps switched off nothing is raised.
TEST_F(ObjectFixture, DisconnectedTrapsAreQueuedUnlessSwitchedOff) {
    int before = agent_queued_traps();
    EXPECT_EQ(configure_traps(-1), 0);
    EXPECT_EQ(send_trap(obj, nullptr, 0, "off", 1), 0);
    EXPECT_EQ(agent_queued_traps(), before);
    EXPECT_EQ(configure_traps(5), -1);  // refused, still off
    EXPECT_EQ(send_trap(obj, nullptr, 0, "off", 1), 0);
    EXPECT_EQ(agent_queued_traps(), before);
    EXPECT_EQ(configure_traps(0), 0);
    send_trap(obj, nullptr, 0, "on", 2);  // no mail command in this root
    const long items[] = {0};
    send_trap(obj, items, 1, "on", 3);
    EXPECT_EQ(agent_queued_traps(), before + 2);
}

}  // namespace
