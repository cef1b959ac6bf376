// SETs: tested with the owner agent, kept until the SMUX commit or rollback.
#include "framework/manager/manager.h"
#include "framework/manager/manager_state.h"

#include "framework/config/config.h"
#include "framework/mailbox.h"
#include "framework/registry.h"
#include "vnl/vnl_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>

std::vector<pairs_entry> pairs_table;

namespace {

std::deque<set_request *> g_pending;  // oldest first

// Mails one SET to its owner and waits for the answer; 0 only for acknowledge.
int send_set(set_request *rec) {
    drain_stale_replies();
    manager_awaited_owner = rec->owner;
    int rc = mail_to_mbox(rec->owner, MAIL_SET, rec, (std::size_t)rec->total_size, 1);
    manager_awaited_owner = 0;
    return rc;
}

}  // namespace

std::size_t prepare_set_value(const registry_item *item, const void *value, std::size_t length,
                              unsigned char *out, std::size_t out_size) {
    bool text = item->type == REG_STRING || item->type == REG_OID;
    std::size_t n = length + (text ? 1 : 0);
    if (n > item->max_size) n = item->max_size;
    if (n > out_size) n = out_size;
    std::size_t copy = length < n ? length : n;
    if (copy) std::memcpy(out, value, copy);   // an empty string may come without bytes
    if (text && n > 0) {
        if (copy < n) out[copy] = '\0';
        // Cut text keeps its NUL at the last position; an OID too, so that
        // the owner never gets an unterminated text.
        out[n - 1] = '\0';
    }
    return n;
}

namespace {

// Numbers go to number items, texts to text items (STRING and OID hold
// texts: an OCTET STRING's, as names, or an OID's dotted one), bytes to
// RAW items.
bool kind_fits(const registry_item *item, set_value_kind kind) {
    switch (item->type) {
    case REG_UNSIGNED:
    case REG_SIGNED: return kind == set_value_kind::number;
    case REG_STRING:
    case REG_OID: return kind == set_value_kind::octets || kind == set_value_kind::oid_text;
    default: return kind == set_value_kind::octets;
    }
}

}  // namespace

int forward_set(long row, const unsigned int *instance, const void *value, std::size_t length,
                set_value_kind kind) {
    if (row < 0 || (std::size_t)row >= pairs_table.size()) return -2;
    pairs_entry *entry = &pairs_table[(std::size_t)row];
    registry_object *obj = registry_entry_read(entry, instance, entry->index_count);
    if (!obj) return -2;
    const registry_item *item = &obj->items[entry->item_index];
    if (item->state != REG_ENABLED || item->access == REG_RD) return -2;
    if (!kind_fits(item, kind)) return -3;
    // A cut OID would name another variable: it must fit whole.
    if (item->type == REG_OID && length + 1 > item->max_size) return -3;

    std::size_t room = length + 1;
    if (room > item->max_size) room = item->max_size;
    std::size_t total = set_request_size(room);
    // The record is L + 4 bytes: the queue carries L bytes from offset 4.
    auto *rec = static_cast<set_request *>(std::calloc(1, total + sizeof(long)));
    if (!rec) return -1;
    std::size_t n = prepare_set_value(item, value, length, rec->value, room);
    rec->owner = obj->owner;
    std::snprintf(rec->subpath, sizeof rec->subpath, "%.59s", obj->subpath);
    rec->operation = SET_OP_TEST;
    rec->total_size = (long)set_request_size(n);
    rec->item = entry->item_index;

    if (send_set(rec) != 0) {
        std::free(rec);
        return -3;
    }
    try {
        g_pending.push_back(rec);
    } catch (const std::bad_alloc &) {
        std::free(rec);
        return -1;
    }
    return 0;
}

void flush_pending_sets(int rollback) {
    while (!g_pending.empty()) {
        set_request *rec = g_pending.front();
        g_pending.pop_front();
        if (!rollback) {
            rec->operation = SET_OP_COMMIT;
            send_set(rec);
        }
        std::free(rec);
    }
}

std::size_t pending_set_count() { return g_pending.size(); }
