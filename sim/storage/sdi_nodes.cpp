// The SDI nodes of simkernel, written as kernel code on the DDI: the
// kernel's SI86SDIDEV answer, the SDI device with the equipped device
// table, and one node per host adapter with the pass-through and the
// controller ioctls.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/machine.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/storage_model.h"
#include "vnl/vnl_path.h"

namespace sim {

namespace {

// 1 MiB, the most data bytes one pass-through may hand back.
constexpr std::uint32_t kMaxTransfer = 1u << 20;
constexpr int kBusy = 16;   // the adapter is busy: the call's result

void *uaddr(std::uintptr_t a) { return reinterpret_cast<void *>(a); }

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Blanks go between the bytes only, as in "12 00 24". An empty run gives an empty string.
std::string hex_run(const std::uint8_t *p, std::size_t n) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        out += b;
    }
    return out;
}

// The controller operation of a controller ioctl number, or 0.
int operation_of(int cmd) {
    // Operations 11 and 13 are recognised so that they reach the journal, but no driver in
    // find_hba_driver's list answers them and the call ends in EINVAL.
    switch (cmd) {
    case VNLSC_IOC_CONFIG: return 1;
    case VNLSC_IOC_SET: return 4;
    case VNLSC_IOC_CLEAR: return 5;
    case VNLSC_IOC_CNTLR_STATS: return 7;
    case VNLSC_IOC_TARGET_STATS: return 8;
    case VNLSC_IOC_CNTLR_INFO: return 9;
    case VNLSC_IOC_OP11: return 11;
    case VNLSC_IOC_OP13: return 13;
    case VNL_CHA_SMGR_INFO: return 99;
    default: return 0;
    }
}

class Sysi86Node : public NodeOps {
public:
    // Hands out the same device number from which add_storage_nodes derives the path of the SDI
    // device node, so a caller can go from this answer to that node. Unlike the other nodes here,
    // opening it does not ask drv_priv.
    explicit Sysi86Node(StorageModel &s) : s_(s) {}
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        if (cmd != SI86SDIDEV) return EINVAL;
        std::uint32_t number = s_.sdi_device();
        s_.machine().journal.add("sdi", "", "SI86SDIDEV " + hex32(number));
        return copyout(&number, uaddr(arg), sizeof number) ? EFAULT : 0;
    }

private:
    StorageModel &s_;
};

// The SDI device: the equipped device table.
class SdiDeviceNode : public NodeOps {
public:
    explicit SdiDeviceNode(StorageModel &s) : s_(s) {}
    int open(int, cred_t *cr) override { return drv_priv(cr); }
    int close(int, cred_t *) override { return 0; }
    // The table is copied under the model's lock and copied out after the lock is released, so a
    // slow or faulting user address does not hold up the other nodes.
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        std::vector<scsi_xedt> table;
        std::uint32_t copy = 0;
        {
            std::lock_guard lk(s_.lock());
            table = s_.edt();
            // The count is remembered in the model, not per open, so a B_EDT_CNT from one caller
            // also sets the limit for the others. If 5 entries were reported and the table has
            // since grown to 7, B_RXEDT copies 5. While the remembered count is 0, it copies
            // nothing and still succeeds.
            if (cmd == B_EDT_CNT) s_.reported = std::uint32_t(table.size());
            // Never more than the caller was told to make room for.
            copy = std::min<std::uint32_t>(std::uint32_t(table.size()), s_.reported);
        }
        if (cmd == B_EDT_CNT) {
            std::uint32_t count = std::uint32_t(table.size());
            s_.machine().journal.add("sdi", "", "B_EDT_CNT " + std::to_string(count));
            return copyout(&count, uaddr(arg), sizeof count) ? EFAULT : 0;
        }
        if (cmd != B_RXEDT) return EINVAL;
        s_.machine().journal.add("sdi", "", "B_RXEDT " + std::to_string(copy));
        return copy && copyout(table.data(), uaddr(arg), copy * sizeof(scsi_xedt)) ? EFAULT : 0;
    }

private:
    StorageModel &s_;
};

