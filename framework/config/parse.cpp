// Keyword tables and hash, file opening, the error routine and the helpers
// the statements of both grammars use.
#include "framework/config/config.h"
#include "framework/config/parse.h"
#include "framework/log.h"
#include "framework/package.h"
#include "vnl/vnl_path.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Opens a configuration file, runs the loop over its statements, reports errors and supplies the
// keyword hash and the token helpers. parse_statements keeps the parse_state on its stack;
// parse_open checks the file, allocates the buffers, fills the hash and points parse_current at
// that state. The scanner, parse_error and the expect helpers all work through parse_current, so
// they may be called only between parse_open and parse_close.
const keyword_entry config_keywords[] = {
    {"agent", KW_AGENT},
    {"debug", KW_DEBUG},
    {"mail", KW_MAIL},
    {"ENABLED", KW_ENABLED},
    {"DISABLED", KW_DISABLED},
    {nullptr, 0},
};

const keyword_entry registry_keywords[] = {
    {"registry", KW_REGISTRY},
    {"table_index", KW_TABLE_INDEX},
    {"ITEM", KW_ITEM},
    {"SCALAR", KW_SCALAR},
    {"TABLE", KW_TABLE},
    {"ENABLED", KW_ENABLED},
    {"DISABLED", KW_DISABLED},
    {nullptr, 0},
};

parse_state *parse_current = nullptr;

namespace {
const char *g_program = nullptr;
}

const char *parse_program() { return g_program ? g_program : vnl_package.manager_program; }
// Only the pointer is kept, so the name must outlive its use in messages; nullptr brings back the
// package's name.
void set_parse_program(const char *name) { g_program = name; }

// The pointers lead into `entry`, which must stay in place while argv is used. The 12 slots fit
// the program, 10 arguments and the closing NULL.
int agent_argv(const agent_entry &entry, const char *argv[AGENT_MAX_ARGS + 2]) {
    int n = 0;
    argv[n++] = entry.program;
    for (int i = 0; i < entry.argument_count && i < AGENT_MAX_ARGS; ++i) argv[n++] = entry.arguments[i];
    argv[n] = nullptr;
    return n;
}

unsigned keyword_bucket(const char *text) {
    std::uint32_t h = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        // For "ab" this gives 97 * 16 + 98 = 1650, and 1650 % 231 is bucket 33.
        h = (h << 4) + *p;
        std::uint32_t top = h & 0xF0000000u;
        // Folding the top four bits into bits 4 to 7 and clearing them keeps h below 2^28, so the
        // next shift loses nothing.
        if (top) {
            h ^= top >> 24;
            h &= ~top;
        }
    }
    return h % KEYWORD_BUCKETS;
}

// On -1 the node has not been linked and still belongs to the caller.
int keyword_insert(keyword_hash &hash, keyword_node *node) {
    keyword_node *&head = hash.bucket[keyword_bucket(node->text)];
    if (head) {
        keyword_node *n = head;
        do {
            if (std::strcmp(n->text, node->text) == 0) return -1;
            n = n->next;
        } while (n != head);
        // New tail: between the old tail and the head.
        node->prev = head->prev;
        node->next = head;
        head->prev->next = node;
        // Must come last, since the line above reaches the old tail through head->prev.
        head->prev = node;
    } else {
        // A single node is its own neighbour, which lets the do-while loops stop after one step.
        node->next = node->prev = node;
        head = node;
    }
    return 0;
}

// The comparison is exact, case included, and 0 can mean "none" because no keyword has that code.
int keyword_lookup(const keyword_hash &hash, const char *text) {
    keyword_node *head = hash.bucket[keyword_bucket(text)];
    if (!head) return 0;
    keyword_node *n = head;
    do {
        if (std::strcmp(n->text, text) == 0) return n->code;
        n = n->next;
    } while (n != head);
    return 0;
}

void keyword_free(keyword_hash &hash) {
    for (keyword_node *&head : hash.bucket) {
        if (!head) continue;
        keyword_node *n = head;
        do {
            // Read before the delete, as the node is gone afterwards.
            keyword_node *next = n->next;
            delete n;
            n = next;
        } while (n != head);
        head = nullptr;
    }
}

// Also handles a half-opened state, which parse_open's error returns rely on: missing buffers are
// null, and a closed file has fd -1.
void parse_close(parse_state &st) {
    keyword_free(st.keywords);
    std::free(st.chunk);
    std::free(st.text);
    st.chunk = nullptr;
    st.text = nullptr;
    if (st.fd >= 0) close(st.fd);
    st.fd = -1;
    if (parse_current == &st) parse_current = nullptr;
}

