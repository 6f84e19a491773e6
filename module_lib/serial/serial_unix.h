// Serial port driver: the front class serial::Serial, its time-out record, line
// settings, exceptions, and the listing of the serial ports present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace serial {

// Each value equals its number of data bits. reconfigurePort rejects any value outside these four
// with std::invalid_argument.
enum bytesize_t : uint32_t { fivebits = 5, sixbits = 6, sevenbits = 7, eightbits = 8 };
enum parity_t : uint32_t {
    parity_none = 0,
    parity_odd = 1,
    parity_even = 2,
    parity_mark = 3,
    parity_space = 4
};
// stopbits_one_point_five is the code 3, not a bit count; reconfigurePort accepts only these three
// values.
enum stopbits_t : uint32_t { stopbits_one = 1, stopbits_two = 2, stopbits_one_point_five = 3 };
enum flowcontrol_t : uint32_t {
    flowcontrol_none = 0,
    flowcontrol_software = 1,
    flowcontrol_hardware = 2
};

// Time-outs in milliseconds, with the meaning of the Windows COMMTIMEOUTS record.
struct Timeout {
    // The largest uint32_t, 4294967295, used by simpleTimeout as its inter-byte time-out.
    static uint32_t max() { return 0xFFFFFFFFu; }
    // Sets the read and write constants to the same value and leaves both multipliers 0. For
    // example, simpleTimeout(100) yields (4294967295, 100, 0, 100, 0).
    static Timeout simpleTimeout(uint32_t timeout) { return Timeout(max(), timeout, 0, timeout, 0); }

    // Every field defaults to 0. Because the constructor is explicit, a bare number never turns
    // into a Timeout without a call.
    explicit Timeout(uint32_t inter_byte_timeout_ = 0, uint32_t read_timeout_constant_ = 0,
                     uint32_t read_timeout_multiplier_ = 0, uint32_t write_timeout_constant_ = 0,
                     uint32_t write_timeout_multiplier_ = 0)
        : inter_byte_timeout(inter_byte_timeout_),
          read_timeout_constant(read_timeout_constant_),
          read_timeout_multiplier(read_timeout_multiplier_),
          write_timeout_constant(write_timeout_constant_),
          write_timeout_multiplier(write_timeout_multiplier_) {}

    uint32_t inter_byte_timeout;
    uint32_t read_timeout_constant;
    uint32_t read_timeout_multiplier;
    uint32_t write_timeout_constant;
    uint32_t write_timeout_multiplier;
};

// Carries the source text and a line given by the thrower. errno_ starts at 0 and is returned
// unchanged by getErrorNumber unless the constructor sets it.
class IOException : public std::exception {
public:
    IOException(std::string file, int line, const char* description);
    // The returned pointer points into e_what_, so it stays valid only while this exception object
    // lives.
    const char* what() const noexcept override { return e_what_.c_str(); }
    int getErrorNumber() const { return errno_; }

private:
    std::string file_;
    int line_;
    std::string e_what_;
    int errno_ = 0;
};

class SerialException : public std::exception {
public:
    explicit SerialException(const char* description);
    const char* what() const noexcept override { return e_what_.c_str(); }

private:
    std::string e_what_;
};

class PortNotOpenedException : public std::exception {
public:
    explicit PortNotOpenedException(const char* description);
    const char* what() const noexcept override { return e_what_.c_str(); }

private:
    std::string e_what_;
};

// Copying is deleted, so each Serial is the only holder of its pimpl_ pointer.
class Serial {
public:
    class SerialImpl;

    // The implementation's constructor opens the port only when the name is non-empty. A Serial
    // built with the default name stays closed until setPort and open are called.
    Serial(const std::string& port = "", uint32_t baudrate = 9600, Timeout timeout = Timeout(),
           bytesize_t bytesize = eightbits, parity_t parity = parity_none,
           stopbits_t stopbits = stopbits_one, flowcontrol_t flowcontrol = flowcontrol_none);
    virtual ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    // Throws std::invalid_argument for an empty port name and SerialException when the port is
    // already open. An IOException is thrown when the device is missing or refuses its settings;
    // in that case no handle stays open.
    void open();
    bool isOpen() const;
    // Does nothing on a port that is not open.
    void close();

    // Returns 0 on a closed port instead of throwing.
    size_t available();
    bool waitReadable();
    void waitByteTimes(size_t count);

    // Throws PortNotOpenedException on a closed port. Returns the number of bytes actually read,
    // which the caller must check against size.
    size_t read(uint8_t* buffer, size_t size);
    size_t read(std::vector<uint8_t>& buffer, size_t size = 1);
    size_t read(std::string& buffer, size_t size = 1);
    std::string read(size_t size = 1);
    size_t readline(std::string& buffer, size_t size = 65536, std::string eol = "\n");
    std::string readline(size_t size = 65536, std::string eol = "\n");
    std::vector<std::string> readlines(size_t size = 65536, std::string eol = "\n");

    size_t write(const uint8_t* data, size_t size);
    size_t write(const std::vector<uint8_t>& data);
    size_t write(const std::string& data);

    void setPort(const std::string& port);
    std::string getPort() const;
    // Takes a non-const reference, so a temporary such as Timeout::simpleTimeout(100) must be
    // stored in a variable first. On an open port, all settings are reapplied.
    void setTimeout(Timeout& timeout);
    Timeout getTimeout() const;
    void setBaudrate(uint32_t baudrate);
    uint32_t getBaudrate() const;
    void setBytesize(bytesize_t bytesize);
    bytesize_t getBytesize() const;
    void setParity(parity_t parity);
    parity_t getParity() const;
    void setStopbits(stopbits_t stopbits);
    stopbits_t getStopbits() const;
    void setFlowcontrol(flowcontrol_t flowcontrol);
    flowcontrol_t getFlowcontrol() const;

    void flush();
    void flushInput();
    void flushOutput();
    void sendBreak(int duration);
    void setBreak(bool level = true);
    void setRTS(bool level = true);
    void setDTR(bool level = true);
    bool waitForChange();
    bool getCTS();
    bool getDSR();
    bool getRI();
    bool getCD();

private:
    // Reads and writes are guarded by separate mutexes, so a reader and a writer do not block each
    // other.
    class ScopedReadLock;
    class ScopedWriteLock;

    size_t read_(uint8_t* buffer, size_t size);
    size_t write_(const uint8_t* data, size_t length);

    // Every operation is forwarded to this implementation object.
    SerialImpl* pimpl_;
};

// One serial port present on the machine.
struct PortInfo {
    std::string port;         // the name that serial::Serial opens
    std::string description;  // the device's friendly name, may be empty
    std::string hardware_id;  // the first hardware id, may be empty
};

// The serial ports present now, in the platform's enumeration order.
std::vector<PortInfo> list_ports();

}  // namespace serial