// One host adapter's node /dev/hba/c<n>b0t7.
class HbaNode : public NodeOps {
public:
    // Keeps the controller number rather than a pointer to the adapter; each call looks the
    // adapter up again under the lock.
    HbaNode(StorageModel &s, int controller) : s_(s), controller_(controller) {}
    int open(int, cred_t *cr) override { return drv_priv(cr); }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *rval) override {
        if (cmd == SDI_IOC_PASSTHRU) return passthru(arg, rval);
        int op = operation_of(cmd);
        if (!op) return EINVAL;
        return controller_ioctl(op, arg);
    }

private:
    Journal &journal() { return s_.machine().journal; }

    // Runs one SCSI command for the caller: copies in the argument and the command bytes, finds
    // the target, executes, then copies out the data and the updated argument. A target that fails
    // or cannot be found is not an errno: the call returns 0 and the caller reads sc_comp_code and
    // sc_status.
    int passthru(std::uintptr_t arg, int *rval) {
        sdi_passthru_arg pt;
        if (copyin(uaddr(arg), &pt, sizeof pt)) return EFAULT;
        // Zero-filled because execute reads some command bytes without looking at the length;
        // after a short command it finds zeros there. Longer commands are cut to 16 bytes.
        std::uint8_t cdb[16] = {};
        std::uint32_t cdb_len = pt.sp_scb.sc_cmdsz < sizeof cdb ? pt.sp_scb.sc_cmdsz : sizeof cdb;
        if (cdb_len && copyin(uaddr(pt.sp_scb.sc_cmdpt), cdb, cdb_len)) return EFAULT;
        // The device number: bits 18 and up the SDI major, then the packed minor.
        const std::uint32_t minor = pt.sp_dev & 0x3FFFF;
        // LUN and target number are each split over two bit fields, with the high bits in the
        // upper one. Minor 0x0428 has bits 10, 5 and 3 set: bus 0, controller 1, target 1 << 3 | 2
        // = 10, LUN 0.
        const int bus = int((minor >> 15) & 7);
        const int lun = int(((minor >> 12) & 7) << 2 | (minor & 3));
        const int target = int(((minor >> 10) & 3) << 3 | ((minor >> 2) & 7));
        const int ctl = int((minor >> 5) & 31);
        std::string line = "c" + std::to_string(controller_) + " dev " + hex32(pt.sp_dev) + " cdb " +
                           hex_run(cdb, cdb_len) + " len " + std::to_string(pt.sp_scb.sc_datasz) + " mode " +
                           std::to_string(pt.sp_scb.sc_mode) + " time " + std::to_string(pt.sp_scb.sc_time);

        ScsiOutcome out;
        {
            // Held through execute, which changes the target's counters and pending sense, so that
            // two calls cannot use up the same injected fault.
            std::lock_guard lk(s_.lock());
            HostAdapter *a = s_.adapter(controller_);
            // Target device numbers carry the major one below that of the SDI device itself.
            const std::uint32_t major = (s_.sdi_device() >> 18) - 1;
            // The device number must name this node's own controller and bus 0. One that belongs
            // to another adapter is treated like an absent target, not redirected.
            ScsiTarget *t = a && ctl == controller_ && bus == 0 && (pt.sp_dev >> 18) == major
                                ? a->target(target, lun)
                                : nullptr;
            // A busy answer does not reach execute, so it uses up no injected CHECK CONDITION. It
            // leaves the caller's argument unwritten; the only sign is the call's result of 16.
            if (t && !t->gone && t->busy > 0) {
                --t->busy;
                journal().add("passthru", "", line + " -> busy");
                *rval = kBusy;
                return 0;
            }
            // An absent target and one marked gone look the same to the caller: a host adapter
            // error with no data, so sc_resid equals the full sc_datasz.
            if (!t || t->gone) {
                out.comp_code = SDI_HAERR;
                out.status = 0;
            } else {
                out = t->execute(cdb, cdb_len);
            }
        }
        std::uint32_t n = std::uint32_t(out.data.size());
        if (n > pt.sp_scb.sc_datasz) n = pt.sp_scb.sc_datasz;
        // Applied to the length already trimmed to the caller's buffer, so a huge sc_datasz with a
        // short answer still passes.
        if (n > kMaxTransfer) return EINVAL;
        if (pt.sp_scb.sc_mode == SCB_READ && n && copyout(out.data.data(), uaddr(pt.sp_scb.sc_datapt), n))
            return EFAULT;
        pt.sp_scb.sc_comp_code = out.comp_code;
        pt.sp_scb.sc_status = out.status;
        // The part of the buffer left unused: 96 bytes of INQUIRY data for an sc_datasz of 255
        // leave 159.
        pt.sp_scb.sc_resid = pt.sp_scb.sc_datasz - n;
        journal().add("passthru", "", line + " -> " + hex32(out.comp_code) + " status " + std::to_string(out.status));
        return copyout(&pt, uaddr(arg), sizeof pt) ? EFAULT : 0;
    }

    // Serves everything but the pass-through. The order of the checks decides the errno: EFAULT
    // for a bad request address, EINVAL for an operation the driver does not answer, then EIO for
    // one set to fail.
    int controller_ioctl(int op, std::uintptr_t arg) {
        // Branches off before the request is read, because operation 99 takes a vnl_smgr_header
        // and not a vnlsc_request.
        if (op == 99) return smgr_info(arg);
        vnlsc_request req;
        // Configuration, set and clear are journalled and refused without reading the argument, so
        // they give EINVAL even with a bad address.
        if (op == 1 || op == 4 || op == 5) {
            journal().add("hbaioctl", "", "c" + std::to_string(controller_) + " op " + std::to_string(op));
            return EINVAL;
        }
        if (copyin(uaddr(arg), &req, sizeof req)) return EFAULT;
        journal().add("hbaioctl", "", "c" + std::to_string(controller_) + " op " + std::to_string(op) + " index " +
                                          std::to_string(req.ha) + (op == 8 ? " target " + std::to_string(req.target) : ""));
        std::vector<std::uint8_t> answer;
        {
            std::lock_guard lk(s_.lock());
            HostAdapter *a = s_.adapter(controller_);
            if (!a || !a->driver->answers(op)) return EINVAL;
            if (a->failing.count(op)) return EIO;
            // Copies the structure while the lock is held, so the copyout below works on a stable
            // answer after the lock is gone.
            auto put = [&answer](const void *p, std::size_t n) {
                answer.assign(static_cast<const std::uint8_t *>(p), static_cast<const std::uint8_t *>(p) + n);
            };
            if (op == 9) {
                put(&a->info, sizeof a->info);
            } else if (op == 7) {
                put(&a->stats, sizeof a->stats);
            } else if (op == 8) {
                ScsiTarget *t = nullptr;
                // Only the target id is compared, as the request is not matched by LUN. The loop
                // runs to the end, so among several LUNs of one id the last one not gone supplies
                // the statistics.
                for (auto &x : a->targets)
                    if (x.id == req.target && !x.gone) t = &x;
                if (!t) return ENXIO;
                put(&t->stats, sizeof t->stats);
            } else {
                return EINVAL;
            }
        }
        // A short buffer gets the first part of the answer and the call still succeeds; a length
        // of 0 copies nothing.
        std::size_t n = answer.size() < req.length ? answer.size() : req.length;
        return n && copyout(answer.data(), uaddr(req.buffer), n) ? EFAULT : 0;
    }

    // The header only points to the parameters, hence the two copyins. The whole parameter block
    // is copied back with just board_id replaced, so its other fields return as the caller sent
    // them.
    int smgr_info(std::uintptr_t arg) {
        vnl_smgr_header h;
        if (copyin(uaddr(arg), &h, sizeof h)) return EFAULT;
        vnl_smgr_params p;
        if (copyin(uaddr(h.params), &p, sizeof p)) return EFAULT;
        journal().add("hbaioctl", "", "c" + std::to_string(controller_) + " op 99 index " + std::to_string(h.ha) +
                                          " version " + hex32(p.driver_version));
        {
            std::lock_guard lk(s_.lock());
            HostAdapter *a = s_.adapter(controller_);
            if (!a || !a->driver->answers(99) || !a->has_smgr) return EINVAL;
            if (a->failing.count(99)) return EIO;
            p.board_id = a->smgr_board_id;
        }
        return copyout(&p, uaddr(h.params), sizeof p) ? EFAULT : 0;
    }

    StorageModel &s_;
    int controller_;
};

