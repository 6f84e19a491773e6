// Serial port listing through SetupAPI: the present devices of the ports class
// with their "PortName", friendly name and first hardware id.
#include <windows.h>
#include <setupapi.h>

#include <string>

#include "base_lib/range_fit.h"
#include "list_ports_platform.h"

namespace serial {

namespace {

const DWORD port_name_max_length = 256;
const DWORD friendly_name_max_length = 256;
const DWORD hardware_id_max_length = 256;

// {4D36E978-E325-11CE-BFC1-08002BE10318}
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A registry text of `size` bytes, cut at its first NUL; empty when absent or too long.
std::string device_property(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property, DWORD max_length) {
    std::string buffer(max_length, '\0');
    DWORD size = 0;
    BOOL ok = SetupDiGetDeviceRegistryPropertyA(set, info, property, nullptr,
                                                reinterpret_cast<PBYTE>(&buffer[0]), max_length, &size);
    if (!ok || size == 0) return std::string();
    buffer[size - 1] = '\0';
    return std::string(buffer.c_str());
}

}  // namespace

std::string utf8_encode(const std::wstring& wstr) {
    // A text an int cannot count is not converted, rather than cut to a prefix.
    int wide = 0;
    if (!range_fit(wstr.size(), &wide)) return std::string();
    int size_needed = WideCharToMultiByte(CP_UTF8, 0, wstr.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size_needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wstr.data(), wide, &out[0], size_needed,
                        nullptr, nullptr);
    return out;
}

namespace impl {

std::vector<PortInfo> list_platform_ports() {
    std::vector<PortInfo> ports;
    HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return ports;

    SP_DEVINFO_DATA info;
    info.cbSize = sizeof(SP_DEVINFO_DATA);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &info); ++index) {
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        char name[port_name_max_length];
        DWORD name_length = port_name_max_length;
        LONG rc = RegQueryValueExA(key, "PortName", nullptr, nullptr, reinterpret_cast<LPBYTE>(name),
                                   &name_length);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) continue;
        if (name_length > 0 && name_length <= port_name_max_length)
            name[name_length - 1] = '\0';
        else
            name[0] = '\0';
        std::string port(name);
        // Parallel ports share the class.
        if (port.find("LPT") != std::string::npos) continue;

        PortInfo entry;
        entry.port = port;
        entry.description = device_property(set, &info, SPDRP_FRIENDLYNAME, friendly_name_max_length);
        entry.hardware_id = device_property(set, &info, SPDRP_HARDWAREID, hardware_id_max_length);
        ports.push_back(std::move(entry));
    }
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

}  // namespace impl
}  // namespace serial
