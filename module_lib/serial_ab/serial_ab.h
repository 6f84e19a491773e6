// The port object, which picks its implementation by port name, the port
// descriptions with their JSON form, and the listing of openable ports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "serial_ab/ISerial_ab.h"

// Lets the owner of a port that is being closed end a network open that waits (a
// pause between its attempts, the endpoint's sync, the connect): once stopped, every
// such wait ends at once and the open gives up.
class PortOpenStop {
public:
    // Waits up to ms; false when stopped, before or during the wait.
    bool pause(uint32_t ms);
    void stop();
    // Whether stopped, or the watched condition holds.
    bool stopped();
    // A condition of the owner's that stops the opens too (the scan's stop, say), looked
    // at in short steps; set before the port opens.
    void watch(std::function<bool()> condition);

private:
    std::mutex lock;
    std::condition_variable woken;
    bool stop_set = false;
    std::function<bool()> watched;
};

class SerialAb {
public:
    SerialAb();
    explicit SerialAb(const std::string& port);
    ~SerialAb();
    SerialAb(const SerialAb&) = delete;
    SerialAb& operator=(const SerialAb&) = delete;

    void setPort(const std::string& port);
    void open();
    void setTimeout(serial::Timeout& timeout);
    void set_read_timeout(uint32_t ms);
    size_t write(const std::string& data);
    std::string read(size_t size);
    size_t read(uint8_t* buffer, size_t size);
    void close();
    bool isOpen();
    int32_t recv_raw(uint8_t* data, int32_t len);
    int32_t write_raw(const uint8_t* data, int32_t len);
    // For an owner that closes the port while another thread may be opening it: a
    // network open ends its pause between attempts and gives up, now and from now on.
    void stop_opening();
    // The same whenever `condition` holds (see PortOpenStop::watch); before open.
    void stop_opening_when(std::function<bool()> condition);

private:
    ISerialAb& opened_impl(const char* operation);

    ISerialAb* s_impl = nullptr;
    serial::Timeout m_timeout;
    std::string m_port;
    std::mutex slock;
    // Whether a reopen must hold slock: the serial driver does not order its open
    // against a write, the network port does so itself.
    bool reopen_under_lock = true;
    PortOpenStop open_stop;
};

struct PortInfoAb {
    PortInfoAb() = default;
    explicit PortInfoAb(const serial::PortInfo& info);

    std::string to_json() const;
    static bool from_json(const std::string& text, PortInfoAb& out);

    std::string port;
    std::string description;
    std::string hardware_id;
    std::string hub_name;
    int slot_id = 0;
};

class ListSerialPort {
public:
    static ListSerialPort* get_instance();
    static std::vector<PortInfoAb> list_ports();
    static std::vector<PortInfoAb> list_ports(const std::string& hub);
    // The network half, kept by the network-port registry.
    static std::vector<PortInfoAb> net_ports();
    static std::vector<PortInfoAb> net_ports(const std::string& hub);
    static std::vector<std::string> net_hubs();

private:
    ListSerialPort() = default;
};

// Where the network side plugs in: records a network port that arrived as a
// description, and opens a network port by name.
bool register_net_port(const PortInfoAb& info);
ISerialAb* make_serial_net(const std::string& port, serial::Timeout& timeout, PortOpenStop* stop);
