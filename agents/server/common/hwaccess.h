// Hardware access primitives the two server agents share: physical memory
// through /dev/mem, positioned writes, I/O ports after raising the I/O
// privilege, and the ROM system information table ("!SIT").
#pragma once
#include <cstddef>
#include <cstdint>

// open_file that logs "open_file: open: can't open %s\n" when it fails.
int open_file_logged(const char *path, int flags, int *fd);
// Opens the path read-only and reads size bytes at offset: 0, or -1 (after
// "get_buffer: open_file: can't open %s\n" when it cannot be opened).
int get_buffer(const char *path, unsigned long offset, unsigned long size, void *buffer);
// The buffer cleared, then get_buffer of /dev/mem.
int get_phys_bytes(unsigned long address, unsigned long size, void *buffer);
// The same read without clearing: 1 read, 0 not ("open_file FAILED" or
// "read_buf FAILED" on standard output).
int ReadPhysMem(unsigned long address, unsigned long size, void *buffer);
// lseek to offset (it must land there) and one write of length bytes: 0 or -1.
int write_at(int fd, unsigned long offset, unsigned long length, const void *data);

// sysi86(SI86IOPL, 3): 0, or -1 after "set_IO_privilege: sysi86 call failed %x\n".
int set_IO_privilege();
// One byte from or to a port, the privilege requested on first use: 0, or -1
// when it was refused (the port is not touched then).
int port_inb(std::uint16_t port, std::uint8_t *value);
int port_outb(std::uint16_t port, std::uint8_t value);

// The n-th entry (from 1) of the type: at most *length bytes of its data
// copied (the buffer cleared first) and *length set to the entry's own
// length; 0, or -1 when the table or the entry is not there.
int rom_sit_read(int type, int n, void *buffer, int *length);
int rom_sit_first(int type, void *buffer, int *length);
// 1 until a lookup found the table's signature.
int rom_sit_absent();
