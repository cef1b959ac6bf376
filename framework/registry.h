// Registry object model: an agent's objects on its list, their files in the
// package's registry tree, and the readers' view of those files.
//
// Variants, chosen per program at link time: log_data, object_read and object_reread come
// from exactly one of the OBJECT libraries vnl_registry_current (read-write
// in place, mode 02640, readers retry) or vnl_registry_legacy (stream that
// truncates, default mode, single read attempt). Link one with the program;
// see framework/CMakeLists.txt. Both are available under their own names too.
#pragma once
#include <cstdio>

#include "framework/list.h"
#include "vnl/registry.h"

// Owner written into new objects: -1 until set (agents: their pid).
void set_owner_pid(long pid);
long owner_pid();

// The sort key counter: starts at 1; returns it and advances it.
unsigned long next_object_key();

// One zeroed record of 252 + 80 * item_count + data_size bytes with path,
// sub-path, (with parse_instance) the instance sub-identifiers, owner, key,
// sizes and the two addresses. With a list: NULL when an object of the same
// sub-path is on it, else inserted in ascending key order. The directories
// of the path are made (0700). NULL for no memory, a duplicate, a path over
// 99 characters, a sub-path over 59, or more than 15 sub-identifiers.
registry_object *create_obj(list_node **list, unsigned long sort_key, const char *path,
                            int parse_instance, long data_size, long item_count);

// Fills one descriptor; value is an address inside the same record. Returns 0.
int item_init(int index, registry_item *item, const char *name, int size, int type, int access,
              int state, void *value, set_action_fn set_action);

// The whole record to its file from offset 0; 0 or -1 (see the variants).
int log_data(registry_object *object);
int log_data_in_place(registry_object *object);   // current
int log_data_stream(registry_object *object);     // legacy

// Reads a registry file into the process's one read buffer, overwritten by
// the next call; NULL for a missing, short or malformed file.
registry_object *object_read(const char *path);
registry_object *object_read_attempts(const char *path, int attempts);  // current: 21, legacy: 1
// The same from a file the caller holds open, read from its start (the
// attempts of the variant linked).
registry_object *object_reread(int fd);
registry_object *object_reread_attempts(int fd, int attempts);

// With a list and no object: key 0 removes every object of the list (files
// and records), a key the object with that key; with a list and an object:
// the list's object of the same key; -1 when it is not on the list. With no
// list: the object's file and record. Returns 0 otherwise.
int delete_obj(list_node **list, registry_object *object, unsigned long key);

// The first object whose sub-path equals subpath, or (subpath NULL) whose key equals key.
registry_object *find_obj(list_node **list, unsigned long key, const char *subpath);

// "\n*** sub-path - path\n", then with with_items one line per item.
void dump_object(FILE *stream, const registry_object *object, int with_items);

// An item name compared as readers do: at most 60 characters.
bool item_name_is(const registry_item *item, const char *name);

// The index of the item of that name, or -1.
int find_item(const registry_object *object, const char *name);
