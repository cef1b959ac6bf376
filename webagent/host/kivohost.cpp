// Stand-in for the web agent's outside host daemon: loads libvnlkivo.so,
// starts one instance per -n, lets one thread per instance wait for its
// shutdown and stop it, and turns SIGTERM into a shutdown of every instance.
// Only the library's exported names are used.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <initializer_list>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sample.h"
#include "vnl/kivo.h"
#include "vnl/vnl_path.h"

namespace {

// Loads the server library at run time, binds its exported calls into g_library, starts an
// instance for each -n name and stays until they have shut down. The options fill one start-up
// block, and each instance gets a copy of it under its own name. After start-up the work lies with
// threads: one per instance waits for its shutdown and carries it out, one waits for the server as
// a whole, and one turns a signal into shutdown requests. The signals are blocked before the
// threads exist, and g_instances is complete before threads point into it.
struct KIVOWorkingSet;

// main fills this before the first library call. ExportHtmlTags, client.CheckList and
// client.MofParser may stay null and are tested before use; a library without one of the other
// server or client transaction calls makes main give up.
struct Library {
    void (*OpenHttpServer)();
    void (*WaitForServerShutdown)();
    int (*Startup)(KIVOStartupBlock *, KIVOWorkingSet **);
    void (*WaitForShutdown)(KIVOWorkingSet *);
    int (*Shutdown)(KIVOWorkingSet *);
    void (*SignalShutdown)(KIVOWorkingSet *);
    int (*RegisterIsapiExtension)(KIVOWorkingSet *, KIVOIsapiExtension *);
    int (*Uninstall)(KIVOWorkingSet *, const char *, uint32_t);
    int (*ExportHtmlTags)(KIVOWorkingSet *, const char *, const SampleTagRow *);
    SampleClient client;
};

// The instance's thread and the signal thread both use the element in g_instances. `stopping`
// changes once, from false to true, under g_lock; name and workingSet stay as they were at
// start-up.
struct Instance {
    std::string name;
    KIVOWorkingSet *workingSet = nullptr;
    bool stopping = false;
    pthread_t thread{};
};

Library g_library;
std::mutex g_lock;  // guards Instance::stopping against the signal thread
std::vector<Instance> g_instances;

const char kUsage[] =
    "usage: kivohost [-n NAME]... [-d DATADIR] [-e EXTBASE] [-f HEXFLAGS] [-P PRIMARY] "
    "[-R FIRST-LAST] [-a ADDR] [-H HOSTNAME] [-o DEBUGOPTIONS] [-x] [-N] [-u NAME[:OPTIONS]]...\n";

[[noreturn]] void usage() {
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// Ends the program with the same code 2 as usage(), but names the value that was wrong instead of
// listing the options.
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char *format, ...) {
    std::fputs("kivohost: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(2);
}

// The terminator must fit too, so a 32-byte field takes at most 31 characters. Text that is too
// long leaves the field as it was.
bool copy_text(char *field, std::size_t size, const char *text) {
    if (std::strlen(text) >= size) return false;
    std::memcpy(field, text, std::strlen(text) + 1);
    return true;
}

// The whole text must be a number: "80x" fails because the conversion stops at the x, an empty
// text because nothing was converted, and 70000 fails against a limit of 65535. On failure `value`
// is left alone, so the caller's zero stays.
bool read_number(const char *text, int base, unsigned long limit, unsigned long *value) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, base);
    if (errno || end == text || *end || v > limit) return false;
    *value = v;
    return true;
}

