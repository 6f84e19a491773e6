// The discovery thread: one loop over the UDP port 54366 and every hub link.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "kq_log.h"
#include "kq_time.h"
#include "my_socket/my_socket.h"
#include "serial_ab/msg_pipe.h"
#include "serial_ab/serial_net.h"
#include "serial_ab/serial_net_listen.h"
#include "serial_ab/serial_net_wire.h"

namespace {

std::atomic<uint16_t> discovery_port{k_hub_discovery_port};
const size_t k_max_fds = 64;  // the platform select's set
const uint32_t k_wait_ms = 1000;
const uint32_t k_link_read_timeout_ms = 100;
// A port that cannot be bound is tried again every 5 s, in short naps so that a stop
// is seen soon.
const int k_bind_retry_naps = 250;
const int k_bind_retry_nap_ms = 20;
const int k_peek = 2;
const std::string k_end("\r\n\0", 3);

using MySocket::T_Socket;


// One hub link and what has arrived of its next message: a message whose end has not
// come yet stays here, so the thread goes on serving the other sockets.
struct HubLink {
    std::shared_ptr<MySocket::TcpConn> conn;
    HubListAssembler assembler;
};

class HubListener {
public:
    void run();

private:
    bool bind_udp();
    void open_wake();
    void close_wake();
    void add_fd(T_Socket s);
    void remove_fd(T_Socket s);
    void on_datagram();
    void drain_wake();
    void open_hub(const NetDatagram& hub);
    void check_known_hub(const std::shared_ptr<MySocket::TcpConn>& conn);
    void on_registration(const NetDatagram& consumer);
    void read_link(T_Socket s);
    void apply_message(T_Socket s, const std::string& message);

