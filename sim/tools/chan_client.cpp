// A user program for end-to-end tests of the driver's channels, the SMBIOS
// reader and the ROM variables. Each command prints one line of key=value
// pairs, always starting with result= (and errno= when the call failed).
// Bad arguments print the usage and end with status 2.
//
//   chan_client [--uid N] word NODE CMD [PRESET]        32-bit answer of a command (buffer preset to PRESET)
//   chan_client [--uid N] evt present|jalog [sev]|clear|info
//   chan_client [--uid N] evt append CLASS CODE SEV [ENTRYLEN [BYTE...]]  BYTEs: the free-form part
//   chan_client [--uid N] evt read NUMBER BUFLEN
//   chan_client [--uid N] evt modify NUMBER CLASS CODE SEV
//   chan_client [--uid N] evt remark NUMBER SEV CLASS CODE
//   chan_client [--uid N] evt raw LENGTH CHOICE ENTRYLEN  (a head claiming LENGTH bytes)
//   chan_client [--uid N] dt TYPE SIZE [INDEX [INDEX2 [CRUFUNCTION [CRUSUBFUNCTION]]]]
//   chan_client [--uid N] mgmt TYPE WANTS ID [BYTE...]   BYTEs: request index bytes 1-7
//   chan_client [--uid N] rom-read NAME SIZE | rom-write NAME VALUE
//   chan_client [--uid N] nvfw-raw CMD EAX ESILEN EDILEN [EFLAGS]  (EFLAGS: the flags preset)
//   chan_client [--uid N] rom-var EAX NAME NAMELEN ECX EDILEN  ROM-variable call (0x4507) as given:
//                         NAME in a buffer of NAMELEN bytes, ECX whole, EDILEN bytes of 'v' in EDI
//   chan_client smbios [TYPE N]
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "framework/romvar.h"
#include "framework/smbios.h"
#include "platform/devio/devio.h"
#include "sim/tools/uid_option.h"
#include "vnl/tovek_records.h"

