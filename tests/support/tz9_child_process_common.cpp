#include <cstdio>
#include <iostream>

#include "tz9_child_process.h"

namespace tz9test {

bool ChildProcess::ends_within(int limit_ms, int* code) {
    if (ended_within(limit_ms, code)) return true;
    kill();
    wait();
    return false;
}

void child_say(const std::string& tag) {
    std::printf("\nTZ9:%s\n", tag.c_str());
    std::fflush(stdout);
}

void child_wait_for_parent() {
    while (std::fgetc(stdin) != EOF) {
    }
}

}  // namespace tz9test
