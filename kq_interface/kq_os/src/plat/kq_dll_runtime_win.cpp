// What the runtime linked into the DLL keeps for each load, given back when the DLL is
// freed. Those parts expect to live as long as the process, so they never give back
// what they take; an application that loads and frees the DLL again and again would
// pile it up for as long as it runs.
//
// - TLS indexes: the threads runtime takes one on its first use. A process has about a
//   thousand, and one kept per load ends it, without a word, after about a thousand
//   loads. Every TlsAlloc made by code in the DLL reaches the system through the
//   import slot defined here (the linker finds it before the system's import
//   library), which notes the index. TlsFree clears the slot on every thread, so a
//   thread that lives on holds nothing of ours in it for the slot's next owner.
// - The freeing thread's record in the threads runtime (a handle of the thread, an
//   event, its per-thread data), which only that thread's end would free: the DLL's
//   thread-end notifications are run for it, as the system runs them for a thread
//   that ends. Other threads that called the library and live on keep theirs.
// - The C++ runtime's reserve for exceptions thrown when memory is short (some 70 KB),
//   allocated at load.
//
// All of it goes once the runtime's own detach has run, when nothing of the DLL runs
// any more. A process exit gives back nothing: the process goes with all of it.
//
// Only the DLL is built with this file: a program linking the core library keeps the
// system's own import.
#include <windows.h>

#include <atomic>

namespace __gnu_cxx {
void __freeres() noexcept;  // the C++ runtime's: frees its reserve for exceptions
}

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module, as the linker places it

namespace {

// The runtime's notifications that the calling thread ends (the DLL's TLS callbacks,
// as the system calls them), for the thread that frees the DLL.
void leave_runtime() {
    const auto* base = reinterpret_cast<const unsigned char*>(&__ImageBase);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (dir.VirtualAddress == 0) return;
    const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + dir.VirtualAddress);
    auto* const* callback = reinterpret_cast<PIMAGE_TLS_CALLBACK const*>(tls->AddressOfCallBacks);
    for (; callback != nullptr && *callback != nullptr; ++callback)
        (*callback)(const_cast<unsigned char*>(base), DLL_THREAD_DETACH, nullptr);
}

using TlsAllocFn = DWORD(WINAPI*)();

// Set at the attach, before any code of the DLL can take an index.
TlsAllocFn system_tls_alloc = nullptr;

// Each index taken, plus one (0: a free entry). The runtime takes one; a few more fit.
constexpr int k_noted = 8;
std::atomic<DWORD> noted[k_noted];

DWORD WINAPI noted_tls_alloc() {
    const DWORD index = system_tls_alloc();
    if (index == TLS_OUT_OF_INDEXES) return index;
    for (auto& entry : noted) {
        DWORD free_entry = 0;
        if (entry.compare_exchange_strong(free_entry, index + 1)) break;
    }
    return index;
}

}  // namespace

extern "C" {
// Where the DLL's calls of TlsAlloc look for the function, in place of the system's.
TlsAllocFn __imp_TlsAlloc = &noted_tls_alloc;
}

void kq_dll_runtime_attach() {
    system_tls_alloc = reinterpret_cast<TlsAllocFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "TlsAlloc")));
}

void kq_dll_runtime_give_back() {
    leave_runtime();
    for (auto& entry : noted) {
        const DWORD kept = entry.exchange(0);
        if (kept != 0) TlsFree(kept - 1);
    }
    __gnu_cxx::__freeres();
}
