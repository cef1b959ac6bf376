// The system tag table and its handlers: script objects of the working set,
// the extensions, discovered devices, management servers, connections and
// the request; single values and options. The debug tags have a file of
// their own.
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

#include "webagent/app/config_file.h"
#include "webagent/app/debug_tags.h"
#include "webagent/app/extension.h"
#include "webagent/app/ini.h"
#include "webagent/app/login.h"
#include "webagent/app/management.h"
#include "webagent/app/server_calls.h"
#include "webagent/app/system_tag_kit.h"
#include "webagent/app/system_tags.h"
#include "webagent/base/discovery_records.h"
#include "webagent/base/http_parse.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/time_text.h"
#include "webagent/base/user_options.h"
#include "webagent/base/working_set.h"

// Turns server state into page text, one handler for each tag in the table at the end. A handler
// gets the control block, a print callback and a time; the time kDescribe asks for help text or an
// empty object definition instead of data, which the navigation tag alone ignores. Object tags
// write JavaScript through the shared writers, value tags print one piece of text, and function
// tags change the response. Where a handler compares the working set's change times, its return
// value says whether the data is newer than the given time; others return a constant. Lists shared
// between threads are mostly read under critical section 2.
static const char kFile[] = "systags";

using namespace kivo_tags;

// Server support code that sets the response content type.
constexpr uint32_t kSetContentType = 2011;

// Prints the time in UTC, so 86400 gives 01/02/1970 00:00, and 0 gives the dashes. The buffer is
// returned so that a call can stand inside an argument list; a null or zero-sized one is left
// alone.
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

// The short form of UpdateDateTime, with hours and minutes in UTC: 3660 gives 01:01.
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

// Takes the part after "server=" up to the next semicolon, so "server=ok;x=1" gives "ok". The
// result is an empty string when the key is missing or state is null.
char *GetServerEvent(const char *state, char *buffer, std::size_t size) {
    if (!buffer || size == 0) return buffer;
    buffer[0] = '\0';
    const char *at = state ? VnlKivoSubString(state, "server=", 1) : nullptr;
    if (!at) return buffer;
    at += 7;
    std::size_t n = std::strcspn(at, ";");
    // A value that does not fit together with its NUL is dropped whole, not cut: "ok" needs a size
    // of at least 3.
    if (n >= size) return buffer;
    std::memcpy(buffer, at, n);
    buffer[n] = '\0';
    return buffer;
}

