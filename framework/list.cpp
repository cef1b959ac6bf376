// Circular doubly linked lists of the library and the managers.
#include "framework/list.h"

#include <cstdlib>

namespace {

list_node *new_node(void *payload) {
    auto *n = static_cast<list_node *>(std::malloc(sizeof(list_node)));
    if (!n) return nullptr;
    // Linked to itself, the node is already a complete list of one, so list_add can use it as the
    // head of an empty list without further work.
    n->next = n->prev = n;
    n->payload = payload;
    return n;
}

// Links n before `at` (at the tail when at is the head).
void link_before(list_node *at, list_node *n) {
    n->next = at;
    n->prev = at->prev;
    // Has to run before at->prev is overwritten, since it still needs the old neighbour.
    at->prev->next = n;
    at->prev = n;
}

// n must belong to *list. Frees the node but not its payload, which goes back to the caller.
void *unlink(list_node **list, list_node *n) {
    void *payload = n->payload;
    if (n->next == n) {
        *list = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        // Removing the head makes its successor the new head, so the order of the rest is kept.
        if (*list == n) *list = n->next;
    }
    std::free(n);
    return payload;
}

list_node *first_match(list_node *head, const void *key, list_compare_fn compare) {
    if (!head || !compare) return nullptr;
    list_node *n = head;
    // The ring has no null end, so the loop tests after each step and stops when it is back at the
    // head.
    do {
        if (compare(key, n->payload) == 0) return n;
        n = n->next;
    } while (n != head);
    return nullptr;
}

}  // namespace

void *list_add(list_node **list, void *payload, int where) {
    if (!list) return nullptr;
    list_node *n = new_node(payload);
    if (!n) return nullptr;
    if (!*list) {
        *list = n;
    } else {
        link_before(*list, n);
        // Head and tail insertion link the node at the same place, between tail and head; only
        // moving the head pointer makes it the first. Values other than LIST_HEAD append.
        if (where == LIST_HEAD) *list = n;
    }
    return payload;
}

void *list_insert_sorted(list_node **list, void *payload, list_compare_fn compare) {
    if (!list || !compare) return nullptr;
    list_node *head = *list;
    if (head) {
        list_node *at = head;
        do {
            // Strictly less, so equal keys are passed over: a second 5 put into 3, 5, 7 stops at
            // 7.
            if (compare(payload, at->payload) < 0) {
                list_node *n = new_node(payload);
                if (!n) return nullptr;
                link_before(at, n);
                // Without this the smallest element would end up as the tail.
                if (at == head) *list = n;
                return payload;
            }
            at = at->next;
        } while (at != head);
    }
    return list_add(list, payload, LIST_TAIL);
}

void *list_pop(list_node **list, int where) {
    if (!list || !*list) return nullptr;
    return unlink(list, where == LIST_TAIL ? (*list)->prev : *list);
}

void *list_remove(list_node **list, const void *key, list_compare_fn compare) {
    if (!list) return nullptr;
    list_node *n = first_match(*list, key, compare);
    return n ? unlink(list, n) : nullptr;
}

void *list_find(list_node *const *list, const void *key, list_compare_fn compare) {
    if (!list) return nullptr;
    list_node *n = first_match(*list, key, compare);
    // A stored null payload looks the same as no match.
    return n ? n->payload : nullptr;
}

void *list_walk(list_node *const *list, list_node **cursor, int mode) {
    if (!list || !*list) return nullptr;
    list_node *head = *list, *tail = head->prev, *n;
    switch (mode) {
    case LIST_HEAD:
        n = head;
        break;
    case LIST_TAIL:
        n = tail;
        break;
    case LIST_CURSOR:
    case LIST_CURSOR_BACK:
        if (!cursor || !*cursor) return nullptr;
        n = *cursor;
        break;
    default:
        return nullptr;
    }
    bool back = mode == LIST_TAIL || mode == LIST_CURSOR_BACK;
    // The cursor moves on before the payload is returned, so the caller may unlink the node just
    // visited. In a list A, B, C, LIST_HEAD returns A and leaves the cursor on B; after C it is
    // null, which ends the walk.
    if (cursor) *cursor = back ? (n == head ? nullptr : n->prev) : (n == tail ? nullptr : n->next);
    return n->payload;
}

int list_count(list_node *const *list) {
    if (!list || !*list) return 0;
    int count = 0;
    list_node *n = *list;
    do {
        ++count;
        n = n->next;
    } while (n != *list);
    return count;
}
