// The memory pools: allocation by first fit with splitting, free with
// merging, group release, ageing, naming and the debug dump of a root.
#include <cstdlib>
#include <cstring>
#include <map>

#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_internal.h"

using namespace kivo_pool;

// Hands out zeroed memory from large calloc'ed pools, which are chained per root and tagged with a
// group so that a whole lifetime can be dropped at once. Allocation looks for a pool of the
// caller's group, then a free one, then makes a new one, and cuts a block from its free list;
// freeing merges the block with free neighbours. Clearing a group only marks its pools free, and
// ageing later returns them to the system. Chains, index, hints and counters are shared state
// guarded by section 0, which the public calls enter through enter() and leave through leave().
// NamePool, GetPoolName, VnlKivoFreeMemoryEx and VnlKivoDumpPools do not enter it themselves.
KivoMemoryPool *MemoryRoot[KIVO_MEMORY_ROOTS];
extern "C" {
// Pools currently in each root's chain: raised on creation, lowered by ageing, zeroed by
// VnlKivoFreePools.
uint32_t PoolCount[KIVO_MEMORY_ROOTS];
}
// 1 while a thread is between enter() and leave(). A plain int is enough because it is touched
// only inside section 0.
int criticalSectionCheck = 0;
uint32_t BiggestBlock = 0;
const char NewPoolName[] = "New Pool";
const char UsedPoolName[] = "Used Pool";
const char FreePoolName[] = "Free Pool";

static const char kFile[] = "pool";

namespace {

constexpr uint32_t kMemoryDebug = KIVO_DEBUG_MEMORY | KIVO_DEBUG_MEMORYTRACE | KIVO_DEBUG_MEMORYSUMMARY;

bool trace() { return DebugCategory(KIVO_DEBUG_MEMORY) != 0; }

// Seconds cut to 32 bits. They come from OSGetTime, so a manual clock also drives the ageing of
// pools.
uint32_t now() { return uint32_t(OSGetTime()); }

// Enters section 0; a section that let two callers in is fatal.
void enter(const char *op, const char *file, int line) {
    OSCriticalSection(0, kFile, __LINE__);
    // Finding the flag set means another caller is still inside, so the chains can no longer be
    // relied on.
    if (criticalSectionCheck)
        VnlKivoPoolCallocExit(file, line, "%s: not blocking %s#%d\n", op, kFile, __LINE__);
    criticalSectionCheck = 1;
}

void leave() {
    // Cleared while the section is still held; after the release the next caller could find it set
    // and stop the program.
    criticalSectionCheck = 0;
    OSEndCriticalSection(0, kFile, __LINE__);
}

// Only the pointer to the file name is stored, so the string must outlive the block, as a literal
// does.
void stamp(KivoMemoryBlock *b, const char *file, int line) {
    b->File = file;
    b->Line = uint32_t(line);
    b->Time = now();
}

void stamp(KivoMemoryPool *p, const char *file, int line) {
    p->File = file;
    p->Line = uint32_t(line);
    p->Time = now();
}

// One free block of the whole pool.
void make_free(KivoMemoryPool *pool, const char *file, int line) {
    KivoMemoryBlock *base = base_of(pool);
    KivoMemoryBlock *first = first_block(pool);
    base->Signature = BaseSignature;
    base->Size = pool->Size;
    base->Previous = nullptr;
    base->Next = first;
    first->Signature = FreeSignature;
    first->Size = pool->Size;
    first->Previous = base;
    first->Next = nullptr;
    stamp(first, file, line);
    std::memset(data_of(first), 0, pool->Size);
}

// Root 0 is not a chain; in a caller's variable it means that no root has been chosen yet.
bool valid_root(uint32_t root) { return root >= 1 && root < KIVO_MEMORY_ROOTS; }

// Every pool of every root by its address, with its root: the pool that
// holds a pointer and the pool that names a group are found without walking
// the chains. Changed with the chains, under section 0.
// Never destroyed: detached threads may still allocate while the process exits.
std::map<uintptr_t, uint32_t> &pool_index() {
    static auto *index = new std::map<uintptr_t, uint32_t>;
    return *index;
}

void index_pool(KivoMemoryPool *p, uint32_t root) { pool_index()[reinterpret_cast<uintptr_t>(p)] = root; }
void unindex_pool(KivoMemoryPool *p) { pool_index().erase(reinterpret_cast<uintptr_t>(p)); }

// The pool each group took its last block from, so that a group of many
// pools is not searched from its first pool for every block. A hint only:
// it is checked against the index and the pool's group before use.
std::map<uint32_t, uintptr_t> &group_hints() {
    static auto *hints = new std::map<uint32_t, uintptr_t>;
    return *hints;
}

// The pool of `root` at `address`, or null.
KivoMemoryPool *pool_at(uintptr_t address, uint32_t root) {
    auto at = pool_index().find(address);
    return at != pool_index().end() && at->second == root ? reinterpret_cast<KivoMemoryPool *>(at->first) : nullptr;
}

// The pool whose block area holds a block header at `header`, or null: a
// pointer is only taken for a block when it lies on a block boundary of a pool.
KivoMemoryPool *pool_holding(const void *header) {
    uint64_t h = reinterpret_cast<uintptr_t>(header);
    auto &index = pool_index();
    // Finds the first pool above the header and steps back to the one starting at or below it.
    // With pools at 0x1000 and 0x9000, a header at 0x1060 leads to 0x1000.
    auto after = index.upper_bound(uintptr_t(h));
    if (after == index.begin()) return nullptr;
    auto *p = reinterpret_cast<KivoMemoryPool *>(std::prev(after)->first);
    uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(p)) + 64;
    // Block headers start 64 bytes into the pool and lie at multiples of 32 from there. For a pool
    // at 0x1000, 0x1060 passes and 0x1058 does not. An aligned address inside a block's data
    // passes too, so callers still have to check the signature.
    if (h >= start && h + 32 <= pool_end(p) + 32 && (h - start) % 32 == 0) return p;
    return nullptr;
}

