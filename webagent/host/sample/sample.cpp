// The sample extension: text answers, a denied answer, a buffer form,
// request results that ask the server for more, and a raw line protocol.
#include "sample.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Answers requests below /sample and /nsdemo by calling back into the server through the control
// block. SampleRequest strips the prefixes from the path and picks a handler, which usually
// gathers its text first, then sends the header and, if that worked, the body. The fetch, search
// and MOF paths use the library's client calls, so SampleSetClient must have run before them;
// their callbacks collect lines in an object that the handler prints afterwards. The extension
// records are static, and the host gets pointers to them.
char kEnglish[] = "ENG";
char kDescription[] = "Sample extension";
char kProperty[] = "Sample";
char kStatus[] = "SampleStatus";
char kStatusText[] = "Sample status";

// The second row is all zero and closes the table. The counts of 2 set in SampleExtension include
// that row.
KIVOMessage g_description[2] = {{sizeof(KIVOMessage), kEnglish, kDescription}, {0, nullptr, nullptr}};
KIVOMessage g_status_text[2] = {{sizeof(KIVOMessage), kEnglish, kStatusText}, {0, nullptr, nullptr}};
KIVOPropertyList g_properties[2] = {{sizeof(KIVOPropertyList), kProperty, 0, nullptr, 2, 3},
                                    {0, nullptr, 0, nullptr, 0, 0}};
KIVOStatusList g_status[2] = {{sizeof(KIVOStatusList), kStatus, 2, g_status_text, 0, 0},
                              {0, nullptr, 0, nullptr, 0, 0}};
KIVOIsapiExtension g_extension;

const char *const kVariables[] = {
    "ALL_HTTP",       "AUTH_TYPE",   "CONTENT_LENGTH",  "CONTENT_TYPE",    "GATEWAY_INTERFACE", "HTTP_ACCEPT",
    "HTTP_AUTHORIZATION", "LOGON_USER", "PATH_INFO",    "PATH_TRANSLATED", "QUERY_STRING",      "REMOTE_ADDR",
    "REMOTE_HOST",    "REMOTE_USER", "REQUEST_METHOD",  "SCRIPT_NAME",     "SERVER_NAME",       "SERVER_PORT",
    "SERVER_PROTOCOL", "SERVER_SOFTWARE", "URL",        "USER_AGENT",      "HTTP_COOKIE",       "HTTP_REFERER",
};

// The answer's header, with the session cookie the server prepared.
bool header(_EXTENSION_CONTROL_BLOCK *cb) {
    cb->StatusCode = 0;
    char cookie[300] = "";
    uint32_t needed = 0, size = sizeof cookie;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_GET_COOKIE, &needed, &size, cookie);
    static char none[] = "\r\n";
    // Both forms end in the empty line that closes the header: with a cookie it follows the
    // Set-Cookie line, without one it is the whole text. The result tells callers whether a body
    // may follow.
    std::string lines = cookie[0] ? std::string("Set-Cookie: ") + cookie + "\r\n\r\n" : std::string(none);
    return cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr,
                                     const_cast<char *>(lines.c_str())) != 0;
}

void write(_EXTENSION_CONTROL_BLOCK *cb, const std::string &text) {
    // The length comes from the string object, so zero bytes inside a fetched body are sent too.
    // What the call returns or leaves in `n` is not looked at.
    uint32_t n = uint32_t(text.size());
    cb->WriteClient(cb->ConnectionId, text.data(), &n, 0);
}

std::string variables(_EXTENSION_CONTROL_BLOCK *cb) {
    std::string out;
    for (const char *name : kVariables) {
        char value[1024];
        // Set anew on each turn, because the call gets the size by address and may change it.
        uint32_t size = sizeof value;
        // A variable the server does not supply is left out of the list, so a missing line differs
        // from an empty value.
        if (cb->GetServerVariable(cb->ConnectionId, name, value, &size)) out += std::string(name) + "=" + value + "\n";
    }
    char line[300];
    uint32_t rights = 0;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CHECK_SECURITY, kProperty, nullptr, &rights);
    std::snprintf(line, sizeof line, "rights=%08X\n", rights);
    out += line;
    char language[16] = "";
    uint32_t size = sizeof language;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_LANGUAGE, nullptr, &size, language);
    std::snprintf(line, sizeof line, "language=%s\n", language);
    out += line;
    std::snprintf(line, sizeof line, "total=%d available=%d\n", int(cb->TotalBytes), int(cb->AvailableBytes));
    out += line;
    // A full name takes 10 + 259 + 1 = 270 characters with its label and line end, so it fits the
    // 300 of `line`.
    char cache[260] = "";
    uint32_t needed = 0;
    size = sizeof cache;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CACHE_FILE, &needed, &size, cache);
    std::snprintf(line, sizeof line, "cachefile=%s\n", cache);
    out += line;
    return out;
}

