// The scheduler thread and the registration with the primary instance.
#pragma once
#include <cstdint>

struct KIVOWorkingSet;
struct HTTPClientPacket;

// What one scheduler thread keeps from tick to tick.
struct KivoSchedulerState {
    uint32_t UserExpiries;  // user cache examinations so far
    uint32_t ReleaseAge;    // age given to the last free-pool release
    int64_t AclTime;        // last-write time of the access-control file (ns), 0 none yet
};

// One tick of the scheduler at tick counter t.
void KIVOSchedulerTick(KIVOWorkingSet *workingSet, uint32_t t, KivoSchedulerState *state);
void KIVOScheduler(void *workingSet);
int VnlKivoNotifyProxy(KIVOWorkingSet *workingSet);
int CommandProgress(HTTPClientPacket *client);
// Deletes the user cache directories whose files are all older than the age.
void VnlKivoAutoDeleteUsers(KIVOWorkingSet *workingSet, uint32_t age);
