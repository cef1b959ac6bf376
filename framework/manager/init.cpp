// Manager start-up: configuration files, the package queue, signals, the agents.
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"

#include "framework/config/config.h"
#include "framework/log.h"
#include "framework/mailbox.h"
#include "vnl/vnl_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char **environ;

std::vector<long> manager_started_agents;

namespace {

bool g_init_done = false;
bool g_agents_started = false;

void on_terminate_signal(int signo) {
    manager_terminate_signal = signo;
    manager_wake();
}

bool g_signals_installed = false;

int install_signals() {
    manager_open_wake();
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDSTOP | SA_NOCLDWAIT;
    if (sigaction(SIGCHLD, &sa, nullptr) < 0) return -1;
    // No SA_RESTART: the tick must interrupt a blocking receive.
    sa.sa_flags = 0;
    sa.sa_handler = manager_alarm;
    if (sigaction(SIGALRM, &sa, nullptr) < 0) return -1;
    sa.sa_handler = on_terminate_signal;
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(s, &sa, nullptr) < 0) return -1;
    g_signals_installed = true;
    return 0;
}

bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// The file an agent entry runs: an absolute name as it stands (under the
// root), else the first directory of the fixed PATH that holds it.
bool locate_agent(const char *name, std::string *found) {
    if (name[0] == '/') {
        *found = vnl_path(name);
        return exists(*found);
    }
    std::string dirs = agent_search_path();
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!dir.empty()) {
            std::string cand = dir + "/" + name;
            if (exists(cand)) {
                *found = cand;
                return true;
            }
        }
        if (end == std::string::npos) return false;
        pos = end + 1;
    }
}

// The manager's environment with PATH replaced by the fixed one.
std::vector<std::string> agent_environment() {
    std::vector<std::string> env;
    env.push_back(std::string("PATH=") + agent_search_path());
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    return env;
}

// Each configured entry once, in file order; a dead agent is not restarted.
int start_agents() {
    if (g_agents_started) return 0;
    g_agents_started = true;
    std::vector<std::string> env = agent_environment();
    std::vector<char *> envp;
    for (auto &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    int result = 0;
    for (const agent_entry &entry : agent_list) {
        std::string file;
        if (!locate_agent(entry.program, &file)) {
            log_message(stderr, "%s: Can't find executable to fork: %s  (SMUX4023)\n", manager_program(),
                        entry.program);
            continue;
        }
        const char *argv[AGENT_MAX_ARGS + 2];
        agent_argv(entry, argv);
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            log_message(stderr, "%s: Can't fork agent: %s  (SMUX4025)\n", manager_program(), entry.program);
            result = -1;
            break;
        }
        if (pid == 0) {
            // The child keeps the working directory, umask, nice value and
            // the ignored signals; no shell, no PATH from outside.
            execve(file.c_str(), const_cast<char *const *>(argv), envp.data());
            log_message(stderr, "%s: Can't exec agent: %s  (SMUX4024)\n", manager_program(), entry.program);
            _exit(255);
        }
        manager_started_agents.push_back((long)pid);
    }
    // From here on the list holds the connected agents.
    agent_list.clear();
    return result;
}

}  // namespace

int manager_env_setting(const char *name, int fallback) {
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    char *end;
    long n = std::strtol(v, &end, 10);
    return *end == '\0' && n > 0 && n < 100000 ? (int)n : fallback;
}

const char *agent_search_path() {
    static std::string path = vnl_path(std::string(vnl_package.directory) + "/bin") +
                              ":/usr/sbin:/usr/bin:/sbin:/bin";
    return path.c_str();
}

void manager_start_tick() {
    // A start-up that failed before its signal step still ends in order and
    // is not killed by its own tick.
    if (!g_signals_installed) install_signals();
    manager_alarm(0);
}

int manager_ack_wait_seconds() { return manager_env_setting("VNL_MANAGER_ACK_WAIT", 10); }
int manager_stop_wait_ms() { return manager_env_setting("VNL_MANAGER_STOP_WAIT_MS", 5000); }

int manager_init() {
    if (g_init_done) return 0;
    umask(0);
    int niced = nice(-20);  // not fatal: the manager then runs at the priority it was given
    (void)niced;
    mail_reply_wait = [] { return read_mail(0, MAIL_ACK); };

    // A start-up that failed before is run again from clean lists.
    if (!g_agents_started) agent_list.clear();
    mail_list.clear();
    debug_flag = 0;
    registry_mib_rows.clear();
    table_index_count = 0;
    for (const manager_file *f = vnl_package.manager.files; f->path; ++f) {
        bool is_registry = std::strcmp(f->path, "registry.mib") == 0;
        int rc = is_registry ? parse_registry_mib(f->path) : parse_config(f->path);
        if (rc != 0) {
            log_message(stderr, "%s: Can't interpret file: %s  (SMUX4020)\n", manager_program(), f->path);
            if (f->required) return -1;
        }
    }

    if (mbox_queue_id < 0) {
        if (mbox_create() < 0) {
            log_message(stderr, "%s: Can't init Varnel IPC  (SMUX3007)\n", manager_program());
            return -1;
        }
        manager_queue_created = true;
    }

    if (install_signals() < 0) {
        log_message(stderr, "%s: Can't init signal: %d  (SMUX3009)\n", manager_program(), errno);
        return -1;
    }

    if (start_agents() < 0) return -1;

    if (registry_root[0]) {
        std::string root = vnl_path(registry_root);
        if (chdir(root.c_str()) != 0) {
            // Reads then fail and are answered as missing objects.
        }
    }
    log_message(stdout, "%s", vnl_package.manager.start_line);
    g_init_done = true;
    return 0;
}
