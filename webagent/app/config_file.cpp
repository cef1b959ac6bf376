// The configuration file of the server instances, <data>/VNLKIVD.CFG: a
// header, then one record per instance. Every size read from the file is
// checked against the bytes read before a record is used.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "webagent/app/accounts.h"
#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"

// Keeps one file, shared by several server instances, in step with the working set. A pass is a
// read, an optional change and a write: the read enters section 4, opens the file under a lock and
// builds an image in memory; the write rebuilds the file from that image, frees it and leaves
// section 4. Handing out a user number, removing an instance and the plain update each run such a
// pass. ConfigurationFile shows whether one is under way, -1 meaning that no file is open. Where
// section 2 is needed as well, it is entered before section 4.
static const char kFile[] = "config";

namespace {

constexpr uint32_t kConfigurationCategory = 0x1108;
constexpr uint32_t kShortRead = 6;

// Cuts the text to size - 1 bytes and fills the rest with zeros, so a 64-byte field keeps at most
// 63 characters and its NUL. The zeros also keep old memory contents out of the file. A null text
// counts as empty; size must be at least 1.
void copy_cut(char *to, std::size_t size, const char *from) {
    std::size_t n = strnlen(from ? from : "", size - 1);
    std::memcpy(to, from ? from : "", n);
    std::memset(to + n, 0, size - n);
}

// Same length and equal without regard to case.
bool same_name(const char *a, const char *b) { return std::strlen(a) == std::strlen(b) && stricmp(a, b) == 0; }

// A text field of the file, which may lack its NUL.
std::string field(const char *text, std::size_t size) { return std::string(text, strnlen(text, size)); }

std::string file_path(const KIVOWorkingSet *ws, const char *name) {
    return std::string(ws->StartupBlock ? ws->StartupBlock->WBEMDirectory : ".") + "/" + name;
}

KivoConfiguration *image(KIVOWorkingSet *ws) { return static_cast<KivoConfiguration *>(ws->Configuration); }

// Frees the image and its links.
void free_image(KIVOWorkingSet *ws) {
    KivoConfiguration *c = image(ws);
    if (!c) return;
    // Only the links are freed one by one. The records they point to lie inside the image's own
    // block and go with it.
    for (KivoConfigurationLink *link = c->Records; link;) {
        KivoConfigurationLink *next = link->Next;
        VnlKivoFreeMemory(link, kFile, __LINE__);
        link = next;
    }
    VnlKivoFreeMemory(c, kFile, __LINE__);
    ws->Configuration = nullptr;
}

// An image of an empty file: no header, no records; the write builds both.
KivoConfiguration *empty_image(KIVOWorkingSet *ws) {
    auto *c = static_cast<KivoConfiguration *>(
        VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KivoConfiguration), kFile, __LINE__));
    // The zeroed block has Status 0 and a null Header, which the write takes as leave to build a
    // new file.
    ws->Configuration = c;
    return c;
}

bool ex_file_exists(KIVOWorkingSet *ws, uint32_t id) {
    char path[300];
    VnlKivoExtensionFileName(ws, id, path, sizeof path);
    return access(path, F_OK) == 0;
}

// Builds this instance's record from the working set as it is now. Clearing it first gives the
// reserved bytes and, without a StartupBlock, the version text and type a fixed value of zero.
void fill_own_record(KIVOWorkingSet *ws, KIVORecord *r, const char *name) {
    std::memset(r, 0, sizeof *r);
    r->Size = sizeof(KIVORecord);
    copy_cut(r->Name, sizeof r->Name, name);
    r->ConfigurationId = ws->ConfigurationId;
    r->Port = ws->Port & 0xFFFF;
    r->Time = uint32_t(OSGetTime());
    r->RecordMarker = KIVO_RECORD_MARKER;
    r->MajorVersion = ws->MajorVersion;
    r->MinorVersion = ws->MinorVersion;
    r->BuildVersion = ws->BuildVersion;
    r->FinalRelease = ws->FinalRelease;
    if (ws->StartupBlock) {
        std::memcpy(r->KIVOVersion, ws->StartupBlock->RecordText, sizeof r->KIVOVersion);
        r->KIVOType = int8_t(ws->StartupBlock->RecordByte);
    }
    r->ReservedWords[0] = ws->RecordWords[0];
    r->ReservedWords[1] = ws->RecordWords[1];
}

