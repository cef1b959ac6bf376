// Integrated management log (IML) records: the entry header and the class-
// and code-specific data that follows it. Little-endian and packed, shared
// byte for byte by the drivers that store entries and the tools that read them.
//
// A member that ends in a text field (cChassisName, cSerialNumber, cMessage,
// cText, cCause, szChassis_Sun, szSerialNumber) declares one byte of it: the
// NUL-terminated text runs on to the end of the entry, which is wEvtLength
// bytes long, and some codes put a second text right behind the first.
#pragma once
#include <cstddef>
#include <cstdint>

// Describes a log entry as it lies in memory: a 28-byte header, then a union of small records of
// which wClass and wCode select one. Packing removes all padding, so a field's offset is the sum
// of the sizes before it, and the static asserts stop the build when an edit moves a checked one.
// Events with equal layouts share one struct through aliases, so a change to such a struct reaches
// several events. The same union also follows the shorter IPMI header, which lets both forms use
// one set of data records.
#define VNL_PACKED __attribute__((packed))

// The bytes run from century down to minute, so comparing two valid stamps byte by byte from the
// front orders them by time.
struct VNL_PACKED EVT_TIME_STAMP {
    uint8_t bCentury;
    uint8_t bYear;    // two digits
    uint8_t bMonth;
    uint8_t bDay;
    uint8_t bHour;
    uint8_t bMinute;
};
static_assert(sizeof(EVT_TIME_STAMP) == 6);

// Unpacked, dwEvtNumber would move from offset 2 to 4 and the header would grow from 28 to 32
// bytes, so stored entries would be misread.
struct VNL_PACKED EVT_HEADER {
    // The data behind the header takes wEvtLength - 28 bytes. It is also the bound for scanning an
    // entry's texts, since the structs declare just one byte of them.
    uint16_t wEvtLength;      // the whole entry, header included
    uint32_t dwEvtNumber;     // assigned by the firmware on append
    uint8_t bHdrRev;
    uint8_t bSeverity;        // EVT_SEV_*
    uint16_t wClass;
    uint16_t wCode;
    EVT_TIME_STAMP InitTime;
    EVT_TIME_STAMP UpdateTime;
    // zorvlog writes 1 here for a new note and prints the number with each entry it shows.
    uint32_t dwCount;
};
static_assert(sizeof(EVT_HEADER) == 28);
// The offsets add up from the field sizes: 2 + 4 + 1 + 1 + 2 + 2 + 6 + 6 + 4 = 28.
static_assert(offsetof(EVT_HEADER, dwEvtNumber) == 2);
static_assert(offsetof(EVT_HEADER, bHdrRev) == 6);
static_assert(offsetof(EVT_HEADER, bSeverity) == 7);
static_assert(offsetof(EVT_HEADER, wClass) == 8);
static_assert(offsetof(EVT_HEADER, wCode) == 10);
static_assert(offsetof(EVT_HEADER, InitTime) == 12);
static_assert(offsetof(EVT_HEADER, UpdateTime) == 18);
static_assert(offsetof(EVT_HEADER, dwCount) == 24);

// The values do not follow urgency: REPAIRED (6) lies between INFO2 (3) and CAUTION (9). Test them
// for equality, not with less or greater.
constexpr uint8_t EVT_SEV_INFO = 2;
// zorvlog gives this the same rank as EVT_SEV_INFO in its save file.
constexpr uint8_t EVT_SEV_INFO2 = 3;
constexpr uint8_t EVT_SEV_REPAIRED = 6;
constexpr uint8_t EVT_SEV_CAUTION = 9;
constexpr uint8_t EVT_SEV_CRITICAL = 15;

// Where the reported part sits: bType 1 system chassis (bId 0 the server,
// else external chassis bId), 2 external storage, 3 internal storage,
// 4 server blade enclosure, 5 power enclosure.
struct VNL_PACKED EVT_CHASSIS {
    uint8_t bType;
    uint8_t bId;
    // Its meaning depends on the record around it: the adapter's port in EVT_NIC_ERROR, the bus in
    // EVT_SCSI_DEVICE_FAILURE.
    uint8_t bPort;
};
static_assert(sizeof(EVT_CHASSIS) == 3);

// With this type, bId 0 is the server itself and bId 2 would be external chassis 2, so the type
// alone does not name the part.
constexpr uint8_t EVT_CHASSIS_SYSTEM = 1;
constexpr uint8_t EVT_CHASSIS_EXTERNAL_STORAGE = 2;
constexpr uint8_t EVT_CHASSIS_INTERNAL_STORAGE = 3;
constexpr uint8_t EVT_CHASSIS_BLADE_ENCLOSURE = 4;
constexpr uint8_t EVT_CHASSIS_POWER_ENCLOSURE = 5;

