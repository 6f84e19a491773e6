// The port interface over a local serial port.
#pragma once

#include "serial_ab/ISerial_ab.h"

class SerialUsb : public ISerialAb {
public:
    // Opens the port at once: 8N1, no flow control.
    SerialUsb(const std::string& port, unsigned int baudrate, serial::Timeout timeout);
    ~SerialUsb() override;
    SerialUsb(const SerialUsb&) = delete;
    SerialUsb& operator=(const SerialUsb&) = delete;

    void setTimeout(serial::Timeout& timeout) override;
    size_t write(const std::string& data) override;
    std::string read(size_t size) override;
    bool isOpen() override;
    size_t read(uint8_t* buffer, size_t size) override;
    void close() override;
    void open() override;
    int32_t recv_raw(uint8_t* data, int32_t len) override;
    int32_t write_raw(const uint8_t* data, int32_t len) override;

    // Fixed codes of the raw transfers, whatever the host's own error numbers.
    static constexpr int32_t kTimedOut = -138;
    static constexpr int32_t kNotConnected = -126;
    static constexpr int32_t kIoError = -5;

private:
    serial::Serial* s_impl;
};
