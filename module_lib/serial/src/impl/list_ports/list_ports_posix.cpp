// Serial port listing from sysfs. USB serial devices carry their vendor and
// product ids in a Windows-style hardware id, "USB\VID_xxxx&PID_xxxx&REV_xxxx",
// so the box probe finds them with one pattern on every platform.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include "kq_fs.h"
#include "list_ports_platform.h"

namespace serial {
namespace impl {
namespace {

// The first line of a sysfs attribute (one page at most). Opened the library's way, so
// a child process started meanwhile gets no copy of the file.
std::string read_attribute(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(kq_fs_fopen(path.c_str(), "r"), std::fclose);
    std::string value;
    if (!in) return value;
    for (int c = std::fgetc(in.get()); c != EOF && c != '\n' && value.size() < 4096; c = std::fgetc(in.get()))
        value += static_cast<char>(c);
    return value;
}

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::string();
    return resolved;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string upper_hex4(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Walks up from the tty's device to the USB device that carries idVendor.
bool usb_identity(std::string device, PortInfo& entry, const std::string& tty) {
    while (device.size() > 1 && device.find('/') != std::string::npos) {
        std::string vendor = read_attribute(device + "/idVendor");
        std::string product = read_attribute(device + "/idProduct");
        if (!vendor.empty() && !product.empty()) {
            std::string revision = read_attribute(device + "/bcdDevice");
            entry.hardware_id = "USB\\VID_" + upper_hex4(vendor) + "&PID_" + upper_hex4(product);
            if (!revision.empty()) entry.hardware_id += "&REV_" + upper_hex4(revision);
            std::string name = read_attribute(device + "/product");
            entry.description = (name.empty() ? std::string("USB Serial Device") : name) + " (" + tty + ")";
            return true;
        }
        device = device.substr(0, device.rfind('/'));
    }
    return false;
}

}  // namespace

std::vector<PortInfo> list_platform_ports() { return list_sysfs_ports("/sys"); }

std::vector<PortInfo> list_sysfs_ports(const std::string& sysfs) {
    std::vector<PortInfo> ports;
    // Closed however the listing ends: running out of memory throws.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((sysfs + "/class/tty").c_str()), ::closedir);
    if (!dir) return ports;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    dir.reset();
    std::sort(names.begin(), names.end());

    for (const std::string& tty : names) {
        const std::string base = sysfs + "/class/tty/" + tty;
        std::string device = real_path(base + "/device");
        if (device.empty()) continue;  // virtual terminals and ptys have no device
        // The 8250 driver registers placeholder ports without hardware behind them.
        if (base_name(real_path(device + "/driver")) == "serial8250" || base_name(device) == "serial8250")
            continue;
        PortInfo entry;
        entry.port = "/dev/" + tty;
        if (!usb_identity(device, entry, tty)) entry.description = "Serial Port (" + tty + ")";
        ports.push_back(std::move(entry));
    }
    return ports;
}

}  // namespace impl
}  // namespace serial
