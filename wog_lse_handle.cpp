#include "wog_lse_handle.h"

#include <stdexcept>

#include "kq_log.h"
#include "tz9_live_handles.h"
#include "tz9_registry.h"

namespace {

const int32_t kBadBuffer = -22;
const int32_t kPortException = -5;

}  // namespace

DeviceDirectHandleCpp::DeviceDirectHandleCpp(Tz9Mac mac) {
    com_port = tz9_registered_port(mac).port;
    // Such a name is never leased: saying it is busy would send the caller retrying for ever.
    if (com_port.size() > Tz9PortLease::max_name_bytes)
        throw std::runtime_error("WOG port name is too long for a port lease (at most " +
                                 std::to_string(Tz9PortLease::max_name_bytes) + " bytes)");
    port_lease = std::make_unique<Tz9PortLease>(com_port);
    if (!port_lease->acquired())
        throw std::runtime_error(port_lease->refusal("WOG port is being scanned or used by another connection"));
    serial.setPort(com_port);
    serial.open();
}

int32_t DeviceDirectHandleCpp::recv(uint8_t* data, int32_t len) {
    if (data == nullptr || len <= 0) return kBadBuffer;
    try {
        return serial.recv_raw(data, len);
    } catch (const std::exception&) {
        return kPortException;
    }
}

int32_t DeviceDirectHandleCpp::send(const uint8_t* data, int32_t len) {
    if (data == nullptr || len <= 0) return kBadBuffer;
    try {
        return serial.write_raw(data, len);
    } catch (const std::exception&) {
        return kPortException;
    }
}

void DeviceDirectHandleCpp::set_recv_time_out(uint32_t ms) { serial.set_read_timeout(ms); }

namespace {

Tz9LiveHandles<DeviceDirectHandleCpp>& live_direct() { return tz9_live_handles<DeviceDirectHandleCpp>(); }

}  // namespace

extern "C" {

TZ9_API DeviceDirectHandle* tz9_sdk_connect_direct(Tz9Mac mac) {
    try {
        return live_direct().add(std::make_shared<DeviceDirectHandleCpp>(mac));
    } catch (const std::exception& e) {
        KQ_LOG("%s\n", e.what());
        return nullptr;
    }
}

// Closing takes the handle out of the open set: a second close finds nothing. A
// transfer still running on another thread keeps the port until it returns.
TZ9_API void tz9_sdk_disconnect_direct(DeviceDirectHandle* handle) {
    try {
        live_direct().take(handle);
    } catch (const std::exception& e) {
        KQ_LOG("%s\n", e.what());
    }
}

// A handle that is not open is refused like a missing buffer rather than dereferenced.
TZ9_API void tz9_sdk_direct_set_recv_time_out(DeviceDirectHandle* handle, uint32_t ms) {
    try {
        if (auto direct = live_direct().find(handle)) direct->set_recv_time_out(ms);
    } catch (const std::exception& e) {
        KQ_LOG("%s\n", e.what());
    }
}

TZ9_API int32_t tz9_sdk_direct_recv(DeviceDirectHandle* handle, uint8_t* data, int32_t len) {
    try {
        auto direct = live_direct().find(handle);
        return direct ? direct->recv(data, len) : kBadBuffer;
    } catch (const std::exception&) {
        return kPortException;
    }
}

TZ9_API int32_t tz9_sdk_direct_send(DeviceDirectHandle* handle, const uint8_t* data, int32_t len) {
    try {
        auto direct = live_direct().find(handle);
        return direct ? direct->send(data, len) : kBadBuffer;
    } catch (const std::exception&) {
        return kPortException;
    }
}

}  // extern "C"
