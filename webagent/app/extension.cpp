// The extension registry: the working set's list of references, the
// look-up that finds the reference serving a URL, the arrays each
// reference owns, and the extension file <data>/EX<id>.CFG through which
// other instances learn of this instance's registrations. Every count,
// pointer and size read from an extension file is checked against the
// bytes read.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "webagent/app/config_file.h"
#include "webagent/app/extension.h"
#include "webagent/app/server_calls.h"
#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_string.h"
#include "webagent/base/working_set.h"

// Keeps the working set's linked list of extension references and mirrors this instance's part of
// it in a file. Registration lets FindIsapi complete the probe and look for a match, creates or
// updates the reference, binds its entry point in LoadIsapiReference and saves the references that
// carry this instance's prefix. Reloading runs the other way: the file is read whole,
// read_reference rebuilds one record at a time in scratch memory, and registration copies what it
// keeps before that memory is freed. Entry points such as KIVORegisterIsapiExtension and
// VnlKivoMapUrlToExtension hold critical section 2 around their list work. A counted array ends at
// an element of Size 0, and its reference owns it.
static const char kFile[] = "isapi";

extern "C" {
// A nonzero value makes a reload accept a file written under another host name and a port that is
// not bound.
int AlwaysLoadKIVO = 0;
}

namespace {

constexpr uint32_t kDumpCategory = 0x1000;
// Process-wide parts of a new reference's identity.
uint32_t g_id_counter = 0;
uint32_t g_id_serial = 0;

// Copies at most size - 1 characters and terminates them: with size 4, "abcdef" becomes "abc".
// Null counts as empty, size must be at least 1, and memmove allows the two texts to overlap.
void copy_cut(char *to, std::size_t size, const char *from) {
    if (!from) from = "";
    std::size_t n = strnlen(from, size - 1);
    std::memmove(to, from, n);
    to[n] = '\0';
}

bool same_name(const char *a, const char *b) { return std::strlen(a) == std::strlen(b) && stricmp(a, b) == 0; }

// `prefix` begins `text` (any case) and ends at its end or before a '/'.
bool path_prefix(const std::string &prefix, const char *text) {
    // "/app" begins "/app" and "/app/x" but not "/apple". The prefix "/" matches "/" itself but
    // not "/x", which is why FindIsapi has a separate fallback for the root.
    std::size_t n = prefix.size();
    if (n == 0 || std::strlen(text) < n || strnicmp(prefix.c_str(), text, n) != 0) return false;
    return text[n] == '\0' || text[n] == '/';
}

// Joins the proxy prefix and the name: "/Proxy/10_0_0_1/80" and "/app" give
// "/Proxy/10_0_0_1/80/app". This is the text URLs are compared with.
std::string full_path(const KIVOIsapiReference *r) {
    return std::string(r->Redirect, strnlen(r->Redirect, sizeof r->Redirect)) +
           std::string(r->Name, strnlen(r->Name, sizeof r->Name));
}

bool trace(uint32_t mask) { return DebugCategory(mask) != 0; }

char *duplicate(const char *text, uint32_t *root, uint32_t *group) {
    return text ? VnlKivoDuplicateString(text, root, group, kFile, __LINE__) : nullptr;
}

// Frees a string of an array (a pool block) and clears its pointer.
void free_text(char **text) {
    if (*text) VnlKivoFreeMemory(*text, kFile, __LINE__);
    *text = nullptr;
}

// The elements of a counted array up to its terminator, at most count - 1.
template <typename T>
uint32_t used_elements(const T *array, uint32_t count) {
    // The last slot is kept for the terminator. With count 3 and no element of Size 0 the result
    // is 2, so the copy functions can write their terminator at index 2 without leaving the block.
    uint32_t n = 0;
    while (n + 1 < count && array[n].Size != 0) ++n;
    return n;
}

// A list element that has the shape of a property or status entry.
template <typename T>
T *copy_entries(uint32_t *root, uint32_t *group, const T *source, uint32_t count) {
    // count includes the terminator. The copy has the same number of elements as the source, so
    // the caller can keep the source's count beside it.
    if (!source || count == 0) return nullptr;
    auto *copy = static_cast<T *>(VnlKivoCallocMemory(root, group, count, sizeof(T), kFile, __LINE__));
    if (!copy) return nullptr;
    uint32_t n = used_elements(source, count);
    for (uint32_t i = 0; i < n; ++i) {
        // The plain assignment also brings over the source's pointers, so Name and Description are
        // replaced right away; otherwise both arrays would own, and free, the same strings.
        copy[i] = source[i];
        copy[i].Name = duplicate(source[i].Name, root, group);
        copy[i].Description = VnlKivoCopyKIVOMessage(root, group, source[i].Description, source[i].MessageCount);
        // The count must not outlive a failed copy: agree rejects a null pointer with a nonzero
        // count when the file is read back.
        if (!copy[i].Description) copy[i].MessageCount = 0;
    }
    std::memset(&copy[n], 0, sizeof(T));
    return copy;
}

template <typename T>
void free_entries(T **array, uint32_t *count) {
    // The count is cleared for a null array too, so pointer and count agree afterwards.
    if (!*array) {
        *count = 0;
        return;
    }
    for (uint32_t i = 0; i < *count; ++i) {
        T &e = (*array)[i];
        free_text(&e.Name);
        VnlKivoFreeKIVOMessage(&e.Description, &e.MessageCount);
        // Tested after the frees, so strings held by the terminating element are released as well.
        if (e.Size == 0) break;
    }
    VnlKivoFreeMemory(*array, kFile, __LINE__);
    *array = nullptr;
    *count = 0;
}

// ---- extension file: writing -------------------------------------------------

void write_string(std::string &out, const char *text) {
    // A null pointer is written as a lone NUL, just like an empty text. The reader tells them
    // apart by the pointer value in the block written before the strings.
    if (text) out.append(text);
    out.push_back('\0');
}

// A block, or as many NUL bytes for a null pointer; 1 for a block.
int write_structure(std::string &out, const void *block, std::size_t size) {
    // The reader takes count * size bytes whether or not the pointer was null, so the filler keeps
    // everything that follows in its place.
    if (block) out.append(static_cast<const char *>(block), size);
    else out.append(size, '\0');
    return block ? 1 : 0;
}

void write_messages(std::string &out, const KIVOMessage *messages, uint32_t count) {
    // The elements are written raw, pointers included, followed by their texts in element order.
    // After a reload an old pointer serves only to tell null from set.
    if (!write_structure(out, messages, std::size_t(count) * sizeof(KIVOMessage))) return;
    for (uint32_t i = 0; i < count; ++i) {
        write_string(out, messages[i].Language);
        write_string(out, messages[i].Content);
        // The terminator's two texts are written before the loop ends. read_messages reads them
        // before it stops, so both loops have to end at the same element.
        if (messages[i].Size == 0) break;
    }
}

template <typename T>
void write_entries(std::string &out, const T *entries, uint32_t count) {
    // Each entry's name is followed by its whole message block before the next name begins;
    // read_entries expects this nesting.
    if (!write_structure(out, entries, std::size_t(count) * sizeof(T))) return;
    for (uint32_t i = 0; i < count; ++i) {
        write_string(out, entries[i].Name);
        write_messages(out, entries[i].Description, entries[i].MessageCount);
        if (entries[i].Size == 0) break;
    }
}

// ---- extension file: reading -------------------------------------------------

// A cursor over a file image that never reads past it.
struct Reader {
    const uint8_t *data;
    std::size_t size;
    // Does not exceed size, so size - at cannot wrap around.
    std::size_t at;
    const uint8_t *take(std::size_t n) {
        // Compared by subtraction because at + n could overflow for a very large n.
        if (n > size - at) return nullptr;
        const uint8_t *p = data + at;
        at += n;
        return p;
    }
    // A NUL-terminated text inside the image, or null.
    char *text() {
        if (at >= size) return nullptr;
        const void *end = std::memchr(data + at, '\0', size - at);
        if (!end) return nullptr;
        // The result points into the image and is not copied, so it lives only as long as the
        // image does.
        char *p = reinterpret_cast<char *>(const_cast<uint8_t *>(data + at));
        at = std::size_t(static_cast<const uint8_t *>(end) - data) + 1;
        return p;
    }
};

// A pointer and its count are both zero or both not.
bool agree(const void *pointer, uint32_t count) { return (pointer != nullptr) == (count != 0); }

// Rebuilds one message array; its strings stay in the image. False when
// the block does not fit.
bool read_messages(Reader &r, uint32_t *root, uint32_t *group, KIVOMessage **messages, uint32_t count) {
    // Dividing the remaining bytes avoids a product that could overflow. If 100 bytes were left
    // and an element took 24, a count of 4 would pass and 5 would fail.
    if (count > (r.size - r.at) / sizeof(KIVOMessage)) return false;
    const uint8_t *block = r.take(std::size_t(count) * sizeof(KIVOMessage));
    // At this point the pointer is the raw value from the file and means no more than null or not
    // null. For null the block is skipped and the read succeeds.
    if (!*messages) return true;
    // Arrays go to the caller's scratch group. A failure further down leaves them there, and the
    // caller clears the whole group at its end.
    auto *array = static_cast<KIVOMessage *>(VnlKivoCallocMemory(root, group, count, sizeof(KIVOMessage), kFile, __LINE__));
    if (!array) return false;
    // Elements behind the terminator keep raw pointers from the file, so no reader may go past
    // Size 0.
    std::memcpy(array, block, std::size_t(count) * sizeof(KIVOMessage));
    for (uint32_t i = 0; i < count; ++i) {
        char *language = r.text();
        char *content = r.text();
        if (!language || !content) return false;
        // A pointer that was null stays null although a text, the lone NUL, was stored for it.
        array[i].Language = array[i].Language ? language : nullptr;
        array[i].Content = array[i].Content ? content : nullptr;
        if (array[i].Size == 0) {
            array[i].Language = array[i].Content = nullptr;
            break;
        }
    }
    // Forces a terminator when the file held none. The index is valid because callers use agree
    // first, which ties a non-null pointer to a nonzero count.
    array[count - 1].Size = 0;
    *messages = array;
    return true;
}

// One property or status block; the error text names what failed.
template <typename T>
bool read_entries(Reader &r, uint32_t *root, uint32_t *group, T **entries, uint32_t count, const char **error,
                  const char *listError) {
    // The same check of the count against the remaining bytes as in read_messages, made before
    // anything is allocated.
    if (count > (r.size - r.at) / sizeof(T)) return false;
    const uint8_t *block = r.take(std::size_t(count) * sizeof(T));
    if (!*entries) return true;
    auto *array = static_cast<T *>(VnlKivoCallocMemory(root, group, count, sizeof(T), kFile, __LINE__));
    if (!array) return false;
    std::memcpy(array, block, std::size_t(count) * sizeof(T));
    for (uint32_t i = 0; i < count; ++i) {
        T &e = array[i];
        char *name = r.text();
        if (!name) return false;
        e.Name = e.Name ? name : nullptr;
        // Must come before read_messages, which writes to element count - 1 whenever the pointer
        // is set.
        if (!agree(e.Description, e.MessageCount)) {
            *error = listError;
            return false;
        }
        if (!read_messages(r, root, group, &e.Description, e.MessageCount)) return false;
        if (e.Size == 0) {
            e.Name = nullptr;
            break;
        }
    }
    array[count - 1].Size = 0;
    *entries = array;
    return true;
}

// One reference of the image into `ref`; null when it ends the load.
const char *read_reference(Reader &r, uint32_t *root, uint32_t *group, KIVOIsapiReference *ref, bool *end) {
    *end = false;
    // Fewer bytes than one record are the normal end of the file, so this reports the end and no
    // error.
    if (r.size - r.at < sizeof(KIVOIsapiReference)) {
        *end = true;
        return nullptr;
    }
    std::memcpy(ref, r.data + r.at, sizeof *ref);
    // Entry points, handle and list link had meaning only in the process that wrote the file, so
    // they are cleared before anything can follow them.
    ref->GetExtensionVersion = nullptr;
    ref->HttpExtensionProc = nullptr;
    ref->TerminateExtension = nullptr;
    ref->Handle = 0;
    ref->Next = nullptr;
    if (ref->Size == 0) {
        *end = true;
        return nullptr;
    }
    if (ref->Size != sizeof(KIVOIsapiReference)) return "size";
    r.at += sizeof(KIVOIsapiReference);
    // The last byte of each text field is set to NUL, so later strlen and strcmp calls stay inside
    // the field whatever the file held.
    ref->Name[sizeof ref->Name - 1] = ref->File[sizeof ref->File - 1] = ref->Script[sizeof ref->Script - 1] = '\0';
    ref->UrlBase[sizeof ref->UrlBase - 1] = ref->VersionText[sizeof ref->VersionText - 1] = '\0';
    ref->Redirect[sizeof ref->Redirect - 1] = ref->DeviceId[sizeof ref->DeviceId - 1] = '\0';
    ref->ExtensionId[sizeof ref->ExtensionId - 1] = ref->HostName[sizeof ref->HostName - 1] = '\0';
    ref->HostInetAddress[sizeof ref->HostInetAddress - 1] = ref->HostInetPort[sizeof ref->HostInetPort - 1] = '\0';
    // Description, properties and status are read in the order VnlKivoSaveIsapiExtension writes
    // them; a change of order must be made in both places.
    if (!agree(ref->Description, ref->DescriptionCount)) return "description error";
    if (!read_messages(r, root, group, &ref->Description, ref->DescriptionCount)) return "description error";
    const char *error = "properties error";
    if (!agree(ref->Properties, ref->PropertiesCount)) return error;
    if (!read_entries(r, root, group, &ref->Properties, ref->PropertiesCount, &error, "properties list error"))
        return error;
    error = "status error";
    if (!agree(ref->Status, ref->StatusCount)) return error;
    if (!read_entries(r, root, group, &ref->Status, ref->StatusCount, &error, "status list error")) return error;
    // Null with *end false means a complete record. Its arrays lie in the scratch group and their
    // strings in the image, so both must outlive the use of ref.
    return nullptr;
}

// The whole extension file of an id, in a block of the working set's
// group; null when it cannot be opened or read. `tries` opens.
uint8_t *load_file(KIVOWorkingSet *ws, uint32_t id, int tries, std::size_t *size) {
    char path[300];
    VnlKivoExtensionFileName(ws, id, path, sizeof path);
    for (int attempt = 0; attempt < tries; ++attempt) {
        // The write lock on the whole file keeps other users of the shared open from changing it
        // between taking its length and reading it.
        int fd = VnlKivoOpenSharedFileWithWait(path, KIVO_O_RDWR, KIVO_LOCK_WRITE, 0664, 3);
        if (fd == -1) {
            // A missing file is final, while any other failure uses up one of the tries.
            if (errno == ENOENT) return nullptr;
            continue;
        }
        long length = filelength(fd);
        // Saving truncates the file as it is opened, so an empty file may be one about to be
        // filled. It gets another try after a second, except on the last try.
        if (length <= 0) {
            close(fd);
            if (attempt + 1 < tries) OSSleep(1000);
            continue;
        }
        auto *block = static_cast<uint8_t *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, uint32_t(length), kFile, __LINE__));
        long got = 0;
        // read may deliver less than was asked for, so it is repeated until the length is reached.
        // A null block skips the loop, and the file is still closed below.
        while (block && got < length) {
            ssize_t n = read(fd, block + got, std::size_t(length - got));
            if (n <= 0) break;
            got += n;
        }
        close(fd);
        if (!block) return nullptr;
        // A file shorter than its length promised is dropped whole, so callers do not get a
        // half-filled image.
        if (got != length) {
            VnlKivoFreeMemory(block, kFile, __LINE__);
            return nullptr;
        }
        *size = std::size_t(length);
        return block;
    }
    return nullptr;
}