// Makes text fit for a script string inside a page. Besides control characters and quotes, the
// characters with a meaning in HTML become \xHH, so the text cannot end the string or start a tag.
// A double quote becomes \x22. Reading stops at the limit or at the first NUL, and null gives an
// empty result.
std::string KivoScriptEscape(const char *text, std::size_t limit) {
    std::string out;
    if (!text) return out;
    for (std::size_t i = 0; i < limit && text[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // strchr would also find the NUL at the end of the set, but the loop condition has already
        // ruled out a zero character. Bytes from 0x80 up pass unchanged.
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

// Searches the upper-cased copy but takes the URL from text, which keeps its case. The copy must
// therefore hold the same characters as text, because an offset found in one is used in the other.
// The output is left untouched when there is no link, so the caller has to preset it.
void VnlKivoFindUrl(const char *text, char *copy, char *output, std::size_t size) {
    // Eleven bytes are the 8 of "ROOTUrl=", CR LF and the NUL. With less, the subtraction for room
    // below would wrap around.
    if (!text || !copy || !output || size < 11) return;
    for (char *p = copy; *p; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));
    const char *found = std::strstr(copy, "A HREF=");
    if (!found) return;
    // Skips the 7 characters of "A HREF=" in the original text.
    const char *p = text + (found - copy) + 7;
    while (*p == ' ') ++p;
    char close = '>';
    bool quoted = false;
    if (*p == '\'' || *p == '"') {
        // A quoted URL ends at the same kind of quote and may contain blanks; an unquoted one ends
        // at a blank or at '>'.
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

// Returns the first message in "ENG", in either case. An entry with Size 0 ends the list before
// count does, and without an English message the result is empty.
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

// Returns the host address at index with its four bytes in the order in which the resolver stores
// them, or 0 when there is none.
uint32_t host_address(KIVOWorkingSet *ws, uint32_t index) {
    uint32_t a = 0;
    if (ws->HostEntity && ws->HostEntity->h_addr_list) {
        // The address list ends with a null pointer, so each slot up to index is tested in turn;
        // going straight to index could read past the end.
        for (uint32_t i = 0; i <= index; ++i)
            if (!ws->HostEntity->h_addr_list[i]) return 0;
        std::memcpy(&a, ws->HostEntity->h_addr_list[index], 4);
    }
    return a;
}

// ---- script objects -------------------------------------------------------

uint32_t ObjectIsapiECB(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    // There is no change time behind these values, so the tag returns 1 in each case.
    if (!print) return 1;
    if (time == kDescribe) {
        describe_object(cb, print, "IsapiECB",
                        {"cbSize", "dwVersion", "dwHttpStatusCode", "lpszLogData", "lpszMethod", "lpszQueryString",
                         "lpszPathInfo", "lpszPathTranslated", "cbTotalBytes", "cbAvailable", "lpszContentType"});
        return 1;
    }
    // The two paths go through slashed, which shows backslashes as forward slashes. LogData is a
    // fixed array and is bounded by its size.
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
    // Reads up to size or the first NUL, whichever comes first; a null buffer gives empty text.
    std::string in(buffer ? buffer : "", buffer ? strnlen(buffer, size) : 0), out;
    std::size_t at = 0;
    while (at < in.size()) {
        std::size_t end = in.find('\n', at);
        // The line keeps its LF, so the pieces join up again to the same text.
        std::string line = in.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        // The 14 characters of the header name are compared without regard to case. The line
        // "authorization: abc" comes out as "Authorization:" with nothing after it, so the page
        // shows that the header was sent but not what it held.
        if (line.size() >= 14 && strnicmp(line.c_str(), "Authorization:", 14) == 0)
            line = "Authorization:" + std::string(line.back() == '\n' ? "\r\n" : "");
        out += line;
        // A last line without an LF ends the loop; at could not be moved past it.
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
    // The received text is filtered by without_credentials first, and Credentials is printed as an
    // empty string whatever the request held.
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

// Both applies posted settings and shows the working set. With a null print it still applies them
// and reports whether the working set changed after the given time.
uint32_t ObjectWorkingSet(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r) return 0;
    KIVOWorkingSet *ws = r->WorkingSet;
    // Posted data is handed to the server before the change time is compared and before the values
    // are read, so the page shows the state after the change. Describing the tag must not change
    // settings, hence the test.
    if (time != kDescribe) {
        const char *data = VnlKivoParseMethod(cb);
        if (data && *data) VnlKivoServerCalls()->SetObjectWorkingSet(cb, data, nullptr);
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
    // Change time 1 is used for the tags about extensions, 0 for the working set itself. The
    // helper accepts a null request and then gives 0.
    uint32_t result = later(r, 1, time);
    if (!print || !r) return result;
    ArrayWriter a{cb, print, "ObjectIsapiExtension", "IsapiExtension", "IsapiExtensionCount"};
    // Written before the describe test, so a description of this tag is the constructor with an
    // empty array and a count of 0.
    a.begin({"Size", "Redirect", "Name", "File", "Script", "UrlBase", "Flags", "ExtensionId", "Description",
             "IsapiVersion"});
    if (time == kDescribe) return result;
    // The section stays held while the elements are printed, because they are read straight from
    // the live list.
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

// Makes one row for both sources of ObjectDiscoveryData, the tables in memory and the file. The
// order has to follow the names given to begin there, and the last value, Reachable, is the
// constant 2.
std::vector<std::string> device_values(uint32_t address, const KivoDeviceEntry &entry) {
    KivoDiscoveryDatagram d;
    // Copying the bytes into a local structure avoids reading its fields at an address that may
    // not suit their alignment.
    std::memcpy(&d, entry.Datagram, sizeof d);
    char update[32], broadcast[16], check[16];
    // Address, type and interval are printed as signed 32-bit numbers, so 0xFFFFFFFF comes out as
    // -1. Scripts that read them must expect negative values.
    return {num(int32_t(address)), num(int32_t(d.Type)), q(d.Name, sizeof d.Name), q(d.Id, sizeof d.Id),
            num(int32_t(d.Interval)), q(UpdateDateTime(d.Update, update, sizeof update)),
            q(DiscoveryTime(entry.Broadcast, broadcast, sizeof broadcast)),
            q(DiscoveryTime(entry.Check, check, sizeof check)), num(entry.Threshold), num(int8_t(entry.State)),
            num(VnlKivoInterpretType(d.Type)), "2"};
}

// Lists the devices in the tables in memory first and then those in discover.dat, as one array
// with a running index.
uint32_t ObjectDiscoveryData(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    KIVOWorkingSet *ws = r->WorkingSet;
    ArrayWriter a{cb, print, "ObjectDiscoveryData", "DiscoveryData", "DiscoveryDataCount"};
    a.begin({"Address", "Type", "Name", "Id", "Interval", "Update", "Broadcast", "Check", "Threshold", "State",
             "Master", "Reachable"});
    if (time == kDescribe) return 1;
    // There is one table for each local address, and a null one is passed over.
    for (uint32_t i = 0; ws->DeviceTables && i < ws->AddressCount; ++i) {
        KivoDeviceEntry *table = ws->DeviceTables[i];
        if (!table) continue;
        uint32_t segment = host_address(ws, i);
        for (uint32_t slot = 0; slot < 256; ++slot) {
            uint32_t type;
            // The first four bytes of the datagram are its type; zero marks an unused slot.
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
        // A missing file is normal here and simply adds no rows.
        if (access(path, F_OK) == 0) {
            int fd = VnlKivoOpenSharedFileWithWait(path, KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664, 3);
            KivoDiscoveryRecord record;
            // A failed open, the end of the file or a partial record ends the loop; the cap bounds
            // it should the file keep growing.
            for (int n = 0; fd != -1 && n < 1000000 && read(fd, &record, sizeof record) == ssize_t(sizeof record);
                 ++n) {
                uint32_t address;
                std::memcpy(&address, record.Address, 4);
                a.element(device_values(address, record.Entry));
            }
            if (fd != -1) close(fd);
        }
    }
    // Writes the count even when it is 0, unlike the tags that pass false.
    a.end(true);
    return 1;
}

// Lists the management servers by local address. An address without a listed server still gets one
// row, so with two addresses and three servers on the first, the array has four elements.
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
        // The list head is fetched in one atomic step, since this walk does not enter section 2.
        auto *s = ws->ManagementServers
                      ? __atomic_load_n(reinterpret_cast<EventNotification **>(&ws->ManagementServers[i]),
                                        __ATOMIC_SEQ_CST)
                      : nullptr;
        int listed = 0;
        for (int guard = 0; s && guard < 100000; s = s->Next, ++guard) {
            // Entries without the listed flag are skipped, but they still count towards the guard.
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
    // Only the extension that serves this request is shown; without one the array stays empty.
    if (KIVOIsapiReference *e = r->Extension) {
        OSCriticalSection(2, kFile, __LINE__);
        // An entry with Size 0 ends the list even when StatusCount is larger.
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
    // The answer comes from bit 0x10 of the working set's flags.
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

// Prints the word "checked" for use inside a check box on a form, or nothing. A name that is not
// known also prints nothing.
uint32_t StringChecked(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    const char *option = options_of(r);
    // A tag without an option prints its usage text, the same as a description.
    if (time == kDescribe || !*option) {
        print(cb, "%s",
              "</pre>&lt;!.StringChecked=[flag]&gt;<br>Returns whether the internal flag specified is 'checked' or "
              "not.<pre>");
        return 1;
    }
    KIVOWorkingSet *ws = r->WorkingSet;
    // This name is handled apart because it stands for a string being set, not for a bit in Flags.
    if (stricmp(option, "ClientProxySet") == 0) {
        if (ws->ClientProxy && *ws->ClientProxy) print(cb, "checked");
        return 1;
    }
    for (const KivoUserOptionFlag &f : VnlKivoDefaultUserOptionFlags) {
        if (!f.Name || stricmp(f.Name, option) != 0) continue;
        bool set = (ws->Flags & f.Bit) != 0;
        // With Polarity 1 the box is checked when the bit is set; with another value it is checked
        // when the bit is clear. A set bit with Polarity 0 therefore prints nothing.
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
    // Starts at 0, so a call that stores no answer ends up as NoPropertyFound.
    uint32_t word = 0;
    cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CHECK_SECURITY, const_cast<char *>(option), nullptr, &word);
    // The high bit says that the property was found, bit 0 allows reading and bit 1 writing:
    // 0x80000003 is both. A word outside these five values prints nothing.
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
    // Option names are compared without regard to case. An unknown name, or a value whose pointer
    // is null, prints nothing.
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
    // The caller has built the value before this choice is made, so a handler whose value is
    // costly or has effects must test for kDescribe itself, as StringSessionKey does.
    print(cb, "%s", time == kDescribe ? description : value.c_str());
    return 1;
}

uint32_t StringUserCookie(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    // The cookie is text sent by the client, so it is escaped before it goes into the page.
    return r ? value_tag(cb, print, time, "</pre> Returns the cookie received with a request.<pre>", html(r->Cookie)) : 1;
}

uint32_t StringSessionKey(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r || !print) return 1;
    char key[256] = "";
    uint32_t length = sizeof key;
    // A key is generated only when it will be printed; for a null print or a description no key is
    // made.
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
    // A request that no extension serves gives an empty name.
    HTTPRequestPacket *r = request_of(cb);
    return r ? value_tag(cb, print, time, "</pre> Returns the extension name.<pre>",
                         r->Extension ? html(r->Extension->Name, sizeof r->Extension->Name) : "")
             : 1;
}

uint32_t StringQueryString(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    return value_tag(cb, print, time, "</pre> Returns the query string of the request.<pre>", html(cb->QueryString));
}

// A null session pointer means that no user is attached to the request; the two account tags below
// then print an empty value.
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
    // A missing interval prints as empty text here, while ObjectWorkingSet shows it as 0.
    uint32_t *interval = r->WorkingSet->DiscoveryInterval;
    return value_tag(cb, print, time, "</pre>Returns the broadcast interval for Auto Discovery.<pre>",
                     interval ? num(int32_t(*interval)) : "");
}

uint32_t StringLocalAccess(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!r) return 1;
    // The check is skipped in describe mode, where its result would not be shown.
    return value_tag(cb, print, time,
                     "</pre>Returns whether the request has local access, 'true' or 'false'.<pre>",
                     time == kDescribe ? "" : (VnlKivoIsLocalAccess(r) ? "true" : "false"));
}

// Prints nothing into the page when it runs. Its effect is on the response header, so it also
// works with a null print.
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
    // The header text travels in the buffer argument with neither size nor type, so the server has
    // to rely on its NUL.
    if (*option && cb->ServerSupportFunction)
        cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_ADD_RESPONSE_HEADER, const_cast<char *>(option), nullptr,
                                  nullptr);
    return 1;
}

// Like FunctionAddHeader it acts on the response and not on the page, but an empty option prints
// the usage text here, where the other tag does nothing.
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
    // The resolver's list ends with a null pointer; the cap of 256 bounds the loop as well.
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
    // Holds copies, so that the rights checks and the printing can run after section 2 is left.
    // The strings must not point into the extension list for that reason.
    struct Row {
        std::string extension, port, name, description, query;
        int32_t read, write;
    };
    std::vector<Row> rows;
    OSCriticalSection(2, kFile, __LINE__);
    // With all set, this walks the whole list; otherwise it takes the request's extension, if
    // there is one, and stops after it.
    for (KIVOIsapiReference *e = all ? r->WorkingSet->ExtensionList : r->Extension; e; e = all ? e->Next : nullptr) {
        for (uint32_t i = 0; e->Properties && i < e->PropertiesCount && e->Properties[i].Size; ++i) {
            const KIVOPropertyList &p = e->Properties[i];
            Row row;
            row.extension.assign(e->Name, strnlen(e->Name, sizeof e->Name));
            row.port.assign(e->HostInetPort, strnlen(e->HostInetPort, sizeof e->HostInetPort));
            row.name = p.Name ? p.Name : "";
            row.description = english(p.Description, p.MessageCount);
            // Names the property for the security check. Port 2301, extension "/cfg" and property
            // "Mode" give ":2301/cfg/Mode".
            row.query = ":" + row.port + row.extension + "/" + row.name;
            row.read = p.ReadAccess;
            row.write = p.WriteAccess;
            rows.push_back(row);
        }
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    for (Row &row : rows) {
        // Stays 0 when no server function is there or it stores nothing, and both columns then say
        // no.
        uint32_t rights = 0;
        if (cb->ServerSupportFunction)
            cb->ServerSupportFunction(cb->ConnectionId, HSE_REQ_CHECK_SECURITY, row.query.data(), nullptr, &rights);
        // Bits 0 and 1 count only together with the high bit. 0x80000001 gives yes for reading and
        // no for writing, while a bare 1 gives no for both.
        bool known = (rights & 0x80000000u) != 0;
        // ReadAccess and WriteAccess show what the extension declared; the two Authorized columns
        // show what the check answered for this request.
        a.element({q(row.extension.c_str()), q(row.port.c_str()), q(row.name.c_str()), q(row.description.c_str()),
                   num(row.read), known && (rights & 1) ? "\"yes\"" : "\"no\"", num(row.write),
                   known && (rights & 2) ? "\"yes\"" : "\"no\""});
    }
    a.end(false);
    return result;
}

// The extension that serves the request, and no other.
uint32_t ObjectIsapiProperties(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    return GetIsapiProperties(0, cb, print, time);
}
// The same rows for all extensions in the working set's list.
uint32_t ObjectKIVDProperties(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    return GetIsapiProperties(1, cb, print, time);
}

uint32_t ObjectConnectionData(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t time) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 1;
    ArrayWriter a{cb, print, "ObjectConnectionData", "ConnectionData", "ConnectionDataCount"};
    a.begin({"Address", "Port", "FirstConnection", "LastConnection", "Request", "Flags", "Url"});
    if (time == kDescribe) return 1;
    // The rows read the URL of requests that belong to other connections, so the freeing of
    // requests is held off first. Section 2 is entered after this and left before the release;
    // keep the two pairs nested. The describe branch returns earlier and needs no release.
    HTTPBlockRequestFree(r);
    OSCriticalSection(2, kFile, __LINE__);
    int guard = 0;
    // A record may have no request, or one without a URL; both print [unknown].
    for (KivoConnectionRecord *c = r->WorkingSet->ConnectionStatistics; c && guard < 1000000; c = c->Next, ++guard)
        a.element({num(int32_t(c->Address)), num(int32_t(c->Port)), q(local_date(c->FirstConnection).c_str()),
                   q(local_date(c->LastConnection).c_str()), c->Request ? "1" : "0", num(int32_t(c->Flags)),
                   q(c->Request && c->Request->Url ? c->Request->Url : "[unknown]")});
    a.end(true);
    OSEndCriticalSection(2, kFile, __LINE__);
    HTTPReleaseRequestFree(r);
    return 1;
}

// %XX decoded twice (the page engine's decoding, '+' kept).
std::string decoded_twice(const char *text) {
    // The decoder works in place, so the text is copied into a buffer that may be written. Null
    // gives an empty result.
    std::vector<char> b(text ? text : "", (text ? text : "") + (text ? std::strlen(text) : 0));
    b.push_back('\0');
    // Text that was encoded twice needs both passes: "%2541" becomes "%41" and then "A".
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
    // Without a redirect the request's own URL is used. The loop below then drops its leading
    // slashes, so "//a/b" is printed as "a/b".
    const char *url = r->RedirectUrl && *r->RedirectUrl ? r->RedirectUrl : (r->Url ? r->Url : "");
    while (*url == '/') ++url;
    std::string text = decoded_twice(url);
    std::vector<char> b(text.begin(), text.end());
    b.push_back('\0');
    // The order matters: the filter runs on decoded text, so an encoded character is not hidden
    // from it, and the HTML escaping comes last so that nothing changes its result.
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
    // A query kept from a redirect wins. Otherwise the posted content is used, and only when that
    // is empty the query string.
    if (r->RedirectQuery && *r->RedirectQuery) {
        text = decoded_twice(r->RedirectQuery);
    } else {
        const char *content = r->Content && *r->Content ? r->Content : (cb->QueryString ? cb->QueryString : "");
        char *translated = nullptr;
        VnlKivoTranslateString(&translated, decoded_twice(content).c_str(), &ws->PoolRoot, &group, kFile, __LINE__);
        if (translated) {
            // The translated text is also kept in the request, so a later use of this tag on the
            // same request finds it there. Both allocations use the request's pool group.
            VnlKivoCopyString(KIVO_FIELD(r, RedirectQuery), translated, &ws->PoolRoot, &group, kFile, __LINE__);
            text = translated;
            // Freed only after text has taken its own copy. If the translation gave null, text
            // stays empty and nothing is printed.
            VnlKivoFreeMemory(translated, kFile, __LINE__);
        }
    }
    std::vector<char> b(text.begin(), text.end());
    b.push_back('\0');
    FilterBuffer(b.data(), 0);
    if (b[0]) print(cb, "%s", html(b.data()).c_str());
    return 1;
}

// Writes the script block with the navigation files of the agents. The time is ignored, so there
// is no description, and the result is 0 in each case.
uint32_t ObjectNavigationTag(_EXTENSION_CONTROL_BLOCK *cb, KivoPrintCallback print, uint32_t) {
    HTTPRequestPacket *r = request_of(cb);
    if (!print || !r) return 0;
    KIVOWorkingSet *ws = r->WorkingSet;
    // These two types take copies of the agents and their files, because reading the navigation
    // files below is done after section 2 is left.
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
    // The caps of 10000 agents, and of 10000 files for each, bound the walk and the size of the
    // copy.
    for (auto *a = static_cast<KivoAgentConfiguration *>(ws->AgentConfiguration); a && guard < 10000;
         a = a->Next, ++guard) {
        Agent agent{std::string(a->AgentName, strnlen(a->AgentName, sizeof a->AgentName)),
                    std::string(a->Directory, strnlen(a->Directory, sizeof a->Directory)), {}};
        for (KIVOIniFiles *f = a->Files; f && agent.files.size() < 10000; f = f->Next) {
            File file{std::string(f->FileName, strnlen(f->FileName, sizeof f->FileName)), {}, ""};
            // Pairs each label with its pointer, so that fields that are null can be left out in
            // one loop while the rest keep this order.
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
    // The HTML comment hides the script from browsers that do not run it. The names and fields
    // that follow are written as script comments.
    print(cb, "%s", "<SCRIPT LANGUAGE=JavaScript>   \r\n<!-- hide the script           \r\n// START <ObjectNavigationTag> \r\n");
    for (const Agent &a : agents) {
        print(cb, "// \r\n// KIVOName=%s  UrlBase=%s\r\n// ------------------------------------------\r\n",
              a.name.c_str(), a.base.c_str());
        for (const File &f : a.files) {
            print(cb, "//   \r\n//   IniFileName=%s\r\n", f.name.c_str());
            for (const auto &field : f.fields) print(cb, "//   %s=%s\r\n", field.first, field.second.c_str());
            if (f.navigation.empty()) continue;
            // Directory "/opt/a" and navigation file "nav.js" give "/opt/a/nav.js".
            std::string path = a.base + "/" + f.navigation;
            char *text = VnlKivoReadOnlyIniFile(ws, path.c_str());
            if (text) {
                // The file's text is written as it is, outside the comment lines, so it runs as
                // script in the page. The text belongs to this code and is freed after printing.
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

// Pairs tag names with handlers, and a new tag needs its row here. The row of nulls must stay
// last: loops over such tables, as in KIVOExportHtmlTags, stop at a null name. Handlers not
// defined above come from the included headers.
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
