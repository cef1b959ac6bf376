// Test rig for the health library's ASIC, I2C and CRU code: a simulated
// machine with a management ASIC and the CRU service, a HEALTH_DATA, and a
// services table of the rig's own over them (no kernel in between).
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/hw/asic.h"
#include "driver/hw/cru.h"
#include "driver/hw/devaccess.h"
#include "driver/data/health_data.h"
#include "driver/hw/iic.h"
#include "driver/os/osptrs.h"
#include "sim/asic/cru_service.h"
#include "sim/asic/mgmt_asic.h"
#include "sim/machine.h"

namespace rig {

constexpr std::uint32_t MEM_BASE = 0xFE000000;
constexpr std::uint16_t IO_BASE = 0x1800;
// The semaphore wait of the rig gives up after this (machine time).
constexpr std::uint64_t SEM_WAIT_BOUND_US = 100000;

struct Rig;
// The service entries are lambdas without captures, as plain function pointers require, so they
// reach the rig through this pointer. One rig can therefore exist at a time.
inline Rig *g = nullptr;

// Building a rig installs its services; a test then calls make_asic(), adjusts the table if it
// needs to, and calls init(). The counters record what the driver asked of the services.
struct Rig {
    sim::Machine m;
    std::unique_ptr<sim::MgmtAsic> asic;
    sim::CruService cru;
    HEALTH_DATA *hd = nullptr;
    std::vector<std::string> messages;
    // semaphore: a signal is kept until a wait takes it
    int sem_signals = 0, sem_pending = 0, sem_waits = 0, sem_timeouts = 0, sem_allocs = 0, sem_frees = 0;
    int locks_taken = 0, locks_held = 0, lock_allocs = 0, lock_frees = 0;
    int post_codes = 0;
    std::uint64_t delayed_us = 0;
    bool isr_installed = false;