// ---- class 2, machine environment ----
struct VNL_PACKED EVT_MACH_OVERHEAT {
    EVT_CHASSIS Chassis;
    uint8_t bZoneId;
    uint8_t bZoneType;
    // Test for 0xFF before printing, or an unknown reading shows as 255 degrees.
    uint8_t bTemp;       // degrees Celsius, 0xFF unknown
    // At offset 6 here, so the name starts at entry byte 34 and may take wEvtLength - 34 bytes
    // with its terminator. An entry of 35 bytes therefore has an empty name.
    char cChassisName[1];
};
// Serves failed, removed and inserted fans alike through the aliases below; only the entry's class
// and code tell them apart.
struct VNL_PACKED EVT_MACH_FAN_FAIL {
    EVT_CHASSIS Chassis;
    uint8_t bFanId;
    uint8_t bFanZoneType;
    char cChassisName[1];
};
struct VNL_PACKED EVT_MACH_DOOR_OPEN {
    EVT_CHASSIS Chassis;
    uint8_t bDoorId;
    uint8_t bDoorZoneType;
    char cChassisName[1];
};
using EVT_MACH_FAN_REMOVED = EVT_MACH_FAN_FAIL;
using EVT_MACH_FAN_INSERTED = EVT_MACH_FAN_FAIL;
// Names no single fan, so its text starts at 4, one byte earlier than in EVT_MACH_FAN_FAIL.
struct VNL_PACKED EVT_MACH_FAN_NOT_REDUNDANT {
    EVT_CHASSIS Chassis;
    uint8_t bFanZoneType;
    char cChassisName[1];
};
// The second zone type moves the text to 5. Read as the unshared record, that byte would be taken
// for the first character of the name.
struct VNL_PACKED EVT_MACH_FAN_NOT_REDUNDANT_SHARED {
    EVT_CHASSIS Chassis;
    uint8_t bFanZoneType;
    uint8_t bSharedFanZoneType;
    char cChassisName[1];
};

// ---- SAS enclosure records (classes 2, 11 and 19) ----
// szChassis_Sun: a chassis name, then a slot text.
struct VNL_PACKED EVT_MACH_SAS_FAN_FAIL {
    EVT_CHASSIS Chassis;
    uint8_t bFanId;
    uint8_t bFanZoneType;
    // Two bytes with no room for a terminator behind two characters, so reads must be limited to
    // 2.
    char szPortID[2];
    uint8_t bBox;
    // The slot text begins right after the zero of the chassis name. From offset 8, entry byte 36,
    // a 4-character name ends with its zero at byte 40 and the slot text starts at 41.
    char szChassis_Sun[1];
};
// Carries a sensor number where EVT_MACH_OVERHEAT has a zone, and no temperature at all.
struct VNL_PACKED EVT_MACH_SAS_OVERHEAT {
    EVT_CHASSIS Chassis;
    uint8_t bSensorId;
    uint8_t bZoneType;
    char szPortID[2];
    uint8_t bBox;
    char szChassis_Sun[1];
};
// One identifying byte before the port puts the texts at offset 7, one earlier than in the SAS fan
// and overheat records.
struct VNL_PACKED EVT_SAS_POWER_SUPPLY_FAILURE {
    EVT_CHASSIS Chassis;
    uint8_t bPsId;
    char szPortID[2];
    uint8_t bBox;
    char szChassis_Sun[1];
};
struct VNL_PACKED EVT_SAS_ARRAY_DEV_FAILURE {
    EVT_CHASSIS Chassis;
    uint8_t bBay;
    char szPortID[2];
    uint8_t bBox;
    char szChassis_Sun[1];
};
// Has no bay: the port follows the chassis directly, and the expander and its phy locate the
// error, with the texts at offset 8.
struct VNL_PACKED EVT_SAS_ARRAY_PHY_ERROR {
    EVT_CHASSIS Chassis;
    char szPortID[2];
    uint8_t bBox;
    uint8_t bExpanderNumber;
    uint8_t bExpanderPhyNumber;
    char szChassis_Sun[1];
};
// Replaces the expander pair by a single error path byte, so the texts start at 7 and the two phy
// records cannot be read as one another.
struct VNL_PACKED EVT_SAS_ARRAY_PHY_ERROR_EXTENDED {
    EVT_CHASSIS Chassis;
    char szPortID[2];
    uint8_t bBoxNumber;
    uint8_t bErrorPath;
    char szChassis_Sun[1];
};
// Matches EVT_POWER_NOT_REDUNDANT byte for byte, but its text may hold two parts, a chassis name
// and a slot.
struct VNL_PACKED EVT_ARRAY_CTRLS_NOT_REDUNDANT_SUN {
    EVT_CHASSIS Chassis;
    char szChassis_Sun[1];
};

