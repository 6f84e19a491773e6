#include "tz9_scan_suffix.h"

#include <chrono>
#include <cstdlib>
#include <random>

#include "tz9_scan_coordinator.h"

namespace tz9test {

namespace {
const char kVariable[] = "TZ9_TEST_SCAN_SUFFIX";
}

std::string use_private_scan_service() {
    static std::string suffix;
    if (suffix.empty()) {
        // Children inherit the environment, so they find their parent's suffix.
        if (const char* inherited = std::getenv(kVariable)) {
            suffix = inherited;
        } else {
            std::random_device rd;
            auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            suffix = "test." + std::to_string(rd()) + "." + std::to_string(static_cast<unsigned long long>(now) % 1000000);
            static std::string assignment = std::string(kVariable) + "=" + suffix;
            putenv(&assignment[0]);
        }
    }
    tz9_scan_set_name_suffix(suffix);
    return suffix;
}

}  // namespace tz9test
