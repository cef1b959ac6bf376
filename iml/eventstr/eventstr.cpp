// Entry points and the dispatcher of the event text library.
#include <cstring>

#include "evtfmt.h"

using namespace evtstr;

namespace {

// Translators by class; classes without texts have none.
constexpr Translator kTranslators[] = {
    nullptr,          nullptr,          TranslateClass02, TranslateClass03, TranslateClass04,
    TranslateClass05, TranslateClass06, TranslateClass07, TranslateClass08, TranslateClass09,
    TranslateClass0A, TranslateClass0B, nullptr,          TranslateClass0D, TranslateClass0E,
    nullptr,          nullptr,          TranslateClass11, TranslateClass12, TranslateClass13,
    TranslateClass14, nullptr,          nullptr,          nullptr,          nullptr,
    nullptr,          nullptr,          nullptr,          nullptr,          nullptr,
    nullptr,          nullptr,          kHealth ? nullptr : TranslateClass20,
    TranslateClass21, TranslateClass22,
};
// The row number is the event class, so the count is pinned at 35, classes 0x00 to 0x22. A row
// dropped or added by mistake stops the build instead of shifting later classes.
static_assert(sizeof kTranslators / sizeof kTranslators[0] == 35);

}  // namespace

int TranslateEventToMessage(uint16_t wEventClass, uint16_t wEventCode, const EVT_FREE_FORM *pEventData,
                            char *szString, uint32_t ulSize, uint32_t ulDataSize) {
    // With no destination the size becomes zero, so nothing is stored, yet the translators still
    // run and the return value keeps its meaning.
    if (!szString) ulSize = 0;
    if (ulSize) memset(szString, 0, ulSize);
    Out out(szString, ulSize);
    EvtData d(pEventData, ulDataSize);

    if (wEventClass == 0)
        out.put("Empty");
    else if (wEventClass == 1)
        out.put("Reserved");
    else if (wEventClass < sizeof kTranslators / sizeof kTranslators[0] && kTranslators[wEventClass])
        kTranslators[wEventClass](wEventCode, d, out);

    // A class beyond the table, an empty slot and a translator that put nothing all end here. The
    // buffer then holds the fallback text although the result is 0.
    if (out.empty()) {
        out.format("Unknown Event (Class %d, Code %d)", {wEventClass, wEventCode});
        return 0;
    }
    return 1;
}

int TranslateEventLogMessage(const EVT_LOG_ENTRY *pEvtLogEntry, char *szString, uint32_t ulSize) {
    uint16_t length = pEvtLogEntry->Hdr.wEvtLength;
    // Guards the unsigned subtraction. With the 28-byte header a length of 40 leaves 12 data
    // bytes, while 20 gives 0 instead of wrapping to a huge size.
    uint32_t data = length > EVT_HEADER_SIZE ? length - EVT_HEADER_SIZE : 0;
    return TranslateEventToMessage(pEvtLogEntry->Hdr.wClass, pEvtLogEntry->Hdr.wCode, &pEvtLogEntry->Data,
                                   szString, ulSize, data);
}

int TranslateIPMIEventMessage(const EVT_IPMI_LOG_ENTRY *pIPMIEvent, char *szString, uint32_t ulSize,
                              uint32_t ulEntrySize) {
    uint32_t head = sizeof(EVT_IPMI_HEADER);
    // An entry size no larger than the header means no data, again avoiding an unsigned wrap.
    uint32_t data = ulEntrySize > head ? ulEntrySize - head : 0;
    return TranslateEventToMessage(pIPMIEvent->Hdr.bClass, pIPMIEvent->Hdr.bCode, &pIPMIEvent->Data, szString,
                                   ulSize, data);
}
