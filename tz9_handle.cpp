#include "tz9_handle.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base_lib/c_str_view.h"
#include "base_lib/mac_addr.h"
#include "c_json/c_json_get.h"
#include "kq_log.h"
#include "kq_os/kq_kept_at_exit.h"
#include "kq_os/private/FreeRTOS/my_thread.h"
#include "recorder_config/recorder_config.h"
#include "sws_detector/sws_detector.h"
#include "tz9_registry.h"

namespace {

constexpr int32_t k_ring_size = 10240;
constexpr uint32_t k_heartbeat_ms = 15000;
constexpr int64_t k_box_info_period_ms = 9999;
constexpr size_t k_reply_window_keep = 1024;
// A trigger further than this from the last packet is not placed on the host time line.
constexpr int64_t k_trigger_reach_ms = 1000;
// Smoothing: a packet this close to its stated interval only keeps stamps monotonic.
constexpr int64_t k_stamp_window_ms = 8;
constexpr int64_t k_stamp_gap_ms = 2000;
constexpr int64_t k_stamp_max_id_step = 50;
constexpr int64_t k_stamp_max_lead_ms = 2000;
constexpr int64_t k_cache_jump_ms = 300000;

// Lines of the I/O thread carry its name, whichever helper writes them.
#define TASK_LOG(fmt, ...) \
    kq_log_out("(%lld) %s: " fmt "\n", (long long)get_cur_time_ms_stamp(), "serial_task", ##__VA_ARGS__)

template <class T>
T read_le(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Sleeps in short steps so that a disconnect does not wait for a long pause.
void sleep_while(const std::atomic<bool>& run, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (run.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
}

constexpr char k_box_info_head[] = "box_info:";

// A box_info reply begun before `end` of the reply window whose line has not ended: the
// oldest bytes about to be dropped cut it, so it can never be read.
bool unfinished_box_info_before(const std::string& window, size_t end) {
    static constexpr std::string_view k_head = "AT OK\r\nbox_info:";  // a reply head, then k_box_info_head
    if (end == 0) return false;
    const size_t head = window.rfind(k_head, end - 1);
    return head != std::string::npos && window.find('\r', head + k_head.size()) == std::string::npos;
}

bool is_mac12(const std::string& text) {
    return text.size() == 12 && std::all_of(text.begin(), text.end(), c_char_is_hex);
}

// The recorder a MAC and its text name, as the data tap carries it, with its display
// name; its text and ID enter the registry. A MAC of 0 is no recorder, however it
// arrived: all of it is empty. The caller holds tz9_devices_lock.
DevicesInfo recorder_identity(MacAddr mac, int type, const std::string& mac_text, Tz9Name* name) {
    DevicesInfo head;
    if (mac != 0) head.mac = mac_text;
    get_head_name(type, name, head.mac);
    head.name = name->str;
    head.id = get_head_id(head.mac);
    tz9_name_mac(mac, head.mac, head.id);
    return head;
}

int64_t ms_per_pkg_of(int head_type) {
    const T_RecorderConfig c = kq_recorder_config_get(head_type);
    if (!c.enable || c.sample_rate <= 0) return 0;
    return static_cast<int64_t>(c.sample_count * 1000.0 / c.sample_rate);
}

}  // namespace

// ---- time stamps and triggers

void TriggerCache::reset(int64_t ms, int64_t ms_stamp) {
    record_start_ms = last_pkg_ms = ms;
    record_start_ms_stamp = last_pkg_ms_stamp = ms_stamp;
    last_trig_end_index = -1;
}

void TriggerCache::update(int64_t ms, int64_t ms_stamp) {
    // Exact differences: device and host times may lie anywhere in the 64-bit range.
    const __int128 device_step = static_cast<__int128>(ms) - last_pkg_ms;
    const __int128 host_step = static_cast<__int128>(ms_stamp) - last_pkg_ms_stamp;
    if (device_step < 0 || device_step > k_cache_jump_ms || host_step > k_cache_jump_ms) {
        reset(ms, ms_stamp);
        return;
    }
    last_pkg_ms = ms;
    last_pkg_ms_stamp = ms_stamp;
}

void RecordCache::new_record(int64_t ms, int64_t ms_stamp) {
    if (trigger_cache) trigger_cache->reset(ms, ms_stamp);
}

void RecordCache::update(int64_t ms, int64_t ms_stamp) {
    if (trigger_cache) trigger_cache->update(ms, ms_stamp);
}

int64_t tz9_smooth_stamp(PkgStampState& st, int64_t t, int64_t pkg_id, uint16_t sample_len, uint16_t sample_rate) {
    const int64_t avg = sample_rate == 0 ? 0 : int64_t{int32_t{sample_len} * 1000 / int32_t{sample_rate}};
    const int64_t diff = j8_wrap_sub(t, st.last_recv_ms);
    int64_t stamp;
    if (diff < -k_stamp_gap_ms) {
        // The clock stepped back: follow it rather than freeze the stamps for the step's length.
        stamp = t;
    } else if (avg <= 0 || (diff >= avg - k_stamp_window_ms && diff <= avg + k_stamp_window_ms)) {
        stamp = std::max<int64_t>(t, st.last_steady_ms);
    } else {
        const int64_t d_id = j8_wrap_sub(pkg_id, st.last_pkg_id);
        const int64_t elapsed = diff / avg;
        int64_t n;
        if (diff > k_stamp_gap_ms) {
            // After a stall the backlog arrives in a burst: ids that place a packet no later
            // than the time that passed say when it was sent; other ids yield to the time.
            n = (d_id >= 1 && d_id <= elapsed) ? d_id : elapsed;
        } else {
            n = (d_id < 0 || d_id > k_stamp_max_id_step) ? elapsed : d_id;
        }
        stamp = j8_wrap_add(st.last_steady_ms, avg * n);
        // A burst never runs the stamps far ahead of the clock, and they never go back.
        stamp = std::max(std::min(stamp, j8_wrap_add(t, k_stamp_max_lead_ms)), st.last_steady_ms);
    }
    st.last_pkg_id = pkg_id;
    st.last_steady_ms = stamp;
    st.last_recv_ms = t;
    return stamp;
}

bool tz9_capture_view(const void* frame, int eeg_ch, int acc_ch, CaptureView& out) {
    const int32_t payload_len = j8_msg_payload_len(frame);
    const int32_t head_len = static_cast<int32_t>(sizeof(T_KqMsgDataCapturePkg));
    if (payload_len < head_len) return false;
    const uint8_t* p = j8_msg_payload(frame);
    const int64_t eeg_len = read_le<uint16_t>(p + offsetof(T_KqMsgDataCapturePkg, eeg_sampleLen));
    const int64_t acc_len = read_le<uint16_t>(p + offsetof(T_KqMsgDataCapturePkg, acc_sampleLen));
    const int64_t need = head_len + 2 * (eeg_len * eeg_ch + acc_len * acc_ch);
    if (payload_len < need) return false;
    out.head = reinterpret_cast<const T_KqMsgDataCapturePkg*>(p);
    out.eeg = p + head_len;
    out.acc = out.eeg + 2 * eeg_len * eeg_ch;
    return true;
}

void process_sync_tri(const void* frame, uint32_t version_code, TriggerCache& cache, int64_t record_start_stamp,
                      const std::function<void(int64_t, uint8_t, uint8_t)>& report) {
    J8Trigger entries[5];
    const int32_t count = j8_msg_trig_decode(frame, version_code, entries);
    if (count < 0) return;
    const uint8_t* record = j8_msg_payload(frame) + 8;
    const uint32_t s = read_le<uint32_t>(record);
    const uint32_t e = read_le<uint32_t>(record + 4);
    int64_t last = cache.last_trig_end_index;
    if (e == last) return;
    last = std::min<int64_t>(std::max<int64_t>(last, s), e);
    // Only the entries the frame holds are read, whatever window the record states.
    for (uint32_t i = static_cast<uint32_t>(last - s); i < e - s && i < static_cast<uint32_t>(count); ++i) {
        const __int128 dt = static_cast<__int128>(entries[i].trig_ms) - cache.last_pkg_ms;
        if (dt < -k_trigger_reach_ms || dt > k_trigger_reach_ms) continue;
        const int64_t host = j8_wrap_add(static_cast<int64_t>(dt), cache.last_pkg_ms_stamp);
        KQ_LOG("file_ms_stamp1 %lld\n", (long long)host);
        if (host > record_start_stamp) report(host, entries[i].trig_type, entries[i].trig_v);
    }
    cache.last_trig_end_index = e;
}

// ---- the connection

// State local to the I/O thread.
struct Tz9HandleCpp::TaskState {
    std::string at_window;  // reply window
    std::string box_info_fault;  // why the last box_info reply was not used; empty when it was
    bool bfirst_pkg = true;
    bool first_entry = true;
    bool last_acq_state = false;
    bool box_info_requested = false;
    KqTimeMs last_run_ms = 0;
    KqTimeUs send_req_us = 0;
    TriggerCache trig_cache;
    RecordCache record_cache;
    int64_t clock_shift = 0;  // how far the clock was set back during the record
};

Tz9HandleCpp::Tz9HandleCpp(Tz9Mac mac, FuncTz9GetTime get_time)
    : mFunc_get_time(get_time ? get_time : &get_cur_time_ms_stamp),
      mboxMac(mac),
      heartbeat_wdg(s_watchdog_creat(false, k_heartbeat_ms)),
      record_wdg(s_watchdog_creat(false, k_heartbeat_ms)) {
    ringBytes = ring_bytes_creat(k_ring_size, malloc, nullptr);
    T_MParserNew attr = j8_parser_attr(ring_bytes_read_cb, ringBytes);
    msg_parser = ringBytes ? msg_parser_creat(&attr, malloc) : nullptr;
    try {
        if (!ringBytes || !msg_parser) throw std::bad_alloc();
        {
            std::lock_guard<std::mutex> guard(tz9_devices_lock);
            for (const auto& entry : info_map) {
                if (entry.second.dev.mac != mac) continue;
                const int family = entry.second.dev.device_type >> 8;
                if (family != 0x21 && family != 0x04 && family != 0x08) {
                    throw std::invalid_argument(std::string("tz9_handle") + "400" + "give mac'device_type is invaild");
                }
                com_port = entry.second.port;
                break;
            }
        }
        if (com_port.empty()) throw std::invalid_argument(std::string("tz9_handle") + "413" + "give mac is empty");
        // Such a name is never leased: saying it is busy would send the caller retrying for ever.
        if (com_port.size() > Tz9PortLease::max_name_bytes)
            throw std::runtime_error("TZ9 device port name is too long for a port lease (at most " +
                                     std::to_string(Tz9PortLease::max_name_bytes) + " bytes)");
        port_lease = std::make_unique<Tz9PortLease>(com_port);
        if (!port_lease->acquired()) {
            throw std::runtime_error(
                port_lease->refusal("TZ9 device is being scanned or used by another connection; retry later"));
        }
        serial.setPort(com_port);
        serial.open();

        {
            std::lock_guard<std::mutex> guard(tz9_devices_lock);
            auto found = info_map.find(mac);
            if (found != info_map.end()) {
                info_json = cJSON_Parse(found->second.info.c_str());
                const char* text = cJSON_IsObject(info_json) ? cJson_get_str(info_json, "headMac") : nullptr;
                if (!text) throw std::invalid_argument("stored box_info has no headMac text");
                mheadMac = Mac_from_str(text);
                head_type = cJson_get_int(info_json, "headType", 0);
                box_type = cJson_get_int(info_json, "boxType", 0);
                const char* name = cJson_get_str(info_json, "boxName");
                box_name = name ? name : "";
                msg_pipe.set_infomation("head", recorder_identity(mheadMac, head_type, text, &head_name));
                connected_device_map[com_port] = found->second.dev;
                holds_port_entry = true;
            }
        }
        DevicesInfo box;
        box.mac = tz9_mac_to_str(mboxMac).str;
        box.id = tz9_mac_to_ID(mboxMac).str;
        box.name = box_name;
        msg_pipe.set_infomation("box", box);

        AudioStiParam sti = audio_sti_param_init();
        AccWinParam acc = accwin_param_init();
        sws_det = sws_detector_creat(&sti, &acc);
        serial_task_run_flag = true;
        // Stoppable by the registry when the process exits with the connection still open;
        // the exit waits for the thread, so a reopen pausing between attempts ends too.
        tid = MyThread::commit_stoppable(
            com_port,
            [this] {
                serial_task_run_flag = false;
                serial.stop_opening();
            },
            serial_task, this);
    } catch (...) {
        // Also a thread that cannot start: nothing taken may stay behind.
        serial_task_run_flag = false;
        release_buffers();
        forget_port();
        throw;
    }
}

void Tz9HandleCpp::release_buffers() {
    if (msg_parser) msg_parser_del(msg_parser, free);
    if (ringBytes) ring_bytes_del(ringBytes, free);
    msg_parser = nullptr;
    ringBytes = nullptr;
    if (info_json) cJSON_Delete(info_json);
    info_json = nullptr;
    if (sws_det) sws_detector_del(sws_det);
    sws_det = nullptr;
}

void Tz9HandleCpp::forget_port() {
    if (!holds_port_entry) return;
    holds_port_entry = false;
    std::lock_guard<std::mutex> guard(tz9_devices_lock);
    connected_device_map.erase(com_port);
}

Tz9HandleCpp::~Tz9HandleCpp() {
    close();
    join_io_thread();  // returns at once when the thread was joined already
    release_buffers();
    cJSON_free(sp_res_json);
    cJSON_free(lost_res_json);
}

void Tz9HandleCpp::close() {
    if (closing.exchange(true)) return;
    serial_task_run_flag = false;
    // A network reopen of the I/O thread may be pausing between its attempts while it
    // holds the port: it gives up at once, so the close below need not wait it out.
    serial.stop_opening();
    {
        std::lock_guard<std::mutex> port(port_lock);
        try {
            serial.write(J8_CMD_STOP_ACQ);
        } catch (const std::exception& e) {
            kq_log_exception_out("~Tz9HandleCpp", 496, e.what());
        }
        try {
            serial.close();
        } catch (const std::exception& e) {
            kq_log_exception_out("~Tz9HandleCpp", 496, e.what());
        }
        port_lease.reset();
    }
    forget_port();
}

namespace {

thread_local bool t_io_thread = false;

std::atomic<void (*)(Tz9HandleCpp*, bool)> record_report_seam{nullptr};

void hold_at_record_report(Tz9HandleCpp* conn, bool start) {
    if (auto hold = record_report_seam.load()) hold(conn, start);
}

// Connections closed from a callback, until an application thread joins their thread.
struct EndedConnections {
    std::mutex lock;
    Tz9HandleCpp* head = nullptr;
};

EndedConnections& ended_connections() {
    static KqKeptAtExit<EndedConnections> ended;  // a connection may close during the exit
    return ended.get();
}

}  // namespace

void Tz9HandleCpp::join_io_thread() noexcept {
    if (tid.empty()) return;  // never started
    try {
        MyThread::join(tid);
        return;
    } catch (const std::exception&) {
    }
    // Out of memory: the registry keeps the thread, which is left alone once it has let
    // go of the connection.
    while (!io_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Tz9HandleCpp::end(std::shared_ptr<Tz9HandleCpp> conn) {
    if (conn && !t_io_thread) conn->stop_on_way_out = true;
    if (conn) conn->close();
    if (t_io_thread) {
        if (!conn) return;
        // Its I/O thread, not waited for, would report the stop after this returns (or it
        // is this thread, inside a callback): this thread reports it now.
        conn->report_record_stop(StopBy::closer);
        Tz9HandleCpp* c = conn.get();
        c->keep_alive = std::move(conn);
        EndedConnections& ended = ended_connections();
        std::lock_guard<std::mutex> guard(ended.lock);
        c->next_ended = ended.head;
        ended.head = c;
        return;
    }
    if (conn) conn->join_io_thread();
    conn.reset();
    reap_ended();
}

void tz9_handle_set_record_report_seam(void (*hold)(Tz9HandleCpp*, bool)) { record_report_seam.store(hold); }

size_t Tz9HandleCpp::reap_ended() {
    EndedConnections& ended = ended_connections();
    Tz9HandleCpp* done = nullptr;
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> guard(ended.lock);
        Tz9HandleCpp** link = &ended.head;
        while (Tz9HandleCpp* c = *link) {
            // Only threads that have finished (and none from an I/O thread): joining one
            // still inside a callback could wait for whatever that callback waits for.
            if (t_io_thread || !c->io_ended) {
                ++waiting;
                link = &c->next_ended;
                continue;
            }
            *link = c->next_ended;
            c->next_ended = done;
            done = c;
        }
    }
    while (done) {
        Tz9HandleCpp* c = done;
        done = c->next_ended;
        c->join_io_thread();
        std::shared_ptr<Tz9HandleCpp> last = std::move(c->keep_alive);
    }
    return waiting;
}

// ---- operations of application threads

int Tz9HandleCpp::write_op(const char* op, int line, const std::string& cmd) {
    try {
        serial.write(cmd);
        return 0;
    } catch (const std::exception& e) {
        kq_log_exception_out(op, line, e.what());
        return 1;
    }
}

int Tz9HandleCpp::start_acq() {
    if (head_type == 0 || !box_conn_state || !tz9_conn_state) return 1;
    need_cur_record_state = false;
    if (write_op("start_acq", 1151, J8_CMD_START_ACQ) != 0) return 1;
    {
        std::lock_guard<std::mutex> guard(wdg_lock);
        // What the application set since the last start takes effect only now.
        armed_record_timeout = record_timeout;
        const uint32_t timeout = record_timeout_ms;
        if (timeout != 0xFFFFFFFFu) {
            s_watchdog_set_timeout(&record_wdg, timeout);
            s_watchdog_feed(&record_wdg);
            // The application's clock is called on the I/O thread only: it takes the
            // arming stamp in its next pass.
            record_wdg_stamp_due = true;
            s_watchdog_set_en(&record_wdg, true);
        }
    }
    need_cur_record_state = true;
    return 0;
}

int Tz9HandleCpp::stop_acq() {
    const int res = write_op("stop_acq", 1198, J8_CMD_STOP_ACQ);
    need_cur_record_state = false;
    std::lock_guard<std::mutex> guard(wdg_lock);
    s_watchdog_set_en(&record_wdg, false);
    return res;
}

int Tz9HandleCpp::hw_restart() {
    if (!box_conn_state) return 1;
    return write_op("hw_restart", 1171, J8_CMD_SYS_RESTART);
}

int Tz9HandleCpp::bind_recorder(int dev_type, const Tz9MacStr* mac) {
    if (mac == nullptr) return 3;
    const std::string text(mac->str, strnlen(mac->str, sizeof mac->str));
    if (!is_mac12(text)) return 3;
    if (!box_conn_state || need_cur_record_state) return 1;
    const std::string cmd = j8_cmd_bind_head(static_cast<uint32_t>(dev_type), text);
    const int mac_type = static_cast<int>(strtol(text.substr(2, 2).c_str(), nullptr, 16));
    if (dev_type != mac_type) kq_log_out("(%lld) %s: %x %s\n", (long long)get_cur_time_ms_stamp(), "bind_recorder", dev_type, cmd.c_str());
    return write_op("bind_recorder", 1192, cmd);
}

int Tz9HandleCpp::set_name(const std::string& name) {
    // The box repeats its name in every information reply, which the connection must
    // go on reading; a control byte would also end the command line early.
    if (!j8_box_name_allowed(name)) return 3;
    if (!box_conn_state) return 1;
    if (write_op("set_name", 1211, j8_cmd_ble_name(name)) != 0) return 1;
    std::lock_guard<std::mutex> guard(state_lock);
    box_name = "box-" + name;
    return 0;
}

int Tz9HandleCpp::gpio_trigger_out(uint32_t trigger_val, int32_t trigger_us) {
    if (!box_conn_state) return 1;
    return write_op("gpio_trigger_out", 1229, j8_cmd_trig_out(trigger_val, trigger_us));
}

std::string Tz9HandleCpp::get_name() {
    std::lock_guard<std::mutex> guard(state_lock);
    return box_name;
}

Tz9Name Tz9HandleCpp::get_head_name_copy() {
    std::lock_guard<std::mutex> guard(state_lock);
    return head_name;
}

Tz9Device Tz9HandleCpp::get_position() {
    Tz9Device dev{};
    for (const PortInfoAb& port : ListSerialPort::list_ports()) {
        if (port.port != com_port) continue;
        dev.slot = port.slot_id;
        dev.mac = mboxMac;
        tz9_put_text(dev.hub_name.str, port.hub_name);
        break;
    }
    return dev;
}

void Tz9HandleCpp::register_conn_notify(FuncTz9RecorderConnected conn, FuncTz9RecorderDisconnected disconn) {
    tz9_func_conn = conn;
    tz9_func_disconn = disconn;
    notify(tz9_conn_state ? conn : disconn);
}

void Tz9HandleCpp::register_box_conn_notify(FuncTz9RecorderConnected conn, FuncTz9RecorderDisconnected disconn) {
    box_func_conn = conn;
    box_func_disconn = disconn;
    notify(box_conn_state ? conn : disconn);
}

void Tz9HandleCpp::register_record_notify(FuncTz9RecorderConnected start, FuncTz9RecorderDisconnected stop) {
    func_start_res = start;
    func_stop_res = stop;
}

void Tz9HandleCpp::register_record_timeout_notify(FuncTz9RecorderTimeout notify, uint32_t timeout_ms) {
    record_timeout = notify;
    record_timeout_ms = timeout_ms;
}

std::shared_ptr<RecordStats> Tz9HandleCpp::get_record_stats() {
    std::lock_guard<std::mutex> guard(state_lock);
    return record_stats;
}

Tz9NotifyData Tz9HandleCpp::get_last_notify_data() {
    std::lock_guard<std::mutex> guard(state_lock);
    return last_notify_data;
}

const char* Tz9HandleCpp::keep_sample_rate_json(char* text) {
    std::lock_guard<std::mutex> guard(state_lock);
    cJSON_free(sp_res_json);
    sp_res_json = text;
    return text;
}

const char* Tz9HandleCpp::keep_pkg_lost_json(char* text) {
    std::lock_guard<std::mutex> guard(state_lock);
    cJSON_free(lost_res_json);
    lost_res_json = text;
    return text;
}

// ---- the I/O thread

void Tz9HandleCpp::write_cmd(const std::string& cmd) { serial.write(cmd); }

int64_t Tz9HandleCpp::app_now() {
    if (mFunc_get_time == &get_cur_time_ms_stamp) return get_cur_time_ms_stamp();
    int64_t now = get_cur_time_ms_stamp();
    app_call([&] { now = mFunc_get_time(); });
    return now;
}

void Tz9HandleCpp::feed_record_wdg(int64_t stamp) {
    std::lock_guard<std::mutex> guard(wdg_lock);
    s_watchdog_feed(&record_wdg);
    record_wdg_stamp = stamp;
    record_wdg_stamp_due = false;
}

// The stamp of an arming by start_acq: the application's clock now, less the time the
// watchdog has run since that arming, so it does not depend on when this pass came.
void Tz9HandleCpp::note_record_arming() {
    {
        std::lock_guard<std::mutex> guard(wdg_lock);
        if (!record_wdg_stamp_due) return;
    }
    // Not under the lock: the clock is the application's code.
    const int64_t now = app_now();
    std::lock_guard<std::mutex> guard(wdg_lock);
    if (!record_wdg_stamp_due) return;
    record_wdg_stamp = now - static_cast<int64_t>(s_watchdog_get_time(&record_wdg));
    record_wdg_stamp_due = false;
}

// Repeats once per period during a silence, each time with the stamp of the last
// packet received (or of the arming): the repeats do not move it.
void Tz9HandleCpp::check_record_timeout() {
    note_record_arming();
    int64_t last_stamp;
    FuncTz9RecorderTimeout cb;
    {
        std::lock_guard<std::mutex> guard(wdg_lock);
        if (!s_watchdog_check(&record_wdg)) return;
        last_stamp = record_wdg_stamp;
        cb = armed_record_timeout;
        s_watchdog_feed(&record_wdg);
    }
    notify(cb, last_stamp);
}

void Tz9HandleCpp::open_and_sync(TaskState& task) {
    // A partial frame or reply of the old link would swallow the first bytes of the new one.
    msg_parser_reset(msg_parser);
    task.at_window.clear();
    if (task.first_entry) {
        task.first_entry = false;
    } else {
        serial.open();
    }
    write_cmd(j8_cmd_sync_time(get_cur_time_ms_stamp()));
    if (need_cur_record_state) {
        write_cmd(J8_CMD_START_ACQ);
        write_cmd(J8_CMD_START_ACQ);
    } else {
        write_cmd(J8_CMD_STOP_ACQ);
    }
    // The heartbeat watches the open port whether or not the box has answered yet, so
    // a port that stays silent is re-initialised and reopened all the same.
    s_watchdog_feed(&heartbeat_wdg);
    s_watchdog_set_en(&heartbeat_wdg, true);
}

void Tz9HandleCpp::box_answered() {
    if (box_conn_state) return;
    box_conn_state = true;
    notify(box_func_conn.load());
}

void Tz9HandleCpp::close_port() {
    std::lock_guard<std::mutex> port(port_lock);
    if (closing) return;  // close() has closed it already
    try {
        serial.close();
    } catch (const std::exception& e) {
        kq_log_exception_out("serial_task", 815, e.what());
    }
}

void Tz9HandleCpp::box_link_down() {
    close_port();
    s_watchdog_set_en(&heartbeat_wdg, false);
    if (!box_conn_state) return;
    box_conn_state = false;
    notify(box_func_disconn.load());
}

void Tz9HandleCpp::set_recorder_link(bool linked) {
    if (tz9_conn_state == linked) return;
    tz9_conn_state = linked;
    notify(linked ? tz9_func_conn.load() : tz9_func_disconn.load());
}

void Tz9HandleCpp::update_head_identity(const std::string& mac_text) {
    Tz9Name name{};
    DevicesInfo head;
    {
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        head = recorder_identity(mheadMac, head_type, mac_text, &name);
    }
    {
        std::lock_guard<std::mutex> guard(state_lock);
        head_name = name;
    }
    msg_pipe.set_infomation("head", head);
}

namespace {

// The keys read on each reply with the JSON type they must have; another type counts
// as absent, which the log says (a null "headConnState" keeps the recorder unlinked).
struct BoxInfoKey {
    const char* key;
    bool number;
};
constexpr BoxInfoKey k_box_info_keys[] = {
    {"headConnState", true}, {"headType", true}, {"headMac", false}, {"boxVersion", false}};

std::string box_info_type_fault(const cJSON* json) {
    for (const BoxInfoKey& k : k_box_info_keys) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, k.key);
        if (item && !(k.number ? cJSON_IsNumber(item) : cJSON_IsString(item))) {
            return std::string("box_info reply: \"") + k.key + "\" is not a " + (k.number ? "number" : "string") +
                   ", read as absent";
        }
    }
    return {};
}

}  // namespace

std::string Tz9HandleCpp::handle_box_info(const std::string& json_text) {
    cJSON* json = cJSON_Parse(json_text.c_str());
    // The object ends at its first '}', so a nested object leaves a cut text too.
    if (!json) return "box_info reply refused: not a valid JSON object";
    std::string fault = box_info_type_fault(json);
    const bool conn = cJson_get_int(json, "headConnState", tz9_conn_state ? 1 : 0) != 0;
    const int type = cJson_get_int(json, "headType", 0);
    const char* mac_text = cJson_get_str(json, "headMac");
    std::string text = mac_text ? mac_text : "";
    // A text that is no MAC names no recorder: the recorder's name and ID, cut from
    // it by position, would name a wrong one and could split a character.
    if (!text.empty() && !Mac_str_is_mac(text.c_str())) {
        if (fault.empty()) fault = "box_info reply: \"headMac\" is not a MAC text, read as absent";
        text.clear();
    }
    if (const char* version = cJson_get_str(json, "boxVersion")) {
        std::lock_guard<std::mutex> guard(state_lock);
        box_version = version;
    }
    const MacAddr mac = Mac_from_str(text.c_str());
    if (type != 0 && type != head_type) {
        TASK_LOG("%s%s%s%llx", "tz9_handle", "863", "run time dev type chg", (unsigned long long)mboxMac);
    }
    if (mac != mheadMac) {
        TASK_LOG("handle->mheadMac modify %llx to %llx", (unsigned long long)mheadMac.load(), (unsigned long long)mac);
        head_type = type;
        mheadMac = mac;
        update_head_identity(text);
        if (conn && tz9_conn_state) {
            set_recorder_link(false);
            set_recorder_link(true);
        }
    }
    cJSON_Delete(json);
    set_recorder_link(conn);
    box_info_known = true;
    return fault;
}

// A box_info reply that cannot be used leaves the recorder link unknown with no other
// sign: one line says why, again only when the reason changes (a good reply clears it).
void Tz9HandleCpp::note_box_info_fault(TaskState& task, const std::string& fault) {
    if (fault == task.box_info_fault) return;
    task.box_info_fault = fault;
    if (!fault.empty()) TASK_LOG("%s", fault.c_str());
}

void Tz9HandleCpp::handle_replies(TaskState& task) {
    // Every reply starts with this head; most reads carry only frames.
    if (task.at_window.find("AT OK\r\n") == std::string::npos) return;
    size_t consumed = 0;
    for (const std::string& line : j8_find_replies(task.at_window, &consumed)) {
        const bool box_info = line.find(k_box_info_head) != std::string::npos;
        if (!j8_reply_line_allowed(line)) {
            if (box_info) note_box_info_fault(task, "box_info reply refused: a character outside the reply set");
            continue;
        }
        box_answered();
        std::string info;
        if (j8_find_box_info(line, false, &info)) {
            TASK_LOG("get_info diff_us %lld", (long long)(get_cur_time_us() - task.send_req_us));
            note_box_info_fault(task, handle_box_info(info));
        } else if (box_info) {
            note_box_info_fault(task, "box_info reply refused: no JSON object after box_info:");
        }
        TASK_LOG("%s\n", line.c_str());
    }
    task.at_window.erase(0, std::min(consumed, task.at_window.size()));
}

void Tz9HandleCpp::sws_sti_cb(bool, int) {
    static const char k_msg[] = "{\"type\":\"trigger\"}\0sws_trigger";
    msg_pipe.notify(std::string(k_msg, sizeof k_msg - 1));
}

bool Tz9HandleCpp::begin_record_start() {
    if (closing) return false;
    RecordReport none = RecordReport::none;
    return record_report.compare_exchange_strong(none, RecordReport::started);
}

void Tz9HandleCpp::report_record_stop(StopBy by) {
    if (by == StopBy::way_out && !stop_on_way_out) return;
    if (by == StopBy::pass) {
        if (record_report != RecordReport::started) return;
        hold_at_record_report(this, false);
    }
    // Not through notify(): a stop owed is reported also when closing.
    const FuncTz9RecorderDisconnected cb = func_stop_res;
    // Once closing, a pass leaves the stop to the way out or to the closing thread, and
    // they end the record reports for good.
    RecordReport started = RecordReport::started;
    const bool mine = by == StopBy::pass
                          ? !closing && record_report.compare_exchange_strong(started, RecordReport::none)
                          : record_report.exchange(RecordReport::closed) == RecordReport::started;
    if (mine && cb) app_call([&] { cb(this); });
}

void Tz9HandleCpp::start_record(TaskState& task, int64_t tz9_ms, int64_t stamp) {
    hold_at_record_report(this, true);
    // Marked started before the callback: a disconnect from within it owes the stop already.
    const FuncTz9RecorderConnected cb = func_start_res;
    if (begin_record_start() && cb) app_call([&] { cb(this); });
    task.last_acq_state = true;
    task.clock_shift = 0;
    notify_id = 0;
    task.record_cache.bind_trigger(&task.trig_cache);
    task.record_cache.new_record(tz9_ms, stamp);
    const int type = head_type;
    task.record_cache.ms_per_pkg = ms_per_pkg_of(type);
    start_acq_ms_stamp = stamp;
    auto stats = std::make_shared<RecordStats>(task.record_cache.ms_per_pkg, kq_recorder_eeg_sample_rate(type));
    stats->pkg_lost_cb = [this](int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost) {
        FuncTz9RecorderPkgLost cb = record_pkg_lost;
        bool filled = false;
        if (cb && !closing) app_call([&] { filled = cb(this, last_notify_id, pkg_lost, ms_lost); });
        if (filled) notify_id += pkg_lost;
        return notify_id.load();
    };
    {
        std::lock_guard<std::mutex> guard(state_lock);
        record_stats = std::move(stats);
    }
    sws_detector_reset(sws_det);
    sws_detector_setSimulateFun(sws_det, [this](bool en, int count) { sws_sti_cb(en, count); });
    sws_detector_start(sws_det, c_str_view(""), 0);
}

void Tz9HandleCpp::feed_sws(const CaptureView& view) {
    const uint16_t eeg_len = view.head->eeg_sampleLen;
    std::vector<uint16_t> channel(eeg_len);
    for (uint16_t i = 0; i < eeg_len; ++i) channel[i] = read_le<uint16_t>(view.eeg + 2 * (2 * i + 1));
    sws_detector_process(sws_det, channel.data(), eeg_len, 0, 0);
    const uint16_t acc_len = view.head->acc_sampleLen;
    std::vector<int16_t> acc(3u * acc_len);
    if (!acc.empty()) memcpy(acc.data(), view.acc, acc.size() * 2);
    sws_detector_push_acc(sws_det, acc.data(), 3, acc_len);
}

void Tz9HandleCpp::deliver(TaskState&, const CaptureView& view, int64_t stamp, int64_t ori_time_stamp) {
    Tz9NotifyData n{};
    n.time_stamp = stamp;
    n.pkg_id = read_le<int64_t>(reinterpret_cast<const uint8_t*>(view.head) + offsetof(T_KqMsgDataCapturePkg, pkg_id));
    n.notify_id = notify_id;
    FuncTz9DataNotify cb = data_notify;
    if (!cb) {
        TASK_LOG("recv eeg msg but cb null");
        return;
    }
    const int type = head_type;
    const int32_t C = kq_recorder_eeg_channel_count(type);
    const int32_t A = kq_recorder_acc_channel_count(type);
    const int32_t eeg_len = view.head->eeg_sampleLen;
    const int32_t acc_len = view.head->acc_sampleLen;
    std::vector<int32_t> eeg(static_cast<size_t>(C) * eeg_len);
    std::vector<int32_t> acc(static_cast<size_t>(A) * acc_len);
    for (size_t k = 0; k < eeg.size(); ++k) eeg[k] = int32_t{read_le<uint16_t>(view.eeg + 2 * k)} - 0x8000;
    for (size_t k = 0; k < acc.size(); ++k) acc[k] = read_le<int16_t>(view.acc + 2 * k);
    n.eeg = eeg.data();
    n.eeg_ch_count = C;
    n.eeg_count = eeg_len;
    n.acc = acc.data();
    n.acc_ch_count = A;
    n.acc_count = acc_len;
    if (msg_pipe.get_notify_en()) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "timestamp", static_cast<double>(ori_time_stamp));
        cJSON_AddNumberToObject(o, "pkg_id", static_cast<double>(n.notify_id));
        cJSON_AddNumberToObject(o, "eeg_ch_count", C);
        cJSON_AddNumberToObject(o, "eeg_count", eeg_len);
        cJSON_AddNumberToObject(o, "acc_ch_count", A);
        cJSON_AddNumberToObject(o, "acc_count", acc_len);
        cJSON_AddNumberToObject(o, "eeg_offset", 0);
        cJSON_AddNumberToObject(o, "acc_offset", static_cast<double>(eeg_len) * C * 4);
        cJSON_AddStringToObject(o, "dataformat", "int32");
        char* text = cJSON_Print(o);
        cJSON_Delete(o);
        if (text) {
            std::string msg("{\"type\":\"data\"}", 15);
            msg.push_back('\0');
            msg += text;
            msg.push_back('\0');
            cJSON_free(text);
            // Little-endian hosts only, as the box's wire format.
            msg.append(reinterpret_cast<const char*>(eeg.data()), eeg.size() * 4);
            msg.append(reinterpret_cast<const char*>(acc.data()), acc.size() * 4);
            msg_pipe.notify(msg);
        }
    }
    if (need_cur_record_state) notify(data_notify.load(), &n);
    n.eeg = nullptr;
    n.acc = nullptr;
    std::lock_guard<std::mutex> guard(state_lock);
    last_notify_data = n;
}