void delete_file(KIVOWorkingSet *ws, uint32_t id) {
    char path[300];
    VnlKivoExtensionFileName(ws, id, path, sizeof path);
    unlink(path);
}

// The instance's own address, port and proxy prefix as texts, made again
// only when its address or port changes (each thread keeps its own).
struct OwnTexts {
    bool made = false;
    // The address and port the texts were made from, compared on each call to see whether the
    // texts still hold.
    uint8_t ip[4] = {};
    uint32_t port = 0;
    char address[32] = "";
    char port_text[8] = "";
    char prefix[64] = "";
};

// The result refers to the calling thread's own object, and a later call rewrites its texts when
// the address or port has changed. own_prefix returns a copy instead.
const OwnTexts &own_texts(const KIVOWorkingSet *ws) {
    thread_local OwnTexts t;
    // Kept to 16 bits, so the port has at most five digits and fits port_text.
    uint32_t port = ws->Port & 0xFFFF;
    // The made flag is needed because an address of zeros with port 0 would otherwise look as if
    // its texts existed already.
    if (!t.made || std::memcmp(t.ip, ws->HostNetIp, sizeof t.ip) != 0 || t.port != port) {
        std::memcpy(t.ip, ws->HostNetIp, sizeof t.ip);
        t.port = port;
        std::snprintf(t.address, sizeof t.address, "%d.%d.%d.%d", t.ip[0], t.ip[1], t.ip[2], t.ip[3]);
        std::snprintf(t.port_text, sizeof t.port_text, "%u", unsigned(port));
        std::snprintf(t.prefix, sizeof t.prefix, "/Proxy/%d_%d_%d_%d/%d", t.ip[0], t.ip[1], t.ip[2], t.ip[3],
                      int(port));
        t.made = true;
    }
    return t;
}

