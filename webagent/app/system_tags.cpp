// The system tag table and its handlers: script objects of the working set,
// the extensions, discovered devices, management servers and the request;
// single values and options.
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <netdb.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "webagent/app/configuration.h"
#include "webagent/app/extension.h"
#include "webagent/app/ini.h"
#include "webagent/app/login.h"
#include "webagent/app/management.h"
#include "webagent/server/http_parse.h"
#include "webagent/app/system_tags.h"
#include "webagent/server/discovery.h"
#include "webagent/server/os.h"
#include "webagent/server/pool.h"
#include "webagent/server/pool_string.h"
#include "webagent/server/time_text.h"
#include "webagent/server/user_options.h"
#include "webagent/server/working_set.h"

static const char kFile[] = "systags";

constexpr uint32_t kDescribe = 0xFFFFFFFFu;
// Server support code that sets the response content type.
constexpr uint32_t kSetContentType = 2011;

char *UpdateDateTime(uint32_t time, char *buffer, std::size_t size) {
    if (!buffer || size == 0) return buffer;
    char text[64] = "--/--/---- --:--";
    if (time) {
        time_t t = time_t(time);
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(text, sizeof text, "%m/%d/%Y %H:%M", &tm);
    }
    std::snprintf(buffer, size, "%s", text);
    return buffer;
}

char *DiscoveryTime(uint32_t time, char *buffer, std::size_t size) {
    if (!buffer || size == 0) return buffer;
    char text[32] = "--:--";
    if (time) {
        time_t t = time_t(time);
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(text, sizeof text, "%H:%M", &tm);
    }
    std::snprintf(buffer, size, "%s", text);
    return buffer;
}

char *GetServerEvent(const char *state, char *buffer, std::size_t size) {
    if (!buffer || size == 0) return buffer;
    buffer[0] = '\0';
    const char *at = state ? VnlKivoSubString(state, "server=", 1) : nullptr;
    if (!at) return buffer;
    at += 7;
    std::size_t n = std::strcspn(at, ";");
    if (n >= size) return buffer;
    std::memcpy(buffer, at, n);
    buffer[n] = '\0';
    return buffer;
}

