// Named options: on/off flags, valued options and their recording.
#include <cstdio>
#include <cstring>
#include <string>

#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/user_options.h"
#include "webagent/base/working_set.h"

// Applies one named option at a time and keeps a text list of those accepted.
// VnlKivoConfigureUserOptions reads the value both as a number and as an on/off word, then the
// branch for the name decides which reading counts and whether it is in range. Results go to the
// working set or to process-wide variables. Accepted options end in record, which holds them as
// name=value entries separated by semicolons. Changes to the working set here are made under
// section 2, which each branch gives back before record takes it again.
static const char kFile[] = "options";

extern "C" {
// Becomes 0 or 1 through the option of the same name, which is ignored unless the debug form is
// available.
int VnlKivoForceBadPostFailure = 0;
}

// Each row holds a name, a polarity and a bit. With polarity 1 the bit is set when the option is
// on; with polarity 0 it is set when the option is off. The null name ends the search loop, so new
// rows go before it and the array size must grow with them.
extern "C" const KivoUserOptionFlag VnlKivoDefaultUserOptionFlags[14] = {
    {"IpSecurity", 0, 0x20},          {"UrlSynchronization", 0, 0x80}, {"RequestLogging", 1, 0x100},
    {"ActiveDiscovery", 0, 0x4},      {"AutoDeleteUsers", 0, 0x200},   {"DiscoveryMaster", 0, 0x400},
    {"FullDiscovery", 1, 0x800},      {"AnonymousAccess", 0, 0x10},    {"AutoDisableServer", 1, 0x4000},
    {"SleepModeCheck", 1, 0x40000},   {"LocalSecurityAccess", 1, 0x80000}, {"Scheduler", 0, 0x200000},
    {"TargetFileDelete", 0, 0x2000000}, {nullptr, 0, 0},
};

