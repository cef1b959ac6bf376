// Login tokens: the cookie a request gets, the token types a cookie can
// carry, sessions and their expiry, password changes and the helpers.
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "extension_fixture.h"
#include "kivo_test.h"
#include "webagent/app/acl.h"
#include "webagent/app/login.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/time_text.h"

using namespace kivo_test;

namespace {

std::string md5(const std::string &text) {
    // Room for 32 hex digits and the terminator.
    char out[33];
    VnlKivoMD5Buffer(text.c_str(), out);
    return out;
}

// The checksum as the options page computes it (weights 1 to 64).
std::string checksum(const std::string &hash, const std::string &text32) {
    uint32_t sum = 0;
    // The hash takes weights 1 to 32 and the text 33 to 64, and both must have at least 32
    // characters. The weights add up to 2080, so even with bytes of 255 the sum stays at 530400,
    // far inside 32 bits.
    for (uint32_t i = 0; i < 32; ++i) sum += uint32_t(uint8_t(hash[i])) * (i + 1);
    for (uint32_t i = 0; i < 32; ++i) sum += uint32_t(uint8_t(text32[i])) * (33 + i);
    char out[9];
    std::snprintf(out, sizeof out, "%08X", sum);
    return out;
}

// Combines two hex strings digit by digit and gives upper-case digits, for example F with A gives
// 5. Digits of the first string beyond the end of the second stay as they are. Applying the same
// second string twice restores the value.
std::string xor_hex(const std::string &a, const std::string &b) {
    std::string out = a;
    for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) {
        int x = std::stoi(std::string(1, a[i]), nullptr, 16) ^ std::stoi(std::string(1, b[i]), nullptr, 16);
        out[i] = "0123456789ABCDEF"[x];
    }
    return out;
}

// Builds a record whose check value is the MD5 of "name:group::hash". The check value depends on
// all three, so a test that alters one by hand would have to compute it again.
KivoUserGroup account(const char *name, const char *group, const std::string &hash) {
    KivoUserGroup g;
    std::memset(&g, 0, sizeof g);
    g.Size = 266;
    std::snprintf(g.UserName, sizeof g.UserName, "%s", name);
    std::snprintf(g.Group, sizeof g.Group, "%s", group);
    std::snprintf(g.PasswordHash, sizeof g.PasswordHash, "%s", hash.c_str());
    VnlKivoMD5Buffer((std::string(name) + ":" + group + "::" + hash).c_str(), g.CheckValue);
    return g;
}

struct Answer {
    int accepted = 0;
    std::string cookie;  // the new cookie without its expiry part
    std::string set;     // the whole Set-Cookie value
    std::string group;
    uint32_t session = 0;
    std::string variable;  // HTTP_COOKIE as the page sees it
    uint32_t flags = 0;
};

// A null pointer means that the header is absent, which is different from a header that is present
// but empty.
struct Request {
    std::string cookie;
    const char *user = nullptr;
    const char *account = nullptr;
    const char *all = nullptr;
    const char *url = "/sample/vars";
};