// The signature of the header in front of `pointer`; 0 when it is no block of a pool.
uint32_t signature_of(const void *pointer, KivoMemoryPool **pool) {
    const char *header = static_cast<const char *>(pointer) - 32;
    KivoMemoryPool *p = pool_holding(header);
    if (pool) *pool = p;
    // The header is read only once a pool is known to hold it, so a foreign pointer gives 0
    // without being dereferenced.
    return p ? reinterpret_cast<const KivoMemoryBlock *>(header)->Signature : 0;
}

}  // namespace

// ---- allocation ---------------------------------------------------------------

void *VnlKivoCallocMemory(uint32_t *rootVariable, uint32_t *groupVariable, uint32_t count, uint32_t size,
                          const char *file, int line) {
    static const char op[] = "VnlKivoCallocMemory";
    enter(op, file, line);
    uint32_t root = 0;
    uint32_t group = groupVariable ? *groupVariable : 0;
    // The code after each fail() relies on it not returning, as it goes on to use the values just
    // refused.
    auto fail = [&]() {
        VnlKivoPoolCallocExit(file, line, "%s: fail %d/%d root %d group %016lX %s#%d\n", op, int(count),
                              int(size), int(root), static_cast<unsigned long>(group), kFile, __LINE__);
    };

    if (!rootVariable) {
        DebugOutput("%s: no root pointer %s#%d\n", op, source(file), line);
        fail();
    }
    if (*rootVariable == 0) {
        // A root counts as unused when it has no pools. If none is left the variable stays 0, and
        // the range check below fails the call.
        for (uint32_t r = 1; r < KIVO_MEMORY_ROOTS; ++r)
            if (!MemoryRoot[r]) {
                *rootVariable = r;
                break;
            }
        if (*rootVariable == 0) DebugOutput("%s: no roots available %s#%d\n", op, source(file), line);
    }
    root = *rootVariable;
    if (!valid_root(root)) {
        DebugOutput("%s: root %d out of range %s#%d\n", op, int(root), source(file), line);
        *rootVariable = 0;
        fail();
    }

    // A count and size beyond 32 bits would hand out a block too small.
    uint64_t want = uint64_t(count) * size;
    // The margin leaves room for rounding up, for the spare space of a new pool and for its 96
    // bytes of headers, so the 32-bit sums below cannot wrap.
    if (want > 0xFFFFFFFFull - MinimumAllocation - 96 - 31) fail();
    // Rounded up to a multiple of 32, which keeps headers on the boundaries pool_holding expects.
    // Three items of 10 bytes need 32, and 33 bytes need 64.
    uint32_t need = uint32_t((want + 31) & ~uint64_t(31));
    if (trace())
        DebugOutput("%s: root %d group %016lX need %d %s#%d\n", op, int(root),
                    static_cast<unsigned long>(group), int(need), source(file), line);

    // The first pool of the caller's group or a free one with room.
    KivoMemoryPool *pool = nullptr;
    // Besides testing, this can change the pool: one found wholly free leaves its group even when
    // it turns out too small for the request. VnlKivoFreeMemoryEx leaves the group alone, so this
    // is where emptied pools become available to other groups.
    auto usable = [&](KivoMemoryPool *p) {
        KivoMemoryBlock *base = base_of(p);
        // A wholly free pool becomes free, except the first pool of a group:
        // its address is the group's identity, and a new group formed on it
        // would share that identity with the living one.
        if (base->Size == p->Size && p->Group != uint32_t(reinterpret_cast<uintptr_t>(p)))
            p->Group = KIVO_FREE_GROUP;
        if (p->Group != group && p->Group != KIVO_FREE_GROUP) return false;
        // A free block larger than its pool can only come from damaged headers.
        if (base->Size > p->Size)
            VnlKivoPoolCallocExit(file, line, "%s: improper size (%d > %d) root %d group %016lX %s#%d\n", op,
                                  int(base->Size), int(p->Size), int(root), static_cast<unsigned long>(group),
                                  kFile, __LINE__);
        return base->Size >= need;
    };
    // The group's own pools come first, so that one lifetime keeps to as few
    // pools as it needs: taking every free pool met on the way would spread
    // a request over several pools, and the connection guard counts pools.
    KivoMemoryPool *last = nullptr;
    if (group != KIVO_FREE_GROUP) {
        // Most groups fit their first pool, whose address is the group.
        KivoMemoryPool *first = pool_at(uintptr_t(group), root);
        if (first && first->Group == group && usable(first)) pool = first;
        auto hint = group_hints().find(group);
        // The hint may name a pool since freed, in another root or in another group, so root and
        // group are both checked before it is used.
        if (!pool && hint != group_hints().end()) {
            KivoMemoryPool *recent = pool_at(hint->second, root);
            if (recent && recent->Group == group && usable(recent)) pool = recent;
        }
        for (KivoMemoryPool *p = MemoryRoot[root]; p && !pool; p = p->Next)
            if (p->Group == group && usable(p)) pool = p;
    }
    for (KivoMemoryPool *p = MemoryRoot[root]; p && !pool; p = p->Next) {
        // If no pool fits, the loop runs to the end and leaves the tail here for linking in a new
        // pool.
        last = p;
        if (usable(p)) pool = p;
    }

    if (!pool) {
        // A large request gets MinimumAllocation on top, so the pool still has room for later
        // blocks of its group.
        uint32_t poolSize = need <= MinimumAllocation ? MinimumAllocation : need + MinimumAllocation;
        // The 96 bytes cover the headers ahead of the first block's data: its own header starts at
        // offset 64 and takes 32.
        auto *p = static_cast<KivoMemoryPool *>(std::calloc(1, std::size_t(poolSize) + 96));
        if (!p) {
            DebugOutput("%s: error calloc failed %s#%d\n", op, source(file), line);
            fail();
        }
        ++PoolCount[root];
        index_pool(p, root);
        p->Signature = PoolSignature;
        p->Size = poolSize;
        p->Group = KIVO_FREE_GROUP;
        p->Next = nullptr;
        stamp(p, file, line);
        p->Name = NewPoolName;
        make_free(p, file, line);
        // An empty chain has no tail, so the new pool becomes its head.
        if (last) last->Next = p;
        else MemoryRoot[root] = p;
        if (trace())
            DebugOutput("%s: new pool %016lX/%5d root %d %s#%d\n", op, word(p), int(poolSize), int(root),
                        source(file), line);
        if (usable(p)) pool = p;
        else fail();
    }

    // A free pool joins the caller's group; a new group is named by its pool.
    if (pool->Group == KIVO_FREE_GROUP) {
        if (group == KIVO_FREE_GROUP) {
            // The pool's address becomes the group number. This is why usable() never detaches
            // such a pool, and why the search can look up a group's first pool directly.
            pool->Group = uint32_t(reinterpret_cast<uintptr_t>(pool));
            pool->Name = UsedPoolName;
        } else {
            pool->Group = group;
            pool->Name = GetPoolName(root, group);
        }
        stamp(pool, file, line);
    }
    group = pool->Group;
    if (groupVariable) *groupVariable = group;
    // A group's first pool needs no hint, as its number already leads there.
    if (pool != reinterpret_cast<KivoMemoryPool *>(uintptr_t(group))) group_hints()[group] = reinterpret_cast<uintptr_t>(pool);

    // First fit along the free list, in address order.
    KivoMemoryBlock *base = base_of(pool);
    KivoMemoryBlock *pred = base;
    KivoMemoryBlock *chosen = nullptr;
    uint32_t largest = 0;
    // The walk goes on after a block is chosen, because base Size must end up as the largest block
    // still free. It also checks each link on the way: free blocks must rise in address, stay
    // inside the pool and carry the free signature.
    for (KivoMemoryBlock *b = base->Next; b;) {
        if (b->Next && (b->Next <= b || uint64_t(reinterpret_cast<uintptr_t>(b->Next)) >= pool_end(pool)))
            VnlKivoPoolCallocExit(file, line, "%s: bad link (%016lX/%5d > %016lX) root %d group %016lX %s#%d\n",
                                  op, word(b), int(b->Size), word(b->Next), int(root),
                                  static_cast<unsigned long>(group), kFile, __LINE__);
        if (b->Signature != FreeSignature)
            VnlKivoPoolCallocExit(file, line, "%s: bad link %016lX root %d pool %016lX group %016lX %s#%d\n", op,
                                  word(b), int(root), word(pool), static_cast<unsigned long>(group), kFile,
                                  __LINE__);
        if (chosen || b->Size < need) {
            if (b->Size > largest) largest = b->Size;
            pred = b;
            b = b->Next;
            continue;
        }
        chosen = b;
        KivoMemoryBlock *rest;
        // The remainder needs 32 bytes for its header and has to leave more than 32 for data. A
        // 256-byte block asked for 128 splits and leaves a free block of 96; a 192-byte block is
        // handed out whole.
        if (b->Size - need > 64) {
            // Split: the remainder takes the block's place in the free list.
            auto *split = reinterpret_cast<KivoMemoryBlock *>(static_cast<char *>(data_of(b)) + need);
            // Found while b still has its full size; once b shrinks, the block behind it is the
            // split.
            KivoMemoryBlock *after = physical_next(pool, b);
            split->Signature = FreeSignature;
            split->Size = b->Size - need - 32;
            split->Previous = b;
            split->Next = b->Next;
            stamp(split, file, line);
            split->Reserved = 0;
            b->Size = need;
            b->Next = split;
            // Previous names the neighbour in memory for used and free blocks alike. Left pointing
            // at b, it would make a later free of that block miss the split when merging.
            if (after) after->Previous = split;
            pred->Next = split;
            rest = split;
            if (trace())
                DebugOutput("%s: split %016lX/%5d %016lX/%5d %s#%d\n", op, word(b), int(b->Size), word(split),
                            int(split->Size), source(file), line);
        } else {
            // Widened so that the wipe below covers the whole block. Later turns of the loop do
            // not use it, since chosen is already set.
            need = b->Size;
            pred->Next = b->Next;
            rest = b->Next;
        }
        b->Signature = UsedSignature;
        // Next changes meaning here: in a free block it links the free list, in a used one it
        // names the next block in memory.
        b->Next = physical_next(pool, b);
        stamp(b, file, line);
        // Freed data was wiped already, but merging leaves old headers inside a free block, so the
        // block is cleared again before it is handed out.
        std::memset(data_of(b), 0, need);
        b = rest;
    }
    // When no free block is left this becomes 0, and the pool is passed over for requests that
    // need space.
    base->Size = largest;
    if (!chosen) fail();

    void *data = data_of(chosen);
    uint32_t cats = Categories;
    if ((cats & (KIVO_DEBUG_MEMORY | KIVO_DEBUG_MEMORYTRACE)) ||
        ((cats & KIVO_DEBUG_MEMORYSUMMARY) && size > BiggestBlock))
        DebugOutput("%s: used %016lX %d/%d group %016lX %s#%d\n", op, word(data), int(size), int(count),
                    static_cast<unsigned long>(group), source(file), line);
    if (cats & kMemoryDebug) BiggestBlock = size;
    leave();
    return data;
}