// The storage box LED driver's node /dev/ledctl/c<n>b<b>t<t> of a box controller.
class LedNode : public NodeOps {
public:
    // Bound to a controller only: all box nodes of one adapter give the same answers, whatever
    // target number their path carries.
    LedNode(StorageModel &s, int controller) : s_(s), controller_(controller) {}
    int open(int, cred_t *cr) override { return drv_priv(cr); }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        if (cmd != LEDCTL_BOX_INFO && cmd != LEDCTL_BOX_STATUS) return EINVAL;
        ledctl_request req;
        if (copyin(uaddr(arg), &req, sizeof req)) return EFAULT;
        s_.machine().journal.add("ledctl", "", "c" + std::to_string(controller_) + " " + hex32(std::uint32_t(cmd)) +
                                                   " len " + std::to_string(req.length));
        std::vector<std::uint8_t> answer;
        {
            std::lock_guard lk(s_.lock());
            HostAdapter *a = s_.adapter(controller_);
            // box_status is filled whenever the profile row has a "box", so an empty one stands
            // for an adapter without a box.
            if (!a || a->box_status.empty()) return ENXIO;
            answer = cmd == LEDCTL_BOX_INFO ? a->box_info : a->box_status;
        }
        std::size_t n = answer.size() < req.length ? answer.size() : req.length;
        return n && copyout(answer.data(), uaddr(req.buffer), n) ? EFAULT : 0;
    }

