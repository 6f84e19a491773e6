// tz9_demo: the library as an application uses it, through Tz9SDK.h only.
//
//   tz9_demo [--seconds S] [--boxes N]
//       finds the boxes through the scan service (USB boxes and boxes behind network
//       hubs), connects to each, acquires for S seconds (default 10) and prints a
//       line per box every second, then each box's statistics.
//   tz9_demo --pty PORT --box-info JSON [--seconds S]
//       the same for one box whose scan data the application already has (here: a
//       simulated box on a pseudo-terminal), imported with user_update_scan_list.
//   --log PATH   where the library's own log lines go (default tz9_demo.log here); the
//                file is kept and its path printed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tz9SDK.h"

namespace {

// What the callbacks of one box count; they run on the box's own I/O thread. The list
// is complete before the first connection, so callbacks only ever read it.
struct BoxView {
    std::atomic<Tz9Handle*> handle{nullptr};
    Tz9Device device{};
    std::atomic<int64_t> packets{0};
    std::atomic<int64_t> samples{0};
    std::atomic<int64_t> lost{0};
    std::atomic<int64_t> triggers{0};
    std::atomic<bool> box_linked{false};
    std::atomic<bool> recorder_linked{false};
    int64_t samples_before = 0;  // main thread only: the rate column's last reading
};

// The recorder-link callbacks wake the main thread, which starts acquisition only on a
// linked recorder (the box refuses it before).
std::mutex g_link_mutex;
std::condition_variable g_link_changed;

std::vector<BoxView*> g_boxes;

BoxView* view_of(Tz9Handle* handle) {
    for (BoxView* box : g_boxes) {
        if (box->handle == handle) return box;
    }
    return nullptr;
}

void on_data(Tz9Handle* handle, Tz9NotifyData* data) {
    if (BoxView* box = view_of(handle)) {
        ++box->packets;
        box->samples += data->eeg_count;
    }
}
void on_trigger(Tz9Handle* handle, int64_t, int32_t, uint32_t) {
    if (BoxView* box = view_of(handle)) ++box->triggers;
}
bool on_lost(Tz9Handle* handle, int64_t, int64_t pkg_lost, int64_t) {
    if (BoxView* box = view_of(handle)) box->lost += pkg_lost;
    return false;  // the gap is not filled by the application
}
void on_box_up(Tz9Handle* handle) {
    if (BoxView* box = view_of(handle)) box->box_linked = true;
}
void on_box_down(Tz9Handle* handle) {
    if (BoxView* box = view_of(handle)) box->box_linked = false;
}
void set_recorder_linked(Tz9Handle* handle, bool linked) {
    if (BoxView* box = view_of(handle)) {
        std::lock_guard<std::mutex> lock(g_link_mutex);
        box->recorder_linked = linked;
    }
    g_link_changed.notify_all();
}
void on_recorder_up(Tz9Handle* handle) { set_recorder_linked(handle, true); }
void on_recorder_down(Tz9Handle* handle) { set_recorder_linked(handle, false); }

bool wait_recorder_linked(BoxView* box, int seconds) {
    std::unique_lock<std::mutex> lock(g_link_mutex);
    return g_link_changed.wait_for(lock, std::chrono::seconds(seconds), [box] { return box->recorder_linked.load(); });
}

// Why the box refused acquisition, as far as the application can see it.
const char* refusal_reason(Tz9Handle* handle, const BoxView* box) {
    if (!box->box_linked) return "the box link is down";
    if (!tz9_sdk_get_record_conn_state(handle)) return "the recorder is not linked to the box";
    if (tz9_sdk_get_recoder_eeg_sample_rate(handle) == 0.0) return "the box reports no known recorder type";
    return "the command could not be written to the box";
}
void on_record_start(Tz9Handle*) {}
void on_record_stop(Tz9Handle*) {}
void on_timeout(Tz9Handle* handle, int64_t) {
    if (view_of(handle)) printf("  (no data for a while)\n");
}

FILE* g_log = nullptr;
void to_log_file(const char* text, size_t len) { fwrite(text, 1, len, g_log); }

// Scans until `want` boxes are seen or 20 s pass: hubs announce themselves first.
std::vector<Tz9Device> find_boxes(size_t want) {
    std::vector<Tz9Device> found;
    for (int attempt = 0; attempt < 20 && found.size() < want; ++attempt) {
        found.clear();
        for (const Tz9Device* d = tz9_sdk_enum_device(); d->mac != 0; ++d) found.push_back(*d);
        if (found.size() < want) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return found;
}

// Imports one box the application already knows: its box_info text and port.
bool import_box(const char* port, const char* box_info, Tz9Device* device) {
    const char* mac_at = strstr(box_info, "\"boxMac\":\"");
    if (!mac_at) return false;
    memset(device, 0, sizeof *device);
    device->mac = strtoull(mac_at + 10, nullptr, 16);
    strcpy(device->hub_name.str, "pc_usb_default");  // a local serial port
    std::string port_json = std::string("{\"port\":\"") + port +
                            "\",\"description\":\"simulated box\",\"hardware_id\":\"USB\\\\VID_303A&PID_4001\","
                            "\"hub_name\":\"pc_usb_default\",\"slot_id\":0}";
    return user_update_scan_list(*device, box_info, static_cast<int>(strlen(box_info)), port_json.c_str(),
                                 static_cast<int>(port_json.size())) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    size_t want = 1;
    const char* pty = nullptr;
    const char* box_info = nullptr;
    const char* log_path = "tz9_demo.log";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--boxes")) want = static_cast<size_t>(atoi(argv[i + 1]));
        else if (!strcmp(argv[i], "--pty")) pty = argv[i + 1];
        else if (!strcmp(argv[i], "--box-info")) box_info = argv[i + 1];
        else if (!strcmp(argv[i], "--log")) log_path = argv[i + 1];
    }

    printf("liblibTz9SDK %s\n", tz9_sdk_get_version());
    g_log = fopen(log_path, "w");
    if (g_log) {
        tz9_sdk_set_print_func(to_log_file);  // the library's own lines go to a file
        std::error_code error;
        std::filesystem::path full = std::filesystem::absolute(log_path, error);
        printf("library log (kept): %s\n", error ? log_path : full.string().c_str());
    } else {
        printf("library log: standard output (%s cannot be written)\n", log_path);
    }

    std::vector<Tz9Device> devices;
    if (pty && box_info) {
        Tz9Device device;
        if (!import_box(pty, box_info, &device)) {
            fprintf(stderr, "the box data was refused\n");
            return 1;
        }
        devices.push_back(device);
    } else {
        tz9_sdk_scan_service_start();
        devices = find_boxes(want);
    }
    printf("found %zu box(es)\n", devices.size());
    if (devices.empty()) {
        // The usual cause with the hub simulator: another program holds the discovery port.
        printf("no box: the library log says more; a hub is heard only while UDP port 54366 is free\n");
        return 1;
    }

    for (const Tz9Device& device : devices) {
        g_boxes.push_back(new BoxView);
        g_boxes.back()->device = device;
    }
    for (BoxView* box : g_boxes) {
        const Tz9Device& device = box->device;
        Tz9Handle* handle = tz9_sdk_connect(device.mac, nullptr);  // host time: wall-clock ms
        box->handle = handle;
        if (!handle) {
            printf("box %s: could not connect\n", tz9_mac_to_str(device.mac).str);
            continue;
        }
        tz9_sdk_register_data_notify(handle, on_data);
        tz9_sdk_register_trigger_notify(handle, on_trigger);
        tz9_sdk_set_pkg_lost_notify(handle, on_lost);
        tz9_sdk_register_box_conn_notify(handle, on_box_up, on_box_down);
        tz9_sdk_register_conn_notify(handle, on_recorder_up, on_recorder_down);
        tz9_sdk_register_record_state_notify(handle, on_record_start, on_record_stop);
        tz9_sdk_set_data_timeout(handle, 3000, on_timeout);
        printf("box %s (%s, slot %d): recorder %s, %.0f Hz, %d channels\n", tz9_mac_to_str(device.mac).str,
               device.hub_name.str, device.slot, tz9_sdk_get_recoder_name(handle).str,
               tz9_sdk_get_recoder_eeg_sample_rate(handle), tz9_sdk_get_recoder_eeg_channel_count(handle));
    }
    for (BoxView* box : g_boxes) {
        if (!box->handle) continue;
        if (!wait_recorder_linked(box, 20)) {
            printf("box %s: acquisition not started: the recorder did not link within 20 s\n",
                   tz9_mac_to_str(box->device.mac).str);
            continue;
        }
        E_Tz9SdkStatus status = tz9_sdk_start_acq(box->handle);
        if (status != e_tz9_sdk_ok)
            printf("box %s: acquisition refused (status %d): %s\n", tz9_mac_to_str(box->device.mac).str,
                   static_cast<int>(status), refusal_reason(box->handle, box));
    }

    printf("packets, lost and triggers count from the start of acquisition; rate is the EEG samples\n"
           "per channel received in the last second; box and recorder are the two link states\n");
    printf(" time  box               packets  rate/1s (Hz)    lost  triggers  box   recorder\n");
    for (int second = 1; second <= seconds; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (BoxView* box : g_boxes) {
            if (!box->handle) continue;
            int64_t samples = box->samples.load();
            printf("%4ds  %-16s %8lld  %12.1f  %6lld  %8lld  %-4s  %s\n", second,
                   tz9_mac_to_str(box->device.mac).str, static_cast<long long>(box->packets.load()),
                   static_cast<double>(samples - box->samples_before), static_cast<long long>(box->lost.load()),
                   static_cast<long long>(box->triggers.load()), box->box_linked ? "up" : "down",
                   box->recorder_linked ? "up" : "down");
            box->samples_before = samples;
        }
        fflush(stdout);
    }

    for (BoxView* box : g_boxes) {
        if (!box->handle) continue;
        tz9_sdk_stop_acq(box->handle);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the record ends on the next pass
    printf("statistics (JSON): startNotifyId/endNotifyId = notify ids of a split's first and last packet "
           "(0 = the record's first), allLost = packets lost in the whole record\n");
    for (BoxView* box : g_boxes) {
        if (box->handle) {
            printf("box %s sample rate: %s\n", tz9_mac_to_str(box->device.mac).str,
                   tz9_sdk_get_record_sample_rate(box->handle));
            printf("box %s packet loss: %s\n", tz9_mac_to_str(box->device.mac).str,
                   tz9_sdk_get_record_pkg_lost(box->handle));
            tz9_sdk_disconnect(box->handle);
        }
        delete box;
    }
    g_boxes.clear();
    if (!pty) tz9_sdk_scan_service_stop();
    tz9_sdk_set_print_func(nullptr);
    if (g_log) fclose(g_log);
    return 0;
}
