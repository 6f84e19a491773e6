// The front class only takes the direction locks and forwards to the
// implementation, which owns every platform call.
#include "serial/serial_unix.h"

#include <sstream>

#include "impl/serial_impl.h"
#include "kq_log.h"

namespace serial {

IOException::IOException(std::string file, int line, const char* description)
    : file_(std::move(file)), line_(line), errno_(0) {
    std::stringstream ss;
    ss << "IO Exception: " << description << ", file " << file_ << ", line " << line_ << ".";
    e_what_ = ss.str();
}

// With description "open" the text is "SerialException open failed.".
SerialException::SerialException(const char* description)
    : e_what_(std::string("SerialException ") + description + " failed.") {}

PortNotOpenedException::PortNotOpenedException(const char* description)
    : e_what_(std::string("PortNotOpenedException ") + description + " failed.") {}

// Holds the read mutex for its scope; if readLock throws, no guard exists, so no unlock runs for a
// lock never taken.
class Serial::ScopedReadLock {
public:
    explicit ScopedReadLock(SerialImpl* pimpl) : pimpl_(pimpl) { pimpl_->readLock(); }
    ~ScopedReadLock() { release(pimpl_, &SerialImpl::readUnlock); }
    ScopedReadLock(const ScopedReadLock&) = delete;
    ScopedReadLock& operator=(const ScopedReadLock&) = delete;

