// The kernel-module frame the drivers share: open, close and device
// information entries, module load and unload, and the small kernel
// wrappers. Each driver calls these through entries of its own names.
#pragma once
#include <cstdint>

#include "platform/ddi/ddi.h"

// Open: driver privilege for a write open (its error), then the driver's
// common open with the instance; a non-zero result becomes 19.
int vnlf_open(void *idata, int oflags, cred_t *crp, int (*common_open)(void *idata));
// Close: the driver's common close; a non-zero result becomes 9.
int vnlf_close(void *idata, int (*common_close)(void *idata));
// Query 2: a 32-bit 0 and the 16-bit device flags 0x80; 3 and 4: the buffer
// control block; anything else 122.
int vnlf_devinfo(bcb_t *bcb, int parm, void *valp);
// Allocates and prepares the buffer control block (89 when the preparation
// fails) and attaches the driver; *bcbp holds the block on success.
int vnlf_load(drvinfo_t *info, bcb_t **bcbp);
int vnlf_unload(drvinfo_t *info);
// Releases the block made by vnlf_load, with its physical-request descriptor.
void vnlf_free_bcb(bcb_t **bcbp);

void *vnlf_malloc(std::uint32_t size);               // zero-filled, no sleeping; null when none
void vnlf_free(void *addr, std::uint32_t size);
void *vnlf_memcpy(void *dst, const void *src, std::uint32_t count);
void *vnlf_memzero(void *dst, std::uint32_t count);
std::uint8_t vnlf_read_byte(std::uint16_t port);
void vnlf_write_byte(std::uint16_t port, std::uint8_t value);
// 0, or -1 when the caller's memory cannot be read or written.
int vnlf_get_ubuff(const void *user, void *kernel, std::uint32_t len);
int vnlf_put_ubuff(void *user, const void *kernel, std::uint32_t len);
// Hexadecimal text to a number: x and X add nothing, no other check.
ulong_t vnlf_hextol(const char *text);