    Rig() {
        g = this;
        // Machine time moves when a test or a service advances it, so waits and expiry are exact
        // and do not depend on the host's speed.
        m.clock.set_manual();
        m.clock.set_epoch(1700000000);
        hd = static_cast<HEALTH_DATA *>(std::calloc(1, sizeof(HEALTH_DATA)));
        // The engine table outlives a rig, so it is emptied here and again in the destructor to
        // keep one test's engines out of the next.
        ResetIICEngineTable();
        OSUTILITYHANDLERS t{};
        // A driver delay costs no real time: it is added up and spent on the simulated clock.
        t.pMicroDelay = [](std::uint32_t us) {
            g->delayed_us += us;
            g->m.clock.spend(us);
        };
        t.InByte = [](std::uint16_t p) { return static_cast<std::uint8_t>(g->m.ports.in(p, 1)); };
        t.InWord = [](std::uint16_t p) { return static_cast<std::uint16_t>(g->m.ports.in(p, 2)); };
        t.InDword = [](std::uint16_t p) { return g->m.ports.in(p, 4); };
        t.OutByte = [](std::uint16_t p, std::uint8_t v) { g->m.ports.out(p, 1, v); };
        t.OutWord = [](std::uint16_t p, std::uint16_t v) { g->m.ports.out(p, 2, v); };
        t.OutDword = [](std::uint16_t p, std::uint32_t v) { g->m.ports.out(p, 4, v); };
        t.InByteMem = [](const volatile void *a) { return static_cast<std::uint8_t>(memread(a, 1)); };
        t.InWordMem = [](const volatile void *a) { return static_cast<std::uint16_t>(memread(a, 2)); };
        t.InDwordMem = [](const volatile void *a) { return memread(a, 4); };
        t.OutByteMem = [](volatile void *a, std::uint8_t v) { memwrite(a, 1, v); };
        t.OutWordMem = [](volatile void *a, std::uint16_t v) { memwrite(a, 2, v); };
        t.OutDwordMem = [](volatile void *a, std::uint32_t v) { memwrite(a, 4, v); };
        t.Map32BitPhysicalAddress = [](std::uint32_t pa, std::uint32_t len) { return g->m.phys.map(pa, len); };
        t.UnMap32BitPhysicalAddress = [](void *va, std::uint32_t len) { g->m.phys.unmap(va, len); };
        t.GetTimeSecResolution = [](std::uint32_t *s) {
            *s = static_cast<std::uint32_t>(g->m.clock.wall_seconds());
            return 0;
        };
        // The registers are copied into the simulator's form and back. EAX to EDX and the flags
        // return to the caller; the index and segment registers are passed in but not copied back.
        t.CRURequest = [](CMN_REGISTERS *r) {
            sim::RomRegs rr{r->u1.l, r->u2.l, r->u3.l, r->u4.l, r->resi, r->redi, r->rds, r->res, 0};
            g->cru.call(rr);
            r->u1.l = rr.eax;
            r->u2.l = rr.ebx;
            r->u3.l = rr.ecx;
            r->u4.l = rr.edx;
            r->reflags = rr.eflags;
            return 0;
        };
        t.OutErr = out_err;
        t.Port84 = [] { ++g->post_codes; };
        t.malloc = [](std::uint32_t n) { return std::calloc(1, n); };
        t.free = [](void *p, std::uint32_t) { std::free(p); };
        // Answering 0 means the semaphore was made, which InitPildorIICMaster turns into handle 1.
        t.AllocateSemaphore = [] {
            ++g->sem_allocs;
            return 0;
        };
        // A kept signal is taken at once. Otherwise the wait counts a time-out and spends its
        // bound of 100000 microseconds, so an interrupt that never comes shows up in a counter
        // instead of hanging the test.
        t.WaitSemaphore = [] {
            ++g->sem_waits;
            if (g->sem_pending) {
                g->sem_pending = 0;
                return;
            }
            ++g->sem_timeouts;
            g->m.clock.spend(SEM_WAIT_BOUND_US);
        };
        t.SignalSemaphore = [] {
            ++g->sem_signals;
            // This is a flag, not a count: two signals before a wait release one wait.
            g->sem_pending = 1;
        };
        t.FreeSemaphore = [] { ++g->sem_frees; };
        t.AllocateLock = [] {
            ++g->lock_allocs;
            return 0;
        };
        t.TakeLock = [] {
            ++g->locks_taken;
            // Returns to 0 when each taken lock has been released.
            ++g->locks_held;
        };
        t.ReleaseLock = [] { --g->locks_held; };
        t.FreeLock = [] { ++g->lock_frees; };
        InitFuncPointers(&t);
    }

    ~Rig() {
        std::free(hd);
        // The installed services dereference g, so the table is zeroed before g becomes null.
        std::memset(&OSPtrs, 0, sizeof OSPtrs);
        ResetIICEngineTable();
        g = nullptr;
    }

    static void out_err(std::uint32_t, const char *fmt, ...) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        // The first argument is dropped and text beyond 511 characters is cut off.
        va_end(ap);
        g->messages.push_back(buf);
    }
    // The simulated devices get the first chance at an address; one they do not claim is ordinary
    // memory and is copied directly. Starting from zero keeps the upper bytes clear on a narrow
    // read.
    static std::uint32_t memread(const volatile void *a, int w) {
        std::uint32_t v = 0;
        if (g->m.phys.reg_read(a, w, &v)) return v;
        std::memcpy(&v, const_cast<const void *>(a), w);
        return v;
    }
    static void memwrite(volatile void *a, int w, std::uint32_t v) {
        if (!g->m.phys.reg_write(a, w, v)) std::memcpy(const_cast<void *>(a), &v, w);
    }

    ASICDATA *a() { return &hd->AsicData; }