// Runs requests against one working set with five accounts, feeding cookies from earlier answers
// back in. Sessions and sequence numbers therefore carry over from one ask to the next within a
// test.
class KivoTokens : public DebugFileTest {
protected:
    void SetUp() override {
        DebugFileTest::SetUp();
        w_ = std::make_unique<RegistryWorkingSet>();
        ws = w_->ws;
        ws->ServerId = 0x12345678;
        ws->Flags = 0x20;  // IpSecurity off
        admin = md5("administrator:quillfeathers");
        list_[0] = account("anonymous", "anonymous", "");
        list_[1] = account("login in progress...", "login in progress...", "");
        list_[2] = account("administrator", "administrator", admin);
        list_[3] = account("operator", "operator", md5("operator:lanterns"));
        list_[4] = account("user", "user", "");
        // The zeroed sixth entry ends the list, as no count is passed along with it.
        std::memset(&list_[5], 0, sizeof list_[5]);
        ws->Accounts = list_;
    }
    void TearDown() override {
        // The working set goes first, while the debug file set up before it is still in place.
        w_.reset();
        DebugFileTest::TearDown();
    }
    // Plays one request from the loopback address and copies the results out, because the packet
    // and its strings end with this call.
    Answer ask(const Request &q) {
        SocketRequest r(ws);
        r.packet.PeerAddress = htonl(0x7F000001u);
        r.packet.Url = const_cast<char *>(q.url);
        // Writable copies that stay alive for the whole call, as the packet holds pointers into
        // them.
        std::string cookie = q.cookie, user = q.user ? q.user : "", acc = q.account ? q.account : "";
        if (!cookie.empty()) {
            // The cookie is given both as packet field and as variable, since the answer is later
            // read back from the variable.
            r.packet.Cookie = cookie.data();
            r.set("HTTP_COOKIE", cookie.c_str());
        }
        if (q.user) r.packet.ForwardedUserName = user.data();
        if (q.account) r.packet.ForwardedAccountName = acc.data();
        if (q.all) r.set("ALL_HTTP", q.all);
        Answer a;
        a.accepted = VnlKivoUpdateUserToken(&r.packet);
        a.set = r.packet.SetCookie ? r.packet.SetCookie : "";
        // Cuts at the first semicolon. Without one, find gives npos and substr keeps the whole
        // text, so an empty value stays empty.
        a.cookie = a.set.substr(0, a.set.find(';'));
        a.group = r.packet.GroupName;
        a.session = r.packet.SessionNumber;
        a.variable = VnlKivoLookupVariable(&r.packet, "HTTP_COOKIE");
        a.flags = r.packet.LoginFlags;
        // Holds for every request made here, whether it is accepted or refused.
        EXPECT_EQ(r.packet.UserNumber, r.packet.SessionNumber);
        return a;
    }
    // The cookie turned into a login token for user and hash.
    static std::string login(const std::string &cookie, const std::string &user, const std::string &hash) {
        // The first 68 characters are the name with its equals sign (12), server identifier (8),
        // session (4), sequence number (8), token type (4) and token (32).
        std::string head = cookie.substr(0, 68);
        // The type is changed before hashing, because the digest covers the head with the new type
        // in it. The result is 100 characters long.
        head.replace(32, 4, "0002");
        return head + md5(head + user + hash);
    }
    // An administrator's cookie carrying a change of `account` to newHash.
    std::string change(const std::string &cookie, const std::string &authoriser, const std::string &newHash) {
        std::string head = cookie.substr(0, 68);
        head.replace(32, 4, "0004");
        // The new hash travels combined with the authoriser's hash, and combining it with that
        // hash again gives it back. With the 8-digit checksum the cookie is 108 characters long.
        std::string mixed = xor_hex(newHash, authoriser);
        return head + mixed + checksum(authoriser, mixed);
    }
    std::unique_ptr<RegistryWorkingSet> w_;
    KIVOWorkingSet *ws = nullptr;
    std::string admin;
    KivoUserGroup list_[6];
    ManualClock clock_{1000000000};
};

}  // namespace

TEST_F(KivoTokens, FirstCookieAndItsReuse) {
    Answer first = ask({});
    EXPECT_EQ(first.accepted, 0);
    // After the server identifier come 4 digits of session, 8 of sequence number, the type 0001
    // and the token. The date is captured for the comparison with a lifetime of 30 days.
    std::regex shape("Varnel-KIVD=12345678[0-9A-F]{4}[0-9A-F]{8}0001[0-9A-F]{32}; expires=(.*); path=/");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first.set, m, shape)) << first.set;
    struct tm now {};
    time_t t = OSGetTime() + 30 * 86400;
    gmtime_r(&t, &now);
    char date[64];
    VnlKivoHttpFormatDate(&now, date, sizeof date);
    EXPECT_EQ(m[1].str(), date);
    EXPECT_EQ(first.group, "anonymous");
    // The page of a first request sees the new cookie.
    EXPECT_EQ(first.variable, first.cookie);
    // The token is the MD5 of the fields with the loopback address.
    std::string c = first.cookie;
    // The 20 characters from position 12 are server identifier, session and sequence number. The
    // type is not part of what is hashed, and the address follows as eight digits.
    EXPECT_EQ(c.substr(36), md5("Varnel-KIVD=" + c.substr(12, 20) + "0100007F"));

    Answer again = ask({first.cookie});
    EXPECT_EQ(again.accepted, 1);
    EXPECT_EQ(again.session, first.session);
    // Each answer moves the sequence number on while the session stays the same.
    EXPECT_NE(again.cookie.substr(24, 8), first.cookie.substr(24, 8));
    EXPECT_EQ(again.variable, first.cookie) << "a request with a cookie keeps its own";
    Answer previous = ask({first.cookie});
    EXPECT_EQ(previous.accepted, 1) << "the previous sequence number is still good";
    EXPECT_EQ(previous.session, first.session);

    // Another instance's cookie gets a new session.
    std::string foreign = first.cookie;
    foreign.replace(12, 8, "87654321");
    EXPECT_NE(ask({foreign}).session, first.session);
    // Short cookies are read only as far as they go.
    for (const char *shortCookie : {"Varnel-KIVD=", "Varnel-KIVD=1234567", "Varnel-KIVD=12345678000100000001000"}) {
        Answer a = ask({shortCookie});
        EXPECT_EQ(a.accepted, 0) << shortCookie;
        EXPECT_EQ(a.group, "anonymous") << shortCookie;
    }
    // NoCookie: the server identifier is all ones, the variable untouched.
    Answer none = ask({"", nullptr, nullptr, "HTTP_VARNEL_WBEM_FLAGS: nocookie"});
    EXPECT_EQ(none.cookie.substr(12, 8), "FFFFFFFF");
    EXPECT_EQ(none.variable, "");
}

