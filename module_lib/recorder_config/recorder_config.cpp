/*
 * Returns a fixed configuration for each known recorder type. Each entry starts from shared
 * defaults and overrides only the fields its type differs in. All types but the accelerometer-only
 * one derive their accelerometer packet length from the EEG rate and packet size. Unknown types
 * get a zero record with enable and include_acc false. Each derived-value function fetches a fresh
 * record and returns 0 when its flag is false: enable for EEG values, include_acc for
 * accelerometer values.
 */
#include "recorder_config/recorder_config.h"

#include <cmath>

namespace {

constexpr int k_app_acc_rate = 50;

// These are the fields every listed type shares unless its case overrides them. sample_rate,
// sample_count and acc_sample_count stay 0 here and are set by with_rates or by the case itself.
T_RecorderConfig listed_defaults() {
    T_RecorderConfig c{};
    c.enable = true;
    c.notify_app = true;
    c.include_acc = true;
    c.include_algo = false;
    c.channel_count = 4;
    c.ref_uv = 2000000;
    c.trans_delay_ms = 32;
    c.bytes_per_hours = 21800031;
    c.acc_sample_rate = 50;
    return c;
}

T_RecorderConfig with_rates(T_RecorderConfig c, int sample_rate, int sample_count) {
    c.sample_rate = sample_rate;
    c.sample_count = sample_count;
    // Integer division truncates: pv5 gives 50 * 50 / 500 = 5 and tz9 gives 50 * 10 / 500 = 1.
    // acc_sample_rate must already be set before this call, as the 100 Hz cases do.
    c.acc_sample_count = c.acc_sample_rate * sample_count / sample_rate;
    return c;
}

}  // namespace

// The table is read by int: a type reported by a box may lie outside the
// enumeration's range, and converting it to E_RecorderType would be undefined.
T_RecorderConfig kq_recorder_config_get(int type) {
    T_RecorderConfig c = listed_defaults();
    switch (type) {
        case e_recorder_type_pv5:
            c.channel_count = 2;
            c.trans_delay_ms = 20;
            c.bytes_per_hours = 9638720;
            return with_rates(c, 500, 50);
        case e_recorder_type_j9:
            c.include_algo = true;
            c.channel_count = 2;
            c.ref_uv = 2500000;
            c.trans_delay_ms = 22;
            c.bytes_per_hours = 9638720;
            return with_rates(c, 500, 50);
        case e_recorder_type_tz9:
            return with_rates(c, 500, 10);
        case e_recorder_type_tz9_pkg10hz:
            c.trans_delay_ms = 12;
            return with_rates(c, 500, 50);
        case e_recorder_type_tz9_1000hz:
            c.bytes_per_hours = 39311518;
            return with_rates(c, 1000, 20);
        // This type keeps include_acc true from the defaults but has no EEG channels. Its rates
        // are set directly, so kq_recorder_acc_pkg_len gives 1 * 50 / 1 = 50.
        case e_recorder_type_acc:
            c.channel_count = 0;
            c.trans_delay_ms = 12;
            c.sample_rate = 1;
            c.sample_count = 1;
            c.acc_sample_rate = 1;
            c.acc_sample_count = 1;
            return c;
        case e_recorder_type_tz9_pkg100hz:
            c.acc_sample_rate = 100;
            return with_rates(c, 500, 5);
        case e_recorder_type_tz9_1000hz_pkg100hz:
            c.acc_sample_rate = 100;
            c.bytes_per_hours = 39311518;
            return with_rates(c, 1000, 10);
        default:
            break;
    }
    // enable and include_acc stay false, so every derived function that reads the record returns 0
    // for an unlisted type.
    T_RecorderConfig unknown{};
    unknown.sample_rate = 1;
    unknown.acc_sample_rate = 50;
    unknown.bytes_per_hours = 21800031;
    return unknown;
}

T_RecorderConfig kq_recorder_config_get(E_RecorderType type) { return kq_recorder_config_get(static_cast<int>(type)); }

bool device_type_is_tz9(int type) {
    switch (type) {
        case e_recorder_type_tz9:
        case e_recorder_type_tz9_pkg10hz:
        case e_recorder_type_tz9_1000hz:
        case e_recorder_type_tz9_pkg100hz:
        case e_recorder_type_tz9_1000hz_pkg100hz:
            return true;
        default:
            return false;
    }
}

double kq_recorder_eeg_sample_rate(int type) {
    T_RecorderConfig c = kq_recorder_config_get(type);
    return c.enable ? c.sample_rate : 0;
}

double kq_recorder_acc_sample_rate(int type) { return kq_recorder_config_get(type).include_acc ? k_app_acc_rate : 0.0; }

int kq_recorder_eeg_pkg_len(int type) {
    T_RecorderConfig c = kq_recorder_config_get(type);
    return c.enable ? c.sample_count : 0;
}

int kq_recorder_acc_pkg_len(int type) {
    T_RecorderConfig c = kq_recorder_config_get(type);
    return c.include_acc ? c.sample_count * k_app_acc_rate / c.sample_rate : 0;
}

int kq_recorder_eeg_channel_count(int type) {
    T_RecorderConfig c = kq_recorder_config_get(type);
    return c.enable ? c.channel_count : 0;
}

int kq_recorder_acc_channel_count(int type) { return kq_recorder_config_get(type).include_acc ? 3 : 0; }

double kq_recorder_eeg_physical_max(int type) {
    T_RecorderConfig c = kq_recorder_config_get(type);
    if (!c.enable) return 0;
    // For a ref_uv of 2000000, 2000000 / 192 = 10416.67, which rounds to 10417; j9's 2500000 gives
    // 13021.
    return std::round(static_cast<float>(c.ref_uv) / 48.0f / 4.0f);
}

// Decided by the type value alone, not the table: j8 gets the 12-bit signed range, and every other
// value, unknown ones included, gets the 14-bit range.
int kq_recorder_acc_digital_max(int type) { return type == e_recorder_type_j8 ? 2047 : 8191; }

int kq_recorder_acc_digital_min(int type) { return type == e_recorder_type_j8 ? -2048 : -8192; }
