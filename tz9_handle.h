// The connection to one box: its port and port lease, the read buffer and frame
// parser, the data-tap sender, the slow-wave detector and the I/O thread that reads,
// parses, tracks the link states, stamps packets and makes every callback.
//
// Application threads only write AT commands (serialised by the port's write lock),
// register callbacks and read state; everything they share with the I/O thread is
// atomic or behind a short lock that is never held across a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <cjson/cJSON.h>

#include "Tz9SDK.h"
#include "base_lib/msg_parser.h"
#include "base_lib/ring_bytes.h"
#include "j8_protocol.h"
#include "kq_os/kq_time.h"
#include "kq_os/private/FreeRTOS/my_thread.h"
#include "record_stats.h"
#include "s_watchdog.h"
#include "serial_ab/msg_pipe.h"
#include "serial_ab/serial_ab.h"
#include "tz9_port_lease.h"

struct SwsDetector;

// Device/host time pair of the last packet, through which triggers are placed on the
// host time line.
struct TriggerCache {
    int64_t last_trig_end_index = 0;  // one past the last trigger handled; -1 after a reset
    int64_t last_pkg_ms = 0;          // device ms of the last packet
    int64_t last_pkg_ms_stamp = 0;    // host ms of the last packet
    int64_t record_start_ms = 0;
    int64_t record_start_ms_stamp = 0;

    void reset(int64_t ms, int64_t ms_stamp);
    // Restarts at this packet when device time went back or either clock jumped by
    // more than 300000 ms.
    void update(int64_t ms, int64_t ms_stamp);
};

struct RecordCache {
    TriggerCache* trigger_cache = nullptr;
    int64_t ms_per_pkg = 0;  // packet duration of the recorder type; kept across records

    void bind_trigger(TriggerCache* cache) { trigger_cache = cache; }
    void new_record(int64_t ms, int64_t ms_stamp);
    void update(int64_t ms, int64_t ms_stamp);
};

// Smoothing state of the host stamps, kept from record to record.
struct PkgStampState {
    KqTimeMs last_recv_ms = 0;    // unsmoothed stamp of the last packet
    KqTimeMs last_steady_ms = 0;  // smoothed stamp of the last packet
    int64_t last_pkg_id = 0;
};

// Host stamp of a packet of a running record: t is the raw host time, the interval
// the packet states is sample_len * 1000 / sample_rate. A packet that states no
// interval (rate 0, or fewer samples than one ms) keeps the stamps from going back
// and takes no step. A backlog that arrives in a burst after a stall is stamped by
// its ids, behind the clock; no stamp runs more than 2000 ms ahead of t or goes back,
// except that a clock stepping back by more than 2000 ms is followed at once.
int64_t tz9_smooth_stamp(PkgStampState& st, int64_t t, int64_t pkg_id, uint16_t sample_len, uint16_t sample_rate);

// A capture packet checked against its frame: the sample blocks lie inside it.
struct CaptureView {
    const T_KqMsgDataCapturePkg* head = nullptr;  // unaligned, packed
    const uint8_t* eeg = nullptr;                 // eeg_sampleLen * C uint16, offset binary
    const uint8_t* acc = nullptr;                 // acc_sampleLen * A int16
};
// False when the payload is shorter than the head or the sample counts it announces
// for C EEG channels and A accelerometer axes.
bool tz9_capture_view(const void* frame, int eeg_ch, int acc_ch, CaptureView& out);

// Places the triggers of a 1032 frame on the host time line through the last packet
// and reports each index once per record: report(host ms, type, value). Entries more
// than 1000 ms away from the last packet or not after record_start_stamp are dropped.
void process_sync_tri(const void* frame, uint32_t version_code, TriggerCache& cache, int64_t record_start_stamp,
                      const std::function<void(int64_t, uint8_t, uint8_t)>& report);

struct Tz9HandleCpp {
    Tz9HandleCpp(Tz9Mac mac, FuncTz9GetTime get_time);
    ~Tz9HandleCpp();
    Tz9HandleCpp(const Tz9HandleCpp&) = delete;
    Tz9HandleCpp& operator=(const Tz9HandleCpp&) = delete;

    int start_acq();
    int stop_acq();
    int hw_restart();
    // 3 unless the MAC text is exactly 12 hexadecimal digits.
    int bind_recorder(int dev_type, const Tz9MacStr* mac);
    // 3 for a name with a control byte (below 0x20, or 0x7F).
    int set_name(const std::string& name);
    int gpio_trigger_out(uint32_t trigger_val, int32_t trigger_us);
    std::string get_name();
    Tz9Device get_position();
    Tz9Name get_head_name_copy();

