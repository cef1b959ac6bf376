// Records of the outside array controller drivers reached through the
// /dev/hba/hba<n> nodes: the ioctl block, the yeb array request, the CISS
// and SAS pass-through request and the SCSI pass-through descriptor.
// Little-endian i386 layouts, shared by the drive array agent and the sim.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(sizeof(long) == 4, "the array driver records are i386 layouts");

// Driver ioctls.
constexpr int YEB_IOC_DRIVER_NAME = 0x5344490A;
constexpr int YEB_IOC_CNTLR_INFO = 0x5344490B;
constexpr int YEB_IOC_ARRAY_COMMAND = 0x53444907;
constexpr int CISS_IOC_DRIVER_NAME = 0x53444904;  // also the SAS driver
constexpr int CISS_IOC_CNTLR_INFO = 0x53444902;
constexpr int CISS_IOC_PASSTHRU = 0x53444903;

constexpr std::size_t YEB_INFO_SLOT_OFFSET = 48;   // long, controller initialisation
constexpr std::size_t CISS_INFO_SLOT_OFFSET = 21;  // 16 bits

#pragma pack(push, 1)

// The argument of every driver ioctl.
struct hba_ioctl_block {
    std::int32_t controller;  // controller index
    std::int32_t length;      // of the data below
    std::uint32_t data;       // address
};
static_assert(sizeof(hba_ioctl_block) == 12);
static_assert(offsetof(hba_ioctl_block, length) == 4 && offsetof(hba_ioctl_block, data) == 8);

struct yeb_array_request {
    std::uint8_t command;
    std::uint8_t unit;
    std::uint32_t parameter;
    std::uint8_t zero;
    std::uint8_t direction;  // 0 from the controller, 1 to it
    std::uint32_t buffer;
    std::uint32_t length;
    std::uint32_t second_buffer;
    std::uint32_t second_length;  // 40 when a second buffer is given
};
static_assert(sizeof(yeb_array_request) == 24);
static_assert(offsetof(yeb_array_request, unit) == 1 && offsetof(yeb_array_request, parameter) == 2 &&
              offsetof(yeb_array_request, direction) == 7 && offsetof(yeb_array_request, buffer) == 8 &&
              offsetof(yeb_array_request, length) == 12 && offsetof(yeb_array_request, second_buffer) == 16 &&
              offsetof(yeb_array_request, second_length) == 20);

// The array command header a CISS request points to.
struct ciss_command_header {
    std::uint8_t command;
    std::uint8_t unit;
    std::uint32_t parameter;
};
static_assert(sizeof(ciss_command_header) == 6);

// The SAS driver's header: a 16-bit unit.
struct sas_command_header {
    std::uint8_t command;
    std::uint16_t unit;
    std::uint32_t parameter;
};
static_assert(sizeof(sas_command_header) == 7);

constexpr std::size_t CISS_REQUEST_SIZE = 314;
constexpr std::size_t SAS_REQUEST_SIZE = 316;

struct ciss_passthru_request {
    std::uint8_t lun[8];
    std::uint8_t cdb[16];
    std::uint16_t zero1;
    std::uint8_t direction;
    std::uint32_t buffer;
    std::uint16_t length;
    std::uint32_t header;         // address of the array command header, 0 for a SCSI command
    std::uint32_t header_length;  // 16 for an array command, else the CDB length
    std::uint8_t zero2;
    std::uint8_t rest[CISS_REQUEST_SIZE - 42];
    std::uint16_t drive;          // SAS only
};
static_assert(sizeof(ciss_passthru_request) == SAS_REQUEST_SIZE);
static_assert(offsetof(ciss_passthru_request, cdb) == 8 && offsetof(ciss_passthru_request, direction) == 26 &&
              offsetof(ciss_passthru_request, buffer) == 27 && offsetof(ciss_passthru_request, length) == 31 &&
              offsetof(ciss_passthru_request, header) == 33 && offsetof(ciss_passthru_request, header_length) == 37 &&
              offsetof(ciss_passthru_request, drive) == CISS_REQUEST_SIZE);

// Second buffer of SCSI_PASSTHROUGH on a yeb controller.
struct yeb_scsi_passthrough {
    std::uint8_t target;
    std::uint8_t bus;
    std::uint8_t lun;
    std::uint8_t zero[10];
    std::uint8_t cdb_length;
    std::uint8_t reserved[16];
    std::uint8_t cdb[10];
};
static_assert(sizeof(yeb_scsi_passthrough) == 40);
static_assert(offsetof(yeb_scsi_passthrough, cdb_length) == 13 && offsetof(yeb_scsi_passthrough, cdb) == 30);

#pragma pack(pop)

// Array command codes.
enum : std::uint8_t {
    YEB_IDENTIFY_LOGICAL_DRIVE = 0x10,
    YEB_IDENTIFY_CONTROLLER = 0x11,
    YEB_SENSE_LOGICAL_DRIVE_STATUS = 0x12,
    YEB_ID_PDRIVE = 0x15,
    YEB_BLINK_DRIVE_TRAY = 0x16,
    YEB_SENSE_BLINKING_DRIVE_TRAY = 0x17,
    YEB_SENSE_CONFIGURATION = 0x50,
    YEB_SENSE_CONTROLLER_PARAMETERS = 0x64,
    YEB_SENSE_BUS_PARAMETERS = 0x65,
    YEB_SENSE_SUBSYSTEM_INFO = 0x66,
    YEB_SENSE_RED_CNTL_PARM = 0x82,
    YEB_SCSI_PASSTHROUGH = 0x91,
    YEB_RET_PHYS_STAT = 0xA0,
    YEB_RETURN_MP_THRESHOLDS = 0xA2,
    YEB_RETURN_THRESHOLD_VIOLATION_STATUS = 0xA3,
    YEB_RETURN_MP_CONTROLS = 0xA4,
    YEB_RETURN_ERROR_LOG = 0xA6,
    YEB_START_PERFORMANCE_MONITORING = 0xA7,
    YEB_READ_PERFORMANCE = 0xA8,
    YEB_STOP_PERFORMANCE_MONITORING = 0xA9,
    YEB_RETURN_POSTED_WRITE_STATUS = 0xC1,
};

// Identify-controller answer offsets.
constexpr std::size_t YEB_ID_SMALL_PRESENT_MAP = 18;
constexpr std::size_t YEB_ID_BOARD_ID = 26;
constexpr std::size_t YEB_ID_FLAGS = 41;
constexpr std::size_t YEB_ID_BUSES = 44;
constexpr std::size_t YEB_ID_DRIVES_PER_BUS = 53;
constexpr std::size_t YEB_ID_BIG_PRESENT_MAP = 54;
constexpr std::size_t YEB_ID_NON_DISK_MAP = 86;
