// Firmware access for a machine without SMBIOS and without the ROM-access
// device: every call reports the data as absent, as the library's reader
// does when /dev/mem or /dev/nvfw cannot be opened. Linked until the agent
// library carries the SMBIOS reader and ROM-variable access.
#include "agents/server/host/firmware.h"

int smbios_load() { return 0; }
int smbios_present() { return 0; }
void smbios_free() {}
int smbios_find_structure(int, int, unsigned char **) { return 0; }
int rom_read_variable(const char *, void *, int *) { return -1; }
