// The agent targets' cleanup between inputs: the agent's objects freed at
// once and its registry tree removed in one sweep (deleting each object with
// its own directory walk costs more than the input itself).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/agent.h"
#include "framework/list.h"
#include "framework/registry.h"
#include "fuzz/fuzz_support.h"

namespace vnl_fuzz {

// `registry`: the agent's registry directory under the private root.
inline void forget_objects(const std::string &registry) {
    while (void *p = list_pop(&agent_objects, LIST_HEAD)) std::free(p);
    std::error_code ec;
    std::filesystem::remove_all(root() + registry, ec);
}

}  // namespace vnl_fuzz