std::string own_prefix(const KIVOWorkingSet *ws) { return own_texts(ws).prefix; }

// Unlinks one reference and frees it; the caller holds section 2 or has
// the list to itself.
KIVOIsapiReference *unlink_reference(KIVOWorkingSet *ws, KIVOIsapiReference *ref) {
    // `at` points to the link that leads to the reference, so removing the head needs no separate
    // case.
    KIVOIsapiReference **at = &ws->ExtensionList;
    while (*at && *at != ref) at = &(*at)->Next;
    // A reference that is not in the list is returned untouched and is not freed.
    if (!*at) return ref;
    // Read before the block is freed, so a caller walking the list can go on from the returned
    // reference.
    KIVOIsapiReference *next = ref->Next;
    *at = next;
    VnlKivoFreeKIVOMessage(&ref->Description, &ref->DescriptionCount);
    FreeKIVOPropertyList(&ref->Properties, &ref->PropertiesCount);
    FreeKIVOStatusList(&ref->Status, &ref->StatusCount);
    VnlKivoFreeMemory(ref, kFile, __LINE__);
    return next;
}

int script_references(const KIVOWorkingSet *ws) {
    int n = 0;
    for (const KIVOIsapiReference *r = ws->ExtensionList; r; r = r->Next)
        if (r->Script[0]) ++n;
    return n;
}

}  // namespace

// ---- arrays -------------------------------------------------------------------

KIVOMessage *VnlKivoCopyKIVOMessage(uint32_t *root, uint32_t *group, const KIVOMessage *source, uint32_t count) {
    if (!source || count == 0) return nullptr;
    // Allocates as many elements as the source has, so the caller may store the same count.
    // Elements behind the source's terminator are not copied.
    auto *copy = static_cast<KIVOMessage *>(VnlKivoCallocMemory(root, group, count, sizeof(KIVOMessage), kFile, __LINE__));
    if (!copy) return nullptr;
    uint32_t n = used_elements(source, count);
    for (uint32_t i = 0; i < n; ++i) {
        copy[i].Size = source[i].Size;
        copy[i].Language = duplicate(source[i].Language, root, group);
        copy[i].Content = duplicate(source[i].Content, root, group);
    }
    std::memset(&copy[n], 0, sizeof(KIVOMessage));
    return copy;
}

