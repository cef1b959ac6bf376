// Entry points of the built-in extension that every instance registers
// under "/". Its request procedure sends the mapped file until the
// /Proxy management paths are written.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <strings.h>

#include "webagent/app/configuration.h"
#include "webagent/app/extension.h"
#include "webagent/app/login.h"
#include "webagent/app/management.h"
#include "webagent/app/page.h"
#include "webagent/server/discovery.h"
#include "webagent/server/os.h"
#include "webagent/server/client.h"
#include "webagent/server/http_parse.h"
#include "webagent/server/http_request.h"

namespace {
// Answers the instance's own paths under /Proxy and passes other requests on.
// VnlKivoGenericProxyServer is the dispatcher: it compares the path with each management path in
// turn and lets a helper work on the request packet and its working set. A path it does not know
// is forwarded when the request belongs to another instance; otherwise the server is asked to send
// the mapped file. Tag requests can be forwarded too, to the port where the extension is
// registered. The dispatcher returns 0 only after asking for the mapped file.
constexpr uint32_t kVersionWord = 0x835c0000;
constexpr uint32_t kMethodOptions = 5;
}

// The caller's buffer must hold 260 bytes: a 32-bit version word followed by up to 256 bytes of
// text, terminator included. A null pointer is accepted and nothing is written.
int VnlKivoGenericProxyServerVersion(void *versionInfo) {
    if (!versionInfo) return 1;
    auto *word = static_cast<uint32_t *>(versionInfo);
    *word = kVersionWord;
    char *text = static_cast<char *>(versionInfo) + 4;
    std::snprintf(text, 256, "Varnel HTTP Server %d.%d.%d%s", 3, 92, 0, "");
    return 1;
}

int VnlKivoGenericProxyServerTermination(uint32_t) { return 1; }

