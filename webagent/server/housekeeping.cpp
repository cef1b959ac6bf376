// Housekeeping: the instance probe, the debug output file with its start-up
// settings (debug.ini) and the removal of old debug files.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "webagent/app/config_file.h"
#include "webagent/app/ini.h"
#include "webagent/base/debug.h"
#include "webagent/base/directory.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"
#include "webagent/server/client.h"
#include "webagent/server/instance.h"

static const char kFile[] = "server";

char HttpDebugFileName[260] = "";

namespace {

// Fresh names tried for the debug file before debug output stays off.
constexpr int kDebugFileAttempts = 100;
// Debug files older than this go at start-up.
constexpr uint32_t kDebugFileAge = 28800;

// Copies at most size - 1 characters and always terminates: abcdef into 4 bytes becomes abc. The
// text must not be null.
void copy_cut(char *buffer, std::size_t size, const char *text) {
    if (!buffer || size == 0) return;
    std::size_t n = strnlen(text, size - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

void say(const char *format, const char *a, const char *b) {
    std::printf(format, a, b);
    // Flushed at once so that the line shows even when standard output is buffered.
    std::fflush(stdout);
}

// Step 4: a new file under a fresh name, created 0600 since it receives
// every debug line (request headers included).
bool create_debug_file(const char *dataDirectory) {
    for (int attempt = 0; attempt < kDebugFileAttempts; ++attempt) {
        char name[9];
        VnlKivoCreateCacheName(name);
        if (std::snprintf(HttpDebugFileName, sizeof HttpDebugFileName, "%s/cache/%.8s.bug", dataDirectory, name) >=
            int(sizeof HttpDebugFileName))
            break;  // the default data directory leaves no room for the name
        VnlKivoUnsafeBuildDirectoryEx(HttpDebugFileName, 1);
        int fd = VnlKivoOpenSharedFileWithWait(HttpDebugFileName, KIVO_O_RDWR | KIVO_O_TRUNC | KIVO_O_EXCL,
                                               KIVO_LOCK_WRITE, 0600, 0);
        const char *stamp = VnlKivoLocalTimeStamp();
        // A failed open costs just this name; the next round builds another one until the attempts
        // run out.
        if (fd == -1) {
            say("%s file in use %s", HttpDebugFileName, stamp);
            continue;
        }
        char line[400];
        int n = std::snprintf(line, sizeof line, "VnlKivoOpenDebugFile: %s opened at %s\n", HttpDebugFileName, stamp);
        say("VnlKivoOpenDebugFile: %s opened at %s\n", HttpDebugFileName, stamp);
        if (n > 0) {
            ssize_t written = write(fd, line, std::strlen(line));
            (void)written;  // the line only marks the file; the debug writer takes it over
        }
        OSSleep(0);
        close(fd);
        return true;
    }
    // The last name tried is still in the global here. It must be cleared, because the other
    // functions take a non-empty name for an open debug file.
    HttpDebugFileName[0] = '\0';
    return false;
}

}  // namespace

int CheckActiveProgress(HTTPClientPacket *client) {
    // Earlier states of the request are ignored; the status is judged once the response is done.
    if (!client || client->State != KIVO_CLIENT_RESPONSE_DONE) return 1;
    auto *ws = reinterpret_cast<KIVOWorkingSet *>(uintptr_t(client->UserObject));
    if (!ws) return 1;
    OSCriticalSection(2, kFile, __LINE__);
    // 5 means that the other side answered with status 200. Any other status leaves 0, the same
    // value VnlKivoCheckActive sets before it asks.
    ws->ActiveAnswer = client->Status == 200 ? 5 : 0;
    OSEndCriticalSection(2, kFile, __LINE__);
    return 1;
}

// Asks whoever holds the port whether it is the instance of that name.
int VnlKivoCheckActive(KIVOWorkingSet *ws, uint32_t port, const char *name) {
    if (!ws) return 0;
    std::string wanted;
    if (name)
        wanted = name;
    else if (ws->StartupBlock)
        wanted.assign(ws->StartupBlock->KIVOName, strnlen(ws->StartupBlock->KIVOName, sizeof ws->StartupBlock->KIVOName));
    // Port 0 asks for the instance's own port, of which the low 16 bits count. If that is 0 too,
    // or nobody has the port bound, the answer is 0 without a query.
    if (port == 0) port = ws->Port & 0xFFFF;
    if (port == 0 || VnlKivoIsPortBound(port, ws) == 0) return 0;
    OSCriticalSection(2, kFile, __LINE__);
    // Cleared before the query so that the answer to an earlier probe cannot be taken for this
    // one.
    ws->ActiveAnswer = 0;
    OSEndCriticalSection(2, kFile, __LINE__);
    std::string bare;
    // Blanks and tabs are dropped, so the name My Server is asked for as MyServer.
    for (char ch : wanted)
        if (ch != ' ' && ch != '\t') bare += ch;
    char head[80];
    std::snprintf(head, sizeof head, "http://%d.%d.%d.%d:%u/Proxy/Verify?Name=", ws->HostNetIp[0], ws->HostNetIp[1],
                  ws->HostNetIp[2], ws->HostNetIp[3], unsigned(port));
    uint32_t group = KIVO_FREE_GROUP;
    char *url = nullptr;
    VnlKivoConcatenateString(&url, head, &ws->PoolRoot, &group, kFile, __LINE__);
    VnlKivoTranslateString(&url, bare.c_str(), &ws->PoolRoot, &group, kFile, __LINE__);
    if (url) {
        KIVOClientGetUrl(ws, url, CheckActiveProgress, uint32_t(reinterpret_cast<uintptr_t>(ws)));
        VnlKivoFreeMemory(url, kFile, __LINE__);
    }
    OSCriticalSection(2, kFile, __LINE__);
    // Counts what the callback has recorded up to this point; without a recorded answer the result
    // stays 0.
    int answer = int(ws->ActiveAnswer);
    OSEndCriticalSection(2, kFile, __LINE__);
    return answer;
}

int VnlKivoOpenDebugFile(KIVOStartupBlock *startup) {
    char directory[260];
    int form = VnlKivoIsDebugFormAvailable(directory, sizeof directory);
    // -1 is the interactive mode: the debug console runs on standard input.
    int mode = 1;
    bool create = false;
    if (startup) {
        char *options = startup->DebugOptions;
        // The default is written into the startup block itself, so later calls with the same block
        // find the option set.
        if (options[0] == '\0' && form) copy_cut(options, sizeof startup->DebugOptions, "<i>");
        if (options[0] != '\0') {
            // Letters between the angle brackets are flags, and an i among them selects the
            // interactive mode. Options without a leading bracket keep mode 1 but still ask for a
            // file.
            if (options[0] == '<')
                for (std::size_t i = 1; i < sizeof startup->DebugOptions && options[i] && options[i] != '>'; ++i)
                    if (options[i] == 'i') mode = -1;
            create = true;
        }
    } else {
        mode = -1;
        create = form != 0;
    }
    bool opened = create && create_debug_file(directory);
    // Tests the name and not the opened flag: a name set by an earlier call is opened again even
    // when this call created nothing, and the return value is 0 then.
    if (HttpDebugFileName[0]) {
        // DebugSupportOpen leaves the console off for -1 without an input file.
        DebugSupportOpen(nullptr, HttpDebugFileName, mode == -1 ? 1 : -1);
        RunDebugIni(directory);
    }
    return opened ? 1 : 0;
}

void RunDebugIni(const char *directory) {
    char path[300];
    std::snprintf(path, sizeof path, "%s/homepage/debug.ini", directory ? directory : "");
    FILE *f = std::fopen(path, "re");
    if (!f) return;
    char line[80];
    // A line of more than 79 characters arrives in pieces, and each piece is handled as a line of
    // its own.
    while (std::fgets(line, sizeof line, f)) {
        VnlKivoTrimWhiteSpace(line);
        // Compares the first 19 characters without regard to case, so text after the keyword does
        // not matter. Other lines go to DebugSetCategory as they are, empty ones included.
        if (strnicmp(line, "EnablePrinterOutput", 19) == 0) DebugEnableConsoleOutput();
        else DebugSetCategory(line);
    }
    DebugShowCategories();
    DebugBreakPoint(kFile, __LINE__, "RunDebugIni\n");
    std::fclose(f);
}

void DeleteOldDebugFiles(KIVOWorkingSet *ws) {
    static const char fn[] = "DeleteOldDebugFiles";
    if (!ws || !ws->StartupBlock) return;
    const char *data = ws->StartupBlock->WBEMDirectory;
    bool trace = DebugCategory(KIVO_DEBUG_STARTUP) != 0;
    char pattern[300];
    std::snprintf(pattern, sizeof pattern, "%s/cache/*.bug", data);
    if (trace) DebugOutput("%s[%dw]: %s\n", fn, ws->ListenSocket, pattern);
    FindFileInformation info;
    std::memset(&info, 0, sizeof info);
    long handle = OSFindFirstFile(pattern, &info);
    if (handle == -1) return;
    // A file goes when its last write is at or before the limit: at time 1000000 the limit is
    // 971200, so a file written at 971200 is removed and one written at 971201 stays.
    uint32_t limit = uint32_t(OSGetTime()) - kDebugFileAge;
    do {
        bool old = info.LastWriteTime <= limit;
        if (trace) {
            mode_t m = info.Attributes;
            DebugOutput("%s[%dw]: %c%c%c%c%c %s %s\n", fn, ws->ListenSocket, '-', info.Name[0] == '.' ? 'H' : '-',
                        S_ISDIR(m) ? 'D' : '-', (m & S_IWUSR) ? '-' : 'R', S_ISREG(m) ? 'A' : '-', info.Name,
                        old ? "" : " newer");
        }
        if (old) {
            // The search delivers bare names, so the directory has to be put in front again. A
            // failed unlink is ignored, and the file is considered again at the next call.
            std::string path = std::string(data) + "/cache/" + info.Name;
            unlink(path.c_str());
        }
    } while (OSFindNextFile(handle, &info) == 0);
    OSFindClose(handle);
}

void VnlKivoHTTPGetDebugFile(HTTPRequestPacket *request, char *buffer, std::size_t size) {
    // Without a debug file the first request for its name tries to open one. If that fails too,
    // the caller's buffer receives an empty string.
    if (!HttpDebugFileName[0] && request && request->WorkingSet)
        VnlKivoOpenDebugFile(request->WorkingSet->StartupBlock);
    copy_cut(buffer, size, HttpDebugFileName);
}
