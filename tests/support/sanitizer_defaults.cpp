// Built into every test executable.
//
// libstdc++ fills std::ctype<char>'s narrow() cache lazily from whichever thread asks
// first; concurrent fills write the same bytes. Regular expressions shared by several
// threads meet it, so ThreadSanitizer is told that race is known.
extern "C" const char* __tsan_default_suppressions() { return "race:std::ctype<char>::narrow\n"; }
