#include <algorithm>
#include <cstdlib>

#include "tz9_wine.h"

namespace tz9test {

namespace {

const char k_exiting_thread[] = "TZ9:exiting-thread ";

std::vector<unsigned long> announced_exiting_threads(const std::string& output) {
    std::vector<unsigned long> ids;
    for (size_t at = output.find(k_exiting_thread); at != std::string::npos;
         at = output.find(k_exiting_thread, at + 1)) {
        const char* digits = output.c_str() + at + sizeof(k_exiting_thread) - 1;
        char* end = nullptr;
        const unsigned long id = std::strtoul(digits, &end, 10);
        if (end != digits && (*end == '\r' || *end == '\n')) ids.push_back(id);
    }
    return ids;
}

}  // namespace

bool wine_exit_stall(const std::string& output, const std::vector<unsigned long>& threads_left) {
    if (output.find("TZ9:exit-probe-loaded") == std::string::npos) return false;
    const size_t begun = output.find("TZ9:detach-begun");
    const size_t finished = output.find("TZ9:detach-finished");
    if (begun == std::string::npos) {
        // Before any DLL is told: Wine has ended the other threads only when the one
        // left is the thread that ends the process.
        if (finished != std::string::npos || threads_left.size() != 1) return false;
        const std::vector<unsigned long> exiting = announced_exiting_threads(output);
        return std::find(exiting.begin(), exiting.end(), threads_left.front()) != exiting.end();
    }
    // The library's notification came between the two lines: nothing of it runs after
    // the second.
    return finished != std::string::npos && finished > begun;
}

}  // namespace tz9test
