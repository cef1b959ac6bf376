// Requests of the system management driver's channels that user programs
// share with it: the event-log request, the data-table requests and answers,
// and the register blocks of ROM calls. Little-endian and packed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vnl/iml.h"

#define VNL_REC_PACKED __attribute__((packed))

// ---- event-log channel (/dev/imlx) ----------------------------------------------
constexpr int EVT_PRESENT = 0x50;       // 32-bit value out
constexpr int EVT_PASSTHROUGH = 0x51;   // EVT_IOCTL_ENTRY in and out
constexpr int EVT_JALOG = 0x53;         // 11-byte log state out
constexpr int EVT_NOTHING = 0x55;

// Choices of a request and of the log handler.
constexpr std::uint32_t EVT_CHOICE_APPEND = 1;
constexpr std::uint32_t EVT_CHOICE_READ = 2;
constexpr std::uint32_t EVT_CHOICE_MODIFY = 3;
constexpr std::uint32_t EVT_CHOICE_NOTHING = 4;
constexpr std::uint32_t EVT_CHOICE_CLEAR = 5;
constexpr std::uint32_t EVT_CHOICE_REMARK = 6;
constexpr std::uint32_t EVT_CHOICE_INFO = 7;

// Results of the log handler, also seen by user programs.
constexpr int EVT_OK = 0;
constexpr int EVT_NO_MORE = 1;          // read or information: no more entries
constexpr int EVT_FULL = 2;             // append refused: the log is full
constexpr int EVT_TOO_SMALL = 3;        // read or information: the buffer is too small
constexpr int EVT_NO_ENTRY = 4;         // modify or re-mark: no entry with that number
constexpr int EVT_REFUSED = 7;          // append, modify or re-mark refused
constexpr int EVT_NOT_ENABLED = 127;    // the log is not enabled, or a choice not 1-7

struct VNL_REC_PACKED LOG_INFO {
    std::uint32_t length;       // bytes of the whole request
    std::uint32_t choice;
    std::uint32_t match_code;   // new severity for a re-mark; the firmware's EBX otherwise
    std::uint32_t EvtNumber;    // event number in; the information value out
};
using _frontioctlEntry = LOG_INFO;
static_assert(sizeof(LOG_INFO) == 16);

// The event-log summary (EVT_JALOG).
struct VNL_REC_PACKED EVENTLOGJADATA {
    std::uint32_t dwEvtNumber;
    std::uint8_t bSeverity;
    std::uint32_t ulTotalEventLogsByDriverThisBoot;
    std::uint16_t State;
};
static_assert(sizeof(EVENTLOGJADATA) == 11);

struct VNL_REC_PACKED EVT_IOCTL_ENTRY {
    LOG_INFO Info;
    EVT_LOG_ENTRY Entry;        // runs on for length - 16 bytes
};
static_assert(sizeof(EVT_IOCTL_ENTRY) == 54);
static_assert(offsetof(EVT_IOCTL_ENTRY, Entry) == 16);

// ---- data-table channel (/dev/hwtbl) ---------------------------------------------
constexpr int DT_IOCTL_CMD = 0x45;          // DT_IOCTL
constexpr int DT_MGMTINFO_CMD = 0x46;       // MGMTINFO_INPUTOUTPUT in and out
constexpr int DT_SWAP_THRESHOLD_CMD = 0x47; // DT_SWAP_REQUEST

struct VNL_REC_PACKED DT_IOCTL_HEADER {
    std::uint32_t size;          // bytes of answer wanted
    std::uint16_t DT_Type;
    std::uint8_t Index;          // 0-based
    std::uint8_t Index2;         // 0-based
    std::uint8_t CRUFunction;    // types 1503 and 1504
    std::uint8_t CRUSubfunction;
    std::uint16_t reserved;
};
static_assert(sizeof(DT_IOCTL_HEADER) == 12);

struct VNL_REC_PACKED DT_IOCTL {
    DT_IOCTL_HEADER DtHdr;
    std::uint32_t pData;         // user address of the answer buffer of size bytes
};
static_assert(sizeof(DT_IOCTL) == 16);
static_assert(offsetof(DT_IOCTL, pData) == 12);