KIVOPropertyList *CopyKIVOPropertyList(uint32_t *root, uint32_t *group, const KIVOPropertyList *source,
                                       uint32_t count) {
    return copy_entries(root, group, source, count);
}

KIVOStatusList *CopyKIVOStatusList(uint32_t *root, uint32_t *group, const KIVOStatusList *source, uint32_t count) {
    return copy_entries(root, group, source, count);
}

// A null array is accepted and just has its count cleared. Pointer and count are both zero
// afterwards, which registration tests before it copies a new array in.
void VnlKivoFreeKIVOMessage(KIVOMessage **array, uint32_t *count) {
    if (*array) {
        for (uint32_t i = 0; i < *count; ++i) {
            free_text(&(*array)[i].Language);
            free_text(&(*array)[i].Content);
            if ((*array)[i].Size == 0) break;
        }
        VnlKivoFreeMemory(*array, kFile, __LINE__);
    }
    *array = nullptr;
    *count = 0;
}

void FreeKIVOPropertyList(KIVOPropertyList **array, uint32_t *count) { free_entries(array, count); }
void FreeKIVOStatusList(KIVOStatusList **array, uint32_t *count) { free_entries(array, count); }

// ---- look-up and registration ---------------------------------------------------

char *VnlKivoExtensionFileName(KIVOWorkingSet *ws, uint32_t id, char *buffer, std::size_t size) {
    char digits[8];
    // Six digits and a terminator fit the eight bytes. The id alone selects the file, so instances
    // find each other's files by configuration id.
    VnlKivoBase32Value(id, digits, 6);
    // Without a startup block the file is placed in the current directory.
    std::snprintf(buffer, size, "%s/EX%s.CFG", ws->StartupBlock ? ws->StartupBlock->WBEMDirectory : ".", digits);
    return buffer;
}

// Completes the probe in place, then walks the list once and returns the best match: by script,
// then by full path, then with flag 2 by name, then with flag 1 the root of the same prefix. With
// flags 0 it also removes other instances' references of the same name, so such a call can change
// the list. `previous` receives the place behind which a new reference is linked in.
KIVOIsapiReference *FindIsapi(KIVOWorkingSet *ws, KIVOIsapiReference *probe, KIVOIsapiReference **previous,
                              int flags) {
    // A wrong Size or an empty name is refused before the probe is changed.
    if (!ws || !probe || probe->Size != KIVO_REFERENCE_SIZE || probe->Name[0] == '\0') return nullptr;
    probe->Name[sizeof probe->Name - 1] = '\0';
    if (probe->Name[0] != '/') {
        // Shifts the name to make room for the slash: "app" becomes "/app". A name that fills the
        // field loses its last character.
        std::memmove(probe->Name + 1, probe->Name, sizeof probe->Name - 2);
        probe->Name[0] = '/';
        probe->Name[sizeof probe->Name - 1] = '\0';
    }
    std::string path;
    // A positive result is the length of the redirect part at the front of the name. It is copied
    // to Redirect, with one more byte for the terminator, and path keeps the full name.
    int prefix = VnlKivoSkipRedirect(probe->Name, nullptr, nullptr);
    if (prefix > 0) {
        copy_cut(probe->Redirect, std::min<std::size_t>(sizeof probe->Redirect, std::size_t(prefix) + 1), probe->Name);
        path = probe->Name;
    }
    // Empty fields are filled with this instance's values, so a probe that carries just a name
    // describes a reference of this instance.
    if (!probe->HostName[0]) copy_cut(probe->HostName, sizeof probe->HostName, ws->HostName);
    const OwnTexts &own = own_texts(ws);
    if (!probe->HostInetAddress[0]) copy_cut(probe->HostInetAddress, sizeof probe->HostInetAddress, own.address);
    if (!probe->HostInetPort[0]) copy_cut(probe->HostInetPort, sizeof probe->HostInetPort, own.port_text);
    // Compares the probe's address and port with this instance's own, so they must have been
    // filled in by now.
    if (!probe->Redirect[0]) {
        if (std::strcmp(probe->HostInetAddress, own.address) == 0 && std::strcmp(probe->HostInetPort, own.port_text) == 0)
            copy_cut(probe->Redirect, sizeof probe->Redirect, own.prefix);
        else
            std::snprintf(probe->Redirect, sizeof probe->Redirect, "/Proxy/%s/%s", probe->HostInetAddress,
                          probe->HostInetPort);
    }
    VnlKivoStringCharSubstitution(probe->Redirect, '.', '_');
    // Must come before DeviceId gets its default below. A probe that arrived with a DeviceId uses
    // its Redirect as the base, and one without uses the configured ExtensionBase.
    if (!probe->UrlBase[0])
        copy_cut(probe->UrlBase, sizeof probe->UrlBase,
                 probe->DeviceId[0] || !ws->StartupBlock ? probe->Redirect : ws->StartupBlock->ExtensionBase);
    if (!probe->DeviceId[0]) copy_cut(probe->DeviceId, sizeof probe->DeviceId, ws->DeviceId);
    // The full path of the "/" extension under the same prefix, compared in the loop to find the
    // fallback.
    std::string root = std::string(probe->Redirect) + "/";
    if (prefix <= 0) path = std::string(probe->Redirect) + probe->Name;

    // A reference loaded only to clean up after a removed instance removes nothing.
    bool cleanup = std::strcmp(probe->HostInetPort, "-1") == 0;
    // Another instance's reference never takes this instance's own
    // registration of the same name out of the list (and so its file).
    const char *mine = own.prefix;
    bool foreign = strcasecmp(probe->Redirect, mine) != 0;
    KIVOIsapiReference *rootMatch = nullptr, *scriptMatch = nullptr, *nameMatch = nullptr, *pathMatch = nullptr;
    // An empty list gives null here, and registration then links the new reference in as the head.
    if (previous) *previous = ws->ExtensionList;
    for (KIVOIsapiReference *ref = ws->ExtensionList; ref;) {
        std::string own = full_path(ref);
        if (same_name(own.c_str(), root.c_str())) rootMatch = ref;
        // An empty Script is left out, or each reference without a script would match a probe
        // without one.
        if (ref->Script[0] && same_name(ref->Script, probe->Script)) scriptMatch = ref;
        if (path_prefix(ref->Name, probe->Name)) nameMatch = ref;
        // A later match replaces an earlier one, so of several references whose path begins the
        // URL the last in the list is returned.
        if (path_prefix(own, path.c_str())) {
            pathMatch = ref;
            if (previous) *previous = ref;
        } else if (flags == 0 && !cleanup && std::strcmp(ref->Name, "/") != 0 && same_name(ref->Name, probe->Name) &&
                   ref != scriptMatch && !(foreign && strcasecmp(ref->Redirect, mine) == 0)) {
            // Another instance's registration of the same name.
            bool held = OSHoldsCriticalSection(2) != 0;
            // Unlinking needs section 2. It is entered here when the thread holds neither section,
            // and nothing is removed when the thread holds just section 4, so this code does not
            // enter 2 from within 4.
            if (held || !OSHoldsCriticalSection(4)) {
                if (trace(KIVO_DEBUG_ISAPI)) DebugOutput("FindIsapi: Remove Duplicate Isapi! '%s%s'\n", ref->Redirect, ref->Name);
                if (!held) OSCriticalSection(2, kFile, __LINE__);
                // The reference is about to be freed, so a match noted for it earlier in this pass
                // must be forgotten, or the function could return freed memory.
                if (rootMatch == ref) rootMatch = nullptr;
                if (nameMatch == ref) nameMatch = nullptr;
                KIVOIsapiReference *next = unlink_reference(ws, ref);
                if (!held) OSEndCriticalSection(2, kFile, __LINE__);
                ref = next;
                continue;
            }
            if (previous) *previous = ref;
        } else if (previous) {
            *previous = ref;
        }
        ref = ref->Next;
    }
    if (scriptMatch) return scriptMatch;
    if (pathMatch) return pathMatch;
    // Name matches ignore the prefix, so with flag 2 a URL can reach another instance's extension
    // of that name.
    if ((flags & 2) && nameMatch) return nameMatch;
    // Serves URLs that no extension claims: VnlKivoMapUrlToExtension passes flags 3, so
    // "/other.htm" ends at the "/" reference of its prefix when one exists.
    if ((flags & 1) && rootMatch) return rootMatch;
    return nullptr;
}

