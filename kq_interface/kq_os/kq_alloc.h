// Allocation hooks that base-library objects take at creation.
#pragma once

#include <cstddef>

typedef void* (*FuncAlloc)(size_t size);
typedef void (*FuncFree)(void* ptr);