namespace {

// 1 for an on word, 0 for an off word, -1 for neither; a leading part of a
// word selects it and an empty value is on.
int on_off(const char *value) {
    // On words are tried first, which settles shared beginnings: "o" matches "on" and gives 1,
    // while "of" fits just "off" and gives 0. An empty value matches the first word. A value
    // longer than a word cannot match it, so "yess" gives -1.
    static const char *const on[] = {"enabled", "true", "on", "yes"};
    static const char *const off[] = {"disabled", "false", "off", "no"};
    std::size_t n = std::strlen(value);
    for (const char *w : on)
        if (n <= std::strlen(w) && strnicmp(value, w, n) == 0) return 1;
    for (const char *w : off)
        if (n <= std::strlen(w) && strnicmp(value, w, n) == 0) return 0;
    return -1;
}

// Text without a leading number gives 0, which options with a range starting at 1 then refuse.
// Characters after the number are ignored.
int number(const char *value) {
    int n = 0;
    if (std::sscanf(value, "%d", &n) != 1) n = 0;
    return n;
}

bool is(const char *name, const char *option) { return stricmp(name, option) == 0; }

// Frees the block only if the memory check accepts it, but clears the pointer in either case.
void drop(char **text) {
    if (*text && VnlKivoCheckMemory(*text, kFile, __LINE__)) VnlKivoFreePointer(text, kFile, __LINE__);
    *text = nullptr;
}

// Removes the entry whose whole name is `name`, then appends name[=value].
void record(KIVOWorkingSet *ws, const char *name, const char *value) {
    // The caller must not hold section 2 here, because a thread that enters a section twice is
    // aborted when section checking is on.
    OSCriticalSection(2, kFile, __LINE__);
    if (ws->UserOptions) {
        std::size_t n = std::strlen(name);
        char *p = ws->UserOptions;
        while (*p) {
            char *end = p + std::strcspn(p, ";");
            std::size_t len = std::strcspn(p, "=;");
            // Equal length makes this a whole-name match: UserExpiration has 14 characters and
            // does not match UserExpirationDays with 18. Case is ignored.
            if (len == n && strnicmp(p, name, n) == 0) {
                VnlKivoRemoveEntry(p);
                // A name has at most one entry, so the search can stop. It also must not go on,
                // since the removal changes the text that end points into.
                break;
            }
            p = *end ? end + 1 : end;
        }
        // An entry removed from the end leaves its separator behind.
        std::size_t len = std::strlen(ws->UserOptions);
        if (len > 0 && ws->UserOptions[len - 1] == ';') ws->UserOptions[len - 1] = '\0';
    }
    std::string entry;
    // The separator goes in front of the new entry, and only when something is left in the list,
    // so the list never starts with one.
    if (ws->UserOptions && *ws->UserOptions) entry = ";";
    entry += name;
    if (*value) entry.append("=").append(value);
    VnlKivoConcatenateString(&ws->UserOptions, entry.c_str(), &ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
    DebugOutput("%s: %s\n", "VnlKivoConfigureUserOptions", ws->UserOptions && *ws->UserOptions ? ws->UserOptions : "none");
    OSEndCriticalSection(2, kFile, __LINE__);
}

}  // namespace

void VnlKivoConfigureUserOptions(KIVOWorkingSet *ws, const char *name, const char *value) {
    if (!ws || !name || !value) return;
    bool accepted = false;
    int n = number(value);
    int word = on_off(value);
    if (is(name, "UserExpiration") || is(name, "UserExpirationDays")) {
        // The comma joins both assignments under the if, so a value out of range changes nothing
        // and is not recorded.
        if (n >= 1 && n <= 365) VnlKivoUserExpirationDays = n, accepted = true;
    } else if (is(name, "UserExpirationMinutes")) {
        // Negative values are refused like 0.
        if (n > 0 && n <= 1440) VnlKivoUserExpirationMinutes = n, accepted = true;
    } else if (is(name, "ForceBadPostFailure")) {
        char dir[260];
        // Returns without a record when the debug form is not available.
        if (!VnlKivoIsDebugFormAvailable(dir, sizeof dir)) return;
        if (word >= 0) VnlKivoForceBadPostFailure = word, accepted = true;
    } else if (is(name, "DiscoveryInterval")) {
        if (n > 0 && n <= 60) {
            OSCriticalSection(2, kFile, __LINE__);
            // The null test sits in the loop condition, so a working set without the array skips
            // the loop and the option is still accepted.
            for (uint32_t i = 0; ws->DiscoveryInterval && i < ws->AddressCount; ++i) ws->DiscoveryInterval[i] = uint32_t(n);
            OSEndCriticalSection(2, kFile, __LINE__);
            accepted = true;
        }
    } else if (is(name, "ReleaseFreeMemoryMinutes")) {
        if (n >= 0 && n <= 1440) VnlKivoReleaseFreeMemoryMinutes = n, accepted = true;
    } else if (is(name, "DefaultLanguage")) {
        OSCriticalSection(2, kFile, __LINE__);
        // At most three characters are kept, so "english" becomes "eng". An empty value selects
        // the default language of the OS layer.
        std::string lang = *value ? std::string(value, strnlen(value, 3)) : OSGetDefaultLanguage();
        VnlKivoCopyString(&ws->DefaultLanguage, lang.c_str(), &ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
        OSEndCriticalSection(2, kFile, __LINE__);
        accepted = true;
    } else if (is(name, "ClientProxy")) {
        OSCriticalSection(2, kFile, __LINE__);
        if (*value) VnlKivoCopyString(&ws->ClientProxy, value, &ws->PoolRoot, &ws->PoolGroup, kFile, __LINE__);
        else drop(&ws->ClientProxy);
        OSEndCriticalSection(2, kFile, __LINE__);
        accepted = true;
    } else if (is(name, "ClientProxySet")) {
        // Off removes the proxy. On leaves it as it is and is merely recorded, and any other word
        // is refused.
        if (word == 0) {
            OSCriticalSection(2, kFile, __LINE__);
            drop(&ws->ClientProxy);
            OSEndCriticalSection(2, kFile, __LINE__);
        }
        accepted = word >= 0;
    } else if (is(name, "ResetToDefault")) {
        SetOptionDefaults(ws);
        // Leaves before record, so the reset does not add itself to the list.
        return;
    } else if (strnicmp(name, "DiscoveryGroup", 14) == 0) {
        int index = 0;
        if (std::sscanf(name, "DiscoveryGroup%d", &index) != 1) index = 0;
        OSCriticalSection(2, kFile, __LINE__);
        // The sign is tested before the cast, because a negative index would turn into a large
        // unsigned one. With two addresses, indexes 0 and 1 are stored; a name without digits
        // means index 0.
        if (index >= 0 && uint32_t(index) < ws->AddressCount && n >= 0 && n <= 255 && ws->DiscoveryGroup)
            ws->DiscoveryGroup[index] = uint32_t(n);
        OSEndCriticalSection(2, kFile, __LINE__);
        accepted = true;
    } else {
        for (const KivoUserOptionFlag *f = VnlKivoDefaultUserOptionFlags; f->Name; ++f) {
            if (!is(name, f->Name)) continue;
            if (word < 0) {
                DebugOutput("%s: %s '%s'%s\n", f->Name, "value", value, " unknown flag set string, ignored");
                return;
            }
            OSCriticalSection(2, kFile, __LINE__);
            // The bit is set when word and polarity agree. AnonymousAccess=No has word 0 and
            // polarity 0, so 0x10 is set; IpSecurity=yes has word 1 and polarity 0, so 0x20 is
            // cleared.
            if ((word == 1) == (f->Polarity == 1)) ws->Flags |= f->Bit;
            else ws->Flags &= ~f->Bit;
            OSEndCriticalSection(2, kFile, __LINE__);
            DebugOutput("%s: %s '%s'%s\n", f->Name, word ? "on" : "off", value, "");
            accepted = true;
            break;
        }
    }
    // A name that matched no branch and no table row arrives here with accepted still false and is
    // dropped silently.
    if (accepted) record(ws, name, value);
}
