// Library utilities shared by the agents and the managers: command output,
// mail, the SNMP community and one value from the local SNMP daemon, package
// versions, registry directories, path and string helpers.
//
// Commands are run from an argument vector (run_program), never through a
// shell: a command text is split into words at blanks, with '...' and "..."
// quoting; no other shell syntax is interpreted.
//
// find_community has two variants, chosen per program at link time by one
// of the OBJECT libraries vnl_community_current (sysLocation.0, WRITE
// preferred) or vnl_community_legacy (sysDescr.0, first working line).
#pragma once
#include <cstddef>
#include <dirent.h>
#include <string>
#include <vector>

#include "vnl/test_setting.h"  // test_setting, test_wait_ms

// Runs the command with standard error joined to standard output, keeps at
// most size - 1 bytes of its output, NUL-terminated. Once output has come (or
// ended) the command has 5 seconds to end; then its process group is ended and
// what was read is the answer. 0, or -1 when it cannot be started (the buffer
// is then untouched). The exit status does not matter.
int read_command_output(const char *command, char *buffer, int size);

// The same from an argument vector (words[0] the program, as above; no word
// is split or interpreted), at most `size` bytes of output kept.
int read_command_output(const std::vector<std::string> &words, std::string *out, bool merge_stderr = true,
                        std::size_t size = 8192);

// How many lines of "/bin/ps -e" hold `word` (an agent's count of its own
// copies, as "ps -e | grep word | wc -l" gives it, without a shell); 0 when
// ps cannot run.
int count_ps_lines(const char *word);

// Writes text to a new private file under /tmp and runs the mail command
// with its standard input from that file; 0 or -1.
int send_mail(const char *mail_command, const char *text);

// A community accepted by the local SNMP daemon, from /etc/netmgt/snmpd.comm,
// as a copy the caller frees; NULL when none works (51 failures: NULL at once).
char *find_community();

struct community_policy {
    const char *test_oid;   // asked with getone; passes when "\nValue:" comes back
    bool prefer_write;      // WRITE lines replace a working read-only one
};
extern const community_policy community_current;  // 1.3.6.1.2.1.1.6.0, WRITE preferred
extern const community_policy community_legacy;   // 1.3.6.1.2.1.1.1.0, first that works
char *find_community_with(const community_policy &policy);

// One integer from the local SNMP daemon; 0, or -1 (no community, no tool, no value).
int snmp_getone(const char *oid, int *value);
// The same query, the answer as text: what follows "\nValue: " up to the
// line's end, at most size - 1 bytes, NUL-terminated; 0 or -1.
int snmp_getone_text(const char *oid, char *value, int size);
// The two readings of getone's output text, as above: 0, or -1 without a value.
int getone_parse_integer(const std::string &out, int *value);
int getone_parse_text(const std::string &out, char *value, int size);

// 1 acceptable, 0 not (messages on standard error).
int check_package_version(const char *package, const char *major, const char *minor,
                          int required);

// An absolute name that exists, or the first PATH directory holding it; the
// result is kept by the library until the next call. NULL when none.
const char *find_executable(const char *name);

// Removes the path recursively; the package's registry root is refused (0).
int remove_registry_dir(const char *path);

// Unlinks; always 0.
int unlink_file(const char *path);

// Removes an empty directory; rmdir's result.
int remove_empty_dir(const char *path);

// Copies every file of `from` into the directory `to`; copies one file.
int copy_registry_dir(const char *from, const char *to);
int copy_registry_file(const char *from, const char *to);

// Makes every directory along the path (0700, failures ignored); flag 1 also
// the last component. Returns 0.
int make_registry_path(const char *path, int flag);

// Directory iteration with a caller-held handle (start it NULL); the name
// buffer holds at least DIR_ENTRY_NAME_SIZE bytes. 0 per entry other than
// "." and "..", -1 at the end (the handle is closed and reset) or on failure.
constexpr std::size_t DIR_ENTRY_NAME_SIZE = 256;
int dir_next_entry(const char *directory, char *name, DIR **handle);

// 1 when the directory has no entry besides "." and ".." or cannot be opened.
int dir_is_empty(const char *directory);

// Mode 0: the last component; 1: the last two; bit 7 set (255): the last
// component cut off in place (no "/" leaves it empty), the path returned.
constexpr int PATH_TAIL_LAST = 0;
constexpr int PATH_TAIL_SUBPATH = 1;
constexpr int PATH_TAIL_CUT = 255;
char *path_tail(char *path, int mode);
const char *path_tail(const char *path, int mode);  // modes 0 and 1

// Copies count bytes, the count taken modulo 65536; returns the number copied.
int copy_bytes(void *target, const void *source, int count);

// 0 when the whole text matches: "*" any run, "?" one character; else -1.
int wildcard_match(const char *text, const char *pattern);

// The words of a command text (blanks, '...' and "..." quoting); false for
// an unterminated quote or no words.
bool split_command(const char *command, std::vector<std::string> *words);

// Sleeps `ms` milliseconds, resumed after a signal.
void sleep_ms(unsigned ms);
