// The interactive debug console on standard input.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "webagent/base/debug.h"
#include "webagent/base/os.h"
#include "webagent/base/pool.h"

namespace {

// Runs a prompt loop in which the first character of a line selects a command that changes the
// debug state shared with the writer: categories, byte limit, printer and activity flags. Prompts
// go through VnlKivoConsoleText to standard output only, so they never enter the debug file. The
// loop ends at the end of input, when input is disabled, or on a command that resumes the program.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    // Texts longer than 511 characters are cut.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    VnlKivoConsoleText(text);
}

// An answer less its line end; empty at the end of input.
char *answer(char *buffer, int size) {
    // The end of input looks like an empty line, which the callers take as "keep the old value".
    if (!DebugInLine(buffer, size)) buffer[0] = '\0';
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    return buffer;
}

const char *state(int i) { return (Categories & DebugCategories[i].Bit) ? "ENABLED" : "disabled"; }

void select_category() {
    for (int i = 0; DebugCategories[i].Name; ++i) say("%-13s is %s\n", DebugCategories[i].Name, state(i));
    say("select category = ");
    char line[260];
    answer(line, sizeof line);
    // A prefix is enough and the first table row wins: "s" toggles socket, "se" security. An empty
    // answer finds nothing.
    int i = VnlKivoFindCategory(line, std::strlen(line));
    if (i < 0) return;
    Categories ^= DebugCategories[i].Bit;
    say("\n%-13s is %s\n\n", DebugCategories[i].Name, state(i));
}

void hex_dump_limit() {
    say("hex dump limit was %d\nhex dump limit = ", DebugByteLimit);
    char line[64];
    // Text that is not a number gives 0, which removes the limit.
    if (*answer(line, sizeof line)) DebugByteLimit = std::atoi(line);
    say("hex dump limit is %d\n", DebugByteLimit);
}

void select_printer() {
    say("printer = %s\n\n", DebugPrinterName);
    say("select printer = ");
    char line[260];
    if (*answer(line, sizeof line)) std::snprintf(DebugPrinterName, sizeof DebugPrinterName, "%s", line);
    // Any name but "none" enables the printer, so pressing ENTER alone accepts the current name
    // and turns it on.
    DebugPrinterActive = stricmp(DebugPrinterName, "none") != 0;
    say(DebugPrinterActive ? "printer = enabled\n\n" : "printer = disabled\n\n");
}

}  // namespace

// Standard input is read without holding section 1, so that other threads'
// lines go on while the console waits for its operator.
char *DebugInLine(char *buffer, int size) {
    if (!buffer || size <= 0) return nullptr;
    if (!std::fgets(buffer, size, stdin)) {
        buffer[0] = '\0';
        return nullptr;
    }
    return buffer;
}

void DebugProcess(void) {
    // Disarms the label, so that break points pass while the operator is at the prompt, unless a
    // command arms it again.
    DebugStopOnLabel = 0;
    for (;;) {
        if (!DebugInputActive) {
            say("input disabled\n");
            return;
        }
        say("Enter a command character and <ENTER>\n"
            "c - category filter selection\n"
            "h - hex dump limit\n"
            "l - enable/disable printer\n"
            "p - dump memory pools\n"
            "r - reset the debug file\n"
            "s - step to next label\n"
            "z - disable output\n");
        say("Debug: ");
        char line[260];
        // Raised just before the wait: a line printed meanwhile first ends the prompt's line and
        // sets 2, and the prompt is then repeated after the read.
        DebugNeedNewLine = 1;
        char *got = DebugInLine(line, sizeof line);
        if (DebugNeedNewLine == 2) say("\nDebug: ");
        DebugNeedNewLine = 0;
        if (!got) return;
        unsigned char command = static_cast<unsigned char>(line[0]);
        switch (command) {
        case 'c': select_category(); break;
        case 'h': hex_dump_limit(); break;
        case 'l': select_printer(); break;
        case 'p':
            // Root 0 is left out, and roots without a pool are skipped.
            for (uint32_t root = 1; root < KIVO_MEMORY_ROOTS; ++root)
                if (MemoryRoot[root]) VnlKivoDumpPools(root);
            break;
        case 'r':
            say("debug file reset\n");
            // The writer creates the file again at its next line.
            if (DebugOutputActive && DebugOutputFileName[0]) unlink(DebugOutputFileName);
            break;
        case 's':
            say("step to next label\n");
            // Leaves the console; the next DebugBreakPoint comes back to it.
            DebugStopOnLabel = 1;
            return;
        case 'z':
            say("output disabled\n");
            DebugSupportClose();
            return;
        case 'g':
            say("go, input/output disabled\n");
            DebugStopOnLabel = 1;
            // With input inactive, break points return at once even though the label is armed.
            DebugInputActive = 0;
            return;
        default:
            // Unprintable input is shown as hex; an empty line gives <000A>.
            if (std::isprint(command)) say("%c\n", command);
            else say("<%04X>\n", command);
            break;
        }
    }
}
