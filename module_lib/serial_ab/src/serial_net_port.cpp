#include "serial_ab/serial_net_port.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kq_log.h"
#include "serial_ab/serial_ab.h"
#include "serial_ab/serial_net.h"
#include "serial_ab/serial_net_port_seam.h"
#include "tz9_scan_coordinator.h"
#include "tz9_scan_owner_flag.h"

namespace {

const char* const kSource = "module_lib/serial_ab/serial_net";
const char* const kNetPrefix = "netPort_";
const size_t kNetPrefixLen = 8;
const uint32_t kRetryPauseMs = 3500;
const char* const kOpenStopped = "Network port open stopped: the port is being closed";
const uint32_t kNoLimit = 0xFFFFFFFFu;

std::atomic<uint32_t (*)(uint32_t)> retry_pause{nullptr};

std::string sourced(int line, const char* text) {
    return std::string(kSource) + ":" + std::to_string(line) + ":" + text;
}

[[noreturn]] void throw_io(int line, const std::string& description) {
    throw serial::IOException(kSource, line, description.c_str());
}

struct Endpoint {
    std::string address;
    uint16_t port = 0;
};

// The endpoint of a synchronised description "netPort_" + address + ":" + port.
// A malformed one is not retried: asking again would give the same text.
Endpoint endpoint_of(const PortInfoAb& info) {
    const std::string& d = info.description;
    const size_t colon = d.rfind(':');
    if (d.compare(0, kNetPrefixLen, kNetPrefix) != 0 || colon == std::string::npos)
        throw_io(632, "Invalid synchronized network endpoint");
    Endpoint e;
    e.address = d.substr(kNetPrefixLen, colon - kNetPrefixLen);
    // Read as the registry reads it, so a description it accepts also opens.
    if (!parse_port_text(d.substr(colon + 1), &e.port)) throw_io(638, "Invalid synchronized network port number");
    return e;
}

// One socket call moves at most INT_MAX bytes; a longer request is a partial transfer.
int clamp_len(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

// What ended a link whose receive gave r, read right after its close test: an orderly
// close by the peer has no error of its own.
std::string link_end_text(int r, size_t size) {
    if ((r == 0 && size > 0) || static_cast<int>(SockErrno) == 0) return "the peer closed the connection";
    return MySocket::last_error_text();
}

}  // namespace

void serial_net_set_retry_pause(uint32_t (*pause)(uint32_t ms)) { retry_pause.store(pause); }

ISerialAb* make_serial_net(const std::string& port, serial::Timeout& timeout, PortOpenStop* stop) {
    return new SerialNet(port, timeout, stop);
}

SerialNet::SerialNet(const std::string& port, PortOpenStop* stop)
    : open_stop(stop),
      conn(new IIITcpConn),
      m_timeout(serial::Timeout::max(), 50, serial::Timeout::max(), 30, 0) {
    conn->serial_port = port;
    try {
        _open();
    } catch (const std::exception& e) {
        KQ_LOG("%d %s\n", 436, e.what());
        delete conn;
        throw;
    }
    _b_open = true;
}

SerialNet::SerialNet(const std::string& port, serial::Timeout& timeout, PortOpenStop* stop) : SerialNet(port, stop) {
    setTimeout(timeout);
}

SerialNet::~SerialNet() {
    clear_net_port_occupant(conn->serial_port);
    _close();
    delete conn;
}

std::shared_ptr<MySocket::TcpConn> SerialNet::take_link(uint32_t* read_wait_ms) {
    std::lock_guard<std::mutex> hold(conn->link_lock);
    if (read_wait_ms != nullptr) *read_wait_ms = m_timeout.read_timeout_constant;
    return conn->conn;
}

void SerialNet::drop_link(const std::shared_ptr<MySocket::TcpConn>& seen) {
    {
        std::lock_guard<std::mutex> hold(conn->link_lock);
        if (conn->conn != seen) return;
        conn->conn.reset();
    }
    // Wakes a reader still waiting on the socket; the socket itself closes
    // when the last reference goes.
    seen->shutdown(2);
}

void SerialNet::setTimeout(serial::Timeout& timeout) {
    std::lock_guard<std::mutex> hold(conn->link_lock);
    m_timeout = timeout;
    if (conn->conn) conn->conn->set_read_timeout(m_timeout.read_timeout_constant);
}

size_t SerialNet::write(const std::string& data) {
    auto link = take_link();
    if (!link) throw serial::PortNotOpenedException(sourced(483, "write").c_str());
    // Nothing to send is no failure: a send of 0 bytes must not cost the link.
    if (data.empty()) return 0;
    int sent = link->send(reinterpret_cast<const uint8_t*>(data.data()), clamp_len(data.size()));
    if (sent > 0) return static_cast<size_t>(sent);
    std::string description = "Error while writing to the serial port: " + MySocket::last_error_text();
    drop_link(link);
    throw_io(492, description);
}

std::string SerialNet::read(size_t size) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) return std::string();
    size_t n = read(buffer.get(), size);
    return std::string(reinterpret_cast<const char*>(buffer.get()), n);
}