std::string KivoScriptEscape(const char *text, std::size_t limit) {
    std::string out;
    if (!text) return out;
    for (std::size_t i = 0; i < limit && text[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || std::strchr("\\\"'<>&", c)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

void VnlKivoFindUrl(const char *text, char *copy, char *output, std::size_t size) {
    if (!text || !copy || !output || size < 11) return;
    for (char *p = copy; *p; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));
    const char *found = std::strstr(copy, "A HREF=");
    if (!found) return;
    const char *p = text + (found - copy) + 7;
    while (*p == ' ') ++p;
    char close = '>';
    bool quoted = false;
    if (*p == '\'' || *p == '"') {
        close = *p++;
        quoted = true;
    }
    // "ROOTUrl=", the URL, CR LF and the NUL within `size`.
    std::size_t room = size - 11, n = 0;
    std::string line = "ROOTUrl=";
    for (; p[n] && p[n] != close && (quoted || p[n] != ' '); ++n)
        if (n < room) line += p[n];
    line += "\r\n";
    std::memcpy(output, line.c_str(), line.size() + 1);
}

namespace {

HTTPRequestPacket *request_of(_EXTENSION_CONTROL_BLOCK *cb) {
    return cb ? static_cast<HTTPRequestPacket *>(cb->ConnectionId) : nullptr;
}

const char *options_of(HTTPRequestPacket *r) {
    KivoPageState *state = r ? KivoRequestPageState(r) : nullptr;
    return state && state->TagOptions ? state->TagOptions : "";
}

uint32_t later(HTTPRequestPacket *r, int entry, uint32_t time) {
    if (!r || !r->WorkingSet) return 0;
    return int32_t(r->WorkingSet->ChangeTime[entry]) > int32_t(time) ? 1 : 0;
}

std::string q(const char *text, std::size_t limit = std::size_t(-1)) {
    return "\"" + KivoScriptEscape(text, limit) + "\"";
}
std::string num(long value) { return std::to_string(value); }
std::string slashed(const char *text, std::size_t limit = std::size_t(-1)) {
    std::string s(text ? text : "", text ? strnlen(text, limit) : 0);
    for (char &c : s)
        if (c == '\\') c = '/';
    return q(s.c_str());
}

struct Field {
    const char *name;
    std::string value;
};

void emit(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const std::string &text) {
    print(cb, "%s", text.c_str());
}

void describe_object(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const char *object,
                     std::initializer_list<const char *> fields) {
    std::string t = std::string("</pre> Creates a JavaScript object called <b>") + object +
                    "</b>, with the following parameters;\r\n<ul>\r\n";
    for (const char *f : fields) t += std::string("<li>") + f + "\r\n";
    t += "</ul><pre>";
    emit(cb, print, t);
}

void single_object(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const char *object,
                   const std::vector<Field> &fields) {
    std::string t = std::string("function Object") + object + "()\r\n{\r\n";
    for (const Field &f : fields) t += std::string("this.") + f.name + " = " + f.value + ";\r\n";
    t += std::string("}\r\n") + object + " = new Object" + object + "();\r\n";
    emit(cb, print, t);
}

struct ArrayWriter {
    _EXTENSION_CONTROL_BLOCK *cb;
    KivoPrintCallback print;
    const char *constructor, *array, *count;
    int n = 0;
    void begin(std::initializer_list<const char *> params) {
        std::string t = std::string("function ") + constructor + "(\r\n";
        std::size_t i = 0;
        for (const char *p : params) t += std::string(p) + (++i == params.size() ? ")\r\n" : ",\r\n");
        t += "{\r\n";
        for (const char *p : params) t += std::string("this.") + p + " = " + p + ";\r\n";
        t += std::string("}\r\n") + array + " = new Array();\r\nvar " + count + " = 0;\r\n";
        emit(cb, print, t);
    }
    void element(const std::vector<std::string> &values) {
        std::string t = std::string(array) + "[" + num(n++) + "] = new " + constructor + "(";
        for (std::size_t i = 0; i < values.size(); ++i) t += values[i] + (i + 1 == values.size() ? ");\r\n" : ",\r\n");
        emit(cb, print, t);
    }
    void end(bool always) {
        if (always || n > 0) emit(cb, print, std::string(count) + " = " + num(n) + ";\r\n");
    }
};

std::string english(const KIVOMessage *messages, uint32_t count) {
    for (uint32_t i = 0; messages && i < count && messages[i].Size; ++i)
        if (messages[i].Language && stricmp(messages[i].Language, "ENG") == 0)
            return messages[i].Content ? messages[i].Content : "";
    return "";
}

std::string ip_text(const uint8_t *b) {
    char t[20];
    std::snprintf(t, sizeof t, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return t;
}

uint32_t host_address(KIVOWorkingSet *ws, uint32_t index) {
    uint32_t a = 0;
    if (ws->HostEntity && ws->HostEntity->h_addr_list) {
        for (uint32_t i = 0; i <= index; ++i)
            if (!ws->HostEntity->h_addr_list[i]) return 0;
        std::memcpy(&a, ws->HostEntity->h_addr_list[index], 4);
    }
    return a;
}

// ---- script objects -------------------------------------------------------

uint32_t ObjectIsapiECB(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    if (!print) return 1;
    if (time == kDescribe) {
        describe_object(cb, print, "IsapiECB",
                        {"cbSize", "dwVersion", "dwHttpStatusCode", "lpszLogData", "lpszMethod", "lpszQueryString",
                         "lpszPathInfo", "lpszPathTranslated", "cbTotalBytes", "cbAvailable", "lpszContentType"});
        return 1;
    }
    single_object(cb, print, "IsapiECB",
                  {{"cbSize", num(cb->Size)}, {"dwVersion", num(cb->Version)},
                   {"dwHttpStatusCode", num(cb->StatusCode)}, {"lpszLogData", q(cb->LogData, sizeof cb->LogData)},
                   {"lpszMethod", q(cb->Method)}, {"lpszQueryString", q(cb->QueryString)},
                   {"lpszPathInfo", slashed(cb->PathInfo)}, {"lpszPathTranslated", slashed(cb->PathTranslated)},
                   {"cbTotalBytes", num(cb->TotalBytes)}, {"cbAvailable", num(cb->AvailableBytes)},
                   {"lpszContentType", q(cb->ContentType)}});
    return 1;
}

// The received text without the value of an Authorization header.
std::string without_credentials(const char *buffer, uint32_t size) {
    std::string in(buffer ? buffer : "", buffer ? strnlen(buffer, size) : 0), out;
    std::size_t at = 0;
    while (at < in.size()) {
        std::size_t end = in.find('\n', at);
        std::string line = in.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (line.size() >= 14 && strnicmp(line.c_str(), "Authorization:", 14) == 0)
            line = "Authorization:" + std::string(line.back() == '\n' ? "\r\n" : "");
        out += line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

uint32_t ObjectHTTPRequest(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    if (time == kDescribe) {
        describe_object(cb, print, "HTTPRequest",
                        {"Size", "KeepAlive", "Error", "DataInBuffer", "DataInSize", "Method", "MajorVersion",
                         "MinorVersion", "FullUri", "CGIReference", "RequestType", "RequestLength", "RequestMode",
                         "Request", "IfModifiedSince", "Cookie", "Credentials"});
        return 1;
    }
    single_object(cb, print, "HTTPRequest",
                  {{"Size", num(r->Size)}, {"KeepAlive", num(r->KeepAlive)}, {"Error", num(r->Result)},
                   {"DataInBuffer", q(without_credentials(r->ReceiveBuffer, r->BytesReceived).c_str())},
                   {"DataInSize", num(r->BytesReceived)}, {"Method", num(r->Method)},
                   {"MajorVersion", num(r->HttpMajor)}, {"MinorVersion", num(r->HttpMinor)},
                   {"FullUri", q(r->Url)}, {"CGIReference", q(r->ScriptName)},
                   {"RequestType", q(r->RequestContentType)}, {"RequestLength", num(r->ContentLength)},
                   {"RequestMode", num(r->Forwarding)}, {"Request", q(r->RequestLine)},
                   {"IfModifiedSince", q(r->IfModifiedSince)}, {"Cookie", q(r->Cookie)},
                   {"Credentials", q("")}});
    return 1;
}

uint32_t ObjectWorkingSet(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r) return 0;
    KIVOWorkingSet *ws = r->WorkingSet;
    if (time != kDescribe) {
        const char *data = VnlKivoParseMethod(cb);
        if (data && *data) SetObjectWorkingSet(cb, data, nullptr);
    }
    uint32_t result = later(r, 0, time);
    if (!print) return result;
    if (time == kDescribe) {
        describe_object(cb, print, "WorkingSet",
                        {"Size", "Name", "MajorVersion", "MinorVersion", "LastUser", "ConfigurationId", "Realm",
                         "DeviceId", "SystemName", "HostName", "HostNetIp", "WBEMPort", "Port", "DiscoveryInterval",
                         "ClientProxy", "UserExpiration", "Error"});
        return result;
    }
    single_object(cb, print, "WorkingSet",
                  {{"Size", num(ws->Size)}, {"Name", slashed(ws->Name, sizeof ws->Name)},
                   {"MajorVersion", num(ws->MajorVersion)}, {"MinorVersion", num(ws->MinorVersion)},
                   {"LastUser", num(ws->LastUser)}, {"ConfigurationId", num(ws->ConfigurationId)},
                   {"Realm", q(ws->Realm, sizeof ws->Realm)}, {"DeviceId", q(ws->DeviceId, sizeof ws->DeviceId)},
                   {"SystemName", q(ws->SystemName, sizeof ws->SystemName)},
                   {"HostName", q(ws->HostName[0] ? ws->HostName : "localhost", sizeof ws->HostName)},
                   {"HostNetIp", q(ip_text(ws->HostNetIp).c_str())}, {"WBEMPort", num(ws->WBEMPort)},
                   {"Port", num(ws->Port & 0xFFFF)},
                   {"DiscoveryInterval", num(ws->DiscoveryInterval ? *ws->DiscoveryInterval : 0)},
                   {"ClientProxy", q(ws->ClientProxy ? ws->ClientProxy : "")},
                   {"UserExpiration", num(VnlKivoUserExpirationDays)}, {"Error", num(ws->Error)}});
    return result;
}

uint32_t ObjectIsapiExtension(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    uint32_t result = later(r, 1, time);
    if (!print || !r) return result;
    ArrayWriter a{cb, print, "ObjectIsapiExtension", "IsapiExtension", "IsapiExtensionCount"};
    a.begin({"Size", "Redirect", "Name", "File", "Script", "UrlBase", "Flags", "ExtensionId", "Description",
             "IsapiVersion"});
    if (time == kDescribe) return result;
    OSCriticalSection(2, kFile, __LINE__);
    for (KIVOIsapiReference *e = r->WorkingSet->ExtensionList; e; e = e->Next)
        a.element({num(e->Size), slashed(e->Redirect, sizeof e->Redirect), slashed(e->Name, sizeof e->Name),
                   slashed(e->File, sizeof e->File), slashed(e->Script, sizeof e->Script),
                   slashed(e->UrlBase, sizeof e->UrlBase), num(e->Flags), q(e->ExtensionId, sizeof e->ExtensionId),
                   q(english(e->Description, e->DescriptionCount).c_str()),
                   q(e->VersionText, sizeof e->VersionText)});
    a.end(false);
    OSEndCriticalSection(2, kFile, __LINE__);
    return result;
}

std::vector<std::string> device_values(uint32_t address, const KivoDeviceEntry &entry) {
    KivoDiscoveryDatagram d;
    std::memcpy(&d, entry.Datagram, sizeof d);
    char update[32], broadcast[16], check[16];
    return {num(int32_t(address)), num(int32_t(d.Type)), q(d.Name, sizeof d.Name), q(d.Id, sizeof d.Id),
            num(int32_t(d.Interval)), q(UpdateDateTime(d.Update, update, sizeof update)),
            q(DiscoveryTime(entry.Broadcast, broadcast, sizeof broadcast)),
            q(DiscoveryTime(entry.Check, check, sizeof check)), num(entry.Threshold), num(int8_t(entry.State)),
            num(VnlKivoInterpretType(d.Type)), "2"};
}

uint32_t ObjectDiscoveryData(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    KIVOWorkingSet *ws = r->WorkingSet;
    ArrayWriter a{cb, print, "ObjectDiscoveryData", "DiscoveryData", "DiscoveryDataCount"};
    a.begin({"Address", "Type", "Name", "Id", "Interval", "Update", "Broadcast", "Check", "Threshold", "State",
             "Master", "Reachable"});
    if (time == kDescribe) return 1;
    for (uint32_t i = 0; ws->DeviceTables && i < ws->AddressCount; ++i) {
        KivoDeviceEntry *table = ws->DeviceTables[i];
        if (!table) continue;
        uint32_t segment = host_address(ws, i);
        for (uint32_t slot = 0; slot < 256; ++slot) {
            uint32_t type;
            std::memcpy(&type, table[slot].Datagram, 4);
            if (!type) continue;
            uint32_t address = segment;
            reinterpret_cast<uint8_t *>(&address)[3] = uint8_t(slot);
            a.element(device_values(address, table[slot]));
        }
    }
    if (ws->StartupBlock) {
        char path[300];
        std::snprintf(path, sizeof path, "%s/discover.dat", ws->StartupBlock->WBEMDirectory);
        if (access(path, F_OK) == 0) {
            int fd = VnlKivoOpenSharedFileWithWait(path, KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664, 3);
            KivoDiscoveryRecord record;
            for (int n = 0; fd != -1 && n < 1000000 && read(fd, &record, sizeof record) == ssize_t(sizeof record);
                 ++n) {
                uint32_t address;
                std::memcpy(&address, record.Address, 4);
                a.element(device_values(address, record.Entry));
            }
            if (fd != -1) close(fd);
        }
    }
    a.end(true);
    return 1;
}

uint32_t ObjectManagementServers(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    KIVOWorkingSet *ws = r->WorkingSet;
    ArrayWriter a{cb, print, "ObjectManagementServers", "ManagementServers", "ManagementServersCount"};
    a.begin({"Adapter", "Address", "Group", "HostName", "IpAddress", "IpPort", "Url", "Time", "Status",
             "Registration", "Reachable"});
    if (time == kDescribe) return 1;
    for (uint32_t i = 0; i < ws->AddressCount; ++i) {
        std::string adapter = num(int32_t(i)), address = num(int32_t(host_address(ws, i)));
        std::string group = num(int32_t(ws->DiscoveryGroup ? ws->DiscoveryGroup[i] : 0));
        auto *s = ws->ManagementServers
                      ? __atomic_load_n(reinterpret_cast<EventNotification **>(&ws->ManagementServers[i]),
                                        __ATOMIC_SEQ_CST)
                      : nullptr;
        int listed = 0;
        for (int guard = 0; s && guard < 100000; s = s->Next, ++guard) {
            if (!(s->Flags & KIVO_SERVER_LISTED)) continue;
            uint32_t ip;
            std::memcpy(&ip, s->IpAddress, 4);
            char when[32], state[20];
            a.element({adapter, address, group, q(s->HostName, sizeof s->HostName), num(int32_t(ip)),
                       num(s->IpPort), q(s->Url), q(UpdateDateTime(s->Time, when, sizeof when)),
                       num(int32_t(s->Status)), q(GetServerEvent(s->Registration, state, sizeof state)), "2"});
            ++listed;
        }
        if (!listed)
            a.element({adapter, address, group, "\"\"", "0", "0", "\"\"", "\"--/--/---- --:--\"", "0", "\"\"", "2"});
    }
    a.end(true);
    return 1;
}

uint32_t ObjectIsapiStatus(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    uint32_t result = later(r, 1, time);
    if (!print || !r) return result;
    ArrayWriter a{cb, print, "ObjectIsapiStatus", "IsapiStatus", "IsapiStatusCount"};
    a.begin({"Name", "Description", "Condition", "Status"});
    if (time == kDescribe) return result;
    if (KIVOIsapiReference *e = r->Extension) {
        OSCriticalSection(2, kFile, __LINE__);
        for (uint32_t i = 0; e->Status && i < e->StatusCount && e->Status[i].Size; ++i) {
            const KIVOStatusList &s = e->Status[i];
            a.element({q(s.Name), q(english(s.Description, s.MessageCount).c_str()), num(s.Condition),
                       num(s.Status)});
        }
        OSEndCriticalSection(2, kFile, __LINE__);
    }
    a.end(false);
    return result;
}

uint32_t VariablesProxyConfiguration(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    uint32_t result = later(r, 1, time);
    if (!print || !r) return result;
    if (time == kDescribe)
        print(cb, "%s",
              "</pre> Creates a JavaScript variable called <b>ProxyConfigurationLoginRequired</b>, with a value of; "
              "'yes' or 'no'\r\n<pre>");
    else
        print(cb, "var ProxyConfigurationLoginRequired = \"%s\";\r\n",
              (r->WorkingSet->Flags & 0x10) ? "yes" : "no");
    return result;
}

// ---- value and option tags ------------------------------------------------

uint32_t StringSystemName(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    if (time == kDescribe) print(cb, "%s", "</pre> Returns the system name.<pre>");
    else
        print(cb, "%s",
              KivoHtmlEscape(std::string(r->WorkingSet->SystemName, strnlen(r->WorkingSet->SystemName, 64)).c_str())
                  .c_str());
    return 1;
}

uint32_t StringChecked(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    const char *option = options_of(r);
    if (time == kDescribe || !*option) {
        print(cb, "%s",
              "</pre>&lt;!.StringChecked=[flag]&gt;<br>Returns whether the internal flag specified is 'checked' or "
              "not.<pre>");
        return 1;
    }
    KIVOWorkingSet *ws = r->WorkingSet;
    if (stricmp(option, "ClientProxySet") == 0) {
        if (ws->ClientProxy && *ws->ClientProxy) print(cb, "checked");
        return 1;
    }
    for (const KivoUserOptionFlag &f : VnlKivoDefaultUserOptionFlags) {
        if (!f.Name || stricmp(f.Name, option) != 0) continue;
        bool set = (ws->Flags & f.Bit) != 0;
        if (set == (f.Polarity == 1)) print(cb, "checked");
        break;
    }
    return 1;
}

uint32_t StringCheckSecurity(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    if (time == kDescribe) {
        print(cb, "%s",
              "</pre>&lt;!.StringCheckSecurity=[property]&gt;where [property] is one of the valid security "
              "properties defined when the ISAPI extension was registered.<pre>");
        return 1;
    }
    const char *option = options_of(r);
    if (!*option || !cb->ServerSupportFunction) return 1;
    uint32_t word = 0;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CHECK_SECURITY, const_cast<char *>(option), nullptr, &word);
    const char *text = word == 0x80000003u   ? "ReadWrite"
                       : word == 0x80000001u ? "ReadOnly"
                       : word == 0x80000002u ? "WriteOnly"
                       : word == 0x80000000u ? "NoAccess"
                       : word == 0          ? "NoPropertyFound"
                                            : nullptr;
    if (text) print(cb, "%s", text);
    return 1;
}

uint32_t StringWorkingSet(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    const char *option = options_of(r);
    if (time == kDescribe || !*option) {
        print(cb, "%s",
              "</pre>&lt;!.StringWorkingSet=[options]&gt; where [options] are;\r\n<ul>\r\n<li>Proxy\r\n<li>WBEMPort"
              "\r\n<li>HTTPServerVersion\r\n<li>ConfigurationBase\r\n<li>ExtensionBase\r\n<li>DefaultLanguage\r\n"
              "</ul>\r\n<pre>");
        return 1;
    }
    KIVOWorkingSet *ws = r->WorkingSet;
    if (stricmp(option, "Proxy") == 0) {
        if (ws->ClientProxy) print(cb, "%s", KivoHtmlEscape(ws->ClientProxy).c_str());
    } else if (stricmp(option, "WBEMPort") == 0) {
        print(cb, "%d", int(ws->WBEMPort));
    } else if (stricmp(option, "HTTPServerVersion") == 0) {
        print(cb, "%d.%d.%d%s", int(ws->MajorVersion), int(ws->MinorVersion), int(ws->BuildVersion),
              ws->FinalRelease ? "" : " (Pre-Release)");
    } else if (stricmp(option, "ConfigurationBase") == 0) {
        if (ws->StartupBlock) print(cb, "%s", KivoHtmlEscape(ws->StartupBlock->WBEMDirectory).c_str());
    } else if (stricmp(option, "ExtensionBase") == 0) {
        if (ws->StartupBlock) print(cb, "%s", KivoHtmlEscape(ws->StartupBlock->ExtensionBase).c_str());
    } else if (stricmp(option, "DefaultLanguage") == 0) {
        if (ws->DefaultLanguage) print(cb, "%s", KivoHtmlEscape(ws->DefaultLanguage).c_str());
    }
    return 1;
}

// A value tag: its description in describe mode, else the value.
uint32_t value_tag(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time, const char *description,
                   const std::string &value) {
    if (!print) return 1;
    print(cb, "%s", time == kDescribe ? description : value.c_str());
    return 1;
}

std::string html(const char *text, std::size_t limit = std::size_t(-1)) {
    return KivoHtmlEscape(std::string(text ? text : "", text ? strnlen(text, limit) : 0).c_str());
}

uint32_t StringUserCookie(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    return r ? value_tag(cb, print, time, "</pre> Returns the cookie received with a request.<pre>", html(r->Cookie)) : 1;
}

uint32_t StringSessionKey(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r || !print) return 1;
    char key[256] = "";
    uint32_t length = sizeof key;
    if (time != kDescribe) VnlKivoGenerateSessionKey(r, key, &length);
    return value_tag(cb, print, time, "</pre> Returns the session key associated with a request.<pre>", html(key));
}

uint32_t StringResponseCookie(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    return r ? value_tag(cb, print, time, "</pre> Returns the cookie to be returned with a request.<pre>",
                         html(r->SetCookie))
             : 1;
}

uint32_t StringIsapiAlias(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    return r ? value_tag(cb, print, time, "</pre> Returns the extension name.<pre>",
                         r->Extension ? html(r->Extension->Name, sizeof r->Extension->Name) : "")
             : 1;
}

uint32_t StringQueryString(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    return value_tag(cb, print, time, "</pre> Returns the query string of the request.<pre>", html(cb->QueryString));
}

const KivoSession *session_of(HTTPRequestPacket *r) { return static_cast<const KivoSession *>(r->User); }

uint32_t StringUserAccountName(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r) return 1;
    const KivoSession *u = session_of(r);
    return value_tag(cb, print, time, "</pre> Returns the account name.<pre>",
                     u ? html(u->UserName, sizeof u->UserName) : "");
}

uint32_t StringUserAccountGroup(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r) return 1;
    const KivoSession *u = session_of(r);
    return value_tag(cb, print, time, "</pre> Returns the account group.<pre>", u ? html(u->Group, sizeof u->Group) : "");
}

uint32_t StringUserExpirationDays(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    return value_tag(cb, print, time, "</pre>Returns the expiration duration in days for user information.<pre>",
                     num(VnlKivoUserExpirationDays));
}

uint32_t StringReleaseFreeMemoryMinutes(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    return value_tag(cb, print, time,
                     "</pre>Returns the interval for releasing free memory pools back to the operating system.<pre>",
                     num(VnlKivoReleaseFreeMemoryMinutes));
}

uint32_t StringDiscoveryInterval(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r) return 1;
    uint32_t *interval = r->WorkingSet->DiscoveryInterval;
    return value_tag(cb, print, time, "</pre>Returns the broadcast interval for Auto Discovery.<pre>",
                     interval ? num(int32_t(*interval)) : "");
}

