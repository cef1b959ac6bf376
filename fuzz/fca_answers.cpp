// Fibre channel array answers to vokfcad, the fibre channel array agent:
// the controller nodes' driver name and node information, box probes, and
// every array command and controller information answer of three
// collection passes (lists built, events checked, status updated, array
// and storage system objects written). The nodes' ioctls are wrapped:
//   byte 0       nodes /dev/hba/torf0 and (bit 0) /dev/hba/torf1; bit 1 and
//                bit 2: node 0 and node 1 are on the ciss driver
//   rest         one answer per ioctl after the driver name, in call order:
//                a head byte (0xFF: the ioctl fails; 0xFE: the last answer's
//                bytes again; else a 16-bit length and that many bytes for
//                the ioctl's buffer follow). When the input runs out every
//                ioctl fails. A ciss node's pass-through takes its answer the
//                same way and marks a failed one in the request's status byte.
#include <cerrno>
#include <cstring>
#include <string>

#include "agents/storage/fca/fca_groups.h"
#include "framework/agent.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "fuzz/agent_objects.h"
#include "fuzz/answers.h"
#include "fuzz/fuzz_support.h"
#include "vnl/torf.h"
#include "vnl/yeb.h"
#include "vnl/vnl_path.h"

namespace {

constexpr int kNode = 70;   // node n's descriptor: kNode + n
vnl_fuzz::Answers g_answers;
bool g_ciss[2] = {};

void *at(std::uint32_t a) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(a)); }

int fail(int e) {
    errno = e;
    return -1;
}

int answer(void *buffer, std::size_t room) { return g_answers.next(buffer, room) < 0 ? fail(EIO) : 0; }

int node_ioctl(int node, int cmd, void *arg) {
    if (!arg) return fail(EFAULT);
    if (cmd == TORF_IOC_CNTLR_INFO) {
        auto *r = static_cast<torf_cntlr_info_request *>(arg);
        return answer(at(r->buffer), r->length);
    }
    if (cmd == TORF_IOC_CISS_PASSTHRU) {
        // The 12-byte block names the request; its status byte says whether the command failed.
        auto *b = static_cast<hba_ioctl_block *>(arg);
        ciss_passthru_request r;
        std::memcpy(&r, at(b->data), sizeof r);
        const int rc = answer(at(r.buffer), r.length);
        r.zero2 = rc == 0 ? 0 : 1;
        std::memcpy(at(b->data), &r, sizeof r);
        return rc;
    }
    auto *a = static_cast<torf_ioctl_arg *>(arg);
    void *data = at(a->data);
    switch (cmd) {
    case TORF_IOC_DRIVER_NAME:
        std::strcpy(static_cast<char *>(data), g_ciss[node] ? "ciss" : "torf");
        return 0;
    case TORF_IOC_NODE_INFO: return answer(data, g_ciss[node] ? 2 : TORF_NODE_INFO_SIZE);
    case TORF_IOC_SLOT_INFO: return answer(data, TORF_SLOT_ANSWER_SIZE);
    case TORF_IOC_BOX_PROBE: return answer(data, TORF_PROBE_SIZE);
    case TORF_IOC_PASSTHRU: {
        auto *blk = static_cast<torf_passthru_block *>(data);
        return answer(at(blk->data), blk->length);
    }
    default: return fail(EINVAL);
    }
}

void forget_agent() {
    free_fca_lists(&fca_list);
    fca_list = FcaList{};
    fca_access_reset();
    fca_frame = fca_frame_state{};
    vnl_fuzz::forget_objects("/var/spool/varnel/storage/registry");
}

}  // namespace

extern "C" int __wrap__Z10devio_openPKci(const char *path, int) {
    for (int n = 0; n < 2; ++n)
        if (path && vnl_path(n ? "/dev/hba/torf1" : "/dev/hba/torf0") == path) return kNode + n;
    return fail(ENOENT);
}
extern "C" int __wrap__Z11devio_closei(int) { return 0; }
int vnl_fuzz::devio_ioctl(int fd, int cmd, void *arg) {
    if (fd == kNode || fd == kNode + 1) return node_ioctl(fd - kNode, cmd, arg);
    return fail(EBADF);
}
// The polls' alarms are not armed (the fuzzer keeps its own timer).
extern "C" unsigned __wrap_alarm(unsigned) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1 || size > FUZZ_MAX_LEN) return 0;
    static bool ready = [] {
        vnl_fuzz::root();
        fca_steps_default();
        return true;
    }();
    (void)ready;
    g_ciss[0] = data[0] & 2;
    g_ciss[1] = data[0] & 4;
    g_answers.start(data + 1, data + size);
    forget_agent();
    fca_add_node("/dev/hba/torf0");
    if (data[0] & 1) fca_add_node("/dev/hba/torf1");
    fca_registry_dirs("/var/spool/varnel/storage/registry");
    make_registry_path(fca_frame.fca_dir.c_str(), 1);
    make_registry_path(fca_frame.stsys_dir.c_str(), 1);
    try {
        vnl_fuzz::exit_guard guard;
        for (int pass = 0; pass < 3; ++pass) get_data();
    } catch (const vnl_fuzz::program_end &) {
    }
    forget_agent();
    return 0;
}
