#include "serial_ab/serial_ab.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <stdexcept>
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
    if (s_impl != nullptr) {
        // The I/O thread reopens while application threads write: a writer meets an
        // open port or a closed one, never one half-way. A network reopen may take
        // seconds of retries; writers then fail at once on the missing link instead.
        if (!reopen_under_lock) {
            s_impl->open();
            return;
        }
        std::lock_guard<std::mutex> guard(slock);
        s_impl->open();
        return;
    }
    struct Rule {
        std::string key;
        std::function<ISerialAb*()> make;
        bool locked_reopen;
    };
    const std::function<ISerialAb*()> local = [this] { return new SerialUsb(m_port, kBoxBaudrate, m_timeout); };
    std::vector<Rule> rules = {
        {"com", local, true},
        {"netport", [this] { return make_serial_net(m_port, m_timeout, &open_stop); }, false},
    };
    if (const char* prefix = platform_local_port_prefix()) rules.push_back({prefix, local, true});
    ISerialAb* made = nullptr;
    bool locked_reopen = true;
    for (const auto& rule : rules) {
        auto found = Regex::search("^" + rule.key, m_port, std::regex::icase);
        if (!found->empty()) {
            made = rule.make();
            locked_reopen = rule.locked_reopen;
        }
    }
    if (made == nullptr) throw std::invalid_argument("not limit porr" + m_port);
    // Made without the lock (a network open may take seconds), shown to writers whole.
    std::lock_guard<std::mutex> guard(slock);
    s_impl = made;
    reopen_under_lock = locked_reopen;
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

void SerialAb::stop_opening() { open_stop.stop(); }

void SerialAb::stop_opening_when(std::function<bool()> condition) { open_stop.watch(std::move(condition)); }

namespace {
// How often a wait looks at a watched condition, which nothing wakes it for.
constexpr auto k_watch_step = std::chrono::milliseconds(10);
}  // namespace

bool PortOpenStop::pause(uint32_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        if (stop_set || (watched && watched())) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        const auto step = watched ? std::min<std::chrono::steady_clock::duration>(until - now, k_watch_step)
                                  : until - now;
        woken.wait_for(hold, step, [this] { return stop_set; });
    }
}

void PortOpenStop::stop() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stop_set = true;
    }
    woken.notify_all();
}

bool PortOpenStop::stopped() {
    std::lock_guard<std::mutex> hold(lock);
    return stop_set || (watched && watched());
}

void PortOpenStop::watch(std::function<bool()> condition) {
    std::lock_guard<std::mutex> hold(lock);
    watched = std::move(condition);
}