uint32_t StringLocalAccess(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r) return 1;
    return value_tag(cb, print, time,
                     "</pre>Returns whether the request has local access, 'true' or 'false'.<pre>",
                     time == kDescribe ? "" : (VnlKivoIsLocalAccess(r) ? "true" : "false"));
}

uint32_t FunctionAddHeader(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r) return 1;
    if (time == kDescribe) {
        if (print)
            print(cb, "%s",
                  "</pre>&lt;!.FunctionAddHeader=[header]&gt; Insert the specified header into the HTTP response "
                  "header stream.<pre>");
        return 1;
    }
    const char *option = options_of(r);
    if (*option && cb->ServerSupportFunction)
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_ADD_RESPONSE_HEADER, const_cast<char *>(option), nullptr,
                                  nullptr);
    return 1;
}

uint32_t FunctionContentType(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r) return 1;
    const char *option = options_of(r);
    if (time == kDescribe || !*option) {
        if (print)
            print(cb, "%s",
                  "</pre>&lt;!.FunctionContentType=[mime type]&gt; This tag will modify the mime type for the "
                  "content being returned in the HTTP response.<pre>");
        return 1;
    }
    if (cb->ServerSupportFunction)
        cb->ServerSupportFunction(cb->ConnectionId, kSetContentType, const_cast<char *>(option), nullptr,
                                  nullptr);
    return 1;
}

