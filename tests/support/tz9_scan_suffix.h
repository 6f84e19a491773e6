// A private scan service for one test run: every process of the run (the test
// executable and the children it starts) uses one name suffix of its own, so
// parallel runs on one machine never share a service.
#pragma once

#include <string>

namespace tz9test {

// Makes up the run's suffix (or takes the parent's, in a child), hands it to the
// library's name seam and returns it. Call before the scan service starts.
std::string use_private_scan_service();

}  // namespace tz9test
