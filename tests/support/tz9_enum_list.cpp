/*
 * Counts and searches the arrays that the enumeration exports, which end at an entry with a zero
 * MAC or an empty name. A per-type end test feeds one counting template, and the search looks only
 * at the counted entries.
 */
#include "support/tz9_enum_list.h"

namespace tz9test {

namespace {

bool ends_list(const Tz9Device& entry) { return entry.mac == 0; }
bool ends_list(const Tz9Name& entry) { return entry.str[0] == '\0'; }

template <class Entry>
size_t count_before_end(const Entry* list) {
    // A null list yields 0 without reading anything.
    size_t n = 0;
    while (list != nullptr && !ends_list(list[n])) ++n;
    return n;
}

}  // namespace

size_t listed_count(const Tz9Device* list) { return count_before_end(list); }

size_t listed_count(const Tz9Name* list) { return count_before_end(list); }

const Tz9Device* find_listed(const Tz9Device* list, Tz9Mac mac) {
    const size_t n = listed_count(list);
    for (size_t i = 0; i < n; ++i)
        if (list[i].mac == mac) return &list[i];
    return nullptr;
}

}  // namespace tz9test
