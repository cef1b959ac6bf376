// Machine-check polling: the shared structures (processor map, APIC ids,
// threshold), each polling thread's own processor set-up and its polls of
// the machine-check banks. Too many corrected cache errors on one processor
// within an hour tell the firmware, through a CRU call, that the processor
// is failing. Each thread touches only its own processor's record and registers.
#include <cstring>

#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/worker/tovek_worker.h"

namespace {

constexpr std::uint64_t MCI_VALID = 1ull << 63;
constexpr std::uint64_t MCI_OVERFLOW = 1ull << 62;
constexpr std::uint32_t CPUID_MSR = 1u << 5;
constexpr std::uint32_t CPUID_MCE = 1u << 7;
constexpr std::uint32_t CPUID_APIC = 1u << 9;
constexpr std::uint32_t CPUID_MCA = 1u << 14;
constexpr std::uint32_t CPUID_HTT = 1u << 28;
constexpr std::uint32_t MCA_STORED_ENTRY_BYTES = 104;   // what the table's MCA information keeps

std::uint64_t read_msr(std::uint32_t msr) {
    std::uint32_t lo = 0, hi = 0;
    tovekpent_ReadMSR(msr, &lo, &hi);
    return std::uint64_t(hi) << 32 | lo;
}

std::uint64_t bank_status(int bank) { return read_msr(msr_mci_status(bank)); }
// Writing zero drops the valid bit, so a later read of the bank shows only an error logged after
// this point.
void clear_bank(int bank) { tovekpent_WriteMSR(msr_mci_status(bank), 0, 0); }
int bank_count() { return static_cast<int>(read_msr(MSR_MCG_CAP) & 0xFF); }

// CPUID leaf 0 spells the vendor name across EBX, EDX and ECX in that order, hence the parameter
// order: "GenuineIntel" arrives as "Genu", "ineI" and "ntel". The added zero byte lets strcmp
// compare it.
bool vendor_is(const std::uint32_t ebx, const std::uint32_t edx, const std::uint32_t ecx, const char *name) {
    char v[13];
    std::memcpy(v, &ebx, 4);
    std::memcpy(v + 4, &edx, 4);
    std::memcpy(v + 8, &ecx, 4);
    v[12] = '\0';
    return std::strcmp(v, name) == 0;
}

}  // namespace

// The capacity counts bytes, not entries. Without a stored record the outputs stay untouched, and
// either output pointer may be null. The threshold is stored low byte first: bytes 0x0A and 0x01
// give 0x010A, or 266.
void GetMCAInfo(HEALTH_DATA *hd, std::uint16_t *threshold, MCA_MAP_ENTRY *map, std::uint32_t capacity) {
    if (!hd || !hd->ucMcaPresent) return;
    // The stored record from its byte 4: flags, threshold (2), count, entries.
    const std::uint8_t *info = hd->ucMcaInfo;
    std::uint32_t bytes = info[3] * std::uint32_t(sizeof(MCA_MAP_ENTRY));
    // The first limit keeps the copy inside the caller's buffer, the second inside the stored
    // entries, whatever count the record claims.
    if (bytes > capacity) bytes = capacity;
    if (bytes > MCA_STORED_ENTRY_BYTES) bytes = MCA_STORED_ENTRY_BYTES;
    if (map) std::memcpy(map, info + 4, bytes);
    if (threshold) *threshold = static_cast<std::uint16_t>(info[1] | info[2] << 8);
}

