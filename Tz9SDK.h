/*
 * Tz9SDK.h - the C interface of liblibTz9SDK.
 *
 * The only header an application includes. Plain C99 (and C++): records passed by
 * value or pointer, callbacks as plain function pointers, opaque handles.
 * Texts and arrays that the library returns are owned by the library.
 */
#ifndef TZ9SDK_H
#define TZ9SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "Tz9SDK_version.h"

#if defined(_WIN32)
#  if defined(TZ9_BUILDING_SDK)
#    define TZ9_API __declspec(dllexport)
#  else
#    define TZ9_API __declspec(dllimport)
#  endif
#else
#  define TZ9_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A box MAC is its MAC text read as one hexadecimal number; a recorder MAC holds the
 * bytes of its text from the lowest byte up. 0 stands for no MAC. */
typedef uint64_t Tz9Mac;

typedef struct Tz9MacStr {
    char str[17];
} Tz9MacStr;

typedef struct Tz9Name {
    char str[21];
} Tz9Name;

/* One found box. Naturally aligned: there is a gap between slot and mac.
 * Arrays of it end with an all-zero entry. */
typedef struct Tz9Device {
    int32_t slot;
    Tz9Mac mac;
    Tz9Name hub_name;
    int32_t device_type;
    int32_t conn_state;
    int32_t box_info_len;
    int32_t port_info_len;
} Tz9Device;

#pragma pack(push, 1)
/* One data packet; the sample arrays are sample-major and valid only during the callback. */
typedef struct Tz9NotifyData {
    int64_t time_stamp;
    int64_t pkg_id;
    int64_t notify_id;
    int32_t* eeg;
    int32_t eeg_ch_count;
    int32_t eeg_count;
    int32_t* acc;
    int32_t acc_ch_count;
    int32_t acc_count;
} Tz9NotifyData;
#pragma pack(pop)

