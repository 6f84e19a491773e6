// Opening a network port by name, until the network port itself exists.
#include <stdexcept>

#include "serial_ab/serial_ab.h"

ISerialAb* make_serial_net(const std::string&, serial::Timeout&) {
    throw std::runtime_error("network ports are not implemented");
}
