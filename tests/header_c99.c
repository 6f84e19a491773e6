/* The public header as a C99 application sees it, with the layouts applications rely on. */
#include <stddef.h>

#include "Tz9SDK.h"

/* A negative array size stops compilation, so any false condition breaks the build of this C99
   file, and a typedef leaves nothing in the object file. */
#define TZ9_CHECK(name, cond) typedef char name[(cond) ? 1 : -1]

TZ9_CHECK(mac_str_size, sizeof(Tz9MacStr) == 17);
TZ9_CHECK(name_size, sizeof(Tz9Name) == 21);
TZ9_CHECK(device_mac_aligned, offsetof(Tz9Device, mac) == 8);
TZ9_CHECK(device_hub_name, offsetof(Tz9Device, hub_name) == 16);
TZ9_CHECK(device_type, offsetof(Tz9Device, device_type) == 40);
TZ9_CHECK(device_port_info_len, offsetof(Tz9Device, port_info_len) == 52);
TZ9_CHECK(device_size, sizeof(Tz9Device) == 56);
TZ9_CHECK(notify_packed, sizeof(Tz9NotifyData) == 56);
TZ9_CHECK(notify_eeg, offsetof(Tz9NotifyData, eeg) == 24);
TZ9_CHECK(notify_acc, offsetof(Tz9NotifyData, acc) == 40);
TZ9_CHECK(status_size, sizeof(E_Tz9SdkStatus) == 4);

/* Calling through the callback type makes a C compiler check its declared parameters and return
   type. */
int tz9_header_c99_uses_callbacks(FuncTz9RecorderPkgLost lost, Tz9Handle* h) {
    return lost ? (int)lost(h, 0, 0, 0) : 0;
}
