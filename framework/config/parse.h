// Scanner, keyword hash and parser helpers shared by the configuration and
// registry.mib grammars. One file is parsed at a time.
#pragma once
#include <cstddef>

enum token_code : int {
    TOK_EOF = -1,
    TOK_COMMA = 1,
    TOK_COLON = 3,
    TOK_EQUALS = 4,
    TOK_SEMICOLON = 5,
    TOK_HASH = 6,
    TOK_WORD = 7,
    TOK_NUMBER = 8,
    TOK_STRING = 9,
    TOK_CHAR = 11,
    TOK_DOT = 13,
    TOK_DASH_WORD = 16,
    // keywords
    KW_ENABLED = 14,
    KW_DISABLED = 15,
    KW_DEBUG = 30,
    KW_AGENT = 34,
    KW_REGISTRY = 40,
    KW_ITEM = 41,
    KW_SCALAR = 42,
    KW_TABLE = 43,
    KW_TABLE_INDEX = 44,
    KW_MAIL = 58,
};

struct keyword_entry {
    const char *text;
    int code;
};

// Keyword tables per file kind, each ended by a row without text.
extern const keyword_entry config_keywords[];
extern const keyword_entry registry_keywords[];

// Keyword hash: 231 buckets of circular lists.
constexpr unsigned KEYWORD_BUCKETS = 231;

struct keyword_node {
    keyword_node *next;
    keyword_node *prev;
    const char *text;
    int code;
};

struct keyword_hash {
    keyword_node *bucket[KEYWORD_BUCKETS] = {};
};

// ELF hash of the text modulo the bucket count.
unsigned keyword_bucket(const char *text);
// Links `node` into its bucket; -1 when a keyword with that text is present.
int keyword_insert(keyword_hash &hash, keyword_node *node);
// The keyword's code, or 0 when the text is no keyword.
int keyword_lookup(const keyword_hash &hash, const char *text);
void keyword_free(keyword_hash &hash);

// Chunks of the input: at most 1022 bytes, then the end marker.
constexpr std::size_t SCAN_CHUNK = 1022;
constexpr std::size_t SCAN_BUFFER = 1024;
constexpr unsigned char SCAN_END_MARKER = 0xFE;
// Longest token text.
constexpr std::size_t SCAN_TOKEN_MAX = 254;

// The state of the file being parsed.
struct parse_state {
    const char *file = nullptr;  // name for the messages
    int fd = -1;
    unsigned char *chunk = nullptr;  // SCAN_BUFFER + 1 bytes
    std::size_t chunk_len = 0;       // bytes of the chunk that came from the file
    std::size_t chunk_pos = 0;
    bool at_end = false;
    int lookahead = -2;     // one character pushed back, -2 none
    char *text = nullptr;   // token text, SCAN_TOKEN_MAX + 1 bytes
    std::size_t text_len = 0;
    int token = TOK_EOF;
    long value = 0;         // numbers and character constants
    int line = 1;           // current line
    int token_line = 1;     // line the current token started on
    int statement_line = 1; // line of the statement being parsed
    int error_state = 0;    // -1 after any error
    int error_count = 0;
    keyword_hash keywords;
};

extern parse_state *parse_current;

// Opens `path` for parsing with a keyword table. SM1106, SM1104 (buffers)
// end the program; a refused file or a keyword table that cannot be built
// logs and returns -1 (closed again).
int parse_open(parse_state &st, const char *path, const keyword_entry *table);
void parse_close(parse_state &st);

// Reads the next token of the current file into token, text and value.
int next_token();

// Opens `path` and hands each statement's first token to `statement`, which
// returns false when no statement starts with it ("keyword ... not found").
// The file's error state, or -1 when it could not be opened.
int parse_statements(const char *path, const keyword_entry *table, bool (*statement)(int token));

// "%s: %s: line %d: %s  (SMUX4026)\n"; fatal or the third error ends the program.
void parse_error(const char *text, int line, int fatal);

// Accepts a word, string or dash word into target (at most size - 1 characters).
// 0 when taken whole, -1 when cut or no string (both reported).
int expect_string(char *target, std::size_t size, int advance);
// Accepts a number as a byte (width 1, 2), 16 bits (3, 4) or 32 bits (5 to 8);
// any other token is fatal.
int expect_number(void *target, int width, int advance);

// True for the tokens expect_string takes.
inline bool token_is_string(int token) {
    return token == TOK_WORD || token == TOK_STRING || token == TOK_DASH_WORD;
}
