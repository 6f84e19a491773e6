/*
 * Implements serial::Serial::SerialImpl over a PortIo object chosen at construction, which the
 * test seam may wrap. The implementation holds the port name as a wide string, the line settings,
 * the time-outs and an is_open_ flag. open acquires the handle and then applies every setting
 * through reconfigurePort; each setter stores its value and reapplies everything when the port is
 * open. Most operations first check is_open_, then turn a PortIo failure into an IOException that
 * carries the fixed file text, a line value and the platform error number.
 */
#include "serial_impl.h"

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "kq_log.h"
#include "serial/port_io_seam.h"

namespace serial {

namespace {

// Callers log these texts, and they stay the same on every platform.
const char* const kImplFile = "module_lib/serial/src/impl/win";

// Marked noreturn so a function with a result may end on this call without a return statement.
[[noreturn]] void throw_io(int line, const std::string& description) {
    throw IOException(kImplFile, line, description.c_str());
}

// Appends the number in decimal, so ("Error: ", 5) gives "Error: 5".
std::string with_number(const char* text, int number) {
    std::stringstream ss;
    ss << text << number;
    return ss.str();
}

// Widens byte by byte with no UTF-8 decoding: byte 0xC3 becomes wide char 0x00C3. getPort narrows
// it back to the same byte.
std::wstring widen(const std::string& s) {
    std::wstring w;
    w.reserve(s.size());
    for (char c : s) w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}

// Atomic so that set_port_io_wrap and a constructor running on different threads do not race on
// the pointer.
std::atomic<PortIoWrap> port_io_wrap{nullptr};

std::unique_ptr<impl::PortIo> port_io() {
    std::unique_ptr<impl::PortIo> io = impl::make_port_io();
    // Loaded once into a local, so the null test and the call use the same wrap even if it is
    // replaced meanwhile.
    const PortIoWrap wrap = port_io_wrap;
    return wrap ? wrap(std::move(io)) : std::move(io);
}

}  // namespace

void set_port_io_wrap(PortIoWrap wrap) { port_io_wrap = wrap; }

// fd_ is built before the body runs, so open can use it. If open throws, the constructor throws
// too and no object exists.
Serial::SerialImpl::SerialImpl(const std::string& port, unsigned long baudrate,
                               bytesize_t bytesize, parity_t parity, stopbits_t stopbits,
                               flowcontrol_t flowcontrol)
    : port_(widen(port)),
      fd_(port_io()),
      timeout_(0, 0, 0, 0, 0),
      baudrate_(baudrate),
      parity_(parity),
      bytesize_(bytesize),
      stopbits_(stopbits),
      flowcontrol_(flowcontrol) {
    if (!port_.empty()) open();
}

Serial::SerialImpl::~SerialImpl() {
    // Destruction is the last chance to give the device back; a close that the
    // platform refuses cannot be reported from here.
    try {
        close();
    } catch (const std::exception& e) {
        KQ_LOG_EXCEPTION(__LINE__, e);
    }
}

void Serial::SerialImpl::open() {
    if (port_.empty()) throw std::invalid_argument("Empty port is invalid.");
    if (is_open_) throw SerialException("Serial port already open.");
    bool not_found = false;
    // fd_->open sets not_found to choose between the two messages below.
    int error = fd_->open(port_, not_found);
    if (error != 0) {
        if (not_found) throw_io(83, "Specified port, " + getPort() + ", does not exist.");
        throw_io(86, with_number("Unknown error opening the serial port: ", error));
    }
    // A throw here comes from a failed platform call or from std::invalid_argument for a setting
    // outside its enumeration.
    try {
        reconfigurePort();
    } catch (...) {
        // No handle may stay behind, so the device can be opened again at once.
        drop_handle();
        is_open_ = false;
        throw;
    }
    // is_open_ turns true only after every setting was applied.
    is_open_ = true;
}

void Serial::SerialImpl::drop_handle() {
    if (fd_->has_handle()) fd_->close();
}

// Order matters: the current state is loaded first, then the settings are checked, then line
// settings and time-outs are written. When called from a setter, a throw leaves the new value
// stored in its member.
void Serial::SerialImpl::reconfigurePort() {
    if (!fd_->has_handle()) throw_io(99, "Invalid file descriptor, is the serial port open?");
    if (!fd_->load_state()) throw_io(108, "Error getting the serial port state.");
    if (bytesize_ != eightbits && bytesize_ != sevenbits && bytesize_ != sixbits &&
        bytesize_ != fivebits)
        throw std::invalid_argument("invalid char len");
    if (stopbits_ != stopbits_one && stopbits_ != stopbits_one_point_five &&
        stopbits_ != stopbits_two)
        throw std::invalid_argument("invalid stop bit");
    // parity_t has an unsigned base, so this single comparison rejects every value outside 0 to 4.
    if (parity_ > parity_space) throw std::invalid_argument("invalid parity");

    // baudrate_ is an unsigned long, so it is narrowed here to the 32 bits the line settings
    // carry.
    impl::LineSettings settings{static_cast<uint32_t>(baudrate_), bytesize_, parity_, stopbits_,
                                flowcontrol_};
    // A failed store drops the handle and marks the port closed, so it can be opened again. A
    // failed time-out store below leaves the port open.
    if (!fd_->store_state(settings)) {
        drop_handle();
        is_open_ = false;
        throw_io(262, "Error setting serial port settings.");
    }
    if (!fd_->store_timeouts(timeout_)) throw_io(273, "Error setting timeouts.");
}

// When the platform's close fails, the throw comes before is_open_ is cleared, so the port still
// counts as open.
void Serial::SerialImpl::close() {
    if (!is_open_) return;
    if (fd_->has_handle()) {
        int error = fd_->close();
        if (error != 0) throw_io(287, with_number("Error while closing serial port: ", error));
    }
    is_open_ = false;
}

// The count comes from fd_->input_waiting; a false result turns its error number into the
// IOException text.
size_t Serial::SerialImpl::available() {
    if (!is_open_) return 0;
    size_t count = 0;
    int error = 0;
    if (!fd_->input_waiting(count, error))
        throw_io(312, with_number("Error while checking status of the serial port: ", error));
    return count;
}

bool Serial::SerialImpl::waitReadable() {
    throw_io(320, "waitReadable is not implemented on Windows.");
}

void Serial::SerialImpl::waitByteTimes(size_t) {
    throw_io(327, "waitByteTimes is not implemented on Windows.");
}

size_t Serial::SerialImpl::read(uint8_t* buf, size_t size) {
    if (!is_open_) throw PortNotOpenedException("Serial::read");
    size_t count = 0;
    int error = 0;
    if (!fd_->read(buf, size, count, error))
        throw_io(340, with_number("Error while reading from the serial port: ", error));
    return count;
}

size_t Serial::SerialImpl::write(const uint8_t* data, size_t length) {
    if (!is_open_) throw PortNotOpenedException("Serial::write");
    size_t count = 0;
    int error = 0;
    if (!fd_->write(data, length, count, error))
        throw_io(355, with_number("Error while writing to the serial port: ", error));
    return count;
}

// Only renames; an open port keeps its handle, and the new name takes effect at the next open.
void Serial::SerialImpl::setPort(const std::string& port) { port_ = widen(port); }

std::string Serial::SerialImpl::getPort() const {
    std::string s;
    s.reserve(port_.size());
    for (wchar_t c : port_) s.push_back(static_cast<char>(c));
    return s;
}

// reconfigurePort rewrites the line settings together with the time-outs.
void Serial::SerialImpl::setTimeout(Timeout& timeout) {
    timeout_ = timeout;
    if (is_open_) reconfigurePort();
}

void Serial::SerialImpl::setBaudrate(unsigned long baudrate) {
    baudrate_ = baudrate;
    if (is_open_) reconfigurePort();
}

void Serial::SerialImpl::setBytesize(bytesize_t bytesize) {
    bytesize_ = bytesize;
    if (is_open_) reconfigurePort();
}

void Serial::SerialImpl::setParity(parity_t parity) {
    parity_ = parity;
    if (is_open_) reconfigurePort();
}

void Serial::SerialImpl::setStopbits(stopbits_t stopbits) {
    stopbits_ = stopbits;
    if (is_open_) reconfigurePort();
}

void Serial::SerialImpl::setFlowcontrol(flowcontrol_t flowcontrol) {
    flowcontrol_ = flowcontrol;
    if (is_open_) reconfigurePort();
}

void Serial::SerialImpl::flush() {
    if (!is_open_) throw PortNotOpenedException("Serial::flush");
    fd_->flush();
}

void Serial::SerialImpl::flushInput() {
    if (!is_open_) throw PortNotOpenedException("Serial::flushInput");
    fd_->purge_input();
}

void Serial::SerialImpl::flushOutput() {
    if (!is_open_) throw PortNotOpenedException("Serial::flushOutput");
    fd_->purge_output();
}

void Serial::SerialImpl::sendBreak(int) { throw_io(492, "sendBreak is not supported on Windows."); }

// Asserts or clears the break condition through a single control call, with no error result
// checked here.
void Serial::SerialImpl::setBreak(bool level) {
    if (!is_open_) throw PortNotOpenedException("Serial::setBreak");
    fd_->control(level ? impl::LineControl::break_on : impl::LineControl::break_off);
}

void Serial::SerialImpl::setRTS(bool level) {
    if (!is_open_) throw PortNotOpenedException("Serial::setRTS");
    fd_->control(level ? impl::LineControl::rts_on : impl::LineControl::rts_off);
}

void Serial::SerialImpl::setDTR(bool level) {
    if (!is_open_) throw PortNotOpenedException("Serial::setDTR");
    fd_->control(level ? impl::LineControl::dtr_on : impl::LineControl::dtr_off);
}

bool Serial::SerialImpl::waitForChange() {
    if (!is_open_) throw PortNotOpenedException("Serial::waitForChange");
    return fd_->wait_for_change();
}

// op names the public method in PortNotOpenedException, while line and what go into the
// IOException. getCTS, for example, tests bits & impl::kModemCts.
bool Serial::SerialImpl::modem_bit(uint32_t bit, const char* op, int line, const char* what) {
    if (!is_open_) throw PortNotOpenedException(op);
    uint32_t bits = 0;
    if (!fd_->modem_status(bits)) throw_io(line, what);
    return (bits & bit) != 0;
}

bool Serial::SerialImpl::getCTS() {
    return modem_bit(impl::kModemCts, "Serial::getCTS", 564,
                     "Error getting the status of the CTS line.");
}

bool Serial::SerialImpl::getDSR() {
    return modem_bit(impl::kModemDsr, "Serial::getDSR", 578,
                     "Error getting the status of the DSR line.");
}

bool Serial::SerialImpl::getRI() {
    return modem_bit(impl::kModemRing, "Serial::getRI", 592,
                     "Error getting the status of the RI line.");
}

bool Serial::SerialImpl::getCD() {
    return modem_bit(impl::kModemRlsd, "Serial::getCD", 607,
                     "Error getting the status of the CD line.");
}

// read_mutex.lock reports failure as false, which becomes an IOException, so a caller never
// proceeds without the lock.
void Serial::SerialImpl::readLock() {
    if (!read_mutex.lock()) throw_io(617, "Error claiming read mutex.");
}

void Serial::SerialImpl::readUnlock() {
    if (!read_mutex.unlock()) throw_io(625, "Error releasing read mutex.");
}

void Serial::SerialImpl::writeLock() {
    if (!write_mutex.lock()) throw_io(633, "Error claiming write mutex.");
}

void Serial::SerialImpl::writeUnlock() {
    if (!write_mutex.unlock()) throw_io(641, "Error releasing write mutex.");
}

}  // namespace serial
