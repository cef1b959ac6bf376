// Memory pools: block and pool sizes, roots and groups, first fit and
// splitting, merging, group release, ageing, naming, dumps and the fatal paths.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <vector>

#include "kivo_test.h"
#include "webagent/base/pool.h"

using namespace kivo_test;

namespace {

// Valid only for a pointer exactly as the allocator returned it, since the block header fills the
// 32 bytes before it.
KivoMemoryBlock *header(void *p) { return reinterpret_cast<KivoMemoryBlock *>(static_cast<char *>(p) - 32); }
// The pool embeds a block header at offset 32 that stands for no memory of its own. Its Next heads
// the free list and its Size holds the pool's total of free bytes, which is how the tests tell a
// wholly free pool.
KivoMemoryBlock *base(KivoMemoryPool *p) { return reinterpret_cast<KivoMemoryBlock *>(reinterpret_cast<char *>(p) + 32); }

// The first block header lies at offset 64, so the first usable byte is at 96. The upper limit is
// inclusive because a block of size 0 at the very end has its pointer there.
bool inside(KivoMemoryPool *pool, void *p) {
    auto a = reinterpret_cast<uintptr_t>(p), s = reinterpret_cast<uintptr_t>(pool);
    return a >= s + 96 && a <= s + 96 + pool->Size;
}

// Bytes from the pool's start to its last block's end, walking the blocks.
uint32_t tiled_bytes(KivoMemoryPool *pool) {
    auto *b = reinterpret_cast<KivoMemoryBlock *>(reinterpret_cast<char *>(pool) + 64);
    uintptr_t start = reinterpret_cast<uintptr_t>(pool), end = 0;
    // The count bounds the walk, so a damaged size cannot keep the test looping.
    for (int i = 0; i < 100000; ++i) {
        end = reinterpret_cast<uintptr_t>(b) + 32 + b->Size;
        // A whole pool ends at Size + 96: 64 bytes of headers, one block header of 32 and Size
        // bytes. Stopping from Size + 64 on keeps the walk from reading a header beyond the last
        // block.
        if (end >= start + pool->Size + 64) break;
        b = reinterpret_cast<KivoMemoryBlock *>(end);
    }
    return uint32_t(end - start);
}

// Root and group are references because the allocator writes the assigned values back, and later
// calls must pass the same variables to stay in the same pool.
void *calloc_in(uint32_t &root, uint32_t &group, uint32_t count, uint32_t size) {
    return VnlKivoCallocMemory(&root, &group, count, size, "test", __LINE__);
}

// The fatal paths leave their last message in this file, where it outlives the process that wrote
// it.
std::string console_text() { return read_file(wbem_dir() + "/console.bug"); }

}  // namespace

TEST(KivoPools, BlocksAreRoundedToThirtyTwoAndZeroed) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    // The product of count and size is what gets rounded: 3 x 11 is 33 and takes 64 bytes. A
    // product of 0 still returns a usable pointer, to a block that is a header with no data.
    struct Case { uint32_t count, size, block; } cases[] = {
        {1, 1, 32}, {1, 33, 64}, {1, 0, 0}, {0, 5, 0}, {3, 11, 64}, {2, 32, 64}, {1, 32, 32},
    };
    for (const auto &c : cases) {
        auto *p = static_cast<unsigned char *>(calloc_in(root, group, c.count, c.size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(header(p)->Size, c.block) << c.count << "x" << c.size;
        EXPECT_EQ(header(p)->Signature, UsedSignature);
        EXPECT_STREQ(header(p)->File, "test");
        for (uint32_t i = 0; i < c.block; ++i) ASSERT_EQ(p[i], 0);
        // The block is dirtied before it is freed, so that a later case that gets the same memory
        // fails if the allocator relies on fresh heap memory being zero.
        std::memset(p, 0xAB, c.block);
        VnlKivoFreeMemory(p, "test", __LINE__);
    }
    VnlKivoFreePools(root, "test", __LINE__);
}

TEST(KivoPools, PoolSizesAndTheirHeapBlocks) {
    // A request of up to 65536 bytes gets a standard pool. The larger one, 65568, gets 131104,
    // which is the request plus 65536, so that room for further blocks remains.
    struct Case { uint32_t request, pool; } cases[] = {{1, 65536}, {65536, 65536}, {65568, 131104}};
    for (const auto &c : cases) {
        uint32_t root = 0, group = KIVO_FREE_GROUP;
        void *p = calloc_in(root, group, 1, c.request);
        KivoMemoryPool *pool = MemoryRoot[root];
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->Signature, PoolSignature);
        EXPECT_EQ(pool->Size, c.pool) << c.request;
        // The blocks and their headers must cover the pool without a gap: for 65536 the walk ends
        // at 65632, the same number of bytes that the heap block must hold at least.
        EXPECT_EQ(tiled_bytes(pool), c.pool + 96) << c.request;
        EXPECT_GE(malloc_usable_size(pool), size_t(c.pool) + 96);
        EXPECT_EQ(PoolCount[root], 1u);
        EXPECT_TRUE(inside(pool, p));
        VnlKivoFreePools(root, "test", __LINE__);
        EXPECT_EQ(PoolCount[root], 0u);
        EXPECT_EQ(MemoryRoot[root], nullptr);
    }
}

