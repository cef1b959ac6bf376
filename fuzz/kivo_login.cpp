// Login tokens as requests bring them: the Varnel-KIVD cookie, the
// forwarded user and account names and ALL_HTTP, through the request's
// check on one working set (sessions live on from request to request), the
// password-change checksum and the proxy's token fix-up.
// Input: requests split at \x01; each is "cookie\nuser\naccount\nALL_HTTP".
// A cookie that starts with "=" is made from the one the previous answer
// set, with the check values a browser or a proxy computes:
//   "="            that cookie as it came
//   "=L<k>"        a login token (type 2) for the request's user
//   "=P<k><text>"  a password change (type 4) of the account field's user
//                  to the password <text>, authorised by the session's user
//   "=F<k>"        the proxy's forwarded token (type 3) over it
// where <k> '0' takes the account's own password hash, '1' a wrong one and
// anything else the empty hash. The administrator's and the operator's
// passwords are known to the target, which asserts that neither group is
// reached unless a token made with the right hash was sent before.
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extension_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "webagent/app/acl.h"
#include "webagent/app/login.h"
#include "webagent/base/http_parse.h"
#include "webagent/server/client.h"

using namespace kivo_test;

namespace {

KivoUserGroup account(const char *name, const char *group, const char *password) {
    KivoUserGroup g;
    std::memset(&g, 0, sizeof g);
    g.Size = KIVO_USER_GROUP_SIZE;
    std::snprintf(g.UserName, sizeof g.UserName, "%s", name);
    std::snprintf(g.Group, sizeof g.Group, "%s", group);
    if (*password) VnlKivoMD5Buffer((std::string(name) + ":" + password).c_str(), g.PasswordHash);
    VnlKivoMD5Buffer((std::string(name) + ":" + group + "::" + g.PasswordHash).c_str(), g.CheckValue);
    return g;
}

std::string md5(const std::string &text) {
    char out[33];
    VnlKivoMD5Buffer(text.c_str(), out);
    return out;
}

// The options page's check: weights 1 to 64 over the hash and the text.
std::string checksum(const std::string &hash, const std::string &text32) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i < 32 && i < hash.size(); ++i) sum += uint32_t(uint8_t(hash[i])) * uint32_t(i + 1);
    for (std::size_t i = 0; i < 32 && i < text32.size(); ++i) sum += uint32_t(uint8_t(text32[i])) * uint32_t(33 + i);
    char out[9];
    std::snprintf(out, sizeof out, "%08X", sum);
    return out;
}

std::string xor_hex(const std::string &a, const std::string &b) {
    std::string out = a;
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = "0123456789ABCDEF"[(v(a[i]) ^ v(b[i])) & 15];
    return out;
}

const KivoUserGroup *find(const KivoUserGroup *list, const std::string &name) {
    for (const KivoUserGroup *g = list; g->Size; ++g)
        if (strcasecmp(g->UserName, name.c_str()) == 0) return g;
    return nullptr;
}

// The hash a check value is made with: the account's own, a wrong one, or empty.
std::string hash_for(const KivoUserGroup *list, const std::string &name, char k, bool *right) {
    const KivoUserGroup *g = find(list, name);
    *right = false;
    if (k == '0' && g) {
        *right = g->PasswordHash[0] != '\0';
        return g->PasswordHash;
    }
    if (k == '1') return md5(name + ":guess");
    return "";
}

bool privileged(const char *group) {
    return strcasecmp(group, "administrator") == 0 || strcasecmp(group, "operator") == 0;
}

