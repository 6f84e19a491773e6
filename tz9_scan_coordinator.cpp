#include "tz9_scan_coordinator.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cpp_log.h"
#include "kq_log.h"
#include "kq_os/kq_kept_at_exit.h"
#include "kq_os/kq_plat_thread.h"
#include "kq_time.h"
#include "serial_ab/serial_net.h"
#include "tz9_scan_os.h"
#include "tz9_scan_owner_flag.h"
#include "tz9_scan_wire.h"

namespace {

using tz9_scan_wire::Json;
using tz9_scan_wire::made;
using tz9_scan_wire::parse;
using tz9_scan_wire::print;
namespace os = tz9_scan_os;

const char kFailureReply[] = "{\"version\":1,\"status\":1}";

std::atomic<bool> enabled{false};
std::atomic<bool> serving{false};  // this process's election thread owns the service
thread_local int last_status = 0;

std::mutex seam_lock;
std::string name_suffix;    // test seam
std::string expected_user;  // test seam

void current_seams(std::string& suffix, std::string& user) {
    std::lock_guard<std::mutex> lock(seam_lock);
    suffix = name_suffix;
    user = expected_user;
}

struct IdentityDelete {
    void operator()(os::Identity* identity) const { os::identity_free(identity); }
};
struct ChannelClose {
    void operator()(os::Channel* channel) const { os::channel_close(channel); }
};
struct ServerFree {
    void operator()(os::Server* server) const { os::server_free(server); }
};

// No service can be had at all for this user (the private directory is
// refused): reported once where it was found, so the callers stay silent.
class Unavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The caller stopped its request (its port is being closed): nothing to report.
class Stopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How often a request that can be stopped looks at its stop while it waits its turn.
constexpr std::chrono::milliseconds k_stop_step{10};

bool is_number(const cJSON* item, double value) { return cJSON_IsNumber(item) && item->valuedouble == value; }

bool is_text(const cJSON* item, const char* value) {
    return cJSON_IsString(item) && std::strcmp(item->valuestring, value) == 0;
}

const cJSON* member(const cJSON* object, const char* key) { return cJSON_GetObjectItemCaseSensitive(object, key); }

void add(cJSON* object, const char* key, cJSON* item) {
    if (item == nullptr || !cJSON_AddItemToObject(object, key, item)) {
        cJSON_Delete(item);
        throw std::runtime_error("JSON allocation failed");
    }
}

// The box and port texts that the registry holds for a MAC. Taken whole rather
// than through buffers sized when the device was learnt: a box that reports a
// longer text later (a new box name) must not fail every later request.
void registry_texts(const std::string& port, Tz9Mac mac, std::string& box, std::string& port_text) {
    try {
        DeviceInfo record = tz9_registered_port(mac);
        box = record.info;
        port_text = record.port_info.to_json();
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("Cannot export scan metadata for port " + port);
    }
}

// One device item per entry, in port-name order, with the registry's texts of its box.
Json snapshot(const DevicesType& devices) {
    Json array = made(cJSON_CreateArray());
    for (const auto& entry : devices) {
        const Tz9Device& record = entry.second;
        std::string box, port;
        registry_texts(entry.first, record.mac, box, port);
        char mac[17];
        std::snprintf(mac, sizeof(mac), "%016llx", static_cast<unsigned long long>(record.mac));
        Tz9Name hub = record.hub_name;
        hub.str[sizeof(hub.str) - 1] = '\0';
        Json item = made(cJSON_CreateObject());
        add(item.get(), "mac", cJSON_CreateString(mac));
        add(item.get(), "slot", cJSON_CreateNumber(record.slot));
        add(item.get(), "hub", cJSON_CreateString(hub.str));
        add(item.get(), "type", cJSON_CreateNumber(record.device_type));
        add(item.get(), "busy", cJSON_CreateNumber(record.conn_state));
        add(item.get(), "box", cJSON_CreateString(box.c_str()));
        add(item.get(), "port", cJSON_CreateString(port.c_str()));
        if (!cJSON_AddItemToArray(array.get(), item.get())) throw std::runtime_error("JSON allocation failed");
        item.release();
    }
    return array;
}

bool is_mac_text(const char* text) {
    if (std::strlen(text) != 16) return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (std::strchr("0123456789abcdefABCDEF", *c) == nullptr) return false;
    }
    return true;
}

