// The memory pools: allocation by first fit with splitting, free with
// merging, group release, ageing, naming and the debug dump of a root.
//
// Locking. Section 0 guards the roots' chains, the creation and release of
// pools and every move of a pool between free and a group. The blocks of a
// group's pools are guarded by the group's lock (one of kStripes, chosen by
// the group's identity): a living group's block from its first or latest
// pool, a free, a check, and the naming and release of a group of one pool
// take that lock alone. The pool that holds an address is found in a table
// of 64 KB granules under a bucket lock. Order: section 0, a group lock, a
// bucket lock; a second group lock is only ever tried.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"
#include "webagent/base/pool_internal.h"

using namespace kivo_pool;

KivoMemoryPool *MemoryRoot[KIVO_MEMORY_ROOTS];
extern "C" {
uint32_t PoolCount[KIVO_MEMORY_ROOTS];
}
int criticalSectionCheck = 0;
uint32_t BiggestBlock = 0;
const char NewPoolName[] = "New Pool";
const char UsedPoolName[] = "Used Pool";
const char FreePoolName[] = "Free Pool";

static const char kFile[] = "pool";

namespace {

constexpr uint32_t kMemoryDebug = KIVO_DEBUG_MEMORY | KIVO_DEBUG_MEMORYTRACE | KIVO_DEBUG_MEMORYSUMMARY;

bool trace() { return DebugCategory(KIVO_DEBUG_MEMORY) != 0; }
// The locked paths alone write the memory lines.
bool quiet() { return (__atomic_load_n(&Categories, __ATOMIC_RELAXED) & kMemoryDebug) == 0; }

uint32_t now() { return uint32_t(OSGetTime()); }

// Enters section 0; a section that let two callers in is fatal.
void enter(const char *op, const char *file, int line) {
    OSCriticalSection(0, kFile, __LINE__);
    if (criticalSectionCheck)
        VnlKivoPoolCallocExit(file, line, "%s: not blocking %s#%d\n", op, kFile, __LINE__);
    criticalSectionCheck = 1;
}

void leave() {
    criticalSectionCheck = 0;
    OSEndCriticalSection(0, kFile, __LINE__);
}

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

bool valid_root(uint32_t root) { return root >= 1 && root < KIVO_MEMORY_ROOTS; }

// A pool's group is read without its lock to choose the lock to take.
uint32_t group_of(const KivoMemoryPool *p) { return __atomic_load_n(&p->Group, __ATOMIC_ACQUIRE); }
void set_group(KivoMemoryPool *p, uint32_t group) { __atomic_store_n(&p->Group, group, __ATOMIC_RELEASE); }

// Pools of each root that belong to a group, whether or not they hold a block.
uint32_t g_grouped[KIVO_MEMORY_ROOTS];
uint32_t identity(const KivoMemoryPool *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Behind the blocks of every pool: its root, and how far from the first
// block's data its bytes may be other than zero (a release zeroes that much).
struct PoolTail {
    uint32_t Dirty;
    uint32_t Root;
    uint32_t Reserved[6];
};
static_assert(sizeof(PoolTail) == 32);

PoolTail *tail_of(KivoMemoryPool *p) {
    return reinterpret_cast<PoolTail *>(reinterpret_cast<char *>(p) + 96 + p->Size);
}

// A free pool joins `group`, or a pool of a group becomes free.
void join_group(KivoMemoryPool *p, uint32_t group) {
    if (group_of(p) == KIVO_FREE_GROUP) __atomic_add_fetch(&g_grouped[tail_of(p)->Root], 1, __ATOMIC_RELAXED);
    set_group(p, group);
}
void make_groupless(KivoMemoryPool *p) {
    if (group_of(p) != KIVO_FREE_GROUP) __atomic_sub_fetch(&g_grouped[tail_of(p)->Root], 1, __ATOMIC_RELAXED);
    set_group(p, KIVO_FREE_GROUP);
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
    PoolTail *tail = tail_of(pool);
    std::memset(data_of(first), 0, tail->Dirty < pool->Size ? tail->Dirty : pool->Size);
    tail->Dirty = 0;
}

// ---- groups --------------------------------------------------------------------

constexpr uint32_t kStripes = 256;

// A group formed on a free pool: its identity is that pool, which stays
// its first pool while the group lives.
struct GroupRecord {
    GroupRecord *Next;
    uint32_t Group;
    uint32_t Root;
    uint32_t Pools;         // pools of the group
    KivoMemoryPool *Hint;   // the pool of its last block, when not the first
};

struct GroupStripe {
    std::mutex Lock;
    GroupRecord *Records = nullptr;
    GroupRecord *Spare = nullptr;
};
GroupStripe g_groups[kStripes];

uint32_t stripe_of(uint32_t group) { return (group >> 5) * 2654435761u >> 24; }
std::mutex &lock_of(uint32_t group) { return g_groups[stripe_of(group)].Lock; }

// The record of a group; the caller holds the group's lock.
GroupRecord *record_of(uint32_t group) {
    for (GroupRecord *r = g_groups[stripe_of(group)].Records; r; r = r->Next)
        if (r->Group == group) return r;
    return nullptr;
}

GroupRecord *add_record(uint32_t group, uint32_t root) {
    GroupStripe &s = g_groups[stripe_of(group)];
    GroupRecord *r = s.Spare;
    if (r) s.Spare = r->Next;
    else r = new GroupRecord;
    *r = GroupRecord{s.Records, group, root, 1, nullptr};
    s.Records = r;
    return r;
}

void drop_record(uint32_t group) {
    GroupStripe &s = g_groups[stripe_of(group)];
    for (GroupRecord **at = &s.Records; *at; at = &(*at)->Next) {
        GroupRecord *r = *at;
        if (r->Group != group) continue;
        *at = r->Next;
        r->Next = s.Spare;
        s.Spare = r;
        return;
    }
}

// A pool leaves its group for the free state; the caller holds the group's lock.
void leave_group(KivoMemoryPool *p, uint32_t group) {
    if (GroupRecord *r = record_of(group)) {
        if (r->Pools) --r->Pools;
        if (r->Hint == p) r->Hint = nullptr;
    }
    make_groupless(p);
}

// ---- the pool of an address ---------------------------------------------------------

// Every pool by the 64 KB granules its heap block covers: a granule meets
// at most two pools, since no pool is smaller than a granule.
constexpr uint32_t kGranuleShift = 16;
KivoMemoryPool *g_granules[1u << (32 - kGranuleShift)][2];
std::mutex g_buckets[kStripes];

std::mutex &bucket_of(uintptr_t address) { return g_buckets[(address >> kGranuleShift) & (kStripes - 1)]; }

template <typename F> void each_granule(KivoMemoryPool *p, F f) {
    uintptr_t from = reinterpret_cast<uintptr_t>(p) >> kGranuleShift;
    uintptr_t to = (reinterpret_cast<uintptr_t>(p) + p->Size + 96 + sizeof(PoolTail) - 1) >> kGranuleShift;
    for (uintptr_t g = from; g <= to; ++g) {
        std::lock_guard<std::mutex> hold(g_buckets[g & (kStripes - 1)]);
        f(g_granules[g]);
    }
}

void index_pool(KivoMemoryPool *p) {
    each_granule(p, [p](KivoMemoryPool **slots) {
        if (!slots[0]) slots[0] = p;
        else slots[1] = p;
    });
}

void unindex_pool(KivoMemoryPool *p) {
    each_granule(p, [p](KivoMemoryPool **slots) {
        for (int i = 0; i < 2; ++i)
            if (slots[i] == p) slots[i] = nullptr;
    });
}

// The pool whose block area holds a block header at `header`, or null: a
// pointer is only taken for a block when it lies on a block boundary of a
// pool. The caller holds the header's bucket lock.
KivoMemoryPool *pool_holding(const void *header) {
    uint64_t h = reinterpret_cast<uintptr_t>(header);
    for (KivoMemoryPool *p : g_granules[uintptr_t(h) >> kGranuleShift]) {
        if (!p) continue;
        uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(p)) + 64;
        if (h >= start && h + 32 <= pool_end(p) + 32 && (h - start) % 32 == 0) return p;
    }
    return nullptr;
}

// The pool of `root` at `address`, or null.
KivoMemoryPool *pool_at(uintptr_t address, uint32_t root) {
    std::lock_guard<std::mutex> hold(bucket_of(address));
    for (KivoMemoryPool *p : g_granules[address >> kGranuleShift])
        if (p && reinterpret_cast<uintptr_t>(p) == address && tail_of(p)->Root == root) return p;
    return nullptr;
}

// The pool holding the block of `pointer` with the lock of its group held,
// as the pool was when the lock was taken. With `recorded` only a living
// group's pool is taken. False (no lock held) when there is none.
struct HeldPool {
    KivoMemoryPool *Pool = nullptr;
    uint32_t Group = 0;
    std::mutex *Lock = nullptr;
    void release() {
        if (Lock) Lock->unlock();
        Lock = nullptr;
    }
};

bool hold_pool_of(const void *pointer, bool recorded, HeldPool &held) {
    const char *header = static_cast<const char *>(pointer) - 32;
    std::mutex &bucket = bucket_of(reinterpret_cast<uintptr_t>(header));
    KivoMemoryPool *p;
    uint32_t group;
    {
        std::lock_guard<std::mutex> hold(bucket);
        p = pool_holding(header);
        if (!p) return false;
        group = group_of(p);
    }
    if (group == KIVO_FREE_GROUP) return false;
    std::mutex &lock = lock_of(group);
    lock.lock();
    bool same;
    {
        std::lock_guard<std::mutex> hold(bucket);
        same = pool_holding(header) == p && group_of(p) == group;
    }
    if (!same || (recorded && !record_of(group))) {
        lock.unlock();
        return false;
    }
    held.Pool = p;
    held.Group = group;
    held.Lock = &lock;
    return true;
}

// ---- blocks ----------------------------------------------------------------------

// Fails unless `pool` is sound and has room for `need`.
bool fits(KivoMemoryPool *p, uint32_t need, uint32_t root, uint32_t group, const char *file, int line) {
    KivoMemoryBlock *base = base_of(p);
    if (base->Size > p->Size)
        VnlKivoPoolCallocExit(file, line, "%s: improper size (%d > %d) root %d group %016lX %s#%d\n",
                              "VnlKivoCallocMemory", int(base->Size), int(p->Size), int(root),
                              static_cast<unsigned long>(group), kFile, __LINE__);
    return base->Size >= need;
}

// First fit along the free list, in address order: the chosen block, its
// size in `need`; null when none fits. Its data is zeroed by the caller.
KivoMemoryBlock *carve(KivoMemoryPool *pool, uint32_t &need, uint32_t root, uint32_t group, const char *file,
                       int line) {
    static const char op[] = "VnlKivoCallocMemory";
    KivoMemoryBlock *base = base_of(pool);
    KivoMemoryBlock *pred = base;
    KivoMemoryBlock *chosen = nullptr;
    uint32_t largest = 0;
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
        uint32_t written;
        if (b->Size - need > 64) {
            // Split: the remainder takes the block's place in the free list.
            auto *split = reinterpret_cast<KivoMemoryBlock *>(static_cast<char *>(data_of(b)) + need);
            KivoMemoryBlock *after = physical_next(pool, b);
            split->Signature = FreeSignature;
            split->Size = b->Size - need - 32;
            split->Previous = b;
            split->Next = b->Next;
            stamp(split, file, line);
            split->Reserved = 0;
            b->Size = need;
            b->Next = split;
            if (after) after->Previous = split;
            pred->Next = split;
            rest = split;
            written = need + 32;
            if (trace())
                DebugOutput("%s: split %016lX/%5d %016lX/%5d %s#%d\n", op, word(b), int(b->Size), word(split),
                            int(split->Size), source(file), line);
        } else {
            need = b->Size;
            pred->Next = b->Next;
            rest = b->Next;
            written = need;
        }
        b->Signature = UsedSignature;
        b->Next = physical_next(pool, b);
        stamp(b, file, line);
        PoolTail *tail = tail_of(pool);
        uint32_t end = uint32_t(reinterpret_cast<char *>(b) - reinterpret_cast<char *>(first_block(pool))) + written;
        if (end > tail->Dirty) tail->Dirty = end;
        b = rest;
    }
    base->Size = largest;
    return chosen;
}

