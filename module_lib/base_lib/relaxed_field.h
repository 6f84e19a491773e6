// Single-value fields that one thread writes while another reads them without a lock
// (declared volatile in their records): relaxed atomic accesses keep that race-free
// and add no ordering the callers do not rely on.
#pragma once

template <typename T>
inline T relaxed_load(volatile const T* field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

template <typename T>
inline void relaxed_store(volatile T* field, T value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