int tovekmca_init_structs(TOVEK_DATA *inst) {
    MCA_BLOCK *m = inst->pMcaData;
    if (!m) return 1;
    const int r = tovekc_mca_detect(inst);
    if (r != 0) return r;
    // With a threshold of zero, tovekmca_threshold_check would report the very first cache error
    // as a crossing, so set-up stops here.
    if (m->usWarrantyThreshold == 0) return 1;

    m->ucOsProcessors = static_cast<std::uint8_t>(
        inst->ulProcessorCount < std::uint32_t(MCA_MAX_PROCESSORS) ? inst->ulProcessorCount : MCA_MAX_PROCESSORS);
    int installed = 0, boot = -1, last = -1;
    bool mixed = false;
    std::uint16_t speed = 0;
    for (int i = 0; i < MCA_MAX_PROCESSORS; ++i) {
        const MCA_MAP_ENTRY &e = m->ProcessorMap[i];
        // A speed of zero marks an empty entry. Comparing each speed with the previous populated
        // one is enough to find a mix, since any difference must show between two neighbours.
        if (e.usCurrentSpeed == 0) continue;
        ++installed;
        last = i;
        if (speed && e.usCurrentSpeed != speed) mixed = true;
        speed = e.usCurrentSpeed;
        if (boot < 0 && (e.ucFamily & 0x80)) boot = i;
    }
    m->ucInstalledProcessors = static_cast<std::uint8_t>(installed);
    if (mixed) tovekc_msg(0x20, "Mixed Processor Speeds detected.");
    if (m->ucOsProcessors < installed)
        tovekc_msg(0x30, "Detected %d Physical/Logical processors installed but\nonly %d recognized by operating system!\n",
                   installed, m->ucOsProcessors);
    if (boot < 0 && last >= 0) {
        boot = last;
        tovekc_msg(TOVEK_DEBUG, "BSP not identified by SIT, assuming processor %d - 0 based.\n", last);
    }
    if (boot >= 0) m->Processor[0].ucMapIndex = static_cast<std::uint8_t>(boot);
    // Record 0 belongs to the boot processor; the others follow in map order. With entries 0 and 2
    // populated and entry 2 flagged as boot, record 0 maps to entry 2 and record 1 to entry 0.
    int next = 1;
    for (int i = 0; i < MCA_MAX_PROCESSORS && next < MCA_MAX_PROCESSORS; ++i) {
        const MCA_MAP_ENTRY &e = m->ProcessorMap[i];
        if (e.usCurrentSpeed != 0 && !(e.ucFamily & 0x80)) m->Processor[next++].ucMapIndex = static_cast<std::uint8_t>(i);
    }
    m->bStructsReady = 1;
    for (int p = 0; p < m->ucOsProcessors; ++p) {
        m->Processor[p].ucLogicalProcessorNumber = static_cast<std::uint8_t>(p);
        m->Processor[p].bPoll = 1;
    }
    return 0;
}

int tovekmca_get_intel_features(MCA_PROCESSOR *p) {
    if (!tovekpent_CheckCPUIdAvailable()) return 1;
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    tovekpent_VNLCpuId(0, &eax, &ebx, &ecx, &edx);
    if (!vendor_is(ebx, edx, ecx, "GenuineIntel") && !vendor_is(ebx, edx, ecx, "AuthenticAMD")) return 1;
    // Leaf 0 returns the highest supported leaf in EAX, and the version and feature bits need leaf
    // 1.
    if (eax < 1) return 1;
    tovekpent_VNLCpuId(1, &eax, &ebx, &ecx, &edx);
    p->ProcessorVersion = eax;
    p->ulProcessorInfo = ebx;
    p->ProcessorFeatures = edx;
    return 0;
}

// Returns 1 on a match and 0 without one, the reverse of the set-up functions around it. Its
// caller ignores the result and relies on what is left in ucMapIndex and bNoMCAPoll. It reads the
// local APIC, so it must run on the processor that the record describes.
int tovekmca_match_using_SMBIOS(MCA_PROCESSOR *p, MCA_BLOCK *m) {
    if (p->ProcessorFeatures & CPUID_APIC) {
        const std::uint32_t base = static_cast<std::uint32_t>(read_msr(MSR_APIC_BASE)) & 0xFFFFF000u;
        if (void *reg = OSC_Map32BitPhys(base + 0x20, 4)) {
            const std::uint32_t id = tovekw_in_dword_mem(reg);
            OSC_UnMap32BitPhys(reg, 4);
            // The ID sits in the top byte of the register and four bits of it are kept: 0x06000000
            // gives 6.
            p->ucAPICID = static_cast<std::uint8_t>((id >> 24) & 0x0F);
            p->bValidAPICID = 1;
        }
    }
    for (int i = 0; i < MCA_MAX_PROCESSORS; ++i)
        if (m->ucApicIdTable[i] == p->ucAPICID) {
            p->ucMapIndex = static_cast<std::uint8_t>(i);
            return 1;
        }
    // Bits 16 to 23 of the leaf 1 EBX value count logical processors. With more than one, a
    // missing table entry is expected for a sibling, so the processor is marked as not polled
    // instead of being reported.
    if ((p->ProcessorFeatures & CPUID_HTT) && ((p->ulProcessorInfo >> 16) & 0xFF) > 1)
        p->bNoMCAPoll = 1;
    else
        tovekc_msg(0x30, "No matching SMBIOS Entry for processor with APID ID %d\n", p->ucAPICID);
    return 0;
}

