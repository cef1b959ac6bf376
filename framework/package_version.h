// The version text of an installed package: "pkginfo -l NAME | grep VERSION |
// cut -d: -f2 | sed 's/^[ \t]*//'", its first line (at most 79 characters, as
// a read of 80 bytes keeps), without its newline. The pipeline is done here
// on pkginfo's output (no shell).
#pragma once
#include <string>

// The text; empty when pkginfo cannot run or prints no VERSION line.
std::string package_version_text(const char *package);
// The same on a given pkginfo output.
std::string version_text_of(const std::string &pkginfo_output);
// The first line of `text` that holds `word` (without its newline), as
// "grep word | head -1" finds it; false when none does.
bool first_line_with(const std::string &text, const char *word, std::string *line);
