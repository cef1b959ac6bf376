// The two page dumps of the pools. They copy what they show under section 0
// and print after leaving it, so the print callback may allocate and the
// copy is one consistent state.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_internal.h"
#include "webagent/base/time_text.h"

using namespace kivo_pool;

// Turns the live pool structures into text for two pages. copy_roots walks MemoryRoot, the Next
// chains and, when asked, the blocks of each pool, and hands back plain vectors and strings.
// Addresses are kept as numbers for display and comparison, so nothing in a copy leads back into a
// pool. One dump prints markup that a query can narrow to a root or a pool; the other prints
// script assignments and needs no block copies.
static const char kFile[] = "pool";

namespace {

// Holds one block header; the signature has a fifth byte so that it can be printed and compared as
// a C string.
struct BlockCopy {
    char signature[5];
    unsigned long header;
    unsigned long data;
    int size;
    std::string file;
    int line;
    uint32_t time;
};

struct PoolCopy {
    unsigned long address;
    unsigned long group;
    int size;
    // Taken from the base header behind the pool header, whose Size is the largest free block.
    int largest;
    std::string name;
    std::string file;
    int line;
    uint32_t time;
    std::vector<BlockCopy> blocks;
};

struct RootCopy {
    int root;
    std::vector<PoolCopy> pools;
};

// Returns the roots that own at least one pool, in index order; withBlocks false skips the block
// walk and leaves each blocks vector empty.
std::vector<RootCopy> copy_roots(bool withBlocks) {
    std::vector<RootCopy> roots;
    OSCriticalSection(0, kFile, __LINE__);
    // The flag is set only between entering and leaving the section, so a nonzero value here means
    // that another holder is still inside and the chains can't be trusted to stand still.
    if (criticalSectionCheck)
        VnlKivoPoolCallocExit(kFile, __LINE__, "%s: not blocking %s#%d\n", "VnlKivoDumpMemoryObject", kFile,
                              __LINE__);
    criticalSectionCheck = 1;
    for (uint32_t r = 1; r < KIVO_MEMORY_ROOTS; ++r) {
        if (!MemoryRoot[r]) continue;
        RootCopy rc{int(r), {}};
        for (KivoMemoryPool *p = MemoryRoot[r]; p; p = p->Next) {
            PoolCopy pc{word(p), static_cast<unsigned long>(p->Group), int(p->Size), int(base_of(p)->Size),
                        p->Name ? p->Name : "", source(p->File), int(p->Line), p->Time, {}};
            // Blocks are found by size, not through their Next field, whose meaning differs for
            // free and used blocks. A first block of Size 96 starts at pool + 64, so the next
            // header is at pool + 64 + 32 + 96 = pool + 192.
            if (withBlocks)
                for (KivoMemoryBlock *b = first_block(p); b; b = physical_next(p, b)) {
                    BlockCopy bc{{}, word(b), word(data_of(b)), int(b->Size), source(b->File), int(b->Line), b->Time};
                    // KivoSignature puts the first letter in the lowest byte, so on i386 the four
                    // bytes in memory already read as "used" or "free".
                    std::memcpy(bc.signature, &b->Signature, 4);
                    bc.signature[4] = '\0';
                    pc.blocks.push_back(std::move(bc));
                }
            rc.pools.push_back(std::move(pc));
        }
        roots.push_back(std::move(rc));
    }
    // Must be cleared before the section is left, or the next one to enter would take the fatal
    // exit.
    criticalSectionCheck = 0;
    OSEndCriticalSection(0, kFile, __LINE__);
    return roots;
}

std::string local_date(uint32_t time) {
    char text[64];
    return VnlKivoHttpFormatLocalDate(OSLocalTime(time_t(time)), text, sizeof text);
}

}  // namespace