// Checks one device item and imports it into this process's registry; throws
// the reason when the item is refused.
void import_item(const cJSON* item, DevicesType& result) {
    const cJSON* mac = member(item, "mac");
    const cJSON* hub = member(item, "hub");
    const cJSON* box = member(item, "box");
    const cJSON* port = member(item, "port");
    const cJSON* slot = member(item, "slot");
    const cJSON* type = member(item, "type");
    const cJSON* busy = member(item, "busy");
    if (!cJSON_IsString(mac) || !cJSON_IsString(hub) || !cJSON_IsString(box) || !cJSON_IsString(port) ||
        !cJSON_IsNumber(slot) || !cJSON_IsNumber(type) || !cJSON_IsNumber(busy))
        throw std::runtime_error("Invalid device fields");
    if (!is_mac_text(mac->valuestring)) throw std::runtime_error("Invalid MAC");
    Tz9Device record;
    std::memset(&record, 0, sizeof(record));
    record.mac = std::strtoull(mac->valuestring, nullptr, 16);
    record.slot = slot->valueint;
    record.device_type = type->valueint;
    record.conn_state = busy->valueint;
    tz9_put_text(record.hub_name.str, hub->valuestring);
    std::string box_text = box->valuestring;
    std::string port_text = port->valuestring;
    record.box_info_len = scan_info_capacity(box_text.size());
    record.port_info_len = scan_info_capacity(port_text.size());
    PortInfoAb description;
    bool readable = PortInfoAb::from_json(port_text, description);
    if (!readable || user_update_scan_list(record, box_text.c_str(), static_cast<int>(box_text.size()),
                                           port_text.c_str(), static_cast<int>(port_text.size())) != 0)
        throw std::runtime_error("Invalid device metadata: port=" + description.port + " mac=" + mac->valuestring +
                                 " type=" + std::to_string(record.device_type));
    result[description.port] = record;
}

// Imports each device item into this process's registry. An item the registry
// refuses is logged and skipped: one bad box must not hide the others from
// every process that enumerates through the service.
DevicesType import_snapshot(const cJSON* array) {
    if (!cJSON_IsArray(array)) throw std::runtime_error("Invalid device list");
    DevicesType result;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        try {
            import_item(item, result);
        } catch (const std::runtime_error& e) {
            KQ_LOG("%s; device item skipped", e.what());
        }
    }
    return result;
}

Json reply_head() {
    Json reply = made(cJSON_CreateObject());
    add(reply.get(), "version", cJSON_CreateNumber(1));
    add(reply.get(), "status", cJSON_CreateNumber(0));
    return reply;
}

// The owner's answer to one request; every field of the request is checked. Empty
// when the service stopped during the scan: that client is left unanswered, so it asks
// again, of the next owner, rather than take a partial list for the whole.
std::string answer(const std::string& request, const std::function<bool()>& stopped) {
    try {
        Json tree = parse(request);
        const cJSON* root = tree.get();
        bool version_1 = is_number(member(root, "version"), 1);
        if (version_1 && is_text(member(root, "op"), "GET_PORT")) {
            start_tz9_discovery();
            const cJSON* port = member(root, "port");
            PortInfoAb info;
            if (!cJSON_IsString(port) || !get_discovered_net_port(port->valuestring, info))
                throw std::runtime_error("Port not present in live discovery");
            Json reply = reply_head();
            add(reply.get(), "port_info", cJSON_CreateString(info.to_json().c_str()));
            return print(reply.get());
        }
        const cJSON* hub = member(root, "hub");
        const cJSON* all = member(root, "all");
        if (!version_1 || !is_text(member(root, "op"), "GET_DEVICES") || !cJSON_IsString(hub) || !cJSON_IsBool(all))
            throw std::runtime_error("Bad request");
        import_snapshot(member(root, "known"));
        if (stopped()) return std::string();
        start_tz9_discovery();
        DevicesType found = update_all_devices(hub->valuestring, cJSON_IsTrue(all), stopped);
        if (stopped()) return std::string();
        Json reply = reply_head();
        add(reply.get(), "devices", snapshot(found).release());
        return print(reply.get());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "TZ9 scan request: %s\n", e.what());
        return kFailureReply;
    }
}

class Coordinator {
public:
    Coordinator() = default;
    ~Coordinator() { stop(); }
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;

    int start();
    void stop();
    // stop (may be null) ends the request soon once stopped: a failure for the caller.
    DevicesType query(const std::string& name, bool all, PortInfoAb* port_out, PortOpenStop* stop = nullptr);

private:
    void identify();
    void run();
    void serve(const os::Claim& claim);

    std::mutex lifecycle;
    os::Stop* stop_event = nullptr;
    KqPlatThread election;  // joinable while the library unloads
    bool election_started = false;
    std::unique_ptr<os::Identity, IdentityDelete> identity;
    std::string identity_suffix;
    std::string identity_user;
    DevicesType known;
};

// The port listing's system calls, used once by the thread that starts the service
// (the application's): the first use of some looks a module up (SetupAPI under Wine),
// which waits for the loader lock, and the election thread must never be the first
// while the library may be freed.
void prepare_port_listing() {
    static std::once_flag listed;
    std::call_once(listed, [] { (void)ListSerialPort::list_ports(); });
}

