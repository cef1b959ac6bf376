// Stand-in for the target's ps: the processes of this machine, where a
// machine is one VARNEL_ROOT (processes started under another root, or
// none, belong to another machine), so that agents counting their own name
// see only their own system.
//   ps -e              every process
//   ps -u|-U NAME      the processes of that user
// Output: "  PID TTY          TIME CMD", then one line a process with its
// command name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

std::string trim_root(std::string r) {
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r == "/" ? "" : r;
}

std::string root_of(const std::string &pid) {
    std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    while (pos < env.size()) {
        std::size_t end = env.find('\0', pos);
        if (end == std::string::npos) end = env.size();
        if (env.compare(pos, 12, "VARNEL_ROOT=") == 0) return trim_root(env.substr(pos + 12, end - pos - 12));
        pos = end + 1;
    }
    return "";
}

std::string comm_of(const std::string &pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string c;
    std::getline(in, c);
    return c;
}

}  // namespace

int main(int argc, char **argv) {
    bool by_user = false;
    uid_t uid = 0;
    if (argc == 2 && std::strcmp(argv[1], "-e") == 0) {
    } else if (argc == 3 && (std::strcmp(argv[1], "-u") == 0 || std::strcmp(argv[1], "-U") == 0)) {
        by_user = true;
        if (const passwd *pw = getpwnam(argv[2])) {
            uid = pw->pw_uid;
        } else {
            char *end = nullptr;
            unsigned long n = std::strtoul(argv[2], &end, 10);
            if (!*argv[2] || *end) {
                std::fprintf(stderr, "ps: unknown user %s\n", argv[2]);
                return 1;
            }
            uid = (uid_t)n;
        }
    } else {
        std::fprintf(stderr, "usage: ps -e | ps -u user | ps -U user\n");
        return 1;
    }
    const char *r = std::getenv("VARNEL_ROOT");
    std::string mine = trim_root(r ? r : "");
    std::printf("  PID TTY          TIME CMD\n");
    DIR *d = opendir("/proc");
    if (!d) return 1;
    while (dirent *e = readdir(d)) {
        std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st;
        if (stat(("/proc/" + pid).c_str(), &st) != 0) continue;
        if (by_user && st.st_uid != uid) continue;
        if (root_of(pid) != mine) continue;
        std::string comm = comm_of(pid);
        if (comm.empty()) continue;
        std::printf("%5s ?        00:00:00 %s\n", pid.c_str(), comm.c_str());
    }
    closedir(d);
    return 0;
}
