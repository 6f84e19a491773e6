// A pseudo-terminal standing in for a serial device, named as the platform's
// serial driver opens it: the slave's device path on POSIX, a COM port under
// Wine (a dosdevices link to a pty made by a small helper on the Unix side).
#pragma once

#include <memory>
#include <string>

namespace tz9test {

class ComPty {
public:
    ComPty();
    ~ComPty();
    ComPty(const ComPty&) = delete;
    ComPty& operator=(const ComPty&) = delete;

    // The port name to open.
    const std::string& port() const;
    // Bytes from the device to the port under test.
    void write(const std::string& bytes);
    // Bytes the port under test sent: until `want` arrived or `limit_ms` passed.
    std::string read(size_t want, int limit_ms);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tz9test