// Frees a used block of `pool` (its group's lock, or section 0 for a free pool, held).
void free_block(KivoMemoryPool *pool, KivoMemoryBlock *b, const char *file, int line) {
    static const char op[] = "VnlKivoFreeMemoryEx";
    void *pointer = data_of(b);
    if (DebugCategory(kMemoryDebug)) DebugOutput("%s: %016lX %s#%d\n", op, word(pointer), source(file), line);
    b->Signature = FreeSignature;
    stamp(b, file, line);
    std::memset(pointer, 0, b->Size);

    bool mergedNext = false;
    KivoMemoryBlock *after = physical_next(pool, b);
    if (after && after->Signature == FreeSignature) {
        b->Size += after->Size + 32;
        b->Next = after->Next;
        mergedNext = true;
    }
    KivoMemoryBlock *merged = b;
    KivoMemoryBlock *before = b->Previous;
    if (before && before->Signature == FreeSignature) {
        before->Size += b->Size + 32;
        stamp(before, file, line);
        if (mergedNext) before->Next = b->Next;
        merged = before;
    } else {
        // Link in after the nearest free block (or the base) below it.
        KivoMemoryBlock *p = b->Previous;
        while (p && p->Signature != FreeSignature && p->Signature != BaseSignature) p = p->Previous;
        if (!p) p = base_of(pool);
        if (!mergedNext) b->Next = p->Next;
        p->Next = b;
    }
    if (trace() && merged != b)
        DebugOutput("%s: merged %016lX/%5d %s#%d\n", op, word(merged), int(merged->Size), source(file), line);
    if (KivoMemoryBlock *follow = physical_next(pool, merged)) follow->Previous = merged;
    KivoMemoryBlock *base = base_of(pool);
    if (merged->Size > base->Size) base->Size = merged->Size;
}

