#include "serial_ab/serial_ab.h"

#include <functional>
#include <regex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base_lib/c_regex.h"
#include "local_port_names.h"
#include "serial_ab/serial_usb.h"

namespace {

// The box's receiver runs at 961200 baud, not the common 921600.
const unsigned int kBoxBaudrate = 961200;

}  // namespace

SerialAb::SerialAb() : m_timeout(serial::Timeout::max(), 50, serial::Timeout::max(), 30, 0) {}

SerialAb::SerialAb(const std::string& port) : SerialAb() {
    m_port = port;
    open();
}

SerialAb::~SerialAb() { delete s_impl; }

void SerialAb::setPort(const std::string& port) { m_port = port; }

void SerialAb::open() {
    // The I/O thread reopens while application threads write: a writer meets
    // an open port or a closed one, never one half-way.
    std::lock_guard<std::mutex> guard(slock);
    if (s_impl != nullptr) {
        s_impl->open();
        return;
    }
    using Maker = std::function<ISerialAb*()>;
    const Maker local = [this] { return new SerialUsb(m_port, kBoxBaudrate, m_timeout); };
    std::vector<std::pair<std::string, Maker>> rules = {
        {"com", local},
        {"netport", [this] { return make_serial_net(m_port, m_timeout); }},
    };
    if (const char* prefix = platform_local_port_prefix()) rules.emplace_back(prefix, local);
    bool matched = false;
    for (const auto& rule : rules) {
        auto found = Regex::search("^" + rule.first, m_port, std::regex::icase);
        if (!found->empty()) {
            s_impl = rule.second();
            matched = true;
        }
    }
    if (!matched) throw std::invalid_argument("not limit porr" + m_port);
}

void SerialAb::setTimeout(serial::Timeout& timeout) {
    m_timeout = timeout;
    if (s_impl != nullptr) s_impl->setTimeout(timeout);
}

void SerialAb::set_read_timeout(uint32_t ms) {
    serial::Timeout t = m_timeout;
    t.read_timeout_constant = ms;
    t.read_timeout_multiplier = 0;
    setTimeout(t);
}

// Before the first successful open there is no port: transfers fail as on a
// closed port instead of dereferencing nothing.
ISerialAb& SerialAb::opened_impl(const char* operation) {
    if (s_impl == nullptr) throw serial::PortNotOpenedException(operation);
    return *s_impl;
}

size_t SerialAb::write(const std::string& data) {
    std::lock_guard<std::mutex> guard(slock);
    return opened_impl("Serial::write").write(data);
}

std::string SerialAb::read(size_t size) { return opened_impl("Serial::read").read(size); }

size_t SerialAb::read(uint8_t* buffer, size_t size) {
    return opened_impl("Serial::read").read(buffer, size);
}

void SerialAb::close() {
    std::lock_guard<std::mutex> guard(slock);
    if (s_impl != nullptr) s_impl->close();
}

bool SerialAb::isOpen() { return s_impl != nullptr && s_impl->isOpen(); }

int32_t SerialAb::recv_raw(uint8_t* data, int32_t len) {
    return s_impl == nullptr ? 0 : s_impl->recv_raw(data, len);
}

int32_t SerialAb::write_raw(const uint8_t* data, int32_t len) {
    return s_impl == nullptr ? -1 : s_impl->write_raw(data, len);
}