uint32_t ObjectIpAddresses(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    uint32_t result = later(r, 1, time);
    if (!print || !r) return result;
    KIVOWorkingSet *ws = r->WorkingSet;
    ArrayWriter a{cb, print, "ObjectIpAddresses", "NetworkIpAddresses", "NetworkIpAddressCount"};
    a.begin({"Address"});
    if (time == kDescribe) return result;
    for (int i = 0; ws->HostEntity && ws->HostEntity->h_addr_list && ws->HostEntity->h_addr_list[i] && i < 256; ++i)
        a.element({q(ip_text(reinterpret_cast<const uint8_t *>(ws->HostEntity->h_addr_list[i])).c_str())});
    a.end(false);
    return result;
}

// The properties of one extension, or of all, with the user's rights.
uint32_t GetIsapiProperties(int all, _EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    uint32_t result = later(r, 1, time);
    if (!print || !r) return result;
    ArrayWriter a{cb, print, "ObjectIsapiProperties", "IsapiProperties", "IsapiPropertiesCount"};
    a.begin({"Extension", "Port", "Name", "Description", "ReadAccess", "ReadAuthorized", "WriteAccess",
             "WriteAuthorized"});
    if (time == kDescribe) return result;
    struct Row {
        std::string extension, port, name, description, query;
        int32_t read, write;
    };
    std::vector<Row> rows;
    OSCriticalSection(2, kFile, __LINE__);
    for (KIVOIsapiReference *e = all ? r->WorkingSet->ExtensionList : r->Extension; e; e = all ? e->Next : nullptr) {
        for (uint32_t i = 0; e->Properties && i < e->PropertiesCount && e->Properties[i].Size; ++i) {
            const KIVOPropertyList &p = e->Properties[i];
            Row row;
            row.extension.assign(e->Name, strnlen(e->Name, sizeof e->Name));
            row.port.assign(e->HostInetPort, strnlen(e->HostInetPort, sizeof e->HostInetPort));
            row.name = p.Name ? p.Name : "";
            row.description = english(p.Description, p.MessageCount);
            row.query = ":" + row.port + row.extension + "/" + row.name;
            row.read = p.ReadAccess;
            row.write = p.WriteAccess;
            rows.push_back(row);
        }
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    for (Row &row : rows) {
        uint32_t rights = 0;
        if (cb->ServerSupportFunction)
            cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CHECK_SECURITY, row.query.data(), nullptr, &rights);
        bool known = (rights & 0x80000000u) != 0;
        a.element({q(row.extension.c_str()), q(row.port.c_str()), q(row.name.c_str()), q(row.description.c_str()),
                   num(row.read), known && (rights & 1) ? "\"yes\"" : "\"no\"", num(row.write),
                   known && (rights & 2) ? "\"yes\"" : "\"no\""});
    }
    a.end(false);
    return result;
}

