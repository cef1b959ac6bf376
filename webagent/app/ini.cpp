// INI file reader, the section table and the generated file. The agent list
// is not built yet, so it is always empty.
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vnl/kivo.h"
#include "webagent/app/extension.h"
#include "webagent/app/ini.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/user_options.h"
#include "webagent/base/working_set.h"

// Turns INI text into settings of a working set and writes the generated file back. GetIniLine is
// the scanner beneath everything: FindIniSection, VnlKivoGetSectionRecord and ParseIniBuffer walk
// a text through it, and the section table sends lines to the Load functions. VnlKivoLoadIniFiles
// keeps the texts it reads in IniTexts, which VnlKivoGetHomePageFile shares, and
// VnlKivoSaveVnlkivdIniFile rewrites one file and then drops both texts so that the next load
// reads from disk. SetUpAgentConfiguration builds a separate list of agents and their .ini files.
// Section 2 guards the login URLs and the agent list, section 3 the file reads and the save.
static const char kFile[] = "inifile";

// Each line starts with ";", so GetIniLine skips the banner when the file is read back.
const char KivoIniBanner[] =
    "; This is a generated file.  It will be modified each time an\r\n"
    "; KIVO is started.  Editing changes made to this file will not\r\n"
    "; be reflected until the affected KIVO's are restarted.  The\r\n"
    "; proper way to make configuration changes is to use the OPTIONS\r\n"
    "; link on the home page.\r\n\r\n";

// ParseIniBuffer drops the lines of a row without Load, and the save skips a row without Save. Row
// order is also the order in which sections are written. Both loops stop at the null Header, so
// that row must stay last.
const IniSectionFunctions DefaultIniSectionFunctions[6] = {
    {"[HomePageFiles]", nullptr, nullptr},
    {"[LoginUrls]", LoadLoginUrls, nullptr},
    {"[DefaultUserGroups]", nullptr, nullptr},
    {"[ManagementServers]", nullptr, nullptr},
    {"[KIVDConfiguration]", LoadKIVDConfiguration, SaveKIVDConfiguration},
    {nullptr, nullptr, nullptr},
};

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_end(char c) { return c == '\r' || c == '\n'; }

// Copies [begin, end) without surrounding blanks; empty when it does not fit.
void copy_trimmed(const char *begin, const char *end, char *out, uint32_t size) {
    if (!out || size == 0) return;
    while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    std::size_t n = std::size_t(end - begin);
    // A value that does not fit becomes empty rather than cut: with size 4, "abc" is copied and
    // "abcd" gives "".
    if (n >= size) n = 0;
    std::memcpy(out, begin, n);
    out[n] = '\0';
}

}  // namespace

// Returns a pointer into text, not terminated at the line's end, so callers must use length. For
// "A=1\r\n; x\r\n[S]\r\nB=2" without sectionLines, the first call gives "A=1" with length 3, and
// the second skips the comment and returns null at "[S]". With sectionLines set, the second call
// gives "[S]" and the third "B=2".
const char *GetIniLine(const char *text, const char **position, uint32_t *length, int sectionLines) {
    if (length) *length = 0;
    if (!text) return nullptr;
    // A null *position means the start of the text; otherwise the scan goes on where the previous
    // call stopped.
    const char *p = (position && *position) ? *position : text;
    bool first = p == text;
    for (;;) {
        // Line ends and blanks before the line; the very first line keeps its blanks.
        while (*p && (is_end(*p) || (!first && is_blank(*p)))) {
            if (is_end(*p)) first = false;
            ++p;
        }
        if (!*p) break;
        const char *e = p;
        while (*e && !is_end(*e)) ++e;
        if (*p == ';') {
            p = e;
            first = false;
            continue;
        }
        if (*p == '[' && !sectionLines) {
            // The position stays on the "[", so further calls of this kind return null again and a
            // section walk cannot run into the next section.
            if (position) *position = p;
            return nullptr;
        }
        // The position is left on the line end, not after it; the next call skips it. A returned
        // line has at least one character, so the position always moves forward.
        if (position) *position = e;
        if (length) *length = uint32_t(e - p);
        return p;
    }
    // The position now rests on the terminating zero, and a repeated call returns null again with
    // length 0.
    if (position) *position = p;
    return nullptr;
}

