/*
 * Adapts a ComPty to the SimLink interface, so a simulated box talks through a pseudo-terminal.
 * Writes go to the port as one string. A read waits up to timeout_ms for one byte, then gathers up
 * to len - 1 more within 1 ms; for example, len 8 with 3 bytes waiting gives 3.
 */
#include "tz9_com_pty_link.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tz9_com_pty.h"

namespace tz9test {

namespace {

class ComPtyLink : public SimLink {
public:
    int read(uint8_t* buffer, int len, int timeout_ms) override {
        if (len <= 0) return 0;
        // Wait for the first byte, then take what is already on its way.
        std::string got = pty_.read(1, timeout_ms);
        if (got.empty()) return 0;
        if (len > 1) got += pty_.read(static_cast<size_t>(len - 1), 1);
        const size_t n = std::min(got.size(), static_cast<size_t>(len));
        std::memcpy(buffer, got.data(), n);
        return static_cast<int>(n);
    }
    void write(const uint8_t* data, size_t len) override {
        pty_.write(std::string(reinterpret_cast<const char*>(data), len));
    }
    std::string name() const override { return pty_.port(); }

private:
    ComPty pty_;
};

}  // namespace

std::unique_ptr<SimLink> make_com_pty_link() { return std::make_unique<ComPtyLink>(); }

}  // namespace tz9test