void Tz9HandleCpp::handle_capture(TaskState& task, const uint8_t* frame) {
    if (!need_cur_record_state) return;
    const int type = head_type;
    CaptureView view;
    if (!tz9_capture_view(frame, kq_recorder_eeg_channel_count(type), kq_recorder_acc_channel_count(type), view)) {
        TASK_LOG("capture packet shorter than its samples, dropped (%d bytes)", (int)j8_msg_payload_len(frame));
        return;
    }
    if (task.bfirst_pkg) {
        task.bfirst_pkg = false;
        return;
    }
    const int64_t ms_per_pkg = task.record_cache.ms_per_pkg;
    const int64_t ori_time_stamp = j8_wrap_sub(app_now(), ms_per_pkg);
    const int64_t t = j8_wrap_sub(app_now(), ms_per_pkg);
    const uint8_t* head = reinterpret_cast<const uint8_t*>(view.head);
    const int64_t pkg_id = read_le<int64_t>(head + offsetof(T_KqMsgDataCapturePkg, pkg_id));
    int64_t stamp = t;
    if (task.last_acq_state) {
        const int64_t before = stamp_state.last_steady_ms;
        stamp = tz9_smooth_stamp(stamp_state, t, pkg_id, view.head->eeg_sampleLen, view.head->eeg_sampleRate);
        // Stamps go back only when the clock was set back: the record's start moves with it.
        if (stamp < before) task.clock_shift = j8_wrap_add(task.clock_shift, j8_wrap_sub(stamp, before));
    } else {
        stamp_state.last_pkg_id = pkg_id;
        stamp_state.last_steady_ms = t;
        stamp_state.last_recv_ms = t;
    }
    const int64_t tz9_ms = j8_wrap_sub(read_le<int64_t>(head), ms_per_pkg);
    if (!task.last_acq_state) start_record(task, tz9_ms, stamp);
    if (type == 101) feed_sws(view);
    std::shared_ptr<RecordStats> stats = get_record_stats();
    stats->push_pkg(notify_id, pkg_id, stamp);
    deliver(task, view, stamp, ori_time_stamp);
    task.record_cache.update(tz9_ms, stamp);
    ++notify_id;
    feed_record_wdg(stamp);
}

