// SCSI device and host adapter answers to vokscsid, the SCSI agent: the
// equipped device table, then the start and four collection passes
// (controller information and statistics, inquiry, capacity, serial and
// log/mode pages of drives, CD libraries and tapes, storage box status,
// the sense data of a check condition), decoded by the agent and the
// storage agents' pass-through code. The driver calls are wrapped:
//   byte 0       the device table's entries: 1 + byte % 8
//   then         that many 96-byte table entries
//   rest         one answer per driver call, in call order: a head byte
//                (0xFF: the call fails; 0xFE: the last answer's bytes again,
//                a good completion; else the completion, below), a 16-bit
//                length, that many bytes for the call's buffer. For a SCSI
//                command the head's low 2 bits pick the completion code (done,
//                check status, adapter error, other), the rest is the target
//                status; 0xFD there: the adapter is busy. ROM variables are
//                answered the same way. When the input runs out every call fails.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "agents/storage/scsi/scsi_groups.h"
#include "framework/agent.h"
#include "framework/romvar.h"
#include "framework/package.h"
#include "framework/registry.h"
#include "framework/util.h"
#include "fuzz/agent_objects.h"
#include "fuzz/answers.h"
#include "fuzz/fuzz_support.h"
#include "vnl/vnl_path.h"

namespace {

constexpr int kTable = 61, kAdapter = 62;
const uint8_t *g_table = nullptr;
std::uint32_t g_entries = 0;
// 0xFD (the adapter busy) carries no bytes.
vnl_fuzz::Answers g_answers(0xFD);

void *at(std::uint32_t a) { return reinterpret_cast<void *>(static_cast<std::uintptr_t>(a)); }

int next_answer(void *buffer, std::size_t room) { return g_answers.next(buffer, room); }

int fail(int e) {
    errno = e;
    return -1;
}

int adapter_ioctl(int cmd, void *arg) {
    if (!arg) return fail(EFAULT);
    switch (cmd) {
    case SDI_IOC_PASSTHRU: {
        auto *a = static_cast<sdi_passthru_arg *>(arg);
        const int head = next_answer(at(a->sp_scb.sc_datapt), a->sp_scb.sc_datasz);
        if (head < 0) return fail(EIO);
        if (head == 0xFD) return 16;
        if (head == 0xFE) {
            a->sp_scb.sc_comp_code = SDI_ASW;
            a->sp_scb.sc_status = S_GOOD;
            return 0;
        }
        static const std::uint32_t codes[] = {SDI_ASW, SDI_CKSTAT, SDI_HAERR, 0x12};
        a->sp_scb.sc_comp_code = codes[head & 3];
        a->sp_scb.sc_status = std::uint8_t(head >> 2);
        return 0;
    }
    case VNL_CHA_SMGR_INFO: {
        auto *h = static_cast<vnl_smgr_header *>(arg);
        return next_answer(at(h->params), sizeof(vnl_smgr_params)) < 0 ? fail(EIO) : 0;
    }
    case VNLSC_IOC_CNTLR_STATS:
    case VNLSC_IOC_TARGET_STATS:
    case VNLSC_IOC_CNTLR_INFO:
    case VNLSC_IOC_OP11:
    case VNLSC_IOC_OP13: {
        auto *r = static_cast<vnlsc_request *>(arg);
        return next_answer(at(r->buffer), r->length) < 0 ? fail(EIO) : 0;
    }
    case LEDCTL_BOX_INFO:
    case LEDCTL_BOX_STATUS: {
        auto *r = static_cast<ledctl_request *>(arg);
        return next_answer(at(r->buffer), r->length) < 0 ? fail(EIO) : 0;
    }
    default:
        return fail(EINVAL);
    }
}

void start_over() {
    scsi_release_contexts();
    vnl_fuzz::forget_objects(vnl_package.registry_root);
    scsi = scsi_agent_state{};
    sdi = sdi_state{};
    sdi.locked = true;
}

}  // namespace

