// The exported C functions. Nothing here lets an exception out.
#include "Tz9SDK.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "cpp_log.h"
#include "kq_log.h"
#include "record_stats.h"
#include "recorder_config/recorder_config.h"
#include "tz9_handle.h"
#include "tz9_live_handles.h"
#include "tz9_registry.h"

extern "C" {

// The text lives in a function-local static array, so every call returns the same pointer and the
// caller must not free it.
TZ9_API const char* tz9_sdk_get_version(void) {
    static const char version[] = TZ9_SDK_VERSION_TEXT;
    return version;
}

TZ9_API void tz9_sdk_set_print_func(FuncTz9SDKPrint func) {
    try {
        // The hook starts empty and stays empty for a NULL func; the logger is given that empty
        // hook, which sends lines back to standard output.
        std::function<void(const char*, size_t)> hook;
        if (func) hook = func;
        AsyncLogger::get_ins()->set_print_func(std::move(hook));
    } catch (const std::exception&) {
        // The logger (or its worker thread) could not be made: there is nowhere to
        // report it, and the next call tries again.
    }
}

// The handle parameter is unnamed, so it is never read; the result is 0.0 for any handle, NULL
// included.
TZ9_API float tz9_sdk_get_heart_rate(Tz9Handle*) { return 0.0f; }

}  // extern "C"

// ---- connection exports

