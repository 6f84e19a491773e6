// Windows serial backend: the port is opened on the device namespace without
// sharing and without overlapped I/O; COMMTIMEOUTS gives the time-out rules.
#include <windows.h>

#include <string_view>

#include "base_lib/range_fit.h"
#include "serial_impl.h"

namespace serial {
namespace impl {
namespace {

// Puts the device namespace prefix in front of a name that lacks it, so "COM3" becomes \\.\COM3,
// while a name that already starts with the prefix comes back unchanged; COM10 and above open only
// through this prefix.
std::wstring _prefix_port_if_needed(const std::wstring& input) {
    static constexpr std::wstring_view windows_com_port_prefix = L"\\\\.\\";
    if (input.compare(0, windows_com_port_prefix.size(), windows_com_port_prefix) != 0)
        return std::wstring(windows_com_port_prefix) + input;
    return input;
}

// The driver enforces the limits given to store_timeouts, so read and write each make a single
// call, and the only state kept is the handle and the DCB read by load_state.
class WinPortIo final : public PortIo {
public:
    ~WinPortIo() override {
        if (fd_ != INVALID_HANDLE_VALUE) CloseHandle(fd_);
    }

    int open(const std::wstring& port, bool& not_found) override {
        std::wstring name = _prefix_port_if_needed(port);
        // Share mode 0 makes the open exclusive, and without FILE_FLAG_OVERLAPPED every later
        // ReadFile, WriteFile and WaitCommEvent blocks the calling thread until it completes or
        // its time-out runs out.
        fd_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (fd_ == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            not_found = (error == ERROR_FILE_NOT_FOUND);
            return static_cast<int>(error);
        }
        return 0;
    }

    bool has_handle() const override { return fd_ != INVALID_HANDLE_VALUE; }

    int close() override {
        // When CloseHandle fails the handle is kept and its error number returned, so has_handle
        // still reports true and the destructor will try to close it again.
        if (!CloseHandle(fd_)) return static_cast<int>(GetLastError());
        fd_ = INVALID_HANDLE_VALUE;
        return 0;
    }

    bool load_state() override {
        // DCBlength must hold the structure size before GetCommState fills it; the result is
        // cached so store_state can start from the driver's full current settings.
        ZeroMemory(&dcb_, sizeof(dcb_));
        dcb_.DCBlength = sizeof(DCB);
        return GetCommState(fd_, &dcb_) != 0;
    }

    bool store_state(const LineSettings& s) override {
        // Works on a copy, so a failed SetCommState leaves dcb_ as loaded, and every field not set
        // here keeps the value the driver reported.
        DCB dcb = dcb_;
        dcb.BaudRate = s.baudrate;
        dcb.ByteSize = static_cast<BYTE>(s.bytesize);
        switch (s.stopbits) {
            case stopbits_one: dcb.StopBits = ONESTOPBIT; break;
            case stopbits_one_point_five: dcb.StopBits = ONE5STOPBITS; break;
            default: dcb.StopBits = TWOSTOPBITS; break;
        }
        dcb.Parity = static_cast<BYTE>(s.parity);
        switch (s.flowcontrol) {
            case flowcontrol_none:
                dcb.fOutxCtsFlow = FALSE;
                dcb.fRtsControl = RTS_CONTROL_DISABLE;
                dcb.fOutX = FALSE;
                dcb.fInX = FALSE;
                break;
            case flowcontrol_software:
                dcb.fOutxCtsFlow = FALSE;
                dcb.fRtsControl = RTS_CONTROL_DISABLE;
                dcb.fOutX = TRUE;
                dcb.fInX = TRUE;
                break;
            case flowcontrol_hardware:
                dcb.fOutxCtsFlow = TRUE;
                dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
                dcb.fOutX = FALSE;
                dcb.fInX = FALSE;
                break;
            default: break;
        }
        return SetCommState(fd_, &dcb) != 0;
    }

