// Byte stack: a last-in, first-out store of raw byte blocks with a fixed capacity that
// only an explicit resize changes. The object pool keeps its idle object pointers here.
// Single-threaded: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kq_alloc.h"

// The allocation hooks an object keeps: the free hook is empty until set.
struct AllocFuncs {
    FuncAlloc alloc_func;
    FuncFree free_func;
};

struct CStack {
    uint8_t* stack;     // storage, or null after a resize to 0
    size_t stack_p;     // bytes in use (top of the stack)
    size_t stack_size;  // capacity in bytes
    AllocFuncs alloc;
};

// Null when the record cannot be allocated. When the storage cannot be allocated the
// stack is made without storage (capacity 0), which c_stack_max_size shows.
CStack* c_stack_creat(size_t stack_size, FuncAlloc alloc_func);
size_t c_stack_size(const CStack* stack);
size_t c_stack_max_size(const CStack* stack);
void c_stack_set_free_func(CStack* stack, FuncFree func_free);
// size on success; -1 (nothing changed) when the block does not fit.
int32_t c_stack_push(CStack* stack, const void* addr, size_t size);
// size on success (the top block, in push order); -1 (nothing changed) when fewer are held.
int32_t c_stack_pop(CStack* stack, void* addr, size_t size);
// Never cuts the content; needs a free hook. Returns the capacity afterwards.
size_t c_stack_resize(CStack* stack, size_t new_size);
// A null func_free means the stack's own hook; a different one stops the process.
void c_stack_delete(CStack* stack, FuncFree func_free);