// Configuration files tell a root process what to run: only root may write them.
static const char *refusal(int fd) {
    struct stat sb;
    // Asks about the open descriptor, not the path, so the file checked is the very one that will
    // be read, even if the name is changed meanwhile.
    if (fstat(fd, &sb) != 0) return "cannot be checked";
    if (sb.st_uid != 0) return "not owned by root";
    // Mode 0644 passes; 0664 and 0646 are refused.
    if (sb.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return nullptr;
}

int parse_open(parse_state &st, const char *path, const keyword_entry *table) {
    st = parse_state{};
    st.file = path;
    // The file is opened under the translated name, while messages show the path as given.
    std::string real = vnl_path(path);
    st.fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (st.fd < 0) log_fatal("parse: Can't open configuration file %s  (SM1106)", path);
    if (const char *why = refusal(st.fd)) {
        log_message(stderr, "parse: Refusing configuration file %s: %s  (SM1108)\n", path, why);
        parse_close(st);
        return -1;
    }
    st.chunk = (unsigned char *)std::malloc(SCAN_BUFFER + 1);
    if (!st.chunk) log_fatal("parse: Can't allocate memory for %s  (SM1104)\n", "file buffer");
    st.text = (char *)std::malloc(SCAN_TOKEN_MAX + 1);
    if (!st.text) log_fatal("parse: Can't allocate memory for %s  (SM1104)\n", "line buffer");
    st.text[0] = '\0';
    for (const keyword_entry *k = table; k->text; ++k) {
        // The node borrows the table's text, so keyword_free deletes nodes and leaves the strings
        // alone.
        keyword_node *node = new (std::nothrow) keyword_node{nullptr, nullptr, k->text, k->code};
        if (!node) {
            log_message(stderr, "parse: Can't allocate memory for %s  (SM1104)\n", "keyword node");
            parse_close(st);
            return -1;
        }
        // Happens when a table lists the same text twice. The node is in no bucket then, so
        // parse_close could not free it.
        if (keyword_insert(st.keywords, node) != 0) {
            delete node;
            log_message(stderr, "parse: Can't allocate memory for %s  (SM1104)\n", "keyword insert");
            parse_close(st);
            return -1;
        }
    }
    parse_current = &st;
    return 0;
}

int parse_statements(const char *path, const keyword_entry *table, bool (*statement)(int token)) {
    parse_state st;
    if (parse_open(st, path, table) != 0) return -1;
    while (next_token() != TOK_EOF) {
        st.statement_line = st.token_line;
        // An unknown token is reported and skipped by itself; the next token is tried as the start
        // of a statement, so one bad line can produce several errors.
        if (!statement(st.token)) {
            std::string msg = std::string("keyword \"") + st.text + "\" not found";
            parse_error(msg.c_str(), st.statement_line, 0);
        }
    }
    int result = st.error_state;
    parse_close(st);
    return result;
}

void parse_error(const char *text, int line, int fatal) {
    parse_state &st = *parse_current;
    // The 64 extra bytes cover the fixed text (24 characters), the line number and the terminator.
    std::string msg(64 + std::strlen(text) + std::strlen(st.file) + std::strlen(parse_program()), '\0');
    int n = std::snprintf(msg.data(), msg.size(), "%s: %s: line %d: %s  (SMUX4026)\n", parse_program(), st.file,
                          line, text);
    msg.resize(n > 0 ? (std::size_t)n : 0);
    st.error_state = -1;
    if (fatal) log_fatal("%s", msg.c_str());
    log_message(stderr, "%s", msg.c_str());
    // The count lives in the parse_state, so each file starts again at zero.
    if (++st.error_count > 2) log_fatal("%s", "\nToo many errors, exiting...");
}

int expect_string(char *target, std::size_t size, int advance) {
    parse_state &st = *parse_current;
    int result = 0;
    if (token_is_string(st.token)) {
        std::size_t n = std::strlen(st.text);
        // With size 80, a text of 90 characters is stored as its first 79 and the result is -1.
        // When the token is no string at all, the target stays untouched.
        if (n > size - 1) {
            std::string msg = "\"" + std::string(st.text) + "\" range 1-" + std::to_string(size - 1) +
                              " characters\n";
            n = size - 1;
            result = -1;
            std::memcpy(target, st.text, n);
            target[n] = '\0';
            parse_error(msg.c_str(), st.statement_line, 0);
        } else {
            std::memcpy(target, st.text, n + 1);
        }
    } else {
        result = -1;
        parse_error("Expect string", st.statement_line, 0);
    }
    // Advances after an error too, so callers that loop still make progress.
    if (advance) next_token();
    return result;
}

int expect_number(void *target, int width, int advance) {
    parse_state &st = *parse_current;
    if (st.token != TOK_NUMBER) parse_error("Expect number", st.statement_line, 1);
    // The low bits are kept: 300 read with width 2 is stored as 44. The target must be as large
    // and as aligned as the type written.
    if (width <= 2) {
        *(unsigned char *)target = (unsigned char)st.value;
    } else if (width <= 4) {
        *(std::uint16_t *)target = (std::uint16_t)st.value;
    } else {
        *(std::int32_t *)target = (std::int32_t)st.value;
    }
    if (advance) next_token();
    return 0;
}
