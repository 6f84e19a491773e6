// The data tap: copies of what the connections hand to the application, sent as UDP
// datagrams to the one consumer that registered last. A registration lapses 10 s after
// the consumer's last request; the lapse is noticed by the next send.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "s_watchdog.h"

// One identity in the head of the tap's datagrams.
class DevicesInfo {
public:
    std::string mac;
    std::string id;
    std::string name;
};

// A sender of tap messages: each datagram is the head text, one NUL byte (nothing while
// no head is set) and the message bytes. One per connection; used by one thread at a time.
class MsgPIPE {
public:
    MsgPIPE() = default;

    void set_head(const std::string& head);
    // Stores info under key and rebuilds the head: a formatted JSON object of every
    // identity, in key order.
    void set_infomation(const std::string& key, const DevicesInfo& info);
    // True while the process has a destination; cheap, so callers test it before
    // building a message.
    bool get_notify_en();
    bool notify(const std::string& msg);

private:
    std::map<std::string, DevicesInfo> devices_info;
    std::string s_head;
};

// The process's one destination holder.
template <class T>
class KqKeptAtExit;

class GMsgPIPE {
public:
    static GMsgPIPE* get_ins();
    GMsgPIPE(const GMsgPIPE&) = delete;
    GMsgPIPE& operator=(const GMsgPIPE&) = delete;

    // A consumer's registration; the last one wins. False when no destination results.
    bool set_notify_en(const std::string& ip, uint16_t port);
    bool get_notify_en(const MsgPIPE& src, const std::string& dst_key);
    // Sends msg as one datagram; false without a destination or after a lapse. A send
    // failure is not reported.
    bool notify(const MsgPIPE& src, const std::string& dst_key, const std::string& msg);

private:
    friend class KqKeptAtExit<GMsgPIPE>;
    GMsgPIPE();

    std::string before_ip;
    uint16_t before_port = 0;
    SWatchDog wdg;
    // The tap socket took a port; without one the tap stays off.
    bool bound = false;
};
