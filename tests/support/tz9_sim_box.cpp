#include "support/tz9_sim_box.h"

#include <cstdlib>

#include "serial_ab/serial_ab.h"

namespace tz9test {

SimBoxOnPort::SimBoxOnPort(BoxConfig config, double speed) : box(std::move(config)) {
    if (auto link = make_pty_link()) runner_ = std::make_unique<BoxSimRunner>(box, std::move(link), speed);
}

SimBoxOnPort::~SimBoxOnPort() = default;

std::string SimBoxOnPort::port() const { return runner_ ? runner_->link().name() : std::string(); }

Tz9Mac SimBoxOnPort::mac() const { return sim_box_mac(box); }

int SimBoxOnPort::import() { return import_sim_box(box, port()); }

Tz9Mac sim_box_mac(const BoxSimulator& box) { return strtoull(box.config().box_mac.c_str(), nullptr, 16); }

int import_sim_box(const BoxSimulator& box, const std::string& port) {
    Tz9Device dev{};
    dev.mac = sim_box_mac(box);
    const std::string info = box.box_info_json();
    PortInfoAb port_info;
    port_info.port = port;
    port_info.description = "simulated box";
    port_info.hardware_id = "USB\\VID_303A&PID_4001\\SIM";
    port_info.hub_name = "pc_usb_default";
    const std::string port_json = port_info.to_json();
    return user_update_scan_list(dev, info.c_str(), static_cast<int>(info.size()), port_json.c_str(),
                                 static_cast<int>(port_json.size()));
}

}  // namespace tz9test