// ---- free ---------------------------------------------------------------------

void VnlKivoFreeMemoryEx(void *pointer, const char *file, int line) {
    // The caller must hold section 0, as the two wrappers below do. A null pointer is logged and
    // brought to DebugBreakPoint, then ignored; a pointer that is not a used block ends in
    // VnlKivoPoolCallocExit.
    static const char op[] = "VnlKivoFreeMemoryEx";
    if (!pointer) {
        DebugOutput("%s: %016lX %s#%d\n", op, 0ul, source(file), line);
        DebugBreakPoint(file, line, "...stopping\n");
        return;
    }
    KivoMemoryPool *pool = nullptr;
    // The pointer is looked up in the pool index before its header is read or changed.
    uint32_t signature = signature_of(pointer, &pool);
    auto *b = reinterpret_cast<KivoMemoryBlock *>(static_cast<char *>(pointer) - 32);
    if (signature == FreeSignature) {
        VnlKivoDumpPools(1);
        VnlKivoPoolCallocExit(file, line, "%s: already free %016lX(%016lX) %s#%d\n", op, word(pointer), word(b),
                              kFile, __LINE__);
    }
    if (signature != UsedSignature) {
        char text[5];
        std::memcpy(text, &signature, 4);
        text[4] = '\0';
        VnlKivoPoolCallocExit(file, line, "%s: bad %016lX signature (%016lX:'%4.4s') %s#%d\n", op, word(pointer),
                              static_cast<unsigned long>(signature), text, kFile, __LINE__);
    }
    if (DebugCategory(kMemoryDebug)) DebugOutput("%s: %016lX %s#%d\n", op, word(pointer), source(file), line);

    b->Signature = FreeSignature;
    stamp(b, file, line);
    // Data does not outlive its block. The size is the rounded one, so padding is wiped as well.
    std::memset(pointer, 0, b->Size);

    bool mergedNext = false;
    KivoMemoryBlock *after = physical_next(pool, b);
    if (after && after->Signature == FreeSignature) {
        // The neighbour's header becomes data too: a block of 64 followed by a free one of 96
        // gives 64 + 96 + 32 = 192.
        b->Size += after->Size + 32;
        b->Next = after->Next;
        mergedNext = true;
    }
    KivoMemoryBlock *merged = b;
    KivoMemoryBlock *before = b->Previous;
    // The free list runs in address order, so a free block directly below already sits at the
    // right place and just grows. Its Next needs changing only if the block above was absorbed as
    // well.
    if (before && before->Signature == FreeSignature) {
        before->Size += b->Size + 32;
        stamp(before, file, line);
        if (mergedNext) before->Next = b->Next;
        merged = before;
    } else {
        // Link in after the nearest free block (or the base) below it.
        KivoMemoryBlock *p = b->Previous;
        while (p && p->Signature != FreeSignature && p->Signature != BaseSignature) p = p->Previous;
        // With no free block below, the base takes that part, and the freed block becomes the head
        // of the list.
        if (!p) p = base_of(pool);
        if (!mergedNext) b->Next = p->Next;
        p->Next = b;
    }
    if (trace() && merged != b)
        DebugOutput("%s: merged %016lX/%5d %s#%d\n", op, word(merged), int(merged->Size), source(file), line);
    // The block behind must point to the start of the merged block, or its own free would look for
    // a neighbour at a header that no longer counts.
    if (KivoMemoryBlock *follow = physical_next(pool, merged)) follow->Previous = merged;
    KivoMemoryBlock *base = base_of(pool);
    // Freeing can only make the largest block larger, so comparing with the merged one is enough
    // and the list need not be walked.
    if (merged->Size > base->Size) base->Size = merged->Size;
}