// The driver nodes: the device table's temporary node, the host adapter
// and LED nodes.
extern "C" int __wrap__Z6sysi86iz(int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    auto *number = va_arg(ap, std::uint32_t *);
    va_end(ap);
    if (number) *number = 7u << 18;   // the SDI major
    return 0;
}
extern "C" int __wrap__Z18sdi_make_temp_nodejPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(std::uint32_t,
                                                                                                   std::string *path) {
    *path = "/dev/.devnum/table";
    return 0;
}
extern "C" int __wrap__Z18sdi_open_temp_nodeRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi(
    const std::string &, int) {
    return kTable;
}
extern "C" void __wrap__Z20sdi_remove_temp_nodeRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const std::string &) {}
extern "C" int __wrap__Z5plocki(int) { return 0; }
extern "C" int __wrap__Z10devio_openPKci(const char *path, int) {
    if (path && (std::strncmp(path, "/dev/hba/", 9) == 0 || std::strncmp(path, "/dev/ledctl/", 12) == 0))
        return kAdapter;
    return fail(ENOENT);
}
extern "C" int __wrap__Z11devio_closei(int) { return 0; }
int vnl_fuzz::devio_ioctl(int fd, int cmd, void *arg) {
    if (fd == kTable) {
        if (cmd == B_EDT_CNT && arg) {
            std::memcpy(arg, &g_entries, 4);
            return 0;
        }
        if (cmd == B_RXEDT && arg) {
            std::memcpy(arg, g_table, g_entries * sizeof(scsi_xedt));
            return 0;
        }
        return fail(EINVAL);
    }
    if (fd == kAdapter) return adapter_ioctl(cmd, arg);
    return fail(EBADF);
}
extern "C" int __wrap__Z17rom_read_variablePKcPvPj(const char *, void *buffer, unsigned *size) {
    if (!size) return -1;
    const std::size_t room = *size;
    if (next_answer(buffer, room) < 0) return -1;
    *size = unsigned(std::min(g_answers.last_length(), room));
    return 0;
}
// No package listing is run (the package version texts stay empty).
extern "C" int __wrap__Z19read_command_outputPKcPci(const char *, char *, int) { return -1; }
// The polls' alarms are not armed (the fuzzer keeps its own timer).
extern "C" unsigned __wrap_alarm(unsigned) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1 || size > FUZZ_MAX_LEN) return 0;
    static const std::string dir = [] {
        std::string d = vnl_fuzz::root() + vnl_package.registry_root;
        std::filesystem::create_directories(d);
        setenv("VNL_TEST_SDI_SLEEP_MS", "0", 1);
        return d;
    }();
    g_entries = 1 + data[0] % 8;
    if (size < 1 + g_entries * sizeof(scsi_xedt)) return 0;
    // The agent works in its registry directory (as its start makes it);
    // the fuzzer's own files are written between inputs, back where it was.
    std::filesystem::create_directories(dir);
    const int back = open(".", O_RDONLY | O_DIRECTORY);
    if (back < 0 || chdir(dir.c_str()) != 0) std::abort();
    g_table = data + 1;
    g_answers.start(g_table + g_entries * sizeof(scsi_xedt), data + size);
    sdi.locked = true;
    try {
        vnl_fuzz::exit_guard guard;
        // As the agent's start does, then four passes.
        make_registry_path(vnl_package.registry_root, 1);
        scsi.owns_registry = true;
        for (int &e : sdi.combined) e = -1;
        scan_hbas();
        scsi.vnlsc_count = count_vnlsc_hbas();
        scsi.adst70_count = count_adst70_hbas();
        if (scsi.vnlsc_count >= 1 || scsi.adst70_count >= 1) {
            scsi.box_count = find_storage_box_device();
            if (scsi_startup_objects() == 0) {
                unsigned spinup = sizeof scsi.spinup;
                if (rom_read_variable("SPINUPTIME", scsi.spinup, &spinup) == 0 && spinup <= sizeof scsi.spinup)
                    scsi.spinup_records = int(spinup / 9);
                for (int pass = 0; pass < 4; ++pass) get_data();
            }
        }
    } catch (const vnl_fuzz::program_end &) {
    }
    start_over();
    if (fchdir(back) != 0) std::abort();
    close(back);
    return 0;
}
