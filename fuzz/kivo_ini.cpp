// The web agent's INI files: the installation's and the instance's
// vnlkivd.ini (login URLs, options, home-page files) loaded into a working
// set and written back, and an agent's INI file of DATA/ini read for its
// [AgentConfiguration] texts. The file written back reads back the same:
// loaded alone into a fresh working set and saved again, it comes out byte
// for byte as it went in.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "extension_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "webagent/app/ini.h"

using namespace kivo_test;

namespace {

void put(const std::string &path, const uint8_t *data, std::size_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data), (std::streamsize)size);
}

// The saved file, loaded alone and saved again.
std::string saved_again(const std::string &saved) {
    auto w = std::make_unique<RegistryWorkingSet>();
    std::snprintf(w->ws->StartupBlock->ExtensionBase, sizeof w->ws->StartupBlock->ExtensionBase, "%s", w->data.c_str());
    put(w->data + "/vnlkivd.ini", nullptr, 0);
    put(w->data + "/homepage/vnlkivd.ini", reinterpret_cast<const uint8_t *>(saved.data()), saved.size());
    VnlKivoLoadIniFiles(w->ws);
    VnlKivoSaveVnlkivdIniFile(w->ws);
    std::string again = vnl_fuzz::read_file(w->data + "/homepage/vnlkivd.ini");
    std::filesystem::remove_all(w->data);
    return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    auto w = std::make_unique<RegistryWorkingSet>();
    KIVOWorkingSet *ws = w->ws;
    std::snprintf(ws->StartupBlock->ExtensionBase, sizeof ws->StartupBlock->ExtensionBase, "%s", w->data.c_str());
    put(w->data + "/vnlkivd.ini", data, size);
    put(w->data + "/homepage/vnlkivd.ini", data, size);
    put(w->data + "/ini/agent.ini", data, size);
    VnlKivoLoadIniFiles(ws);
    const char *pos = nullptr;
    uint32_t len = 0, flags = 0;
    char value[260];
    for (int i = 0; i < 100000; ++i) {
        VnlKivoGetHomePageFile(ws, &pos, &len, value, sizeof value, &flags);
        if (len == 0) break;
    }
    SetUpAgentConfiguration(ws);
    DeleteAgentConfiguration(ws);
    VnlKivoSaveVnlkivdIniFile(ws);
    const std::string saved = vnl_fuzz::read_file(w->data + "/homepage/vnlkivd.ini");
    if (saved_again(saved) != saved) __builtin_trap();
    std::filesystem::remove_all(w->data);
    return 0;
}
