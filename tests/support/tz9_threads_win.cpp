/*
 * Asks thread_count about the current process's id.
 */
#include <windows.h>

#include "support/tz9_dll_win.h"
#include "support/tz9_threads.h"

namespace tz9test {

int own_thread_count() { return thread_count(GetCurrentProcessId()); }

}  // namespace tz9test
