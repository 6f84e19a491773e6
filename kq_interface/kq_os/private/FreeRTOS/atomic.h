// FreeRTOS-style 32-bit atomic functions. Each read-modify-write is one atomic
// operation, so the value it returns and the change it makes always belong together,
// whichever of these functions the other writers use.
#pragma once

#include <atomic>
#include <cstdint>

inline uint32_t Atomic_Get_u32(std::atomic<uint32_t>* p) { return p->load(); }

// Stores ulExchange when the value equals ulComparand; true when it stored.
inline bool Atomic_CompareAndSwap_u32(std::atomic<uint32_t>* p, uint32_t ulExchange, uint32_t ulComparand) {
    return p->compare_exchange_strong(ulComparand, ulExchange);
}

// Each of these returns the value before its change.
inline uint32_t Atomic_Increment_u32(std::atomic<uint32_t>* p) { return p->fetch_add(1); }
inline uint32_t Atomic_Decrement_u32(std::atomic<uint32_t>* p) { return p->fetch_sub(1); }
inline uint32_t Atomic_OR_u32(std::atomic<uint32_t>* p, uint32_t ulValue) { return p->fetch_or(ulValue); }
inline uint32_t Atomic_AND_u32(std::atomic<uint32_t>* p, uint32_t ulValue) { return p->fetch_and(ulValue); }
inline uint32_t Atomic_XOR_u32(std::atomic<uint32_t>* p, uint32_t ulValue) { return p->fetch_xor(ulValue); }

// Stores NOT (ulValue AND value).
inline uint32_t Atomic_NAND_u32(std::atomic<uint32_t>* p, uint32_t ulValue) {
    uint32_t before = p->load();
    while (!p->compare_exchange_weak(before, ~(ulValue & before))) {
    }
    return before;
}
