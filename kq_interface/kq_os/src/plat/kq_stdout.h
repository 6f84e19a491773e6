// Standard output shared with the application.
//
// A thread may hold the stream's lock for good when the process ends (one ended by
// the system inside a write, or one that never lets go), so the exit writes with the
// system's own call on the standard output handle.
#pragma once

#include <cstddef>
#include <ostream>

// Writes the bytes to the standard output handle. Text still buffered in the C stream
// goes out first when its lock can be had at once, so that lines keep their order.
// Takes no lock that another thread may hold and allocates nothing.
void kq_plat_write_stdout_at_exit(const char* data, size_t len);

// Writes one whole text to out (std::cout, or a stream that replaced it), holding
// standard output's C stream with the lock the application's printf takes, so that the
// text never lands inside one of the application's lines nor one of those inside it
// (mingw-w64's printf locks the stream once and then writes it a character at a time,
// each character under the runtime's own lock). Where the process exit ends this
// thread before the library hears of it (Windows), a text for standard output goes to
// the handle at once, after what the stream had buffered, in one write where it fits:
// it is then either out whole or not begun, and never left half in the stream's buffer
// for the runtime to write out after the exit's own lines. Never at the process exit:
// the lock may be held for good then.
void kq_plat_write_stdout_whole(std::ostream& out, const char* data, size_t len);
