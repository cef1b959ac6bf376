// OS layer: environment, console, directories, sockets, host names and the
// platform switches.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <utime.h>

#include "vnl/vnl_path.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/working_set.h"

namespace {

// A bounded copy that always terminates (nothing for a zero size).
char *copy_cut(char *buffer, std::size_t size, const char *text) {
    if (!buffer || size == 0) return buffer;
    std::size_t n = std::strlen(text);
    // One byte is kept for the terminator: size 4 and "abcdef" give "abc".
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
}

const std::string &volume_root() {
    // Built on the first call and kept until exit, so the c_str pointers handed out by the volume
    // functions stay valid and must not be freed. The root is read just that once.
    static const std::string v = std::string(vnl_root()) + "/";
    return v;
}

}  // namespace

// ---- byte order -----------------------------------------------------------

uint16_t OShtons(uint16_t value) { return uint16_t((value >> 8) | (value << 8)); }
// Swaps unconditionally, as suits a little-endian target: 0x11223344 becomes 0x44332211. A second
// swap restores the value, which is why OSntohl can call this function.
uint32_t OShtonl(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}
uint32_t OSntohl(uint32_t value) { return OShtonl(value); }
uint32_t OSUnsigned(uint32_t value) { return value; }
uint16_t OSUnsignedShort(uint16_t value) { return value; }

// ---- environment, console and directories --------------------------------

namespace {
std::atomic<const KivoOsCallbacks *> g_callbacks{nullptr};
}

// Only the pointer is kept, so the table must outlive its use. The release store pairs with the
// acquire load in OSInitializeEnvironment, which makes a table filled before this call visible
// there.
void OSSetCallbacks(const KivoOsCallbacks *callbacks) { g_callbacks.store(callbacks, std::memory_order_release); }

int OSInitializeEnvironment(KIVOStartupBlock *debug, const char *file, int line) {
    // The sections come first so that the debug-file opener can already use them. The opener's own
    // result is ignored.
    OSInitializeCriticalSections(file, line);
    const KivoOsCallbacks *callbacks = g_callbacks.load(std::memory_order_acquire);
    if (callbacks && callbacks->OpenDebugFile) callbacks->OpenDebugFile(debug);
    return 0;
}

char *OSGetSystemName(char *buffer, size_t size) {
    struct utsname u;
    return copy_cut(buffer, size, uname(&u) == 0 ? u.nodename : "");
}

// There is nothing to open ahead of time: OSOutputConsole opens and closes its file on each call.
int OSOpenConsole(void) { return 0; }
void OSCloseConsole(int, int) {}

void OSOutputConsole(const char *text) {
    static char name[260];
    static std::once_flag once;
    std::call_once(once, [] {
        char dir[260];
        OSGetDefaultWBEMDirectory(dir, sizeof dir);
        // A path that does not fit is emptied rather than cut, so that no wrongly named file is
        // created. The open below then fails and the text is dropped.
        if (std::snprintf(name, sizeof name, "%s/console.bug", dir) >= int(sizeof name)) name[0] = '\0';
    });
    if (!text) return;
    // O_APPEND puts each write at the current end of the file, so threads with descriptors of
    // their own do not overwrite one another.
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        // An interrupted write is repeated, and a short one continues behind the bytes already
        // taken. Other failures drop the rest without telling the caller.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text += n;
        left -= std::size_t(n);
    }
    close(fd);
}

int OSConsoleSupported(void) { return 1; }

// The one volume is the root of the target's tree.
char *OSGetBaseDirectory(char *buffer, size_t size) {
    return copy_cut(buffer, size, volume_root().c_str());
}

char *OSGetCurrentDirectory(char *buffer, size_t size) {
    char cwd[4096];
    return copy_cut(buffer, size, getcwd(cwd, sizeof cwd) ? cwd : "");
}

int OSSetCurrentDirectory(const char *path) { return chdir(path); }

char *OSGetDefaultWBEMDirectory(char *buffer, size_t size) {
    return copy_cut(buffer, size, vnl_path("/var/spool/varnel/wbem").c_str());
}

char *OSGetDefaultWBEMDirectoryEx(const char *name, char *buffer, size_t size) {
    // A null name gives the directory with a slash at its end.
    std::string p = vnl_path("/var/spool/varnel/wbem") + "/" + (name ? name : "");
    return copy_cut(buffer, size, p.c_str());
}