// Returns 0 when the reference was added or updated, and 1 for a null argument or when no memory
// is left for it. A match already in the list keeps its name and ExtensionId and takes File,
// Script, UrlBase, Flags and the arrays the probe supplies.
int VnlKivoRegisterIsapiReference(KIVOWorkingSet *ws, KIVOIsapiReference *probe, KIVOIsapiReference **registered) {
    if (registered) *registered = nullptr;
    if (!ws || !probe) return 1;
    KIVOIsapiReference *previous = nullptr;
    KIVOIsapiReference *ref = FindIsapi(ws, probe, &previous, 0);
    bool fresh = ref == nullptr;
    if (fresh) {
        ref = static_cast<KIVOIsapiReference *>(
            VnlKivoCallocMemory(&ws->PoolRoot, &ws->PoolGroup, 1, sizeof(KIVOIsapiReference), kFile, __LINE__));
        if (!ref) return 1;
        // Copies the probe as FindIsapi completed it, so the new reference has its host, port and
        // redirect texts filled in.
        std::memcpy(ref, probe, sizeof *ref);
        // FindIsapi moves previous along as it walks, so a new reference goes behind the place it
        // reached.
        if (previous) {
            ref->Next = previous->Next;
            previous->Next = ref;
        } else {
            ref->Next = ws->ExtensionList;
            ws->ExtensionList = ref;
        }
        if (!ref->ExtensionId[0]) {
            char time[8], counter[4];
            VnlKivoBase32Value(uint32_t(OSGetTime()), time, 6);
            // Both counters are raised atomically, so threads that register in the same second
            // still get different ids.
            VnlKivoBase32Value(__atomic_fetch_add(&g_id_counter, 1, __ATOMIC_SEQ_CST), counter, 2);
            // The last field needs only to be unique within the process.
            std::snprintf(ref->ExtensionId, sizeof ref->ExtensionId, "%s:%6.6s%2.2s:%08x", ws->DeviceId, time,
                          counter, __atomic_add_fetch(&g_id_serial, 1, __ATOMIC_SEQ_CST));
        }
        // The memcpy brought over the probe's array pointers, which still belong to the probe's
        // owner. They are cleared so that the steps below make copies.
        ref->Description = nullptr;
        ref->DescriptionCount = 0;
        ref->Properties = nullptr;
        ref->PropertiesCount = 0;
        ref->Status = nullptr;
        ref->StatusCount = 0;
    } else {
        // An array supplied by the probe replaces the old one: freeing it leaves null and 0, which
        // is the condition for copying below. An array the probe leaves out is kept.
        if (probe->Description && probe->DescriptionCount)
            VnlKivoFreeKIVOMessage(&ref->Description, &ref->DescriptionCount);
        if (probe->Properties && probe->PropertiesCount) FreeKIVOPropertyList(&ref->Properties, &ref->PropertiesCount);
        if (probe->Status && probe->StatusCount) FreeKIVOStatusList(&ref->Status, &ref->StatusCount);
    }
    // A caller may pass a reference that is already in the list; it then needs no copying onto
    // itself.
    if (ref != probe) {
        std::memcpy(ref->File, probe->File, sizeof ref->File);
        std::memcpy(ref->Script, probe->Script, sizeof ref->Script);
        std::memcpy(ref->UrlBase, probe->UrlBase, sizeof ref->UrlBase);
        ref->Flags = probe->Flags;
        // Carries the "-1" mark over to an existing reference, because the test that decides on
        // the configuration update reads ref and not the probe.
        if (std::strcmp(probe->HostInetPort, "-1") == 0) copy_cut(ref->HostInetPort, sizeof ref->HostInetPort, "-1");
    }
    uint32_t *root = &ws->PoolRoot, *group = &ws->PoolGroup;
    if (!ref->Description && !ref->DescriptionCount && probe->Description && probe->DescriptionCount) {
        ref->Description = VnlKivoCopyKIVOMessage(root, group, probe->Description, probe->DescriptionCount);
        ref->DescriptionCount = ref->Description ? probe->DescriptionCount : 0;
    }
    if (!ref->Properties && !ref->PropertiesCount && probe->Properties && probe->PropertiesCount) {
        ref->Properties = CopyKIVOPropertyList(root, group, probe->Properties, probe->PropertiesCount);
        ref->PropertiesCount = ref->Properties ? probe->PropertiesCount : 0;
    }
    if (!ref->Status && !ref->StatusCount && probe->Status && probe->StatusCount) {
        ref->Status = CopyKIVOStatusList(root, group, probe->Status, probe->StatusCount);
        ref->StatusCount = ref->Status ? probe->StatusCount : 0;
    }
    // A fresh reference counts as changed, so the file is saved even when no entry point was
    // bound.
    LoadIsapiReference(ws, ref, probe->HttpExtensionProc, fresh ? 1 : 0);
    // A reference marked "-1" belongs to a removed instance, so it neither sets the proxy flag nor
    // touches the configuration.
    if (std::strcmp(ref->HostInetPort, "-1") != 0) {
        ws->Flags |= KIVO_FLAG_REGISTER_PROXY;
        VnlKivoUpdateConfiguration(ws, 0);
    }
    if (registered) *registered = ref;
    return 0;
}

