// Dravin supplies on the handler bench: supply models on the simulated
// ASIC's first I2C bus, their records through the table parser, and one
// worker pass of the kind (ReadStatus, Process and Set over every supply).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/tests/bench/kind_bench.h"
#include "driver/handlers/basic_temp/tests/temp_rig.h"
#include "driver/handlers/dravin_ps/dravin_ps.h"
#include "sim/asic/dravin_supply.h"
#include "sim/tables/nvram_builder.h"

namespace dvnrig {

constexpr std::uint8_t ADDRESS0 = 0x60;   // supply i at 0x60 + 2i

struct Options {
    int supplies = 1;
    std::uint8_t sub = 5;
    std::uint16_t red_group = 0;
    std::uint16_t reaction = 0;
    std::uint16_t red_reaction = 0;
    bool notifies = true;                 // record OsDisplay and the switch notifications
};

// Readings that decode to plain values with the default NVRAM: 3300, 5112
// and 12247 mV; 230 V line (720 W in force); about 10, 10 and 13.7 A;
// 33 degrees; duty cycle 129.
inline void healthy(sim::DravinSupply &s) {
    s.version = {6, 10};
    s.volts = {176, 205, 217};
    s.amps = {54, 51, 60};
    s.calibration = {100, 200, 100, 200, 100, 200};
    s.line = {140, 0, 174};
    s.temps = {101};
    s.duty = 129;
}

// The kind's waits (a second per countdown step, seconds for a supply
// coming back) spend machine time, as a busy-waiting worker would.
inline sim::MachineClock *&wait_clock() {
    static sim::MachineClock *clock = nullptr;
    return clock;
}
inline void spend_wait(std::uint32_t usec) { wait_clock()->spend(usec); }

struct Rig {
    explicit Rig(Options o = {}, std::vector<sim::tables::Bytes> images = {}) : opt(o) {
        EXPECT_TRUE(bench.ready());
        wait_clock() = &bench.kernel().machine().clock;
        OSPtrs.pMicroDelay = spend_wait;
        asic = bench.attach_asic();
        EXPECT_NE(asic, nullptr);
        if (!asic) return;
        if (o.notifies) bench.record_notifies();
        for (int i = 0; i < o.supplies; ++i) {
            auto s = std::make_unique<sim::DravinSupply>(&asic->bus(0));
            healthy(*s);
            const sim::tables::Bytes img =
                std::size_t(i) < images.size() ? images[std::size_t(i)] : sim::tables::dravin_nvram({});
            for (std::size_t k = 0; k < 256 && k < img.size(); ++k) s->nvram[k] = img[k];
            asic->bus(0).attach(std::uint8_t(ADDRESS0 + 2 * i), s.get());
            supply.push_back(std::move(s));
        }
    }
    // Inserts the records, runs bring-up and enables the supplies.
    void up(const std::vector<sim::tables::Feature> &more = {}) {
        for (int i = 0; i < opt.supplies; ++i) ASSERT_EQ(bench.insert(record(i)), 0);
        for (const auto &f : more) ASSERT_EQ(bench.insert(f), 0);
        bench.init_all();
        bench.enable_all();
    }
    sim::tables::Feature record(int i) const {
        sim::tables::Feature f;
        f.type = 0x40;
        f.id = std::uint8_t(i + 1);
        f.sub = opt.sub;
        f.red_group = opt.red_group;
        f.reaction = opt.reaction;
        f.red_reaction = opt.red_reaction;
        f.fields = {0, 0};
        f.mechanisms = {ftrbench::gpi_mech(1, std::uint8_t(4 + i)), ftrbench::gpi_mech(3, std::uint8_t(8 + i)),
                        ftrbench::gpi_mech(5, std::uint8_t(4 + i)),
                        {6, 0x22, 1, {std::uint8_t(ADDRESS0 + 2 * i), 0}}, ftrbench::polling_mech(1)};
        return f;
    }
    // One worker run of supply 0's polling node (the kind serves every supply in it).
    void pass() {
        OSFEATUREHNDLERS *n = node(0);
        ASSERT_NE(n, nullptr);
        bench.dispatch(n);
    }
    void passes(int k) {
        for (int i = 0; i < k; ++i) pass();
    }
    OSFEATUREHNDLERS *node(int i) {
        for (OSFEATUREHNDLERS *n = bench.polling_list(); n; n = n->pNextFtr)
            if (n->ucFtrIndex == i) return n;
        return nullptr;
    }
    // The supply goes out or comes in (its presence line).
    void present(int i, bool on) { asic->set_gpi(8 + i, !on); }

    HEALTH_DATA *hd() { return bench.hd(); }
    POWERSUPPLYBLOCKS &ps(int i) { return hd()->PowerData[i]; }
    PSPRIVFIELDS *priv(int i) { return BasicPSFields(hd(), std::uint8_t(i)); }
    DRAVINVIEW *view(int i) { return DravinView(hd(), std::uint8_t(i)); }
    std::uint32_t code(int i) { return PsStatusCode(priv(i)); }
    std::vector<std::string> entries() { return temprig::entries(bench); }
    // The texts shown through OsDisplay, in order.
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (auto &c : bench.notifies())
            if (c.slot == 29) out.push_back(c.text);
        return out;
    }
    // The switch notifications (PowerSwitchNotify values).
    std::vector<int> switch_notifies() {
        std::vector<int> out;
        for (auto &c : bench.notifies())
            if (c.slot == 30) out.push_back(c.value);
        return out;
    }
    int power_off_notifies() {
        int n = 0;
        for (auto &c : bench.notifies()) n += c.slot == 31;
        return n;
    }

    Options opt;
    std::vector<std::unique_ptr<sim::DravinSupply>> supply;   // outlive the bench's buses
    ftrbench::KindBench bench;
    sim::MgmtAsic *asic = nullptr;
};

}  // namespace dvnrig
