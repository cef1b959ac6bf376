// Registry objects: creation on the agent's list, the file image, readers
// that check a file against itself before trusting it.
#include "framework/registry.h"

#include "framework/log.h"
#include "framework/util.h"
#include "vnl/vnl_path.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long g_owner = -1;
// Starts at 1 because delete_obj reads key 0 without an object as a request to empty the whole
// list.
unsigned long g_next_key = 1;

// The one read buffer of the process.
unsigned char *g_read_buf = nullptr;
std::size_t g_read_cap = 0;

// Compares instead of subtracting: for keys 1 and 0xFFFFFFFF a difference cut to int would be 2
// and sort them the wrong way round.
int compare_key(const void *a, const void *b) {
    unsigned long ka = static_cast<const registry_object *>(a)->sort_key;
    unsigned long kb = static_cast<const registry_object *>(b)->sort_key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

// The first argument points to a bare key, not to an object, and the result only tells equal from
// unequal, so it serves lookups and removals but cannot order a list.
int match_key(const void *key, const void *obj) {
    return *static_cast<const unsigned long *>(key) ==
                   static_cast<const registry_object *>(obj)->sort_key
               ? 0
               : 1;
}

int match_subpath(const void *subpath, const void *obj) {
    return std::strncmp(static_cast<const char *>(subpath),
                        static_cast<const registry_object *>(obj)->subpath, REGISTRY_SUBPATH_SIZE);
}

// Instance sub-identifiers: after the first "." followed by a digit or "-",
// the rest split at "."; false for more than 15.
bool parse_instance(registry_object *obj) {
    const char *s = obj->subpath;
    const char *dot = nullptr;
    // A dot before a letter belongs to the name: "a.b.4.7" skips ".b" and gives the instances 4
    // and 7, while "a.b" gives none and still succeeds.
    for (const char *p = std::strchr(s, '.'); p; p = std::strchr(p + 1, '.'))
        if (std::isdigit((unsigned char)p[1]) || p[1] == '-') {
            dot = p;
            break;
        }
    obj->instance_count = 0;
    if (!dot) return true;
    // strtok_r writes NULs into what it splits, so it works on a copy and obj->subpath stays
    // whole.
    char rest[REGISTRY_SUBPATH_SIZE];
    std::snprintf(rest, sizeof rest, "%s", dot + 1);
    char *save = nullptr;
    for (char *tok = strtok_r(rest, ".", &save); tok; tok = strtok_r(nullptr, ".", &save)) {
        // Tested before the store, so a sixteenth token is refused without writing past the array.
        if (obj->instance_count >= (long)REGISTRY_MAX_INSTANCES) return false;
        obj->instance[obj->instance_count++] = std::strtol(tok, nullptr, 10);
    }
    return true;
}

// Derives both addresses from where the record lies now. The image in a file carries the pointers
// of the process that wrote it, so this must run after every read. With 2 items the data starts at
// 252 + 2 * 80 = 412.
void set_addresses(registry_object *obj) {
    auto *base = reinterpret_cast<unsigned char *>(obj);
    obj->items = reinterpret_cast<registry_item *>(base + REGISTRY_HEADER_SIZE);
    obj->data = base + REGISTRY_HEADER_SIZE + REGISTRY_ITEM_SIZE * (std::size_t)obj->item_count;
}

// Everything a reader relies on lies inside the `bytes` read.
bool record_is_sound(const registry_object *obj, std::size_t bytes) {
    if (obj->total_size < (long)REGISTRY_HEADER_SIZE || (std::size_t)obj->total_size != bytes)
        return false;
    if (obj->item_count < 0 || obj->data_size < 0) return false;
    // The three parts must add up to the total exactly, for example 252 + 160 + 100 = 512 for 2
    // items and 100 data bytes. The sum is taken in 64 bits so that large counts from a file
    // cannot wrap into a match.
    if ((std::int64_t)REGISTRY_HEADER_SIZE + (std::int64_t)REGISTRY_ITEM_SIZE * obj->item_count +
            obj->data_size !=
        obj->total_size)
        return false;
    if (obj->instance_count < 0 || obj->instance_count > (long)REGISTRY_MAX_INSTANCES) return false;
    if (!std::memchr(obj->path, '\0', sizeof obj->path) ||
        !std::memchr(obj->subpath, '\0', sizeof obj->subpath))
        return false;
    // Computed from the record itself, because obj->items still holds the writer's address until
    // set_addresses has run.
    auto *items = reinterpret_cast<const registry_item *>(
        reinterpret_cast<const unsigned char *>(obj) + REGISTRY_HEADER_SIZE);
    for (long i = 0; i < obj->item_count; ++i) {
        const registry_item &it = items[i];
        // value_offset counts from the item's own descriptor, not from the record. Item 1 sits at
        // 252 + 80 = 332, so an offset of 80 puts its value at 412.
        std::int64_t at = (std::int64_t)REGISTRY_HEADER_SIZE + (std::int64_t)REGISTRY_ITEM_SIZE * i +
                          it.value_offset;
        // Readers use either size: dump_object prints strings up to max_size and raw values up to
        // length. Numbers are fetched as four bytes whatever size is declared, hence the minimum
        // below.
        std::int64_t need = it.max_size > it.length ? it.max_size : it.length;
        if ((it.type == REG_UNSIGNED || it.type == REG_SIGNED) && need < 4) need = 4;
        if (at < 0 || at + need > obj->total_size) return false;
    }
    return true;
}

// The old buffer and capacity stay in force when realloc fails. When it succeeds the block may
// have moved, so records returned by earlier reads are no longer valid.
bool grow_read_buf(std::size_t cap) {
    auto *p = static_cast<unsigned char *>(std::realloc(g_read_buf, cap));
    if (!p) return false;
    g_read_buf = p;
    g_read_cap = cap;
    return true;
}

// Reads the file from its start into the read buffer until it holds the
// whole record its header announces, or the file ends; the byte count, or
// -1. Sized from the largest file yet, one read is all it takes as a rule.
ssize_t read_record(int fd) {
    std::size_t got = 0;
    for (;;) {
        // Grows only when full, so pread is never asked for zero bytes and a result of 0 can only
        // mean end of file. A 20000-byte record takes the capacity from 8192 through 16384 to
        // 32768.
        if (got == g_read_cap && !grow_read_buf(g_read_cap ? 2 * g_read_cap : 8192)) return -1;
        // An explicit offset leaves the descriptor's file position alone, which lets
        // object_reread_attempts read the same open file from its start again and again.
        ssize_t r = pread(fd, g_read_buf + got, g_read_cap - got, (off_t)got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return (ssize_t)got;
        got += (std::size_t)r;
        if (got >= REGISTRY_HEADER_SIZE) {
            long total = reinterpret_cast<const registry_object *>(g_read_buf)->total_size;
            // A negative total never satisfies this, so reading goes on to the end of the file and
            // take_record then rejects the record.
            if (total >= 0 && (std::size_t)total <= got) return (ssize_t)got;
        }
    }
}

// One attempt: the record in the read buffer, or nullptr.
registry_object *take_record(int fd) {
    ssize_t got = read_record(fd);
    // The cast keeps the comparison signed; against an unsigned size the -1 of a failed read would
    // count as a huge length.
    if (got < (ssize_t)REGISTRY_HEADER_SIZE) return nullptr;
    auto *obj = reinterpret_cast<registry_object *>(g_read_buf);
    // Fewer bytes than announced means the file ended early. More are accepted, since
    // log_data_in_place does not truncate and a shorter record leaves the tail of a longer one
    // behind it.
    if (obj->total_size < (long)REGISTRY_HEADER_SIZE || obj->total_size > got ||
        !record_is_sound(obj, (std::size_t)obj->total_size))
        return nullptr;
    set_addresses(obj);
    return obj;
}

// True when `path` already lies under VARNEL_ROOT (the registry's own
// readers pass it so): it is used as it is.
bool under_root(const char *path) {
    const char *root = vnl_root();
    std::size_t n = std::strlen(root);
    // The slash test stops a root of "/tmp/r" from claiming "/tmp/r2/x".
    return n > 0 && std::strncmp(path, root, n) == 0 && path[n] == '/';
}

const char *word(const char *const *table, std::size_t n, unsigned v) {
    return v < n && table[v] ? table[v] : "?";
}

}  // namespace

void set_owner_pid(long pid) { g_owner = pid; }
long owner_pid() { return g_owner; }

unsigned long next_object_key() { return g_next_key++; }

registry_object *create_obj(list_node **list, unsigned long sort_key, const char *path,
                            int parse_instance_flag, long data_size, long item_count) {
    if (!path || data_size < 0 || item_count < 0) return nullptr;
    if (std::strlen(path) >= REGISTRY_PATH_SIZE) return nullptr;
    const char *sub = path_tail(path, PATH_TAIL_SUBPATH);
    if (std::strlen(sub) >= REGISTRY_SUBPATH_SIZE) return nullptr;
    std::int64_t total = (std::int64_t)REGISTRY_HEADER_SIZE +
                         (std::int64_t)REGISTRY_ITEM_SIZE * item_count + data_size;
    // Keeps the total within a signed 32-bit total_size; the sum above is 64-bit so the test sees
    // the true value.
    if (total > 0x7fffffff) return nullptr;

    // Zeroed memory matters beyond the fields set here, because the log_data variants write the
    // entire record, unset bytes included, to the file.
    auto *obj = static_cast<registry_object *>(std::calloc(1, (std::size_t)total));
    if (!obj) return nullptr;
    std::strcpy(obj->path, path);
    std::strcpy(obj->subpath, sub);
    if (parse_instance_flag && !parse_instance(obj)) {
        std::free(obj);
        return nullptr;
    }
    obj->owner = g_owner;
    obj->sort_key = sort_key;
    obj->total_size = (long)total;
    obj->data_size = data_size;
    obj->item_count = item_count;
    set_addresses(obj);

    // Once inserted, the record belongs to the list and is freed through delete_obj; without a
    // list it belongs to the caller.
    if (list) {
        if (list_find(list, obj->subpath, match_subpath) ||
            !list_insert_sorted(list, obj, compare_key)) {
            std::free(obj);
            return nullptr;
        }
    }
    // Comes last so that a refused object leaves no directories behind.
    make_registry_path(path, 0);
    return obj;
}

int item_init(int index, registry_item *item, const char *name, int size, int type, int access,
              int state, void *value, set_action_fn set_action) {
    // A name of 60 characters is stored without a terminating NUL, so item names must be read with
    // a bound, as item_name_is and dump_object do.
    std::strncpy(item->name, name ? name : "", REGISTRY_ITEM_NAME_SIZE);
    item->max_size = (std::uint16_t)size;
    item->length = (std::uint16_t)size;
    item->type = (unsigned char)type;
    item->access = (unsigned char)access;
    item->state = (unsigned char)state;
    // Kept relative to the descriptor so that it still holds when the record is read from a file
    // to another address. For the only item of an object, a value at obj->data gives 80.
    item->value_offset =
        (long)(static_cast<unsigned char *>(value) - reinterpret_cast<unsigned char *>(item));
    item->set_action = set_action;
    item->index = (std::uint16_t)index;
    return 0;
}

int log_data_in_place(registry_object *obj) {
    std::string file = vnl_path(obj->path);
    // Opened without O_TRUNC, so a reader never finds the file emptied. It may still catch a
    // half-written mix, which is what repeated read attempts are for.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        log_message(stderr, "log_data: open failed, file = %s\n", obj->path);
        return -1;
    }
    // The mode given to open counts only on creation and is cut by the umask; this sets it on
    // every write.
    if (fchmod(fd, 02640) < 0) {
        int e = errno;
        log_message(stderr, "log_data: fchmod failed, file = %s, errno = %d\n", obj->path, e);
        close(fd);
        return -1;
    }
    // One write from offset 0; a short one is finished rather than reported as done.
    const auto *p = reinterpret_cast<const unsigned char *>(obj);
    std::size_t total = (std::size_t)obj->total_size, done = 0;
    while (done < total) {
        ssize_t w = pwrite(fd, p + done, total - done, (off_t)done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (std::size_t)w;
    }
    close(fd);
    if (done < total) {
        log_message(stderr, "log_data: write failed, file = %s\n", obj->path);
        return -1;
    }
    return 0;
}

int log_data_stream(registry_object *obj) {
    std::string file = vnl_path(obj->path);
    // Truncates before writing, so a reader arriving in between finds a short file and gets
    // nullptr.
    FILE *f = std::fopen(file.c_str(), "we");
    if (!f) return -1;
    std::size_t total = (std::size_t)obj->total_size;
    std::size_t n = std::fwrite(obj, 1, total, f);
    // Buffered bytes may reach the file only here, so a failed close counts as a failed write.
    int closed = std::fclose(f);
    return n == total && closed == 0 ? 0 : -1;
}

// The result lies in the process's read buffer: do not free it or hand it to delete_obj, which
// would free the buffer itself.
registry_object *object_read_attempts(const char *path, int attempts) {
    if (!path) return nullptr;
    std::string rooted;
    const char *file = path;
    if (vnl_root()[0] && !under_root(path) && vnl_path_is_rooted(path)) {
        rooted = vnl_path(path);
        file = rooted.c_str();
    }
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Opened anew on each attempt, so a file replaced under the same name is picked up. A file
        // that cannot be opened ends the search at once; only a bad record is tried again.
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        registry_object *obj = take_record(fd);
        close(fd);
        if (obj) return obj;
    }
    return nullptr;
}

