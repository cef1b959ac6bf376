// Login tokens, sessions, sequence slots and the access checks of a request.
#include <arpa/inet.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "webagent/app/acl.h"
#include "webagent/app/config_file.h"
#include "webagent/app/login.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/base/working_set.h"

static const char kFile[] = "security";

const char VarnelKIVDCookie[] = "Varnel-KIVD=";

// Prefixes compared without regard to case, so "/proxy/version" also admits "/PROXY/version?x=1".
// The null entry ends the walk in VnlKivoIsLoginUrl and must stay last.
const char *const KivoLoginFreeUrls[16] = {
    "/proxy/registration", "/proxy/registerkiva", "/proxy/Unregisterkiva", "/proxy/statusreport",
    "/proxy/loginresponse", "/proxy/version",      "/proxy/reconnect",      "/proxy/verify",
    "/proxy/lookuptag",     "/proxy/translatetag", "/activediscovery",      "/vnllogin.htm",
    "/vnllogin.jar",        "/webbum.gif",         "/vnllogo.gif",          nullptr,
};

namespace {

constexpr uint32_t kDebugSecurity = 0x10000;
constexpr uint32_t kOptionAnonymousOff = 0x10;
constexpr uint32_t kOptionIpSecurityOff = 0x20;
constexpr uint32_t kOptionLocalAccess = 0x80000;
constexpr std::size_t kTextLimit = 512;
const char kAnonymous[] = "anonymous";
const char kInProgress[] = "login in progress...";
const char kAdministrator[] = "administrator";

bool debug() { return DebugCategory(kDebugSecurity) != 0; }

void set_text(char *field, std::size_t size, const char *text) { std::snprintf(field, size, "%s", text ? text : ""); }

// Seconds cut to 32 bits. Ages are formed as unsigned differences, so they stay right even when
// the count wraps.
uint32_t now() { return uint32_t(OSGetTime()); }

// With `make` the records are created on first use; without it the result may be null and callers
// must check. A failed allocation leaves Logins null, so the next call with `make` tries again.
KivoLoginRecords *records(KIVOWorkingSet *ws, bool make) {
    if (!ws) return nullptr;
    if (!ws->Logins && make) {
        auto *l = static_cast<KivoLoginRecords *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KivoLoginRecords), kFile, __LINE__));
        if (l) {
            std::random_device rd;
            // The low bit keeps the seed from being zero, which an xorshift generator could not
            // leave.
            l->Random = rd() | 1;
        }
        ws->Logins = l;
    }
    return static_cast<KivoLoginRecords *>(ws->Logins);
}

uint32_t next_random(KivoLoginRecords *l) {
    // xorshift32: only mixed in, the token carries the proof.
    uint32_t x = l->Random ? l->Random : 0x9E3779B9u;
    // From a state of 1 the three steps give 0x2001, 0x2001 and 0x42021; the last is both stored
    // and returned.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    l->Random = x;
    return x;
}

// Searches the instance's accounts, or the built-in UserGroupList while none are loaded. An entry
// of Size 0 ends either list. Names must match in case, and the result points into the live list,
// not to a copy.
const KivoUserGroup *find_account(KIVOWorkingSet *ws, const char *user) {
    if (!ws || !user) return nullptr;
    const auto *list = static_cast<const KivoUserGroup *>(ws->Accounts ? ws->Accounts : UserGroupList);
    for (std::size_t i = 0; list[i].Size != 0; ++i)
        if (strncmp(list[i].UserName, user, sizeof list[i].UserName) == 0) return &list[i];
    return nullptr;
}

// The result is not null: a name without an account yields an empty text, which then goes into the
// digest like any other hash.
const char *hash_of(KIVOWorkingSet *ws, const char *user) {
    const KivoUserGroup *g = find_account(ws, user);
    return g ? g->PasswordHash : "";
}

bool is_login_group(const char *group) { return IsValidGroup(group) != 0; }

// The request's session, when its pointer is one of the instance's: the
// list only grows, so it is walked without the section.
KivoSession *session_of(HTTPRequestPacket *r) {
    if (!r || !r->User || !r->WorkingSet || !r->WorkingSet->Logins) return nullptr;
    auto *l = static_cast<KivoLoginRecords *>(r->WorkingSet->Logins);
    // The guard bounds the walk to the session limit even if the links formed a ring. r->User is
    // only compared, not read, until it has been found in the list.
    int guard = 0;
    for (KivoSession *s = l->Sessions; s && guard <= int(KIVO_SESSION_LIMIT); s = s->Next, ++guard)
        if (s == r->User) return s;
    return nullptr;
}

uint32_t token_address(HTTPRequestPacket *r) {
    KIVOWorkingSet *ws = r->WorkingSet;
    if (!ws || (ws->Flags & kOptionIpSecurityOff)) return htonl(0x7F000001u);
    return r->PeerAddress;
}

// The 0001 text's MD5: name, server, session, sequence, address, hash.
bool session_text(char *out, uint32_t address, uint32_t server, uint32_t session, uint32_t sequence,
                  const char *hash, int type) {
    char text[kTextLimit];
    // With a 32-character hash the text has 12 + 8 + 4 + 8 + 8 + 32 = 72 characters. Widths and
    // order are part of the token: a change here makes the session cookies already handed out
    // fail.
    int n = std::snprintf(text, sizeof text, "%s%08X%04X%08X%08X%s", VarnelKIVDCookie, unsigned(server),
                          unsigned(session), unsigned(sequence), unsigned(address), hash ? hash : "");
    if (n < 0 || std::size_t(n) >= sizeof text) {
        DebugOutput("CreateSecurityToken[%d]: buffer overflow check failed\n", type);
        text[0] = '\0';
    }
    VnlKivoMD5Buffer(text, out);
    return true;
}

// A Current of 0 marks a slot as free. Clearing it also disables the slot's Previous number,
// because FindSequenceSlot ignores both in a free slot. Number 0 is refused, as it would match
// slots that are free already.
void free_slot_of(KivoLoginRecords *l, uint32_t number) {
    if (!l || number == 0) return;
    for (OutstandingSequences *s = l->Slots; s; s = s->Next)
        if (s->Current == number) {
            s->Current = 0;
            return;
        }
}

// Only the names change; the session keeps its number, its times and its place in the list.
void make_anonymous(KivoSession *s) {
    set_text(s->UserName, sizeof s->UserName, kAnonymous);
    set_text(s->Group, sizeof s->Group, kAnonymous);
}

