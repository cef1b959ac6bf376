// Firmware (ROM) variables of the agent library: named variables read and
// written through the system management driver's ROM-call node /dev/nvfw.
#pragma once
#include "vnl/tovek_records.h"

// Opens /dev/nvfw for reading and writing (kept open once it succeeded): 0 or -1.
int rom_open();
void rom_request_init(all_reg_t *block);
// Reads the named variable into `buffer` of *size bytes; *size takes the size
// the firmware reports. 0, or -1.
int rom_read_variable(const char *name, void *buffer, unsigned int *size);
int rom_write_variable(const char *name, const void *value, unsigned int size);
