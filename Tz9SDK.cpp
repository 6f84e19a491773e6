// The exported C functions. Nothing here lets an exception out.
#include "Tz9SDK.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "cpp_log.h"
#include "kq_log.h"
#include "record_stats.h"
#include "recorder_config/recorder_config.h"
#include "tz9_handle.h"

extern "C" {

TZ9_API const char* tz9_sdk_get_version(void) {
    static const char version[] = "1.2.0";
    return version;
}

TZ9_API void tz9_sdk_set_print_func(FuncTz9SDKPrint func) {
    std::function<void(const char*, size_t)> hook;
    if (func) hook = func;
    AsyncLogger::get_ins()->set_print_func(std::move(hook));
}

TZ9_API float tz9_sdk_get_heart_rate(Tz9Handle*) { return 0.0f; }

}  // extern "C"

// ---- connection exports

namespace {

constexpr int64_t k_connect_wait_ms = 1500;

template <size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
    const size_t n = std::min(src.size(), N - 1);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace

std::shared_ptr<RecordStats> tz9_sdk_get_record_stats(Tz9Handle* handle) { return handle->get_record_stats(); }

extern "C" {

TZ9_API Tz9Handle* tz9_sdk_connect(Tz9Mac mac, FuncTz9GetTime get_time) {
    Tz9HandleCpp* handle = nullptr;
    try {
        handle = new Tz9HandleCpp(mac, get_time);
    } catch (const std::exception& e) {
        KQ_LOG("%s\n", e.what());
        return nullptr;
    }
    const KqTimeMs start = get_cur_time_ms();
    while (!handle->box_info_known && get_cur_time_ms() - start < k_connect_wait_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return handle;
}

TZ9_API void tz9_sdk_disconnect(Tz9Handle* handle) {
    if (handle == nullptr) return;
    // From one of its own callbacks the connection ends after the I/O thread's pass.
    if (handle->defer_delete_if_on_io_thread()) return;
    delete handle;
}

TZ9_API E_Tz9SdkStatus tz9_sdk_restart(Tz9Handle* handle) { return static_cast<E_Tz9SdkStatus>(handle->hw_restart()); }

TZ9_API bool tz9_sdk_bind(Tz9Handle* handle, int32_t dev_type, const Tz9MacStr* mac) {
    return handle->bind_recorder(dev_type, mac) == 0;
}

TZ9_API E_Tz9SdkStatus tz9_sdk_set_box_name(Tz9Handle* handle, const Tz9Name* name) {
    if (name == nullptr) return e_tz9_sdk_invalid_arg;
    const size_t len = strnlen(name->str, sizeof name->str);
    if (len > 20) return e_tz9_sdk_invalid_arg;
    return static_cast<E_Tz9SdkStatus>(handle->set_name(std::string(name->str, len)));
}

TZ9_API Tz9Name tz9_sdk_get_box_name(Tz9Handle* handle) {
    Tz9Name name{};
    copy_text(name.str, handle->get_name());
    return name;
}

TZ9_API E_Tz9SdkStatus tz9_sdk_gpio_trigger_out(Tz9Handle* handle, uint32_t trigger_v, int32_t trigger_us) {
    return static_cast<E_Tz9SdkStatus>(handle->gpio_trigger_out(trigger_v, trigger_us));
}

TZ9_API Tz9Device tz9_sdk_get_position(Tz9Handle* handle) { return handle->get_position(); }

TZ9_API Tz9Mac tz9_sdk_get_box_mac(const Tz9Handle* handle) { return handle->mboxMac; }

TZ9_API Tz9Mac tz9_sdk_get_recoder_mac(const Tz9Handle* handle) { return handle->mheadMac.load(); }

TZ9_API Tz9Name tz9_sdk_get_recoder_name(Tz9Handle* handle) { return handle->get_head_name_copy(); }

TZ9_API bool tz9_sdk_get_record_conn_state(Tz9Handle* handle) { return handle->tz9_conn_state.load(); }

TZ9_API E_Tz9SdkStatus tz9_sdk_start_acq(Tz9Handle* handle) {
    if (handle == nullptr) return e_tz9_sdk_invalid_arg;
    return static_cast<E_Tz9SdkStatus>(handle->start_acq());
}

TZ9_API E_Tz9SdkStatus tz9_sdk_stop_acq(Tz9Handle* handle) { return static_cast<E_Tz9SdkStatus>(handle->stop_acq()); }

TZ9_API void tz9_sdk_set_data_timeout(Tz9Handle* handle, uint32_t timeout_ms, FuncTz9RecorderTimeout cb) {
    handle->register_record_timeout_notify(cb, timeout_ms);
}

TZ9_API int64_t tz9_sdk_get_acq_start_time(Tz9Handle* handle) { return handle->start_acq_ms_stamp.load(); }

TZ9_API void tz9_sdk_register_trigger_notify(Tz9Handle* handle, FuncTz9TriggerNotify notify) {
    handle->register_trigger_notify(notify);
}

TZ9_API void tz9_sdk_register_data_notify(Tz9Handle* handle, FuncTz9DataNotify notify) {
    handle->register_data_notify(notify);
}

TZ9_API void tz9_sdk_register_box_conn_notify(Tz9Handle* handle, FuncTz9RecorderConnected conn,
                                              FuncTz9RecorderDisconnected disconn) {
    handle->register_box_conn_notify(conn, disconn);
}

TZ9_API void tz9_sdk_register_record_state_notify(Tz9Handle* handle, FuncTz9RecorderConnected start_record,
                                                  FuncTz9RecorderDisconnected stop_record) {
    handle->register_record_notify(start_record, stop_record);
}

TZ9_API void tz9_sdk_register_conn_notify(Tz9Handle* handle, FuncTz9RecorderConnected conn,
                                          FuncTz9RecorderDisconnected disconn) {
    handle->register_conn_notify(conn, disconn);
}

TZ9_API void tz9_sdk_set_pkg_lost_notify(Tz9Handle* handle, FuncTz9RecorderPkgLost notify) {
    handle->register_pkg_lost_notify(notify);
}

TZ9_API bool tz9_sdk_lost_fill_0(Tz9Handle* handle, int64_t, int64_t pkg_lost, int64_t ms_lost) {
    // A negative count has no gap to fill (and -1 would divide by zero).
    if (pkg_lost < 0) return false;
    Tz9NotifyData copy = handle->get_last_notify_data();
    const int64_t step = ms_lost / (pkg_lost + 1);
    std::vector<int32_t> eeg(static_cast<size_t>(std::max(0, copy.eeg_count)) * std::max(0, copy.eeg_ch_count));
    std::vector<int32_t> acc(static_cast<size_t>(std::max(0, copy.acc_count)) * std::max(0, copy.acc_ch_count));
    copy.eeg = eeg.data();
    copy.acc = acc.data();
    for (int64_t i = 0; i < pkg_lost; ++i) {
        copy.notify_id += 1;
        copy.time_stamp += step;
        copy.pkg_id += 1;
        if (FuncTz9DataNotify cb = handle->data_notify) cb(handle, &copy);
    }
    return true;
}

TZ9_API const char* tz9_sdk_get_record_sample_rate(Tz9Handle* handle) {
    std::shared_ptr<RecordStats> stats = tz9_sdk_get_record_stats(handle);
    if (!stats) return "{}";
    return handle->keep_sample_rate_json(record_stats_sample_rate_json(*stats));
}

TZ9_API const char* tz9_sdk_get_record_pkg_lost(Tz9Handle* handle) {
    std::shared_ptr<RecordStats> stats = tz9_sdk_get_record_stats(handle);
    if (!stats) return "{}";
    return handle->keep_pkg_lost_json(record_stats_pkg_lost_json(*stats));
}

TZ9_API double tz9_sdk_get_recoder_eeg_sample_rate(const Tz9Handle* handle) {
    return kq_recorder_eeg_sample_rate(handle->head_type);
}

TZ9_API double tz9_sdk_get_recoder_acc_sample_rate(const Tz9Handle* handle) {
    return kq_recorder_acc_sample_rate(handle->head_type);
}

TZ9_API int32_t tz9_sdk_get_recoder_eeg_pkg_len(const Tz9Handle* handle) {
    return kq_recorder_eeg_pkg_len(handle->head_type);
}

TZ9_API int32_t tz9_sdk_get_recoder_acc_pkg_len(const Tz9Handle* handle) {
    return kq_recorder_acc_pkg_len(handle->head_type);
}

TZ9_API int32_t tz9_sdk_get_recoder_eeg_channel_count(const Tz9Handle* handle) {
    return kq_recorder_eeg_channel_count(handle->head_type);
}

TZ9_API int32_t tz9_sdk_get_recoder_acc_channel_count(const Tz9Handle* handle) {
    return kq_recorder_acc_channel_count(handle->head_type);
}

TZ9_API int32_t tz9_sdk_get_recoder_eeg_resolution(const Tz9Handle*) { return 16; }

TZ9_API int32_t tz9_sdk_get_recoder_acc_resolution(const Tz9Handle*) { return 16; }

TZ9_API double tz9_sdk_get_eeg_phy_max(const Tz9Handle* handle) { return kq_recorder_eeg_physical_max(handle->head_type); }

TZ9_API double tz9_sdk_get_eeg_phy_min(const Tz9Handle* handle) {
    return 0.0 - kq_recorder_eeg_physical_max(handle->head_type);
}

TZ9_API int32_t tz9_sdk_get_eeg_digtal_max(const Tz9Handle*) { return 32767; }

TZ9_API int32_t tz9_sdk_get_eeg_digtal_min(const Tz9Handle*) { return -32768; }

TZ9_API const char* tz9_sdk_get_eeg_phy_unit(const Tz9Handle*) { return "uV"; }

TZ9_API double tz9_sdk_get_acc_phy_max(const Tz9Handle*) { return 4000.0; }

TZ9_API double tz9_sdk_get_acc_phy_min(const Tz9Handle*) { return -4000.0; }

TZ9_API int32_t tz9_sdk_get_acc_digtal_max(const Tz9Handle* handle) {
    return kq_recorder_acc_digital_max(handle->head_type);
}

TZ9_API int32_t tz9_sdk_get_acc_digtal_min(const Tz9Handle* handle) {
    return kq_recorder_acc_digital_min(handle->head_type);
}

TZ9_API const char* tz9_sdk_get_acc_phy_unit(const Tz9Handle*) { return "mG"; }

}  // extern "C"