extern "C" int KIVORegisterIsapiExtension(KIVOWorkingSet *ws, KIVOIsapiExtension *extension) {
    // Bad arguments give 2, which a caller can tell from the 1 of a failed registration.
    if (!ws || !extension || extension->Size != KIVO_EXTENSION_SIZE || extension->Name[0] == '\0') return 2;
    DumpIsapiExtension(extension);
    KIVOIsapiReference probe;
    std::memset(&probe, 0, sizeof probe);
    // The extension has the layout of the first part of a reference. The rest stays zero, which
    // makes FindIsapi fill in this instance's host, address and port.
    std::memcpy(&probe, extension, sizeof *extension);
    probe.Size = KIVO_REFERENCE_SIZE;
    probe.Name[sizeof probe.Name - 1] = probe.File[sizeof probe.File - 1] = '\0';
    probe.Script[sizeof probe.Script - 1] = probe.UrlBase[sizeof probe.UrlBase - 1] = '\0';
    // Backslashes are turned first, so that a trailing one is removed as well: "C:\ext\" becomes
    // "C:/ext/" and then "C:/ext".
    VnlKivoStringCharSubstitution(probe.UrlBase, '\\', '/');
    VnlKivoRemoveTrailingSlash(probe.UrlBase);
    // Set on the probe before registration, which copies Flags to a reference already in the list
    // too.
    if (ws->StartupBlock && (ws->StartupBlock->StartupFlags & KIVO_STARTUP_HIDDEN_EXTENSIONS)) probe.Flags |= 0x2;
    DumpIsapiReference(&probe);
    OSCriticalSection(2, kFile, __LINE__);
    int result = VnlKivoRegisterIsapiReference(ws, &probe, nullptr);
    ws->ProxyRegistered = 0;
    OSEndCriticalSection(2, kFile, __LINE__);
    return result;
}

// Binds a reference that has no entry point yet: from its File when it names one, otherwise to the
// given procedure. A reference already bound is left alone. If something changed, or the caller
// says so, the extension file is written again.
void LoadIsapiReference(KIVOWorkingSet *ws, KIVOIsapiReference *ref, KivoRequestEntry procedure, int changed) {
    static const char fn[] = "LoadIsapiReference";
    if (!ref) return;
    if (!ref->HttpExtensionProc && ref->File[0]) {
        void *handle = OSLoadIsapiExtension(ref->File);
        if (handle) {
            ref->Handle = uint32_t(reinterpret_cast<uintptr_t>(handle));
            ref->GetExtensionVersion = reinterpret_cast<KivoVersionEntry>(OSGetExtensionFunction(handle, "GetExtensionVersion"));
            ref->HttpExtensionProc = reinterpret_cast<KivoRequestEntry>(OSGetExtensionFunction(handle, "HttpExtensionProc"));
            ref->TerminateExtension = reinterpret_cast<KivoTerminateEntry>(OSGetExtensionFunction(handle, "TerminateExtension"));
            // Set once the module is loaded, so its version is asked for and the file saved even
            // if the caller passed 0.
            changed = 1;
        } else if (trace(KIVO_DEBUG_ISAPI)) {
            DebugOutput("%s[%dw]: '%s' not loaded\n", fn, ws ? ws->ListenSocket : -1, ref->File);
        }
    } else if (!ref->HttpExtensionProc && !ref->File[0]) {
        ref->HttpExtensionProc = procedure;
        changed = 1;
    }
    if (changed) {
        // The version is asked for before saving, so the VersionWord in the file is the one the
        // module reported.
        if (ref->GetExtensionVersion) ref->GetExtensionVersion(&ref->VersionWord);
        VnlKivoSaveIsapiExtension(ws);
    }
}

KIVOIsapiReference *VnlKivoMapUrlToExtension(KIVOWorkingSet *ws, const char *url) {
    if (!ws || !url) return nullptr;
    // FindIsapi rewrites the probe it gets, so the URL is copied into a local one. A URL longer
    // than the Name field is cut.
    KIVOIsapiReference probe;
    std::memset(&probe, 0, sizeof probe);
    probe.Size = KIVO_REFERENCE_SIZE;
    copy_cut(probe.Name, sizeof probe.Name, url);
    OSCriticalSection(2, kFile, __LINE__);
    KIVOIsapiReference *ref = FindIsapi(ws, &probe, nullptr, 3);
    // A reference reloaded from another instance's file has no entry point until it is first
    // looked up. If it names no File it gets the built-in procedure.
    if (ref && !ref->HttpExtensionProc) LoadIsapiReference(ws, ref, VnlKivoServerCalls()->BuiltInExtension, 0);
    OSEndCriticalSection(2, kFile, __LINE__);
    return ref;
}

