// INI file helpers. The agent list is not built yet, so it is always empty.
#include <cctype>
#include <cstring>

#include "webagent/app/ini.h"
#include "webagent/server/os.h"
#include "webagent/server/working_set.h"

static const char kFile[] = "inifile";

char *VnlKivoTrimWhiteSpace(char *text) {
    if (!text) return text;
    std::size_t n = std::strlen(text);
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
    return text;
}

void DeleteAgentConfiguration(KIVOWorkingSet *workingSet) {
    if (!workingSet) return;
    OSCriticalSection(2, kFile, __LINE__);
    workingSet->AgentConfiguration = nullptr;
    OSEndCriticalSection(2, kFile, __LINE__);
}
