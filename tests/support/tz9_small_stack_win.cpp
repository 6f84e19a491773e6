/*
 * Runs work on a Windows thread with a chosen stack and waits for it, closing the thread handle
 * afterwards.
 */
#include "support/tz9_small_stack.h"

#include <windows.h>

namespace tz9test {

namespace {
DWORD WINAPI run(LPVOID arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
}
}  // namespace

bool run_on_small_stack(size_t stack_bytes, const std::function<void()>& work) {
    // STACK_SIZE_PARAM_IS_A_RESERVATION makes stack_bytes the reserved size instead of the
    // initially committed part, so the thread cannot grow beyond it.
    HANDLE thread = CreateThread(nullptr, stack_bytes, run, const_cast<std::function<void()>*>(&work),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

}  // namespace tz9test