bool is_hex(const char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

// The width is clipped to what the cookie holds: with 22 characters, a field of 4 at 20 is read
// from 2 digits. A field past the end gives 0, and strtoul stops at the first character that is no
// hex digit.
uint32_t hex_field(const std::string &cookie, std::size_t at, std::size_t width) {
    if (cookie.size() < at + width) width = cookie.size() > at ? cookie.size() - at : 0;
    if (width == 0) return 0;
    std::string part = cookie.substr(at, width);
    return uint32_t(std::strtoul(part.c_str(), nullptr, 16));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The cookie "Varnel-KIVD=..." in a header text, up to its ";".
std::string find_cookie(const char *cookies) {
    if (!cookies) return std::string();
    const char *at = VnlKivoSubString(cookies, VarnelKIVDCookie, 1);
    if (!at) return std::string();
    return std::string(at, std::strcspn(at, ";"));
}

bool no_cookie_flag(HTTPRequestPacket *r) {
    static const char wanted[] = "HTTP_VARNEL_WBEM_FLAGS: NoCookie";
    const char *all = VnlKivoLookupVariable(r, "ALL_HTTP");
    for (const char *line = all; line && *line;) {
        // The 32 characters are the whole of `wanted`, so a line may go on after "NoCookie" and
        // still count.
        if (strnicmp(line, wanted, 32) == 0) return true;
        const char *nl = std::strchr(line, '\n');
        line = nl ? nl + 1 : nullptr;
    }
    return false;
}

// The copy is made before the old text is released, so a failed allocation leaves the field as it
// was, and `text` may be the old value itself. The old text is freed only if the pool's check
// accepts it.
void copy_request_text(HTTPRequestPacket *r, char **field, const char *text) {
    uint32_t group = r->PoolGroup;
    char *fresh = VnlKivoDuplicateString(text, &r->WorkingSet->PoolRoot, &group, kFile, __LINE__);
    if (!fresh) return;
    if (*field && VnlKivoCheckMemory(*field, kFile, __LINE__)) VnlKivoFreeMemory(*field, kFile, __LINE__);
    *field = fresh;
}

// Below the limit a session is added; at the limit the one unused longest is taken over, except
// `avoid`, which the caller still holds. `number` counts only when `honoured`. The caller holds
// section 6, since both ways change shared records.
KivoSession *new_session(HTTPRequestPacket *r, KivoLoginRecords *l, bool honoured, uint32_t number,
                         const KivoSession *avoid) {
    KIVOWorkingSet *ws = r->WorkingSet;
    if (l->SessionCount < KIVO_SESSION_LIMIT) {
        auto *s = static_cast<KivoSession *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KivoSession), kFile, __LINE__));
        if (!s) return nullptr;
        if (honoured) {
            s->SessionNumber = number;
        } else {
            // A number still in use is never given twice.
            for (int tries = 0; tries < 1000; ++tries) {
                // The cookie has four hex digits for the session, so 0x1002A has to become 002A
                // here, before it is compared with the numbers in use.
                uint32_t n = VnlKivoGetNextUser(ws) & 0xFFFF;
                bool used = false;
                for (KivoSession *o = l->Sessions; o; o = o->Next) used = used || o->SessionNumber == n;
                if (!used) {
                    s->SessionNumber = n;
                    break;
                }
            }
        }
        // The session is filled in before it is linked at the tail: session_of walks the list
        // without the section and must not meet a half-made entry.
        make_anonymous(s);
        s->Created = s->LastUsed = now();
        KivoSession **tail = &l->Sessions;
        while (*tail) tail = &(*tail)->Next;
        *tail = s;
        ++l->SessionCount;
        return s;
    }
    KivoSession *oldest = nullptr;
    for (KivoSession *o = l->Sessions; o; o = o->Next)
        if (o != avoid && (!oldest || o->LastUsed < oldest->LastUsed)) oldest = o;
    if (!oldest) return nullptr;
    // A session taken over keeps its number, so the files stored under that number are removed
    // before the next user gets it. Its last sequence number is freed too, so its old cookie finds
    // no slot.
    VnlKivoDeleteUserDirectory(ws, oldest->SessionNumber);
    make_anonymous(oldest);
    oldest->Created = oldest->LastUsed = now();
    free_slot_of(l, oldest->CurrentSequence);
    return oldest;
}

// An honoured server id lets the client's session number stand. Besides the instance's own id this
// is 0xFFFFFFFF, which VnlKivoUpdateUserToken sets for requests with the NoCookie flag.
bool honoured_id(KIVOWorkingSet *ws, uint32_t serverId) { return serverId == ws->ServerId || serverId == 0xFFFFFFFFu; }

KivoSession *find_session(KivoLoginRecords *l, uint32_t number) {
    for (KivoSession *s = l->Sessions; s; s = s->Next)
        if (s->SessionNumber == number) return s;
    return nullptr;
}

// Expires a found session that was idle too long.
void expire(KivoLoginRecords *l, KivoSession *s) {
    // An idle time of exactly CookieExpiration still passes. LastUsed is not touched, so the
    // caller has to renew it when it goes on with the session.
    if (now() - s->LastUsed > CookieExpiration) {
        make_anonymous(s);
        free_slot_of(l, s->CurrentSequence);
    }
}

// Replaces the slot's number and keeps the old one, with its name, as Previous. If Current is 0x10
// and becomes 0x20, a request still under way with 0x10 remains valid; after the next change 0x10
// is forgotten.
uint32_t rotate(HTTPRequestPacket *r, KivoLoginRecords *l, OutstandingSequences *slot, uint32_t fresh, bool stamp) {
    KivoSession *s = session_of(r);
    slot->Previous = slot->Current;
    std::memcpy(slot->PreviousName, slot->Name, sizeof slot->Name);
    if (fresh == 0) {
        // Zero means a free slot, so it cannot serve as a number; a sum that happens to be zero is
        // drawn again.
        for (int i = 0; i < 8 && fresh == 0; ++i)
            fresh = uint32_t(reinterpret_cast<uintptr_t>(slot)) + now() + next_random(l);
    }
    slot->Current = fresh;
    // The number is bound to the session's user at this moment. token_accepted later compares that
    // name, so a caller must set the session's user before it asks for a number.
    set_text(slot->Name, sizeof slot->Name, s ? s->UserName : kAnonymous);
    // Without `stamp` the slot keeps its first issue time, so replacing the number does not
    // lengthen its life.
    if (stamp || slot->Issued == 0) slot->Issued = now();
    return slot->Current;
}

