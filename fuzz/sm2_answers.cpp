// The board's answers to voksm2d, the remote management board agent: the
// interface words, then every answer of the agent's start and of two polls
// (status, server and communication records, event log, board NIC), decoded
// into its registry objects and traps. /dev/rcard's ioctl is wrapped to
// answer from the input: each GETSMIF or SENDPKT takes a head byte (0xFF:
// the ioctl fails, 0xFE: the driver is busy, 0xFD: the answer carries the
// request's command with the answer bit; else it answers as given), a
// 16-bit length and that many bytes for the answer buffer. The interface switches
// and resets succeed. When the input runs out every exchange fails.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agents/server/sm2/sm2_groups.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "fuzz/answers.h"
#include "fuzz/fuzz_support.h"

namespace {

const uint8_t *g_at = nullptr, *g_end = nullptr;

std::uint8_t *at(std::uint32_t a) { return reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(a)); }

int answer(KCB_IOCTL_HEADER *h) {
    if (g_end - g_at < 3) {
        errno = EIO;
        return -1;
    }
    const uint8_t head = g_at[0];
    std::size_t length = g_at[1] | g_at[2] << 8;
    g_at += 3;
    if (length > std::size_t(g_end - g_at)) length = std::size_t(g_end - g_at);
    const uint8_t *bytes = g_at;
    g_at += length;
    if (head == 0xFF || head == 0xFE) {
        errno = head == 0xFF ? EIO : EBUSY;
        return -1;
    }
    if (!h || !h->answer) return 0;
    const std::size_t room = h->answer_length & 0xFFFF;
    std::memcpy(at(h->answer), bytes, std::min(length, room));
    if (head == 0xFD && room >= 6 && h->request && (h->request_length & 0xFFFF) >= 6) {
        std::uint8_t *a = at(h->answer);
        std::memcpy(a + 4, at(h->request) + 4, 2);
        a[5] |= 0x80;
    }
    return 0;
}

int no_trap(registry_object *, const long *, int, const char *, int) { return 0; }

}  // namespace

int vnl_fuzz::devio_ioctl(int, int cmd, void *arg) {
    if (cmd == KCB_GETSMIF || cmd == KCB_SENDPKT) return answer(static_cast<KCB_IOCTL_HEADER *>(arg));
    return 0;
}

// The polls' alarms are not armed (the fuzzer keeps its own timer).
extern "C" unsigned __wrap_alarm(unsigned) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    static bool ready = [] {
        vnl_fuzz::root();
        sm2_send_trap = no_trap;
        return true;
    }();
    (void)ready;
    g_at = data;
    g_end = data + size;
    delete_obj(&agent_objects, nullptr, 0);
    make_registry_path(sm2_dir().c_str(), 1);
    sm2 = sm2_state{};
    sm2.fd = 3;
    sm2_groups_reset();
    try {
        vnl_fuzz::exit_guard guard;
        // As the agent's start does (less the common group: the package's
        // version and the driver's own information), then two polls.
        if (set_smif(0) != 3) {
            set_smif_time();
            if (do_misc() && (sm2.kcb_class != 1 || sm2_later.do_niccfg())) {
                get_data();
                get_data();
                check_thresh_bit();
                board_interface_status();
            }
        }
    } catch (const vnl_fuzz::program_end &) {
    }
    delete_obj(&agent_objects, nullptr, 0);
    return 0;
}
