// Windows lease: a named mutex in the session's local namespace, tried with a
// zero wait. A mutex left by a holder that ended counts as taken. A key that
// would take the name past the object-name limit is replaced by its digest
// (only a test run's suffixed keys are that long).
#include <windows.h>

#include "tz9_port_lease_os.h"

namespace tz9_lease_os {

ClaimHandle claim_try(const std::string& key, bool& owned, std::string&) {
    static const wchar_t prefix[] = L"Local\\Tz9.Port.v1.";
    const size_t prefix_length = sizeof(prefix) / sizeof(prefix[0]) - 1;
    const std::string part = prefix_length + key.size() < MAX_PATH ? key : key_digest(key);
    std::wstring name = prefix;
    for (char c : part) name.push_back(static_cast<wchar_t>(c));
    owned = false;
    HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
    if (handle == nullptr) return nullptr;
    DWORD wait = WaitForSingleObject(handle, 0);
    owned = (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED);
    return handle;
}

void claim_close(ClaimHandle handle, bool owned) {
    if (handle == nullptr) return;
    if (owned) ReleaseMutex(static_cast<HANDLE>(handle));
    CloseHandle(static_cast<HANDLE>(handle));
}

}  // namespace tz9_lease_os
