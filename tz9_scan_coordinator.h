// The scan coordinator of this process: it elects one scan owner among the
// processes of one user and session, serves the scan requests of all of them
// while it owns, and asks the owner (through the service, also from the owner's
// own process) for device scans and network-port descriptions.
#pragma once

#include <string>

#include "serial_ab/serial_ab.h"
#include "tz9_registry.h"

// Starts the coordinator when needed; 0 started or running, 1 it could not be.
// Recorded as the calling thread's scan status.
int tz9_scan_service_start_recorded();
// Stops serving and competing; waits for a running request of this process.
void tz9_scan_service_stop_now();
// The calling thread's last start or remote scan: 0 done, 1 failed.
int tz9_scan_service_last_status();

// A device scan through the service, imported into this process's registry.
// Empty on failure (a line on standard error; the thread's status becomes 1).
DevicesType tz9_scan_remote_devices(const std::string& hub, bool all);
// A failed scan request as the caller sees it: the line on standard error, and the
// thread's status becomes 1.
void tz9_scan_request_failed(const char* what);
// The current description of a network port as the live hub discovery knows it.
// A stopped `stop` (the port's owner closes it) ends the asking soon, as a failure.
bool tz9_sync_net_port(const std::string& port, PortInfoAb& out, PortOpenStop* stop = nullptr);
bool tz9_scan_coordinator_enabled();
// Whether this process's election thread owns the service at the moment.
bool tz9_scan_coordinator_serving();

// Test seam: a non-empty suffix replaces the user and session part of the
// service names, so parallel test runs do not share one service. Takes effect
// when the coordinator next starts from the idle state.
void tz9_scan_set_name_suffix(const std::string& suffix);
// Test seam: a non-empty text replaces the user that this process's client
// expects the service to run as (SID text on Windows, uid in decimal
// elsewhere), so that a service of another user can be met without one.
// Takes effect when the coordinator next starts from the idle state.
void tz9_scan_set_expected_user(const std::string& user);
