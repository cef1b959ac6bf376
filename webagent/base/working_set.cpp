// The small calls that read or mark a working set, and the copy of a host
// entry into a pool.
#include <cstring>
#include <netdb.h>

#include "webagent/base/debug.h"
#include "webagent/base/discovery_records.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/working_set.h"

// Registers archive names on a working set, copies a resolver's host entry into pool memory, and
// answers small questions about text, byte order and discovery type bits. The two calls that
// allocate take one zeroed pool block and lay the struct and its strings out inside it, so the
// inner pointers share the lifetime of that block. The archive list is shared between threads and
// is searched and extended inside critical section 2. The other calls work on their arguments
// alone.
static const char kFile[] = "server";

namespace {

// Ignores case, so "Web" and "WEB" count as one name. Neither argument may be null, which is why
// the caller turns null into an empty string first.
bool same_name(const char *a, const char *b) {
    return std::strlen(a) == std::strlen(b) && stricmp(a, b) == 0;
}

}  // namespace

extern "C" int KIVORegisterArchive(KIVOWorkingSet *workingSet, const char *name, const char *archiveFile) {
    if (!workingSet) return 0;
    if (!name) name = "";
    if (!archiveFile) archiveFile = "";
    int result = 0;
    // One hold covers both the search and the insertion; otherwise two threads could both miss the
    // same pair and add it twice.
    OSCriticalSection(2, kFile, __LINE__);
    KivoArchive *node = workingSet->Archives;
    while (node && !(same_name(node->Name, name) && same_name(node->ArchiveFile, archiveFile))) node = node->Next;
    // A pair that is already listed leaves the result at 0, so registering it again changes
    // nothing. The result 1 means the pool gave no block.
    if (!node) {
        std::size_t n = std::strlen(name) + 1, a = std::strlen(archiveFile) + 1;
        auto *block = static_cast<char *>(VnlKivoCallocMemory(&workingSet->PoolRoot, &workingSet->PoolGroup, 1,
                                                               uint32_t(sizeof(KivoArchive) + n + a), kFile,
                                                               __LINE__));
        if (!block) {
            result = 1;
        } else {
            node = reinterpret_cast<KivoArchive *>(block);
            node->Name = block + sizeof(KivoArchive);
            node->ArchiveFile = node->Name + n;
            std::memcpy(node->Name, name, n);
            std::memcpy(node->ArchiveFile, archiveFile, a);
            node->Next = workingSet->Archives;
            workingSet->Archives = node;
        }
    }
    OSEndCriticalSection(2, kFile, __LINE__);
    return result;
}

int CopyHostEntity(uint32_t *poolRoot, uint32_t *poolGroup, const struct hostent *entry,
                   struct hostent **copy, uint32_t *size, uint32_t *aliasSlots, uint32_t *addressSlots) {
    static const char fn[] = "CopyHostEntity";
    if (!entry || !copy) return 0;
    // Rounds up to a multiple of 4, so the pointer arrays behind text start on a word boundary: 5
    // becomes 8, and 8 stays 8.
    auto align = [](uint32_t n) { return (n + 3u) & ~3u; };
    const char *name = entry->h_name ? entry->h_name : "";
    uint32_t aliases = 0, aliasText = 0, addresses = 0;
    for (char **a = entry->h_aliases; a && *a; ++a, ++aliases) aliasText += uint32_t(std::strlen(*a) + 1);
    for (char **a = entry->h_addr_list; a && *a; ++a) ++addresses;
    uint32_t length = entry->h_length > 0 ? uint32_t(entry->h_length) : 0;
    // Name "host", one alias "h1" and two 4-byte addresses need 8 + 8 + 4 + 12 + 8 = 40 bytes
    // behind the struct.
    uint32_t computed = uint32_t(sizeof(struct hostent)) + align(uint32_t(std::strlen(name) + 1)) +
                        (aliases + 1) * 4 + align(aliasText) + (addresses + 1) * 4 + addresses * length;

    auto *block = static_cast<char *>(VnlKivoCallocMemory(poolRoot, poolGroup, 1, computed, kFile, __LINE__));
    auto *h = reinterpret_cast<struct hostent *>(block);
    char *at = block + sizeof(struct hostent);
    h->h_addrtype = entry->h_addrtype;
    h->h_length = entry->h_length;
    h->h_name = at;
    std::strcpy(at, name);
    at += align(uint32_t(std::strlen(name) + 1));
    h->h_aliases = reinterpret_cast<char **>(at);
    at += (aliases + 1) * 4;
    char *text = at;
    for (uint32_t i = 0; i < aliases; ++i) {
        h->h_aliases[i] = text;
        std::strcpy(text, entry->h_aliases[i]);
        text += std::strlen(text) + 1;
    }
    h->h_aliases[aliases] = nullptr;
    at += align(aliasText);
    h->h_addr_list = reinterpret_cast<char **>(at);
    at += (addresses + 1) * 4;
    for (uint32_t i = 0; i < addresses; ++i) {
        h->h_addr_list[i] = at;
        std::memcpy(at, entry->h_addr_list[i], length);
        at += length;
    }
    h->h_addr_list[addresses] = nullptr;

    uint32_t laid = uint32_t(at - block);
    // The layout code must advance by the same amounts as the size formula; this reports when a
    // change to one was not made in the other.
    if (laid != computed) DebugOutput("%s: error %d != %d\n", fn, int(computed), int(laid));
    *copy = h;
    if (size) *size = computed;
    // Slot counts include the closing null pointer, while the return value counts addresses alone.
    if (aliasSlots) *aliasSlots = aliases + 1;
    if (addressSlots) *addressSlots = addresses + 1;
    return int(addresses);
}

int VnlKivoRemoveTrailingSlash(char *text) {
    if (!text) return 0;
    std::size_t n = std::strlen(text);
    int removed = 0;
    // Text made up of slashes alone ends up empty: "/" becomes "".
    while (n > 0 && (text[n - 1] == '/' || text[n - 1] == '\\')) {
        text[--n] = '\0';
        removed = 1;
    }
    return removed;
}

int VnlKivoIsLittleEndian(void) {
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? 1 : 0;
}

// The order of the tests decides: the never-master bit wins over the others, and a master bit
// without the may-master bit still gives 3. 0 is left for one that may be master but is not.
int VnlKivoInterpretType(uint32_t type) {
    if (type & KIVO_DISCOVERY_NEVER_MASTER) return 2;
    if ((type & KIVO_DISCOVERY_MAY_MASTER) && (type & KIVO_DISCOVERY_MASTER)) return 1;
    if (!(type & KIVO_DISCOVERY_MAY_MASTER)) return 3;
    return 0;
}
