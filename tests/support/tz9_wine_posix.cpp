/*
 * Outside Windows there is no Wine: every probe does nothing and every check is false.
 */
#include "tz9_wine.h"

namespace tz9test {

bool running_under_wine() { return false; }

void report_library_detach_end() {}
void report_process_detach() {}

void report_exiting_thread() {}

bool in_wine_exit_lock(unsigned long, const std::string&) { return false; }

bool wine_failed_to_start(int, const std::string&) { return false; }

}  // namespace tz9test
