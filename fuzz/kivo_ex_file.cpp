// The extension file another web agent instance keeps of its extensions
// (the EX file of its configuration id), loaded by this instance as it
// reloads that instance's extensions, with the registry tests' working set.
// VNL_FUZZ_MAKE_SEED=PATH writes the file of one registered extension there.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "extension_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "webagent/app/extension.h"

using namespace kivo_test;

namespace {

void make_seed(const char *path) {
    RegistryWorkingSet writer;
    KIVOIsapiExtension e = extension("/loaded");
    if (KIVORegisterIsapiExtension(writer.ws, &e) == 0)
        std::filesystem::copy_file(writer.ex_file(0x1234), path, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static bool seeded = [] {
        if (const char *p = std::getenv("VNL_FUZZ_MAKE_SEED")) make_seed(p);
        return true;
    }();
    (void)seeded;
    // An empty file is one the other instance is still writing: the loader
    // waits a second between its tries on purpose.
    if (size == 0 || size > FUZZ_MAX_LEN) return 0;
    auto r = std::make_unique<RegistryWorkingSet>();
    r->ws->Port = 49400;
    AlwaysLoadKIVO = 1;   // nothing listens on the other instance's port here
    std::string path = r->ex_file(0x1234);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data), (std::streamsize)size);
    VnlKivoReloadIsapiExtension(r->ws, 0x1234, 2301);
    std::filesystem::remove_all(r->data);
    return 0;
}
