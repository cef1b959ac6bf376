// The manager's hold on the registry tree between requests: the registry
// files it has read stay open and each table directory's listing is kept,
// for as long as inotify reports no change to a name on the way to them.
// A value is still read from its file on every request (from the open file,
// which an agent's rewrite in place changes); a file replaced, removed or
// renamed, a directory on its path replaced, a mount made or undone, or a
// lost notice drops what it touches before the next request is served.
//
// Where inotify is not to be had (no instance, no watch, a symbolic link or
// a relative name on the path) files are opened for each request and a
// listing is kept only while its directory's status says it is unchanged.
//
// The main loop hands over its epoll set (registry_watch_attach), where the
// watch keeps its own descriptors, and brackets each pass with
// registry_watch_begin() and registry_watch_end(): the wait has then told
// what changed, together with the request (epoll hands over every ready
// descriptor at once). Outside such a bracket (tests, a request served
// another way) every call looks at the notices first by itself.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "framework/manager/smux_manager.h"
#include "vnl/registry.h"

// The registry object of a file named by its path under the root, read now;
// as object_read (the shared read buffer, nullptr for a missing, short or
// malformed file).
registry_object *registry_watch_read(const char *path);

// One table file's instance, as its name gives it; positions the name lacks are 0.
struct registry_instance {
    long ids[REGISTRY_NEXT_MAX];
    int n;
    mutable int fd = -1;   // the file, once read, while the listing stands (watched listings)
};

// A table's files in one directory, in instance order.
struct registry_table {
    std::vector<registry_instance> rows;
    bool mixed = false;              // instances of more than one length
    mutable std::size_t last = 0;    // the row found last (a walk asks for the one after it)
};

// The files of `dir` whose base name (the text before the first "." that a
// digit or "-" follows) is `base`; nullptr when the directory cannot be read
// or has none.
const registry_table *registry_watch_table(const std::string &dir, const std::string &base);

// Advanced whenever a kept listing is dropped: what registry_watch_table
// gave stays valid while it is unchanged.
unsigned long registry_watch_epoch();
// The descriptor the last registry_watch_read read through (kept for as
// long as the listing of its directory), or -1 when it read by name.
int registry_watch_last_fd();

// The epoll set the watch adds its descriptors to (and removes them from
// before it closes them); each is added with data.u64 = `tag`, or `tag` + 1
// for the mount table.
void registry_watch_attach(int epoll_fd, std::uint64_t tag);

// After the wait, with the events the set gave for the two tags: takes the
// notices and trusts the wait until registry_watch_end().
void registry_watch_begin(std::uint32_t notices, std::uint32_t mounts);
void registry_watch_end();

// Tests: closes and forgets everything; `watch` false keeps to status checks.
void registry_watch_reset(bool watch);
// Tests: files held open.
std::size_t registry_watch_open_files();
