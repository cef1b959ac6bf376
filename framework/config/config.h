// Results of the managers' configuration files ("config", "../../mailcfg")
// and of registry.mib, and the two calls that fill them.
#pragma once
#include <list>
#include <string>
#include <vector>

#include "framework/registry.h"

constexpr int AGENT_MAX_ARGS = 10;

// One agent: a configuration entry until it is started, later a connected agent.
struct agent_entry {
    long mailbox = -1;                         // the agent's pid once it connects
    char program[256] = {};                    // path or name; configuration entries at most 79
    char arguments[AGENT_MAX_ARGS][256] = {};  // as parsed: numbers as their decimal text
    int argument_count = 0;
};

// One mail statement: the command the manager hands a trap's text to.
struct mail_entry {
    long code = 58;
    long flag = 1;
    char command[512] = {};
};

// One registry.mib row; the pairs table is built from these.
struct pairs_entry {
    char name[60] = {};             // MIB object name
    long row = 0;                   // position in the file's rows, from 0
    long item_index = -1;           // the item of that name, looked up on first read
    unsigned char index_count = 0;  // instance sub-identifiers of a TABLE row, 0 for SCALAR
    char sub_path[60] = {};         // registry file (or common table file name) under the root
    unsigned char table_flag = 0;   // 1 TABLE, 0 SCALAR
};

// Configuration results; they accumulate across files.
extern long debug_flag;
extern std::list<agent_entry> agent_list;
extern std::list<mail_entry> mail_list;

// registry.mib results.
extern char registry_root[60];
extern unsigned char table_index_count;
extern std::vector<pairs_entry> registry_mib_rows;

// Each parses one file; 0, or -1 when an error was reported (or the file was
// refused: it must be owned by root and not writable by group or others).
// Errors in the contents are written to stderr; fatal ones end the program.
int parse_config(const char *path);
int parse_registry_mib(const char *path);

// The row's registry object for the instance (count sub-identifiers): the
// file <registry root>/<sub-path>[.n...] (the root as registry.mib names it,
// under $VARNEL_ROOT; relative to the working directory when none was
// named), read with `read` (object_read unless given). NULL when the file
// or the row's item is missing. The row's item index is looked up on first
// use and reset when the file cannot be read.
using registry_reader = registry_object *(*)(const char *path);
// The registry root under $VARNEL_ROOT without a "/" at its end; "" when
// registry.mib named none.
const std::string &registry_root_dir();
registry_object *registry_entry_read(pairs_entry *row, const unsigned int *instance, int count,
                                     registry_reader read = object_read);
// Its second half: the row's object from what was read (nullptr: nothing),
// with the item index looked up or reset.
registry_object *registry_entry_take(pairs_entry *row, registry_object *obj);

// argv for exec: argv[0] the entry's program, then its arguments, then NULL.
// Returns the number of strings (1 + argument count).
int agent_argv(const agent_entry &entry, const char *argv[AGENT_MAX_ARGS + 2]);

// The program name error messages start with; the package's manager unless set.
const char *parse_program();
void set_parse_program(const char *name);
