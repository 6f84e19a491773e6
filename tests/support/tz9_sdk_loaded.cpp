/*
 * Repeats connect and disconnect of one MAC through functions looked up by name in a loaded
 * library.
 */
#include "support/tz9_sdk_loaded.h"

#include "Tz9SDK.h"

namespace tz9test {

bool connect_and_disconnect(const SdkLoaded& sdk, uint64_t mac, int times) {
    auto connect = sdk.fn<Tz9Handle* (*)(Tz9Mac, FuncTz9GetTime)>("tz9_sdk_connect");
    auto disconnect = sdk.fn<void (*)(Tz9Handle*)>("tz9_sdk_disconnect");
    // A times of zero or less returns true without connecting.
    for (int i = 0; i < times; ++i) {
        Tz9Handle* handle = connect(mac, nullptr);
        if (handle == nullptr) return false;
        disconnect(handle);
    }
    return true;
}

}  // namespace tz9test
