// imlpost, the log back end of the IML viewer: one request per line on
// standard input ("op*text*num"), one reply per request on standard output.
#pragma once
#include <cstdint>

// The device paths and the size figure, the only state between requests.
extern char DataTablePath[64];
extern char EventLogPath[64];
extern int ImlSize;

// Runs one request line (its newline included); false when it was "exit".
// A line shorter than 2 characters gets no reply.
bool imlpost_request_line(const char *line);

// The operations; each prints its part of the reply.
void do_init(int num);
void print_entire_log();
void mark_repaired(const char *path, std::uint32_t number);
void clear_iml_log(const char *path);
void append_entry(const char *path, const char *text, int num);
void GetCurrentImlSize();

// At most this many numbers are tried after one the driver does not hold.
constexpr int REPAIR_SEARCH_MAX = 256;
