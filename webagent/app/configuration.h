// The shared configuration file of the server instances and the shared open
// that every file shared between instances and processes goes through.
#pragma once
#include <cstdint>

struct KIVOWorkingSet;

// sopen with a whole-file lock, retried while the lock is refused until
// `wait` seconds have passed (0: one try); -1 with errno set on failure.
int VnlKivoOpenSharedFileWithWait(const char *path, int flags, int lockType, int mode, uint32_t wait);

// Read enters critical section 4; the matching write leaves it.
int VnlKivoReadConfiguration(KIVOWorkingSet *workingSet);
int VnlKivoWriteConfiguration(KIVOWorkingSet *workingSet);
int VnlKivoUpdateConfiguration(KIVOWorkingSet *workingSet, int index);
int VnlKivoRemoveConfiguration(KIVOWorkingSet *workingSet, const char *instanceName);
