// Intrusive, circular, doubly linked list of links embedded in the caller's records.
//
// An empty list is a sentinel head whose links point to itself. Forward links are
// written with single untorn stores and read with single loads, so a walker along
// `next` never sees a half-linked node; this is not synchronisation: one thread at a
// time changes a list.
#pragma once

#include <cstddef>

struct list_head {
    list_head* next;
    list_head* prev;
};

// One store of a link through a volatile destination: never split, merged or moved.
#define LLIST_WRITE_ONCE_RUN(dst, src) (*(list_head* volatile*)&(dst) = (src))
// One load of a link through a volatile source.
#define LLIST_READ_ONCE_RUN(link) (*(list_head* const volatile*)&(link))

// The record that embeds `ptr` as its member `member`.
#define list_entry(ptr, type, member) (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))

static inline void INIT_LIST_HEAD(list_head* head) {
    LLIST_WRITE_ONCE_RUN(head->next, head);
    head->prev = head;
}

static inline void __list_add(list_head* new_link, list_head* prev, list_head* next) {
    new_link->next = next;
    new_link->prev = prev;
    next->prev = new_link;
    // Published last: a forward walker sees the node only once it is whole.
    LLIST_WRITE_ONCE_RUN(prev->next, new_link);
}

// Inserts right after head (at the front).
static inline void list_add(list_head* new_link, list_head* head) { __list_add(new_link, head, head->next); }

// Inserts right before head (at the back).
static inline void list_add_tail(list_head* new_link, list_head* head) { __list_add(new_link, head->prev, head); }

static inline void __list_del(list_head* prev, list_head* next) {
    next->prev = prev;
    LLIST_WRITE_ONCE_RUN(prev->next, next);
}

// Unlinks entry; its links become null so a stale use fails loudly.
static inline void list_del(list_head* entry) {
    __list_del(entry->prev, entry->next);
    entry->next = nullptr;
    entry->prev = nullptr;
}

static inline bool list_empty(const list_head* head) { return LLIST_READ_ONCE_RUN(head->next) == head; }