    void register_trigger_notify(FuncTz9TriggerNotify notify) { trig_notify = notify; }
    void register_conn_notify(FuncTz9RecorderConnected conn, FuncTz9RecorderDisconnected disconn);
    void register_box_conn_notify(FuncTz9RecorderConnected conn, FuncTz9RecorderDisconnected disconn);
    void register_data_notify(FuncTz9DataNotify notify) { data_notify = notify; }
    void register_record_notify(FuncTz9RecorderConnected start, FuncTz9RecorderDisconnected stop);
    void register_pkg_lost_notify(FuncTz9RecorderPkgLost notify) { record_pkg_lost = notify; }
    void register_record_timeout_notify(FuncTz9RecorderTimeout notify, uint32_t timeout_ms);

    // The current record's statistics (empty before the first record).
    std::shared_ptr<RecordStats> get_record_stats();
    // Copy of the last data notification (its sample pointers are stale).
    Tz9NotifyData get_last_notify_data();
    // Both statistics texts: the new text replaces (and frees) the previous one of its kind.
    const char* keep_sample_rate_json(char* text);
    const char* keep_pkg_lost_json(char* text);

    // Closes the connection, from any thread, without waiting for the I/O thread: no
    // callback begins afterwards, the thread is told to stop, and once its current port
    // operation is over "AT+stop_acq" is written, the port closed and its lease
    // released. A second call does nothing.
    void close();
    bool is_closing() const { return closing; }
    // Ends a connection that the application no longer holds: closes it and, on an
    // application thread, joins its I/O thread and frees it. On an I/O thread (from a
    // callback) the join would wait for another callback, so the connection is kept
    // until a later call from an application thread reaps it.
    // A record whose start was reported is reported stopped before this returns: by the
    // connection's I/O thread on its way out when this joins it, else at once on this
    // thread, which may then run beside a callback of that connection still in progress.
    static void end(std::shared_ptr<Tz9HandleCpp> conn);
    // Joins and frees the ended connections whose I/O thread has finished (nothing on an
    // I/O thread); returns how many are still waiting for their thread.
    static size_t reap_ended();

    // Calls a callback of this connection unless it is closing; false when nothing was called.
    template <class Fn, class... Args>
    bool notify(Fn cb, Args... args) {
        if (cb == nullptr || closing) return false;
        return app_call([&] { cb(this, args...); });
    }
    // Runs the application's code: meanwhile a process exit does not wait for this
    // thread. False when nothing ran: the exit already waits for this thread to end.
    template <class Call>
    static bool app_call(Call call) {
        MyThread::AppCode app;
        if (!app.entered()) return false;
        call();
        return true;
    }
    // The application's clock (wall-clock ms when the exit keeps it from being called).
    int64_t app_now();

    static void serial_task(Tz9HandleCpp* handle);

    std::atomic<FuncTz9TriggerNotify> trig_notify{nullptr};
    FuncTz9GetTime mFunc_get_time;
    const Tz9Mac mboxMac;
    int box_type = 0;
    std::atomic<uint64_t> mheadMac{0};
    std::atomic<int> head_type{0};
    std::atomic<int64_t> notify_id{0};
    std::atomic<int64_t> start_acq_ms_stamp{0};
    // Up once the box has answered (a reply or a checked frame), down when the heartbeat
    // finds the port silent or a transfer fails.
    std::atomic<bool> box_conn_state{false};
    // Set when the box's first information reply has been handled; connect waits for it.
    std::atomic<bool> box_info_known{false};
    std::atomic<bool> tz9_conn_state{false};
    std::atomic<FuncTz9DataNotify> data_notify{nullptr};
    std::atomic<bool> need_cur_record_state{false};
    std::atomic<uint32_t> record_timeout_ms{0xFFFFFFFFu};
    std::string com_port;
    std::atomic<FuncTz9RecorderConnected> tz9_func_conn{nullptr}, tz9_func_disconn{nullptr};
    std::atomic<FuncTz9RecorderConnected> box_func_conn{nullptr}, box_func_disconn{nullptr};
    std::atomic<FuncTz9RecorderConnected> func_start_res{nullptr}, func_stop_res{nullptr};
    std::atomic<bool> serial_task_run_flag{false};
    std::atomic<FuncTz9RecorderTimeout> record_timeout{nullptr};
    std::atomic<FuncTz9RecorderPkgLost> record_pkg_lost{nullptr};
    MyThread::Ticket tid;  // joined by ticket: once joined by another thread, its id may name a later one

private:
    struct TaskState;
    friend struct TaskState;

