// Windows scan service platform: the election mutex and the named pipe carry
// the user's SID and session id in their names and a security descriptor that
// grants access to that user alone; pipe I/O is overlapped and every wait also
// watches the stop event, so stopping cancels a pending operation. Pipe names
// are machine-wide: the owner creates the first instance or none, and a client
// speaks only to a pipe whose server process runs as its own user.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "tz9_scan_os.h"

namespace tz9_scan_os {

struct Identity {
    std::wstring mutex_name;
    std::wstring pipe_name;
    std::wstring expected_user;  // the SID text, or the test seam's text
    PSECURITY_DESCRIPTOR security = nullptr;
    ~Identity() {
        if (security != nullptr) LocalFree(security);
    }
    SECURITY_ATTRIBUTES attributes() const {
        SECURITY_ATTRIBUTES sa{};
        sa.nLength = sizeof(sa);
        sa.lpSecurityDescriptor = security;
        sa.bInheritHandle = FALSE;
        return sa;
    }
};

struct Stop {
    HANDLE event;
};

struct Claim {
    HANDLE mutex;
};

struct Channel {
    HANDLE pipe;
};

struct Server {
    Channel pipe;
};

namespace {

struct TokenHandle {
    HANDLE value = nullptr;
    ~TokenHandle() {
        if (value != nullptr) CloseHandle(value);
    }
};

struct OwnedEvent {
    HANDLE value = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~OwnedEvent() {
        if (value != nullptr) CloseHandle(value);
    }
};

std::atomic<unsigned long> tries{0};

// The SID text of a token's user; empty when it cannot be read.
std::wstring token_user(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::wstring();
    std::string buffer(size, '\0');
    if (!GetTokenInformation(token, TokenUser, &buffer[0], size, &size)) return std::wstring();
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(&buffer[0])->User.Sid, &text)) return std::wstring();
    std::wstring sid(text);
    LocalFree(text);
    return sid;
}

std::wstring user_sid() {
    TokenHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.value)) throw std::runtime_error("Token unavailable");
    std::wstring sid = token_user(token.value);
    if (sid.empty()) throw std::runtime_error("SID unavailable");
    return sid;
}

// Whether the process that created the pipe runs as `user`; any step that
// fails counts as another user.
bool served_by(HANDLE pipe, const std::wstring& user) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    TokenHandle token;
    bool opened = OpenProcessToken(process, TOKEN_QUERY, &token.value) != 0;
    CloseHandle(process);
    return opened && token_user(token.value) == user;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Completes one overlapped operation: at once, or by its event within `limit_ms`
// (negative: no limit) unless the stop event comes first, which cancels it.
bool finish(HANDLE handle, OVERLAPPED& ov, BOOL immediate, DWORD& count, int limit_ms, Stop* stop) {
    if (immediate) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {ov.hEvent, stop != nullptr ? stop->event : nullptr};
    DWORD n = stop != nullptr ? 2 : 1;
    DWORD r = WaitForMultipleObjects(n, waits, FALSE, limit_ms < 0 ? INFINITE : static_cast<DWORD>(limit_ms));
    if (r != WAIT_OBJECT_0) {
        CancelIoEx(handle, &ov);
        GetOverlappedResult(handle, &ov, &count, TRUE);
        return false;
    }
    return GetOverlappedResult(handle, &ov, &count, FALSE) != 0;
}

}  // namespace

Identity* identity_make(const std::string& suffix_override, const std::string& user_override) {
    std::wstring sid = user_sid();
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) throw std::runtime_error("Session unavailable");
    auto* identity = new Identity;
    std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &identity->security,
                                                              nullptr)) {
        delete identity;
        throw std::runtime_error("ACL unavailable");
    }
    std::wstring suffix = suffix_override.empty() ? sid + L"." + std::to_wstring(session) : widen(suffix_override);
    identity->mutex_name = L"Local\\Tz9.Scan.v1." + suffix;
    identity->pipe_name = L"\\\\.\\pipe\\Tz9.Scan.v1." + suffix;
    identity->expected_user = user_override.empty() ? sid : widen(user_override);
    return identity;
}

void identity_free(Identity* identity) { delete identity; }

Stop* stop_make() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return nullptr;
    return new Stop{event};
}

void stop_set(Stop* stop) { SetEvent(stop->event); }

bool stop_wait(Stop* stop, int ms) {
    return WaitForSingleObject(stop->event, ms < 0 ? INFINITE : static_cast<DWORD>(ms)) != WAIT_TIMEOUT;
}