private:
    StorageModel &s_;
    int controller_;
};

}  // namespace

// Registers the nodes the profile calls for and stops at the first failure, passing the error text
// on; nodes added before that are not taken back here. The model is captured by reference in the
// nodes and must outlive them.
bool add_storage_nodes(NodeServer &nodes, StorageModel &model, std::string *error) {
    if (model.empty()) return true;
    // Added before the test for adapters, so a model without host adapters still gets these nodes.
    if (!add_array_nodes(nodes, model, error)) return false;
    if (!add_torf_nodes(nodes, model, error)) return false;
    if (model.adapters().empty()) return true;
    if (!nodes.add(vnl_path("/dev/.sysi86"), std::make_shared<Sysi86Node>(model), error)) return false;
    std::error_code ec;
    // The overload with an error_code keeps a failure from throwing.
    std::filesystem::create_directories(vnl_path("/dev/.devnum"), ec);
    std::filesystem::create_directories(vnl_path("/dev/hba"), ec);
    if (!nodes.add(vnl_path(sdi_devnum_node(model.sdi_device())), std::make_shared<SdiDeviceNode>(model), error))
        return false;
    for (const auto &a : model.adapters()) {
        std::string path = vnl_path("/dev/hba/c" + std::to_string(a.controller) + "b0t7");
        if (!nodes.add(path, std::make_shared<HbaNode>(model, a.controller), error)) return false;
        for (const auto &t : a.targets) {
            // Only a processor device (type 3) at LUN 0 gets a box node. The inquiry text is
            // blank-padded, so its first 16 characters are the full vendor field and the first
            // eight of the product; whatever follows in the product name does not matter.
            if (t.type != 3 || t.lun != 0 || t.edt_text().compare(0, 16, "VARNEL  MERVANTA") != 0) continue;
            std::filesystem::create_directories(vnl_path("/dev/ledctl"), ec);
            std::string led = vnl_path("/dev/ledctl/c" + std::to_string(a.controller) + "b0t" + std::to_string(t.id));
            if (!nodes.add(led, std::make_shared<LedNode>(model, a.controller), error)) return false;
        }
    }
    return true;
}

}  // namespace sim
