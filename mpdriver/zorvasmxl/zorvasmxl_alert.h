// zorvasmxl's controller alerts: the alert pass over the controller's
// receive queue, the console texts of hardware events, the IML entries the
// host composes for memory events, the NMI classification and the
// power-off hook.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mpdriver/zorvasmxl/zorvasmxl_health.h"

namespace zorvasmxl {

// ---- the controller's alert messages ----------------------------------------------------------
struct ZORV_PACKED IPMI_IML_EVENT_ALERT {
    std::uint32_t ulEventNumber;
    std::uint16_t usSensorNumber;
    std::uint16_t usFlags;
    std::uint8_t ucSeverity;
    std::uint8_t ucEventSpecific[64];
};
static_assert(sizeof(IPMI_IML_EVENT_ALERT) == 73);

struct ZORV_PACKED IPMI_EMBEDDED_HEALTH_ALERT {
    std::uint16_t usAlertId;
    std::uint16_t usFlags;
    std::uint16_t usValue;
    std::uint16_t usSensorNumber;
};
static_assert(sizeof(IPMI_EMBEDDED_HEALTH_ALERT) == 8);

struct ZORV_PACKED IPMI_IML_CHANGE_ALERT {
    std::uint16_t usAlertId;
    std::uint32_t ulEventNumber;
};
static_assert(sizeof(IPMI_IML_CHANGE_ALERT) == 6);

struct ZORV_PACKED ALERT_PACKET {
    std::uint8_t ucMsgType;   // 1 alert
    std::uint16_t usClass;
    std::uint16_t usCode;
    union ZORV_PACKED {
        IPMI_IML_EVENT_ALERT Iml;
        IPMI_EMBEDDED_HEALTH_ALERT Health;
        IPMI_IML_CHANGE_ALERT Change;
    } u;
};
static_assert(sizeof(ALERT_PACKET) == 5 + 73);
constexpr std::size_t ZORV_ALERT_HEADER = 5;
// The bytes of the packet a class and code need (0: none beyond the header).
std::size_t zorvasmxl_alert_layout(std::uint16_t cls, std::uint16_t code);

// The OS shutdown request the alert pass files (the record the shutdown
// scheduling reads: reason first, the reboot flag at byte 12).
struct SHUTDOWN_REQUEST_DATA {
    std::uint32_t ulReasonType;
    std::uint32_t ulAbortReasonType;
    std::uint8_t bAllowAbort;
    std::uint16_t usCountDown;   // seconds
    std::uint8_t bReboot;
    std::uint8_t ucPad[3];
};
static_assert(sizeof(SHUTDOWN_REQUEST_DATA) == sizeof(ZORV_SHUTDOWN_REQUEST));
static_assert(offsetof(SHUTDOWN_REQUEST_DATA, bReboot) == offsetof(ZORV_SHUTDOWN_REQUEST, bReboot));

// OS notification codes.
constexpr int ZN_UID = 1, ZN_TEMPERATURE = 2, ZN_IML = 4, ZN_FAN = 8, ZN_POWER = 16, ZN_MEMORY = 32, ZN_RESET = 64;

int OsAlertHandler(HEALTH_DATA *hd);
void OsProcessIMLAlertFromBmc(HEALTH_DATA *hd, ALERT_PACKET *alert);

// ---- console texts ------------------------------------------------------------------------------
int zorvasmxl_sios_TranslateAlertToIML(HEALTH_DATA *hd, const ALERT_PACKET *alert, EVT_LOG_ENTRY *entry);
int zorvasmxl_sios_MachineEnvMessage(std::uint8_t severity, std::uint16_t cls, std::uint16_t code,
                                     const std::uint8_t *data);
int zorvasmxl_sios_SystemPsMessage(std::uint8_t severity, std::uint16_t cls, std::uint16_t code,
                                   const std::uint8_t *data);
int zorvasmxl_sios_Class0EMessage(std::uint8_t severity, std::uint16_t cls, std::uint16_t code,
                                  const std::uint8_t *data);
int zorvasmxl_sios_Class05Message(std::uint8_t severity, std::uint16_t cls, std::uint16_t code,
                                  const std::uint8_t *data);
char *zorvasmxl_sios_FillLocationString(char *buffer, std::uint8_t location);
int zorvasmxl_sios_DisplayAlert(HEALTH_DATA *hd, void *alert);   // the OsDisplay row
int zorvasmxl_sios_ImlDisplay(void *record);

// ---- IML entries the host composes ----------------------------------------------------------------
struct ZORV_IML_EVENT_REQUEST {
    std::uint8_t ucDeviceType;   // 0x60 memory
    std::uint32_t ulAction;      // low 28 bits the action; bit 29 a repair
};
constexpr std::uint32_t ZORV_IML_REPAIR = 1u << 29;
constexpr std::uint32_t ZORV_IML_MATCH = 447;
constexpr std::uint32_t ZORV_NO_VALUE = 0xFFFFFFFFu;   // board or module not given

void OsimlLogEvent(HEALTH_DATA *hd, const ZORV_IML_EVENT_REQUEST *request, std::uint32_t board, std::uint32_t module);
std::int32_t OsimlLogMemoryEvent(HEALTH_DATA *hd, EVT_LOG_ENTRY *entry, const ZORV_IML_EVENT_REQUEST *request,
                                 int *not_handled, std::uint32_t board, std::uint32_t module);
std::int32_t OsimlRedirectIMLEvent(HEALTH_DATA *hd, EVT_LOG_ENTRY *entry, std::uint32_t match, int modify);

// ---- NMI and power-off ---------------------------------------------------------------------------
int zorvasmxl_sios_LogNmi(ZORVASMXL_DATA *inst);
// The immediate stage an ASR expiry NMI left for process context (run by
// the alert thread once the NMI woke it): 1 when it ran.
int zorvasmxl_sios_RunNmiStage(ZORVASMXL_DATA *inst);
int zorvasmxl_sios_PoweroffHandler(void *instance);
void zorvasmxl_sios_ACPIpoweroff(ZORVASMXL_DATA *inst);
// How the power-off hook waits for the ASR watchdog to reset the server:
// never returns on a real machine; tests put a hook of their own here.
extern void (*zorvasmxl_await_asr_reset)(ZORVASMXL_DATA *inst);


}  // namespace zorvasmxl
