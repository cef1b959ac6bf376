// What the kinds' tests hand over on the bench: the handlers layer's tables
// and the parser's neighbours, as bring-up hands them.
#include "driver/channels/dt_answers.h"
#include "driver/features/composers.h"
#include "driver/handlers/kinds.h"
#include "driver/tests/bench/kind_bench.h"

namespace {
const SHAFTPARSERCALLS kParserCalls = {
    .pKinds = HandlerKinds,
    .FillInMaxIds = DtthunkFillInMaxIds,
    .FillInitFanData = DtthunkFillInitFanData,
    .FillInChassisInfo = OsimlFillInChassisInfo,
};
}  // namespace

const ftrbench::BenchTables ftrbench::kBenchTables = {&kParserCalls, &HandlerKindHelpers};
