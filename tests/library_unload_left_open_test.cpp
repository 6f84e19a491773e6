// An application should close its connections before it frees the library; one that
// does not must not lose their boxes for good. The test loads the shared library as an
// application does, opens a box on a serial port (a pty, or a COM port under Wine) and
// a box behind a hub, with connections or with direct connections, and frees the
// library without closing them. Afterwards no thread of the library is left, the
// hub's box is no longer linked, another process opens each box, and so does the
// library loaded again in this process. The process frees the library as the scan
// service's owner, or as a client of another process's service; with the links as
// they were opened, or with the hub's box link cut before (a connection has reopened
// it, a direct connection's stays down).
// ctest-resource-lock: scan_service
// ctest-resource-lock: discovery_port
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "my_socket/my_socket.h"
#include "support/sim/hub_simulator.h"
#include "support/tz9_child_end.h"
#include "support/tz9_child_process.h"
#include "support/tz9_enum_list.h"
#include "support/tz9_sdk_loaded.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_threads.h"
#include "support/tz9_wait.h"
#include "support/tz9_wine.h"

namespace {

using tz9test::SdkLoaded;

constexpr uint16_t k_library_discovery_port = 54366;
const char k_boxes_variable[] = "TZ9_TEST_LEFT_OPEN_BOXES";
const char k_box_info_request[] = "AT+box_info?\r\n";
// Far above what a child takes: only a stuck one runs into it.
constexpr int k_child_limit_ms = 4 * tz9test::k_generous_ms;
// A child Wine could not start is started again, a few times at most.
constexpr int k_starts = 4;

enum class Kind { connection, direct };
enum class Role { owner, client };  // of the scan service, when the library is freed
enum class Link { opened, cut };    // the hub's box link before the library is freed

struct LeftOpenCase {
    Kind kind;
    Role role;
    Link link;
};

std::string name_of(const LeftOpenCase& c) {
    return std::string(c.kind == Kind::connection ? "Connections" : "DirectConnections") +
           (c.role == Role::owner ? "Owner" : "Client") + (c.link == Link::opened ? "" : "LinkCut");
}

// The two boxes, as a parent tells its child through the environment.
struct Boxes {
    Kind kind = Kind::connection;
    std::string serial_port;
    tz9test::BoxConfig serial;  // its MAC and id; the rest as the simulator's defaults
    Tz9Mac hub_box = 0;

    std::string text() const {
        return std::to_string(static_cast<int>(kind)) + " " + serial_port + " " + serial.box_mac + " " +
               serial.box_id + " " + std::to_string(hub_box);
    }
    static Boxes from_environment() {
        Boxes b;
        const char* text = std::getenv(k_boxes_variable);
        if (text == nullptr) return b;
        std::istringstream in(text);
        int kind = 0;
        in >> kind >> b.serial_port >> b.serial.box_mac >> b.serial.box_id >> b.hub_box;
        b.kind = static_cast<Kind>(kind);
        return b;
    }
    void export_to_children() const {
#ifdef _WIN32
        _putenv_s(k_boxes_variable, text().c_str());
#else
        setenv(k_boxes_variable, text().c_str(), 1);
#endif
    }
};

// Boxes of the given kind opened through one loaded library, each only once the box
// has answered through it.
class BoxUser {
public:
    BoxUser(const SdkLoaded& sdk, Kind kind) : sdk_(sdk), kind_(kind) {}

    // Finds both boxes (the hub's through the scan service, the serial one imported as
    // a scan would have found it) and opens each; what failed, empty when none did.
    std::string open_both(const Boxes& boxes) {
        auto enumerate = sdk_.fn<const Tz9Device* (*)()>("tz9_sdk_enum_device");
        if (tz9test::enumerate_until_found(boxes.hub_box, enumerate) == nullptr) return "the hub's box is not listed";
        const tz9test::BoxSimulator described(boxes.serial);
        if (tz9test::import_sim_box(described, boxes.serial_port,
                                    sdk_.fn<tz9test::ImportScanListFn>("user_update_scan_list")) != 0)
            return "the serial box was not imported";
        if (!open_and_hear(tz9test::sim_box_mac(described))) return "the serial box was not opened or never answered";
        if (!open_and_hear(boxes.hub_box)) return "the hub's box was not opened or never answered";
        return "";
    }

