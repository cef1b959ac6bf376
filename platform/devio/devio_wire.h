// The messages between a user program (devio) and simkernel on a device
// node's socket. Both ends run on one machine: fields are native 32-bit words.
//
// client -> node: OPEN(a=oflags) first; then IOCTL(a=cmd, b=arg word),
//                 READ/WRITE(a=user address, b=length, c=offset), INTR (a signal
//                 reached the caller while it waited), DATA(a=error; payload)
//                 and ACK(a=error) answering the node's COPYIN and COPYOUT;
//                 CPU(a=processor): the requests that follow run bound to it.
// node -> client: COPYIN(a=user address, b=length), COPYOUT(a=user address,
//                 b=length; payload), RESULT(a=error number, b=return value).
// Closing the socket is the close of the device.
#pragma once
#include <cstddef>
#include <cstdint>

namespace devio_wire {

enum Op : std::uint32_t {
    OPEN = 1,
    IOCTL = 2,
    READ = 3,
    WRITE = 4,
    INTR = 5,
    CPU = 6,
    COPYIN = 16,
    COPYOUT = 17,
    RESULT = 18,
    DATA = 32,
    ACK = 33,
};

struct Header {
    std::uint32_t op;
    std::uint32_t a;
    std::uint32_t b;
    std::uint32_t c;
    std::uint32_t len;   // payload bytes that follow
};
static_assert(sizeof(Header) == 20);

// Largest copy one message carries; longer copies are split.
constexpr std::uint32_t kMaxChunk = 1u << 20;

// Whole-buffer socket I/O. send never raises SIGPIPE. recv answers false at
// end of file or on error; with `eintr` set, an interrupted recv before any
// byte arrived returns false with *eintr = true.
bool send_all(int fd, const void *data, std::size_t len);
bool send_msg(int fd, std::uint32_t op, std::uint32_t a, std::uint32_t b, std::uint32_t c,
              const void *payload = nullptr, std::uint32_t len = 0);
bool recv_all(int fd, void *data, std::size_t len, bool *eintr = nullptr);

}  // namespace devio_wire
