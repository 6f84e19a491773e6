/*
 * Builds the JSON that a scan service sends, and drives both ends of its connection by hand.
 * FakeOwner opens a claim on the run's private service identity, optionally waits to take it, and
 * only then makes a server. Each next_request accepts one client, and reply answers that client
 * and disconnects it, so reply must follow a successful next_request. RawClient connects as a
 * client and frames messages with the same wire helpers. Its exchange ends the protocol by writing
 * the one-byte acknowledgement that reply waits for.
 */
#include "tz9_scan_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Tz9SDK.h"
#include "tz9_scan_suffix.h"
#include "tz9_scan_wire.h"

namespace tz9test {

namespace os = tz9_scan_os;

std::string device_item_with_box(const std::string& mac, const std::string& port, const std::string& box) {
    // The port description is built as text and stored as a string value, so it travels as JSON
    // nested inside a string.
    const std::string port_text = "{\"port\":\"" + port +
                                  "\",\"description\":\"\",\"hardware_id\":\"\",\"hub_name\":"
                                  "\"pc_usb_default\",\"slot_id\":0}";
    tz9_scan_wire::Json item(cJSON_CreateObject());
    cJSON_AddStringToObject(item.get(), "mac", mac.c_str());
    cJSON_AddNumberToObject(item.get(), "slot", 0);
    cJSON_AddStringToObject(item.get(), "hub", "pc_usb_default");
    cJSON_AddNumberToObject(item.get(), "type", 8449);
    cJSON_AddNumberToObject(item.get(), "busy", 0);
    cJSON_AddStringToObject(item.get(), "box", box.c_str());
    cJSON_AddStringToObject(item.get(), "port", port_text.c_str());
    return tz9_scan_wire::print(item.get());
}

std::string device_item(const std::string& mac, const std::string& port) {
    // Drops the first four hex digits: a 16-digit MAC such as 0000aabbccddeeff leaves
    // aabbccddeeff, which the box text uses after the fixed boxId prefix.
    const std::string mac_text = mac.substr(4);
    return device_item_with_box(mac, port,
                                "{\"boxId\":\"2101" + mac_text + "\",\"boxMac\":\"" + mac_text +
                                    "\",\"boxName\":\"box-x\",\"headMac\":\"11:22:33:44:55:66\"}");
}

std::string devices_reply(const std::vector<std::string>& items) {
    std::string reply = "{\"version\":1,\"status\":0,\"devices\":[";
    // Commas go only between items; an empty vector gives an empty devices array.
    for (size_t i = 0; i < items.size(); ++i) reply += (i ? "," : "") + items[i];
    return reply + "]}";
}

void scan_while_unavailable(const std::function<void()>& also) {
    // Sampled before the start, so the wait below counts only the tries made after it.
    const unsigned long tries = os::claim_tries();
    EXPECT_EQ(tz9_sdk_scan_service_start(), 0);
    for (int i = 0; i < 3; ++i) {
        const Tz9Device* devices = tz9_sdk_enum_device();
        EXPECT_TRUE(devices != nullptr && devices[0].mac == 0);
        EXPECT_EQ(tz9_sdk_scan_service_status(), 1);
    }
    also();
    // Six more tries show that the election keeps retrying while no service can be had.
    EXPECT_TRUE(eventually([tries] { return os::claim_tries() >= tries + 6; }));
    tz9_sdk_scan_service_stop();
}

FakeOwner::FakeOwner(bool take_now)
    : identity_(os::identity_make(use_private_scan_service())), stop_(os::stop_make()) {
    unsigned long error = 0;
    std::string unavailable;
    claim_ = os::claim_open(*identity_, error, unavailable);
    if (take_now) take();
}

bool FakeOwner::take() {
    // A claim that failed to open leaves taken_ false without waiting.
    taken_ = claim_ != nullptr && os::claim_wait(claim_, stop_) == os::ClaimWait::taken;
    return taken_;
}

bool FakeOwner::make_server(unsigned long& error) {
    // Made at most once, and only after the claim was taken; later calls reuse it.
    if (taken_ && server_ == nullptr) server_ = os::server_make(*identity_, *claim_, error);
    return server_ != nullptr;
}

FakeOwner::~FakeOwner() {
    os::server_free(server_);
    if (taken_) os::claim_release(claim_);
    os::claim_close(claim_);
    os::stop_free(stop_);
    os::identity_free(identity_);
}

bool FakeOwner::next_request(std::string& request) {
    // The server end opens only now: until then clients find no service at all.
    unsigned long error = 0;
    // A failed accept returns false. A failed read also drops the client, so the next call accepts
    // afresh.
    if (!make_server(error) || os::server_accept(server_, stop_, error) != os::Accept::connected) return false;
    if (tz9_scan_wire::message(os::server_channel(server_), request, false, stop_)) return true;
    os::server_disconnect(server_);
    return false;
}

bool FakeOwner::reply(const std::string& text) {
    os::Channel* channel = os::server_channel(server_);
    // The wire helper takes a mutable string, so the const reply is copied.
    std::string copy = text;
    char ack = 0;
    // After the message, waits for the client's one-byte acknowledgement within the wire transfer
    // limit; the client is disconnected either way.
    bool ok = tz9_scan_wire::message(channel, copy, true, stop_) &&
              os::channel_transfer(channel, &ack, 1, false, stop_, tz9_scan_wire::transfer_limit_ms);
    os::server_disconnect(server_);
    return ok;
}

// shipped passes an empty suffix, the library's own names, instead of the run's.
RawClient::RawClient(bool shipped) : identity_(os::identity_make(shipped ? "" : use_private_scan_service())) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_generous_ms);
    unsigned long error = 0;
    std::string unavailable;
    // Retries every 10 ms until it is connected or k_generous_ms has passed; callers check
    // connected().
    while (os::client_open(*identity_, channel_, error, unavailable) != os::Open::ok &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RawClient::~RawClient() {
    os::channel_close(channel_);
    os::identity_free(identity_);
}

bool RawClient::send_bytes(std::string bytes) {
    // Sends the bytes without framing, bounded by k_generous_ms.
    return os::channel_transfer(channel_, &bytes[0], bytes.size(), true, nullptr, k_generous_ms);
}

bool RawClient::send(std::string text) { return tz9_scan_wire::message(channel_, text, true, nullptr); }

bool RawClient::receive(std::string& text) { return tz9_scan_wire::message(channel_, text, false, nullptr); }

std::string RawClient::exchange(const std::string& request) {
    std::string reply;
    // Empty when the send or the receive fails. The acknowledgement goes out only after a reply
    // arrived, and its result is not checked.
    if (!send(request) || !receive(reply)) return "";
    char ack = 1;
    os::channel_transfer(channel_, &ack, 1, true, nullptr, k_generous_ms);
    return reply;
}

}  // namespace tz9test
