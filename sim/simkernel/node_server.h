// The device nodes simkernel serves: a Unix stream socket per node under
// the root and two threads per connection, both in the caller's process
// context in the kernel: the one that reads a request runs it while the
// other reads on, taking the caller's replies, signals and hang-up. Copies
// to and from the caller go straight to its memory, by the pid the kernel
// attaches to each request, and through copy messages where that is refused.
//
// `simkernel/` — simkernel itself and its node server; its CMakeLists.txt lists its sources and links
// the whole tovek driver, zorvasmxl, rcard and the stand-in modules (imlx, memadd); `loop_node.*` is
// the test node `/dev/simloop` (only with `--test-node`). `--leave-node PATH` (repeatable, tests)
// leaves the driver's node at PATH unserved, for a test's scripted node
// (tests/system/scripted_node.py) to take. Copies to and from a caller go straight to its memory (by
// the pid the kernel attaches to each request) and through the node's copy messages where that is
// refused; `--copy-messages` (tests) always takes the messages.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ddi/ddi.h"

namespace sim {

class NodeOps {
public:
    virtual ~NodeOps() = default;
    // Open flags are the kernel's (FREAD, FWRITE); results are error numbers.
    virtual int open(int kflags, cred_t *cr) = 0;
    virtual int close(int kflags, cred_t *cr) = 0;
    virtual int ioctl(int cmd, std::uintptr_t arg, int kflags, cred_t *cr, int *rval) = 0;
    virtual int read(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count);
    virtual int write(std::uintptr_t user, std::uint32_t len, std::uint32_t offset, int *count);
};

// A channel of a driver instance, through the driver's operations table.
class DriverChannelNode : public NodeOps {
public:
    DriverChannelNode(const drvinfo_t *drv, void *idata, channel_t channel)
        : drv_(drv), idata_(idata), channel_(channel) {}
    int open(int kflags, cred_t *cr) override;
    int close(int kflags, cred_t *cr) override;
    int ioctl(int cmd, std::uintptr_t arg, int kflags, cred_t *cr, int *rval) override;

private:
    const drvinfo_t *drv_;
    void *idata_;
    channel_t channel_;
};

class NodeServer {
public:
    NodeServer();
    ~NodeServer();
    // Binds the socket at `path` (a real path, already under the root), mode 0666.
    bool add(const std::string &path, std::shared_ptr<NodeOps> ops, std::string *error);
    bool start(std::string *error);
    // Copies only through the copy messages, never straight (tests of that path).
    void copy_messages_only();
    // Stops accepting, hangs up every caller and removes the sockets.
    void stop();
    int live() const;          // connections whose executor has not ended
    int busy() const;          // requests inside a node now
    long accepted() const;
    std::vector<std::string> paths() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace sim