TEST(KivoPools, RootAndGroupAreAssignedAndReused) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    void *a = calloc_in(root, group, 1, 100);
    // Root 0 means unassigned, so valid roots run from 1 to 49 and the first allocation picks one.
    ASSERT_GE(root, 1u);
    ASSERT_LE(root, 49u);
    KivoMemoryPool *pool = MemoryRoot[root];
    // A new group is numbered with the low 32 bits of the address of its first pool. The number is
    // therefore tied to that pool staying with the group.
    EXPECT_EQ(group, uint32_t(reinterpret_cast<uintptr_t>(pool)));
    EXPECT_EQ(pool->Group, group);
    EXPECT_STREQ(pool->Name, "Used Pool");
    void *b = calloc_in(root, group, 1, 100);
    EXPECT_TRUE(inside(pool, b));
    EXPECT_EQ(PoolCount[root], 1u);
    // Another new group does not share the first group's pool.
    uint32_t other = KIVO_FREE_GROUP;
    void *c = calloc_in(root, other, 1, 100);
    EXPECT_FALSE(inside(pool, c));
    EXPECT_EQ(PoolCount[root], 2u);
    // New pools are added behind the existing ones, so MemoryRoot still points at the first
    // group's pool and Next reaches this one.
    EXPECT_EQ(other, uint32_t(reinterpret_cast<uintptr_t>(pool->Next)));
    // Without a group variable the allocation is in group 0.
    void *d = VnlKivoCallocMemory(&root, nullptr, 1, 8, "test", __LINE__);
    EXPECT_EQ(PoolCount[root], 3u);
    EXPECT_EQ(pool->Next->Next->Group, 0u);
    EXPECT_TRUE(inside(pool->Next->Next, d));
    (void)a;
    VnlKivoFreePools(root, "test", __LINE__);
}

// A free block of `size` bytes at the front of a fresh pool, a used guard after it.
struct FrontHole {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    void *hole = nullptr;
    KivoMemoryPool *pool = nullptr;
    explicit FrontHole(uint32_t size) {
        hole = calloc_in(root, group, 1, size);
        // The guard keeps the hole from merging with the free rest of the pool, which would leave
        // no block of a known size to test.
        calloc_in(root, group, 1, 32);
        pool = MemoryRoot[root];
        VnlKivoFreeMemory(hole, "test", __LINE__);
    }
    // Each hole has a root of its own, and freeing the root also releases the blocks that a test
    // took from it.
    ~FrontHole() { VnlKivoFreePools(root, "test", __LINE__); }
};