TEST_F(KivoTokens, LoginsByTokenType) {
    using Make = std::function<std::string(const std::string &)>;
    // The cookie function receives a fresh cookie and turns it into the one under test. A null
    // user sends no user header.
    struct Case {
        const char *name;
        Make cookie;
        const char *user;
        int accepted;
        const char *group;
    } cases[] = {
        {"0002 right password", [&](const std::string &c) { return login(c, "administrator", admin); }, "administrator",
         1, "administrator"},
        {"0002 wrong password",
         [&](const std::string &c) { return login(c, "administrator", md5("administrator:x")); }, "administrator", 0,
         "anonymous"},
        {"0002 unknown user", [&](const std::string &c) { return login(c, "nobody", ""); }, "nobody", 0, "anonymous"},
        {"0002 login group without a hash", [&](const std::string &c) { return login(c, "user", ""); }, "user", 0,
         "anonymous"},
        {"0002 without the header", [&](const std::string &c) { return login(c, "anonymous", ""); }, nullptr, 1,
         "anonymous"},
        {"0001 naming the administrator", [](const std::string &c) { return c; }, "administrator", 1, "anonymous"},
        {"unknown type", [](const std::string &c) { return c.substr(0, 32) + "0007" + c.substr(36); }, nullptr, 0,
         "anonymous"},
    };
    for (const Case &c : cases) {
        Answer start = ask({});  // each case on a session of its own
        Answer a = ask({c.cookie(start.cookie), c.user});
        EXPECT_EQ(a.accepted, c.accepted) << c.name;
        EXPECT_EQ(a.group, c.group) << c.name;
        // Even a refused token keeps the session here, as that session is still anonymous.
        EXPECT_EQ(a.session, start.session) << c.name;
        // The new cookie keeps the session's user.
        EXPECT_EQ(ask({a.cookie}).group, c.group) << c.name;
    }
}

TEST_F(KivoTokens, RejectedTokenNeverJoinsAUsersSession) {
    Answer start = ask({});
    Answer in = ask({login(start.cookie, "administrator", admin), "administrator"});
    ASSERT_EQ(in.group, "administrator");
    // Everything up to the type is taken from the administrator's cookie, so just the token is
    // wrong.
    std::string bad = in.cookie.substr(0, 36) + std::string(32, 'A');
    Answer intruder = ask({bad});
    EXPECT_EQ(intruder.accepted, 0);
    EXPECT_EQ(intruder.group, "anonymous");
    // Because the session belongs to a logged-in user, the refused request is given another one,
    // and the checks below show that the user's own cookie goes on working.
    EXPECT_NE(intruder.session, in.session);
    EXPECT_NE(intruder.cookie.substr(24, 8), in.cookie.substr(24, 8));
    Answer own = ask({in.cookie});
    EXPECT_EQ(own.accepted, 1);
    EXPECT_EQ(own.group, "administrator");
    EXPECT_EQ(own.session, in.session);
    // Logged out: the same cookie is anonymous from then on.
    auto *l = static_cast<KivoLoginRecords *>(ws->Logins);
    KivoSession *session = nullptr;
    for (KivoSession *s = l->Sessions; s; s = s->Next)
        if (s->SessionNumber == own.session) session = s;
    ASSERT_NE(session, nullptr);
    SocketRequest r(ws);
    // These calls work on the session the packet points to, so setting User is enough and no
    // cookie is needed.
    r.packet.User = session;
    EXPECT_EQ(VnlKivoIsAdministratorGroup(&r.packet), 1);
    VnlKivoLogoutUser(&r.packet);
    EXPECT_EQ(VnlKivoIsAnonymousUser(&r.packet), 1);
    Answer later = ask({own.cookie});
    EXPECT_EQ(later.group, "anonymous");
    EXPECT_EQ(later.session, own.session);
    // Answers 1 when it changes the session and 0 when the login is already in progress.
    EXPECT_EQ(VnlKivoSetLoginInProgress(&r.packet), 1);
    EXPECT_STREQ(session->Group, "login in progress...");
    EXPECT_EQ(VnlKivoSetLoginInProgress(&r.packet), 0);
}

