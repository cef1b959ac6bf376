// The bench with the simulated management ASIC and the real ASIC access code.
#include "driver/tests/bench/kind_bench.h"

#include "driver/features/groups.h"

namespace ftrbench {

namespace {
constexpr std::uint32_t ASIC_MEM_BASE = 0xFE000000;
constexpr std::uint16_t ASIC_IO_BASE = 0x1C00;
}  // namespace

sim::MgmtAsic *KindBench::attach_asic(sim::AsicGeneration gen) {
    model_ = std::make_unique<sim::MgmtAsic>(k_.clock(), gen, sim::AsicEngines::nubrel);
    if (!model_->attach_memory(k_.machine().phys, ASIC_MEM_BASE) ||
        !model_->attach_ports(k_.machine().ports, ASIC_IO_BASE))
        return nullptr;
    ASICDATA &a = hd_->AsicData;
    a.bMemSpace = 1;
    a.ulMemBase = ASIC_MEM_BASE;
    a.ulMemLength = sim::ASIC_MODEL_SPAN;
    a.bIoSpace = 1;
    a.ulIoBase = ASIC_IO_BASE;
    a.ulIoLength = sim::ASIC_MODEL_SPAN;
    a.ReadDword = nullptr;
    a.pOSadvsm = OSC_SyncFuncCall;
    a.TableInfo.ucPresent = 1;
    a.TableInfo.usFeatures = 1;
    a.TableInfo.bGenerationA = gen == sim::AsicGeneration::later_a;
    a.TableInfo.bGenerationB = gen == sim::AsicGeneration::later_b;
    // engine 0 on the model's first bus
    a.TableInfo.ucEngineKind = 0;
    a.TableInfo.Engines[0].ucPresent = 1;
    a.TableInfo.Engines[0].ucConfigured = 1;
    a.TableInfo.Engines[0].ucEngineNumber = 0;
    ResetIICEngineTable();
    // As bring-up: the ASIC with the shutdown list, the groups freed at the end.
    detach_ = [](KindBench *b) {
        HEALTH_DATA *hd = b->hd_.get();
        OsasmDelete(&hd->AsicData, hd);
        OsGrpRemoveGroups(hd, &hd->PowerGroups);
        OsGrpRemoveGroups(hd, &hd->FanGroups);
        OsShtDwnDeleteList(hd, &hd->ShutdownList);
        ResetIICEngineTable();
    };
    const std::uint32_t ready = OsasmInit(&a, hd_.get());
    OsShtDwnInitializeList(hd_.get(), &hd_->ShutdownList);
    if (ready != 1) return nullptr;
    model_->trace.clear();
    return model_.get();
}

}  // namespace ftrbench