uint32_t ObjectIsapiProperties(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    return GetIsapiProperties(0, cb, print, time);
}
uint32_t ObjectKIVDProperties(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    return GetIsapiProperties(1, cb, print, time);
}

// ---- the debug pages' rights, held requests, diagnostics ----------------------

const char kReservedTag[] = "<!=ReservedTag>This is a reserved tag for internal use only.<!/ReservedTag>\r\n";

bool debug_installed() {
    char path[300];
    return VnlKivoIsDebugFormAvailable(path, sizeof path) != 0;
}

// Read and write rights on the built-in extension's "Debug" property, asked
// by its full name so that pages of every extension get the same answer.
bool debug_rights(_EXTENSION_CONTROL_BLOCK *cb) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r || !cb->ServerSupportFunction) return false;
    std::string query;
    OSCriticalSection(2, kFile, __LINE__);
    for (KIVOIsapiReference *e = r->WorkingSet->ExtensionList; e; e = e->Next)
        if (std::strcmp(e->Name, "/") == 0) {
            query = ":" + std::string(e->HostInetPort, strnlen(e->HostInetPort, sizeof e->HostInetPort)) + "//Debug";
            break;
        }
    OSEndCriticalSection(2, kFile, __LINE__);
    if (query.empty()) return false;
    uint32_t rights = 0;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CHECK_SECURITY, query.data(), nullptr, &rights);
    return rights == 0x80000003u;
}

bool debug_allowed(_EXTENSION_CONTROL_BLOCK *cb) { return debug_installed() && debug_rights(cb); }

// Lines of 16 bytes: address, hex part padded to 48, printable characters.
void hex_lines(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const uint8_t *data, uintptr_t address,
               long count, bool wide) {
    char hex[64] = "", text[20] = "";
    int n = 0;
    uintptr_t line = address;
    for (long i = 0; i < count; ++i) {
        if (n == 0) line = address + uintptr_t(i);
        uint8_t b = data ? data[i] : 0xFF;
        std::snprintf(hex + 3 * n, sizeof hex - 3 * n, "%02X ", b);
        text[n] = std::isprint(b) ? char(b) : '.';
        text[++n] = '\0';
        if (n == 16 || i + 1 == count) {
            if (wide) print(cb, "%016lX: %-48s- %-16s\r\n", static_cast<unsigned long>(line), hex, text);
            else print(cb, "%08X: %-48s- %-16s\r\n", unsigned(line), hex, text);
            n = 0;
            hex[0] = text[0] = '\0';
        }
    }
}

uint32_t StringIsapiECB(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    const char *option = options_of(r);
    if (time == kDescribe || !*option) {
        print(cb, "%s",
              "</pre>&lt;!.StringIsapiECB=[options]&gt; where [options] are;\r\n<ul>\r\n<li>lpszMethod\r\n"
              "<li>lpszQueryString\r\n<li>lpszPathInfo\r\n<li>lpszPathTranslated\r\n<li>cbTotalBytes\r\n"
              "<li>cbAvailable\r\n<li>lpszContentType\r\n<li>lpbData\r\n</ul>\r\n<pre>");
        return 1;
    }
    auto text = [&](char *value, bool slash) {
        if (!value) return;
        if (slash)
            for (char *p = value; *p; ++p)
                if (*p == '\\') *p = '/';
        print(cb, "%s", html(value).c_str());
    };
    if (stricmp(option, "lpszMethod") == 0) text(cb->Method, false);
    else if (stricmp(option, "lpszQueryString") == 0) text(cb->QueryString, false);
    else if (stricmp(option, "lpszPathInfo") == 0) text(cb->PathInfo, true);
    else if (stricmp(option, "lpszPathTranslated") == 0) text(cb->PathTranslated, true);
    else if (stricmp(option, "cbTotalBytes") == 0) print(cb, "%d", int(cb->TotalBytes));
    else if (stricmp(option, "cbAvailable") == 0) print(cb, "%d", int(cb->AvailableBytes));
    else if (stricmp(option, "lpszContentType") == 0) text(cb->ContentType, false);
    else if (stricmp(option, "lpbData") == 0) {
        print(cb, "lpbData (%d cbAvailable bytes)\r\n", int(cb->AvailableBytes));
        hex_lines(cb, print, cb->Data, cb->Data ? reinterpret_cast<uintptr_t>(cb->Data) : 0,
                  long(cb->AvailableBytes), false);
    }
    return 1;
}

// The fields of a parameter text: separated by '&', each up to its first
// '&', CR or LF.
std::vector<std::string> fields_of(const char *text) {
    std::vector<std::string> out;
    if (!text || !*text) return out;
    const char *p = text;
    for (int guard = 0; guard < 100000; ++guard) {
        std::size_t n = std::strcspn(p, "&\r\n");
        out.emplace_back(p, n);
        p += n;
        p += std::strcspn(p, "&");
        if (!*p) break;
        ++p;
    }
    return out;
}

uint32_t DebugMemoryHexDump(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    if (!print) return 1;
    bool allowed = debug_allowed(cb);
    if (time == kDescribe) {
        print(cb, "%s", allowed ? "</pre>Dump a memory address.<pre>" : kReservedTag);
        return 1;
    }
    if (!allowed) return 1;
    print(cb, "<PRE>");
    MemoryHexDump(cb, print, cb->QueryString);
    print(cb, "</PRE>");
    return 1;
}

uint32_t DebugHoldRequests(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    bool allowed = debug_allowed(cb);
    if (time == kDescribe) {
        print(cb, "%s",
              allowed ? "</pre>Display the currently defined requests placed on hold for memory examination.<pre>"
                      : kReservedTag);
        return 1;
    }
    if (!allowed) return 1;
    const char *params = VnlKivoParseMethod(cb);
    KIVOWorkingSet *ws = r->WorkingSet;
    OSCriticalSection(2, kFile, __LINE__);
    std::string url;
    bool have = false;
    for (const std::string &f : fields_of(params)) {
        if (f.size() >= 8 && strnicmp(f.c_str(), "HoldUrl=", 8) == 0) {
            url = f.substr(8);
            have = true;
        } else if (have && f.size() >= 13 && strnicmp(f.c_str(), "Hold=Hold Url", 13) == 0) {
            AddHoldRequest(r, url.c_str());
        } else if (have && f.size() >= 16 && strnicmp(f.c_str(), "Hold=Release Url", 16) == 0) {
            RemoveHoldRequest(r, url.c_str());
        }
    }
    print(cb, "%s",
          "<p><SCRIPT LANGUAGE=JavaScript>\r\n<!--\r\nif (\"<!.StringCheckSecurity=Debug>\" == \"ReadWrite\") {\r\n"
          "document.writeln(\"<table><tr><td bgcolor=#006699><font color=#FFFFFF size=4 face=Arial><b>"
          "<!=HoldRequests>Hold Requests<!/HoldRequests></b></font></td></tr>\");\r\n");
    int guard = 0;
    for (KivoHeldRequest *h = ws->HeldRequests; h && guard < 100000; h = h->Next, ++guard) {
        std::string u = KivoScriptEscape(KivoHtmlEscape(h->Url).c_str());
        print(cb, "document.writeln(\"<tr><td> <a href='?HoldUrl=%s&Hold=Release+Url'>%s</a></td></tr>\");\r\n",
              u.c_str(), u.c_str());
    }
    print(cb, "%s",
          "document.writeln(\"</table><form method=get><input type=text name=HoldUrl value='<!^HoldUrl>'>"
          "<input type=submit name=Hold value='<!=HoldUrl>Hold Url<!/HoldUrl>'>"
          "<input type=submit name=Hold value='<!=ReleaseUrl>Release Url<!/ReleaseUrl>'></form>\");\r\n"
          "}\r\n// -->\r\n</SCRIPT>\r\n");
    OSEndCriticalSection(2, kFile, __LINE__);
    return 1;
}