TEST_F(KivoTokens, SessionsExpireAndAreTakenOver) {
    Answer start = ask({});
    Answer in = ask({login(start.cookie, "administrator", admin), "administrator"});
    ASSERT_EQ(in.group, "administrator");
    // The limit counts from the last use: 899 seconds idle keep the login and renew it, although
    // 1800 seconds have passed by the second step. The 901 seconds after that end it.
    OSAdvanceClock(899 * 1000);
    Answer kept = ask({in.cookie});
    EXPECT_EQ(kept.group, "administrator");
    OSAdvanceClock(901 * 1000);
    Answer expired = ask({kept.cookie});
    EXPECT_EQ(expired.accepted, 0);
    EXPECT_EQ(expired.group, "anonymous");
    EXPECT_EQ(expired.session, in.session) << "an expired session is anonymous again and kept";

    // Fill the table: the 101st cookie-less client takes the oldest session.
    OSAdvanceClock(1000);
    Answer oldest = ask({});
    // The cache directory is named after the four session digits of the cookie, so session 3 would
    // use USER0003.
    std::string dir = w_->data + "/cache/USER" + oldest.cookie.substr(20, 4);
    std::filesystem::create_directories(dir + "/PORT08FD");
    write_file(dir + "/PORT08FD/page.htm", "x");
    auto *l = static_cast<KivoLoginRecords *>(ws->Logins);
    // Ends because each request without a cookie adds a session until the limit is reached.
    while (l->SessionCount < KIVO_SESSION_LIMIT) {
        OSAdvanceClock(10);
        ask({});
    }
    OSAdvanceClock(1000);
    // The sessions made before are older still; use them all once.
    for (KivoSession *s = l->Sessions; s; s = s->Next)
        if (s->SessionNumber != oldest.session) s->LastUsed = uint32_t(OSGetTime());
    Answer taker = ask({});
    EXPECT_EQ(taker.session, oldest.session);
    // The cached pages of the former owner have to go when its session is given to somebody else.
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(l->SessionCount, KIVO_SESSION_LIMIT);
}