bool SerialNet::isOpen() { return take_link() != nullptr; }

size_t SerialNet::read(uint8_t* buffer, size_t size) {
    auto link = take_link();
    if (!link) throw serial::PortNotOpenedException(sourced(521, "read").c_str());
    int r = link->recv(buffer, clamp_len(size), 0);
    // A receive of 0 bytes into a non-empty buffer is the peer's orderly close
    // whatever the close test says: without this the link would look open forever.
    if ((r == 0 && size > 0) || link->f_is_close(r)) {
        std::string description = "Error while reading from the serial port: " + link_end_text(r, size);
        drop_link(link);
        throw_io(531, description);
    }
    return r < 0 ? 0 : static_cast<size_t>(r);
}

void SerialNet::close() {
    if (!_b_open) throw serial::SerialException("Serial port already close.");
    _close();
    _b_open = false;
}

void SerialNet::open() {
    _open();
    _b_open = true;
}

int32_t SerialNet::recv_raw(uint8_t* data, int32_t len) {
    uint32_t wait_ms = 0;
    auto link = take_link(&wait_ms);
    if (!link || len <= 0) return 0;
    int ready = MySocket::wait_readable(link->get_handle(), wait_ms);
    if (ready == 0) return kTimedOut;
    if (ready < 0) return -static_cast<int>(SockErrno);
    int r = link->recv(data, len, 0);
    if (r < 0) return -static_cast<int>(SockErrno);
    if (r == 0) drop_link(link);
    return r;
}

int32_t SerialNet::write_raw(const uint8_t* data, int32_t len) {
    auto link = take_link();
    if (!link) return kNotConnected;
    int sent = link->send(data, len);
    return sent < 0 ? -static_cast<int>(SockErrno) : sent;
}

void SerialNet::_open() {
    const std::string& port = conn->serial_port;
    if (port.empty()) throw std::invalid_argument(sourced(601, "Empty port is invalid."));
    if (isOpen()) throw serial::SerialException(sourced(607, "Serial port already open.").c_str());
    // The scan service's own thread answers from its registry: asking it again
    // and waiting would only stall the service for every process.
    const int attempts = tz9_scan_service_owner_thread() ? 1 : 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const bool last = attempt + 1 == attempts;
        if (!pause_before(attempt)) throw_io(620, kOpenStopped);
        PortInfoAb info;
        if (!tz9_sync_net_port(port, info, open_stop)) {
            if (open_stopped()) throw_io(620, kOpenStopped);
            if (last) throw_io(626, "Unable to synchronize network port with discovery service; retry after discovery");
            continue;
        }
        const Endpoint endpoint = endpoint_of(info);
        KQ_LOG("network open: port=%s endpoint=%s:%u hub=%s slot=%d attempt=%d/%d\n", port.c_str(),
               endpoint.address.c_str(), static_cast<unsigned>(endpoint.port), info.hub_name.c_str(), info.slot_id,
               attempt + 1, attempts);
        MySocket::MyTcpClient client;
        std::shared_ptr<MySocket::TcpConn> link =
            client.connect(endpoint.address, endpoint.port, [this] { return open_stopped(); });
        if (!link) {
            if (open_stopped()) throw_io(620, kOpenStopped);
            // Read on this thread before anything else can change it.
            const int err = SockErrno;
            if (last)
                throw_io(670, "TCP connect failed: port=" + port + ", endpoint=" + endpoint.address + ":" +
                                  std::to_string(endpoint.port) + ", socket_error=" + std::to_string(err));
            KQ_LOG("network open failed: endpoint=%s:%u socket_error=%d; refreshing discovery before retry\n",
                   endpoint.address.c_str(), static_cast<unsigned>(endpoint.port), err);
            continue;
        }
        set_net_port_occupant(port, this);
        std::lock_guard<std::mutex> hold(conn->link_lock);
        link->set_read_timeout(m_timeout.read_timeout_constant);
        link->set_nodelay(true);
        link->set_keepalive(10, 3, 3);
        conn->conn = link;
        return;
    }
}

bool SerialNet::pause_before(int attempt) {
    uint32_t ms = 0;
    if (attempt > 0) {
        ms = kRetryPauseMs;
        if (auto hook = retry_pause.load()) ms = hook(kRetryPauseMs);
    }
    if (open_stop != nullptr) return open_stop->pause(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

bool SerialNet::open_stopped() { return open_stop != nullptr && open_stop->stopped(); }

void SerialNet::_close() {
    auto link = take_link();
    if (link) drop_link(link);
}
