// The network-port registry and the discovery thread's start and stop.
#include "serial_ab/serial_net.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include "cpp_log.h"
#include "kq_os/kq_kept_at_exit.h"
#include "kq_os/kq_plat_thread.h"
#include "my_socket/my_socket.h"
#include "tz9_scan_owner_flag.h"

namespace {

// Built at load in this order and destroyed (by an unload only: the process exit
// leaves them to threads still scanning) in the reverse order, so that
// discovery_cleanup stops the thread before the registry goes.
std::atomic<bool> discovery_running{false};

// The ids hubs have dropped, so that a description imported later (every request
// to the scan service carries the ports its client once learnt) cannot bring a box
// back that no hub lists. Bounded like the registry: the oldest is forgotten first.
class DroppedPorts {
public:
    void add(const std::string& port) {
        forget(port);
        by_age[next_age] = port;
        age_of[port] = next_age++;
        if (age_of.size() > k_net_ports_dropped_kept) forget(by_age.begin()->second);
    }
    void forget(const std::string& port) {
        auto found = age_of.find(port);
        if (found == age_of.end()) return;
        by_age.erase(found->second);
        age_of.erase(found);
    }
    bool has(const std::string& port) const { return age_of.count(port) != 0; }
    void clear() {
        age_of.clear();
        by_age.clear();
    }

private:
    std::map<std::string, uint64_t> age_of;
    std::map<uint64_t, std::string> by_age;
    uint64_t next_age = 0;
};

struct ListenHub {
    std::map<std::string, NetPort> net_ports;
    std::map<MySocket::T_Socket, std::string> hub_names;
    DroppedPorts dropped;
    // The open hub links whose list has arrived: what such a hub leaves out is gone.
    std::set<MySocket::T_Socket> listing;
    std::mutex port_lock;
};

struct Discovery {
    std::mutex mutex;
    // The running discovery thread's wake sender (see net_discovery_wake).
    std::mutex wake_lock;
    std::shared_ptr<MySocket::UdpConn> wake;
    // Stopped by the scan owner's election thread, which the library joins while it
    // unloads: under the Windows loader lock only this thread kind can be joined.
    KqPlatThread thread;
    ListenHub hub;
};
KqKeptAtExit<Discovery> discovery;
std::mutex& discovery_mutex = discovery.get().mutex;
KqPlatThread& discovery_thread = discovery.get().thread;
ListenHub& listen_hub = discovery.get().hub;

struct DiscoveryCleanup {
    DiscoveryCleanup() = default;
    ~DiscoveryCleanup() { stop_tz9_discovery(); }
    DiscoveryCleanup(const DiscoveryCleanup&) = delete;
    DiscoveryCleanup& operator=(const DiscoveryCleanup&) = delete;
};
DiscoveryCleanup discovery_cleanup;

const size_t k_net_prefix_len = 8;  // "netPort_"

}  // namespace

bool parse_port_text(const std::string& text, uint16_t* port) {
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return false;
    }
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

namespace {

// Whether an open hub link of this name has sent its list (under port_lock).
bool hub_has_listed(const std::string& hub_name) {
    if (hub_name.empty()) return false;
    for (MySocket::T_Socket link : listen_hub.listing) {
        auto named = listen_hub.hub_names.find(link);
        if (named != listen_hub.hub_names.end() && named->second == hub_name) return true;
    }
    return false;
}

template <typename Keep>
std::vector<PortInfoAb> present_ports(Keep keep) {
    std::vector<PortInfoAb> ports;
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    for (const auto& entry : listen_hub.net_ports)
        if (entry.second.conn_status >= 0 && keep(entry.second.port_info)) ports.push_back(entry.second.port_info);
    return ports;
}

}  // namespace

bool net_discovery_running() { return discovery_running.load(); }

void net_discovery_set_wake(std::shared_ptr<MySocket::UdpConn> to_listener) {
    std::lock_guard<std::mutex> hold(discovery.get().wake_lock);
    discovery.get().wake = std::move(to_listener);
}

void net_discovery_wake() {
    std::lock_guard<std::mutex> hold(discovery.get().wake_lock);
    if (!discovery.get().wake) return;
    const uint8_t byte = 0;
    discovery.get().wake->send(&byte, 1);
}

void net_hub_name_set(MySocket::T_Socket link, const std::string& name) {
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    listen_hub.hub_names[link] = name;
}

void net_hub_name_erase(MySocket::T_Socket link) {
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    listen_hub.hub_names.erase(link);
    listen_hub.listing.erase(link);
}

void tz9_discovery_stopper_make() {
    // The thread logs while it stops (each hub link's close). The logger is made on first
    // use, after discovery_cleanup, so it would be gone when that stops a thread still
    // running at exit: a stopper made after the logger stops it while the logger lives.
    AsyncLogger::get_ins();
    static DiscoveryCleanup stop_before_logger;
}

void start_tz9_discovery() {
    if (!tz9_scan_service_owner_thread()) return;
    std::lock_guard<std::mutex> hold(discovery_mutex);
    if (discovery_running) return;
    tz9_discovery_stopper_make();
    discovery_running = true;
    try {
        discovery_thread.start(listen_hub_task);
    } catch (...) {
        // Not running after all: the next request tries again.
        discovery_running = false;
        throw;
    }
}

void stop_tz9_discovery() {
    std::lock_guard<std::mutex> hold(discovery_mutex);
    discovery_running = false;
    net_discovery_wake();
    discovery_thread.join_at_unload();
    // A process that no longer runs discovery never hears a hub again: what it
    // remembered as dropped would refuse, for good, what the next owner reports.
    std::lock_guard<std::mutex> hold_ports(listen_hub.port_lock);
    listen_hub.dropped.clear();
}