// Loads a removed instance's extension file, deletes the cached files of
// its extensions and the file itself; its references leave the list again.
void clean_up_removed(KIVOWorkingSet *ws, const KIVORecord *record) {
    static const char fn[] = "VnlKivoWriteConfiguration";
    VnlKivoReloadIsapiExtension(ws, record->ConfigurationId, KIVO_RELOAD_CLEANUP);
    // The write calls this with section 4 held, and then section 2 is not entered: other paths
    // take 2 before 4, and the reverse order could deadlock. Section 2 is not entered a second
    // time either.
    bool lock = !OSHoldsCriticalSection(2) && !OSHoldsCriticalSection(4);
    if (lock) OSCriticalSection(2, kFile, __LINE__);
    for (KIVOIsapiReference *ref = ws->ExtensionList; ref;) {
        // References with any other HostInetPort stay in the list.
        if (std::strcmp(ref->HostInetPort, "-1") != 0) {
            ref = ref->Next;
            continue;
        }
        const char *name = ref->Name[0] == '/' ? ref->Name + 1 : ref->Name;
        if (*name) {
            if (DebugCategory(kConfigurationCategory)) DebugOutput("%s: delete cache of '%s'\n", fn, name);
            VnlKivoDeleteExtension(ws, name);
        }
        // The removal returns the reference to go on with, because the removed one can't be asked
        // for its Next.
        ref = VnlKivoRemoveIsapiExtensionFromList(ws, ref);
    }
    if (lock) OSEndCriticalSection(2, kFile, __LINE__);
    char path[300];
    VnlKivoExtensionFileName(ws, record->ConfigurationId, path, sizeof path);
    // The file goes last, since the reload above has to find it.
    unlink(path);
}

}  // namespace

// Tries the open again and again while the error is one that waiting may cure. With wait 3 and a
// start at second 100, the last try is the first one that fails when the clock shows 103 or more.
int VnlKivoOpenSharedFileWithWait(const char *path, int flags, int lockType, int mode, uint32_t wait) {
    static const char fn[] = "VnlKivoOpenSharedFileWithWait";
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    time_t start = OSGetTime();
    // OSFileAffinity gets a writable pointer, so it works on a copy and the caller's path stays as
    // it was.
    std::string name(path);
    OSFileAffinity(name.data());
    int lastError = 0;
    for (;;) {
        int fd = sopen(name.c_str(), flags, lockType, mode);
        if (fd != -1) return fd;
        // Saved at once, because the trace and clock calls below may change errno; it is put back
        // before each failing return.
        int error = errno;
        bool trace = DebugCategory(KIVO_DEBUG_INFORMATION) != 0;
        // Waiting does not help against a missing file or one that already exists, so these two
        // end the loop at once.
        if (error == ENOENT || error == EEXIST) {
            if (trace)
                DebugOutput(error == ENOENT ? "%s: %s file not found\n" : "%s: %s file already exists\n", fn,
                            name.c_str());
            errno = error;
            return -1;
        }
        // A repeated error is traced once, not on every try; a different error is traced again.
        if (error != lastError) {
            if (trace) DebugOutput("%s: %s file blocked, error %08X\n", fn, name.c_str(), unsigned(error));
            lastError = error;
        }
        if (start + time_t(wait) <= OSGetTime()) {
            errno = error;
            return -1;
        }
        // A pause between tries leaves the processor to the holder.
        OSSleep(1);
    }
}

