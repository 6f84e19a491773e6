#include "support/tz9_dll_win.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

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

int thread_count(DWORD process_id) {
    std::vector<unsigned long> ids;
    return thread_ids(process_id, &ids) ? static_cast<int>(ids.size()) : -1;
}

bool thread_ids(DWORD process_id, std::vector<unsigned long>* ids) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    ids->clear();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process_id) ids->push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return true;
}

}  // namespace tz9test