// ---- class 3, main memory ----
struct VNL_PACKED EVT_MAIN_MEMORY {
    // Test for 0 and 0xFF first, as neither is a slot number to print.
    uint8_t bSlot;      // board or cartridge; 0 system memory, 0xFF unknown
    uint8_t bModule;    // module number or bank letter; 0xFF unknown
    char cSerialNumber[1];
};
// The module comes before the slot, the reverse of EVT_MAIN_MEMORY, so pairs must be copied field
// by field between the two.
struct VNL_PACKED EVT_MEM_SINGLE {
    uint8_t bModule;
    uint8_t bSlot;
};
// All four pairs take up space whatever bResolution says, so the serial numbers start at 1 + 4 * 2
// = 9. A loop over mm must stop at 4 even if bResolution is larger.
struct VNL_PACKED EVT_MAIN_MEMORY_MULTI {
    uint8_t bResolution;     // number of candidate modules
    EVT_MEM_SINGLE mm[4];
    char cSerialNumber[1];   // the candidates' serial numbers, comma separated
};
struct VNL_PACKED EVT_MAIN_MEMORY_USER_ACTION {
    uint8_t bSlot;
    uint8_t bAction;            // 0 removed, 1 inserted, 2 unlocked, 3 locked
    // Selects the word for the part that bSlot numbers; the slot alone does not tell a cartridge
    // from a board.
    uint8_t bCartridgeOrBoard;  // 1 cartridge, 0 board
};
struct VNL_PACKED EVT_MAIN_MEMORY_HW_STATUS {
    uint8_t bSlot;
    uint8_t bStatus;
};
struct VNL_PACKED EVT_MAIN_MEMORY_CONFIG_ERR {
    uint8_t bSlot;
    uint8_t bModule;
    uint8_t bCartridgeOrBoard;
};
// ulSize sits at offset 2, which is not aligned for 32 bits. Read it through the member, because a
// plain uint32_t pointer to it could be misaligned.
struct VNL_PACKED EVT_MAIN_MEMORY_CONFIG_CHG {
    uint8_t bSlot;
    uint8_t bAction;
    uint32_t ulSize;   // megabytes
};
// Slot first, as in EVT_MAIN_MEMORY, and also used for an engaged mirror through the alias below.
struct VNL_PACKED EVT_MAIN_MEMORY_SPARE_ENGAGED {
    uint8_t bSlot;
    uint8_t bModule;
};
using EVT_MAIN_MEMORY_MIRROR_ENGAGED = EVT_MAIN_MEMORY_SPARE_ENGAGED;
struct VNL_PACKED EVT_MAIN_MEMORY_CONFIGURATION {
    uint8_t bConfig;
};
struct VNL_PACKED EVT_MAIN_MEMORY_BOARD_FAILURE {
    uint8_t bSlot;
};
struct VNL_PACKED EVT_MAIN_MEMORY_FAIL_IN_ROM_DIAG {
    uint8_t bBoard;
    uint8_t bModule;
    uint8_t bBank;
    uint8_t flags;              // bit 0: not isolated to a single module
    // The spare number is found by skipping the first text: from entry byte 32, a 5-character
    // serial number has its zero at 37 and the second text starts at 38. Both scans must stay
    // within wEvtLength.
    char szSerialNumber[1];     // then a second text: the spare number
};
// Test it with a bitwise and, since flags is a bit field whose other bits may also be set.
constexpr uint8_t EVT_MEM_ROM_DIAG_NOT_ISOLATED = 0x01;
// Laid out like EVT_MAIN_MEMORY, but the first byte numbers a processor, so 0 must not be read as
// system memory.
struct VNL_PACKED EVT_MAIN_MEMORY_SPARE_ENGAGED_PROC {
    uint8_t bSlot;   // processor
    uint8_t bModule;
    char cSerialNumber[1];
};
using EVT_MAIN_MEMORY_MIRROR_ENGAGED_PROC = EVT_MAIN_MEMORY_SPARE_ENGAGED_PROC;

// ---- classes 4 to 10 ----
struct VNL_PACKED EVT_CACHE_ACCEL_PARITY_ERROR {
    uint8_t bSocket;
};
// Correctable and uncorrectable errors share this layout, so the record alone does not tell how
// serious the error was.
struct VNL_PACKED EVT_CPU_CORRECTABLE {
    uint8_t bSocket;
    uint8_t bSlot;
    uint8_t bType;
};
using EVT_CPU_UNCORRECTABLE = EVT_CPU_CORRECTABLE;
struct VNL_PACKED EVT_HOST_BUS_UNCORRECTABLE {
    uint8_t bError;
};
struct VNL_PACKED EVT_INTERMODULE_BUS_UNCORRECTABLE {
    uint32_t ulError;
};
struct VNL_PACKED EVT_EISA_BUS {
    uint8_t bSlot;
};
struct VNL_PACKED EVT_PCI_BUS {
    EVT_CHASSIS Chassis;
    uint8_t bSlot;
    uint8_t bBus;
    uint8_t bDevice;
    uint8_t bFunction;
};
struct VNL_PACKED EVT_EXPANSION_SLOT {
    EVT_CHASSIS Chassis;
    uint8_t bSlot;
};
// Repeats EVT_EXPANSION_SLOT and adds one byte, so the slot can be read at the same place in both.
struct VNL_PACKED EVT_EXPANSION_SLOT_CONFIG_ERR {
    EVT_CHASSIS Chassis;
    uint8_t bSlot;
    uint8_t bError;
};
// The message starts at offset 1, entry byte 29, right behind the error byte.
struct VNL_PACKED EVT_POST_MESSAGE {
    uint8_t bError;
    char cMessage[1];
};

