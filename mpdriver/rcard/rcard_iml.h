// The board's copy of the host's IML and its critical log: the rebuild from
// the event-log side, the change reports and the packets that carry them.
#pragma once
#include <cstdint>

#include "mpdriver/rcard/rcard.h"

namespace rcard {

constexpr std::uint16_t KCB_CMD_IML_CLEAR = 0x30, KCB_CMD_IML_RECORD = 0x31;
constexpr std::uint32_t IML_FIRST_BUFFER = 8192, IML_BUFFER_STEP = 4096;
constexpr int IML_NOT_LOADED = 16;

int rcardCallEventLog(int type, int match, int number, void *buffer);
void rcard_build_iml_copy(RCARD_INSTANCE *inst);
int rcard_update_iml(RCARD_INSTANCE *inst, const void *record, std::uint32_t length);
void rcard_clear_iml(RCARD_INSTANCE *inst);
int rcardc_common_handler(void *event);
int rcard_event_handler(RCARD_INSTANCE *inst, void *event);

// 1 at load, cleared by the first completed copy.
extern std::uint32_t gfirst_time_build_iml;

}  // namespace rcard
