// Mailbox records exchanged on a package's System V message queue.
// Byte-exact: every program carries its own copy of the library.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(sizeof(long) == 4, "the mailbox records are i386 layouts");

enum mail_command : long {
    MAIL_STOP = 1,
    MAIL_CONNECT = 2,
    MAIL_DISCONNECT = 3,
    MAIL_PROBE = 11,
    MAIL_DEBUG = 14,
    MAIL_ACK = 15,
    MAIL_REFUSE = 16,
    MAIL_SHUTDOWN_ALL = 17,
    MAIL_SETS = 18,
    MAIL_TRAPS = 19,
    MAIL_SET = 23,
    MAIL_TRAP = 25,
    MAIL_DUMP = 26,
};

// Destination of every mail to the manager.
constexpr long MAIL_MANAGER = 1;

// Receive buffers: the destination field plus these many bytes.
constexpr std::size_t MAIL_MANAGER_BUFSIZE = 4096;
constexpr std::size_t MAIL_AGENT_BUFSIZE = 2048;

// The common head; the queue carries L bytes from `sender` on.
struct mail_message {
    long destination;  // 1: the manager; otherwise an agent's pid
    long sender;       // an agent's pid, or the manager's queue id
    long command;      // mail_command
};
static_assert(sizeof(mail_message) == 12);

// Plain commands (stop, probe, debug, ack, refuse, shut down all) and
// sets/traps on or off (value: > 0 on). L is 12 for all of them.
struct mail_switch {
    mail_message head;
    long value;
};
static_assert(sizeof(mail_switch) == 16);
constexpr std::size_t MAIL_PLAIN_LENGTH = 12;

// connect, disconnect (program name) and dump object (sub-path).
struct mail_text {
    mail_message head;
    char text[MAIL_MANAGER_BUFSIZE - 8];
};
static_assert(offsetof(mail_text, text) == 12);
// L of connect and disconnect: name length + 13.
constexpr std::size_t mail_text_length(std::size_t name_len) { return name_len + 13; }

constexpr std::size_t MAIL_SUBPATH_SIZE = 60;
constexpr std::size_t MAIL_TRAP_INSTANCES = 15;

struct set_request {
    mail_message head;                // command 23
    long owner;                       // 12: owner pid of the object
    char reserved1[100];              // 16
    char subpath[MAIL_SUBPATH_SIZE];  // 116
    long operation;                   // 176: 1 test, 2 commit
    char reserved2[64];               // 180
    long total_size;                  // 244: value length + 264
    long item;                        // 248
    char reserved3[8];                // 252
    unsigned char value[4];           // 260: value length bytes (the record is allocated larger)
};
static_assert(offsetof(set_request, owner) == 12);
static_assert(offsetof(set_request, subpath) == 116);
static_assert(offsetof(set_request, operation) == 176);
static_assert(offsetof(set_request, total_size) == 244);
static_assert(offsetof(set_request, item) == 248);
static_assert(offsetof(set_request, value) == 260);
constexpr std::size_t SET_REQUEST_VALUE_OFFSET = 260;
constexpr long SET_OP_TEST = 1;
constexpr long SET_OP_COMMIT = 2;
constexpr std::size_t set_request_size(std::size_t value_len) { return value_len + 264; }

struct trap_request {
    mail_message head;                     // destination 1, command 25
    char reserved1[104];                   // 12
    char subpath[MAIL_SUBPATH_SIZE];       // 116
    long trap_number;                      // 176
    long instance[MAIL_TRAP_INSTANCES];    // 180
    long instance_count;                   // 240
    long total_size;                       // 244: text length + 4n + 265
    long item_count;                       // 248: n
    char reserved2[8];                     // 252
    long items[1];                         // 260: n indices, then the NUL-terminated text
};
static_assert(offsetof(trap_request, subpath) == 116);
static_assert(offsetof(trap_request, trap_number) == 176);
static_assert(offsetof(trap_request, instance) == 180);
static_assert(offsetof(trap_request, instance_count) == 240);
static_assert(offsetof(trap_request, total_size) == 244);
static_assert(offsetof(trap_request, item_count) == 248);
static_assert(offsetof(trap_request, items) == 260);
constexpr std::size_t TRAP_REQUEST_ITEMS_OFFSET = 260;
constexpr std::size_t trap_request_size(std::size_t text_len, std::size_t n) {
    return text_len + 4 * n + 265;
}
