// Debug output of the web agent: lines filtered by a category mask, written
// to a ring file of bounded size, to the console and to a printer.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Category bits.
constexpr uint32_t KIVO_DEBUG_MEMORY = 0x1;
constexpr uint32_t KIVO_DEBUG_HTTP = 0x2;
constexpr uint32_t KIVO_DEBUG_ISAPI = 0x4;
constexpr uint32_t KIVO_DEBUG_THREADS = 0x8;
constexpr uint32_t KIVO_DEBUG_SOCKET = 0x10;
constexpr uint32_t KIVO_DEBUG_HTTPSUMMARY = 0x20;
constexpr uint32_t KIVO_DEBUG_CLIENT = 0x40;
constexpr uint32_t KIVO_DEBUG_STARTUP = 0x80;
constexpr uint32_t KIVO_DEBUG_INFORMATION = 0x100;
constexpr uint32_t KIVO_DEBUG_BASIC = 0x200;
constexpr uint32_t KIVO_DEBUG_PORT = 0x400;
constexpr uint32_t KIVO_DEBUG_MEMORYSUMMARY = 0x800;
constexpr uint32_t KIVO_DEBUG_MEMORYTRACE = 0x8000;
constexpr uint32_t KIVO_DEBUG_SHUTDOWN = 0x200000;

struct DebugCategoryEntry {
    const char *Name;
    uint32_t Bit;
};
// 28 rows and an empty one.
extern const DebugCategoryEntry DebugCategories[29];

// The enabled categories ("basic" alone at load).
extern uint32_t Categories;
// Hex-dump byte limit (0: none).
extern int DebugByteLimit;
// Size past which the debug file is cut and restarts at offset 9.
extern long DebugMaxFileSize;
// Printer name ("LPT1:" at load); a relative name lies in the default data directory.
extern char DebugPrinterName[260];

// Print callback of the page tags and web forms.
using KivoPrintCallback = int (*)(void *context, const char *format, ...);

extern "C" {
int DebugOutput(const char *format, ...) __attribute__((format(printf, 1, 2)));
uint32_t DebugCategory(uint32_t mask);
void DebugHexDump(const char *title, const void *data, int length);
void DebugSupportOpen(const char *inputFile, const char *outputFile, int flag);
void DebugSupportClose(void);
void DebugSetCategory(const char *name);
void DebugShowCategories(void);
int DebugEnableConsoleOutput(void);
void DebugCategoryForm(void *context, KivoPrintCallback print);
void DebugSetCategoryForm(const char *form);
void DebugForceBreakPoint(void);
void DebugBreakPoint(const char *sourceFile, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
}

// The same as DebugOutput without taking critical section 1 (for the
// critical-section code and break points).
int VnlKivoUnsafeDebugOutput(const char *format, ...) __attribute__((format(printf, 1, 2)));
// One target: 0 the console (standard output), 1 the debug file, 2 the printer.
int VDebugOutput(int target, const char *format, va_list arguments);
// One line of standard input, or null at its end.
char *DebugInLine(char *buffer, int size);
// The interactive console.
void DebugProcess(void);
void OpenDebugConsole(void);
void CloseDebugConsole(void);

// State words of the console, for the writer and the console.
extern int DebugOutputActive;
extern int DebugInputActive;
extern int DebugPrinterActive;
extern int DebugStopOnLabel;
extern int DebugNeedNewLine;
// The name of the debug output file ("" when none).
extern char DebugOutputFileName[260];

// Internal: the first category whose name begins with the n characters of
// `prefix` (any case), -1 for none; text for the console alone.
// 1 when the debug pages are installed (debug.frm or debug.zip in the
// homepage directory of the default data directory); with a buffer it also
// receives that data directory.
int VnlKivoIsDebugFormAvailable(char *buffer, std::size_t size);
int VnlKivoFindCategory(const char *prefix, std::size_t n);
void VnlKivoConsoleText(const char *text);
