/*
 * Runs a network hub on its own thread. The thread accepts the library's TCP list link, sends
 * discovery datagrams at the set interval, and writes the device list whenever the box set changes
 * or a new link arrives, followed by any raw bytes queued by send_raw. Each box is a BoxSimulator
 * paired with a runner on a TCP endpoint of its own, kept by id in boxes_. The thread shares
 * boxes_, list_dirty_, raw_out_ and writing_ under mutex_, and flush waits on written_ for it to
 * drain them; the announce interval and the away and stop marks are atomics read on each pass.
 */
#include "support/sim/hub_simulator.h"

#include "support/sim/discovery_port.h"

#include <chrono>

namespace tz9test {

namespace {
// The string is built with an explicit length so that the terminating NUL byte is part of each
// message.
const std::string k_terminator("\r\n\0", 3);
}

HubSimulator::HubSimulator(std::string hub_id, uint16_t discovery_port, std::string ip)
    : hub_id_(std::move(hub_id)),
      discovery_port_(discovery_port != 0 ? discovery_port : private_discovery_port()),
      ip_(std::move(ip)), list_link_(make_tcp_link(0, ip_)) {
    // The thread starts last, after list_link_ exists; thread_ is also the last member, so
    // everything it uses is already built.
    thread_ = std::thread([this] { run(); });
}

HubSimulator::~HubSimulator() {
    stop_ = true;
    // The loop sees stop_ within one pass, which waits at most 5 ms on read plus one write.
    thread_.join();
}

void HubSimulator::start_announcing(int interval_ms) { announce_interval_ms_ = interval_ms; }
void HubSimulator::stop_announcing() { announce_interval_ms_ = 0; }

// The hub's thread closes the links: it looks at the mark after each accept and
// before each write.
void HubSimulator::go_away() {
    stop_announcing();
    // away_ is only a mark; the thread closes the link on its next pass.
    away_ = true;
}

void HubSimulator::come_back(int interval_ms) {
    away_ = false;
    start_announcing(interval_ms);
}

std::string HubSimulator::announcement() const {
    return "BEXOTZ9USBHUB{\"ip\":\"" + ip_ + "\",\"port\":" + std::to_string(list_link_->port()) + ",\"hub_id\":\"" +
           hub_id_ + "\"}" + k_terminator;
}

void HubSimulator::add_box(const HubBox& box, double speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = boxes_[box.id];
    // The old runner is released before the simulator it was built on is replaced; adding an id
    // that is already present gives that box a fresh simulator.
    entry.runner.reset();
    entry.info = box;
    entry.sim.reset(new BoxSimulator(box.box));
    entry.runner.reset(new BoxSimRunner(*entry.sim, make_tcp_link(), speed));
    list_dirty_ = true;
}

void HubSimulator::remove_box(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.erase(id);
    list_dirty_ = true;
}

void HubSimulator::move_box(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = boxes_.at(id);
    // The simulator and its state stay; only the endpoint, and so the listed port, changes.
    entry.runner.reset(new BoxSimRunner(*entry.sim, make_tcp_link()));
    list_dirty_ = true;
}

BoxSimulator& HubSimulator::box(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *boxes_.at(id).sim;
}

BoxSimRunner& HubSimulator::runner(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *boxes_.at(id).runner;
}

uint16_t HubSimulator::list_port() const { return list_link_->port(); }
bool HubSimulator::linked() const { return list_link_->has_peer(); }
void HubSimulator::drop_link() { list_link_->drop_peer(); }

void HubSimulator::send_raw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_out_ += bytes;
}

bool HubSimulator::flush(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return raw_out_.empty() && !list_dirty_ && !writing_; });
}

std::string HubSimulator::list_message() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string json = "{\"devices\":[";
    bool first = true;
    for (const auto& kv : boxes_) {
        const HubBox& b = kv.second.info;
        if (!first) json += ",";
        first = false;
        json += "{\"id\":\"" + b.id + "\",\"ip\":\"" + b.listed_ip + "\",\"port\":" +
                std::to_string(kv.second.runner->link().port()) + ",\"vid\":" + std::to_string(b.vid) +
                ",\"pid\":" + std::to_string(b.pid) + ",\"interface\":" + std::to_string(b.interface) +
                ",\"conn\":" + std::to_string(b.conn) + "}";
    }
    return json + "]}" + k_terminator;
}

void HubSimulator::run() {
    auto next_announce = std::chrono::steady_clock::now();
    uint8_t ignored[1024];
    while (!stop_) {
        // The read of up to 5 ms paces the loop and lets the link accept a connection.
        list_link_->read(ignored, sizeof ignored, 5);  // accepts the library's link; it never writes
        int interval = announce_interval_ms_.load();
        auto now = std::chrono::steady_clock::now();
        if (interval > 0 && now >= next_announce) {
            send_udp_datagram(discovery_port_, announcement());
            next_announce = now + std::chrono::milliseconds(interval);
        }
        bool peer = list_link_->has_peer();
        if (peer && away_) {
            list_link_->close_peer();
            peer = false;
        }
        std::string out;
        bool send_list = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (peer && !had_peer_) list_dirty_ = true;  // a new link gets the list at once
            had_peer_ = peer;
            // Without a link nothing is written and written_ is not notified.
            if (!peer) continue;
            send_list = list_dirty_;
            list_dirty_ = false;
            out.swap(raw_out_);
            // writing_ is set before the lock is released, so flush cannot return between taking
            // the bytes and writing them.
            writing_ = true;
        }
        // list_message takes mutex_ itself, so it is called only after the lock above is released;
        // the list goes out before the raw bytes.
        if (send_list) out = list_message() + out;
        if (!out.empty()) list_link_->write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writing_ = false;
        }
        written_.notify_all();
    }
}

HubBox hub_box(const std::string& id, const std::string& mac) {
    HubBox box;
    box.id = id;
    box.box.box_mac = mac;
    // Example: mac "A1B2C3D4E5F6" gives box id "2101A1B2C3D4E5F6".
    box.box.box_id = "2101" + mac;
    return box;
}

}  // namespace tz9test
