#include <mutex>

#include "list_ports_platform.h"
#include "serial/list_ports_seam.h"

namespace serial {
namespace {

struct ExtraPorts {
    std::mutex lock;
    std::vector<PortInfo> ports;
};

ExtraPorts& extra_ports() {
    static ExtraPorts extra;
    return extra;
}

}  // namespace

std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> ports = impl::list_platform_ports();
    ExtraPorts& extra = extra_ports();
    std::lock_guard<std::mutex> guard(extra.lock);
    ports.insert(ports.end(), extra.ports.begin(), extra.ports.end());
    return ports;
}

void list_ports_add_extra(const PortInfo& port) {
    ExtraPorts& extra = extra_ports();
    std::lock_guard<std::mutex> guard(extra.lock);
    extra.ports.push_back(port);
}

void list_ports_clear_extra() {
    ExtraPorts& extra = extra_ports();
    std::lock_guard<std::mutex> guard(extra.lock);
    extra.ports.clear();
}

}  // namespace serial
