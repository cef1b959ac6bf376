// Package version texts from pkginfo's long listing (package_version.h).
#include "framework/package_version.h"

#include "framework/util.h"

namespace {
constexpr int kLineBytes = 80;   // fgets of 80: at most 79 characters
}

bool first_line_with(const std::string &text, const char *word, std::string *line) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string candidate = text.substr(pos, end - pos);
        if (candidate.find(word) != std::string::npos) {
            *line = candidate;
            return true;
        }
        pos = end + 1;
    }
    return false;
}

std::string version_text_of(const std::string &out) {
    std::string line;
    if (!first_line_with(out, "VERSION", &line)) return "";   // grep VERSION
    // cut -d: -f2: the second field; a line without ':' is printed whole.
    std::size_t colon = line.find(':');
    std::string field = line;
    if (colon != std::string::npos) {
        std::size_t next = line.find(':', colon + 1);
        field = line.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    }
    std::size_t lead = field.find_first_not_of(" \t");   // sed 's/^[ \t]*//'
    field = lead == std::string::npos ? "" : field.substr(lead);
    // grep ends the line with a newline; fgets keeps at most 79
    // characters, and only a newline is cut.
    std::string text = field + "\n";
    if (text.size() > kLineBytes - 1) text.resize(kLineBytes - 1);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string package_version_text(const char *package) {
    std::string out;
    // pkginfo's error lines hold no VERSION, so grep would drop them too.
    if (read_command_output({"/usr/bin/pkginfo", "-l", package}, &out, false, 16384) != 0) return "";
    return version_text_of(out);
}
