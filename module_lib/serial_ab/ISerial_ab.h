// The port interface: one box link, over a local serial port or a TCP link to
// a network hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serial/serial_unix.h"

class ISerialAb {
public:
    virtual ~ISerialAb() = default;
    virtual void setTimeout(serial::Timeout& timeout) = 0;
    virtual size_t write(const std::string& data) = 0;
    virtual std::string read(size_t size) = 0;
    virtual bool isOpen() = 0;
    virtual size_t read(uint8_t* buffer, size_t size) = 0;
    virtual void close() = 0;
    virtual void open() = 0;
    // Never throw: the count, 0, or a negative code.
    virtual int32_t recv_raw(uint8_t* data, int32_t len) = 0;
    virtual int32_t write_raw(const uint8_t* data, int32_t len) = 0;
};
