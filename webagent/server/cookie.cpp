// The client's cookie jar: records {"<ok>", length, URL, cookie text} in
// COOKIE.DAT of the data directory, rewritten through COOKIE.$U$.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "webagent/app/config_file.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/server/client.h"
#include "webagent/server/cookie.h"
#include "webagent/server/instance.h"

// Keeps cookie texts in a flat file of records, and either replays those that fit a request as
// headers or merges a new text in. Both directions hold critical section 3 from opening the jar to
// the end and read the whole jar into memory first. Storing copies the old records to a second
// file, with the new one put in its place on the way, and then renames that file over the jar.
// Parsed elements are pointers into the cookie text, so the text has to outlive them.
static const char kFile[] = "cookie";

namespace {

// The index is the type code that ParseCookie stores, so the order must agree with the codes 0 to
// 3 in the header.
const char *const CookieAttributes[] = {"expires", "path", "domain", "secure"};
constexpr uint32_t kOtherType = 4;
// Four characters without a closing NUL, so each use passes the length 4 itself.
const char kMark[4] = {'<', 'o', 'k', '>'};

struct Record {
    std::string Url, Cookie;
};

std::string data_path(KIVOWorkingSet *ws, const char *name) {
    return std::string(ws->StartupBlock ? ws->StartupBlock->WBEMDirectory : ".") + "/" + name;
}

// Other servers' cookies: private to the instance.
int open_private(const std::string &path) {
    // The mode 0600 only counts when the file is created; the fchmod brings an existing file with
    // wider rights down to it as well.
    int fd = VnlKivoOpenSharedFileWithWait(path.c_str(), KIVO_O_RDWR | KIVO_O_CREAT, KIVO_LOCK_WRITE, 0600, 3);
    if (fd != -1) fchmod(fd, 0600);
    return fd;
}

// The records up to the first bad mark, zero length, short read, a length
// past the file or a text without its NUL.
std::vector<Record> read_jar(int fd, int socket) {
    std::vector<Record> records;
    std::string bytes;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A read error ends the loop just as the end of the file does, and what was read until
        // then is still parsed.
        if (n <= 0) break;
        bytes.append(buffer, std::size_t(n));
    }
    std::size_t at = 0;
    // A length is accepted only if it fits in the rest, so at never passes the size and the
    // unsigned subtraction cannot wrap.
    while (bytes.size() - at >= 8) {
        if (std::memcmp(bytes.data() + at, kMark, 4) != 0) {
            uint32_t mark;
            std::memcpy(&mark, bytes.data() + at, 4);
            DebugOutput("VnlKivoClientManageCookie[%dw]: '%s' bad mark %08X\n", socket, "COOKIE.DAT", unsigned(mark));
            break;
        }
        uint32_t length;
        std::memcpy(&length, bytes.data() + at + 4, 4);
        if (length == 0 || length > bytes.size() - at - 8) break;
        const char *body = bytes.data() + at + 8;
        const char *nul = static_cast<const char *>(std::memchr(body, '\0', length));
        if (!nul) break;
        std::size_t urlLength = std::size_t(nul - body);
        // If the URL's NUL is the last byte of the body, this search covers zero bytes, finds
        // nothing and ends the reading.
        const char *second = static_cast<const char *>(std::memchr(nul + 1, '\0', length - urlLength - 1));
        if (!second) break;
        records.push_back({std::string(body, urlLength), std::string(nul + 1, second)});
        at += 8 + length;
    }
    return records;
}

std::string host_part(const std::string &url) {
    if (strnicmp(url.c_str(), "http://", 7) != 0) return std::string();
    std::size_t slash = url.find('/', 7);
    return url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
}

std::string path_part(const std::string &url) {
    std::size_t slash = url.find('/', 7);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// First and Path point into this object's own Elements, so a copy would still refer to the
// original.
struct Parsed {
    CookieElement Elements[50];
    int Count = 0;
    const CookieElement *First = nullptr;
    const CookieElement *Path = nullptr;
};

// Only pair number 1 and its path count for a record. "id=7; path=/a" gives First the element id
// and Path the element path, both numbered 1.
void parse(const char *text, Parsed &p) {
    ParseCookie(text, p.Elements, 50, &p.Count);
    p.First = FindCookieAttribute(p.Elements, p.Count, 1, kOtherType);
    p.Path = FindCookieAttribute(p.Elements, p.Count, 1, 1);
}

// Lengths are compared first, so a mere prefix never matches, and a null name of length 0 does not
// reach strnicmp when tested against an attribute.
bool same_text(const char *a, uint32_t an, const char *b, uint32_t bn) { return an == bn && strnicmp(a, b, an) == 0; }

}  // namespace

