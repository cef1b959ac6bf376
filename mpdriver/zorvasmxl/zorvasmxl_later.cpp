// The entries that later pieces of zorvasmxl fill (KCS interface and the
// controller loops, the health library, ASR and the data tables, the
// event-log front, controller alerts, memory and machine checks), with the
// answers the driver gives without them: commands 1, bring-up steps success
// doing nothing, no machine-check support, LogNmi and power-off 0.
#include "mpdriver/zorvasmxl/zorvasmxl.h"

namespace zorvasmxl {

namespace {

int not_ready(ZORVASMXL_DATA *) { return 0; }
int step_done(ZORVASMXL_DATA *) { return 1; }
int no_interrupt(ZORVASMXL_DATA *) { return 2; }
int answers_1(ZORVASMXL_DATA *) { return 1; }
void nothing(ZORVASMXL_DATA *) {}
int no_event(HEALTH_DATA *, std::uint8_t) { return 0; }
void no_clear(HEALTH_DATA *, std::uint8_t) {}
int no_reset(HEALTH_DATA *) { return 0; }
int no_kcs(HEALTH_DATA *, void *, void *) { return 0; }
void install_table(const OSUTILITYHANDLERS *t) { InitFuncPointers(t); }
int no_table(HEALTH_DATA *, void *, std::uint32_t, void *, std::uint32_t) { return 1; }
int no_command(int, void *, ZORVASMXL_DATA *) { return 1; }
void no_accelerate(HEALTH_DATA *, std::uint32_t) {}
void no_disable(HEALTH_DATA *) {}
int no_get_ev(HEALTH_DATA *, const char *, void *, std::uint32_t, std::uint32_t *, std::uint32_t *) { return 0; }
int no_set_ev(HEALTH_DATA *, const char *, const void *, std::uint32_t, std::uint32_t *, std::uint32_t *) {
    return 0;
}
int no_log(std::uint32_t, std::uint32_t, std::uint32_t, EVT_LOG_ENTRY *, std::uint32_t) { return 1; }
std::int32_t no_append(HEALTH_DATA *, void *, std::uint32_t) { return -1; }
int no_modify(HEALTH_DATA *, void *) { return 0; }
int no_display(void *) { return 1; }
int no_os_display(HEALTH_DATA *, void *) { return 0; }
void no_message(std::uint32_t, int) {}
int no_nmi_log(ZORVASMXL_DATA *) { return 0; }
int no_poweroff(void *) { return 0; }
int no_mca(ZORVASMXL_DATA *) { return 0; }
int no_asr(HEALTH_DATA *) { return 0; }

constexpr ZORVASMXL_LATER kDefaults = {
    not_ready,   step_done,     step_done,    no_interrupt, answers_1,     answers_1,  answers_1,
    nothing,     no_event,      no_clear,     no_reset,     no_kcs,        install_table,
    no_table,    no_command,    no_accelerate, no_disable,  no_get_ev,     no_set_ev,
    no_log,      no_append,     no_modify,
    no_display,  no_os_display, no_message,   no_nmi_log,   no_poweroff,
    no_mca,      step_done,     no_command,
    no_asr,      nothing,
};

}  // namespace

ZORVASMXL_LATER zorvasmxl_later = kDefaults;

void zorvasmxl_later_defaults() { zorvasmxl_later = kDefaults; }

}  // namespace zorvasmxl
