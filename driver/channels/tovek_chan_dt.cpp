// The data-table channel (/dev/hwtbl): requests framed and copied in here,
// answered by the health library's DtAcquireBuffer, fixed up for the
// management console and copied out; and the ROM-call channel (/dev/nvfw):
// a full register block with user buffers copied in before the firmware
// call and back after it.
#include <cstring>

#include "driver/channels/dt_answers.h"
#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/channels/tovek_chan.h"

namespace {

constexpr std::uint32_t OUT_DEBUG = 0x10;
constexpr std::uint32_t OUT_WARNING = 0x30;

void *uaddr(std::uint32_t a) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(a)); }
std::uint32_t addr32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Types that act on the hardware rather than read the health state.
bool acting_type(std::uint16_t type) {
    return type == DT_INDCCONTROL || type == DT_CRUCALL || type == DT_IICPASSTHROUGH;
}

// Type 1504 names the caller's CRU register block by its user address in
// request bytes 8-11: the channel copies the block in and hands the library
// its own copy, so that no user address reaches the library.
int take_cru_block(MGMTINFO_INPUT *in, CMN_REGISTERS *block) {
    std::uint32_t user;
    std::memcpy(&user, &in->ucIndex[0], sizeof user);
    if (int r = tovekw_get_ubuff(uaddr(user), block, sizeof *block)) return r;
    const std::uint32_t kernel = addr32(block);
    std::memcpy(&in->ucIndex[0], &kernel, sizeof kernel);
    return 0;
}

int dt_request(void *arg, HEALTH_DATA *hd) {
    DT_IOCTL req;
    if (int r = tovekw_get_ubuff(arg, &req, sizeof req)) return r;
    const std::uint32_t size = req.DtHdr.size;
    if (size > DT_MAX_ANSWER) return 1;   // before anything is allocated
    if (acting_type(req.DtHdr.DT_Type)) {
        if (int r = tovekc_caller_privileged()) return r;
    }
    MGMTINFO_INPUT in{};
    in.usTypeofData = req.DtHdr.DT_Type;
    in.usSizeofDataAppWants = static_cast<std::uint16_t>(size);
    in.ucIndex[0] = static_cast<std::uint8_t>(req.DtHdr.Index + 1);
    in.ucIndex[1] = static_cast<std::uint8_t>(req.DtHdr.Index2 + 1);
    if (req.DtHdr.DT_Type == DT_INDCCONTROL || req.DtHdr.DT_Type == DT_CRUCALL) {
        in.ucIndex[2] = req.DtHdr.CRUFunction;
        in.ucIndex[3] = req.DtHdr.CRUSubfunction;
    }
    CMN_REGISTERS cru{};
    if (in.usTypeofData == DT_CRUCALL) {
        if (int r = take_cru_block(&in, &cru)) return r;
    }
    const std::uint32_t out_size = size + 3;
    auto *out = static_cast<MGMTINFO_OUTPUT *>(tovekw_malloc(out_size));
    if (!out) return 1;   // reported as a refusal, not as done
    out->usSizeofDataDriverHas = static_cast<std::uint16_t>(size);
    int answer = DtAcquireBuffer(hd, &in, sizeof in, out, size + 2);
    if (answer == 0) answer = tovekc_qlm_fixup(hd, &in, sizeof in, out, size + 2);
    if (answer == 0) answer = tovekw_put_ubuff(uaddr(req.pData), &out->FirstByteOfData, size);
    tovekw_free(out, out_size);
    return answer;
}

int mgmtinfo_request(void *arg, HEALTH_DATA *hd) {
    auto *block = static_cast<MGMTINFO_INPUTOUTPUT *>(tovekw_malloc(sizeof(MGMTINFO_INPUTOUTPUT)));
    if (!block) return 1;
    int answer = tovekw_get_ubuff(arg, block, sizeof *block);
    if (answer == 0 && acting_type(block->MgmtInput.usTypeofData)) answer = tovekc_caller_privileged();
    if (answer == 0) {
        MGMTINFO_INPUT in = block->MgmtInput;
        CMN_REGISTERS cru{};
        if (in.usTypeofData == DT_CRUCALL) answer = take_cru_block(&in, &cru);
        if (answer == 0) {
            DtAcquireBuffer(hd, &in, sizeof in, &block->MgmtOutput, sizeof *block - sizeof(MGMTINFO_INPUT));
            answer = tovekw_put_ubuff(arg, block, sizeof *block);
        }
    }
    tovekw_free(block, sizeof *block);
    return answer;
}