namespace {

// This is the upper bound on how long tz9_sdk_connect polls box_info_known before it returns the
// handle anyway.
constexpr int64_t k_connect_wait_ms = 1500;
// One hour at 100 packets a second, the fastest packet rate of the recorder table: the
// gap filler's limit for a recorder type without a table row.
constexpr int64_t k_fill_limit_unknown_type = 360000;

// This is the set of open connections. add publishes a connection and returns its handle, find
// looks a handle up, and take removes it for disconnect.
Tz9LiveHandles<Tz9HandleCpp>& live_connections() { return tz9_live_handles<Tz9HandleCpp>(); }

// Runs body on the open connection behind handle. A NULL, closed or unknown handle
// gives `refused`; an exception is logged with the export's name and gives `failed`.
template <class R, class Body>
R on_connection(const char* func, int line, const Tz9Handle* handle, R refused, Body&& body, R failed) {
    try {
        // The shared_ptr keeps the connection object alive until body returns, even if another
        // thread takes the handle out of the live set meanwhile.
        std::shared_ptr<Tz9HandleCpp> conn = live_connections().find(handle);
        if (!conn) return refused;
        return body(*conn);
    } catch (const std::exception& e) {
        kq_log_exception_out(func, line, e.what());
        return failed;
    }
}

template <class R, class Body>
R on_connection(const char* func, int line, const Tz9Handle* handle, R refused, Body&& body) {
    // This overload is for exports whose failed result is the same value as their refused result,
    // such as false, 0, NULL or an all-zero record.
    return on_connection(func, line, handle, refused, std::forward<Body>(body), refused);
}

// A box command: 3 for a handle that is not open, 1 when it failed inside.
template <class Body>
E_Tz9SdkStatus on_connection_status(const char* func, int line, const Tz9Handle* handle, Body&& body) {
    return on_connection(func, line, handle, e_tz9_sdk_invalid_arg, std::forward<Body>(body), e_tz9_sdk_error);
}

template <class Body>
void on_connection(const char* func, int line, const Tz9Handle* handle, Body&& body) {
    // The body is wrapped so that it yields an int, which the value-returning overload needs; that
    // 0 is discarded, so a void export only skips the body for a handle that is not open.
    on_connection(func, line, handle, 0, [&](Tz9HandleCpp& conn) {
        body(conn);
        return 0;
    });
}

// This expands to the export's own name and line, which on_connection passes to
// kq_log_exception_out.
#define TZ9_HERE __func__, __LINE__

// The int results of the connection's commands are used as status values as they stand, so 0, 1
// and 3 map to e_tz9_sdk_ok, e_tz9_sdk_error and e_tz9_sdk_invalid_arg.
E_Tz9SdkStatus status(int res) { return static_cast<E_Tz9SdkStatus>(res); }

// Packets that one hour of the recorder type holds.
int64_t fill_limit(int head_type) {
    const T_RecorderConfig c = kq_recorder_config_get(head_type);
    if (!c.enable || c.sample_count <= 0 || c.sample_rate <= 0) return k_fill_limit_unknown_type;
    // The product is formed in int64_t before dividing. For example, with sample_rate 500 and
    // sample_count 50 the result is 3600 * 500 / 50 = 36000 packets.
    return int64_t{3600} * c.sample_rate / c.sample_count;
}

int64_t add_saturated(int64_t a, int64_t b) {
    int64_t sum;
    // __builtin_add_overflow stores the wrapped sum and reports the overflow, so there is no
    // undefined signed overflow.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // An overflow can only go in b's direction, so the sum clamps to that end. For example,
    // INT64_MAX + 1 gives INT64_MAX.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The recorder signal parameters that follow the connection's recorder type; a handle
// that is not open gives 0. The others are constants of every type and read no handle.
template <class R>
R by_recorder_type(const char* func, int line, const Tz9Handle* handle, R (*of_type)(int)) {
    // head_type is read at each call, so the result follows the recorder type the box reports at
    // that moment. R{} gives 0 or 0.0 both for a refused handle and for an exception.
    return on_connection(func, line, handle, R{}, [&](Tz9HandleCpp& c) { return of_type(c.head_type); });
}

}  // namespace

// This is a C++ function outside the exported extern "C" block. It gives nullptr both for a handle
// that is not open and for a connection without stats.
std::shared_ptr<RecordStats> tz9_sdk_get_record_stats(Tz9Handle* handle) {
    std::shared_ptr<Tz9HandleCpp> conn = live_connections().find(handle);
    return conn ? conn->get_record_stats() : nullptr;
}

extern "C" {

TZ9_API Tz9Handle* tz9_sdk_connect(Tz9Mac mac, FuncTz9GetTime get_time) {
    try {
        Tz9HandleCpp::reap_ended();
        std::shared_ptr<Tz9HandleCpp> conn = std::make_shared<Tz9HandleCpp>(mac, get_time);
        // The live set holds the shared_ptr, so the connection outlives the local conn. The handle
        // is findable by other exports while the wait below runs.
        Tz9HandleCpp* handle = live_connections().add(conn);
        const KqTimeMs start = get_cur_time_ms();
        // The loop polls every 1 ms. When the box has not answered within k_connect_wait_ms, the
        // handle is still returned and the connection keeps trying.
        while (!conn->box_info_known && get_cur_time_ms() - start < k_connect_wait_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return handle;
    } catch (const std::exception& e) {
        KQ_LOG("%s\n", e.what());
        return nullptr;
    }
}

TZ9_API void tz9_sdk_disconnect(Tz9Handle* handle) {
    try {
        // take removes the handle from the live set, which find reads, and hands its connection to
        // end.
        Tz9HandleCpp::end(live_connections().take(handle));
    } catch (const std::exception& e) {
        KQ_LOG_EXCEPTION(__LINE__, e);
    }
}

TZ9_API E_Tz9SdkStatus tz9_sdk_restart(Tz9Handle* handle) {
    return on_connection_status(TZ9_HERE, handle, [](Tz9HandleCpp& c) { return status(c.hw_restart()); });
}

TZ9_API bool tz9_sdk_bind(Tz9Handle* handle, int32_t dev_type, const Tz9MacStr* mac) {
    // A bind_recorder result of 0 is reported as true; every other result, a refused handle and an
    // exception all give false.
    return on_connection(TZ9_HERE, handle, false, [&](Tz9HandleCpp& c) { return c.bind_recorder(dev_type, mac) == 0; });
}

TZ9_API E_Tz9SdkStatus tz9_sdk_set_box_name(Tz9Handle* handle, const Tz9Name* name) {
    return on_connection_status(TZ9_HERE, handle, [&](Tz9HandleCpp& c) {
        // This check runs only after the handle is found, so a NULL handle with a NULL name also
        // gives 3, through the refusal path.
        if (name == nullptr) return e_tz9_sdk_invalid_arg;
        // strnlen stops at the 21-byte array size. An unterminated name therefore measures 21 and
        // is refused by the next check.
        const size_t len = strnlen(name->str, sizeof name->str);
        if (len > 20) return e_tz9_sdk_invalid_arg;
        return status(c.set_name(std::string(name->str, len)));
    });
}

TZ9_API Tz9Name tz9_sdk_get_box_name(Tz9Handle* handle) {
    return on_connection(TZ9_HERE, handle, Tz9Name{}, [](Tz9HandleCpp& c) {
        Tz9Name name;
        tz9_put_text(name.str, c.get_name());
        return name;
    });
}

TZ9_API E_Tz9SdkStatus tz9_sdk_gpio_trigger_out(Tz9Handle* handle, uint32_t trigger_v, int32_t trigger_us) {
    return on_connection_status(TZ9_HERE, handle,
                                [&](Tz9HandleCpp& c) { return status(c.gpio_trigger_out(trigger_v, trigger_us)); });
}

TZ9_API Tz9Device tz9_sdk_get_position(Tz9Handle* handle) {
    return on_connection(TZ9_HERE, handle, Tz9Device{}, [](Tz9HandleCpp& c) { return c.get_position(); });
}

TZ9_API Tz9Mac tz9_sdk_get_box_mac(const Tz9Handle* handle) {
    return on_connection(TZ9_HERE, handle, Tz9Mac{0}, [](Tz9HandleCpp& c) { return c.mboxMac; });
}

TZ9_API Tz9Mac tz9_sdk_get_recoder_mac(const Tz9Handle* handle) {
    // mheadMac is read once, atomically, and wrapped as a Tz9Mac.
    return on_connection(TZ9_HERE, handle, Tz9Mac{0}, [](Tz9HandleCpp& c) { return Tz9Mac{c.mheadMac.load()}; });
}

TZ9_API Tz9Name tz9_sdk_get_recoder_name(Tz9Handle* handle) {
    return on_connection(TZ9_HERE, handle, Tz9Name{}, [](Tz9HandleCpp& c) { return c.get_head_name_copy(); });
}

TZ9_API bool tz9_sdk_get_record_conn_state(Tz9Handle* handle) {
    return on_connection(TZ9_HERE, handle, false, [](Tz9HandleCpp& c) { return c.tz9_conn_state.load(); });
}

TZ9_API E_Tz9SdkStatus tz9_sdk_start_acq(Tz9Handle* handle) {
    return on_connection_status(TZ9_HERE, handle, [](Tz9HandleCpp& c) { return status(c.start_acq()); });
}

TZ9_API E_Tz9SdkStatus tz9_sdk_stop_acq(Tz9Handle* handle) {
    return on_connection_status(TZ9_HERE, handle, [](Tz9HandleCpp& c) { return status(c.stop_acq()); });
}

TZ9_API void tz9_sdk_set_data_timeout(Tz9Handle* handle, uint32_t timeout_ms, FuncTz9RecorderTimeout cb) {
    // The registration takes the callback first and the time-out second, the reverse of this
    // export's parameter order.
    on_connection(TZ9_HERE, handle, [&](Tz9HandleCpp& c) { c.register_record_timeout_notify(cb, timeout_ms); });
}

TZ9_API int64_t tz9_sdk_get_acq_start_time(Tz9Handle* handle) {
    return on_connection(TZ9_HERE, handle, int64_t{0}, [](Tz9HandleCpp& c) { return c.start_acq_ms_stamp.load(); });
}

TZ9_API void tz9_sdk_register_trigger_notify(Tz9Handle* handle, FuncTz9TriggerNotify notify) {
    on_connection(TZ9_HERE, handle, [&](Tz9HandleCpp& c) { c.register_trigger_notify(notify); });
}

TZ9_API void tz9_sdk_register_data_notify(Tz9Handle* handle, FuncTz9DataNotify notify) {
    on_connection(TZ9_HERE, handle, [&](Tz9HandleCpp& c) { c.register_data_notify(notify); });
}

TZ9_API void tz9_sdk_register_box_conn_notify(Tz9Handle* handle, FuncTz9RecorderConnected conn,
                                              FuncTz9RecorderDisconnected disconn) {
    on_connection(TZ9_HERE, handle, [&](Tz9HandleCpp& c) { c.register_box_conn_notify(conn, disconn); });
}

TZ9_API void tz9_sdk_register_record_state_notify(Tz9Handle* handle, FuncTz9RecorderConnected start_record,
                                                  FuncTz9RecorderDisconnected stop_record) {
    on_connection(TZ9_HERE, handle, [&](Tz9HandleCpp& c) { c.register_record_notify(start_record, stop_record); });
}

TZ9_API void tz9_sdk_register_conn_notify(Tz9Handle* handle, FuncTz9RecorderConnected conn,
                                          FuncTz9RecorderDisconnected disconn) {
    on_connection(TZ9_HERE, handle, [&](Tz9HandleCpp& c) { c.register_conn_notify(conn, disconn); });
}

TZ9_API void tz9_sdk_set_pkg_lost_notify(Tz9Handle* handle, FuncTz9RecorderPkgLost notify) {
    on_connection(TZ9_HERE, handle, [&](Tz9HandleCpp& c) { c.register_pkg_lost_notify(notify); });
}

// The unnamed int64_t parameter is last_notify_id, which is not read.
TZ9_API bool tz9_sdk_lost_fill_0(Tz9Handle* handle, int64_t, int64_t pkg_lost, int64_t ms_lost) {
    return on_connection(TZ9_HERE, handle, false, [&](Tz9HandleCpp& c) {
        // A negative count has no gap to fill (and -1 would divide by zero).
        if (pkg_lost < 0) return false;
        // For a type without an enabled table row the limit is k_fill_limit_unknown_type, which is
        // 360000 packets.
        const int64_t limit = fill_limit(c.head_type);
        if (pkg_lost > limit) {
            kq_log_out("(%lld) %s: pkg_lost %lld is more than one hour of packets (%lld): not filled\n",
                       (long long)get_cur_time_ms_stamp(), "tz9_sdk_lost_fill_0", (long long)pkg_lost,
                       (long long)limit);
            return false;
        }
        // The copy carries the last packet's ids, stamp and counts. Its sample pointers are
        // replaced below, so the last packet's arrays are never handed out again.
        Tz9NotifyData copy = c.get_last_notify_data();
        // The divisor is pkg_lost + 1. For example, pkg_lost 3 and ms_lost 80 give a step of 20,
        // so the filled stamps are last +20, +40 and +60.
        const int64_t step = ms_lost / (pkg_lost + 1);
        // Negative counts are clamped to 0, and the size is converted to size_t before
        // multiplying. Value-initialised vectors make every filled sample zero.
        std::vector<int32_t> eeg(static_cast<size_t>(std::max(0, copy.eeg_count)) * std::max(0, copy.eeg_ch_count));
        std::vector<int32_t> acc(static_cast<size_t>(std::max(0, copy.acc_count)) * std::max(0, copy.acc_ch_count));
        copy.eeg = eeg.data();
        copy.acc = acc.data();
        for (int64_t i = 0; i < pkg_lost; ++i) {
            // A callback may have closed the connection: the rest of the gap stays open.
            if (c.is_closing()) return false;
            copy.notify_id = add_saturated(copy.notify_id, 1);
            copy.time_stamp = add_saturated(copy.time_stamp, step);
            copy.pkg_id = add_saturated(copy.pkg_id, 1);
            // data_notify is loaded on each pass, so a callback registered during the fill is used
            // from the next packet on. For pkg_lost 0 the loop never runs and the result is true.
            c.notify(c.data_notify.load(), &copy);
        }
        return true;
    });
}

TZ9_API const char* tz9_sdk_get_record_sample_rate(Tz9Handle* handle) {
    return on_connection(TZ9_HERE, handle, static_cast<const char*>(nullptr), [](Tz9HandleCpp& c) -> const char* {
        std::shared_ptr<RecordStats> stats = c.get_record_stats();
        // "{}" is a string literal with static storage, so it stays valid without being kept by
        // the connection.
        if (!stats) return "{}";
        // The connection keeps the JSON text and returns a pointer into it, valid until the next
        // call of this export on that connection.
        return c.keep_sample_rate_json(record_stats_sample_rate_json(*stats));
    });
}

TZ9_API const char* tz9_sdk_get_record_pkg_lost(Tz9Handle* handle) {
    return on_connection(TZ9_HERE, handle, static_cast<const char*>(nullptr), [](Tz9HandleCpp& c) -> const char* {
        std::shared_ptr<RecordStats> stats = c.get_record_stats();
        if (!stats) return "{}";
        // This follows the same rules as the sample-rate text: "{}" when no stats exist, otherwise
        // a text kept by the connection.
        return c.keep_pkg_lost_json(record_stats_pkg_lost_json(*stats));
    });
}

TZ9_API double tz9_sdk_get_recoder_eeg_sample_rate(const Tz9Handle* handle) {
    return by_recorder_type(TZ9_HERE, handle, kq_recorder_eeg_sample_rate);
}

TZ9_API double tz9_sdk_get_recoder_acc_sample_rate(const Tz9Handle* handle) {
    return by_recorder_type(TZ9_HERE, handle, kq_recorder_acc_sample_rate);
}

TZ9_API int32_t tz9_sdk_get_recoder_eeg_pkg_len(const Tz9Handle* handle) {
    return by_recorder_type(TZ9_HERE, handle, kq_recorder_eeg_pkg_len);
}

TZ9_API int32_t tz9_sdk_get_recoder_acc_pkg_len(const Tz9Handle* handle) {
    return by_recorder_type(TZ9_HERE, handle, kq_recorder_acc_pkg_len);
}

TZ9_API int32_t tz9_sdk_get_recoder_eeg_channel_count(const Tz9Handle* handle) {
    return by_recorder_type(TZ9_HERE, handle, kq_recorder_eeg_channel_count);
}

TZ9_API int32_t tz9_sdk_get_recoder_acc_channel_count(const Tz9Handle* handle) {
    return by_recorder_type(TZ9_HERE, handle, kq_recorder_acc_channel_count);
}

// This is a constant and reads no handle. The same holds for the resolutions, the EEG digital
// range, the accelerometer physical range and the units below.
TZ9_API int32_t tz9_sdk_get_recoder_eeg_resolution(const Tz9Handle*) { return 16; }

TZ9_API int32_t tz9_sdk_get_recoder_acc_resolution(const Tz9Handle*) { return 16; }

TZ9_API double tz9_sdk_get_eeg_phy_max(const Tz9Handle* handle) {
    return by_recorder_type(TZ9_HERE, handle, kq_recorder_eeg_physical_max);
}

TZ9_API double tz9_sdk_get_eeg_phy_min(const Tz9Handle* handle) {
    // The result is formed as 0.0 minus the maximum, so a refused handle gives +0.0 rather than
    // the -0.0 that unary minus would give.
    return 0.0 - by_recorder_type(TZ9_HERE, handle, kq_recorder_eeg_physical_max);
}

TZ9_API int32_t tz9_sdk_get_eeg_digtal_max(const Tz9Handle*) { return 32767; }

TZ9_API int32_t tz9_sdk_get_eeg_digtal_min(const Tz9Handle*) { return -32768; }

// This returns a string literal, so the pointer is never NULL and must not be freed.
TZ9_API const char* tz9_sdk_get_eeg_phy_unit(const Tz9Handle*) { return "uV"; }

TZ9_API double tz9_sdk_get_acc_phy_max(const Tz9Handle*) { return 4000.0; }

TZ9_API double tz9_sdk_get_acc_phy_min(const Tz9Handle*) { return -4000.0; }

TZ9_API int32_t tz9_sdk_get_acc_digtal_max(const Tz9Handle* handle) {
    return by_recorder_type(TZ9_HERE, handle, kq_recorder_acc_digital_max);
}

// The minimum comes from its own table function, not by negating the maximum: the digital range is
// not symmetric (8191 / -8192).
TZ9_API int32_t tz9_sdk_get_acc_digtal_min(const Tz9Handle* handle) {
    return by_recorder_type(TZ9_HERE, handle, kq_recorder_acc_digital_min);
}

TZ9_API const char* tz9_sdk_get_acc_phy_unit(const Tz9Handle*) { return "mG"; }

}  // extern "C"
