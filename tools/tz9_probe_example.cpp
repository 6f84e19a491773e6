// tz9_probe_example: probes boxes on the given ports the way a scan does and
// prints what the registry learnt. With the box simulator:
//
//   tools/tz9_box_sim --pty          # prints "pty /dev/pts/N"
//   tools/tz9_probe_example /dev/pts/N
//
// The ports are shown to the serial listing as box ports (USB 303A:4001)
// through its internal test seam, so a pty stands in for a USB receiver.
#include <cstdio>
#include <string>
#include <vector>

#include "serial/list_ports_seam.h"
#include "tz9_registry.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: tz9_probe_example PORT...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) serial::list_ports_add_extra({argv[i], "Tz9 box", "USB\\VID_303A&PID_4001\\0"});
    const DevicesType found = update_all_devices("pc_usb_default", false);
    if (found.empty()) printf("no box found\n");
    for (const auto& entry : found) {
        const Tz9Device& dev = entry.second;
        printf("%s: box %s id %s type 0x%04x hub %s slot %d busy %d\n", entry.first.c_str(), tz9_mac_to_str(dev.mac).str,
               tz9_mac_to_ID(dev.mac).str, static_cast<unsigned>(dev.device_type), dev.hub_name.str, dev.slot,
               dev.conn_state);
        std::vector<char> box(static_cast<size_t>(dev.box_info_len)), port(static_cast<size_t>(dev.port_info_len));
        if (user_get_scan_info(dev, box.data(), dev.box_info_len, port.data(), dev.port_info_len) == 0)
            printf("  box_info %s\n  port %s\n", box.data(), port.data());
    }
    serial::list_ports_clear_extra();
    return found.empty() ? 1 : 0;
}
