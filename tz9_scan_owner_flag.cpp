/*
 * Keeps a per-thread flag, false by default, marking the scan-serving thread.
 */
#include "tz9_scan_owner_flag.h"

namespace {
thread_local bool service_owner = false;
}

bool tz9_scan_service_owner_thread() { return service_owner; }

void tz9_scan_service_owner_thread_set(bool serving) { service_owner = serving; }