TEST_F(KivoTokens, PasswordChangeAndForwardedTokens) {
    Answer start = ask({});
    Answer in = ask({login(start.cookie, "administrator", admin), "administrator"});
    ASSERT_EQ(in.group, "administrator");
    std::string fresh = md5("operator:newpw");
    // The user header names who authorises the change, the account header whose password is
    // changed.
    Answer changed = ask({change(in.cookie, admin, fresh), "administrator", "operator"});
    EXPECT_EQ(changed.accepted, 1);
    // Bit 0 of the login flags reports a password change that failed.
    EXPECT_EQ(changed.flags & 1u, 0u);
    EXPECT_EQ(std::string(list_[3].PasswordHash), fresh);
    EXPECT_EQ(std::string(list_[3].CheckValue), md5("operator:operator::" + fresh));
    std::string file = read_file(w_->data + "/VNLKIVD.ACL");
    // A head of 25 bytes and five records of 266 make 1355 bytes; the empty sixth entry is not
    // stored. The hash sits 200 bytes into a record, so the operator's, at index 3, starts at 25 +
    // 798 + 200 = 1023.
    ASSERT_EQ(file.size(), 25u + 5 * 266);
    EXPECT_EQ(file.substr(25 + 3 * 266 + 200, 32), fresh);
    // A wrong checksum changes nothing and says so.
    std::string broken = change(changed.cookie, admin, md5("operator:other"));
    // Swaps the last checksum digit for another valid one, so it is the value that is wrong and
    // not the format.
    broken.back() = broken.back() == '0' ? '1' : '0';
    Answer refused = ask({broken, "administrator", "operator"});
    EXPECT_EQ(refused.flags & 1u, 1u);
    EXPECT_EQ(std::string(list_[3].PasswordHash), fresh);

    // The operator logs in with the new password and cannot change the user's.
    Answer op0 = ask({});
    Answer op = ask({login(op0.cookie, "operator", fresh), "operator"});
    ASSERT_EQ(op.group, "operator");
    // The checksum and the operator's hash are right here. The change is refused because the
    // operator's session may not alter the administrator's account.
    Answer notAdmin = ask({change(op.cookie, fresh, md5("administrator:mine")), "operator", "administrator"});
    EXPECT_EQ(notAdmin.flags & 1u, 1u);
    EXPECT_EQ(std::string(list_[2].PasswordHash), admin);

    // A forwarded token made with the administrator's hash.
    Answer f0 = ask({});
    // The cookie stands behind another one and some blanks, so the function has to find it inside
    // the header.
    char *proxy = VnlKivoCreateProxyToken(("  other=1; " + f0.cookie).c_str(), admin.c_str(), 0x01020304, 0,
                                          &ws->PoolRoot, &ws->PoolGroup);
    std::string header = proxy;
    std::string cookie = header.substr(header.find("Varnel-KIVD="));
    // A head of 68, two numbers of 8 digits each and a token of 32 make 116 characters. The
    // numbers are the third and fourth arguments of the call above.
    ASSERT_EQ(cookie.size(), 116u);
    EXPECT_EQ(cookie.substr(32, 4), "0003");
    EXPECT_EQ(cookie.substr(68, 16), "0102030400000000");
    Answer fw = ask({cookie, "administrator"});
    EXPECT_EQ(fw.accepted, 1);
    EXPECT_EQ(fw.group, "administrator");
    // The new cookie continues with the forwarded sequence number instead of one counted here.
    EXPECT_EQ(fw.cookie.substr(24, 8), "01020304");
    // The same cookie under another name fails, as the token was made with the administrator's
    // hash.
    Answer fwBad = ask({cookie, "operator"});
    EXPECT_EQ(fwBad.group, "anonymous");
    // A cookie shorter than its head comes back unchanged.
    const char *shortHeader = "Varnel-KIVD=1234";
    // Compares pointers: the caller gets its own header back, not a copy.
    EXPECT_EQ(VnlKivoCreateProxyToken(shortHeader, admin.c_str(), 1, 0, &ws->PoolRoot, &ws->PoolGroup), shortHeader);
}

TEST_F(KivoTokens, LocalAccessAndLoginFreeUrls) {
    ws->Flags |= 0x80000;  // LocalSecurityAccess
    EXPECT_EQ(ask({}).group, "administrator");
    ws->Port = 49400;
    EXPECT_EQ(ask({}).group, "anonymous") << "only on the primary port";
    ws->Flags &= ~0x80000u;

    // Entries match as prefixes, so "/a" covers "/a/page". The empty entry in the middle must be
    // passed over, as an empty prefix would fit each URL, "/c" included.
    char urls[] = "/a;;/b";
    ws->LoginUrls = urls;
    struct Case {
        const char *url;
        int free;
    } cases[] = {{"/vnllogin.htm", 1}, {"/VNLLOGIN.HTM?x", 1}, {"/webbum.gif", 1}, {"/proxy/Verify?Name=x", 1},
                 {"/a/page", 1},       {"/b", 1},           {"/c", 0},           {"/sample/vars", 0}};
    for (const Case &c : cases) {
        SocketRequest r(ws);
        r.packet.Url = const_cast<char *>(c.url);
        EXPECT_EQ(VnlKivoIsLoginUrl(&r.packet), c.free) << c.url;
    }
    // A list of nothing but empty entries frees no URL.
    char empty[] = ";;";
    ws->LoginUrls = empty;
    SocketRequest r(ws);
    r.packet.Url = const_cast<char *>("/anything");
    EXPECT_EQ(VnlKivoIsLoginUrl(&r.packet), 0);
    // The lists are local arrays, so the pointer is cleared before they disappear.
    ws->LoginUrls = nullptr;
}