// Written once, by SampleSetClient; g_client_set tells the request handlers that the pointers are
// there.
SampleClient g_client;
bool g_client_set = false;

// One fetch: what the progress calls print, and what they were asked to do.
struct Fetch {
    std::string out;
    // The state at which fetch_progress answers 0 instead of 1. The default -1 is for a query
    // without "stop".
    long stop = -1;
    bool noproxy = false;
    bool callback = false;
};

// Called by the client for each step of a transaction. The Fetch belongs to client_request and is
// reached through the user word; without one there is nowhere to print, and the transaction just
// goes on.
int fetch_progress(void *client) {
    auto *f = reinterpret_cast<Fetch *>(uintptr_t(g_client.GetUserObject(client)));
    if (!f) return 1;
    uint32_t state = g_client.State(client);
    char line[64];
    std::snprintf(line, sizeof line, "state=%u\n", unsigned(state));
    f->out += line;
    // The request to do without the proxy is made in state 0 and in no later one.
    if (state == 0 && f->noproxy) g_client.DisableProxy(client);
    if (state == 19 && f->callback) {
        char *id = nullptr;
        if (g_client.AddCallback(client, &id) && id) f->out += std::string("id=") + id + "\n";
    }
    // In this state the status, the length and the body are printed. The body is read back from
    // the client's cache file; without a name, or if the file does not open, the "body=" line
    // stays empty.
    if (state == 13) {
        std::snprintf(line, sizeof line, "status=%u length=%u\n", unsigned(g_client.Status(client)),
                      unsigned(g_client.ContentLength(client)));
        f->out += line;
        f->out += "body=";
        const char *name = g_client.CacheFileName(client);
        if (FILE *file = name && *name ? std::fopen(name, "rb") : nullptr) {
            char chunk[4096];
            // Appended by count and not as a C string, so a body with zero bytes is kept whole.
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) f->out.append(chunk, n);
            std::fclose(file);
        }
        f->out += "\n";
    }
    // Decided after the printing, so the line of the stop state itself still appears in the
    // answer.
    return long(state) == f->stop ? 0 : 1;
}

// The value of `name` in a query "a=1&b=2&url=..."; url takes the rest.
std::string query_value(const std::string &query, const std::string &name) {
    // For "stop=3&url=/a?b=1&c=2" the name "stop" gives "3" and "url" gives "/a?b=1&c=2". So url
    // has to be the last field. Names are compared at the start of a field only, and the value
    // comes back as it stands, with its percent escapes.
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = name == "url" ? std::string::npos : query.find('&', at);
        if (query.compare(at, name.size() + 1, name + "=") == 0)
            return query.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
        std::size_t next = query.find('&', at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return "";
}

// The value of a query field, up to its "&".
std::string query_field(_EXTENSION_CONTROL_BLOCK *cb, const char *name) {
    // The added "&" lets the first field match the same way as later ones, and keeps "name" from
    // matching inside "filename=".
    std::string q = std::string("&") + (cb->QueryString ? cb->QueryString : "");
    std::string key = std::string("&") + name + "=";
    std::size_t at = q.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // With no further "&" the count is npos minus `at`, still more than what is left, so substr
    // runs to the end.
    return q.substr(at, q.find('&', at) - at);
}

void log_line(_EXTENSION_CONTROL_BLOCK *cb, const std::string &line) {
    char dir[300] = "";
    uint32_t size = sizeof dir;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CONFIGURATION_BASE, nullptr, &size, dir);
    std::string path = std::string(dir) + "/sample_form.log";
    // The file is opened and closed for each line, so a "begin" line is already in it while the
    // request holds. If it cannot be opened, the line is dropped.
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// /sample/form?name=N&hold=MS: a buffer form (named when N is given), then
// "N begin" and "N end" around a hold.
uint32_t form_request(_EXTENSION_CONTROL_BLOCK *cb) {
    std::string name = query_field(cb, "name");
    long hold = std::strtol(query_field(cb, "hold").c_str(), nullptr, 10);
    // A hold outside 0 to 5000 becomes 0 and is not cut to the limit: 6000 means no hold at all.
    if (hold < 0 || hold > 5000) hold = 0;
    std::string page = name.empty() ? std::string() : "<!.DOCFORM=" + name + ">";
    page += "<p>form " + name + "</p>";
    uint32_t size = uint32_t(page.size());
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_BUFFER_FORM, nullptr, &size, &page[0]);
    // A form without a name still needs something to tell its log lines apart, hence the separate
    // "label" field.
    std::string label = name.empty() ? query_field(cb, "label") : name;
    // Logged after the form call has returned. Requests whose holds overlap show their begin lines
    // between each other's begin and end.
    log_line(cb, label + " begin");
    usleep(useconds_t(hold) * 1000);
    log_line(cb, label + " end");
    return 1;
}