registry_object *object_reread_attempts(int fd, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt)
        if (registry_object *obj = take_record(fd)) return obj;
    return nullptr;
}

int delete_obj(list_node **list, registry_object *object, unsigned long key) {
    if (list && !object && key == 0) {
        while (void *p = list_pop(list, LIST_HEAD)) {
            auto *obj = static_cast<registry_object *>(p);
            remove_registry_dir(obj->path);
            std::free(obj);
        }
        return 0;
    }
    if (list) {
        // Only the key of the passed object is used. The record unlinked and freed is the one
        // found on the list, which need not be the same memory.
        unsigned long k = object ? object->sort_key : key;
        auto *obj = static_cast<registry_object *>(list_remove(list, &k, match_key));
        if (!obj) return -1;
        unlink(vnl_path(obj->path).c_str());
        std::free(obj);
        return 0;
    }
    if (object) {
        unlink(vnl_path(object->path).c_str());
        std::free(object);
    }
    return 0;
}

registry_object *find_obj(list_node **list, unsigned long key, const char *subpath) {
    if (!list) return nullptr;
    // A sub-path takes precedence; the key is then ignored.
    if (subpath) return static_cast<registry_object *>(list_find(list, subpath, match_subpath));
    return static_cast<registry_object *>(list_find(list, &key, match_key));
}