// The result is 0 in every case; success shows in the image and its Status. Unless ws is null,
// section 4 is still held on return, even after a failed open, so a write or close must follow.
int VnlKivoReadConfiguration(KIVOWorkingSet *ws) {
    static const char fn[] = "VnlKivoReadConfiguration";
    if (!ws) return 0;
    OSCriticalSection(4, kFile, __LINE__);
    free_image(ws);
    std::string path = file_path(ws, "VNLKIVD.CFG");
    // Creation makes a missing file look like an empty one. The file stays open until the write is
    // done, so its lock covers the whole pass and other instances that honour it can't change the
    // file in between.
    int fd = VnlKivoOpenSharedFileWithWait(path.c_str(), KIVO_O_RDWR | KIVO_O_CREAT, KIVO_LOCK_WRITE, 0664, 3);
    ws->ConfigurationFile = fd;
    if (fd == -1) {
        if (DebugCategory(kConfigurationCategory)) DebugOutput("%s: %s not opened\n", fn, path.c_str());
        return 0;
    }
    long length = filelength(fd);
    // A new file ends here with an empty image, and so does one whose length can't be told (-1).
    if (length <= 0) {
        empty_image(ws);
        return 0;
    }
    // One block holds the structure and, right behind it, the file's bytes. Header and records are
    // pointers into it and are valid only until free_image.
    auto *c = static_cast<KivoConfiguration *>(VnlKivoCallocMemory(
        &ws->PoolRoot, &ws->PoolGroup, 1, uint32_t(sizeof(KivoConfiguration) + length), kFile, __LINE__));
    if (!c) return 0;
    ws->Configuration = c;
    auto *bytes = reinterpret_cast<uint8_t *>(c + 1);
    lseek(fd, 0, SEEK_SET);
    long got = 0;
    while (got < length) {
        ssize_t n = read(fd, bytes + got, std::size_t(length - got));
        if (n <= 0) break;
        got += n;
    }
    if (got != length) {
        // A nonzero status stops the write, so a file that was only partly read is not replaced by
        // what was read of it.
        c->Status = kShortRead;
        return 0;
    }
    auto *header = reinterpret_cast<KIVDHeader *>(bytes);
    // The length is tested first, so Size is read only when a whole header is there.
    if (length < long(sizeof(KIVDHeader)) || header->Size != sizeof(KIVDHeader)) {
        // A file that does not start with a header is rebuilt.
        if (DebugCategory(kConfigurationCategory)) DebugOutput("%s: %s rebuilt\n", fn, path.c_str());
        free_image(ws);
        empty_image(ws);
        return 0;
    }
    c->Header = header;
    // Points to the place where the next link goes, which keeps the records in file order.
    KivoConfigurationLink **tail = &c->Records;
    long at = sizeof(KIVDHeader);
    // Only whole records are taken. A file of 840 bytes gives records at 144 and 492, then stops,
    // as 840 + 348 is past the end; a partial record at the end is ignored.
    while (at + long(sizeof(KIVORecord)) <= length) {
        auto *record = reinterpret_cast<KIVORecord *>(bytes + at);
        if (record->Size != sizeof(KIVORecord)) break;
        auto *link = static_cast<KivoConfigurationLink *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KivoConfigurationLink), kFile, __LINE__));
        if (!link) break;
        link->Record = record;
        *tail = link;
        tail = &link->Next;
        at += sizeof(KIVORecord);
    }
    return 0;
}

// The normal end of a pass. It leaves section 4 even when no file is open, so it must run exactly
// once for each read that entered it.
void CloseConfiguration(KIVOWorkingSet *ws) {
    static const char fn[] = "CloseConfiguration";
    int fd = ws->ConfigurationFile;
    if (fd != -1) {
        if (DebugCategory(kConfigurationCategory)) DebugOutput("%s[%dw]: close configuration file\n", fn, ws->ListenSocket);
        close(fd);
        // Reset while section 4 is still held, so the next thread to enter doesn't meet a closed
        // descriptor.
        ws->ConfigurationFile = -1;
    }
    OSEndCriticalSection(4, kFile, __LINE__);
}

// The other end of a pass, taken by the write when the last instance is uninstalled. The extension
// call runs after the file is closed but still inside section 4.
void DeleteConfiguration(KIVOWorkingSet *ws) {
    if (ws->ConfigurationFile != -1) {
        close(ws->ConfigurationFile);
        ws->ConfigurationFile = -1;
    }
    VnlKivoDeleteExtension(ws, nullptr);
    OSEndCriticalSection(4, kFile, __LINE__);
}

