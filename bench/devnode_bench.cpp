// The device-node path in numbers: ioctls per second on /dev/simloop without
// a copy (a request the node refuses at once) and with its nested copies (two
// copied in, two copied out), beside a Unix-socket ping-pong between two
// processes and a real kernel ioctl, in the same run.
//
//   devnode_bench [COUNT]     (VARNEL_ROOT names the running simkernel's root)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/devio/devio.h"
#include "sim/simkernel/loop_node.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F> double rate(long count, F &&f) {
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        double t0 = now();
        for (long i = 0; i < count; ++i) f();
        double r = (double)count / (now() - t0);
        if (r > best) best = r;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 20000;
    int fd = devio_open("/dev/simloop", O_RDONLY);
    if (fd < 0) {
        std::perror("devnode_bench: /dev/simloop");
        return 1;
    }
    double plain = rate(count, [&] {
        if (devio_ioctl(fd, 0x7FFF, nullptr) != -1) std::exit(1);
    });
    char text[16] = "sixteen bytes..";
    double nested = rate(count, [&] {
        sim::SIMLOOP_REQ req{15, (std::uint32_t)(std::uintptr_t)text, 0};
        if (devio_ioctl(fd, sim::SIMLOOP_NESTED, &req) != 15 || req.status != 0x600D) std::exit(1);
    });
    devio_close(fd);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    pid_t echo = fork();
    if (echo == 0) {
        close(sv[0]);
        char b[20];
        while (read(sv[1], b, sizeof b) > 0)
            if (write(sv[1], b, sizeof b) != (ssize_t)sizeof b) break;
        _exit(0);
    }
    close(sv[1]);
    double ping = rate(count, [&] {
        char b[20] = {};
        if (write(sv[0], b, sizeof b) != (ssize_t)sizeof b || read(sv[0], b, sizeof b) != (ssize_t)sizeof b)
            std::exit(1);
    });
    close(sv[0]);
    waitpid(echo, nullptr, 0);

    int p[2];
    if (pipe(p) != 0) return 1;
    double kernel = rate(count, [&] {
        int n;
        if (ioctl(p[0], FIONREAD, &n) != 0) std::exit(1);
    });

    std::printf("ioctls per second, best of 3 rounds of %ld:\n", count);
    std::printf("  /dev/simloop, no copy            %9.0f  (%6.1f us)\n", plain, 1e6 / plain);
    std::printf("  /dev/simloop, nested copies      %9.0f  (%6.1f us)\n", nested, 1e6 / nested);
    std::printf("  Unix-socket ping-pong            %9.0f  (%6.1f us)\n", ping, 1e6 / ping);
    std::printf("  kernel ioctl (FIONREAD on a pipe) %8.0f  (%6.1f us)\n", kernel, 1e6 / kernel);
    std::printf("  nested-copy ioctl over ping-pong: %.2f times the time\n", ping / nested);
    std::printf("  no-copy ioctl over ping-pong:     %.2f times the time\n", ping / plain);
    return 0;
}
