// Operating-system layer of the web agent: every other source reaches the
// system only through these functions. The names that outside code calls are
// plain C symbols (webagent/vnlkivo.map); the rest are library-internal.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

static_assert(sizeof(void *) == 4, "the web agent is built for i386");

struct KIVOStartupBlock;
struct KIVOWorkingSet;
struct FileStatisticsStruct;  // filled by nothing on this platform

// The numbered critical sections.
constexpr int KIVO_SECTION_COUNT = 9;

// The find record of OSFindFirstFile / OSFindNextFile.
struct FindFileInformation {
    uint32_t Attributes;      // st_mode
    uint32_t CreationTime;    // st_ctime
    uint32_t LastAccessTime;
    uint32_t LastWriteTime;
    uint32_t Size;
    char Name[1024];
    char Pattern[1024];
    uint32_t EntryInode;      // the directory entry as the platform reports it
    uint32_t EntryOffset;
    uint32_t EntryLength;
};
static_assert(sizeof(FindFileInformation) == 2080);
static_assert(offsetof(FindFileInformation, Name) == 20);
static_assert(offsetof(FindFileInformation, Pattern) == 1044);
static_assert(offsetof(FindFileInformation, EntryInode) == 2068);

struct FileTimeInformation {
    uint32_t AccessTime;
    uint32_t ModificationTime;
};

// Flag bits of sopen, as the callers pass them.
constexpr int KIVO_O_RDWR = 0x2;
constexpr int KIVO_O_APPEND = 0x8;
constexpr int KIVO_O_CREAT = 0x100;   // also sets the mode to 0664 after opening
constexpr int KIVO_O_TRUNC = 0x200;
constexpr int KIVO_O_EXCL = 0x400;
// Lock types of sopen.
constexpr int KIVO_LOCK_READ = 1;
constexpr int KIVO_LOCK_WRITE = 2;
constexpr int KIVO_LOCK_NONE = 3;

using KivoThreadBody = void (*)(void *argument);

extern "C" {
long OSFindFirstFile(const char *pattern, FindFileInformation *info);
int OSFindNextFile(long handle, FindFileInformation *info);
int OSFindClose(long handle);
const char *OSFindFirstVolume(void);
const char *OSFindNextVolume(const char *handle);
int OSFindCloseVolume(const char *handle);
int OSGetDriveType(const char *volume);
unsigned long OSStartThread(const char *name, KivoThreadBody body, int stackSize, void *argument);
void OSEndThread(const char *name);
// The calling thread's identifier, as OSStartThread returned it.
unsigned long OSGetThreadId(void);
void OSSleep(unsigned int milliseconds);
[[noreturn]] void OSHandleOutOfMemory(void);
int OSMakePath(char *buffer, uint32_t *size, const char *drive, const char *directory,
               const char *name, const char *extension);
int OSSplitPath(const char *path, char *drive, uint32_t *driveSize, char *directory,
                uint32_t *directorySize, char *name, uint32_t *nameSize, char *extension,
                uint32_t *extensionSize);
int stricmp(const char *a, const char *b);
int strnicmp(const char *a, const char *b, size_t n);
int sopen(const char *path, int flags, int lockType, int mode);
char *_fullpath(char *buffer, const char *path);
int DllMain(void *module, unsigned long reason, void *reserved);
}

// Byte order and numbers.
uint16_t OShtons(uint16_t value);
uint32_t OShtonl(uint32_t value);
uint32_t OSntohl(uint32_t value);
uint32_t OSUnsigned(uint32_t value);
uint16_t OSUnsignedShort(uint16_t value);

// Environment, console and directories.
int OSInitializeEnvironment(KIVOStartupBlock *debug, const char *file, int line);
char *OSGetSystemName(char *buffer, size_t size);
int OSOpenConsole(void);
void OSCloseConsole(int a, int b);
void OSOutputConsole(const char *text);
int OSConsoleSupported(void);
char *OSGetBaseDirectory(char *buffer, size_t size);
char *OSGetCurrentDirectory(char *buffer, size_t size);
int OSSetCurrentDirectory(const char *path);
char *OSGetDefaultWBEMDirectory(char *buffer, size_t size);
char *OSGetDefaultWBEMDirectoryEx(const char *name, char *buffer, size_t size);
char *OSFileAffinity(char *path);
int OSFileCaseSensitivity(void);
int OSUseDefaultPasswords(void);
const char *OSGetDefaultLanguage(void);

