/*
 * SerialUsb owns a serial::Serial set to eight data bits, no parity, one stop bit and no flow
 * control, and forwards each call to it. recv_raw and write_raw turn the library's exceptions into
 * return codes, so their callers get a byte count, 0, kTimedOut, kNotConnected, kIoError or a
 * negated errno instead of a throw.
 */
#include "serial_ab/serial_usb.h"

SerialUsb::SerialUsb(const std::string& port, unsigned int baudrate, serial::Timeout timeout)
    : s_impl(new serial::Serial(port, baudrate, timeout, serial::eightbits, serial::parity_none,
                                serial::stopbits_one, serial::flowcontrol_none)) {}

SerialUsb::~SerialUsb() { delete s_impl; }

void SerialUsb::setTimeout(serial::Timeout& timeout) { s_impl->setTimeout(timeout); }
size_t SerialUsb::write(const std::string& data) { return s_impl->write(data); }
std::string SerialUsb::read(size_t size) { return s_impl->read(size); }
bool SerialUsb::isOpen() { return s_impl->isOpen(); }
size_t SerialUsb::read(uint8_t* buffer, size_t size) { return s_impl->read(buffer, size); }
void SerialUsb::close() { s_impl->close(); }
void SerialUsb::open() { s_impl->open(); }

namespace {

int32_t io_error_code(const serial::IOException& e) {
    // A positive errno comes back negated, e.g. 5 becomes -5; an error without one gives kIoError.
    return e.getErrorNumber() > 0 ? -e.getErrorNumber() : SerialUsb::kIoError;
}

}  // namespace

int32_t SerialUsb::recv_raw(uint8_t* data, int32_t len) {
    // A negative length would become a huge size_t: nothing to transfer instead.
    if (len <= 0 || !s_impl->isOpen()) return 0;
    try {
        size_t n = s_impl->read(data, static_cast<size_t>(len));
        // Zero bytes from an open port means the read timed out.
        return n > 0 ? static_cast<int32_t>(n) : kTimedOut;
    } catch (const serial::PortNotOpenedException&) {
        return 0;
    } catch (const serial::IOException& e) {
        return io_error_code(e);
    }
}

int32_t SerialUsb::write_raw(const uint8_t* data, int32_t len) {
    if (len <= 0) return 0;
    try {
        return static_cast<int32_t>(s_impl->write(data, static_cast<size_t>(len)));
    } catch (const serial::PortNotOpenedException&) {
        // write_raw does not check isOpen first; a closed port shows up as this exception.
        return kNotConnected;
    } catch (const serial::IOException& e) {
        return io_error_code(e);
    }
}
