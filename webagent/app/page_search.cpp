// Page search, expansion into the per-user cache, translations, page
// archives and the system tag table.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "webagent/app/extension.h"
#include "webagent/app/page.h"
#include "webagent/app/system_tags.h"
#include "webagent/base/directory.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

// Maps a request's file path to the file that will be sent, expands form pages into a per-user
// cache, and takes members and translated text from archives. VnlKivoProcessHtmlForm drives this:
// it has VnlKivoSearchHtmlForm choose between homepage, extension and cache copies, then hands the
// choice to ParseHtmlForm. A call without an output file builds a cached page; a call with one
// appends to it. Both kinds share the request's KivoPageState, whose depth and file-name stack
// must be undone on exit. CheckArchive serves the search and LookUpTranslation alike by writing a
// member into the cache and returning its path.
static const char kFile[] = "page_search";

namespace {

constexpr uint32_t kForm = 0x4000000;
constexpr uint32_t kTargetFileKeep = 0x2000000;
// Size of the path buffers, terminator included. Callers that pass path, relativeOut, extensionOut
// or CheckArchive's output must supply at least this much, because the functions write up to this
// bound without being told the real size.
constexpr std::size_t kPath = 260;

bool on(uint32_t mask) { return DebugCategory(mask) != 0; }

HTTPRequestPacket *request_of(_EXTENSION_CONTROL_BLOCK *cb) {
    return cb ? static_cast<HTTPRequestPacket *>(cb->ConnectionId) : nullptr;
}

std::string slashes(std::string s) {
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

// The strict length test keeps any path accepted here able to fit a kPath buffer with its
// terminator. F_OK tests presence only, not whether the file can be read.
bool exists(const std::string &path) { return !path.empty() && path.size() < kPath && access(path.c_str(), F_OK) == 0; }

bool ends_with(const std::string &s, const char *suffix) {
    std::size_t n = std::strlen(suffix);
    return s.size() >= n && strnicmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

bool contains_nocase(const std::string &s, const char *part) { return VnlKivoSubString(s.c_str(), part, 1) != nullptr; }

// The part of `path` after `prefix` (case as the platform's names), or false.
bool after(const std::string &path, const std::string &prefix, std::string *rest) {
    // An empty prefix is refused because it would match every path. The rest keeps its leading
    // slash when the prefix has no trailing one: "/srv/app" taken from "/srv/app/a.htm" leaves
    // "/a.htm".
    if (prefix.empty() || path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    *rest = path.substr(prefix.size());
    return true;
}

const char *data_directory(HTTPRequestPacket *r) {
    return r->WorkingSet && r->WorkingSet->StartupBlock ? r->WorkingSet->StartupBlock->WBEMDirectory : "";
}

// Lists the language directories in order of preference, ending with the empty name for files
// outside any language directory. "FRA" gives FRA, ENG, empty; a language starting with ENG gives
// just ENG, empty, so English is not searched twice.
std::vector<std::string> languages(HTTPRequestPacket *r) {
    std::vector<std::string> out;
    std::string l = r->Language ? r->Language : "";
    if (!l.empty() && strnicmp(l.c_str(), "ENG", 3) != 0) out.push_back(l);
    out.push_back("ENG");
    out.push_back("");
    return out;
}

bool ignored(KIVOWorkingSet *ws, const std::string &path) {
    for (auto *p = static_cast<KivoIgnoredFile *>(ws->IgnoredFiles); p; p = p->Next) {
        if (!p->Path || path != p->Path) continue;
        struct stat st;
        // An entry holds only while the file has not been modified after the recorded time.
        // Recorded at 100, a file last changed at 90 is ignored; once it is edited at 120 it
        // counts again.
        if (stat(path.c_str(), &st) == 0 && p->Time >= uint32_t(st.st_mtime)) return true;
    }
    return false;
}

// Fills found only while it is empty, so the order of the calls is the order of preference: the
// first candidate that exists keeps the slot.
void check_file(HTTPRequestPacket *r, const std::string &candidate, std::string *found, const char *member,
                const char *extension, KivoPrintCallback print, void *context, uint32_t display) {
    bool taken = false;
    if (found->empty() && exists(candidate)) {
        // With a member name the candidate is an archive, and found receives the path of the copy
        // extracted to the cache, not the archive's own path.
        if (member) {
            char out[kPath] = "";
            if (CheckArchive(r, candidate.c_str(), member, extension, out)) {
                *found = out;
                taken = true;
            }
        } else {
            *found = candidate;
            taken = true;
        }
    }
    if (print && display != uint32_t(-1)) {
        if (taken)
            print(context, "<tr> <td><b>%s</b> </td> <td> <b><!=FileFound>Found<!/FileFound></b> </td> </tr>\r\n",
                  candidate.c_str());
        else
            print(context, "<tr> <td>%s </td> <td> <!=FileNotFound>Not Found<!/FileNotFound> </td> </tr>\r\n",
                  candidate.c_str());
    }
}

}  // namespace

// Rewrites path in place with the chosen file. The result is 0 on every route, so callers must
// judge by the outputs: a path under none of the three roots is left as it was, with relativeOut
// empty and extensionOut untouched.
int VnlKivoSearchHtmlForm(_EXTENSION_CONTROL_BLOCK *cb, KIVOIsapiReference *ref, char *path, char *relativeOut,
                          char *extensionOut, int *containsHtm, int *userCache, KivoPrintCallback print,
                          uint32_t display) {
    HTTPRequestPacket *r = request_of(cb);
    if (relativeOut) relativeOut[0] = '\0';
    if (containsHtm) *containsHtm = 0;
    if (userCache) *userCache = 0;
    if (!r || !path) return 0;
    if (print) {
        if (display != uint32_t(-1)) print(cb, "<tr> <th>Mapped File:</th> <td>%s</td> </tr>\r\n", path);
        else print(cb, "</pre>Display the directory search paths for the target of a URL.<pre>");
    }
    if (!ref) ref = r->Extension;
    std::string p = slashes(path);
    std::string base = ref ? ref->UrlBase : "";
    std::string ext = ref ? ref->Name : "/";
    std::string home = std::string(data_directory(r)) + "/homepage";
    char cache[kPath];
    VnlKivoGetUserXXXXPath(cb, cache);
    std::string relative;
    bool inCache = false;
    if (!after(p, base, &relative) && !after(p, home, &relative)) {
        if (after(p, cache, &relative)) {
            // Setting ext to "/" makes extPart empty below. A path under the cache already carries
            // its extension directory inside relative, and adding it again would look in the wrong
            // place.
            inCache = true;
            ext = "/";
        } else {
            if (print && display != uint32_t(-1)) print(cb, "<tr> <th>Selected File:</th> <td>%s</td> </tr>\r\n", path);
            return 0;
        }
    }
    if (userCache) *userCache = inCache;
    if (extensionOut) std::snprintf(extensionOut, kPath, "%s", ext.c_str());
    bool htm = contains_nocase(relative, ".htm");
    if (containsHtm) *containsHtm = htm;
    std::string extPart = ext.size() > 1 ? ext : "";
    // Two independent slots, one for the homepage tree and one for the extension's own tree or the
    // cache. Both are wanted because the choice between them is made only after the loop.
    std::string foundHome, foundBase;
    for (const std::string &l : languages(r)) {
        if (!foundHome.empty() && !foundBase.empty()) break;
        std::string lang = l.empty() ? "" : "/" + l;
        std::vector<std::string> names{relative};
        // The form name is tried after the page name within one language, but before the next
        // language. So FRA/a.frm wins over ENG/a.htm, while FRA/a.htm wins over FRA/a.frm.
        if (htm && ends_with(relative, ".htm")) names.push_back(relative.substr(0, relative.size() - 4) + ".frm");
        for (const std::string &rel : names) {
            check_file(r, home + lang + extPart + rel, &foundHome, nullptr, ext.c_str(), print, cb, display);
            check_file(r, base + lang + rel, &foundBase, nullptr, ext.c_str(), print, cb, display);
            // The cached copy is the last loose file looked at, in the language-neutral pass, so a
            // source file in the extension's tree takes the slot first.
            if (l.empty() && inCache) check_file(r, cache + rel, &foundBase, nullptr, ext.c_str(), print, cb, display);
        }
        // Archives come after the loose files of the same language. Since check_file does nothing
        // for a filled slot, a member is extracted only when no loose file was found for it.
        for (KivoArchive *a = r->WorkingSet->Archives; a; a = a->Next) {
            if (!foundHome.empty() && !foundBase.empty()) break;
            if (!a->Name || stricmp(a->Name, ext.c_str()) != 0 || !a->ArchiveFile) continue;
            check_file(r, home + lang + extPart + "/" + a->ArchiveFile, &foundHome, relative.c_str(), ext.c_str(),
                       print, cb, display);
            check_file(r, base + lang + "/" + a->ArchiveFile, &foundBase, relative.c_str(), ext.c_str(), print, cb,
                       display);
        }
    }
    // With nothing found, the mapped path itself stays selected, with its backslashes turned into
    // slashes.
    std::string chosen = p;
    if (!foundHome.empty() && !foundBase.empty()) {
        // The homepage copy normally wins over the extension's. It gives way in two cases: when it
        // is a plain page and the other is a form, or when the ignored-file list still covers it.
        if (contains_nocase(foundBase, ".frm") && contains_nocase(foundHome, ".htm")) chosen = foundBase;
        else if (ignored(r->WorkingSet, foundHome)) chosen = foundBase;
        else chosen = foundHome;
    } else if (!foundHome.empty()) {
        chosen = foundHome;
    } else if (!foundBase.empty()) {
        chosen = foundBase;
    }
    if (chosen.size() < kPath) std::snprintf(path, kPath, "%s", chosen.c_str());
    if (relativeOut) {
        // Takes as many characters from the end of the chosen path as relative had, which picks up
        // a changed suffix because .htm and .frm are equally long. "/a.htm" with "/base/ENG/a.frm"
        // chosen gives "/a.frm".
        std::size_t n = relative.size() <= chosen.size() ? relative.size() : chosen.size();
        std::snprintf(relativeOut, kPath, "%s", chosen.c_str() + chosen.size() - n);
    }
    if (print && display != uint32_t(-1)) {
        print(cb, "<tr> <th>Selected File:</th> <td>%s</td> </tr>\r\n", path);
        print(cb, "<form method=\"GET\"><input type=\"text\" name=\"Url\" size=\"60\">"
                  "<input type=\"submit\" value=\"Check Url\"></form>\r\n");
    }
    return 0;
}

namespace {

// Appends a file to the page being built without passing it through ParseHtmlForm, so marks inside
// it are copied as they stand. A file that cannot be opened adds nothing.
void copy_tokens(HTTPRequestPacket *r, const char *path, ExtendedFile *output) {
    ExtendedFile *in;
    {
        // Each OpenExtendedFile call in these functions is made inside section 7, which is left
        // again before any token is read or written.
        OSCriticalSection(7, kFile, __LINE__);
        in = OpenExtendedFile(r, path, "rb");
        OSEndCriticalSection(7, kFile, __LINE__);
    }
    std::vector<char> token(2048);
    while (in && GetToken(in, token.data(), int(token.size()))) ExtendedFileWrite(output, token.data());
}

void set_file_path(HTTPRequestPacket *r, const std::string &path) {
    uint32_t group = r->PoolGroup;
    CopyStringEx(KIVO_FIELD(r, FilePath), path.c_str(), kPath, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
}

}  // namespace

// Returns 1 when the page could not be started (bad arguments, no memory, recursion, no cache
// name), 0 when no expansion is needed, and otherwise ParseHtmlForm's result. For a call without
// output, the caller finds the file to send in the request's FilePath.
int VnlKivoProcessHtmlForm(_EXTENSION_CONTROL_BLOCK *cb, uint32_t mode, int search, const char *path,
                           KIVOHtmlTags *tags, ExtendedFile *output, uint32_t *changes, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r || !r->WorkingSet || !path) return 1;
    std::string chosenPath = slashes(path);
    if (chosenPath.size() >= kPath) return 1;
    // The path buffers come from the request's pool: expansions nest on
    // request threads with small stacks.
    uint32_t group = r->PoolGroup;
    auto *paths = static_cast<char *>(VnlKivoCallocMemory(&r->WorkingSet->PoolRoot, &group, 4, kPath, kFile, __LINE__));
    if (!paths) return 1;
    // Frees the block on each return below. The four buffers are slices of that one block, so none
    // of the pointers may be kept after the call.
    struct Release {
        char *p;
        ~Release() { VnlKivoFreeMemory(p, kFile, __LINE__); }
    } releasePaths{paths};
    char *chosen = paths, *relative = paths + kPath, *ext = paths + 2 * kPath, *cache = paths + 3 * kPath;
    std::snprintf(chosen, kPath, "%s", chosenPath.c_str());
    // Preset because the search leaves the extension unwritten when the path lies under no known
    // root.
    std::strcpy(ext, "/");
    int htm = 0, inCache = 0;
    if (search) {
        VnlKivoSearchHtmlForm(cb, nullptr, chosen, relative, ext, &htm, &inCache, nullptr, 0);
    } else {
        VnlKivoGetUserXXXXPath(cb, cache);
        std::string rest;
        // Without a search only a path inside the cache is adjusted, from .htm to its .frm name.
        // Any other path keeps htm at 0 and is therefore expanded only in HSE_REQ_SEND_AS_FORM
        // mode.
        if (after(chosen, cache, &rest)) {
            htm = contains_nocase(rest, ".htm");
            if (htm && ends_with(rest, ".htm")) {
                rest = rest.substr(0, rest.size() - 4) + ".frm";
                std::string frm = std::string(cache) + rest;
                if (frm.size() < kPath) std::snprintf(chosen, kPath, "%s", frm.c_str());
            }
            std::snprintf(relative, kPath, "%s", rest.c_str());
        }
    }
    bool top = output == nullptr;
    if (top) set_file_path(r, chosen);
    // The generic mode expands only when a page was asked for and a form was chosen; a plain .htm
    // is sent unchanged. HSE_REQ_SEND_AS_FORM expands whatever the suffix.
    bool expand = mode == HSE_REQ_SEND_AS_FORM ||
                  (mode == HSE_REQ_SEND_GENERIC_FORM && htm && VnlKivoSubString(chosen, ".frm", 1));
    if (!expand) {
        if (output) copy_tokens(r, chosen, output);
        return 0;
    }
    KivoPageState *state = KivoRequestPageState(r);
    if (!state) return 1;
    // The depth is tested first, so at the limit no name is pushed and a refused entry has nothing
    // to undo. Once past this point, each exit must pop the name and lower Depth.
    if (state->Depth >= KIVO_PAGE_DEPTH_LIMIT ||
        VnlKivoPushFileName(r, &state->Recursion, chosen, 0, nullptr, nullptr, nullptr, nullptr) != 1) {
        // A refused nested file leaves an HTML comment in the surrounding page, which can still be
        // finished. A top call has no output file yet and reports through the return value alone.
        if (output) {
            std::string comment = std::string("<!-- Error; recursion or other error parsing ") + chosen + " -->";
            ExtendedFileWrite(output, comment.c_str());
        }
        return 1;
    }
    ++state->Depth;
    uint32_t localChanges = 0;
    if (!changes) changes = &localChanges;
    std::string target, cached;
    bool replacing = false;
    ExtendedFile *own = nullptr;
    if (top) {
        VnlKivoBuildShortUserXXXXPath(cb, cache);
        std::string dir = cache;
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
        std::string extPart = std::strlen(ext) > 1 ? ext : "";
        // The cached page keeps the asked-for .htm name of a form found for it.
        std::string rel = relative;
        // If "/a.htm" was asked for and "/a.frm" chosen, rel goes back to "/a.htm", and with
        // extension "/Ext" the cached page becomes dir + "/Ext/a.htm".
        if (htm && ends_with(rel, ".frm") && ends_with(chosenPath, ".htm")) rel.replace(rel.size() - 4, 4, ".htm");
        cached = dir + extPart + rel;
        // An empty relative means the page was under no known root, so no cache name can be made
        // from it. The pushed name and the depth are undone before leaving.
        if (relative[0] == '\0' || cached.size() >= kPath) {
            VnlKivoPopFileName(r, &state->Recursion);
            --state->Depth;
            return 1;
        }
        set_file_path(r, cached);
        time = 0;
        if (!(r->WorkingSet->Flags & kTargetFileKeep)) KivoPushTemporaryFile(r, cached.c_str());
        target = cached;
        // An existing cached page is not overwritten directly: the new text goes to a neighbour
        // and is moved over it at the end. "/dir/a.htm" is written as "/dir/a.HHH". Comparing dot
        // and slash keeps a dot in a directory name from being cut, so "/u.1/page" becomes
        // "/u.1/page.HHH".
        if (exists(cached)) {
            std::size_t dot = target.rfind('.');
            std::size_t slash = target.rfind('/');
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) target.resize(dot);
            target += ".HHH";
            KivoPushTemporaryFile(r, target.c_str());
            replacing = true;
        } else {
            VnlKivoBuildDirectory(cached.c_str());
        }
        OSCriticalSection(7, kFile, __LINE__);
        own = OpenExtendedFile(r, target.c_str(), "wb");
        OSEndCriticalSection(7, kFile, __LINE__);
        output = own;
    }
    int result = ParseHtmlForm(cb, chosen, tags, output, changes, time);
    if (own) {
        // Copied before VnlKivoPopFileName below takes the entry for this page off the stack.
        struct stat page = state->Recursion->Status;
        VnlKivoCloseExtendedFile(&own);
        if (!(*changes == 0 && replacing && time >= uint32_t(page.st_mtime))) *changes |= 1;
        // Only a page built beside an older one has to be moved. A new page was written straight
        // to its cached name. The file is closed first, so the rename moves a finished page.
        if (*changes && replacing) {
            unlink(cached.c_str());
            std::rename(target.c_str(), cached.c_str());
        }
    }
    VnlKivoPopFileName(r, &state->Recursion);
    --state->Depth;
    return result;
}

// ---- translations and archives ---------------------------------------------

int CheckArchive(HTTPRequestPacket *r, const char *archive, const char *member, const char *archiveName, char *output) {
    if (!r || !archive || !member || !output) return 0;
    int fd = open(archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string name = member[0] == '/' ? member + 1 : member;
    std::string alternative;
    if (ends_with(name, ".htm")) alternative = name.substr(0, name.size() - 4) + ".frm";
    // Builds the numbers byte by byte, low byte first, so the result depends on neither the host's
    // byte order nor the alignment of the header.
    auto word2 = [](const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; };
    auto word4 = [](const unsigned char *p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    int result = 0;
    // Bounded by the archive's size: every pass moves forward.
    for (;;) {
        unsigned char header[30];
        if (read(fd, header, 30) != 30) break;
        // Any other signature, such as that of the central directory, ends the walk. So does an
        // entry with a compression method, so archives must hold stored entries; that is also why
        // the size read below equals the bytes to skip or copy.
        if (word4(header) != 0x04034b50 || word2(header + 8) != 0) break;
        uint32_t size = word4(header + 22), nameLength = word2(header + 26), extra = word2(header + 28);
        std::string entry(nameLength, '\0');
        if (nameLength && read(fd, &entry[0], nameLength) != ssize_t(nameLength)) break;
        if (lseek(fd, extra, SEEK_CUR) < 0) break;
        bool wanted = nameLength < kPath && !entry.empty() &&
                      (stricmp(entry.c_str(), name.c_str()) == 0 ||
                       (!alternative.empty() && stricmp(entry.c_str(), alternative.c_str()) == 0));
        // A member that could leave the cache directory is never written.
        bool safe = entry.find('\\') == std::string::npos && entry[0] != '/' &&
                    ("/" + entry + "/").find("/../") == std::string::npos;
        if (!wanted || !safe) {
            if (lseek(fd, off_t(size), SEEK_CUR) < 0) break;
            continue;
        }
        // VnlKivoBuildUserXXXXPath takes a control block but only the request is at hand here, so
        // a zeroed one carrying just ConnectionId stands in.
        _EXTENSION_CONTROL_BLOCK local{};
        local.ConnectionId = r;
        char dir[kPath];
        VnlKivoBuildUserXXXXPath(&local, dir);
        std::string out = dir;
        // Nothing is put between dir and the name, so dir has to end with its own separator. An
        // extension "/Ext" adds "Ext/", and the root extension "/" adds nothing.
        if (archiveName && std::strlen(archiveName) > 1)
            out += std::string(archiveName[0] == '/' ? archiveName + 1 : archiveName) + "/";
        out += entry;
        result = 1;
        if (out.size() >= kPath) break;
        std::snprintf(output, kPath, "%s", out.c_str());
        VnlKivoBuildDirectory(out.c_str());
        // O_TRUNC lets a later extraction replace an earlier one, and O_NOFOLLOW makes the open
        // fail if the last part of the name is a symbolic link.
        int o = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0664);
        if (o >= 0) {
            char chunk[4096];
            uint32_t left = size;
            while (left > 0) {
                // The last piece is cut to what is left, so the copy never runs into the next
                // header: 10000 bytes go as 4096, 4096 and 1808.
                std::size_t n = left < sizeof chunk ? left : sizeof chunk;
                ssize_t got = read(fd, chunk, n);
                if (got != ssize_t(n) || write(o, chunk, n) != ssize_t(n)) break;
                left -= uint32_t(n);
            }
            close(o);
            KivoPushTemporaryFile(r, out.c_str());
        }
        break;
    }
    close(fd);
    return result;
}

int LookUpTranslation(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const char *base, const char *page,
                      const char *extension, char *tag) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r || !r->Language || !r->Language[0] || !tag) return 0;
    std::string relative, extPart;
    bool form = false;
    // The tag buffer is written to, so it must not be a literal. "Title=common" is cut to "Title"
    // and selects the file "/common.fmg"; a tag without "=" uses the translation file that belongs
    // to the page itself.
    if (char *eq = std::strchr(tag, '=')) {
        *eq = '\0';
        std::string name = eq + 1;
        // A form name reaches no other directory.
        if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
            name.find("..") != std::string::npos)
            return 0;
        relative = "/" + name;
        extPart = extension ? extension : "";
        form = true;
    } else {
        const char *own = r->Extension ? r->Extension->Name : "/";
        extPart = std::strlen(own) > 1 ? own : "";
        std::string p = slashes(page ? page : "");
        char cache[kPath];
        VnlKivoGetUserXXXXPath(cb, cache);
        if (!after(p, base ? base : "", &relative) &&
            !after(p, std::string(data_directory(r)) + "/homepage", &relative) && !after(p, cache, &relative))
            return 0;
    }
    // The language directory is removed from the page's path because each candidate below adds it
    // again: "/FRA/a.frm" becomes "/a.frm", then "/a.fmg".
    std::string lang = std::string("/") + r->Language;
    if (relative.size() >= lang.size() && strnicmp(relative.c_str(), lang.c_str(), lang.size()) == 0)
        relative = relative.substr(lang.size());
    if (form) relative += ".fmg";
    else if (ends_with(relative, ".frm")) relative = relative.substr(0, relative.size() - 4) + ".fmg";
    std::string found;
    std::string c1 = std::string(data_directory(r)) + "/homepage" + lang + extPart + relative;
    std::string c2 = std::string(base ? base : "") + lang + relative;
    if (exists(c1)) found = c1;
    else if (exists(c2)) found = c2;
    // Archive names are compared with their leading slash, so the root extension, whose extPart is
    // empty, is looked up as "/".
    std::string archiveName = extPart.size() > 1 ? extPart : "/" + extPart;
    for (KivoArchive *a = r->WorkingSet->Archives; a && found.empty(); a = a->Next) {
        if (!a->Name || stricmp(a->Name, archiveName.c_str()) != 0 || !a->ArchiveFile) continue;
        for (const std::string &candidate : {std::string(data_directory(r)) + "/homepage" + lang + extPart + "/" +
                                                 a->ArchiveFile,
                                             std::string(base ? base : "") + lang + "/" + a->ArchiveFile}) {
            if (!found.empty() || !exists(candidate)) continue;
            char out[kPath] = "";
            if (CheckArchive(r, candidate.c_str(), relative.c_str(), archiveName.c_str(), out)) found = out;
        }
    }
    if (found.empty()) {
        if (on(kForm)) DebugOutput("LookUpTranslation: %s no file\n", tag);
        return 0;
    }
    if (on(kForm)) DebugOutput("LookUpTranslation: %s found %s\n", tag, found.c_str());
    ExtendedFile *file;
    OSCriticalSection(7, kFile, __LINE__);
    file = OpenExtendedFile(r, found.c_str(), "rb");
    OSEndCriticalSection(7, kFile, __LINE__);
    std::vector<char> token(2048);
    int result = 0;
    bool copying = false;
    std::size_t n = std::strlen(tag);
    while (file && GetToken(file, token.data(), int(token.size()))) {
        char *t = token.data();
        std::size_t length = std::strlen(t);
        // Recognises opening and closing marks. The frame around the name takes four characters,
        // so the mark for "Title" has nine and leaves five to compare with the tag's length.
        if (length >= 4 && t[0] == '<' && t[1] == '!' && (t[2] == '=' || t[2] == '/') && t[length - 1] == '>') {
            t[length - 1] = '\0';
            if (length - 4 == n && strnicmp(t + 3, tag, n) == 0) {
                result = 1;
                if (t[2] == '/') break;
                copying = true;
            }
            // Marks are dropped whatever their name, so only the text between them reaches the
            // page.
            continue;
        }
        if (copying) print(cb, "%s", t);
    }
    return result;
}

