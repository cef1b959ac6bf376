// Memory pools of the web agent: 49 roots, each a chain of pools of at
// least 64 KB; a group of pools inside a root holds everything of one
// lifetime and goes back with one call. Blocks are zeroed, 32-byte rounded
// and carry the caller's source word and line.
#pragma once
#include <cstddef>
#include <cstdint>

#include "webagent/base/debug.h"

// Word order of the 32-byte pool header (i386).
struct KivoMemoryPool {
    uint32_t Signature;         // "pool"
    uint32_t Size;              // data capacity
    uint32_t Group;             // 0xFFFFFFFF while free
    KivoMemoryPool *Next;       // next pool of the root
    const char *File;           // last creation, assignment or release
    uint32_t Line;
    uint32_t Time;
    const char *Name;
};

// Word order of the 32-byte block header; the base header of a pool has
// the same shape ("base", largest free block, 0, first free block).
struct KivoMemoryBlock {
    uint32_t Signature;         // "free", "used" or "base"
    uint32_t Size;              // data bytes, a multiple of 32
    KivoMemoryBlock *Previous;  // the block before it in memory
    KivoMemoryBlock *Next;      // free: next free block; used: next block in memory
    const char *File;
    uint32_t Line;
    uint32_t Time;
    uint32_t Reserved;
};

static_assert(sizeof(KivoMemoryPool) == 32);
static_assert(offsetof(KivoMemoryPool, Size) == 4);
static_assert(offsetof(KivoMemoryPool, Group) == 8);
static_assert(offsetof(KivoMemoryPool, Next) == 12);
static_assert(offsetof(KivoMemoryPool, File) == 16);
static_assert(offsetof(KivoMemoryPool, Line) == 20);
static_assert(offsetof(KivoMemoryPool, Time) == 24);
static_assert(offsetof(KivoMemoryPool, Name) == 28);
static_assert(sizeof(KivoMemoryBlock) == 32);
static_assert(offsetof(KivoMemoryBlock, Size) == 4);
static_assert(offsetof(KivoMemoryBlock, Previous) == 8);
static_assert(offsetof(KivoMemoryBlock, Next) == 12);
static_assert(offsetof(KivoMemoryBlock, File) == 16);
static_assert(offsetof(KivoMemoryBlock, Line) == 20);
static_assert(offsetof(KivoMemoryBlock, Time) == 24);

constexpr uint32_t KivoSignature(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t PoolSignature = KivoSignature("pool");
constexpr uint32_t BaseSignature = KivoSignature("base");
constexpr uint32_t FreeSignature = KivoSignature("free");
constexpr uint32_t UsedSignature = KivoSignature("used");

constexpr int KIVO_MEMORY_ROOTS = 50;       // index 0 is never assigned
constexpr uint32_t MinimumAllocation = 0x10000;
constexpr uint32_t KIVO_FREE_GROUP = 0xFFFFFFFF;

extern KivoMemoryPool *MemoryRoot[KIVO_MEMORY_ROOTS];
extern "C" uint32_t PoolCount[KIVO_MEMORY_ROOTS];
extern int criticalSectionCheck;
extern uint32_t BiggestBlock;
extern const char NewPoolName[];
extern const char UsedPoolName[];
extern const char FreePoolName[];

void *VnlKivoCallocMemory(uint32_t *root, uint32_t *group, uint32_t count, uint32_t size,
                          const char *file, int line);
void VnlKivoFreeMemory(void *pointer, const char *file, int line);
// `pointerVariable` is the address of the caller's pointer variable.
void VnlKivoFreePointer(void *pointerVariable, const char *file, int line);
int VnlKivoCheckMemory(const void *pointer, const char *file, int line);
// 1 when [address, address + size) lies inside the data of one used block.
int VnlKivoIsUsedBlockRange(const void *address, uint32_t size);
void VnlKivoClearPool(uint32_t root, uint32_t group, const char *file, int line);
void VnlKivoFreePools(uint32_t root, const char *file, int line);
// The pools of the root that a new group could take: free ones, and wholly
// free ones that are not the first pool of their group.
uint32_t VnlKivoFreePoolCount(uint32_t root);
void VnlKivoReleaseMemoryPool(uint32_t age, const char *file, int line);
void VnlKivoNamePool(uint32_t root, uint32_t group, const char *name, const char *file, int line);
void VnlKivoDumpPools(uint32_t root);
void VnlKivoDumpMemoryObject(void *context, const char *query, KivoPrintCallback print);
void VnlKivoDumpMemoryPoolObject(void *context, KivoPrintCallback print);

// Internal: the free without the section, the renaming without the section,
// and the name of a group's first pool.
void VnlKivoFreeMemoryEx(void *pointer, const char *file, int line);
void NamePool(uint32_t root, uint32_t group, const char *name);
const char *GetPoolName(uint32_t root, uint32_t group);

// The pools' fatal exit: debug output, console, break point, exit status 1.
[[noreturn]] void VnlKivoPoolCallocExit(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
