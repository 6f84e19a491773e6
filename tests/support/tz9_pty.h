// A pseudo-terminal whose slave side stands in for a serial device (POSIX).
#pragma once

#include <string>

namespace tz9test {

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The slave's device path: the port name to open.
    const std::string& port() const { return port_; }
    // A slave descriptor held by the test (opened before the port under test),
    // through which the line settings can be read back.
    int observer_fd() const { return observer_; }

    void write(const std::string& bytes);
    // Reads from the master until `want` bytes arrived or `limit_ms` passed.
    std::string read(size_t want, int limit_ms);
    // Ends the device side: the port under test sees a hang-up.
    void close_master();

private:
    int master_ = -1;
    int observer_ = -1;
    std::string port_;
};

}  // namespace tz9test
