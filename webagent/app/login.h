// Login tokens: the session cookie, sessions, sequence slots, the token
// texts and the checks that give a request its user and access group.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <ctime>

struct KIVOWorkingSet;
struct HTTPRequestPacket;

// "Varnel-KIVD=" and its length.
extern const char VarnelKIVDCookie[];
constexpr uint32_t VarnelCookieLength = 12;
// Seconds a session or a slot lives without use.
constexpr uint32_t CookieExpiration = 900;
constexpr uint32_t KIVO_SESSION_LIMIT = 100;

// Token types of the cookie.
constexpr uint32_t KIVO_TOKEN_NONE = 0, KIVO_TOKEN_SESSION = 1, KIVO_TOKEN_LOGIN = 2, KIVO_TOKEN_FORWARDED = 3,
                   KIVO_TOKEN_PASSWORD = 4;

struct KivoSession {
    KivoSession *Next;
    uint32_t SessionNumber;
    uint32_t CurrentSequence;
    char UserName[64];
    char Group[64];
    uint32_t Created;
    uint32_t LastUsed;
    uint32_t Reserved[4];  // the third is carried by forwarded tokens
};
static_assert(sizeof(KivoSession) == 160 + sizeof(void *));

struct OutstandingSequences {
    OutstandingSequences *Next;
    uint32_t Current;  // 0: the slot is free
    char Name[64];
    uint32_t Previous;
    char PreviousName[64];
    uint32_t Issued;
};
static_assert(sizeof(OutstandingSequences) == 140 + sizeof(void *));

// The working set's login records (its `Logins`), held under section 6.
struct KivoLoginRecords {
    KivoSession *Sessions;
    OutstandingSequences *Slots;
    uint32_t SessionCount;
    uint32_t Random;
};

// The 15 URL prefixes that need no login, and a null.
extern const char *const KivoLoginFreeUrls[16];

// The password-change checksum: the weight of position i (0 to 31 over the
// hash, 32 to 63 over the first 32 characters of the text) is i + 1; the sum
// of code times weight, as 8 hexadecimal digits, ends the 40-character text.
constexpr uint32_t KivoChecksumWeight(uint32_t position) { return position + 1; }

extern "C" {
int VnlKivoUpdateUserToken(HTTPRequestPacket *request);
int VnlKivoGenerateSessionKey(HTTPRequestPacket *request, char *buffer, uint32_t *length);
// Types 1, 2, 4: (uint32_t address, uint32_t server, uint32_t session,
// uint32_t sequence, const char *hash); type 2 then (const char *token,
// const char *cookie, const char *user, const char *userHash); type 4 then
// (const char *token). Type 3: (const char *token, const char *cookie,
// const char *hash). *length in: the output's size (at least 65); out: the
// text's length.
int CreateSecurityToken(char *output, uint32_t *length, uint32_t type, ...);
char *VnlKivoCreateProxyToken(const char *header, const char *hash, uint32_t sequence, uint32_t word,
                              uint32_t *poolRoot, uint32_t *poolGroup);
// The cookie header value with the agent's cookie made a login token of the
// administrator account (the client's login fix-up); 0 when the value holds
// no such cookie.
int VnlKivoAdministratorToken(KIVOWorkingSet *workingSet, const char *value, std::string *made);
int VnlKivoIsLoginUrl(HTTPRequestPacket *request);
int VnlKivoIsLocalAccess(HTTPRequestPacket *request);
int VnlKivoIsAnonymousUser(HTTPRequestPacket *request);
int VnlKivoIsAdministratorGroup(HTTPRequestPacket *request);
int VnlKivoSetLoginInProgress(HTTPRequestPacket *request);
void VnlKivoLogoutUser(HTTPRequestPacket *request);
const char *VnlKivoGetPasswordHash(HTTPRequestPacket *request, const char *user);
}
// The user of the request's session, or null.
const char *VnlKivoRequestUser(HTTPRequestPacket *request);

KivoSession *OpenHttpSession(HTTPRequestPacket *request, uint32_t serverId, uint32_t sessionNumber);
OutstandingSequences *FindSequenceSlot(HTTPRequestPacket *request, uint32_t number, OutstandingSequences **last);
int IsValidSequence(HTTPRequestPacket *request, uint32_t number, char *name);
uint32_t GetSequenceNumber(HTTPRequestPacket *request, uint32_t number);
uint32_t SetSequenceNumber(HTTPRequestPacket *request, uint32_t number, uint32_t newNumber);
void XorAsciiHexString(char *text, const char *key);
int VerifyPasswordChecksum(const char *hash, const char *text);
// The time that lies `period` after `time` (both broken down, UTC).
struct tm AddtmTimes(const struct tm *period, const struct tm *time);
// Drops the login records (when their block is damaged); section 6 held.
void VnlKivoDropLoginRecords(KIVOWorkingSet *workingSet);
