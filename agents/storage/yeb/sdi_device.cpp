// The SDI device of the yeb tape path: made once from a tape node's device
// number, kept open for the agent's life; the tape nodes that make it; and
// the empty-reply flag that 512-byte answers on that path keep.
#include "agents/storage/yeb/yeb_objects.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "framework/log.h"
#include "platform/devio/devio.h"
#include "platform/sdi/sdi.h"
#include "vnl/byte_fields.h"
#include "vnl/vnl_path.h"

int sdi_device_fd = -1;
bool empty_reply_flag = false;

namespace {
[[noreturn]] void give_up(const char *line, int status, int e) {
    log_message(stderr, "%s", line);
    if (e) log_message(stderr, "System Call Error is: %s\n", std::strerror(e));
    std::fflush(stderr);
    std::exit(status);
}
}  // namespace

int open_sdi_temp_device(int tape_fd) {
    std::uint32_t number = 0;
    errno = 0;
    if (devio_ioctl(tape_fd, B_GETDEV, &number) != 0) give_up("ioctl failed for sdi temp device\n", 254, errno);
    std::string node;
    if (sdi_make_temp_node(number, &node) != 0) give_up("mknod failed for sdi temp device\n", 254, errno);
    errno = 0;
    const int fd = sdi_open_temp_node(node, O_RDONLY);
    const int e = errno;
    sdi_remove_temp_node(node);   // the descriptor stays valid
    if (fd < 0) give_up("Cannot open sdi device: \n", 252, e);
    // Earlier devices stay open for their own controller and bus.
    sdi_device_fd = fd;
    devio_close(tape_fd);
    return 0;
}

void note_sdi_reply(const std::uint8_t *buffer, std::uint32_t length) {
    if (length == 512 && buffer) empty_reply_flag = buffer[0] == 0;
}

void open_tape_nodes() {
    if (yeb.board_id != 0x59CC4040) return;
    const int buses = yeb.identify[YEB_ID_BUSES] > 8 ? 8 : yeb.identify[YEB_ID_BUSES];
    for (int b = 0; b < buses; ++b) {
        const std::uint16_t map = le16(yeb.identify, 86 + 2 * b);
        if (!map) continue;
        for (int t = 0; t < 16; ++t) {   // every id of the map, not only the drives per bus
            if (!(map >> t & 1)) continue;
            char path[64];
            std::snprintf(path, sizeof path, "/dev/rmt/c0b%dt%dl0", b + 1, t);
            int fd = devio_open(vnl_path(path).c_str(), O_RDONLY);
            if (fd < 0) continue;
            open_sdi_temp_device(fd);
            remember_sdi_device(sdi_device_fd, yeb.controller_index, b);
            break;
        }
    }
}
