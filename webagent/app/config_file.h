// The shared configuration file of the server instances and the shared open
// that every file shared between instances and processes goes through.
#pragma once
#include <cstddef>
#include <cstdint>

struct KIVOWorkingSet;

struct KIVDHeader {
    uint32_t Size;          // 144
    char SystemName[64];
    char DeviceId[64];
    uint32_t LastUser;
    uint32_t Time;
    uint32_t ServerId;
};
static_assert(sizeof(KIVDHeader) == 144);
static_assert(offsetof(KIVDHeader, LastUser) == 132);

struct KIVORecord {
    uint32_t Size;          // 348
    char Name[260];
    uint32_t ConfigurationId;
    uint32_t Port;
    uint32_t Time;
    uint32_t RecordMarker;  // KIVO_RECORD_MARKER
    uint32_t MajorVersion, MinorVersion, BuildVersion;
    uint32_t FinalRelease;
    char KIVOVersion[16];
    int8_t KIVOType;
    uint8_t Reserved[27];
    uint32_t ReservedWords[2];
};
static_assert(sizeof(KIVORecord) == 348);
static_assert(offsetof(KIVORecord, ConfigurationId) == 264);
static_assert(offsetof(KIVORecord, RecordMarker) == 276);
static_assert(offsetof(KIVORecord, KIVOVersion) == 296);
static_assert(offsetof(KIVORecord, KIVOType) == 312);
static_assert(offsetof(KIVORecord, ReservedWords) == 340);

constexpr uint32_t KIVO_RECORD_MARKER = 0x76001758;
constexpr char KIVO_DELETE_RECORD[] = "DeleteThisRecordFromTheConfiguration";

struct KivoConfigurationLink {
    KivoConfigurationLink *Next;
    KIVORecord *Record;
};
static_assert(sizeof(KivoConfigurationLink) == 8);

// The image of the file: a status word (0, or 6 after a short read), the
// header, the record links, then the file's bytes.
struct KivoConfiguration {
    uint32_t Status;
    KIVDHeader *Header;     // null for an empty (or rebuilt) file
    KivoConfigurationLink *Records;
};
static_assert(sizeof(KivoConfiguration) == 12);

// sopen with a whole-file lock, retried while the lock is refused until
// `wait` seconds have passed (0: one try); -1 with errno set on failure.
int VnlKivoOpenSharedFileWithWait(const char *path, int flags, int lockType, int mode, uint32_t wait);

// Read enters critical section 4; the matching write, close or delete
// leaves it.
int VnlKivoReadConfiguration(KIVOWorkingSet *workingSet);
int VnlKivoWriteConfiguration(KIVOWorkingSet *workingSet);
void CloseConfiguration(KIVOWorkingSet *workingSet);
void DeleteConfiguration(KIVOWorkingSet *workingSet);
int VnlKivoUpdateConfiguration(KIVOWorkingSet *workingSet, int index);
uint32_t VnlKivoGetNextUser(KIVOWorkingSet *workingSet);
int VnlKivoRemoveConfiguration(KIVOWorkingSet *workingSet, const char *instanceName);
int VnlKivoSkipRedirect(const char *url, uint8_t *address, uint16_t *port);
void VnlKivoStringCharSubstitution(char *text, char from, char to);
// What the header and the instance's record give the working set: at
// start-up the server id, user counter and device id too; in the pass the
// record's port. The caller holds the file.
void VnlKivoTakeConfiguration(KIVOWorkingSet *workingSet, int startup);