    // An ASIC of generation `gen` with engines of `kind`; engine 0 (and, for
    // Pildor, engine 1) described by the table.
    void make_asic(sim::AsicGeneration gen, sim::AsicEngines kind, bool io_only = false, bool int_driven = false) {
        asic = std::make_unique<sim::MgmtAsic>(m.clock, gen, kind);
        // Memory and ports are both attached to the model whatever io_only says; that flag just
        // hides the memory space from the driver, which then has to choose ports.
        asic->attach_memory(m.phys, MEM_BASE);
        asic->attach_ports(m.ports, IO_BASE);
        ASICDATA *ad = a();
        ad->bMemSpace = io_only ? 0 : 1;
        ad->ulMemBase = MEM_BASE;
        ad->ulMemLength = sim::ASIC_MODEL_SPAN;
        ad->bIoSpace = 1;
        ad->ulIoBase = IO_BASE;
        ad->ulIoLength = sim::ASIC_MODEL_SPAN;
        ad->pOSadvsm = OSC_SyncFuncCall;
        ASICTABLEINFO &ti = ad->TableInfo;
        ti.ucPresent = 1;
        ti.usFeatures = 1;
        // A classic ASIC is described by both generation flags being 0.
        ti.bGenerationA = gen == sim::AsicGeneration::later_a;
        ti.bGenerationB = gen == sim::AsicGeneration::later_b;
        ti.ucEngineKind = kind == sim::AsicEngines::pildor;
        const int engines = kind == sim::AsicEngines::pildor ? 2 : 1;
        for (int e = 0; e < engines; ++e) {
            ti.Engines[e].ucPresent = 1;
            ti.Engines[e].ucConfigured = 1;
            ti.Engines[e].ucEngineNumber = static_cast<std::uint8_t>(e);
            ti.Engines[e].bIntDriven = int_driven;
        }
    }

    // What the interrupt service does for a Pildor engine interrupt: switch
    // the engine's interrupt off, and wake the transfer it completes.
    void install_isr() {
        isr_installed = true;
        // The handler captures this rig and runs from the ASIC model, so the rig must outlive
        // every interrupt the model can raise.
        asic->on_irq = [this] {
            ASICDATA *ad = a();
            const std::uint8_t sts = AsicReadByte(ad, AR_I2C_INT_STS);
            const std::uint8_t ctl = AsicReadByte(ad, AR_I2C_INT_CTRL);
            for (int e = 0; e < 2; ++e) {
                // Engine 0 uses bit 0x08 and engine 1 bit 0x10, in the status and control
                // registers alike.
                const std::uint8_t bit = static_cast<std::uint8_t>(0x08 << e);
                IIC_MASTER &mst = ad->Masters[e];
                // Skipped unless the interrupt is both raised and enabled for a present,
                // interrupt-driven engine, so a polled engine is left to its own polling.
                if (!(sts & bit) || !(ctl & bit) || !mst.ucPresent || !mst.bIntDriven) continue;
                ASICMECHREQUEST req{};
                req.ucOperation = ASICOP_I2C_INT;
                // The interrupt is switched off before the sleeper is woken; wait() switches it on
                // again before each sleep.
                req.bEnable = 0;
                req.ucIndex = static_cast<std::uint8_t>(e);
                req.pAsic = ad;
                req.pHealth = hd;
                ad->pOSadvsm(&req);
                // A signal is sent when the event fits the transfer's phase, so an unrelated
                // interrupt does not leave a stale wake-up behind.
                if (CheckIICStateMachine(hd, &mst.EnginePtrs, bit)) OSPtrs.SignalSemaphore();
            }
        };
    }

    // Needs make_asic() first, which fills in the address spaces, the table and the mechanism
    // service.
    std::uint32_t init() { return OsasmInit(a(), hd); }
    IICENGINEPTRS *engine(int e) { return &a()->Masters[e].EnginePtrs; }
    IICCOUNTERS &counters(int e) { return a()->Masters[e].Counters; }
};

}  // namespace rig