// /sample/fetch, /sample/post and /sample/callback: one client transaction
// to the URL of the query, its progress printed.
void client_request(_EXTENSION_CONTROL_BLOCK *cb, const std::string &kind) {
    std::string query = cb->QueryString ? cb->QueryString : "";
    std::string url = query_value(query, "url");
    // Without a client or a URL the answer is a 400 with a short text, and no transaction is
    // started.
    if (!g_client_set || !g_client.WorkingSet || url.empty()) {
        cb->StatusCode = 400;
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr, nullptr);
        write(cb, "url missing\n");
        return;
    }
    // Lives on this stack, and its address travels as a 32-bit user word, which needs 4-byte
    // pointers. The code relies on the client call returning only when its progress calls are
    // over, because f.out is read right after it.
    Fetch f;
    std::string stop = query_value(query, "stop");
    if (!stop.empty()) f.stop = std::strtol(stop.c_str(), nullptr, 10);
    f.noproxy = query_value(query, "noproxy") == "1";
    f.callback = kind == "/callback";
    auto progress = reinterpret_cast<int (*)(void *)>(fetch_progress);
    uint32_t user = uint32_t(reinterpret_cast<uintptr_t>(&f));
    if (kind == "/post") {
        // Sent as 7 bytes; the terminator is taken off the count.
        static const char body[] = "a=1&b=2";
        g_client.PostUrlEx(g_client.WorkingSet, url.c_str(), "application/x-www-form-urlencoded", nullptr, body,
                           uint32_t(sizeof body - 1), progress, user);
    } else {
        g_client.GetUrl(g_client.WorkingSet, url.c_str(), progress, user);
    }
    if (header(cb)) write(cb, f.out);
}

// /sample/search?names=a,b: a check list of those names (user words 1, 2,
// ...), one line per callback.
struct SearchNode {
    // CheckList is handed these nodes as they are laid out here, so the order and width of the
    // fields belong to that call's contract.
    SearchNode *Next;
    char *Name;
    uint32_t UserWord;
};

// Appends one line per callback to the string of search_request, reached through the user word.
// File info 3 is taken as the address of the name and 1 as the size; a null name prints as empty.
int search_progress(void *workingSet) {
    auto *out = reinterpret_cast<std::string *>(uintptr_t(g_client.GetCheckListUserObject(workingSet)));
    if (!out) return 1;
    auto *name = reinterpret_cast<const char *>(uintptr_t(g_client.GetFileInfo(workingSet, 3)));
    char line[1200];
    std::snprintf(line, sizeof line, "state=%d node=%d name=%s size=%d\n", int(g_client.CheckListState(workingSet)),
                  int(g_client.GetFileNode(workingSet)), name ? name : "", int(g_client.GetFileInfo(workingSet, 1)));
    *out += line;
    return 1;
}

