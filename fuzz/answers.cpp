/*
 * Hands out a fuzz input piece by piece as the results of successive devio_ioctl calls, which the
 * link-time wrapper passes on to the linked target's own handler.
 */
#include "fuzz/answers.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace vnl_fuzz {

int Answers::next(void *buffer, std::size_t room) {
    if (at_ >= end_) return -1;
    const std::uint8_t head = *at_++;
    if (head == 0xFF) return -1;
    if (head != 0xFE && head != bare_) {
        if (end_ - at_ < 2) {
            at_ = end_;
            return -1;
        }
        std::size_t length = at_[0] | at_[1] << 8;
        at_ += 2;
        // A length beyond the input is cut to what is left: a claimed 500 with 20 bytes remaining
        // gives a 20-byte answer.
        if (length > std::size_t(end_ - at_)) length = std::size_t(end_ - at_);
        last_ = at_;
        last_length_ = length;
        at_ += length;
    }
    if (head != bare_ && buffer && room && last_length_) std::memcpy(buffer, last_, std::min(last_length_, room));
    return head;
}

}  // namespace vnl_fuzz

extern "C" int __wrap__Z11devio_ioctliiz(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return vnl_fuzz::devio_ioctl(fd, cmd, arg);
}
