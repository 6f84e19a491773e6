// Built into every test executable.
//
// libstdc++ fills std::ctype<char>'s narrow() cache lazily from whichever thread asks
// first; concurrent fills write the same bytes. Regular expressions shared by several
// threads meet it, so ThreadSanitizer is told that race is known.
// A test that looks for the library among the loaded modules (dl_iterate_phdr) while
// another thread loads it reads a module name the loader has just made: the loader
// orders the two with a lock of its own that ThreadSanitizer does not see.
// The sanitizer runtimes look these up in the program's exported symbols, and the
// project builds with hidden symbols by default.
#ifdef _WIN32
#define TZ9_SANITIZER_HOOK extern "C"
#else
#define TZ9_SANITIZER_HOOK extern "C" __attribute__((visibility("default")))
#endif

TZ9_SANITIZER_HOOK const char* __tsan_default_suppressions() {
    return "race:std::ctype<char>::narrow\n"
           "race:tz9test::library_in_process\n";
}

// The leak check reads each thread's blocks of the loaded library's thread-local data.
// This toolchain's runtime takes any such block that begins 16 bytes into a page for
// an old loader's layout and reads its bounds from the 16 bytes before it: a thread
// still running at the check (one a process exit leaves inside the application's code)
// then crashes the check now and then. Those blocks are heap blocks all the same and
// hold nothing the check needs, so it is told not to look for them.
TZ9_SANITIZER_HOOK const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