// Reads Root= and Pool= from the query in any letter case; other items are ignored and the last of
// a repeated item wins. A null query shows everything.
void VnlKivoDumpMemoryObject(void *context, const char *query, KivoPrintCallback print) {
    if (!print) return;
    int selectedRoot = 0;
    unsigned long selectedPool = 0;
    for (const char *p = query ? query : ""; *p;) {
        std::size_t n = std::strcspn(p, "&\r\n");
        std::string item(p, n);
        // The query counts roots from zero while the table starts at 1, so "Root=0" selects root
        // 1; 0 in selectedRoot is left to mean no selection.
        if (strnicmp(item.c_str(), "Root=", 5) == 0) selectedRoot = std::atoi(item.c_str() + 5) + 1;
        else if (strnicmp(item.c_str(), "Pool=", 5) == 0)
            selectedPool = static_cast<unsigned long>(std::strtoull(item.c_str() + 5, nullptr, 16));
        // Steps over one separator, but never past the terminator.
        p += n;
        if (*p) ++p;
    }

    for (const RootCopy &rc : copy_roots(true)) {
        // A selected root limits the dump to that root.
        if (selectedRoot && rc.root != selectedRoot) continue;
        print(context, "Memory Root %d\r\n", rc.root);
        int total = 0, free = 0;
        for (std::size_t i = 0; i < rc.pools.size(); ++i) {
            const PoolCopy &pc = rc.pools[i];
            // Totals are added before the pool filter, so they cover the whole root even when a
            // single pool is shown. free sums each pool's largest free block, not all its free
            // blocks.
            total += pc.size;
            free += pc.largest;
            if (selectedPool && pc.address != selectedPool) continue;
            print(context,
                  "\r\n  Pool[%2d] is %016lX group %016lX\r\n  Name <b>%s</b> Size <b>%5d</b> bytes\r\n  Source "
                  "<b>%s#%d</b> accessed the pool on <b>%s</b>\r\n  Largest free block in pool is <b>%5d</b> "
                  "bytes\r\n",
                  int(i), pc.address, pc.group, pc.name.c_str(), pc.size, pc.file.c_str(), pc.line,
                  local_date(pc.time).c_str(), pc.largest);
            for (const BlockCopy &bc : pc.blocks) {
                std::string date = bc.time ? local_date(bc.time) : "[unknown]";
                // Only a used block gets a link, which passes its data address and size on; other
                // blocks show the same numbers as plain text.
                if (std::strcmp(bc.signature, "used") == 0)
                    print(context,
                          "      %4.4s <a href='dbgdump.htm?Address=%016lX&Size=%d'   title='Block = %016lX Data = "
                          "%016lX'>%5d</a> bytes <b>%12s#%-5d</b> %s\r\n",
                          bc.signature, bc.data, bc.size, bc.header, bc.data, bc.size, bc.file.c_str(), bc.line,
                          date.c_str());
                else
                    print(context,
                          "      <b>%4.4s</b> <b title='Block = %016lX Data = %016lX'>%5d</b> bytes <b>%12s#%-5d</b> "
                          "%s\r\n",
                          bc.signature, bc.header, bc.data, bc.size, bc.file.c_str(), bc.line, date.c_str());
            }
        }
        if (!selectedRoot)
            print(context, "\r\n  Total Memory in all pools = %d\r\n  Total Free Memory in all pools = %d\r\n\n",
                  total, free);
    }
}

// Pool indexes run on across roots, while roots are numbered in the order copied, so a root
// without pools takes no index. Each root's line follows its pools because its totals are known
// only then.
void VnlKivoDumpMemoryPoolObject(void *context, KivoPrintCallback print) {
    if (!print) return;
    int poolIndex = 0, rootIndex = 0;
    for (const RootCopy &rc : copy_roots(false)) {
        int total = 0, free = 0;
        for (const PoolCopy &pc : rc.pools) {
            print(context,
                  "MemoryPool[%d] = new ObjectMemoryPool(\r\n%d,\r\n\"%016lX\",\r\n\"%016lX\",\r\n%d,\r\n%d,\r\n"
                  "\"%s\");\r\n",
                  poolIndex++, rootIndex, pc.address, pc.group, pc.size, pc.largest, pc.name.c_str());
            total += pc.size;
            free += pc.largest;
        }
        print(context, "MemoryRoot[%d] = new ObjectMemoryRoot(\r\n%d,\r\n%d);\r\n", rootIndex, total, free);
        ++rootIndex;
    }
    print(context, "\r\nMemoryRootCount = %d;\r\nMemoryPoolCount = %d;\r\n\r\n", rootIndex, poolIndex);
}