// ---- class 11, power subsystem ----
struct VNL_PACKED EVT_POWER_SUPPLY_FAILURE {
    EVT_CHASSIS Chassis;
    uint8_t bPsId;
    uint8_t bPsErrorId;
    char cChassisName[1];
};
// Has no text, so its entry is always 28 + 3 = 31 bytes.
struct VNL_PACKED EVT_BATTERY_LOW {
    EVT_CHASSIS Chassis;
};
// Ends without a chassis name; EVT_POWER_MODULES_NOT_REDUNDANT holds the same six bytes and then a
// name.
struct VNL_PACKED EVT_POWER_MODULE_FAILURE {
    EVT_CHASSIS Chassis;
    uint8_t bSlot;
    uint8_t bConverter;
    uint8_t bConverterType;   // 1 CPU, 2 PCI, 3 I/O
};
// Also the layout of inserted, powered and unpowered supplies, so a change here moves the fields
// of four events.
struct VNL_PACKED EVT_POWER_SUPPLY_REMOVED {
    EVT_CHASSIS Chassis;
    uint8_t bPsId;
    char cChassisName[1];
};
using EVT_POWER_SUPPLY_INSERTED = EVT_POWER_SUPPLY_REMOVED;
// The most widely shared layout, reused for power modules, SCSI and array controllers, health
// requests and several class 34 events. A field added here would shift the name in all of them.
struct VNL_PACKED EVT_POWER_NOT_REDUNDANT {
    EVT_CHASSIS Chassis;
    char cChassisName[1];
};
// The kind byte moves the name from offset 3 to 4, so this must not be mixed up with
// EVT_POWER_NOT_REDUNDANT.
struct VNL_PACKED EVT_INF_POWER_NOT_REDUNDANT {
    EVT_CHASSIS Chassis;
    uint8_t bType;   // redundancy kind
    char cChassisName[1];
};
struct VNL_PACKED EVT_POWER_MODULES_NOT_REDUNDANT {
    EVT_CHASSIS Chassis;
    uint8_t bSlot;
    uint8_t bConverter;
    uint8_t bConverterType;
    char cChassisName[1];
};
struct VNL_PACKED EVT_POWER_AC_VOLTAGE {
    EVT_CHASSIS Chassis;
    uint8_t bPsId;
    uint8_t bError;
    char cChassisName[1];
};
// Same shape as EVT_POWER_AC_VOLTAGE, but the byte before the name is a voltage here and an error
// there.
struct VNL_PACKED EVT_POWER_AC_OVERLOAD {
    EVT_CHASSIS Chassis;
    uint8_t bPsId;
    uint8_t bVoltage;
    char cChassisName[1];
};
using EVT_POWER_SUPPLY_POWERED = EVT_POWER_SUPPLY_REMOVED;
using EVT_POWER_SUPPLY_UNPOWERED = EVT_POWER_SUPPLY_REMOVED;
struct VNL_PACKED EVT_SYS_POWER_MODULE_FAILURE {
    EVT_CHASSIS Chassis;
    uint8_t bId;
    uint8_t bError;
    char cChassisName[1];
};
struct VNL_PACKED EVT_SYS_POWER_MODULE_REMOVED {
    EVT_CHASSIS Chassis;
    uint8_t bId;
    char cChassisName[1];
};
using EVT_SYS_POWER_MODULE_INSERTED = EVT_SYS_POWER_MODULE_REMOVED;
using EVT_SYS_POWER_MODULE_NOT_REDUNDANT = EVT_POWER_NOT_REDUNDANT;
struct VNL_PACKED EVT_SYS_POWER_MODULE_OVERLOAD {
    EVT_CHASSIS Chassis;
    uint8_t bId;
    uint8_t bVoltage;
    char cChassisName[1];
};

// ---- classes 13, 14 and 20 ----
struct VNL_PACKED EVT_ASR_LOCKUP {
    // The text is the whole data part: it starts at entry byte 28 and may take wEvtLength - 28
    // bytes with its zero.
    char cMessage[1];
};
using EVT_OS_CRASH = EVT_ASR_LOCKUP;
struct VNL_PACKED EVT_AUTO_SHUTDOWN {
    uint8_t bCause;
};
struct VNL_PACKED EVT_OS_FATAL_EXCEPTION {
    uint8_t bException;
    char cCause[1];
};
struct VNL_PACKED EVT_OS_PWR_SHED {
    EVT_CHASSIS Chassis;
    uint8_t bZoneId;
    uint8_t bZoneType;
    char cChassisName[1];
};
// The low half comes first, so in little-endian storage the pair lies just as one 64-bit number
// would.
struct VNL_PACKED EVT_UNRECOV_NMI_OR_BINIT_PLUS_DATA {
    uint32_t ulDataLow;
    uint32_t ulDataHigh;
};

