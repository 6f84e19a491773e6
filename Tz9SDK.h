/*
 * Tz9SDK.h - the C interface of liblibTz9SDK.
 *
 * The only header an application includes. Plain C99 (and C++): records passed by
 * value or pointer, callbacks as plain function pointers, opaque handles.
 *
 * Use, in this order:
 *   1. make the boxes known: tz9_sdk_enum_device (or _enum_in_hub, _enum_hub), which
 *      scan through the scan service, or user_update_scan_list with scan data the
 *      application already has;
 *   2. tz9_sdk_connect with a box MAC;
 *   3. register callbacks; wait for the recorder link (tz9_sdk_register_conn_notify);
 *   4. tz9_sdk_start_acq ... data, trigger and link callbacks ... tz9_sdk_stop_acq;
 *   5. read the statistics texts of the finished record;
 *   6. tz9_sdk_disconnect.
 * Close every connection and direct connection before unloading the library. Those
 * still open then are closed by the unload, as their disconnect would close them (the
 * box gets "AT+stop_acq", its port and lease are released for the next load and other
 * processes), without any callback; their handles are dead with the library.
 *
 * Conventions of every function below:
 *   - Nothing throws and nothing aborts: a failure is a status, NULL, false, 0, a
 *     negative count or an empty (all-zero) record, as each function says.
 *   - A handle is valid from the connect that returned it until its disconnect. A NULL
 *     or unknown handle (never returned, or already disconnected) is refused with the
 *     value the result type uses for "invalid": status 3 (e_tz9_sdk_invalid_arg),
 *     false, 0 or 0.0, an all-zero record, a NULL text, -22 for the direct-mode
 *     transfers; functions without a result do nothing.
 *   - Texts and arrays returned by the library belong to the library; never free them.
 *     How long each stays valid is said at the function.
 *   - Times are milliseconds (ms). Host times are the application's clock given to
 *     tz9_sdk_connect, or wall-clock ms since 1970-01-01 UTC without one.
 *   - Every function may be called from any thread; functions on different
 *     connections may run at the same time.
 *   - The library logs through its print hook (tz9_sdk_set_print_func), by default to
 *     standard output. It reads no environment variable and no file.
 *   - The library's threads run while they have work: a connection's until its
 *     disconnect, the scan service's until tz9_sdk_scan_service_stop, the logger's for
 *     half a second after its last line. So a program whose own threads have all ended
 *     (main ended by pthread_exit or ExitThread) ends once it has let go of its
 *     connections and stopped the scan service.
 *   - Unloading the library (FreeLibrary, dlclose) stops its threads and waits for
 *     them: for a print hook or callback in progress to return, however long it takes,
 *     and for every queued log line to be written (through the hook, if one is set,
 *     else to standard output, however long its reader keeps it full; lines left by a
 *     worker that could not run are written on the unloading thread).
 *     So a hook or callback running then must not wait for the loader lock (no call
 *     that loads, frees or looks up a library or module: LoadLibrary, GetModuleHandle,
 *     GetProcAddress, FreeLibrary on Windows; dlopen, dlsym, dlclose on Linux) nor for
 *     the thread that frees the library (a lock it holds, an event it would set, its
 *     end): that unload would never return. On Windows a hook or callback that runs
 *     while the library is freed must not start a thread, end one or wait for one to
 *     start or end either (each needs the loader lock), nor call anything that may
 *     load a module.
 *   - Never free the library from one of its own hooks or callbacks, nor from a thread
 *     it started: the free would return into code that is gone (a crash).
 *   - A process exit (exit() or a return from main, from any thread, a callback
 *     included) waits for no callback or hook in progress and for no thread that is
 *     itself ending the process: the library stops its threads that are inside its
 *     own code, writes out the queued log lines and leaves the rest to the end of the
 *     process. A callback in progress then runs on until the process is gone; once it
 *     returns, its thread stays where it is (nothing more of that connection runs),
 *     and no callback begins on a thread the exit is stopping. So an application may
 *     exit while holding a lock its callbacks wait for, and several callbacks (of
 *     several connections) may call exit() at the same time: the first ends the
 *     process and the others stay in exit() until it has. At the exit each line
 *     queued before it is written (through the print hook, if one is set); a hook call
 *     that has not returned within 5 s is abandoned, and the lines after it are lost.
 *     quick_exit and _exit run none of the library's exit code: queued lines are lost
 *     (the system closes the ports).
 *   - Linux: an exit() on one thread while another is inside dlclose of the library:
 *     one of the two decides for both whether the library is unloaded or the process
 *     ends, and only that one tears the library down. glibc itself runs its list of
 *     exit calls on both threads at once then, and may crash doing so (in its own
 *     __cxa_finalize or exit); do not unload the library while another thread may end
 *     the process.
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

/* ---- records */

