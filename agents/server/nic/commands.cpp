// Commands from argument vectors and the line and field rules of the
// pipelines they stand for.
#include "agents/server/nic/nic_objects.h"

#include "framework/util.h"

// Turns command output into lines and fields. Output is cut at newlines, words are picked by
// position, and names are checked before they become part of a path. When the read reports
// failure, the caller's lines stay as they were.
bool command_ran(const std::vector<std::string> &argv, std::vector<std::string> *lines) {
    std::string out;
    if (read_command_output(argv, &out, true) != 0) return false;
    lines->clear();
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        lines->push_back(out.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return true;
}

std::vector<std::string> command_lines(const std::vector<std::string> &argv, bool) {
    std::vector<std::string> lines;
    command_ran(argv, &lines);
    return lines;
}

// Fields count from 1 and are split at runs of blanks and tabs, leading ones skipped: field 3 of
// "a  b c" is "c". Asking past the last field gives an empty string.
std::string awk_field(const std::string &line, int n) {
    int field = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (++field == n) return line.substr(start, i - start);
    }
    return "";
}

bool path_component_ok(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