TEST(KivoTokenHelpers, XorChecksumAndDates) {
    struct XorCase {
        const char *text, *key, *out;
    } xors[] = {{"0F0F", "FFFF", "F0F0"}, {"abcd", "ABCD", "0000"}, {"1234", "1", "0234"}, {"", "FF", ""}};
    for (const XorCase &c : xors) {
        char text[16];
        std::snprintf(text, sizeof text, "%s", c.text);
        XorAsciiHexString(text, c.key);
        EXPECT_STREQ(text, c.out) << c.text;
    }
    std::string hash = md5("administrator:quillfeathers"), mixed = md5("x");
    std::string text = mixed + checksum(hash, mixed);
    EXPECT_EQ(VerifyPasswordChecksum(hash.c_str(), text.c_str()), 1);
    // Three ways to fail: a wrong checksum, a text that ends before its checksum, and an empty
    // hash.
    EXPECT_EQ(VerifyPasswordChecksum(hash.c_str(), (mixed + "00000000").c_str()), 0);
    EXPECT_EQ(VerifyPasswordChecksum(hash.c_str(), mixed.c_str()), 0);
    EXPECT_EQ(VerifyPasswordChecksum("", text.c_str()), 0);
    EXPECT_EQ(KivoChecksumWeight(0), 1u);
    EXPECT_EQ(KivoChecksumWeight(63), 64u);

    struct tm base {}, period {};
    // 27 December 2026, 23:50, as tm_year counts from 1900 and tm_mon from 0.
    base.tm_year = 126, base.tm_mon = 11, base.tm_mday = 27, base.tm_hour = 23, base.tm_min = 50;
    period.tm_mday = 30;
    // The fields are added and then brought into range: day 27 + 30 = 57, less the 31 of December,
    // is 26 January of the next year.
    struct tm out = AddtmTimes(&period, &base);
    EXPECT_EQ(out.tm_year, 127);
    EXPECT_EQ(out.tm_mon, 0);
    EXPECT_EQ(out.tm_mday, 26);
    period = {};
    period.tm_min = 15;
    // 23:50 plus 15 minutes passes midnight, so the day moves on to 28 and the time is 00:05.
    out = AddtmTimes(&period, &base);
    EXPECT_EQ(out.tm_mday, 28);
    EXPECT_EQ(out.tm_hour, 0);
    EXPECT_EQ(out.tm_min, 5);

    char output[80];
    uint32_t n = sizeof output;
    // With a count of 0 there is nothing to hash, and the length is set to 0.
    CreateSecurityToken(output, &n, 0);
    EXPECT_EQ(n, 0u);
    n = sizeof output;
    // The session is written with 4 digits and the sequence number with 8, and the address comes
    // last although it is passed first. The length reported is 32, without the terminator.
    CreateSecurityToken(output, &n, 1, 0x0100007Fu, 0x12345678u, 0x1u, 0x2u, "");
    EXPECT_EQ(std::string(output), md5("Varnel-KIVD=12345678000100000002" "0100007F"));
    EXPECT_EQ(n, 32u);
}

TEST_F(KivoTokens, RefusedTokensDoNotPileUpSlots) {
    Answer start = ask({});
    // Keeps the head of an anonymous session and spoils just the token, so all 200 refusals stay
    // on that one session.
    std::string bad = start.cookie.substr(0, 36) + std::string(32, '0');
    for (int i = 0; i < 200; ++i) {
        Answer a = ask({bad});
        ASSERT_EQ(a.session, start.session);
    }
    for (int i = 0; i < 200; ++i) ask({"", nullptr, nullptr, "HTTP_VARNEL_WBEM_FLAGS: NoCookie"});
    auto *l = static_cast<KivoLoginRecords *>(ws->Logins);
    int slots = 0;
    for (OutstandingSequences *s = l->Slots; s; s = s->Next) ++slots;
    // After 400 requests that were refused or carried no cookie, the list of slots has to stay
    // short instead of growing by one each time.
    EXPECT_LE(slots, 4);
}
