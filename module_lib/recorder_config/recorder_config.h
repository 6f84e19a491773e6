// The fixed table of recorder types: packet sizes, rates, channels, ranges.
#pragma once

#include <cstdint>

typedef enum E_RecorderType {
    e_recorder_type_j8 = 34,
    e_recorder_type_j9 = 101,
    e_recorder_type_pv5 = 44,
    e_recorder_type_tz9 = 102,
    e_recorder_type_tz9_pkg10hz = 103,
    e_recorder_type_tz9_1000hz = 104,
    e_recorder_type_acc = 105,
    e_recorder_type_tz9_pkg100hz = 193,
    e_recorder_type_tz9_1000hz_pkg100hz = 194,
} E_RecorderType;

typedef struct T_RecorderConfig {
    bool enable;        // the type has a table entry
    bool notify_app;
    bool include_acc;   // 3-axis accelerometer
    bool include_algo;  // slow-wave processing type
    int sample_rate;    // EEG Hz (1 for unknown types, so nothing divides by zero)
    int sample_count;   // EEG samples per channel per packet
    int acc_sample_rate;
    int acc_sample_count;
    int channel_count;  // EEG channels
    int ref_uv;
    int trans_delay_ms;
    int bytes_per_hours;
} T_RecorderConfig;

T_RecorderConfig kq_recorder_config_get(E_RecorderType type);
T_RecorderConfig kq_recorder_config_get(int type);
bool device_type_is_tz9(int type);

// Values derived for the application from a recorder type. The accelerometer figures
// use the fixed rate of 50 Hz the application sees, not the table's acc_sample_rate.
double kq_recorder_eeg_sample_rate(int type);
double kq_recorder_acc_sample_rate(int type);
int kq_recorder_eeg_pkg_len(int type);
int kq_recorder_acc_pkg_len(int type);
int kq_recorder_eeg_channel_count(int type);
int kq_recorder_acc_channel_count(int type);
// round(ref_uv / 48 / 4) in single precision; 0 for unknown types. The minimum is its negation.
double kq_recorder_eeg_physical_max(int type);
int kq_recorder_acc_digital_max(int type);
int kq_recorder_acc_digital_min(int type);