void Tz9HandleCpp::handle_frame(TaskState& task, const uint8_t* frame) {
    box_answered();
    uint32_t version_code;
    {
        std::lock_guard<std::mutex> guard(state_lock);
        version_code = static_cast<uint32_t>(str_version_str2int(box_version.c_str()));
    }
    switch (j8_msg_cmd(frame)) {
        case e_kq_msg_acq_pkg: handle_capture(task, frame); break;
        case e_kq_box_msg_trig_msg:
            if (!need_cur_record_state || version_code == 0) break;
            process_sync_tri(frame, version_code, task.trig_cache, j8_wrap_add(start_acq_ms_stamp, task.clock_shift),
                             [this](int64_t host, uint8_t type, uint8_t value) {
                                 notify(trig_notify.load(), host, static_cast<int32_t>(type), uint32_t{value});
                             });
            break;
        case e_kq_box_msg_notify_conn: set_recorder_link(j8_msg_conn_state(frame)); break;
        default: break;
    }
}

void Tz9HandleCpp::serial_task(Tz9HandleCpp* handle) {
    Tz9HandleCpp& h = *handle;
    TaskState task;
    task.send_req_us = get_cur_time_us();
    t_io_thread = true;
    while (h.serial_task_run_flag) {
        h.check_record_timeout();
        if (task.last_acq_state && !h.need_cur_record_state) {
            if (auto stats = h.get_record_stats()) stats->end_record();
            h.report_record_stop(StopBy::pass);
            task.bfirst_pkg = true;
            task.last_acq_state = false;
        }
        line_bytes_rejust(h.ringBytes, 0, 0);
        uint8_t* storage = nullptr;
        line_bytes_get_addr(h.ringBytes, &storage);
        std::unique_lock<std::mutex> port(h.port_lock);
        // Checked under the lock: once close() has had it, the port stays closed.
        if (!h.serial_task_run_flag) break;
        if (!h.serial.isOpen() || task.first_entry) {
            try {
                h.open_and_sync(task);
            } catch (const std::exception& e) {
                port.unlock();
                kq_log_exception_out("serial_task", 754, e.what());
                sleep_while(h.serial_task_run_flag, 1000);
                continue;
            }
        }
        port.unlock();
        const KqTimeMs now_ms = get_cur_time_ms();
        const bool request_due = !task.box_info_requested || now_ms - task.last_run_ms > k_box_info_period_ms;
        if (request_due) {
            task.box_info_requested = true;
            task.last_run_ms = now_ms;
        }
        size_t n = 0;
        port.lock();
        if (!h.serial_task_run_flag) break;
        try {
            if (request_due) {
                h.write_cmd(J8_CMD_BOX_INFO);
                task.send_req_us = get_cur_time_us();
            }
            n = h.serial.read(storage, static_cast<size_t>(ring_bytes_get_max_size(h.ringBytes)));
            if (n == 0 && s_watchdog_check(&h.heartbeat_wdg)) {
                h.write_cmd(J8_CMD_USB_REINIT);
                s_watchdog_feed(&h.heartbeat_wdg);
                port.unlock();
                h.box_link_down();
                sleep_while(h.serial_task_run_flag, 100);
                TASK_LOG("tcp timeout");
                continue;
            }
        } catch (const std::exception& e) {
            if (port.owns_lock()) port.unlock();
            h.box_link_down();
            kq_log_exception_out("serial_task", 815, e.what());
            sleep_while(h.serial_task_run_flag, 100);
            continue;
        }
        port.unlock();
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        s_watchdog_feed(&h.heartbeat_wdg);
        if (task.at_window.size() > k_reply_window_keep) {
            const size_t drop = task.at_window.size() - k_reply_window_keep;
            if (unfinished_box_info_before(task.at_window, drop)) {
                h.note_box_info_fault(task, "box_info reply refused: longer than the reply window");
            }
            task.at_window.erase(0, drop);
        }
        task.at_window.append(reinterpret_cast<const char*>(storage), n);
        h.handle_replies(task);
        line_bytes_rejust(h.ringBytes, 0, static_cast<uint32_t>(n));
        // A disconnect from a callback ends the dispatch: nothing more is reported.
        while (h.serial_task_run_flag) {
            const uint8_t* frame = j8_msg_next(h.msg_parser, h.ringBytes);
            if (!frame) break;
            uint8_t* rest = nullptr;
            const int32_t left = line_bytes_get_addr(h.ringBytes, &rest);
            task.at_window.assign(reinterpret_cast<const char*>(rest), static_cast<size_t>(left));
            h.handle_frame(task, frame);
        }
    }
    h.report_record_stop(StopBy::way_out);
    TASK_LOG("task end");
    h.io_ended = true;  // the last touch: a reaper may free the connection from here on
}
