// Base types of the FreeRTOS-style emulation over the standard thread library.
#pragma once

#include <cstdint>

// Milliseconds; portMAX_DELAY waits without limit.
typedef uint32_t TickType_t;
typedef int32_t BaseType_t;
typedef uint32_t UBaseType_t;

constexpr TickType_t portMAX_DELAY = 0xFFFFFFFFu;