void search_request(_EXTENSION_CONTROL_BLOCK *cb) {
    std::string names = query_value(cb->QueryString ? cb->QueryString : "", "names");
    // CheckList is null when the host could not bind the whole search group.
    if (!g_client_set || !g_client.WorkingSet || !g_client.CheckList || names.empty()) {
        cb->StatusCode = 400;
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr, nullptr);
        write(cb, "names missing\n");
        return;
    }
    std::vector<std::string> text;
    // Takes at most 64 names and drops the rest. Empty parts are kept: "a," gives "a" and "", and
    // each gets a node.
    for (std::size_t at = 0; at <= names.size() && text.size() < 64;) {
        std::size_t comma = names.find(',', at);
        if (comma == std::string::npos) comma = names.size();
        text.push_back(names.substr(at, comma - at));
        at = comma + 1;
    }
    // Sized once and then left alone: the nodes point at each other and into the strings of
    // `text`, so growing either vector before CheckList returns would leave dangling pointers.
    // "a,b" gives user words 1 and 2, and the second node's Next is null.
    std::vector<SearchNode> nodes(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        nodes[i] = SearchNode{i + 1 < text.size() ? &nodes[i + 1] : nullptr, text[i].data(), uint32_t(i + 1)};
    // The lines also go to sample_search.log, for answers a shutdown cuts off.
    char dir[300] = "";
    uint32_t size = sizeof dir;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CONFIGURATION_BASE, nullptr, &size, dir);
    std::string out;
    g_client.CheckList(g_client.WorkingSet, nodes.data(), search_progress, uint32_t(reinterpret_cast<uintptr_t>(&out)));
    if (FILE *f = std::fopen((std::string(dir) + "/sample_search.log").c_str(), "a")) {
        // Each line is prefixed with the full list of names, so that the lines of different
        // searches can be told apart in the shared log.
        std::string lines;
        for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
            lines += names + " " + out.substr(at, end + 1 - at);
        std::fputs(lines.c_str(), f);
        std::fclose(f);
    }
    if (header(cb)) write(cb, out);
}

// /sample/mof: what the MOF parser's callback saw.
std::string g_mof_seen;

int mof_callback(void *context) {
    // The 9s, and the "x" texts below, are marks: one that shows up in the output means the call
    // did not write that field.
    uint32_t error = 9, h[5] = {9, 9, 9, 9, 9};
    char p[4][8] = {"x", "x", "x", "x"};
    // The single | lets each of the four calls run whatever the others return; with || a nonzero
    // result would skip the rest. The printed value is 0 only if all of them returned 0.
    int results = g_client.MofParseError(context, &error) | g_client.MofParseGetHeader(context, &h[0], &h[1], &h[2], &h[3], &h[4]) |
                  g_client.MofParseGetProperty(context, p[0], p[1], p[2], p[3]) | g_client.MofParseResetProperty(context);
    char line[300];
    std::snprintf(line, sizeof line,
                  "callback user=%u state=%u error=%u header=%u,%u,%u,%u,%u property='%s','%s','%s','%s' results=%d\n",
                  g_client.MofParseGetUserObject(context), g_client.MofParseState(context), error, h[0], h[1], h[2],
                  h[3], h[4], p[0], p[1], p[2], p[3], results);
    g_mof_seen += line;
    return 0;
}

void mof_request(_EXTENSION_CONTROL_BLOCK *cb) {
    g_mof_seen.clear();
    // An "x" in the printed error likewise means the parser left the buffer alone.
    char error[64] = "x";
    int r = g_client.MofParser ? g_client.MofParser(1, error, mof_callback, 7) : -1;
    char line[100];
    std::snprintf(line, sizeof line, "parser=%d error='%s'\n", r, error);
    // The callback lines come first, as they were collected while the parser ran.
    if (header(cb)) write(cb, g_mof_seen + line);
}

// A forwarded path keeps the "/Proxy/a_b_c_d/port" prefix that named this instance.
std::string skip_instance_prefix(const std::string &path) {
    // "/Proxy/1_2_3_4/80/sample/vars" becomes "/sample/vars".
    if (path.compare(0, 7, "/Proxy/") != 0) return path;
    std::size_t address = path.find('/', 7);
    if (address == std::string::npos) return path;
    std::size_t port = path.find('/', address + 1);
    std::string a = path.substr(7, address - 7), p = path.substr(address + 1, port - address - 1);
    // Asks for a port of digits only and for an address of digits with exactly three underscores;
    // the size of the numbers is not checked. A path that fails the test comes back unchanged, so
    // it is treated as an ordinary one.
    bool ok = !p.empty() && p.find_first_not_of("0123456789") == std::string::npos &&
              std::count(a.begin(), a.end(), '_') == 3 && a.find_first_not_of("0123456789_") == std::string::npos;
    if (!ok) return path;
    // Nothing after the port means the root of the instance.
    return port == std::string::npos ? "/" : path.substr(port);
}

}  // namespace

