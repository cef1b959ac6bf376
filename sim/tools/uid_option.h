// The "--uid N" option of the test clients: the rest runs as user and group N.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// Takes "--uid N" at argv[*i] when it is there, drops to that user and moves
// *i past it. False (reported under `program`) when the drop failed.
inline bool take_uid_option(int argc, char **argv, int *i, const char *program) {
    if (*i + 1 < argc && std::strcmp(argv[*i], "--uid") == 0) {
        uid_t uid = static_cast<uid_t>(std::atoi(argv[*i + 1]));
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            std::perror((std::string(program) + ": dropping privilege").c_str());
            return false;
        }
        *i += 2;
    }
    return true;
}
