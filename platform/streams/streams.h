// Stand-in for the target's STREAMS user interface: the I_STR ioctl and its
// request record. A stream's driver gets ic_cmd and ic_len bytes at ic_dp and
// answers into the same buffer. On device nodes served by simkernel the
// request goes through devio_ioctl(fd, I_STR, &request).
#pragma once
#include <cstddef>

constexpr int I_STR = 0x5308;

struct strioctl {
    int ic_cmd;     // the driver's command
    int ic_timout;  // seconds; 0 the default, -1 none
    int ic_len;     // bytes at ic_dp
    char *ic_dp;    // request and answer
};
static_assert(sizeof(strioctl) == 16 && offsetof(strioctl, ic_dp) == 12, "i386 layout");