    void release_buffers();
    void forget_port();
    void open_and_sync(TaskState& task);
    // Closes the port; a failing close is logged, never thrown.
    void close_port();
    void box_link_down();
    void box_answered();
    void handle_replies(TaskState& task);
    // Returns why the reply was not wholly used, empty when it was.
    std::string handle_box_info(const std::string& json_text);
    void note_box_info_fault(TaskState& task, const std::string& fault);
    void set_recorder_link(bool linked);
    void handle_frame(TaskState& task, const uint8_t* frame);
    void handle_capture(TaskState& task, const uint8_t* frame);
    void start_record(TaskState& task, int64_t tz9_ms, int64_t stamp);
    void deliver(TaskState& task, const CaptureView& view, int64_t stamp, int64_t ori_time_stamp);
    void feed_sws(const CaptureView& view);
    void sws_sti_cb(bool en, int count);
    void update_head_identity(const std::string& mac_text);
    void write_cmd(const std::string& cmd);
    void feed_record_wdg(int64_t stamp);
    void note_record_arming();
    void check_record_timeout();
    // Write of an AT command for an application operation: 0, or 1 with the log line.
    int write_op(const char* op, int line, const std::string& cmd);

    std::mutex state_lock;  // head_name, box_name, box_version, last_notify_data, record_stats, JSON texts
    char* sp_res_json = nullptr;
    char* lost_res_json = nullptr;
    std::string box_version;
    Tz9Name head_name{};
    Tz9NotifyData last_notify_data{};
    std::shared_ptr<RecordStats> record_stats;
    SwsDetector* sws_det = nullptr;
    MsgPIPE msg_pipe;
    std::unique_ptr<Tz9PortLease> port_lease;
    std::string box_name;
    RingBytes* ringBytes = nullptr;
    MsgParser* msg_parser = nullptr;
    SWatchDog heartbeat_wdg;
    std::mutex wdg_lock;  // record_wdg is armed by start_acq and checked by the I/O thread
    SWatchDog record_wdg;
    int64_t record_wdg_stamp = 0;  // host stamp of the last packet, or of the arming
    bool record_wdg_stamp_due = false;  // armed by start_acq; the I/O thread has yet to stamp it
    // The data time-out callback of the running acquisition: record_timeout as it was at
    // the last successful start.
    FuncTz9RecorderTimeout armed_record_timeout = nullptr;
    cJSON* info_json = nullptr;
    SerialAb serial;
    // Held by the I/O thread around its opening, reading and closing of the port (never
    // across a callback), and by close(), which so never meets the port half-way.
    std::mutex port_lock;
    PkgStampState stamp_state;
    bool holds_port_entry = false;  // this connection entered com_port in connected_device_map
    std::atomic<bool> closing{false};
    std::atomic<bool> io_ended{false};  // the I/O thread no longer touches the object
    // An ended connection waiting to be reaped holds itself and is linked into the
    // ended list through next_ended: ending allocates nothing, so it cannot fail.
    std::shared_ptr<Tz9HandleCpp> keep_alive;
    Tz9HandleCpp* next_ended = nullptr;

    // Waits for the I/O thread to end; never throws.
    void join_io_thread() noexcept;

    // Who may report an owed record stop: the I/O thread in a pass, the I/O thread on its
    // way out, or the thread that closed the connection from a callback.
    enum class StopBy { pass, way_out, closer };
    // Commits to reporting a record's start: false once closing or closed, when neither
    // the start nor its stop is reported.
    bool begin_record_start();
    // Reports the owed stop when `by` is the one to do it; each stop once.
    void report_record_stop(StopBy by);

    // Each record report is committed by one atomic step right before its callback, with
    // nothing between them: a disconnect on another thread either comes first (the
    // report is not made) or finds it committed (a start's stop is then the
    // disconnect's to report), never a start still to come.
    enum class RecordReport : uint8_t {
        none,     // no record start reported, or its stop too
        started,  // a record start reported, its stop owed
        closed,   // ended by a disconnect: nothing more is reported
    };
    std::atomic<RecordReport> record_report{RecordReport::none};
    // Set by a disconnect that joins the I/O thread: the thread reports the owed stop on
    // its way out. Not by an unload or exit, whose application callbacks may be gone.
    std::atomic<bool> stop_on_way_out{false};
};

// Test seam: called on a connection's I/O thread when it has decided that the start
// (start true) or the stop of a record is to be reported, just before that report is
// committed. Null: nothing is called.
void tz9_handle_set_record_report_seam(void (*hold)(Tz9HandleCpp* conn, bool start));

// The connection's current statistics, copied under its lock (empty before the first record).
std::shared_ptr<RecordStats> tz9_sdk_get_record_stats(Tz9Handle* handle);
