// Windows lease: a named mutex in the session's local namespace, tried with a
// zero wait. A mutex left by a holder that ended counts as taken.
#include <windows.h>

#include "tz9_port_lease_os.h"

namespace tz9_lease_os {

ClaimHandle claim_try(const std::string& key, bool& owned, std::string&) {
    std::wstring name = L"Local\\Tz9.Port.v1.";
    for (char c : key) name.push_back(static_cast<wchar_t>(c));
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
