// The configuration file of the server instances. Until the file itself is
// written the instances keep no records: a read finds no header, a write
// changes nothing, and both keep to the file's critical section.
#include <cerrno>
#include <string>

#include "webagent/app/configuration.h"
#include "webagent/server/debug.h"
#include "webagent/server/os.h"
#include "webagent/server/working_set.h"

// Opens shared files with retries and runs configuration passes that move no data. A pass is a
// read followed by a write: the first enters section 4 and the second leaves it, so each read
// needs exactly one write after it. The update and the removal keep to that pairing and change
// only the working set.
static const char kFile[] = "config";

int VnlKivoOpenSharedFileWithWait(const char *path, int flags, int lockType, int mode, uint32_t wait) {
    static const char fn[] = "VnlKivoOpenSharedFileWithWait";
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    time_t start = OSGetTime();
    // The copy gives OSFileAffinity a writable text without touching the caller's.
    std::string name(path);
    OSFileAffinity(name.data());
    int lastError = 0;
    for (;;) {
        int fd = sopen(name.c_str(), flags, lockType, mode);
        if (fd != -1) return fd;
        // Kept because the calls below may change errno before it is handed back.
        int error = errno;
        bool trace = DebugCategory(KIVO_DEBUG_INFORMATION) != 0;
        if (error == ENOENT || error == EEXIST) {
            if (trace)
                DebugOutput(error == ENOENT ? "%s: %s file not found\n" : "%s: %s file already exists\n", fn,
                            name.c_str());
            errno = error;
            return -1;
        }
        if (error != lastError) {
            if (trace) DebugOutput("%s: %s file blocked, error %08X\n", fn, name.c_str(), unsigned(error));
            lastError = error;
        }
        // With wait 0 this holds after the first failure, so there is one try.
        if (start + time_t(wait) <= OSGetTime()) {
            errno = error;
            return -1;
        }
    }
}

int VnlKivoReadConfiguration(KIVOWorkingSet *) {
    OSCriticalSection(4, kFile, __LINE__);
    return 0;
}

int VnlKivoWriteConfiguration(KIVOWorkingSet *) {
    OSEndCriticalSection(4, kFile, __LINE__);
    return 0;
}

int VnlKivoUpdateConfiguration(KIVOWorkingSet *workingSet, int index) {
    if (!workingSet || workingSet->ConfigurationFile != -1) return 0;
    // The lowest bit of index picks one of two times: 0 and 2 the first, 1 and 3 the second.
    workingSet->ChangeTime[index & 1] = uint32_t(OSGetTime());
    VnlKivoReadConfiguration(workingSet);
    VnlKivoWriteConfiguration(workingSet);
    return 0;
}

int VnlKivoRemoveConfiguration(KIVOWorkingSet *workingSet, const char *) {
    if (!workingSet) return 0;
    // Section 2 is entered before the read takes section 4 and left after it; keep this order, as
    // a reversed one elsewhere could deadlock.
    OSCriticalSection(2, kFile, __LINE__);
    VnlKivoReadConfiguration(workingSet);
    workingSet->Flags |= KIVO_FLAG_NO_OWN_RECORD;
    VnlKivoWriteConfiguration(workingSet);
    OSEndCriticalSection(2, kFile, __LINE__);
    return 0;
}
