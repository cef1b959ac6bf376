// A small extension that the host stand-in registers with every instance:
// it answers a few paths under /sample through the server callbacks.
#pragma once
#include "vnl/kivo_isapi.h"

// The registration record of the extension; UrlBase lies below `extensionBase`.
KIVOIsapiExtension *SampleExtension(const char *extensionBase);
// The request procedure.
uint32_t SampleRequest(void *controlBlock);

// The page tags the sample exports under "/sample": rows {name, handler}
// ended by a null row, the layout the library's tag export reads.
struct SampleTagRow {
    const char *Name;
    uint32_t (*Handler)(_EXTENSION_CONTROL_BLOCK *context, int (*print)(void *context, const char *format, ...),
                        uint32_t time);
};
const SampleTagRow *SampleTags();

// The library's client calls, bound by the host; the fetch paths use them
// on the instance the host hands over first.
struct SampleClient {
    void (*GetUrl)(void *workingSet, const char *url, int (*progress)(void *), uint32_t userObject);
    int (*PostUrlEx)(void *workingSet, const char *url, const char *contentType, const char *bodyFile,
                     const void *body, uint32_t bodyLength, int (*progress)(void *), uint32_t userObject);
    uint32_t (*State)(void *client);
    uint32_t (*Status)(void *client);
    uint32_t (*ContentLength)(void *client);
    char *(*CacheFileName)(void *client);
    uint32_t (*GetUserObject)(void *client);
    void (*DisableProxy)(void *client);
    int (*AddCallback)(void *client, char **identifier);
    void *WorkingSet;
    // File search and MOF parser calls (null when the library lacks them).
    int (*CheckList)(void *workingSet, void *files, int (*progress)(void *), uint32_t userObject);
    uint32_t (*CheckListState)(void *workingSet);
    uint32_t (*GetFileNode)(void *workingSet);
    uint32_t (*GetFileInfo)(void *workingSet, uint32_t item);
    uint32_t (*GetCheckListUserObject)(void *workingSet);
    int (*MofParser)(uint32_t source, char *errorText, int (*callback)(void *), uint32_t userObject);
    int (*MofParseError)(void *context, uint32_t *error);
    uint32_t (*MofParseGetUserObject)(void *context);
    uint32_t (*MofParseState)(void *context);
    int (*MofParseGetHeader)(void *context, uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *);
    int (*MofParseGetProperty)(void *context, char *, char *, char *, char *);
    int (*MofParseResetProperty)(void *context);
};
void SampleSetClient(const SampleClient &client);

// "/nsdemo" (flags 0x60): answers OPTIONS with two name-space headers and
// leaves the answer itself to the server.
KIVOIsapiExtension *NsDemoExtension(const char *extensionBase);
