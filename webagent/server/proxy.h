// The built-in extension that every instance registers under "/".
#pragma once
#include <cstdint>

// Entry points of the built-in extension.
int VnlKivoGenericProxyServerVersion(void *versionInfo);
int VnlKivoGenericProxyServerTermination(uint32_t flags);
uint32_t VnlKivoGenericProxyServer(void *controlBlock);
// The posted settings of the option pages and of management servers: 1, or
// 1015 after "LoginRequired=yes" or "Login=yes". `page` (260 bytes, may be
// null) is cleared and may receive the login page.
uint32_t SetObjectWorkingSet(void *controlBlock, const char *data, char *page);
