// The hand-written scanner of the configuration languages.
#include "framework/config/parse.h"
#include "framework/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Splits the current file into tokens for the statement parsers. next_token skips blanks, newlines
// and comments, chooses the kind of token by its first character and lets a helper collect the
// rest into the state's text and value. Characters come from get_char, which serves the one pushed
// back first, then the chunk, and refills the chunk when it is used up. All of this lives in the
// state behind parse_current, so a file must be open; malformed input ends the program through
// scan_fatal.
constexpr int END = -1;

// The next chunk of the file; false at its end. Only the byte past the data
// read is the end marker: a 0xFE inside the file is an ordinary byte.
bool fill_chunk(parse_state &st) {
    ssize_t n;
    // A signal that interrupts the read is no end of file, so the read is repeated.
    do {
        n = read(st.fd, st.chunk, SCAN_CHUNK);
    } while (n < 0 && errno == EINTR);
    // A read error is treated like the end; at_end then keeps get_char from reading again.
    if (n <= 0) {
        st.at_end = true;
        st.chunk_len = st.chunk_pos = 0;
        st.chunk[0] = SCAN_END_MARKER;
        return false;
    }
    st.chunk_len = (std::size_t)n;
    st.chunk_pos = 0;
    st.chunk[n] = SCAN_END_MARKER;
    return true;
}

int get_char() {
    parse_state &st = *parse_current;
    // -2 marks the empty slot because -1 is END, which can itself be pushed back.
    if (st.lookahead != -2) {
        int c = st.lookahead;
        st.lookahead = -2;
        return c;
    }
    if (st.at_end) return END;
    if (st.chunk_pos == st.chunk_len && !fill_chunk(st)) return END;
    // The chunk holds unsigned bytes, so 0xFF arrives as 255 and is not mistaken for END.
    return st.chunk[st.chunk_pos++];
}

// There is one slot: a second push-back before the next get_char would lose the first character.
void unget_char(int c) { parse_current->lookahead = c; }

int peek_char() {
    int c = get_char();
    unget_char(c);
    return c;
}

void text_clear() {
    parse_current->text_len = 0;
    parse_current->text[0] = '\0';
}

void text_add(int c) {
    parse_state &st = *parse_current;
    if (st.text_len >= SCAN_TOKEN_MAX) log_fatal("parse: Input line too large  (SM1107)", "");
    st.text[st.text_len++] = (char)c;
    st.text[st.text_len] = '\0';
}

// Reports the line the scanner has reached, which can lie beyond the start of the statement.
void scan_fatal(const char *text) { parse_error(text, parse_current->line, 1); }

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Other punctuation stays in the token: "/a=b,c;" gives "/a=b,c" and then ";".
bool ends_unquoted(int c) { return c == END || c == ' ' || c == '\t' || c == '\n' || c == ';'; }

// The character a backslash escape stands for, or -1 for one that is dropped.
int escape_char(int c) {
    switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '\\': return '\\';
    case 'b': return '\b';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
    }
}

// "/*" was read: skips to "*/".
void skip_comment() {
    for (;;) {
        int c = get_char();
        if (c == END) scan_fatal("unfinished comment");
        if (c == '\n') {
            parse_current->line++;
        } else if (c == '*') {
            int d = get_char();
            if (d == '/') return;
            unget_char(d);
        } else if (c == '/') {
            int d = get_char();
            if (d == '*') scan_fatal("nested comment");
            unget_char(d);
        }
    }
}

// Runs to a blank, tab, newline, ";" or the end; the text already holds its start.
void read_unquoted() {
    int c;
    while (!ends_unquoted(c = get_char())) text_add(c);
    // The stopping character goes back so that ";" becomes its own token and a newline is counted
    // by next_token.
    unget_char(c);
}

void read_quoted() {
    for (;;) {
        int c = get_char();
        // The quotes are not part of the text, and the end of the file closes the string just as a
        // quote does.
        if (c == END || c == '"') return;
        if (c == '\n') parse_current->line++;
        if (c == '\\') {
            int e = get_char();
            if (e == END) return;
            // A backslash before a newline drops both from the text, but the line must still be
            // counted.
            if (e == '\n') parse_current->line++;
            int v = escape_char(e);
            if (v >= 0) text_add(v);
            continue;
        }
        text_add(c);
    }
}