const char *kSectionRows[] = {"<!=ProcessTags>Process Tags<!/ProcessTags>", "<!=UserTags>User Defined Tags<!/UserTags>",
                              "<!=SystemTags>System Tags<!/SystemTags>",
                              "<!=ExportedTags>Exported Tags<!/ExportedTags>"};

void section_row(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, int which) {
    print(cb,
          "<tr> <td colspan=2 width=100%% bgcolor=#006699>  <font color=#FFFFFF size=4 face=Arial>   <b>    %s\r\n"
          "   </b>  </font> </td></tr>",
          kSectionRows[which]);
}

uint32_t TableDisplayTags(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    if (time == kDescribe) {
        print(cb, "%s", "</pre>Display the currently defined forms processing tags as an HTML table.<pre>");
        return 1;
    }
    int guard = 0;
    for (auto *t = static_cast<TagStack *>(r->TagStack); t && guard < 100000; t = t->Next, ++guard) {
        if (guard == 0) section_row(cb, print, 0);
        print(cb, "<tr> <td>&lt;!.%s&gt; </td>", html(t->Name).c_str());
        print(cb, " <td>%s </td></tr>\r\n", html(t->Value).c_str());
    }
    for (KIVOHtmlTags *row = SystemFormTags; row->Name; ++row) {
        if (row == SystemFormTags) section_row(cb, print, 2);
        print(cb, "<tr> <td>&lt;!.%s&gt; </td> <td> <pre>", row->Name);
        if (row->Handler && row->Handler != TableDisplayTags) row->Handler(cb, print, kDescribe);
        else if (row->Handler) TableDisplayTags(cb, print, kDescribe);
        print(cb, " </pre> </td></tr>\r\n");
    }
    bool first = true;
    OSCriticalSection(2, kFile, __LINE__);
    std::vector<std::string> exported;
    for (auto *n = static_cast<KivoPageTagNode *>(r->WorkingSet->PageTags); n; n = n->Next)
        for (KIVOHtmlTags *t = n->Table; t && t->Name; ++t)
            exported.push_back(html(n->Extension) + "/" + html(t->Name));
    OSEndCriticalSection(2, kFile, __LINE__);
    for (const std::string &e : exported) {
        if (first) section_row(cb, print, 3);
        first = false;
        print(cb, "<tr> <td colspan=2>&lt;!.%s&gt; </td></tr>\r\n", e.c_str());
    }
    return 1;
}

// A debug tag: ReservedTag in describe mode without the rights, else its
// description; data only with the rights.
bool debug_gate(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time, const std::string &description,
                bool *allowed) {
    *allowed = debug_allowed(cb);
    if (time != kDescribe) return *allowed;
    print(cb, "%s", *allowed ? description.c_str() : kReservedTag);
    return false;
}

uint32_t DebugFormAvailable(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    bool allowed;
    if (!print || !r || !debug_gate(cb, print, time, "</pre>Provide link to debug forms.<pre>", &allowed)) return 1;
    KIVORegisterArchive(r->WorkingSet, "/", "debug.zip");
    print(cb, "%s", "<br><a href=/debug.htm><b>Debug</b></a>");
    return 1;
}

std::string debug_file_name(_EXTENSION_CONTROL_BLOCK *cb) {
    char name[260] = "";
    uint32_t size = sizeof name;
    if (cb->ServerSupportFunction) cb->ServerSupportFunction(cb->ConnectionId, 2003, nullptr, &size, name);
    name[sizeof name - 1] = '\0';
    return name;
}

uint32_t DebugFileInformation(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    std::string name = debug_file_name(cb);
    bool allowed;
    if (!debug_gate(cb, print, time,
                    "</pre>Retrieve the contents of the current debug file <b>" + html(name.c_str()) +
                        "</b> for viewing.<pre>",
                    &allowed))
        return 1;
    const char *form = VnlKivoParseMethod(cb);
    if (form && *form) DebugSetCategoryForm(form);
    name = debug_file_name(cb);
    print(cb, "<PRE>");
    DebugFileText(cb, print, name);
    print(cb, "</PRE>");
    return 1;
}

uint32_t DebugPoolInformation(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    bool allowed;
    if (!print || !debug_gate(cb, print, time, "</pre>Dump the internal memory pools.<pre>", &allowed)) return 1;
    print(cb, "<PRE>");
    VnlKivoDumpMemoryObject(cb, cb->QueryString, print);
    print(cb, "</PRE>");
    return 1;
}

uint32_t DebugCategoriesForm(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    bool allowed;
    if (!print || !debug_gate(cb, print, time, "</pre>Output the debug categories as a form.<pre>", &allowed))
        return 1;
    const char *form = VnlKivoParseMethod(cb);
    if (form && *form) DebugSetCategoryForm(form);
    DebugCategoryForm(cb, print);
    return 1;
}

uint32_t DebugAppletConsole(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    uint32_t result = later(r, 1, time);
    bool allowed;
    if (!print ||
        !debug_gate(cb, print, time,
                    "</pre>Enable the login applet console when the 'applet' debug category is enabled.<pre>",
                    &allowed))
        return result;
    if (DebugCategory(0x40000)) {
        print(cb, "%s", "<PARAM NAME=DebugAppletConsole VALUE=true>");
        DebugOutput("DebugAppletConsole: true\n");
    }
    return result;
}

uint32_t DebugMemoryObject(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    if (!print) return 1;
    ArrayWriter root{cb, print, "ObjectMemoryRoot", "MemoryRoot", "MemoryRootCount"};
    root.begin({"TotalMemory", "FreeMemory"});
    ArrayWriter pool{cb, print, "ObjectMemoryPool", "MemoryPool", "MemoryPoolCount"};
    pool.begin({"Root", "Pool", "MemoryGroup", "PoolSize", "LargestSize", "Name"});
    if (time != kDescribe && debug_allowed(cb)) VnlKivoDumpMemoryPoolObject(cb, print);
    return 1;
}

uint32_t DebugSearchPaths(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    bool allowed;
    if (!print || !r) return 1;
    allowed = debug_allowed(cb);
    if (!allowed) {
        if (time == kDescribe) print(cb, "%s", kReservedTag);
        return 1;
    }
    std::string url;
    bool have = false;
    for (const std::string &f : fields_of(VnlKivoParseMethod(cb)))
        if (f.size() >= 4 && strnicmp(f.c_str(), "Url=", 4) == 0) {
            url = f.substr(4);
            have = true;
        }
    char path[260] = "";
    KIVOIsapiReference *extension = nullptr;
    if (have) {
        extension = VnlKivoMapUrlToExtension(r->WorkingSet, url.c_str());
        VnlKivoMapUrlToPath(r, extension, url.c_str(), path);
    } else if (r->FilePath) {
        std::snprintf(path, sizeof path, "%s", r->FilePath);
    }
    if (!path[0]) return 1;
    char relative[260] = "", name[260] = "";
    int htm = 0, cache = 0;
    VnlKivoSearchHtmlForm(cb, extension, path, relative, name, &htm, &cache, print, time);
    return 1;
}