    void close_all() {
        for (Tz9Handle* handle : connections_) sdk_.fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect")(handle);
        for (DeviceDirectHandle* handle : directs_)
            sdk_.fn<void (*)(DeviceDirectHandle*)>("tz9_sdk_disconnect_direct")(handle);
        connections_.clear();
        directs_.clear();
    }

private:
    bool open_and_hear(Tz9Mac mac) {
        return kind_ == Kind::connection ? connect_and_hear(mac) : connect_direct_and_hear(mac);
    }

    // A scan of the service may be probing the box just then, and the open refuses: an
    // application tries again, paced.
    template <class Open>
    static auto open_when_free(Open open) -> decltype(open()) {
        decltype(open()) handle = nullptr;
        tz9test::wait_until([&] { return (handle = open()) != nullptr; }, tz9test::k_generous_ms, 200);
        return handle;
    }

    // The connection hears the box's information reply, which says its recorder is linked.
    bool connect_and_hear(Tz9Mac mac) {
        auto connect = sdk_.fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect");
        Tz9Handle* handle = open_when_free([&] { return connect(mac, nullptr); });
        if (handle == nullptr) return false;
        connections_.push_back(handle);
        auto linked = sdk_.fn<bool (*)(Tz9Handle*)>("tz9_sdk_get_record_conn_state");
        return tz9test::wait_until([&] { return linked(handle); });
    }

    // The raw link carries the box's answer to an information request (asked again now
    // and then: a request may meet the port while it is still being set up).
    bool connect_direct_and_hear(Tz9Mac mac) {
        auto connect = sdk_.fn<DeviceDirectHandle* (*)(Tz9Mac)>("tz9_sdk_connect_direct");
        DeviceDirectHandle* handle = open_when_free([&] { return connect(mac); });
        if (handle == nullptr) return false;
        directs_.push_back(handle);
        sdk_.fn<void (*)(DeviceDirectHandle*, uint32_t)>("tz9_sdk_direct_set_recv_time_out")(handle, 50);
        auto send = sdk_.fn<int32_t (*)(DeviceDirectHandle*, const uint8_t*, int32_t)>("tz9_sdk_direct_send");
        auto recv = sdk_.fn<int32_t (*)(DeviceDirectHandle*, uint8_t*, int32_t)>("tz9_sdk_direct_recv");
        const std::string request = k_box_info_request;
        std::string heard;
        auto asked = std::chrono::steady_clock::time_point();
        return tz9test::wait_until([&] {
            if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(2)) {
                send(handle, reinterpret_cast<const uint8_t*>(request.data()), static_cast<int32_t>(request.size()));
                asked = std::chrono::steady_clock::now();
            }
            uint8_t buffer[512];
            const int32_t n = recv(handle, buffer, sizeof buffer);
            if (n > 0) heard.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
            if (heard.size() > 8192) heard.erase(0, heard.size() - 4096);
            return heard.find("box_info:{") != std::string::npos;
        });
    }

    const SdkLoaded& sdk_;
    Kind kind_;
    std::vector<Tz9Handle*> connections_;
    std::vector<DeviceDirectHandle*> directs_;
};

bool discovery_port_free() {
    MySocket::MyUdp probe;
    return probe.bind("", k_library_discovery_port) == MySocket::e_error_normal;
}

// ---- the children: other processes of the same user

