// Reading a port stand-in in many short reads, as a test that polls many ports does.
#pragma once

#include <string>

#include "tz9_wait.h"

namespace tz9test {

// Reads through port.read(1, limit_ms) until `want` bytes came or the generous limit
// passed; what came.
template <typename Port>
std::string read_in_short_reads(Port& port, size_t want, int limit_ms) {
    std::string got;
    wait_until([&] {
        got += port.read(1, limit_ms);
        return got.size() >= want;
    });
    return got;
}

}  // namespace tz9test
