// Whether the calling thread is the one that serves the scan service. Only the
// scan coordinator's election thread ever sets its own flag.
#pragma once

bool tz9_scan_service_owner_thread();
// For the scan coordinator: marks or clears the calling thread as the serving one.
void tz9_scan_service_owner_thread_set(bool serving);
