// vokthreshd, the threshold agent of the foundation package: alarm entries
// over numeric SNMP variables, sampled every pass, with rising and falling
// threshold traps; its objects live under <registry root>/threshold.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "framework/agent.h"
#include "framework/registry.h"

#include "agents/server/threshold/messages.h"

// ---- registry object data ----

constexpr std::size_t ALARM_TEXT_SIZE = 128;

struct alarm_entry_data {                 // entry.<n>
    long index;                           // 0 vnlMeAlarmIndex
    long interval;                        // 1 vnlMeAlarmInterval
    char variable[ALARM_TEXT_SIZE];       // 2 vnlMeAlarmVariable
    long sample_type;                     // 3 vnlMeAlarmSampleType
    long value;                           // 4 vnlMeAlarmValue
    long startup_alarm;                   // 5 vnlMeAlarmStartupAlarm
    long rising_threshold;                // 6 vnlMeAlarmRisingThreshold
    long falling_threshold;               // 7 vnlMeAlarmFallingThreshold
    long permanence;                      // 8 vnlMeAlarmPermanence
    char owner[ALARM_TEXT_SIZE];          // 9 vnlMeAlarmOwner
    long status;                          // 10 vnlMeAlarmStatus
    long severity;                        // 11 vnlMeAlarmSeverity
    char description[ALARM_TEXT_SIZE];    // 12 vnlMeAlarmExtendedDescription
};
static_assert(sizeof(alarm_entry_data) == 424);
static_assert(offsetof(alarm_entry_data, sample_type) == 136);
static_assert(offsetof(alarm_entry_data, owner) == 160);
static_assert(offsetof(alarm_entry_data, status) == 288);
static_assert(offsetof(alarm_entry_data, description) == 296);

struct threshold_misc_data {              // misc
    long rev_major;                       // 0 vnlMeMibRevMajor
    long rev_minor;                       // 1 vnlMeMibRevMinor
    long condition;                       // 2 vnlMeMibCondition
    long poll_freq;                       // 3 vnlMeOsCommonPollFreq
    long next_index;                      // 4 vnlMeAlarmNextIndex
};
static_assert(sizeof(threshold_misc_data) == 20);

#pragma pack(push, 1)
struct threshold_common_data {            // common.1
    long index;                           // vnlMeOsCommonModuleIndex
    char name[256];                       // vnlMeOsCommonModuleName
    char version[6];                      // vnlMeOsCommonModuleVersion
    unsigned char date[7];                // vnlMeOsCommonModuleDate
    char purpose[256];                    // vnlMeOsCommonModulePurpose
    char pad[3];
};
#pragma pack(pop)
static_assert(sizeof(threshold_common_data) == 532);
static_assert(offsetof(threshold_common_data, purpose) == 273);

// Item indices.
enum alarm_item {
    ALARM_INDEX = 0,
    ALARM_INTERVAL = 1,
    ALARM_VARIABLE = 2,
    ALARM_SAMPLE_TYPE = 3,
    ALARM_VALUE = 4,
    ALARM_STARTUP = 5,
    ALARM_RISING = 6,
    ALARM_FALLING = 7,
    ALARM_PERMANENCE = 8,
    ALARM_OWNER = 9,
    ALARM_STATUS = 10,
    ALARM_SEVERITY = 11,
    ALARM_DESCRIPTION = 12,
};
constexpr int MISC_POLL_FREQ = 3;

// Entry statuses.
constexpr long ALARM_SAMPLING = 1;
constexpr long ALARM_CREATE = 2;        // requested; becomes ALARM_SETUP
constexpr long ALARM_SETUP = 3;
constexpr long ALARM_UNUSED = 4;
constexpr long ALARM_READ_FAILED = 5;

constexpr int ALARM_DELETE_COUNTDOWN = 5;

constexpr int TRAP_RISING = 10005, TRAP_FALLING = 10006;
constexpr int TRAP_RISING_SEVERE = 10007, TRAP_FALLING_SEVERE = 10008;

// One alarm entry in memory, beside its object.
struct alarm_entry {
    long index = 0;
    registry_object *object = nullptr;
    alarm_entry_data *data = nullptr;
    bool first_sample = true;
    bool started = false;
    std::int32_t previous = 0;
    std::int32_t delta = 0;
    bool rising_fired = false;
    bool falling_fired = false;
    bool deleted = false;
    int countdown = 0;
};

// ---- the agent's state (threshold_objects.cpp) ----

extern const char *threshold_program;
std::string threshold_path(const char *name);   // <registry root>/threshold/<name>

// The entry list in index order; the pass counter.
extern std::list<alarm_entry> alarm_entries;
extern unsigned long threshold_pass;

// Seams for tests: the reader of sampled values and the trap sender.
using alarm_reader_fn = int (*)(const char *variable, std::int32_t *value);
using alarm_trap_fn = int (*)(registry_object *object, const long *items, int count, const char *text,
                              int trap_number);
extern alarm_reader_fn alarm_reader;
extern alarm_trap_fn alarm_trap_sender;

// ---- sampled variables (variable.cpp) ----

// 0 with the value, or -1.
int read_alarm_variable(const char *variable, std::int32_t *value);
// The variable as the trap names it: its MIB object (" [n]" per instance of
// a table row), or the text itself.
std::string alarm_display_name(const char *variable);
