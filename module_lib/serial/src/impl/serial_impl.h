// The implementation behind serial::Serial: state, settings, locks and the
// failure rules. Every system call sits behind PortIo and OsMutex, which each
// platform provides in its own backend file.
#pragma once

#include <memory>
#include <string>

#include "serial/serial_unix.h"

namespace serial {
namespace impl {

// Line settings handed to the backend; byte size, stop bits and parity are
// already checked against their enumerations.
struct LineSettings {
    uint32_t baudrate;
    bytesize_t bytesize;
    parity_t parity;
    stopbits_t stopbits;
    flowcontrol_t flowcontrol;
};

enum class LineControl { break_on, break_off, rts_on, rts_off, dtr_on, dtr_off };

// Modem status bits as Windows numbers them.
constexpr uint32_t kModemCts = 0x10;
constexpr uint32_t kModemDsr = 0x20;
constexpr uint32_t kModemRing = 0x40;
constexpr uint32_t kModemRlsd = 0x80;

// Error numbers are the platform's own (GetLastError or errno).
class PortIo {
public:
    virtual ~PortIo() = default;
    // Opens the device exclusively for synchronous use; 0 or the error number.
    // not_found tells a missing device from other failures.
    virtual int open(const std::wstring& port, bool& not_found) = 0;
    virtual bool has_handle() const = 0;
    // 0 or the error number; the handle is not kept after a success.
    virtual int close() = 0;
    virtual bool load_state() = 0;
    virtual bool store_state(const LineSettings& settings) = 0;
    virtual bool store_timeouts(const Timeout& timeout) = 0;
    virtual bool read(uint8_t* buffer, size_t size, size_t& count, int& error) = 0;
    virtual bool write(const uint8_t* data, size_t size, size_t& count, int& error) = 0;
    virtual bool input_waiting(size_t& count, int& error) = 0;
    virtual void flush() = 0;
    virtual void purge_input() = 0;
    virtual void purge_output() = 0;
    virtual void control(LineControl what) = 0;
    virtual bool wait_for_change() = 0;
    virtual bool modem_status(uint32_t& bits) = 0;
};

std::unique_ptr<PortIo> make_port_io();

// Unnamed, recursive OS mutex: a thread may take it again.
class OsMutex {
public:
    OsMutex();
    ~OsMutex();
    OsMutex(const OsMutex&) = delete;
    OsMutex& operator=(const OsMutex&) = delete;
    bool lock();
    bool unlock();

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace impl

class Serial::SerialImpl {
public:
    SerialImpl(const std::string& port, unsigned long baudrate, bytesize_t bytesize,
               parity_t parity, stopbits_t stopbits, flowcontrol_t flowcontrol);
    virtual ~SerialImpl();

    void open();
    void close();
    bool isOpen() const { return is_open_; }

    size_t available();
    bool waitReadable();
    void waitByteTimes(size_t count);
    size_t read(uint8_t* buf, size_t size);
    size_t write(const uint8_t* data, size_t length);

    void flush();
    void flushInput();
    void flushOutput();
    void sendBreak(int duration);
    void setBreak(bool level);
    void setRTS(bool level);
    void setDTR(bool level);
    bool waitForChange();
    bool getCTS();
    bool getDSR();
    bool getRI();
    bool getCD();

    void setPort(const std::string& port);
    std::string getPort() const;
    void setTimeout(Timeout& timeout);
    Timeout getTimeout() const { return timeout_; }
    void setBaudrate(unsigned long baudrate);
    unsigned long getBaudrate() const { return baudrate_; }
    void setBytesize(bytesize_t bytesize);
    bytesize_t getBytesize() const { return bytesize_; }
    void setParity(parity_t parity);
    parity_t getParity() const { return parity_; }
    void setStopbits(stopbits_t stopbits);
    stopbits_t getStopbits() const { return stopbits_; }
    void setFlowcontrol(flowcontrol_t flowcontrol);
    flowcontrol_t getFlowcontrol() const { return flowcontrol_; }

    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();

protected:
    void reconfigurePort();

private:
    bool modem_bit(uint32_t bit, const char* op, int line, const char* what);
    void drop_handle();

    std::wstring port_;
    std::unique_ptr<impl::PortIo> fd_;
    bool is_open_ = false;
    Timeout timeout_;
    unsigned long baudrate_;
    parity_t parity_;
    bytesize_t bytesize_;
    stopbits_t stopbits_;
    flowcontrol_t flowcontrol_;
    impl::OsMutex read_mutex;
    impl::OsMutex write_mutex;
};

}  // namespace serial