// Gives the number that follows `number`. If it is the slot's Current, the slot rotates; if it is
// only the Previous one, the Current is returned unchanged, so parallel requests with the same old
// cookie end up with one new number. Passing 0 asks for a free or new slot.
uint32_t issue(HTTPRequestPacket *r, uint32_t number, uint32_t fresh, bool stamp) {
    KivoLoginRecords *l = records(r->WorkingSet, true);
    if (!l) return 0;
    OutstandingSequences *last = nullptr;
    OutstandingSequences *slot = FindSequenceSlot(r, number, &last);
    if (!slot) {
        KIVOWorkingSet *ws = r->WorkingSet;
        slot = static_cast<OutstandingSequences *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(OutstandingSequences), kFile, __LINE__));
        if (!slot) return 0;
        // FindSequenceSlot has already found the tail, so the new slot is appended without a
        // second walk. `last` is null only for an empty list.
        if (last) last->Next = slot;
        else l->Slots = slot;
        return rotate(r, l, slot, fresh, true);
    }
    if (slot->Current == number) return rotate(r, l, slot, fresh, stamp);
    return slot->Current;
}

std::string header_user(HTTPRequestPacket *r) {
    return r->ForwardedUserName && r->ForwardedUserName[0] ? r->ForwardedUserName : kAnonymous;
}

// Test-only: VNL_TEST_KIVO_LOGIN_STEP_MS (1 to 200) shortens the step.
uint32_t delay_step_ms() {
    // Read once per process, so later changes of the environment have no effect. "5" gives 5 ms;
    // "0", "abc" and "500" are not clipped to the range but give the default step.
    static const uint32_t step = [] {
        const char *v = std::getenv("VNL_TEST_KIVO_LOGIN_STEP_MS");
        unsigned long n = v && *v ? std::strtoul(v, nullptr, 10) : 0;
        return n >= 1 && n <= KIVO_LOGIN_DELAY_STEP_MS ? uint32_t(n) : KIVO_LOGIN_DELAY_STEP_MS;
    }();
    return step;
}

// The failure record of an account (name) or a peer (no name); a new one
// takes the record used longest ago.
KivoLoginFailure *failure_record(KivoLoginRecords *l, const char *name, uint32_t address) {
    KivoLoginFailure *oldest = nullptr;
    uint32_t t = now();
    for (KivoLoginFailure &f : l->Failures) {
        // A count lapses once its record has been quiet for longer than CookieExpiration. Last
        // stays set, so the record is still found under its name or address.
        if (f.Count != 0 && t - f.Last > CookieExpiration) f.Count = 0;
        // The stored name is cut to the field's size less one, so only that many characters are
        // compared and an overlong name finds its own record again. An empty Name marks a peer's
        // record.
        bool same = name ? (f.Name[0] && std::strncmp(f.Name, name, sizeof f.Name - 1) == 0)
                         : (!f.Name[0] && f.Address == address);
        // A Last of 0 means the record was not used yet. Without this test an empty record would
        // pass for the one of peer address 0.
        if (same && f.Last != 0) return &f;
        // Unused records have the smallest Last, so they are taken before one that is in use.
        if (!oldest || f.Last < oldest->Last) oldest = &f;
    }
    std::memset(oldest, 0, sizeof *oldest);
    if (name) set_text(oldest->Name, sizeof oldest->Name, name[0] ? name : kAnonymous);
    oldest->Address = name ? 0 : address;
    oldest->Last = t;
    return oldest;
}

// Counts a login attempt against its account and peer before it is checked,
// so that attempts made at once still wait in turn; the wait it must make.
uint32_t count_attempt(HTTPRequestPacket *r, const std::string &named) {
    KivoLoginRecords *l = records(r->WorkingSet, true);
    if (!l) return 0;
    KivoLoginFailure *account = failure_record(l, named.c_str(), 0);
    KivoLoginFailure *peer = failure_record(l, nullptr, r->PeerAddress);
    // The worse of the two counts decides: 1 failure for the account and 7 for the peer give the
    // wait for 7. It is read before this attempt is added, so the attempt pays for the earlier
    // ones only.
    uint32_t failures = account->Count > peer->Count ? account->Count : peer->Count;
    uint32_t t = now();
    for (KivoLoginFailure *f : {account, peer}) {
        // The count stops at 65535; a wrap to 0 would end the waiting.
        if (f->Count < 0xFFFF) ++f->Count;
        f->Last = t;
    }
    return VnlKivoLoginDelayMs(failures);
}

// A success clears the account and the peer together. Otherwise the attempts that count_attempt
// added in advance would go on slowing down a user who logs in correctly.
void clear_failures(HTTPRequestPacket *r, const std::string &named) {
    KivoLoginRecords *l = records(r->WorkingSet, false);
    if (!l) return;
    failure_record(l, named.c_str(), 0)->Count = 0;
    failure_record(l, nullptr, r->PeerAddress)->Count = 0;
}

}  // namespace

// ---- sequence slots -------------------------------------------------------

OutstandingSequences *FindSequenceSlot(HTTPRequestPacket *r, uint32_t number, OutstandingSequences **last) {
    if (last) *last = nullptr;
    KivoLoginRecords *l = r ? records(r->WorkingSet, false) : nullptr;
    if (!l) return nullptr;
    OutstandingSequences *match = nullptr, *free = nullptr;
    uint32_t t = now();
    // The walk goes on after a match because it also retires numbers that are too old and finds
    // the tail for `last`.
    for (OutstandingSequences *s = l->Slots; s; s = s->Next) {
        if (s->Current != 0 && t - s->Issued > CookieExpiration) s->Current = 0;
        // Only an occupied slot can match, by its current or its previous number. Zero is left out
        // since it stands for a free slot.
        if (!match && number != 0 && s->Current != 0 && (s->Current == number || s->Previous == number)) match = s;
        if (!free && s->Current == 0) free = s;
        if (last) *last = s;
    }
    // The result may be a slot that is merely free, so callers compare the numbers again before
    // they rely on it.
    return match ? match : free;
}

// Returns 1 for a slot's current number, 2 for its previous one and 0 otherwise. `name` needs room
// for 64 characters and receives the user that very number was issued for, which may differ
// between the two.
int IsValidSequence(HTTPRequestPacket *r, uint32_t number, char *name) {
    OutstandingSequences *slot = FindSequenceSlot(r, number, nullptr);
    if (!slot) return 0;
    if (slot->Current == number) {
        if (name) set_text(name, 64, slot->Name);
        return 1;
    }
    if (number != 0 && slot->Previous == number) {
        if (name) set_text(name, 64, slot->PreviousName);
        return 2;
    }
    return 0;
}

// The first wait comes at KIVO_LOGIN_FREE_FAILURES failures and grows by one step for each further
// failure. Two failures beyond that threshold make 3 steps, or 600 ms at 200 ms a step, unless the
// cap on steps is lower.
uint32_t VnlKivoLoginDelayMs(uint32_t failures) {
    if (failures < KIVO_LOGIN_FREE_FAILURES) return 0;
    uint32_t steps = failures - KIVO_LOGIN_FREE_FAILURES + 1;
    if (steps > KIVO_LOGIN_DELAY_STEPS) steps = KIVO_LOGIN_DELAY_STEPS;
    return steps * delay_step_ms();
}