TEST(KivoPools, FirstFitUsesWholeOrSplits) {
    {
        FrontHole h(96);  // 64 spare bytes do not split
        void *p = calloc_in(h.root, h.group, 1, 32);
        EXPECT_EQ(p, h.hole);
        EXPECT_EQ(header(p)->Size, 96u);
    }
    {
        // Taking 32 of 128 bytes leaves 96: 32 for the header of the remainder and 64 of data.
        // With the 96-byte hole just 64 would be left, and the block is handed out whole, so its
        // Size can exceed the rounded request.
        FrontHole h(128);
        void *p = calloc_in(h.root, h.group, 1, 32);
        EXPECT_EQ(p, h.hole);
        EXPECT_EQ(header(p)->Size, 32u);
        // In a used block that was split, Next leads to the remainder, which must start right
        // where the 32 data bytes end.
        KivoMemoryBlock *rest = header(p)->Next;
        EXPECT_EQ(reinterpret_cast<char *>(rest), static_cast<char *>(p) + 32);
        EXPECT_EQ(rest->Signature, FreeSignature);
        EXPECT_EQ(rest->Size, 64u);
        EXPECT_EQ(rest->Previous, header(p));
        EXPECT_EQ(base(h.pool)->Next, rest);  // first in the free list
        // The next allocation that fits takes the remainder whole.
        void *q = calloc_in(h.root, h.group, 1, 64);
        EXPECT_EQ(header(q), rest);
    }
}

TEST(KivoPools, FreeMergesWithBothNeighbours) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    void *a = calloc_in(root, group, 1, 64);
    void *b = calloc_in(root, group, 1, 96);
    void *c = calloc_in(root, group, 1, 128);
    void *guard = calloc_in(root, group, 1, 32);
    KivoMemoryPool *pool = MemoryRoot[root];
    VnlKivoFreeMemory(a, "test", __LINE__);
    VnlKivoFreeMemory(c, "test", __LINE__);
    // The middle block goes last, so that both neighbours are free already and a single call has
    // to join three blocks.
    VnlKivoFreeMemory(b, "test", __LINE__);
    KivoMemoryBlock *merged = header(a);
    EXPECT_EQ(merged->Signature, FreeSignature);
    // The headers of b and c turn into data: 64 + 96 + 128 plus 2 x 32 makes 352 bytes.
    EXPECT_EQ(merged->Size, 64u + 96 + 128 + 64);
    EXPECT_EQ(base(pool)->Next, merged);
    // Previous links neighbours in memory, used or free. After a merge the block behind must point
    // at the joined one, or its own release would look at a header that no longer exists.
    EXPECT_EQ(header(guard)->Previous, merged);
    // Freeing the guard joins the rest of the pool: wholly free again.
    VnlKivoFreeMemory(guard, "test", __LINE__);
    EXPECT_EQ(base(pool)->Size, pool->Size);
    EXPECT_EQ(merged->Size, pool->Size);
    EXPECT_EQ(merged->Next, nullptr);
    VnlKivoFreePools(root, "test", __LINE__);
}

TEST(KivoPools, ClearedPoolServesAnyGroup) {
    uint32_t root = 0, first = KIVO_FREE_GROUP;
    calloc_in(root, first, 1, 1000);
    KivoMemoryPool *pool = MemoryRoot[root];
    VnlKivoClearPool(root, 0, "test", __LINE__);                 // group 0 is never cleared
    // These two numbers mark shared and unowned pools, so a caller whose group was never assigned
    // cannot wipe memory by clearing it.
    VnlKivoClearPool(root, KIVO_FREE_GROUP, "test", __LINE__);   // nor all ones
    EXPECT_EQ(pool->Group, first);
    VnlKivoClearPool(root, first, "test", __LINE__);
    EXPECT_EQ(pool->Group, KIVO_FREE_GROUP);
    EXPECT_EQ(base(pool)->Size, pool->Size);
    EXPECT_STREQ(pool->Name, "Free Pool");
    uint32_t zero = 0;
    // The request comes with group 0, which takes over the cleared pool and marks it as its own
    // instead of adding a second one.
    void *p = calloc_in(root, zero, 1, 10);
    EXPECT_TRUE(inside(pool, p));
    EXPECT_EQ(pool->Group, 0u);
    EXPECT_EQ(PoolCount[root], 1u);
    VnlKivoFreePools(root, "test", __LINE__);
}

