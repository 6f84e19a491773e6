// Standard output at the process exit, without the C runtime's stream.
//
// A thread may hold the stream's lock for good when the process ends (one ended by
// the system inside a write, or one that never lets go), so the exit writes with the
// system's own call on the standard output handle.
#pragma once

#include <cstddef>

// Writes the bytes to the standard output handle. Text still buffered in the C stream
// goes out first when its lock can be had at once, so that lines keep their order.
void kq_plat_write_stdout_at_exit(const char* data, size_t len);
