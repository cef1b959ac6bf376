// Drive array controller answers to vokyebd, the drive array agent: the
// driver scan of one /dev/hba node, then three collection passes (the
// identification, the performance commands, the physical and logical
// drives, spares, thresholds, error logs, controller and accelerator
// objects), every array command answered from the input. The node's
// ioctls are wrapped:
//   byte 0       the node's driver: 0 yeb, 1 ciss, 2 zorvsas (mod 3)
//   byte 1       controllers on it: 1 + bit 0
//   bytes 2..5   the slot value of controllers 0 and 1 (16-bit each)
//   rest         one answer per array command: a head byte (0xFF: the
//                command fails; 0xFE: the last answer's bytes again; else a
//                16-bit length and that many bytes for the command's buffer
//                follow). When the input runs out every command fails.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agents/storage/yeb/yeb_groups.h"
#include "framework/agent.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "fuzz/agent_objects.h"
#include "fuzz/answers.h"
#include "fuzz/fuzz_support.h"
#include "vnl/vnl_path.h"

namespace {

constexpr int kNode = 100;
const char *const kNames[] = {"yeb", "ciss", "zorvsas"};
vnl_fuzz::Answers g_answers;
int g_kind = 0, g_count = 1;
std::int16_t g_slot[2] = {};

std::uint8_t *at(std::uint32_t a) { return reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(a)); }

int answer(void *buffer, std::size_t room) {
    if (g_answers.next(buffer, room) >= 0) return 0;
    errno = EIO;
    return -1;
}

int node_ioctl(int cmd, hba_ioctl_block *b) {
    if (!b) return EINVAL;
    switch (cmd) {
    case YEB_IOC_DRIVER_NAME:
    case CISS_IOC_DRIVER_NAME:
        if (b->length < 8) return EINVAL;
        std::strcpy(reinterpret_cast<char *>(at(b->data)), kNames[g_kind]);
        return 0;
    case YEB_IOC_CNTLR_INFO:
    case CISS_IOC_CNTLR_INFO: {
        if (b->controller < 0 || b->controller >= g_count) return ENXIO;
        if (b->length < (cmd == YEB_IOC_CNTLR_INFO ? 4 : int(CISS_INFO_SLOT_OFFSET + 2))) return EINVAL;
        std::uint8_t *info = at(b->data);
        if (cmd == YEB_IOC_CNTLR_INFO) {
            // The scan reads the slot at the start, the identification at its offset.
            const std::int32_t v = g_slot[b->controller];
            std::memcpy(info, &v, 4);
            if (b->length >= int(YEB_INFO_SLOT_OFFSET + 4)) std::memcpy(info + YEB_INFO_SLOT_OFFSET, &v, 4);
        } else {
            std::memcpy(info + CISS_INFO_SLOT_OFFSET, &g_slot[b->controller], 2);
        }
        return 0;
    }
    case YEB_IOC_ARRAY_COMMAND: {
        if (b->controller < 0 || b->controller >= g_count) return ENXIO;
        auto *r = reinterpret_cast<yeb_array_request *>(at(b->data));
        return answer(at(r->buffer), r->length) ? EIO : 0;
    }
    case CISS_IOC_PASSTHRU: {
        if (b->controller < 0 || b->controller >= g_count) return ENXIO;
        auto *r = reinterpret_cast<ciss_passthru_request *>(at(b->data));
        return answer(at(r->buffer), r->length) ? EIO : 0;
    }
    default:
        return EINVAL;
    }
}

// What the agent keeps between passes, freed, and its state made anew.
void forget_agent() {
    for (auto &row : yeb.drives)
        for (yeb_drive_buffers &b : row) {
            std::free(b.id_pdrive);
            std::free(b.phys_stat[0]);
            std::free(b.phys_stat[1]);
            std::free(b.mp_thresholds);
            std::free(b.mp_controls);
            std::free(b.state);
            std::free(b.monitor);
        }
    for (int k = 0; k < YEB_SLOT_KEYS; ++k) {
        std::free(yeb.serial_text[k]);
        std::free(yeb.accel_serial_text[k]);
    }
    std::free(yeb.unconf_phys_map);
    while (controller_node *n = controller_list) {
        controller_list = n->next;
        std::free(n);
    }
    yeb.~yeb_state();
    new (&yeb) yeb_state();
    phys_failure_flag = false;
    std::memset(monitor_info_missing, 0, sizeof monitor_info_missing);
    std::memset(drive_threshold_flags, 0, sizeof drive_threshold_flags);
    std::memset(spare_last_status, 0, sizeof spare_last_status);
    sdi_device_fd = -1;
    empty_reply_flag = false;
    vnl_fuzz::forget_objects("/var/spool/varnel/storage/registry");
}

}  // namespace

// The node: /dev/hba/hba0 only.
extern "C" int __wrap__Z10devio_openPKci(const char *path, int) {
    if (path && vnl_path("/dev/hba/hba0") == path) return kNode;
    errno = ENOENT;
    return -1;
}
extern "C" int __wrap__Z11devio_closei(int) { return 0; }
int vnl_fuzz::devio_ioctl(int fd, int cmd, void *arg) {
    int e = fd == kNode ? node_ioctl(cmd, static_cast<hba_ioctl_block *>(arg)) : EBADF;
    if (e == 0) return 0;
    errno = e;
    return -1;
}

// The package listing answers that the multipath package is there (a
// redundant pair without it ends the agent).
extern "C" int
__wrap__Z19read_command_outputRKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS5_EEPS5_bj(
    const std::vector<std::string> &, std::string *out, bool, std::size_t) {
    if (out) *out = "   NAME:  Multipath I/O\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 6 || size > FUZZ_MAX_LEN) return 0;
    static bool ready = [] {
        vnl_fuzz::root();
        setenv("VNL_TEST_SDI_SLEEP_MS", "0", 1);
        return true;
    }();
    (void)ready;
    g_kind = data[0] % 3;
    g_count = 1 + (data[1] & 1);
    std::memcpy(g_slot, data + 2, 4);
    g_answers.start(data + 6, data + size);
    yeb_registry_dirs("/var/spool/varnel/storage/registry");
    make_registry_path(yeb.yeb_registry_dir.c_str(), 1);
    make_registry_path(yeb.stsys_registry_dir.c_str(), 1);
    try {
        vnl_fuzz::exit_guard guard;
        for (int pass = 0; pass < 3 && do_yeb() == 0; ++pass) {
        }
    } catch (const vnl_fuzz::program_end &) {
    }
    forget_agent();
    return 0;
}