// Lets issue choose the number and restarts the slot's age, so a client that keeps sending
// requests does not run into the expiry.
uint32_t GetSequenceNumber(HTTPRequestPacket *r, uint32_t number) { return r ? issue(r, number, 0, true) : 0; }

// Stores the caller's number in place of a drawn one, unless it is 0, and leaves the slot's age
// running.
uint32_t SetSequenceNumber(HTTPRequestPacket *r, uint32_t number, uint32_t newNumber) {
    return r ? issue(r, number, newNumber, false) : 0;
}

// ---- sessions -------------------------------------------------------------

KivoSession *OpenHttpSession(HTTPRequestPacket *r, uint32_t serverId, uint32_t sessionNumber) {
    // Takes no section itself; VnlKivoUpdateUserToken calls it inside section 6. An honoured
    // number without a session gets a new session under that same number, while a number under
    // another server id is dropped and a new one drawn.
    if (!r || !r->WorkingSet) return nullptr;
    KivoLoginRecords *l = records(r->WorkingSet, true);
    KivoSession *s = nullptr;
    if (l) {
        bool honoured = honoured_id(r->WorkingSet, serverId);
        s = honoured ? find_session(l, sessionNumber) : nullptr;
        if (s) {
            expire(l, s);
            s->LastUsed = now();
        } else {
            s = new_session(r, l, honoured, sessionNumber, nullptr);
        }
    }
    if (!s) DebugOutput("OpenHttpSession[%d]: fatal error, no session created\n", r->Socket);
    return s;
}

void VnlKivoDropLoginRecords(KIVOWorkingSet *ws) {
    if (!ws || !ws->Logins) return;
    // An intact block stays in use with its sessions. For a damaged one only the pointer is
    // dropped, and the next call of records with `make` starts with empty lists, so clients begin
    // anonymously again.
    if (VnlKivoCheckMemory(ws->Logins, kFile, __LINE__)) return;
    // The block is damaged: its lists cannot be walked.
    ws->Logins = nullptr;
}

// ---- tokens ---------------------------------------------------------------

int CreateSecurityToken(char *output, uint32_t *length, uint32_t type, ...) {
    if (!output || !length) return 0;
    // *length is the room on entry and the token's length on return, with 0 for a failure. The
    // arguments depend on the type: address, server, session, sequence and hash for 1, 2 and 4,
    // followed by the token for 4, or by token, cookie, user and user hash for 2; token, cookie
    // and hash for 3.
    uint32_t room = *length;
    output[0] = '\0';
    *length = 0;
    va_list ap;
    va_start(ap, type);
    int ok = 0;
    if (type == 0) {
        if (debug()) DebugOutput("CreateSecurityToken[%d]: disabled\n", int(type));
    } else if ((type == 1 || type == 2 || type == 4) && room >= 65) {
        // The 65 bytes asked for above hold the longest result, two digests of 32 digits and the
        // final null. The values must be fetched in the order the callers pass them, as a variable
        // argument list has no names or types.
        uint32_t address = va_arg(ap, uint32_t), server = va_arg(ap, uint32_t);
        uint32_t session = va_arg(ap, uint32_t), sequence = va_arg(ap, uint32_t);
        const char *hash = va_arg(ap, const char *);
        session_text(output, address, server, session, sequence, hash, int(type));
        *length = 32;
        ok = 1;
        if (type == 2) {
            const char *token = va_arg(ap, const char *), *cookie = va_arg(ap, const char *);
            const char *user = va_arg(ap, const char *), *userHash = va_arg(ap, const char *);
            // The second digest is added only if the first half of the client's token is right. If
            // not, the length stays 32, and token_accepted refuses the 64-character token because
            // the sizes differ.
            if (token && std::strlen(token) >= 32 && std::strncmp(token, output, 32) == 0 && cookie) {
                char text[kTextLimit];
                // Exactly 68 characters of the cookie count: 12 of name, 24 of numbers and type,
                // and the 32 of the first digest. This ties the password proof to that session and
                // sequence number.
                int n = std::snprintf(text, sizeof text, "%68.68s%s%s", cookie, user ? user : "",
                                      userHash ? userHash : "");
                if (n < 0 || std::size_t(n) >= sizeof text) {
                    DebugOutput("CreateSecurityToken[%d]: buffer overflow check failed\n", int(type));
                    text[0] = '\0';
                }
                VnlKivoMD5Buffer(text, output + 32);
                *length = 64;
            } else {
                if (debug()) DebugOutput("CreateSecurityToken[%dpw]: user/password rejected\n", int(type));
            }
        } else if (type == 4) {
            const char *token = va_arg(ap, const char *);
            if (token && std::strncmp(token, output, 32) == 0) {
                std::size_t n = strnlen(token, 32);
                std::memcpy(output, token, n);
                output[n] = '\0';
                *length = uint32_t(n);
            } else {
                if (debug()) DebugOutput("CreateSecurityToken[%dac]: user/password rejected\n", int(type));
            }
        }
    } else if (type == 3) {
        const char *token = va_arg(ap, const char *), *cookie = va_arg(ap, const char *);
        const char *hash = va_arg(ap, const char *);
        if (token && cookie && std::strlen(cookie) >= 116 && std::strlen(token) < room) {
            // The digest at 84 was made while the hash stood in its place, so the check puts the
            // hash back and digests the whole cookie again. The 116 characters required are 84 +
            // 32. This mirrors VnlKivoCreateProxyToken, and the two must change together.
            std::string copy(cookie);
            std::string saved = copy.substr(84, 32);
            std::string key = hash && std::strlen(hash) == 32 ? std::string(hash) : std::string(32, '0');
            copy.replace(84, 32, key);
            char digest[33];
            VnlKivoMD5Buffer(copy.c_str(), digest);
            if (saved == digest) {
                // The token itself is handed back as the expected text, so the caller's comparison
                // for equality holds just when the digest was right.
                std::strcpy(output, token);
                *length = uint32_t(std::strlen(token));
                ok = 1;
            }
        }
    }
    va_end(ap);
    return ok;
}

namespace {
// The session cookie of the request's numbers, its token made with `hash`;
// its length.
uint32_t session_key(HTTPRequestPacket *r, const char *hash, char *buffer) {
    char token[80];
    uint32_t n = sizeof token;
    // The numbers are those in the request at the time of the call, so the new sequence number has
    // to be in place first. `hash` must be the one token_accepted will look up for the number's
    // user, or the next request is refused.
    CreateSecurityToken(token, &n, KIVO_TOKEN_SESSION, token_address(r), r->ServerIdentifier, r->SessionNumber,
                        r->SequenceNumber, hash);
    // The result has 36 + 32 = 68 characters, and the buffer must hold 256. The session is masked
    // to keep its field at four digits, since a fifth would shift the fields behind it.
    int written = std::snprintf(buffer, 256, "%s%08X%04X%08X%04X%s", VarnelKIVDCookie, unsigned(r->ServerIdentifier),
                                unsigned(r->SessionNumber & 0xFFFF), unsigned(r->SequenceNumber),
                                unsigned(KIVO_TOKEN_SESSION), token);
    return written > 0 ? uint32_t(written) : 0;
}
}  // namespace