// A block of a living group from its first or latest pool, under the
// group's lock alone; null when the locked path has to decide.
void *quick_calloc(uint32_t *rootVariable, uint32_t *groupVariable, uint32_t count, uint32_t size,
                   const char *file, int line) {
    if (!rootVariable || !groupVariable || !quiet()) return nullptr;
    uint32_t root = *rootVariable, group = *groupVariable;
    if (!valid_root(root) || group == KIVO_FREE_GROUP || group == 0) return nullptr;
    uint64_t want = uint64_t(count) * size;
    if (want > 0xFFFFFFFFull - MinimumAllocation - 96 - 31) return nullptr;
    uint32_t need = uint32_t((want + 31) & ~uint64_t(31));
    std::lock_guard<std::mutex> hold(lock_of(group));
    GroupRecord *r = record_of(group);
    if (!r || r->Root != root) return nullptr;
    auto *first = reinterpret_cast<KivoMemoryPool *>(uintptr_t(group));
    KivoMemoryPool *pool = nullptr;
    if (fits(first, need, root, group, file, line)) {
        pool = first;
    } else if (KivoMemoryPool *recent = r->Hint) {
        // A wholly free pool goes back through the locked path, which frees it first.
        if (group_of(recent) == group && base_of(recent)->Size != recent->Size &&
            fits(recent, need, root, group, file, line))
            pool = recent;
    }
    if (!pool) return nullptr;
    KivoMemoryBlock *chosen = carve(pool, need, root, group, file, line);
    if (!chosen) return nullptr;
    void *data = data_of(chosen);
    std::memset(data, 0, need);
    return data;
}

}  // namespace

