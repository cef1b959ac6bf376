// The working set's list of registered extensions. Until the registry and
// its extension files are built, a registration is appended as it comes.
#include "webagent/app/extension.h"
#include "webagent/server/working_set.h"

int VnlKivoRegisterIsapiReference(KIVOWorkingSet *workingSet, KIVOIsapiReference *probe,
                                  KIVOIsapiReference **registered) {
    if (registered) *registered = nullptr;
    if (!workingSet || !probe) return 0;
    KIVOIsapiReference **at = &workingSet->ExtensionList;
    while (*at && *at != probe) at = &(*at)->Next;
    if (!*at) {
        probe->Next = nullptr;
        *at = probe;
    }
    if (registered) *registered = probe;
    return 0;
}
