// Stand-in for the target's mount table /etc/mnttab and its reader: Linux
// keeps the table in /proc/self/mounts (fstab format, octal escapes).
#pragma once
#include <cstdio>

#define MNTTAB "/etc/mnttab"

struct mnttab {
    char *mnt_special;  // the mounted device
    char *mnt_mountp;   // the mount point
    char *mnt_fstype;
    char *mnt_mntopts;
    char *mnt_time;     // "" here: Linux keeps no mount time
};

// Opens the mount table: MNTTAB is Linux's /proc/self/mounts, any other path
// a file in that format. NULL with errno set when it cannot be opened.
FILE *mnttab_open(const char *path);

// The next entry: 0, -1 at the end. The strings stay valid until the next call.
int getmntent(FILE *fp, struct mnttab *mp);

// One line of the table into its fields (escapes resolved) in place; false
// for a line with fewer than three fields.
bool mnttab_parse_line(char *line, struct mnttab *mp);
