// The per-connection request record.
#pragma once
#include <cstddef>
#include <cstdint>

struct KIVOWorkingSet;
struct KivoActiveNode;
struct KivoConnectionRecord;
struct KIVOIsapiReference;

// Request results that ask the request thread for more than a close.
constexpr int KIVO_RESULT_SHUTDOWN_SERVER = 1012;
constexpr int KIVO_RESULT_SHUTDOWN_PROXY = 1013;
constexpr int KIVO_RESULT_RECONFIGURE = 1014;
constexpr int KIVO_RESULT_LOGIN = 1015;
constexpr int KIVO_RESULT_TOO_LONG = 1016;

struct __attribute__((packed)) HTTPRequestPacket {
    uint32_t Size;                      // 450
    unsigned long Thread;               // the request thread, once its creator stored it
    uint32_t PoolGroup;
    int Socket;                         // -1 once closed
    int ConnectionNumber;               // the socket as accepted, for log lines
    uint32_t PeerAddress;               // network order
    uint32_t PeerPort;                  // as received
    char PeerAddressText[64];
    uint32_t KeepAlive;
    KivoActiveNode *ActiveNode;
    int Result;
    char *ReceiveBuffer;
    uint32_t ReceiveBufferSize;
    uint32_t BytesReceived;
    uint32_t BytesConsumed;
    char *RequestLine;
    uint32_t Method;
    uint32_t HttpMajor;
    uint32_t HttpMinor;
    char *Url;
    char *ScriptName;
    char *RedirectUrl;
    char *RedirectQuery;
    char *RequestContentType;
    uint32_t ContentLength;
    uint32_t Reserved1;
    char *Content;
    char *MappedPath;
    char *PostQuery;
    uint32_t Forwarding;
    char *IfModifiedSince;
    char *Cookie;
    char *Credentials;
    char *ForwardedUserName;
    char *ForwardedAccountName;
    uint32_t Reserved2;
    void *ServerVariables;
    void *HeaderTable;
    uint32_t Reserved3;
    char *FilePath;
    uint32_t FileOffset;
    char *TagFileName;
    void *TagFile;
    uint32_t Reserved4;
    char *ResponseContentType;
    uint32_t ResponseContentLength;
    uint32_t ResponseContentKind;
    char *ResponseBody;
    void *FormTags;
    char *ResponseText;
    char *LastModified;
    char *SetCookie;
    uint32_t Reserved5;
    uint32_t ResponseFlags;
    uint32_t SessionNumber;             // the session's number, as in the cookie
    uint32_t UserNumber;                // the same, for the user cache paths
    uint32_t SequenceNumber;
    uint32_t ServerIdentifier;          // of the cookie in effect
    uint32_t LoginFlags;                // 0x1 a requested password change did not happen
    char GroupName[64];                 // the access group
    uint32_t Status;
    uint32_t FormValue;
    void *ResponseHeaders;
    char *Language;
    uint32_t Reserved7[2];
    void *IncludeStack;
    void *TagStack;
    KIVOWorkingSet *WorkingSet;
    KIVOIsapiReference *Extension;
    KivoConnectionRecord *Connection;
    void *User;                         // the session (KivoSession)
    char *BodyFileName;
    int BodyFileDescriptor;
    int BodyError;
    uint32_t BodyBytesRead;             // of the rest of the body, by ReadClient
    char *BodyBuffer;
    uint32_t BodyBufferSize;
    uint32_t BodyBytesReceived;
    uint32_t BodyBytesInBuffer;
    uint32_t FormSectionHeld;
    uint16_t NameSpaceCounter;
    void *ControlBlock;
};

static_assert(sizeof(HTTPRequestPacket) == 450);
static_assert(offsetof(HTTPRequestPacket, PeerAddressText) == 28);
static_assert(offsetof(HTTPRequestPacket, KeepAlive) == 92);
static_assert(offsetof(HTTPRequestPacket, GroupName) == 296);
static_assert(offsetof(HTTPRequestPacket, WorkingSet) == 392);
static_assert(offsetof(HTTPRequestPacket, NameSpaceCounter) == 444);
