// The network side of the port layer until the hub registry and the network
// port exist: no network ports are known, none can be recorded or opened.
#include <stdexcept>

#include "serial_ab/serial_ab.h"

bool register_net_port(const PortInfoAb&) { return false; }

ISerialAb* make_serial_net(const std::string&, serial::Timeout&) {
    throw std::runtime_error("network ports are not implemented");
}

std::vector<PortInfoAb> ListSerialPort::net_ports() { return {}; }

std::vector<PortInfoAb> ListSerialPort::net_ports(const std::string&) { return {}; }

std::vector<std::string> ListSerialPort::net_hubs() { return {}; }