// A request without a known session gets a key over an empty hash. `length` may be null.
int VnlKivoGenerateSessionKey(HTTPRequestPacket *r, char *buffer, uint32_t *length) {
    if (!r || !buffer || !r->WorkingSet) return 0;
    KivoSession *s = session_of(r);
    uint32_t n = session_key(r, s ? hash_of(r->WorkingSet, s->UserName) : "", buffer);
    if (length) *length = n;
    return 1;
}

char *VnlKivoCreateProxyToken(const char *header, const char *hash, uint32_t sequence, uint32_t word,
                              uint32_t *poolRoot, uint32_t *poolGroup) {
    // Returns the caller's own header when there is no cookie to change or memory runs out, and a
    // pool copy otherwise. Compare the pointers before freeing the result.
    if (!header) return nullptr;
    const char *start = header;
    while (*start == ' ' || *start == '\t') ++start;
    std::string text(start);
    std::size_t at = text.find(VarnelKIVDCookie);
    if (at == std::string::npos) return const_cast<char *>(header);
    std::size_t end = text.find(';', at);
    std::string cookie = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A cookie shorter than its head and session token is left as it is.
    if (cookie.size() < 68) return const_cast<char *>(header);
    std::string rest = cookie.substr(68);
    char fields[20];
    std::snprintf(fields, sizeof fields, "%08X%08X", unsigned(sequence), unsigned(word));
    // The parts come to 32 + 4 + 32 + 16 + 32 = 116 characters before `rest`, with the hash at 84.
    // The digest is taken over all of them and then overwrites the hash, so the hash itself does
    // not travel.
    std::string made = cookie.substr(0, 32) + "0003" + cookie.substr(36, 32) + fields +
                       (hash && std::strlen(hash) == 32 ? std::string(hash) : std::string(32, '0')) + rest;
    char digest[33];
    VnlKivoMD5Buffer(made.c_str(), digest);
    made.replace(84, 32, digest);
    text.replace(at, cookie.size(), made);
    char *copy = static_cast<char *>(VnlKivoCallocMemory(poolRoot, poolGroup, 1, uint32_t(text.size() + 49), kFile, __LINE__));
    if (!copy) return const_cast<char *>(header);
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Turns a session cookie into a login cookie for the administrator: the first 68 characters with
// type 0002, then a digest over them, the name and its hash, 100 in all. This is the text
// CreateSecurityToken digests for type 2.
int VnlKivoAdministratorToken(KIVOWorkingSet *ws, const char *value, std::string *made) {
    if (!ws || !value || !made) return 0;
    std::string text(value);
    std::size_t at = text.find(VarnelKIVDCookie);
    if (at == std::string::npos || text.size() < at + 68) return 0;
    std::string head = text.substr(at, 68);
    // The type is changed before the digest is made, because the receiver digests the cookie as it
    // arrives.
    head.replace(32, 4, "0002");
    char digest[33];
    const char *hash = hash_of(ws, kAdministrator);
    VnlKivoMD5Buffer((head + kAdministrator + hash).c_str(), digest);
    std::size_t end = text.find(';', at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, head + digest);
    *made = text;
    return 1;
}

// ---- request checks ---------------------------------------------------------

int VnlKivoIsLoginUrl(HTTPRequestPacket *r) {
    if (!r || !r->Url) return 0;
    for (const char *const *p = KivoLoginFreeUrls; *p; ++p)
        if (strnicmp(r->Url, *p, std::strlen(*p)) == 0) return 1;
    KIVOWorkingSet *ws = r->WorkingSet;
    if (!ws) return 0;
    int found = 0;
    // Section 2 keeps the list from changing during the walk. VnlKivoUpdateUserToken gets here
    // with section 6 held, so the order is 6 before 2; taking them the other way round could
    // deadlock.
    OSCriticalSection(2, kFile, __LINE__);
    if (ws->LoginUrls) {
        const char *p = ws->LoginUrls;
        while (*p && !found) {
            std::size_t n = std::strcspn(p, ";");
            // An empty entry, as in "/a;;/b", is skipped; a comparison over 0 characters would
            // match every URL.
            if (n > 0 && strnicmp(r->Url, p, n) == 0) found = 1;
            p += n;
            if (*p == ';') ++p;
        }
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    return found;
}

int VnlKivoIsLocalAccess(HTTPRequestPacket *r) {
    if (!r || !r->WorkingSet) return 0;
    KIVOWorkingSet *ws = r->WorkingSet;
    if (!(ws->Flags & kOptionLocalAccess)) return 0;
    // Only requests to an instance whose port, in its low 16 bits, is the WBEM port can count as
    // local.
    if ((ws->Port & 0xFFFF) != ws->WBEMPort) return 0;
    if (r->PeerAddress == htonl(0x7F000001u)) return 1;
    if (ws->HostEntity && ws->HostEntity->h_addr_list)
        for (char **a = ws->HostEntity->h_addr_list; *a; ++a) {
            uint32_t address;
            // The addresses are a list of bytes without promised alignment, so they are copied
            // out. Both sides are in network order and need no conversion.
            std::memcpy(&address, *a, 4);
            if (address == r->PeerAddress) return 1;
        }
    return 0;
}

// A request without a known session counts as anonymous, while one whose login is in progress does
// not.
int VnlKivoIsAnonymousUser(HTTPRequestPacket *r) {
    KivoSession *s = session_of(r);
    return !s || std::strcmp(s->UserName, kAnonymous) == 0;
}

int VnlKivoIsAdministratorGroup(HTTPRequestPacket *r) {
    KivoSession *s = session_of(r);
    return s && std::strcmp(s->Group, kAdministrator) == 0;
}

// Only an anonymous session can be marked, so a second call returns 0 and a logged-in user is not
// overwritten.
int VnlKivoSetLoginInProgress(HTTPRequestPacket *r) {
    KivoSession *s = session_of(r);
    if (!s || std::strcmp(s->UserName, kAnonymous) != 0) return 0;
    set_text(s->UserName, sizeof s->UserName, kInProgress);
    set_text(s->Group, sizeof s->Group, kInProgress);
    return 1;
}

void VnlKivoLogoutUser(HTTPRequestPacket *r) {
    KivoSession *s = session_of(r);
    if (!s) return;
    OSCriticalSection(6, kFile, __LINE__);
    make_anonymous(s);
    if (KivoLoginRecords *l = records(r->WorkingSet, false))
        for (OutstandingSequences *slot = l->Slots; slot; slot = slot->Next)
            if (slot->Current == s->CurrentSequence && slot->Current != 0) set_text(slot->Name, sizeof slot->Name, kAnonymous);
    OSEndCriticalSection(6, kFile, __LINE__);
}

const char *VnlKivoRequestUser(HTTPRequestPacket *r) {
    KivoSession *s = session_of(r);
    return s ? s->UserName : nullptr;
}

// Besides finding the hash this copies the account's group into the session, and
// VnlKivoUpdateUserToken calls it for that effect. A null `user` stands for the anonymous account;
// without an account the result is null and the group stays.
const char *VnlKivoGetPasswordHash(HTTPRequestPacket *r, const char *user) {
    KivoSession *s = session_of(r);
    if (!s || !r->WorkingSet) return nullptr;
    const KivoUserGroup *g = find_account(r->WorkingSet, user ? user : kAnonymous);
    if (!g) return nullptr;
    set_text(s->Group, sizeof s->Group, g->Group);
    return g->PasswordHash;
}

// ---- password change ------------------------------------------------------

void XorAsciiHexString(char *text, const char *key) {
    if (!text || !key) return;
    static const char digits[] = "0123456789ABCDEF";
    // Works digit by digit up to the end of the shorter text: "A5" with key "0F" gives "AA", and
    // the same key again gives "A5". Where either character is no hex digit the text keeps its
    // own.
    for (; *text && *key; ++text, ++key) {
        int a = hex_value(*text), b = hex_value(*key);
        if (a < 0 || b < 0) continue;
        *text = digits[a ^ b];
    }
}

int VerifyPasswordChecksum(const char *hash, const char *text) {
    if (!hash || !text || std::strlen(hash) != 32 || std::strlen(text) != 40) return 0;
    // strtoul would also take blanks and a sign, so the eight digits are checked first.
    if (!is_hex(text + 32, 8)) return 0;
    uint32_t sum = 0;
    // The sum runs over character codes, not digit values, so "a" and "A" differ. Hash and text
    // have separate weights, 0 to 31 and 32 to 63, and the sum wraps at 32 bits like the eight
    // digits it is compared with.
    for (uint32_t i = 0; i < 32; ++i) sum += uint32_t(static_cast<unsigned char>(hash[i])) * KivoChecksumWeight(i);
    for (uint32_t i = 0; i < 32; ++i)
        sum += uint32_t(static_cast<unsigned char>(text[i])) * KivoChecksumWeight(32 + i);
    return uint32_t(std::strtoul(std::string(text + 32, 8).c_str(), nullptr, 16)) == sum;
}

struct tm AddtmTimes(const struct tm *period, const struct tm *time) {
    struct tm out {};
    if (!period || !time) return out;
    out = *time;
    out.tm_sec += period->tm_sec;
    out.tm_min += period->tm_min;
    out.tm_hour += period->tm_hour;
    out.tm_mday += period->tm_mday;
    out.tm_mon += period->tm_mon;
    out.tm_year += period->tm_year;
    out.tm_isdst = 0;
    // The sums may leave their ranges and timegm carries them over: 23:50 plus 30 minutes is
    // minute 80 and becomes 00:20 on the next day. It also sets the weekday. The period's fields
    // are amounts, so its tm_year is a number of years, not a date.
    time_t t = timegm(&out);
    gmtime_r(&t, &out);
    return out;
}

// ---- the request's check ----------------------------------------------------

namespace {

struct Cookie {
    bool present = false;
    uint32_t server = 0, session = 0, sequence = 0, type = 0;
    std::string text;   // from "Varnel-KIVD=" to ";"
    std::string token;  // from character 36
};

Cookie read_cookie(HTTPRequestPacket *r) {
    Cookie c;
    std::string text = find_cookie(r->Cookie);
    if (text.empty()) return c;
    c.present = true;
    c.text = text;
    // A cookie that ends at the server id or before counts as present, but its numbers stay 0.
    // Otherwise the fields follow the 12-character name: server at 12, session at 20, sequence at
    // 24, type at 32 and token at 36.
    if (text.size() > 20) {
        c.server = hex_field(text, 12, 8);
        c.session = hex_field(text, 20, 4);
        c.sequence = hex_field(text, 24, 8);
        c.type = hex_field(text, 32, 4);
        if (text.size() > 36) c.token = text.substr(36);
    }
    return c;
}

// The expected text's check; the account rule for tokens that name a user.
bool token_accepted(HTTPRequestPacket *r, KivoSession *s, const Cookie &c, uint32_t *forwarded) {
    KIVOWorkingSet *ws = r->WorkingSet;
    char issuedFor[64] = "";
    bool valid = IsValidSequence(r, c.sequence, issuedFor) != 0;
    // A forwarded token may bring a number this instance has not issued; its own digest has to
    // prove it. The other types need a known number.
    if (c.token.empty() || (!valid && c.type != KIVO_TOKEN_FORWARDED)) return false;
    uint32_t address = token_address(r);
    std::string named = header_user(r);
    const KivoUserGroup *account = find_account(ws, named.c_str());
    if (c.type == KIVO_TOKEN_LOGIN || c.type == KIVO_TOKEN_FORWARDED || c.type == KIVO_TOKEN_PASSWORD) {
        // Anyone can compute a token over an empty hash: such an account of
        // a login group, or a name without an account, logs nobody in.
        if (!account || (is_login_group(account->Group) && account->PasswordHash[0] == '\0')) {
            if (debug()) DebugOutput("VnlKivoUpdateUserToken[%d]: '%s' has no password, token rejected\n", r->Socket,
                                     named.c_str());
            return false;
        }
    }
    char expected[600];
    uint32_t n = sizeof expected;
    switch (c.type) {
    case KIVO_TOKEN_FORWARDED:
        CreateSecurityToken(expected, &n, 3, c.token.c_str(), c.text.c_str(), account->PasswordHash);
        // The forwarded number stands at 68 in the cookie, which is 32 in the token, where
        // VnlKivoCreateProxyToken put it. It is read only after the digest was accepted.
        if (n != 0 && c.token.size() >= 40) *forwarded = uint32_t(std::strtoul(c.token.substr(32, 8).c_str(), nullptr, 16));
        break;
    case KIVO_TOKEN_PASSWORD:
        CreateSecurityToken(expected, &n, 4, address, r->ServerIdentifier, r->SessionNumber, c.sequence,
                            hash_of(ws, s->UserName), c.token.c_str());
        break;
    case KIVO_TOKEN_SESSION:
        CreateSecurityToken(expected, &n, 1, address, r->ServerIdentifier, r->SessionNumber, c.sequence,
                            hash_of(ws, issuedFor));
        break;
    case KIVO_TOKEN_LOGIN:
        // The two halves use different hashes: the first that of the user the number was issued
        // for, the second that of the user who wants to log in.
        CreateSecurityToken(expected, &n, 2, address, r->ServerIdentifier, r->SessionNumber, c.sequence,
                            hash_of(ws, issuedFor), c.token.c_str(), c.text.c_str(), named.c_str(),
                            account->PasswordHash);
        break;
    default:
        return false;
    }
    if (n == 0) return false;
    // A password token carries 40 more characters after its digest, so only the first 32 are
    // compared here; the rest is checked by VerifyPasswordChecksum.
    if (c.type == KIVO_TOKEN_PASSWORD) return c.token.size() >= 32 && c.token.compare(0, 32, expected) == 0;
    if (c.token.size() != n || c.token != expected) return false;
    // A session token proves only that its number was issued for a user:
    // one issued for someone else never carries the session's user.
    if (c.type == KIVO_TOKEN_SESSION && std::strcmp(issuedFor, s->UserName) != 0) {
        if (debug()) DebugOutput("VnlKivoUpdateUserToken[%d]: sequence issued for '%s', not '%s'\n", r->Socket,
                                 issuedFor, s->UserName);
        return false;
    }
    return true;
}

// A login token's number is spent: neither its cookie nor the token is
// accepted again.
void spend_sequence(KivoLoginRecords *l, uint32_t number) {
    if (!l || number == 0) return;
    for (OutstandingSequences *slot = l->Slots; slot; slot = slot->Next) {
        // rotate may have moved the number to Previous, where it would still be valid, so it is
        // removed from both places.
        if (slot->Previous == number) {
            slot->Previous = 0;
            std::memset(slot->PreviousName, 0, sizeof slot->PreviousName);
        }
        if (slot->Current == number) slot->Current = 0;
    }
}

void rename_slot(KivoLoginRecords *l, uint32_t number, const char *name) {
    if (!l || number == 0) return;
    for (OutstandingSequences *slot = l->Slots; slot; slot = slot->Next)
        if (slot->Current == number) set_text(slot->Name, sizeof slot->Name, name);
}

// Expects section 6 to be held. The flag is set first and cleared only after an account was
// changed, so each early return leaves the failure reported.
void change_password(HTTPRequestPacket *r, KivoSession *s, const Cookie &c) {
    KIVOWorkingSet *ws = r->WorkingSet;
    r->LoginFlags |= 0x1;
    if (c.token.size() < 72 || strcasecmp(s->Group, kAdministrator) != 0) return;
    const char *own = hash_of(ws, s->UserName);
    // The 40 characters are the new hash, masked with the administrator's own hash, and an 8-digit
    // checksum over that own hash and the masked text.
    std::string tail = c.token.substr(32, 40);
    if (!VerifyPasswordChecksum(own, tail.c_str())) {
        if (debug()) DebugOutput("VnlKivoUpdateUserToken[%d]: bad admin password on password change\n", r->Socket);
        return;
    }
    char combined[41];
    set_text(combined, sizeof combined, tail.c_str());
    // The own hash is 32 long, as the checksum test has established, so only the first 32
    // characters are unmasked; the checksum behind them is then cut off.
    XorAsciiHexString(combined, own);
    combined[32] = '\0';
    const char *target = r->ForwardedAccountName ? r->ForwardedAccountName : "";
    if (!target[0] || !ws->Accounts) return;
    bool changed = false;
    OSCriticalSection(2, kFile, __LINE__);
    auto *list = static_cast<KivoUserGroup *>(ws->Accounts);
    for (std::size_t i = 0; list[i].Size != 0; ++i) {
        if (std::strlen(list[i].UserName) != std::strlen(target) || strcasecmp(list[i].UserName, target) != 0) continue;
        // The 33 bytes include the final null. CheckValue is a digest over name, group, third
        // field and hash, so it has to be made anew whenever the hash changes.
        std::memcpy(list[i].PasswordHash, combined, 33);
        std::string text = std::string(list[i].UserName) + ":" + list[i].Group + ":" + list[i].Third + ":" +
                           list[i].PasswordHash;
        VnlKivoMD5Buffer(text.c_str(), list[i].CheckValue);
        changed = true;
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    if (changed) {
        r->LoginFlags &= ~0x1u;
        // The file is written after section 2 was left, and only if an account was really changed.
        WriteACL(ws);
    }
}

}  // namespace

int VnlKivoUpdateUserToken(HTTPRequestPacket *r) {
    static const char fn[] = "VnlKivoUpdateUserToken";
    if (!r || !r->WorkingSet) return 0;
    // The order of the whole check: read the cookie, wait if needed, find the session under
    // section 6, check the token, set user and group, issue the next number, and make the new
    // cookie from the result.
    KIVOWorkingSet *ws = r->WorkingSet;
    set_text(r->GroupName, sizeof r->GroupName, kAnonymous);
    Cookie c = read_cookie(r);
    bool addToVariable = false;
    if (!c.present) {
        // The flag gives the request an honoured server id, so session 0 is found or made under
        // that very number. Other requests without a cookie get the new one added to their
        // HTTP_COOKIE variable at the end.
        if (no_cookie_flag(r)) c.server = 0xFFFFFFFFu;
        else addToVariable = true;
    }
    int accepted = 0;
    // A token that proves a password: a guess is answered later the more
    // guesses failed for its account or its peer; the wait holds only this
    // request.
    bool proves = !c.token.empty() &&
                  (c.type == KIVO_TOKEN_LOGIN || c.type == KIVO_TOKEN_FORWARDED || c.type == KIVO_TOKEN_PASSWORD);
    if (proves) {
        OSCriticalSection(6, kFile, __LINE__);
        uint32_t wait = count_attempt(r, header_user(r));
        OSEndCriticalSection(6, kFile, __LINE__);
        if (wait) {
            if (debug()) DebugOutput("%s[%d]: login attempt waits %u ms\n", fn, r->Socket, unsigned(wait));
            // In the 10 ms steps the OS layer sleeps below a second.
            for (uint32_t slept = 0; slept < wait; slept += 10) OSSleep(10);
        }
    }
    OSCriticalSection(6, kFile, __LINE__);
    KivoLoginRecords *l = records(ws, true);
    KivoSession *s = nullptr;
    bool honoured = honoured_id(ws, c.server);
    if (l && honoured) {
        s = find_session(l, c.session);
        if (s) expire(l, s);
    }
    if (!s) s = OpenHttpSession(r, c.server, c.session);
    if (!s) {
        OSEndCriticalSection(6, kFile, __LINE__);
        return 0;
    }
    if (!s->UserName[0]) set_text(s->UserName, sizeof s->UserName, kAnonymous);
    if (!s->Group[0]) set_text(s->Group, sizeof s->Group, kAnonymous);
    r->User = s;
    // A server id that is not honoured is replaced by the instance's own, so a token made under
    // the other id does not match the digest computed here.
    r->ServerIdentifier = honoured ? c.server : ws->ServerId;
    r->SessionNumber = r->UserNumber = s->SessionNumber;
    r->SequenceNumber = c.sequence;
    if (debug())
        DebugOutput("%s[%d]: server %08X session %04X sequence %08X type %04X\n", fn, r->Socket,
                    unsigned(c.server), unsigned(c.session), unsigned(c.sequence), unsigned(c.type));
    uint32_t forwarded = 0;
    accepted = token_accepted(r, s, c, &forwarded) ? 1 : 0;
    if (!accepted && std::strcmp(s->UserName, kAnonymous) != 0) {
        // Only an accepted token continues a session under its user: this
        // request gets an anonymous session of its own.
        KivoSession *fresh = new_session(r, l, false, 0, s);
        // If no other session can be had, the request keeps the old one but still counts as
        // rejected.
        if (fresh) {
            s = fresh;
            r->User = s;
            r->SessionNumber = r->UserNumber = s->SessionNumber;
        }
        r->SequenceNumber = 0;
    } else {
        s->LastUsed = now();
        if (!accepted) {
            // The session's old number goes: refused requests never pile up slots.
            free_slot_of(l, s->CurrentSequence);
            r->SequenceNumber = 0;
        }
    }
    if (debug()) DebugOutput("%s[%d]: token %s\n", fn, r->Socket, accepted ? "accepted" : "rejected");
    if (proves && accepted) clear_failures(r, header_user(r));
    if (accepted) {
        std::string named = header_user(r);
        bool checksum = true;
        if (c.type == KIVO_TOKEN_PASSWORD) {
            const KivoUserGroup *a = find_account(ws, named.c_str());
            // The 72 characters are the 32 of the digest and the 40 of masked hash and checksum.
            // If this fails, the session keeps its user and only LoginFlags reports the error.
            checksum = a && c.token.size() >= 72 &&
                       VerifyPasswordChecksum(a->PasswordHash, c.token.substr(32, 40).c_str());
            if (!checksum && debug()) DebugOutput("%s[%d]: invalid password\n", fn, r->Socket);
        }
        bool names = r->ForwardedUserName && r->ForwardedUserName[0];
        // A session token continues the user the session already has; only the other types may
        // bring a new name.
        if (c.type != KIVO_TOKEN_SESSION && checksum && names) {
            if (std::strcmp(s->UserName, named.c_str()) != 0) {
                // A login gives the client a session of its own: the
                // cookie it held before (anyone may have it) stays anonymous.
                KivoSession *fresh = new_session(r, l, false, 0, s);
                if (fresh && fresh != s) {
                    make_anonymous(s);
                    s = fresh;
                    r->User = s;
                    r->SessionNumber = r->UserNumber = s->SessionNumber;
                }
            }
            set_text(s->UserName, sizeof s->UserName, named.c_str());
        }
        // Called for the group it stores in the session. A user whose account is gone becomes
        // anonymous, and GroupName is copied afterwards so that it shows the result.
        if (!VnlKivoGetPasswordHash(r, s->UserName)) {
            make_anonymous(s);
        }
        set_text(r->GroupName, sizeof r->GroupName, s->Group);
        if (c.type == KIVO_TOKEN_PASSWORD && checksum) change_password(r, s, c);
        else if (c.type == KIVO_TOKEN_PASSWORD) r->LoginFlags |= 0x1;
    }
    uint32_t sequence;
    if (c.type == KIVO_TOKEN_FORWARDED && accepted) {
        sequence = SetSequenceNumber(r, r->SequenceNumber, forwarded);
    } else if (r->SequenceNumber != 0 && accepted && std::strcmp(r->GroupName, kAnonymous) == 0 &&
               VnlKivoIsLoginUrl(r)) {
        // An anonymous client on a login URL keeps its number, so several such requests do not
        // invalidate the number its login token will be computed over.
        sequence = r->SequenceNumber;
    } else if (c.type == KIVO_TOKEN_LOGIN && accepted) {
        // A fresh number from a slot of its own: the login's is spent.
        spend_sequence(l, r->SequenceNumber);
        sequence = GetSequenceNumber(r, 0);
    } else {
        sequence = GetSequenceNumber(r, r->SequenceNumber);
    }
    if (VnlKivoIsLocalAccess(r)) {
        set_text(s->UserName, sizeof s->UserName, kAdministrator);
        VnlKivoGetPasswordHash(r, kAdministrator);
        set_text(r->GroupName, sizeof r->GroupName, s->Group);
        // The number was issued under the earlier name. Unless the slot is renamed too, the next
        // request's cookie would be refused, since issued user and session user would differ.
        rename_slot(l, sequence, kAdministrator);
    }
    // The session remembers its number so that expiry, logout and reuse can find the slot again.
    s->CurrentSequence = sequence;
    r->SequenceNumber = sequence;
    if (debug()) DebugOutput("%s[%d]: user '%s' group '%s'\n", fn, r->Socket, s->UserName, s->Group);
    // The cookie is made outside the section, from the hash the session's
    // user has now.
    char hash[sizeof(KivoUserGroup::PasswordHash)];
    set_text(hash, sizeof hash, hash_of(ws, s->UserName));
    OSEndCriticalSection(6, kFile, __LINE__);
    char key[256];
    session_key(r, hash, key);
    struct tm current {}, period {};
    time_t t = OSGetTime();
    gmtime_r(&t, &current);
    // A lifetime in minutes takes precedence; the one in days applies only when the minutes are 0.
    if (VnlKivoUserExpirationMinutes != 0) period.tm_min = VnlKivoUserExpirationMinutes;
    else period.tm_mday = VnlKivoUserExpirationDays;
    struct tm expires = AddtmTimes(&period, &current);
    char date[64];
    VnlKivoHttpFormatDate(&expires, date, sizeof date);
    std::string value = std::string(key) + "; expires=" + date + "; path=/";
    copy_request_text(r, KIVO_FIELD(r, SetCookie), value.c_str());
    if (addToVariable) {
        const char *old = VnlKivoLookupVariable(r, "HTTP_COOKIE");
        std::string cookies = old && *old ? std::string(old) + "; " + key : std::string(key);
        // The variable gets the bare cookie without expiry and path, in the form a client would
        // send it, so later steps of this request already find it there.
        VnlKivoPutServerVariable(r, "HTTP_COOKIE", "", cookies.c_str(), 1);
    }
    return accepted;
}
