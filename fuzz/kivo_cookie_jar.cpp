// The client's cookie jar (DATA/COOKIE.DAT) as found on disk: read for the
// cookies a request to a server carries, then rewritten with a new cookie
// from that server, then read again.
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "instance_fixture.h"
#include "webagent/base/pool_string.h"
#include "webagent/server/client.h"
#include "webagent/server/cookie.h"

using namespace kivo_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    BareWorkingSet bare;
    KIVOWorkingSet *ws = bare.ws;
    std::string dir = vnl_fuzz::root() + "/cookie-jar";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::snprintf(ws->StartupBlock->WBEMDirectory, sizeof ws->StartupBlock->WBEMDirectory, "%s", dir.c_str());
    std::ofstream(dir + "/COOKIE.DAT", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), (std::streamsize)size);
    HTTPClientPacket *c = ClientOpen(ws);
    if (!c) return 0;
    c->FullUrl = VnlKivoDuplicateString("http://127.0.0.2:2301/a/b", &ws->PoolRoot, &ws->PoolGroup, "fuzz", __LINE__);
    VnlKivoClientManageCookie(c, nullptr);
    VnlKivoClientManageCookie(c, "s=1; path=/a; expires=Thu, 01-Jan-2037 00:00:00 GMT");
    VnlKivoClientManageCookie(c, nullptr);
    VnlKivoClientFreeResources(c);
    return 0;
}