// A child loads the library between the two probes of Wine's process-exit notifications,
// says "freed" once it has freed it, and ends the process itself (as tz9_wine.h asks),
// so that a stall in Wine's own exit is told apart from the library's.
class LoadedInChild {
public:
    LoadedInChild() : sdk_((tz9test::report_library_detach_end(), TZ9_SDK_LIBRARY)) {
        tz9test::report_process_detach();
    }
    const SdkLoaded& sdk() const { return sdk_; }
    [[noreturn]] void free_and_end() {
        const bool freed = sdk_.unload();
        if (freed) tz9test::child_say("freed");
        tz9test::report_exiting_thread();
        std::exit(freed && !::testing::Test::HasFailure() ? 0 : 1);
    }

private:
    SdkLoaded sdk_;
};

// Owns the scan service (hub discovery running) until the parent lets it go.
TEST(LeftOpenChild, DISABLED_OwnScanService) {
    const Boxes boxes = Boxes::from_environment();
    LoadedInChild child;
    ASSERT_TRUE(child.sdk().loaded());
    ASSERT_EQ(child.sdk().fn<int (*)()>("tz9_sdk_scan_service_start")(), 0);
    ASSERT_NE(tz9test::enumerate_until_found(boxes.hub_box,
                                             child.sdk().fn<const Tz9Device* (*)()>("tz9_sdk_enum_device")),
              nullptr);
    tz9test::child_say("owning");
    tz9test::child_wait_for_parent();
    child.free_and_end();
}

TEST(LeftOpenChild, DISABLED_OpenEachBox) {
    const Boxes boxes = Boxes::from_environment();
    LoadedInChild child;
    ASSERT_TRUE(child.sdk().loaded());
    BoxUser user(child.sdk(), boxes.kind);
    const std::string failed = user.open_both(boxes);
    EXPECT_EQ(failed, "");
    if (failed.empty()) tz9test::child_say("opened-both");
    user.close_all();
    child.free_and_end();
}

// ---- the parent

// A box on a serial port and one behind a hub, with names and addresses of their own:
// other runs may announce hubs beside this one.
struct Rig {
    std::mt19937 random{std::random_device{}()};
    const std::string tag = std::to_string(10000000 + random() % 90000000);
    tz9test::HubSimulator hub{"hub-left-open-" + tag, k_library_discovery_port,
                              "127.88." + std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254)};
    std::unique_ptr<tz9test::SimBoxOnPort> serial;
    Boxes boxes;

    explicit Rig(const LeftOpenCase& c) {
        tz9test::BoxConfig config;
        config.box_mac = "D1" + tag + "01";
        config.box_id = "2101" + config.box_mac;
        serial = std::make_unique<tz9test::SimBoxOnPort>(config);
        tz9test::HubBox box;
        box.id = "left-open-" + tag;
        box.box.box_mac = "D2" + tag + "02";
        box.box.box_id = "2101" + box.box.box_mac;
        hub.add_box(box);
        hub.start_announcing(100);
        boxes.kind = c.kind;
        boxes.serial_port = serial->port();
        boxes.serial = config;
        boxes.hub_box = std::stoull(box.box.box_mac, nullptr, 16);
    }
    tz9test::BoxSimRunner& hub_box() { return hub.runner("left-open-" + tag); }

    // Cuts the hub's box link: a connection reopens it (done once the box has been
    // synchronised again), a direct connection's stays down.
    bool cut_hub_box_link(Kind kind) {
        tz9test::BoxSimulator& box = hub.box("left-open-" + tag);
        const int synced = box.commands_starting("AT+sync_time=");
        hub_box().link().drop_peer();
        if (kind == Kind::direct) return true;
        return tz9test::wait_until([&] { return box.commands_starting("AT+sync_time=") > synced; });
    }
};

// How a child ended. A child that freed the library and then stalled in Wine's own
// exit has done its part.
struct Outcome {
    tz9test::ChildEnd end = tz9test::ChildEnd::hung;
    bool ok = false;
    std::string text;  // its output, with what went wrong in front
};

