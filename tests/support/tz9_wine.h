#pragma once

#include <string>
#include <vector>

namespace tz9test {

// True for a Windows build running under Wine, whose serial layer differs from
// Windows in places (see the tests that ask).
bool running_under_wine();

// Wine ends the other threads of an exiting process wherever they are, inside its own
// system layer too: a thread killed while it holds one of that layer's locks leaves
// the exiting thread waiting for it for ever (seen with serial port reads in flight),
// either before any DLL hears of the exit or, since the exiting thread reaches that
// layer again on its way out, after the DLLs were told. No program code runs there,
// so a child stuck there says nothing about the library; a test that ends processes
// at random moments tells it apart and runs the child again. A child stuck while the
// library itself is being told of the exit is the library's and is not excused.
//
// Child side: makes the process-exit DLL notifications show in standard output, with
// a probe DLL on each side of the library's own: call report_library_detach_end()
// before the library is loaded (its line "TZ9:detach-finished" shows that the
// library's notification returned) and report_process_detach() after it (its line
// "TZ9:detach-begun" comes before the library is told). Nothing to do outside Wine.
void report_library_detach_end();
void report_process_detach();
// Child side: a thread about to end the process (exit, quick_exit) says so first, with
// its thread id (line "TZ9:exiting-thread <id>"). A child whose main thread ends by
// itself says nothing: its last thread is whichever of its threads ends last, and a
// library thread that never ends looks just like Wine's stall.
void report_exiting_thread();
// Parent side: true while the child `process_id`, whose output so far is `output`, is
// stuck in Wine's own exit as above: set up as above and either down to the one thread
// that said it ends the process, with no DLL told of the exit yet, or past the
// library's notification. Always false outside Wine.
bool in_wine_exit_lock(unsigned long process_id, const std::string& output);
// The rule of in_wine_exit_lock for a child whose threads left are `threads_left`.
bool wine_exit_stall(const std::string& output, const std::vector<unsigned long>& threads_left);

// On a heavily loaded machine Wine now and then fails to set up a new process before
// its program runs (status 0xC0000142, DLL initialisation failed, and not a line
// written): such a child never ran the test. True for that end of a child whose
// output is `output`; always false outside Wine.
bool wine_failed_to_start(int code, const std::string& output);

}  // namespace tz9test
