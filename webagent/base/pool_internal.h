// Layout helpers shared by the allocator and its dumps.
#pragma once
#include <cstdint>

#include "webagent/base/pool.h"

namespace kivo_pool {

inline KivoMemoryBlock *base_of(KivoMemoryPool *pool) {
    return reinterpret_cast<KivoMemoryBlock *>(reinterpret_cast<char *>(pool) + 32);
}
inline KivoMemoryBlock *first_block(KivoMemoryPool *pool) {
    return reinterpret_cast<KivoMemoryBlock *>(reinterpret_cast<char *>(pool) + 64);
}
inline void *data_of(KivoMemoryBlock *block) { return reinterpret_cast<char *>(block) + 32; }

// The pool's end as the allocator tests it: pool + size + 64.
inline uint64_t pool_end(const KivoMemoryPool *pool) {
    return uint64_t(reinterpret_cast<uintptr_t>(pool)) + pool->Size + 64;
}

// The block right after `block` in memory, or null at the pool's end.
inline KivoMemoryBlock *physical_next(const KivoMemoryPool *pool, KivoMemoryBlock *block) {
    uint64_t next = uint64_t(reinterpret_cast<uintptr_t>(block)) + 32 + block->Size;
    if (next >= pool_end(pool)) return nullptr;
    return reinterpret_cast<KivoMemoryBlock *>(uintptr_t(next));
}

inline const char *source(const char *file) { return file ? file : "unknown"; }
inline unsigned long word(const void *p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace kivo_pool
