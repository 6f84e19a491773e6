// A network hub: announces itself on the discovery port, lists its boxes over the
// TCP link the library opens to it, and gives each box a TCP endpoint of its own
// carrying the box's raw byte stream. Loopback only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sim/box_sim_runner.h"
#include "support/tz9_wait.h"

namespace tz9test {

struct HubBox {
    std::string id;           // the hub's device id: the library names the port "netPort_" + id
    int vid = 0x303A;
    int pid = 0x4001;
    int interface = 0;        // slot = interface + 1
    int conn = 1;
    // The address the hub lists for the box; its endpoint listens on 127.0.0.1 whatever
    // the list says.
    std::string listed_ip = "127.0.0.1";
    BoxConfig box;
};

// A box for a hub, with the box MAC `mac` (12 hex digits) and a box id made from it.
HubBox hub_box(const std::string& id, const std::string& mac);

class HubSimulator {
public:
    // ip: the loopback address the hub's list link listens on and announces (a second
    // hub needs another one, 127.0.0.2 say, as the library knows hubs by their ip).
    // discovery_port 0: the test process's own port (private_discovery_port).
    explicit HubSimulator(std::string hub_id = "hub-sim", uint16_t discovery_port = 0,
                          std::string ip = "127.0.0.1");
    ~HubSimulator();
    HubSimulator(const HubSimulator&) = delete;
    HubSimulator& operator=(const HubSimulator&) = delete;

    void start_announcing(int interval_ms = 200);
    void stop_announcing();
    // The hub goes away: it stops announcing, closes the library's link, and until
    // it comes back closes every new link at once, before any list. An announcement
    // sent just before and read late therefore brings nothing back.
    void go_away();
    void come_back(int interval_ms = 200);  // accepts links again and announces

    // Boxes: each change sends the library a new list.
    void add_box(const HubBox& box, double speed = 1.0);
    void remove_box(const std::string& id);
    void move_box(const std::string& id);  // a new TCP endpoint for the box
    BoxSimulator& box(const std::string& id);
    BoxSimRunner& runner(const std::string& id);

    // The library's link to the hub.
    uint16_t list_port() const;
    bool linked() const;
    void drop_link();
    // Knobs: raw bytes on the list link (split messages, two in one, malformed lists).
    void send_raw(const std::string& bytes);
    // Waits until every queued list and raw byte has been written to the link; false
    // when that did not happen within timeout_ms (no link, say).
    bool flush(int timeout_ms = k_generous_ms);
    std::string list_message() const;  // the current list, terminator included
    std::string announcement() const;  // the current discovery datagram

private:
    struct Entry {
        HubBox info;
        std::unique_ptr<BoxSimulator> sim;
        std::unique_ptr<BoxSimRunner> runner;
    };
    void run();

    std::string hub_id_;
    uint16_t discovery_port_;
    std::string ip_;
    std::unique_ptr<SimLink> list_link_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> boxes_;
    bool list_dirty_ = true;
    bool had_peer_ = false;
    std::string raw_out_;
    bool writing_ = false;
    std::condition_variable written_;
    std::atomic<int> announce_interval_ms_{0};
    std::atomic<bool> away_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tz9test
