/*
 * Gives a fuzz target a throwaway directory tree and turns exit into an exception. The tree is
 * made on the first root() call, which put_file also triggers, and is removed at normal program
 * end. While an exit_guard has the wrapper armed, an exit runs the hook and throws program_end;
 * otherwise it goes to the real one.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
bool g_armed = false;
void (*g_hook)() = nullptr;
}

extern "C" [[noreturn]] void __real_exit(int status);

// Linked with --wrap=exit: inside a target an exit becomes program_end.
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (g_armed) {
        // Disarmed before the hook, so an exit called from the hook ends the process instead of
        // running the hook again.
        g_armed = false;
        if (g_hook) g_hook();
        throw vnl_fuzz::program_end{status};
    }
    __real_exit(status);
}

namespace vnl_fuzz {

// Removes the private root when the program ends.
struct root_dir {
    std::string path;
    ~root_dir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

const std::string &root() {
    static root_dir r{[] {
        char tmpl[] = "/tmp/vnl_fuzz.XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d) std::abort();
        setenv("VARNEL_ROOT", d, 1);
        note_root(d);
        return std::string(d);
    }()};
    return r.path;
}

// Runs while root()'s static is still being initialised, so it must not call root() itself.
void note_root(const std::string &path) {
    const char *list = std::getenv("FUZZ_ROOTS");
    if (!list || !*list) return;
    if (FILE *f = std::fopen(list, "a")) {
        std::fprintf(f, "%s\n", path.c_str());
        std::fclose(f);
    }
}

std::string put_file(const std::string &subpath, const uint8_t *data, std::size_t size) {
    std::string path = root() + subpath;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), (std::streamsize)size);
    return path;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void set_exit_hook(void (*hook)()) { g_hook = hook; }

exit_guard::exit_guard() { g_armed = true; }
// Disarms outright rather than restoring the earlier state, so guards do not nest.
exit_guard::~exit_guard() { g_armed = false; }

}  // namespace vnl_fuzz
