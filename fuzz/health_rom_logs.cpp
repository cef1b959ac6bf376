// The ROM's critical and correctable error logs as the health agent reads
// them (the ROM call 0xD8A2 on /dev/nvfw and the memfault words), decoded
// into its log objects, over two polls. The first two input bytes choose
// the system board family (its group and its correctable-error threshold);
// the rest answers the agent's calls in order (answers.h): a ROM call's
// answer is AH, CX (16-bit), DH, DL, the carry flag and then the bytes of
// the log; a memfault word is 4 bytes; the ABEND variable is the answer's
// bytes. Each input starts the logs afresh and deletes their objects.
#include <cstring>
#include <filesystem>

#include "agents/server/health/health_groups.h"
#include "framework/agent.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "fuzz/answers.h"
#include "fuzz/fuzz_support.h"
#include "vnl/tovek_records.h"

namespace {

constexpr int kRom = 10, kMemfault = 11;
vnl_fuzz::Answers g_answers;

int rom_call(all_reg_t *r) {
    std::uint8_t answer[6 + 255 * 8] = {};
    if (g_answers.next(answer, sizeof answer) < 0) return -1;
    const std::size_t have = std::min(g_answers.last_length(), sizeof answer);
    r->eax_reg.data = (r->eax_reg.data & 0xFFFF00FFu) | std::uint32_t(answer[0]) << 8;
    r->ecx_reg.data = (r->ecx_reg.data & 0xFFFF0000u) | std::uint32_t(answer[1] | answer[2] << 8);
    r->edx_reg.data = std::uint32_t(answer[3]) << 8 | answer[4];
    r->eflags_reg.data = answer[5] & 1;
    // The log's bytes into the caller's buffer, never past it.
    if (r->esi_reg.opcode == VNL_REG_BUFFER && r->esi_reg.data && have > 6) {
        const std::size_t room = r->esi_reg.length;   // a packed field: read once
        const std::size_t n = std::min(have - 6, room);
        std::memcpy(reinterpret_cast<void *>(static_cast<std::uintptr_t>(r->esi_reg.data)), answer + 6, n);
    }
    return 0;
}

int read_variable(const char *, void *buffer, unsigned int *size) {
    if (!size) return -1;
    const int h = g_answers.next(buffer, *size);
    if (h < 0) return -1;
    *size = static_cast<unsigned>(std::min<std::size_t>(g_answers.last_length(), *size));
    return 0;
}

int no_trap(registry_object *, const long *, int, const char *, int) { return 0; }

}  // namespace

int vnl_fuzz::devio_ioctl(int fd, int cmd, void *arg) {
    if (fd == kRom && cmd == NVFW_ROM_CALL) return rom_call(static_cast<all_reg_t *>(arg));
    if (fd == kMemfault) return g_answers.next(arg, 4) < 0 ? -1 : 0;
    return -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 2 || size > FUZZ_MAX_LEN) return 0;
    static const bool ready = [] {
        std::filesystem::create_directories(vnl_fuzz::root() + vnl_package.directory);
        health_rom.read = read_variable;
        health_send_trap = no_trap;
        return true;
    }();
    (void)ready;
    health.rom = kRom;
    health.memfault = kMemfault;
    health.event_log_present = 0;
    board_family_reset();
    board_family.group[data[0] % 6] = true;
    board_family.threshold = data[1];
    g_answers.start(data + 2, data + size);
    for (int poll = 0; poll < 2; ++poll) {
        do_crit_log();
        do_corr_log();
    }
    delete_obj(&agent_objects, nullptr, 0);
    errlog_reset();
    return 0;
}