    // A release that fails cannot leave a destructor; it is logged instead.
    static void release(SerialImpl* pimpl, void (SerialImpl::*unlock)()) {
        // Shared by both guards; only std::exception is caught, and it is logged with this
        // handler's line number.
        try {
            (pimpl->*unlock)();
        } catch (const std::exception& e) {
            KQ_LOG_EXCEPTION(__LINE__, e);
        }
    }

private:
    SerialImpl* pimpl_;
};

class Serial::ScopedWriteLock {
public:
    explicit ScopedWriteLock(SerialImpl* pimpl) : pimpl_(pimpl) { pimpl_->writeLock(); }
    ~ScopedWriteLock() { ScopedReadLock::release(pimpl_, &SerialImpl::writeUnlock); }
    ScopedWriteLock(const ScopedWriteLock&) = delete;
    ScopedWriteLock& operator=(const ScopedWriteLock&) = delete;

private:
    SerialImpl* pimpl_;
};

Serial::Serial(const std::string& port, uint32_t baudrate, Timeout timeout, bytesize_t bytesize,
               parity_t parity, stopbits_t stopbits, flowcontrol_t flowcontrol)
    : pimpl_(new SerialImpl(port, baudrate, bytesize, parity, stopbits, flowcontrol)) {
    // pimpl_ is a raw pointer and ~Serial never runs for a constructor that throws, so the
    // implementation is freed here before the exception goes on.
    try {
        pimpl_->setTimeout(timeout);
    } catch (...) {
        delete pimpl_;
        throw;
    }
}

Serial::~Serial() { delete pimpl_; }

void Serial::open() { pimpl_->open(); }
bool Serial::isOpen() const { return pimpl_->isOpen(); }
void Serial::close() { pimpl_->close(); }
size_t Serial::available() { return pimpl_->available(); }
bool Serial::waitReadable() { return pimpl_->waitReadable(); }
void Serial::waitByteTimes(size_t count) { pimpl_->waitByteTimes(count); }

// read_ and write_ take no lock; callers already holding a guard use them so a loop of one-byte
// reads stays under a single lock.
size_t Serial::read_(uint8_t* buffer, size_t size) { return pimpl_->read(buffer, size); }
size_t Serial::write_(const uint8_t* data, size_t length) { return pimpl_->write(data, length); }

size_t Serial::read(uint8_t* buffer, size_t size) {
    ScopedReadLock lock(pimpl_);
    return read_(buffer, size);
}

size_t Serial::read(std::vector<uint8_t>& buffer, size_t size) {
    ScopedReadLock lock(pimpl_);
    // Reading through a scratch buffer means the vector grows only by the bytes received: size 8
    // with 3 bytes before the time-out appends 3 and keeps earlier contents.
    std::vector<uint8_t> scratch(size);
    size_t n = read_(scratch.data(), size);
    buffer.insert(buffer.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

size_t Serial::read(std::string& buffer, size_t size) {
    ScopedReadLock lock(pimpl_);
    std::vector<uint8_t> scratch(size);
    size_t n = read_(scratch.data(), size);
    buffer.append(reinterpret_cast<const char*>(scratch.data()), n);
    return n;
}

std::string Serial::read(size_t size) {
    std::string buffer;
    read(buffer, size);
    return buffer;
}

// One byte at a time under one lock, so no other reader takes bytes mid-line; the line ends at
// eol, at size bytes, or at the first read that returns nothing. With eol "\n", size 10 and input
// "ab\ncd" it appends "ab\n", returns 3 and leaves "cd" unread; an empty eol ends only on size or
// a time-out.
size_t Serial::readline(std::string& buffer, size_t size, std::string eol) {
    ScopedReadLock lock(pimpl_);
    std::string line;
    while (line.size() < size) {
        uint8_t byte = 0;
        if (read_(&byte, 1) == 0) break;
        line.push_back(static_cast<char>(byte));
        if (!eol.empty() && line.size() >= eol.size() &&
            line.compare(line.size() - eol.size(), eol.size(), eol) == 0)
            break;
    }
    buffer += line;
    return line.size();
}

std::string Serial::readline(size_t size, std::string eol) {
    std::string buffer;
    readline(buffer, size, eol);
    return buffer;
}

// size limits the bytes over all lines together, not each line: eol "\r\n", size 100 and input
// "a\r\nb" followed by a time-out give "a\r\n" and "b".
std::vector<std::string> Serial::readlines(size_t size, std::string eol) {
    ScopedReadLock lock(pimpl_);
    std::vector<std::string> lines;
    std::string run;
    size_t total = 0;
    while (total < size) {
        uint8_t byte = 0;
        if (read_(&byte, 1) == 0) break;
        ++total;
        run.push_back(static_cast<char>(byte));
        if (!eol.empty() && run.size() >= eol.size() &&
            run.compare(run.size() - eol.size(), eol.size(), eol) == 0) {
            lines.push_back(run);
            run.clear();
        }
    }
    if (!run.empty() && size >= eol.size()) lines.push_back(run);
    return lines;
}

size_t Serial::write(const uint8_t* data, size_t size) {
    ScopedWriteLock lock(pimpl_);
    return write_(data, size);
}

// Both overloads go through the pointer write, which takes the write lock once.
size_t Serial::write(const std::vector<uint8_t>& data) { return write(data.data(), data.size()); }

size_t Serial::write(const std::string& data) {
    return write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void Serial::setPort(const std::string& port) {
    // Both locks are held across close, rename and reopen so no read or write reaches the port in
    // between; it is reopened only if it was open before.
    ScopedReadLock rlock(pimpl_);
    // Read lock before write lock, the same order flush uses, so two threads never each hold one
    // while waiting for the other.
    ScopedWriteLock wlock(pimpl_);
    bool was_open = pimpl_->isOpen();
    if (was_open) pimpl_->close();
    pimpl_->setPort(port);
    if (was_open) pimpl_->open();
}

std::string Serial::getPort() const { return pimpl_->getPort(); }
void Serial::setTimeout(Timeout& timeout) { pimpl_->setTimeout(timeout); }
Timeout Serial::getTimeout() const { return pimpl_->getTimeout(); }
void Serial::setBaudrate(uint32_t baudrate) { pimpl_->setBaudrate(baudrate); }
uint32_t Serial::getBaudrate() const { return static_cast<uint32_t>(pimpl_->getBaudrate()); }
void Serial::setBytesize(bytesize_t bytesize) { pimpl_->setBytesize(bytesize); }
bytesize_t Serial::getBytesize() const { return pimpl_->getBytesize(); }
void Serial::setParity(parity_t parity) { pimpl_->setParity(parity); }
parity_t Serial::getParity() const { return pimpl_->getParity(); }
void Serial::setStopbits(stopbits_t stopbits) { pimpl_->setStopbits(stopbits); }
stopbits_t Serial::getStopbits() const { return pimpl_->getStopbits(); }
void Serial::setFlowcontrol(flowcontrol_t flowcontrol) { pimpl_->setFlowcontrol(flowcontrol); }
flowcontrol_t Serial::getFlowcontrol() const { return pimpl_->getFlowcontrol(); }

void Serial::flush() {
    // Flushing both directions needs both quiet; flushInput below takes only the read lock and
    // flushOutput only the write lock.
    ScopedReadLock rlock(pimpl_);
    ScopedWriteLock wlock(pimpl_);
    pimpl_->flush();
}

void Serial::flushInput() {
    ScopedReadLock lock(pimpl_);
    pimpl_->flushInput();
}

void Serial::flushOutput() {
    ScopedWriteLock lock(pimpl_);
    pimpl_->flushOutput();
}

void Serial::sendBreak(int duration) { pimpl_->sendBreak(duration); }
void Serial::setBreak(bool level) { pimpl_->setBreak(level); }
void Serial::setRTS(bool level) { pimpl_->setRTS(level); }
void Serial::setDTR(bool level) { pimpl_->setDTR(level); }
bool Serial::waitForChange() { return pimpl_->waitForChange(); }
bool Serial::getCTS() { return pimpl_->getCTS(); }
bool Serial::getDSR() { return pimpl_->getDSR(); }
bool Serial::getRI() { return pimpl_->getRI(); }
bool Serial::getCD() { return pimpl_->getCD(); }

}  // namespace serial