#ifdef __cplusplus
enum E_Tz9SdkStatus : uint32_t {
#else
enum E_Tz9SdkStatus {
#endif
    e_tz9_sdk_ok = 0,
    e_tz9_sdk_error = 1,
    e_tz9_sdk_already_in_status = 2,
    e_tz9_sdk_invalid_arg = 3
};
typedef enum E_Tz9SdkStatus E_Tz9SdkStatus;

/* Opaque handles. */
typedef struct Tz9HandleCpp Tz9Handle;
typedef struct DeviceDirectHandleCpp DeviceDirectHandle;

/* Callbacks. All but the print hook and the clock receive the calling connection. */
typedef void (*FuncTz9DataNotify)(Tz9Handle* handle, Tz9NotifyData* data);
typedef void (*FuncTz9TriggerNotify)(Tz9Handle* handle, int64_t host_ms, int32_t trigger_type,
                                     uint32_t trigger_value);
typedef void (*FuncTz9RecorderConnected)(Tz9Handle* handle);
typedef FuncTz9RecorderConnected FuncTz9RecorderDisconnected;
typedef void (*FuncTz9RecorderTimeout)(Tz9Handle* handle, int64_t last_ms);
/* Returns true when the application filled the gap itself. */
typedef bool (*FuncTz9RecorderPkgLost)(Tz9Handle* handle, int64_t last_notify_id, int64_t pkg_lost,
                                       int64_t ms_lost);
typedef int64_t (*FuncTz9GetTime)(void);
typedef void (*FuncTz9SDKPrint)(const char* text, size_t len);

/* ---- library */
TZ9_API const char* tz9_sdk_get_version(void);
TZ9_API void tz9_sdk_set_print_func(FuncTz9SDKPrint func);
TZ9_API float tz9_sdk_get_heart_rate(Tz9Handle* handle);

/* ---- enumeration (through the scan service) */
TZ9_API const Tz9Name* tz9_sdk_enum_hub(void);
TZ9_API const Tz9Device* tz9_sdk_enum_in_hub(Tz9Name hub_mac);
TZ9_API const Tz9Device* tz9_sdk_enum_device(void);

/* ---- MAC texts */
TZ9_API Tz9MacStr tz9_mac_to_str(Tz9Mac mac_int);
TZ9_API Tz9MacStr tz9_mac_to_ID(Tz9Mac mac_int);
TZ9_API Tz9Mac tz9_str_to_mac(Tz9MacStr mac_str);

/* ---- scan metadata exchange */
TZ9_API int user_get_scan_info(Tz9Device tz9_device, char* box_info, int box_info_size, char* port_info,
                               int port_info_size);
TZ9_API int user_update_scan_list(Tz9Device tz9_device, const char* box_info, int box_info_size,
                                  const char* port_info, int port_info_size);
TZ9_API int user_update_connect_state(Tz9Mac mac, int32_t connected);

/* ---- scan service */
TZ9_API int tz9_sdk_scan_service_start(void);
TZ9_API void tz9_sdk_scan_service_stop(void);
TZ9_API int tz9_sdk_scan_service_status(void);

/* ---- direct raw mode */
TZ9_API DeviceDirectHandle* tz9_sdk_connect_direct(Tz9Mac mac);
TZ9_API void tz9_sdk_disconnect_direct(DeviceDirectHandle* handle);
TZ9_API void tz9_sdk_direct_set_recv_time_out(DeviceDirectHandle* handle, uint32_t ms);
TZ9_API int32_t tz9_sdk_direct_recv(DeviceDirectHandle* handle, uint8_t* data, int32_t len);
TZ9_API int32_t tz9_sdk_direct_send(DeviceDirectHandle* handle, const uint8_t* data, int32_t len);

/* ---- connection */
TZ9_API Tz9Handle* tz9_sdk_connect(Tz9Mac mac, FuncTz9GetTime get_time);
TZ9_API void tz9_sdk_disconnect(Tz9Handle* handle);
TZ9_API E_Tz9SdkStatus tz9_sdk_restart(Tz9Handle* handle);
TZ9_API bool tz9_sdk_bind(Tz9Handle* handle, int32_t dev_type, const Tz9MacStr* mac);
TZ9_API E_Tz9SdkStatus tz9_sdk_set_box_name(Tz9Handle* handle, const Tz9Name* name);
TZ9_API Tz9Name tz9_sdk_get_box_name(Tz9Handle* handle);
TZ9_API E_Tz9SdkStatus tz9_sdk_gpio_trigger_out(Tz9Handle* handle, uint32_t trigger_v, int32_t trigger_us);
TZ9_API Tz9Device tz9_sdk_get_position(Tz9Handle* handle);
TZ9_API Tz9Mac tz9_sdk_get_box_mac(const Tz9Handle* handle);
TZ9_API Tz9Mac tz9_sdk_get_recoder_mac(const Tz9Handle* handle);
TZ9_API Tz9Name tz9_sdk_get_recoder_name(Tz9Handle* handle);
TZ9_API bool tz9_sdk_get_record_conn_state(Tz9Handle* handle);

/* ---- acquisition */
TZ9_API E_Tz9SdkStatus tz9_sdk_start_acq(Tz9Handle* handle);
TZ9_API E_Tz9SdkStatus tz9_sdk_stop_acq(Tz9Handle* handle);
TZ9_API void tz9_sdk_set_data_timeout(Tz9Handle* handle, uint32_t timeout_ms, FuncTz9RecorderTimeout cb);
TZ9_API int64_t tz9_sdk_get_acq_start_time(Tz9Handle* handle);

/* ---- callbacks and the gap filler */
TZ9_API void tz9_sdk_register_trigger_notify(Tz9Handle* handle, FuncTz9TriggerNotify notify);
TZ9_API void tz9_sdk_register_data_notify(Tz9Handle* handle, FuncTz9DataNotify notify);
TZ9_API void tz9_sdk_register_box_conn_notify(Tz9Handle* handle, FuncTz9RecorderConnected conn,
                                              FuncTz9RecorderDisconnected disconn);
TZ9_API void tz9_sdk_register_record_state_notify(Tz9Handle* handle, FuncTz9RecorderConnected start_record,
                                                  FuncTz9RecorderDisconnected stop_record);
TZ9_API void tz9_sdk_register_conn_notify(Tz9Handle* handle, FuncTz9RecorderConnected conn,
                                          FuncTz9RecorderDisconnected disconn);
TZ9_API void tz9_sdk_set_pkg_lost_notify(Tz9Handle* handle, FuncTz9RecorderPkgLost notify);
TZ9_API bool tz9_sdk_lost_fill_0(Tz9Handle* handle, int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost);

/* ---- statistics (texts owned by the connection, valid until the next call of the same function) */
TZ9_API const char* tz9_sdk_get_record_sample_rate(Tz9Handle* handle);
TZ9_API const char* tz9_sdk_get_record_pkg_lost(Tz9Handle* handle);

/* ---- recorder signal parameters (names spelled as the interface has always spelled them) */
TZ9_API double tz9_sdk_get_recoder_eeg_sample_rate(const Tz9Handle* handle);
TZ9_API double tz9_sdk_get_recoder_acc_sample_rate(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_recoder_eeg_pkg_len(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_recoder_acc_pkg_len(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_recoder_eeg_channel_count(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_recoder_acc_channel_count(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_recoder_eeg_resolution(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_recoder_acc_resolution(const Tz9Handle* handle);
TZ9_API double tz9_sdk_get_eeg_phy_max(const Tz9Handle* handle);
TZ9_API double tz9_sdk_get_eeg_phy_min(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_eeg_digtal_max(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_eeg_digtal_min(const Tz9Handle* handle);
TZ9_API const char* tz9_sdk_get_eeg_phy_unit(const Tz9Handle* handle);
TZ9_API double tz9_sdk_get_acc_phy_max(const Tz9Handle* handle);
TZ9_API double tz9_sdk_get_acc_phy_min(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_acc_digtal_max(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_acc_digtal_min(const Tz9Handle* handle);
TZ9_API const char* tz9_sdk_get_acc_phy_unit(const Tz9Handle* handle);

#ifdef __cplusplus
}
#endif

#endif /* TZ9SDK_H */
