// Helpers shared by the fuzz targets: a private root, input files, and the
// end of a program (exit) that a reader may call on input it refuses.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vnl_fuzz {

// A private VARNEL_ROOT made on first use (a fresh directory under /tmp).
const std::string &root();

// Names a directory the program made for itself in the file that
// FUZZ_ROOTS names (when set), so that scripts/fuzz removes it after a run
// that ended without its own clean-up (a crash).
void note_root(const std::string &path);

// Writes the bytes to root() + subpath (directories made); returns the full path.
std::string put_file(const std::string &subpath, const uint8_t *data, std::size_t size);

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);

// Thrown in place of exit() (and the managers' end) while a target runs, so
// one input that ends the program ends only that input.
struct program_end {
    int status;
};

// Runs inside the exit wrapper, before the throw, while the reader's frames
// still stand (to close what the reader had open); nullptr for none.
void set_exit_hook(void (*hook)());

// Arms the exit wrapper for the lifetime of the guard.
struct exit_guard {
    exit_guard();
    ~exit_guard();
};

}  // namespace vnl_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);
