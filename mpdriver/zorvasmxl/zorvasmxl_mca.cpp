// Machine-check polling: the socket table and the warranty threshold from
// SMBIOS at bring-up, then per processor the set-up (111), the bank poll
// (97), the threshold query (96) and the stop (104). MSRs and CPUID are the
// processor's that runs the command.
#include <cstddef>
#include <cstring>

#include "driver/os/rom.h"
#include "mpdriver/zorvasmxl/zorvasmxl.h"
#include "platform/ddi/ddi.h"

namespace zorvasmxl {

namespace {

// Finds a socket for each processor, then reads and clears its machine-check bank status
// registers. McaInit zeroes the control block and fills the socket table and threshold from
// SMBIOS, so it has to run before any command. Set-up then rebuilds one Processor entry from
// CPUID, the MSRs and the local APIC, and links it to a socket through the APIC ID. A poll uses
// that link and bank count, and skips an entry without a link. Both paths share bNoPoll, which the
// stop command sets and a successful set-up clears.
struct ZORV_PACKED _PHYSICALPROCESSORINFO {
    std::uint8_t bInstalled, ucAPICID, ucProcessorBoard, ucProcessorSocket;
    std::uint32_t ulNow, ulStart;
    std::uint16_t usMCAERRCount;
    std::uint8_t bNoMCAPoll;
};

// Rebuilt from zero by each set-up. A null pPhysicalProcessor means no socket was matched, and
// McaStartPoll then reads no banks.
struct _PROCESSORControl {
    _PHYSICALPROCESSORINFO *pPhysicalProcessor;
    std::uint8_t ucLogicalProcessorNumber, ucBankCount, ucAPICID, ucBaseAPICID, bValidAPICID, bIntel, bAMD,
        bCPUIDAvailable;
    std::uint32_t ulMaxCPUIDFunction, ProcessorFeatures, ProcessorVersion, ExtendedProcessorVersion;
};

// Laid over the opaque _MCAControl buffer in the instance; the assertion below stops it from
// outgrowing that buffer.
struct MCA_CONTROL {
    std::uint8_t ucTotalStartedProcessors;
    _PHYSICALPROCESSORINFO PhysicalProcessorInfo[ZORV_MAX_CPUS];
    _PROCESSORControl Processor[ZORV_MAX_CPUS];
    std::uint16_t usWarrantyThreshold;
    std::uint8_t bUseSMBIOSData;
    std::uint32_t ulPollingTimer;
    std::uint8_t bExternalAccess;
    std::uint8_t bNoPoll;
};
static_assert(sizeof(MCA_CONTROL) <= sizeof(_MCAControl));

// Null for a missing instance or buffer. McaInit and mca_command test this once, and the functions
// they call dereference the result unchecked.
MCA_CONTROL *mca(ZORVASMXL_DATA *inst) {
    return inst && inst->pMcaCntrl ? reinterpret_cast<MCA_CONTROL *>(inst->pMcaCntrl) : nullptr;
}

// Each bank owns four consecutive MSRs, so the status of bank 3 is at 0x401 + 4 * 3 = 0x40D.
constexpr std::uint32_t MSR_APIC_BASE = 0x1B, MSR_MCG_CAP = 0x179, MSR_MC0_STATUS = 0x401;
constexpr std::uint32_t ERROR_NONE = 17;

}  // namespace

// Record i fills slot i. A skipped record leaves its slot zeroed, with bInstalled 0, so later
// matching passes over it.
int zorvasmxl_sios_McaGetSMBIOSProcessorInfo(ZORVASMXL_DATA *inst) {
    MCA_CONTROL *m = mca(inst);
    const int count = zorvasmxl_sios_CountSMBIOSRecordsByType(197);
    for (int i = 0; i < count && i < ZORV_MAX_CPUS; ++i) {
        std::uint8_t *r = nullptr, *p = nullptr;
        // The length in r[1] must cover r[9], the last byte read below.
        if (!zorvasmxl_sios_GetSMBIOSRecordByType(197, i, &r) || !r || r[1] < 10) continue;
        const std::uint16_t handle = std::uint16_t(r[4] | r[5] << 8);
        // In an SMBIOS processor structure byte 24 is the status, and bit 6 marks a populated
        // socket; empty sockets are left out.
        if (!zorvasmxl_sios_GetSMBIOSRecordByHandle(handle, &p) || !p || p[1] <= 24 || !(p[24] & 0x40)) continue;
        _PHYSICALPROCESSORINFO &s = m->PhysicalProcessorInfo[i];
        s.bInstalled = 1;
        s.ucAPICID = r[6];
        // 255 counts as no value here, so the zero from McaInit's memset stays.
        if (r[8] < 255) s.ucProcessorBoard = r[8];
        if (r[9] < 255) s.ucProcessorSocket = r[9];
    }
    m->bUseSMBIOSData = count > 0 ? 1 : 0;
    return m->bUseSMBIOSData;
}

void zorvasmxl_sios_McaGetShaftReplacementInfo(ZORVASMXL_DATA *inst) {
    MCA_CONTROL *m = mca(inst);
    std::uint8_t *r = nullptr;
    if (!zorvasmxl_sios_GetSMBIOSRecordByType(215, 0, &r) || !r || r[1] < 6) return;
    m->usWarrantyThreshold = r[5];
    m->bExternalAccess = r[4] & 1;
}

// Returns 1 only when a nonzero warranty threshold was found; without SMBIOS the block stays
// zeroed apart from the processor count.
int zorvasmxl_sios_McaInit(ZORVASMXL_DATA *inst) {
    MCA_CONTROL *m = mca(inst);
    if (!m) return 0;
    std::memset(inst->pMcaCntrl, 0, sizeof(_MCAControl));
    m->ucTotalStartedProcessors = std::uint8_t(ddi_cpu_count());
    if (!zorvasmxl_sios_IsSMBIOSPresent()) return 0;
    zorvasmxl_sios_McaGetSMBIOSProcessorInfo(inst);
    zorvasmxl_sios_McaGetShaftReplacementInfo(inst);
    return m->usWarrantyThreshold != 0 ? 1 : 0;
}

// Fills the vendor and leaf 1 fields that the later set-up steps test. Fails without CPUID, for
// other vendors, or when leaf 1 is not offered.
int zorvasmxl_sios_McaGetProcessorFeatures(void *entry) {
    auto *p = static_cast<_PROCESSORControl *>(entry);
    p->bCPUIDAvailable = tovekpent_CheckCPUIdAvailable() ? 1 : 0;
    if (!p->bCPUIDAvailable) return 0;
    std::uint32_t a, b, c, d;
    tovekpent_VNLCpuId(0, &a, &b, &c, &d);
    p->ulMaxCPUIDFunction = a;
    // Leaf 0 spells the vendor name in the order EBX, EDX, ECX, four characters each with the
    // lowest byte first.
    p->bIntel = (b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e) ? 1 : 0;   // "GenuineIntel"
    p->bAMD = (b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163) ? 1 : 0;     // "AuthenticAMD"
    if ((!p->bIntel && !p->bAMD) || a < 1) return 0;
    tovekpent_VNLCpuId(1, &a, &b, &c, &d);
    p->ProcessorVersion = a;
    p->ExtendedProcessorVersion = b;
    p->ProcessorFeatures = d;
    return 1;
}

int zorvasmxl_sios_McaInitializedOK(void *entry) {
    auto *p = static_cast<_PROCESSORControl *>(entry);
    // Bits 14 and 7 are the machine-check architecture and exception features. They are tested
    // first because reading an MSR that the processor lacks raises a fault.
    if (!(p->ProcessorFeatures & (1u << 14)) || !(p->ProcessorFeatures & (1u << 7))) return 0;
    std::uint32_t lo = 0, hi = 0;
    tovekpent_ReadMSR(MSR_MCG_CAP, &lo, &hi);
    p->ucBankCount = std::uint8_t(lo & 0xFF);
    return p->ucBankCount != 0;
}

// Reads the processor's APIC ID, reduces it to the first ID of its package and looks for that in
// the socket table. Returns 0 when the ID can't be read or no installed socket carries it.
int zorvasmxl_sios_McaMatchUsingSMBIOS(ZORVASMXL_DATA *inst, void *entry) {
    MCA_CONTROL *m = mca(inst);
    auto *p = static_cast<_PROCESSORControl *>(entry);
    if (p->ProcessorFeatures & (1u << 9)) {
        std::uint32_t lo = 0, hi = 0;
        tovekpent_ReadMSR(MSR_APIC_BASE, &lo, &hi);
        // Bit 11 is the APIC's global enable; its registers are only mapped when it is on.
        if (lo & 0x800) {
            // The ID register is 0x20 into the APIC page: a base MSR of 0xFEE00900 gives
            // 0xFEE00020.
            void *reg = zorvasmxl_priv_Map32BitPhysicalAddress_mca((lo & 0xFFFFF000u) + 0x20, 4);
            if (reg) {
                const std::uint32_t v = ddi_mem_read32(reg);
                zorvasmxl_priv_UnMap32BitPhysicalAddress(reg, 4);
                p->ucAPICID = std::uint8_t((v >> 24) & 0x0F);
                p->bValidAPICID = 1;
            }
        }
    }
    if (!p->bValidAPICID) return 0;
    const std::uint32_t logical = (p->ExtendedProcessorVersion >> 16) & 0xFF;
    // Logical processors of one package share a block of IDs. With two per package, ID 3 becomes 3
    // - 3 % 2 = 2. The test for more than one also keeps a zero count out of the modulo.
    p->ucBaseAPICID = (p->ProcessorFeatures & (1u << 28)) && logical > 1
                          ? std::uint8_t(p->ucAPICID - p->ucAPICID % logical)
                          : p->ucAPICID;
    for (int i = 0; i < ZORV_MAX_CPUS; ++i) {
        _PHYSICALPROCESSORINFO &s = m->PhysicalProcessorInfo[i];
        // bInstalled must be tested too, as an empty slot holds APIC ID 0 and would match
        // processor 0.
        if (s.bInstalled && s.ucAPICID == p->ucBaseAPICID) {
            p->pPhysicalProcessor = &s;
            return 1;
        }
    }
    return 0;
}

// The order matters: the feature bits gate the MSR reads, and the match needs both. Clearing first
// means a failed set-up leaves no socket link behind.
int zorvasmxl_sios_McaSetupPoll(void *entry, ZORVASMXL_DATA *inst) {
    MCA_CONTROL *m = mca(inst);
    auto *p = static_cast<_PROCESSORControl *>(entry);
    std::memset(p, 0, sizeof *p);
    if (!zorvasmxl_sios_McaGetProcessorFeatures(p)) return 0;
    if (!zorvasmxl_sios_McaInitializedOK(p)) return 0;
    // Without the socket table there is no socket to tie the processor to.
    if (!m->bUseSMBIOSData) return 0;
    return zorvasmxl_sios_McaMatchUsingSMBIOS(inst, p);
}

// Valid bit clear: no error (17); set: 0. No value classifies as a
// prefailure (8), so the prefailure steps are never reached.
std::uint32_t zorvasmxl_sios_McaDetermineErrorType(std::uint64_t status) {
    return (status >> 63) & 1 ? 0 : ERROR_NONE;
}

int zorvasmxl_sios_McaPoll(void *entry, ZORVASMXL_DATA *) {
    auto *p = static_cast<_PROCESSORControl *>(entry);
    for (std::uint32_t i = 0; i < p->ucBankCount; ++i) {
        std::uint32_t lo = 0, hi = 0;
        tovekpent_ReadMSR(MSR_MC0_STATUS + 4 * i, &lo, &hi);
        const std::uint64_t status = std::uint64_t(hi) << 32 | lo;
        zorvasmxl_sios_McaDetermineErrorType(status);
        // Writing zero clears the valid bit, so the same error isn't seen again at the next poll.
        if (status >> 63) tovekpent_WriteMSR(MSR_MC0_STATUS + 4 * i, 0, 0);
    }
    return 1;
}

// An unmatched processor or a socket marked bNoMCAPoll counts as success, with no MSR touched.
int zorvasmxl_sios_McaStartPoll(void *entry, ZORVASMXL_DATA *inst) {
    auto *p = static_cast<_PROCESSORControl *>(entry);
    if (!p->pPhysicalProcessor || p->pPhysicalProcessor->bNoMCAPoll) return 1;
    return zorvasmxl_sios_McaPoll(p, inst);
}

namespace {

// The index below 16 (the entry checks) and below the processor count.
_PROCESSORControl *processor(ZORVASMXL_DATA *inst, void *arg, int *fault) {
    MCA_CONTROL *m = mca(inst);
    std::uint32_t cpu = 0;
    *fault = 0;
    if (zorvasmxl_priv_Copyin(arg, &cpu, sizeof cpu) != 0) {
        *fault = 1;
        return nullptr;
    }
    if (cpu >= ZORV_MAX_CPUS || cpu >= m->ucTotalStartedProcessors) return nullptr;
    _PROCESSORControl *p = &m->Processor[cpu];
    return p;
}

}  // namespace

int zorvasmxl_sios_IoctlMcaSetupPoll(void *arg, ZORVASMXL_DATA *inst) {
    MCA_CONTROL *m = mca(inst);
    int fault;
    _PROCESSORControl *p = processor(inst, arg, &fault);
    if (!p) return 1;
    std::uint32_t cpu = 0;
    zorvasmxl_priv_Copyin(arg, &cpu, sizeof cpu);
    if (!zorvasmxl_sios_McaSetupPoll(p, inst)) return 1;
    // Stored after the set-up, which zeroes the entry.
    p->ucLogicalProcessorNumber = std::uint8_t(cpu);
    m->bNoPoll = 0;
    return 0;
}

// After a stop each poll fails until a set-up succeeds. A processor index out of range is answered
// with 0, a failed copy with 1.
int zorvasmxl_sios_IoctlMcaPoll(void *arg, ZORVASMXL_DATA *inst) {
    MCA_CONTROL *m = mca(inst);
    if (m->bNoPoll) return 1;
    int fault;
    _PROCESSORControl *p = processor(inst, arg, &fault);
    if (!p) return fault ? 1 : 0;
    return zorvasmxl_sios_McaStartPoll(p, inst) ? 0 : 1;
}

int zorvasmxl_sios_IoctlMcaGetStatus(void *arg, ZORVASMXL_DATA *inst) {
    MCA_CONTROL *m = mca(inst);
    if (m->usWarrantyThreshold == 0) return 1;
    const std::uint16_t t = m->usWarrantyThreshold;
    return zorvasmxl_priv_Copyout(&t, arg, sizeof t) != 0 ? 1 : 0;
}

int zorvasmxl_sios_MCAPollStop(ZORVASMXL_DATA *inst) {
    if (MCA_CONTROL *m = mca(inst)) m->bNoPoll = 1;
    return 0;
}

namespace {
int mca_command(int cmd, void *arg, ZORVASMXL_DATA *inst) {
    // The command handlers rely on this test and don't repeat it, apart from the stop.
    if (!mca(inst)) return 1;
    switch (cmd) {
    case ZC_MCA_THRESHOLD: return zorvasmxl_sios_IoctlMcaGetStatus(arg, inst);
    case ZC_MCA_POLL: return zorvasmxl_sios_IoctlMcaPoll(arg, inst);
    case ZC_MCA_POLL_STOP: return zorvasmxl_sios_MCAPollStop(inst);
    case ZC_MCA_SETUP: return zorvasmxl_sios_IoctlMcaSetupPoll(arg, inst);
    default: return 1;
    }
}
}  // namespace

void zorvasmxl_mca_install() {
    zorvasmxl_later.McaInit = zorvasmxl_sios_McaInit;
    zorvasmxl_later.McaCommand = mca_command;
}

}  // namespace zorvasmxl