// Refills one static record and returns its address, so the pointer lasts as long as the process.
// A later call with another base also changes what earlier callers see.
KIVOIsapiExtension *SampleExtension(const char *extensionBase) {
    std::memset(&g_extension, 0, sizeof g_extension);
    g_extension.Size = sizeof g_extension;
    std::strcpy(g_extension.Name, "/sample");
    std::snprintf(g_extension.UrlBase, sizeof g_extension.UrlBase, "%s/sample", extensionBase ? extensionBase : "");
    g_extension.Flags = 0x1;
    g_extension.DescriptionCount = 2;
    g_extension.Description = g_description;
    g_extension.PropertiesCount = 2;
    g_extension.Properties = g_properties;
    g_extension.StatusCount = 2;
    g_extension.Status = g_status;
    g_extension.HttpExtensionProc = SampleRequest;
    return &g_extension;
}

namespace {
uint32_t sample_tag(_EXTENSION_CONTROL_BLOCK *cb, int (*print)(void *, const char *, ...), uint32_t) {
    print(cb, "sample tag output");
    return 0;
}
// The null row marks the end, since the table is passed on without a count.
const SampleTagRow kSampleTags[] = {{"SampleTag", sample_tag}, {nullptr, nullptr}};
}  // namespace

const SampleTagRow *SampleTags() { return kSampleTags; }

// The first call wins. Later ones are ignored, so the working set used for client transactions
// does not change while requests are running.
void SampleSetClient(const SampleClient &client) {
    if (g_client_set) return;
    g_client = client;
    g_client_set = true;
}

