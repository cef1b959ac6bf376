// The calls of a server instance: start-up, listening, the connection and
// request threads, shutdown, the configuration pass and housekeeping.
#pragma once
#include <cstddef>
#include <cstdint>

#include "webagent/base/working_set.h"

// Process-wide words.
extern uint32_t HTTPServerInstanceCount;
extern uint32_t HTTPBlockUnloadCount;
extern uint32_t HTTPServerShutdown;
extern char HttpDebugFileName[260];

extern "C" {
// Instance entries of the host.
int KIVOStartupHTTPServer(KIVOStartupBlock *block, KIVOWorkingSet **workingSet);
int KIVOShutdownHTTPServer(KIVOWorkingSet *workingSet);
void KIVOSignalShutdown(KIVOWorkingSet *workingSet);
void KIVOWaitForShutdown(KIVOWorkingSet *workingSet);
void KIVOBlockUnload(void);
void KIVOAllowUnload(void);
int KIVOUninstall(KIVOWorkingSet *workingSet, const char *name, uint32_t options);
int KIVOVerifyVersion(uint32_t *major, uint32_t *minor, const char *exportName);
char *KIVOGetSystemName(KIVOWorkingSet *workingSet);
void KIVOSetIsapiStackSize(KIVOWorkingSet *workingSet, uint32_t size);
// Host-level entries.
void VnlKivoOpenHttpServer(void);
void VnlKivoWaitForServerShutdown(void);
}

// What the layers below call back into, handed over before the first instance.
void VnlKivoInstallServerCallbacks(void);

// Ports, listening and the connection and request threads.
int SelectPort(KIVOWorkingSet *workingSet);
int ConnectPort(KIVOWorkingSet *workingSet);
void WaitTillNetworkUp(KIVOWorkingSet *workingSet);
void KIVOConnection(void *workingSet);
void HTTPRequestThread(void *request);
// Ends the request threads that wait for a connection (no instance is left).
void KivoEndReadyThreads(void);
void HoldRequest(HTTPRequestPacket *request);
// The caller holds critical section 2.
KivoConnectionRecord *OpenConnectionStatistics(KIVOWorkingSet *workingSet, HTTPRequestPacket *request);
void OpenConnectionLog(HTTPRequestPacket *request);

// Process-wide state and the instance's take-down.
uint32_t IncreaseInstanceCount(void);
uint32_t DecreaseInstanceCount(void);
void VnlKivoSignalServerShutdown(void);
uint32_t VnlKivoTestServerShutdown(void);
void VnlKivoCloseHttpServer(void);
void ShutdownCommunications(KIVOWorkingSet *workingSet);

// Configuration pass (mode bits: 0x1 probe, 0x2 connect, 0x4 connect only,
// 0x8 no extension reload).
void VnlKivoConfigureHTTPServer(KIVOWorkingSet *workingSet, uint32_t mode, int *result);

// Housekeeping and the debug file.
int VnlKivoCheckActive(KIVOWorkingSet *workingSet, uint32_t port, const char *name);
int VnlKivoOpenDebugFile(KIVOStartupBlock *startup);
void RunDebugIni(const char *directory);
void DeleteOldDebugFiles(KIVOWorkingSet *workingSet);
void VnlKivoHTTPGetDebugFile(HTTPRequestPacket *request, char *buffer, std::size_t size);

// Home page examination.
void ExamineHomePage(KIVOWorkingSet *workingSet);