std::string local_date(uint32_t when) {
    time_t t = time_t(when);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[64];
    VnlKivoHttpFormatLocalDate(&tm, text, sizeof text);
    return text;
}

uint32_t ObjectConnectionData(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    ArrayWriter a{cb, print, "ObjectConnectionData", "ConnectionData", "ConnectionDataCount"};
    a.begin({"Address", "Port", "FirstConnection", "LastConnection", "Request", "Flags", "Url"});
    if (time == kDescribe) return 1;
    HTTPBlockRequestFree(r);
    OSCriticalSection(2, kFile, __LINE__);
    int guard = 0;
    for (KivoConnectionRecord *c = r->WorkingSet->ConnectionStatistics; c && guard < 1000000; c = c->Next, ++guard)
        a.element({num(int32_t(c->Address)), num(int32_t(c->Port)), q(local_date(c->FirstConnection).c_str()),
                   q(local_date(c->LastConnection).c_str()), c->Request ? "1" : "0", num(int32_t(c->Flags)),
                   q(c->Request && c->Request->Url ? c->Request->Url : "[unknown]")});
    a.end(true);
    OSEndCriticalSection(2, kFile, __LINE__);
    HTTPReleaseRequestFree(r);
    return 1;
}

uint32_t DebugActiveRequests(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    ArrayWriter a{cb, print, "ObjectActiveHTTPRequest", "ActiveHTTPRequest", "ActiveRequestCount"};
    a.begin({"Socket", "MemoryGroup", "FullUri", "BytesReceived", "File", "Line", "Time"});
    if (time == kDescribe) return 1;
    if (debug_allowed(cb)) {
        HTTPBlockRequestFree(r);
        OSCriticalSection(2, kFile, __LINE__);
        int guard = 0;
        for (KivoActiveNode *n = r->WorkingSet->ActiveRequests; n && guard < 100000; n = n->Next, ++guard) {
            HTTPRequestPacket *q_ = n->Request;
            char group[24], source[16];
            std::snprintf(group, sizeof group, "%016lX", static_cast<unsigned long>(q_ ? q_->PoolGroup : 0));
            const char *uri = q_ && q_->Url && *q_->Url ? q_->Url : (q_ ? GetRequestSource(q_, source) : "");
            a.element({num(q_ ? q_->Socket : -1), q(group), q(uri), num(q_ ? int32_t(q_->BytesReceived) : 0),
                       q(n->File ? n->File : ""), num(int32_t(n->Line)), q(local_date(n->Time).c_str())});
        }
        OSEndCriticalSection(2, kFile, __LINE__);
        HTTPReleaseRequestFree(r);
    }
    a.end(true);
    return 1;
}

// %XX decoded twice (the page engine's decoding, '+' kept).
std::string decoded_twice(const char *text) {
    std::vector<char> b(text ? text : "", (text ? text : "") + (text ? std::strlen(text) : 0));
    b.push_back('\0');
    VnlKivoTranslateEcbString(b.data(), "");
    VnlKivoTranslateEcbString(b.data(), "");
    return b.data();
}

uint32_t StringRedirectUrl(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    if (time == kDescribe) {
        print(cb, "%s",
              "</pre>Returns the redirect URL information if the request has been redirected via an HTTP status "
              "redirection.<pre>");
        return 1;
    }
    const char *url = r->RedirectUrl && *r->RedirectUrl ? r->RedirectUrl : (r->Url ? r->Url : "");
    while (*url == '/') ++url;
    std::string text = decoded_twice(url);
    std::vector<char> b(text.begin(), text.end());
    b.push_back('\0');
    FilterBuffer(b.data(), 1);
    print(cb, "%s", html(b.data()).c_str());
    return 1;
}

uint32_t StringRedirectQueryString(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    if (time == kDescribe) {
        print(cb, "%s",
              "</pre>Returns the redirect URL query information if the request has been redirected via an HTTP "
              "status redirection.<pre>");
        return 1;
    }
    KIVOWorkingSet *ws = r->WorkingSet;
    uint32_t group = r->PoolGroup;
    std::string text;
    if (r->RedirectQuery && *r->RedirectQuery) {
        text = decoded_twice(r->RedirectQuery);
    } else {
        const char *content = r->Content && *r->Content ? r->Content : (cb->QueryString ? cb->QueryString : "");
        char *translated = nullptr;
        VnlKivoTranslateString(&translated, decoded_twice(content).c_str(), &ws->PoolRoot, &group, kFile, __LINE__);
        if (translated) {
            VnlKivoCopyString(KIVO_FIELD(r, RedirectQuery), translated, &ws->PoolRoot, &group, kFile, __LINE__);
            text = translated;
            VnlKivoFreeMemory(translated, kFile, __LINE__);
        }
    }
    std::vector<char> b(text.begin(), text.end());
    b.push_back('\0');
    FilterBuffer(b.data(), 0);
    if (b[0]) print(cb, "%s", html(b.data()).c_str());
    return 1;
}

uint32_t ObjectNavigationTag(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 0;
    KIVOWorkingSet *ws = r->WorkingSet;
    struct File {
        std::string name;
        std::vector<std::pair<const char *, std::string>> fields;
        std::string navigation;
    };
    struct Agent {
        std::string name, base;
        std::vector<File> files;
    };
    std::vector<Agent> agents;
    OSCriticalSection(2, kFile, __LINE__);
    int guard = 0;
    for (auto *a = static_cast<KivoAgentConfiguration *>(ws->AgentConfiguration); a && guard < 10000;
         a = a->Next, ++guard) {
        Agent agent{std::string(a->AgentName, strnlen(a->AgentName, sizeof a->AgentName)),
                    std::string(a->Directory, strnlen(a->Directory, sizeof a->Directory)), {}};
        for (KIVOIniFiles *f = a->Files; f && agent.files.size() < 10000; f = f->Next) {
            File file{std::string(f->FileName, strnlen(f->FileName, sizeof f->FileName)), {}, ""};
            const std::pair<const char *, char *> named[] = {
                {"Name", f->Name},         {"Description", f->Description},   {"Version", f->Version},
                {"NavigationFile", f->NavigationFile}, {"HelpContents", f->HelpContents},
                {"HelpIndex", f->HelpIndex}, {"HelpMap", f->HelpMap}};
            for (const auto &n : named)
                if (n.second) file.fields.emplace_back(n.first, n.second);
            if (f->NavigationFile) file.navigation = f->NavigationFile;
            agent.files.push_back(file);
        }
        agents.push_back(agent);
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    print(cb, "%s", "<SCRIPT LANGUAGE=JavaScript>   \r\n<!-- hide the script           \r\n// START <ObjectNavigationTag> \r\n");
    for (const Agent &a : agents) {
        print(cb, "// \r\n// KIVOName=%s  UrlBase=%s\r\n// ------------------------------------------\r\n",
              a.name.c_str(), a.base.c_str());
        for (const File &f : a.files) {
            print(cb, "//   \r\n//   IniFileName=%s\r\n", f.name.c_str());
            for (const auto &field : f.fields) print(cb, "//   %s=%s\r\n", field.first, field.second.c_str());
            if (f.navigation.empty()) continue;
            std::string path = a.base + "/" + f.navigation;
            char *text = VnlKivoReadOnlyIniFile(ws, path.c_str());
            if (text) {
                print(cb, "//   Contents of NavigationFile=%s\r\n%s\r\n\r\n", path.c_str(), text);
                VnlKivoFreeMemory(text, kFile, __LINE__);
            } else {
                print(cb, "//   NavigationFile=%s Not Found\r\n", path.c_str());
            }
        }
    }
    print(cb, "%s", " \r\n// END <ObjectNavigationTag>\r\n// stop hiding script -->\r\n</SCRIPT>\r\n");
    return 0;
}

}  // namespace

