// Circular doubly linked lists: a list is a pointer to its head node (NULL
// when empty); the tail is the head's previous node. Payloads are never owned.
#pragma once

struct list_node {
    list_node *next;
    list_node *prev;
    void *payload;
};

// compare(a, b): negative, 0 or positive, like strcmp.
typedef int (*list_compare_fn)(const void *a, const void *b);

constexpr int LIST_TAIL = 1;         // list_add: the new node becomes the tail; list_pop, list_walk: the tail
constexpr int LIST_HEAD = 2;         // list_add: the new node becomes the head; list_pop, list_walk: the head
constexpr int LIST_CURSOR = 3;       // list_walk: the caller's cursor, forwards
constexpr int LIST_CURSOR_BACK = 4;  // list_walk: the caller's cursor, backwards

// Links a new node between tail and head; returns payload, NULL without memory.
void *list_add(list_node **list, void *payload, int where);

// Before the first node (from the head) with compare(payload, node payload) < 0,
// else at the tail: ascending order, equal keys in insertion order.
void *list_insert_sorted(list_node **list, void *payload, list_compare_fn compare);

// Unlinks the head (LIST_HEAD) or the tail (LIST_TAIL); its payload, NULL when empty.
void *list_pop(list_node **list, int where);

// Unlinks the first node from the head with compare(key, payload) == 0; its payload or NULL.
void *list_remove(list_node **list, const void *key, list_compare_fn compare);

// The payload of that first node, left linked; NULL when none.
void *list_find(list_node *const *list, const void *key, list_compare_fn compare);

// LIST_HEAD: the head's payload; a given cursor is set to the node after it,
// so that LIST_CURSOR walks on forwards (NULL when the head is the only node).
// LIST_TAIL: the tail's payload; a given cursor is set to the node before it,
// so that LIST_CURSOR_BACK walks on backwards (NULL when the tail is the only node).
// LIST_CURSOR: the payload at *cursor (start it at the head), then the cursor
// moves on and becomes NULL when it would come back to the head.
// LIST_CURSOR_BACK: the payload at *cursor (start it at the tail), then the
// cursor moves back and becomes NULL once the head was returned.
// NULL for an empty list, a NULL cursor in the cursor modes or another mode.
void *list_walk(list_node *const *list, list_node **cursor, int mode);

// Number of nodes.
int list_count(list_node *const *list);