TEST(KivoPools, AGroupKeepsItsFirstPoolWhileItLives) {
    uint32_t root = 0, a = KIVO_FREE_GROUP;
    void *first = calloc_in(root, a, 1, 64);
    KivoMemoryPool *pa = MemoryRoot[root];
    // Freeing the last block does not give the pool up: it still belongs to group a, unlike after
    // a clear.
    VnlKivoFreeMemory(first, "test", __LINE__);  // the pool is wholly free again
    uint32_t b = KIVO_FREE_GROUP;
    char *kept = static_cast<char *>(calloc_in(root, b, 1, 64));
    // If b took over this empty pool, it would also take its address as its number, and a and b
    // would be equal. Clearing a would then wipe b's data, which the lines below show to survive.
    EXPECT_NE(b, a);                             // two living groups, two identities
    EXPECT_FALSE(inside(pa, kept));
    std::strcpy(kept, "b's data");
    VnlKivoClearPool(root, a, "test", __LINE__);
    EXPECT_STREQ(kept, "b's data");
    EXPECT_EQ(VnlKivoCheckMemory(kept, "test", __LINE__), 1);
    // Another pool of a group that is wholly free serves other groups.
    uint32_t c = KIVO_FREE_GROUP;
    calloc_in(root, c, 1, 64);
    // 70000 bytes do not fit in a pool of 65536, so the group has to get a second one. Its number
    // comes from the first pool, which is why the second can be given away once empty.
    void *big = calloc_in(root, c, 1, 70000);    // c's second pool
    VnlKivoFreeMemory(big, "test", __LINE__);
    KivoMemoryPool *second = MemoryRoot[root];
    while (second && !inside(second, big)) second = second->Next;
    ASSERT_NE(second, nullptr);
    uint32_t d = 0;
    // The same large size is asked for again, since the smaller pools cannot serve it and the
    // second pool of c is the one that fits.
    void *p = calloc_in(root, d, 1, 70000);
    EXPECT_TRUE(inside(second, p));
    EXPECT_EQ(second->Group, 0u);
    VnlKivoFreePools(root, "test", __LINE__);
}

TEST(KivoPools, ReleaseReturnsOldFreePoolsOnly) {
    // A manual clock makes the ageing exact, without real waiting.
    ManualClock clock(2000000000);
    uint32_t root = 0, g1 = KIVO_FREE_GROUP, g2 = KIVO_FREE_GROUP;
    calloc_in(root, g1, 1, 10);
    calloc_in(root, g2, 1, 10);
    ASSERT_EQ(PoolCount[root], 2u);
    VnlKivoClearPool(root, g1, "test", __LINE__);
    // The clock advances in milliseconds while the release takes seconds. This reaches an age of
    // exactly 100 seconds, which is kept; the extra second below makes it 101, and the pool goes.
    OSAdvanceClock(100 * 1000);
    VnlKivoReleaseMemoryPool(100, "test", __LINE__);  // not older than 100 seconds
    EXPECT_EQ(PoolCount[root], 2u);
    OSAdvanceClock(1000);
    VnlKivoReleaseMemoryPool(100, "test", __LINE__);
    EXPECT_EQ(PoolCount[root], 1u);  // the used pool of g2 stays
    // Removing the first pool must also move the root on to the next one, or MemoryRoot would
    // point at freed memory.
    EXPECT_EQ(MemoryRoot[root]->Group, g2);
    VnlKivoClearPool(root, g2, "test", __LINE__);
    OSAdvanceClock(200 * 1000);
    VnlKivoReleaseMemoryPool(100, "test", __LINE__);
    EXPECT_EQ(PoolCount[root], 0u);
    // With its last pool released, the root is empty again.
    EXPECT_EQ(MemoryRoot[root], nullptr);
}

TEST(KivoPools, NamesFollowTheGroup) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    calloc_in(root, group, 1, 10);
    static const char name[] = "127.0.0.1";
    VnlKivoNamePool(root, group, name, "test", __LINE__);
    EXPECT_STREQ(MemoryRoot[root]->Name, name);
    // The name was given before this pool existed, so the new pool has to take it over from its
    // group.
    calloc_in(root, group, 1, 70000);  // a second pool of the group
    ASSERT_NE(MemoryRoot[root]->Next, nullptr);
    EXPECT_STREQ(MemoryRoot[root]->Next->Name, name);
    EXPECT_STREQ(GetPoolName(root, group), name);
    // A group that has no pool in the root gets the default name and not null.
    EXPECT_STREQ(GetPoolName(root, 12345), "Used Pool");
    VnlKivoFreePools(root, "test", __LINE__);
}

