#include "serial_ab/msg_pipe.h"

#include <cjson/cJSON.h>

#include <memory>
#include <mutex>

#include "base_lib/range_fit.h"
#include "kq_os/kq_kept_at_exit.h"
#include "my_socket/my_socket.h"

namespace {

// Built at load in this order (the socket's creation starts the socket library).
// Kept through the process exit: a connection's thread may be writing to the tap then.
struct Tap {
    MySocket::MyUdp udp;
    std::shared_ptr<MySocket::UdpConn> conn;
    std::mutex lock;
};
KqKeptAtExit<Tap> tap;
MySocket::MyUdp& g_pipe_udp = tap.get().udp;
std::shared_ptr<MySocket::UdpConn>& g_udp_conn = tap.get().conn;
std::mutex& g_lock = tap.get().lock;

const uint32_t k_registration_ms = 10000;

}  // namespace

void MsgPIPE::set_head(const std::string& head) {
    s_head = head;
    s_head.push_back('\0');
}

void MsgPIPE::set_infomation(const std::string& key, const DevicesInfo& info) {
    devices_info[key] = info;
    // Freed however this ends: set_head may run out of memory.
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_CreateObject(), cJSON_Delete);
    if (!root) return;
    for (const auto& entry : devices_info) {
        cJSON* item = cJSON_CreateObject();
        if (!item) continue;
        cJSON_AddStringToObject(item, "mac", entry.second.mac.c_str());
        cJSON_AddStringToObject(item, "id", entry.second.id.c_str());
        cJSON_AddStringToObject(item, "name", entry.second.name.c_str());
        cJSON_AddItemToObject(root.get(), entry.first.c_str(), item);
    }
    std::unique_ptr<char, void (*)(void*)> text(cJSON_Print(root.get()), cJSON_free);
    if (text) set_head(text.get());
}

bool MsgPIPE::get_notify_en() { return GMsgPIPE::get_ins()->get_notify_en(*this, ""); }

bool MsgPIPE::notify(const std::string& msg) { return GMsgPIPE::get_ins()->notify(*this, "", s_head + msg); }

GMsgPIPE* GMsgPIPE::get_ins() {
    static KqKeptAtExit<GMsgPIPE> ins;
    return &ins.get();
}

GMsgPIPE::GMsgPIPE() : wdg(s_watchdog_creat(false, k_registration_ms)) {
    // The platform picks the port; a failure is logged by the socket wrapper.
    bound = g_pipe_udp.bind("", 0) == MySocket::e_error_normal;
}

bool GMsgPIPE::set_notify_en(const std::string& ip, uint16_t port) {
    std::lock_guard<std::mutex> hold(g_lock);
    s_watchdog_feed(&wdg);
    if (!bound) return false;
    if (g_udp_conn && ip == before_ip && port == before_port) return true;
    std::shared_ptr<MySocket::UdpConn> conn = g_pipe_udp.connect(ip, port);
    s_watchdog_set_en(&wdg, true);
    before_ip = ip;
    before_port = port;
    g_udp_conn = conn;
    return g_udp_conn != nullptr;
}

bool GMsgPIPE::get_notify_en(const MsgPIPE&, const std::string&) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_udp_conn != nullptr;
}

bool GMsgPIPE::notify(const MsgPIPE&, const std::string&, const std::string& msg) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (s_watchdog_check(&wdg)) {
        g_udp_conn.reset();
        return false;
    }
    if (!g_udp_conn) return false;
    // A text an int cannot count fits no datagram: not sent, rather than cut to 32 bits.
    int size = 0;
    if (range_fit(msg.size(), &size)) g_udp_conn->send(reinterpret_cast<const uint8_t*>(msg.data()), size);
    return true;
}