std::vector<std::string> split(const std::string &text, char at, std::size_t most) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (out.size() + 1 < most) {
        std::size_t end = text.find(at, from);
        if (end == std::string::npos) break;
        out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    out.push_back(text.substr(from));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    auto w = std::make_unique<RegistryWorkingSet>();
    KIVOWorkingSet *ws = w->ws;
    ws->ServerId = 0x12345678;
    ws->Flags = 0x20;
    KivoUserGroup list[6] = {account("anonymous", "anonymous", ""),
                             account("login in progress...", "login in progress...", ""),
                             account("administrator", "administrator", "quillfeathers"),
                             account("operator", "operator", "lanterns"),
                             account("user", "user", ""),
                             {}};
    ws->Accounts = list;
    std::string previous, user;   // the previous answer's cookie and session user
    bool proven = false;   // a token made with a right password hash was sent
    std::vector<std::string> requests = split(std::string(reinterpret_cast<const char *>(data), size), '\x01', 16);
    for (const std::string &text : requests) {
        std::vector<std::string> f = split(text, '\n', 4);
        f.resize(4);
        std::string cookie = f[0];
        if (!cookie.empty() && cookie[0] == '=') {
            const char how = cookie.size() > 1 ? cookie[1] : '\0';
            const char k = cookie.size() > 2 ? cookie[2] : '\0';
            cookie = previous;
            const std::size_t at = cookie.find("Varnel-KIVD=");
            if (at != std::string::npos && cookie.size() >= at + 68 && how) {
                std::string head = cookie.substr(at, 68);
                bool right = false;
                if (how == 'L') {
                    head.replace(32, 4, "0002");
                    cookie = head + md5(head + f[1] + hash_for(list, f[1], k, &right));
                } else if (how == 'P') {
                    head.replace(32, 4, "0004");
                    const std::string own = hash_for(list, user, k, &right);
                    const std::string fresh = md5(f[2] + ":" + f[0].substr(std::min<std::size_t>(3, f[0].size())));
                    const std::string mixed = xor_hex(fresh, own.size() == 32 ? own : std::string(32, '0'));
                    cookie = head + mixed + checksum(own, mixed);
                } else if (how == 'F') {
                    const std::string admin = hash_for(list, "administrator", k, &right);
                    char *made = VnlKivoCreateProxyToken(previous.c_str(), admin.c_str(), 0x01020304u, 0,
                                                         &ws->PoolRoot, &ws->PoolGroup);
                    if (made) {
                        cookie = made;
                        if (made != previous.c_str()) VnlKivoFreeMemory(made, "fuzz", __LINE__);
                    }
                }
                proven = proven || right;
            }
        }
        SocketRequest r(ws);
        r.packet.PeerAddress = htonl(0x7F000001u);
        r.packet.Url = const_cast<char *>("/sample/vars");
        if (!cookie.empty()) {
            r.packet.Cookie = cookie.data();
            // Server variables hold pool copies, as the request parser makes them.
            VnlKivoPutServerVariable(&r.packet, "HTTP_COOKIE", "", cookie.c_str(), 1);
        }
        if (!f[1].empty()) r.packet.ForwardedUserName = f[1].data();
        if (!f[2].empty()) r.packet.ForwardedAccountName = f[2].data();
        if (!f[3].empty()) VnlKivoPutServerVariable(&r.packet, "ALL_HTTP", "", f[3].c_str(), 1);
        VnlKivoUpdateUserToken(&r.packet);
        // No administrator or operator without the password.
        if ((privileged(r.packet.GroupName) || VnlKivoIsAdministratorGroup(&r.packet)) && !proven) __builtin_trap();
        previous = r.packet.SetCookie ? r.packet.SetCookie : "";
        previous = previous.substr(0, previous.find(';'));
        const char *now = VnlKivoRequestUser(&r.packet);
        user = now ? now : "";
        VnlKivoIsAnonymousUser(&r.packet);
        VnlKivoIsAdministratorGroup(&r.packet);
        VnlKivoIsLoginUrl(&r.packet);
        VnlKivoRequestUser(&r.packet);
        // As the proxy asks it: for the request's own user.
        VnlKivoGetPasswordHash(&r.packet, user.c_str());
        if (!f[2].empty() && f[2][0] == 'L') VnlKivoLogoutUser(&r.packet);
        // The options page's password change: a hash and "text32+sum8".
        VerifyPasswordChecksum(list[2].PasswordHash, f[1].c_str());
        std::string x = f[1];
        XorAsciiHexString(x.data(), f[2].c_str());
        if (HTTPClientPacket *c = ClientOpen(ws)) {
            VnlKivoFixupSecurityToken(c, cookie.c_str());
            VnlKivoClientFreeResources(c);
        }
    }
    VnlKivoDropLoginRecords(ws);
    ws->Accounts = nullptr;
    std::filesystem::remove_all(w->data);
    return 0;
}
