#include <cstdio>
#include <iostream>

#include "tz9_child_process.h"
#include "tz9_wine.h"

namespace tz9test {

bool ChildProcess::ends_within(int limit_ms, int* code) {
    if (ended_within(limit_ms, code)) return true;
    kill();
    wait();
    return false;
}

std::unique_ptr<ChildProcess> start_child_saying(const std::string& test, const std::string& tag) {
    const int k_starts = 3;
    for (int start = 0; start < k_starts; ++start) {
        auto child = std::make_unique<ChildProcess>(test);
        if (child->wait_for(tag)) return child;
        int code = 0;
        if (!child->ends_within(k_generous_ms, &code) || !wine_failed_to_start(code, child->output())) return nullptr;
    }
    return nullptr;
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
