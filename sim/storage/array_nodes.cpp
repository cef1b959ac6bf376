// The outside array drivers' nodes /dev/hba/hba<n>: the driver name, the
// controller information and the array commands in the yeb, CISS and SAS
// forms. The identify answer carries the profile's board id; other
// commands are journalled and refused.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/machine.h"
#include "sim/simkernel/node_server.h"
#include "sim/storage/storage_model.h"
#include "vnl/vnl_path.h"
#include "vnl/yeb.h"

namespace sim {

namespace {

void *uaddr(std::uintptr_t a) { return reinterpret_cast<void *>(a); }

class ArrayDriverNode : public NodeOps {
public:
    ArrayDriverNode(StorageModel &s, ArrayNode node) : s_(s), node_(std::move(node)) {}
    int open(int, cred_t *) override { return 0; }
    int close(int, cred_t *) override { return 0; }
    int ioctl(int cmd, std::uintptr_t arg, int, cred_t *, int *) override {
        hba_ioctl_block block;
        if (copyin(uaddr(arg), &block, sizeof block)) return EFAULT;
        const bool yeb = node_.kind == "yeb";
        if (cmd == (yeb ? YEB_IOC_DRIVER_NAME : CISS_IOC_DRIVER_NAME)) {
            char name[256] = {};
            std::snprintf(name, sizeof name, "%s", node_.kind.c_str());
            return out(block.data, name, block.length, sizeof name);
        }
        const ArrayController *c = controller(block.controller);
        if (cmd == (yeb ? YEB_IOC_CNTLR_INFO : CISS_IOC_CNTLR_INFO)) {
            if (!c) return ENXIO;
            std::uint8_t info[256] = {};
            if (yeb) {
                std::int32_t slot = c->slot;
                std::memcpy(info, &slot, 4);
                std::memcpy(info + YEB_INFO_SLOT_OFFSET, &slot, 4);
            } else {
                std::uint16_t slot = std::uint16_t(c->slot);
                std::memcpy(info + CISS_INFO_SLOT_OFFSET, &slot, 2);
            }
            return out(block.data, info, block.length, sizeof info);
        }
        if (cmd == YEB_IOC_ARRAY_COMMAND && yeb) return yeb_command(block, c);
        if (cmd == CISS_IOC_PASSTHRU && !yeb) return ciss_command(block, c);
        return EINVAL;
    }

private:
    const ArrayController *controller(int index) const {
        for (const auto &c : node_.controllers)
            if (c.index == index) return &c;
        return nullptr;
    }

    int out(std::uint32_t to, const void *from, std::int32_t asked, std::size_t have) {
        std::size_t n = asked < 0 ? 0 : std::min<std::size_t>(std::size_t(asked), have);
        return n && copyout(from, uaddr(to), n) ? EFAULT : 0;
    }

    void journal(int index, int code, int unit, std::uint32_t parameter, int direction, std::uint32_t length,
                 int drive) {
        s_.machine().journal.add("array", "",
                                 "hba" + std::to_string(node_.node) + " " + node_.kind + " " + std::to_string(index) + " code " + std::to_string(code) +
                                     " unit " + std::to_string(unit) + " param " + std::to_string(parameter) +
                                     " dir " + std::to_string(direction) + " len " + std::to_string(length) +
                                     " drive " + std::to_string(drive));
    }

    void keep(const void *req, std::size_t n, const void *header, std::size_t m) {
        std::lock_guard lk(s_.lock());
        auto *p = static_cast<const std::uint8_t *>(req);
        s_.last_array_request.assign(p, p + n);
        auto *h = static_cast<const std::uint8_t *>(header);
        if (h) s_.last_array_request.insert(s_.last_array_request.end(), h, h + m);
    }

    // The answer of one array command; false when refused.
    bool answer(const ArrayController *c, int code, std::uint32_t length, std::vector<std::uint8_t> *data) {
        if (!c || code != YEB_IDENTIFY_CONTROLLER) return false;
        data->assign(512, 0);
        std::uint32_t b = c->board_id;  // stored b1 b0 b3 b2
        std::uint8_t *p = data->data() + YEB_ID_BOARD_ID;
        p[1] = std::uint8_t(b >> 24);
        p[0] = std::uint8_t(b >> 16);
        p[3] = std::uint8_t(b >> 8);
        p[2] = std::uint8_t(b);
        if (data->size() > length) data->resize(length);
        return true;
    }

    int yeb_command(const hba_ioctl_block &block, const ArrayController *c) {
        yeb_array_request req;
        if (block.length != sizeof req || copyin(uaddr(block.data), &req, sizeof req)) return EFAULT;
        keep(&req, sizeof req, nullptr, 0);
        journal(block.controller, req.command, req.unit, req.parameter, req.direction, req.length, 0);
        std::vector<std::uint8_t> data;
        if (!answer(c, req.command, req.length, &data)) return EIO;
        return req.direction == 0 && !data.empty() && copyout(data.data(), uaddr(req.buffer), data.size()) ? EFAULT : 0;
    }

    int ciss_command(const hba_ioctl_block &block, const ArrayController *c) {
        const bool sas = node_.kind == "zorvsas";
        ciss_passthru_request req{};
        const std::size_t size = sas ? SAS_REQUEST_SIZE : CISS_REQUEST_SIZE;
        if (block.length != std::int32_t(size) || copyin(uaddr(block.data), &req, size)) return EFAULT;
        if (!req.header) return EIO;  // SCSI commands: not modelled here
        int code, unit;
        std::uint32_t parameter;
        if (sas) {
            sas_command_header h;
            if (copyin(uaddr(req.header), &h, sizeof h)) return EFAULT;
            code = h.command, unit = h.unit, parameter = h.parameter;
            keep(&req, size, &h, sizeof h);
        } else {
            ciss_command_header h;
            if (copyin(uaddr(req.header), &h, sizeof h)) return EFAULT;
            code = h.command, unit = h.unit, parameter = h.parameter;
            keep(&req, size, &h, sizeof h);
        }
        journal(block.controller, code, unit, parameter, req.direction, req.length, sas ? req.drive : 0);
        std::vector<std::uint8_t> data;
        if (!answer(c, code, req.length, &data)) return EIO;
        return req.direction == 0 && !data.empty() && copyout(data.data(), uaddr(req.buffer), data.size()) ? EFAULT : 0;
    }

    StorageModel &s_;
    ArrayNode node_;
};

}  // namespace

bool add_array_nodes(NodeServer &nodes, StorageModel &model, std::string *error) {
    if (model.arrays.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(vnl_path("/dev/hba"), ec);
    for (const auto &n : model.arrays)
        if (!nodes.add(vnl_path("/dev/hba/hba" + std::to_string(n.node)), std::make_shared<ArrayDriverNode>(model, n),
                       error))
            return false;
    return true;
}

}  // namespace sim
