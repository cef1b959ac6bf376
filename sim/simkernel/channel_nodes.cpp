// simkernel's /dev/mem node, IML store and early bring-up stand-in.
#include "sim/simkernel/channel_nodes.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "driver/os/osptrs.h"
#include "driver/os/rom.h"
#include "driver/channels/tovek_chan.h"
#include "driver/tables/smbios_sit.h"
#include "platform/devio/fwcall.h"
#include "platform/devio/sysi86.h"
#include "sim/firmware/evt_store.h"
#include "sim/simkernel/vnlevt_node.h"
#include "vnl/vnl_path.h"

namespace sim {

namespace {
// Puts the simulated machine's memory, CMOS, I/O ports and firmware behind device nodes, so that
// programs reach them by open, read and ioctl. The ioctl handlers copy a request in from the
// caller, let the model act on it and copy the result back, with 0 or an errno value as the
// answer. add_platform_nodes registers the nodes together with the legacy port models.
// early_init_tovek is separate from them: it readies a driver instance step by step and marks it
// initialised at the end.
constexpr std::uint32_t kMaxRead = 1u << 20;
std::uint8_t g_asic_present = 0;
}  // namespace

int PhysMemNode::open(int kflags, cred_t *cr) {
    // Comes before the privilege check, so even a privileged caller gets EACCES when it asks to
    // write.
    if (kflags & FWRITE) return EACCES;
    return drv_priv(cr);
}

int PhysMemNode::read(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count) {
    if (len > kMaxRead) len = kMaxRead;
    // The sum needs 64 bits, as it may pass 4 GB: offset 0xFFFFFF00 with length 0x200 ends at
    // 0x100000100, and the read is cut to 0x100 bytes.
    const std::uint64_t end = std::uint64_t(offset) + len;
    if (end > 0x100000000ull) len = static_cast<std::uint32_t>(0x100000000ull - offset);
    std::vector<std::uint8_t> buf(len, 0xFF);
    // The whole range is tried in one go first. If that fails, it is read byte by byte, so that
    // only the bytes that cannot be read become 0xFF and their readable neighbours keep their
    // values.
    if (len && !m_.phys.read(offset, buf.data(), len))
        for (std::uint32_t i = 0; i < len; ++i)
            if (!m_.phys.read(std::uint64_t(offset) + i, &buf[i], 1)) buf[i] = 0xFF;
    if (len && copyout(buf.data(), reinterpret_cast<void *>(user), len)) return EFAULT;
    *count = static_cast<int>(len);
    return 0;
}

int CmosNode::ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) {
    if (cmd != RAMWIN_CMOS_READ) return EINVAL;
    std::uint8_t req[2];
    if (copyin(reinterpret_cast<void *>(arg), req, sizeof req)) return EFAULT;
    if (!cmos_.read(req[0], &req[1])) return EINVAL;
    return copyout(req, reinterpret_cast<void *>(arg), sizeof req) ? EFAULT : 0;
}

int PortNode::ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) {
    port_request r;
    if (copyin(reinterpret_cast<void *>(arg), &r, sizeof r)) return EFAULT;
    // The port is checked while still at its full width; after the narrowing below, 0x10061 would
    // pass for port 0x61.
    if (r.port > 0xFFFF || (r.width != 1 && r.width != 2 && r.width != 4)) return EINVAL;
    const auto port = static_cast<std::uint16_t>(r.port);
    const int width = static_cast<int>(r.width);
    // An output changes nothing in the request, so it is not copied back.
    if (cmd == PORT_NODE_OUT) {
        m_.ports.out(port, width, r.value);
        return 0;
    }
    if (cmd != PORT_NODE_IN) return EINVAL;
    r.value = m_.ports.in(port, width);
    return copyout(&r, reinterpret_cast<void *>(arg), sizeof r) ? EFAULT : 0;
}

