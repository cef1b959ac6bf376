// Calls into copied firmware code through simkernel's /dev/fwcall (see fwcall.h).
#include "platform/devio/fwcall.h"

#include <fcntl.h>

#include "platform/devio/devio.h"

int firmware_call(const void *code, fw_regs *regs) {
    static int fd = -1;
    if (fd < 0) fd = devio_open("/dev/fwcall", O_RDWR);
    if (fd < 0) return -1;
    fwcall_request r{*regs, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(code)), 0};
    if (devio_ioctl(fd, FWCALL_CALL, &r) != 0) return -1;
    *regs = r.regs;
    return 0;
}
