// What an extension and the web agent library share: the registration
// record with its arrays, and the control block a request procedure gets
// with its four callbacks (native i386 layout).
#pragma once
#include <cstddef>
#include <cstdint>

struct KIVOMessage {
    uint32_t Size;          // 0 marks the terminator
    char *Language;
    char *Content;
};

struct KIVOPropertyList {
    uint32_t Size;
    char *Name;
    uint32_t MessageCount;
    KIVOMessage *Description;
    int32_t ReadAccess;
    int32_t WriteAccess;
};

struct KIVOStatusList {
    uint32_t Size;
    char *Name;
    uint32_t MessageCount;
    KIVOMessage *Description;
    int32_t Condition;
    int32_t Status;
};

using KivoVersionEntry = int (*)(void *versionInfo);
using KivoRequestEntry = uint32_t (*)(void *controlBlock);
using KivoTerminateEntry = int (*)(uint32_t flags);

// The registration record an extension hands in.
struct KIVOIsapiExtension {
    uint32_t Size;          // 1084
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

// Request procedure results beyond success (1) and keep the connection (2).
constexpr uint32_t KIVO_RAW_DECLINED = 1000;

// The callbacks; every one takes the connection id first.
using KivoGetServerVariable = int (*)(void *connection, const char *name, void *buffer, uint32_t *size);
using KivoWriteClient = int (*)(void *connection, const void *data, uint32_t *bytes, uint32_t flags);
using KivoReadClient = int (*)(void *connection, void *buffer, uint32_t *size);
using KivoServerSupportFunction = int (*)(void *connection, uint32_t code, void *buffer, uint32_t *size,
                                          void *data);

struct _EXTENSION_CONTROL_BLOCK {
    uint32_t Size;              // 144
    uint32_t Version;           // 0x10000
    void *ConnectionId;
    uint32_t StatusCode;        // for server support code 3; 0 means 200
    char LogData[80];
    char *Method;
    char *QueryString;
    char *PathInfo;
    char *PathTranslated;
    uint32_t TotalBytes;
    uint32_t AvailableBytes;
    uint8_t *Data;
    char *ContentType;
    KivoGetServerVariable GetServerVariable;
    KivoWriteClient WriteClient;
    KivoReadClient ReadClient;
    KivoServerSupportFunction ServerSupportFunction;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KIVOMessage) == 12);
static_assert(sizeof(KIVOPropertyList) == 24);
static_assert(sizeof(KIVOStatusList) == 24);
static_assert(offsetof(KIVOStatusList, Condition) == 16);
static_assert(sizeof(KIVOIsapiExtension) == 1084);
static_assert(offsetof(KIVOIsapiExtension, Flags) == 1044);
static_assert(offsetof(KIVOIsapiExtension, GetExtensionVersion) == 1072);
static_assert(sizeof(_EXTENSION_CONTROL_BLOCK) == 144);
static_assert(offsetof(_EXTENSION_CONTROL_BLOCK, LogData) == 16);
static_assert(offsetof(_EXTENSION_CONTROL_BLOCK, Method) == 96);
static_assert(offsetof(_EXTENSION_CONTROL_BLOCK, PathTranslated) == 108);
static_assert(offsetof(_EXTENSION_CONTROL_BLOCK, Data) == 120);
static_assert(offsetof(_EXTENSION_CONTROL_BLOCK, GetServerVariable) == 128);
static_assert(offsetof(_EXTENSION_CONTROL_BLOCK, ServerSupportFunction) == 140);
#endif

// Server support codes of the library.
constexpr uint32_t HSE_REQ_SEND_RESPONSE_HEADER = 3;
constexpr uint32_t HSE_REQ_SEND_GENERIC_FILE = 2000;
constexpr uint32_t HSE_REQ_SEND_GENERIC_FORM = 2001;
constexpr uint32_t HSE_REQ_ISAPI_REGISTRATION = 2002;
constexpr uint32_t HSE_REQ_USER_DIRECTORY = 2004;
constexpr uint32_t HSE_REQ_CHECK_SECURITY = 2005;
constexpr uint32_t HSE_REQ_GET_COOKIE = 2006;
constexpr uint32_t HSE_REQ_PARSE_METHOD = 2007;
constexpr uint32_t HSE_REQ_CACHE_FILE = 2010;
constexpr uint32_t HSE_REQ_ADD_RESPONSE_HEADER = 2012;
constexpr uint32_t HSE_REQ_SEND_AS_FORM = 2013;
constexpr uint32_t HSE_REQ_PARSE_MULTIFORM = 2014;
constexpr uint32_t HSE_REQ_SEND_BUFFER_FORM = 2015;
constexpr uint32_t HSE_REQ_SET_FORM_TAG = 2016;
constexpr uint32_t HSE_REQ_CONFIGURATION_BASE = 2017;
constexpr uint32_t HSE_REQ_LANGUAGE = 2019;

// The record of an upload (code 2014): the parts whose field name begins
// with FieldName are stored below Directory (given with its closing '/');
// Error is 0 when a file was written. Flags: 0x1 an existing read-only file
// may be overwritten, 0x2 files are left read-only.
struct KivoMultiformRequest {
    uint32_t Flags;
    char *FieldName;
    char *Directory;
    uint32_t Error;
};

