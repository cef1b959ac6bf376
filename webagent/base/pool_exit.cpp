// The fatal exit of the memory pools.
#include <cstdarg>
#include <cstdio>

#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"

// Joins the source position and the caller's message in one buffer, sends it to debug output and
// console, then stops at the break point. OSHandleOutOfMemory comes last and must not return,
// since callers rely on [[noreturn]].
void VnlKivoPoolCallocExit(const char *file, int line, const char *format, ...) {
    char text[1024];
    int n = std::snprintf(text, sizeof text, "VnlKivoPoolCallocExit %s#%d\n", file ? file : "unknown", line);
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, so a very long file name can give 1024 or more; the
    // message is then left out.
    if (std::size_t(n) < sizeof text) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text + n, sizeof text - std::size_t(n), format, ap);
        va_end(ap);
    }
    DebugOutput("%s", text);
    OSOutputConsole(text);
    DebugBreakPoint(file, line, "...stopping\n");
    OSHandleOutOfMemory();
}
