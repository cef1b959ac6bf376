// The health agent's groups in-process against scripted /dev/sysst and
// /dev/hwtbl nodes of the test's own: the overall condition, the thermal
// object and its ROM variable, the simple and fault tolerant fan tables,
// the temperature sensors, the power supplies, ftps and the converters,
// with the traps each poll sends.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/server/health/health.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "platform/devio/devio.h"
#include "sim/simkernel/node_server.h"
#include "tests/support/test_root.h"
#include "vnl/tovek_records.h"
#include "vnl/vnl_path.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// sysst: each command answers its bytes, or fails with 1 when it has none.
class SysstNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        std::lock_guard lk(m);
        auto it = answers.find(cmd);
        if (it == answers.end()) return 1;
        return copyout(it->second.data(), reinterpret_cast<void *>(arg), it->second.size());
    }
    std::mutex m;
    std::map<int, Bytes> answers;
};

// hwtbl: a DT_IOCTL answers the bytes of its (type, index), cut to the size
// asked; a request with no bytes fails.
class HwtblNode : public sim::NodeOps {
public:
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        DT_IOCTL req;
        if (cmd != DT_IOCTL_CMD || copyin(reinterpret_cast<void *>(arg), &req, sizeof req)) return EFAULT;
        std::lock_guard lk(m);
        auto it = answers.find({int(req.DtHdr.DT_Type), int(req.DtHdr.Index)});
        if (it == answers.end()) return 1;
        Bytes b = it->second;
        b.resize(req.DtHdr.size, 0);
        return copyout(b.data(), reinterpret_cast<void *>(static_cast<std::uintptr_t>(req.pData)), b.size());
    }
    void set(int type, int index, Bytes b) {
        std::lock_guard lk(m);
        answers[{type, index}] = std::move(b);
    }
    std::mutex m;
    std::map<std::pair<int, int>, Bytes> answers;
};