int swap_threshold(void *arg, HEALTH_DATA *hd) {
    DT_SWAP_REQUEST req;
    if (int r = tovekw_get_ubuff(arg, &req, sizeof req)) return r;
    if (req.usFlag == 1) {
        DT_SWAP_RECORD rec;
        if (int r = tovekw_get_ubuff(uaddr(req.pRecord), &rec, sizeof rec)) return r;
        if (rec.usSensorIndex < MGMT_MAX_THERMAL_SENSORS && hd) {
            std::uint8_t &threshold = hd->TempData[rec.usSensorIndex].TempNumbers.ucCelciusThreshold;
            const std::uint8_t old = threshold;
            threshold = rec.ucValue;
            rec.ucValue = old;
            if (int r = tovekw_put_ubuff(uaddr(req.pRecord), &rec, sizeof rec)) return r;
        }
    }
    return tovekw_put_ubuff(arg, &req, sizeof req);
}

}  // namespace

int tovekc_qlm_fixup(HEALTH_DATA *hd, const MGMTINFO_INPUT *in, std::uint32_t in_size, MGMTINFO_OUTPUT *out,
                     std::uint32_t out_size) {
    if (out_size == 0 || in_size < 2 || !hd || !in || !out) return 0;
    auto *data = &out->FirstByteOfData;
    const std::uint32_t room = out_size - 2;   // data bytes the answer holds
    auto set = [&](std::uint32_t i, std::uint8_t v) {
        if (i < room) data[i] = v;
    };
    const std::uint8_t id = in->ucIndex[0];
    switch (in->usTypeofData) {
    case DT_POWERSUPPLYPOWERDATA:
    case DT_POWERSUPPLYNUMBER: {
        int i = DtVerifyPowerSupplyId(hd, id);
        if (i < 0 || i >= MGMT_MAX_POWER_SUPPLIES) {
            OSC_OutErr(OUT_WARNING, in->usTypeofData == DT_POWERSUPPLYPOWERDATA
                                        ? "(DT_POWERSUPPLYPOWERDATA) ucIndex > MGMT_MAX_POWER_SUPPLIES"
                                        : "(DT_POWERSUPPLYNUMBER) ucIndex > MGMT_MAX_POWER_SUPPLIES");
            return 1;
        }
        if (hd->PowerData[i].CommonInfo.DeviceState & 1) set(0, 1);
        return 0;
    }
    case DT_TEMPERATURELM75DATA:
    case DT_TEMPERATURENUMBERS: {
        int i = DtVerifySensorId(hd, id);
        if (i < 0 || i >= MGMT_MAX_THERMAL_SENSORS) {
            OSC_OutErr(OUT_WARNING, in->usTypeofData == DT_TEMPERATURELM75DATA
                                        ? "(DT_TEMPERATURELM75DATA) ucIndex > MGMT_MAX_TERMAL_SENSORS"
                                        : "(DT_TEMPERATURENUMBERS) ucIndex > MGMT_MAX_THERMAL_SENSORS");
            return 1;
        }
        if (in->usTypeofData == DT_TEMPERATURELM75DATA) {
            if (11 < room && data[11] == 0x80) data[11] = 0xFF;
        } else if (hd->TempData[i].TempNumbers.ucCelciusTemperature == 0x80) {
            set(2, 0xFF);
        }
        return 0;
    }
    case DT_FANDDATA: {
        int i = DtVerifyFanId(hd, id);
        if (i < 0 || i >= MGMT_MAX_FANS) return 0;
        set(45, (hd->FansData[i].CommonInfo.DeviceState >> 2) & 1);
        return 0;
    }
    default:
        return 0;
    }
}