void VnlKivoFreeMemory(void *pointer, const char *file, int line) {
    enter("VnlKivoFreeMemory", file, line);
    VnlKivoFreeMemoryEx(pointer, file, line);
    leave();
}

// Takes the address of a pointer variable and sets it to null after the free, so a repeated call
// does nothing. Unlike VnlKivoFreeMemory, a null here is ignored without a message.
void VnlKivoFreePointer(void *pointerVariable, const char *file, int line) {
    void **variable = static_cast<void **>(pointerVariable);
    if (!variable || !*variable) return;
    enter("VnlKivoFreePointer", file, line);
    VnlKivoFreeMemoryEx(*variable, file, line);
    *variable = nullptr;
    leave();
}

// Returns 1 only for the start of a block in use. Free blocks, null and foreign pointers give 0,
// and the header of a foreign pointer is not read. The answer holds for the moment of the call, as
// another thread may free the block afterwards.
int VnlKivoCheckMemory(const void *pointer, const char *file, int line) {
    static const char op[] = "VnlKivoCheckMemory";
    if (!pointer) return 0;
    enter(op, file, line);
    uint32_t signature = signature_of(pointer, nullptr);
    if (signature != UsedSignature && signature != FreeSignature && trace()) {
        char text[5];
        std::memcpy(text, &signature, 4);
        text[4] = '\0';
        DebugOutput("%s: bad %016lX signature %016lX:'%4.4s' %s#%d\n", op, word(pointer),
                    static_cast<unsigned long>(signature), text, source(file), line);
    }
    leave();
    return signature == UsedSignature ? 1 : 0;
}

