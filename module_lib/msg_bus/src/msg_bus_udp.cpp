#include "msg_bus/msg_bus_udp.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base_lib/range_fit.h"
#include "kq_lock.h"
#include "kq_log.h"
#include "msg_bus/msg_bus_tool.h"
#include "private/FreeRTOS/atomic.h"

// Assertion lines of this module name the file and line that peers' logs know it by.
#define MBU_FILE "module_lib/msg_bus/src/msg_bus_udp"

// Full log format (time stamp and function name first), written as the named operation.
#define MBU_LOG(func, fmt, ...) \
    kq_log_out(fmt, static_cast<long long>(get_cur_time_ms_stamp()), (func), ##__VA_ARGS__)

static_assert(sizeof(T_MsgBusHeader) == MBU_HEADER_LEN, "the header is 28 bytes on the wire");
static_assert(offsetof(T_MsgBusHeader, src_ip) == 12 && offsetof(T_MsgBusHeader, src_port) == 20 &&
                  offsetof(T_MsgBusHeader, checksum) == 26,
              "header fields sit at their wire offsets");

namespace {

constexpr uint8_t k_fixed_45 = 0x45;
constexpr uint8_t k_ttl = 10;
constexpr uint8_t k_pro_udp = 17;
constexpr int32_t k_ip_part = 20;  // bytes the header checksum covers; the UDP part follows
constexpr uint8_t k_read_mark = 0xEB;
constexpr uint8_t k_start_bytes[2] = {k_fixed_45, 0x00};

// First bytes of a queue entry that has been read in part: where its header went.
#pragma pack(push, 1)
struct recv_list_flag {
    uint8_t flag;       // k_read_mark
    uint16_t h_offset;  // host order, unaligned
};
#pragma pack(pop)
static_assert(sizeof(recv_list_flag) == 3, "the marker is 3 bytes");

// What a receive looks for: the socket's port and the caller's sender filter.
struct mbu_find {
    uint16_t local_port;
    sockaddr_in dst_addr;
};

// The interface table. A zero-filled map is empty, so the table needs no constructor
// and exists before any other global. `tmp` stays zero: it is the blank record stored
// for a new interface.
struct ArpMap {
    map_base_t base;
    MsgBusUdpNet* ref;
    MsgBusUdpNet tmp;
};
ArpMap arp_map;

// Guards arp_map and every interface's port map. Made by whichever thread gets here
// first; the runtime makes the other first callers wait for it.
std::mutex* map_lock() {
    static std::mutex* const lock = kq_lock_creat();
    return lock;
}

CStrView ip_key(const mbu_ip_addr* ip) { return c_str_view_arr(reinterpret_cast<const char*>(ip), sizeof *ip); }

CStrView port_key(const uint16_t* port) {
    return c_str_view_arr(reinterpret_cast<const char*>(port), sizeof *port);
}

// Entries and parser frames are byte buffers at any alignment: fields go through copies.
T_MsgBusHeader header_at(const uint8_t* at) {
    T_MsgBusHeader header;
    memcpy(&header, at, sizeof header);
    return header;
}

const unsigned char* bytes_of(const T_MsgBusHeader* header) {
    return reinterpret_cast<const unsigned char*>(header);
}

uint16_t ip_part_checksum(T_MsgBusHeader header) {
    header.header_checksum = 0;
    return mbu_wrapsum(mbu_cal_checksum(bytes_of(&header), k_ip_part, 0));
}

uint16_t udp_part_checksum(T_MsgBusHeader header, const void* payload, uint32_t n) {
    header.checksum = 0;
    const uint32_t sum = mbu_cal_checksum(bytes_of(&header) + k_ip_part, MBU_HEADER_LEN - k_ip_part, 0);
    return mbu_wrapsum(mbu_cal_checksum(static_cast<const unsigned char*>(payload), n, sum));
}

void msg_bus_header_init(T_MsgBusHeader* header, const void* payload, int32_t n, uint16_t identification,
                         mbu_ip_addr src_ip, uint16_t src_port, const sockaddr_in& dst) {
    *header = T_MsgBusHeader{};
    header->fixed_45 = k_fixed_45;
    header->total_length = mbu_htons(static_cast<uint16_t>(n + MBU_HEADER_LEN));
    header->identification = mbu_htons(identification);
    header->TTL = k_ttl;
    header->pro_type = k_pro_udp;
    header->src_ip = src_ip;
    header->dst_ip = dst.sin_addr.s_addr;
    header->src_port = src_port;
    header->dst_port = dst.sin_port;
    header->length = mbu_htons(static_cast<uint16_t>(n + MBU_HEADER_LEN - k_ip_part));
    msg_bus_ip_check_sum_cal(header);
    header->checksum = udp_part_checksum(*header, payload, static_cast<uint32_t>(n));
}

MsgBusUdpNet* msg_bus_arp(mbu_ip_addr ip) {
    std::mutex* lock = map_lock();
    if (!kq_lock_lock(lock)) return nullptr;
    arp_map.ref = static_cast<MsgBusUdpNet*>(map_get_(&arp_map.base, ip_key(&ip)));
    MsgBusUdpNet* net = arp_map.ref;
    kq_lock_unlock(lock);
    return net;
}

int32_t mbu_parser_get_len_cb(const void* msg) {
    T_MsgBusHeader header = header_at(static_cast<const uint8_t*>(msg));
    const int32_t total_length = mbu_ntohs(header.total_length);
    if (total_length != mbu_ntohs(header.length) + k_ip_part) {
        kq_assert_return_out(__func__, MBU_FILE, 108, "mbu_ntohs(header->total_length) == mbu_ntohs(header->length) + 20",
                             "-1");
        return -1;
    }
    const uint16_t origin_header_crc = header.header_checksum;
    if (origin_header_crc != ip_part_checksum(header)) {
        kq_assert_return_out(__func__, MBU_FILE, 113, "origin_header_crc == local_header_checksum", "-1");
        return -1;
    }
    return total_length;
}

int32_t mbu_parser_read_cb(void* arg, void* buffer, int32_t len) {
    auto* net = static_cast<MsgBusUdpNet*>(arg);
    const int got = net->conn.recv(net->ip, buffer, static_cast<size_t>(len));
    return got < 0 ? 0 : got;
}

MsgParser* mbu_parser_creat(MsgBusUdpNet* net) {
    T_MParserNew attr{};
    attr.start = k_start_bytes;
    attr.start_len = sizeof k_start_bytes;
    attr.header_len = MBU_HEADER_LEN;
    attr.max_len = MBU_MTU;
    attr.msg_encode = e_endian_big;
    attr.get_len_cb = mbu_parser_get_len_cb;
    attr.msg_read_cb = mbu_parser_read_cb;
    attr.ex_arg = net;
    return msg_parser_creat(&attr, malloc);
}

// Offset of an entry's header: 0 while unread, where the marker says after a partial
// read, -1 for anything else.
int32_t mbu_get_real_head(const uint8_t* entry) {
    if (entry[0] == k_fixed_45) return 0;
    if (entry[0] != k_read_mark) return -1;
    recv_list_flag mark;
    memcpy(&mark, entry, sizeof mark);
    return mark.h_offset <= MBU_MTU - MBU_HEADER_LEN ? mark.h_offset : -1;
}

bool mbu_find_recv_msg_cmp(const void* key, const void* data) {
    const auto* find = static_cast<const mbu_find*>(key);
    const auto* entry = static_cast<const uint8_t*>(data);
    const int32_t at = mbu_get_real_head(entry);
    if (at < 0) return false;
    const T_MsgBusHeader header = header_at(entry + at);
    if (header.dst_port != find->local_port) return false;
    if (find->dst_addr.sin_port != 0 && find->dst_addr.sin_port != header.src_port) return false;
    const uint32_t addr = find->dst_addr.sin_addr.s_addr;
    return addr == 0 || addr == 0xFFFFFFFFu || addr == header.src_ip;
}

// Interface resources; the parts already made are given back on failure.
void net_release(MsgBusUdpNet* net) {
    if (net->recv_buffer_list) c_list_delete(net->recv_buffer_list, nullptr);
    msg_parser_del(net->msg_parser, free);
    kq_lock_del(net->recv_lock);
    kq_lock_del(net->send_lock);
}

bool net_fill(MsgBusUdpNet* net, mbu_ip_addr ip, const T_MsgBusPhyConn* conn) {
    new (net) MsgBusUdpNet{};
    net->ip = ip;
    net->conn = *conn;
    net->recv_lock = kq_lock_creat();
    net->send_lock = kq_lock_creat();
    if (!net->recv_lock || !net->send_lock) return false;
    // A send-only interface never reads, so it needs neither cutter nor queue.
    if (!conn->recv) return true;
    net->msg_parser = mbu_parser_creat(net);
    net->recv_buffer_list = c_list_creat(MBU_RECV_QUEUE_LEN, MBU_MTU, malloc);
    if (!net->msg_parser || !net->recv_buffer_list) return false;
    c_list_set_free_func(net->recv_buffer_list, free);
    return true;
}

// Payload checks of a whole datagram from the cutter (its header already checked). The
// payload checksum field is zeroed in the frame, so the queued copy holds it as zero.
bool mbu_admit(const MsgBusUdpNet* net, uint8_t* frame, const char* func) {
    T_MsgBusHeader header = header_at(frame);
    const int32_t total_length = mbu_ntohs(header.total_length);
    // Checked before the payload is summed: the frame and the queue entries hold MBU_MTU bytes.
    if (total_length > MBU_MTU) {
        MBU_LOG(func, "(%lld) %s: MBU_MTU support %d, %d\n", static_cast<int>(total_length), static_cast<int>(MBU_MTU));
        return false;
    }
    const uint16_t origin_checksum = header.checksum;
    header.checksum = 0;
    memcpy(frame + offsetof(T_MsgBusHeader, checksum), &header.checksum, sizeof header.checksum);
    const uint32_t payload_len = static_cast<uint32_t>(total_length - MBU_HEADER_LEN);
    if (udp_part_checksum(header, frame + MBU_HEADER_LEN, payload_len) != origin_checksum) {
        MBU_LOG(func, "(%lld) %s:   crc fail\n");
        return false;
    }
    if (header.dst_ip != net->ip) {
        MBU_LOG(func, "(%lld) %s: not support route\n");
        return false;
    }
    return true;
}

// Appends the datagram; a full queue gives up its oldest entry for it.
void mbu_enqueue(MsgBusUdpNet* net, const uint8_t* frame, const char* func) {
    CList* list = net->recv_buffer_list;
    kq_lock_lock(net->recv_lock);
    if (c_list_push_back(list, frame) != e_func_status_ok) {
        if (c_list_empty(list)) {
            // Nothing to give up: the refusal cannot be the queue's length.
            MBU_LOG(func, "(%lld) %s: error list iter, push fail but not has el\n");
            MBU_LOG(func, "(%lld) %s:  err msg full, lost oldest\n");
        } else {
            const auto* oldest = static_cast<const uint8_t*>(c_list_begin(list).data);
            const int32_t at = mbu_get_real_head(oldest);
            const T_MsgBusHeader header = header_at(oldest + (at < 0 ? 0 : at));
            MBU_LOG(func, "(%lld) %s:  msg full, lost oldest src port %d, dst port%d\n\n",
                    static_cast<int>(mbu_ntohs(header.src_port)), static_cast<int>(mbu_ntohs(header.dst_port)));
        }
        c_list_pop_front(list);
        c_list_push_back(list, frame);
    }
    kq_lock_unlock(net->recv_lock);
}

// Copies from the matching entry at `it` (recv_lock held); see mbu_recvfrom.
int mbu_take(CListIter it, uint8_t* mem, int32_t want, sockaddr_in* from, const char* func) {
    auto* entry = static_cast<uint8_t*>(it.data);
    const int32_t at = mbu_get_real_head(entry);
    T_MsgBusHeader header = header_at(entry + at);
    const long buffer_len = static_cast<long>(mbu_ntohs(header.total_length)) - MBU_HEADER_LEN;
    if (buffer_len < 0 || at + MBU_HEADER_LEN + buffer_len > MBU_MTU) {
        MBU_LOG(func, "(%lld) %s: mbu_recvfrom err buffer_len %ld\n", buffer_len);
        kq_assert_run_out(func, MBU_FILE, 434, "buffer_len > 0", "goto error");
        // A damaged entry would stay at the head of its port's matches for good.
        c_list_erase(it);
        return -1;
    }
    const uint8_t* payload = entry + at + MBU_HEADER_LEN;
    int result;
    if (want >= buffer_len) {
        memcpy(mem, payload, static_cast<size_t>(buffer_len));
        c_list_erase(it);
        result = static_cast<int>(buffer_len);
    } else {
        // Only the header moves: it now sits directly before the unread payload.
        memcpy(mem, payload, static_cast<size_t>(want));
        const int32_t moved = at + want;
        header.total_length = mbu_htons(static_cast<uint16_t>(mbu_ntohs(header.total_length) - want));
        header.length = mbu_htons(static_cast<uint16_t>(mbu_ntohs(header.length) - want));
        memcpy(entry + moved, &header, sizeof header);
        const recv_list_flag mark{k_read_mark, static_cast<uint16_t>(moved)};
        memcpy(entry, &mark, sizeof mark);
        result = want;
    }
    from->sin_addr.s_addr = header.src_ip;
    from->sin_port = header.src_port;
    return result;
}

// Writes all of len bytes to the interface's stream; false when a call writes nothing.
bool mbu_phy_send_all(const MsgBusUdpNet* net, const void* data, int32_t len) {
    const auto* at = static_cast<const uint8_t*>(data);
    while (len > 0) {
        const int wrote = net->conn.send(net->ip, at, static_cast<size_t>(len));
        if (wrote <= 0) return false;
        const int32_t step = wrote < len ? wrote : len;
        at += step;
        len -= step;
    }
    return true;
}

// The port map entry of the socket's record goes only if it is still the socket's own.
void container_unregister(MsgBusUdpSocket* s) {
    MbuContainerMap* map = &s->local_net->recv_container_map;
    map->ref = static_cast<T_Container**>(map_get_(&map->base, port_key(&s->local_port)));
    if (map->ref && *map->ref == s->port_recv_size) map_remove_(&map->base, port_key(&s->local_port));
}

void container_register(MsgBusUdpSocket* s) {
    MbuContainerMap* map = &s->local_net->recv_container_map;
    map->tmp = s->port_recv_size;
    map_set_(&map->base, port_key(&s->local_port), &map->tmp, sizeof map->tmp);
}

void container_drop(MsgBusUdpSocket* s) {
    if (kq_lock_lock(map_lock())) {
        container_unregister(s);
        kq_lock_unlock(map_lock());
    }
    kq_container_deinit(s->port_recv_size);
    delete s->port_recv_size;
    s->port_recv_size = nullptr;
}

}  // namespace

MsgBusUdpNet* mbu_net_creat(mbu_ip_addr ip, const T_MsgBusPhyConn* conn) {
    if (!conn || !conn->send) {
        MBU_LOG(__func__, "(%lld) %s: no send function\n");
        return nullptr;
    }
    std::mutex* lock = map_lock();
    if (!kq_lock_lock(lock)) return nullptr;
    // An interface in use keeps its record: sockets, senders and the pump hold it.
    if (map_get_(&arp_map.base, ip_key(&ip))) {
        kq_lock_unlock(lock);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
        MBU_LOG(__func__, "(%lld) %s: ip %d.%d.%d.%d already registered\n", b[0], b[1], b[2], b[3]);
        return nullptr;
    }
    MsgBusUdpNet* net = nullptr;
    if (map_set_(&arp_map.base, ip_key(&ip), &arp_map.tmp, sizeof arp_map.tmp)) {
        net = static_cast<MsgBusUdpNet*>(map_get_(&arp_map.base, ip_key(&ip)));
        if (!net_fill(net, ip, conn)) {
            net_release(net);
            map_remove_(&arp_map.base, ip_key(&ip));
            net = nullptr;
        }
    }
    kq_lock_unlock(lock);
    if (!net) MBU_LOG(__func__, "(%lld) %s: no memory for a new interface\n");
    return net;
}

MsgBusUdpSocket* mbu_socket() { return new (std::nothrow) MsgBusUdpSocket{}; }

int mbu_settimeout_rx(MsgBusUdpSocket* s, uint32_t ms) {
    if (!s || !s->local_net) return -1;
    s->rx_timeout = ms;
    if (ms == 0) {
        if (s->port_recv_size) container_drop(s);
        return 0;
    }
    if (!s->port_recv_size) {
        s->port_recv_size = new (std::nothrow) T_Container{};
        if (!s->port_recv_size) return -1;
        kq_container_init(s->port_recv_size, 0xFFFF, true);
    }
    if (kq_lock_lock(map_lock())) {
        container_register(s);
        kq_lock_unlock(map_lock());
    }
    return 0;
}

int mbu_bind(MsgBusUdpSocket* s, sockaddr_in* name, socklen_t namelen) {
    if (!s || !name) return -1;
    if (static_cast<size_t>(namelen) != sizeof(struct sockaddr_in)) {
        kq_assert_str_out(__func__, MBU_FILE, 220, "namelen == sizeof(struct sockaddr_in)", "");
    }
    MsgBusUdpNet* net = msg_bus_arp(name->sin_addr.s_addr);
    if (!net) return -1;
    if (!s->port_recv_size) {
        s->local_net = net;
        s->local_port = name->sin_port;
        return 0;
    }
    // A recorded time-out follows the socket to its new address.
    if (!kq_lock_lock(map_lock())) return -1;
    container_unregister(s);
    s->local_net = net;
    s->local_port = name->sin_port;
    container_register(s);
    kq_lock_unlock(map_lock());
    return 0;
}

int mbu_recvfrom(MsgBusUdpSocket* s, void* mem, size_t len, int flags, sockaddr_in* from, socklen_t* fromlen) {
    (void)flags;
    (void)fromlen;
    // A length an int32 cannot hold is refused like one of 0 or less, not cut to 32 bits.
    int32_t want = 0;
    if (!range_fit(len, &want) || want <= 0) return 0;
    if (!s || !s->local_net || !s->local_net->recv_buffer_list || !mem || !from) return -1;
    MsgBusUdpNet* net = s->local_net;
    const mbu_find find{s->local_port, *from};
    if (!kq_lock_lock(net->recv_lock)) return -1;
    const CListIter it = c_list_find_cb(net->recv_buffer_list, &find, mbu_find_recv_msg_cmp);
    int result = -1;
    if (!c_list_end(it)) result = mbu_take(it, static_cast<uint8_t*>(mem), want, from, __func__);
    kq_lock_unlock(net->recv_lock);
    return result;
}

int mbu_sendto(MsgBusUdpSocket* s, const void* dataptr, size_t size, int flags, const sockaddr_in* to,
               socklen_t tolen) {
    (void)flags;
    (void)tolen;
    int32_t total = 0;
    if (!range_fit(size, &total) || total <= 0) {
        MBU_LOG(__func__, "(%lld) %s: sign_len fail\n");
        return 0;
    }
    if (!s || !dataptr || !to) return -1;
    // Datagrams always leave through the interface that the socket is bound to.
    if (!s->local_net || s->send_cache != s->local_net) {
        s->send_cache = s->local_net ? msg_bus_arp(s->local_net->ip) : nullptr;
        if (!s->send_cache) {
            MBU_LOG(__func__, "(%lld) %s: msg_bus_arp fail\n");
            return -1;
        }
    }
    MsgBusUdpNet* net = s->send_cache;
    const auto* data = static_cast<const uint8_t*>(dataptr);
    int32_t done = 0;
    bool failed = false;
    // -1 means no interface only; a send that could not even start sent nothing.
    if (!kq_lock_lock(net->send_lock)) return 0;
    while (done < total) {
        const int32_t chunk = total - done < MBU_MAX_PAYLOAD ? total - done : MBU_MAX_PAYLOAD;
        T_MsgBusHeader header;
        msg_bus_header_init(&header, data + done, chunk, net->g_identification++, net->ip, s->local_port, *to);
        // A datagram goes out whole or the send stops: the peer's cutter then loses at
        // most this one.
        if (!mbu_phy_send_all(net, &header, sizeof header) || !mbu_phy_send_all(net, data + done, chunk)) {
            failed = true;
            break;
        }
        done += chunk;
    }
    kq_lock_unlock(net->send_lock);
    if (!failed) return done;
    MBU_LOG(__func__, "(%lld) %s: phy send fail, sent %d of %d\n", static_cast<int>(done), static_cast<int>(total));
    return done;
}

void mbu_close(MsgBusUdpSocket* s) {
    if (!s) return;
    if (s->port_recv_size) container_drop(s);
    delete s;
}

int mbu_recv_net_msg(MsgBusUdpNet* net) {
    if (!net || !net->msg_parser) return 0;
    if (!Atomic_CompareAndSwap_u32(&net->atomic_lock, 1, 0)) return 0;
    auto* frame = static_cast<uint8_t*>(msg_parser_read_static(net->msg_parser));
    if (frame && mbu_admit(net, frame, __func__)) mbu_enqueue(net, frame, __func__);
    net->atomic_lock.store(0);
    return 0;
}

mbu_ip_addr msg_bus_dns(const char* name) {
    (void)name;
    return 0;
}

void msg_bus_ip_check_sum_cal(T_MsgBusHeader* header) { header->header_checksum = ip_part_checksum(*header); }
