// vokhostd, the host agent of the foundation package: the host operating
// system group as registry objects under <registry root>/host.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/statvfs.h>
#include <vector>

#include "framework/agent.h"
#include "framework/registry.h"

#include "agents/server/host/firmware.h"
#include "agents/server/host/messages.h"
#include "platform/hostos/metreg.h"
#include "platform/hostos/mnttab.h"

// ---- registry object data ----

struct common_data {                 // common.1
    long index;                      // vnlHoOsCommonModuleIndex
    char name[256];                  // vnlHoOsCommonModuleName
    char version[6];                 // vnlHoOsCommonModuleVersion
    char date[7];                    // vnlHoOsCommonModuleDate
    char purpose[256];               // vnlHoOsCommonModulePurpose
};
static_assert(sizeof(common_data) == 532);

// One averaging ring: its samples follow it in the object's data.
struct cpu_ring {
    unsigned long position;
    unsigned long capacity;
    unsigned long count;             // samples stored so far
};

constexpr unsigned long CPU_UNKNOWN = 0xFFFFFFFFul;

struct cpu_data {                    // cpu.<n>
    unsigned long index;             // vnlHoCpuUtilUnitIndex
    unsigned long util_min;          // vnlHoCpuUtilMin
    unsigned long util_five;         // vnlHoCpuUtilFiveMin
    unsigned long util_thirty;       // vnlHoCpuUtilThirtyMin
    unsigned long util_hour;         // vnlHoCpuUtilHour
    cpu_ring min_ring;
    unsigned long min_samples[60];
    cpu_ring five_ring;
    unsigned long five_samples[5];
    cpu_ring thirty_ring;
    unsigned long thirty_samples[30];
    cpu_ring hour_ring;
    unsigned long hour_samples[60];
    unsigned char reserved[32];
};
static_assert(sizeof(cpu_data) == 720);

struct filesys_data {                // filesys.<n>
    long index;                      // vnlHoFileSysIndex
    char desc[256];                  // vnlHoFileSysDesc
    long space_total;                // vnlHoFileSysSpaceTotal (MB)
    long space_used;                 // vnlHoFileSysSpaceUsed (MB)
    unsigned long percent_used;      // vnlHoFileSysPercentSpaceUsed
    unsigned long units_total;       // vnlHoFileSysAllocUnitsTotal
    unsigned long units_used;        // vnlHoFileSysAllocUnitsUsed
};
static_assert(sizeof(filesys_data) == 280);

struct info_data {                   // info
    char name[256];                  // vnlHoName
    char version[256];               // vnlHoVersion
    char desc[256];                  // vnlHoDesc
    long os_type;                    // vnlHoOsType
    long telnet;                     // vnlHoTelnet
    char role[256];                  // vnlHoSystemRole
};
static_assert(sizeof(info_data) == 1032);

struct memory_data {                 // memory
    long physical_size;              // vnlHoPhysicalMemorySize (MB)
    long physical_free;              // vnlHoPhysicalMemoryFree
    long paging_size;                // vnlHoPagingMemorySize (MB)
    long paging_free;                // vnlHoPagingMemoryFree (MB)
};
static_assert(sizeof(memory_data) == 16);

constexpr std::size_t GUID_SIZE = 17;
constexpr std::size_t STATUS_ARRAY_SIZE = 256;
constexpr std::size_t STATUS_ARRAY_LENGTH = 76;  // 19 groups of 4 bytes

#pragma pack(push, 1)
struct misc_data {                            // misc: the items back to back
    long rev_major;                           // 0 vnlHoMibRevMajor
    long rev_minor;                           // 1 vnlHoMibRevMinor
    long condition;                           // 2 vnlHoMibCondition
    long poll_freq;                           // 3 vnlHoOsCommonPollFreq
    long swver_next_index;                    // 4 vnlHoSwVerNextIndex
    char agents_ver[11];                      // 5 vnlHoSwVerAgentsVer
    char generic_data[255];                   // 6 vnlHoGenericData
    unsigned char client_last_modified[7];    // 7 vnlHoClientLastModified
    unsigned char status_array[STATUS_ARRAY_SIZE];  // 8 vnlHoMibStatusArray
    long trap_flags;                          // 9 vnlHoTrapFlags
    unsigned char config_changed_date[7];     // 10 vnlHoConfigChangedDate
    unsigned char guid[GUID_SIZE];            // 11 vnlHoGUID
    long code_server;                         // 12 vnlHoCodeServer
    long web_mgmt_port;                       // 13 vnlHoWebMgmtPort
};
#pragma pack(pop)
static_assert(sizeof(misc_data) == 585);
static_assert(offsetof(misc_data, status_array) == 293);

struct swver_data {                  // swver.<n>
    long index;                      // 0 vnlHoSwVerIndex
    long status;                     // 1 vnlHoSwVerStatus
    long type;                       // 2 vnlHoSwVerType
    char name[128];                  // 3 vnlHoSwVerName
    char description[128];           // 4 vnlHoSwVerDescription
    unsigned char date[7];           // 5 vnlHoSwVerDate
    char location[256];              // 6 vnlHoSwVerLocation
    char version[11];                // 7 vnlHoSwVerVersion
};
static_assert(sizeof(swver_data) == 544);

// Item indices the set callbacks and the trap name.
constexpr int MISC_POLL_FREQ = 3;
constexpr int MISC_GENERIC_DATA = 6;
constexpr int MISC_STATUS_ARRAY = 8;
constexpr int MISC_GUID = 11;
constexpr int SWVER_TYPE = 2;
constexpr int SWVER_NAME = 3;
constexpr int SWVER_LOCATION = 6;

constexpr int HOST_USER_TRAP = 11003;
constexpr int HOST_MAX_CPUS = 16;

// ---- shared by the frame and the groups (host_objects.cpp) ----

extern const char *host_program;  // base name of argv[0]
std::string host_path(const char *name);  // <registry root>/host/<name>
std::string host_root_path(const char *name);  // <registry root>/<name>
int host_poll_period();           // the current poll period in seconds
