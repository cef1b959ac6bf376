// The event-log front: event-log requests on the controller's IML, the
// register-block log call, and the queue behind the exported event handler
// other modules use.
#pragma once
#include <cstdint>

#include "mpdriver/zorvasmxl/zorvasmxl.h"

namespace zorvasmxl {

// One queued request. The copy's size is kept beside it: a read changes the
// record's own length.
struct IMLQ {
    IMLQ *pNext;
    std::int32_t lAction;
    std::int32_t lMatchCode;
    std::int32_t lEvtNumber;
    EVT_LOG_ENTRY *pEvtLogEntry;
    std::uint32_t ulEvtAlloc;
};

// The largest entry the controller keeps.
constexpr std::uint16_t ZORV_IML_ENTRY_MAX = 256;

// Log-call functions.
constexpr std::uint16_t ZORV_IML_APPEND = 0xE800, ZORV_IML_NEXT = 0xE801, ZORV_IML_MODIFY = 0xE802,
                        ZORV_IML_CLEAR = 0xE803, ZORV_IML_INFO = 0xE804;

// The exported entry's form, as other modules bind it.
using vnlwEventHandler_fn = int (*)(int type, int match, int number, void *record);
extern "C" int vnlwEventHandler(int type, int match, int number, void *record);

// `size` is the bytes the record's buffer holds (reads go no further).
int zorvasmxl_sios_LogImlEvent(std::uint32_t choice, std::uint32_t match, std::uint32_t number,
                               EVT_LOG_ENTRY *entry, std::uint32_t size);
int zorvasmxl_sios_CallIml(std::uint16_t function, std::uint32_t match, std::uint32_t number, EVT_LOG_ENTRY *entry,
                           std::uint32_t size);
int zorvasmxl_sios_RomEvt32(const CMN_REGISTERS *in, CMN_REGISTERS *out, EVT_LOG_ENTRY *entry);
IMLQ *zorvasmxl_sios_AllocMemForEvent(int type, int match, int number, const void *record);
int zorvasmxl_sios_QImlElement(IMLQ *element, ZORVASMXL_DATA *inst);
void zorvasmxl_sios_LogQedElements(ZORVASMXL_DATA *inst);
void zorvasmxl_sios_UpdateAndLog(int type, int match, int number, EVT_LOG_ENTRY *record);
// Frees what is still queued (removal).
void zorvasmxl_sios_FreeImlQueue(ZORVASMXL_DATA *inst);

// The export of the event handler.
void zorvasmxl_iml_export();
void zorvasmxl_iml_withdraw();

}  // namespace zorvasmxl