// ---- classes 17, 18 and 19 ----
struct VNL_PACKED EVT_NIC_ERROR {
    EVT_CHASSIS Chassis;   // bPort: the adapter's port
    uint8_t bSlot;
    char cChassisName[1];
};
using EVT_NICS_NOT_REDUNDANT = EVT_NIC_ERROR;
using EVT_SCSI_CTRL_FAILURE = EVT_NIC_ERROR;
// Reused for array drives, where the bay again follows the chassis directly.
struct VNL_PACKED EVT_SCSI_DEVICE_FAILURE {
    EVT_CHASSIS Chassis;   // bPort: the bus
    uint8_t bBay;
    char cChassisName[1];
};
using EVT_SCSI_CTRLS_NOT_REDUNDANT = EVT_POWER_NOT_REDUNDANT;
using EVT_ARRAY_CTRL_FAILURE = EVT_NIC_ERROR;
using EVT_ARRAY_ACCEL_FAILURE = EVT_NIC_ERROR;
using EVT_ARRAY_DEV_FAILURE = EVT_SCSI_DEVICE_FAILURE;
using EVT_ARRAY_CTRLS_NOT_REDUNDANT = EVT_POWER_NOT_REDUNDANT;

// ---- classes 32 and 33 ----
struct VNL_PACKED EVT_ROM_FLASH_OCCURRED {
    // zorvlog copies the text of -l to this place, right behind the header, in an entry of class
    // 33.
    char cText[1];
};
using EVT_MAINTENANCE_INFO = EVT_ROM_FLASH_OCCURRED;
using EVT_HEALTHREQUEST = EVT_POWER_NOT_REDUNDANT;
// Three 16-bit words with neither chassis nor text, so code that expects an EVT_CHASSIS in front
// must not read this member.
struct VNL_PACKED EVT_EMBEDDED_HEALTH {
    uint16_t wAlertID;
    uint16_t wFlags;
    uint16_t wDataValue;
};

// ---- class 34, infrastructure environment ----
struct VNL_PACKED EVT_INF_ENV_INADEQUATE_PWR_TO_PWR_ON {
    EVT_CHASSIS Chassis;
    uint8_t bBlade;
    uint8_t bReason;
    char cChassisName[1];
};
struct VNL_PACKED EVT_INF_ENV_MANUAL_OVERRIDE {
    EVT_CHASSIS Chassis;
    uint8_t bBlade;
    char cChassisName[1];
};
struct VNL_PACKED EVT_INF_ENV_FUSE_OPEN {
    EVT_CHASSIS Chassis;
    // Split it before use: 0x13 has 3 in the low four bits, slot or side 3, and bit 4 set, so fuse
    // B. Printed whole it would read 19.
    uint8_t bZoneId;     // bits 0-3 slot or side, bit 4 fuse B
    uint8_t bZoneType;
    char cChassisName[1];
};
struct VNL_PACKED EVT_INF_ENV_I2C_FAULT {
    EVT_CHASSIS Chassis;
    uint8_t bBus;
    char cChassisName[1];
};
struct VNL_PACKED EVT_INF_ENV_BLADE_INS_REM {
    EVT_CHASSIS Chassis;
    uint8_t bBlade;
    uint8_t bPresent;
    char cChassisName[1];
};
struct VNL_PACKED EVT_INF_ENV_PWR_LOAD_BALANCING {
    EVT_CHASSIS Chassis;
    char cSide;
    uint16_t wAddress;
    char cChassisName[1];
};
struct VNL_PACKED EVT_INF_ENV_DC_PWR_PROBLEM {
    EVT_CHASSIS Chassis;
    char cSide;
    // 12000 stands for 12 volts, and 16 bits reach up to 65.535 volts.
    uint16_t wVoltage;   // millivolts
    char cChassisName[1];
};
using EVT_INF_ENV_AC_INPUT_PWR_EXCEEDED = EVT_POWER_NOT_REDUNDANT;
// wAddress lies at the odd offset 3, which only packing allows; unpacked it would move to 4 and
// push the name along.
struct VNL_PACKED EVT_INF_ENV_LOSS_OF_CHASSIS_CONNECTIVITY {
    EVT_CHASSIS Chassis;
    uint16_t wAddress;
    char cChassisName[1];
};
using EVT_INF_ENV_NEW_CHASSIS_CONNECTIVITY = EVT_INF_ENV_LOSS_OF_CHASSIS_CONNECTIVITY;
struct VNL_PACKED EVT_INF_ENV_RACK_INFRASTRUCTURE_CHG {
    EVT_CHASSIS Chassis;
    uint8_t bType;   // kind of change
    char cChassisName[1];
};
using EVT_INF_ENV_UNKNOWN_PWR_CONSUMPTION = EVT_POWER_NOT_REDUNDANT;
// Error, location and a 16-bit address follow the chassis, so the name starts at 3 + 1 + 1 + 2 =
// 7.
struct VNL_PACKED EVT_INF_ENV_PWR_SUBSYS_MISCONFIGURED {
    EVT_CHASSIS Chassis;
    uint8_t bError;
    uint8_t bLocation;
    uint16_t wAddress;
    char cChassisName[1];
};
using EVT_INF_ENV_ENCLOSURE_MGR_STATUS = EVT_POWER_NOT_REDUNDANT;
// Blower faults, removed blowers and Ethernet switch faults all use this layout, so bProblem has
// to be read with the entry's code in mind.
struct VNL_PACKED EVT_INF_ENV_BLOWER_FAULT {
    EVT_CHASSIS Chassis;
    uint8_t bProblem;
    uint8_t bSide;
    char cChassisName[1];
};
using EVT_INF_ENV_BLOWER_REMOVED = EVT_INF_ENV_BLOWER_FAULT;
using EVT_INF_ENV_ETHERNET_SWITCH_FAULT = EVT_INF_ENV_BLOWER_FAULT;
struct VNL_PACKED EVT_INF_ENV_INPUT_PWR_SENSE_ERR {
    EVT_CHASSIS Chassis;
    uint8_t bSide;
    char cChassisName[1];
};
using EVT_INF_ENV_BLADE_INS_REM_2 = EVT_INF_ENV_FUSE_OPEN;
struct VNL_PACKED EVT_INF_ENV_RACK_TOPOLOGY_ERR {
    EVT_CHASSIS Chassis;
    uint8_t bReason;
};
struct VNL_PACKED EVT_INF_ENV_CHASSIS_ERR {
    EVT_CHASSIS Chassis;
    uint8_t bLocation;
    uint8_t bSubLocation;
    uint8_t bError;
};
// The minor parts are BCD: 0x12 is minor version 12, not 18, so print them in hexadecimal and the
// major parts in decimal. With its name at offset 9 this record, like EVT_MAIN_MEMORY_MULTI, fills
// the union's 10 bytes.
struct VNL_PACKED EVT_INF_FIRMWARE_MISMATCH {
    EVT_CHASSIS Chassis;
    uint8_t bCurrentMajor;
    uint8_t bCurrentMinor;    // BCD
    uint8_t bRequiredMajor;
    uint8_t bRequiredMinor;   // BCD
    uint16_t wICMB_Number;
    char cChassisName[1];
};
struct VNL_PACKED EVT_INF_ENV_POWER_REQUEST_DENIED {
    EVT_CHASSIS Chassis;
    uint8_t bBlade;
    uint8_t bReason;
    char cChassisName[1];
};

