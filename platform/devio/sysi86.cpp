// I/O privilege and port instructions on simkernel's port node (see sysi86.h).
#include "platform/devio/sysi86.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>

#include "platform/devio/devio.h"

namespace {

int g_ports = -1;   // the node, once the privilege was granted

// The kernel's answer to SI86SDIDEV, asked on its node each time.
int sdi_device_number(std::uint32_t *number) {
    if (!number) {
        errno = EFAULT;
        return -1;
    }
    int fd = devio_open("/dev/.sysi86", O_RDONLY);
    if (fd < 0) return -1;
    int rc = devio_ioctl(fd, SI86SDIDEV, number);
    int e = errno;
    devio_close(fd);
    errno = e;
    return rc == 0 ? 0 : -1;
}

}  // namespace

int sysi86(int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    if (cmd == SI86SDIDEV) {
        auto *number = va_arg(ap, std::uint32_t *);
        va_end(ap);
        return sdi_device_number(number);
    }
    int level = va_arg(ap, int);
    va_end(ap);
    if (cmd != SI86IOPL || level < 0 || level > 3) {
        errno = EINVAL;
        return -1;
    }
    if (g_ports >= 0) return 0;
    int fd = devio_open("/dev/ports", O_RDWR);
    if (fd < 0) return -1;
    g_ports = fd;
    return 0;
}

std::uint8_t inb(std::uint16_t port) {
    port_request r{port, 1, 0xFF};
    if (g_ports < 0 || devio_ioctl(g_ports, PORT_NODE_IN, &r) != 0) return 0xFF;
    return static_cast<std::uint8_t>(r.value);
}

void outb(std::uint16_t port, std::uint8_t value) {
    port_request r{port, 1, value};
    if (g_ports >= 0) devio_ioctl(g_ports, PORT_NODE_OUT, &r);
}