bool register_net_port(const PortInfoAb& info) {
    const std::string& description = info.description;
    if (info.port.empty() || description.compare(0, k_net_prefix_len, "netPort_") != 0) return false;
    size_t colon = description.rfind(':');
    if (colon == std::string::npos || colon <= k_net_prefix_len) return false;
    std::string ip = description.substr(k_net_prefix_len, colon - k_net_prefix_len);
    if (!net_port_address_ok(ip)) return false;
    uint16_t port = 0;
    if (!parse_port_text(description.substr(colon + 1), &port)) return false;

    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    auto found = listen_hub.net_ports.find(info.port);
    // What a hub listed, or dropped, is newer than any description of it.
    if (found != listen_hub.net_ports.end() && found->second.supper_fd != MySocket::k_invalid_socket) return true;
    if (listen_hub.dropped.has(info.port)) return true;
    // Its hub is linked here and listed its boxes without it: the description is older.
    if (hub_has_listed(info.hub_name)) return true;
    NetPort& entry = listen_hub.net_ports[info.port];
    entry.unlisted = false;
    entry.port_info = info;
    entry.ip = ip;
    entry.port = port;
    entry.conn_status = 0;
    entry.supper_fd = MySocket::k_invalid_socket;
    return true;
}

bool get_discovered_net_port(const std::string& port, PortInfoAb& out) {
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    auto found = listen_hub.net_ports.find(port);
    if (found == listen_hub.net_ports.end() || found->second.conn_status < 0 ||
        found->second.supper_fd == MySocket::k_invalid_socket)
        return false;
    out = found->second.port_info;
    return true;
}

void update_port_fd(MySocket::T_Socket supper_fd, const std::vector<NetPort>& ports) {
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    auto named = listen_hub.hub_names.find(supper_fd);
    const bool linked = named != listen_hub.hub_names.end();
    const std::string hub_name = linked ? named->second : std::string();
    std::set<std::string> listed;
    for (const NetPort& port : ports) listed.insert(port.port_info.port);
    // Only what a hub lists now stays, and what an open port holds: a hub that
    // lists ever new ids must not grow the registry without end. The hub's ports
    // that other processes described (its name tells them) go the same way, so a
    // box it dropped before this process ran discovery is gone here too.
    for (auto it = listen_hub.net_ports.begin(); it != listen_hub.net_ports.end();) {
        NetPort& entry = it->second;
        const bool described_of_hub = linked && !hub_name.empty() && entry.supper_fd == MySocket::k_invalid_socket &&
                                      entry.port_info.hub_name == hub_name;
        if (entry.supper_fd != supper_fd && !described_of_hub) {
            ++it;
            continue;
        }
        if (listed.count(it->first) == 0) listen_hub.dropped.add(it->first);
        if (entry.occi_char == nullptr) {
            it = listen_hub.net_ports.erase(it);
        } else {
            entry.conn_status = -1;
            entry.unlisted = true;
            ++it;
        }
    }
    for (const NetPort& port : ports) {
        NetPort copy = port;
        copy.supper_fd = supper_fd;
        copy.port_info.hub_name = hub_name;
        listen_hub.dropped.forget(copy.port_info.port);
        NetPort& entry = listen_hub.net_ports[copy.port_info.port];
        copy.occi_char = entry.occi_char;
        entry = copy;
    }
    if (linked) listen_hub.listing.insert(supper_fd);
}

void forget_hub_link(MySocket::T_Socket supper_fd) {
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    for (auto it = listen_hub.net_ports.begin(); it != listen_hub.net_ports.end();) {
        NetPort& entry = it->second;
        if (entry.supper_fd != supper_fd) {
            ++it;
        } else if (entry.occi_char == nullptr) {
            it = listen_hub.net_ports.erase(it);
        } else {
            // A later link of the same number is another hub's.
            entry.supper_fd = MySocket::k_invalid_socket;
            if (entry.conn_status >= 0) entry.conn_status = 0;
            ++it;
        }
    }
}

std::vector<PortInfoAb> ListSerialPort::net_ports() {
    return present_ports([](const PortInfoAb&) { return true; });
}

std::vector<PortInfoAb> ListSerialPort::net_ports(const std::string& hub) {
    return present_ports([&hub](const PortInfoAb& info) { return info.hub_name == hub; });
}

std::vector<std::string> ListSerialPort::net_hubs() {
    std::vector<std::string> hubs;
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    for (const auto& entry : listen_hub.hub_names) hubs.push_back(entry.second);
    return hubs;
}

std::string replace(std::string& base, const std::string& src, const std::string& dst) {
    // An empty src would match everywhere without end: nothing to replace.
    if (src.empty()) return base;
    size_t at = base.find(src);
    while (at != std::string::npos) {
        base.replace(at, src.size(), dst);
        at = base.find(src, at + dst.size());
    }
    return base;
}

void set_net_port_occupant(const std::string& port, SerialNet* occupant) {
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    auto found = listen_hub.net_ports.find(port);
    if (found != listen_hub.net_ports.end()) found->second.occi_char = occupant;
}

void clear_net_port_occupant(const std::string& port) {
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    auto found = listen_hub.net_ports.find(port);
    if (found == listen_hub.net_ports.end()) return;
    found->second.occi_char = nullptr;
    // A hub's entry that its hub no longer lists was kept only for this port.
    if (found->second.unlisted) listen_hub.net_ports.erase(found);
}

bool net_port_address_ok(const std::string& address) {
    return !address.empty() && address.find_first_of(" \t\r\n") == std::string::npos;
}

size_t net_port_registry_size() {
    std::lock_guard<std::mutex> hold(listen_hub.port_lock);
    return listen_hub.net_ports.size();
}
