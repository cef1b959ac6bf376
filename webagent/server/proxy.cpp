// The built-in extension that every instance registers under "/": its
// version and termination entries, the management paths under /Proxy, the
// option and logout pages, and the forwarding to other instances.
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <strings.h>
#include <vector>

#include "webagent/app/accounts.h"
#include "webagent/app/acl.h"
#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/ini.h"
#include "webagent/app/login.h"
#include "webagent/app/management.h"
#include "webagent/app/page.h"
#include "webagent/app/status.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/http_request.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/user_options.h"
#include "webagent/base/working_set.h"
#include "webagent/server/client.h"
#include "webagent/server/config_pass.h"
#include "webagent/server/discovery.h"
#include "webagent/server/instance.h"
#include "webagent/server/proxy.h"
#include "webagent/server/scheduler.h"

namespace {
// Answers the server's own management paths and passes on requests that belong to other instances.
// VnlKivoGenericProxyServer puts the control block into a Call and looks the path up in kRoutes; a
// handler sends its own answer and empties Call.page, or leaves a page to be sent when it returns.
// Paths without a route go to forward_or_page. Call.result travels back to the server, so login,
// reconfiguration and shutdown are asked for by return value and not carried out here.
// SetObjectWorkingSet applies posted settings field by field under section 2 and saves changed
// options once at the end.
constexpr uint32_t kVersionWord = 0x835c0000;
constexpr uint32_t kMethodOptions = 5;
}

// The caller's buffer has to hold 260 bytes: a 4-byte version word, then up to 256 bytes of text
// with its terminator. A null pointer is accepted and also returns 1.
int VnlKivoGenericProxyServerVersion(void *versionInfo) {
    if (!versionInfo) return 1;
    auto *word = static_cast<uint32_t *>(versionInfo);
    *word = kVersionWord;
    char *text = static_cast<char *>(versionInfo) + 4;
    std::snprintf(text, 256, "Varnel HTTP Server %d.%d.%d%s", 3, 92, 0, "");
    return 1;
}

// There is nothing to release here, so the argument makes no difference.
int VnlKivoGenericProxyServerTermination(uint32_t) { return 1; }

namespace {

// Makes request text displayable: "<b>" becomes "&lt;b&gt;". Server tags open with "<" too, so
// escaped text cannot start one. The input is read once and the entities go to a separate string,
// so their own '&' is not escaped again. The text must not be null.
std::string plain_text(const char *text) {
    std::string out;
    for (; *text; ++text) {
        switch (*text) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += *text; break;
        }
    }
    return out;
}

// One request in the procedure: the page it may still send and its result.
struct Call {
    // Also carries the connection: its ConnectionId is the request kept in r.
    _EXTENSION_CONTROL_BLOCK *cb;
    HTTPRequestPacket *r;
    KIVOWorkingSet *ws;
    // The PathInfo as received, without a null check in the handlers because the entry point
    // rejects an empty or null path.
    const char *path;
    // Starts as the translated path and is sent after the handler returns. A handler that answers
    // by itself has to empty it, or a second answer would follow.
    std::string page;
    // Starts at 1, the value with which page is sent. With another value the page stays unsent and
    // the server acts on the code.
    uint32_t result;
};

// A command runs only on exactly read and write rights for the property.
bool rights(Call &c, const char *property) {
    // Stays 0 if the callback writes nothing, which counts as a refusal. The login result then
    // makes ProcessHttpRequest redirect, so a caller has to return without sending an answer of
    // its own.
    uint32_t word = 0;
    c.cb->ServerSupportFunction(c.cb->ConnectionId, HSE_REQ_CHECK_SECURITY, const_cast<char *>(property), nullptr,
                                &word);
    if (word == 0x80000003u) return true;
    c.result = KIVO_RESULT_LOGIN;
    return false;
}

// The callers of the reconnection and registration paths are this host's
// instances: the loopback address 127.0.0.1, the instance's address or
// another address of the host.
bool local_caller(const HTTPRequestPacket *r) {
    KIVOWorkingSet *ws = r->WorkingSet;
    // PeerAddress is in network byte order, hence the htonl.
    if (r->PeerAddress == htonl(0x7F000001u)) return true;
    uint32_t own;
    std::memcpy(&own, ws->HostNetIp, 4);
    // A zero address means that none is set, so it must not match.
    if (own && r->PeerAddress == own) return true;
    if (ws->HostEntity && ws->HostEntity->h_addr_list)
        for (char **a = ws->HostEntity->h_addr_list; *a; ++a) {
            // The list ends with a null pointer, and its entries are read as 4-byte addresses in
            // the same byte order.
            uint32_t address;
            std::memcpy(&address, *a, 4);
            if (address == r->PeerAddress) return true;
        }
    return false;
}