// Changes the caller's text in place, so it must be writable: "a\b" becomes "a/b".
char *OSFileAffinity(char *path) {
    if (!path) return path;
    for (char *p = path; *p; ++p)
        if (*p == '\\') *p = '/';
    return path;
}

int OSFileCaseSensitivity(void) { return 1; }
int OSUseDefaultPasswords(void) { return 1; }

// The results are literals, which the caller must not free or change.
const char *OSGetDefaultLanguage(void) {
    const char *lang = std::getenv("LANG");
    if (lang && strnicmp(lang, "jp", 2) == 0) return "JPN";
    return "ENG";
}

extern "C" [[noreturn]] void OSHandleOutOfMemory(void) {
    std::fflush(stdout);
    std::exit(1);
}

extern "C" int DllMain(void *, unsigned long, void *) { return 1; }

// ---- sockets --------------------------------------------------------------

int OSInitializeSocket(void) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // Sending to a connection the peer has closed would otherwise end the whole process by signal;
    // now the send fails with EPIPE. The setting holds for all threads.
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) return errno;
    return 0;
}

int OSReleaseSocket(void) { return 0; }
int OSSocket(int domain, int type, int protocol) { return socket(domain, type, protocol); }
int OSAccept(int s, struct sockaddr *address, socklen_t *length) { return accept(s, address, length); }
unsigned int OSTestRefusedPort = 0;

int OSConnect(int s, const struct sockaddr *address, socklen_t length) {
    // Read atomically because a test may set the port while other threads connect. It is in host
    // order, hence the ntohs on the address.
    unsigned int refused = __atomic_load_n(&OSTestRefusedPort, __ATOMIC_RELAXED);
    if (refused && address && address->sa_family == AF_INET &&
        ntohs(reinterpret_cast<const struct sockaddr_in *>(address)->sin_port) == refused) {
        // Sets errno as a real refusal does, so the caller's error path runs unchanged.
        errno = ECONNREFUSED;
        return -1;
    }
    return connect(s, address, length);
}
int OSListen(int s, int backlog) { return listen(s, backlog); }
int OSReceive(int s, void *buffer, size_t length, int flags) {
    return int(recv(s, buffer, length, flags));
}
int OSSend(int s, const void *buffer, size_t length, int flags) {
    return int(send(s, buffer, length, flags));
}
int OSReceiveFrom(int s, void *buffer, size_t length, int flags, struct sockaddr *from,
                  socklen_t *fromLength) {
    return int(recvfrom(s, buffer, length, flags, from, fromLength));
}
int OSSendTo(int s, const void *buffer, size_t length, int flags, const struct sockaddr *to,
             socklen_t toLength) {
    return int(sendto(s, buffer, length, flags, to, toLength));
}
int OSSetSocketOptions(int s, int level, int name, const void *value, socklen_t length) {
    return setsockopt(s, level, name, value, length);
}
int OSCloseSocket(int s) { return close(s); }

int OSBind(int s, const struct sockaddr *address, socklen_t length) {
    int one = 1;
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT. A failure
    // here is ignored, since bind reports what matters.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return bind(s, address, length);
}

int OSShutdownSocket(int s) {
    if (s == -1) return 0;
    // Shutdown ends the connection even where another descriptor still refers to it, and wakes
    // threads blocked in a receive; close alone does neither. It fails on an unconnected socket,
    // which does not matter here.
    shutdown(s, SHUT_RDWR);
    if (close(s) != 0) return OSGetLastSocketError("closesocket");
    return 0;
}

int OSGetLastSocketError(const char *operation) {
    // Saved before anything else, as the debug calls may change errno.
    int error = errno;
    if (DebugCategory(KIVO_DEBUG_SOCKET))
        DebugOutput("Error: Function '%s' failure(%d)\n", operation ? operation : "", error);
    // These three errors are reported as 0, so a caller testing the result sees no error; the
    // trace is their only sign.
    if (error == EPROTO || error == EMFILE || error == ENOENT) {
        if (DebugCategory(KIVO_DEBUG_PORT))
            DebugOutput("Error: Function '%s' failure(%d)\n", operation ? operation : "", error);
        return 0;
    }
    return error;
}