// Returns the position just behind the header line, ready to be passed to GetIniLine for the first
// record. The opening bracket of section is optional. The comparison ignores case and covers just
// the characters given: "[Login" finds "[LoginUrls]", while a name with its "]" must match up to
// the bracket.
const char *FindIniSection(const char *text, const char *section) {
    if (!text || !section) return nullptr;
    const char *name = section[0] == '[' ? section + 1 : section;
    std::size_t n = std::strlen(name);
    const char *pos = nullptr;
    uint32_t len = 0;
    for (;;) {
        const char *line = GetIniLine(text, &pos, &len, 1);
        if (!line) break;
        // The length test comes first so that the comparison stays within the line.
        if (line[0] == '[' && len - 1 >= n && strnicmp(line + 1, name, n) == 0) return pos;
    }
    DebugOutput("FindIniSection: warning '%s' not found\n", section);
    return nullptr;
}

// Splits at the first "=", so "a = b=c" gives name "a" and value "b=c". Without any "=" the whole
// line becomes the value and the name stays empty, which callers use to recognise a line that is
// no setting.
void GetNameValuePair(const char *line, uint32_t length, char *name, uint32_t nameSize, char *value,
                      uint32_t valueSize) {
    if (name && nameSize) name[0] = '\0';
    if (value && valueSize) value[0] = '\0';
    if (!line) return;
    const char *end = line + length;
    const char *eq = static_cast<const char *>(std::memchr(line, '=', length));
    if (!eq) {
        copy_trimmed(line, end, value, valueSize);
        return;
    }
    copy_trimmed(line, eq, name, nameSize);
    copy_trimmed(eq + 1, end, value, valueSize);
}

// Walks one section, a record per call. The caller starts with *position null and passes the same
// text and position each time; null with length 0 marks the end of the section or a missing one.
// If the section is missing, *position stays null and the next call searches again.
const char *VnlKivoGetSectionRecord(const char *text, const char *section, const char **position,
                                    uint32_t *length, char *name, uint32_t nameSize, char *value,
                                    uint32_t valueSize) {
    if (length) *length = 0;
    if (name && nameSize) name[0] = '\0';
    if (value && valueSize) value[0] = '\0';
    if (!text || !position) return nullptr;
    if (!*position) {
        const char *start = FindIniSection(text, section);
        if (!start) return nullptr;
        *position = start;
    }
    uint32_t len = 0;
    const char *line = GetIniLine(text, position, &len, 0);
    if (!line) return nullptr;
    GetNameValuePair(line, len, name, nameSize, value, valueSize);
    if (length) *length = len;
    return line;
}

// Passes each line under a known header to that row's Load function. Lines before the first
// header, or under an unknown one, are dropped because row is null.
void ParseIniBuffer(KIVOWorkingSet *workingSet, const char *text, const IniSectionFunctions *table) {
    if (!text || !table) return;
    const IniSectionFunctions *row = nullptr;
    const char *pos = nullptr;
    uint32_t len = 0;
    for (;;) {
        const char *line = GetIniLine(text, &pos, &len, 1);
        if (!line) break;
        if (line[0] == '[') {
            row = nullptr;
            // The lengths must be equal, so unlike FindIniSection a header matches only as a
            // whole, brackets included and in any case.
            for (const IniSectionFunctions *r = table; r->Header; ++r)
                if (std::strlen(r->Header) == len && strnicmp(r->Header, line, len) == 0) {
                    row = r;
                    break;
                }
            continue;
        }
        if (row && row->Load) row->Load(workingSet, line, len);
    }
}

void LoadLoginUrls(KIVOWorkingSet *workingSet, const char *line, uint32_t length) {
    char name[80], value[260];
    GetNameValuePair(line, length, name, sizeof name, value, sizeof value);
    std::size_t n = std::strlen(name);
    // The name may be shortened: "U", "Ur" and "Url" in any case all pass. An empty name has to be
    // refused separately, since comparing 0 characters would succeed.
    if (!workingSet || n == 0 || strnicmp(name, "Url", n) != 0 || n > 3) return;
    VnlKivoTrimWhiteSpace(value);
    // The separator and the URL are appended within one section, so no other thread that enters it
    // sees a list ending in ";". Two lines "Url=a" and "Url=b" give "a;b".
    OSCriticalSection(2, kFile, __LINE__);
    if (workingSet->LoginUrls)
        VnlKivoConcatenateString(&workingSet->LoginUrls, ";", &workingSet->PoolRoot, &workingSet->PoolGroup,
                                 kFile, __LINE__);
    VnlKivoConcatenateString(&workingSet->LoginUrls, value, &workingSet->PoolRoot, &workingSet->PoolGroup,
                             kFile, __LINE__);
    OSEndCriticalSection(2, kFile, __LINE__);
}

