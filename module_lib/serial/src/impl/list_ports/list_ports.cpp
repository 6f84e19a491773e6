#include <mutex>

#include "list_ports_platform.h"
#include "serial/list_ports_seam.h"

namespace serial {
namespace {

struct ExtraPorts {
    std::mutex lock;
    std::vector<PortInfo> ports;
};

// Made when the library is loaded: a connection's thread that lists ports while it
// reopens one may still run at the exit.
ExtraPorts extra_ports;

}  // namespace

std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> ports = impl::list_platform_ports();
    std::lock_guard<std::mutex> guard(extra_ports.lock);
    ports.insert(ports.end(), extra_ports.ports.begin(), extra_ports.ports.end());
    return ports;
}

void list_ports_add_extra(const PortInfo& port) {
    std::lock_guard<std::mutex> guard(extra_ports.lock);
    extra_ports.ports.push_back(port);
}

void list_ports_clear_extra() {
    std::lock_guard<std::mutex> guard(extra_ports.lock);
    extra_ports.ports.clear();
}

}  // namespace serial
