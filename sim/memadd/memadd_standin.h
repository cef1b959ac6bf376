// Stand-in for the kernel's memory hot-add entry: a module publishing the
// weak entry `dynamic_add_memory`. Each call goes to the journal (kind
// "memadd": the range and the answer) and answers the result set last:
// 0 added, 7 too big, 22 not a multiple of 32 MB, 159 not supported.
#pragma once
#include <cstdint>
#include <vector>

namespace sim {

struct MemAddCall {
    std::uint64_t start, length;
    int flags, result;
};

void memadd_set_result(int result);
int memadd_result();
std::vector<MemAddCall> memadd_calls();

}  // namespace sim