void LoadKIVDConfiguration(KIVOWorkingSet *workingSet, const char *line, uint32_t length) {
    char name[80], value[260];
    GetNameValuePair(line, length, name, sizeof name, value, sizeof value);
    VnlKivoConfigureUserOptions(workingSet, name, value);
}

// Turns the ";" separated options into one line each: "a=1;b" is written as "a=1" and "b=" below
// the header. With no options, not even the header is written.
void SaveKIVDConfiguration(KIVOWorkingSet *workingSet, int fd) {
    if (!workingSet || fd < 0 || !workingSet->UserOptions || !*workingSet->UserOptions) return;
    std::string out = "[KIVDConfiguration]\r\n";
    const char *p = workingSet->UserOptions;
    while (*p) {
        const char *e = std::strchr(p, ';');
        if (!e) e = p + std::strlen(p);
        // An option taken with an empty value is written "name=", so that
        // it reads back as that option.
        if (e > p) {
            out.append(p, e);
            if (!std::memchr(p, '=', std::size_t(e - p))) out.append("=");
            out.append("\r\n");
        }
        p = *e ? e + 1 : e;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        // write may take fewer bytes than asked for, so the loop goes on from the bytes already
        // written.
        ssize_t w = ::write(fd, out.data() + done, out.size() - done);
        if (w <= 0) break;
        done += std::size_t(w);
    }
}

// Returns the next line of [HomePageFiles], with null as the end. A line that is not a file record
// is still returned, with value empty and flags 0, so callers should go on until null and skip
// empty values. "File=a.htm ;CopyNewer&UseVersion" gives value "a.htm" and flags 0x2 | 0x4 = 0x6.
const char *VnlKivoGetHomePageFile(KIVOWorkingSet *workingSet, const char **position, uint32_t *length,
                                   char *value, uint32_t valueSize, uint32_t *flags) {
    if (flags) *flags = 0;
    if (length) *length = 0;
    if (value && valueSize) value[0] = '\0';
    if (!workingSet) return nullptr;
    // Loaded on first use and kept for later calls, since position points into this text. The
    // read-only open means that a query does not create the file.
    if (!workingSet->IniTexts[0] && workingSet->StartupBlock) {
        std::string path = std::string(workingSet->StartupBlock->ExtensionBase) + "/vnlkivd.ini";
        workingSet->IniTexts[0] = VnlKivoReadOnlyIniFile(workingSet, path.c_str());
    }
    if (!workingSet->IniTexts[0]) return nullptr;
    char name[80];
    char record[1024];
    uint32_t len = 0;
    const char *line = VnlKivoGetSectionRecord(workingSet->IniTexts[0], "[HomePageFiles]", position, &len,
                                               name, sizeof name, record, sizeof record);
    if (length) *length = len;
    if (!line || len == 0) return line;
    std::size_t n = std::strlen(name);
    // Any shortening of "File" is accepted, from "F" on, in any case.
    if (n == 0 || n > 4 || strnicmp(name, "File", n) != 0) return line;
    // The cuts at ";" and "&" are made in the local copy, so the shared text stays whole for the
    // next call.
    char *semi = std::strchr(record, ';');
    uint32_t f = 0;
    if (semi) {
        *semi = '\0';
        char *opt = semi + 1;
        while (opt && *opt) {
            char *amp = std::strchr(opt, '&');
            if (amp) *amp = '\0';
            while (is_blank(*opt)) ++opt;
            // Only the start of an option is compared, so "CopyAlw" also covers longer spellings.
            // Unknown options add no flag.
            if (!strnicmp(opt, "CopyNewer", 9) || !strnicmp(opt, "UseNewer", 8)) f |= 0x2;
            else if (!strnicmp(opt, "CopyAlw", 7) || !strnicmp(opt, "UseAlw", 6)) f |= 0x1;
            else if (!strnicmp(opt, "CopyVersion", 11) || !strnicmp(opt, "UseVersion", 10)) f |= 0x4;
            opt = amp ? amp + 1 : nullptr;
        }
    }
    // Cutting at ";" can leave blanks at the end of the file name, which must go before its length
    // is checked.
    VnlKivoTrimWhiteSpace(record);
    if (value && valueSize) {
        std::size_t m = std::strlen(record);
        // A name that does not fit the caller's buffer is given as empty, not cut, while flags is
        // still set.
        if (m >= valueSize) m = 0;
        std::memcpy(value, record, m);
        value[m] = '\0';
    }
    if (flags) *flags = f;
    return line;
}

