/*
 * Adds and removes device entries of the ports setup class through SetupAPI, each with a PortName
 * value, so that code enumerating that class finds the given COM names. Every entry's instance id
 * is kInstancePrefix followed by a number from next_. remove_all deletes by that prefix alone, so
 * it also removes entries an earlier process left.
 */
#include "support/tz9_com_registry_win.h"

#include <windows.h>
#include <setupapi.h>

namespace tz9test {
namespace {

// {4D36E978-E325-11CE-BFC1-08002BE10318}, the ports class.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const char kInstancePrefix[] = "USB\\VID_303A&PID_4001\\TZ9TESTCOM";

std::string instance_id(HDEVINFO set, SP_DEVINFO_DATA* info) {
    char id[512];
    if (!SetupDiGetDeviceInstanceIdA(set, info, id, sizeof id, nullptr)) return std::string();
    return id;
}

}  // namespace

RegisteredComPorts::RegisteredComPorts() { remove_all(); }

RegisteredComPorts::~RegisteredComPorts() { remove_all(); }

bool RegisteredComPorts::add(const std::string& port) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    const std::string instance = std::string(kInstancePrefix) + std::to_string(next_++);
    // The appended NUL plus the one c_str adds make the double NUL that a REG_MULTI_SZ list needs,
    // which is why size() + 1 bytes are passed below.
    const std::string hardware_id = instance + std::string(1, '\0');  // a list: two NULs end it
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    bool ok = SetupDiCreateDeviceInfoA(set, instance.c_str(), &kPortsClass, "tz9 test port", nullptr, 0, &info) &&
              SetupDiRegisterDeviceInfo(set, &info, 0, nullptr, nullptr, nullptr) &&
              SetupDiSetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE*>(hardware_id.c_str()),
                                                static_cast<DWORD>(hardware_id.size() + 1));
    if (ok) {
        // The COM name is stored as PortName in the device's hardware key (DIREG_DEV).
        HKEY key = SetupDiCreateDevRegKeyA(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        ok = key != INVALID_HANDLE_VALUE &&
             RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                            static_cast<DWORD>(port.size() + 1)) == ERROR_SUCCESS;
        if (key != INVALID_HANDLE_VALUE) RegCloseKey(key);
    }
    // The list is destroyed on success and on failure alike; a registered device stays in the
    // system until remove_all.
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

void RegisteredComPorts::remove_all() {
    HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &info); ++index) {
        // rfind at position 0 is a starts-with test; an id that cannot be read comes back empty
        // and never matches.
        if (instance_id(set, &info).rfind(kInstancePrefix, 0) == 0) SetupDiRemoveDevice(set, &info);
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace tz9test
