// The kernel-module frame the drivers share.
#include "driver/frame/drv_frame.h"

#include <cstring>

// The privilege check comes first, so a refused write open never reaches common_open. A null
// common_open counts as success.
int vnlf_open(void *idata, int oflags, cred_t *crp, int (*common_open)(void *)) {
    if (oflags & FWRITE) {
        int r = drv_priv(crp);
        if (r != 0) return r;
    }
    return common_open && common_open(idata) != 0 ? 19 : 0;
}

int vnlf_close(void *idata, int (*common_close)(void *)) {
    return common_close && common_close(idata) != 0 ? 9 : 0;
}

int vnlf_devinfo(bcb_t *bcb, int parm, void *valp) {
    switch (parm) {
    case DI_SIZE: {
        std::uint32_t zero = 0;
        std::uint16_t flags = 0x80;
        std::memcpy(valp, &zero, 4);
        // Six bytes are written in all, by memcpy, so valp needs no particular alignment.
        std::memcpy(static_cast<char *>(valp) + 4, &flags, 2);
        return 0;
    }
    case DI_RBCBP:
    case DI_WBCBP:
        *static_cast<bcb_t **>(valp) = bcb;
        return 0;
    default:
        return 122;
    }
}

void vnlf_free_bcb(bcb_t **bcbp) {
    if (!bcbp || !*bcbp) return;
    // The descriptor goes first because its only pointer here lies inside the block. Clearing the
    // caller's pointer afterwards makes a second call harmless.
    if ((*bcbp)->bcb_physreqp) physreq_free((*bcbp)->bcb_physreqp);
    bcb_free(*bcbp);
    *bcbp = nullptr;
}

int vnlf_load(drvinfo_t *info, bcb_t **bcbp) {
    bcb_t *bcb = bcb_alloc(KM_NOSLEEP);
    physreq_t *preq = physreq_alloc(KM_NOSLEEP);
    // Either allocation can fail alone, and the two aren't linked yet, so each one that succeeded
    // is freed by hand.
    if (!bcb || !preq) {
        if (preq) physreq_free(preq);
        if (bcb) bcb_free(bcb);
        return 12;
    }
    bcb->bcb_addrtypes = 0x20;
    bcb->bcb_granularity = 1;
    // From here the block owns the descriptor, and the later failure paths release both through
    // vnlf_free_bcb.
    bcb->bcb_physreqp = preq;
    if (!physreq_prep(preq, KM_NOSLEEP)) {
        vnlf_free_bcb(&bcb);
        return 89;
    }
    // Attaching comes last, so a failed preparation has nothing to detach. On failure *bcbp keeps
    // its earlier value.
    int r = drv_attach(info);
    if (r != 0) {
        vnlf_free_bcb(&bcb);
        return r;
    }
    *bcbp = bcb;
    return 0;
}

int vnlf_unload(drvinfo_t *info) {
    drv_detach(info);
    return 0;
}

// A size of 0 gives null without asking the allocator.
void *vnlf_malloc(std::uint32_t size) { return size ? kmem_zalloc(size, KM_NOSLEEP) : nullptr; }

// The size must be the one that was allocated, since kmem_free takes it from the caller.
void vnlf_free(void *addr, std::uint32_t size) {
    if (addr) kmem_free(addr, size);
}

// memmove allows the two ranges to overlap.
void *vnlf_memcpy(void *dst, const void *src, std::uint32_t count) { return std::memmove(dst, src, count); }
void *vnlf_memzero(void *dst, std::uint32_t count) { return std::memset(dst, 0, count); }

std::uint8_t vnlf_read_byte(std::uint16_t port) { return inb(port); }
void vnlf_write_byte(std::uint16_t port, std::uint8_t value) { outb(port, value); }

int vnlf_get_ubuff(const void *user, void *kernel, std::uint32_t len) {
    return copyin(user, kernel, len) == 0 ? 0 : -1;
}
int vnlf_put_ubuff(void *user, const void *kernel, std::uint32_t len) {
    return copyout(kernel, user, len) == 0 ? 0 : -1;
}

// x and X are skipped; the reading stops at the first other character that
// is no hexadecimal digit (a NUL-padded resource-manager text ends there).
ulong_t vnlf_hextol(const char *text) {
    ulong_t value = 0;
    for (const char *p = text; p && *p; ++p) {
        char c = *p;
        if (c == 'x' || c == 'X') continue;
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        // Each digit moves the earlier ones up four bits: "x1X2" goes from 0 to 1 to 0x12. With
        // more digits than ulong_t holds, the leading ones are shifted out.
        value = value << 4 | static_cast<ulong_t>(digit);
    }
    return value;
}
