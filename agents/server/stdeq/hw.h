// The standard equipment agent's own hardware helpers: CMOS bytes through
// /dev/ramwin, the maker and EISA checks on the ROM, and the ROM services
// and ROM variables it calls through /dev/nvfw.
#pragma once
#include <cstdint>

#include "framework/romvar.h"

// CMOS request of /dev/ramwin: byte 0 the index in, byte 1 the value out.
constexpr int RAMWIN_CMOS_READ = 0x4301;

// The CMOS byte at the index (the device opened for every byte), or -1.
int get_byte(int index);
// 0 when the 6 bytes at 0xFFFEA are "VARNEL", else -1.
int maker_rom_check();
// 0 on an EISA system, else -1; worked out once.
int eisa_machine_check();

// EISA slot and function information (ROM calls 0xD880, 0xD881): refused
// (-1) on a non-EISA system; -1 when /dev/nvfw cannot be opened (after the
// open message with the device's name, if one is given), -2 when the
// request fails, else 0 with the returned registers in the block.
int rom_eisa_slot_call(int slot, all_reg_t *block, const char *open_message = nullptr);
int rom_eisa_function_call(int slot, int function, void *buffer, all_reg_t *block,
                           const char *open_message = nullptr);
// ROM call 0xD8A0: the serial number into text (at least 17 bytes): 0 or -1.
int read_serial_number(char *text);
// ROM call 0xE800, non-EISA systems only: the id in BX, the second value in CX.
int read_isa_system_id(unsigned *id, unsigned *second);

// ROM variables.
int read_cpu_failed_map(void *buffer, unsigned *size);   // QXHCPF
int read_rom_date_var(void *buffer, unsigned *size);      // QXHCSM
// QXHQLM's bit 0 set for the rack-mount form factor (7), cleared for any other: the write's result.
int set_form_factor_flag(long value);