struct VNL_REC_PACKED MGMTINFO_INPUT {
    std::uint16_t usTypeofData;
    std::uint16_t usSizeofDataAppWants;
    std::uint32_t ulReserved;
    std::uint8_t ucIndex[8];     // 1-based indexes and per-type bytes
};
static_assert(sizeof(MGMTINFO_INPUT) == 16);

struct VNL_REC_PACKED MGMTINFO_OUTPUT {
    std::uint16_t usSizeofDataDriverHas;
    std::uint8_t FirstByteOfData;
};
static_assert(sizeof(MGMTINFO_OUTPUT) == 3);

struct VNL_REC_PACKED MGMTINFO_INPUTOUTPUT {
    MGMTINFO_INPUT MgmtInput;
    MGMTINFO_OUTPUT MgmtOutput;
    std::uint8_t ucBuffer[1024];
};
static_assert(sizeof(MGMTINFO_INPUTOUTPUT) == 1043);
static_assert(offsetof(MGMTINFO_INPUTOUTPUT, MgmtOutput) == 16);
static_assert(offsetof(MGMTINFO_INPUTOUTPUT, ucBuffer) == 19);

// Command 0x47: exchange one temperature sensor's threshold byte.
struct VNL_REC_PACKED DT_SWAP_RECORD {
    std::uint16_t usSensorIndex;
    std::uint8_t ucValue;        // in: the new threshold; out: the old one
    std::uint8_t ucReserved;
};
static_assert(sizeof(DT_SWAP_RECORD) == 4);

struct VNL_REC_PACKED DT_SWAP_REQUEST {
    std::uint16_t usFlag;        // 1: act
    std::uint16_t usReserved;
    std::uint32_t pRecord;       // user address of a DT_SWAP_RECORD
};
static_assert(sizeof(DT_SWAP_REQUEST) == 8);

// Data-table types (the catalogue of the driver's answers).
enum : std::uint16_t {
    DT_EVENTLOGHEADER = 51,
    DT_EVENTLOGJADATA = 52,
    DT_POWERSUPPLYHEADER = 151,
    DT_POWERSUPPLYRATING = 152,
    DT_POWERSUPPLYCHANNEL = 153,
    DT_POWERSUPPLYTEMP = 154,
    DT_POWERSUPPLYCOOLINGFAN = 155,
    DT_POWERSUPPLYPOWERDATA = 156,
    DT_POWERSUPPLYNUMBER = 158,
    DT_POWERSUPPLYBASIC = 159,
    DT_POWERSUPPLYCOMMON = 162,
    DT_TEMPERATUREHEADER = 251,
    DT_TEMPERATURELM75DATA = 252,
    DT_TEMPERATUREBASIC = 253,
    DT_TEMPERATURENUMBERS = 254,
    DT_TEMPERATURECOMMON = 256,
    DT_FANHEADER = 351,
    DT_FANDDATA = 352,
    DT_FANBASIC = 353,
    DT_FANCOMMON = 356,
    DT_DCDCHEADER = 451,
    DT_DCDCBASIC = 453,
    DT_DCDCCOMMON = 456,
    DT_NVRAMHEADER = 753,
    DT_NVRAMBASIC = 754,
    DT_NVRAMCOMMON = 755,
    DT_NVRAMCONTENTS = 756,
    DT_POWERSWITCHHEADER = 1051,
    DT_POWERSWITCHDATA = 1052,
    DT_LCDHEADER = 1071,
    DT_LCDDATA = 1072,
    DT_ECCHEADER = 1151,
    DT_ECCBASIC = 1152,
    DT_ECCCOMMON = 1153,
    DT_ASRHEADER = 1251,
    DT_ASRBASIC = 1252,
    DT_ASRCOMMON = 1253,
    DT_SHAFTVERSION = 1351,
    DT_INDCHEADER = 1500,
    DT_INDCBASIC = 1501,
    DT_INDCCOMMON = 1502,
    DT_INDCCONTROL = 1503,
    DT_CRUCALL = 1504,
    DT_RESMEMCONFIG = 1700,
    DT_RESMEMSTATUS = 1701,
    DT_RESMEMCARTCONFIG = 1702,
    DT_RESMEMCARTSTATUS = 1705,
    DT_RESMEMDIMMCONFIG = 1706,
    DT_RESMEMDIMMSTATUS = 1707,
    DT_RESMEMRIVSTATUS = 1708,
    DT_RESMEMBASIC = 1711,
    DT_POWERMGMTHEADER = 1901,
    DT_POWERMGMTDATA = 1902,
    DT_BLADEHEADER = 2001,
    DT_BLADEDATA = 2002,
    DT_IICPASSTHROUGH = 3001,
    DT_SMBIOSSTRUCTURE = 4101,
    DT_SMBIOSSTRING = 4102,
};