// Drops errors logged before polling began, so that they don't count towards the threshold.
void tovekmca_clear_initial_errors(MCA_PROCESSOR *p) {
    int clears = 0;
    for (int bank = 0; bank < p->ucBankCount; ++bank) {
        bool first = true;
        // The limit on clears is shared by all banks and stops a bank that keeps refilling from
        // holding the loop. The first flag still gives each later bank one clear once the limit is
        // used up.
        for (std::uint64_t s = bank_status(bank); (s & MCI_VALID) && (first || clears < MCA_MAX_READS);
             s = bank_status(bank)) {
            clear_bank(bank);
            ++clears;
            first = false;
        }
    }
}

int tovekmca_proc_mca_init(MCA_PROCESSOR *p, int, TOVEK_DATA *inst) {
    if (tovekmca_get_intel_features(p) != 0) return 1;
    const std::uint32_t need = CPUID_MCA | CPUID_MSR | CPUID_MCE;
    // All three features must be present before the next step, because counting and clearing banks
    // already reads and writes MSRs.
    if ((p->ProcessorFeatures & need) != need) return 1;
    p->ucBankCount = static_cast<std::uint8_t>(bank_count());
    if (inst->pMcaData->bUseSMBIOSData) tovekmca_match_using_SMBIOS(p, inst->pMcaData);
    tovekmca_clear_initial_errors(p);
    tovekw_hook_mca_vector();
    p->bVectorHooked = 1;
    return 0;
}

int tovekmca_this_proc_init(TOVEK_DATA *inst, int processor) {
    MCA_BLOCK *m = inst->pMcaData;
    if (!m || processor < 0 || processor >= MCA_MAX_PROCESSORS) return 1;
    MCA_PROCESSOR *p = &m->Processor[processor];
    if (p->bInitialized) {
        tovekc_msg(TOVEK_DEBUG, "Processor %d has already been initialized for MCA!", processor);
        return 0;
    }
    p->bInitialized = 1;
    if (tovekmca_proc_mca_init(p, processor, inst) != 0) return 1;
    // Set-up has worked here, but the result is still 1, so the caller learns that this processor
    // is not to be polled.
    if (p->bNoMCAPoll) {
        tovekc_msg(TOVEK_DEBUG, "Jackson core (CPU %d) not being polled\n", processor);
        return 1;
    }
    return 0;
}

// Counts errors in runs, not in a sliding window. The first error of a run sets ulStart; the one
// that reaches the threshold ends the run and returns 1 if it came inside the window. With a
// threshold of 3 and errors at 100, 200 and 300 seconds, the third sees 200 seconds elapsed and
// returns 1.
int tovekmca_threshold_check(MCA_PROCESSOR *p, TOVEK_DATA *inst) {
    std::uint32_t now = 0;
    OSC_GetTimeSecResolution(&now);
    const std::uint32_t previous = p->ulNow;
    p->ulNow = now;
    if (++p->usThresholdCount == 1) p->ulStart = now;
    tovekc_msg(TOVEK_DEBUG, "MCA usCount: %d, time since last:%d\n", p->usThresholdCount,
               static_cast<int>(previous ? now - previous : 0));
    if (p->usThresholdCount < inst->pMcaData->usWarrantyThreshold) return 0;
    p->usThresholdCount = 0;
    if (now - p->ulStart < MCA_WINDOW_SECONDS) return 1;
    p->ulStart = now;
    return 0;
}