TEST(KivoPools, CheckAndFreePointer) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    char *p = static_cast<char *>(calloc_in(root, group, 1, 64));
    static const char literal[] = "not a pool block";
    EXPECT_EQ(VnlKivoCheckMemory(p, "test", __LINE__), 1);
    // The address lies within a living block, yet it is refused: the check accepts the start of a
    // block's data and not just any address in a pool.
    EXPECT_EQ(VnlKivoCheckMemory(p + 8, "test", __LINE__), 0);  // not on a block boundary
    EXPECT_EQ(VnlKivoCheckMemory(literal, "test", __LINE__), 0);
    EXPECT_EQ(VnlKivoCheckMemory(nullptr, "test", __LINE__), 0);
    // The variable is passed by address so that it can be set to null, which makes the repeated
    // call below harmless.
    VnlKivoFreePointer(&p, "test", __LINE__);
    EXPECT_EQ(p, nullptr);
    VnlKivoFreePointer(&p, "test", __LINE__);  // a null variable: nothing
    VnlKivoFreePointer(nullptr, "test", __LINE__);
    VnlKivoFreePools(root, "test", __LINE__);
}

TEST(KivoPools, ThreadsShareARoot) {
    // The thread function is a lambda without captures, so it can reach the root and the counter
    // only because they are static.
    static uint32_t root = 0;
    static std::atomic<int> done{0};
    std::filesystem::create_directories(wbem_dir());  // a fatal stop leaves its line
    uint32_t g = KIVO_FREE_GROUP;
    // This runs before the threads start, so all four find the root already assigned and compete
    // for the same one. Each still has a group of its own, and so its own pools.
    calloc_in(root, g, 1, 1);  // assigns the root
    for (int t = 0; t < 4; ++t)
        OSStartThread("pool", [](void *) {
            uint32_t group = KIVO_FREE_GROUP;
            std::vector<void *> blocks;
            for (int i = 0; i < 400; ++i) {
                blocks.push_back(VnlKivoCallocMemory(&root, &group, 1, uint32_t(i % 300), "thread", __LINE__));
                // Every third round frees the oldest block, so holes open at the front while new
                // blocks arrive behind. Of 400 blocks 134 are freed singly, and the clear at the
                // end releases the other 266. Sizes run from 0 to 299.
                if (i % 3 == 0) {
                    VnlKivoFreeMemory(blocks.front(), "thread", __LINE__);
                    blocks.erase(blocks.begin());
                }
            }
            VnlKivoClearPool(root, group, "thread", __LINE__);
            // The counter rises after the last pool call of the thread, so a count of 4 means that
            // nobody touches the root any more.
            ++done;
            OSEndThread("pool");
        }, 0, nullptr);
    // The wait is limited to about ten seconds, so a deadlock shows as a failure and not as a
    // hang.
    for (int i = 0; i < 1000 && done < 4; ++i) OSSleep(10);
    // The test must stop here if a thread is still running, because the walk below reads the pools
    // without a lock and then frees them.
    ASSERT_EQ(done.load(), 4);
    for (KivoMemoryPool *p = MemoryRoot[root]; p; p = p->Next) {
        EXPECT_EQ(p->Signature, PoolSignature);
        if (p->Group == KIVO_FREE_GROUP) {
            // A pool without an owner must be free to the last byte; a lost update between threads
            // would show up in this total.
            EXPECT_EQ(base(p)->Size, p->Size);
        }
    }
    VnlKivoFreePools(root, "test", __LINE__);
}

class KivoPoolDebug : public DebugFileTest {};