// One scan splits at ';' and at the first '=' of each part, copying nothing. "a=b=c; secure" gives
// type 4, number 1, name a, value b=c, then type 3, number 1, without a value. An empty text still
// yields one element, with a null name.
void ParseCookie(const char *text, CookieElement *elements, int size, int *count) {
    int n = 0;
    uint32_t pair = 0;
    if (count) *count = 0;
    if (!text || !elements || size <= 0) return;
    auto type_of = [](const char *start, uint32_t length) {
        for (uint32_t t = 0; t < 4; ++t)
            if (same_text(start, length, CookieAttributes[t], uint32_t(std::strlen(CookieAttributes[t])))) return t;
        return kOtherType;
    };
    CookieElement e{kOtherType, pair, nullptr, 0, nullptr, 0};
    bool inValue = false;
    for (const char *p = text;; ++p) {
        char ch = *p;
        if (ch == '=' && !inValue) {
            e.Type = type_of(e.Name, e.NameLength);
            if (e.Type == kOtherType) e.Number = ++pair;
            inValue = true;
        } else if (ch == ';' || ch == '\0') {
            // A part without '=' gets its type only here. A blank part has no name and leaves the
            // pair counter alone.
            if (!inValue && e.Name) {
                e.Type = type_of(e.Name, e.NameLength);
                if (e.Type == kOtherType) e.Number = ++pair;
            }
            elements[n++] = e;
            if (n >= size || ch == '\0') break;
            e = CookieElement{kOtherType, pair, nullptr, 0, nullptr, 0};
            inValue = false;
        } else if (!inValue) {
            // Leading spaces are skipped, but later ones count in the length, so trailing spaces
            // stay in names and values.
            if (!e.Name && ch == ' ') continue;
            if (!e.Name) e.Name = p;
            e.NameLength = uint32_t(p - e.Name + 1);
        } else {
            if (!e.Value && ch == ' ') continue;
            if (!e.Value) e.Value = p;
            e.ValueLength = uint32_t(p - e.Value + 1);
        }
    }
    if (count) *count = n;
}

const CookieElement *FindCookieAttribute(const CookieElement *elements, int count, uint32_t number, uint32_t type) {
    for (int i = 0; elements && i < count; ++i)
        if (elements[i].Number == number && elements[i].Type == type) return &elements[i];
    return nullptr;
}

void WriteCookie(int fd, const char *url, const char *cookie) {
    if (fd == -1 || !url || !cookie) return;
    std::string record(kMark, 4);
    uint32_t length = uint32_t(std::strlen(url) + 1 + std::strlen(cookie) + 1);
    record.append(reinterpret_cast<const char *>(&length), 4);
    record.append(url, std::strlen(url) + 1);
    record.append(cookie, std::strlen(cookie) + 1);
    ssize_t written = write(fd, record.data(), record.size());
    (void)written;
}

