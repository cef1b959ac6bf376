// The bench's data-table answers: the channels' DtAcquireBuffer, in a file
// of its own, linked only into the programs that ask for answers.
#include "driver/channels/dt_answers.h"
#include "driver/tests/bench/kind_bench.h"

namespace ftrbench {

int KindBench::data_table(std::uint16_t type, std::uint8_t id, std::uint8_t second, void *answer,
                          std::uint32_t size) {
    MGMTINFO_INPUT in{};
    in.usTypeofData = type;
    in.usSizeofDataAppWants = std::uint16_t(size > 2 ? size - 2 : 0);
    in.ucIndex[0] = std::uint8_t(id + 1);   // the channel's index + 1
    in.ucIndex[1] = std::uint8_t(second + 1);
    return DtAcquireBuffer(hd_.get(), &in, sizeof in, static_cast<MGMTINFO_OUTPUT *>(answer), size);
}

}  // namespace ftrbench