TEST_F(KivoPoolDebug, TraceAndSummaryLines) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    Categories = KIVO_DEBUG_MEMORY;
    void *p = VnlKivoCallocMemory(&root, &group, 1, 5, "traced", 11);
    VnlKivoFreeMemory(p, "traced", 12);
    char used[128];
    // Addresses and groups are written with 16 hex digits, and the element size comes before the
    // count, so 1 x 5 bytes reads 5/1.
    std::snprintf(used, sizeof used, "VnlKivoCallocMemory: used %016lX 5/1 group %016lX traced#11\n",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)), static_cast<unsigned long>(group));
    EXPECT_NE(text().find(used), std::string::npos);
    // The address digits start at offset 26 of the expected line, right after
    // "VnlKivoCallocMemory: used ", and are reused so that both lines must name the same block.
    EXPECT_NE(text().find("VnlKivoFreeMemoryEx: " + std::string(used + 26, 16) + " traced#12\n"), std::string::npos);
    // Summary alone: only a growing element size is written.
    Categories = KIVO_DEBUG_MEMORYSUMMARY;
    // The largest size seen is shared by the whole process. Without this reset an allocation from
    // an earlier test could keep the line for 40 from being written. After it, 40 is written, 30
    // is not and 50 is.
    BiggestBlock = 0;
    VnlKivoCallocMemory(&root, &group, 1, 40, "summary", 1);
    VnlKivoCallocMemory(&root, &group, 1, 30, "summary", 2);
    VnlKivoCallocMemory(&root, &group, 1, 50, "summary", 3);
    EXPECT_NE(text().find("summary#1\n"), std::string::npos);
    EXPECT_EQ(text().find("summary#2\n"), std::string::npos);
    EXPECT_NE(text().find("summary#3\n"), std::string::npos);
    Categories = 0;
    // 500 would be a new largest size, but with no category set nothing is traced. The messages
    // checked below still appear, so they do not depend on the categories.
    VnlKivoCallocMemory(&root, &group, 1, 500, "quiet", 1);
    EXPECT_EQ(text().find("quiet"), std::string::npos);
    VnlKivoFreePools(root, "test", 77);
    EXPECT_NE(text().find("VnlKivoFreePools: test#77\n"), std::string::npos);
    // An invalid root is reported and the call returns, unlike a failed allocation, which ends the
    // process. Valid roots end at 49, so 50 is the first one refused.
    VnlKivoFreePools(50, "test", 78);
    VnlKivoClearPool(0, 1, "test", 79);
    VnlKivoNamePool(99, 1, "x", "test", 80);
    EXPECT_NE(text().find("VnlKivoFreePools: invalid root 50 test#78\n"), std::string::npos);
    EXPECT_NE(text().find("VnlKivoClearPool: invalid root 0 test#79\n"), std::string::npos);
    EXPECT_NE(text().find("VnlKivoNamePool: invalid root 99 test#80\n"), std::string::npos);
}

TEST_F(KivoPoolDebug, DumpOfOneRoot) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    void *a = calloc_in(root, group, 1, 64);
    calloc_in(root, group, 1, 32);
    // The block in front is freed while the second one stays, so the dump has a free block of
    // exactly 64 bytes to show.
    VnlKivoFreeMemory(a, "test", __LINE__);
    VnlKivoDumpPools(root);
    VnlKivoDumpPools(0);
    std::string t = text();
    EXPECT_NE(t.find("VnlKivoDumpPools: root " + std::to_string(root) + "\n"), std::string::npos);
    EXPECT_NE(t.find("Used Pool("), std::string::npos);
    EXPECT_NE(t.find("/   64'free'] "), std::string::npos);
    EXPECT_NE(t.find("VnlKivoDumpPools: number 1 total 65536 free "), std::string::npos);
    EXPECT_NE(t.find("VnlKivoDumpPools: invalid root 0\n"), std::string::npos);
    VnlKivoFreePools(root, "test", __LINE__);
}

namespace {

// The callback allocates from this root and group, which start unassigned, so the first line
// printed creates a new root in the middle of the dump.
struct Page {
    std::string text;
    uint32_t root = 0, group = KIVO_FREE_GROUP;
};

// A print callback that itself allocates, as page tags do.
int page_print(void *context, const char *format, ...) {
    auto *page = static_cast<Page *>(context);
    char line[2048];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // The dump must allow pool calls from within its own output; a lock held across the callback
    // that this allocation also needs would block it.
    VnlKivoCallocMemory(&page->root, &page->group, 1, 16, "page", __LINE__);
    page->text += line;
    return n;
}

}  // namespace