// wdrec: 6 answers `enabled` (or fails), 9 answers `running`, 5 the status
// block; 3 and 4 are kept in `commands`. The state is shared with the
// children the ASR cases run in (the node is served from this process).
struct WdrecState {
    std::int32_t enabled, running;
    int fail6;
    int count;
    int commands[16];
    unsigned char block[10];
    std::vector<int> list() const { return std::vector<int>(commands, commands + count); }
};
class WdrecNode : public sim::NodeOps {
public:
    WdrecNode() {
        void *p = mmap(nullptr, sizeof(WdrecState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        st = static_cast<WdrecState *>(p);
        *st = WdrecState{1, 1, 0, 0, {}, {10, 2, 7, 10, 0, 0, 0, 0, 0, 0}};
    }
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        void *to = reinterpret_cast<void *>(arg);
        switch (cmd) {
        case 3:
        case 4:
            if (st->count < 16) st->commands[st->count++] = cmd;
            return 0;
        case 5: return copyout(st->block, to, sizeof st->block);
        case 6: return st->fail6 ? 1 : copyout(&st->enabled, to, sizeof st->enabled);
        case 9: return copyout(&st->running, to, sizeof st->running);
        default: return 1;
        }
    }
    WdrecState *st;
};

struct Nodes {
    sim::NodeServer server;
    std::shared_ptr<SysstNode> sysst = std::make_shared<SysstNode>();
    std::shared_ptr<HwtblNode> hwtbl = std::make_shared<HwtblNode>();
    std::shared_ptr<WdrecNode> wdrec = std::make_shared<WdrecNode>();
    Nodes() {
        vnl_test::root();
        std::string err;
        EXPECT_TRUE(server.add(vnl_path("/dev/sysst"), sysst, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/hwtbl"), hwtbl, &err)) << err;
        EXPECT_TRUE(server.add(vnl_path("/dev/wdrec"), wdrec, &err)) << err;
        EXPECT_TRUE(server.start(&err)) << err;
        make_registry_path((std::string(vnl_package.registry_root) + "/health").c_str(), 1);
        health.sysst = devio_open("/dev/sysst", O_RDONLY);
        health.hwtbl = devio_open("/dev/hwtbl", O_RDONLY);
        health.wdrec = devio_open("/dev/wdrec", O_RDONLY);
        EXPECT_GE(health.sysst, 0);
        EXPECT_GE(health.hwtbl, 0);
    }
};
Nodes &nodes() {
    static Nodes n;
    return n;
}

struct Trap {
    int number;
    std::string object;   // sub-path
    std::vector<long> items;
    std::string text;
};
std::vector<Trap> g_traps;
int record_trap(registry_object *o, const long *items, int count, const char *text, int number) {
    g_traps.push_back({number, o ? o->subpath : "", std::vector<long>(items, items + count), text ? text : ""});
    return 0;
}
std::vector<int> take_traps() {
    std::vector<int> n;
    for (const Trap &t : g_traps) n.push_back(t.number);
    g_traps.clear();
    return n;
}

unsigned char g_qxhcsm[6];
bool g_rom_ok = true;
// The other variables: their bytes as written (absent: unreadable).
std::map<std::string, std::string> g_rom;
int rom_read(const char *name, void *buffer, unsigned int *size) {
    if (!g_rom_ok) return -1;
    if (std::strcmp(name, "QXHCSM") != 0) {
        auto it = g_rom.find(name);
        if (it == g_rom.end()) return -1;
        unsigned n = it->second.size() < *size ? unsigned(it->second.size()) : *size;
        std::memcpy(buffer, it->second.data(), n);
        *size = n;
        return 0;
    }
    std::memcpy(buffer, g_qxhcsm, 6);
    *size = 6;
    return 0;
}
int rom_write(const char *name, const void *value, unsigned int size) {
    if (!g_rom_ok) return -1;
    if (std::strcmp(name, "QXHCSM") != 0) {
        g_rom[name] = std::string(static_cast<const char *>(value), size);
        return 0;
    }
    if (size != 6) return -1;
    std::memcpy(g_qxhcsm, value, 6);
    return 0;
}

class Health : public ::testing::Test {
protected:
    void SetUp() override {
        nodes();
        health_send_trap = record_trap;
        health_rom = {rom_read, rom_write};
        g_traps.clear();
    }
};

Bytes word(std::uint32_t v) { return {Bytes::value_type(v), Bytes::value_type(v >> 8), Bytes::value_type(v >> 16),
                                      Bytes::value_type(v >> 24)}; }

// The reader's buffer is the library's own: never freed here.
registry_object *read_object(const std::string &name) { return object_read(health_path(name.c_str()).c_str()); }

std::int32_t item(const std::string &name, int index) {
    registry_object *o = read_object(name);
    if (!o) return -999;
    std::int32_t v;
    std::memcpy(&v, registry_item_value(&o->items[index]), 4);
    return v;
}

std::uintmax_t file_size(const std::string &name) { return std::filesystem::file_size(vnl_path(health_path(name.c_str()))); }

TEST_F(Health, OverallConditionIsTheWorstReportedSlot) {
    registry_object *o = health_create("health", 0, 4, 1);
    ASSERT_TRUE(o);
    item_init(0, &o->items[0], "vnlHeMibCondition", 4, REG_SIGNED, REG_RD, REG_ENABLED, o->data, nullptr);
    struct Case {
        std::vector<int> slots;
        int expect;
    } cases[] = {
        {{2, 2, 2, 2, 2, 2, 2}, 2},
        {{2, 3, 2, 4, 2, 2, 2}, 4},
        {{4, 3, 0, 0, 0, 0, 0}, 4},   // the walk ends at the first 4
        {{0, 0, 0, 0, 0, 0, 0}, 1},
        {{0, 2, 0, 3, 1, 0, 0}, 3},
        {{1, 1, 0, 0, 0, 0, 0}, 1},
    };
    for (const Case &c : cases) {
        for (int s = 0; s < SLOT_COUNT - 1; ++s) health.slots[s] = c.slots[s];
        ASSERT_EQ(set_group_condition(c.slots[SLOT_COUNT - 1], SLOT_COUNT - 1), 0);
        EXPECT_EQ(item("health", 0), c.expect) << c.slots[0] << c.slots[1] << c.slots[3];
    }
    // An ok group reports once; a non-ok spell re-arms it.
    int flag = -1;
    health.slots[SLOT_THERMAL] = 0;
    report_condition(2, SLOT_THERMAL, &flag);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 2);
    health.slots[SLOT_THERMAL] = 7;
    report_condition(2, SLOT_THERMAL, &flag);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 7);
    report_condition(3, SLOT_THERMAL, &flag);
    report_condition(2, SLOT_THERMAL, &flag);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 2);
    std::memset(health.slots, 0, sizeof health.slots);
}

