// Registered extensions: the working set's list of references, their
// arrays, and the extension file each instance keeps of its own.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vnl/kivo_isapi.h"

struct KIVOWorkingSet;
struct HTTPRequestPacket;

// One registered extension: the registration's fields, then the list link
// and what the registry keeps about the serving instance.
struct KIVOIsapiReference {
    uint32_t Size;
    char Name[260];
    char File[260];
    char Script[260];
    char UrlBase[260];
    uint32_t Flags;
    uint32_t DescriptionCount;
    KIVOMessage *Description;
    uint32_t PropertiesCount;
    KIVOPropertyList *Properties;
    uint32_t StatusCount;
    KIVOStatusList *Status;
    KivoVersionEntry GetExtensionVersion;
    KivoRequestEntry HttpExtensionProc;
    KivoTerminateEntry TerminateExtension;
    KIVOIsapiReference *Next;
    uint32_t Handle;
    uint32_t VersionWord;
    char VersionText[256];
    char Redirect[60];
    char DeviceId[64];
    char ExtensionId[260];
    char HostName[260];
    char HostInetAddress[32];
    char HostInetPort[8];
};

static_assert(sizeof(KIVOIsapiReference) == 2036);
static_assert(offsetof(KIVOIsapiReference, Flags) == 1044);
static_assert(offsetof(KIVOIsapiReference, TerminateExtension) == 1080);
static_assert(offsetof(KIVOIsapiReference, Next) == 1084);
static_assert(offsetof(KIVOIsapiReference, VersionWord) == 1092);
static_assert(offsetof(KIVOIsapiReference, Redirect) == 1352);
static_assert(offsetof(KIVOIsapiReference, DeviceId) == 1412);
static_assert(offsetof(KIVOIsapiReference, ExtensionId) == 1476);
static_assert(offsetof(KIVOIsapiReference, HostName) == 1736);
static_assert(offsetof(KIVOIsapiReference, HostInetAddress) == 1996);
static_assert(offsetof(KIVOIsapiReference, HostInetPort) == 2028);

constexpr uint32_t KIVO_EXTENSION_SIZE = 1084;
constexpr uint32_t KIVO_REFERENCE_SIZE = 2036;
// The port argument of the reload that loads a removed instance's file.
constexpr uint32_t KIVO_RELOAD_CLEANUP = 0xFFFFFFFF;
// At most this many script references per instance.
constexpr int KIVO_SCRIPT_LIMIT = 64;

extern "C" {
extern int AlwaysLoadKIVO;
int KIVORegisterIsapiExtension(KIVOWorkingSet *workingSet, KIVOIsapiExtension *extension);
int KIVOStatusUpdate(KIVOWorkingSet *workingSet, const char *extensionName, const char *statusName,
                     uint32_t count, KIVOMessage *messages, int32_t *condition, int32_t *status);
}

// Adds the probe to the working set's list, or updates the reference that
// serves it; 0 done, 1 out of memory. Takes no lock.
int VnlKivoRegisterIsapiReference(KIVOWorkingSet *workingSet, KIVOIsapiReference *probe,
                                  KIVOIsapiReference **registered);
KIVOIsapiReference *FindIsapi(KIVOWorkingSet *workingSet, KIVOIsapiReference *probe,
                              KIVOIsapiReference **previous, int flags);
KIVOIsapiReference *VnlKivoRegisterIsapi(HTTPRequestPacket *request);
KIVOIsapiReference *VnlKivoMapUrlToExtension(KIVOWorkingSet *workingSet, const char *url);
// The file of `url` (the request's own URL when null) below the extension's
// base directory; without `url` it is stored in the request (mapped path,
// PATH_TRANSLATED), with `output` (260 bytes) it is copied there. 1, or 0
// without an extension.
int VnlKivoMapUrlToPath(HTTPRequestPacket *request, KIVOIsapiReference *extension, const char *url, char *output);
void LoadIsapiReference(KIVOWorkingSet *workingSet, KIVOIsapiReference *reference, KivoRequestEntry procedure,
                        int changed);
void VnlKivoSaveIsapiExtension(KIVOWorkingSet *workingSet);
void VnlKivoReloadIsapiExtension(KIVOWorkingSet *workingSet, uint32_t configurationId, uint32_t port);
int VnlKivoMatchIsapiName(KIVOWorkingSet *workingSet, uint32_t configurationId, KIVOIsapiReference *reference);
KIVOIsapiReference *VnlKivoRemoveIsapiExtensionFromList(KIVOWorkingSet *workingSet, KIVOIsapiReference *reference);
void VnlKivoRemoveIsapiExtensions(KIVOWorkingSet *workingSet);
// The extension file's path for a configuration id.
char *VnlKivoExtensionFileName(KIVOWorkingSet *workingSet, uint32_t configurationId, char *buffer,
                               std::size_t size);

// Array helpers: copies live in the given pool group.
KIVOMessage *VnlKivoCopyKIVOMessage(uint32_t *root, uint32_t *group, const KIVOMessage *source, uint32_t count);
KIVOPropertyList *CopyKIVOPropertyList(uint32_t *root, uint32_t *group, const KIVOPropertyList *source,
                                       uint32_t count);
KIVOStatusList *CopyKIVOStatusList(uint32_t *root, uint32_t *group, const KIVOStatusList *source, uint32_t count);
void VnlKivoFreeKIVOMessage(KIVOMessage **array, uint32_t *count);
void FreeKIVOPropertyList(KIVOPropertyList **array, uint32_t *count);
void FreeKIVOStatusList(KIVOStatusList **array, uint32_t *count);

void DumpIsapiExtension(const KIVOIsapiExtension *extension);
void DumpIsapiReference(const KIVOIsapiReference *reference);
