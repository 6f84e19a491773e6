#include "tz9_scan_suffix.h"

#include <chrono>
#include <cstdlib>
#include <random>

#include "tz9_port_lease.h"
#include "tz9_run_dir.h"
#include "tz9_scan_coordinator.h"

namespace tz9test {

const char kRunSuffixVariable[] = "TZ9_TEST_RUN_SUFFIX";
const char kRunTagVariable[] = "TZ9_TEST_RUN_TAG";

std::string test_run_suffix() {
    static std::string suffix;
    if (suffix.empty()) {
        // Children inherit the environment, so they find their parent's suffix.
        if (const char* inherited = std::getenv(kRunSuffixVariable)) {
            suffix = inherited;
        } else {
            std::random_device rd;
            auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            // The test script's tag lets it find anything of its run left outside the run's folder.
            const char* tag = std::getenv(kRunTagVariable);
            suffix = "test." + (tag != nullptr && *tag != 0 ? std::string(tag) + "." : std::string()) +
                     std::to_string(rd()) + "." + std::to_string(static_cast<unsigned long long>(now) % 1000000);
            static std::string assignment = std::string(kRunSuffixVariable) + "=" + suffix;
            putenv(&assignment[0]);
        }
    }
    return suffix;
}

std::string use_private_scan_service() {
    std::string suffix = test_run_suffix();
    tz9_scan_set_name_suffix(suffix);
    return suffix;
}

void enter_private_run() {
    tz9_port_lease_set_name_suffix(test_run_suffix());
    use_run_private_dir();
}

}  // namespace tz9test
