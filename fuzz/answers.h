// For the fuzz targets that stand in for a driver node: the input read as
// the node's answers one by one, and the devio_ioctl wrapper.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vnl_fuzz {

// Each answer is a head byte; 0xFF: the call fails; 0xFE: the last answer's
// bytes again; the stream's bare head: no bytes and none copied; else a
// 16-bit length and that many bytes follow. When the input runs out every
// call fails.
class Answers {
public:
    explicit Answers(int bare = -1) : bare_(bare) {}
    void start(const std::uint8_t *at, const std::uint8_t *end) {
        at_ = at;
        end_ = end;
        last_ = nullptr;
        last_length_ = 0;
    }
    // -1 for a failing call, else the head byte; the answer's bytes (at most
    // `room`) go to `buffer`.
    int next(void *buffer, std::size_t room);
    std::size_t last_length() const { return last_length_; }

private:
    int bare_;
    const std::uint8_t *at_ = nullptr, *end_ = nullptr, *last_ = nullptr;
    std::size_t last_length_ = 0;
};

// The wrapped devio_ioctl(fd, cmd, ...) passes its pointer argument here;
// each target that links answers.cpp defines it.
int devio_ioctl(int fd, int cmd, void *arg);

}  // namespace vnl_fuzz