std::mutex *kivo_pool::lock_group_of(KivoMemoryPool *pool) {
    uint32_t g = group_of(pool);
    if (g == KIVO_FREE_GROUP) return nullptr;
    std::mutex *lock = &lock_of(g);
    lock->lock();
    return lock;
}

// ---- allocation ---------------------------------------------------------------

void *VnlKivoCallocMemory(uint32_t *rootVariable, uint32_t *groupVariable, uint32_t count, uint32_t size,
                          const char *file, int line) {
    static const char op[] = "VnlKivoCallocMemory";
    if (void *quick = quick_calloc(rootVariable, groupVariable, count, size, file, line)) return quick;
    enter(op, file, line);
    uint32_t root = 0;
    uint32_t group = groupVariable ? *groupVariable : 0;
    auto fail = [&]() {
        VnlKivoPoolCallocExit(file, line, "%s: fail %d/%d root %d group %016lX %s#%d\n", op, int(count),
                              int(size), int(root), static_cast<unsigned long>(group), kFile, __LINE__);
    };

    if (!rootVariable) {
        DebugOutput("%s: no root pointer %s#%d\n", op, source(file), line);
        fail();
    }
    if (*rootVariable == 0) {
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
    if (want > 0xFFFFFFFFull - MinimumAllocation - 96 - 31) fail();
    uint32_t need = uint32_t((want + 31) & ~uint64_t(31));
    if (trace())
        DebugOutput("%s: root %d group %016lX need %d %s#%d\n", op, int(root),
                    static_cast<unsigned long>(group), int(need), source(file), line);

    // The caller's group is locked from here on; a new group's once it has its pool.
    std::mutex *own = group != KIVO_FREE_GROUP ? &lock_of(group) : nullptr;
    if (own) own->lock();
    GroupRecord *record = own ? record_of(group) : nullptr;
    if (record && record->Root != root) record = nullptr;

    // The first pool of the caller's group or a free one with room.
    KivoMemoryPool *pool = nullptr;
    auto usable = [&](KivoMemoryPool *p) {
        uint32_t g = group_of(p);
        // A wholly free pool becomes free, except the first pool of a group:
        // its address is the group's identity, and a new group formed on it
        // would share that identity with the living one. Another group's
        // pool is looked at only when its lock is free: a busy one is in use.
        if (g != KIVO_FREE_GROUP && g != identity(p)) {
            std::mutex &lock = lock_of(g);
            bool mine = own && &lock == own;
            if (mine || lock.try_lock()) {
                if (group_of(p) == g && base_of(p)->Size == p->Size) leave_group(p, g);
                if (!mine) lock.unlock();
            }
            g = group_of(p);
        }
        if (g != group && g != KIVO_FREE_GROUP) return false;
        return fits(p, need, root, group, file, line);
    };
    // The group's own pools come first, so that one lifetime keeps to as few
    // pools as it needs: taking every free pool met on the way would spread
    // a request over several pools, and the connection guard counts pools.
    KivoMemoryPool *last = nullptr;
    if (group != KIVO_FREE_GROUP) {
        // Most groups fit their first pool, whose address is the group.
        KivoMemoryPool *first = record ? reinterpret_cast<KivoMemoryPool *>(uintptr_t(group))
                                       : pool_at(uintptr_t(group), root);
        if (first && group_of(first) == group && usable(first)) pool = first;
        KivoMemoryPool *recent = record ? record->Hint : nullptr;
        if (!pool && recent && group_of(recent) == group && usable(recent)) pool = recent;
        for (KivoMemoryPool *p = MemoryRoot[root]; p && !pool; p = p->Next)
            if (group_of(p) == group && usable(p)) pool = p;
    }
    for (KivoMemoryPool *p = MemoryRoot[root]; p && !pool; p = p->Next) {
        last = p;
        if (usable(p)) pool = p;
    }

    if (!pool) {
        uint32_t poolSize = need <= MinimumAllocation ? MinimumAllocation : need + MinimumAllocation;
        auto *p = static_cast<KivoMemoryPool *>(std::calloc(1, std::size_t(poolSize) + 96 + sizeof(PoolTail)));
        if (!p) {
            DebugOutput("%s: error calloc failed %s#%d\n", op, source(file), line);
            fail();
        }
        ++PoolCount[root];
        p->Signature = PoolSignature;
        p->Size = poolSize;
        p->Group = KIVO_FREE_GROUP;
        p->Next = nullptr;
        stamp(p, file, line);
        p->Name = NewPoolName;
        tail_of(p)->Root = root;
        tail_of(p)->Dirty = 0;  // fresh from the heap, all zero
        make_free(p, file, line);
        index_pool(p);
        if (last) last->Next = p;
        else MemoryRoot[root] = p;
        if (trace())
            DebugOutput("%s: new pool %016lX/%5d root %d %s#%d\n", op, word(p), int(poolSize), int(root),
                        source(file), line);
        if (usable(p)) pool = p;
        else fail();
    }

    // A free pool joins the caller's group; a new group is named by its pool.
    if (group_of(pool) == KIVO_FREE_GROUP) {
        if (group == KIVO_FREE_GROUP) {
            uint32_t fresh = identity(pool);
            own = &lock_of(fresh);
            own->lock();
            record = add_record(fresh, root);
            pool->Name = UsedPoolName;
            join_group(pool, fresh);
        } else {
            join_group(pool, group);
            pool->Name = GetPoolName(root, group);
            if (record) ++record->Pools;
        }
        stamp(pool, file, line);
    }
    group = group_of(pool);
    if (groupVariable && *groupVariable != group) *groupVariable = group;
    if (record && pool != reinterpret_cast<KivoMemoryPool *>(uintptr_t(group))) record->Hint = pool;

    KivoMemoryBlock *chosen = carve(pool, need, root, group, file, line);
    if (!chosen) fail();

    void *data = data_of(chosen);
    uint32_t cats = Categories;
    if ((cats & (KIVO_DEBUG_MEMORY | KIVO_DEBUG_MEMORYTRACE)) ||
        ((cats & KIVO_DEBUG_MEMORYSUMMARY) && size > BiggestBlock))
        DebugOutput("%s: used %016lX %d/%d group %016lX %s#%d\n", op, word(data), int(size), int(count),
                    static_cast<unsigned long>(group), source(file), line);
    if (cats & kMemoryDebug) BiggestBlock = size;
    if (own) own->unlock();
    leave();
    std::memset(data, 0, need);
    return data;
}

// ---- free ---------------------------------------------------------------------

void VnlKivoFreeMemoryEx(void *pointer, const char *file, int line) {
    static const char op[] = "VnlKivoFreeMemoryEx";
    if (!pointer) {
        DebugOutput("%s: %016lX %s#%d\n", op, 0ul, source(file), line);
        DebugBreakPoint(file, line, "...stopping\n");
        return;
    }
    // Under section 0 a pool is neither released nor joins a group; a
    // group may still release it meanwhile, and then it is free.
    HeldPool held;
    KivoMemoryPool *pool = nullptr;
    if (hold_pool_of(pointer, false, held)) {
        pool = held.Pool;
    } else {
        std::lock_guard<std::mutex> hold(bucket_of(reinterpret_cast<uintptr_t>(pointer) - 32));
        pool = pool_holding(static_cast<char *>(pointer) - 32);
    }
    auto *b = reinterpret_cast<KivoMemoryBlock *>(static_cast<char *>(pointer) - 32);
    uint32_t signature = pool ? b->Signature : 0;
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
    free_block(pool, b, file, line);
    held.release();
}

namespace {

// A used block of a living group freed under the group's lock alone; false
// when the locked path has to look.
bool quick_free(void *pointer, const char *file, int line) {
    if (!pointer || !quiet()) return false;
    HeldPool held;
    if (!hold_pool_of(pointer, true, held)) return false;
    auto *b = reinterpret_cast<KivoMemoryBlock *>(static_cast<char *>(pointer) - 32);
    bool used = b->Signature == UsedSignature;
    if (used) free_block(held.Pool, b, file, line);
    held.release();
    return used;
}

}  // namespace

void VnlKivoFreeMemory(void *pointer, const char *file, int line) {
    if (quick_free(pointer, file, line)) return;
    enter("VnlKivoFreeMemory", file, line);
    VnlKivoFreeMemoryEx(pointer, file, line);
    leave();
}

void VnlKivoFreePointer(void *pointerVariable, const char *file, int line) {
    void **variable = static_cast<void **>(pointerVariable);
    if (!variable || !*variable) return;
    if (quick_free(*variable, file, line)) {
        *variable = nullptr;
        return;
    }
    enter("VnlKivoFreePointer", file, line);
    VnlKivoFreeMemoryEx(*variable, file, line);
    *variable = nullptr;
    leave();
}

int VnlKivoCheckMemory(const void *pointer, const char *file, int line) {
    static const char op[] = "VnlKivoCheckMemory";
    if (!pointer) return 0;
    auto *b = reinterpret_cast<const KivoMemoryBlock *>(static_cast<const char *>(pointer) - 32);
    HeldPool held;
    if (quiet()) {
        if (hold_pool_of(pointer, true, held)) {
            uint32_t signature = b->Signature;
            held.release();
            return signature == UsedSignature ? 1 : 0;
        }
        // No pool at all: no block, whatever section 0 would say.
        std::lock_guard<std::mutex> hold(bucket_of(reinterpret_cast<uintptr_t>(b)));
        if (!pool_holding(b)) return 0;
    }
    enter(op, file, line);
    uint32_t signature = 0;
    if (hold_pool_of(pointer, false, held)) {
        signature = b->Signature;
        held.release();
    } else {
        std::lock_guard<std::mutex> hold(bucket_of(reinterpret_cast<uintptr_t>(b)));
        if (pool_holding(b)) signature = b->Signature;
    }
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
            uint32_t g = group_of(p);
            std::mutex *lock = g != KIVO_FREE_GROUP ? &lock_of(g) : nullptr;
            if (lock) lock->lock();
            // Blocks in memory order from the first; only a used block's data counts.
            for (KivoMemoryBlock *b = first_block(p); b; b = physical_next(p, b)) {
                uint64_t data = uint64_t(reinterpret_cast<uintptr_t>(b)) + 32;
                if (from < data) break;
                if (to <= data + b->Size) {
                    found = b->Signature == UsedSignature ? 1 : 0;
                    break;
                }
            }
            if (lock) lock->unlock();
            break;
        }
    leave();
    return found;
}