// The class- and code-specific data of an entry: the class and code alone
// decide which member applies.
union VNL_PACKED EVT_FREE_FORM {
    // All members start at offset 0 and nothing in the data marks which one was stored, so a wrong
    // choice yields plausible but false values instead of an error.
    EVT_MACH_OVERHEAT MachHeat;
    EVT_MACH_FAN_FAIL MachFan;
    EVT_MACH_DOOR_OPEN MachDoor;
    EVT_MACH_FAN_REMOVED MachFanRem;
    EVT_MACH_FAN_INSERTED MachFanIns;
    EVT_MACH_FAN_NOT_REDUNDANT MachFanNotRed;
    EVT_MACH_FAN_NOT_REDUNDANT_SHARED MachFanNotRedShared;
    EVT_MACH_SAS_FAN_FAIL MachFanSas;
    EVT_MACH_SAS_OVERHEAT MachHeatSas;

    EVT_MAIN_MEMORY MainMem;
    EVT_MAIN_MEMORY_MULTI MainMemMulti;
    EVT_MAIN_MEMORY_USER_ACTION MainMemAction;
    EVT_MAIN_MEMORY_HW_STATUS MainMemHwStat;
    EVT_MAIN_MEMORY_CONFIG_ERR MainMemCfErr;
    EVT_MAIN_MEMORY_CONFIG_CHG MainMemCfChg;
    EVT_MAIN_MEMORY_SPARE_ENGAGED MainMemSpare;
    EVT_MAIN_MEMORY_MIRROR_ENGAGED MainMemMirror;
    EVT_MAIN_MEMORY_CONFIGURATION MainMemConfig;
    EVT_MAIN_MEMORY_BOARD_FAILURE MainMemBoardFailure;
    EVT_MAIN_MEMORY_FAIL_IN_ROM_DIAG MainMemFailInRomDiag;
    EVT_MAIN_MEMORY_SPARE_ENGAGED_PROC MainMemSpareProc;
    EVT_MAIN_MEMORY_MIRROR_ENGAGED_PROC MainMemMirrorProc;

    EVT_CACHE_ACCEL_PARITY_ERROR CacheAccelError;
    EVT_CPU_CORRECTABLE CpuCorr;
    EVT_CPU_UNCORRECTABLE CpuUncorr;
    EVT_HOST_BUS_UNCORRECTABLE HbUncorr;
    EVT_INTERMODULE_BUS_UNCORRECTABLE IntModUncorr;
    EVT_EISA_BUS EisaBus;
    EVT_PCI_BUS PciBus;
    EVT_EXPANSION_SLOT Slot;
    EVT_EXPANSION_SLOT_CONFIG_ERR SlotConfig;
    EVT_POST_MESSAGE PostMsg;