void read_number(int first) {
    parse_state &st = *parse_current;
    text_add(first);
    int c = get_char();
    if (first == '0' && (c == 'x' || c == 'X')) {
        text_add(c);
        while (is_hex(c = get_char())) text_add(c);
        unget_char(c);
        // Starts behind "0x": "0x1F" gives 31, and "0x" with no digits gives 0.
        st.value = (long)std::strtoul(st.text + 2, nullptr, 16);
        return;
    }
    while (is_digit(c)) {
        text_add(c);
        c = get_char();
    }
    unget_char(c);
    // Base 10 makes "010" ten, not eight. Reading stops at the first non-digit, so "12ab" becomes
    // the number 12 and the word "ab".
    st.value = std::strtol(st.text, nullptr, 10);
}

// "'" was read: one character or escape, then the closing quote.
void read_char_constant() {
    parse_state &st = *parse_current;
    text_add('\'');
    int c = get_char();
    if (c == END) scan_fatal("bad character");
    text_add(c);
    long v = (unsigned char)c;
    if (c == '\n') st.line++;
    if (c == '\\') {
        int e = get_char();
        if (e == END) scan_fatal("bad character");
        // Peeking leaves the next character in place, so a plain '\0' falls through to the decimal
        // branch.
        if (e == '0' && peek_char() == 'x') {
            text_add(e);
            text_add(get_char());
            unsigned long n = 0;
            while (is_hex(c = get_char())) {
                text_add(c);
                // Setting bit 0x20 turns an upper-case letter into lower case: 'B' becomes 'b',
                // which counts as 11.
                n = n * 16 + (unsigned long)(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
            }
            unget_char(c);
            // Only the low byte is kept: '\0x141' gives 0x41, or 65.
            v = (long)(n & 0xFF);
        } else if (is_digit(e)) {
            unsigned long n = 0;
            c = e;
            while (is_digit(c)) {
                text_add(c);
                // The digits are decimal, so '\65' gives 65.
                n = n * 10 + (unsigned long)(c - '0');
                c = get_char();
            }
            unget_char(c);
            v = (long)(n & 0xFF);
        } else {
            text_add(e);
            int x = escape_char(e);
            // An unknown escape has the value 0 here, whereas a quoted string drops it.
            v = x >= 0 ? x : 0;
        }
    }
    c = get_char();
    if (c != '\'') scan_fatal("bad character");
    text_add(c);
    st.value = v;
}

}  // namespace

int next_token() {
    parse_state &st = *parse_current;
    // Clearing once is enough, as blanks and comments add nothing to the text.
    text_clear();
    st.value = 0;
    for (;;) {
        int c = get_char();
        // Set before the token is read on, so a string running over several lines keeps the line
        // it started on.
        st.token_line = st.line;
        switch (c) {
        case END:
            return st.token = TOK_EOF;
        case ' ':
        case '\t':
            continue;
        case '\n':
            st.line++;
            continue;
        case ',': text_add(c); return st.token = TOK_COMMA;
        case ':': text_add(c); return st.token = TOK_COLON;
        case '=': text_add(c); return st.token = TOK_EQUALS;
        case ';': text_add(c); return st.token = TOK_SEMICOLON;
        case '#': text_add(c); return st.token = TOK_HASH;
        case '/':
            if (peek_char() == '*') {
                get_char();
                skip_comment();
                continue;
            }
            text_add(c);
            read_unquoted();
            return st.token = TOK_STRING;
        case '.': {
            int d = peek_char();
            text_add(c);
            if (d == '.' || d == '/') {
                read_unquoted();
                return st.token = TOK_STRING;
            }
            return st.token = TOK_DOT;
        }
        case '-':
            text_add(c);
            read_unquoted();
            // "-5" therefore is a dash word; TOK_NUMBER has no sign.
            return st.token = TOK_DASH_WORD;
        case '"':
            read_quoted();
            return st.token = TOK_STRING;
        case '\'':
            read_char_constant();
            return st.token = TOK_CHAR;
        default:
            break;
        }
        if (is_digit(c)) {
            read_number(c);
            return st.token = TOK_NUMBER;
        }
        if (is_letter(c)) {
            text_add(c);
            // Digits and these marks may follow the first letter, so "bin/x-1.2" is one word.
            while (is_letter(c = get_char()) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == '/')
                text_add(c);
            unget_char(c);
            // Only bare words are looked up, which means a quoted "agent" stays a string.
            int kw = keyword_lookup(st.keywords, st.text);
            return st.token = kw ? kw : TOK_WORD;
        }
        char msg[40];
        std::snprintf(msg, sizeof msg, "illegal character 0x%x", (unsigned)c);
        scan_fatal(msg);
    }
}