// ---- the request tag ---------------------------------------------------

// The request's status and texts: UserId, UserGroup, Url, StatusCode,
// StatusPhrase, Response.
uint32_t StringHttpRequest(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    KivoPageState *state = r ? KivoRequestPageState(r) : nullptr;
    const char *option = state && state->TagOptions ? state->TagOptions : "";
    if (!r || !print) return 0;
    // Without an option, or with a time of all one bits, the list of options is printed instead of
    // a value. An option that matches none of the names prints nothing.
    if (time == 0xFFFFFFFFu || !*option) {
        print(cb, "%s",
              "</pre>&lt;!.StringHttpRequest=[options]&gt; where [options] are;\r\n<ul>\r\n<li>UserId\r\n"
              "<li>UserGroup\r\n<li>Url\r\n<li>StatusCode\r\n<li>StatusPhrase\r\n<li>Response\r\n</ul>\r\n<pre>");
        return 0;
    }
    if (stricmp(option, "UserId") == 0) {
        print(cb, "%04X", unsigned(r->UserNumber));
    } else if (stricmp(option, "UserGroup") == 0) {
        // The length is limited to the array's size, so a group name that fills it without a
        // terminator is still read correctly.
        print(cb, "%s", KivoHtmlEscape(std::string(r->GroupName, strnlen(r->GroupName, sizeof r->GroupName)).c_str()).c_str());
    } else if (stricmp(option, "Url") == 0) {
        print(cb, "%s", KivoHtmlEscape(r->Url).c_str());
    } else if (stricmp(option, "StatusCode") == 0) {
        // A status of 0 is shown as 200, here and for the phrase.
        print(cb, "%3d", int(r->Status ? r->Status : 200));
    } else if (stricmp(option, "StatusPhrase") == 0) {
        char phrase[128];
        print(cb, "%s", VnlKivoGetHttpStatusPhrase(int(r->Status ? r->Status : 200), phrase));
    } else if (stricmp(option, "Response") == 0) {
        if (r->ResponseText) print(cb, "%s", r->ResponseText);
    }
    return 0;
}
