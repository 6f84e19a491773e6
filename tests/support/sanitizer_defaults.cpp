// Built into every test executable.
//
// libstdc++ fills std::ctype<char>'s narrow() cache lazily from whichever thread asks
// first; concurrent fills write the same bytes. Regular expressions shared by several
// threads meet it, so ThreadSanitizer is told that race is known.
// A test that looks for the library among the loaded modules (dl_iterate_phdr) while
// another thread loads it reads a module name the loader has just made: the loader
// orders the two with a lock of its own that ThreadSanitizer does not see.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::ctype<char>::narrow\n"
           "race:tz9test::library_in_process\n";
}
