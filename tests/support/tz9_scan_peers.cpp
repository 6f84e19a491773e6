#include "tz9_scan_peers.h"

#include <chrono>
#include <thread>

#include "tz9_scan_suffix.h"
#include "tz9_scan_wire.h"

namespace tz9test {

namespace os = tz9_scan_os;

FakeOwner::FakeOwner() : identity_(os::identity_make(use_private_scan_service())), stop_(os::stop_make()) {
    unsigned long error = 0;
    claim_ = os::claim_open(*identity_, error);
    taken_ = claim_ != nullptr && os::claim_wait(claim_, stop_) == os::ClaimWait::taken;
    if (taken_) server_ = os::server_make(*identity_, error);
}

FakeOwner::~FakeOwner() {
    os::server_free(server_);
    if (taken_) os::claim_release(claim_);
    os::claim_close(claim_);
    os::stop_free(stop_);
    os::identity_free(identity_);
}

bool FakeOwner::next_request(std::string& request) {
    if (!ready() || os::server_accept(server_, stop_) != os::Accept::connected) return false;
    if (tz9_scan_wire::message(os::server_channel(server_), request, false, stop_)) return true;
    os::server_disconnect(server_);
    return false;
}

bool FakeOwner::reply(const std::string& text) {
    os::Channel* channel = os::server_channel(server_);
    std::string copy = text;
    char ack = 0;
    bool ok = tz9_scan_wire::message(channel, copy, true, stop_) &&
              os::channel_transfer(channel, &ack, 1, false, stop_, tz9_scan_wire::transfer_limit_ms);
    os::server_disconnect(server_);
    return ok;
}

RawClient::RawClient() : identity_(os::identity_make(use_private_scan_service())) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    unsigned long error = 0;
    while (os::client_open(*identity_, channel_, error) != os::Open::ok && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RawClient::~RawClient() {
    os::channel_close(channel_);
    os::identity_free(identity_);
}

bool RawClient::send_bytes(std::string bytes) {
    return os::channel_transfer(channel_, &bytes[0], bytes.size(), true, nullptr, 5000);
}

bool RawClient::send(std::string text) { return tz9_scan_wire::message(channel_, text, true, nullptr); }

bool RawClient::receive(std::string& text) { return tz9_scan_wire::message(channel_, text, false, nullptr); }

std::string RawClient::exchange(const std::string& request) {
    std::string reply;
    if (!send(request) || !receive(reply)) return "";
    char ack = 1;
    os::channel_transfer(channel_, &ack, 1, true, nullptr, 5000);
    return reply;
}

}  // namespace tz9test
