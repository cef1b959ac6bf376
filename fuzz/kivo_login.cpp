// Login tokens as requests bring them: the Varnel-KIVD cookie, the
// forwarded user and account names and ALL_HTTP, through the request's
// check on one working set (sessions live on from request to request), the
// password-change checksum and the proxy's token fix-up.
// Input: requests split at \x01; each is "cookie\nuser\naccount\nALL_HTTP";
// a cookie of "=" is the one the previous answer set.
#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extension_fixture.h"
#include "fuzz/fuzz_support.h"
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
    if (size > 20000) return 0;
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
    std::string previous;
    std::vector<std::string> requests = split(std::string(reinterpret_cast<const char *>(data), size), '\x01', 16);
    for (const std::string &text : requests) {
        std::vector<std::string> f = split(text, '\n', 4);
        f.resize(4);
        std::string cookie = f[0] == "=" ? previous : f[0];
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
        previous = r.packet.SetCookie ? r.packet.SetCookie : "";
        previous = previous.substr(0, previous.find(';'));
        VnlKivoIsAnonymousUser(&r.packet);
        VnlKivoIsAdministratorGroup(&r.packet);
        VnlKivoIsLoginUrl(&r.packet);
        VnlKivoRequestUser(&r.packet);
        VnlKivoGetPasswordHash(&r.packet, f[1].c_str());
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