Outcome outcome(tz9test::ChildProcess& child) {
    Outcome o;
    int code = -1;
    o.end = tz9test::watch_child_end(child, k_child_limit_ms, &code);
    o.text = child.output();
    const bool freed = o.text.find("TZ9:freed") != std::string::npos;
    if (o.end == tz9test::ChildEnd::wine_exit_lock && freed) {
        o.ok = true;
    } else if (o.end != tz9test::ChildEnd::in_time) {
        o.text = "the child did not end in time:\n" + o.text;
    } else if (code != 0) {
        o.text = "the child failed (" + std::to_string(code) + "):\n" + o.text;
    } else {
        o.ok = true;
    }
    return o;
}

// Runs the child that opens each box.
Outcome run_opening_child() {
    Outcome o;
    for (int start = 1; start <= k_starts; ++start) {
        tz9test::ChildProcess child("LeftOpenChild.DISABLED_OpenEachBox", true);
        o = outcome(child);
        if (o.end != tz9test::ChildEnd::wine_no_start) return o;
    }
    o.text = "the child never ran:\n" + o.text;
    return o;
}

class LibraryUnloadLeftOpen : public ::testing::TestWithParam<LeftOpenCase> {};

TEST_P(LibraryUnloadLeftOpen, FreedLibraryLeavesNoThreadAndGivesTheBoxesBack) {
    const LeftOpenCase c = GetParam();
    // Before any thread: the children then share this process's runtime directory.
    tz9test::private_runtime_for_loaded_library();
    if (!discovery_port_free())
        GTEST_SKIP() << "discovery port " << k_library_discovery_port << " taken by another program";
    Rig rig(c);
    if (!rig.serial->available()) GTEST_SKIP() << "no serial port link for a box here";
    rig.boxes.export_to_children();
    std::unique_ptr<tz9test::ChildProcess> owner;
    if (c.role == Role::client) {
        owner = tz9test::start_child_saying("LeftOpenChild.DISABLED_OwnScanService", "owning");
        ASSERT_NE(owner, nullptr) << "no other process owns the scan service";
    }
    const int threads_before = tz9test::own_thread_count();
    ASSERT_GT(threads_before, 0);
    auto threads_as_before = [threads_before] { return tz9test::own_thread_count() == threads_before; };

    SdkLoaded sdk(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(sdk.loaded());
    {
        BoxUser forgetful(sdk, c.kind);
        ASSERT_EQ(forgetful.open_both(rig.boxes), "");
        if (c.link == Link::cut) {
            ASSERT_TRUE(rig.cut_hub_box_link(c.kind)) << "the connection did not reopen";
        }
        // The application forgets both.
    }
    ASSERT_TRUE(sdk.unload());
    EXPECT_TRUE(tz9test::wait_until(threads_as_before))
        << tz9test::own_thread_count() << " threads after the unload, " << threads_before << " before the load";
    EXPECT_TRUE(tz9test::wait_until([&] { return !rig.hub_box().link().has_peer(); }))
        << "the hub's box is still linked";

    const Outcome child = run_opening_child();
    EXPECT_TRUE(child.ok && child.text.find("TZ9:opened-both") != std::string::npos) << child.text;

    SdkLoaded again(TZ9_SDK_LIBRARY);
    ASSERT_TRUE(again.loaded());
    BoxUser user(again, c.kind);
    EXPECT_EQ(user.open_both(rig.boxes), "") << "loaded again in the same process";
    user.close_all();
    ASSERT_TRUE(again.unload());
    EXPECT_TRUE(tz9test::wait_until(threads_as_before))
        << tz9test::own_thread_count() << " threads after the second unload, " << threads_before << " before";
    if (owner) {
        owner->release();
        const Outcome owned = outcome(*owner);
        EXPECT_TRUE(owned.ok) << "the service's owner: " << owned.text;
    }
}

std::vector<LeftOpenCase> all_cases() {
    std::vector<LeftOpenCase> cases;
    for (Kind kind : {Kind::connection, Kind::direct})
        for (Role role : {Role::owner, Role::client})
            for (Link link : {Link::opened, Link::cut}) cases.push_back({kind, role, link});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Case, LibraryUnloadLeftOpen, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<LeftOpenCase>& info) { return name_of(info.param); });

}  // namespace