// ---- ROM-call channel (/dev/nvfw) ----------------------------------------------------
constexpr int NVFW_NOTHING = 0x4501;
constexpr int NVFW_COPY_ONLY = 0x4502;   // registers and buffers in and back out, no call
constexpr int NVFW_PRESENT = 0x4503;     // 32-bit value 1 out
constexpr int NVFW_CRU_CALL = 0x4505;
constexpr int NVFW_EVT_CALL = 0x4506;
constexpr int NVFW_ROM_CALL = 0x4507;    // only with bit 7 of AL set
constexpr std::uint32_t NVFW_READ_VARIABLE = 0xD8A4;
constexpr std::uint32_t NVFW_WRITE_VARIABLE = 0xD8A5;

constexpr std::uint8_t VNL_REG_BUFFER = 1;   // opcode: data is the user address of length bytes

struct VNL_REC_PACKED vnl_register_t {
    union VNL_REC_PACKED {
        std::uint32_t data;
        std::uint16_t data16;
        std::uint8_t data8[2];
    };
    std::uint8_t opcode;
    std::uint32_t length;
};
static_assert(sizeof(vnl_register_t) == 9);
static_assert(offsetof(vnl_register_t, opcode) == 4);
static_assert(offsetof(vnl_register_t, length) == 5);

struct VNL_REC_PACKED all_reg_t {
    vnl_register_t eax_reg;
    vnl_register_t ebx_reg;
    vnl_register_t ecx_reg;
    vnl_register_t edx_reg;
    vnl_register_t edi_reg;
    vnl_register_t esi_reg;
    vnl_register_t eflags_reg;
};
static_assert(sizeof(all_reg_t) == 63);
static_assert(offsetof(all_reg_t, edi_reg) == 36);
static_assert(offsetof(all_reg_t, esi_reg) == 45);
static_assert(offsetof(all_reg_t, eflags_reg) == 54);

// The ASR information answer.
struct VNL_REC_PACKED asr_freeform_t {
    std::uint8_t num_bytes;
    std::uint8_t major_version;
    std::uint8_t minor_version;
    std::uint8_t timeout_value;   // minutes
    std::uint8_t reserved;
    std::uint8_t pad;
    std::uint16_t base_addr;
    std::uint16_t scale_value;
};
static_assert(sizeof(asr_freeform_t) == 10);

// The register block handed to the firmware (also the 32-byte CRU block of
// data-table type 1504).
union CMN_REG32 {
    std::uint32_t l;
    struct {
        std::uint16_t x;
        std::uint16_t hi;
    } w;
    struct {
        std::uint8_t l;
        std::uint8_t h;
        std::uint8_t b2;
        std::uint8_t b3;
    } b;
};
static_assert(sizeof(CMN_REG32) == 4);

struct CMN_REGISTERS {
    CMN_REG32 u1;   // EAX: u1.b.l is AL, u1.b.h AH
    CMN_REG32 u2;   // EBX
    CMN_REG32 u3;   // ECX
    CMN_REG32 u4;   // EDX
    std::uint32_t resi;
    std::uint32_t redi;
    std::uint16_t rds;
    std::uint16_t res;
    std::uint32_t reflags;   // bit 0 the carry flag
};
static_assert(sizeof(CMN_REGISTERS) == 32);
static_assert(offsetof(CMN_REGISTERS, resi) == 16);
static_assert(offsetof(CMN_REGISTERS, rds) == 24);
static_assert(offsetof(CMN_REGISTERS, reflags) == 28);
