// Hand-driven peers of the run's private scan service: a stand-in owner (for
// child processes) that takes the election and answers as the test decides, and
// a client that speaks the wire format byte by byte.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/tz9_wait.h"
#include "tz9_scan_os.h"

namespace tz9test {

// A device item as the service sends it (mac: 16 hex digits), with a box text
// and a port description that the registry accepts.
std::string device_item(const std::string& mac, const std::string& port);
// The same with the given box text.
std::string device_item_with_box(const std::string& mac, const std::string& port, const std::string& box);
// A GET_DEVICES reply that carries the items.
std::string devices_reply(const std::vector<std::string>& items);

// Polls cond until it holds or limit_ms passed; whether it held. Scan-service
// exchanges take longer than most waits, hence the longer default.
inline bool eventually(const std::function<bool()>& cond, int limit_ms = k_generous_ms) { return wait_until(cond, limit_ms); }

// With no scan service to be had: starts this process's part in it, scans three
// times (each expected empty, with status 1), runs `also` (a refused
// connection, say), and waits until the election has tried again several times.
void scan_while_unavailable(const std::function<void()>& also);

class FakeOwner {
public:
    // Takes the election (waits for it); with take_now false only opens its
    // claim, for take() to take later.
    explicit FakeOwner(bool take_now = true);
    ~FakeOwner();
    FakeOwner(const FakeOwner&) = delete;
    FakeOwner& operator=(const FakeOwner&) = delete;

    bool take();
    bool ready() const { return taken_; }
    // Makes the server end now, else at the first next_request; false, with the
    // error code, when it cannot be made.
    bool make_server(unsigned long& error);
    // Waits for the next client and reads its request.
    bool next_request(std::string& request);
    // Sends the reply to the client of next_request, reads its acknowledgement, lets it go.
    bool reply(const std::string& text);
    // Both in one.
    bool serve_one(const std::string& reply_text, std::string& request) {
        return next_request(request) && reply(reply_text);
    }

private:
    tz9_scan_os::Identity* identity_;
    tz9_scan_os::Stop* stop_;
    tz9_scan_os::Claim* claim_ = nullptr;
    tz9_scan_os::Server* server_ = nullptr;
    bool taken_ = false;
};

// A client of the service that sends what the test gives it.
class RawClient {
public:
    // Connects, retrying while the service is busy or absent: to the run's private
    // service, or (shipped) to the one a loaded library runs under its own names.
    explicit RawClient(bool shipped = false);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return channel_ != nullptr; }
    bool send_bytes(std::string bytes);
    bool send(std::string text);        // one framed message
    bool receive(std::string& text);    // one framed message
    // A whole exchange with the acknowledgement; empty when no reply came.
    std::string exchange(const std::string& request);

private:
    tz9_scan_os::Identity* identity_;
    tz9_scan_os::Channel* channel_ = nullptr;
};

}  // namespace tz9test