namespace {

// Works in one pass over the input, so the ampersands it adds are not escaped a second time.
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

// "/Proxy/Verify?Name=N": 200 when N is this instance's start-up name, exactly.
void verify(_EXTENSION_CONTROL_BLOCK *cb, HTTPRequestPacket *r) {
    const char *query = cb->QueryString ? cb->QueryString : "";
    const char *own = r && r->WorkingSet && r->WorkingSet->StartupBlock ? r->WorkingSet->StartupBlock->KIVOName : "";
    // The "Name=" key matches in any case, but the value must equal the start-up name byte for
    // byte.
    bool match = strncasecmp(query, "Name=", 5) == 0 && std::strcmp(query + 5, own) == 0;
    cb->StatusCode = match ? 200 : 404;
    SendSimpleResponse(cb, nullptr, "");
}

// The management-server fields of a posted registration ("IPAddress=",
// "Port=", "HostName=", "DeviceId="): the server is added (or, for
// UnRegisterKIVA, unregistered) on the named adapter, and a change runs a
// full discovery pass that waits for the notifier.
void register_server(_EXTENSION_CONTROL_BLOCK *cb, HTTPRequestPacket *r, bool unregister) {
    KIVOWorkingSet *ws = r->WorkingSet;
    const char *data = VnlKivoParseMethod(cb);
    std::string text = data ? data : "";
    int adapter = -1, port = -1;
    bool idChanged = false;
    char host[64] = "";
    std::size_t at = 0;
    // A separator at the end of the data puts at equal to the size, which yields one last empty
    // field that matches nothing. An empty field between CR and LF is passed over the same way.
    for (int fields = 0; at <= text.size() && fields < 1000; ++fields) {
        std::size_t end = text.find_first_of("&\r\n", at);
        std::string field = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Section 2 is held for one field at a time and is free again before the server functions
        // further down are called.
        OSCriticalSection(2, "proxy", __LINE__);
        unsigned a[4];
        if (strncasecmp(field.c_str(), "DeviceId=", 9) == 0) {
            std::string id = field.substr(9);
            bool same = std::strlen(ws->DeviceId) == id.size() && strcasecmp(ws->DeviceId, id.c_str()) == 0;
            // The id is replaced only while it still equals the system name. Once a different id
            // has been set, later registrations leave it alone. Clearing the field first removes
            // the tail of a longer old name.
            if (std::strcmp(ws->DeviceId, ws->SystemName) == 0 && !same) {
                std::memset(ws->DeviceId, 0, sizeof ws->DeviceId);
                std::memcpy(ws->DeviceId, id.data(), id.size() < 63 ? id.size() : 63);
                idChanged = true;
            }
        } else if (strncasecmp(field.c_str(), "IPAddress=", 10) == 0 &&
                   std::sscanf(field.c_str() + 10, "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) == 4) {
            uint8_t octets[4] = {uint8_t(a[0]), uint8_t(a[1]), uint8_t(a[2]), uint8_t(a[3])};
            uint32_t wanted;
            std::memcpy(&wanted, octets, 4);
            adapter = -1;
            for (uint32_t i = 0; wanted && ws->HostEntity && i < ws->AddressCount && ws->HostEntity->h_addr_list[i]; ++i)
                if (std::memcmp(ws->HostEntity->h_addr_list[i], &wanted, 4) == 0) {
                    adapter = int(i);
                    break;
                }
        } else if (strncasecmp(field.c_str(), "Port=", 5) == 0) {
            if (std::sscanf(field.c_str() + 5, "%d", &port) != 1) port = -1;
        } else if (strncasecmp(field.c_str(), "HostName=", 9) == 0) {
            // Cut to 63 characters so that the name and its terminator fit host.
            std::string name = field.substr(9, 63);
            std::memcpy(host, name.c_str(), name.size() + 1);
        }
        OSEndCriticalSection(2, "proxy", __LINE__);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // Without an address of this host and a readable port the request has no further effect on the
    // server list. The order matters: VerifyManagementServer is called only once both values are
    // known to be non-negative.
    if (adapter < 0 || port < 0 || !VerifyManagementServer(ws, host, r->PeerAddress, uint32_t(port))) return;
    if (idChanged) {
        OSCriticalSection(2, "proxy", __LINE__);
        VnlKivoUpdateConfiguration(ws, 0);
        OSEndCriticalSection(2, "proxy", __LINE__);
    }
    if (unregister) {
        VnlKivoUnRegisterManagementServer(ws, uint32_t(adapter), host, r->PeerAddress, uint32_t(port));
        return;
    }
    int changed = VnlKivoAddManagementServer(ws, uint32_t(adapter), host, r->PeerAddress, uint32_t(port), 1);
    // Discovery runs on the named adapter if the server list or the id changed. A new id concerns
    // every adapter, so the loop after this one repeats the pass on the others.
    if (changed || idChanged)
        VnlKivoBroadcastAndNotifyServer(ws, nullptr, nullptr, nullptr, nullptr, KIVO_DISCOVERY_FULL, uint32_t(adapter),
                                        "RegisterKIVA", 0, 0, 1);
    for (uint32_t i = 0; idChanged && i < ws->AddressCount; ++i)
        if (int(i) != adapter)
            VnlKivoBroadcastAndNotifyServer(ws, nullptr, nullptr, nullptr, nullptr, KIVO_DISCOVERY_FULL, i,
                                            "RegisterKIVA", 0, 0, 1);
}

// "/Proxy/LoginResponse": 200 when the Varnel-WBEM-UserName header names
// the request's session user (406 when a requested password change did not
// happen), else 400.
void login_response(_EXTENSION_CONTROL_BLOCK *cb, HTTPRequestPacket *r) {
    const char *named = r->ForwardedUserName ? r->ForwardedUserName : "";
    const char *user = VnlKivoRequestUser(r);
    bool match = named[0] && user && std::strlen(user) == std::strlen(named) && strcasecmp(user, named) == 0;
    if (match && ((r->ResponseFlags & 0x1) || (r->LoginFlags & 0x1))) cb->StatusCode = 406;
    else cb->StatusCode = match ? 200 : 400;
    SendSimpleResponse(cb, nullptr, "<P><B><!=LoginToServer>Login to HTTP Server<!/LoginToServer></B>");
}

// The reference named `name` (backslashes read as '/'), any port.
KIVOIsapiReference *named_reference(KIVOWorkingSet *ws, const char *name) {
    // The slashes are changed in a copy, leaving the registered name as it is. If several
    // references share a name, the first in the list is returned.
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
    // The two requests find the owner differently: translation gets port and known from
    // VnlKivoIsLocalExtension, while a lookup compares the registered port with the low 16 bits of
    // this instance's own. When local stays null, port is where the request is forwarded.
    if (translate) {
        local = VnlKivoIsLocalExtension(r, extension, &port, &known);
    } else if (KIVOIsapiReference *ref = named_reference(ws, extension)) {
        known = 1;
        port = uint32_t(std::strtoul(ref->HostInetPort, nullptr, 10));
        if (port == (ws->Port & 0xFFFF)) local = ref;
    }
    if (local) {
        if (std::strlen(tag) >= 512) {
            cb->StatusCode = 500;
            SendSimpleResponse(cb, nullptr, "");
            return;
        }
        if (translate) {
            // The page consists of one translation mark and its closing mark. The closing one
            // carries only the part before "=", so the tag "Title=common" is opened in full and
            // closed as "Title".
            std::string page = std::string("<!=") + extension + "/" + tag + "><!/" +
                               std::string(tag, std::strcspn(tag, "=")) + ">";
            SendPlainResponse(cb, nullptr, page.c_str());
            return;
        }
        // The lookup needs the tag table of exactly this extension, which goes along with the
        // page. Without a table nothing is sent.
        auto *node = static_cast<KivoPageTagNode *>(ws->PageTags);
        for (; node; node = node->Next)
            if (node->Extension && strcasecmp(node->Extension, extension) == 0) break;
        if (!node) return;
        std::string page = std::string("<!.") + extension + "/" + tag + ">";
        SendPlainResponse(cb, node->Table, page.c_str());
        return;
    }
    // Forwarding replays the request line, so it needs one, and it needs a port from a known
    // extension. Otherwise, or when the connection fails, nothing is sent.
    if (!known || !r->RequestLine) return;
    if (HTTPClientPacket *client = VnlKivoClientConnect(ws, nullptr, 0, port))
        VnlKivoSetupProxy(r, client, r->RequestLine, nullptr, 0, RedirectProcess);
}

}  // namespace

// The instance's own paths; a path that names another instance is forwarded
// there, anything else gets its mapped file.
uint32_t VnlKivoGenericProxyServer(void *controlBlock) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(controlBlock);
    if (!cb || !cb->ServerSupportFunction) return 1;
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    const char *path = cb->PathInfo ? cb->PathInfo : "";
    if (r && strcasecmp(path, "/Proxy/Verify") == 0) {
        verify(cb, r);
        return 1;
    }
    if (r && strncasecmp(path, "/Proxy/TranslateTag/", 20) == 0) {
        // The offset is one less than the prefix length, so the slash ending the prefix stays and
        // the extension arrives as "/Name", the form in which extensions are registered. The
        // lookup path below does the same with 16 of 17.
        tag_request(cb, r, true, path + 19);
        return 1;
    }
    if (r && strncasecmp(path, "/Proxy/LookupTag/", 17) == 0) {
        tag_request(cb, r, false, path + 16);
        return 1;
    }
    if (r && strcasecmp(path, "/Proxy/LoginResponse") == 0) {
        login_response(cb, r);
        return 1;
    }
    if (r && strcasecmp(path, "/Proxy/Registration") == 0) {
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_ISAPI_REGISTRATION, nullptr, nullptr, nullptr);
        SendSimpleResponse(cb, nullptr, "");
        return 1;
    }
    bool unregister = strcasecmp(path, "/Proxy/UnRegisterKIVA") == 0;
    if (r && (unregister || strcasecmp(path, "/Proxy/RegisterKIVA") == 0)) {
        register_server(cb, r, unregister);
        // The same empty answer goes out whether or not register_server accepted the fields, so
        // the sender cannot tell the outcome from it.
        SendSimpleResponse(cb, nullptr, "");
        return 1;
    }
    if (r && r->RequestLine) {
        if (HTTPClientPacket *client = VnlKivoRedirectConnect(cb)) {
            // OPTIONS for "*" concerns the server and not a file, so its reply is handled by a
            // redirector of its own.
            bool star = r->Method == kMethodOptions && r->Url && std::strcmp(r->Url, "*") == 0;
            VnlKivoSetupProxy(r, client, r->RequestLine, nullptr, 0, star ? OptionsStarRedirector : RedirectProcess);
            return 1;
        }
        // Asked only after no connection was obtained. A request meant for another instance must
        // end in 503 here, or it would fall through and get this instance's file instead.
        if (VnlKivoRequestNamesOtherInstance(cb)) {
            cb->StatusCode = 503;
            // The path is the client's: shown as text, never read for tags.
            std::string text = "<B>" + plain_text(path) +
                               "</B> <!=NotResponding>is not responding.<!/NotResponding> "
                               "<!=TryAgain>Try again later.<!/TryAgain>";
            SendSimpleResponse(cb, nullptr, text.c_str());
            return 1;
        }
    }
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_GENERIC_FORM, nullptr, nullptr, nullptr);
    return 0;
}
