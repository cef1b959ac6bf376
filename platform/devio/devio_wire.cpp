// Socket I/O of the device-node protocol.
#include "platform/devio/devio_wire.h"

#include <cerrno>
#include <sys/socket.h>

namespace devio_wire {

bool send_all(int fd, const void *data, std::size_t len) {
    auto *p = static_cast<const char *>(data);
    while (len > 0) {
        // send may take only part of the buffer, hence the loop. With MSG_NOSIGNAL a vanished peer
        // is an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_msg(int fd, std::uint32_t op, std::uint32_t a, std::uint32_t b, std::uint32_t c,
              const void *payload, std::uint32_t len) {
    Header h{op, a, b, c, len};
    // Header and payload are separate sends; a false return may leave a partial message on the
    // stream.
    if (!send_all(fd, &h, sizeof h)) return false;
    return len == 0 || send_all(fd, payload, len);
}

bool recv_all(int fd, void *data, std::size_t len, bool *eintr) {
    auto *p = static_cast<char *>(data);
    std::size_t got = 0;
    if (eintr) *eintr = false;
    while (got < len) {
        ssize_t n = ::recv(fd, p + got, len - got, 0);
        // The peer closed; this fails even when part of the buffer has already been filled.
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) {
                // Once bytes have arrived, giving up would lose them and misalign the next header,
                // so the read resumes.
                if (eintr && got == 0) {
                    *eintr = true;
                    return false;
                }
                continue;
            }
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace devio_wire
