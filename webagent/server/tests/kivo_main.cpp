// The web agent tests' main: before any test the process moves into a
// network namespace of its own with its loopback up, so the instance tests
// can bind port 2301 while ctest runs other test processes beside them.
#include <gtest/gtest.h>

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kivo_test.h"
#include "webagent/server/instance.h"

namespace {

bool g_private_network = false;

bool enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return up;
}

}  // namespace

bool kivo_test::private_network() { return g_private_network; }

int main(int argc, char **argv) {
    g_private_network = enter_private_network();
    // As the server's start does: the calls of the lower layers into it.
    VnlKivoInstallServerCallbacks();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
