#include <cstdio>
#include <iostream>

#include "tz9_child_process.h"

namespace tz9test {

void child_say(const std::string& tag) {
    std::printf("\nTZ9:%s\n", tag.c_str());
    std::fflush(stdout);
}

void child_wait_for_parent() {
    while (std::fgetc(stdin) != EOF) {
    }
}

}  // namespace tz9test