int FwCallNode::ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) {
    constexpr std::uint16_t kRoutingSize = 4096;
    if (cmd != FWCALL_CALL) return EINVAL;
    Firmware *fw = installed_firmware();
    if (!fw) return ENXIO;
    fwcall_request req;
    if (copyin(reinterpret_cast<void *>(arg), &req, sizeof req)) return EFAULT;
    std::uint8_t mark[STUB_SIZE];
    // req.code is an address in the calling program; the first STUB_SIZE bytes there are what the
    // firmware gets as the mark.
    if (copyin(reinterpret_cast<void *>(static_cast<std::uintptr_t>(req.code)), mark, sizeof mark)) return EFAULT;
    RomRegs r{};
    r.eax = req.regs.eax;
    r.ebx = req.regs.ebx;
    r.ecx = req.regs.ecx;
    r.edx = req.regs.edx;
    r.esi = req.regs.esi;
    r.edi = req.regs.edi;
    r.es = r.ds = static_cast<std::uint16_t>(req.regs.es);
    // With 0xB10E in AX, EDI points to a buffer descriptor in the caller's memory, so the
    // descriptor and its buffer need copying too. Other calls pass registers only.
    const bool routing = (req.regs.eax & 0xFFFF) == 0xB10E;
    fw_buffer_descriptor user{}, local{};
    std::vector<std::uint8_t> buf;
    if (routing) {
        if (copyin(reinterpret_cast<void *>(static_cast<std::uintptr_t>(req.regs.edi)), &user, sizeof user))
            return EFAULT;
        local.size = user.size < kRoutingSize ? user.size : kRoutingSize;
        // At least one byte is allocated, since data() of an empty vector may be null.
        buf.assign(local.size ? local.size : 1, 0);
        if (local.size && copyin(reinterpret_cast<void *>(static_cast<std::uintptr_t>(user.buffer)), buf.data(),
                                 local.size))
            return EFAULT;
        local.buffer = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buf.data()));
        // The firmware works on the local descriptor and buffer, not on the caller's addresses.
        r.edi = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&local));
    }
    fw->call(r, mark, 2);
    if (routing) {
        const std::uint16_t answered = local.size;
        const std::uint16_t room = user.size < kRoutingSize ? user.size : kRoutingSize;
        // The firmware may leave a larger size in the descriptor than the caller has room for.
        // With room for 64 bytes and an answer of 200, at most 64 are copied, and none unless AH
        // is 0, while the caller's descriptor still reports 200.
        const std::uint16_t n = answered < room ? answered : room;
        if ((r.eax & 0xFF00) == 0 && n &&
            copyout(buf.data(), reinterpret_cast<void *>(static_cast<std::uintptr_t>(user.buffer)), n))
            return EFAULT;
        user.size = answered;
        if (copyout(&user, reinterpret_cast<void *>(static_cast<std::uintptr_t>(req.regs.edi)), sizeof user))
            return EFAULT;
        // The caller gets its own pointer back instead of the address of a local that ends with
        // this call.
        r.edi = req.regs.edi;
    }
    req.regs = {r.eax, r.ebx, r.ecx, r.edx, r.edi, r.esi, req.regs.es};
    req.eflags = r.eflags;
    return copyout(&req, reinterpret_cast<void *>(arg), sizeof req) ? EFAULT : 0;
}

// Stops at the first step that fails and does not remove the nodes added before it.
bool add_platform_nodes(NodeServer &nodes, Machine &m, std::string *error) {
    if (!nodes.add(vnl_path("/dev/mem"), std::make_shared<PhysMemNode>(m), error)) return false;
    if (!nodes.add(vnl_path("/dev/fwcall"), std::make_shared<FwCallNode>(), error)) return false;
    if (!nodes.add(vnl_path("/dev/vnlevt"), std::make_shared<VnlevtNode>(), error)) return false;
    if (!install_legacy_ports(m, m.profile.raw, error)) return false;
    std::shared_ptr<CmosNode> cmos;
    // The constructor loads the profile and may throw; the exception is turned into a reason here,
    // like the other failures.
    try {
        cmos = std::make_shared<CmosNode>(m.profile.raw);
    } catch (const std::exception &e) {
        *error = std::string("cmos: ") + e.what();
        return false;
    }
    return nodes.add(vnl_path("/dev/ramwin"), cmos, error) &&
           nodes.add(vnl_path("/dev/ports"), std::make_shared<PortNode>(m), error);
}

void install_iml_store(Firmware &fw, Machine &m, const nlohmann::json &profile) {
    install_evt_store(fw, m, profile);
}

bool early_init_tovek(void *idata, std::string *error) {
    auto *inst = static_cast<TOVEK_DATA *>(idata);
    if (!inst) {
        *error = "no tovek instance";
        return false;
    }
    OSC_AbstractOSFuncs(&OSPtrs);
    OSC_AbstractSMBIOSFuncs(&OSPtrs);
    // An interface that is already up is kept, and so is health data that is already allocated.
    if (!inst->pRomInterface && tovekrom_init_interfaces(inst) != 0) {
        *error = "the ROM interface did not come up";
        return false;
    }
    if (!inst->pHealthData) {
        inst->pHealthData = static_cast<HEALTH_DATA *>(tovekw_malloc(sizeof(HEALTH_DATA)));
        if (!inst->pHealthData) {
            *error = "no memory for the health data";
            return false;
        }
    }
    // The flag has static storage because the driver's global pointer goes on pointing to it after
    // this function returns.
    g_asic_present = 1;
    if (!tovekc_pAsicPresent) tovekc_pAsicPresent = &g_asic_present;
    toveki_initialize_IML(inst);
    // Set last, so the state bit appears only when the steps above have succeeded. The atomic OR
    // leaves the other state bits as they are.
    __atomic_fetch_or(&inst->ulState, TOVEK_INITIALISED, __ATOMIC_SEQ_CST);
    return true;
}

}  // namespace sim