    bool store_timeouts(const Timeout& t) override {
        COMMTIMEOUTS timeouts;
        // Zeroed first so no field holds stack contents; the five Timeout fields map one to one,
        // and ReadFile and WriteFile then apply these limits inside the driver.
        ZeroMemory(&timeouts, sizeof(timeouts));
        timeouts.ReadIntervalTimeout = t.inter_byte_timeout;
        timeouts.ReadTotalTimeoutConstant = t.read_timeout_constant;
        timeouts.ReadTotalTimeoutMultiplier = t.read_timeout_multiplier;
        timeouts.WriteTotalTimeoutConstant = t.write_timeout_constant;
        timeouts.WriteTotalTimeoutMultiplier = t.write_timeout_multiplier;
        return SetCommTimeouts(fd_, &timeouts) != 0;
    }

    bool read(uint8_t* buffer, size_t size, size_t& count, int& error) override {
        DWORD n = 0;
        // At most a DWORD's worth per call: a count cut to 32 bits could be 0.
        if (!ReadFile(fd_, buffer, range_held<DWORD>(size), &n, nullptr)) {
            error = static_cast<int>(GetLastError());
            return false;
        }
        // A time-out is not a failure: ReadFile succeeds with n below size, possibly 0, once the
        // total or interval limit runs out.
        count = n;
        return true;
    }

    bool write(const uint8_t* data, size_t size, size_t& count, int& error) override {
        DWORD n = 0;
        if (!WriteFile(fd_, data, range_held<DWORD>(size), &n, nullptr)) {
            error = static_cast<int>(GetLastError());
            return false;
        }
        count = n;
        return true;
    }

    bool input_waiting(size_t& count, int& error) override {
        COMSTAT cs;
        // ClearCommError also clears the port's error flags; cbInQue counts received bytes the
        // driver holds that no read has taken yet.
        if (!ClearCommError(fd_, nullptr, &cs)) {
            error = static_cast<int>(GetLastError());
            return false;
        }
        count = cs.cbInQue;
        return true;
    }

    void flush() override { FlushFileBuffers(fd_); }
    void purge_input() override { PurgeComm(fd_, PURGE_RXCLEAR); }
    void purge_output() override { PurgeComm(fd_, PURGE_TXCLEAR); }

    void control(LineControl what) override {
        // Indexed by the LineControl value, so this order must match the enumeration's: break_on,
        // break_off, rts_on, rts_off, dtr_on, dtr_off.
        static const DWORD codes[] = {SETBREAK, CLRBREAK, SETRTS, CLRRTS, SETDTR, CLRDTR};
        EscapeCommFunction(fd_, codes[static_cast<int>(what)]);
    }

    bool wait_for_change() override {
        DWORD mask = 0;
        // The mask is set again on each call; WaitCommEvent then blocks until CTS, DSR, ring or
        // carrier detect changes, and which event fired lands in mask but is not returned.
        if (!SetCommMask(fd_, EV_CTS | EV_DSR | EV_RING | EV_RLSD)) return false;
        return WaitCommEvent(fd_, &mask, nullptr) != 0;
    }

    bool modem_status(uint32_t& bits) override {
        DWORD status = 0;
        if (!GetCommModemStatus(fd_, &status)) return false;
        // The kModem constants copy the Windows bit values, so the status passes through without
        // mapping.
        bits = status;
        return true;
    }

private:

    HANDLE fd_ = INVALID_HANDLE_VALUE;
    DCB dcb_{};
};

}  // namespace

std::unique_ptr<PortIo> make_port_io() { return std::make_unique<WinPortIo>(); }

struct OsMutex::Handle {
    HANDLE mutex;
};

// Unnamed and not initially owned; the owning thread may wait on a Windows mutex again without
// blocking, which gives the recursion OsMutex promises. A failed CreateMutexA leaves a null handle
// that the destructor skips.
OsMutex::OsMutex() : handle_(std::make_unique<Handle>()) {
    handle_->mutex = CreateMutexA(nullptr, FALSE, nullptr);
}

OsMutex::~OsMutex() {
    if (handle_->mutex != nullptr) CloseHandle(handle_->mutex);
}

// Only WAIT_OBJECT_0 counts as taken, so a mutex left by a thread that exited while holding it is
// reported as not locked.
bool OsMutex::lock() { return WaitForSingleObject(handle_->mutex, INFINITE) == WAIT_OBJECT_0; }

bool OsMutex::unlock() { return ReleaseMutex(handle_->mutex) != 0; }

}  // namespace impl
}  // namespace serial
