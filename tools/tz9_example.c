/* tz9_example: the smallest complete application, in C99 with Tz9SDK.h only.
 *
 *   tz9_example                     find a box through the scan service
 *   tz9_example PORT BOX_INFO_JSON  import a box whose scan data the application has
 *                                   (tz9_box_sim --pty prints both)
 *
 * It connects to the box, waits until the recorder is linked, records 5 s, prints the
 * statistics and disconnects. Build it against the installed library with
 *   cc -std=c99 tz9_example.c $(pkg-config --cflags --libs tz9sdk) -o tz9_example
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Tz9SDK.h"

#ifdef _WIN32
#include <windows.h>
static void sleep_ms(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void sleep_ms(unsigned ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}
#endif

/* Written by the data callback on the connection's I/O thread; read after disconnect,
 * which has stopped that thread. */
static long g_packets;
static long g_samples;

static void on_data(Tz9Handle* handle, Tz9NotifyData* data) {
    (void)handle;
    ++g_packets;
    g_samples += data->eeg_count;
}

/* The library's own log lines go to standard error, away from the results. */
static void to_stderr(const char* text, size_t len) { fwrite(text, 1, len, stderr); }

/* Imports one box: its box_info text (with "boxMac") and the port it sits on. */
static int import_box(const char* port, const char* box_info, Tz9Device* device) {
    char port_json[512];
    const char* mac_at = strstr(box_info, "\"boxMac\":\"");
    if (!mac_at) return 0;
    memset(device, 0, sizeof *device);
    device->mac = strtoull(mac_at + strlen("\"boxMac\":\""), NULL, 16);
    strcpy(device->hub_name.str, "pc_usb_default");
    snprintf(port_json, sizeof port_json,
             "{\"port\":\"%s\",\"description\":\"box\",\"hardware_id\":\"USB\\\\VID_303A&PID_4001\","
             "\"hub_name\":\"pc_usb_default\",\"slot_id\":0}",
             port);
    return user_update_scan_list(*device, box_info, (int)strlen(box_info), port_json, (int)strlen(port_json)) == 0;
}

/* An enumeration right after start is often empty: the scan service first has to hear
 * a hub announce itself (every 200 ms) and read its device list. Against tz9_hub_sim
 * the boxes came with the second enumeration, 0.25 s after the first. So enumerate
 * every 0.5 s until a box appears, and give up after 20 s. */
static int find_box(Tz9Device* device) {
    int attempt;
    for (attempt = 0; attempt < 40; ++attempt) {
        const Tz9Device* found = tz9_sdk_enum_device();
        if (found[0].mac != 0) {
            *device = found[0];
            return 1;
        }
        sleep_ms(500);
    }
    return 0;
}

int main(int argc, char** argv) {
    Tz9Device device;
    Tz9Handle* handle;
    int waited_ms;
    E_Tz9SdkStatus status;

    tz9_sdk_set_print_func(to_stderr);
    printf("liblibTz9SDK %s (header %d.%d.%d)\n", tz9_sdk_get_version(), TZ9_SDK_VERSION_MAJOR,
           TZ9_SDK_VERSION_MINOR, TZ9_SDK_VERSION_PATCH);
    if (argc == 3 ? !import_box(argv[1], argv[2], &device) : !find_box(&device)) {
        fprintf(stderr, "no box\n");
        return 1;
    }
    printf("box %s\n", tz9_mac_to_str(device.mac).str);

    handle = tz9_sdk_connect(device.mac, NULL); /* time stamps: wall-clock ms */
    if (!handle) {
        fprintf(stderr, "could not connect (the library's log says why)\n");
        return 1;
    }
    /* Acquisition can start only once the box reports its recorder linked. */
    for (waited_ms = 0; !tz9_sdk_get_record_conn_state(handle) && waited_ms < 20000; waited_ms += 50) sleep_ms(50);
    if (!tz9_sdk_get_record_conn_state(handle)) {
        fprintf(stderr, "the recorder did not link within 20 s\n");
        tz9_sdk_disconnect(handle);
        return 1;
    }
    printf("recorder %s linked: %.0f Hz, %d EEG channels\n", tz9_sdk_get_recoder_name(handle).str,
           tz9_sdk_get_recoder_eeg_sample_rate(handle), tz9_sdk_get_recoder_eeg_channel_count(handle));

    tz9_sdk_register_data_notify(handle, on_data);
    status = tz9_sdk_start_acq(handle);
    if (status != e_tz9_sdk_ok) {
        fprintf(stderr, "acquisition refused (status %d)\n", (int)status);
        tz9_sdk_disconnect(handle);
        return 1;
    }
    sleep_ms(5000);
    tz9_sdk_stop_acq(handle);
    sleep_ms(500); /* the record ends on the connection's next pass */

    printf("sample rate: %s\n", tz9_sdk_get_record_sample_rate(handle));
    printf("packet loss: %s\n", tz9_sdk_get_record_pkg_lost(handle));
    tz9_sdk_disconnect(handle);
    printf("%ld packets, %ld samples per channel in 5 s\n", g_packets, g_samples);
    tz9_sdk_set_print_func(NULL);
    return g_packets > 0 ? 0 : 1;
}
