// Entry points of the built-in extension that every instance registers
// under "/". Its request procedure sends the mapped file until the
// /Proxy management paths are written.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <strings.h>

#include "webagent/app/extension.h"
#include "webagent/app/login.h"
#include "webagent/app/page.h"
#include "webagent/server/client.h"
#include "webagent/server/http_parse.h"
#include "webagent/server/http_request.h"

namespace {
constexpr uint32_t kVersionWord = 0x835c0000;
constexpr uint32_t kMethodOptions = 5;
}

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
    bool match = strncasecmp(query, "Name=", 5) == 0 && std::strcmp(query + 5, own) == 0;
    cb->StatusCode = match ? 200 : 404;
    SendSimpleResponse(cb, nullptr, "");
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
            std::string page = std::string("<!=") + extension + "/" + tag + "><!/" +
                               std::string(tag, std::strcspn(tag, "=")) + ">";
            SendPlainResponse(cb, nullptr, page.c_str());
            return;
        }
        auto *node = static_cast<KivoPageTagNode *>(ws->PageTags);
        for (; node; node = node->Next)
            if (node->Extension && strcasecmp(node->Extension, extension) == 0) break;
        if (!node) return;
        std::string page = std::string("<!.") + extension + "/" + tag + ">";
        SendPlainResponse(cb, node->Table, page.c_str());
        return;
    }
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
    if (r && r->RequestLine) {
        if (HTTPClientPacket *client = VnlKivoRedirectConnect(cb)) {
            bool star = r->Method == kMethodOptions && r->Url && std::strcmp(r->Url, "*") == 0;
            VnlKivoSetupProxy(r, client, r->RequestLine, nullptr, 0, star ? OptionsStarRedirector : RedirectProcess);
            return 1;
        }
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
