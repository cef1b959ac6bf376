// The driver's readers of the system information table and of SMBIOS:
// processor map, APIC ids and MCA threshold into the machine-check block,
// per-processor temperature values into HEALTH_DATA, and record access.
#pragma once
#include <cstdint>

#include "driver/data/mca.h"

struct TOVEK_DATA;
struct OSUTILITYHANDLERS;

// SMBIOS entry point fields.
constexpr int SMBIOS_EP_TABLE_LENGTH = 0x16;
constexpr int SMBIOS_EP_TABLE_ADDRESS = 0x18;

constexpr std::uint8_t SMB_PROCESSOR = 4;
constexpr std::uint8_t SMB_CACHE = 7;
constexpr std::uint8_t SMB_QX_PROCESSOR = 197;   // QXSMBIOS_PROCESSOR_INFO
constexpr std::uint8_t SMB_QX_TCONTROL = 211;    // QXSMBIOS_TCONTROL_INFO
constexpr std::uint8_t SMB_QX_AMD_OFFSET = 217;  // QXSMBIOS_AMD_OFFSET_INFO

constexpr std::uint8_t SIT_PROCESSOR_MAP = 13;
constexpr std::uint8_t SIT_SYSTEM_DIVISION = 15;
constexpr int SIT_MAX_RECORDS = 255;
constexpr std::uint16_t MCA_DEFAULT_THRESHOLD = 6;

// The initialisation step: clears the processor values of HEALTH_DATA,
// marks every APIC id unknown, then reads the SIT or, without one, SMBIOS.
void toveksmb_read_processor_tables(TOVEK_DATA *inst);

int toveksit_McaDetectReadSITable(MCA_BLOCK *mca, TOVEK_DATA *inst);
int SIT_McaProcessMPRRecord(const std::uint8_t *record, std::uint32_t left, MCA_BLOCK *mca);
int SIT_McaProcessSysDivRecord(const std::uint8_t *record, std::uint32_t left, MCA_BLOCK *mca);

int toveksmb_init_SMB_table(TOVEK_DATA *inst);
void toveksmb_deinit_SMB_table(TOVEK_DATA *inst);
int toveksmb_parse_SMBIOS(TOVEK_DATA *inst);
int toveksmb_get_SMBIOS_processor_info(TOVEK_DATA *inst);
int toveksmb_parse_SMBIOS_TControl(TOVEK_DATA *inst);
int toveksmb_parse_SMBIOS_AMDOffset(TOVEK_DATA *inst);
int toveksmb_get_SMBIOS_tcontrol_info(TOVEK_DATA *inst);
int toveksmb_get_SMBIOS_AMDOffset_info(TOVEK_DATA *inst);
int toveksmb_is_SMBIOS_available(TOVEK_DATA *inst);
std::uint32_t toveksmb_table_length(TOVEK_DATA *inst);

int toveksmb_get_record(const std::uint8_t **cursor, TOVEK_DATA *inst);
int toveksmb_count_records_by_type(int type, TOVEK_DATA *inst);
int toveksmb_get_record_by_type(int type, int n, const std::uint8_t **record, TOVEK_DATA *inst);
int toveksmb_get_record_by_handle(std::uint16_t handle, const std::uint8_t **record, TOVEK_DATA *inst);
int toveksmb_get_record_by_number(int n, const std::uint8_t **record, TOVEK_DATA *inst);
const char *toveksmb_get_string_by_number(const std::uint8_t *record, int n);

// The services table's SMBIOS slots 32-34, on the driver's instance: whether
// SMBIOS was found, the records of a type and the n-th of them.
int OSC_SMBIOSIsAvailable();
int OSC_CountSMBIOSRecordsByType(int type);
int OSC_GetSMBIOSRecordByType(int type, int n, const std::uint8_t **record);
// Puts those three into `table`.
void OSC_AbstractSMBIOSFuncs(OSUTILITYHANDLERS *table);
