/*
 * A byte stack in one block from a caller-given allocator. c_stack_push copies bytes onto the top,
 * and c_stack_pop copies the same number of top bytes back out, so blocks come back in the reverse
 * order of pushing. stack_p counts the bytes in use and stays within stack_size. Storage can only
 * be swapped or released once a free hook is set through c_stack_set_free_func; without one the
 * capacity is fixed.
 */
#include "base_lib/c_stack.h"

#include <cstring>

#include "base_lib/base_abort.h"
#include "kq_log.h"

namespace {
constexpr size_t k_max_block = 0x7FFFFFFF;  // results are 32-bit counts
}

CStack* c_stack_creat(size_t stack_size, FuncAlloc alloc_func) {
    KQ_ASSERT_RETURN(alloc_func, nullptr);
    auto* stack = static_cast<CStack*>(alloc_func(sizeof(CStack)));
    KQ_ASSERT_RETURN(stack, nullptr);
    memset(stack, 0, sizeof(CStack));
    stack->alloc.alloc_func = alloc_func;
    if (stack_size == 0) return stack;
    stack->stack = static_cast<uint8_t*>(alloc_func(stack_size));
    // Without a free hook the record cannot be given back here, so the stack is
    // handed out without storage rather than leaked; its capacity says so.
    KQ_ASSERT_RETURN(stack->stack, stack);
    stack->stack_size = stack_size;
    return stack;
}

size_t c_stack_size(const CStack* stack) {
    KQ_ASSERT_RETURN(stack, 0);
    return stack->stack_p;
}

size_t c_stack_max_size(const CStack* stack) {
    KQ_ASSERT_RETURN(stack, 0);
    return stack->stack_size;
}

void c_stack_set_free_func(CStack* stack, FuncFree func_free) {
    KQ_ASSERT_RETURN_VOID(stack);
    stack->alloc.free_func = func_free;
}

// A push is refused whole, never partly written: with capacity 16 and 10 bytes in use, a push of 8
// finds 6 bytes of room and returns -1. A zero size succeeds without reading addr.
int32_t c_stack_push(CStack* stack, const void* addr, size_t size) {
    KQ_ASSERT_RETURN(stack, -1);
    if (size > k_max_block || stack->stack_size - stack->stack_p < size) return -1;
    if (size == 0) return 0;
    KQ_ASSERT_RETURN(addr, -1);
    memcpy(stack->stack + stack->stack_p, addr, size);
    stack->stack_p += size;
    return static_cast<int32_t>(size);
}

int32_t c_stack_pop(CStack* stack, void* addr, size_t size) {
    KQ_ASSERT_RETURN(stack, -1);
    if (size > k_max_block || stack->stack_p < size) return -1;
    if (size == 0) return 0;
    KQ_ASSERT_RETURN(addr, -1);
    stack->stack_p -= size;
    memcpy(addr, stack->stack + stack->stack_p, size);
    return static_cast<int32_t>(size);
}

// Returns the capacity after the call. The new size never drops below the bytes in use, so asking
// for 4 with 10 in use gives 10. A failed allocation keeps the old block, and only new_size 0 on
// an empty stack frees the storage.
size_t c_stack_resize(CStack* stack, size_t new_size) {
    KQ_ASSERT_RETURN(stack, 0);
    if (!stack->alloc.free_func) return stack->stack_size;
    if (new_size == 0 && stack->stack_p == 0) {
        if (stack->stack) stack->alloc.free_func(stack->stack);
        stack->stack = nullptr;
        stack->stack_size = 0;
        return 0;
    }
    if (new_size < stack->stack_p) new_size = stack->stack_p;
    if (new_size == stack->stack_size) return stack->stack_size;
    auto* storage = static_cast<uint8_t*>(stack->alloc.alloc_func(new_size));
    if (!storage) return stack->stack_size;
    if (stack->stack_p) memcpy(storage, stack->stack, stack->stack_p);
    if (stack->stack) stack->alloc.free_func(stack->stack);
    stack->stack = storage;
    stack->stack_size = new_size;
    return stack->stack_size;
}

// When a hook is stored, the caller's function must be the same one or the process aborts; null
// uses the stored hook.
void c_stack_delete(CStack* stack, FuncFree func_free) {
    KQ_ASSERT_RETURN_VOID(stack);
    if (stack->alloc.free_func) {
        if (!func_free) func_free = stack->alloc.free_func;
        BASE_LIB_ABORT_UNLESS_AT("module_lib/base_lib/src/c_stack", 101, func_free == stack->alloc.free_func);
    }
    // No hook at all: there is nothing to give the memory back through.
    KQ_ASSERT_RETURN_VOID(func_free);
    if (stack->stack) func_free(stack->stack);
    func_free(stack);
}
