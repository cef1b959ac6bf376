// The unit tests' private root (tests/support/test_root.h) in a fuzz
// program: no test environment tears it down here, so it goes at the
// program's end, queues and segment with it.
#pragma once
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "tests/support/test_root.h"

namespace vnl_fuzz {

inline const bool kTestRootCleanup = [] {
    note_root(vnl_test::root());
    std::atexit([] { vnl_test::RootEnvironment().TearDown(); });
    return true;
}();

}  // namespace vnl_fuzz