TEST(KivoPoolDumps, HtmlAndScriptPages) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    void *a = calloc_in(root, group, 1, 64);
    VnlKivoNamePool(root, group, "dumped", "test", __LINE__);
    Page page;
    // Root in the query counts from 0 while the pool functions count from 1, hence the
    // subtraction. The parameter in front and the line end behind it must not disturb the parsing.
    std::string query = "x=1&Root=" + std::to_string(root - 1) + "\r\n";
    VnlKivoDumpMemoryObject(&page, query.c_str(), page_print);
    std::string t = page.text;
    // Searching backwards from position 0 can match only at the very beginning, so nothing may be
    // printed before the heading of the selected root.
    EXPECT_EQ(t.rfind("Memory Root " + std::to_string(root) + "\r\n", 0), 0u) << t.substr(0, 200);
    EXPECT_NE(t.find("\r\n  Pool[ 0] is "), std::string::npos);
    EXPECT_NE(t.find("  Name <b>dumped</b> Size <b>65536</b> bytes\r\n"), std::string::npos);
    char link[128];
    std::snprintf(link, sizeof link, "      used <a href='dbgdump.htm?Address=%016lX&Size=64'",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)));
    EXPECT_NE(t.find(link), std::string::npos);
    EXPECT_NE(t.find("      <b>free</b> <b title='Block = "), std::string::npos);
    EXPECT_EQ(t.find("Total Memory in all pools"), std::string::npos);  // a root was selected
    // The callback's own root exists by now, but it is not the one selected and must not be
    // listed.
    EXPECT_EQ(t.find("Memory Root " + std::to_string(page.root) + "\r\n"), std::string::npos);

    Page all;
    VnlKivoDumpMemoryObject(&all, "", page_print);
    EXPECT_NE(all.text.find("Memory Root " + std::to_string(root) + "\r\n"), std::string::npos);
    EXPECT_NE(all.text.find("\r\n  Total Memory in all pools = 65536\r\n  Total Free Memory in all pools = "),
              std::string::npos);

    Page script;
    VnlKivoDumpMemoryPoolObject(&script, page_print);
    // The script page numbers its arrays from 0, like the query and unlike MemoryRoot.
    EXPECT_NE(script.text.find("MemoryPool[0] = new ObjectMemoryPool(\r\n0,\r\n\""), std::string::npos);
    EXPECT_NE(script.text.find(",\r\n65536,\r\n"), std::string::npos);
    EXPECT_NE(script.text.find("\"dumped\");\r\n"), std::string::npos);
    EXPECT_NE(script.text.find("MemoryRoot[0] = new ObjectMemoryRoot(\r\n"), std::string::npos);
    EXPECT_NE(script.text.find("\r\nMemoryRootCount = "), std::string::npos);
    VnlKivoFreePools(root, "test", __LINE__);
    VnlKivoFreePools(page.root, "test", __LINE__);
}

class KivoPoolFatal : public DebugFileTest {
protected:
    void SetUp() override {
        DebugFileTest::SetUp();
        // The directory has to exist before a fatal stop, because the message file is written
        // there.
        std::filesystem::create_directories(wbem_dir());
    }
};

TEST_F(KivoPoolFatal, DoubleFreeEndsTheProcess) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    void *p = calloc_in(root, group, 1, 64);
    calloc_in(root, group, 1, 64);
    // The statement runs in a child process, so the frees and the exit leave the pools of this
    // process as they were. Only the files written by the child remain to be read here.
    EXPECT_EXIT(
        {
            VnlKivoFreeMemory(p, "doublefree", 101);
            VnlKivoFreeMemory(p, "doublefree", 102);
        },
        ::testing::ExitedWithCode(1), "");
    std::string console = console_text();
    // The first line names the caller, the second the reason. The number 102 shows that the second
    // free was stopped and the first one passed.
    EXPECT_NE(console.find("VnlKivoPoolCallocExit doublefree#102\nVnlKivoFreeMemoryEx: already free "),
              std::string::npos)
        << console;
    EXPECT_NE(text().find("VnlKivoFreeMemoryEx: already free "), std::string::npos);
    EXPECT_EQ(file_mode(wbem_dir() + "/console.bug"), 0600u);
}

