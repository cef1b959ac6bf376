// Helpers shared by the library's utility sources.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace vnl_util {

// How long a command may go on once its output has been read (or has ended)
// before its process group is ended and what was read taken as its answer:
// the bound on closing a command's pipe.
constexpr int kCommandExitWaitMs = 5000;

// Runs argv (words[0] an absolute path) without a shell; at most `capacity`
// bytes of its output in `out`. -1 when it cannot be started.
int run_words(const std::vector<std::string> &words, std::string *out, int input_fd = -1,
              bool merge = true, std::size_t capacity = 8192);

// The blank-separated words of a line.
std::vector<std::string> blank_words(const char *line);

std::string upper(std::string s);

}  // namespace vnl_util
