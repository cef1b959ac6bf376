// Statements of registry.mib: the registry root, the table index count and
// the rows naming a MIB object's registry file.
#include "framework/config/config.h"
#include "framework/config/parse.h"
#include "framework/registry.h"
#include "vnl/vnl_path.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// Reads registry.mib into a root path and a list of rows, and later turns a row plus an instance
// into the registry object it names. While parsing, the root and table_index_count act as current
// settings that following rows depend on, so the order of statements in the file matters. For a
// request, registry_entry_read builds the file name, calls the reader and leaves the item check to
// registry_entry_take.
char registry_root[60] = "";
unsigned char table_index_count = 0;
std::vector<pairs_entry> registry_mib_rows;

namespace {

void entry_fatal(const char *what) {
    std::string msg = std::string(parse_program()) + ": " + what;
    // The fatal flag ends the program, which is why callers go on without a return.
    parse_error(msg.c_str(), parse_current->statement_line, 1);
}

// "registry" path
void registry_statement() {
    next_token();
    // No advance: these statements have no ";", and parse_statements itself moves past their last
    // token.
    expect_string(registry_root, sizeof registry_root, 0);
}

// "table_index" number
void table_index_statement() {
    next_token();
    expect_number(&table_index_count, 2, 0);
}

// sub-path name SCALAR|TABLE
void entry_statement() {
    parse_state &st = *parse_current;
    // The root is emptied when a file is begun, so each file needs its "registry" statement ahead
    // of its first row.
    if (registry_root[0] == '\0') entry_fatal("Data registry path required");
    pairs_entry row;
    if (st.text[0] == '\0') entry_fatal("Data registry file sub-path required");
    // A row whose sub-path or name had to be cut is reported and not kept.
    bool keep = expect_string(row.sub_path, sizeof row.sub_path, 0) == 0;
    next_token();
    if (!token_is_string(st.token) || st.text[0] == '\0') entry_fatal("Mib entry name required");
    if (expect_string(row.name, sizeof row.name, 0) != 0) keep = false;
    next_token();
    if (st.token == KW_SCALAR) {
        row.table_flag = 0;
        row.index_count = 0;
    } else if (st.token == KW_TABLE) {
        row.table_flag = 1;
        // Takes the count in force at this point: after "table_index 2", TABLE rows get 2 until
        // another table_index follows.
        row.index_count = table_index_count;
    } else {
        entry_fatal("Entry type required (SCALAR/TABLE)");
    }
    if (!keep) return;
    // Equals the row's place in registry_mib_rows; rows dropped above use up no number.
    row.row = (long)registry_mib_rows.size();
    row.item_index = -1;
    try {
        registry_mib_rows.push_back(row);
    } catch (const std::bad_alloc &) {
        std::string msg = std::string(parse_program()) + ": Can't insert on queue: " + row.name;
        parse_error(msg.c_str(), st.statement_line, 1);
    }
}

bool dispatch_statement(int token) {
    switch (token) {
    case KW_REGISTRY: registry_statement(); return true;
    case KW_TABLE_INDEX: table_index_statement(); return true;
    // A row has to start with a quoted text or a path such as "/x", "./x" or "../x"; a bare word
    // reaches the default case.
    case TOK_STRING: entry_statement(); return true;
    default: return false;
    }
}

}  // namespace

int parse_registry_mib(const char *path) {
    registry_root[0] = '\0';
    return parse_statements(path, registry_keywords, dispatch_statement);
}

const std::string &registry_root_dir() {
    // Worked out again only when the root changes (VARNEL_ROOT is read once).
    static char root_of[sizeof registry_root] = {'\x01'};
    static std::string rooted;
    // All 60 bytes are compared, so leftovers behind a shorter root can at worst cause the path to
    // be worked out once more.
    if (std::memcmp(root_of, registry_root, sizeof registry_root) != 0) {
        std::memcpy(root_of, registry_root, sizeof registry_root);
        rooted = registry_root[0] ? vnl_path(registry_root) : std::string();
        while (rooted.size() > 1 && rooted.back() == '/') rooted.pop_back();
    }
    return rooted;
}

// Root "/r", sub-path "a" and instance {3, 12} give "/r/a.3.12".
registry_object *registry_entry_read(pairs_entry *row, const unsigned int *instance, int count,
                                     registry_reader read) {
    const std::string &root = registry_root_dir();
    // One buffer for the name, kept between requests.
    static std::string file;
    file.assign(root);
    // A root of "/" already ends in the separator, and an empty root must leave the name relative.
    if (!root.empty() && root != "/") file += '/';
    file += row->sub_path;
    // Room for the dot and the 10 digits of the largest 32-bit number; to_chars adds no
    // terminator, hence the append by length.
    char number[16];
    for (int i = 0; i < count; ++i) {
        number[0] = '.';
        char *end = std::to_chars(number + 1, number + sizeof number, instance[i]).ptr;
        file.append(number, (std::size_t)(end - number));
    }
    // The next call overwrites this name, so a reader that needs it later must copy it.
    return registry_entry_take(row, read(file.c_str()));
}

registry_object *registry_entry_take(pairs_entry *row, registry_object *obj) {
    if (!obj) {
        // Forgetting the index forces a new lookup by name once the file can be read again.
        row->item_index = -1;
        return nullptr;
    }
    if (row->item_index == -1) {
        row->item_index = find_item(obj, row->name);
        if (row->item_index == -1) return nullptr;
    }
    // An index kept from an earlier read may not fit this object: index 4 with 3 items gives
    // nullptr.
    if (row->item_index < 0 || row->item_index >= obj->item_count) return nullptr;
    return obj;
}
