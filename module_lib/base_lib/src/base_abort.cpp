#include "base_lib/base_abort.h"

#include <cstdio>
#include <cstdlib>

void base_lib_abort(const char* expr, const char* file, int line) {
    // The runtime library's own assertion text, so reports look alike on every build.
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    fflush(stderr);
    abort();
}
