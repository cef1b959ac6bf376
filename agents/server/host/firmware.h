// The agent library's SMBIOS reader and ROM-variable access, as the host
// agent calls them.
#pragma once

int smbios_load();                  // 1 loaded, 0 not
int smbios_present();               // 1 while a table is loaded
void smbios_free();
// The n-th structure (from 0) of the type; 1 found (out set), 0 not.
int smbios_find_structure(int type, int n, unsigned char **out);
// Reads a named firmware variable; size in: the buffer's, out: the variable's. 0 or -1.
int rom_read_variable(const char *name, void *buffer, int *size);
