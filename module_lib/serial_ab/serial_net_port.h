// The port interface over a TCP link to the endpoint that a network hub lists
// for a box ("netPort_" + device id). The byte stream passes unchanged.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "my_socket/my_socket.h"
#include "serial_ab/ISerial_ab.h"
#include "serial_ab/serial_ab.h"

// The link holder. Readers and writers run on different threads while the link
// may be dropped: each operation takes its own reference under link_lock and
// works on that, so a dropped link stays valid for a transfer already running
// and its socket closes when the last reference goes.
struct IIITcpConn {
    std::shared_ptr<MySocket::TcpConn> conn;
    std::string serial_port;
    std::mutex link_lock;
};

class SerialNet : public ISerialAb {
public:
    // Both open at once, asking the scan service for the port's endpoint. Every open
    // of this port gives up as soon as stop (if any) is stopped.
    explicit SerialNet(const std::string& port, PortOpenStop* stop = nullptr);
    SerialNet(const std::string& port, serial::Timeout& timeout, PortOpenStop* stop = nullptr);
    ~SerialNet() override;
    SerialNet(const SerialNet&) = delete;
    SerialNet& operator=(const SerialNet&) = delete;

    void setTimeout(serial::Timeout& timeout) override;
    size_t write(const std::string& data) override;
    std::string read(size_t size) override;
    bool isOpen() override;
    size_t read(uint8_t* buffer, size_t size) override;
    void close() override;
    void open() override;
    // recv_raw: the count, 0 without a link or when the peer closed, kTimedOut
    // when nothing arrived in time, or minus the socket error number.
    int32_t recv_raw(uint8_t* data, int32_t len) override;
    // write_raw: the count sent, kNotConnected without a link, or minus the
    // socket error number.
    int32_t write_raw(const uint8_t* data, int32_t len) override;

    void _open();
    void _close();

    static constexpr int32_t kTimedOut = -10060;
    static constexpr int32_t kNotConnected = -10057;

private:
    std::shared_ptr<MySocket::TcpConn> take_link(uint32_t* read_wait_ms = nullptr);
    // Drops the link only while it is still the one the caller saw, so a link
    // reopened meanwhile by another thread survives a late close.
    void drop_link(const std::shared_ptr<MySocket::TcpConn>& seen);
    // The pause before an attempt (none before the first); false once the port's
    // owner has stopped its opens.
    bool pause_before(int attempt);
    // Whether the port's owner has stopped its opens.
    bool open_stopped();

    PortOpenStop* open_stop;
    IIITcpConn* conn;
    serial::Timeout m_timeout;
    std::atomic<bool> _b_open{false};
};
