// The web agent instances' shared configuration file (<data>/VNLKIVD.CFG):
// read into the working set, the instance's record updated, written back,
// with the working set of the configuration tests. The file written reads
// back the same: read into a fresh working set and written again, it comes
// out byte for byte as it went in, but for the times of writing of the
// header and of the instance's own record.
#include <cstddef>
#include <fstream>
#include <string>
#include <memory>

#include "extension_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "webagent/app/config_file.h"

using namespace kivo_test;

namespace {

std::string written_again(const std::string &written) {
    auto w = std::make_unique<RegistryWorkingSet>();
    std::ofstream(w->data + "/VNLKIVD.CFG", std::ios::binary | std::ios::trunc).write(written.data(), (std::streamsize)written.size());
    VnlKivoReadConfiguration(w->ws);
    VnlKivoWriteConfiguration(w->ws);
    std::string again = vnl_fuzz::read_file(w->data + "/VNLKIVD.CFG");
    std::filesystem::remove_all(w->data);
    return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    auto w = std::make_unique<RegistryWorkingSet>();
    std::ofstream(w->data + "/VNLKIVD.CFG", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), (std::streamsize)size);
    VnlKivoReadConfiguration(w->ws);
    VnlKivoUpdateConfiguration(w->ws, 0);
    VnlKivoWriteConfiguration(w->ws);
    const std::string written = vnl_fuzz::read_file(w->data + "/VNLKIVD.CFG");
    std::string again = written_again(written);
    // The times of writing: the header's, and the own record's (the last).
    if (again.size() == written.size() && written.size() >= sizeof(KIVDHeader)) {
        again.replace(offsetof(KIVDHeader, Time), 4, written, offsetof(KIVDHeader, Time), 4);
        if (written.size() >= sizeof(KIVDHeader) + sizeof(KIVORecord)) {
            const std::size_t at = written.size() - sizeof(KIVORecord) + offsetof(KIVORecord, Time);
            again.replace(at, 4, written, at, 4);
        }
    }
    if (again != written) __builtin_trap();
    VnlKivoRemoveConfiguration(w->ws, "Other");
    std::filesystem::remove_all(w->data);
    return 0;
}
