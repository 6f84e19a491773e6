// Direct raw connection: the application exchanges raw bytes with one
// registered box's port. No thread, no AT commands, no parsing: the library
// only finds the port, keeps other users off it with a lease and opens it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Tz9SDK.h"
#include "serial_ab/serial_ab.h"
#include "tz9_port_lease.h"

struct DeviceDirectHandleCpp {
    // Opens the box's port; throws when the MAC is not registered, the port is
    // leased elsewhere or it does not open.
    explicit DeviceDirectHandleCpp(Tz9Mac mac);
    DeviceDirectHandleCpp(const DeviceDirectHandleCpp&) = delete;
    DeviceDirectHandleCpp& operator=(const DeviceDirectHandleCpp&) = delete;

    // Bytes read, 0, or the port's negative code; -22 for a bad buffer, -5 on an exception.
    int32_t recv(uint8_t* data, int32_t len);
    // Bytes written or the port's negative code; -22 for a bad buffer, -5 on an exception.
    int32_t send(const uint8_t* data, int32_t len);
    // From now on a read waits at most ms for data.
    void set_recv_time_out(uint32_t ms);

    // Destroyed in reverse: the port closes before the lease lets others in.
    std::unique_ptr<Tz9PortLease> port_lease;
    SerialAb serial;
    std::string com_port;
};
