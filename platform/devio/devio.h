// Client side of device nodes: user programs open, ioctl, read, write and
// close the target's device files through these. A node is a Unix stream
// socket at the node's path under VARNEL_ROOT, served by simkernel; the
// driver's copyin/copyout are served here from the caller's own memory, a
// bad address answers EFAULT, and the driver's result becomes errno. A signal
// to the caller (with a handler installed without SA_RESTART) ends a wait
// that the driver made interruptible.
#pragma once
#include <csignal>
#include <cstddef>
#include <sys/types.h>

// `path` is the target's path ("/dev/sysst"). Answers a descriptor, or -1 with errno.
int devio_open(const char *path, int oflags);
int devio_close(int fd);
// `arg` is the ioctl's argument word (a user address or a number).
// Answers the driver's return value (0 normally), or -1 with errno.
int devio_ioctl(int fd, int cmd, ...);
// The signal mask this thread's requests wait under (nullptr: none, the
// default). A caller that blocks its stop signals, tests its stop flag and
// then issues a blocking ioctl hands the mask with them unblocked: each wait
// of a request then runs in ppoll under it, so a signal that came after the
// test ends the wait as an interruption instead of being seen only after it.
void devio_set_wait_mask(const sigset_t *mask);
// Binds the descriptor's later requests to processor `cpu` of the machine,
// as a thread bound to that processor would issue them. 0, or -1 with errno
// (EINVAL for a processor the machine lacks).
int devio_set_cpu(int fd, int cpu);
ssize_t devio_read(int fd, void *buf, size_t len);
ssize_t devio_write(int fd, const void *buf, size_t len);
// SEEK_SET and SEEK_CUR; the node keeps no size, so SEEK_END is EINVAL.
// A node's offsets run to 4 GB (physical memory): a position that off_t
// cannot hold is EOVERFLOW here and reached through devio_lseek64.
off_t devio_lseek(int fd, off_t offset, int whence);
off64_t devio_lseek64(int fd, off64_t offset, int whence);