namespace {

// Read-write through the shared open (created when missing, write lock);
// read-only without creating the file.
char *read_ini(KIVOWorkingSet *ws, const char *path, bool readWrite) {
    // Returns a zero-terminated pool block that the caller must free or keep, or null on failure.
    // An empty file, including one just created, gives an empty string and not null.
    if (!ws || !path) return nullptr;
    OSCriticalSection(3, kFile, __LINE__);
    char *text = nullptr;
    int fd = readWrite ? sopen(path, KIVO_O_RDWR | KIVO_O_CREAT, KIVO_LOCK_WRITE, 0664)
                       : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (DebugCategory(KIVO_DEBUG_INFORMATION)) DebugOutput("VnlKivoReadIniFile: error opening '%s'\n", path);
    } else {
        struct stat st {};
        // The limit of 64 MiB also keeps the size, and size + 1 for the terminating zero, within
        // 32 bits.
        if (::fstat(fd, &st) == 0 && st.st_size >= 0 && st.st_size < (64 << 20)) {
            uint32_t size = uint32_t(st.st_size);
            text = static_cast<char *>(
                VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, size + 1, kFile, __LINE__));
            uint32_t done = 0;
            while (text && done < size) {
                ssize_t r = ::read(fd, text + done, size - done);
                if (r <= 0) break;
                done += uint32_t(r);
            }
            // The text ends at the bytes really read, so a file that shrinks after fstat gives a
            // shorter text.
            if (text) text[done] = '\0';
        }
        ::close(fd);
    }
    OSEndCriticalSection(3, kFile, __LINE__);
    return text;
}

}  // namespace

char *VnlKivoReadIniFile(KIVOWorkingSet *workingSet, const char *path) {
    return read_ini(workingSet, path, true);
}

char *VnlKivoReadOnlyIniFile(KIVOWorkingSet *workingSet, const char *path) {
    return read_ini(workingSet, path, false);
}

// Loads the file in ExtensionBase first and then the home page file, so options of the second are
// applied later and its login URLs follow those of the first. Texts already in IniTexts are parsed
// again without a new read. A failed read leaves null, which ParseIniBuffer ignores.
void VnlKivoLoadIniFiles(KIVOWorkingSet *workingSet) {
    if (!workingSet || !workingSet->StartupBlock) return;
    const KIVOStartupBlock *block = workingSet->StartupBlock;
    if (!workingSet->IniTexts[0]) {
        std::string path = std::string(block->ExtensionBase) + "/vnlkivd.ini";
        workingSet->IniTexts[0] = VnlKivoReadIniFile(workingSet, path.c_str());
    }
    ParseIniBuffer(workingSet, workingSet->IniTexts[0], DefaultIniSectionFunctions);
    // A secondary instance without a record of its own keeps no options.
    if (block->StartupFlags & 0x20) return;
    if (!workingSet->IniTexts[1]) {
        std::string path = std::string(block->WBEMDirectory) + "/homepage/vnlkivd.ini";
        workingSet->IniTexts[1] = VnlKivoReadIniFile(workingSet, path.c_str());
    }
    ParseIniBuffer(workingSet, workingSet->IniTexts[1], DefaultIniSectionFunctions);
}

