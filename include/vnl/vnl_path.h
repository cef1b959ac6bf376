// The one place that maps the target's absolute paths into VARNEL_ROOT.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The value of VARNEL_ROOT without a trailing "/", or "" when unset.
const char *vnl_root();

// True when `path` lies under one of the roots the system keeps its files in.
bool vnl_path_is_rooted(std::string_view path);

// `path` with VARNEL_ROOT in front when it lies under one of the listed roots;
// unchanged otherwise (relative paths, paths already under the root, /proc, ...).
std::string vnl_path(std::string_view path);

// The same into a caller's buffer; returns buf, or nullptr when it does not fit.
const char *vnl_path_buf(const char *path, char *buf, std::size_t size);
