// Test tool: a scripted package manager on the package's System V queue,
// built on the raw queue calls (not the library) so that it checks the
// agent's records byte for byte. Usage: fake_manager PACKAGE; one command a
// line on standard input, one answer line on standard output:
//   create | remove | quit
//   recv MS                         next mail of type 1 within MS ms, as JSON, or "none"
//   send DEST CMD [VALUE]           plain mail (L 12); with VALUE the long at offset 12
//   set DEST OP SUBPATH ITEM int N | str TEXT | raw HEX    a set request
#include "vnl/mail.h"
#include "vnl/vnl_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

namespace {

// The queue id, or -1 while there is none; do_send also writes it into each mail as the sender.
int g_qid = -1;

std::string json(const char *p, std::size_t n) {
    std::string out = "\"";
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

std::string cstr(const char *p, std::size_t max) { return json(p, strnlen(p, max)); }

// Reads a field by its byte offset in the record. The offsets used step by 4, so they presume a
// four-byte long.
long at(const unsigned char *buf, std::size_t off) {
    long v;
    std::memcpy(&v, buf + off, sizeof v);
    return v;
}

// Offsets count from the mail type at 0, while the received length leaves that type out: the
// record spans got + 4 bytes. Text at offset 12 therefore has got + 4 - 12 = got - 8 bytes.
std::string decode(const unsigned char *buf, ssize_t got) {
    std::ostringstream o;
    long cmd = at(buf, 8);
    o << "{\"cmd\": " << cmd << ", \"sender\": " << at(buf, 4) << ", \"len\": " << got;
    const char *text = reinterpret_cast<const char *>(buf + 12);
    if (cmd == MAIL_CONNECT || cmd == MAIL_DISCONNECT) {
        o << ", \"text\": " << cstr(text, (std::size_t)got - 8);
    } else if (cmd == MAIL_TRAP) {
        long n = at(buf, 248), count = at(buf, 240);
        o << ", \"subpath\": " << cstr(reinterpret_cast<const char *>(buf + 116), 60)
          << ", \"trap\": " << at(buf, 176) << ", \"instance_count\": " << count
          << ", \"instances\": [";
        // Prints all fifteen slots, whatever the count says, so a test can also see what the
        // unused ones hold.
        for (int i = 0; i < 15; ++i) o << (i ? ", " : "") << at(buf, 180 + 4 * i);
        o << "], \"total\": " << at(buf, 244) << ", \"n\": " << n << ", \"items\": [";
        // n comes from the mail, so the item list must end inside it with at least one byte of
        // text left. With n = 2 the text starts at 268, which needs a got of 265 or more.
        bool sane = n >= 0 && 260 + 4 * n < got + 4;
        for (long i = 0; sane && i < n; ++i) o << (i ? ", " : "") << at(buf, 260 + 4 * i);
        o << "]";
        if (sane) {
            std::size_t off = 260 + 4 * (std::size_t)n;
            o << ", \"text\": " << cstr(reinterpret_cast<const char *>(buf + off), (std::size_t)got + 4 - off);
        }
        // The reserved fields must be zero.
        bool zero = true;
        for (std::size_t i = 12; i < 116; ++i) zero = zero && buf[i] == 0;
        for (std::size_t i = 252; i < 260; ++i) zero = zero && buf[i] == 0;
        o << ", \"reserved_zero\": " << (zero ? "true" : "false");
    } else if (cmd == MAIL_SETS || cmd == MAIL_TRAPS) {
        o << ", \"value\": " << at(buf, 12);
    }
    o << "}";
    return o.str();
}

std::string do_recv(int ms) {
    alignas(long) unsigned char buf[MAIL_MANAGER_BUFSIZE + 8];
    // Tries first and sleeps afterwards, so 0 ms still makes one attempt and 10 ms makes three, at
    // 0, 5 and 10. The count adds up the nominal sleeps, not measured time.
    for (int waited = 0;; waited += 5) {
        // msgrcv fills only as many bytes as the mail has; clearing the rest keeps decode from
        // reading leftovers.
        std::memset(buf, 0, sizeof buf);
        // Selects by type, so mail addressed to agents on the same queue stays there.
        ssize_t got = msgrcv(g_qid, buf, MAIL_MANAGER_BUFSIZE, MAIL_MANAGER, IPC_NOWAIT);
        if (got >= 0) return decode(buf, got);
        if (errno != ENOMSG && errno != EINTR) return std::string("error ") + std::strerror(errno);
        if (waited >= ms) return "none";
        struct timespec ts{0, 5000000L};
        nanosleep(&ts, nullptr);
    }
}

// rec must hold length + 4 bytes, since msgsnd does not count the leading type. That type is the
// destination. A full queue gives an error answer instead of blocking the script.
std::string do_send(std::vector<unsigned char> &rec, long dest, long cmd, std::size_t length) {
    long head[3] = {dest, g_qid, cmd};
    std::memcpy(rec.data(), head, sizeof head);
    return msgsnd(g_qid, rec.data(), length, IPC_NOWAIT) == 0 ? "sent" : std::string("error ") + std::strerror(errno);
}

std::vector<unsigned char> hex(const std::string &s) {
    std::vector<unsigned char> out;
    // Takes whole pairs only: "0A1" yields the single byte 0x0A and the odd digit is dropped.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((unsigned char)std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

std::string handle(const std::string &line, const char *package) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "create") {
        static const struct { const char *word; int id; } ids[] = {
            {"foundation", 0x16323}, {"server", 0x16324}, {"storage", 0x16325}, {"nic", 0x16326}};
        int id = 0;
        for (const auto &e : ids)
            if (std::strcmp(e.word, package) == 0) id = e.id;
        std::string dir = vnl_path(std::string("/opt/varnel/") + package);
        // ftok needs the directory to exist and uses only the low 8 bits of the id, 0x25 for
        // storage; the package ids must therefore differ in their last byte.
        key_t key = ftok(dir.c_str(), id);
        g_qid = key == -1 ? -1 : msgget(key, IPC_CREAT | 0600);
        return g_qid < 0 ? std::string("error ") + std::strerror(errno) : "queue " + std::to_string(g_qid);
    }
    if (op == "remove") {
        int rc = g_qid >= 0 ? msgctl(g_qid, IPC_RMID, nullptr) : -1;
        g_qid = -1;
        return rc == 0 ? "removed" : "error";
    }
    if (op == "recv") {
        // A bare "recv" keeps this default, because extraction at the end of the line fails before
        // it touches ms.
        int ms = 1000;
        in >> ms;
        return do_recv(ms);
    }
    if (op == "send") {
        long dest = 0, cmd = 0, value = 0;
        in >> dest >> cmd;
        std::vector<unsigned char> rec(32, 0);
        // Without VALUE the zeros of the record stand at offset 12; the mail has the same length
        // either way.
        if (in >> value) std::memcpy(rec.data() + 12, &value, sizeof value);
        return do_send(rec, dest, cmd, MAIL_PLAIN_LENGTH);
    }
    if (op == "set") {
        long dest = 0, operation = 0, item = 0;
        std::string subpath, kind, arg;
        in >> dest >> operation >> subpath >> item >> kind;
        // Takes the rest of the line, so TEXT may contain spaces; leading blanks are skipped.
        std::getline(in >> std::ws, arg);
        std::vector<unsigned char> value;
        if (kind == "int") {
            long v = std::strtol(arg.c_str(), nullptr, 10);
            value.resize(4);
            std::memcpy(value.data(), &v, 4);
        } else if (kind == "str") {
            value.assign(arg.begin(), arg.end());
            // The terminating NUL is part of the value: "abc" is sent as 4 bytes.
            value.push_back(0);
        } else {
            value = hex(arg);
        }
        std::size_t total = set_request_size(value.size());
        // Four bytes more than the announced size, to make room for the mail type in front that
        // total does not include.
        std::vector<unsigned char> rec(total + 4, 0);
        auto *r = reinterpret_cast<set_request *>(rec.data());
        r->owner = dest;
        // One byte less than the field, so the zeroed record always leaves a terminating NUL.
        std::strncpy(r->subpath, subpath.c_str(), MAIL_SUBPATH_SIZE - 1);
        r->operation = operation;
        r->total_size = (long)total;
        r->item = item;
        std::memcpy(rec.data() + SET_REQUEST_VALUE_OFFSET, value.data(), value.size());
        return do_send(rec, dest, MAIL_SET, total);
    }
    return "error unknown command";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fake_manager PACKAGE\n");
        return 64;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        // std::endl flushes each answer, so a test driving the tool through a pipe can wait for it
        // before sending the next command.
        std::cout << handle(line, argv[1]) << std::endl;
    }
    // Reached on "quit" and on end of input alike; a System V queue would otherwise outlive the
    // process.
    if (g_qid >= 0) msgctl(g_qid, IPC_RMID, nullptr);
    return 0;
}
