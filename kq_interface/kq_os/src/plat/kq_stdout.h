// Standard output shared with the application.
//
// A thread may hold the stream's lock for good when the process ends (one ended by
// the system inside a write, or one that never lets go), so the exit writes with the
// system's own call on the standard output handle.
#pragma once

#include <cstddef>

// Writes the bytes to the standard output handle. Text still buffered in the C stream
// goes out first when its lock can be had at once, so that lines keep their order.
void kq_plat_write_stdout_at_exit(const char* data, size_t len);

// Holds standard output's C stream with the lock the application's printf takes, for
// one whole text: the stream's own write may lock a different one (mingw-w64's printf
// locks the stream once and then writes it a character at a time, each character under
// the runtime's own lock), and a line written with it alone can land inside one of the
// application's. Never at the process exit: the lock may be held for good then.
void kq_plat_stdout_hold();
void kq_plat_stdout_release();