/* A box MAC is its MAC text read as one hexadecimal number (text A1B2C3D4E5F6 is
 * 0xA1B2C3D4E5F6); a recorder MAC holds the bytes of its text from the lowest byte up.
 * 0 stands for no MAC. */
typedef uint64_t Tz9Mac;

/* A MAC or ID text: at most 16 bytes and a NUL; a longer text is cut as a name is
 * (below), never inside a UTF-8 character. */
typedef struct Tz9MacStr {
    char str[17];
} Tz9MacStr;

/* A hub, box or recorder name: at most 20 bytes and a NUL. A longer name the library
 * hands over is cut before the first UTF-8 character that does not fit whole. */
typedef struct Tz9Name {
    char str[21];
} Tz9Name;

/* One found box, as the scan, the enumerations and the scan-data functions exchange it.
 * Naturally aligned: there is a gap between slot and mac. Arrays of it end with an
 * all-zero entry (mac 0). */
typedef struct Tz9Device {
    int32_t slot;          /* slot of the box's port on its hub; 0 for a local serial port */
    Tz9Mac mac;            /* box MAC */
    Tz9Name hub_name;      /* hub of the port; "pc_usb_default" for a local serial port */
    int32_t device_type;   /* first four hex digits of the box ID; the high byte is the device
                            * family, and connections drive the families 0x21, 0x04, 0x08 */
    int32_t conn_state;    /* 1: the box was in use elsewhere when scanned; 0: free */
    int32_t box_info_len;  /* buffer size user_get_scan_info needs for the box text */
    int32_t port_info_len; /* buffer size user_get_scan_info needs for the port text */
} Tz9Device;

#pragma pack(push, 1)
/* One data packet, handed to the data callback. The sample arrays are sample-major (all
 * channels of sample 0 first), belong to the library and are valid only during the
 * callback: copy what you keep. */
typedef struct Tz9NotifyData {
    int64_t time_stamp;   /* host time of the packet, ms, smoothed against the packet interval */
    int64_t pkg_id;       /* packet id the recorder gave the packet */
    int64_t notify_id;    /* running number within the record, 0 for its first packet */
    int32_t* eeg;         /* eeg_count x eeg_ch_count samples, signed, -32768..32767 */
    int32_t eeg_ch_count; /* EEG channels */
    int32_t eeg_count;    /* EEG samples per channel */
    int32_t* acc;         /* acc_count x acc_ch_count accelerometer samples (x, y, z) */
    int32_t acc_ch_count; /* 3, or 0 for a recorder without accelerometer */
    int32_t acc_count;    /* accelerometer samples per axis */
} Tz9NotifyData;
#pragma pack(pop)

/* The result of the operations that report a status. The int results of the scan-data
 * and scan-service functions use the same values 0, 1 and 3. */