TEST_F(Health, ThermalWithoutSourcesHoldsOtherInEveryItem) {
    EXPECT_EXIT(
        {
            health.status_word = 0;
            health.health_driver = 0;
            nodes().sysst->answers[0x23] = word(1);
            bool ok = do_thermal() == 0;
            for (int i = 0; i < 5; ++i) ok = ok && item("thermal", i) == 1;
            nodes().sysst->answers[0x23] = word(0x80);
            ok = ok && do_thermal() == 0;
            for (int i = 0; i < 5; ++i) ok = ok && item("thermal", i) == 1;
            _exit(ok && g_traps.empty() ? 0 : 1);   // no static destructors: the nodes are the parent's
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Health, ThermalActionTrapsAndTheShutdownFlag) {
    health.status_word = 1;
    health.temperature_absent = health.redundantfan_absent = -1;
    health.required_fans = 1;
    health.cpu_fans = 2;
    const unsigned char start[6] = {0xF0, 0, 0, 0, 0x05, 0};
    std::memcpy(g_qxhcsm, start, 6);
    nodes().sysst->answers[0x23] = word(0);
    nodes().sysst->answers[0x22] = word(0);
    ASSERT_EQ(do_thermal(), 0);
    ASSERT_EQ(g_traps.size(), 1u);
    EXPECT_EQ(g_traps[0].number, 6026);
    EXPECT_EQ(g_traps[0].text,
              "The server has previously been shutdown due to a thermal\nanonamly and has just become operational "
              "again.\n");
    g_traps.clear();
    EXPECT_EQ(g_qxhcsm[4], 0);
    EXPECT_EQ(item("thermal", 0), 2);
    EXPECT_EQ(item("thermal", 1), 2);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 2);

    registry_object *o = health_find("thermal");
    ASSERT_TRUE(o);
    registry_item *action = &o->items[1];
    struct Case {
        std::int32_t value;
        int result;
        unsigned char byte0;
    } cases[] = {{3, 0, 0x01}, {2, 0, 0x00}, {1, -1, 0x00}, {4, -1, 0x00}, {3, 0, 0x01}};
    for (const Case &c : cases) {
        std::int32_t v = c.value;
        EXPECT_EQ(thermal_set_action(1, o, action, &v), c.result) << c.value;
        if (c.result == 0) EXPECT_EQ(thermal_set_action(2, o, action, &v), 0);
        EXPECT_EQ(g_qxhcsm[0], c.byte0) << c.value;
    }
    // Action 3: a degraded temperature announces the shutdown.
    nodes().sysst->answers[0x23] = word(1);
    ASSERT_EQ(do_thermal(), 0);
    ASSERT_EQ(g_traps.size(), 1u);
    EXPECT_EQ(g_traps[0].number, 6018);
    EXPECT_EQ(g_traps[0].text,
              "The server's temperature is outside of normal operating range.\nThe system will be shutdown.\n");
    EXPECT_EQ(g_traps[0].items, std::vector<long>{1});
    EXPECT_EQ(item("thermal", 0), 3);
    EXPECT_EQ(health.slots[SLOT_THERMAL], 3);
    g_traps.clear();
    // A required fan failing, then all back.
    nodes().sysst->answers[0x22] = word(1);
    ASSERT_EQ(do_thermal(), 0);
    EXPECT_EQ(take_traps(), std::vector<int>{6020});
    EXPECT_EQ(item("thermal", 3), 4);
    EXPECT_EQ(item("thermal", 0), 4);
    nodes().sysst->answers[0x22] = word(0);
    nodes().sysst->answers[0x23] = word(0);
    ASSERT_EQ(do_thermal(), 0);
    EXPECT_EQ(take_traps(), (std::vector<int>{6019, 6022}));
    // The ROM variable unreadable: the action reads 1 and cannot be set.
    g_rom_ok = false;
    std::int32_t v = 3;
    EXPECT_EQ(thermal_set_action(1, o, action, &v), -1);
    ASSERT_EQ(do_thermal(), 0);
    EXPECT_EQ(item("thermal", 1), 1);
    g_rom_ok = true;
}

TEST_F(Health, SimpleFanTableFromTheMasks) {
    health.status_word = 1;
    health.present_fans = 0x05;    // fans 1 and 3
    health.required_fans = 0x01;
    health.cpu_fans = 0x04;
    nodes().sysst->answers[0x22] = word(0x04);
    ASSERT_EQ(do_fan(), 0);
    EXPECT_EQ(item("fan.1", 0), 1);
    EXPECT_EQ(item("fan.1", 1), 3);
    EXPECT_EQ(item("fan.1", 3), 2);
    EXPECT_EQ(item("fan.1", 4), 2);
    EXPECT_EQ(item("fan.3", 3), 3);
    EXPECT_EQ(item("fan.3", 4), 4);
    EXPECT_FALSE(std::filesystem::exists(vnl_path(health_path("fan.2"))));
    nodes().sysst->answers.erase(0x22);   // the ioctl failing: all four items 1
    ASSERT_EQ(do_fan(), 0);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(item("fan.3", i), 1);
}

// A private temperature record: severity byte 5, locale 10, Celsius 11, threshold 44.
Bytes private_temperature(int severity, int celsius) {
    Bytes b(48, 0);
    b[5] = static_cast<std::uint8_t>(severity);
    b[10] = 2;
    b[11] = static_cast<std::uint8_t>(celsius);
    b[44] = 70;
    return b;
}

TEST_F(Health, TemperatureSensorsAndTheirTraps) {
    HwtblNode &h = *nodes().hwtbl;
    h.set(251, 0, {2, 1, 2});
    h.set(253, 0, {0, 0, 0, 0, 0});
    h.set(253, 1, {0, 0, 0, 0, 0});
    h.set(252, 1, private_temperature(10, 50));   // the second sensor degraded from the first poll
    health.status_word = 1;
    struct Poll {
        int severity;
        std::vector<int> traps;
    } polls[] = {{0, {6041}}, {10, {6041}}, {10, {}}, {0, {6042}}, {16, {6040}}};
    bool first = true;
    for (const Poll &p : polls) {
        h.set(252, 0, private_temperature(p.severity, 40));
        ASSERT_EQ(do_temperature(), 0);
        if (first) {
            ASSERT_EQ(g_traps.size(), 1u);
            EXPECT_EQ(g_traps[0].object, "health/trap_6041.1.2");
            EXPECT_EQ(g_traps[0].items, (std::vector<long>{2, 0, 1}));
            EXPECT_EQ(g_traps[0].text, "The temperature status is degraded.\n");
            first = false;
        }
        EXPECT_EQ(take_traps(), p.traps) << p.severity;
    }
    EXPECT_EQ(file_size("temperature.1.1"), 840u);
    EXPECT_EQ(file_size("trap_6041.1.1"), 504u);
    EXPECT_EQ(item("temperature.1.1", 3), 40);
    EXPECT_EQ(item("temperature.1.1", 2), 5);
    EXPECT_EQ(item("temperature.1.1", 4), 70);
    EXPECT_EQ(item("temperature.1.1", 5), 4);
    // The trap object carries the locale in its index item.
    EXPECT_EQ(item("trap_6041.1.1", 0), 1);
    EXPECT_EQ(item("trap_6041.1.1", 1), 5);
    // The basic path: an over-threshold sensor whose reaction is a shutdown.
    h.set(253, 0, {1, 0, 0, 1, 0});
    h.set(254, 0, {1, 1, 61, 1, 60, 0});
    Bytes common(13, 0);
    common[0] = 1;
    common[7] = 0x1F;   // no location
    common[11] = 0x20;
    h.set(256, 0, common);
    ASSERT_EQ(do_temperature(), 0);
    EXPECT_EQ(item("temperature.1.1", 2), 1);
    EXPECT_EQ(item("temperature.1.1", 3), 61);
    EXPECT_EQ(item("temperature.1.1", 4), 60);
    EXPECT_EQ(item("temperature.1.1", 5), 4);
    EXPECT_EQ(item("temperature.1.1", 6), 15);
    EXPECT_TRUE(take_traps().empty());
}

// A fan's basic and common records: present, failing, redundant, group 0 with its minimum.
void set_fan(HwtblNode &h, int index, bool present, bool failing, int minimum) {
    h.set(353, index, {1, 4, 0, 1, 1, 1, 1, 0, 0, 0, 0});
    Bytes c(13, 0);
    c[0] = 1;
    c[1] = static_cast<std::uint8_t>((present ? 1 : 0) | (failing ? 2 : 0) | 4);
    c[7] = 2;
    c[9] = static_cast<std::uint8_t>(1 | minimum << 1);
    h.set(356, index, c);
}

TEST_F(Health, RedundantFanGroupConditionsAndTraps) {
    HwtblNode &h = *nodes().hwtbl;
    h.set(351, 0, {2, 1, 1, 2});
    struct Poll {
        bool present1, failing1, present2, failing2;
        std::vector<int> traps;
        int cond1, cond2;
    } polls[] = {
        {true, false, true, true, {6037}, 2, 3},   // fan 2 fails first: degraded, fan 1 loses redundancy
        {true, false, true, true, {}, 2, 3},       // once
        {true, false, true, false, {}, 2, 2},
        {true, true, true, false, {6036, 6037}, 4, 2},   // another fan failing after the first: failed
        {true, false, false, false, {6039}, 2, 1},
        {true, false, true, false, {6038}, 2, 2},
    };
    for (const Poll &p : polls) {
        set_fan(h, 0, p.present1, p.failing1, 2);
        set_fan(h, 1, p.present2, p.failing2, 2);
        ASSERT_EQ(do_redundantfan(), 0);
        std::vector<int> got = take_traps();
        EXPECT_EQ(got, p.traps);
        EXPECT_EQ(item("redundantfan.1.1", 8), p.cond1);
        if (p.present2) EXPECT_EQ(item("redundantfan.1.2", 8), p.cond2);
        EXPECT_EQ(item("redundantfan.1.1", 7), 2);
        EXPECT_EQ(item("redundantfan.1.2", 7), 1);
    }
    EXPECT_EQ(item("redundantfan.1.1", 2), 5);
    EXPECT_EQ(item("redundantfan.1.1", 9), 3);
}

// A supply's data record: present, severity, status byte 22.
void set_supply(HwtblNode &h, int severity, int redundant) {
    h.set(151, 0, {1, 1, 1, static_cast<std::uint8_t>(redundant), 1});
    Bytes d(136, 0);
    d[0] = 1;
    Bytes volts = word(230500), cap = word(500000), used = word(120000);
    std::copy(volts.begin(), volts.end(), d.begin() + 1);
    std::copy(cap.begin(), cap.end(), d.begin() + 5);
    std::copy(used.begin(), used.end(), d.begin() + 9);
    d[17] = static_cast<std::uint8_t>(severity);
    d[22] = 1;
    std::memcpy(&d[67], "SN123", 5);
    std::memcpy(&d[99], "PS-900", 6);
    d[134] = 2;
    d[135] = 5;
    h.set(156, 0, d);
    h.set(162, 0, Bytes(13, 0));
    h.set(159, 0, {1, 1, 0});
}

TEST_F(Health, PowerSuppliesAndTheirTraps) {
    HwtblNode &h = *nodes().hwtbl;
    struct Poll {
        int severity, redundant;
        std::vector<int> traps;
    } polls[] = {
        {15, 1, {6050}}, {15, 0, {6032}}, {0, 0, {6048}}, {9, 1, {6049}}, {0, 0, {6048, 6032}},
    };
    bool first = true;
    for (const Poll &p : polls) {
        set_supply(h, p.severity, p.redundant);
        ASSERT_EQ(do_ps(), 0);
        if (first) {
            ASSERT_EQ(g_traps.size(), 1u);
            EXPECT_EQ(g_traps[0].items, (std::vector<long>{0, 1, 4, 9, 10, 13}));
            EXPECT_EQ(g_traps[0].text, "The power supply  has failed.\n");
            EXPECT_EQ(g_traps[0].object, "health/ps.0.1");
            first = false;
        }
        EXPECT_EQ(take_traps(), p.traps) << p.severity << p.redundant;
    }
    registry_object *o = read_object("ps.0.1");
    ASSERT_TRUE(o);
    auto *d = reinterpret_cast<ps_data *>(o->data);
    EXPECT_EQ(o->data_size, 140);
    EXPECT_EQ(d->main_voltage, 230);
    EXPECT_EQ(d->capacity_used, 120);
    EXPECT_EQ(d->capacity_maximum, 500);
    EXPECT_STREQ(d->model, "PS-900");
    EXPECT_STREQ(d->serial, "SN123");
    EXPECT_STREQ(d->firmware_rev, "2.5");
    EXPECT_EQ(d->hot_plug, 3);
    EXPECT_EQ(d->redundant, 2);
}

TEST_F(Health, FtpsUnderTheHealthDriverBeforeAnyAnswerReadsOther) {
    EXPECT_EXIT(
        {
            health.status_word = 0;
            health.health_driver = 1;
            health.ps_absent = -1;
            nodes().sysst->answers[0x24] = word(2);   // not asked while the driver keeps the state
            bool ok = do_ftps() == 0 && item("ftps", 0) == 1 && item("ftps", 1) == 3;
            ok = ok && health.slots[SLOT_FTPS] == 1 && g_traps.empty();
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Health, FtpsDegradedFromTheStartIsReportedOnlyAfterAnOk) {
    health.status_word = 1;
    health.health_driver = 0;
    health.ps_absent = -1;
    struct Poll {
        std::int32_t condition;
        std::vector<int> traps;
        int slot;
    } polls[] = {{3, {6028}, 0}, {3, {}, 0}, {2, {}, 2}, {3, {6028}, 3}, {3, {}, 3}};
    for (const Poll &p : polls) {
        Bytes a = word(1), c = word(static_cast<std::uint32_t>(p.condition));
        a.insert(a.end(), c.begin(), c.end());
        nodes().sysst->answers[0x24] = a;
        ASSERT_EQ(do_ftps(), 0);
        EXPECT_EQ(take_traps(), p.traps) << p.condition;
        EXPECT_EQ(health.slots[SLOT_FTPS], p.slot);
        EXPECT_EQ(item("ftps", 0), p.condition);
    }
    nodes().sysst->answers.erase(0x24);   // no answer: failed, status 1
    ASSERT_EQ(do_ftps(), 0);
    EXPECT_EQ(item("ftps", 0), 4);
    EXPECT_EQ(item("ftps", 1), 1);
    std::memset(health.slots, 0, sizeof health.slots);
}

TEST_F(Health, ConverterRedundancyAndCondition) {
    HwtblNode &h = *nodes().hwtbl;
    h.set(451, 0, {1, 1, 1});
    h.set(453, 0, {1, 0, 0, 0, 3, 7});
    struct Poll {
        int state, redundancy;
        std::vector<int> traps;
        int condition, summary;
    } polls[] = {
        {5, 0, {}, 2, 2}, {1, 0, {6045}, 2, 2}, {5, 0, {}, 2, 2}, {1, 0, {6045}, 2, 2},
        {7, 1 << 1, {6043}, 3, 2}, {7, 2 << 1, {6044}, 4, 3}, {1, 0, {6045}, 2, 4},
    };
    for (const Poll &p : polls) {
        Bytes c(13, 0);
        c[0] = 1;
        c[1] = static_cast<std::uint8_t>(p.state);
        c[9] = static_cast<std::uint8_t>(p.redundancy | 3 << 6);
        h.set(456, 0, c);
        ASSERT_EQ(do_power_conv(), 0);
        EXPECT_EQ(take_traps(), p.traps) << p.state;
        EXPECT_EQ(item("power_conv.0.1", 7), p.condition);
        EXPECT_EQ(item("power_conv_status", 1), p.summary);
    }
    EXPECT_EQ(item("power_conv.0.1", 3), 3);
    EXPECT_EQ(item("power_conv.0.1", 4), 7);
    EXPECT_EQ(item("power_conv.0.1", 6), 3);
}

}  // namespace

namespace {

// The ASR object's first poll reads its settings once per agent: each case
// runs in a child of its own.
void in_child(const std::function<void()> &body) {
    EXPECT_EXIT(
        {
            body();
            _exit(::testing::Test::HasFailure() ? 1 : 0);   // no static destructors: the nodes are the parent's
        },
        ::testing::ExitedWithCode(0), "");
}

enum { ASR_STATUS = 0, ASR_TIMEOUT = 3, ASR_RESET = 5, ASR_REBOOT = 6, ASR_LIMIT = 7, ASR_COUNT = 8,
       ASR_PAGER = 9, ASR_PAGER_NUMBER = 10, ASR_PORT = 11, ASR_BAUD = 12, ASR_MESSAGE = 13, ASR_CONDITION = 14,
       ASR_DIAL_IN = 15, ASR_DIAL_OUT = 16, ASR_DIAL_OUT_NUMBER = 17, ASR_NETWORK = 18 };

std::string text_item(const std::string &name, int index) {
    registry_object *o = read_object(name);
    if (!o) return "?";
    return reinterpret_cast<const char *>(registry_item_value(&o->items[index]));
}

// A manager's set: the test, then (when it passes) the commit. The test's answer.
int asr_set(int index, const void *value) {
    registry_object *o = health_find("asr");
    if (!o) return -2;
    registry_item *it = &o->items[index];
    void *v = const_cast<void *>(value);
    int r = asr_set_action(1, o, it, v);
    if (r != 0) return r;
    r = asr_set_action(2, o, it, v);
    if (r == 0) store_object(o);
    return r == 0 ? 0 : -3;
}
int asr_set(int index, std::int32_t value) { return asr_set(index, static_cast<const void *>(&value)); }

void asr_defaults() {
    health.health_driver = 1;
    g_rom = {{"QXHSTS", "1"}, {"QXHRST", "1"}, {"QXHBOS", "0"}, {"QXHRLM", "3"},  {"QXHRCN", "2"},
             {"QXHPGN", "1"}, {"QXHPNM", "555"}, {"QXHCOM", "1"}, {"QXHBPS", "4"}, {"QXHMSG", "12"},
             {"QXHDIS", "0"}, {"QXHDOS", "1"}, {"QXHDON", "8-1"}, {"QXHNET", "x"}};
}

}  // namespace

TEST_F(Health, AsrFromTheWatchdogAndTheRomVariables) {
    in_child([&] {
        asr_defaults();
        ASSERT_EQ(do_asr(), 0);
        ASSERT_EQ(g_traps.size(), 1u);
        EXPECT_EQ(g_traps[0].number, 6025);
        EXPECT_TRUE(g_traps[0].items.empty());
        EXPECT_EQ(g_traps[0].text,
                  "An 'ASR Recover Complete' trap signifies that the system has\nbeen shutdown by the ASR feature and "
                  "has just become operational\nagain.\n");
        g_traps.clear();
        EXPECT_EQ(file_size("asr"), 1964u);
        const std::pair<int, std::int32_t> want[] = {
            {ASR_STATUS, 4}, {1, 2},         {2, 7},         {ASR_TIMEOUT, 10}, {4, 0},          {ASR_RESET, 3},
            {ASR_REBOOT, 2}, {ASR_LIMIT, 3}, {ASR_COUNT, 2}, {ASR_PAGER, 3},    {ASR_PORT, 2},   {ASR_BAUD, 9600},
            {ASR_CONDITION, 3}, {ASR_DIAL_IN, 2}, {ASR_DIAL_OUT, 3}, {ASR_NETWORK, 1}};
        for (auto [index, value] : want) EXPECT_EQ(item("asr", index), value) << index;
        EXPECT_EQ(text_item("asr", ASR_PAGER_NUMBER), "555");
        EXPECT_EQ(text_item("asr", ASR_MESSAGE), "12");
        EXPECT_EQ(text_item("asr", ASR_DIAL_OUT_NUMBER), "8-1");
        EXPECT_EQ(health.slots[SLOT_ASR], 3);
        // Settings are cached; the status and the texts are read each poll.
        g_rom["QXHRCN"] = "3";
        g_rom["QXHMSG"] = "9#";
        nodes().wdrec->st->enabled = 0;
        ASSERT_EQ(do_asr(), 0);
        EXPECT_TRUE(g_traps.empty());
        EXPECT_EQ(item("asr", ASR_COUNT), 2);
        EXPECT_EQ(item("asr", ASR_STATUS), 3);
        EXPECT_EQ(text_item("asr", ASR_MESSAGE), "9#");
        // The count set to 0: "0" and its NUL.
        EXPECT_EQ(asr_set(ASR_COUNT, 5), -1);
        EXPECT_EQ(asr_set(ASR_COUNT, 0), 0);
        EXPECT_EQ(g_rom["QXHRCN"], std::string("0", 2));
        EXPECT_EQ(item("asr", ASR_COUNT), 0);
        ASSERT_EQ(do_asr(), 0);
        EXPECT_EQ(item("asr", ASR_COUNT), 0);
    });
}

TEST_F(Health, AsrConditionFromResetCountAndLimit) {
    struct Case {
        const char *reset, *count, *limit;
        bool fail6;
        std::int32_t enabled;
        int condition;
    } cases[] = {
        {"1", "2", "3", false, 1, 3}, {"1", "3", "3", false, 1, 4}, {"0", "9", "3", false, 1, 2},
        {"4", "0", "0", false, 1, 2}, {"x", "0", "3", false, 1, 1}, {"1", "2", "3", false, -1, 1},
        {"1", "2", "3", true, 1, 1},  {"1", "-2", "1", false, 1, 3},
    };
    for (const Case &c : cases) {
        in_child([&] {
            asr_defaults();
            g_rom["QXHRST"] = c.reset;
            g_rom["QXHRCN"] = c.count;
            g_rom["QXHRLM"] = c.limit;
            nodes().wdrec->st->fail6 = c.fail6;
            nodes().wdrec->st->enabled = c.enabled;
            bool ok = do_asr() == 0;
            nodes().wdrec->st->fail6 = false;
            nodes().wdrec->st->enabled = 1;
            ASSERT_TRUE(ok);
            EXPECT_EQ(item("asr", ASR_CONDITION), c.condition) << c.reset << " " << c.count << " " << c.limit;
        });
    }
}

TEST_F(Health, AsrSetsWriteTheRomAndSwitchTheWatchdog) {
    in_child([&] {
        asr_defaults();
        nodes().wdrec->st->count = 0;
        ASSERT_EQ(do_asr(), 0);
        // Disabling clears pager, dial-in and dial-out in the ROM and the object.
        EXPECT_EQ(asr_set(ASR_STATUS, 3), 0);
        EXPECT_EQ(g_rom["QXHSTS"], "0");
        for (const char *v : {"QXHPGN", "QXHDIS", "QXHDOS"}) EXPECT_EQ(g_rom[v], "0") << v;
        for (int i : {ASR_PAGER, ASR_DIAL_IN, ASR_DIAL_OUT}) EXPECT_EQ(item("asr", i), 2) << i;
        EXPECT_EQ(asr_set(ASR_STATUS, 4), 0);
        EXPECT_EQ(g_rom["QXHSTS"], "1");
        EXPECT_EQ(nodes().wdrec->st->list(), (std::vector<int>{3, 4}));
        // Dial-out on: dial-in on too, and the watchdog enabled.
        nodes().wdrec->st->enabled = 1;
        EXPECT_EQ(asr_set(ASR_STATUS, 3), 0);
        EXPECT_EQ(asr_set(ASR_DIAL_OUT, 3), 0);
        EXPECT_EQ(g_rom["QXHDOS"], "1");
        EXPECT_EQ(g_rom["QXHDIS"], "1");
        EXPECT_EQ(item("asr", ASR_DIAL_IN), 3);
        EXPECT_EQ(item("asr", ASR_STATUS), 4);
        EXPECT_EQ(g_rom["QXHSTS"], "1");
        struct Case {
            int index;
            std::string text;
            int result;
            const char *variable;
        } texts[] = {
            {ASR_MESSAGE, "12#*", 0, "QXHMSG"},   {ASR_MESSAGE, "12a", -1, "QXHMSG"},
            {ASR_MESSAGE, "1234567#", -1, "QXHMSG"}, {ASR_PAGER_NUMBER, std::string(59, '7'), 0, "QXHPNM"},
            {ASR_PAGER_NUMBER, std::string(60, '6'), -1, "QXHPNM"}, {ASR_DIAL_OUT_NUMBER, "", 0, "QXHDON"},
        };
        for (const Case &c : texts) {
            std::string before = g_rom[c.variable];
            EXPECT_EQ(asr_set(c.index, c.text.c_str()), c.result) << c.text;
            EXPECT_EQ(g_rom[c.variable], c.result == 0 ? c.text : before) << c.text;
            if (c.result == 0) EXPECT_EQ(text_item("asr", c.index), c.text);
        }
        struct Value {
            int index;
            std::int32_t value;
            int result;
            const char *variable, *written;
        } values[] = {
            {ASR_RESET, 4, 0, "QXHRST", "4"}, {ASR_RESET, 3, -1, "QXHRST", "4"},
            {ASR_REBOOT, 3, 0, "QXHBOS", "1"}, {ASR_REBOOT, 5, -1, "QXHBOS", "1"},
            {ASR_PORT, 1, 0, "QXHCOM", "0"}, {ASR_PORT, 3, -1, "QXHCOM", "0"},
            {ASR_NETWORK, 2, -1, "QXHNET", "x"},   // network access unknown (1): refused
            {ASR_PAGER, 3, 0, "QXHPGN", "1"},   {ASR_STATUS, 1, -1, "QXHSTS", "1"},
            {ASR_BAUD, 300, -1, "QXHBPS", "4"},
        };
        for (const Value &c : values) {
            EXPECT_EQ(asr_set(c.index, c.value), c.result) << c.index << " " << c.value;
            EXPECT_EQ(g_rom[c.variable], c.written) << c.index;
        }
        EXPECT_EQ(item("asr", ASR_RESET), 4);
        EXPECT_EQ(item("asr", ASR_PORT), 1);
        // A failing ROM write refuses the commit and changes nothing.
        g_rom_ok = false;
        EXPECT_EQ(asr_set(ASR_REBOOT, 2), -3);
        g_rom_ok = true;
        EXPECT_EQ(item("asr", ASR_REBOOT), 3);
    });
}

TEST_F(Health, AsrWithoutTheWatchdogNodeOrTheDaemon) {
    in_child([&] {
        asr_defaults();
        int fd = health.wdrec;
        health.wdrec = -1;
        ASSERT_EQ(do_asr(), 0);
        const std::pair<int, std::int32_t> want[] = {{ASR_STATUS, 2}, {ASR_TIMEOUT, 0}, {ASR_RESET, 1},
                                                     {ASR_COUNT, 0},  {ASR_BAUD, 0},    {ASR_CONDITION, 1},
                                                     {ASR_DIAL_OUT, 1}, {ASR_NETWORK, 1}};
        for (auto [index, value] : want) EXPECT_EQ(item("asr", index), value) << index;
        EXPECT_EQ(text_item("asr", ASR_PAGER_NUMBER), "");
        EXPECT_EQ(asr_set(ASR_STATUS, 4), -1);
        EXPECT_EQ(asr_enable(4), -1);
        health.wdrec = fd;
    });
    // Without the health driver, enabling needs vnlasrd; the test root has
    // neither ps nor the daemon, so the set is refused and nothing is written.
    in_child([&] {
        asr_defaults();
        health.health_driver = 0;
        nodes().wdrec->st->running = 0;
        nodes().wdrec->st->count = 0;
        ASSERT_EQ(do_asr(), 0);
        EXPECT_EQ(item("asr", ASR_STATUS), 3);
        g_rom["QXHSTS"] = "0";
        EXPECT_EQ(asr_set(ASR_STATUS, 4), -3);
        EXPECT_EQ(g_rom["QXHSTS"], "0");
        EXPECT_TRUE(nodes().wdrec->st->count == 0);
        nodes().wdrec->st->running = 1;
    });
}
