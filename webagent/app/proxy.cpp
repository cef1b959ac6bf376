// Entry points of the built-in extension that every instance registers
// under "/". Its request procedure sends the mapped file until the
// /Proxy management paths are written.
#include <cstdio>
#include <cstring>

#include "webagent/app/extension.h"

namespace {
constexpr uint32_t kVersionWord = 0x835c0000;
}

int VnlKivoGenericProxyServerVersion(void *versionInfo) {
    if (!versionInfo) return 1;
    auto *word = static_cast<uint32_t *>(versionInfo);
    *word = kVersionWord;
    char *text = static_cast<char *>(versionInfo) + 4;
    std::snprintf(text, 256, "Varnel HTTP Server %d.%d.%d%s", 3, 92, 0, "");
    return 1;
}

int VnlKivoGenericProxyServerTermination(uint32_t) { return 1; }

// Until the management paths come, every request gets its mapped file.
uint32_t VnlKivoGenericProxyServer(void *controlBlock) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(controlBlock);
    if (!cb || !cb->ServerSupportFunction) return 1;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_GENERIC_FORM, nullptr, nullptr, nullptr);
    return 0;
}
