// The page engine: page files with their lazy re-open, the tokenizer, the
// tag language, tag files, request parameters, the stacks, page search and
// expansion into the per-user cache, translations and page archives.
#include "webagent/app/page.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "webagent/app/extension.h"
#include "webagent/app/server_calls.h"
#include "webagent/base/directory.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

// Turns a page file into output: ParseHtmlForm draws tokens through GetToken and ReadExtendedFile,
// copies ordinary text and resolves the special tags. A tag's result usually goes to a temporary
// file between CreateTagFile and CloseTagFile, and the name left in TagFileName is then handed to
// VnlKivoProcessHtmlForm with the same output. Open page files of the working set's requests share
// one list under critical section 7, and a file may lose its stream to another and get it back on
// its next use. KivoEndPageRequest comes last for a request, since it frees its files, stacks and
// page state.
static const char kFile[] = "page";

// Raised under section 7 for each opened file, so the smallest number marks the file opened first;
// ReOpenExtendedFile picks the stream to give up by it.
uint32_t ExtendedFileSequence = 0;

namespace {

constexpr uint32_t kForm = 0x4000000;
// Counts the final NUL, so a token holds at most 2047 bytes and longer runs arrive in pieces.
constexpr int kToken = 2048;
constexpr int kName = 512;
constexpr int kPath = 260;

bool on(uint32_t mask) { return DebugCategory(mask) != 0; }

// Critical section 7 unless this thread holds it already.
class Section7 {
public:
    Section7() : took_(!OSHoldsCriticalSection(7)) {
        if (took_) OSCriticalSection(7, kFile, __LINE__);
    }
    ~Section7() {
        if (took_) OSEndCriticalSection(7, kFile, __LINE__);
    }
    Section7(const Section7 &) = delete;
    Section7 &operator=(const Section7 &) = delete;

private:
    // False in a nested holder, whose destructor then leaves the section to the outer one.
    // KivoCloseRequestPageFiles relies on this when it calls VnlKivoCloseExtendedFile.
    bool took_;
};

HTTPRequestPacket *request_of(_EXTENSION_CONTROL_BLOCK *cb) {
    return cb ? static_cast<HTTPRequestPacket *>(cb->ConnectionId) : nullptr;
}

// The memory comes zeroed, and callers count on it for null links, zero counters and empty names.
// The group is passed as a local copy, so the request's own field cannot be changed by the call.
void *alloc(HTTPRequestPacket *r, std::size_t size) {
    uint32_t group = r->PoolGroup;
    return VnlKivoCallocMemory(&r->WorkingSet->PoolRoot, &group, 1, uint32_t(size), kFile, __LINE__);
}

char *dup(HTTPRequestPacket *r, const char *text) {
    uint32_t group = r->PoolGroup;
    return VnlKivoDuplicateString(text, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
}

void release(void *p) {
    if (p) VnlKivoFreeMemory(p, kFile, __LINE__);
}

// A pool buffer freed at the end of its scope.
class PoolBuffer {
public:
    PoolBuffer(HTTPRequestPacket *r, std::size_t size) : p_(static_cast<char *>(alloc(r, size))) {}
    ~PoolBuffer() { release(p_); }
    PoolBuffer(const PoolBuffer &) = delete;
    PoolBuffer &operator=(const PoolBuffer &) = delete;
    char *get() const { return p_; }

private:
    char *p_;
};

// A name that may reach another file: a ".." component or a backslash.
bool unsafe_name(const char *name, bool slash_too) {
    if (std::strchr(name, '\\')) return true;
    if (slash_too && std::strchr(name, '/')) return true;
    std::string s = name;
    std::size_t start = 0;
    for (;;) {
        // Whole components are compared, so "a/../b" is refused while "a..b/c" passes.
        std::size_t end = s.find('/', start);
        std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The "/" stands for a request without extension; VnlKivoBuildUserXXXXPath adds a name only when
// it is longer than one character.
const char *extension_name(HTTPRequestPacket *r) { return r->Extension ? r->Extension->Name : "/"; }
const char *url_base(HTTPRequestPacket *r) { return r->Extension ? r->Extension->UrlBase : ""; }

}  // namespace

// HTML character references for the characters that could start markup.
std::string KivoHtmlEscape(const char *text) {
    std::string out;
    // Works in one pass over the source, so the ampersand of an added reference is not escaped
    // again: "a<b&c" gives "a&lt;b&amp;c". Null text gives an empty string.
    for (const char *p = text ? text : ""; *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += *p;
        }
    }
    return out;
}

// ---- request state --------------------------------------------------------

KivoPageState *KivoRequestPageState(HTTPRequestPacket *r) {
    // The state pointer is kept as raw bytes in Reserved7 and made on first use. A failed
    // allocation leaves null there, so the caller must check the result and a later call tries
    // again.
    KivoPageState *state = nullptr;
    std::memcpy(&state, r->Reserved7, sizeof state);
    if (!state && r->WorkingSet) {
        state = static_cast<KivoPageState *>(alloc(r, sizeof(KivoPageState)));
        std::memcpy(r->Reserved7, &state, sizeof state);
    }
    return state;
}

void KivoEndPageRequest(HTTPRequestPacket *r) {
    if (!r) return;
    // Files go first, while the request still owns them and can be matched against the shared
    // list.
    KivoCloseRequestPageFiles(r);
    KivoPageState *state = nullptr;
    std::memcpy(&state, r->Reserved7, sizeof state);
    if (state) {
        while (state->Recursion) VnlKivoPopFileName(r, &state->Recursion);
        release(state->TagOptions);
        release(state);
        // Without this a later KivoRequestPageState would hand out the freed state.
        std::memset(r->Reserved7, 0, sizeof r->Reserved7);
    }
    while (auto *node = static_cast<TagStack *>(r->TagStack)) {
        // The head moves on before the node is freed, so the request never points at released
        // memory.
        r->TagStack = node->Next;
        release(node->Name);
        release(node->Value);
        release(node);
    }
}

// ---- page files -----------------------------------------------------------

ExtendedFile *OpenExtendedFile(HTTPRequestPacket *r, const char *path, const char *mode) {
    // Null means a null argument or no memory. A file that could not be opened still gives a
    // record, with the reason in Error, and reads from it then end at once.
    if (!r || !r->WorkingSet || !path || !mode) return nullptr;
    auto *f = static_cast<ExtendedFile *>(alloc(r, sizeof(ExtendedFile)));
    if (!f) return nullptr;
    f->Request = r;
    f->FileName = static_cast<char *>(alloc(r, kPath));
    if (!f->FileName) {
        release(f);
        return nullptr;
    }
    std::snprintf(f->FileName, kPath, "%s", path);
    std::snprintf(f->Mode, sizeof f->Mode, "%s", mode);
    if (mode[0] == 'r') {
        // Only readers get a buffer. UnReadExtendedFile takes its absence as the sign of a file
        // that cannot be pushed back into.
        f->Buffer = static_cast<char *>(alloc(r, 8192));
        if (!f->Buffer) {
            release(f->FileName);
            release(f);
            return nullptr;
        }
        f->BufferSize = 8192;
    }
    Section7 section;
    f->Sequence = ++ExtendedFileSequence;
    f->Next = static_cast<ExtendedFile *>(r->WorkingSet->OpenPageFiles);
    r->WorkingSet->OpenPageFiles = f;
    ReOpenExtendedFile(f);
    return f;
}

// Makes the file usable and, for a reader with nothing left in its buffer, fetches the next block.
// Section 7 must be held, since the shared list is walked and other files' streams may be closed.
int ReOpenExtendedFile(ExtendedFile *f) {
    if (!f) return 0;
    bool reader = f->Mode[0] == 'r';
    // Bounded by the number of streams that can be given up.
    for (;;) {
        // A reader that has met its end has Error -1 and is not opened again; a positive Error is
        // an earlier failure and is kept.
        if (!f->Stream && f->Error == 0) {
            f->Stream = std::fopen(f->FileName, f->Mode);
            if (!f->Stream) {
                f->Count = reader ? f->Count : 0;
                f->Error = errno ? errno : EIO;
            }
            f->Retries = 0;
        }
        if (f->Stream || f->Error == -1) {
            if (reader) {
                if (f->Count <= f->Position && f->Error != -1) {
                    // A stream that was given up and reopened starts at 0, so each block is
                    // fetched from the remembered Offset.
                    std::fseek(f->Stream, f->Offset, SEEK_SET);
                    std::size_t n = std::fread(f->Buffer, 1, std::size_t(f->BufferSize), f->Stream);
                    f->Count = int32_t(n);
                    // A short block means there is no more to read, so the descriptor is returned
                    // at once. A page of 10000 bytes gives 8192, then 1808, and the second block
                    // closes the stream and sets Error to -1 while its bytes still wait in the
                    // buffer.
                    if (int32_t(n) < f->BufferSize) {
                        std::fclose(f->Stream);
                        f->Stream = nullptr;
                        f->Error = -1;
                    }
                    f->Offset += f->Count;
                    f->Position = 0;
                }
            } else if (++f->Retries % 2500 == 0) {
                OSSleep(0);
            }
            break;
        }
        // Only a shortage of descriptors makes another file give way.
        if (f->Error != EMFILE && f->Error != ENFILE) break;
        OSSleep(0);
        ExtendedFile *oldest = nullptr;
        KIVOWorkingSet *ws = f->Request ? f->Request->WorkingSet : nullptr;
        // The oldest reader is preferred, because it can go on from its Offset and its buffered
        // bytes stay valid. Writers are considered only when no reader has a stream.
        for (auto *p = ws ? static_cast<ExtendedFile *>(ws->OpenPageFiles) : nullptr; p; p = p->Next)
            if (p->Stream && p->Mode[0] == 'r' && (!oldest || p->Sequence < oldest->Sequence)) oldest = p;
        if (!oldest)
            for (auto *p = ws ? static_cast<ExtendedFile *>(ws->OpenPageFiles) : nullptr; p; p = p->Next)
                if (p->Stream && (!oldest || p->Sequence < oldest->Sequence)) oldest = p;
        if (!oldest) break;
        // Reopening with "w" would empty the file, so a writer goes on in append mode: "wb"
        // becomes "ab", and the close flushes what was written so far.
        if (oldest->Mode[0] == 'w') oldest->Mode[0] = 'a';
        std::fclose(oldest->Stream);
        oldest->Stream = nullptr;
        // Clearing the error lets the next pass try the open again with the freed descriptor.
        f->Error = 0;
    }
    // A reader gets its buffered count, or 0 after a failed open; a writer gets 0 when its stream
    // is ready and the error otherwise. The same 0 thus means opposite things for the two.
    if (reader) return f->Error > 0 ? 0 : f->Count;
    return f->Stream ? 0 : f->Error;
}

int ReadExtendedFile(ExtendedFile *f) {
    if (!f || f->Mode[0] != 'r') return -1;
    Section7 section;
    if (f->Error > 0) return -1;
    // At the end of the file the call can still return the count of the old block, so the position
    // is compared once more before a byte is taken.
    if (f->Position >= f->Count && ReOpenExtendedFile(f) <= 0) return -1;
    // The unsigned cast keeps byte 255 apart from the -1 that marks the end.
    if (f->Position < f->Count) return static_cast<unsigned char>(f->Buffer[f->Position++]);
    return -1;
}

void UnReadExtendedFile(ExtendedFile *f, int byte) {
    if (!f || byte < 0 || !f->Buffer) return;
    Section7 section;
    // Takes back one byte, and only if it equals the byte before the position. This also works
    // right after a refill, because the read that caused it moved the position to 1.
    if (f->Position > 0 && static_cast<unsigned char>(f->Buffer[f->Position - 1]) == byte) --f->Position;
}

// Clears the caller's pointer first, so a second close through the same variable does nothing.
void VnlKivoCloseExtendedFile(ExtendedFile **variable) {
    if (!variable || !*variable) return;
    ExtendedFile *f = *variable;
    *variable = nullptr;
    Section7 section;
    if (f->Stream) std::fclose(f->Stream);
    f->Stream = nullptr;
    KIVOWorkingSet *ws = f->Request ? f->Request->WorkingSet : nullptr;
    if (ws) {
        // The record is unlinked before it is freed, as other threads walk this list once section
        // 7 is released.
        for (auto **link = reinterpret_cast<ExtendedFile **>(&ws->OpenPageFiles); *link; link = &(*link)->Next)
            if (*link == f) {
                *link = f->Next;
                release(f->FileName);
                release(f->Buffer);
                release(f);
                return;
            }
    }
}

void ExtendedFileWrite(ExtendedFile *f, const char *text) {
    if (!f || !text || !*text) return;
    Section7 section;
    // For a writer, 0 means a ready stream. Text for an output that cannot be opened is dropped
    // without a report.
    if (ReOpenExtendedFile(f) != 0 || !f->Stream) return;
    std::fputs(text, f->Stream);
}

void KivoCloseRequestPageFiles(HTTPRequestPacket *r) {
    if (!r || !r->WorkingSet) return;
    Section7 section;
    r->TagFile = nullptr;  // closed with the others below
    for (;;) {
        // Each close frees the record it finds, so the search starts again from the head instead
        // of following a freed link.
        ExtendedFile *mine = nullptr;
        for (auto *p = static_cast<ExtendedFile *>(r->WorkingSet->OpenPageFiles); p; p = p->Next)
            if (p->Request == r) {
                mine = p;
                break;
            }
        if (!mine) break;
        VnlKivoCloseExtendedFile(&mine);
    }
}

// ---- tokenizer ------------------------------------------------------------

namespace {
// The first byte of a token fixes its class, and the class decides which following byte ends it.
enum TokenClass { tBlank, tKeyWord, tSingleCharacter, tAllButSpecial };

// Bytes from 128 up do not count as control characters, so multi-byte text stays within one word
// token.
bool control(int c) { return c < 128 && std::iscntrl(c); }

bool ends_before(TokenClass k, int c) {
    switch (k) {
    case tBlank: return c != ' ';
    case tKeyWord: return c == '>' || c == '<' || c == '\n' || c == '\r';
    case tSingleCharacter: return true;
    case tAllButSpecial: return c == ' ' || c == '<' || c == '\\' || control(c);
    }
    return true;
}
}  // namespace

// Reads one token and returns its length, or 0 at the end of the file. A run of spaces, a
// backslash, a control character and a word are each tokens of their own. The byte that ends a
// token is pushed back and starts the next one.
int GetToken(ExtendedFile *f, char *buffer, int size) {
    if (!f || !buffer || size < 2) return 0;
    int c = ReadExtendedFile(f);
    if (c == -1) return 0;
    TokenClass k = c == ' '                   ? tBlank
                   : c == '<'                 ? tKeyWord
                   : c == '\\' || control(c) ? tSingleCharacter
                                              : tAllButSpecial;
    bool candidate = c == '<';
    int length = 0;
    for (;;) {
        if (length >= size - 1) {
            UnReadExtendedFile(f, c);
            break;
        }
        buffer[length++] = char(c);
        // The closing '>' belongs to the tag, so it is stored first and the token ends one byte
        // later.
        bool closed = candidate && c == '>';
        c = ReadExtendedFile(f);
        if (c == -1) break;
        if (closed) {
            UnReadExtendedFile(f, c);
            break;
        }
        if (ends_before(k, c)) {
            // A '<' or a line break before the '>' shows that this was no tag, so what was
            // gathered ends here as ordinary text. A tag must therefore stand on one line.
            if (k == tKeyWord && c != '>') candidate = false;
            if (!candidate) {
                UnReadExtendedFile(f, c);
                break;
            }
        }
    }
    buffer[length] = '\0';
    return length;
}

// ---- tag files ------------------------------------------------------------

int CreateTagFile(HTTPRequestPacket *r) {
    // Returns 0 once a file is created and 1 otherwise. A tag file that is still open also gives
    // 1, so two handlers never write into the same one.
    if (r->TagFile) return 1;
    _EXTENSION_CONTROL_BLOCK *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(r->ControlBlock);
    char dir[kPath];
    _EXTENSION_CONTROL_BLOCK local{};
    if (!cb) {
        // The path builder needs only the request from the control block, so a local one with just
        // that field is enough.
        local.ConnectionId = r;
        cb = &local;
    }
    if (VnlKivoBuildUserXXXXPath(cb, dir) != 0) return 1;
    std::string name;
    // Created exclusively: a taken name gets a fresh one.
    for (int tries = 0; tries < 100; ++tries) {
        char cache[16];
        VnlKivoCreateCacheName(cache);
        name = std::string(dir) + cache + ".frm";
        if (name.size() >= std::size_t(kPath)) return 1;
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
        if (fd >= 0) {
            // The descriptor served only to claim the name; the file is opened again below as a
            // page file, so that it can give up its stream like the others.
            close(fd);
            break;
        }
        if (errno != EEXIST) return 1;
        // An empty name after the loop tells that all 100 tries met existing files.
        name.clear();
    }
    if (name.empty()) return 1;
    uint32_t group = r->PoolGroup;
    CopyStringEx(KIVO_FIELD(r, TagFileName), name.c_str(), kPath, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
    KivoPushTemporaryFile(r, name.c_str());
    Section7 section;
    r->TagFile = OpenExtendedFile(r, name.c_str(), "wb");
    return 0;
}

// Leaves TagFileName in place, since ParseHtmlForm reads the finished file by that name, and makes
// room for the next CreateTagFile.
void CloseTagFile(HTTPRequestPacket *r) {
    Section7 section;
    VnlKivoCloseExtendedFile(reinterpret_cast<ExtendedFile **>(reinterpret_cast<char *>(r) + offsetof(HTTPRequestPacket, TagFile)));
}

int TagWrite(void *context, const char *format, ...) {
    HTTPRequestPacket *r = request_of(static_cast<_EXTENSION_CONTROL_BLOCK *>(context));
    if (!r || !format) return -1;
    va_list ap;
    va_start(ap, format);
    char small[1024];
    va_list copy;
    // The first formatting uses up an argument list, so it works on a copy and the original
    // remains for the second one.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    // The small buffer holds 1023 characters and a NUL. A result of 1500 is formatted again into
    // 1501 bytes, and the string is then cut to 1500 so that the NUL is not written to the file.
    if (n >= int(sizeof small)) {
        text.resize(std::size_t(n) + 1);
        std::vsnprintf(&text[0], text.size(), format, ap);
        text.resize(std::size_t(n));
    } else if (n > 0) {
        text = small;
    }
    va_end(ap);
    Section7 section;
    auto *f = static_cast<ExtendedFile *>(r->TagFile);
    if (!f || ReOpenExtendedFile(f) != 0 || !f->Stream) return -1;
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f->Stream);
    return n;
}

// ---- request parameters ---------------------------------------------------

char *VnlKivoTranslateEcbString(char *text, const char *characters) {
    if (!text) return text;
    // Decoding is done in place, which works because the text can only shrink. With "+" among the
    // characters, "a%20b+c" becomes "a b c"; without it, the plus sign stays.
    bool plus = characters && std::strchr(characters, '+');
    char *out = text;
    const char *p = text;
    while (*p) {
        // The second digit is looked at only if the first is one, so a '%' at the end of the text
        // is copied and nothing past the NUL is read.
        if (*p == '%' && std::isxdigit(static_cast<unsigned char>(p[1])) &&
            std::isxdigit(static_cast<unsigned char>(p[2]))) {
            char hex[3] = {p[1], p[2], 0};
            *out++ = char(std::strtoul(hex, nullptr, 16));
            p += 3;
        } else if (*p == '+' && plus) {
            *out++ = ' ';
            ++p;
        } else {
            *out++ = *p++;
        }
    }
    // Text that needed no change is left untouched (it may be read-only,
    // as the empty query of a request without one).
    if (out != p) *out = '\0';
    return text;
}

namespace {
// Returns the request's own text, not a copy, so decoding it changes what later calls see.
char *method_data(_EXTENSION_CONTROL_BLOCK *cb) {
    if (!cb || !cb->Method) return nullptr;
    if (std::strcmp(cb->Method, "GET") == 0) return cb->QueryString;
    if (std::strcmp(cb->Method, "POST") == 0) return cb->AvailableBytes ? reinterpret_cast<char *>(cb->Data) : nullptr;
    return nullptr;
}
}  // namespace

// Decodes the request's data itself. An encoded '&' then looks like a separator to
// LookupParameter, and a second call would decode again: "%2541" becomes "%41" and then "A".
char *VnlKivoParseMethodEx(_EXTENSION_CONTROL_BLOCK *cb, const char *characters) {
    char *data = method_data(cb);
    if (!data) return nullptr;
    return VnlKivoTranslateEcbString(data, characters);
}

char *VnlKivoParseMethod(_EXTENSION_CONTROL_BLOCK *cb) { return VnlKivoParseMethodEx(cb, "+"); }

// The name is passed with its '=', so that "user=" does not match "username=1". Case is ignored
// and the last match wins: "a=1&a=2" gives "2". The result points into the request's data, is
// still encoded, and runs on past the field, so the caller must cut it.
char *LookupParameter(_EXTENSION_CONTROL_BLOCK *cb, const char *name) {
    char *data = method_data(cb);
    if (!data || !name) return nullptr;
    std::size_t n = std::strlen(name);
    char *found = nullptr;
    for (char *field = data; field;) {
        std::size_t length = std::strcspn(field, "&\r\n");
        if (length >= n && strnicmp(field, name, n) == 0) {
            found = field + n;
            if (on(kForm)) DebugOutput("LookupParameter: %s\n", name);
        }
        char *amp = std::strchr(field, '&');
        field = amp ? amp + 1 : nullptr;
    }
    return found;
}

// ---- stacks ---------------------------------------------------------------

int VnlKivoPushTag(HTTPRequestPacket *r, TagStack **stack, const char *name, const char *value) {
    // The first value pushed under a name stays, with case ignored. The result is 0 for a stored
    // tag and a refused one alike.
    if (!r || !stack || !name) return 0;
    for (TagStack *p = *stack; p; p = p->Next)
        if (stricmp(p->Name, name) == 0) return 0;
    auto *node = static_cast<TagStack *>(alloc(r, sizeof(TagStack)));
    if (!node) return 0;
    node->Name = dup(r, name);
    node->Value = dup(r, value ? value : "");
    if (!node->Name || !node->Value) {
        release(node->Name);
        release(node->Value);
        release(node);
        return 0;
    }
    node->Next = *stack;
    *stack = node;
    return 0;
}

int VnlKivoPushFileName(HTTPRequestPacket *r, FileNameStack **stack, const char *path, int keepMissing,
                        const char *drive, const char *directory, const char *name, const char *extension) {
    // Returns 1 for an existing file that was pushed, -1 for a missing one kept on request, and 0
    // when nothing was pushed.
    if (!r || !stack || !path) return 0;
    std::string full = path;
    for (char &c : full)
        if (c == '\\') c = '/';
    auto *node = static_cast<FileNameStack *>(alloc(r, sizeof(FileNameStack)));
    if (!node) return 0;
    uint32_t ds = kPath, dirs = kPath, ns = kPath, es = kPath;
    OSSplitPath(full.c_str(), node->Drive, &ds, node->Directory, &dirs, node->Name, &ns, node->Extension, &es);
    if (drive) std::snprintf(node->Drive, kPath, "%s", drive);
    if (directory) {
        // A directory that starts with '/' replaces the one split from the path; another is
        // appended to it.
        std::string d = directory[0] == '/' ? std::string(directory) : std::string(node->Directory) + directory;
        if (d.empty() || d.back() != '/') d += '/';
        std::snprintf(node->Directory, kPath, "%s", d.c_str());
    }
    if (name) std::snprintf(node->Name, kPath, "%s", name);
    if (extension) std::snprintf(node->Extension, kPath, "%s", extension);
    std::string made = std::string(node->Drive) + node->Directory + node->Name + node->Extension;
    if (!drive && !directory && !name && !extension) made = full;
    // A path of 260 or more characters is refused, since a shortened one could name a different
    // file.
    if (made.size() >= std::size_t(kPath)) {
        release(node);
        return 0;
    }
    std::snprintf(node->Path, kPath, "%s", made.c_str());
    // A path already on the stack is not pushed twice, so a chain of nested pages kept here cannot
    // enter the same file again.
    for (FileNameStack *p = *stack; p; p = p->Next)
        if (stricmp(p->Path, node->Path) == 0) {
            if (on(kForm)) DebugOutput("VnlKivoPushFileName: %s not pushed\n", node->Path);
            release(node);
            return 0;
        }
    // The stat data stays in the node with its result, so Status has meaning only where
    // StatusResult is 0.
    node->StatusResult = stat(node->Path, &node->Status);
    if (node->StatusResult != 0 && !keepMissing) {
        if (on(kForm)) DebugOutput("VnlKivoPushFileName: %s does not exist\n", node->Path);
        release(node);
        return 0;
    }
    if (on(kForm)) DebugOutput("VnlKivoPushFileName: %s %s\n", node->Path, node->StatusResult ? "does not exist" : "exists");
    node->Next = *stack;
    *stack = node;
    return node->StatusResult == 0 ? 1 : -1;
}

void VnlKivoPopFileName(HTTPRequestPacket *r, FileNameStack **stack) {
    if (!stack || !*stack) return;
    FileNameStack *top = *stack;
    *stack = top->Next;
    release(top);
    if (r && on(kForm)) DebugOutput("VnlKivoPopFileName: %s\n", *stack ? (*stack)->Path : "top of stack");
}

// ---- extensions -----------------------------------------------------------

KIVOIsapiReference *VnlKivoIsLocalExtension(HTTPRequestPacket *r, const char *name, uint32_t *port, uint32_t *known) {
    // A non-null result means that this instance serves the extension. Null with *known at 1 means
    // another instance does, at *port; null with *known at 0 means the name is not registered, and
    // *port keeps the caller's value.
    if (known) *known = 0;
    if (!r || !r->WorkingSet || !name) return nullptr;
    for (KIVOIsapiReference *ref = r->WorkingSet->ExtensionList; ref; ref = ref->Next) {
        if (stricmp(ref->Name, name) != 0) continue;
        if (known) *known = 1;
        uint32_t number = uint32_t(std::strtoul(ref->HostInetPort, nullptr, 10));
        if (port) *port = number;
        return number == (r->WorkingSet->Port & 0xFFFF) ? ref : nullptr;
    }
    return nullptr;
}

// ---- cache directories and path helpers -------------------------------------

int VnlKivoGetUserXXXXPath(_EXTENSION_CONTROL_BLOCK *cb, char *buffer) {
    HTTPRequestPacket *r = request_of(cb);
    // A null buffer also returns 0, which is why the callers test the buffer again after a
    // successful result.
    if (!buffer) return 0;
    buffer[0] = '\0';
    // Without a client cache there is no user directory (never the root).
    if (!r || !r->WorkingSet || !r->WorkingSet->ClientCache || !r->WorkingSet->ClientCache[0]) return 1;
    const char *cache = r->WorkingSet->ClientCache;
    // User 26 on port 2301 gives "/USER001A/PORT08FD" below the client cache. The buffer must hold
    // 260 bytes.
    std::snprintf(buffer, kPath, "%s/USER%04X/PORT%04X", cache, unsigned(r->UserNumber),
                  unsigned(r->WorkingSet->Port & 0xFFFF));
    return 0;
}

namespace {

// Made and marked in use under section 3, which the expiry of idle user
// directories looks under: a request's directory is never taken between
// being made and being written into.
void build_in_use(const char *directory) {
    OSCriticalSection(3, kFile, __LINE__);
    VnlKivoUnsafeBuildDirectory(directory);
    // Null times set the current time, which also refreshes a directory that existed before.
    utimensat(AT_FDCWD, directory, nullptr, 0);
    OSEndCriticalSection(3, kFile, __LINE__);
}

}  // namespace

int VnlKivoBuildShortUserXXXXPath(_EXTENSION_CONTROL_BLOCK *cb, char *buffer) {
    if (VnlKivoGetUserXXXXPath(cb, buffer) != 0 || !buffer || !buffer[0]) return 1;
    std::size_t n = std::strlen(buffer);
    if (n + 1 < std::size_t(kPath)) std::strcat(buffer, "/");
    build_in_use(buffer);
    return 0;
}

// Extends the user and port path with the request's extension and ends it with '/', so callers can
// append a file name directly. For an extension "/dev" the end is "/PORT08FD/dev/".
int VnlKivoBuildUserXXXXPath(_EXTENSION_CONTROL_BLOCK *cb, char *buffer) {
    if (VnlKivoGetUserXXXXPath(cb, buffer) != 0 || !buffer || !buffer[0]) return 1;
    HTTPRequestPacket *r = request_of(cb);
    const char *ext = extension_name(r);
    std::string path = buffer;
    if (std::strlen(ext) > 1) path += ext[0] == '/' ? ext : std::string("/") + ext;
    path += "/";
    if (path.size() >= std::size_t(kPath)) return 1;
    std::snprintf(buffer, kPath, "%s", path.c_str());
    build_in_use(buffer);
    return 0;
}

char *VnlKivoForwardSlash(char *text) {
    for (char *p = text; p && *p; ++p)
        if (*p == '\\') *p = '/';
    return text;
}

int VnlKivoStringTruncate(char *text, const char *suffix) {
    if (!text || !suffix) return 0;
    std::size_t n = std::strlen(text), m = std::strlen(suffix);
    // The comparison ignores case: "page.HTM" with ".htm" is cut to "page".
    if (n < m || strnicmp(text + n - m, suffix, m) != 0) return 0;
    text[n - m] = '\0';
    return 1;
}

// ---- the parse loop -------------------------------------------------------

namespace {

// The first row of a table whose name begins with the tag name.
const KIVOHtmlTags *find_row(const KIVOHtmlTags *table, const char *name) {
    std::size_t n = std::strlen(name);
    // An empty name would be a prefix of every row and so pick the first one.
    if (!table || n == 0) return nullptr;
    // A tag may be shortened, as "ver" finds a row "version". When several rows fit, their order
    // in the table decides; a row with a null name ends it.
    for (const KIVOHtmlTags *row = table; row->Name; ++row)
        if (std::strlen(row->Name) >= n && strnicmp(row->Name, name, n) == 0) return row;
    return nullptr;
}

bool run_row(_EXTENSION_CONTROL_BLOCK *cb, HTTPRequestPacket *r, const KIVOHtmlTags *row, const char *table,
             uint32_t *changes, uint32_t time) {
    if (CreateTagFile(r) != 0) return false;
    if (on(kForm)) DebugOutput("ParseHtmlForm: %s tag %s\n", table, row->Name);
    // The handler writes its text through TagWrite into the file just created. A row without
    // handler leaves that file empty but still counts as run.
    uint32_t flags = row->Handler ? row->Handler(cb, TagWrite, time) : 0;
    if (changes) *changes |= flags;
    CloseTagFile(r);
    return true;
}

// The general look-up: tag stack, user table, system table.
bool general_lookup(_EXTENSION_CONTROL_BLOCK *cb, HTTPRequestPacket *r, const char *name, KIVOHtmlTags *tags,
                    uint32_t *changes, uint32_t time) {
    std::size_t n = std::strlen(name);
    if (n == 0) return false;
    // Pushed tags come before both tables, so a handler can override a table's tag for the rest of
    // the request.
    for (auto *node = static_cast<TagStack *>(r->TagStack); node; node = node->Next) {
        if (std::strlen(node->Name) < n || strnicmp(node->Name, name, n) != 0) continue;
        if (CreateTagFile(r) != 0) continue;
        if (changes) *changes |= 1;
        // The value is passed as an argument and not as the format, so percent signs in it are
        // written as they are.
        TagWrite(cb, "%s", node->Value);
        CloseTagFile(r);
        return true;
    }
    if (const KIVOHtmlTags *row = find_row(tags, name)) return run_row(cb, r, row, "user", changes, time);
    if (const KIVOHtmlTags *row = find_row(SystemFormTags, name)) return run_row(cb, r, row, "system", changes, time);
    return false;
}

// Splits "/ext/name" into its extension qualifier and name.
bool qualifier(const char *text, std::string *extension, const char **name) {
    // "/ext/name" gives "/ext" and "name". Without a second slash the outputs are left alone, so
    // the caller sets the name beforehand.
    if (text[0] != '/') return false;
    const char *second = std::strchr(text + 1, '/');
    if (!second) return false;
    extension->assign(text, std::size_t(second - text));
    *name = second + 1;
    return true;
}

}  // namespace

// Parses one page into the output and returns the result of the last nested file, or 0 when there
// was none. Each tag is settled in three steps: its first character chooses the kind, a look-up or
// direct rule names a file with the content, and that file is processed before the next token is
// read.
int ParseHtmlForm(_EXTENSION_CONTROL_BLOCK *cb, const char *path, KIVOHtmlTags *tags, ExtendedFile *output,
                  uint32_t *changes, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r || !path) return 0;
    if (on(kForm)) DebugOutput("ParseHtmlForm: %s\n", path);
    ExtendedFile *page;
    {
        Section7 section;
        page = OpenExtendedFile(r, path, "rb");
    }
    PoolBuffer token(r, kToken), saved(r, kName);
    if (!token.get() || !saved.get()) return 0;
    char *t = token.get();
    char *savedName = saved.get();
    savedName[0] = '\0';
    bool skipping = false;
    int result = 0;
    KivoPageState *state = KivoRequestPageState(r);
    while (output && page && GetToken(page, t, kToken)) {
        std::size_t length = std::strlen(t);
        // Ordinary tags lack the '!' and are copied like text. A document type line or a one-line
        // comment does pass this test; it is copied below as a plain tag and then looked up,
        // normally without a match.
        if (length < 3 || t[0] != '<' || t[1] != '!' || t[length - 1] != '>') {
            if (!skipping) ExtendedFileWrite(output, t);
            continue;
        }
        bool handled = false, lookup = false;
        // 1 stands for an included file or an answer from another instance, 0 for text written
        // here by a handler, a pushed tag or a translation.
        int nested = 1;
        char *text = t + 2;
        char kind = text[0];
        bool plain = kind != '.' && kind != '#' && kind != '^' && kind != '=' && kind != '/';
        // Any other tag is copied whole, then looked up by its name.
        if (plain && !skipping) ExtendedFileWrite(output, t);
        // Done after the plain copy above, which needs the whole tag; from here on the text is
        // only the tag's kind and name.
        text[std::strlen(text) - 1] = '\0';  // the final '>'
        std::string lookupName;
        if (skipping) {
            // After a translation was found, the page's own wording is dropped up to the closing
            // tag of the saved name. Other tags in between are dropped too, and without a closing
            // tag the rest of the page is.
            if (kind == '/' && stricmp(text + 1, savedName) == 0) {
                skipping = false;
                savedName[0] = '\0';
            }
            continue;
        }
        switch (kind) {
        case '.': {
            lookup = true;
            std::string extension;
            const char *name = text + 1;
            bool qualified = qualifier(text + 1, &extension, &name);
            std::string bare = name;
            std::size_t eq = bare.find('=');
            if (state) {
                // Each dotted tag replaces the options: ".list=5" is looked up as "list" with "5"
                // as its options, and a tag without '=' clears them, so a handler does not see
                // those of an earlier dotted tag.
                release(state->TagOptions);
                state->TagOptions = eq == std::string::npos ? nullptr : dup(r, bare.c_str() + eq + 1);
            }
            if (eq != std::string::npos) bare.resize(eq);
            lookupName = bare;
            if (qualified) {
                uint32_t port = 0, known = 0;
                KIVOIsapiReference *local = VnlKivoIsLocalExtension(r, extension.c_str(), &port, &known);
                if (local) {
                    KivoPageTagNode *node = static_cast<KivoPageTagNode *>(r->WorkingSet->PageTags);
                    for (; node; node = node->Next)
                        if (node->Extension && stricmp(node->Extension, extension.c_str()) == 0) break;
                    // When the extension's own table has no such row, the look-up stays on and the
                    // general tables get their turn.
                    const KIVOHtmlTags *row = node ? find_row(node->Table, bare.c_str()) : nullptr;
                    if (row) {
                        lookup = false;
                        if (run_row(cb, r, row, extension.c_str(), changes, time)) {
                            handled = true;
                            nested = 0;
                        }
                    }
                } else if (!known) {
                    lookup = false;  // an unknown extension: dropped
                } else {
                    // Registered with another port: that instance runs the tag.
                    std::string request = "GET /Proxy/LookupTag" + extension + "?" + name + " HTTP/1.0";
                    // The request carries the name with its options. Any answer other than 200
                    // leaves the look-up on, so the general tables are tried here.
                    if (VnlKivoServerCalls()->ForwardLookup(r, port, request.c_str()) == 200) {
                        lookup = false;
                        handled = true;
                        nested = 1;
                    }
                }
            }
            break;
        }
        case '#': {
            const char *name = text + 1;
            // The included name is joined to the extension's base directory, so a ".." component
            // or a backslash is refused and the tag then yields nothing. Subdirectories are
            // allowed.
            if (unsafe_name(name, false)) break;
            std::string next = std::string(url_base(r)) + "/" + name;
            if (next.size() >= std::size_t(kPath)) break;
            uint32_t group = r->PoolGroup;
            CopyStringEx(KIVO_FIELD(r, TagFileName), next.c_str(), kPath, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
            // No tag file is made: TagFileName points at the included page itself.
            handled = true;
            nested = 1;
            break;
        }
        case '^': {
            if (std::strlen(text + 1) >= std::size_t(kName)) break;
            std::string name = text + 1, def;
            bool hasDefault = false;
            std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                def = name.substr(eq + 1);
                name.resize(eq);
                hasDefault = true;
            }
            // A parameter that is present but empty still counts, so "user=" in the request gives
            // empty text and not the default. With neither value nor default, nothing is written.
            const char *value = LookupParameter(cb, (name + "=").c_str());
            std::string out;
            if (value) {
                std::string v(value, std::strcspn(value, "&\r\n"));
                // Decoding comes before escaping, so "a%3Cb" is written as "a&lt;b"; the other way
                // round the '<' would get through. The copy keeps the request's data unchanged for
                // later tags.
                VnlKivoTranslateEcbString(&v[0], "+");
                out = KivoHtmlEscape(v.c_str());
            } else if (hasDefault) {
                out = KivoHtmlEscape(def.c_str());
            } else {
                break;
            }
            // Written literally: the value is never scanned for tags.
            ExtendedFileWrite(output, out.c_str());
            break;
        }
        case '=': {
            // Without a language the tag is dropped and the page's own wording after it is copied
            // as usual.
            if (!r->Language || !r->Language[0]) break;
            std::string extension;
            const char *name = text + 1;
            if (qualifier(text + 1, &extension, &name)) {
                // Preset because VnlKivoIsLocalExtension sets the port only for a registered name.
                uint32_t port = 2301;
                KIVOIsapiReference *local = VnlKivoIsLocalExtension(r, extension.c_str(), &port, nullptr);
                if (std::strlen(name) >= std::size_t(kName)) break;
                if (!local) {
                    // Another instance (or none known: the primary port's) translates it.
                    std::string request = "GET /Proxy/TranslateTag" + extension + "?" + name + " HTTP/1.0";
                    std::snprintf(savedName, kName, "%.*s", int(std::strcspn(name, "=")), name);
                    if (VnlKivoServerCalls()->ForwardLookup(r, port, request.c_str()) == 200) {
                        skipping = true;
                        handled = true;
                    } else {
                        // With no translation the page's own wording is shown, so nothing is
                        // skipped.
                        savedName[0] = '\0';
                    }
                    break;
                }
                std::snprintf(savedName, kName, "%s", name);
                // The file must be open before the look-up, which writes the translation through
                // TagWrite, and closed before its name is processed below.
                if (CreateTagFile(r) == 0) {
                    if (LookUpTranslation(cb, TagWrite, local->UrlBase, path, extension.c_str(), savedName)) {
                        skipping = true;
                        handled = true;
                        nested = 0;
                    }
                    CloseTagFile(r);
                }
                break;
            }
            if (std::strlen(name) >= std::size_t(kName)) break;
            std::snprintf(savedName, kName, "%s", name);
            if (CreateTagFile(r) == 0) {
                if (LookUpTranslation(cb, TagWrite, url_base(r), path, nullptr, savedName)) {
                    skipping = true;
                    handled = true;
                    nested = 0;
                }
                CloseTagFile(r);
            }
            if (!skipping) savedName[0] = '\0';
            break;
        }
        // A closing tag whose wording was not skipped is dropped without a trace in the output.
        case '/':
            break;
        default:
            lookup = true;
            lookupName = text;
            break;
        }
        if (lookup && !handled && general_lookup(cb, r, lookupName.c_str(), tags, changes, time)) {
            handled = true;
            nested = 0;
        }
        if (handled && r->TagFileName) {
            // Copied, because a CreateTagFile during the nested processing replaces the request's
            // TagFileName.
            std::string next = r->TagFileName;
            result = VnlKivoProcessHtmlForm(cb, HSE_REQ_SEND_AS_FORM, nested, next.c_str(), tags, output, changes, time);
        }
    }
    if (on(kForm)) DebugOutput("ParseHtmlForm: %s done, %d\n", path, result);
    return result;
}
