// INI files of the instances and the agent configuration built from them.
#pragma once
#include <cstdint>

struct KIVOWorkingSet;

using KivoIniLoad = void (*)(KIVOWorkingSet *workingSet, const char *line, uint32_t length);
using KivoIniSave = void (*)(KIVOWorkingSet *workingSet, int fd);

struct IniSectionFunctions {
    const char *Header;
    KivoIniLoad Load;
    KivoIniSave Save;
};
// Five sections and a null row.
extern const IniSectionFunctions DefaultIniSectionFunctions[6];

// The banner that opens the generated file.
extern const char KivoIniBanner[];

// The next line that is no comment from *position (the text's start when
// null); *position moves past it. With sectionLines 0 a section line ends
// the walk. A length of 0 (and null) at the end.
const char *GetIniLine(const char *text, const char **position, uint32_t *length, int sectionLines);
// The line after the first section line whose name begins with `section`
// (given with or without its "["), or null.
const char *FindIniSection(const char *text, const char *section);
// Splits a record into name and value, each without surrounding blanks; one
// that does not fit its buffer comes back empty.
void GetNameValuePair(const char *line, uint32_t length, char *name, uint32_t nameSize, char *value,
                      uint32_t valueSize);
// The next record of the section; a length of 0 at its end.
const char *VnlKivoGetSectionRecord(const char *text, const char *section, const char **position,
                                    uint32_t *length, char *name, uint32_t nameSize, char *value,
                                    uint32_t valueSize);
// Feeds each record to the load handler of its section.
void ParseIniBuffer(KIVOWorkingSet *workingSet, const char *text, const IniSectionFunctions *table);
void LoadLoginUrls(KIVOWorkingSet *workingSet, const char *line, uint32_t length);
void LoadKIVDConfiguration(KIVOWorkingSet *workingSet, const char *line, uint32_t length);
void SaveKIVDConfiguration(KIVOWorkingSet *workingSet, int fd);
// The next File entry of [HomePageFiles] in the installation text, with its
// flags (0x1 always, 0x2 newer, 0x4 version).
const char *VnlKivoGetHomePageFile(KIVOWorkingSet *workingSet, const char **position, uint32_t *length,
                                   char *value, uint32_t valueSize, uint32_t *flags);
// The file's text in the working set's pool, or null.
char *VnlKivoReadIniFile(KIVOWorkingSet *workingSet, const char *path);
char *VnlKivoReadOnlyIniFile(KIVOWorkingSet *workingSet, const char *path);
// Loads and applies the installation's file, then (unless the instance is
// a secondary one without a record) the generated one.
void VnlKivoLoadIniFiles(KIVOWorkingSet *workingSet);
// Writes the generated file (the banner, then each save handler) and drops
// both kept texts.
void VnlKivoSaveVnlkivdIniFile(KIVOWorkingSet *workingSet);

// Removes trailing blanks (white space) in place.
char *VnlKivoTrimWhiteSpace(char *text);
// One agent INI file and the texts of its [AgentConfiguration] section
// (null when absent).
struct KIVOIniFiles {
    KIVOIniFiles *Next;
    char FileName[260];
    char *Name, *Description, *Version, *NavigationFile, *HelpContents, *HelpIndex, *HelpMap;
};
static_assert(sizeof(KIVOIniFiles) == 260 + 8 * sizeof(void *));

// One agent: a registered extension's directory, or "NonKIVO" for DATA/ini.
struct KivoAgentConfiguration {
    KivoAgentConfiguration *Next;
    char AgentName[260];
    char Directory[260];
    KIVOIniFiles *Files;
};
static_assert(sizeof(KivoAgentConfiguration) == 520 + 2 * sizeof(void *));

// Rebuilds the agent list from the registered extensions' directories and
// DATA/ini.
void SetUpAgentConfiguration(KIVOWorkingSet *workingSet);
// Frees the agent list under critical section 2.
void DeleteAgentConfiguration(KIVOWorkingSet *workingSet);