void VnlKivoClientManageCookie(HTTPClientPacket *client, const char *cookie) {
    if (!client || !client->FullUrl || !client->WorkingSet) return;
    KIVOWorkingSet *ws = client->WorkingSet;
    std::string url = client->FullUrl, host = host_part(url), path = path_part(url);
    OSCriticalSection(3, kFile, __LINE__);
    std::string jarPath = data_path(ws, "COOKIE.DAT");
    int jar = open_private(jarPath);
    if (!cookie) {
        if (jar != -1) {
            for (const Record &r : read_jar(jar, client->Socket)) {
                if (host.empty() || !same_text(host.data(), uint32_t(host.size()), host_part(r.Url).data(),
                                               uint32_t(host_part(r.Url).size())) ||
                    strnicmp(r.Url.c_str(), "http://", 7) != 0)
                    continue;
                Parsed p;
                parse(r.Cookie.c_str(), p);
                // The text below is cut by pointers from name to value, so both must exist; a pair
                // such as "a=" has a null value and is passed over.
                if (!p.First || !p.First->Name || !p.First->Value) continue;
                // A cookie path of "/app" accepts "/app/list" and refuses "/other"; a cookie
                // without a path fits every path of its host.
                if (p.Path && p.Path->Value && strnicmp(path.c_str(), p.Path->Value, p.Path->ValueLength) != 0) continue;
                // From the name's first character to the value's last one.
                std::string text(p.First->Name, std::size_t(p.First->Value + p.First->ValueLength - p.First->Name));
                while (!text.empty() && text.back() == ' ') text.pop_back();
                VnlKivoClientAddHeader(client, "Cookie", text.c_str(), nullptr);
            }
            close(jar);
        }
        OSEndCriticalSection(3, kFile, __LINE__);
        return;
    }
    if (jar == -1) {
        // The jar's records must not be lost: the new cookie is dropped.
        DebugOutput("VnlKivoClientManageCookie[%d]: %s not opened, cookie dropped\n", client->Socket, jarPath.c_str());
        OSEndCriticalSection(3, kFile, __LINE__);
        return;
    }
    std::string updatePath = data_path(ws, "COOKIE.$U$");
    int update = open_private(updatePath);
    if (update == -1) {
        DebugOutput("VnlKivoClientManageCookie[%d]: %s not opened, cookie dropped\n", client->Socket,
                    updatePath.c_str());
        close(jar);
        OSEndCriticalSection(3, kFile, __LINE__);
        return;
    }
    Parsed fresh;
    parse(cookie, fresh);
    // written tells that the new cookie has its place, after which the other records are copied
    // unchanged; run tells that a record of the same host has been seen.
    bool written = false, run = false;
    for (const Record &r : read_jar(jar, client->Socket)) {
        if (!written) {
            std::string rh = host_part(r.Url);
            bool same = !host.empty() && same_text(host.data(), uint32_t(host.size()), rh.data(), uint32_t(rh.size()));
            if (same) {
                run = true;
                Parsed old;
                parse(r.Cookie.c_str(), old);
                // Same host and same first name: the new text takes the old record's place, and
                // the continue keeps the old one from being copied.
                if (fresh.First && fresh.First->Name && old.First && old.First->Name &&
                    same_text(old.First->Name, old.First->NameLength, fresh.First->Name, fresh.First->NameLength)) {
                    WriteCookie(update, url.c_str(), cookie);
                    written = true;
                    continue;
                }
                if (fresh.Path && fresh.Path->Value) {
                    std::string newPath(fresh.Path->Value, fresh.Path->ValueLength);
                    // The new cookie goes before the first record of its host whose path is absent
                    // or a prefix of its own: "/a/b" lands ahead of "/a", so the more specific one
                    // is also sent first.
                    bool prefix = !old.Path || !old.Path->Value ||
                                  (old.Path->ValueLength <= newPath.size() &&
                                   strnicmp(newPath.c_str(), old.Path->Value, old.Path->ValueLength) == 0);
                    if (prefix) {
                        WriteCookie(update, url.c_str(), cookie);
                        written = true;
                    }
                }
            } else if (run) {
                // The first record of another host after the run: inserting here keeps the records
                // of one host together.
                WriteCookie(update, url.c_str(), cookie);
                written = true;
            }
        }
        WriteCookie(update, r.Url.c_str(), r.Cookie.c_str());
    }
    // Reached with an empty jar, a new host, or a run that lasts to the end of the file.
    if (!written) WriteCookie(update, url.c_str(), cookie);
    // An existing update file is written over, not truncated: cut what is left of it.
    off_t end = lseek(update, 0, SEEK_CUR);
    if (end >= 0 && ftruncate(update, end) != 0) DebugOutput("VnlKivoClientManageCookie: update not cut\n");
    close(jar);
    close(update);
    // Both descriptors are closed by now, and section 3 is still held, so other code that takes it
    // does not meet the moment without a jar.
    unlink(jarPath.c_str());
    rename(updatePath.c_str(), jarPath.c_str());
    OSEndCriticalSection(3, kFile, __LINE__);
}