Coordinator& coordinator() {
    // The logger is built first, so it outlives the coordinator, which logs while it stops;
    // and discovery's stopper, so that the coordinator stops its scan (which uses
    // discovery) first: the scan then ends at once, whatever port it is at.
    AsyncLogger::get_ins();
    tz9_discovery_stopper_make();
    // The process exit only stops the service: an application thread may be scanning.
    static KqKeptAtExit<Coordinator> instance([](Coordinator& c) { c.stop(); });
    return instance.get();
}

void Coordinator::identify() {
    std::string suffix, user;
    current_seams(suffix, user);
    if (identity && suffix == identity_suffix && user == identity_user) return;
    identity.reset(os::identity_make(suffix, user));
    identity_suffix = suffix;
    identity_user = user;
}

int Coordinator::start() {
    std::lock_guard<std::mutex> lock(lifecycle);
    if (enabled) return 0;
    try {
        prepare_port_listing();
        identify();
        stop_event = os::stop_make();
        if (stop_event == nullptr) return 1;
        election.start([this] { run(); });
        election_started = true;
        enabled = true;
        return 0;
    } catch (const std::exception&) {
        os::stop_free(stop_event);
        stop_event = nullptr;
        return 1;
    }
}

void Coordinator::stop() {
    std::lock_guard<std::mutex> lock(lifecycle);
    enabled = false;
    if (election_started) {
        os::stop_set(stop_event);
        election.join_at_unload();
        election_started = false;
    }
    os::stop_free(stop_event);
    stop_event = nullptr;
}

void Coordinator::run() {
    for (;;) {
        if (os::stop_wait(stop_event, 0)) return;
        unsigned long error = 0;
        std::string unavailable;
        os::Claim* claim = os::claim_open(*identity, error, unavailable);
        if (claim == nullptr) {
            // A refused private directory is not written again at every try.
            if (unavailable.empty()) std::fprintf(stderr, "TZ9 scan mutex error: %lu\n", error);
            os::stop_wait(stop_event, 250);
            continue;
        }
        if (os::claim_wait(claim, stop_event) != os::ClaimWait::taken) {
            os::claim_close(claim);
            return;
        }
        tz9_scan_service_owner_thread_set(true);
        try {
            serve(*claim);
        } catch (...) {
            // The owner gives up and competes again; nothing is lost but this round.
        }
        stop_tz9_discovery();
        serving = false;
        tz9_scan_service_owner_thread_set(false);
        os::claim_release(claim);
        os::stop_wait(stop_event, 250);
        os::claim_close(claim);
    }
}

void Coordinator::serve(const os::Claim& claim) {
    unsigned long error = 0;
    std::unique_ptr<os::Server, ServerFree> server(os::server_make(*identity, claim, error));
    if (!server) {
        std::fprintf(stderr, "TZ9 scan pipe creation error: %lu\n", error);
        return;
    }
    // Only now: a process that sees this one serving finds its service there.
    serving = true;
    bool accept_failing = false;
    while (!os::stop_wait(stop_event, 0)) {
        os::Accept accepted = os::server_accept(server.get(), stop_event, error);
        if (accepted == os::Accept::fatal) return;
        if (accepted == os::Accept::exhausted) {
            // The client stays queued, so trying again at once would spin until
            // the cause (no descriptors left, say) goes away.
            if (!accept_failing) std::fprintf(stderr, "TZ9 scan accept error: %lu\n", error);
            accept_failing = true;
            os::stop_wait(stop_event, 250);
            continue;
        }
        accept_failing = false;
        os::Channel* channel = os::server_channel(server.get());
        std::string request;
        // A client that gave up while it waited in the queue is not served: its
        // scan would only delay the clients that still wait.
        if (accepted == os::Accept::connected && tz9_scan_wire::message(channel, request, false, stop_event) &&
            !os::channel_peer_gone(channel)) {
            std::string reply = answer(request, [this] { return os::stop_wait(stop_event, 0); });
            if (!reply.empty() && tz9_scan_wire::message(channel, reply, true, stop_event)) {
                char ack = 0;
                os::channel_transfer(channel, &ack, 1, false, stop_event, tz9_scan_wire::transfer_limit_ms);
            }
        }
        os::server_disconnect(server.get());
    }
}

std::string build_request(const std::string& name, bool all, bool port_request, const DevicesType& known) {
    Json request = made(cJSON_CreateObject());
    add(request.get(), "version", cJSON_CreateNumber(1));
    add(request.get(), "op", cJSON_CreateString(port_request ? "GET_PORT" : "GET_DEVICES"));
    if (port_request) add(request.get(), "port", cJSON_CreateString(name.c_str()));
    add(request.get(), "hub", cJSON_CreateString(name.c_str()));
    add(request.get(), "all", cJSON_CreateBool(port_request ? false : all));
    add(request.get(), "known", snapshot(known).release());
    return print(request.get());
}