// ---- groups, ageing, roots and names --------------------------------------------

void VnlKivoClearPool(uint32_t root, uint32_t group, const char *file, int line) {
    static const char op[] = "VnlKivoClearPool";
    bool real = group != 0 && group != KIVO_FREE_GROUP;
    if (real && valid_root(root) && quiet()) {
        // A group of one pool is released under its own lock.
        std::lock_guard<std::mutex> hold(lock_of(group));
        GroupRecord *r = record_of(group);
        if (r && r->Root == root && r->Pools == 1) {
            auto *p = reinterpret_cast<KivoMemoryPool *>(uintptr_t(group));
            drop_record(group);
            stamp(p, file, line);
            p->Name = FreePoolName;
            make_free(p, file, line);
            make_groupless(p);
            return;
        }
    }
    enter(op, file, line);
    if (!valid_root(root)) {
        DebugOutput("%s: invalid root %d %s#%d\n", op, int(root), source(file), line);
    } else if (real) {
        std::lock_guard<std::mutex> hold(lock_of(group));
        drop_record(group);
        for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next) {
            if (group_of(p) != group) continue;
            if (trace())
                DebugOutput("%s: clear %016lX root %d group %016lX %s#%d\n", op, word(p), int(root),
                            static_cast<unsigned long>(group), source(file), line);
            stamp(p, file, line);
            p->Name = FreePoolName;
            make_free(p, file, line);
            make_groupless(p);
        }
    }
    leave();
}

