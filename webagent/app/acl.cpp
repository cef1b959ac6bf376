// Accounts: the built-in and configured lists and the access-control file.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <md5.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vnl/kivo.h"
#include "vnl/vnl_path.h"
#include "webagent/app/accounts.h"
#include "webagent/app/acl.h"
#include "webagent/app/ini.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"

// Keeps the account list in ws->Accounts in step with an access file on disk. VnlKivoReadACL takes
// the file only if its signature and the check value of each record hold; otherwise it rebuilds
// the list through build_list and saves it with WriteACL. The list is either a pool block or the
// static UserGroupList, and a record with zero Size ends it. Reading and writing the file happen
// inside critical section 2 and under the file's own write lock.
static const char kFile[] = "access";

#define KIVO_ACCOUNT(name) {KIVO_USER_GROUP_SIZE, 0, name, name, "", "", ""}
// Not const, because build_list writes hashes and check values into it. The empty last entry has
// zero Size and stops the loops.
KivoUserGroup UserGroupList[6] = {
    KIVO_ACCOUNT("anonymous"), KIVO_ACCOUNT("login in progress..."), KIVO_ACCOUNT("administrator"),
    KIVO_ACCOUNT("operator"),  KIVO_ACCOUNT("user"),                 {},
};
// Copied to the front of a configured list, so these two accounts exist whatever the installation
// text says.
const KivoUserGroup HiddenGroupList[3] = {KIVO_ACCOUNT("anonymous"), KIVO_ACCOUNT("login in progress..."), {}};
#undef KIVO_ACCOUNT

// 24 characters and the terminating zero, all of which are written to the file. Changing the text
// makes existing files fail the comparison and be rebuilt.
const char WbemAclSignature[25] = "Varnel-WBEM-AclFile, 1.1";

namespace {

constexpr uint32_t kSignatureSize = sizeof WbemAclSignature;
constexpr const char *kLoginGroups[] = {"administrator", "operator", "user"};

// Must run after the last change to any of the four joined fields, or the record is rejected when
// the file is next read.
void check_value(KivoUserGroup *g) {
    std::string text = std::string(g->UserName) + ":" + g->Group + ":" + g->Third + ":" + g->PasswordHash;
    VnlKivoMD5Buffer(text.c_str(), g->CheckValue);
}

void set_hash(KivoUserGroup *g, const std::string &nameAndPassword) {
    VnlKivoMD5Buffer(nameAndPassword.c_str(), g->PasswordHash);
}

std::size_t count(const KivoUserGroup *list) {
    std::size_t n = 0;
    while (list && list[n].Size != 0) ++n;
    return n;
}

// Tells the static table from a pool block, since the table must not be handed to
// VnlKivoFreeMemory.
bool is_builtin(const void *list) { return list == static_cast<const void *>(UserGroupList); }

void free_list(KIVOWorkingSet *ws) {
    if (ws->Accounts && !is_builtin(ws->Accounts)) VnlKivoFreeMemory(ws->Accounts, kFile, __LINE__);
    ws->Accounts = nullptr;
}

// The initial password of a built-in account, from the settings file; empty
// when the file or the entry is missing.
std::string initial_password(const char *account) {
    char path[512];
    VnlKivoPasswordSettingsPath(path, sizeof path);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text;
    char buf[1024];
    // Reads at most 64 blocks of 1024 bytes, so text past 64 KiB is not looked at.
    for (int i = 0; i < 64; ++i) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        text.append(buf, std::size_t(r));
    }
    ::close(fd);
    const char *pos = nullptr;
    uint32_t len = 0;
    char name[80], value[260];
    for (int i = 0; i < 64; ++i) {
        VnlKivoGetSectionRecord(text.c_str(), "[InitialPasswords]", &pos, &len, name, sizeof name, value,
                                sizeof value);
        if (len == 0) break;
        if (std::strcmp(name, account) == 0) return value;
    }
    return std::string();
}