// Tells whether the whole range lies within the data of a single used block. With data at 0x1060
// and size 64, 32 bytes at 0x1070 pass, while 64 bytes there run past 0x10A0 and fail. Limits are
// those of the rounded block, not of the size first asked for.
int VnlKivoIsUsedBlockRange(const void *address, uint32_t size) {
    static const char op[] = "VnlKivoIsUsedBlockRange";
    if (!address) return 0;
    uint64_t from = reinterpret_cast<uintptr_t>(address), to = from + size;
    int found = 0;
    enter(op, kFile, __LINE__);
    for (uint32_t r = 1; r < KIVO_MEMORY_ROOTS && !found; ++r)
        for (KivoMemoryPool *p = MemoryRoot[r]; p && !found; p = p->Next) {
            uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(p)) + 64;
            if (from < start || to > pool_end(p)) continue;
            // Blocks in memory order from the first; only a used block's data counts.
            for (KivoMemoryBlock *b = first_block(p); b; b = physical_next(p, b)) {
                uint64_t data = uint64_t(reinterpret_cast<uintptr_t>(b)) + 32;
                // The start lies in a header or in the block before, so the range crosses a
                // boundary and no later block can hold it.
                if (from < data) break;
                if (to <= data + b->Size) {
                    found = b->Signature == UsedSignature ? 1 : 0;
                    break;
                }
            }
            // Pools do not overlap, so once one encloses the range the rest of the chain need not
            // be searched.
            break;
        }
    leave();
    return found;
}

