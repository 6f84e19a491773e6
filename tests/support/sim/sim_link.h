// Byte transports for the simulated box: the box end of a pty or of a TCP link.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tz9test {

class SimLink {
public:
    virtual ~SimLink() = default;
    // Bytes read (> 0), 0 when nothing came within the time-out or no peer is there.
    virtual int read(uint8_t* buffer, int len, int timeout_ms) = 0;
    virtual void write(const uint8_t* data, size_t len) = 0;
    // Drops the current peer, as a pulled cable would; a new peer may come later.
    virtual void drop_peer() {}
    // The same at once, without waiting for the next read to see the end: only on
    // the thread that reads the link (a read elsewhere could meet its handle reused).
    virtual void close_peer() {}
    // Ends the current peer's link with a reset instead of an orderly close, as a box
    // that loses power does; done by the link's reading thread at its next read.
    virtual void reset_peer() {}
    // Where the library finds the box: a device path, or "127.0.0.1:port".
    virtual std::string name() const = 0;
    virtual uint16_t port() const { return 0; }
    // Whether a peer is connected now (a pty always counts as connected).
    virtual bool has_peer() const { return true; }
    // Makes every write return at once: what the peer cannot take then (a full pty, a
    // full socket buffer, no peer) is dropped and counted. For a program that serves
    // whatever reader comes, which may stop reading. Call it before the link is served.
    virtual void drop_when_full() { drop_when_full_ = true; }
    // Makes a write that waits for room give up, now and from now on: the link's
    // server is ending, and nobody may read any more (the library closed the port).
    virtual void abandon() {}
    // Bytes dropped so far.
    int64_t bytes_not_sent() const { return bytes_not_sent_; }

protected:
    void count_not_sent(size_t n) { bytes_not_sent_ += static_cast<int64_t>(n); }
    std::atomic<bool> drop_when_full_{false};

private:
    std::atomic<int64_t> bytes_not_sent_{0};
};

// One UDP datagram from an ephemeral port to 127.0.0.1:port.
void send_udp_datagram(uint16_t port, const std::string& bytes);

// A pseudo-terminal whose other end the library opens as a serial port (POSIX only;
// null elsewhere).
std::unique_ptr<SimLink> make_pty_link();
// A TCP endpoint on a loopback address (port 0: any free port) that serves one peer at
// a time.
std::unique_ptr<SimLink> make_tcp_link(uint16_t port = 0, const std::string& ip = "127.0.0.1");

// The host's end of a TCP link to 127.0.0.1, for tests that play the library's part.
class TestTcpClient {
public:
    explicit TestTcpClient(uint16_t port);
    ~TestTcpClient();
    TestTcpClient(const TestTcpClient&) = delete;
    TestTcpClient& operator=(const TestTcpClient&) = delete;
    bool connected() const;
    void send(const std::string& text);
    // Reads until `until` appears in what was received or timeout_ms pass; returns all of it.
    std::string receive_until(const std::string& until, int timeout_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tz9test