// Builds the new contents in memory, writes them over the old and ends the pass, on failure too.
// Records of other instances are carried over, marked ones are cleaned up and dropped, and this
// instance's own is made anew at the end.
int VnlKivoWriteConfiguration(KIVOWorkingSet *ws) {
    static const char fn[] = "VnlKivoWriteConfiguration";
    if (!ws) return 0;
    KivoConfiguration *c = image(ws);
    int fd = ws->ConfigurationFile;
    // Without a complete image and an open file the pass ends here and the file keeps its
    // contents.
    if (!c || c->Status != 0 || fd == -1) {
        CloseConfiguration(ws);
        return 0;
    }
    const char *own = ws->StartupBlock ? ws->StartupBlock->KIVOName : "";
    KIVDHeader header;
    KIVORecord fresh;
    KivoConfigurationLink freshLink{nullptr, &fresh};
    KivoConfigurationLink *records = c->Records;
    if (!c->Header) {
        std::memset(&header, 0, sizeof header);
        bool secondary = ws->StartupBlock && (ws->StartupBlock->StartupFlags & KIVO_STARTUP_SECONDARY);
        // This record only feeds the loop below, which skips it by its name in both cases. What
        // reaches the file is the record appended after the loop.
        fill_own_record(ws, &fresh, secondary ? KIVO_DELETE_RECORD : own);
        records = &freshLink;
    } else {
        header = *c->Header;
    }
    header.Size = sizeof(KIVDHeader);
    copy_cut(header.SystemName, sizeof header.SystemName, ws->SystemName);
    copy_cut(header.DeviceId, sizeof header.DeviceId, ws->DeviceId);
    // Carries the user counter into the file, where a later start finds it.
    header.LastUser = ws->LastUser;
    header.Time = uint32_t(OSGetTime());
    header.ServerId = ws->ServerId;

    std::string out(reinterpret_cast<const char *>(&header), sizeof header);
    bool others = false;
    for (KivoConfigurationLink *link = records; link; link = link->Next) {
        // A copy, so that clearing the port below leaves the image alone.
        KIVORecord record = *link->Record;
        std::string name = field(record.Name, sizeof record.Name);
        if (name == KIVO_DELETE_RECORD) {
            // A fresh file's marked record names no removed instance: its id
            // is this instance's own.
            if (link != &freshLink) clean_up_removed(ws, &record);
            continue;
        }
        // The old record of this instance is left out here, as a current one is appended later.
        if (name == own) continue;
        // Set before the checks below, so a record dropped for its missing extension file still
        // counts as another instance and prevents DeleteConfiguration.
        others = true;
        // Two records must not claim one port: if this instance has 8080 and another record says
        // 8080, that one is stored with 0, which VnlKivoTakeConfiguration reads as no port given.
        if (record.Port == (ws->Port & 0xFFFF)) record.Port = 0;
        if (!ex_file_exists(ws, record.ConfigurationId)) {
            if (DebugCategory(kConfigurationCategory))
                DebugOutput("%s: '%s' dropped, no extension file\n", fn, name.c_str());
            continue;
        }
        out.append(reinterpret_cast<const char *>(&record), sizeof record);
    }
    bool ownRecord = !(ws->Flags & KIVO_FLAG_NO_OWN_RECORD);
    if (ownRecord) {
        KIVORecord record;
        fill_own_record(ws, &record, own);
        out.append(reinterpret_cast<const char *>(&record), sizeof record);
    }
    // The read left the position at the end of the file.
    lseek(fd, 0, SEEK_SET);
    std::size_t done = 0;
    while (done < out.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    // Cuts off what is left of a longer old file. Going from three records to two shrinks it from
    // 1188 to 840 bytes; without the cut the last 348 would be read as a record again.
    if (done == out.size()) chsize(fd, tell(fd));
    else DebugOutput("%s: write error %d\n", fn, errno);
    free_image(ws);
    uint32_t removal = KIVO_FLAG_NO_OWN_RECORD | KIVO_FLAG_UNINSTALL_DATA;
    // Deletion needs all of it: no other instance in the file, no own record, and both flags set.
    if (!others && !ownRecord && (ws->Flags & removal) == removal) DeleteConfiguration(ws);
    else CloseConfiguration(ws);
    return 0;
}

int VnlKivoUpdateConfiguration(KIVOWorkingSet *ws, int index) {
    // An open file means a pass is already under way; a second read would free its image and lose
    // its descriptor.
    if (!ws || ws->ConfigurationFile != -1) return 0;
    ws->ChangeTime[index & 1] = uint32_t(OSGetTime());
    VnlKivoReadConfiguration(ws);
    VnlKivoWriteConfiguration(ws);
    return 0;
}

// Returns the counter's value before the step: with LastUser at 7 the caller gets 7 and the header
// is written with 8.
uint32_t VnlKivoGetNextUser(KIVOWorkingSet *ws) {
    if (!ws) return 0;
    // Inside a pass no second one is started; the write that ends it stores the new counter.
    if (ws->ConfigurationFile != -1) return ws->LastUser++;
    OSCriticalSection(2, kFile, __LINE__);
    VnlKivoReadConfiguration(ws);
    uint32_t user = ws->LastUser++;
    VnlKivoWriteConfiguration(ws);
    OSEndCriticalSection(2, kFile, __LINE__);
    return user;
}

int VnlKivoRemoveConfiguration(KIVOWorkingSet *ws, const char *instanceName) {
    if (!ws) return 0;
    OSCriticalSection(2, kFile, __LINE__);
    VnlKivoReadConfiguration(ws);
    KivoConfiguration *c = image(ws);
    // Records are only touched when the file belongs to this system, compared without regard to
    // case.
    if (c && c->Header && instanceName &&
        same_name(field(c->Header->SystemName, sizeof c->Header->SystemName).c_str(), ws->SystemName)) {
        for (KivoConfigurationLink *link = c->Records; link; link = link->Next) {
            if (!same_name(field(link->Record->Name, sizeof link->Record->Name).c_str(), instanceName)) continue;
            // The record is only renamed here. The write below recognizes the name, cleans up the
            // instance's files and leaves the record out.
            copy_cut(link->Record->Name, sizeof link->Record->Name, KIVO_DELETE_RECORD);
            break;
        }
    }
    // The flag stays set, so later writes leave out this instance's record as well.
    ws->Flags |= KIVO_FLAG_NO_OWN_RECORD;
    VnlKivoWriteConfiguration(ws);
    OSEndCriticalSection(2, kFile, __LINE__);
    return 0;
}

// Measures the prefix "/Proxy/a_b_c_d/port" and returns its length, or 0 if the text has another
// form. "/Proxy/10_0_0_1/8080/x" gives 20, address 10, 0, 0, 1 and port 8080. Address and port are
// filled only if both are given and a slash follows the port.
int VnlKivoSkipRedirect(const char *url, uint8_t *address, uint16_t *port) {
    if (!url || strnicmp(url, "/Proxy", 6) != 0) return 0;
    int slashes = 0, underscores = 0;
    bool digit = false;
    for (const char *p = url + 6; *p; ++p) {
        char ch = *p;
        if (ch == '/') {
            // Refuses an empty part where the address should be, as in "/Proxy//".
            if (slashes >= 1 && underscores == 0 && !digit) return 0;
            ++slashes;
            if (slashes >= 3 && underscores == 3) {
                if (address && port) {
                    int a[4] = {0, 0, 0, 0};
                    unsigned int number = 0;
                    std::sscanf(url, "/Proxy/%d_%d_%d_%d/%u", &a[0], &a[1], &a[2], &a[3], &number);
                    for (int i = 0; i < 4; ++i) address[i] = uint8_t(a[i]);
                    *port = uint16_t(number);
                }
                return int(p - url);
            }
        } else if (ch == '_') {
            ++underscores;
            // Each underscore needs a digit before it, so "10__0" is refused; clearing the flag
            // demands a new digit for the next number.
            if (slashes == 0 || !digit) return 0;
            digit = false;
        } else if (ch >= '0' && ch <= '9') {
            digit = true;
            if (slashes == 0) return 0;
        } else {
            return 0;
        }
    }
    // The text ended without a third slash. Its whole length is the prefix, provided the address
    // is complete and a digit came after the last underscore.
    return slashes >= 1 && underscores == 3 && digit ? int(std::strlen(url)) : 0;
}

// Works in place and keeps the length; a null text is ignored.
void VnlKivoStringCharSubstitution(char *text, char from, char to) {
    for (; text && *text; ++text)
        if (*text == from) *text = to;
}

// Start-up and the configuration pass: what the header and the instance's
// record give the working set. The caller holds the file (section 4).
void VnlKivoTakeConfiguration(KIVOWorkingSet *ws, int startup) {
    static const char fn[] = "KIVOStartupHTTPServer";
    KivoConfiguration *c = image(ws);
    if (!c || !c->Header) return;
    // A file written under another system name gives this instance nothing.
    if (!same_name(field(c->Header->SystemName, sizeof c->Header->SystemName).c_str(), ws->SystemName)) return;
    // Taken at start-up only. Afterwards the working set holds the current values and the write
    // copies them to the header.
    if (startup) {
        ws->ServerId = c->Header->ServerId;
        ws->LastUser = c->Header->LastUser;
        copy_cut(ws->DeviceId, sizeof ws->DeviceId, field(c->Header->DeviceId, sizeof c->Header->DeviceId).c_str());
        if (DebugCategory(KIVO_DEBUG_STARTUP))
            DebugOutput("%s: %s KIVD %08X users %08X\n", fn, ws->SystemName, unsigned(ws->ServerId),
                        unsigned(ws->LastUser));
    }
    const char *own = ws->StartupBlock ? ws->StartupBlock->KIVOName : "";
    for (KivoConfigurationLink *link = c->Records; link; link = link->Next) {
        if (!same_name(field(link->Record->Name, sizeof link->Record->Name).c_str(), own)) continue;
        ws->ConfigurationId = link->Record->ConfigurationId;
        // A port of 0 keeps the present one; the write of another instance stores 0 when both had
        // the same port.
        if (!startup && (link->Record->Port & 0xFFFF)) ws->Port = link->Record->Port & 0xFFFF;
        break;
    }
}
