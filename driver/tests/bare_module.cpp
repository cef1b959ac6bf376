// Bare instances for the tests below the worker (test_module.h).
#include "driver/tests/test_module.h"

namespace tovektest {

// Creates an instance, publishes it to the global and the caller and marks it present; a failed
// creation returns 11. Removal treats null as already done.
int bare_add(void **idatap, rm_key_t key) {
    TOVEK_DATA *inst = tovekw_new_instance(key);
    if (!inst) return 11;
    pInstanceData = inst;
    *idatap = inst;
    __atomic_fetch_or(&inst->ulState, TOVEK_PRESENT, __ATOMIC_SEQ_CST);
    return 0;
}

int bare_remove(TOVEK_DATA *inst) {
    if (!inst) return 0;
    __atomic_fetch_and(&inst->ulState, ~TOVEK_PRESENT, __ATOMIC_SEQ_CST);
    // Terminating is set before the instance is freed.
    __atomic_fetch_or(&inst->ulState, TOVEK_TERMINATING, __ATOMIC_SEQ_CST);
    tovekw_free_instance(inst);
    return 0;
}

const TOVEK_OPERATIONS kBareOperations = {
    .config_add = bare_add,
    .config_remove = bare_remove,
};

}  // namespace tovektest