// Sockets.
int OSInitializeSocket(void);
int OSReleaseSocket(void);
int OSSocket(int domain, int type, int protocol);
int OSAccept(int socket, struct sockaddr *address, socklen_t *length);
int OSConnect(int socket, const struct sockaddr *address, socklen_t length);
// Tests only: a connect to this TCP port (0 none) is refused without trying.
extern unsigned int OSTestRefusedPort;
int OSListen(int socket, int backlog);
int OSReceive(int socket, void *buffer, size_t length, int flags);
int OSSend(int socket, const void *buffer, size_t length, int flags);
int OSReceiveFrom(int socket, void *buffer, size_t length, int flags, struct sockaddr *from,
                  socklen_t *fromLength);
int OSSendTo(int socket, const void *buffer, size_t length, int flags, const struct sockaddr *to,
             socklen_t toLength);
int OSSetSocketOptions(int socket, int level, int name, const void *value, socklen_t length);
int OSCloseSocket(int socket);
int OSBind(int socket, const struct sockaddr *address, socklen_t length);
int OSShutdownSocket(int socket);
int OSGetLastSocketError(const char *operation);
int OSSocketPortInUse(int error);
int OSSocketNotOpen(int error);
int OSSocketTimedOut(int error);
int OSSocketErrorHandler(int *error);

// Host names and addresses.
int OSGetHostName(char *buffer, size_t size);
struct hostent *OSGetHostByName(const char *name);
struct hostent *OSGetHostByAddr(const void *address, socklen_t length, int family);
uint32_t OSGetHostId(void);
in_addr_t OSGetLocalNodeIpAddress(const char *text);
char *OSInetNameToAddress(struct in_addr address);
int OSVnlKivoIsPortBound(unsigned int port, KIVOWorkingSet *workingSet);
int OSAreWeListening(unsigned int port, KIVOWorkingSet *workingSet);

// Events and critical sections.
uint32_t OSCreateSemaphoreEvent(uint32_t *poolRoot, uint32_t *poolGroup, const char *file, int line);
void OSCloseSemaphoreEvent(uint32_t *handle, const char *file, int line);
void OSSignalSemaphoreEvent(uint32_t handle, const char *file, int line);
void OSWaitForSemaphoreEvent(uint32_t handle, const char *file, int line);
// The same for at most `milliseconds` of real time: 0 when signalled, 1 when
// the time ran out first (or for a null handle).
int OSWaitForSemaphoreEventTimed(uint32_t handle, unsigned int milliseconds, const char *file, int line);
void OSInitializeCriticalSections(const char *file, int line);
void OSReleaseCriticalSections(const char *file, int line);
void OSCriticalSection(int number, const char *file, int line);
void OSEndCriticalSection(int number, const char *file, int line);
// 1 when the calling thread holds the section.
int OSHoldsCriticalSection(int number);

// Extension modules are never loaded from files here.
void *OSLoadIsapiExtension(const char *fileName);
int OSUnloadIsapiExtension(void *handle);
void *OSGetExtensionFunction(void *handle, const char *name);

// File information.
int OSFileStatistics(const char *path, struct stat *status);
const char *OSGetFileStatistics(uint32_t *poolRoot, uint32_t *poolGroup, const char *path,
                                FileStatisticsStruct *record);
int OSSetFileTime(const char *path, const FileTimeInformation *times);
struct tm *OSLocalTime(time_t time);

// Run-time look-alikes.
char *strlwr(char *s);
char *strupr(char *s);
long filelength(int descriptor);
long tell(int descriptor);
int chsize(int descriptor, long length);
int _mkdir(const char *path);
char *VnlKivoRemoveEntry(char *list);
char *GetDirFile(const char *path, char *directory, char *name);

// The one clock of the library: every time the library reads comes from here.
// In-process tests put it on manual; it then moves only by OSSleep and
// OSAdvanceClock, and OSSleep does not wait.
time_t OSGetTime(void);
void OSSetManualClock(time_t seconds);
void OSAdvanceClock(unsigned int milliseconds);
void OSUseRealClock(void);
// Milliseconds of the clock, for measuring waits.
int64_t OSClockMilliseconds(void);

// Stack of every thread the layer starts.
std::size_t OSThreadStackSize(void);

// What the OS layer calls in the instance code above it: one table, handed
// over by the instance code before the environment is initialised.
struct KivoOsCallbacks {
    // The debug-file opener of OSInitializeEnvironment.
    int (*OpenDebugFile)(KIVOStartupBlock *startup);
};
void OSSetCallbacks(const KivoOsCallbacks *callbacks);
