// Mount table stand-in on /proc/self/mounts (see mnttab.h).
#include "platform/hostos/mnttab.h"

#include "vnl/vnl_path.h"

#include <cstring>
#include <string>

namespace {

// Turns mount table text into entries whose strings point straight into one static line buffer.
// getmntent fills that buffer and has mnttab_parse_line cut it up in place, so each call
// overwrites the strings of the entry before, and two tables read in turn share the same storage.
char g_line[8192];
char g_empty[1] = "";

// Resolves the \ooo escapes of a field in place (blank, tab, newline, backslash).
void unescape(char *s) {
    // The write pointer never passes the read pointer, since four characters shrink to one: \040
    // gives 0<<6 | 4<<3 | 0 = 32, a blank.
    char *w = s;
    for (char *r = s; *r;) {
        if (r[0] == '\\' && r[1] >= '0' && r[1] <= '7' && r[2] >= '0' && r[2] <= '7' && r[3] >= '0' &&
            r[3] <= '7') {
            *w++ = (char)(((r[1] - '0') << 6) | ((r[2] - '0') << 3) | (r[3] - '0'));
            r += 4;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
}

}  // namespace

FILE *mnttab_open(const char *path) {
    if (!path) return nullptr;
    if (std::strcmp(path, MNTTAB) == 0) return std::fopen("/proc/self/mounts", "re");
    return std::fopen(vnl_path(path).c_str(), "re");
}

bool mnttab_parse_line(char *line, struct mnttab *mp) {
    char *fields[4] = {};
    int n = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(line, " \t\n", &save); tok && n < 4; tok = strtok_r(nullptr, " \t\n", &save))
        fields[n++] = tok;
    if (n < 3) return false;
    // Unescaping has to follow the split, or a decoded blank would cut a mount point in two.
    for (int i = 0; i < n; ++i) unescape(fields[i]);
    mp->mnt_special = fields[0];
    mp->mnt_mountp = fields[1];
    mp->mnt_fstype = fields[2];
    mp->mnt_mntopts = n > 3 ? fields[3] : g_empty;
    mp->mnt_time = g_empty;
    return true;
}

int getmntent(FILE *fp, struct mnttab *mp) {
    if (!fp || !mp) return -1;
    while (std::fgets(g_line, sizeof g_line, fp)) {
        // A line longer than the buffer is skipped whole.
        if (!std::strchr(g_line, '\n') && !std::feof(fp)) {
            int c;
            while ((c = std::fgetc(fp)) != EOF && c != '\n') {
            }
            // The rest of the line is drained first, or its tail would be read as an entry of its
            // own.
            continue;
        }
        if (mnttab_parse_line(g_line, mp)) return 0;
    }
    return -1;
}