void dump_object(FILE *stream, const registry_object *obj, int with_items) {
    static const char *const types[] = {"UNSIGNED", "SIGNED", "STRING", "RAW", "OID"};
    // State 2 has no name here; word() prints "?" for it, as for values past the end of a table.
    static const char *const states[] = {"DISABLED", "ENABLED", nullptr, "RESET"};
    static const char *const access[] = {"RD/WR", "WR", "RD"};
    std::fprintf(stream, "\n*** %.60s - %.100s\n", obj->subpath, obj->path);
    if (!with_items) return;
    for (long i = 0; i < obj->item_count; ++i) {
        const registry_item *it = &obj->items[i];
        std::fprintf(stream, "\"%20.60s\" %9s %7s %5s: ", it->name, word(types, 5, it->type),
                     word(states, 4, it->state), word(access, 3, it->access));
        const unsigned char *v = registry_item_value(it);
        std::uint32_t u;
        switch (it->type) {
        case REG_UNSIGNED:
            // Copied rather than dereferenced, since an item's value offset need not be aligned.
            std::memcpy(&u, v, 4);
            std::fprintf(stream, "%u\n", (unsigned)u);
            break;
        case REG_SIGNED:
            std::memcpy(&u, v, 4);
            std::fprintf(stream, "%d\n", (int)u);
            break;
        case REG_STRING:
        case REG_OID:
            std::fprintf(stream, "\n%.*s\n", (int)it->max_size, (const char *)v);
            break;
        case REG_RAW:
            std::fputc('\n', stream);
            for (unsigned j = 0; j < it->length; ++j) std::fprintf(stream, "%X ", v[j]);
            std::fputc('\n', stream);
            break;
        default:
            std::fputc('\n', stream);
            break;
        }
    }
}

bool item_name_is(const registry_item *item, const char *name) {
    return std::strncmp(item->name, name, REGISTRY_ITEM_NAME_SIZE) == 0;
}

// Returns the position in the items array, not the descriptor's own index field; with duplicate
// names the first one wins.
int find_item(const registry_object *obj, const char *name) {
    for (long i = 0; i < obj->item_count; ++i)
        if (item_name_is(&obj->items[i], name)) return (int)i;
    return -1;
}
