// The temporary node of a device number and plock (see sdi.h).
#include "platform/sdi/sdi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/devio/devio.h"
#include "vnl/vnl_path.h"

namespace {

constexpr const char *kScratch = "/tmp/scsiXXXXXX";
constexpr const char *kNodeName = "/sdi";
int g_plock_calls = 0;

// Whole writes and reads of a small file.
bool write_all(int fd, const char *text, std::size_t len) {
    // write may take only part of the text, so the loop goes on from where it stopped; an
    // interrupted call is repeated.
    while (len) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// "/tmp/scsiAb12Cd/sdi" gives "/tmp/scsiAb12Cd"; a name without a slash gives an empty string.
std::string dir_of(const std::string &node) {
    std::size_t slash = node.rfind('/');
    return slash == std::string::npos ? std::string() : node.substr(0, slash);
}

}  // namespace

std::string sdi_devnum_node(std::uint32_t number) {
    char name[64];
    std::snprintf(name, sizeof name, SDI_DEVNUM_NODE, static_cast<unsigned>(number));
    return name;
}

// Creates a private directory holding one small text file that records the device number. On
// success the caller owns both and gives them back with sdi_remove_temp_node; on failure nothing
// is left and errno tells why.
int sdi_make_temp_node(std::uint32_t number, std::string *path) {
    std::string dir = vnl_path(kScratch);
    std::string parent = dir_of(dir);
    if (!parent.empty()) mkdir(parent.c_str(), 01777);   // the root's /tmp, when a test root lacks it
    // Replaces the X characters in `dir` in place, so the node's path can only be built
    // afterwards.
    if (!mkdtemp(dir.data())) return -1;
    std::string node = dir + kNodeName;
    int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0) {
        int e = errno;
        rmdir(dir.c_str());
        errno = e;
        return -1;
    }
    char text[32];
    // Number 0x1234 gives "char 00001234" and a newline: 5 + 8 + 1 = 14 bytes, the length
    // sdi_open_temp_node insists on.
    int len = std::snprintf(text, sizeof text, "char %08x\n", static_cast<unsigned>(number));
    bool ok = write_all(fd, text, static_cast<std::size_t>(len));
    int e = errno;
    close(fd);
    if (!ok) {
        unlink(node.c_str());
        rmdir(dir.c_str());
        errno = e ? e : EIO;
        return -1;
    }
    *path = node;
    return 0;
}

// Reads the number back from the file and opens the device it stands for; the returned descriptor
// is the device's, not the file's.
int sdi_open_temp_node(const std::string &path, int oflags) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    char text[32] = {};
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, text, sizeof text - 1);
    close(fd);
    unsigned number = 0;
    char nl = 0;
    // sscanf alone would accept fewer digits, so the exact length is checked too.
    if (n != 14 || std::sscanf(text, "char %8x%c", &number, &nl) != 2 || nl != '\n') {
        errno = ENXIO;
        return -1;
    }
    return devio_open(sdi_devnum_node(number).c_str(), oflags);
}

void sdi_remove_temp_node(const std::string &path) {
    // The file goes first, as rmdir removes only an empty directory.
    unlink(path.c_str());
    std::string dir = dir_of(path);
    if (!dir.empty()) rmdir(dir.c_str());
}

// Locks nothing: it counts the call for plock_calls and reports success.
int plock(int) {
    ++g_plock_calls;
    return 0;
}

int plock_calls() { return g_plock_calls; }
