// Statements of the configuration files: debug, agent and mail.
#include "framework/config/config.h"
#include "framework/config/parse.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// Turns the debug, agent and mail statements of a configuration file into debug_flag and the two
// lists. parse_config lets parse_statements run the loop, which hands the first token of each
// statement to dispatch_statement. A handler reads the rest itself and returns with the ";" as
// current token, because the loop then steps past it.
long debug_flag = 0;
std::list<agent_entry> agent_list;
std::list<mail_entry> mail_list;

namespace {

void missing_semicolon() {
    std::string msg = std::string("Found \"") + parse_current->text + "\" Missing ';'";
    parse_error(msg.c_str(), parse_current->statement_line, 0);
}

// "debug" number ";"
void debug_statement() {
    next_token();
    long value = 0;
    // Width 8 writes 32 bits, so the long has to be zero beforehand.
    expect_number(&value, 8, 1);
    debug_flag = value;
    if (parse_current->token != TOK_SEMICOLON) missing_semicolon();
}

// "agent" ["="] path {argument} ";"
void agent_statement() {
    parse_state &st = *parse_current;
    agent_entry entry;
    if (next_token() == TOK_EQUALS) next_token();
    char path[80];
    path[0] = '\0';
    // An entry whose program was cut or missing is reported and not kept:
    // the manager would start a program other than the one configured.
    bool keep = expect_string(path, sizeof path, 0) == 0;
    // A quoted "" passes expect_string but names no program.
    if (keep && path[0] == '\0') {
        parse_error("Expect string", st.statement_line, 0);
        keep = false;
    }
    next_token();
    std::memcpy(entry.program, path, sizeof path);
    // At most 10 arguments are stored; an eleventh falls to the loop that drops the rest.
    while (entry.argument_count < AGENT_MAX_ARGS) {
        char *arg = entry.arguments[entry.argument_count];
        if (token_is_string(st.token)) {
            // A cut argument discards the whole entry, yet reading goes on so that the statement
            // is still consumed.
            if (expect_string(arg, sizeof entry.arguments[0], 0) != 0) keep = false;
        } else if (st.token == TOK_NUMBER) {
            // The text is made from the value, so 0x1F in the file is passed on as "31".
            std::snprintf(arg, sizeof entry.arguments[0], "%ld", st.value);
        } else {
            break;
        }
        entry.argument_count++;
        next_token();
    }
    // Whatever is left before ";" is dropped.
    char rest[256];
    while (st.token != TOK_SEMICOLON) expect_string(rest, sizeof rest, 1);
    if (!keep) return;
    try {
        agent_list.push_back(entry);
    } catch (const std::bad_alloc &) {
        char msg[48];
        std::snprintf(msg, sizeof msg, "Can't malloc space: %d bytes\n", (int)sizeof(agent_entry));
        parse_error(msg, st.statement_line, 0);
    }
}

// "mail" ["="] command ";"
void mail_statement() {
    parse_state &st = *parse_current;
    mail_entry entry;
    if (next_token() == TOK_EQUALS) next_token();
    bool keep = expect_string(entry.command, sizeof entry.command, 0) == 0;
    if (keep && entry.command[0] == '\0') {
        parse_error("Expect string", st.statement_line, 0);
        keep = false;
    }
    next_token();
    if (keep) {
        try {
            mail_list.push_back(entry);
        } catch (const std::bad_alloc &) {
            char msg[48];
            std::snprintf(msg, sizeof msg, "Can't malloc space: %d bytes\n", 604);
            parse_error(msg, st.statement_line, 0);
        }
    }
    // The token found in place of ";" is not put back: parse_statements goes on with the one after
    // it.
    if (st.token != TOK_SEMICOLON) missing_semicolon();
}

bool dispatch_statement(int token) {
    switch (token) {
    case KW_DEBUG: debug_statement(); return true;
    case KW_AGENT: agent_statement(); return true;
    case KW_MAIL: mail_statement(); return true;
    default: return false;
    }
}

}  // namespace

int parse_config(const char *path) { return parse_statements(path, config_keywords, dispatch_statement); }
