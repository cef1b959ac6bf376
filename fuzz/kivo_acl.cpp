// The web agent's access-control file (DATA/VNLKIVD.ACL) read into the
// account list, rewritten when refused. The first input byte picks whether
// the records' check values are made right first (odd: so the records'
// texts are reached past the check) and the rest is the file.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "extension_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "webagent/app/acl.h"

using namespace kivo_test;

namespace {

constexpr std::size_t kSignature = sizeof WbemAclSignature;

void make_checks(std::string &file) {
    for (std::size_t at = kSignature; at + sizeof(KivoUserGroup) <= file.size(); at += sizeof(KivoUserGroup)) {
        KivoUserGroup g;
        std::memcpy(&g, file.data() + at, sizeof g);
        g.UserName[63] = g.Group[63] = g.Third[63] = g.PasswordHash[32] = '\0';
        std::string text = std::string(g.UserName) + ":" + g.Group + ":" + g.Third + ":" + g.PasswordHash;
        char check[33];
        VnlKivoMD5Buffer(text.c_str(), check);
        std::memcpy(file.data() + at + offsetof(KivoUserGroup, CheckValue), check, 33);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1 || size > FUZZ_MAX_LEN) return 0;
    auto w = std::make_unique<RegistryWorkingSet>();
    KIVOWorkingSet *ws = w->ws;
    std::snprintf(ws->StartupBlock->ExtensionBase, sizeof ws->StartupBlock->ExtensionBase, "%s", w->data.c_str());
    std::string file(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1) make_checks(file);
    char path[600];
    std::ofstream(VnlKivoGetAclFileName(ws, path), std::ios::binary | std::ios::trunc)
        .write(file.data(), (std::streamsize)file.size());
    VnlKivoReadACL(ws);
    // Every account of the list read is whole: size set, texts ended.
    const auto *list = static_cast<const KivoUserGroup *>(ws->Accounts);
    for (std::size_t i = 0; list && i < 100000 && list[i].Size != 0; ++i) {
        if (std::strlen(list[i].CheckValue) > 32) __builtin_trap();
        IsValidGroup(list[i].Group);
    }
    VnlKivoReadACL(ws);  // what was written back reads again
    std::filesystem::remove_all(w->data);
    return 0;
}
