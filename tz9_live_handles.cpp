#include "tz9_live_handles.h"

#include "cpp_log.h"
#include "kq_os/private/FreeRTOS/my_thread.h"

void tz9_live_handles_make_needs() {
    // The device registry and the data tap are made at load, before any of these.
    AsyncLogger::get_ins();
    MyThread::make_registry();
}
