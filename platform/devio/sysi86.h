// Stand-in for the target's I/O privilege call and its port instructions:
// sysi86(SI86IOPL, 3) opens simkernel's port node /dev/ports (privileged
// callers only) and inb/outb become requests on that node, so a program's
// port accesses reach the simulated machine's ports, never this machine's.
#pragma once
#include <cstdint>

constexpr int SI86IOPL = 112;
constexpr int SI86SDIDEV = 95;

// SI86IOPL with level 3: 0, or -1 with errno (EPERM for an unprivileged
// caller, ENXIO when no machine serves the node).
// SI86SDIDEV with a std::uint32_t *: the SDI device number, asked of
// simkernel's kernel node /dev/.sysi86 (ioctl SI86SDIDEV); -1 with errno
// (ENXIO) when no machine serves it.
// Other commands: -1, EINVAL.
int sysi86(int cmd, ...);

// One byte in or out; without the privilege (or the node) inb reads all
// ones and outb does nothing, like an open bus.
std::uint8_t inb(std::uint16_t port);
void outb(std::uint16_t port, std::uint8_t value);

// The node's requests; the argument points at a port_request.
constexpr int PORT_NODE_IN = 0x5001;
constexpr int PORT_NODE_OUT = 0x5002;
struct port_request {
    std::uint32_t port;
    std::uint32_t width;   // 1, 2 or 4
    std::uint32_t value;   // out: the value read; in: the value to write
};
static_assert(sizeof(port_request) == 12);