#ifdef __cplusplus
enum E_Tz9SdkStatus : uint32_t {
#else
enum E_Tz9SdkStatus {
#endif
    e_tz9_sdk_ok = 0,                /* done */
    e_tz9_sdk_error = 1,             /* refused by the state of the box or recorder, or the
                                      * command could not be written */
    e_tz9_sdk_already_in_status = 2, /* declared; no function returns it */
    e_tz9_sdk_invalid_arg = 3        /* an argument (the handle included) was missing,
                                      * unknown or out of range */
};
typedef enum E_Tz9SdkStatus E_Tz9SdkStatus;

/* Opaque handles: a connection (tz9_sdk_connect) and a direct raw connection
 * (tz9_sdk_connect_direct). */
typedef struct Tz9HandleCpp Tz9Handle;
typedef struct DeviceDirectHandleCpp DeviceDirectHandle;

/* ---- callbacks
 *
 * A registered pointer may be NULL; then nothing is called. All but the print hook and
 * the clock receive the handle of the calling connection.
 *
 * Threads: a connection's callbacks run on its own I/O thread, one at a time, except
 * the report of the current link state at registration (on the registering thread),
 * the data callbacks of tz9_sdk_lost_fill_0 (on the thread that calls it) and the
 * record-stop of a disconnect made from a callback (on that callback's thread, see
 * tz9_sdk_disconnect). The next data of that box waits for the callback, so return
 * quickly.
 *
 * What a callback may call: any function of this header on any connection, its own
 * included: registrations, getters, start and stop, and tz9_sdk_disconnect (it returns
 * without waiting for another connection's thread, and no callback of the
 * disconnected connection begins after it returns; one that had begun may still be
 * running). Avoid the enumerations and
 * tz9_sdk_connect there: they wait (seconds) and hold up the box's data. An unload of
 * the library waits for a callback in progress to return (see the notes at the top: no
 * wait there for the loader lock or the unloading thread). */

/* Each accepted capture packet while an acquisition runs; also each zero-filled packet
 * that tz9_sdk_lost_fill_0 replays. */
typedef void (*FuncTz9DataNotify)(Tz9Handle* handle, Tz9NotifyData* data);
/* Each trigger of the box, at host time host_ms (ms); trigger_type and trigger_value as
 * the box reports them. Only triggers after the record's first packet are reported,
 * each once. */
typedef void (*FuncTz9TriggerNotify)(Tz9Handle* handle, int64_t host_ms, int32_t trigger_type,
                                     uint32_t trigger_value);
/* A link came up or a record started (see the three registrations). */
typedef void (*FuncTz9RecorderConnected)(Tz9Handle* handle);
/* A link went down or a record stopped (the same function type under a second name). */
typedef FuncTz9RecorderConnected FuncTz9RecorderDisconnected;
/* No capture packet within the data time-out of an acquisition, then again once per
 * time-out period while none comes; last_ms is the host time of the last packet, or of
 * the start of acquisition when none came. */
typedef void (*FuncTz9RecorderTimeout)(Tz9Handle* handle, int64_t last_ms);
/* Packets found missing before the packet about to be delivered: pkg_lost packets over
 * ms_lost ms, after the notification last_notify_id. Return true when the application
 * filled the gap itself (tz9_sdk_lost_fill_0 does it); the notify ids then advance by
 * pkg_lost, so they stay contiguous. */
typedef bool (*FuncTz9RecorderPkgLost)(Tz9Handle* handle, int64_t last_notify_id, int64_t pkg_lost,
                                       int64_t ms_lost);
/* The application's clock in ms (any epoch, never going back); it stamps the data,
 * triggers and time-outs of the connection given it. Called on its I/O thread. */
typedef int64_t (*FuncTz9GetTime)(void);
/* One log line of the library: len bytes, ending in a newline, mostly in two (an empty
 * line follows); a line cut to its first 1023 bytes loses its end. text[len] is a NUL,
 * but use len: a line may hold a NUL byte of its own. Called on the library's logger
 * thread (an idle one ends, and the next line starts another), one line at a time in
 * the order logged (lines still queued when the process exits may be written on the
 * thread that ends it; at an exit a call that does not return within 5 s is abandoned
 * and the later lines are lost). On Windows the exit has ended every other thread and
 * destroyed the application's static objects before the library hears of it, so the
 * hook is not called then: lines it has not been given by then are dropped. To keep
 * them, remove the hook (tz9_sdk_set_print_func(NULL)) before exit(): lines not yet
 * given to it go to standard output instead, and the exit writes every one of those,
 * whole and in order (the one being written as the exit came may show twice). The hook
 * must not log itself (no function that logs); it may call tz9_sdk_set_print_func to
 * replace or remove itself.
 * An unload of the library waits for a hook call in progress and for every queued line
 * (see the notes at the top: no wait there for the loader lock or the unloading thread).
 * The scan service's lines on standard error (they start with "TZ9 scan" or "TZ9 port
 * sync") never pass through the hook. */
typedef void (*FuncTz9SDKPrint)(const char* text, size_t len);

/* ---- library */

/* The library's version text, TZ9_SDK_VERSION_TEXT ("1.2.0"); a static text, the same
 * pointer at every call. */
TZ9_API const char* tz9_sdk_get_version(void);
/* Installs func as the process-wide log hook (NULL: lines go to standard output
 * again). May be called at any time, from any thread, also from the hook. After it
 * returns the previous hook is not called again; every line reaches one of the two. */
TZ9_API void tz9_sdk_set_print_func(FuncTz9SDKPrint func);
/* Always 0.0; the handle is not read. */
TZ9_API float tz9_sdk_get_heart_rate(Tz9Handle* handle);

/* ---- enumeration (through the scan service)
 *
 * Each scans the ports (serial ports, and network ports of the hubs heard so far) through
 * the scan service, which starts on first use, and waits for the result (seconds; up
 * to 15 s to reach the service). The boxes found become known to this process, so they
 * can be connected. Each function keeps one array for the whole process: valid until
 * the next call of the same function, which frees it. Call each from one thread at a
 * time and copy what you keep. On failure the array is empty (first entry all zero), a
 * line goes to standard error and tz9_sdk_scan_service_status on that thread gives 1.
 * A hub's boxes appear only once the scan service has heard the hub announce itself
 * (a hub does so every 200 ms) and has read its device list: against the hub simulator
 * the first enumeration after start was empty and the next, 0.25 s later, found them.
 * So when a box is expected, enumerate every 0.5-1 s until it appears or a limit of
 * your choice (some seconds) passes; tools/tz9_example.c does so. */

/* The distinct hub names of the boxes found, each once ("pc_usb_default" for the
 * local serial ports); ends with an all-zero name. */
TZ9_API const Tz9Name* tz9_sdk_enum_hub(void);
/* The boxes on the ports of one hub: hub_mac is a hub name from tz9_sdk_enum_hub,
 * "pc_usb_default" for the local serial ports, "_net_all" for every network port, ""
 * for every port. In port-name order; ends with an all-zero entry. */
TZ9_API const Tz9Device* tz9_sdk_enum_in_hub(Tz9Name hub_mac);
/* The boxes on every port, in port-name order; ends with an all-zero entry. */
TZ9_API const Tz9Device* tz9_sdk_enum_device(void);

/* ---- MAC texts (of boxes and recorders known to this process) */

/* The MAC text as the box reported it ("A1B2C3D4E5F6"); a text longer than 16
 * characters ("11:22:33:44:55:66") as its 12 hexadecimal digits ("112233445566"),
 * never cut; all zero for an unknown MAC. */
TZ9_API Tz9MacStr tz9_mac_to_str(Tz9Mac mac_int);
/* The ID text of the box or recorder ("2101A1B2C3D4E5F6"); all zero for an unknown MAC. */
TZ9_API Tz9MacStr tz9_mac_to_ID(Tz9Mac mac_int);
/* The MAC whose text, as reported or as tz9_mac_to_str gives it, equals mac_str
 * exactly (case-sensitive); 0 when none does. */
TZ9_API Tz9Mac tz9_str_to_mac(Tz9MacStr mac_str);

/* ---- scan data exchange
 *
 * A box is described by two JSON texts: its box information, the box's own reply, e.g.
 *   {"boxId":"2101A1B2C3D4E5F6","boxMac":"A1B2C3D4E5F6","boxName":"box-sim","boxType":1,
 *    "boxVersion":"1.1.7.2","headMac":"11:22:33:44:55:66","headType":101,"headConnState":1}
 * and the description of the port it sits on, e.g.
 *   {"port":"/dev/ttyACM0","description":"USB serial","hardware_id":"USB\\VID_303A&PID_4001",
 *    "hub_name":"pc_usb_default","slot_id":0}
 * (Windows: "COM3"; a network port: "port":"netPort_<id>" with "description":
 * "netPort_<ip>:<tcp port>"). An application that found a box elsewhere (another
 * process, its own records) passes both to user_update_scan_list and can then connect. */

/* Copies the two texts of a known box (only tz9_device.mac is read) into the caller's
 * buffers, each with its NUL. Use the sizes box_info_len and port_info_len of the
 * Tz9Device. 0: copied; 1: unknown MAC; 3: a NULL buffer, a size of 0 or less, MAC 0,
 * or a buffer too small (nothing written). */
TZ9_API int user_get_scan_info(Tz9Device tz9_device, char* box_info, int box_info_size, char* port_info,
                               int port_info_size);
/* Makes one box known to this process: exactly box_info_size and port_info_size bytes
 * are read (a final NUL may be included). The box text must be one JSON object whose
 * "boxMac" (hex digits) equals tz9_device.mac, with a non-empty "boxId"; boxes of the
 * families 0x21, 0x04, 0x08 also need "headMac" and "boxName". device_type is taken
 * from "boxId"; slot, hub_name and conn_state are kept as given.
 * The port text must be one JSON object; each field, when present, is a string
 * ("slot_id" a whole number):
 *   "port"         required, not empty: the name tz9_sdk_connect opens, a serial port
 *                  ("/dev/ttyACM0", "COM3") or a network port ("netPort_<id>");
 *   "description"  for a network port "netPort_<ip>:<tcp port>", the address the
 *                  connection reaches it at (a malformed one refuses the text); else
 *                  free text;
 *   "hardware_id", "hub_name", "slot_id"  kept and given back by user_get_scan_info;
 *                  the connection does not use them.
 * A text with only "port" is accepted: a serial port then opens by that name, and a
 * network port only when this process has heard its hub (else tz9_sdk_connect returns
 * NULL, as for any port that does not open).
 * 0: imported (a previous record of the MAC is replaced); 3: any text or argument
 * refused (nothing changes); 1: an internal failure (logged). */
TZ9_API int user_update_scan_list(Tz9Device tz9_device, const char* box_info, int box_info_size,
                                  const char* port_info, int port_info_size);
/* Tells the library that a known box is (connected 1) or no longer is (0) in use by
 * something outside this process; scans then answer its port without probing it.
 * 0: done; 1: connected 1 for an unknown MAC; 3: MAC 0 or connected not 0 or 1. */
TZ9_API int user_update_connect_state(Tz9Mac mac, int32_t connected);

/* ---- scan service
 *
 * One process of the user (and login session) runs the scans, the hub discovery and
 * the answers for all of them; the others ask it. Every process that enumerates takes
 * part: starting is optional (the first enumeration starts it).
 *
 * Linux: the service and the port leases live in the user's private directory:
 * /run/user/<uid> when it is the user's with mode 0700; else
 * <home>/.cache/tz9sdk/<host name>, the home taken from the password database; else,
 * only for a user without a usable home, /tmp/tz9-<uid>. Every directory on the way
 * must be the user's (above the home: root's or the user's) and writable by nobody
 * else, and no symbolic link is followed. When none can be had, enumerations are empty
 * with status 1, connections fail with the log line "scan service and port leases
 * unavailable: " and the reason, and the reason is logged once and written once to
 * standard error. An administrator gives such a user a runtime directory (e.g.
 * loginctl enable-linger) or a home directory of the user's own. */

/* Starts this process's part in the scan service. 0: started or already running;
 * 1: it could not be started. The result is also what tz9_sdk_scan_service_status
 * gives on this thread. */
TZ9_API int tz9_sdk_scan_service_start(void);
/* Stops it; waits for a running request of this process. If this process ran the
 * service, it stops serving and its hub discovery, and another process takes over. */
TZ9_API void tz9_sdk_scan_service_stop(void);
/* The calling thread's last scan-service result: 0 (also on a thread that never used
 * it) or 1 (its last start or enumeration failed). */
TZ9_API int tz9_sdk_scan_service_status(void);

/* ---- direct raw mode
 *
 * The raw byte stream of one known box: no thread, no AT commands, no parsing, no
 * callbacks. The port is kept from scans and connections of every process for as long
 * as the handle lives. Send from one thread at a time, and receive from one thread at a
 * time. */

/* Opens the port of a known box (any device family). NULL (and a log line) for an
 * unknown MAC, a port in use by a scan or connection, or a port that does not open. */
TZ9_API DeviceDirectHandle* tz9_sdk_connect_direct(Tz9Mac mac);
/* Closes the port and frees the handle. NULL, an unknown handle or a second call: nothing. */
TZ9_API void tz9_sdk_disconnect_direct(DeviceDirectHandle* handle);
/* From now on a receive waits at most ms for data. */
TZ9_API void tz9_sdk_direct_set_recv_time_out(DeviceDirectHandle* handle, uint32_t ms);
/* Reads up to len bytes into data: the count read (> 0), 0 when the port is not open,
 * -138 when nothing came within the time-out (serial port), a network port's negative
 * socket code (-10060 time-out), -5 on a port failure, -22 for a NULL or unknown
 * handle, NULL data or len <= 0. */
TZ9_API int32_t tz9_sdk_direct_recv(DeviceDirectHandle* handle, uint8_t* data, int32_t len);
/* Writes len bytes: the count written, -126 on a closed serial port, -10057 without a
 * network link (other negative values: the socket's error), -5 on a port failure, -22
 * for a NULL or unknown handle, NULL data or len <= 0. */
TZ9_API int32_t tz9_sdk_direct_send(DeviceDirectHandle* handle, const uint8_t* data, int32_t len);

/* ---- connection */

/* Connects to a known box: takes its port (kept from scans and other connections of
 * every process), opens it, starts the connection's I/O thread and waits up to 1500 ms
 * for the box's first reply. get_time: the application's clock for the connection's
 * stamps; NULL: wall-clock ms since 1970. Returns the handle, also when the box did not
 * answer in time (it goes on trying; the box-link callback tells when it is up). NULL,
 * with one log line "(<ms>) tz9_sdk_connect: <reason>" followed by an empty line; the
 * reason is the system's own text:
 *   "tz9_handle413give mac is empty"   the MAC is unknown to this process: enumerate
 *                                      or import it (user_update_scan_list) first;
 *   "tz9_handle400give mac'device_type is invaild"   the box is of a device family
 *                                      the connection does not drive (direct raw mode
 *                                      opens any family);
 *   "TZ9 device is being scanned or used by another connection; retry later"   the
 *                                      port is held by a scan or a connection of this
 *                                      or another process;
 *   any other text                     the port could not be taken or opened (the
 *                                      text says why). */
TZ9_API Tz9Handle* tz9_sdk_connect(Tz9Mac mac, FuncTz9GetTime get_time);
/* Ends the connection: stops its I/O thread, sends the box "AT+stop_acq", closes the
 * port and releases it, then frees the handle. May be called from any callback (see
 * above). NULL, an unknown handle or a second call: nothing.
 * A record that was reported started and not yet stopped (also after a
 * tz9_sdk_stop_acq whose stop was not reported yet) is reported stopped once before
 * this returns: called from an application thread, on the connection's I/O thread as
 * it ends; from a callback of this connection, at once on that thread; from a callback
 * of another connection, on that thread, so that record-stop may run while a callback
 * of the disconnected connection that had begun before is still running. The handle
 * is already closed inside that record-stop callback. A record start or stop whose
 * report had not begun when the disconnect came is not reported (nor the stop of a start
 * not reported), so a record's stop never comes before its start. */
TZ9_API void tz9_sdk_disconnect(Tz9Handle* handle);
/* Restarts the box ("AT+sys_restart"). 0; 1 when the box link is down or the write
 * fails; 3 for a NULL or unknown handle. */
TZ9_API E_Tz9SdkStatus tz9_sdk_restart(Tz9Handle* handle);
/* Pairs the box with the recorder of type dev_type and MAC text mac (exactly 12
 * hexadecimal digits). true when the command was sent; false for a NULL or unknown
 * handle, a NULL or malformed MAC text, a box link that is down, a running acquisition
 * or a failed write. */
TZ9_API bool tz9_sdk_bind(Tz9Handle* handle, int32_t dev_type, const Tz9MacStr* mac);
/* Renames the box to "box-" + name: at most 20 bytes before its NUL, of the characters
 * the box's own information reply can carry, that is ASCII letters and digits, the
 * space, _ - . + ( ) : , < > ? / ~ @ # % & * ^ and the wide punctuation
 * ，《》？、·！￥ (UTF-8, 3 bytes each, · 2 bytes). 0; 1 when the box link is down or
 * the write fails; 3 for a NULL or unknown handle, a NULL name, or a name too long or
 * with any other byte (nothing is sent). */
TZ9_API E_Tz9SdkStatus tz9_sdk_set_box_name(Tz9Handle* handle, const Tz9Name* name);
/* The box name as the connection knows it (from the box information, or the last
 * accepted rename), cut to at most 20 bytes, never inside a UTF-8 character: a character
 * that does not fit whole is left out ("box-" + 15 letters + the 3-byte wide comma gives
 * "box-" + the 15 letters). All zero for a NULL or unknown handle. */
TZ9_API Tz9Name tz9_sdk_get_box_name(Tz9Handle* handle);
/* Makes the box output trigger value trigger_v on its trigger line for trigger_us
 * microseconds. 0; 1 when the box link is down or the write fails; 3 for a NULL or
 * unknown handle. */
TZ9_API E_Tz9SdkStatus tz9_sdk_gpio_trigger_out(Tz9Handle* handle, uint32_t trigger_v, int32_t trigger_us);
/* Slot, box MAC and hub name of the connection's port as the port listing gives them
 * now (the other fields 0); all zero when the port is not listed or for a NULL or
 * unknown handle. */
TZ9_API Tz9Device tz9_sdk_get_position(Tz9Handle* handle);
/* The box MAC given to tz9_sdk_connect; 0 for a NULL or unknown handle. */
TZ9_API Tz9Mac tz9_sdk_get_box_mac(const Tz9Handle* handle);
/* The MAC of the recorder bound to the box as known now (it follows the box's
 * reports; a report whose recorder MAC is not a MAC text names none); 0 while none
 * is known, or for a NULL or unknown handle. */
TZ9_API Tz9Mac tz9_sdk_get_recoder_mac(const Tz9Handle* handle);
/* The recorder's display name ("Wq65-5566": type in hex and the MAC text's last 4
 * characters; "Hevotra-5566" for type 44); all zero when no recorder is known or for a
 * NULL or unknown handle. */
TZ9_API Tz9Name tz9_sdk_get_recoder_name(Tz9Handle* handle);
/* Whether the box reports its recorder linked; false for a NULL or unknown handle. */
TZ9_API bool tz9_sdk_get_record_conn_state(Tz9Handle* handle);

/* ---- acquisition */

/* Starts acquisition ("AT+start_acq"); the record begins with the second capture
 * packet that arrives (the first is dropped) and the record-start callback. 0; 1 when
 * the recorder type is not known, the box or the recorder is not linked (wait for the
 * recorder-link callback first), or the write fails; 3 for a NULL or unknown handle.
 * A data time-out set before takes effect here. */
TZ9_API E_Tz9SdkStatus tz9_sdk_start_acq(Tz9Handle* handle);
/* Stops acquisition ("AT+stop_acq"); the record ends on the I/O thread's next pass
 * (record-stop callback), after which its statistics are final. 0; 1 when the write
 * fails; 3 for a NULL or unknown handle. */
TZ9_API E_Tz9SdkStatus tz9_sdk_stop_acq(Tz9Handle* handle);
/* Sets the data time-out (timeout_ms, ms) and its callback, both taking effect at the
 * next successful tz9_sdk_start_acq: a running acquisition keeps the ones it started
 * with. cb NULL: no callback. */
TZ9_API void tz9_sdk_set_data_timeout(Tz9Handle* handle, uint32_t timeout_ms, FuncTz9RecorderTimeout cb);
/* Host time (ms) of the first packet of the current or last record; 0 before the first
 * record, or for a NULL or unknown handle. */
TZ9_API int64_t tz9_sdk_get_acq_start_time(Tz9Handle* handle);

/* ---- callback registration: each replaces the callbacks it names (NULL removes one);
 * the I/O thread uses the new pointer from its next call on. */

/* The trigger callback. */
TZ9_API void tz9_sdk_register_trigger_notify(Tz9Handle* handle, FuncTz9TriggerNotify notify);
/* The data callback. Without one, packets are still counted and timed but not
 * delivered. */
TZ9_API void tz9_sdk_register_data_notify(Tz9Handle* handle, FuncTz9DataNotify notify);
/* The box-link callbacks: the box answered (up), or went silent for 15 s or its port
 * failed (down; the connection reopens the port and reports up again). Before
 * returning, calls conn or disconn once on this thread with the current state. */
TZ9_API void tz9_sdk_register_box_conn_notify(Tz9Handle* handle, FuncTz9RecorderConnected conn,
                                              FuncTz9RecorderDisconnected disconn);
/* The record callbacks: a record started (its first delivered packet is next) or ended
 * (after tz9_sdk_stop_acq). Each record reported started is reported stopped exactly
 * once, after its start, at the latest by tz9_sdk_disconnect; not when the library is
 * unloaded or the process exits with the connection still open. */
TZ9_API void tz9_sdk_register_record_state_notify(Tz9Handle* handle, FuncTz9RecorderConnected start_record,
                                                  FuncTz9RecorderDisconnected stop_record);
/* The recorder-link callbacks: the box reports its recorder linked or unlinked (a new
 * recorder while linked is reported as unlinked then linked). Before returning, calls
 * conn or disconn once on this thread with the current state. Acquisition can start
 * once the recorder is linked. */
TZ9_API void tz9_sdk_register_conn_notify(Tz9Handle* handle, FuncTz9RecorderConnected conn,
                                          FuncTz9RecorderDisconnected disconn);
/* The packet-lost callback. */
TZ9_API void tz9_sdk_set_pkg_lost_notify(Tz9Handle* handle, FuncTz9RecorderPkgLost notify);
/* The gap filler, meant to be called from the packet-lost callback with its arguments
 * (which then returns true): calls the data callback pkg_lost times, on this thread,
 * with copies of the last delivered packet whose samples are zero and whose notify_id
 * and pkg_id grow by 1 and time_stamp by ms_lost / (pkg_lost + 1) each time. true when
 * done (also for pkg_lost 0, which calls nothing); false for a NULL or unknown handle, a
 * negative pkg_lost, or more than one hour of packets for the connected recorder type
 * (logged). last_notify_id is not read. */
TZ9_API bool tz9_sdk_lost_fill_0(Tz9Handle* handle, int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost);

/* ---- statistics of the current or last record
 *
 * JSON texts owned by the connection, valid until the next call of the same function
 * on that connection or its disconnect. "{}" before the first record; NULL for a NULL or
 * unknown handle, or when no memory was left. A record is cut into splits of one hour;
 * only finished splits (the record's end finishes the last) are listed. The texts are
 * printed over several lines; the examples below are shown on one. */

/* The measured sample rate (Hz; the nominal rate unless a split had a gap-free run of
 * over ten minutes) per split and their mean, times in host ms, e.g.
 *   {"sampleRate": 500, "detail": [{"sampleRate": 500, "startTimeMs": 1797095837626,
 *    "endTimeMs": 1797095842326, "startNotifyId": 0, "endNotifyId": 48}]}
 * "sampleRate" is null while no split has finished. */
TZ9_API const char* tz9_sdk_get_record_sample_rate(Tz9Handle* handle);
/* The packets found lost: their sum and one entry per gap (notify id of the packet
 * after the gap, packets lost, its host time in ms; a count of 0 marks a restart of
 * the packet ids), e.g.
 *   {"allLost": 2, "detail": [{"notifyId": 120, "lostCount": 2, "TimeStampMs": 1797095840066}]} */
TZ9_API const char* tz9_sdk_get_record_pkg_lost(Tz9Handle* handle);

/* ---- recorder signal parameters (names spelled as the interface has always spelled
 * them: recoder, digtal). The EEG sample rate, packet length and channel count, the
 * accelerometer rate, packet length and axes, and the EEG physical range follow the
 * recorder type the box reports now: 0 (0.0) while no type is reported or for a type
 * the library does not know. The accelerometer digital range follows it too, but only
 * type 34 differs (any other type, none or an unknown one included, gives 8191 / -8192).
 * Those that follow the type give 0 or 0.0 for a NULL or unknown handle. The
 * constants (resolutions, EEG digital range, accelerometer physical range, units) read
 * no handle: they give their value for any handle, NULL included. */

/* EEG sample rate, Hz (500 or 1000). */
TZ9_API double tz9_sdk_get_recoder_eeg_sample_rate(const Tz9Handle* handle);
/* Accelerometer rate offered to the application, Hz: 50.0 for a recorder with one. */
TZ9_API double tz9_sdk_get_recoder_acc_sample_rate(const Tz9Handle* handle);
/* EEG samples per channel per packet. */
TZ9_API int32_t tz9_sdk_get_recoder_eeg_pkg_len(const Tz9Handle* handle);
/* Accelerometer samples per packet at 50 Hz (EEG packet length x 50 / EEG rate). */
TZ9_API int32_t tz9_sdk_get_recoder_acc_pkg_len(const Tz9Handle* handle);
/* EEG channels (2 or 4). */
TZ9_API int32_t tz9_sdk_get_recoder_eeg_channel_count(const Tz9Handle* handle);
/* Accelerometer axes: 3, or 0 without accelerometer. */
TZ9_API int32_t tz9_sdk_get_recoder_acc_channel_count(const Tz9Handle* handle);
/* Bits per EEG / accelerometer sample: 16, whatever the handle. */
TZ9_API int32_t tz9_sdk_get_recoder_eeg_resolution(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_recoder_acc_resolution(const Tz9Handle* handle);
/* EEG physical range in µV matching the digital range: +10417 / -10417 (+13021 /
 * -13021 for recorder type 101). */
TZ9_API double tz9_sdk_get_eeg_phy_max(const Tz9Handle* handle);
TZ9_API double tz9_sdk_get_eeg_phy_min(const Tz9Handle* handle);
/* EEG digital range: 32767 / -32768, whatever the handle. */
TZ9_API int32_t tz9_sdk_get_eeg_digtal_max(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_eeg_digtal_min(const Tz9Handle* handle);
/* "uV", a static text, whatever the handle (never NULL). */
TZ9_API const char* tz9_sdk_get_eeg_phy_unit(const Tz9Handle* handle);
/* Accelerometer physical range in mG: 4000.0 / -4000.0, whatever the handle. */
TZ9_API double tz9_sdk_get_acc_phy_max(const Tz9Handle* handle);
TZ9_API double tz9_sdk_get_acc_phy_min(const Tz9Handle* handle);
/* Accelerometer digital range: 8191 / -8192 (2047 / -2048 for recorder type 34). */
TZ9_API int32_t tz9_sdk_get_acc_digtal_max(const Tz9Handle* handle);
TZ9_API int32_t tz9_sdk_get_acc_digtal_min(const Tz9Handle* handle);
/* "mG", a static text, whatever the handle (never NULL). */
TZ9_API const char* tz9_sdk_get_acc_phy_unit(const Tz9Handle* handle);

#ifdef __cplusplus
}
#endif

#endif /* TZ9SDK_H */
