// The URL mapping of an extension: the path of a request below the
// extension's base directory, with the default documents of a directory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "webagent/base/os.h"
#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

// Turns a request's URL, or one passed in, into a local file name below the extension's UrlBase.
// Any redirect prefix and then the extension's name are cut from the front. What is left is either
// appended to the base or, when it is empty or ends in '/', completed with a default document
// found by probing the disk. The request's own URL leaves its results in MappedPath and
// PATH_TRANSLATED, while a passed URL reports through `output` alone, apart from the too-long
// result code.
static const char kFile[] = "process";

namespace {

bool on(uint32_t mask) { return DebugCategory(mask) != 0; }

// LookedFor is probed on disk and recorded in MappedPath, while Sent names the file in the
// translated path. If only index.frm exists in /docs/, MappedPath is /docs/index.frm and the
// translated path ends in /docs/index.htm. The null row must stay last, because it ends the search
// without a probe.
struct DefaultDocument {
    const char *LookedFor;
    const char *Sent;
};
constexpr DefaultDocument kDefaults[] = {{"default.htm", "default.htm"}, {"default.frm", "default.htm"},
                                         {"index.htm", "index.htm"},     {"index.frm", "index.htm"},
                                         {nullptr, "default.htm"}};

// The group number is passed by address from a local, so the request's own PoolGroup cannot be
// changed through it.
char *copy(HTTPRequestPacket *r, char **field, const char *text, std::size_t minimum = 0) {
    uint32_t group = r->PoolGroup;
    return CopyStringEx(field, text, minimum, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
}

bool exists(const std::string &path) {
    struct stat st;
    return OSStat(path.c_str(), &st) == 0;
}

}  // namespace

// Returns 0 only for a null `ext`; a path that is too long still returns 1 and is told by
// r->Result. A non-null `output` needs room for 260 bytes.
int VnlKivoMapUrlToPath(HTTPRequestPacket *r, KIVOIsapiReference *ext, const char *url, char *output) {
    static const char fn[] = "VnlKivoMapUrlToPath";
    int s = r->Socket;
    if (!ext) return 0;
    std::string base = ext->UrlBase;
    if (r->Method == 5 && !url) {
        std::string file = base + (r->Url && std::strchr(r->Url, '*') ? "/*" : "/");
        if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY)) DebugOutput("%s[%d]:OPTIONS: localfilename - '%s'\n", fn, s, file.c_str());
        VnlKivoPutServerVariable(r, "PATH_TRANSLATED", "", file.c_str(), 1);
        return 1;
    }
    if (r->Method == 0 && !url) return 1;
    const char *path = url ? url : (r->Url ? r->Url : "");
    // Another instance's redirect prefix comes before the extension's name:
    // skipped first, so that the name, not the prefix, is cut off.
    if (std::strlen(path) > 1) {
        int skip = VnlKivoSkipRedirect(path, nullptr, nullptr);
        if (skip > 0 && std::size_t(skip) <= std::strlen(path)) path += skip;
    }
    std::size_t nameLength = std::strlen(ext->Name);
    // A name of one character cuts nothing, which keeps the leading slash. The minimum stops the
    // pointer at the terminator when the path is shorter than the name.
    if (nameLength > 1) path += std::min(nameLength, std::strlen(path));
    std::string p = path;
    std::string file;
    std::string too = base + "/toolong.htm";
    if (!p.empty() && p.back() != '/') {
        // Ten characters are kept in reserve: with a base of 240, a path of 9 gives 259 and
        // passes, one of 10 gives 260 and is replaced by toolong.htm.
        if (base.size() + p.size() + 10 < 260) {
            file = base + p;
        } else {
            file = too;
            r->Result = KIVO_RESULT_TOO_LONG;
        }
        if (!url) copy(r, KIVO_FIELD(r, MappedPath), p.c_str(), 260);
    } else {
        std::string sep = p.empty() ? "/" : "";
        for (const DefaultDocument &d : kDefaults) {
            if (base.size() + p.size() + sep.size() + std::strlen(d.Sent) + 10 >= 260) {
                file = too;
                r->Result = KIVO_RESULT_TOO_LONG;
                break;
            }
            file = base + p + sep + d.Sent;
            // Reached when none of the probed names exists, so default.htm is reported although it
            // was not found.
            if (!d.LookedFor) {
                if (!url) copy(r, KIVO_FIELD(r, MappedPath), (p + sep + d.Sent).c_str(), 260);
                break;
            }
            std::string looked = base + p + sep + d.LookedFor;
            if (exists(looked)) {
                if (on(KIVO_DEBUG_HTTP)) DebugOutput("%s[%d]: '%s' found\n", fn, s, looked.c_str());
                if (!url) copy(r, KIVO_FIELD(r, MappedPath), (p + sep + d.LookedFor).c_str(), 260);
                break;
            }
            if (on(KIVO_DEBUG_HTTP)) DebugOutput("%s[%d]: '%s' not found\n", fn, s, looked.c_str());
        }
    }
    if (on(KIVO_DEBUG_HTTP) && on(KIVO_DEBUG_HTTPSUMMARY)) DebugOutput("%s[%d]: '%s'\n", fn, s, file.c_str());
    if (!url) VnlKivoPutServerVariable(r, "PATH_TRANSLATED", "", file.c_str(), 1);
    if (output) std::snprintf(output, 260, "%s", file.c_str());
    return 1;
}