    EVT_POWER_SUPPLY_FAILURE PsFail;
    EVT_BATTERY_LOW BatLow;
    EVT_POWER_MODULE_FAILURE PowerMod;
    EVT_POWER_SUPPLY_REMOVED PsRem;
    EVT_POWER_SUPPLY_INSERTED PsIns;
    EVT_POWER_NOT_REDUNDANT PsNotRed;
    EVT_INF_POWER_NOT_REDUNDANT PsInfNotRed;
    EVT_POWER_MODULES_NOT_REDUNDANT PowerModNotRed;
    EVT_POWER_AC_VOLTAGE PsAcVolt;
    EVT_POWER_AC_OVERLOAD PsAcOverload;
    EVT_POWER_SUPPLY_POWERED PsPowered;
    EVT_POWER_SUPPLY_UNPOWERED PsUnpowered;
    EVT_SYS_POWER_MODULE_FAILURE PsModFail;
    EVT_SYS_POWER_MODULE_REMOVED PsModRem;
    EVT_SYS_POWER_MODULE_INSERTED PsModIns;
    EVT_SYS_POWER_MODULE_NOT_REDUNDANT PsModNotRed;
    EVT_SYS_POWER_MODULE_OVERLOAD PsModOverload;
    EVT_SAS_POWER_SUPPLY_FAILURE PsFailSas;

    EVT_ASR_LOCKUP AsrLockup;
    EVT_OS_CRASH OsCrash;
    EVT_AUTO_SHUTDOWN Shutdown;
    EVT_OS_FATAL_EXCEPTION OsExcept;
    EVT_OS_PWR_SHED OsPwrShed;

    EVT_NIC_ERROR NicErr;
    EVT_NICS_NOT_REDUNDANT NicNotRed;
    EVT_SCSI_CTRL_FAILURE ScsiCtrl;
    EVT_SCSI_DEVICE_FAILURE ScsiDev;
    EVT_SCSI_CTRLS_NOT_REDUNDANT ScsiNotRed;
    EVT_ARRAY_CTRL_FAILURE ArrayCtrl;
    EVT_ARRAY_ACCEL_FAILURE ArrayAccel;
    EVT_ARRAY_DEV_FAILURE ArrayDev;
    EVT_ARRAY_CTRLS_NOT_REDUNDANT ArrayNotRed;
    EVT_SAS_ARRAY_DEV_FAILURE ArrayDevSas;
    EVT_SAS_ARRAY_PHY_ERROR ArraySasPHY;
    EVT_ARRAY_CTRLS_NOT_REDUNDANT_SUN ArrayNotRedSun;
    EVT_SAS_ARRAY_PHY_ERROR_EXTENDED ArraySasPHYExtended;
    EVT_UNRECOV_NMI_OR_BINIT_PLUS_DATA NmiPlusData;

    EVT_ROM_FLASH_OCCURRED RomFlash;
    EVT_MAINTENANCE_INFO Maint;
    EVT_HEALTHREQUEST HealthRequest;
    EVT_EMBEDDED_HEALTH EmbeddedHealth;

    EVT_INF_ENV_INADEQUATE_PWR_TO_PWR_ON InfCantPwrOn;
    EVT_INF_ENV_MANUAL_OVERRIDE InfManOverride;
    EVT_INF_ENV_FUSE_OPEN InfFuseOpen;
    EVT_INF_ENV_I2C_FAULT InfI2cFlt;
    EVT_INF_ENV_BLADE_INS_REM InfBladeInsRem;
    EVT_INF_ENV_PWR_LOAD_BALANCING InfPwrLoadBal;
    EVT_INF_ENV_DC_PWR_PROBLEM InfDcPwrProblem;
    EVT_INF_ENV_AC_INPUT_PWR_EXCEEDED InfAcPwrProblem;
    EVT_INF_ENV_LOSS_OF_CHASSIS_CONNECTIVITY InfLostCon;
    EVT_INF_ENV_NEW_CHASSIS_CONNECTIVITY InfNewCon;
    EVT_INF_ENV_RACK_INFRASTRUCTURE_CHG InfRackChange;
    EVT_INF_ENV_UNKNOWN_PWR_CONSUMPTION InfUnknownPwrUse;
    EVT_INF_ENV_PWR_SUBSYS_MISCONFIGURED InfPwrMisconfig;
    EVT_INF_ENV_ENCLOSURE_MGR_STATUS InfEnclMgrStatus;
    EVT_INF_ENV_BLOWER_FAULT InfBlwrFault;
    EVT_INF_ENV_BLOWER_REMOVED InfBlwrRem;
    EVT_INF_ENV_ETHERNET_SWITCH_FAULT InfEthSwFlt;
    EVT_INF_ENV_INPUT_PWR_SENSE_ERR InfInPwrSenseErr;
    EVT_INF_ENV_BLADE_INS_REM_2 InfBladeInsRem2;
    EVT_INF_ENV_RACK_TOPOLOGY_ERR InfTopErr;
    EVT_INF_ENV_CHASSIS_ERR InfChassisError;
    EVT_INF_FIRMWARE_MISMATCH InfFirmwareMismatch;
    EVT_INF_ENV_POWER_REQUEST_DENIED InfPowerRequestDenied;
};