void VnlKivoReleaseMemoryPool(uint32_t age, const char *file, int line) {
    static const char op[] = "VnlKivoReleaseMemoryPool";
    enter(op, file, line);
    uint64_t current = now();
    for (uint32_t r = 1; r < KIVO_MEMORY_ROOTS; ++r) {
        KivoMemoryPool *prev = nullptr;
        for (KivoMemoryPool *p = MemoryRoot[r]; p;) {
            KivoMemoryPool *next = p->Next;
            // A free pool is only touched under section 0.
            if (group_of(p) == KIVO_FREE_GROUP && p->Time != 0 && current > uint64_t(p->Time) + age) {
                if (prev) prev->Next = next;
                else MemoryRoot[r] = next;
                if (trace())
                    DebugOutput("%s: release %016lX root %d %s#%d\n", op, word(p), int(r), source(file), line);
                unindex_pool(p);
                std::free(p);
                --PoolCount[r];
            } else {
                prev = p;
            }
            p = next;
        }
    }
    leave();
}

uint32_t VnlKivoGroupedPoolCount(uint32_t root) {
    return valid_root(root) ? __atomic_load_n(&g_grouped[root], __ATOMIC_RELAXED) : 0;
}

uint32_t VnlKivoFreePoolCount(uint32_t root) {
    if (!valid_root(root)) return 0;
    uint32_t free = 0;
    enter("VnlKivoFreePoolCount", kFile, __LINE__);
    for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next) {
        uint32_t g = group_of(p);
        if (g == KIVO_FREE_GROUP) {
            ++free;
        } else if (g != identity(p)) {
            // A pool whose group is busy is in use.
            std::mutex &lock = lock_of(g);
            if (lock.try_lock()) {
                if (base_of(p)->Size == p->Size) ++free;
                lock.unlock();
            }
        }
    }
    leave();
    return free;
}