uint32_t SampleRequest(void *block) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(block);
    // The size is compared before other fields are read, because a block of another layout would
    // have them at other offsets.
    if (!cb || cb->Size != sizeof(_EXTENSION_CONTROL_BLOCK)) return 0;
    // A raw request: no method, the received bytes as data.
    if (!cb->Method || !cb->Method[0]) {
        const char *data = reinterpret_cast<const char *>(cb->Data);
        // The length test keeps the comparison within the received bytes, which need not end in a
        // zero. "PING" is answered and gives 2; other data is declined.
        if (data && cb->TotalBytes >= 4 && std::strncmp(data, "PING", 4) == 0) {
            write(cb, "PONG\r\n");
            return 2;
        }
        return KIVO_RAW_DECLINED;
    }
    // The forwarding prefix must go first, or "/sample" would not be at the start. "/sample/vars"
    // then becomes "/vars", the form the tests below compare with.
    std::string path = skip_instance_prefix(cb->PathInfo ? cb->PathInfo : "");
    if (path.compare(0, 7, "/sample") == 0) path.erase(0, 7);
    if (path == "/vars") {
        std::string text = variables(cb);
        if (header(cb)) write(cb, text);
        return 1;
    }
    if (path == "/fetch" || path == "/post" || path == "/callback") {
        client_request(cb, path);
        return 1;
    }
    if (path == "/search") {
        search_request(cb);
        return 1;
    }
    // Without a client the path matches nothing further down and gets the generic form.
    if (path == "/mof" && g_client_set) {
        mof_request(cb);
        return 1;
    }
    if (path == "/denied") {
        // header() is not used here because it would set StatusCode back to 0.
        cb->StatusCode = 401;
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr, nullptr);
        write(cb, "denied");
        return 1;
    }
    if (path == "/page") {
        static char page[] = "<html><body>sample page</body></html>";
        uint32_t size = uint32_t(std::strlen(page));
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_BUFFER_FORM, nullptr, &size, page);
        return 1;
    }
    if (path == "/userdir") {
        char dir[300] = "";
        uint32_t size = sizeof dir;
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_USER_DIRECTORY, nullptr, &size, dir);
        if (header(cb)) write(cb, dir);
        return 1;
    }
    if (path == "/upload") {
        // Parts whose field name begins with "Upload" go to <data>/upload/.
        char data[300] = "";
        uint32_t size = sizeof data;
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CONFIGURATION_BASE, nullptr, &size, data);
        // Kept in a named string because the request below holds a pointer to its characters
        // during the call.
        std::string directory = std::string(data) + "/upload/";
        KivoMultiformRequest request{0, const_cast<char *>("Upload"), directory.data(), 0};
        char stored[260] = "";
        // The variable last held the size of `data`; it has to state the smaller buffer now.
        size = sizeof stored;
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_PARSE_MULTIFORM, &request, &size, stored);
        if (header(cb)) write(cb, std::string("stored=") + stored + "\r\nerror=" + std::to_string(request.Error) + "\r\n");
        return 1;
    }
    if (path == "/cookie") {
        char cookie[300] = "";
        uint32_t needed = 0, size = sizeof cookie;
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_GET_COOKIE, &needed, &size, cookie);
        if (header(cb)) write(cb, std::string("cookie=") + cookie);
        return 1;
    }
    if (path == "/args") {
        static char plus[] = "+";
        char *args = nullptr;
        // The server sets `args` to text of its own, so nothing is freed here; if it stays null,
        // the answer is an empty "args=".
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_PARSE_METHOD, plus, nullptr, &args);
        char line[1100];
        std::snprintf(line, sizeof line, "args=%s", args ? args : "");
        if (header(cb)) write(cb, line);
        return 1;
    }
    if (path == "/tag") {
        // One tag is given two values before the page that shows it is sent, so the answer reveals
        // what the server does with the second.
        static char name[] = "SampleTag", value[] = "pushed", other[] = "other";
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SET_FORM_TAG, name, nullptr, value);
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SET_FORM_TAG, name, nullptr, other);
        static char page[] = "<p><!.SampleTag></p>";
        uint32_t size = uint32_t(std::strlen(page));
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_BUFFER_FORM, nullptr, &size, page);
        return 1;
    }
    if (path == "/form") return form_request(cb);
    if (path == "/login") return 1015;
    if (path == "/exit") {
        // The query is the bare number: "1013" is passed on as the result, while another number,
        // or no query, gives the ordinary 1.
        long code = cb->QueryString ? std::strtol(cb->QueryString, nullptr, 10) : 0;
        if (code == 1012 || code == 1013 || code == 1014) return uint32_t(code);
        return 1;
    }
    // Paths that matched nothing above end here.
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_GENERIC_FORM, nullptr, nullptr, nullptr);
    return 1;
}

namespace {
KIVOIsapiExtension g_nsdemo;

// An OPTIONS request gets two extra response headers and no body from here. Other methods, and a
// missing one, get the generic form. The method is compared with its case.
uint32_t NsDemoRequest(void *block) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(block);
    if (!cb || cb->Size != sizeof(_EXTENSION_CONTROL_BLOCK)) return 0;
    if (cb->Method && std::strcmp(cb->Method, "OPTIONS") == 0) {
        static char option[] = "Opt: ns=16";
        static char trace[] = "16-Trace: here";
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_ADD_RESPONSE_HEADER, option, nullptr, nullptr);
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_ADD_RESPONSE_HEADER, trace, nullptr, nullptr);
        return 1;
    }
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_SEND_GENERIC_FORM, nullptr, nullptr, nullptr);
    return 1;
}
}  // namespace

// Works like SampleExtension, with a static record of its own. The descriptions, properties and
// status lists stay null with counts of 0.
KIVOIsapiExtension *NsDemoExtension(const char *extensionBase) {
    std::memset(&g_nsdemo, 0, sizeof g_nsdemo);
    g_nsdemo.Size = sizeof g_nsdemo;
    std::strcpy(g_nsdemo.Name, "/nsdemo");
    std::snprintf(g_nsdemo.UrlBase, sizeof g_nsdemo.UrlBase, "%s/nsdemo", extensionBase ? extensionBase : "");
    g_nsdemo.Flags = 0x60;
    g_nsdemo.HttpExtensionProc = NsDemoRequest;
    return &g_nsdemo;
}
