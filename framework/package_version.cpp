// Package version texts from pkginfo's long listing (package_version.h).
#include "framework/package_version.h"

#include "framework/util.h"


namespace {
constexpr int kLineBytes = 80;   // fgets of 80: at most 79 characters
}

std::string version_text_of(const std::string &out) {
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.find("VERSION") == std::string::npos) continue;   // grep VERSION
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
    return "";
}

std::string package_version_text(const char *package) {
    std::string out;
    // pkginfo's error lines hold no VERSION, so grep would drop them too.
    if (read_command_output({"/usr/bin/pkginfo", "-l", package}, &out, false, 16384) != 0) return "";
    return version_text_of(out);
}
