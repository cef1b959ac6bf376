// The board names file: lines of words naming boards, companies, machines
// and PCI devices and classes. Opened anew for every lookup, read-only.
//
// PCICLASS lines: "??" in a position after the class matches any value
// there, and a class word "FF" matches every class, sub-class and interface.
#include "agents/server/stdeq/stdeq_objects.h"

#include "framework/log.h"
#include "vnl/vnl_path.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// fgets takes at most 254 characters at a time, so the rest of a longer line is read and matched
// as the next line.
constexpr std::size_t kLine = 254;

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '?' || c == '\\';
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One line against the keys; the rest of the line after the matched words.
bool line_matches(const std::string &line, const std::vector<std::string> &keys, bool pci_class,
                  std::string *rest) {
    // The first key is compared with the very start of the line, before any word is split off, so
    // an indented line fails a key such as "COMPANY".
    if (keys.empty() || line.compare(0, keys[0].size(), keys[0]) != 0) return false;
    std::size_t at = 0;
    while (at < line.size() && word_char(line[at])) ++at;   // the first word
    // Each later key need only be a prefix of its word: the key "ABC" accepts the word "ABC0123".
    // A line with fewer words than keys fails.
    for (std::size_t k = 1; k < keys.size(); ++k) {
        while (at < line.size() && !word_char(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && word_char(line[at])) ++at;
        const std::string word = line.substr(start, at - start);
        if (word.empty()) return false;
        // The comparison ends here, so the rest starts with the word after "FF".
        if (pci_class && k == 1 && word == "FF") break;
        if (pci_class && word == "??") continue;
        // The word in the file is the pattern and accepts any fourth key, which for
        // machine_name_lookup is the CPU board id.
        if (k == 3 && word == "VNL????") continue;
        if (word.compare(0, keys[k].size(), keys[k]) != 0) return false;
    }
    while (at < line.size() && !word_char(line[at])) ++at;
    *rest = line.substr(at);
    return true;
}

bool lookup(const std::vector<std::string> &keys, std::string *rest, bool upper_case) {
    return board_names_match(board_names_file(), keys, rest, upper_case);
}

std::string company_of(const char *id) {
    std::string rest;
    // An id shorter than three characters gives no company, and the file is not opened for it.
    if (std::strlen(id) >= 3 && lookup({"COMPANY", std::string(id, 3)}, &rest, false)) return rest;
    return "";
}

void put(char *buffer, std::size_t size, const std::string &text) {
    if (!size) return;
    std::snprintf(buffer, size, "%s", text.c_str());
}

}  // namespace

// The first matching line wins, so a line with wildcards hides more specific lines placed after
// it. A file that cannot be opened is logged and gives false, just as when nothing matches.
bool board_names_match(const char *path, const std::vector<std::string> &keys, std::string *rest, bool upper_case) {
    FILE *f = std::fopen(vnl_path(path).c_str(), "r");
    if (!f) {
        log_message(stderr, "%s: Can't open eisa boardid file: \"%s\"\n", stdeq_program, path);
        return false;
    }
    const bool pci_class = !keys.empty() && keys[0] == "PCICLASS";
    std::vector<std::string> k = keys;
    if (upper_case)
        for (std::string &key : k) key = upper(key);
    char buf[kLine + 1];
    bool found = false;
    while (!found && std::fgets(buf, sizeof buf, f)) {
        std::string line = buf;
        if (!line.empty()) line.pop_back();   // the newline, or the last character of a long line
        if (upper_case) line = upper(line);
        found = line_matches(line, k, pci_class, rest);
        // Upper-casing keeps the length, so the rest can be cut from the end of the unchanged
        // line: a rest of 5 characters is its last 5.
        if (found && upper_case) {
            // The answer keeps the file's own case.
            std::string original = buf;
            if (!original.empty()) original.pop_back();
            *rest = original.substr(original.size() - rest->size());
        }
    }
    std::fclose(f);
    return found;
}

void board_name_lookup(const char *section, const char *id, char *name, std::size_t size, int *found) {
    // The id is folded here because the lookup below compares case as it stands in the file.
    const std::string key = upper(id);
    std::string rest;
    if (lookup({section, key}, &rest, false)) {
        put(name, size, rest);
        if (found) *found = 1;
        return;
    }
    if (found) *found = 0;
    // A known company does not count as found: "ABC0123" becomes "ABC0123 - " and the company
    // text, with found at 0.
    const std::string company = company_of(key.c_str());
    put(name, size, company.empty() ? key : key + " - " + company);
}

void machine_name_lookup(const char *system_id, const char *cpu_board_id, char *name, std::size_t size) {
    std::string rest;
    if (lookup({"MACHINE", "EISA", system_id, cpu_board_id}, &rest, false)) {
        put(name, size, rest);
        return;
    }
    const std::string company = company_of(system_id);
    put(name, size, company.empty() ? std::string(system_id) : std::string(system_id) + " - " + company);
}

int pci_class_name(char *buffer, std::size_t size, int cls, int subclass, int interface) {
    char c[4], s[4], i[4];
    // The mask keeps each value to two hex digits, so it fits its array: class 1, sub-class 6 and
    // interface 0 give the keys "01", "06" and "00".
    std::snprintf(c, sizeof c, "%02X", cls & 0xFF);
    std::snprintf(s, sizeof s, "%02X", subclass & 0xFF);
    std::snprintf(i, sizeof i, "%02X", interface & 0xFF);
    std::string rest;
    if (!board_names_match(board_names_file(), {"PCICLASS", c, s, i}, &rest, true)) return -1;
    put(buffer, size, rest);
    return 0;
}

int pci_special_name(const char *key, char *buffer, std::size_t size) {
    std::string rest;
    // On -1 the caller's buffer is left as it was.
    if (!board_names_match(board_names_file(), {"PCISPECIAL", key}, &rest, true)) return -1;
    put(buffer, size, rest);
    return 0;
}
