// The operations table the tests hand to zorvasmxl. `ops` starts from bare
// rows (commands answer 1, bring-up steps succeed doing nothing, no
// machine-check support, nothing monitored); a test fills the rows of the
// parts it exercises with the module's own (zorvasmxl_operations), or with
// fakes.
#pragma once
#include "mpdriver/zorvasmxl/zorvasmxl.h"

namespace zorvtest {

using namespace zorvasmxl;

// Supplies the function table through which zorvasmxl calls its own parts, so that a test can run
// one part against inert neighbours. The shared table ops starts as a copy of the bare one;
// helpers copy chosen rows into it from the module's table and hand it over again. The seven
// helpers from controller_rows to iml_rows share no row, so they combine in any order, and
// together they cover the whole table. InitFuncPointers is the module's own function even here.
// Results differ by row: BmcIsr answers 2 and LogIMLEvent -1.
inline const ZORVASMXL_OPERATIONS kBareOperations = {
    .BmcIsReady = [](ZORVASMXL_DATA *) { return 0; },
    .RegisterInterruptPath = [](ZORVASMXL_DATA *) { return 1; },
    .StartCommandTimer = [](ZORVASMXL_DATA *) { return 1; },
    .BmcIsr = [](ZORVASMXL_DATA *) { return 2; },
    .ReInitLoop = [](ZORVASMXL_DATA *) { return 1; },
    .PollPass = [](ZORVASMXL_DATA *) { return 1; },
    .AlertPass = [](ZORVASMXL_DATA *) { return 1; },
    .ControllerRelease = [](ZORVASMXL_DATA *) {},
    .WaitOnBmcEvent = [](HEALTH_DATA *, std::uint8_t) { return 0; },
    .ClearEvent = [](HEALTH_DATA *, std::uint8_t) {},
    .HandleBmcReset = [](HEALTH_DATA *) { return 0; },
    .OsKcsExecCmd = [](HEALTH_DATA *, void *, void *) { return 0; },
    .InitFuncPointers = InitFuncPointers,
    .DtAcquireBuffer = [](HEALTH_DATA *, void *, std::uint32_t, void *, std::uint32_t) { return 1; },
    .AsrCommand = [](int, void *, ZORVASMXL_DATA *) { return 1; },
    .AsrAccelerate = [](HEALTH_DATA *, std::uint32_t) {},
    .DisableAsr = [](HEALTH_DATA *) {},
    .GetEV = [](HEALTH_DATA *, const char *, void *, std::uint32_t, std::uint32_t *, std::uint32_t *) { return 0; },
    .SetEV = [](HEALTH_DATA *, const char *, const void *, std::uint32_t, std::uint32_t *, std::uint32_t *) {
        return 0;
    },
    .LogImlEvent = [](std::uint32_t, std::uint32_t, std::uint32_t, EVT_LOG_ENTRY *, std::uint32_t) { return 1; },
    .LogIMLEvent = [](HEALTH_DATA *, void *, std::uint32_t) -> std::int32_t { return -1; },
    .ModifyIMLEvent = [](HEALTH_DATA *, void *) { return 0; },
    .ImlDisplay = [](void *) { return 1; },
    .OsDisplay = [](HEALTH_DATA *, void *) { return 0; },
    .ShutdownMessage = [](std::uint32_t, int) {},
    .LogNmi = [](ZORVASMXL_DATA *) { return 0; },
    .PoweroffHandler = [](void *) { return 0; },
    .McaInit = [](ZORVASMXL_DATA *) { return 0; },
    .MemoryInit = [](ZORVASMXL_DATA *) { return 1; },
    .McaCommand = [](int, void *, ZORVASMXL_DATA *) { return 1; },
    .OsInitAsr = [](HEALTH_DATA *) { return 0; },
    .ControllerShutdown = [](ZORVASMXL_DATA *) {},
    .OsHlthInit = [](HEALTH_DATA *) { return 1; },
    .OsHlthReset = [](HEALTH_DATA *) {},
    .OsHlthDelete = [](HEALTH_DATA *) {},
    .OsCruRemove = [](HEALTH_DATA *) {},
    .CruCallIsSupported = [](HEALTH_DATA *, const std::uint8_t *) { return 0; },
    .GetSDRReservation = [](HEALTH_DATA *) -> std::uint16_t { return 0; },
    .OsHlthfncPollFtrs = [](HEALTH_DATA *) {},
    .OsAlertHandler = [](HEALTH_DATA *) {},
    .LogQueuedIml = [](ZORVASMXL_DATA *) {},
    .OsLogIMLEvent = [](HEALTH_DATA *, std::uint16_t, void *, std::uint8_t *, std::uint8_t *, std::uint32_t *) {
        return 0;
    },
    .OsGetNextIMLEvent = [](HEALTH_DATA *, std::uint16_t, std::uint16_t, std::uint32_t, void *, std::uint8_t *,
                            std::uint16_t *, std::uint32_t *) { return 0; },
    .OsModifyIMLEvent = [](HEALTH_DATA *, void *, std::uint8_t *) { return 0; },
    .OsClearEntireIMLLog = [](HEALTH_DATA *, std::uint8_t, std::uint8_t *) { return 0; },
    .MemoryProcessEvents = [](HEALTH_DATA *, ALERT_PACKET *) {},
};

// The table the tests hand over; the helpers below hand it again.
inline ZORVASMXL_OPERATIONS ops = kBareOperations;

// Machine calls this between loading the module and adding boards; the helpers call it after each
// change, and so must a test that assigns a fake to a row of ops directly.
inline void use_ops() { zorvasmxl_use_operations(&ops); }

// Rows of `from` into `ops`, which is then handed over.
template <typename... Row>
void copy_rows(const ZORVASMXL_OPERATIONS &from, Row ZORVASMXL_OPERATIONS::*...rows) {
    ((ops.*rows = from.*rows), ...);
    // Handed over once, after all the named rows are in place. Rows not named keep what they hold,
    // so calls add up: asr_rows() followed by mca_rows() leaves both parts live.
    use_ops();
}

using O = ZORVASMXL_OPERATIONS;

// Every row bare again.
inline void bare_rows() {
    // The whole table is replaced, so fakes assigned directly to a row go as well.
    ops = kBareOperations;
    use_ops();
}

// The health library's rows as the controller layer calls them.
inline void health_library_rows(const ZORVASMXL_OPERATIONS &from) {
    // The source table is a parameter so that one list serves both directions: the module's table
    // makes these rows live, the bare one takes them back. Unlike health_rows it includes
    // OsAlertHandler and LogQueuedIml, and it leaves InitFuncPointers alone.
    copy_rows(from, &O::OsHlthInit, &O::OsHlthReset, &O::OsHlthDelete, &O::OsCruRemove, &O::CruCallIsSupported,
              &O::GetSDRReservation, &O::OsHlthfncPollFtrs, &O::OsAlertHandler, &O::LogQueuedIml, &O::OsLogIMLEvent,
              &O::OsGetNextIMLEvent, &O::OsModifyIMLEvent, &O::OsClearEntireIMLLog);
}
// Also undoes the OsAlertHandler row of alert_rows and the LogQueuedIml row of iml_rows, while
// their other rows stay live.
inline void bare_health_rows() { health_library_rows(kBareOperations); }

// The module's own rows (zorvasmxl_operations), part by part.
inline void controller_rows() {
    // The health library's rows are not touched; if still bare, OsHlthInit answers 1 and does
    // nothing, so the controller layer runs by itself.
    copy_rows(zorvasmxl_operations, &O::BmcIsReady, &O::RegisterInterruptPath, &O::StartCommandTimer, &O::BmcIsr,
              &O::ReInitLoop, &O::PollPass, &O::AlertPass, &O::ControllerRelease, &O::ControllerShutdown,
              &O::WaitOnBmcEvent, &O::ClearEvent, &O::HandleBmcReset, &O::OsKcsExecCmd);
}

// The library's rows but the alert handler (alert_rows) and the queued
// entries' logging (iml_rows), with its services table installer.
inline void health_rows() {
    // OsAlertHandler and LogQueuedIml keep whatever they hold, bare or live.
    copy_rows(zorvasmxl_operations, &O::OsHlthInit, &O::OsHlthReset, &O::OsHlthDelete, &O::OsCruRemove,
              &O::CruCallIsSupported, &O::GetSDRReservation, &O::OsHlthfncPollFtrs, &O::OsLogIMLEvent,
              &O::OsGetNextIMLEvent, &O::OsModifyIMLEvent, &O::OsClearEntireIMLLog, &O::InitFuncPointers);
}

inline void asr_rows() {
    // GetEV and SetEV belong to this part; their bare versions answer 0 without touching the
    // output arguments.
    copy_rows(zorvasmxl_operations, &O::DtAcquireBuffer, &O::AsrCommand, &O::AsrAccelerate, &O::DisableAsr, &O::GetEV,
              &O::SetEV, &O::OsInitAsr);
}

inline void alert_rows() {
    // Includes the display, shutdown message and power-off rows, so a test wanting to observe
    // those puts its fakes in after this call, not before.
    copy_rows(zorvasmxl_operations, &O::OsAlertHandler, &O::OsDisplay, &O::ImlDisplay, &O::ShutdownMessage, &O::LogNmi,
              &O::PoweroffHandler);
}

// Without these, MemoryInit reports 1 and alert packets passed to MemoryProcessEvents are ignored.
inline void memory_rows() { copy_rows(zorvasmxl_operations, &O::MemoryInit, &O::MemoryProcessEvents); }

// The bare McaInit answers 0, meaning no machine-check support, so both rows are switched
// together.
inline void mca_rows() { copy_rows(zorvasmxl_operations, &O::McaInit, &O::McaCommand); }

inline void iml_rows() {
    // LogImlEvent and LogIMLEvent are two separate rows with different parameters, told apart only
    // by case. OsLogIMLEvent is a third one and comes with health_rows, so a test that logs
    // through the library needs both helpers.
    copy_rows(zorvasmxl_operations, &O::LogImlEvent, &O::LogIMLEvent, &O::ModifyIMLEvent, &O::LogQueuedIml);
}

}  // namespace zorvtest
