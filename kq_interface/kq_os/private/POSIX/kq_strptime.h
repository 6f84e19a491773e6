// Time-text parsing in the manner of POSIX strptime, under a name of our own so it
// never replaces the C library's strptime.
#pragma once

#include <ctime>

// Parses s by format into tm; the position after the parsed text, or null on a mismatch
// (fields set before the mismatch stay set).
char* kq_strptime(const char* s, const char* format, struct tm* tm);

// Reads a decimal number; when it lies in [low, high] stores number + offset, moves s
// past it and returns true; otherwise changes nothing.
bool strp_atoi(const char*& s, int& result, int low, int high, int offset);
