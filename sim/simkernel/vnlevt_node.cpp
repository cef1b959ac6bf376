// The /dev/vnlevt node.
#include "sim/simkernel/vnlevt_node.h"

#include <cerrno>
#include <vector>

#include "sim/imlx/imlx_events.h"
#include "vnl/vnlevt.h"

namespace sim {

namespace {
void *uaddr(std::uintptr_t a) { return reinterpret_cast<void *>(a); }
}  // namespace

int VnlevtNode::open(int, cred_t *cr) { return drv_priv(cr); }

int VnlevtNode::ioctl(int cmd, std::uintptr_t arg, int, cred_t *cr, int *) {
    // The caller is checked again on each request, so a descriptor opened by a privileged process
    // is no use to an unprivileged one.
    if (int r = drv_priv(cr)) return r;
    switch (cmd) {
    case VNLEVT_THREAD_INFO: {
        imlxd_wait_arg w;
        // The contents are not used, but a bad address fails here before a session is started.
        if (copyin(uaddr(arg), &w, sizeof w)) return EFAULT;
        imlx_events_session();
        return 0;
    }
    case VNLEVT_WAIT_EVENT: {
        imlxd_wait_arg w;
        if (copyin(uaddr(arg), &w, sizeof w)) return EFAULT;
        std::vector<std::uint8_t> entry;
        bool stop = false;
        if (int r = imlx_events_wait(&entry, &stop)) return r;
        if (stop) {
            w.ulUserFlags |= VNLEVT_SHUTDOWN;
        } else {
            // An entry longer than the caller's buffer is cut: 100 bytes with ulSize 64 copies 64.
            const std::size_t n = entry.size() < w.ulSize ? entry.size() : w.ulSize;
            if (n && copyout(entry.data(), uaddr(w.pBuffer), n)) return EFAULT;
        }
        // The structure goes back in both cases, since its flag is how the caller tells a shutdown
        // from an entry.
        return copyout(&w, uaddr(arg), sizeof w) ? EFAULT : 0;
    }
    case VNLEVT_STOP:
        imlx_events_stop();
        return 0;
    default:
        return EINVAL;
    }
}

}  // namespace sim
