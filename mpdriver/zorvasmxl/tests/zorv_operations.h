// The operations table the tests hand to zorvasmxl. `ops` starts from bare
// rows (commands answer 1, bring-up steps succeed doing nothing, no
// machine-check support, nothing monitored); a test fills the rows of the
// parts it exercises with the driver's own entries, or with fakes.
#pragma once
#include "mpdriver/zorvasmxl/zorvasmxl.h"
#include "mpdriver/zorvasmxl/zorvasmxl_alert.h"
#include "mpdriver/zorvasmxl/zorvasmxl_health.h"
#include "mpdriver/zorvasmxl/zorvasmxl_iml.h"
#include "mpdriver/zorvasmxl/zorvasmxl_memory.h"

namespace zorvtest {

using namespace zorvasmxl;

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

inline void use_ops() { zorvasmxl_use_operations(&ops); }

// Every row bare again.
inline void bare_rows() {
    ops = kBareOperations;
    use_ops();
}

// The health library's rows as the controller layer calls them, bare again.
inline void bare_health_rows() {
    const ZORVASMXL_OPERATIONS &b = kBareOperations;
    ops.OsHlthInit = b.OsHlthInit;
    ops.OsHlthReset = b.OsHlthReset;
    ops.OsHlthDelete = b.OsHlthDelete;
    ops.OsCruRemove = b.OsCruRemove;
    ops.CruCallIsSupported = b.CruCallIsSupported;
    ops.GetSDRReservation = b.GetSDRReservation;
    ops.OsHlthfncPollFtrs = b.OsHlthfncPollFtrs;
    ops.OsAlertHandler = b.OsAlertHandler;
    ops.LogQueuedIml = b.LogQueuedIml;
    ops.OsLogIMLEvent = b.OsLogIMLEvent;
    ops.OsGetNextIMLEvent = b.OsGetNextIMLEvent;
    ops.OsModifyIMLEvent = b.OsModifyIMLEvent;
    ops.OsClearEntireIMLLog = b.OsClearEntireIMLLog;
    use_ops();
}

// The driver's own rows, part by part.
inline void controller_rows() {
    ops.BmcIsReady = zorvasmxl_sios_BmcIsReady;
    ops.RegisterInterruptPath = zorvasmxl_sios_RegisterIsr;
    ops.StartCommandTimer = zorvasmxl_op_StartCommandTimer;
    ops.BmcIsr = zorvasmxl_op_BmcIsr;
    ops.ReInitLoop = zorvasmxl_sios_BmcReInit;
    ops.PollPass = zorvasmxl_sios_BmcPollHandler;
    ops.AlertPass = zorvasmxl_sios_BmcAlertHandler;
    ops.ControllerRelease = zorvasmxl_op_ControllerRelease;
    ops.ControllerShutdown = zorvasmxl_op_ControllerShutdown;
    ops.WaitOnBmcEvent = zorvasmxl_sios_WaitOnBmcEvent;
    ops.ClearEvent = zorvasmxl_sios_ClearEvent;
    ops.HandleBmcReset = zorvasmxl_sios_HandleBmcReset;
    ops.OsKcsExecCmd = zorvasmxl_op_OsKcsExecCmd;
    use_ops();
}

inline void health_rows() {
    ops.OsHlthInit = OsHlthInit;
    ops.OsHlthReset = OsHlthReset;
    ops.OsHlthDelete = OsHlthDelete;
    ops.OsCruRemove = OsCruRemove;
    ops.CruCallIsSupported = zorvasmxl_op_CruCallIsSupported;
    ops.GetSDRReservation = zorvasmxl_op_GetSDRReservation;
    ops.OsHlthfncPollFtrs = zorvasmxl_op_OsHlthfncPollFtrs;
    ops.OsLogIMLEvent = OsLogIMLEvent;
    ops.OsGetNextIMLEvent = OsGetNextIMLEvent;
    ops.OsModifyIMLEvent = OsModifyIMLEvent;
    ops.OsClearEntireIMLLog = OsClearEntireIMLLog;
    ops.InitFuncPointers = InitFuncPointers;
    use_ops();
}

inline void asr_rows() {
    ops.DtAcquireBuffer = DtAcquireBuffer;
    ops.AsrCommand = zorvasmxl_sios_AsrCommand;
    ops.AsrAccelerate = OsAsrAccelerate;
    ops.DisableAsr = OsDisableAsr;
    ops.GetEV = zorvasmxl_op_GetEV;
    ops.SetEV = zorvasmxl_op_SetEV;
    ops.OsInitAsr = OsInitAsr;
    use_ops();
}

inline void alert_rows() {
    ops.OsAlertHandler = zorvasmxl_op_OsAlertHandler;
    ops.OsDisplay = zorvasmxl_sios_DisplayAlert;
    ops.ImlDisplay = zorvasmxl_sios_ImlDisplay;
    ops.ShutdownMessage = zorvasmxl_op_ShutdownMessage;
    ops.LogNmi = zorvasmxl_op_LogNmi;
    ops.PoweroffHandler = zorvasmxl_sios_PoweroffHandler;
    use_ops();
}

inline void memory_rows() {
    ops.MemoryInit = zorvasmxl_op_MemoryInit;
    ops.MemoryProcessEvents = zorvasmxl_op_MemoryProcessEvents;
    use_ops();
}

inline void mca_rows() {
    ops.McaInit = zorvasmxl_sios_McaInit;
    ops.McaCommand = zorvasmxl_op_McaCommand;
    use_ops();
}

inline void iml_rows() {
    ops.LogImlEvent = zorvasmxl_op_LogImlEvent;
    ops.LogIMLEvent = zorvasmxl_op_LogIMLEvent;
    ops.ModifyIMLEvent = zorvasmxl_op_ModifyIMLEvent;
    ops.LogQueuedIml = zorvasmxl_op_LogQueuedIml;
    use_ops();
}

}  // namespace zorvtest