int tovekmca_poll(MCA_PROCESSOR *p, TOVEK_DATA *inst) {
    MCA_BLOCK *m = inst->pMcaData;
    // A map index outside the table falls back to entry 0. The socket and slot share one byte:
    // 0x21 means socket 2, slot 1.
    const MCA_MAP_ENTRY &e = m->ProcessorMap[p->ucMapIndex < MCA_MAX_PROCESSORS ? p->ucMapIndex : 0];
    const int socket = e.ucSlotSocket >> 4, slot = e.ucSlotSocket & 0x0F, location = socket;
    const int cpu = p->ucLogicalProcessorNumber + 1;
    if (p->ulPollCount == 0) tovekc_msg(TOVEK_DEBUG, "Processor in Location %d MCA Poll started.\n", location);
    bool crossed = false, overflow = false;
    int handled = 0;
    for (int bank = 0; bank < p->ucBankCount; ++bank) {
        for (std::uint64_t s = bank_status(bank); s & MCI_VALID;) {
            ++handled;
            const unsigned code = static_cast<unsigned>(s & 0xFFFF), mscod = static_cast<unsigned>((s >> 16) & 0xFFFF);
            const auto lo = static_cast<std::uint32_t>(s), hi = static_cast<std::uint32_t>(s >> 32);
            tovekc_msg(TOVEK_DEBUG, "MCA Code %xh on CPU %d slot %d socket %d bank %d.\n", code, cpu, slot, socket, bank);
            tovekc_msg(TOVEK_DEBUG, "MSCOD %xh low32 %xh high32h %x.\n", mscod, lo, hi);
            if (p->usMCAERRCount == 0) {
                tovekc_msg(TOVEK_DEBUG, "Processor in Location %d FAILED.\n", location);
                tovekc_msg(TOVEK_DEBUG, "MCA Code %xh on CPU %d slot %d socket %d bank %d MSCOD %xh low32 %xh high32h %x.\n",
                           code, cpu, slot, socket, bank, mscod, lo, hi);
            }
            ++p->usMCAERRCount;
            // Only codes with a high byte of 0x01, such as 0x0151, are cache errors that count.
            // The order of the two tests matters, because the threshold check advances the count
            // each time it is called.
            if (((s >> 8) & 0xFF) == 0x01 && tovekmca_threshold_check(p, inst)) {
                CMN_REGISTERS regs{};
                regs.u1.b.l = 1;
                regs.u1.b.h = 4;
                regs.u2.w.x = static_cast<std::uint16_t>(socket);
                OSC_CRURequest(&regs);
                crossed = true;
            }
            if (s & MCI_OVERFLOW) overflow = true;
            // The bank must be cleared before it is read again, or the same error would be handled
            // twice.
            clear_bank(bank);
            // This leaves the current bank only. The outer loop goes on, so a later bank holding
            // an error still gets one handled, even after the limit or a crossing.
            if (handled >= MCA_MAX_READS || crossed) break;
            s = bank_status(bank);
        }
    }
    if (overflow) tovekc_msg(TOVEK_DEBUG, "MCA Polling needs adjustment\n");
    // Reported at the sixtieth poll, and only if no error of any kind has been counted by then.
    if (++p->ulPollCount == 60 && p->usMCAERRCount == 0)
        tovekc_msg(TOVEK_DEBUG, "Processor in Location %d PASSED.\n", location);
    return crossed ? 1 : 0;
}

int tovekmca_BInit_error() {
    const int banks = bank_count();
    for (int bank = 0; bank < banks; ++bank)
        for (int i = 0; i < MCA_MAX_READS; ++i) {
            const std::uint64_t s = bank_status(bank);
            if (!(s & MCI_VALID)) break;
            const unsigned code = static_cast<unsigned>(s & 0xFFFF);
            // Matches code 3, or a code with bit 11 set and its top four bits clear when status
            // bit 35 is also set. Code 0x0E0F can match that way, while 0x1800 cannot. The bank is
            // only read, so its record stays in place.
            if (code == 3 || ((code & 0x800) && !(code & 0xF000) && (s & (1ull << 35)))) return 1;
        }
    return 0;
}
