// The driver's user-facing channels: the event-log channel and its log
// handler, the ASR, ECC, status and machine-check channels, the data-table
// channel with its fix-ups, and the ROM-call channel.
#pragma once
#include <cstdint>

#include "driver/data/health_data.h"
#include "driver/frame/tovek.h"
#include "vnl/tovek_records.h"

// ---- event log ------------------------------------------------------------------
constexpr std::uint16_t EVTLOG_PRESENT = 0x1;
constexpr std::uint16_t EVTLOG_ENABLED = 0x4;
constexpr std::uint32_t EVT_FORWARD_MAX_ENTRY = 256;
constexpr std::uint32_t EVT_ROM_WAIT_USEC = 10000;
// The longest request the channel takes: the head and an entry of the
// largest length its 16-bit length word can give.
constexpr std::uint32_t EVT_IOCTL_MAX = sizeof(LOG_INFO) + 0xFFFF;

// The one log handler: (choice, match code, event number, entry in kernel memory).
int tovekevt_iml_log(int choice, int match, std::uint32_t number, EVT_HEADER *entry);
// Brings the log up: header, state bits, the services-table adapter and the
// registration with the outside event-log driver; 0, or 1 when it stays disabled.
int toveki_initialize_IML(TOVEK_DATA *inst);
// A text entry of class 33, code 2, severity 15; the handler's result.
int tovekc_log_iml_msg(const char *text);

// ---- channel handlers (command, user address, instance) -------------------------
int tovekc_event_ioctl(int cmd, void *arg, TOVEK_DATA *inst);
int tovekc_asr_ioctl(int cmd, void *arg, TOVEK_DATA *inst);
int tovekc_ecc_ioctl(int cmd, void *arg, TOVEK_DATA *inst);
int tovekc_csm_ioctl(int cmd, void *arg, TOVEK_DATA *inst);
int tovekc_mca_ioctl(int cmd, void *arg, TOVEK_DATA *inst);
int tovekc_parse_DT_ioctl(int cmd, void *arg, TOVEK_DATA *inst);
int tovekc_nvfw_ioctl(int cmd, void *arg, TOVEK_DATA *inst);
// Requests whose command alone says that they change state.
bool tovekc_channels_change_state(int cmd, channel_t channel);
// The channels' part of the module's operations table.
extern const TOVEK_CHANNEL_OPERATIONS tovekc_channel_operations;
// 0 when the calling process is privileged, else its error number.
int tovekc_caller_privileged();

int tovekc_qlm_fixup(HEALTH_DATA *hd, const MGMTINFO_INPUT *in, std::uint32_t in_size, MGMTINFO_OUTPUT *out,
                     std::uint32_t out_size);

// The largest answer a data-table request may ask for, and the largest sum
// of user buffers of one ROM call.
constexpr std::uint32_t DT_MAX_ANSWER = 4096;
constexpr std::uint32_t NVFW_MAX_BUFFERS = 0x10000;

// ROM-variable service functions that move bytes through ESI, and the
// records the fixed-size ones write there.
constexpr std::uint16_t NVFW_EISA_FUNCTION = 0xD881;
constexpr std::uint16_t NVFW_SERIAL_NUMBER = 0xD8A0;
constexpr std::uint16_t NVFW_ERROR_LOGS = 0xD8A2;
constexpr std::uint16_t NVFW_ECC_NMI = 0xD8A3;
constexpr std::uint32_t NVFW_EISA_FUNCTION_RECORD = 320;
constexpr std::uint32_t NVFW_SERIAL_RECORD = 17;
constexpr std::uint32_t NVFW_NMI_SOURCE_RECORD = 8;

// The ASIC-present byte of the ASIC block, pointed at by the board's add
// step; null reads as 0.
extern std::uint8_t *tovekc_pAsicPresent;
