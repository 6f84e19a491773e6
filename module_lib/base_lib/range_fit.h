// Sizes, counts and times narrowed to the types that lengths and waits are passed in.
// A value out of the target's range is refused or held to the nearest value in it; a
// plain cast would wrap it into another, valid-looking one.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

// True when n is a value of To.
template <class To, class From>
constexpr bool range_has(From n) {
    static_assert(std::is_integral<To>::value && std::is_integral<From>::value, "integer values");
    if constexpr (std::is_signed<From>::value) {
        if (n < 0) {
            return std::is_signed<To>::value &&
                   static_cast<intmax_t>(n) >= static_cast<intmax_t>(std::numeric_limits<To>::min());
        }
    }
    return static_cast<uintmax_t>(n) <= static_cast<uintmax_t>(std::numeric_limits<To>::max());
}

// n as a To in *out; false, with *out untouched, when it is not a value of To.
template <class To, class From>
constexpr bool range_fit(From n, To* out) {
    if (!range_has<To>(n)) return false;
    *out = static_cast<To>(n);
    return true;
}

// n held to the range of To: its largest value for an n above it, its smallest below.
template <class To, class From>
constexpr To range_held(From n) {
    if (range_has<To>(n)) return static_cast<To>(n);
    return n < 0 ? std::numeric_limits<To>::min() : std::numeric_limits<To>::max();
}

// a * b + c, exact and then held to the int64 range: a time counted in small units
// from one in large units, plus a start.
constexpr int64_t range_held_mul_add(int64_t a, int64_t b, int64_t c) {
    const __int128 exact = static_cast<__int128>(a) * b + c;
    if (exact > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (exact < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(exact);
}
