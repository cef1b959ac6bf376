// A private VARNEL_ROOT for a unit-test binary: made before any test runs,
// with the package directories the queue keys are made from, removed at exit
// together with the System V queues and the server agents' shared segment
// keyed on it.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

namespace vnl_test {

// The server agents' segment key: ftok of the server package directory, project 10745.
inline key_t segment_key(const std::string &root) { return ftok((root + "/opt/varnel/server").c_str(), 10745); }

inline const std::string &root() {
    static std::string r = [] {
        // ftok keeps only 16 bits of the inode: retry until no live queue
        // of another test has our keys.
        std::string s;
        for (int attempt = 0; attempt < 20; ++attempt) {
            char tmpl[] = "/tmp/vnltest.XXXXXX";
            const char *d = mkdtemp(tmpl);
            s = d ? d : "/tmp/vnltest.fallback";
            bool clash = false;
            const int ids[] = {0x16323, 0x16324, 0x16325, 0x16326};
            const char *pkgs[] = {"foundation", "server", "storage", "nic"};
            for (int i = 0; i < 4; ++i) {
                std::filesystem::create_directories(s + "/opt/varnel/" + pkgs[i]);
                std::filesystem::create_directories(s + "/var/spool/varnel/" + pkgs[i]);
                key_t k = ftok((s + "/opt/varnel/" + pkgs[i]).c_str(), ids[i]);
                if (k != -1 && msgget(k, 0) >= 0) clash = true;
            }
            if (key_t k = segment_key(s); k != -1 && shmget(k, 0, 0) >= 0) clash = true;
            if (!clash) break;
        }
        std::filesystem::create_directories(s + "/etc/netmgt");
        std::filesystem::create_directories(s + "/dev");
        std::filesystem::create_directories(s + "/tmp");
        setenv("VARNEL_ROOT", s.c_str(), 1);
        return s;
    }();
    return r;
}

class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { root(); }
    void TearDown() override {
        const int ids[] = {0x16323, 0x16324, 0x16325, 0x16326};
        const char *pkgs[] = {"foundation", "server", "storage", "nic"};
        for (int i = 0; i < 4; ++i) {
            key_t k = ftok((root() + "/opt/varnel/" + pkgs[i]).c_str(), ids[i]);
            int q = k == -1 ? -1 : msgget(k, 0);
            if (q >= 0) msgctl(q, IPC_RMID, nullptr);
        }
        if (key_t k = segment_key(root()); k != -1)
            if (int id = shmget(k, 0, 0); id >= 0) shmctl(id, IPC_RMID, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root(), ec);
    }
};

// Set before main runs, so code that caches the root sees it.
inline const bool kRootReady = (root(), ::testing::AddGlobalTestEnvironment(new RootEnvironment), true);

}  // namespace vnl_test