// The library lies in ../lib of the installed program, or beside the
// program's directory in the build tree.
void *open_library() {
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return nullptr;
    self[n] = '\0';
    std::string dir(self);
    // Cuts the program's name off: "/x/bin/kivohost" becomes "/x/bin", and the first candidate is
    // then "/x/bin/../lib/libvnlkivo.so".
    dir.resize(dir.rfind('/'));
    for (const char *relative : {"/../lib/libvnlkivo.so", "/../libvnlkivo.so"}) {
        std::string path = dir + relative;
        // A candidate that cannot be read is passed over silently. One that is there but does not
        // load is reported, and the next one is tried.
        if (access(path.c_str(), R_OK) != 0) continue;
        if (void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        std::fprintf(stderr, "kivohost: %s\n", dlerror());
    }
    return nullptr;
}

// dlsym yields an untyped address, so the type of the target field is the only statement of the
// signature; nothing checks it against the library. A missing name is reported and leaves the
// entry null.
template <typename T>
bool bind(void *handle, const char *name, T *entry) {
    *entry = reinterpret_cast<T>(dlsym(handle, name));
    if (!*entry) std::fprintf(stderr, "kivohost: %s missing\n", name);
    return *entry != nullptr;
}

void *instance_main(void *argument) {
    Instance &instance = *static_cast<Instance *>(argument);
    g_library.WaitForShutdown(instance.workingSet);
    {
        // The signal thread calls SignalShutdown under this same lock. So its call has either
        // returned before the flag is set, or it sees the flag and leaves the working set alone.
        // The lock is dropped before Shutdown, so a slow shutdown does not hold up the other
        // instances.
        std::lock_guard<std::mutex> g(g_lock);
        instance.stopping = true;
    }
    int left = g_library.Shutdown(instance.workingSet);
    std::printf("KIVOShutdownHTTPServer %s = %d\n", instance.name.c_str(), left);
    std::fflush(stdout);
    return nullptr;
}

void *server_wait_main(void *) {
    g_library.WaitForServerShutdown();
    return nullptr;
}

// Acts on one signal and then ends. It asks for the shutdown only; the instance threads wake from
// their wait and do the stopping.
void *signal_main(void *argument) {
    sigset_t *set = static_cast<sigset_t *>(argument);
    int signal = 0;
    while (sigwait(set, &signal) != 0) {
    }
    std::lock_guard<std::mutex> g(g_lock);
    for (Instance &instance : g_instances)
        if (!instance.stopping) g_library.SignalShutdown(instance.workingSet);
    return nullptr;
}

}  // namespace

