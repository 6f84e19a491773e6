// The base library's aborting assertion for programming errors that must stop the
// process in every build: the message goes to standard error, then abort(). Unlike
// assert(), NDEBUG does not remove it.
#pragma once

[[noreturn]] void base_lib_abort(const char* expr, const char* file, int line);

#define BASE_LIB_ABORT_UNLESS_AT(file, line, cond)          \
    do {                                                    \
        if (!(cond)) base_lib_abort(#cond, (file), (line)); \
    } while (0)
#define BASE_LIB_ABORT_UNLESS(cond) BASE_LIB_ABORT_UNLESS_AT(__FILE__, __LINE__, cond)