namespace {

constexpr const char *kUsage =
    "usage: chan_client [--uid N] word NODE CMD [PRESET]\n"
    "       chan_client [--uid N] evt present|jalog [sev]|clear|info\n"
    "       chan_client [--uid N] evt append CLASS CODE SEV [ENTRYLEN [BYTE...]]\n"
    "       chan_client [--uid N] evt read NUMBER BUFLEN\n"
    "       chan_client [--uid N] evt modify NUMBER CLASS CODE SEV\n"
    "       chan_client [--uid N] evt remark NUMBER SEV CLASS CODE\n"
    "       chan_client [--uid N] evt raw LENGTH CHOICE ENTRYLEN\n"
    "       chan_client [--uid N] dt TYPE SIZE [INDEX [INDEX2 [CRUFUNCTION [CRUSUBFUNCTION]]]]\n"
    "       chan_client [--uid N] mgmt TYPE WANTS ID [BYTE...]\n"
    "       chan_client [--uid N] rom-read NAME SIZE | rom-write NAME VALUE\n"
    "       chan_client [--uid N] nvfw-raw CMD EAX ESILEN EDILEN [EFLAGS]\n"
    "       chan_client smbios [TYPE N]\n";

// Marked noreturn because callers rely on it: num() goes on to use its value after the check, and
// main() ends with this call instead of a return.
[[noreturn]] void usage() {
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// A number word (any base strtoul takes); anything else is a usage error.
std::uint32_t num(const char *s) {
    // strtoul takes an empty string as 0, so that is checked apart; a leftover character or an
    // overflow is refused too. Base 0 reads "0x10" as 16 and "010" as 8, and "-1" becomes
    // 0xFFFFFFFF.
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 0);
    if (!*s || *end || errno) usage();
    return static_cast<std::uint32_t>(v);
}
// The request structures carry user addresses as 32-bit numbers, so a pointer has to fit in 32
// bits for the driver to find the buffer.
std::uint32_t addr(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Prints errno as it stands, so it must be handed the result of the call directly, with nothing in
// between that could change errno. It leaves the line open for the caller's own keys.
void result(int r) {
    if (r < 0) std::printf("result=%d errno=%d", r, errno);
    else std::printf("result=%d", r);
}

std::string hex(const std::uint8_t *p, std::size_t n) {
    std::string s;
    // Two digits and the terminator snprintf writes.
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Falls back to read-only when the node cannot be opened for writing; the errno printed is that of
// the second try. Status 3 keeps this apart from a usage error.
int open_node(const char *node) {
    int fd = devio_open(node, O_RDWR);
    if (fd < 0) fd = devio_open(node, O_RDONLY);
    if (fd < 0) {
        std::printf("open failed errno=%d\n", errno);
        std::exit(3);
    }
    return fd;
}

// One buffer for request and answer: a LOG_INFO head directly followed by an entry of entry_len
// bytes. The vector starts zeroed, so a field that is not set goes to the driver as 0, and the
// head's length covers both parts.
struct Request {
    std::vector<std::uint8_t> bytes;
    Request(std::uint32_t choice, std::uint32_t entry_len, std::uint32_t number = 0, std::uint32_t match = 0)
        : bytes(sizeof(LOG_INFO) + entry_len) {
        info()->length = static_cast<std::uint32_t>(bytes.size());
        info()->choice = choice;
        info()->match_code = match;
        info()->EvtNumber = number;
        entry()->wEvtLength = static_cast<std::uint16_t>(entry_len);
    }
    // Both accessors work out the address anew on each call. evt() assigns whole new requests to
    // q, which replaces the buffer, so a pointer kept across such an assignment would be stale.
    LOG_INFO *info() { return reinterpret_cast<LOG_INFO *>(bytes.data()); }
    EVT_HEADER *entry() { return reinterpret_cast<EVT_HEADER *>(bytes.data() + sizeof(LOG_INFO)); }
};

void print_entry(Request &q) {
    EVT_HEADER *e = q.entry();
    std::printf(" number=%u length=%u class=%u code=%u sev=%u count=%u info=%u", e->dwEvtNumber, e->wEvtLength,
                e->wClass, e->wCode, e->bSeverity, e->dwCount, q.info()->EvtNumber);
    // the entry's data, as far as the answer holds it
    const std::size_t room = q.bytes.size() - sizeof(LOG_INFO);
    // The entry's length comes from the answer and may exceed the buffer: an entry of 100 bytes
    // read with a BUFLEN of 40 is printed only up to byte 40. An entry no longer than its header
    // gets no data key.
    const std::size_t length = e->wEvtLength < room ? e->wEvtLength : room;
    if (length > sizeof(EVT_HEADER))
        std::printf(" data=%s", hex(reinterpret_cast<const std::uint8_t *>(e) + sizeof(EVT_HEADER),
                                    length - sizeof(EVT_HEADER)).c_str());
}

int evt(int argc, char **argv) {
    std::string what = argv[0];
    static const char *const kVerbs[] = {"present", "jalog", "clear", "info", "append", "read", "modify", "remark", "raw"};
    // An unknown verb ends here, before a node is opened. A known verb with too few arguments gets
    // past this and ends at the last else below.
    if (std::none_of(std::begin(kVerbs), std::end(kVerbs), [&](const char *v) { return what == v; })) usage();
    if (what == "present") {
        int fd = open_node("/dev/imlx");
        // A preset that shows whether the driver wrote an answer: an untouched value prints as
        // 61166.
        std::uint32_t v = 0xEEEE;
        result(devio_ioctl(fd, EVT_PRESENT, &v));
        std::printf(" value=%u\n", v);
        return 0;
    }
    if (what == "jalog") {
        int fd = open_node("/dev/imlx");
        // The answer is packed: last number in bytes 0-3, severity in 4, total in 5-8, state in
        // 9-10. The total is not aligned, hence the memcpy calls.
        std::uint8_t d[11] = {};
        result(devio_ioctl(fd, EVT_JALOG, d));
        std::uint32_t last, total;
        std::uint16_t state;
        std::memcpy(&last, d, 4);
        std::memcpy(&total, d + 5, 4);
        std::memcpy(&state, d + 9, 2);
        std::printf(" last=%u total=%u state=%u", last, total, state);
        if (argc > 1) std::printf(" sev=%u", d[4]);   // "jalog sev": the last severity too
        std::printf("\n");
        return 0;
    }
    // Only a starting value; each branch below replaces it or ends in usage(). The info request
    // presets its number to 0xABCD, so info=43981 in the output means the driver left it alone.
    Request q(0, 28);
    if (what == "clear") q = Request(EVT_CHOICE_CLEAR, 28);
    else if (what == "info") q = Request(EVT_CHOICE_INFO, 28, 0xABCD);
    else if (what == "append" && argc >= 4) {
        // The entry length is 40 unless ENTRYLEN is given, and the free-form bytes have to fit in
        // what the header leaves of it.
        q = Request(EVT_CHOICE_APPEND, argc >= 5 ? num(argv[4]) : 40);
        q.entry()->wClass = static_cast<std::uint16_t>(num(argv[1]));
        q.entry()->wCode = static_cast<std::uint16_t>(num(argv[2]));
        q.entry()->bSeverity = static_cast<std::uint8_t>(num(argv[3]));
        for (int k = 5; k < argc; ++k) {
            // argv[5] is the first free-form byte and goes right behind the entry header. Bytes
            // beyond ENTRYLEN are dropped without being parsed.
            const std::size_t at = sizeof(LOG_INFO) + sizeof(EVT_HEADER) + std::size_t(k - 5);
            if (at < q.bytes.size()) q.bytes[at] = static_cast<std::uint8_t>(num(argv[k]));
        }
    } else if (what == "read" && argc >= 3) {
        // BUFLEN sets the room for the entry, and so how much of it the driver can return; the
        // number of the wanted entry goes in the head.
        q = Request(EVT_CHOICE_READ, num(argv[2]), num(argv[1]));
    } else if (what == "modify" && argc >= 5) {
        // The number is given twice, in the head and in the entry itself, as it is for remark.
        q = Request(EVT_CHOICE_MODIFY, 40, num(argv[1]));
        q.entry()->dwEvtNumber = num(argv[1]);
        q.entry()->wClass = static_cast<std::uint16_t>(num(argv[2]));
        q.entry()->wCode = static_cast<std::uint16_t>(num(argv[3]));
        q.entry()->bSeverity = static_cast<std::uint8_t>(num(argv[4]));
    } else if (what == "remark" && argc >= 5) {
        // SEV travels in the head's match code here, not in the entry's severity, which stays 0;
        // class and code go in the entry as usual.
        q = Request(EVT_CHOICE_REMARK, 40, num(argv[1]), num(argv[2]));
        q.entry()->dwEvtNumber = num(argv[1]);
        q.entry()->wClass = static_cast<std::uint16_t>(num(argv[3]));
        q.entry()->wCode = static_cast<std::uint16_t>(num(argv[4]));
    } else if (what == "raw" && argc >= 4) {
        // The buffer really has room for 64 entry bytes. The two lines after this change only what
        // the request claims, so LENGTH and ENTRYLEN may disagree with the real size.
        q = Request(num(argv[2]), 64);
        q.info()->length = num(argv[1]);
        q.entry()->wEvtLength = static_cast<std::uint16_t>(num(argv[3]));
    } else {
        usage();
    }
    // Opened only after the arguments have been read, so a bad number gives the usage error even
    // where the node is missing.
    int fd = open_node("/dev/imlx");
    result(devio_ioctl(fd, EVT_PASSTHROUGH, q.bytes.data()));
    // The driver answers in the request's own buffer. After a call that wrote nothing, this prints
    // the values that were sent.
    print_entry(q);
    std::printf("\n");
    return 0;
}

int dt(int argc, char **argv) {
    // Zeroed, so an index or CRU number left off the command line is sent as 0.
    DT_IOCTL req{};
    req.DtHdr.DT_Type = static_cast<std::uint16_t>(num(argv[0]));
    req.DtHdr.size = num(argv[1]);
    if (argc > 2) req.DtHdr.Index = static_cast<std::uint8_t>(num(argv[2]));
    if (argc > 3) req.DtHdr.Index2 = static_cast<std::uint8_t>(num(argv[3]));
    if (argc > 4) req.DtHdr.CRUFunction = static_cast<std::uint8_t>(num(argv[4]));
    if (argc > 5) req.DtHdr.CRUSubfunction = static_cast<std::uint8_t>(num(argv[5]));
    int fd = open_node("/dev/hwtbl");
    // SIZE is sent as given, but from 65536 up the buffer behind it has only 16 bytes. The 0xCC
    // filling shows which bytes the driver did not write.
    std::vector<std::uint8_t> answer(req.DtHdr.size < 65536 ? req.DtHdr.size : 16, 0xCC);
    // The request holds the bare address of the vector's storage, so answer must not be resized
    // between here and the call.
    req.pData = addr(answer.data());
    result(devio_ioctl(fd, DT_IOCTL_CMD, &req));
    std::printf(" data=%s\n", hex(answer.data(), answer.size()).c_str());
    return 0;
}

int mgmt(int argc, char **argv) {
    MGMTINFO_INPUTOUTPUT b{};
    b.MgmtInput.usTypeofData = static_cast<std::uint16_t>(num(argv[0]));
    b.MgmtInput.usSizeofDataAppWants = static_cast<std::uint16_t>(num(argv[1]));
    // argv[2] is ID and goes to index byte 0, the BYTEs to 1-7. The bound of 10 stops at the
    // eighth index byte, and further words are ignored.
    for (int k = 2; k < argc && k < 10; ++k) b.MgmtInput.ucIndex[k - 2] = static_cast<std::uint8_t>(num(argv[k]));
    int fd = open_node("/dev/hwtbl");
    result(devio_ioctl(fd, DT_MGMTINFO_CMD, &b));
    const std::uint16_t has = b.MgmtOutput.usSizeofDataDriverHas;
    // The size the driver reports is printed as it is, but at most 1025 bytes of data are shown:
    // has=2000 comes with 1025 bytes.
    std::printf(" has=%u data=%s\n", has, hex(&b.MgmtOutput.FirstByteOfData, has < 1025 ? has : 1025).c_str());
    return 0;
}

int nvfw_raw(int argc, char **argv) {
    // ESI and EDI share this one zeroed buffer, so data the driver puts in one is seen in the
    // other.
    static std::uint8_t buf[64];
    all_reg_t r{};
    const int cmd = static_cast<int>(num(argv[0]));
    r.eax_reg.data = num(argv[1]);
    // The lengths come straight from the command line and are not compared with the 64 bytes of
    // the buffer.
    r.esi_reg = {{addr(buf)}, VNL_REG_BUFFER, num(argv[2])};
    r.edi_reg = {{addr(buf)}, VNL_REG_BUFFER, num(argv[3])};
    // With a preset, the eflags printed at the end show whether the call changed the flags or left
    // them.
    if (argc > 4) r.eflags_reg.data = num(argv[4]);
    int fd = open_node("/dev/nvfw");
    result(devio_ioctl(fd, cmd, &r));
    std::printf(" eflags=%u\n", r.eflags_reg.data);
    return 0;
}

int rom_var(int argc, char **argv) {
    int fd = open_node("/dev/nvfw");
    std::vector<char> name(num(argv[2]), 0);
    // Copies no more than the buffer holds. A NAME shorter than NAMELEN is followed by zeros; a
    // longer one is cut and has no terminator, so "abcd" with 3 is sent as just "abc".
    std::memcpy(name.data(), argv[1], std::min(name.size(), std::strlen(argv[1])));
    std::vector<char> value(num(argv[4]), 'v');
    all_reg_t r{};
    r.eax_reg.data = num(argv[0]);
    r.ecx_reg.data = num(argv[3]);
    // The length sent is the size of the buffer, NAMELEN, not the length of the text in it.
    r.esi_reg = {{addr(name.data())}, VNL_REG_BUFFER, static_cast<std::uint32_t>(name.size())};
    r.edi_reg = {{addr(value.data())}, VNL_REG_BUFFER, static_cast<std::uint32_t>(value.size())};
    result(devio_ioctl(fd, NVFW_ROM_CALL, &r));
    std::printf(" eflags=%u ecx=%u\n", r.eflags_reg.data, r.ecx_reg.data);
    return 0;
}

int smbios(int argc, char **argv) {
    // Here nonzero means success, unlike the ioctl results elsewhere. On 0 the line ends and
    // nothing below is touched, as there is no table to walk or free.
    int r = smbios_load();
    std::printf("result=%d present=%d", r, smbios_present());
    if (!r) {
        std::printf("\n");
        return 0;
    }
    const unsigned char *ep = smbios_entry_point();
    // Bytes 6 and 7 of the SMBIOS entry point are the major and minor version.
    std::printf(" version=%u.%u\n", ep[6], ep[7]);
    unsigned char *c = nullptr;
    // A null pointer asks for the first structure; each call moves c to the next until it returns
    // 0.
    while (smbios_next_structure(&c)) {
        // The handle is stored low byte first: bytes 00 07 are 0x0700, printed as 1792.
        std::printf("type=%u length=%u handle=%u", c[0], c[1], c[2] | c[3] << 8);
        // SMBIOS strings are numbered from 1, as 0 in a field means no string. The first number
        // without a string ends the loop.
        for (int i = 1; const char *s = smbios_get_string(c, i); ++i) std::printf(" string%d=%s", i, s);
        std::printf("\n");
    }
    if (argc >= 2) {
        unsigned char *s = nullptr;
        int found = smbios_find_structure(static_cast<int>(num(argv[0])), static_cast<int>(num(argv[1])), &s);
        // s is read only when something was found; otherwise the handle prints as -1.
        std::printf("find=%d handle=%d\n", found, found ? s[2] | s[3] << 8 : -1);
    }
    // Freed last, after the final use of the pointers the reader handed out.
    smbios_free();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int i = 1;
    // Moves i past the option when it is there, so the command is whatever word comes next. Status
    // 4 is kept for a failure here.
    if (!take_uid_option(argc, argv, &i, "chan_client")) return 4;
    if (i >= argc) usage();
    std::string cmd = argv[i++];
    const int rest = argc - i;
    char **args = argv + i;
    // Line buffering sends each finished line out at once even when the output is a pipe, where it
    // would otherwise wait for a full buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (cmd == "word" && rest >= 2) {
        // The default preset prints as 4008636142 when the driver leaves the word alone.
        std::uint32_t v = rest >= 3 ? num(args[2]) : 0xEEEEEEEE;
        const int request = static_cast<int>(num(args[1]));
        int fd = open_node(args[0]);
        result(devio_ioctl(fd, request, &v));
        std::printf(" value=%u\n", v);
        return 0;
    }
    // Each command checks for its least number of arguments here, so the functions may use those
    // without looking. With too few, no condition matches and control falls to usage() at the end.
    if (cmd == "evt" && rest >= 1) return evt(rest, args);
    if (cmd == "dt" && rest >= 2) return dt(rest, args);
    if (cmd == "mgmt" && rest >= 3) return mgmt(rest, args);
    if (cmd == "nvfw-raw" && rest >= 4) return nvfw_raw(rest, args);
    if (cmd == "rom-var" && rest >= 5) return rom_var(rest, args);
    if (cmd == "rom-read" && rest >= 2) {
        // One zero byte more than SIZE, so the value can be printed as a string even when all SIZE
        // bytes are filled.
        std::vector<char> buf(num(args[1]) + 1, 0);
        unsigned int size = num(args[1]);
        result(rom_read_variable(args[0], buf.data(), &size));
        std::printf(" size=%u value=%s\n", size, buf.data());
        return 0;
    }
    if (cmd == "rom-write" && rest >= 2) {
        // The length leaves out the terminator, so only the characters of VALUE are counted.
        result(rom_write_variable(args[0], args[1], static_cast<unsigned int>(std::strlen(args[1]))));
        std::printf("\n");
        return 0;
    }
    // TYPE and N go together: one without the other is a usage error.
    if (cmd == "smbios" && (rest == 0 || rest == 2)) return smbios(rest, args);
    usage();
}