void ensure_installation_text(KIVOWorkingSet *ws) {
    if (ws->IniTexts[0] || !ws->StartupBlock) return;
    std::string path = std::string(ws->StartupBlock->ExtensionBase) + "/vnlkivd.ini";
    ws->IniTexts[0] = VnlKivoReadIniFile(ws, path.c_str());
}

// Opens the file read-write, created when missing, private to the owner,
// with the whole-file write lock.
int open_acl(KIVOWorkingSet *ws, int extra) {
    char path[600];
    VnlKivoGetAclFileName(ws, path);
    int fd = sopen(path, KIVO_O_RDWR | extra, KIVO_LOCK_WRITE, 0600);
    // The mode given to sopen counts only when the file is created; this narrows one that already
    // exists.
    if (fd >= 0) ::fchmod(fd, 0600);
    return fd;
}

// Loops because read may return less than asked. Reaching the end of the file before size bytes is
// a failure.
bool read_all(int fd, void *buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t r = ::read(fd, static_cast<char *>(buffer) + done, size - done);
        if (r <= 0) return false;
        done += std::size_t(r);
    }
    return true;
}

bool write_all(int fd, const void *buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t w = ::write(fd, static_cast<const char *>(buffer) + done, size - done);
        if (w <= 0) return false;
        done += std::size_t(w);
    }
    return true;
}

}  // namespace

const char *VnlKivoPasswordSettingsPath(char *buffer, std::size_t size) {
    std::snprintf(buffer, size, "%s", vnl_path("/opt/varnel/webagent/etc/passwords.ini").c_str());
    return buffer;
}

// The output needs 33 bytes: 32 upper-case hex digits and a zero. A null text gives the hash of no
// input.
void VnlKivoMD5Buffer(const char *text, char *output) {
    if (!output) return;
    MD5_CTX ctx;
    unsigned char digest[16];
    MD5Init(&ctx);
    if (text) MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text), std::strlen(text));
    MD5Final(digest, &ctx);
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        output[2 * i] = kHex[digest[i] >> 4];
        output[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    output[32] = '\0';
}

// The match is exact, including case.
int IsValidGroup(const char *group) {
    if (!group) return 0;
    for (const char *g : kLoginGroups)
        if (std::strcmp(g, group) == 0) return 1;
    return 0;
}

// Without a working set or startup block the file is placed in the current directory.
char *VnlKivoGetAclFileName(KIVOWorkingSet *workingSet, char *buffer) {
    const char *data = workingSet && workingSet->StartupBlock ? workingSet->StartupBlock->WBEMDirectory : ".";
    std::sprintf(buffer, "%s/VNLKIVD.ACL", data);
    return buffer;
}

