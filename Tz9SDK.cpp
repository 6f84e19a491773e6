// The exported C functions. Nothing here lets an exception out.
#include "Tz9SDK.h"

#include "cpp_log.h"

extern "C" {

TZ9_API const char* tz9_sdk_get_version(void) {
    static const char version[] = "1.2.0";
    return version;
}

TZ9_API void tz9_sdk_set_print_func(FuncTz9SDKPrint func) {
    std::function<void(const char*, size_t)> hook;
    if (func) hook = func;
    AsyncLogger::get_ins()->set_print_func(std::move(hook));
}

TZ9_API float tz9_sdk_get_heart_rate(Tz9Handle*) { return 0.0f; }

}  // extern "C"