// Every fixed field lies in the union's nominal 10 bytes.
static_assert(sizeof(EVT_FREE_FORM) == 10);

// sizeof gives 38, which is neither the least nor the greatest length: an automatic shutdown takes
// 29 bytes and a long text far more. Copy and allocate by wEvtLength, as 38 bytes could run past a
// short entry or cut a long one.
struct VNL_PACKED EVT_LOG_ENTRY {
    EVT_HEADER Hdr;
    EVT_FREE_FORM Data;   // the true length of the entry is Hdr.wEvtLength
};
using _evtLogEntry = EVT_LOG_ENTRY;
static_assert(sizeof(EVT_LOG_ENTRY) == 38);
static_assert(offsetof(EVT_LOG_ENTRY, Data) == 28);
// The byte at which an entry's data begins; subtract it from wEvtLength to get the length of the
// data.
constexpr std::size_t EVT_HEADER_SIZE = sizeof(EVT_HEADER);

// The IPMI form of an entry: a 5-byte header, the data from byte 5.
struct VNL_PACKED EVT_IPMI_HEADER {
    // Class and code take one byte each here against two in EVT_HEADER, and there is no length
    // field, so the bound for texts must come from outside the record.
    uint8_t bClass;
    uint8_t bCode;
    uint8_t bAlertId;
    uint8_t bFlag;
    uint8_t bSeverity;
};
static_assert(sizeof(EVT_IPMI_HEADER) == 5);
// Its data lies 23 bytes earlier than in EVT_LOG_ENTRY: an overheat chassis name starts at 5 + 6 =
// 11 instead of 34.
struct VNL_PACKED EVT_IPMI_LOG_ENTRY {
    EVT_IPMI_HEADER Hdr;
    EVT_FREE_FORM Data;
};
static_assert(offsetof(EVT_IPMI_LOG_ENTRY, Data) == 5);

// Where the fields the drivers fill sit, and the lengths of the entries they
// compose (the empty chassis name counts its terminating zero only).
static_assert(offsetof(EVT_MACH_OVERHEAT, cChassisName) == 6);      // entry 35
// For records ending in a text the entry length is 28 + offset + 1, here 28 + 5 + 1 = 34. A longer
// name adds one byte per character.
static_assert(offsetof(EVT_MACH_FAN_FAIL, cChassisName) == 5);      // entry 34
static_assert(offsetof(EVT_MACH_FAN_NOT_REDUNDANT, cChassisName) == 4);         // 33
static_assert(offsetof(EVT_MACH_FAN_NOT_REDUNDANT_SHARED, cChassisName) == 5);  // 34
static_assert(offsetof(EVT_MAIN_MEMORY, cSerialNumber) == 2);       // entry 31
static_assert(offsetof(EVT_MAIN_MEMORY_MULTI, cSerialNumber) == 9); // entry 38
// Without a text the length is 28 plus the record's size, here 28 + 3 = 31.
static_assert(sizeof(EVT_MAIN_MEMORY_USER_ACTION) == 3);            // entry 31
static_assert(sizeof(EVT_MAIN_MEMORY_CONFIG_ERR) == 3);             // entry 31
static_assert(sizeof(EVT_MAIN_MEMORY_CONFIG_CHG) == 6);             // entry 34
static_assert(offsetof(EVT_MAIN_MEMORY_CONFIG_CHG, ulSize) == 2);
static_assert(offsetof(EVT_POWER_SUPPLY_FAILURE, cChassisName) == 5);           // 34
static_assert(sizeof(EVT_BATTERY_LOW) == 3);                        // entry 31
static_assert(sizeof(EVT_POWER_MODULE_FAILURE) == 6);               // entry 34
static_assert(offsetof(EVT_POWER_SUPPLY_REMOVED, cChassisName) == 4);           // 33
static_assert(offsetof(EVT_POWER_NOT_REDUNDANT, cChassisName) == 3);            // 32
static_assert(offsetof(EVT_POWER_MODULES_NOT_REDUNDANT, cChassisName) == 6);    // 35
static_assert(offsetof(EVT_POWER_AC_VOLTAGE, cChassisName) == 5);   // entry 34
static_assert(offsetof(EVT_POWER_AC_OVERLOAD, cChassisName) == 5);  // entry 34
static_assert(sizeof(EVT_AUTO_SHUTDOWN) == 1);                      // entry 29
static_assert(sizeof(EVT_UNRECOV_NMI_OR_BINIT_PLUS_DATA) == 8);     // entry 38
// The data fields take 3 + 4 + 2 = 9 bytes, so the name starts at entry byte 37 and only its first
// byte lies inside the union.
static_assert(offsetof(EVT_INF_FIRMWARE_MISMATCH, cChassisName) == 9);
static_assert(offsetof(EVT_INF_ENV_PWR_SUBSYS_MISCONFIGURED, cChassisName) == 7);
static_assert(offsetof(EVT_SAS_ARRAY_PHY_ERROR, szChassis_Sun) == 8);