KIVOIsapiReference *VnlKivoRegisterIsapi(HTTPRequestPacket *request) {
    static const char fn[] = "VnlKivoRegisterIsapi";
    if (!request || !request->WorkingSet || !request->ScriptName || !request->ScriptName[0]) return nullptr;
    KIVOWorkingSet *ws = request->WorkingSet;
    const char *script = request->ScriptName;
    // A script name never climbs out of the extension base.
    if (std::strstr(script, "..")) {
        if (trace(KIVO_DEBUG_ISAPI)) DebugOutput("%s: '%s' refused\n", fn, script);
        return nullptr;
    }
    KIVOIsapiReference probe;
    std::memset(&probe, 0, sizeof probe);
    probe.Size = KIVO_REFERENCE_SIZE;
    // "/scripts/app.cgi" gives the name "app", and File becomes the extension base followed by the
    // full script name.
    const char *base = std::strrchr(script, '/');
    base = base ? base + 1 : script;
    std::string name(base);
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    copy_cut(probe.Name, sizeof probe.Name, name.c_str());
    copy_cut(probe.Script, sizeof probe.Script, script);
    const char *extensionBase = ws->StartupBlock ? ws->StartupBlock->ExtensionBase : "";
    copy_cut(probe.File, sizeof probe.File, (std::string(extensionBase) + script).c_str());
    // Name still lacks its leading slash, which FindIsapi adds later, so the separator is put in
    // here.
    std::string urlBase = std::string(extensionBase) + "/" + probe.Name;
    copy_cut(probe.UrlBase, sizeof probe.UrlBase, urlBase.c_str());
    KIVOIsapiReference *ref = nullptr;
    OSCriticalSection(2, kFile, __LINE__);
    bool known = false;
    // A script already in the list may be registered again even at the limit; only a new one is
    // counted against it.
    for (KIVOIsapiReference *r = ws->ExtensionList; r && !known; r = r->Next) known = r->Script[0] && same_name(r->Script, script);
    // Counting and registering happen in the same stay in section 2, so two requests cannot both
    // take the last free place.
    if (!known && script_references(ws) >= KIVO_SCRIPT_LIMIT) {
        if (trace(KIVO_DEBUG_ISAPI)) DebugOutput("%s: '%s' refused, %d scripts\n", fn, script, KIVO_SCRIPT_LIMIT);
    } else {
        VnlKivoRegisterIsapiReference(ws, &probe, &ref);
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    return ref;
}

// Returns the reference after the removed one, so a caller can remove while it walks. A reference
// that is not in the list comes back unchanged.
KIVOIsapiReference *VnlKivoRemoveIsapiExtensionFromList(KIVOWorkingSet *ws, KIVOIsapiReference *ref) {
    if (!ws || !ref) return ref;
    // The section is entered only when the thread holds neither 2 nor 4, so a caller holding 4
    // does not take 2 on top of it.
    bool lock = !OSHoldsCriticalSection(2) && !OSHoldsCriticalSection(4);
    if (lock) OSCriticalSection(2, kFile, __LINE__);
    KIVOIsapiReference *next = unlink_reference(ws, ref);
    if (lock) OSEndCriticalSection(2, kFile, __LINE__);
    return next;
}

// Each step frees the head and moves ExtensionList on, so the loop ends when the list is empty.
void VnlKivoRemoveIsapiExtensions(KIVOWorkingSet *ws) {
    if (!ws) return;
    OSCriticalSection(2, kFile, __LINE__);
    while (ws->ExtensionList) unlink_reference(ws, ws->ExtensionList);
    OSEndCriticalSection(2, kFile, __LINE__);
}

// ---- extension file -------------------------------------------------------------

void VnlKivoSaveIsapiExtension(KIVOWorkingSet *ws) {
    if (!ws) return;
    std::string prefix = own_prefix(ws);
    // The whole image is built in memory before the file is opened, which keeps the time under the
    // file lock short.
    std::string out;
    bool any = false;
    for (KIVOIsapiReference *ref = ws->ExtensionList; ref; ref = ref->Next) {
        // References of other instances, and those marked "-1", have a different Redirect and are
        // left out, so a file describes one instance only.
        if (prefix != ref->Redirect) continue;
        any = true;
        // The record is stored raw with its pointers. read_reference clears the entry points and
        // the link and uses the array pointers only as null or not.
        out.append(reinterpret_cast<const char *>(ref), sizeof *ref);
        write_messages(out, ref->Description, ref->DescriptionCount);
        write_entries(out, ref->Properties, ref->PropertiesCount);
        write_entries(out, ref->Status, ref->StatusCount);
    }
    // Without a reference of its own the instance leaves an existing file as it is and does not
    // empty it.
    if (!any) return;
    char path[300];
    VnlKivoExtensionFileName(ws, ws->ConfigurationId, path, sizeof path);
    int fd = VnlKivoOpenSharedFileWithWait(path, KIVO_O_RDWR | KIVO_O_CREAT | KIVO_O_TRUNC, KIVO_LOCK_WRITE, 0664, 3);
    if (fd == -1) return;
    std::size_t done = 0;
    // write may take less than it was given, so it is repeated until all is written or a call
    // fails.
    while (done < out.size()) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    close(fd);
}

// Registers the references of another instance's file under the given port. KIVO_RELOAD_CLEANUP in
// place of a port registers them with the "-1" mark. A file that cannot be used is deleted.
void VnlKivoReloadIsapiExtension(KIVOWorkingSet *ws, uint32_t id, uint32_t port) {
    static const char fn[] = "VnlKivoReloadIsapiExtension";
    if (!ws) return;
    std::size_t size = 0;
    uint8_t *image = load_file(ws, id, 3, &size);
    if (!image) return;
    const auto *first = reinterpret_cast<const KIVOIsapiReference *>(image);
    bool small = size < sizeof(KIVOIsapiReference);
    std::string host = small ? "" : std::string(first->HostName, strnlen(first->HostName, sizeof first->HostName));
    // The first record speaks for the file: it must fit, and its host name must equal this host's
    // unless AlwaysLoadKIVO is set.
    if (small || first->Size > size || (host != ws->HostName && AlwaysLoadKIVO == 0)) {
        if (trace(KIVO_DEBUG_ISAPI))
            DebugOutput("%s: invalid (%d > %d) || ('%s' != '%s')\n", fn, small ? 0 : int(first->Size), int(size),
                        host.c_str(), ws->HostName);
        delete_file(ws, id);
        VnlKivoFreeMemory(image, kFile, __LINE__);
        return;
    }
    // The rebuilt arrays get a group of their own, so one VnlKivoClearPool at the end frees them
    // all, also when the loop stops at an error.
    uint32_t root = ws->PoolRoot, scratch = KIVO_FREE_GROUP;
    Reader r{image, size, 0};
    KIVOIsapiReference ref;
    bool go = true;
    while (go) {
        std::size_t at = r.at;
        bool end = false;
        const char *error = read_reference(r, &root, &scratch, &ref, &end);
        if (end) break;
        if (error) {
            if (trace(KIVO_DEBUG_ISAPI)) {
                if (std::strcmp(error, "size") == 0)
                    DebugOutput("%s: size %08X(%08X) error @%08X\n", fn, unsigned(ref.Size), unsigned(KIVO_REFERENCE_SIZE), unsigned(at));
                else
                    DebugOutput("%s: %s\n", fn, error);
            }
            break;
        }
        if (port != KIVO_RELOAD_CLEANUP) {
            if ((port & 0xFFFF) == 0) {
                if (trace(KIVO_DEBUG_ISAPI)) DebugOutput("%s: port is 0\n", fn);
                delete_file(ws, id);
                break;
            }
            // With address and redirect empty, FindIsapi builds both anew from this host's address
            // and the port set here, and the values saved in the file play no part.
            std::memset(ref.HostInetAddress, 0, sizeof ref.HostInetAddress);
            std::memset(ref.Redirect, 0, sizeof ref.Redirect);
            std::snprintf(ref.HostInetPort, sizeof ref.HostInetPort, "%u", port & 0xFFFF);
            // Nobody listens on the port, so the instance is taken as gone: its file is deleted
            // and nothing is registered.
            if (VnlKivoIsPortBound(port & 0xFFFF, ws) == 0 && AlwaysLoadKIVO == 0) {
                delete_file(ws, id);
                break;
            }
            // This is the instance's own port. Its references are in the list already, so its own
            // file is not read back in.
            if ((port & 0xFFFF) == (ws->Port & 0xFFFF)) break;
        } else {
            // Built anew as this host's "-1" prefix, so that a removed
            // instance's reference never takes over a live one of its prefix.
            std::memset(ref.HostInetAddress, 0, sizeof ref.HostInetAddress);
            std::memset(ref.Redirect, 0, sizeof ref.Redirect);
            copy_cut(ref.HostInetPort, sizeof ref.HostInetPort, "-1");
        }
        // Goes on while registration succeeds and bytes are left.
        go = VnlKivoRegisterIsapiReference(ws, &ref, nullptr) == 0 && r.at < size;
    }
    // The scratch arrays and the image are given back only after the loop, since each record
    // points into both. Registration has made its own copies by then.
    VnlKivoClearPool(root, scratch, kFile, __LINE__);
    VnlKivoFreeMemory(image, kFile, __LINE__);
}

// Returns 1 when the file of this id holds a reference with the same name, in any letter case, and
// the same port. The file gets a single try, so a busy or empty one counts as no match.
int VnlKivoMatchIsapiName(KIVOWorkingSet *ws, uint32_t id, KIVOIsapiReference *reference) {
    if (!ws || !reference) return 0;
    std::size_t size = 0;
    uint8_t *image = load_file(ws, id, 1, &size);
    if (!image) return 0;
    uint32_t root = ws->PoolRoot, scratch = KIVO_FREE_GROUP;
    Reader r{image, size, 0};
    KIVOIsapiReference ref;
    int match = 0;
    for (;;) {
        bool end = false;
        // A damaged record and the end of the file both stop the search, which leaves the result
        // 0.
        if (read_reference(r, &root, &scratch, &ref, &end) || end) break;
        // Ports are compared as numbers, so "80" and "080" are equal.
        if (same_name(ref.Name, reference->Name) && std::atoi(ref.HostInetPort) == std::atoi(reference->HostInetPort)) {
            match = 1;
            break;
        }
    }
    VnlKivoClearPool(root, scratch, kFile, __LINE__);
    VnlKivoFreeMemory(image, kFile, __LINE__);
    return match;
}

// ---- status ---------------------------------------------------------------------

extern "C" int KIVOStatusUpdate(KIVOWorkingSet *ws, const char *extensionName, const char *statusName,
                                uint32_t count, KIVOMessage *messages, int32_t *condition, int32_t *status) {
    // Returns 1 when something changed and 0 otherwise, including when an argument is null or no
    // entry has the name. messages, condition and status may each be null, which leaves that part
    // as it is.
    if (!ws || !extensionName || !statusName) return 0;
    bool changed = false;
    OSCriticalSection(2, kFile, __LINE__);
    uint32_t *root = &ws->PoolRoot, *group = &ws->PoolGroup;
    for (KIVOIsapiReference *ref = ws->ExtensionList; ref; ref = ref->Next) {
        // The walk goes on after a match, so each reference with this name and a status array is
        // updated.
        if (!same_name(ref->Name, extensionName) || !ref->Status) continue;
        KIVOStatusList *entry = nullptr;
        // If an array holds two entries of the same name, the later one is used.
        for (uint32_t i = 0; i < ref->StatusCount && ref->Status[i].Size; ++i)
            if (ref->Status[i].Name && same_name(ref->Status[i].Name, statusName)) entry = &ref->Status[i];
        if (!entry) continue;
        if (messages && count) {
            // With the same number of messages only differing texts are replaced in place;
            // otherwise the whole array is exchanged.
            if (count == entry->MessageCount && entry->Description) {
                for (uint32_t i = 0; i < count && entry->Description[i].Size && messages[i].Size; ++i) {
                    KIVOMessage &m = entry->Description[i];
                    // Messages are paired by index and must have the same language there. If index
                    // 0 holds "en" and the new one "de", that text stays as it is.
                    if (!m.Language || !messages[i].Language || std::strcmp(m.Language, messages[i].Language) != 0) continue;
                    // An equal text is not counted as a change, so repeating the same status does
                    // not write the file again.
                    if (m.Content && messages[i].Content && std::strcmp(m.Content, messages[i].Content) == 0) continue;
                    free_text(&m.Content);
                    m.Content = duplicate(messages[i].Content, root, group);
                    changed = true;
                }
            } else {
                VnlKivoFreeKIVOMessage(&entry->Description, &entry->MessageCount);
                entry->Description = VnlKivoCopyKIVOMessage(root, group, messages, count);
                entry->MessageCount = entry->Description ? count : 0;
                changed = true;
            }
        }
        if (condition && *condition != entry->Condition) {
            entry->Condition = *condition;
            changed = true;
        }
        if (status && *status != entry->Status) {
            entry->Status = *status;
            changed = true;
        }
    }
    // One save covers all references updated above. It happens inside the section because saving
    // walks the list.
    if (changed) VnlKivoSaveIsapiExtension(ws);
    OSEndCriticalSection(2, kFile, __LINE__);
    return changed ? 1 : 0;
}

// ---- dumps ----------------------------------------------------------------------

void DumpIsapiExtension(const KIVOIsapiExtension *e) {
    // The category is tested first, so with it off no text is formatted and no bytes are dumped.
    if (!e || !trace(kDumpCategory)) return;
    DebugOutput("Size %d, Name %s, File %s, Script %s, UrlBase %s, Flags %d\n", int(e->Size), e->Name, e->File,
                e->Script, e->UrlBase, int(e->Flags));
    DebugOutput("DescriptionCount %d, PropertiesCount %d, StatusCount %d\n", int(e->DescriptionCount),
                int(e->PropertiesCount), int(e->StatusCount));
    DebugHexDump("KIVOIsapiExtension", e, int(sizeof *e));
}

void DumpIsapiReference(const KIVOIsapiReference *r) {
    if (!r || !trace(kDumpCategory)) return;
    DebugOutput("Size %d, Name %s, File %s, Script %s, UrlBase %s, Flags %d\n", int(r->Size), r->Name, r->File,
                r->Script, r->UrlBase, int(r->Flags));
    DebugOutput("Redirect %s, DeviceId %s, ExtensionId %s, HostName %s, HostInetAddress %s, HostInetPort %s\n",
                r->Redirect, r->DeviceId, r->ExtensionId, r->HostName, r->HostInetAddress, r->HostInetPort);
    // Dumps the raw record, so the array pointers appear as addresses and the strings behind them
    // are not followed.
    DebugHexDump("KIVOIsapiReference", r, int(sizeof *r));
}