// ---- groups, ageing, roots and names --------------------------------------------

void VnlKivoClearPool(uint32_t root, uint32_t group, const char *file, int line) {
    static const char op[] = "VnlKivoClearPool";
    enter(op, file, line);
    if (!valid_root(root)) {
        DebugOutput("%s: invalid root %d %s#%d\n", op, int(root), source(file), line);
    } else if (group != 0 && group != KIVO_FREE_GROUP) {
        // A later group may form on the same pool and get the same number, so the old hint must
        // not carry over.
        group_hints().erase(group);
        for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next) {
            if (p->Group != group) continue;
            if (trace())
                DebugOutput("%s: clear %016lX root %d group %016lX %s#%d\n", op, word(p), int(root),
                            static_cast<unsigned long>(group), source(file), line);
            p->Group = KIVO_FREE_GROUP;
            // Ageing counts from this moment.
            stamp(p, file, line);
            p->Name = FreePoolName;
            make_free(p, file, line);
        }
    }
    leave();
}

// Returns pools to the system once they have been in the free group longer than age seconds. A
// pool that is empty but still tagged with a group stays until usable() detaches it or the group
// is cleared.
void VnlKivoReleaseMemoryPool(uint32_t age, const char *file, int line) {
    static const char op[] = "VnlKivoReleaseMemoryPool";
    enter(op, file, line);
    uint64_t current = now();
    for (uint32_t r = 1; r < KIVO_MEMORY_ROOTS; ++r) {
        KivoMemoryPool *prev = nullptr;
        for (KivoMemoryPool *p = MemoryRoot[r]; p;) {
            KivoMemoryPool *next = p->Next;
            // Added in 64 bits, so a large age cannot wrap. With a stamp of 1000 and an age of 60,
            // the pool goes at 1061, not at 1060.
            if (p->Group == KIVO_FREE_GROUP && p->Time != 0 && current > uint64_t(p->Time) + age) {
                if (prev) prev->Next = next;
                else MemoryRoot[r] = next;
                if (trace())
                    DebugOutput("%s: release %016lX root %d %s#%d\n", op, word(p), int(r), source(file), line);
                // The index entry goes before the memory, since pool_holding reads through the
                // addresses it finds there.
                unindex_pool(p);
                std::free(p);
                --PoolCount[r];
            } else {
                // Moves on only past pools that stay, so that several releases in a row are
                // unlinked from the same predecessor.
                prev = p;
            }
            p = next;
        }
    }
    leave();
}

