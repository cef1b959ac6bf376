// The configuration pass's list of recorded instances, walked by the reload.
#pragma once
#include <cstdint>

#include "webagent/app/config_file.h"

struct KIVOLoaded {
    KIVOLoaded *Next;
    KIVORecord *Record;
    KIVORecord Copy;
};
static_assert(sizeof(KIVOLoaded) == 356);

// Appends a copy of the record.
void PushExtensionForProxy(uint32_t *root, uint32_t *group, KIVOLoaded **head, const KIVORecord *record);
// Frees the first node when it holds `previous`; the record of the (new)
// first node, or null.
KIVORecord *PopExtensionForProxy(KIVOLoaded **head, KIVORecord *previous);

struct KIVOWorkingSet;
// Rewrites the Redirect and HostInetPort of the extensions that named the
// old port (every one when it is 0) and saves them.
void UpdateIsapiPort(KIVOWorkingSet *workingSet, uint32_t oldPort);
// Picks the next port and closes the listener, so that the connection
// thread runs the pass again.
void ReconfigureHttpServer(KIVOWorkingSet *workingSet);
// Starts the discovery threads (primary port, active discovery on) and the
// scheduler thread when they are wanted and not running.
void VnlKivoConfigureActiveDiscovery(KIVOWorkingSet *workingSet);