// Truncates the home page file and writes it anew, so it then holds just the banner and what the
// Save functions add. Section 3 is held throughout, which keeps read_ini in other threads from
// reading a half-written file.
void VnlKivoSaveVnlkivdIniFile(KIVOWorkingSet *workingSet) {
    if (!workingSet) return;
    OSCriticalSection(3, kFile, __LINE__);
    std::string path = std::string(workingSet->StartupBlock ? workingSet->StartupBlock->WBEMDirectory : ".") +
                       "/homepage/vnlkivd.ini";
    int fd = sopen(path.c_str(), KIVO_O_RDWR | KIVO_O_CREAT | KIVO_O_TRUNC, KIVO_LOCK_WRITE, 0664);
    if (fd < 0) {
        DebugOutput("VnlKivoSaveVnlkivdIniFile: error opening '%s'\n", path.c_str());
    } else {
        // The terminating zero of the banner is not written.
        std::size_t n = sizeof KivoIniBanner - 1;
        if (::write(fd, KivoIniBanner, n) == ssize_t(n))
            for (const IniSectionFunctions *row = DefaultIniSectionFunctions; row->Header; ++row)
                if (row->Save) row->Save(workingSet, fd);
        ::close(fd);
    }
    // Both texts are dropped even if the open failed. Positions into them are invalid from here
    // on; a walk must start again with a null position.
    for (char *&text : workingSet->IniTexts) {
        if (text && VnlKivoCheckMemory(text, kFile, __LINE__)) VnlKivoFreeMemory(text, kFile, __LINE__);
        text = nullptr;
    }
    OSEndCriticalSection(3, kFile, __LINE__);
}

// Trims only the end, in place, and returns the same pointer: " a \r\n" becomes " a".
char *VnlKivoTrimWhiteSpace(char *text) {
    if (!text) return text;
    std::size_t n = std::strlen(text);
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
    return text;
}

namespace {

void free_agents(KivoAgentConfiguration *agent) {
    // Next is read before the block is freed, and the guard ends the walk after 100000 agents.
    for (int guard = 0; agent && guard < 100000; ++guard) {
        KivoAgentConfiguration *next = agent->Next;
        for (KIVOIniFiles *f = agent->Files; f;) {
            KIVOIniFiles *nf = f->Next;
            for (char *text : {f->Name, f->Description, f->Version, f->NavigationFile, f->HelpContents, f->HelpIndex,
                               f->HelpMap})
                if (text) VnlKivoFreeMemory(text, kFile, __LINE__);
            VnlKivoFreeMemory(f, kFile, __LINE__);
            f = nf;
        }
        VnlKivoFreeMemory(agent, kFile, __LINE__);
        agent = next;
    }
}

// 1 for a name whose part from its first "." is ".ini", any case.
bool ini_name(const char *name) {
    // "agent.INI" passes, while "agent.1.ini" fails because its part from the first "." is
    // ".1.ini".
    const char *dot = std::strchr(name, '.');
    return dot && stricmp(dot, ".ini") == 0;
}

KIVOIniFiles *find_ini_files(KIVOWorkingSet *ws, const char *directory) {
    KIVOIniFiles *head = nullptr, **tail = &head;
    std::string pattern = std::string(directory) + "/*.*";
    FindFileInformation info;
    std::memset(&info, 0, sizeof info);
    long handle = OSFindFirstFile(pattern.c_str(), &info);
    if (handle == -1) return nullptr;
    int guard = 0;
    do {
        // In this do-while loop, continue jumps to the condition below, so the search still moves
        // on to the next entry.
        if (!ini_name(info.Name) || std::strlen(info.Name) >= 260) continue;
        std::string path = std::string(directory) + "/" + info.Name;
        struct stat st;
        // Leaves out directories and other entries whose names merely end in ".ini".
        if (OSStat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto *f = static_cast<KIVOIniFiles *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KIVOIniFiles), kFile, __LINE__));
        // When memory runs out, the files found so far are still returned and the search handle is
        // closed.
        if (!f) break;
        std::snprintf(f->FileName, sizeof f->FileName, "%s", info.Name);
        *tail = f;
        // Appending through tail keeps the order in which the files were found. The end of the
        // list relies on Next being zero in the new block.
        tail = &f->Next;
    } while (++guard < 100000 && OSFindNextFile(handle, &info) == 0);
    OSFindClose(handle);
    return head;
}

