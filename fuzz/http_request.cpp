// HTTP requests into the web agent library: the bytes a client sends on a
// connection (then it stops sending), through the request parser the
// request thread calls and the request's processing that follows it, on a
// working set with two extensions, "/" and
// "/sample": the mapping of the path under the extension base, the ".."
// refusal, the proxy prefix of another instance's URLs, and in the
// extension the form fields of the query or body and a multipart upload.
// Asserted: the path an extension is handed never lies outside the
// extension base, nor an uploaded file outside its directory.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "extension_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/test_root_cleanup.h"
#include "webagent/app/extension.h"
#include "webagent/app/page.h"
#include "webagent/app/upload.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/http_request.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

using namespace kivo_test;
namespace fs = std::filesystem;

namespace {

std::string g_upload;   // the upload directory of the running input

// A path with "." and ".." resolved as text; false when ".." climbs above its start.
bool lexical(const std::string &path, std::string *out) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    out->clear();
    for (const std::string &p : parts) *out += "/" + p;
    return true;
}

// `path` is `dir` or lies below it.
bool inside(const std::string &path, const std::string &dir) {
    std::string p, d;
    if (!lexical(path, &p) || !lexical(dir, &d)) return false;
    return p == d || p.compare(0, d.size() + 1, d + "/") == 0;
}

uint32_t extension_proc(void *block) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(block);
    auto *r = static_cast<HTTPRequestPacket *>(cb->ConnectionId);
    KIVOIsapiReference *ext = r->Extension;
    if (!ext) __builtin_trap();
    if (cb->PathTranslated && !inside(cb->PathTranslated, ext->UrlBase)) __builtin_trap();
    // Form fields, as pages look them up, then the whole data decoded.
    for (const char *name : {"a=", "user=", "Name=", "pw=", "HostName="}) {
        if (const char *v = LookupParameter(cb, name)) {
            std::string value(v, std::strcspn(v, "&\r\n"));
            VnlKivoTranslateEcbString(&value[0], "+");
        }
    }
    VnlKivoParseMethodEx(cb, "+");
    const char *type = cb->ContentType;
    const char *mark = type ? std::strstr(type, "boundary=") : nullptr;
    if (mark) {
        std::string boundary(mark + 9, std::strcspn(mark + 9, "; \r\n"));
        uint32_t error = 0;
        char path[260] = "";
        fs::create_directories(g_upload);
        VnlKivoProcessMultiFormData(cb, boundary.c_str(), 0, "file", g_upload.c_str(), &error, path);
        if (path[0] && !inside(path, g_upload)) __builtin_trap();
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(g_upload, ec))
            if (!inside(e.path().string(), g_upload)) __builtin_trap();
    }
    return 1;
}

struct RequestSet : RegistryWorkingSet {
    RequestSet() {
        VnlKivoCopyString(&ws->DefaultLanguage, "ENG", &ws->PoolRoot, &ws->PoolGroup, "fuzz", __LINE__);
        for (const char *name : {"/", "/sample"}) {
            KIVOIsapiExtension e = extension(name);
            e.Flags = 0x20 | 0x40;
            e.HttpExtensionProc = extension_proc;
            KIVORegisterIsapiExtension(ws, &e);
        }
        for (KIVOIsapiReference *r = ws->ExtensionList; r; r = r->Next) {
            // "/sample" keeps its files in a directory of its own below the base.
            if (std::strcmp(r->Name, "/sample") == 0)
                std::snprintf(r->UrlBase, sizeof r->UrlBase, "%ssample", ws->StartupBlock->ExtensionBase);
            fs::create_directories(r->UrlBase);
            r->HttpExtensionProc = extension_proc;
        }
    }
};

void drain(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > FUZZ_MAX_LEN) return 0;
    auto set = std::make_unique<RequestSet>();
    g_upload = set->data + "/upload";
    SocketRequest r(set->ws);
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = send(r.peer(), data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        off += (std::size_t)n;
    }
    shutdown(r.peer(), SHUT_WR);
    char *buffer = r.packet.ReceiveBuffer;
    uint32_t bsize = r.packet.ReceiveBufferSize, received = r.packet.BytesReceived, consumed = r.packet.BytesConsumed;
    VnlKivoParseHttp(&r.packet, &buffer, &bsize, &received, &consumed);   // parses and processes
    KivoEndRequest(&r.packet);
    if (r.packet.BodyFileName && r.packet.BodyFileName[0]) {
        if (r.packet.BodyFileDescriptor > 0) close(r.packet.BodyFileDescriptor);
        r.packet.BodyFileDescriptor = -1;
        unlink(r.packet.BodyFileName);
    }
    drain(r.peer());
    std::error_code ec;
    fs::remove_all(set->data, ec);
    return 0;
}
