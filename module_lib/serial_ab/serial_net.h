// Hub discovery and the network-port registry.
//
// Hubs announce themselves by UDP datagrams to port 54366; the discovery thread (only in
// the process that owns the scan service) opens one TCP link per announced hub, reads its
// device lists and keeps the registry of network ports ("netPort_" + device id). The same
// listener takes the data consumers' registrations for the data tap.
//
// The registry exists in every process: outside the scan owner it is filled from port
// descriptions that arrive as JSON (register_net_port, declared in serial_ab.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "my_socket/my_socket_types.h"
#include "serial_ab/serial_ab.h"

class SerialNet;
namespace MySocket {
class UdpConn;
}

// One registry entry; a plain value.
struct NetPort {
    PortInfoAb port_info;
    // The hub's "conn" value; 0 for an entry recorded from a description; -1 once the hub
    // no longer lists the device or its link has closed. Present only while >= 0.
    int32_t conn_status = 0;
    // The open network port of this name, if any; only that port clears it.
    SerialNet* occi_char = nullptr;
    std::string ip;
    uint16_t port = 0;
    // The hub link that listed the entry; k_invalid_socket for a recorded description.
    MySocket::T_Socket supper_fd = 0;
    // Its hub no longer lists it (or its link closed): kept only while a port holds it.
    bool unlisted = false;
};

// Starts the discovery thread unless it runs; does nothing on any thread but the
// scan-service owner thread.
void start_tz9_discovery();
// Makes the stopper that ends the discovery thread at exit or unload, after the logger
// (and before anything made later): the scan service makes it before itself, so that it
// stops its scan before discovery goes from under it.
void tz9_discovery_stopper_make();
// Stops the discovery thread and waits for it (any thread); then forgets the ids its
// hubs dropped, which only this process's own discovery could have learnt again.
void stop_tz9_discovery();
// Copies the live entry of a hub-listed port; false for an unknown, absent or
// description-recorded port.
bool get_discovered_net_port(const std::string& port, PortInfoAb& out);
// Replaces one hub link's device list (discovery thread only).
void update_port_fd(MySocket::T_Socket supper_fd, const std::vector<NetPort>& ports);
// For a hub link that closed (discovery thread only): what the hub listed is forgotten,
// so the scan service's next owner reports it here as to any other process; an entry
// that an open port holds stays, as a description of that port, and no longer names
// the link. Entries the hub dropped before (-1) stay dropped.
void forget_hub_link(MySocket::T_Socket supper_fd);
// Body of the discovery thread.
void listen_hub_task();
// The TCP port of a description's port text: an unsigned decimal 1..65535 that fills
// the whole text (leading zeros allowed); false for anything else.
bool parse_port_text(const std::string& text, uint16_t* port);
// Replaces every occurrence of src in base by dst; returns a copy of the changed base.
std::string replace(std::string& base, const std::string& src, const std::string& dst);

// For the discovery thread: its run flag, and the naming of its hub links.
bool net_discovery_running();
// Ends the discovery thread's current wait (after its run flag was cleared).
void net_discovery_wake();
// For the discovery thread: the sender that net_discovery_wake uses, set while it runs.
void net_discovery_set_wake(std::shared_ptr<MySocket::UdpConn> to_listener);
void net_hub_name_set(MySocket::T_Socket link, const std::string& name);
void net_hub_name_erase(MySocket::T_Socket link);

// For a network port that opened its link: marks its entry as held, so that the
// entry outlives its hub's lists until the port is destroyed.
void set_net_port_occupant(const std::string& port, SerialNet* occupant);
// For a network port being destroyed: clears occi_char of its entry, if any, and
// drops the entry when no hub lists it any more.
void clear_net_port_occupant(const std::string& port);

// The address of a network port's endpoint, as a hub lists it and as a port
// description carries it: not empty, and no space, tab, CR or LF.
bool net_port_address_ok(const std::string& address);

// How many of the ids that hubs have dropped the registry remembers, so that a
// description cannot bring them back until a hub lists them again.
const size_t k_net_ports_dropped_kept = 1024;

// Number of entries the registry holds, present or not (for tests).
size_t net_port_registry_size();
