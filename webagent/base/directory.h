// Directory creation for the page engine and the debug output: every missing
// directory of a path is made, the process's current directory is left alone.
#pragma once

// Under critical section 3; 0 when every directory of the path exists.
int VnlKivoBuildDirectory(const char *path);
// The same without a lock (trace lines on).
int VnlKivoUnsafeBuildDirectory(const char *path);
// The directories of `path` up to its last '/' (the last component is a file
// name and never made); -1 when one cannot be made. Trace lines "_mkdir"
// under category "isapi" when `trace` is set.
int VnlKivoUnsafeBuildDirectoryEx(const char *path, int trace);
