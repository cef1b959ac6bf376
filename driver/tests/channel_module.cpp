// Bare instances with the channels' handlers (test_module.h).
#include "driver/channels/tovek_chan.h"
#include "driver/tests/test_module.h"

namespace tovektest {

const TOVEK_OPERATIONS kChannelOperations = {
    .channels = &tovekc_channel_operations,
    .config_add = bare_add,
    .config_remove = bare_remove,
};

}  // namespace tovektest
