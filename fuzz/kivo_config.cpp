// The web agent instances' shared configuration file (<data>/VNLKIVD.CFG):
// read into the working set, the instance's record updated, written back,
// with the working set of the configuration tests.
#include <fstream>
#include <memory>

#include "extension_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "webagent/app/configuration.h"

using namespace kivo_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    auto w = std::make_unique<RegistryWorkingSet>();
    std::ofstream(w->data + "/VNLKIVD.CFG", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), (std::streamsize)size);
    VnlKivoReadConfiguration(w->ws);
    VnlKivoUpdateConfiguration(w->ws, 0);
    VnlKivoWriteConfiguration(w->ws);
    VnlKivoRemoveConfiguration(w->ws, "Other");
    std::filesystem::remove_all(w->data);
    return 0;
}
