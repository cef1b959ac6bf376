// zorvuid: switches the unit identification light on, off or to blinking,
// or reports its state, through the data-table device's indicator requests.
//
//   zorvuid -e | -d | -b | -s
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "messages.h"
#include "platform/devio/devio.h"
#include "vnl/tovek_records.h"

namespace {

// Switches or reports the light in one run: it opens the device, reads the option, asks whether
// the chassis has the indicator, then sends one control request. Both requests go through
// dt_request, which has the driver fill a record owned by main. Since do_init comes before
// parse_args, even a wrong option needs root and an open device.
constexpr const char *HWTBL_DEVICE = "/dev/hwtbl";

struct INDCHEADER {
    std::uint8_t ucNumSupportedByChassis;
    std::uint8_t ucDataAvailable;
    std::uint8_t ucMaximum_ucID;
};
static_assert(sizeof(INDCHEADER) == 3);

// Unpacked, the 16-bit field would round the size up to 6, and sizeof is what the driver is told
// as the answer's length.
struct __attribute__((packed)) INDCBASIC {
    std::uint8_t ucDataAvailable;
    std::uint8_t ucCurrState;        // 0 off, 1 on, 2 blinking
    std::uint16_t IndcDescriptor;
    std::uint8_t ucCRUReturnCode;    // 0 success
};
static_assert(sizeof(INDCBASIC) == 5);

const char *g_program = "zorvuid";

void print_help() { std::fprintf(stderr, ZU_HELP, g_program); }

// The descriptor of /dev/hwtbl, or -1 when the tool cannot go on.
int do_init() {
    if (getuid() != 0) {
        std::fputs(ZU_NOT_ROOT, stderr);
        return -1;
    }
    int fd = devio_open(HWTBL_DEVICE, O_RDONLY);
    if (fd < 0) {
        std::fputs(ZU_CANNOT_OPEN, stderr);
        std::fputs(ZU_NOT_OPERATING, stderr);
    }
    return fd;
}

// The letter to act on (0 for none); exits on an unknown one.
int parse_args(int argc, char **argv) {
    // letter stays 0 when no option is given, and main stops on that after the support check.
    int letter = 0, count = 0, c;
    while ((c = getopt(argc, argv, "bdes")) != -1) {
        switch (c) {
        case 'b':
        case 'd':
        case 'e':
        case 's':
            letter = c;
            ++count;
            break;
        default:
            print_help();
            std::exit(0);
        }
    }
    if (count != 1) print_help();
    return letter;
}

// The driver's result: 0, or the error number of a failed call.
int dt_request(int fd, std::uint16_t type, std::uint8_t subfunction, void *answer, std::uint32_t size) {
    DT_IOCTL req{};
    req.DtHdr.size = size;
    req.DtHdr.DT_Type = type;
    // Only the control request carries a function and subfunction; for the header request they
    // stay 0.
    if (type == DT_INDCCONTROL) {
        req.DtHdr.CRUFunction = 1;
        req.DtHdr.CRUSubfunction = subfunction;
    }
    req.pData = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(answer));
    // errno is taken at once, before another call can change it.
    return devio_ioctl(fd, DT_IOCTL_CMD, &req) == -1 ? errno : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 0 && argv[0]) g_program = argv[0];
    int fd = do_init();
    if (fd < 0) {
        std::fputs(ZU_NOT_INITIALIZED, stderr);
        return 0;
    }
    const int letter = parse_args(argc, argv);

    // Zeroed, so fields the driver leaves alone read as not supported.
    INDCHEADER header{};
    if (int r = dt_request(fd, DT_INDCHEADER, 0, &header, sizeof header)) {
        std::fprintf(stderr, ZU_HEADER_FAILED, r);
        return r;
    }
    if (!header.ucNumSupportedByChassis || !header.ucDataAvailable) {
        std::fputs(ZU_NOT_SUPPORTED, stderr);
        return -1;
    }
    if (!letter) return -1;

    // 'e' gives 1, 'd' 2 and 'b' 3; the remaining 4 can only be 's', as parse_args exits on other
    // letters and 0 has returned above.
    const std::uint8_t subfunction = letter == 'e' ? 1 : letter == 'd' ? 2 : letter == 'b' ? 3 : 4;
    INDCBASIC basic{};
    if (int r = dt_request(fd, DT_INDCCONTROL, subfunction, &basic, sizeof basic)) {
        std::fprintf(stderr, ZU_BASIC_FAILED, r);
        return r;
    }
    devio_close(fd);
    // A switching request is judged by the return code; only -s goes on to the state.
    if (letter != 's') {
        if (basic.ucCRUReturnCode != 0) {
            std::fprintf(stderr, ZU_ERROR_CODE, basic.ucCRUReturnCode);
            return -1;
        }
        return 0;
    }
    switch (basic.ucCurrState) {
    case 0: std::fputs("OFF\n", stdout); return 0;
    case 1: std::fputs("ON\n", stdout); return 0;
    case 2: std::fputs("BLINKING\n", stdout); return 0;
    default: std::fputs("UNKNOWN\n", stdout); return -1;
    }
}