// Returns 1 when the library cannot be used or no instance started, and 0 once the instances and
// the server wait have ended. Wrong options leave through usage() or refuse() with 2.
int main(int argc, char **argv) {
    std::vector<std::string> names;
    // Instances to uninstall after start-up: a name ("-" for the instance
    // itself) and the options word.
    std::vector<std::pair<std::string, uint32_t>> uninstalls;
    bool sample = false;
    bool nsdemo = false;
    KIVOStartupBlock block;
    // Options that are not given reach the library as zeros and empty strings.
    std::memset(&block, 0, sizeof block);
    block.Size = sizeof block;
    std::string base = vnl_path("/opt/varnel/wbem");
    int option;
    while ((option = getopt(argc, argv, "n:d:e:f:P:R:a:H:o:xNu:")) != -1) {
        // Declared inside the loop so that a number from an earlier option cannot carry over; -u
        // without an options word relies on the 0.
        unsigned long value = 0, last = 0;
        bool ok = true;
        switch (option) {
        // The length is checked here because the later copy into KIVOName does not look at the
        // result of copy_text.
        case 'n': names.emplace_back(optarg); ok = *optarg && std::strlen(optarg) < sizeof block.KIVOName; break;
        case 'd':
            ok = copy_text(block.WBEMDirectory, sizeof block.WBEMDirectory, optarg);
            if (ok && optarg[0] != '/') refuse("-d %s: the data directory must be an absolute path", optarg);
            break;
        case 'e': base = optarg; ok = base.size() < sizeof block.ExtensionBase; break;
        case 'f': ok = read_number(optarg, 16, 0xFFFFFFFFul, &value); block.StartupFlags = uint32_t(value); break;
        case 'P': ok = read_number(optarg, 10, 65535, &value); block.PrimaryPort = uint16_t(value); break;
        // "-R 2000-2010" gives FirstPort 2000 and LastPort 2010, and equal ends are accepted.
        // Without a dash no number is read. The order of the two ports is tested only when both
        // were read, so a malformed range gets the usage text instead.
        case 'R': {
            std::string range(optarg);
            std::size_t dash = range.find('-');
            ok = dash != std::string::npos && read_number(range.substr(0, dash).c_str(), 10, 65535, &value) &&
                 read_number(range.substr(dash + 1).c_str(), 10, 65535, &last);
            block.FirstPort = uint16_t(value);
            block.LastPort = uint16_t(last);
            if (ok && value > last) refuse("-R %s: the first port lies above the last", optarg);
            break;
        }
        case 'a': {
            ok = copy_text(block.AddressOverride, sizeof block.AddressOverride, optarg);
            struct in_addr address;
            // inet_pton takes four decimal parts only, so a host name is refused here as well.
            if (ok && inet_pton(AF_INET, optarg, &address) != 1)
                refuse("-a %s: not an IPv4 address", optarg);
            break;
        }
        case 'H': ok = copy_text(block.HostNameOverride, sizeof block.HostNameOverride, optarg); break;
        case 'o': ok = copy_text(block.DebugOptions, sizeof block.DebugOptions, optarg); break;
        case 'x': sample = true; break;
        case 'N': nsdemo = true; break;
        case 'u': {
            std::string text(optarg);
            std::size_t colon = text.find(':');
            if (colon != std::string::npos) ok = read_number(text.substr(colon + 1).c_str(), 16, 0xFFFFFFFFul, &value);
            // Without a colon, `colon` is npos, the largest size, and min picks the full length.
            // "web:1F" becomes "web" with the word 0x1F, while ":1F" leaves an empty name and is
            // rejected below.
            text.resize(std::min(colon, text.size()));
            ok = ok && !text.empty();
            uninstalls.emplace_back(text, uint32_t(value));
            break;
        }
        default: ok = false; break;
        }
        if (!ok) usage();
    }
    // Words left over after the options are an error, and so is a command line without -n.
    if (optind != argc || names.empty()) usage();
    copy_text(block.ExtensionBase, sizeof block.ExtensionBase, base.c_str());
    // What would make the instances start wrong is said before they start.
    struct stat st;
    if (const char *root = std::getenv("VARNEL_ROOT"); root && *root && (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)))
        refuse("VARNEL_ROOT=%s: no such directory", root);
    // A missing extension base is only a warning, unlike a wrong VARNEL_ROOT: the instances are
    // started all the same.
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        std::fprintf(stderr, "kivohost: extension base %s: no such directory\n", base.c_str());
    std::string passwords = vnl_path("/opt/varnel/webagent/etc/passwords.ini");
    if (access(passwords.c_str(), R_OK) != 0)
        std::fprintf(stderr, "kivohost: %s: %s; no default passwords\n", passwords.c_str(), std::strerror(errno));

    void *handle = open_library();
    if (!handle) {
        std::fprintf(stderr, "kivohost: libvnlkivo.so not loaded\n");
        return 1;
    }
    // The single & is deliberate: it evaluates every bind, so one run reports all the missing
    // names. With && the first miss would hide the rest.
    bool bound = bind(handle, "VnlKivoOpenHttpServer", &g_library.OpenHttpServer) &
                 bind(handle, "VnlKivoWaitForServerShutdown", &g_library.WaitForServerShutdown) &
                 bind(handle, "KIVOStartupHTTPServer", &g_library.Startup) &
                 bind(handle, "KIVOWaitForShutdown", &g_library.WaitForShutdown) &
                 bind(handle, "KIVOShutdownHTTPServer", &g_library.Shutdown) &
                 bind(handle, "KIVOSignalShutdown", &g_library.SignalShutdown) &
                 bind(handle, "KIVORegisterIsapiExtension", &g_library.RegisterIsapiExtension) &
                 bind(handle, "KIVOUninstall", &g_library.Uninstall);
    if (!bound) return 1;
    // The result is not needed, because the pointer itself is tested before the tags are exported.
    bind(handle, "KIVOExportHtmlTags", &g_library.ExportHtmlTags);
    SampleClient &client = g_library.client;
    bool clientBound = bind(handle, "KIVOClientGetUrl", &client.GetUrl) &
                       bind(handle, "KIVOClientPostUrlEx", &client.PostUrlEx) &
                       bind(handle, "KIVOClientState", &client.State) &
                       bind(handle, "KIVOClientStatus", &client.Status) &
                       bind(handle, "KIVOClientContentLength", &client.ContentLength) &
                       bind(handle, "KIVOClientCacheFileName", &client.CacheFileName) &
                       bind(handle, "KIVOClientGetUserObject", &client.GetUserObject) &
                       bind(handle, "KIVOClientDisableProxy", &client.DisableProxy) &
                       bind(handle, "KIVOClientAddCallback", &client.AddCallback);
    bool searchBound = bind(handle, "KIVOCheckList", &client.CheckList) &
                       bind(handle, "KIVOCheckListState", &client.CheckListState) &
                       bind(handle, "KIVOGetFileNode", &client.GetFileNode) &
                       bind(handle, "KIVOGetFileInfo", &client.GetFileInfo) &
                       bind(handle, "KIVOGetCheckListUserObject", &client.GetCheckListUserObject);
    // The search calls count as one group. Clearing CheckList marks the whole group as absent, and
    // the sample tests that one pointer before it uses the others.
    if (!searchBound) client.CheckList = nullptr;
    bool mofBound = bind(handle, "KIVOMofParser", &client.MofParser) &
                    bind(handle, "KIVOMofParseError", &client.MofParseError) &
                    bind(handle, "KIVOMofParseGetUserObject", &client.MofParseGetUserObject) &
                    bind(handle, "KIVOMofParseState", &client.MofParseState) &
                    bind(handle, "KIVOMofParseGetHeader", &client.MofParseGetHeader) &
                    bind(handle, "KIVOMofParseGetProperty", &client.MofParseGetProperty) &
                    bind(handle, "KIVOMofParseResetProperty", &client.MofParseResetProperty);
    // The same for the MOF calls: the sample then reports -1 instead of calling the parser.
    if (!mofBound) client.MofParser = nullptr;
    // These are needed even without -x, when the sample is not registered.
    if (!clientBound) return 1;

    // Every thread inherits the mask; only the signal thread takes them.
    static sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // This must stay ahead of the first thread. A thread created earlier would keep the signals
    // unblocked, and the default action of SIGTERM would end the process without a shutdown.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    g_library.OpenHttpServer();
    pthread_t serverWait;
    pthread_create(&serverWait, nullptr, server_wait_main, nullptr);

    g_instances.reserve(names.size());
    for (const std::string &name : names) {
        // Each start works on a fresh copy, so a name or a change made for one instance does not
        // reach the next.
        KIVOStartupBlock copy = block;
        copy_text(copy.KIVOName, sizeof copy.KIVOName, name.c_str());
        KIVOWorkingSet *ws = nullptr;
        int result = g_library.Startup(&copy, &ws);
        std::printf("KIVOStartupHTTPServer %s = %d\n", name.c_str(), result);
        std::fflush(stdout);
        // A failed start is printed and skipped; the remaining names are still tried.
        if (result == 0 && ws) {
            if (sample) {
                int registered = g_library.RegisterIsapiExtension(ws, SampleExtension(copy.ExtensionBase));
                std::printf("KIVORegisterIsapiExtension %s /sample = %d\n", name.c_str(), registered);
                if (g_library.ExportHtmlTags)
                    std::printf("KIVOExportHtmlTags %s /sample = %d\n", name.c_str(),
                                g_library.ExportHtmlTags(ws, "/sample", SampleTags()));
                // The sample keeps the first client it is given, so its transactions run on the
                // first instance that started, whichever instance received the request.
                client.WorkingSet = ws;
                SampleSetClient(client);
            }
            if (nsdemo) {
                int registered = g_library.RegisterIsapiExtension(ws, NsDemoExtension(copy.ExtensionBase));
                std::printf("KIVORegisterIsapiExtension %s /nsdemo = %d\n", name.c_str(), registered);
            }
            for (const auto &u : uninstalls) {
                // The name "-" is passed on as null, which stands for the instance itself.
                int r = g_library.Uninstall(ws, u.first == "-" ? nullptr : u.first.c_str(), u.second);
                std::printf("KIVOUninstall %s %s = %d\n", name.c_str(), u.first.c_str(), r);
            }
            std::fflush(stdout);
            std::lock_guard<std::mutex> g(g_lock);
            g_instances.push_back(Instance{name, ws, false, {}});
        }
    }
    // Returning here ends the process without joining the server wait thread.
    if (g_instances.empty()) return 1;

    pthread_t signalThread;
    // The thread is detached and reads the set through its address, which is why the set is static
    // and not tied to main's frame.
    pthread_create(&signalThread, nullptr, signal_main, &signals);
    pthread_detach(signalThread);
    // Each thread keeps a pointer to its element, so nothing may be added to or removed from
    // g_instances from here on.
    for (Instance &instance : g_instances) pthread_create(&instance.thread, nullptr, instance_main, &instance);
    for (Instance &instance : g_instances) pthread_join(instance.thread, nullptr);
    // Joined last: the process outlives its instances until the library also reports the server as
    // a whole as shut down.
    pthread_join(serverWait, nullptr);
    return 0;
}
