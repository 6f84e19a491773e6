#include "support/tz9_dll_win.h"

#include <gtest/gtest.h>

namespace tz9test {

void expect_load_unload_rounds(LPTHREAD_START_ROUTINE body) {
    for (int round = 0; round < 2; ++round) {
        HANDLE worker = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
        ASSERT_NE(worker, nullptr);
        ASSERT_EQ(WaitForSingleObject(worker, 60000), WAIT_OBJECT_0) << "FreeLibrary hung";
        DWORD code = 99;
        GetExitCodeThread(worker, &code);
        CloseHandle(worker);
        EXPECT_EQ(code, 0u) << "round " << round;
    }
}

}  // namespace tz9test
