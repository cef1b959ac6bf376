// Registered extensions: the records an extension hands in and the
// working set's list of references.
#pragma once
#include <cstddef>
#include <cstdint>

struct KIVOWorkingSet;

struct KIVOMessage {
    uint32_t Size;          // 0 marks the terminator
    char *Language;
    char *Content;
};
static_assert(sizeof(KIVOMessage) == 12);

struct KIVOPropertyList {
    uint32_t Size;
    char *Name;
    uint32_t MessageCount;
    KIVOMessage *Description;
    int32_t ReadAccess;
    int32_t WriteAccess;
};
static_assert(sizeof(KIVOPropertyList) == 24);

struct KIVOStatusList {
    uint32_t Size;
    char *Name;
    uint32_t MessageCount;
    KIVOMessage *Description;
    int32_t Condition;
    int32_t Status;
};
static_assert(sizeof(KIVOStatusList) == 24);

using KivoVersionEntry = int (*)(void *versionInfo);
using KivoRequestEntry = uint32_t (*)(void *controlBlock);
using KivoTerminateEntry = int (*)(uint32_t flags);

// The registration record an extension hands in.
struct KIVOIsapiExtension {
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
};
static_assert(sizeof(KIVOIsapiExtension) == 1084);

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
static_assert(offsetof(KIVOIsapiReference, HostInetPort) == 2028);

// Adds the probe to the working set's list, or updates the reference that
// serves it; 0 done, 1 out of memory. The caller holds critical section 2.
int VnlKivoRegisterIsapiReference(KIVOWorkingSet *workingSet, KIVOIsapiReference *probe,
                                  KIVOIsapiReference **registered);