    // Released in reverse order: the links first (their close hooks use all_fds and
    // listen_ip), then shake_pipe, listen_ip and the UDP socket.
    MySocket::MyUdp listen_udp;
    MySocket::MyUdp wake_udp;     // bound to loopback; a datagram there ends a wait
    MySocket::MyUdp wake_sender;  // the stopper's socket, made here
    std::vector<T_Socket> all_fds;
    std::map<std::string, std::weak_ptr<MySocket::TcpConn>> listen_ip;
    MsgPIPE shake_pipe;
    // The links close because this process's discovery ends, not because a hub went.
    bool ending = false;
    std::map<T_Socket, HubLink> listen_c;
};

bool HubListener::bind_udp() {
    const uint16_t port = discovery_port;
    while (listen_udp.bind("", port) != MySocket::e_error_normal) {
        if (!net_discovery_running()) return false;
        kq_log_out("(%lld) %s: bind ip %u fail\n", (long long)get_cur_time_ms_stamp(), "listen_hub_task",
                   static_cast<unsigned>(port));
        for (int nap = 0; nap < k_bind_retry_naps && net_discovery_running(); ++nap)
            std::this_thread::sleep_for(std::chrono::milliseconds(k_bind_retry_nap_ms));
    }
    return true;
}

void HubListener::add_fd(T_Socket s) {
    for (T_Socket known : all_fds)
        if (known == s) return;
    if (all_fds.size() >= k_max_fds) return;
    all_fds.push_back(s);
}

void HubListener::remove_fd(T_Socket s) {
    for (auto it = all_fds.begin(); it != all_fds.end(); ++it) {
        if (*it == s) {
            all_fds.erase(it);
            return;
        }
    }
}

// Wakes this listener from its wait, so that a stop ends it at once rather than after
// its poll: the stopper sends one datagram from a socket made here to the wake socket
// on loopback (no address lookup, no new socket, while the library is freed). Without
// a wake socket (loopback refused, say) a stop is seen after the wait's time.
void HubListener::open_wake() {
    if (wake_udp.bind("127.0.0.1", 0) != MySocket::e_error_normal) return;
    const uint16_t port = MySocket::get_sock_addr(wake_udp.get_handle(), nullptr, nullptr);
    std::shared_ptr<MySocket::UdpConn> to = port != 0 ? wake_sender.connect("127.0.0.1", port) : nullptr;
    if (to) net_discovery_set_wake(to);
}

void HubListener::close_wake() { net_discovery_set_wake(nullptr); }

void HubListener::run() {
    // Published before the run flag is looked at again: a stop that comes after it
    // finds the wake socket, one that came before is seen by the loop's test.
    open_wake();
    if (!bind_udp()) {
        close_wake();
        return;
    }
    add_fd(listen_udp.get_handle());
    const T_Socket wake = wake_udp.get_handle();
    add_fd(wake);
    shake_pipe.set_head("BEXOTZ9SDKSOCK");
    std::vector<T_Socket> ready;
    while (net_discovery_running()) {
        std::vector<T_Socket> watched = all_fds;
        if (MySocket::wait_readable_any(watched, k_wait_ms, &ready) <= 0) continue;
        for (T_Socket s : ready) {
            if (!net_discovery_running()) break;
            if (s == listen_udp.get_handle())
                on_datagram();
            else if (s == wake)
                drain_wake();
            else if (listen_c.count(s) != 0)
                read_link(s);
        }
    }
    close_wake();
    ending = true;
    listen_c.clear();
}

void HubListener::drain_wake() {
    uint8_t byte[16];
    wake_udp.recvfrom(byte, sizeof byte, nullptr);
}

void HubListener::on_datagram() {
    uint8_t buf[1024];
    int n = listen_udp.recvfrom(buf, sizeof buf, nullptr);
    NetDatagram parsed;
    switch (net_datagram_parse(buf, n > 0 ? static_cast<size_t>(n) : 0, &parsed)) {
        case e_net_dgram_hub: {
            auto known = listen_ip.find(parsed.ip);
            if (known == listen_ip.end())
                open_hub(parsed);
            else if (auto conn = known->second.lock())
                check_known_hub(conn);
            break;
        }
        case e_net_dgram_register:
            on_registration(parsed);
            break;
        case e_net_dgram_other:
            break;
    }
}

void HubListener::open_hub(const NetDatagram& hub) {
    MySocket::MyTcpClient client;
    std::shared_ptr<MySocket::TcpConn> conn =
        client.connect(hub.ip, hub.port, [] { return !net_discovery_running(); });
    if (!conn) return;  // tried again at the hub's next datagram
    conn->set_keepalive(10, 3, 3);
    conn->set_read_timeout(k_link_read_timeout_ms);
    const T_Socket s = conn->get_handle();
    net_hub_name_set(s, hub.hub_name);
    listen_c[s].conn = conn;
    listen_ip[hub.ip] = conn;
    add_fd(s);
    const std::string ip = hub.ip;
    conn->register_del([this, ip, s] {
        listen_ip.erase(ip);
        remove_fd(s);
        kq_log_out("(%lld) %s: remote adv tcp close, mark tcp status = -1, %s\n\n",
                   (long long)get_cur_time_ms_stamp(), "operator()", ip.c_str());
        // A hub that went drops what it listed; one closed because discovery ends leaves
        // it to the next owner. Either way no entry names the closed link afterwards: a
        // later link of another hub may get its number, and an entry held by an open port
        // that still looked linked would refuse every description of that port.
        if (!ending) update_port_fd(s, std::vector<NetPort>());
        forget_hub_link(s);
        net_hub_name_erase(s);
    });
}

// A hub announces itself while linked: its link may have died unseen (a link the full
// wait set does not watch, say).
void HubListener::check_known_hub(const std::shared_ptr<MySocket::TcpConn>& conn) {
    uint8_t byte = 0;
    int r = conn->recv(&byte, 1, k_peek);
    if (conn->f_is_close(r)) listen_c.erase(conn->get_handle());
}

void HubListener::on_registration(const NetDatagram& consumer) {
    GMsgPIPE::get_ins()->set_notify_en(consumer.ip, consumer.port);
    shake_pipe.notify(k_end);
}

void HubListener::read_link(T_Socket s) {
    HubLink& link = listen_c.at(s);
    uint8_t buf[HubListAssembler::k_max_message];
    // One receive per readiness: what is not complete yet waits for the next one.
    int r = link.conn->recv(buf, sizeof buf, 0);
    if (r > 0) {
        std::vector<std::string> messages;
        int dropped = link.assembler.push(buf, static_cast<size_t>(r), &messages);
        for (int i = 0; i < dropped; ++i)
            kq_log_out("(%lld) %s: hub list message over 4096 bytes without end, dropped\n\n",
                       (long long)get_cur_time_ms_stamp(), "listen_hub_task");
        for (const std::string& message : messages) apply_message(s, message);
    }
    if (link.conn->f_is_close(r)) listen_c.erase(s);
}

void HubListener::apply_message(T_Socket s, const std::string& message) {
    kq_log_out("(%lld) %s: %s\n\n", (long long)get_cur_time_ms_stamp(), "listen_hub_task", message.c_str());
    std::vector<NetPort> devices;
    if (net_device_list_parse(message.data(), message.size(), s, &devices)) update_port_fd(s, devices);
}

}  // namespace

void serial_net_set_discovery_port(uint16_t port) { discovery_port = port; }


uint16_t serial_net_discovery_port() { return discovery_port; }

void listen_hub_task() {
    HubListener listener;
    listener.run();
}