void VnlKivoFreePools(uint32_t root, const char *file, int line) {
    static const char op[] = "VnlKivoFreePools";
    enter(op, file, line);
    DebugOutput("%s: %s#%d\n", op, source(file), line);
    if (!valid_root(root)) {
        DebugOutput("%s: invalid root %d %s#%d\n", op, int(root), source(file), line);
    } else {
        for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next) {
            uint32_t g = group_of(p);
            if (g == KIVO_FREE_GROUP) continue;
            std::lock_guard<std::mutex> hold(lock_of(g));
            if (GroupRecord *r = record_of(g))
                if (r->Root == root) drop_record(g);
        }
        for (KivoMemoryPool *p = MemoryRoot[root]; p;) {
            KivoMemoryPool *next = p->Next;
            unindex_pool(p);
            std::free(p);
            p = next;
        }
        MemoryRoot[root] = nullptr;
        PoolCount[root] = 0;
        __atomic_store_n(&g_grouped[root], 0, __ATOMIC_RELAXED);
    }
    leave();
}

void NamePool(uint32_t root, uint32_t group, const char *name) {
    for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next)
        if (group_of(p) == group) p->Name = name;
}

const char *GetPoolName(uint32_t root, uint32_t group) {
    if (valid_root(root))
        for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next)
            if (group_of(p) == group) return p->Name;
    return UsedPoolName;
}

void VnlKivoNamePool(uint32_t root, uint32_t group, const char *name, const char *file, int line) {
    static const char op[] = "VnlKivoNamePool";
    if (valid_root(root) && group != KIVO_FREE_GROUP && group != 0 && quiet()) {
        // A group of one pool is named under its own lock.
        std::lock_guard<std::mutex> hold(lock_of(group));
        GroupRecord *r = record_of(group);
        if (r && r->Root == root && r->Pools == 1) {
            reinterpret_cast<KivoMemoryPool *>(uintptr_t(group))->Name = name;
            return;
        }
    }
    enter(op, file, line);
    if (!valid_root(root)) {
        DebugOutput("%s: invalid root %d %s#%d\n", op, int(root), source(file), line);
    } else {
        std::mutex *lock = group != KIVO_FREE_GROUP ? &lock_of(group) : nullptr;
        if (lock) lock->lock();
        NamePool(root, group, name);
        if (lock) lock->unlock();
    }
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
        free += int(base->Size);
    }
    DebugOutput("%s: number %d total %d free %d\n", op, number, total, free);
}