int AddHoldRequest(HTTPRequestPacket *r, const char *url) {
    KIVOWorkingSet *ws = r->WorkingSet;
    std::size_t n = std::strlen(url);
    int guard = 0;
    for (KivoHeldRequest *h = ws->HeldRequests; h && guard < 100000; h = h->Next, ++guard)
        if (std::strlen(h->Url) == n && stricmp(h->Url, url) == 0) return 0;
    auto *node = static_cast<KivoHeldRequest *>(
        VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, uint32_t(sizeof(KivoHeldRequest) + n + 1), kFile, __LINE__));
    if (!node) return 1;
    node->Url = reinterpret_cast<char *>(node + 1);
    std::memcpy(node->Url, url, n + 1);
    node->Next = ws->HeldRequests;
    ws->HeldRequests = node;
    return 0;
}

void RemoveHoldRequest(HTTPRequestPacket *r, const char *url) {
    KIVOWorkingSet *ws = r->WorkingSet;
    std::size_t n = std::strlen(url);
    for (KivoHeldRequest **at = &ws->HeldRequests; *at; at = &(*at)->Next) {
        KivoHeldRequest *h = *at;
        if (std::strlen(h->Url) != n || stricmp(h->Url, url) != 0) continue;
        *at = h->Next;
        VnlKivoFreeMemory(h, kFile, __LINE__);
        return;
    }
}

char *GetRequestSource(HTTPRequestPacket *r, char *buffer) {
    uint8_t b[4];
    std::memcpy(b, &r->PeerAddress, 4);
    std::snprintf(buffer, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buffer;
}

uint32_t HTTPBlockRequestFree(HTTPRequestPacket *r) {
    uint32_t value = 0;
    OSCriticalSection(2, kFile, __LINE__);
    if (r && VnlKivoCheckMemory(r, kFile, __LINE__)) value = ++r->WorkingSet->RequestFreeHold;
    OSEndCriticalSection(2, kFile, __LINE__);
    return value;
}

void HTTPReleaseRequestFree(HTTPRequestPacket *r) {
    OSCriticalSection(2, kFile, __LINE__);
    if (r && VnlKivoCheckMemory(r, kFile, __LINE__) && r->WorkingSet->RequestFreeHold > 0)
        --r->WorkingSet->RequestFreeHold;
    OSEndCriticalSection(2, kFile, __LINE__);
}

void MemoryHexDump(void *context, KivoPrintCallback print, const char *params) {
    auto *cb = static_cast<_EXTENSION_CONTROL_BLOCK *>(context);
    void *address = nullptr;
    int size = 0;
    for (const std::string &f : fields_of(params)) {
        void *a;
        int n;
        if (std::sscanf(f.c_str(), "Address=%p", &a) == 1) address = a;
        else if (std::sscanf(f.c_str(), "Size=%d", &n) == 1) size = n;
    }
    print(cb, "Display <b>%d</b> bytes starting at <b>%016lX</b>\r\n", size,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
    if (size <= 0) return;
    // Memory is read only inside one used pool block; address 0 reads none
    // and shows at most 64 KB of 0xFF.
    if (address && !VnlKivoIsUsedBlockRange(address, uint32_t(size))) return;
    if (!address && size > 65536) size = 65536;
    hex_lines(cb, print, static_cast<const uint8_t *>(address), reinterpret_cast<uintptr_t>(address), size, true);
}

// The debug file from the writer's offset on, then from 9 up to it, without
// the partly overwritten first line; nothing for an offset outside 9 to the
// file's length.
void DebugFileText(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, const std::string &name) {
    FILE *f = std::fopen(name.c_str(), "rb");
    if (!f) return;
    char first[32] = "";
    long offset = 0;
    if (std::fgets(first, sizeof first, f)) offset = std::strtol(first, nullptr, 16);
    std::fseek(f, 0, SEEK_END);
    long length = std::ftell(f);
    if (offset >= 9 && offset <= length) {
        std::string text;
        std::vector<char> buffer(static_cast<std::size_t>(length));
        std::fseek(f, 0, SEEK_SET);
        if (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
            text.assign(buffer.data() + offset, buffer.data() + length);
            text.append(buffer.data() + 9, buffer.data() + offset);
            std::size_t lf = text.find('\n');
            text = lf == std::string::npos ? "" : text.substr(lf + 1);
            std::string shown;
            for (char c : text) shown += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
            print(cb, "%s", shown.c_str());
        }
    }
    std::fclose(f);
}

KIVOHtmlTags SystemFormTags[] = {
    {"ObjectIsapiECB", ObjectIsapiECB},
    {"ObjectHTTPRequest", ObjectHTTPRequest},
    {"ObjectWorkingSet", ObjectWorkingSet},
    {"ObjectIsapiExtension", ObjectIsapiExtension},
    {"ObjectDiscoveryData", ObjectDiscoveryData},
    {"ObjectManagementServers", ObjectManagementServers},
    {"ObjectConnectionData", ObjectConnectionData},
    {"ObjectIsapiProperties", ObjectIsapiProperties},
    {"ObjectKIVDProperties", ObjectKIVDProperties},
    {"ObjectIsapiStatus", ObjectIsapiStatus},
    {"ObjectIpAddresses", ObjectIpAddresses},
    {"VariablesProxyConfiguration", VariablesProxyConfiguration},
    {"StringUserCookie", StringUserCookie},
    {"StringSessionKey", StringSessionKey},
    {"StringResponseCookie", StringResponseCookie},
    {"StringSystemName", StringSystemName},
    {"StringIsapiAlias", StringIsapiAlias},
    {"StringQueryString", StringQueryString},
    {"StringUserAccountName", StringUserAccountName},
    {"StringUserAccountGroup", StringUserAccountGroup},
    {"StringRedirectUrl", StringRedirectUrl},
    {"StringRedirectQueryString", StringRedirectQueryString},
    {"StringChecked", StringChecked},
    {"StringUserExpirationDays", StringUserExpirationDays},
    {"StringDiscoveryInterval", StringDiscoveryInterval},
    {"StringWorkingSet", StringWorkingSet},
    {"StringIsapiECB", StringIsapiECB},
    {"StringHttpRequest", StringHttpRequest},
    {"StringLocalAccess", StringLocalAccess},
    {"StringCheckSecurity", StringCheckSecurity},
    {"StringReleaseFreeMemoryMinutes", StringReleaseFreeMemoryMinutes},
    {"FunctionAddHeader", FunctionAddHeader},
    {"FunctionContentType", FunctionContentType},
    {"DebugFormAvailable", DebugFormAvailable},
    {"DebugFileInformation", DebugFileInformation},
    {"DebugPoolInformation", DebugPoolInformation},
    {"DebugMemoryHexDump", DebugMemoryHexDump},
    {"DebugCategoriesForm", DebugCategoriesForm},
    {"DebugAppletConsole", DebugAppletConsole},
    {"DebugActiveRequests", DebugActiveRequests},
    {"DebugMemoryObject", DebugMemoryObject},
    {"DebugSearchPaths", DebugSearchPaths},
    {"DebugHoldRequests", DebugHoldRequests},
    {"TableDisplayTags", TableDisplayTags},
    {"ObjectNavigationTag", ObjectNavigationTag},
    {nullptr, nullptr},
};
