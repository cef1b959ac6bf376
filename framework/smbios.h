// SMBIOS reader of the agent library: finds the SMBIOS 2.x entry point in
// the BIOS area of physical memory (/dev/mem), copies the structure table
// and walks it. Process-wide state; the agents are single-threaded.
#pragma once
#include <cstdint>

constexpr int SMBIOS_EP_SIZE = 31;

// 1 when the table was found and copied, 0 when not.
int smbios_load();
int smbios_present();
void smbios_free();

// A null *cursor moves to the first structure; otherwise past the current
// one's formatted area and string set. 1 with the cursor on a structure, 0
// when the new position is at or beyond the table's end.
int smbios_next_structure(unsigned char **cursor);
// The n-th structure (from 0) of `type`; 1 found, 0 not.
int smbios_find_structure(int type, int n, unsigned char **out);
int smbios_find_handle(int handle, unsigned char **out);
// The structure at position n (from 0) of the table.
int smbios_nth_structure(int n, unsigned char **out);
// The n-th string (from 1) of the structure's string set; null for 0 or beyond the set.
const char *smbios_get_string(const unsigned char *structure, int n);

// The copied entry point and table (for callers that read fields directly).
const unsigned char *smbios_entry_point();
const unsigned char *smbios_table(unsigned int *length);

// Opens `path` with `flags`: 0, or -1 with *fd set to -1.
int open_file(const char *path, int flags, int *fd);
// Positions to `offset` and reads exactly `size` bytes: 0, or -1.
int read_buf(int fd, unsigned long offset, unsigned long size, void *buffer);