void stop_free(Stop* stop) {
    if (stop == nullptr) return;
    CloseHandle(stop->event);
    delete stop;
}

Claim* claim_open(const Identity& identity, unsigned long& error, std::string&) {
    SECURITY_ATTRIBUTES sa = identity.attributes();
    HANDLE mutex = CreateMutexW(&sa, FALSE, identity.mutex_name.c_str());
    if (mutex == nullptr) {
        error = GetLastError();
        return nullptr;
    }
    return new Claim{mutex};
}

ClaimWait claim_wait(Claim* claim, Stop* stop) {
    ++tries;
    HANDLE waits[2] = {stop->event, claim->mutex};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    // An owner that ended without releasing leaves the mutex abandoned: taken all the same.
    if (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1) return ClaimWait::taken;
    return r == WAIT_OBJECT_0 ? ClaimWait::stopped : ClaimWait::failed;
}

void claim_release(Claim* claim) { ReleaseMutex(claim->mutex); }

void claim_close(Claim* claim) {
    if (claim == nullptr) return;
    CloseHandle(claim->mutex);
    delete claim;
}

unsigned long claim_tries() { return tries.load(); }

bool channel_transfer(Channel* channel, char* data, size_t len, bool write, Stop* stop, int limit_ms) {
    ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(limit_ms);
    size_t done = 0;
    while (done < len) {
        OwnedEvent event;
        if (event.value == nullptr) return false;
        OVERLAPPED ov{};
        ov.hEvent = event.value;
        DWORD want = len - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len - done);
        DWORD count = 0;
        BOOL immediate = write ? WriteFile(channel->pipe, data + done, want, &count, &ov)
                               : ReadFile(channel->pipe, data + done, want, &count, &ov);
        ULONGLONG now = GetTickCount64();
        int left = now >= end ? 0 : static_cast<int>(end - now);
        if (!finish(channel->pipe, ov, immediate, count, left, stop) || count == 0) return false;
        done += count;
    }
    return true;
}

bool channel_peer_gone(Channel* channel) {
    DWORD available = 0;
    return !PeekNamedPipe(channel->pipe, nullptr, 0, nullptr, &available, nullptr);
}

// A named mutex cannot be removed under its holder: the claim is the name's.
Server* server_make(const Identity& identity, const Claim&, unsigned long& error) {
    SECURITY_ATTRIBUTES sa = identity.attributes();
    HANDLE pipe = CreateNamedPipeW(identity.pipe_name.c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   65536, 65536, 0, &sa);
    if (pipe == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return nullptr;
    }
    return new Server{Channel{pipe}};
}

Accept server_accept(Server* server, Stop* stop, unsigned long&) {
    OwnedEvent event;
    if (event.value == nullptr) return Accept::fatal;
    OVERLAPPED ov{};
    ov.hEvent = event.value;
    DWORD count = 0;
    BOOL immediate = ConnectNamedPipe(server->pipe.pipe, &ov);
    // A client that connected between the creation and this call is connected.
    if (!immediate && GetLastError() == ERROR_PIPE_CONNECTED) return Accept::connected;
    return finish(server->pipe.pipe, ov, immediate, count, -1, stop) ? Accept::connected : Accept::failed;
}

Channel* server_channel(Server* server) { return &server->pipe; }

void server_disconnect(Server* server) { DisconnectNamedPipe(server->pipe.pipe); }

void server_free(Server* server) {
    if (server == nullptr) return;
    CloseHandle(server->pipe.pipe);
    delete server;
}

Open client_open(const Identity& identity, Channel*& channel, unsigned long& error, std::string&) {
    HANDLE pipe = CreateFileW(identity.pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
        if (!served_by(pipe, identity.expected_user)) {  // a pipe another user made first
            CloseHandle(pipe);
            error = ERROR_ACCESS_DENIED;
            return Open::foreign;
        }
        channel = new Channel{pipe};
        return Open::ok;
    }
    error = GetLastError();
    return error == ERROR_PIPE_BUSY || error == ERROR_FILE_NOT_FOUND ? Open::busy : Open::error;
}

void client_wait(const Identity& identity, int ms) { WaitNamedPipeW(identity.pipe_name.c_str(), static_cast<DWORD>(ms)); }

void channel_close(Channel* channel) {
    if (channel == nullptr) return;
    CloseHandle(channel->pipe);
    delete channel;
}

}  // namespace tz9_scan_os
