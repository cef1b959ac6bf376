// Groups and their rights, and the file utilities that clear cache
// directories.
#pragma once
#include <cstdint>

struct KIVOWorkingSet;
struct HTTPRequestPacket;
struct KIVOPropertyList;

struct KivoRightsRow {
    const char *Group;
    int32_t LoginGroup;
    int32_t ReadLevel;
    int32_t WriteLevel;
};
// Five groups and a null row.
extern const KivoRightsRow Rights[6];

constexpr uint32_t KIVO_RIGHTS_CHECKED = 0x80000000;
constexpr uint32_t KIVO_RIGHTS_READ = 0x1;
constexpr uint32_t KIVO_RIGHTS_WRITE = 0x2;

void VnlKivoGetAccessRights(HTTPRequestPacket *request, const KIVOPropertyList *property, uint32_t *rights);

// Deletes what the pattern ("<dir>/*.*") matches: plain files; read-only
// files with mask 0x1, hidden with 0x2, system with 0x4; directories with
// 0x10, emptied first. A symbolic link is removed, never followed.
void VnlKivoDeleteFiles(KIVOWorkingSet *workingSet, uint32_t group, const char *pattern, uint32_t mask);
// `value` (non-zero) when no plain file under the pattern was written after `time`, else 0.
// With a name, that extension's directory in every user cache directory;
// with null, the whole data directory.
void VnlKivoDeleteExtension(KIVOWorkingSet *workingSet, const char *name);
int VnlKivoVerifyFiles(KIVOWorkingSet *workingSet, uint32_t group, const char *pattern, uint32_t time, int value);