// Turns a null from VnlKivoParseMethod into an empty string, so handlers can compare prefixes
// without a check.
std::string request_data(Call &c) {
    const char *data = VnlKivoParseMethod(c.cb);
    return data ? data : "";
}

// %XX sequences decoded once; '+' stays.
std::string percent_decoded(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits have to be inside the text, so a cut-off "%4" at the end stays as it is. The
        // result is not read again: "%253C" gives "%3C" and not "<".
        if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Ends a handler whose answer is the status alone. StatusCode has to be set before the call, and
// clearing page keeps the entry point from sending a second answer.
void empty_answer(Call &c) {
    c.page.clear();
    SendSimpleResponse(c.cb, nullptr, "");
}

// "/Proxy/Verify?Name=N": 200 when N is this instance's start-up name, exactly.
void verify(Call &c) {
    // The prefix ignores case but the name does not, and the query is not decoded: for the name
    // "srv1", "name=srv1" gives 200 and "Name=SRV1" gives 404.
    const char *query = c.cb->QueryString ? c.cb->QueryString : "";
    const char *own = c.ws->StartupBlock ? c.ws->StartupBlock->KIVOName : "";
    bool match = strncasecmp(query, "Name=", 5) == 0 && std::strcmp(query + 5, own) == 0;
    c.cb->StatusCode = match ? 200 : 404;
    empty_answer(c);
}

// "/Proxy/Reconnect": "Flag=Reselect" marks the port for a new choice,
// "Version=" a newer version than this instance's asks for a reconfiguration.
void reconnect(Call &c) {
    if (local_caller(c.r)) {
        std::string data = request_data(c);
        if (strncasecmp(data.c_str(), "Flag=Reselect", 13) == 0) {
            // Port is shared and carries flag bits besides the number, so the bit is added under
            // section 2 to keep a concurrent change from being lost.
            OSCriticalSection(2, "proxy", __LINE__);
            c.ws->Port |= KIVO_PORT_RESELECT;
            OSEndCriticalSection(2, "proxy", __LINE__);
            c.result = KIVO_RESULT_RECONFIGURE;
        } else if (strncasecmp(data.c_str(), "Version=", 8) == 0) {
            int v[4] = {0, 0, 0, 0};
            std::sscanf(data.c_str() + 8, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
            const int own[4] = {int(c.ws->MajorVersion), int(c.ws->MinorVersion), int(c.ws->BuildVersion),
                                int(c.ws->FinalRelease)};
            int i = 0;
            while (i < 4 && v[i] == own[i]) ++i;
            if (i < 4 && v[i] > own[i]) c.result = KIVO_RESULT_RECONFIGURE;
            else c.cb->StatusCode = 400;
        } else {
            // Data with neither prefix, empty data included, asks for a reconfiguration without
            // touching the port.
            c.result = KIVO_RESULT_RECONFIGURE;
        }
    } else {
        DebugOutput("VnlKivoGenericProxyServer[%d]: reconnect from another host ignored\n", c.r->Socket);
    }
    // Another host gets the same empty answer, but result stays 1 and nothing is reconfigured.
    empty_answer(c);
}

void registration(Call &c) {
    if (local_caller(c.r))
        c.cb->ServerSupportFunction(c.cb->ConnectionId, HSE_REQ_ISAPI_REGISTRATION, nullptr, nullptr, nullptr);
    else
        DebugOutput("VnlKivoGenericProxyServer[%d]: registration from another host ignored\n", c.r->Socket);
    // Sent to a refused caller as well, so the answer does not show that the registration was
    // skipped.
    empty_answer(c);
}

// The page is emptied before the rights check, so a refusal leaves nothing but the login result.
void shutdown_http(Call &c) {
    c.page.clear();
    if (!rights(c, "Shutdown")) return;
    SendSimpleResponse(c.cb, nullptr, "<P><B><!=ShutdownServer>Shutdown HTTP Server<!/ShutdownServer></B>");
    // The answer goes out first; the shutdown is then requested through the result, which the
    // server sees after the handler has returned.
    c.result = KIVO_RESULT_SHUTDOWN_SERVER;
}

// Works like shutdown_http and needs the same right, but its result code names the proxy.
void shutdown_proxy(Call &c) {
    c.page.clear();
    if (!rights(c, "Shutdown")) return;
    SendSimpleResponse(c.cb, nullptr, "<P><B><!=ShutdownProxy>Shutdown HTTP Proxy<!/ShutdownProxy></B>");
    c.result = KIVO_RESULT_SHUTDOWN_PROXY;
}

void active_discovery(Call &c) {
    if (DebugCategory(KIVO_DEBUG_BASIC))
        DebugOutput("VnlKivoGenericProxyServer[%d]: ActiveDiscovery %d bytes\n", c.r->Socket, int(c.cb->AvailableBytes));
    empty_answer(c);
}

void version(Call &c) { empty_answer(c); }

// Leaves result at 1, so the entry point sends the start page after the user has been logged out.
void logout(Call &c) {
    VnlKivoLogoutUser(c.r);
    c.page = std::string(c.r->Extension ? c.r->Extension->UrlBase : "") + "/default.htm";
}

// Which selects the page in kPages, so the three option paths share one handler. The settings are
// applied before the page is sent and it shows the new values; a login result from them suppresses
// the page.
template <int Which>
void option_page(Call &c) {
    static const char *const kPages[] = {"/vnllogin.htm", "/vnlopts.htm", "/vnldev.htm"};
    std::string data = request_data(c);
    char page[260];
    // Passing a page buffer, unlike register_kiva, lets SetObjectWorkingSet put its refusal text
    // into ResponseText.
    c.result = SetObjectWorkingSet(c.cb, data.c_str(), page);
    c.page = std::string(c.r->Extension ? c.r->Extension->UrlBase : "") + kPages[Which];
}

// Serves registering and unregistering alike, since SetObjectWorkingSet tells them apart by the
// path. Its result is ignored: the calling server gets an empty answer and not a login page.
void register_kiva(Call &c) {
    std::string data = request_data(c);
    SetObjectWorkingSet(c.cb, data.c_str(), nullptr);
    empty_answer(c);
}

void debug_page(Call &c) {
    // The script merely hides the form from users without the Debug right; the upload handler
    // checks its own right again when the form is posted.
    c.page.clear();
    SendSimpleResponse(c.cb, nullptr,
                       "<SCRIPT LANGUAGE=\"JavaScript\">\n"
                       "if (\"<!.StringCheckSecurity=Debug>\" == \"ReadWrite\") {\n"
                       "document.write('<FORM ACTION=\"/Proxy/Upload\" ENCTYPE=\"multipart/form-data\" METHOD=\"post\">');\n"
                       "document.write('<INPUT TYPE=\"file\" NAME=\"HomePageFile\"> <INPUT TYPE=\"submit\" VALUE=\"Upload\"></FORM>');\n"
                       "}\n</SCRIPT>\n"
                       "<!.DebugHoldRequests><!.DebugSearchPaths><!.TableDisplayTags>");
}

// "/Proxy/LoginResponse": 200 when the Varnel-WBEM-UserName header names
// the request's session user (406 when a requested password change did not
// happen), else 400.
void login_response(_EXTENSION_CONTROL_BLOCK *cb, HTTPRequestPacket *r) {
    // A missing header counts as an empty name, which cannot match, so the answer is 400 even when
    // the request has no user either.
    const char *named = r->ForwardedUserName ? r->ForwardedUserName : "";
    const char *user = VnlKivoRequestUser(r);
    bool match = named[0] && user && std::strlen(user) == std::strlen(named) && strcasecmp(user, named) == 0;
    if (match && ((r->ResponseFlags & 0x1) || (r->LoginFlags & 0x1))) cb->StatusCode = 406;
    else cb->StatusCode = match ? 200 : 400;
    SendSimpleResponse(cb, nullptr, "<P><B><!=LoginToServer>Login to HTTP Server<!/LoginToServer></B>");
}

// The reference named `name` (backslashes read as '/'), any port.
KIVOIsapiReference *named_reference(KIVOWorkingSet *ws, const char *name) {
    // Works on a copy, so the name in the list keeps its backslashes: "apps\one" is found as
    // "apps/one". Of several references with the same name the first in the list is returned.
    for (KIVOIsapiReference *ref = ws ? ws->ExtensionList : nullptr; ref; ref = ref->Next) {
        std::string own = ref->Name;
        for (char &c : own)
            if (c == '\\') c = '/';
        if (own.size() == std::strlen(name) && strcasecmp(own.c_str(), name) == 0) return ref;
    }
    return nullptr;
}

// "/Proxy/TranslateTag<extension>?<tag>" and "/Proxy/LookupTag<extension>?<tag>":
// this instance's engine answers for its own extensions; another port's
// get the request forwarded; unknown ones get nothing.
void tag_request(_EXTENSION_CONTROL_BLOCK *cb, HTTPRequestPacket *r, bool translate, const char *extension) {
    KIVOWorkingSet *ws = r->WorkingSet;
    const char *tag = cb->QueryString ? cb->QueryString : "";
    uint32_t port = 0, known = 0;
    KIVOIsapiReference *local = nullptr;
    // Both ways end with the same three facts: a local reference, a known flag and a port.
    // TranslateTag gets them from VnlKivoIsLocalExtension, LookupTag works them out from the list.
    if (translate) {
        local = VnlKivoIsLocalExtension(r, extension, &port, &known);
    } else if (KIVOIsapiReference *ref = named_reference(ws, extension)) {
        known = 1;
        port = uint32_t(std::strtoul(ref->HostInetPort, nullptr, 10));
        // The port number is the low 16 bits; the mask removes flags such as KIVO_PORT_RESELECT,
        // which would spoil the comparison.
        if (port == (ws->Port & 0xFFFF)) local = ref;
    }
    if (local) {
        // A decoded "<", ">", CR or LF would let request data form a second tag.
        std::string decoded = percent_decoded(tag);
        // The limit applies to the tag as received, before decoding. The decoded copy serves the
        // check alone, and the tag goes into the page in its received form.
        if (std::strlen(tag) >= 512 || decoded.find_first_of("<>\r\n") != std::string::npos) {
            cb->StatusCode = 500;
            SendSimpleResponse(cb, nullptr, "");
            return;
        }
        if (translate) {
            // With extension "/app" and tag "Title=Hi" the page is "<!=/app/Title=Hi><!/Title>":
            // the closing tag takes the text before the '='.
            std::string page = std::string("<!=") + extension + "/" + tag + "><!/" +
                               std::string(tag, std::strcspn(tag, "=")) + ">";
            SendPlainResponse(cb, nullptr, page.c_str());
            return;
        }
        // The tag is looked up in the table of its extension, so the list is first searched for
        // that extension, ignoring case.
        auto *node = static_cast<KivoPageTagNode *>(ws->PageTags);
        for (; node; node = node->Next)
            if (node->Extension && strcasecmp(node->Extension, extension) == 0) break;
        if (!node) return;
        std::string page = std::string("<!.") + extension + "/" + tag + ">";
        SendPlainResponse(cb, node->Table, page.c_str());
        return;
    }
    // From here on the extension belongs to another port or is unknown. Forwarding repeats the
    // original request line, so without one there is nothing to send.
    if (!known || !r->RequestLine) return;
    if (HTTPClientPacket *client = VnlKivoClientConnect(ws, nullptr, 0, port))
        VnlKivoSetupProxy(r, client, r->RequestLine, nullptr, 0, RedirectProcess);
}


// "/Proxy/Upload": a part "HomePageFile" stored in <data>/homepage/.
void upload(Call &c) {
    c.page.clear();
    if (!rights(c, "Upload")) return;
    char directory[300];
    std::snprintf(directory, sizeof directory, "%s/homepage/", c.ws->StartupBlock ? c.ws->StartupBlock->WBEMDirectory : "");
    // Empty at the start, because a name in it is part of the test for success below.
    char stored[260] = "";
    KivoMultiformRequest request;
    // Fields not set below, Error among them, have to start at zero.
    std::memset(&request, 0, sizeof request);
    request.Flags = 1;
    request.FieldName = const_cast<char *>("HomePageFile");
    request.Directory = directory;
    // Tells the callback how much room stored has.
    uint32_t size = sizeof stored;
    c.cb->ServerSupportFunction(c.cb->ConnectionId, HSE_REQ_PARSE_MULTIFORM, &request, &size, stored);
    if (request.Error == 0 && stored[0]) {
        // The stored name, not the server's directory.
        const char *name = std::strrchr(stored, '/');
        // The file name came from the client, so it is escaped before it goes into the page.
        std::string text = "<P><B><!=UploadedOk>Uploaded file as<!/UploadedOk> " + plain_text(name ? name + 1 : stored) + "</B>";
        SendSimpleResponse(c.cb, nullptr, text.c_str());
    } else {
        SendSimpleResponse(c.cb, nullptr, "<P><B><!=UploadFail>Upload file unsuccessful<!/UploadFail></B>");
    }
}

// "/Proxy/Purge": the requester's cache, every user's, or an extension's.
void purge(Call &c) {
    c.page.clear();
    std::string option = request_data(c);
    // The answer for an unknown option is prepared first; a branch that does its work replaces it.
    std::string answer = "<P><B><!=PurgeUnknown>Unknown option<!/PurgeUnknown> '" + plain_text(option.c_str()) + "'</B>";
    // Concerns the requester's own cache, so unlike the other two options it needs no Purge right.
    if (strncasecmp(option.c_str(), "User=Current", 12) == 0) {
        VnlKivoDeleteUserDirectory(c.ws, c.r->UserNumber);
        answer = "<P><B><!=PurgeUser>Purge USER<!.StringHttpRequest=UserId> complete<!/PurgeUser></B>";
    } else if (strncasecmp(option.c_str(), "User=All", 8) == 0) {
        if (!rights(c, "Purge")) return;
        VnlKivoAutoDeleteUsers(c.ws, 0);
        answer = "<P><B><!=PurgeAll>Purge all complete<!/PurgeAll></B>";
    } else if (strncasecmp(option.c_str(), "Extension=", 10) == 0 && option.size() - 10 <= 258) {
        // The prefix has matched, so the option has at least 10 characters and the subtraction in
        // the condition cannot wrap.
        std::string name = option.substr(10);
        // A name that could leave the cache keeps the unknown-option answer.
        bool escapes = name.find('\\') != std::string::npos || name == ".." || name.rfind("../", 0) == 0 ||
                       name.find("/../") != std::string::npos ||
                       (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
        // "..", "../x", "a/../b" and "a/.." are turned away, while "a..b" passes, because the dots
        // have to form a whole path part. The check comes before the rights, so such a name does
        // not lead to a login.
        if (!escapes) {
            if (!rights(c, "Purge")) return;
            VnlKivoDeleteExtension(c.ws, name.c_str());
            answer = "<P><B><!=PurgeAll>Purge " + plain_text(name.c_str()) + " complete<!/PurgeAll></B>";
        }
    }
    SendSimpleResponse(c.cb, nullptr, answer.c_str());
}

void status_report(Call &c) {
    c.page.clear();
    std::string data = request_data(c);
    // The types are compared as prefixes, so text after them is ignored. Other data gets an empty
    // page.
    if (strncasecmp(data.c_str(), "Type=summary", 12) == 0) SendStatusReportResponse(c.cb);
    else if (strncasecmp(data.c_str(), "Type=detail", 11) == 0) SendStatusReportDetailResponse(c.cb);
    else SendSimpleResponse(c.cb, nullptr, "");
}

void detail_report(Call &c) {
    c.page.clear();
    SendStatusReportDetailResponse(c.cb);
}

void translate_tag(Call &c) {
    c.page.clear();
    // "/Proxy/TranslateTag" has 19 characters, so the extension keeps its leading slash:
    // "/Proxy/TranslateTag/app" passes "/app".
    tag_request(c.cb, c.r, true, c.path + 19);
}

void lookup_tag(Call &c) {
    c.page.clear();
    // The same with the 16 characters of "/Proxy/LookupTag"; the offset has to follow a change of
    // the path in kRoutes.
    tag_request(c.cb, c.r, false, c.path + 16);
}

void login_answer(Call &c) {
    c.page.clear();
    login_response(c.cb, c.r);
}

// Prefix lets longer paths match as well; otherwise the whole path has to be equal. Both
// comparisons ignore case.
struct Route {
    const char *Path;
    bool Prefix;
    void (*Handler)(Call &);
};

// Searched from the top, and the first match wins. The two prefix rows end in a slash, so
// "/Proxy/LookupTag" alone has no route and goes to forward_or_page.
const Route kRoutes[] = {
    {"/vnllogin.htm", false, option_page<0>},
    {"/vnlopts.htm", false, option_page<1>},
    {"/vnldev.htm", false, option_page<2>},
    {"/vnllogout.htm", false, logout},
    {"/Proxy/LoginResponse", false, login_answer},
    {"/Proxy/Reconnect", false, reconnect},
    {"/Proxy/ShutdownHttp", false, shutdown_http},
    {"/Proxy/ShutdownProxy", false, shutdown_proxy},
    {"/Proxy/Registration", false, registration},
    {"/ActiveDiscovery", false, active_discovery},
    {"/Proxy/Version", false, version},
    {"/Proxy/Verify", false, verify},
    {"/Proxy/RegisterKIVA", false, register_kiva},
    {"/Proxy/UnRegisterKIVA", false, register_kiva},
    {"/Proxy/XEStatusReport", false, detail_report},
    {"/Proxy/StatusReport", false, status_report},
    {"/Proxy/TranslateTag/", true, translate_tag},
    {"/Proxy/LookupTag/", true, lookup_tag},
    {"/Proxy/Upload", false, upload},
    {"/Proxy/Debug", false, debug_page},
    {"/Proxy/Purge", false, purge},
};

// The other paths: forwarded when they name another instance, else the page.
void forward_or_page(Call &c) {
    HTTPRequestPacket *r = c.r;
    // Without a request line nothing can be forwarded; page is still set, so the local page is
    // sent.
    if (!r->RequestLine) return;
    if (HTTPClientPacket *client = VnlKivoRedirectConnect(c.cb)) {
        c.page.clear();
        // "OPTIONS *" concerns the server and not one path, so its answers go to a callback of
        // their own.
        bool star = r->Method == kMethodOptions && r->Url && std::strcmp(r->Url, "*") == 0;
        VnlKivoSetupProxy(r, client, r->RequestLine, nullptr, 0, star ? OptionsStarRedirector : RedirectProcess);
        return;
    }
    uint32_t address = 0, port = 0;
    // No connection was made, so this separates two cases: a request meant for another instance
    // gets 503, and one meant for this server keeps its page.
    if (VnlKivoClientCheckRedirect(c.cb, &address, &port)) {
        c.page.clear();
        c.cb->StatusCode = 503;
        // The path is the client's: shown as text, never read for tags.
        std::string text = "<B>" + plain_text(c.path) +
                           "</B> <!=NotResponding>is not responding.<!/NotResponding> "
                           "<!=TryAgain>Try again later.<!/TryAgain>";
        SendSimpleResponse(c.cb, nullptr, text.c_str());
    }
}

}  // namespace

// The posted settings of the option pages and of registering management
// servers, field by field; see the table of fields below.
uint32_t SetObjectWorkingSet(void *controlBlock, const char *data, char *page) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(controlBlock);
    // Emptied before the first return, so the caller finds a valid string on all paths. A page
    // that is not null has to hold 260 bytes.
    if (page) page[0] = '\0';
    if (!cb) return 1;
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    if (!r || !r->WorkingSet) return 1;
    KIVOWorkingSet *ws = r->WorkingSet;
    const char *base = r->Extension ? r->Extension->UrlBase : "";
    std::string text = data ? data : "";
    uint32_t result = 1;
    // -1 means not given or not usable; registration further down needs both values.
    int adapter = -1, port = -1;
    bool idChanged = false, optionsChanged = false, refused = false;
    // Asked once before the fields are read, so a setting in the same text cannot change the
    // answer halfway.
    bool admin = VnlKivoIsAdministratorGroup(r) != 0;
    char host[64] = "";
    uint32_t group = r->PoolGroup;
    std::size_t at = 0;
    for (int fields = 0; at <= text.size() && fields < 10000; ++fields) {
        // Fields end at '&', CR or LF. "a=1\r\nb=2" therefore gives "a=1", an empty field and
        // "b=2"; the empty one passes through the chain without effect.
        std::size_t end = text.find_first_of("&\r\n", at);
        std::string field = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        auto is = [&](const char *prefix) { return strncasecmp(field.c_str(), prefix, std::strlen(prefix)) == 0; };
        // Taken anew for each field, so other threads get their turn during a long text. The
        // branches have to hold it again when they reach the end of the loop body.
        OSCriticalSection(2, "proxy", __LINE__);
        unsigned a[4];
        int segment = 0, address = 0, serverPort = 0;
        char state[20] = "";
        // Sets the flag that ProcessHttpRequest tests before it calls an extension. Switching it
        // off again takes an administrator.
        if (is("LoginRequired=yes")) {
            ws->Flags |= 0x10;
            VnlKivoSetLoginInProgress(r);
            if (page) std::snprintf(page, 260, "%s", (std::string(base) + "/vnllogin.htm").c_str());
            result = KIVO_RESULT_LOGIN;
        } else if (is("LoginRequired=no")) {
            if (admin) {
                ws->Flags &= ~0x10u;
                if (page) std::snprintf(page, 260, "%s", (std::string(base) + "/vnllogin.htm").c_str());
            } else {
                refused = true;
            }
        } else if (is("Login=yes")) {
            result = KIVO_RESULT_LOGIN;
        } else if (is("RedirectUrl=")) {
            // Two decodings turn "%252Fa" into "%2Fa" and then "/a". FilterBuffer comes after
            // them, so that it sees the final characters.
            std::string value = percent_decoded(percent_decoded(field.substr(12)));
            std::vector<char> url(value.c_str(), value.c_str() + value.size() + 1);
            FilterBuffer(url.data(), 1);
            VnlKivoCopyString(KIVO_FIELD(r, RedirectUrl), url.data(), &ws->PoolRoot, &group, "proxy", __LINE__);
        } else if (is("RedirectQueryString=")) {
            char *translated = nullptr;
            VnlKivoTranslateString(&translated, field.c_str() + 20, &ws->PoolRoot, &group, "proxy", __LINE__);
            if (translated) {
                FilterBuffer(translated, 0);
                VnlKivoCopyString(KIVO_FIELD(r, RedirectQuery), translated, &ws->PoolRoot, &group, "proxy", __LINE__);
                VnlKivoFreeMemory(translated, "proxy", __LINE__);
            }
        } else if (is("DeviceId=")) {
            std::string id = field.substr(9);
            bool same = std::strlen(ws->DeviceId) == id.size() && strcasecmp(ws->DeviceId, id.c_str()) == 0;
            // The id can be changed while it still equals SystemName. Once it has another value,
            // later DeviceId fields are ignored.
            if (std::strcmp(ws->DeviceId, ws->SystemName) == 0 && !same) {
                // Cleared first, so that the at most 63 bytes copied end in a zero and nothing of
                // a longer old id remains.
                std::memset(ws->DeviceId, 0, sizeof ws->DeviceId);
                std::memcpy(ws->DeviceId, id.data(), id.size() < 63 ? id.size() : 63);
                idChanged = true;
            }
        } else if (is("IPAddress=")) {
            // A later IPAddress replaces an earlier one, and an address that this host does not
            // have leaves -1 and so prevents the registration.
            adapter = -1;
            if (std::sscanf(field.c_str() + 10, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) == 4) {
                // The octets are laid out in the order they are written, which is the network
                // order of the host's address list.
                uint8_t octets[4] = {uint8_t(a[0]), uint8_t(a[1]), uint8_t(a[2]), uint8_t(a[3])};
                uint32_t wanted;
                std::memcpy(&wanted, octets, 4);
                for (uint32_t i = 0; wanted && ws->HostEntity && i < ws->AddressCount && ws->HostEntity->h_addr_list[i]; ++i)
                    if (std::memcmp(ws->HostEntity->h_addr_list[i], &wanted, 4) == 0) {
                        adapter = int(i);
                        break;
                    }
            }
        } else if (is("Port=")) {
            if (std::sscanf(field.c_str() + 5, "%d", &port) != 1) port = -1;
        } else if (is("Certificate=")) {
            if (DebugCategory(KIVO_DEBUG_BASIC)) DebugOutput("SetObjectWorkingSet[%d]: certificate\n", r->Socket);
        } else if (is("HostName=")) {
            // 63 characters and the terminator fill host exactly.
            std::string name = field.substr(9, 63);
            std::memcpy(host, name.c_str(), name.size() + 1);
        } else if (is("Server:")) {
            // "Server:1:2:8080=on" gives segment 1, address 2, port 8080 and state "on". A field
            // that lacks a part, or comes from someone other than an administrator, is passed
            // over.
            if (admin && std::sscanf(field.c_str() + 7, "%d:%d:%d=%19s", &segment, &address, &serverPort, state) == 4) {
                // The call runs outside section 2, which is taken again for the common end of the
                // loop body.
                OSEndCriticalSection(2, "proxy", __LINE__);
                ModifyManagementServer(ws, uint32_t(segment), uint32_t(address), uint32_t(serverPort), state);
                OSCriticalSection(2, "proxy", __LINE__);
            }
        } else if (!admin && !field.empty()) {
            refused = true;
        } else if (!field.empty()) {
            // Without '=' the whole field is the name and the value is empty.
            std::size_t equals = field.find('=');
            std::string name = field.substr(0, equals);
            std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
            OSEndCriticalSection(2, "proxy", __LINE__);
            VnlKivoConfigureUserOptions(ws, name.c_str(), value.c_str());
            OSCriticalSection(2, "proxy", __LINE__);
            optionsChanged = true;
        }
        OSEndCriticalSection(2, "proxy", __LINE__);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    const char *path = cb->PathInfo ? cb->PathInfo : "";
    // Registration needs an adapter, a port and a server that passes verification. The peer's
    // address is used, not one named in the text.
    if (adapter >= 0 && port >= 0 && VerifyManagementServer(ws, host, r->PeerAddress, uint32_t(port))) {
        // A new id is written to the configuration before other servers are told about it.
        if (idChanged) {
            OSCriticalSection(2, "proxy", __LINE__);
            VnlKivoUpdateConfiguration(ws, 0);
            OSEndCriticalSection(2, "proxy", __LINE__);
        }
        if (strcasecmp(path, "/Proxy/UnRegisterKIVA") == 0) {
            VnlKivoUnRegisterManagementServer(ws, uint32_t(adapter), host, r->PeerAddress, uint32_t(port));
        } else {
            int changed = VnlKivoAddManagementServer(ws, uint32_t(adapter), host, r->PeerAddress, uint32_t(port), 1);
            // A new server or a new id is announced on the adapter that was named. A new id also
            // concerns the rest: with three addresses and adapter 1, the loop adds 0 and 2.
            if (changed || idChanged)
                VnlKivoBroadcastAndNotifyServer(ws, nullptr, nullptr, nullptr, nullptr, KIVO_DISCOVERY_FULL,
                                                uint32_t(adapter), "RegisterKIVA", 0, 0, 1);
            for (uint32_t i = 0; idChanged && i < ws->AddressCount; ++i)
                if (int(i) != adapter)
                    VnlKivoBroadcastAndNotifyServer(ws, nullptr, nullptr, nullptr, nullptr, KIVO_DISCOVERY_FULL, i,
                                                    "RegisterKIVA", 0, 0, 1);
        }
    }
    // Saved once after the loop, however many options were set, and before discovery is configured
    // with the new values.
    if (optionsChanged) {
        VnlKivoSaveVnlkivdIniFile(ws);
        VnlKivoConfigureActiveDiscovery(ws);
    }
    // An option page shows why its settings stayed as they were.
    if (refused && page)
        VnlKivoCopyString(KIVO_FIELD(r, ResponseText), "Settings not applied: log in as an administrator.",
                          &ws->PoolRoot, &group, "proxy", __LINE__);
    return result;
}


// The result is what ProcessHttpRequest receives as the extension's return value; 1 is the
// ordinary outcome, also for a control block that cannot be used.
uint32_t VnlKivoGenericProxyServer(void *controlBlock) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(controlBlock);
    if (!cb || !cb->ServerSupportFunction) return 1;
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    const char *path = cb->PathInfo;
    if (!path || !*path || !r || !r->WorkingSet) return 1;
    // Without a handler that changes it, the page sent is the file the URL was translated to.
    Call c{cb, r, r->WorkingSet, path, cb->PathTranslated ? cb->PathTranslated : "", 1};
    if (c.page.size() > 260) c.page.resize(260);
    const Route *route = nullptr;
    for (const Route &row : kRoutes) {
        std::size_t n = std::strlen(row.Path);
        if (row.Prefix ? strncasecmp(path, row.Path, n) == 0 : strcasecmp(path, row.Path) == 0) {
            route = &row;
            break;
        }
    }
    if (route) {
        route->Handler(c);
    } else if (strncasecmp(path, "http://", 7) == 0) {
        // An absolute URL that matched no route is neither forwarded nor answered with a page
        // here.
        return 4;
    } else {
        forward_or_page(c);
    }
    if (c.result == 1 && !c.page.empty()) {
        // The callback takes a writable buffer, so it gets a copy with the terminator; size does
        // not count that zero.
        std::vector<char> page(c.page.c_str(), c.page.c_str() + c.page.size() + 1);
        uint32_t size = uint32_t(c.page.size());
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_GENERIC_FORM, nullptr, &size, page.data());
    }
    return c.result;
}
