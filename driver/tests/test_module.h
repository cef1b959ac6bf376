// The module tovek for the tests of the layers below the worker: the frame
// with an operations table of the test's own. A test program registers it
// once, in one of its files: TOVEKTEST_MODULE(tovektest::kBareOperations);
#pragma once
#include "driver/frame/tovek.h"

namespace tovektest {

// CFG_ADD of a bare instance: the instance record and its lock block with
// the ROM and queue locks and the event and machine-check variables; no
// board checks, windows, interrupt or firmware. CFG_REMOVE frees it.
int bare_add(void **idatap, rm_key_t key);
int bare_remove(TOVEK_DATA *inst);

// Bare instances, nothing else.
extern const TOVEK_OPERATIONS kBareOperations;
// Bare instances with the channels' handlers.
extern const TOVEK_OPERATIONS kChannelOperations;

}  // namespace tovektest

#define TOVEKTEST_MODULE(ops) \
    DDI_MODULE(tovek, [] { return tovekw_load(&(ops)); }, tovekw_unload)