namespace {

// Builds the list from the installation text as held; reads no file but the
// password settings.
void build_list(KIVOWorkingSet *ws) {
    const char *text = ws->IniTexts[0];
    char name[80], value[260];
    uint32_t len = 0;
    // Accepts a key that is "Account" or a leading part of it in either case: "acc" passes,
    // "Account1" is too long. It looks at whatever record was last read into name.
    auto is_account = [&name]() {
        std::size_t n = std::strlen(name);
        return n > 0 && n <= 7 && strnicmp(name, "Account", n) == 0;
    };
    std::size_t entries = 0;
    const char *pos = nullptr;
    // First pass, which only counts the entries so that the list can be allocated in one piece.
    for (int i = 0; text && i < 100000; ++i) {
        VnlKivoGetSectionRecord(text, "[DefaultUserGroups]", &pos, &len, name, sizeof name, value, sizeof value);
        if (len == 0) break;
        if (is_account()) ++entries;
    }
    if (entries > 0) {
        // One record more than needed is requested as the end marker: 2 hidden accounts and 3
        // entries make 6.
        std::size_t hidden = count(HiddenGroupList);
        auto *list = static_cast<KivoUserGroup *>(VnlKivoCallocMemory(
            &ws->PoolRoot, &ws->PoolGroup, uint32_t(hidden + entries + 1), sizeof(KivoUserGroup), kFile, __LINE__));
        // Leaves ws->Accounts as it was.
        if (!list) return;
        std::memcpy(list, HiddenGroupList, hidden * sizeof(KivoUserGroup));
        std::size_t n = hidden;
        // Starts the second pass from the top of the section.
        pos = nullptr;
        for (int i = 0; i < 100000 && n < hidden + entries; ++i) {
            VnlKivoGetSectionRecord(text, "[DefaultUserGroups]", &pos, &len, name, sizeof name, value,
                                    sizeof value);
            if (len == 0) break;
            if (!is_account()) continue;
            // A value reads "name:password;group". Cutting it at the semicolon leaves the part
            // that is hashed.
            char *semi = std::strchr(value, ';');
            if (!semi) continue;
            *semi = '\0';
            char *group = semi + 1;
            while (*group == ' ' || *group == '\t') ++group;
            // A skipped entry does not advance n, so the next good one takes its slot and the list
            // has no gaps.
            if (!IsValidGroup(group)) continue;
            char *colon = std::strchr(value, ':');
            if (!colon || std::size_t(colon - value) >= sizeof list[n].UserName) continue;
            KivoUserGroup *g = &list[n];
            g->Size = KIVO_USER_GROUP_SIZE;
            std::snprintf(g->Group, sizeof g->Group, "%s", group);
            VnlKivoTrimWhiteSpace(g->Group);
            // The hash covers name, colon and password together, the same form the built-in
            // accounts use below.
            set_hash(g, VnlKivoTrimWhiteSpace(value));
            std::memcpy(g->UserName, value, std::size_t(colon - value));
            ++n;
        }
        // Done last, when the fields are final, and for the hidden accounts too.
        for (std::size_t i = 0; i < n; ++i) check_value(&list[i]);
        // The old list is released only after the new one is complete.
        free_list(ws);
        ws->Accounts = list;
        return;
    }
    bool defaults = OSUseDefaultPasswords() != 0;
    for (KivoUserGroup *g = UserGroupList; g->Size; ++g) {
        // The table is static and may hold a hash from an earlier build.
        g->PasswordHash[0] = '\0';
        // Built-in accounts are named after their groups, so this test picks the three login
        // accounts and leaves out the two hidden ones.
        if (defaults && IsValidGroup(g->UserName)) {
            std::string pw = initial_password(g->UserName);
            if (!pw.empty()) set_hash(g, std::string(g->UserName) + ":" + pw);
        }
        check_value(g);
    }
    free_list(ws);
    ws->Accounts = UserGroupList;
}

}  // namespace

// Rebuilds the list in memory only; the access file is neither read nor written.
void GetDefaultUserGroups(KIVOWorkingSet *ws) {
    if (!ws) return;
    ensure_installation_text(ws);
    build_list(ws);
}

