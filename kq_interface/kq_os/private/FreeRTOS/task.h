// FreeRTOS-style task creation: a task is a thread of the thread registry.
#pragma once

#include <exception>
#include <string>
#include <thread>

#include "kq_log.h"
#include "private/FreeRTOS/FreeRTOS.h"
#include "private/FreeRTOS/my_thread.h"

typedef std::thread::id TaskHandle_t;
typedef void (*TaskFunction_t)(void*);

// Starts pvTaskCode(pvParameters) on a registry thread named pcName and stores its id
// through pvCreatedTask when given (an empty id when the thread could not start).
// Stack depth and priority mean nothing on the desktop.
static inline void xTaskCreate(TaskFunction_t pvTaskCode, const char* pcName, uint32_t usStackDepth,
                               void* pvParameters, UBaseType_t uxPriority, TaskHandle_t* pvCreatedTask) {
    (void)usStackDepth;
    (void)uxPriority;
    TaskHandle_t id;
    KQ_ASSERT_STR(pvTaskCode != nullptr, "");
    if (pvTaskCode != nullptr) {
        try {
            id = MyThread::commit(pcName != nullptr ? std::string(pcName) : MyThread::null_str, pvTaskCode,
                                  pvParameters);
        } catch (const std::exception& e) {
            KQ_LOG_EXCEPTION(__LINE__, e);
        }
    }
    if (pvCreatedTask != nullptr) *pvCreatedTask = id;
}