TEST_F(KivoPoolFatal, BadSignaturesAndSectionFailures) {
    static const char literal[64] = "a literal, not a block";
    // The offset of 32 makes the supposed header fall on the start of the literal, so the
    // signature is read from valid memory and simply does not match.
    EXPECT_EXIT(VnlKivoFreeMemory(const_cast<char *>(literal) + 32, "badfree", 1), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(console_text().find("VnlKivoPoolCallocExit badfree#1\nVnlKivoFreeMemoryEx: bad "), std::string::npos);
    auto nonBlocking = [] {
        // The flag is set in the child alone, so later allocations in this process still work.
        criticalSectionCheck = 1;
        uint32_t r = 0, g = KIVO_FREE_GROUP;
        VnlKivoCallocMemory(&r, &g, 1, 1, "nonblocking", 2);
    };
    EXPECT_EXIT(nonBlocking(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(console_text().find("VnlKivoPoolCallocExit nonblocking#2\nVnlKivoCallocMemory: not blocking pool#"),
              std::string::npos);
    // Counts and sizes whose product leaves 32 bits are no allocation.
    auto overflow = [] {
        uint32_t r = 0, g = KIVO_FREE_GROUP;
        // 65536 x 65537 is 4295032832, which is 65536 more than 32 bits can count. Cut to 32 bits
        // it would look like a modest request of 65536 bytes, and the caller would write far past
        // the block.
        VnlKivoCallocMemory(&r, &g, 0x10000, 0x10001, "overflow", 3);
    };
    EXPECT_EXIT(overflow(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(console_text().find("VnlKivoPoolCallocExit overflow#3\nVnlKivoCallocMemory: fail 65536/65537 root "),
              std::string::npos);
}

TEST_F(KivoPoolFatal, CorruptPoolsAreNotSurvived) {
    uint32_t root = 0, group = KIVO_FREE_GROUP;
    void *a = calloc_in(root, group, 1, 64);
    calloc_in(root, group, 1, 64);
    // Freeing the first block puts it on the free list ahead of the rest of the pool, so the next
    // allocation meets it first. The three damages below are each done in a child, so each starts
    // from this same sound state.
    VnlKivoFreeMemory(a, "test", __LINE__);
    KivoMemoryPool *pool = MemoryRoot[root];
    EXPECT_EXIT(
        {
            header(a)->Signature = UsedSignature;  // a used block on the free list
            calloc_in(root, group, 1, 1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(console_text().find("VnlKivoCallocMemory: bad link "), std::string::npos);
    // Free blocks are linked in rising address order. A block that follows itself would keep the
    // search going round for ever, so the link is checked before it is followed.
    EXPECT_EXIT(
        {
            header(a)->Next = header(a);  // a successor not above its block
            calloc_in(root, group, 1, 1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(console_text().find("VnlKivoCallocMemory: bad link ("), std::string::npos);
    // The free total can never exceed the pool: 65536 + 32 gives the 65568 reported below.
    EXPECT_EXIT(
        {
            base(pool)->Size = pool->Size + 32;
            calloc_in(root, group, 1, 1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(console_text().find("VnlKivoCallocMemory: improper size (65568 > 65536) root "), std::string::npos);
    // The damage stayed in the children, so these pools can still be freed normally.
    VnlKivoFreePools(root, "test", __LINE__);
}

TEST_F(KivoPoolFatal, FortyNineRootsAreAll) {
    auto allRoots = [] {
        // Each round starts with root 0 and so asks for a new root that is never returned. Sixty
        // rounds pass the limit of 49 however many are in use already, and running in a child
        // keeps the roots of this process free.
        for (int i = 0; i < 60; ++i) {
            uint32_t r = 0, g = KIVO_FREE_GROUP;
            VnlKivoCallocMemory(&r, &g, 1, 1, "roots", i);
        }
    };
    EXPECT_EXIT(allRoots(), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(text().find("VnlKivoCallocMemory: no roots available roots#"), std::string::npos);
    // Running out leaves the root at 0, which then fails the range check and makes the allocation
    // fatal. The group in the last message is still all ones, since no pool was found to number
    // it.
    EXPECT_NE(text().find("VnlKivoCallocMemory: root 0 out of range roots#"), std::string::npos);
    EXPECT_NE(console_text().find("VnlKivoCallocMemory: fail 1/1 root 0 group 00000000FFFFFFFF pool#"),
              std::string::npos);
}