DevicesType Coordinator::query(const std::string& name, bool all, PortInfoAb* port_out, PortOpenStop* stop) {
    // A request that can be stopped does not wait out another thread's request: it
    // tries for its turn, looking at its stop in between.
    std::unique_lock<std::mutex> lock(lifecycle, std::defer_lock);
    if (stop == nullptr) lock.lock();
    while (!lock.owns_lock() && !lock.try_lock()) {
        if (stop->stopped()) throw Stopped("Request stopped");
        std::this_thread::sleep_for(k_stop_step);
    }
    if (!enabled) throw std::runtime_error("Coordinator stopped");
    std::string request = build_request(name, all, port_out != nullptr, known);
    const KqTimeMs deadline = get_cur_time_ms() + tz9_scan_wire::request_limit_ms;
    std::string reply;
    for (;;) {
        if (get_cur_time_ms() >= deadline) throw std::runtime_error("Scan service unavailable");
        if (stop != nullptr && stop->stopped()) throw Stopped("Request stopped");
        os::Channel* opened = nullptr;
        unsigned long error = 0;
        std::string unavailable;
        os::Open result = os::client_open(*identity, opened, error, unavailable);
        if (result == os::Open::busy) {
            os::client_wait(*identity, 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            continue;
        }
        if (result == os::Open::foreign) throw std::runtime_error("Scan service run by another user");
        if (result == os::Open::unavailable) throw Unavailable(unavailable);
        if (result == os::Open::error) throw std::runtime_error("Pipe open error " + std::to_string(error));
        std::unique_ptr<os::Channel, ChannelClose> channel(opened);
        if (!tz9_scan_wire::message(channel.get(), request, true, stop_event) ||
            !tz9_scan_wire::message(channel.get(), reply, false, stop_event)) {
            // The server went away or refused this exchange; a short pause keeps
            // the retries from spinning until the deadline.
            channel.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            continue;
        }
        char ack = 1;
        os::channel_transfer(channel.get(), &ack, 1, true, stop_event, tz9_scan_wire::transfer_limit_ms);
        break;
    }
    Json tree = parse(reply);
    if (!is_number(member(tree.get(), "version"), 1) || !is_number(member(tree.get(), "status"), 0))
        throw std::runtime_error("Scan request failed");
    if (port_out != nullptr) {
        const cJSON* text = member(tree.get(), "port_info");
        PortInfoAb info;
        if (!cJSON_IsString(text) || !PortInfoAb::from_json(text->valuestring, info) || info.port != name)
            throw std::runtime_error("Invalid synchronized port metadata");
        *port_out = info;
        return {};
    }
    DevicesType imported = import_snapshot(member(tree.get(), "devices"));
    for (const auto& entry : imported) known[entry.first] = entry.second;
    return imported;
}

}  // namespace

int tz9_scan_service_start_recorded() {
    int result = 1;
    try {
        result = coordinator().start();
    } catch (...) {
    }
    last_status = result;
    return result;
}

void tz9_scan_service_stop_now() {
    try {
        coordinator().stop();
    } catch (...) {
    }
}

int tz9_scan_service_last_status() { return last_status; }

DevicesType tz9_scan_remote_devices(const std::string& hub, bool all) {
    last_status = 1;
    try {
        if (!enabled && coordinator().start() != 0) throw std::runtime_error("Unable to start scan coordinator");
        DevicesType found = coordinator().query(hub, all, nullptr);
        last_status = 0;
        return found;
    } catch (const Unavailable&) {
        return {};
    } catch (const std::exception& e) {
        tz9_scan_request_failed(e.what());
        return {};
    }
}

void tz9_scan_request_failed(const char* what) {
    std::fprintf(stderr, "TZ9 scan: %s\n", what);
    last_status = 1;
}

bool tz9_sync_net_port(const std::string& port, PortInfoAb& out, PortOpenStop* stop) {
    if (tz9_scan_service_owner_thread()) return get_discovered_net_port(port, out);
    try {
        // Started only when idle: start waits its turn behind another thread's request.
        if (!enabled && coordinator().start() != 0) return false;
        coordinator().query(port, false, &out, stop);
        return true;
    } catch (const Unavailable&) {
        return false;
    } catch (const Stopped&) {
        return false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "TZ9 port sync: %s\n", e.what());
        return false;
    }
}

bool tz9_scan_coordinator_enabled() { return enabled; }

bool tz9_scan_coordinator_serving() { return serving; }

void tz9_scan_set_name_suffix(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(seam_lock);
    name_suffix = suffix;
}

void tz9_scan_set_expected_user(const std::string& user) {
    std::lock_guard<std::mutex> lock(seam_lock);
    expected_user = user;
}
