// Reading the arrays that the enumeration exports return: never past the entry
// that ends each, and again when a probe missed a box.
#pragma once

#include <cstddef>

#include "Tz9SDK.h"
#include "support/tz9_wait.h"

namespace tz9test {

// The entries before the one that ends the array (zero MAC, empty name); 0 for NULL.
size_t listed_count(const Tz9Device* list);
size_t listed_count(const Tz9Name* list);
// The entry with this MAC before the end, or NULL.
const Tz9Device* find_listed(const Tz9Device* list, Tz9Mac mac);

// Between enumerations: each one costs the scan service a probe of every port.
constexpr int k_enumeration_pause_ms = 100;

// A probe takes what a box answers within its short time-outs, so on a loaded
// machine one enumeration may miss a box that the next one finds, as a user
// would enumerate again. Enumerates until found(array) holds or limit_ms passed;
// the last array, whatever it holds: read it by listed_count.
template <class Enumerate, class Found>
auto enumerate_until(Enumerate enumerate, Found found, int limit_ms = k_generous_ms) -> decltype(enumerate()) {
    decltype(enumerate()) list = nullptr;
    wait_until([&] { return found(list = enumerate()); }, limit_ms, k_enumeration_pause_ms);
    return list;
}

// Until the array holds exactly `wanted` entries.
template <class Enumerate>
auto enumerate_until_count(size_t wanted, Enumerate enumerate, int limit_ms = k_generous_ms) -> decltype(enumerate()) {
    return enumerate_until(
        enumerate, [wanted](decltype(enumerate()) list) { return listed_count(list) == wanted; }, limit_ms);
}

// Until the box with this MAC is listed: its entry, or NULL when it never was.
template <class Enumerate>
const Tz9Device* enumerate_until_found(Tz9Mac mac, Enumerate enumerate, int limit_ms = k_generous_ms) {
    return find_listed(
        enumerate_until(enumerate, [mac](const Tz9Device* list) { return find_listed(list, mac) != nullptr; }, limit_ms),
        mac);
}

}  // namespace tz9test