// Counts by the same rule as usable(), including empty pools not yet detached from their group,
// but changes nothing.
uint32_t VnlKivoFreePoolCount(uint32_t root) {
    if (!valid_root(root)) return 0;
    uint32_t free = 0;
    enter("VnlKivoFreePoolCount", kFile, __LINE__);
    for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next)
        if (p->Group == KIVO_FREE_GROUP || (base_of(p)->Size == p->Size && p->Group != uint32_t(reinterpret_cast<uintptr_t>(p))))
            ++free;
    leave();
    return free;
}

// Frees every pool of the root, used or not, so all pointers and event handles from it become
// invalid. The root is then unused and may be given to the next caller that passes 0.
void VnlKivoFreePools(uint32_t root, const char *file, int line) {
    static const char op[] = "VnlKivoFreePools";
    enter(op, file, line);
    DebugOutput("%s: %s#%d\n", op, source(file), line);
    if (!valid_root(root)) {
        DebugOutput("%s: invalid root %d %s#%d\n", op, int(root), source(file), line);
    } else {
        for (KivoMemoryPool *p = MemoryRoot[root]; p;) {
            KivoMemoryPool *next = p->Next;
            unindex_pool(p);
            std::free(p);
            p = next;
        }
        MemoryRoot[root] = nullptr;
        PoolCount[root] = 0;
    }
    leave();
}

// Stores the pointer, not a copy, so the name must live as long as the pools carry it. The caller
// holds section 0 and has checked the root.
void NamePool(uint32_t root, uint32_t group, const char *name) {
    for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next)
        if (p->Group == group) p->Name = name;
}

// Gives the name of the first matching pool in the chain, or the default for used pools when the
// root is invalid or the group has none.
const char *GetPoolName(uint32_t root, uint32_t group) {
    if (valid_root(root))
        for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next)
            if (p->Group == group) return p->Name;
    return UsedPoolName;
}

void VnlKivoNamePool(uint32_t root, uint32_t group, const char *name, const char *file, int line) {
    static const char op[] = "VnlKivoNamePool";
    enter(op, file, line);
    if (!valid_root(root)) DebugOutput("%s: invalid root %d %s#%d\n", op, int(root), source(file), line);
    else NamePool(root, group, name);
    leave();
}

// ---- dump of one root (no lock: it runs inside allocation and free) ---------------

void VnlKivoDumpPools(uint32_t root) {
    static const char op[] = "VnlKivoDumpPools";
    if (!valid_root(root)) {
        DebugOutput("%s: invalid root %d\n", op, int(root));
        return;
    }
    DebugOutput("%s: root %d\n", op, int(root));
    int number = 0, total = 0, free = 0;
    for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next) {
        KivoMemoryBlock *base = base_of(p);
        DebugOutput("%s: %016lX/%5d %s(%016lX) %s#%d base %016lX/%5d %016lX\n", op, word(p), int(p->Size),
                    p->Name ? p->Name : "", static_cast<unsigned long>(p->Group), source(p->File), int(p->Line),
                    word(base), int(base->Size), word(base->Next));
        for (KivoMemoryBlock *b = first_block(p); b; b = physical_next(p, b))
            if (b->Signature == FreeSignature)
                DebugOutput("%s: %016lX [%016lX %016lX/%5d'%4.4s'] %016lX\n", op, word(b->Previous), word(b),
                            word(data_of(b)), int(b->Size), reinterpret_cast<const char *>(&b->Signature),
                            word(b->Next));
        ++number;
        total += int(p->Size);
        // Adds the largest free block of each pool, so the total printed can be lower than the
        // space actually free.
        free += int(base->Size);
    }
    DebugOutput("%s: number %d total %d free %d\n", op, number, total, free);
}