// EACCES counts too: bind gives it for a port the process has no right to.
int OSSocketPortInUse(int error) { return error == EADDRINUSE || error == EACCES; }
int OSSocketNotOpen(int error) { return error == ENOTSOCK || error == ECONNABORTED; }
int OSSocketTimedOut(int error) { return error == ETIMEDOUT; }

// Only EBADF is handed back. Other errors are at most traced and give 0, as does a null pointer.
int OSSocketErrorHandler(int *error) {
    int e = error ? *error : 0;
    bool trace = DebugCategory(KIVO_DEBUG_SOCKET) != 0;
    if (e == EBADF) {
        if (trace) DebugOutput("RECV Error: SocketErrorHandler(%d)\n", e);
        return e;
    }
    if (trace) {
        if (e == EINVAL) DebugOutput("RECV ERR: EINVAL \n");
        else if (e == ENOTSOCK) DebugOutput("RECV ERR: ENOTSOCK \n");
        else if (e == EOPNOTSUPP) DebugOutput("RECV ERR: EOPNOTSUPP \n");
        else if (e == ENOTCONN) DebugOutput("RECV ERR: ENOTCONN \n");
    }
    return 0;
}

// ---- host names and addresses ---------------------------------------------

int OSGetHostName(char *buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    int r = gethostname(buffer, size);
    // A name cut to the buffer may arrive without a terminator, so one is set before the text is
    // used.
    buffer[size - 1] = '\0';
    if (r == 0) {
        // Keeps the host part only: "node7.lan" becomes "node7".
        char *dot = static_cast<char *>(std::memchr(buffer, '.', size));
        if (dot) *dot = '\0';
    }
    return r;
}

// Each thread gets its own answer, so concurrent look-ups do not share one.
struct hostent *OSGetHostByName(const char *name) {
    thread_local struct hostent entry;
    thread_local char buffer[2048];
    struct hostent *result = nullptr;
    int error = 0;
    // An answer too large for the buffer counts as not found. A found entry points into this
    // thread's storage and lasts until its next look-up here.
    if (gethostbyname_r(name, &entry, buffer, sizeof buffer, &result, &error) != 0) return nullptr;
    return result;
}
struct hostent *OSGetHostByAddr(const void *address, socklen_t length, int family) {
    // The answer lies in the C library's own storage, which a later look-up overwrites.
    return gethostbyaddr(address, length, family);
}
uint32_t OSGetHostId(void) { return 0; }
// Text that is no address gives INADDR_NONE, the same value as 255.255.255.255. Results are in
// network order.
in_addr_t OSGetLocalNodeIpAddress(const char *text) { return inet_addr(text); }
char *OSInetNameToAddress(struct in_addr address) { return inet_ntoa(address); }

int OSVnlKivoIsPortBound(unsigned int port, KIVOWorkingSet *workingSet) {
    return VnlKivoIsPortBound(port, workingSet);
}
int OSAreWeListening(unsigned int port, KIVOWorkingSet *workingSet) { return AreWeListening(port, workingSet); }

// ---- extension modules ----------------------------------------------------

void *OSLoadIsapiExtension(const char *) { return nullptr; }
int OSUnloadIsapiExtension(void *) { return 0; }
void *OSGetExtensionFunction(void *, const char *) { return nullptr; }

// ---- volumes and file information -----------------------------------------

extern "C" int OSGetDriveType(const char *) { return 3; }
extern "C" const char *OSFindFirstVolume(void) { return volume_root().c_str(); }
extern "C" const char *OSFindNextVolume(const char *) { return volume_root().c_str(); }
extern "C" int OSFindCloseVolume(const char *) { return 0; }

int OSFileStatistics(const char *path, struct stat *status) {
    struct stat local;
    // A null status serves callers that only ask whether the path can be reached.
    return stat(path, status ? status : &local);
}

// Hands back the caller's own path pointer and leaves the record untouched.
const char *OSGetFileStatistics(uint32_t *, uint32_t *, const char *path, FileStatisticsStruct *) {
    return path;
}

int OSSetFileTime(const char *path, const FileTimeInformation *times) {
    // Without times, both are set to the present.
    if (!times) return utime(path, nullptr);
    struct utimbuf u;
    u.actime = time_t(times->AccessTime);
    u.modtime = time_t(times->ModificationTime);
    return utime(path, &u);
}

struct tm *OSLocalTime(time_t time) {
    // One record per thread: a result holds until the same thread calls again.
    static thread_local struct tm t;
    return localtime_r(&time, &t);
}