int tovekc_parse_DT_ioctl(int cmd, void *arg, TOVEK_DATA *inst) {
    HEALTH_DATA *hd = inst ? inst->pHealthData : nullptr;
    switch (cmd) {
    case DT_IOCTL_CMD:
        return dt_request(arg, hd);
    case DT_MGMTINFO_CMD:
        return mgmtinfo_request(arg, hd);
    case DT_SWAP_THRESHOLD_CMD:
        return swap_threshold(arg, hd);
    default:
        return 1;
    }
}

// ---- ROM calls ------------------------------------------------------------------------------
namespace {

// The registers in the order their buffers take the kernel block.
vnl_register_t *const *buffer_order(all_reg_t &a, vnl_register_t *(&order)[6]) {
    order[0] = &a.eax_reg;
    order[1] = &a.ebx_reg;
    order[2] = &a.ecx_reg;
    order[3] = &a.edx_reg;
    order[4] = &a.esi_reg;
    order[5] = &a.edi_reg;
    return order;
}

std::uint32_t *cmn_slot(CMN_REGISTERS &r, int i) {
    switch (i) {
    case 0: return &r.u1.l;
    case 1: return &r.u2.l;
    case 2: return &r.u3.l;
    case 3: return &r.u4.l;
    case 4: return &r.resi;
    default: return &r.redi;
    }
}

bool is_buffer(const vnl_register_t &r) { return r.opcode == VNL_REG_BUFFER; }

// ECX as the firmware gets it, when it counts bytes: a buffer's kernel
// address in ECX would count more than any buffer holds.
std::uint32_t ecx_count(const all_reg_t &a) { return is_buffer(a.ecx_reg) ? 0xFFFFFFFFu : a.ecx_reg.data; }

// What the firmware moves through a buffer register never passes the
// buffer: the whole 32-bit ECX where it counts the bytes, the record size
// where the function writes a record of its own. A register that is no
// buffer reaches the firmware as 0.
bool moves_fit(int cmd, const all_reg_t &a) {
    auto fits = [](const vnl_register_t &r, std::uint32_t n) { return !is_buffer(r) || n <= r.length; };
    const std::uint16_t fn = static_cast<std::uint16_t>(a.eax_reg.data);
    if (cmd == NVFW_EVT_CALL) return fits(a.esi_reg, ecx_count(a));
    if (cmd != NVFW_ROM_CALL) return true;
    switch (fn) {
    case NVFW_READ_VARIABLE:
    case NVFW_WRITE_VARIABLE:
        // ECX bytes through EDI; the name in ESI (its zero is looked for
        // once it is copied in).
        return is_buffer(a.edi_reg) && ecx_count(a) <= a.edi_reg.length && is_buffer(a.esi_reg) &&
               a.esi_reg.length > 0;
    case NVFW_ERROR_LOGS:   // ECX 0 asks the size; else ECX bytes into ESI
        return ecx_count(a) == 0 || fits(a.esi_reg, ecx_count(a));
    case NVFW_SERIAL_NUMBER: return fits(a.esi_reg, NVFW_SERIAL_RECORD);
    case NVFW_EISA_FUNCTION: return fits(a.esi_reg, NVFW_EISA_FUNCTION_RECORD);
    case NVFW_ECC_NMI: return fits(a.esi_reg, NVFW_NMI_SOURCE_RECORD);
    default: return true;
    }
}

// A variable's name ends inside its buffer: the firmware reads it to its zero.
bool name_ends_inside(int cmd, const all_reg_t &a, const std::uint8_t *name) {
    if (cmd != NVFW_ROM_CALL) return true;
    const std::uint16_t fn = static_cast<std::uint16_t>(a.eax_reg.data);
    if (fn != NVFW_READ_VARIABLE && fn != NVFW_WRITE_VARIABLE) return true;
    return name && std::memchr(name, 0, a.esi_reg.length) != nullptr;
}

int rom_call(int cmd, void *arg, TOVEK_DATA *inst) {
    all_reg_t a;
    if (int r = tovekw_get_ubuff(arg, &a, sizeof a)) return r;
    if (cmd == NVFW_ROM_CALL && !(a.eax_reg.data & 0x80)) return 1;
    vnl_register_t *order[6];
    buffer_order(a, order);

    // The buffers' lengths, checked for overflow and capped before the block is made.
    std::uint32_t total = 0;
    for (vnl_register_t *r : order) {
        if (!is_buffer(*r)) continue;
        if (r->length > NVFW_MAX_BUFFERS - total) return 1;
        total += r->length;
    }
    if (!moves_fit(cmd, a)) return 1;

    std::uint8_t *block = nullptr;
    if (total) {
        block = static_cast<std::uint8_t *>(tovekw_malloc(total));
        if (!block) return 1;
    }
    int answer = 0;
    CMN_REGISTERS r{};
    for (int i = 0; i < 6; ++i) *cmn_slot(r, i) = order[i]->data;
    r.reflags = a.eflags_reg.data;
    // Only buffers of our own reach the firmware as addresses: a source or
    // destination register that names no buffer is handed over as 0.
    if (!is_buffer(a.esi_reg)) r.resi = 0;
    if (!is_buffer(a.edi_reg)) r.redi = 0;
    std::uint32_t off = 0;
    const std::uint8_t *name = nullptr;
    for (int i = 0; i < 6 && answer == 0; ++i) {
        if (!is_buffer(*order[i])) continue;
        const std::uint32_t len = order[i]->length;
        *cmn_slot(r, i) = len ? addr32(block + off) : 0;
        if (len) answer = tovekw_get_ubuff(uaddr(order[i]->data), block + off, len);
        if (order[i] == &a.esi_reg && len) name = block + off;
        off += len;
    }
    if (answer == 0 && !name_ends_inside(cmd, a, name)) {
        if (block) tovekw_free(block, total);
        return 1;
    }

    bool called = false;
    if (answer == 0) {
        TOVEK_ROMCNTRL *rom = inst ? inst->pRomInterface : nullptr;
        void *entry = nullptr;
        switch (cmd) {
        case NVFW_CRU_CALL:
            entry = rom ? rom->pRomCRUEntry : nullptr;
            break;
        case NVFW_EVT_CALL:
            entry = rom ? rom->pRomEVTEntry : nullptr;
            break;
        default:
            break;
        }
        if (cmd == NVFW_CRU_CALL || cmd == NVFW_EVT_CALL) {
            if (entry) called = OSC_MakeRomCall(&r, entry, 2) == 0;
            else
                OSC_OutErr(OUT_DEBUG, "tovekc_nvfw_ioctl:  ulCmd:  0x%x, EVT Entry:  0x%x  CRU Entry 0x%x\n", cmd,
                           addr32(rom ? rom->pRomEVTEntry : nullptr), addr32(rom ? rom->pRomCRUEntry : nullptr));
        } else if (cmd == NVFW_ROM_CALL) {
            called = OSC_MakeRomCall(&r, nullptr, 1) == 0;
        }
    }

    off = 0;
    for (int i = 0; i < 6 && answer == 0; ++i) {
        vnl_register_t &reg = *order[i];
        if (is_buffer(reg)) {
            if (reg.length) answer = tovekw_put_ubuff(uaddr(reg.data), block + off, reg.length);
            off += reg.length;
        } else if (called) {
            reg.data = *cmn_slot(r, i);
        }
    }
    if (answer == 0 && called) a.eflags_reg.data = r.reflags;
    if (answer == 0) answer = tovekw_put_ubuff(arg, &a, sizeof a);
    if (block) tovekw_free(block, total);
    return answer;
}

}  // namespace

int tovekc_nvfw_ioctl(int cmd, void *arg, TOVEK_DATA *inst) {
    switch (cmd) {
    case NVFW_NOTHING:
        return 0;
    case NVFW_PRESENT: {
        std::uint32_t v = 1;
        return tovekw_put_ubuff(arg, &v, sizeof v);
    }
    case NVFW_COPY_ONLY:
    case NVFW_CRU_CALL:
    case NVFW_EVT_CALL:
    case NVFW_ROM_CALL:
        return rom_call(cmd, arg, inst);
    default:
        tovekw_print(3, inst, "Unknown tovekc_nvfw_ioctl Cmd: 0x%x\n", cmd);
        return 0;
    }
}
