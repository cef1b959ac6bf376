// Accounts, the access-control file and the MD5 texts that guard them.
#pragma once
#include <cstddef>
#include <cstdint>

struct KIVOWorkingSet;

constexpr uint32_t KIVO_USER_GROUP_SIZE = 266;

// One account, the same in memory and in the access-control file.
struct KivoUserGroup {
    uint32_t Size;          // 266; 0 ends a list
    uint32_t Reserved;
    char UserName[64];
    char Group[64];         // lower case
    char Third[64];         // empty in every record made here
    char PasswordHash[33];  // MD5 text of "name:password", or empty
    char CheckValue[33];    // MD5 text of "name:group:third:hash"
} __attribute__((packed));
static_assert(sizeof(KivoUserGroup) == 266);
static_assert(offsetof(KivoUserGroup, UserName) == 8);
static_assert(offsetof(KivoUserGroup, Group) == 72);
static_assert(offsetof(KivoUserGroup, Third) == 136);
static_assert(offsetof(KivoUserGroup, PasswordHash) == 200);
static_assert(offsetof(KivoUserGroup, CheckValue) == 233);

// The built-in accounts (five and a terminator) and the two that head every
// configured list.
extern KivoUserGroup UserGroupList[6];
extern const KivoUserGroup HiddenGroupList[3];
// "Varnel-WBEM-AclFile, 1.1" and its NUL.
extern const char WbemAclSignature[25];

// The 32 upper-case hexadecimal digits of the text's MD5 and a NUL.
void VnlKivoMD5Buffer(const char *text, char *output);
// 1 when the name is, case and length alike, a group accounts may have.
int IsValidGroup(const char *group);
void GetDefaultUserGroups(KIVOWorkingSet *workingSet);
void VnlKivoReadACL(KIVOWorkingSet *workingSet);
void WriteACL(KIVOWorkingSet *workingSet);
char *VnlKivoGetAclFileName(KIVOWorkingSet *workingSet, char *buffer);
// Empties and removes the user's cache directory DATA/cache/USER%04X.
void VnlKivoDeleteUserDirectory(KIVOWorkingSet *workingSet, uint32_t userNumber);
// The file of the built-in accounts' initial passwords ("[InitialPasswords]").
const char *VnlKivoPasswordSettingsPath(char *buffer, std::size_t size);
