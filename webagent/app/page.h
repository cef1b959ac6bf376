// The page engine: page files, the tokenizer, the tag language, tag files,
// request parameters, the tag and file-name stacks, the per-user cache
// directories, page expansion, translations and page archives.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "vnl/kivo_isapi.h"
#include "webagent/base/debug.h"
#include "webagent/base/http_request.h"

struct KIVOIsapiReference;

struct ExtendedFile {
    ExtendedFile *Next;
    HTTPRequestPacket *Request;
    char *FileName;
    uint32_t Sequence;
    char *Buffer;
    int32_t BufferSize;
    int32_t Count;
    int32_t Position;
    char Mode[8];
    int32_t Offset;
    int32_t Retries;
    FILE *Stream;
    int32_t Error;
};

struct TagStack {
    TagStack *Next;
    char *Name;
    char *Value;
};

struct FileNameStack {
    FileNameStack *Next;
    char Path[260];
    char Drive[260];
    char Directory[260];
    char Name[260];
    char Extension[260];
    struct stat Status;
    int32_t StatusResult;
};

using KivoTagHandler = uint32_t (*)(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, uint32_t time);
struct KIVOHtmlTags {
    const char *Name;
    KivoTagHandler Handler;
};

// An exported tag table of an extension.
struct KivoPageTagNode {
    KivoPageTagNode *Next;
    char *Extension;
    KIVOHtmlTags *Table;
};

extern KIVOHtmlTags SystemFormTags[];
extern uint32_t ExtendedFileSequence;

// Nesting of expansions stops here (the recursion comment is written).
constexpr int KIVO_PAGE_DEPTH_LIMIT = 32;

// Page files. Callers of OpenExtendedFile hold critical section 7.
ExtendedFile *OpenExtendedFile(HTTPRequestPacket *request, const char *path, const char *mode);
int ReOpenExtendedFile(ExtendedFile *file);
int ReadExtendedFile(ExtendedFile *file);
void UnReadExtendedFile(ExtendedFile *file, int byte);
void VnlKivoCloseExtendedFile(ExtendedFile **file);
void ExtendedFileWrite(ExtendedFile *file, const char *text);
// Closes every page file of the request (under critical section 7).
void KivoCloseRequestPageFiles(HTTPRequestPacket *request);

int GetToken(ExtendedFile *file, char *buffer, int size);

int ParseHtmlForm(_EXTENSION_CONTROL_BLOCK *context, const char *path, KIVOHtmlTags *tags, ExtendedFile *output,
                  uint32_t *changes, uint32_t time);

int CreateTagFile(HTTPRequestPacket *request);
void CloseTagFile(HTTPRequestPacket *request);
int TagWrite(void *context, const char *format, ...) __attribute__((format(printf, 2, 3)));

char *VnlKivoParseMethodEx(_EXTENSION_CONTROL_BLOCK *context, const char *characters);
char *VnlKivoParseMethod(_EXTENSION_CONTROL_BLOCK *context);
char *VnlKivoTranslateEcbString(char *text, const char *characters);
char *LookupParameter(_EXTENSION_CONTROL_BLOCK *context, const char *name);

int VnlKivoPushTag(HTTPRequestPacket *request, TagStack **stack, const char *name, const char *value);
int VnlKivoPushFileName(HTTPRequestPacket *request, FileNameStack **stack, const char *path, int keepMissing,
                        const char *drive, const char *directory, const char *name, const char *extension);
void VnlKivoPopFileName(HTTPRequestPacket *request, FileNameStack **stack);

KIVOIsapiReference *VnlKivoIsLocalExtension(HTTPRequestPacket *request, const char *name, uint32_t *port,
                                            uint32_t *known);

int VnlKivoBuildUserXXXXPath(_EXTENSION_CONTROL_BLOCK *context, char *buffer);
int VnlKivoBuildShortUserXXXXPath(_EXTENSION_CONTROL_BLOCK *context, char *buffer);
int VnlKivoGetUserXXXXPath(_EXTENSION_CONTROL_BLOCK *context, char *buffer);
char *VnlKivoForwardSlash(char *text);
int VnlKivoStringTruncate(char *text, const char *suffix);

// Nested expansion into `output`; with a null output a top-level call that
// leaves the page to send in the request's file path.
int VnlKivoProcessHtmlForm(_EXTENSION_CONTROL_BLOCK *context, uint32_t mode, int search, const char *path,
                           KIVOHtmlTags *tags, ExtendedFile *output, uint32_t *changes, uint32_t time);

int LookUpTranslation(_EXTENSION_CONTROL_BLOCK *context, KivoPrintCallback print, const char *base,
                      const char *page, const char *extension, char *tag);
int CheckArchive(HTTPRequestPacket *request, const char *archive, const char *member, const char *archiveName,
                 char *output);

// The request's state of the engine: the recursion stack, the tag options
// text and the status of the last forwarded look-up.
struct KivoPageState {
    FileNameStack *Recursion;
    char *TagOptions;
    uint32_t ForwardStatus;
    int Depth;
};
KivoPageState *KivoRequestPageState(HTTPRequestPacket *request);
// End of a request: its page files closed, its engine state freed.
void KivoEndPageRequest(HTTPRequestPacket *request);

// HTML character references for the characters that could start markup.
std::string KivoHtmlEscape(const char *text);


int VnlKivoSearchHtmlForm(_EXTENSION_CONTROL_BLOCK *context, KIVOIsapiReference *extension, char *path,
                          char *relative, char *extensionName, int *containsHtm, int *userCache,
                          KivoPrintCallback print, uint32_t display);