void VnlKivoReadACL(KIVOWorkingSet *ws) {
    if (!ws) return;
    // The installation text is read before the section: its reader takes
    // section 3, which is never taken inside 2.
    ensure_installation_text(ws);
    OSCriticalSection(2, kFile, __LINE__);
    int fd = open_acl(ws, 0);
    // When the file cannot be opened, the current list stays in use.
    if (fd < 0) {
        OSEndCriticalSection(2, kFile, __LINE__);
        return;
    }
    bool ok = false;
    KivoUserGroup *list = nullptr;
    struct stat st {};
    char signature[kSignatureSize];
    // A file that open_acl has just created is empty and lands here, which leads to the first
    // write.
    if (::fstat(fd, &st) != 0 || st.st_size <= off_t(kSignatureSize)) {
        DebugOutput("VnlKivoReadACL: creating file\n");
    } else if (!read_all(fd, signature, kSignatureSize) ||
               std::memcmp(signature, WbemAclSignature, kSignatureSize) != 0) {
        DebugOutput("VnlKivoReadACL: error in signature\n");
    } else {
        std::size_t rest = std::size_t(st.st_size) - kSignatureSize;
        // The spare record holds a partial tail and later becomes the end marker. With two and a
        // half records in the file, 3 are allocated and the third is wiped.
        std::size_t records = rest / sizeof(KivoUserGroup) + 1;
        list = static_cast<KivoUserGroup *>(VnlKivoCallocMemory(
            &ws->PoolRoot, &ws->PoolGroup, 1, uint32_t(records * sizeof(KivoUserGroup)), kFile, __LINE__));
        if (!list || !read_all(fd, list, rest)) {
            DebugOutput("VnlKivoReadACL: error reading file\n");
        } else if (list[0].Size != KIVO_USER_GROUP_SIZE) {
            DebugOutput("VnlKivoReadACL: error invalid record size\n");
        } else {
            ok = true;
            // Only whole records count; a tail shorter than one is left out.
            std::size_t whole = rest / sizeof(KivoUserGroup);
            for (std::size_t i = 0; i < whole && list[i].Size != 0; ++i) {
                // Worked on as a copy, because check_value overwrites the stored value that it is
                // compared with.
                KivoUserGroup copy = list[i];
                // Bytes from the file may lack a terminator, and check_value reads these fields as
                // C strings.
                copy.UserName[63] = copy.Group[63] = copy.Third[63] = copy.PasswordHash[32] = '\0';
                check_value(&copy);
                if (std::memcmp(copy.CheckValue, list[i].CheckValue, 33) != 0) {
                    DebugOutput("VnlKivoReadACL: error invalid hash\n");
                    // One bad record rejects the whole file, not just that account.
                    ok = false;
                    break;
                }
            }
            if (ok) std::memset(&list[whole], 0, (records - whole) * sizeof(KivoUserGroup));
        }
    }
    if (ok) {
        free_list(ws);
        ws->Accounts = list;
        ::close(fd);
        OSEndCriticalSection(2, kFile, __LINE__);
        return;
    }
    // A list that failed its checks was never put in ws->Accounts, so it is freed here by itself.
    if (list) VnlKivoFreeMemory(list, kFile, __LINE__);
    free_list(ws);
    build_list(ws);
    char path[600];
    // The rejected file is unlinked, so WriteACL creates a new one.
    VnlKivoGetAclFileName(ws, path);
    ::unlink(path);
    ::close(fd);
    // WriteACL enters the section and opens the file itself, so both are given up before the call.
    OSEndCriticalSection(2, kFile, __LINE__);
    WriteACL(ws);
}

void WriteACL(KIVOWorkingSet *ws) {
    if (!ws) return;
    OSCriticalSection(2, kFile, __LINE__);
    int fd = open_acl(ws, KIVO_O_TRUNC);
    if (fd >= 0) {
        // With no list in memory, the built-in accounts are written.
        const auto *list = static_cast<const KivoUserGroup *>(ws->Accounts ? ws->Accounts : UserGroupList);
        bool ok = write_all(fd, WbemAclSignature, kSignatureSize);
        // The zero-Size end record is not written; the reader supplies its own end marker. The
        // first failed write stops the loop.
        for (std::size_t i = 0; ok && list[i].Size != 0; ++i) ok = write_all(fd, &list[i], sizeof list[i]);
        ::close(fd);
    }
    OSEndCriticalSection(2, kFile, __LINE__);
}

void VnlKivoDeleteUserDirectory(KIVOWorkingSet *ws, uint32_t userNumber) {
    if (!ws || !ws->StartupBlock) return;
    char directory[600];
    std::snprintf(directory, sizeof directory, "%s/cache/USER%04X", ws->StartupBlock->WBEMDirectory, userNumber);
    // Most sessions never made theirs: an empty or missing one costs one call.
    if (::rmdir(directory) == 0 || errno == ENOENT) return;
    std::string pattern = std::string(directory) + "/*.*";
    // Mask 0x10 empties subdirectories but spares hidden and read-only files. If one of those
    // remains, the rmdir below fails and the directory stays.
    VnlKivoDeleteFiles(ws, ws->PoolGroup, pattern.c_str(), 0x10);
    ::rmdir(directory);
}