void read_agent_texts(KIVOWorkingSet *ws, const char *directory, KIVOIniFiles *f) {
    std::string path = std::string(directory) + "/" + f->FileName;
    char *text = VnlKivoReadOnlyIniFile(ws, path.c_str());
    if (!text) return;
    struct Field {
        const char *Word;
        char **Text;
    } fields[] = {{"Name", &f->Name},
                  {"Description", &f->Description},
                  {"Version", &f->Version},
                  {"NavigationFile", &f->NavigationFile},
                  {"HelpContents", &f->HelpContents},
                  {"HelpIndex", &f->HelpIndex},
                  {"HelpMap", &f->HelpMap}};
    const char *pos = nullptr;
    uint32_t len = 0;
    char name[80], value[260];
    for (int i = 0; i < 100000; ++i) {
        VnlKivoGetSectionRecord(text, "[AgentConfiguration]", &pos, &len, name, sizeof name, value, sizeof value);
        // The length tells the end of the section from a record to be skipped, as name and value
        // may be empty in both cases.
        if (len == 0) break;
        std::size_t n = std::strlen(name);
        if (n == 0 || !value[0]) continue;
        for (Field &field : fields) {
            // Names may be shortened, and the first field in table order wins: "H" or "Help" sets
            // HelpContents, "HelpI" sets HelpIndex, "N" sets Name and "Nav" sets NavigationFile.
            if (n > std::strlen(field.Word) || strnicmp(name, field.Word, n) != 0) continue;
            VnlKivoCopyString(field.Text, value, &ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
            break;
        }
    }
    VnlKivoFreeMemory(text, kFile, __LINE__);
}

}  // namespace

// Rebuilds the agent list in steps: remove the old list, copy names and directories within section
// 2, search and read files without it, then put the finished list in place. Other threads that
// enter section 2 see either no list or a complete one.
void SetUpAgentConfiguration(KIVOWorkingSet *workingSet) {
    if (!workingSet || !workingSet->StartupBlock) return;
    KIVOWorkingSet *ws = workingSet;
    DeleteAgentConfiguration(ws);
    struct Agent {
        std::string name, directory;
    };
    std::vector<Agent> agents;
    OSCriticalSection(2, kFile, __LINE__);
    // The strings are copied because the extension list may change once section 2 is left. Names
    // of fewer than two characters are skipped.
    for (KIVOIsapiReference *ref = ws->ExtensionList; ref; ref = ref->Next)
        if (std::strlen(ref->Name) > 1) agents.push_back({ref->Name, ref->UrlBase});
    OSEndCriticalSection(2, kFile, __LINE__);
    // The directories are searched and the files read outside section 2.
    KivoAgentConfiguration *head = nullptr, **tail = &head;
    auto add = [&](const std::string &name, const std::string &directory, KIVOIniFiles *files) {
        auto *a = static_cast<KivoAgentConfiguration *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KivoAgentConfiguration), kFile, __LINE__));
        if (!a) return;
        std::snprintf(a->AgentName, sizeof a->AgentName, "%s", name.c_str());
        std::snprintf(a->Directory, sizeof a->Directory, "%s", directory.c_str());
        a->Files = files;
        *tail = a;
        tail = &a->Next;
    };
    for (const Agent &agent : agents) add(agent.name, agent.directory, find_ini_files(ws, agent.directory.c_str()));
    std::string ini = std::string(ws->StartupBlock->WBEMDirectory) + "/ini";
    // This entry is added only if the directory holds .ini files, whereas an extension is listed
    // even without any.
    if (KIVOIniFiles *files = find_ini_files(ws, ini.c_str())) add("NonKIVO", ini, files);
    for (KivoAgentConfiguration *a = head; a; a = a->Next)
        for (KIVOIniFiles *f = a->Files; f; f = f->Next) read_agent_texts(ws, a->Directory, f);
    OSCriticalSection(2, kFile, __LINE__);
    // Another call may have stored a list since the removal above, so the pointer found here is
    // taken out and freed too.
    auto *old = static_cast<KivoAgentConfiguration *>(ws->AgentConfiguration);
    ws->AgentConfiguration = head;
    OSEndCriticalSection(2, kFile, __LINE__);
    free_agents(old);
}

// The list is detached within section 2 and freed after leaving it. Code that walks the list must
// therefore stay in section 2 for as long as it uses the entries.
void DeleteAgentConfiguration(KIVOWorkingSet *workingSet) {
    if (!workingSet) return;
    OSCriticalSection(2, kFile, __LINE__);
    auto *old = static_cast<KivoAgentConfiguration *>(workingSet->AgentConfiguration);
    workingSet->AgentConfiguration = nullptr;
    OSEndCriticalSection(2, kFile, __LINE__);
    free_agents(old);
}
