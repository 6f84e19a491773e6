// Failures that an application cannot bring about but a long-running process meets:
// memory that runs out inside an export, a connection whose I/O thread cannot start, a
// port whose close fails in the I/O thread's error handler. No exception may leave the C
// interface, nothing taken may stay behind, and the process must not end.
//
// This executable replaces the global allocation functions: they fail on demand, on
// the calling thread only, so the library's other threads run undisturbed.
// ctest-resource-lock: scan_service
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Tz9SDK.h"
#include "serial/list_ports_seam.h"
#include "serial/port_io_seam.h"
#include "serial/src/impl/serial_impl.h"
#include "support/log_capture.h"
#include "support/tz9_sim_box.h"
#include "support/tz9_wait.h"
#include "tz9_port_lease.h"
#include "tz9_registry.h"

namespace {

// Allocations on this thread: t_fail_all fails every one; t_countdown > 0 fails the
// t_countdown-th from now, once.
thread_local bool t_fail_all = false;
thread_local long t_countdown = 0;
thread_local bool t_failed = false;  // a failure was handed out since arming

void* allocate(size_t n) {
    if (t_fail_all || (t_countdown > 0 && --t_countdown == 0)) {
        t_failed = true;
        throw std::bad_alloc();
    }
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// Fails allocations of the calling thread while alive.
class FailAllocations {
public:
    // nth > 0: only the nth allocation from now; 0: every one.
    explicit FailAllocations(long nth) {
        t_failed = false;
        t_countdown = nth;
        t_fail_all = nth == 0;
    }
    ~FailAllocations() {
        t_fail_all = false;
        t_countdown = 0;
    }
    static bool failed() { return t_failed; }
};

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using tz9test::BoxConfig;
using tz9test::SimBoxOnPort;
using tz9test::wait_until;

constexpr int k_wait_ms = 30000;

#define NEED_PTY() \
    if (!SimBoxOnPort().available()) GTEST_SKIP() << "the simulated box needs a pty link, which this build lacks"

bool port_is_free(const std::string& port) {
    {
        std::lock_guard<std::mutex> guard(tz9_devices_lock);
        if (connected_device_map.count(port) != 0) return false;
    }
    return Tz9PortLease(port, true).acquired();
}

// Every allocation that connect makes on the caller's thread, failed in turn (the I/O
// thread's start among them): each attempt returns NULL and leaves the port, its lease
// and the connected-device map as they were; LeakSanitizer checks the buffers at exit.
TEST(Faults, ConnectReleasesEverythingAtEachFailedAllocation) {
    NEED_PTY();
    tz9test::LogCapture log;
    SimBoxOnPort box;
    ASSERT_EQ(box.import(), 0);
    const Tz9Mac mac = box.mac();
    int refused = 0;
    for (long nth = 1;; ++nth) {
        Tz9Handle* h;
        bool failed;
        {
            FailAllocations fail(nth);
            h = tz9_sdk_connect(mac, nullptr);
            failed = FailAllocations::failed();
        }
        if (!failed) {
            ASSERT_NE(h, nullptr);
            tz9_sdk_disconnect(h);
            break;
        }
        if (h != nullptr) {
            tz9_sdk_disconnect(h);  // a failure that the connection absorbed
        } else {
            ++refused;
        }
        ASSERT_TRUE(port_is_free(box.port())) << "after failing allocation " << nth;
        ASSERT_LT(nth, 100000);
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(log.count("tz9_sdk_connect: "), refused);
    EXPECT_TRUE(port_is_free(box.port()));
}

// Exports whose work allocates, with memory exhausted: the refused value, never a throw.
void on_data(Tz9Handle*, Tz9NotifyData*) {}
std::atomic<bool> record_stopped{false};
void on_stop(Tz9Handle*) { record_stopped = true; }

TEST(Faults, ExportsRefuseWhenMemoryRunsOut) {
    NEED_PTY();
    BoxConfig c;
    c.head_type = 102;
    SimBoxOnPort box(c);
    ASSERT_EQ(box.import(), 0);
    serial::list_ports_add_extra({box.port(), "simulated box", "USB\\VID_303A&PID_4001\\SIM"});
    Tz9Handle* h = tz9_sdk_connect(box.mac(), nullptr);
    ASSERT_NE(h, nullptr);
    Tz9Name name{};
    strcpy(name.str, "abcdefghijklmnopqrst");  // longer than a string keeps without allocating
    ASSERT_EQ(tz9_sdk_set_box_name(h, &name), e_tz9_sdk_ok);
    ASSERT_TRUE(wait_until([h] { return tz9_sdk_get_record_conn_state(h); }, k_wait_ms));
    tz9_sdk_register_data_notify(h, on_data);  // packets are kept for the gap filler
    tz9_sdk_register_record_state_notify(h, nullptr, on_stop);
    ASSERT_EQ(tz9_sdk_start_acq(h), e_tz9_sdk_ok);
    ASSERT_TRUE(wait_until([h] { return tz9_sdk_get_acq_start_time(h) != 0; }, k_wait_ms));
    ASSERT_EQ(tz9_sdk_stop_acq(h), e_tz9_sdk_ok);
    ASSERT_TRUE(wait_until([] { return record_stopped.load(); }, k_wait_ms));  // its statistics are final
    // What they give with memory to spare.
    ASSERT_NE(tz9_sdk_get_position(h).mac, 0u);
    ASSERT_STRNE(tz9_sdk_get_record_sample_rate(h), "{}");

    // Each row tells whether the export gave its refused value; checked after the
    // allocations work again.
    struct Row {
        const char* name;
        std::function<bool()> refused;
    };
    const std::vector<Row> rows = {
        {"tz9_sdk_get_box_name", [h] { return tz9_sdk_get_box_name(h).str[0] == '\0'; }},
        {"tz9_sdk_get_position", [h] { return tz9_sdk_get_position(h).mac == 0; }},
        {"tz9_sdk_lost_fill_0", [h] { return !tz9_sdk_lost_fill_0(h, 0, 3, 100); }},
        {"tz9_sdk_get_record_sample_rate", [h] { return tz9_sdk_get_record_sample_rate(h) == nullptr; }},
        {"tz9_sdk_get_record_pkg_lost", [h] { return tz9_sdk_get_record_pkg_lost(h) == nullptr; }},
        {"tz9_sdk_set_box_name", [h, &name] { return tz9_sdk_set_box_name(h, &name) == e_tz9_sdk_error; }},
    };
    for (const Row& row : rows) {
        bool refused;
        {
            FailAllocations fail(0);
            refused = row.refused();
        }
        EXPECT_TRUE(refused) << row.name;
    }
    tz9_sdk_disconnect(h);
    serial::list_ports_clear_extra();
}

// A failed scan and an enumeration that cannot build its own array look alike: an
// empty list (never NULL), the line on standard error and status 1.
TEST(Faults, EnumerationsGiveAnEmptyListWhenMemoryRunsOut) {
    struct Row {
        const char* name;
        std::function<const void*()> call;
        size_t entry;
    };
    const std::vector<Row> rows = {
        {"tz9_sdk_enum_hub", [] { return static_cast<const void*>(tz9_sdk_enum_hub()); }, sizeof(Tz9Name)},
        {"tz9_sdk_enum_device", [] { return static_cast<const void*>(tz9_sdk_enum_device()); }, sizeof(Tz9Device)},
        {"tz9_sdk_enum_in_hub", [] { return static_cast<const void*>(tz9_sdk_enum_in_hub(Tz9Name{})); },
         sizeof(Tz9Device)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        const void* list;
        {
            FailAllocations fail(0);
            list = row.call();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const int status = tz9_sdk_scan_service_status();
        ASSERT_NE(list, nullptr);
        const std::vector<unsigned char> zero(row.entry, 0);
        EXPECT_EQ(memcmp(list, zero.data(), row.entry), 0);
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("TZ9 scan: std::bad_alloc\n"), std::string::npos) << err;
    }
}

std::atomic<int> printed{0};
void count_lines(const char*, size_t) { ++printed; }

// The first call creates the logger and its worker thread; when that fails nothing is
// thrown, and a later call succeeds.
TEST(Faults, PrintHookWhenTheLoggerCannotStart) {
    {
        FailAllocations fail(0);
        tz9_sdk_set_print_func(count_lines);
    }
    tz9_sdk_set_print_func(count_lines);
    tz9_sdk_connect(0x0102030405AAULL, nullptr);  // unknown box: one line
    EXPECT_TRUE(wait_until([] { return printed.load() > 0; }, k_wait_ms));
    tz9_sdk_set_print_func(nullptr);
}

// Port I/O that fails on demand: reads report EIO, and a close reports EIO after the
// handle was given back (as Linux does).
std::atomic<bool> fail_reads{false};
std::atomic<bool> fail_close{false};
std::atomic<int> failed_closes{0};

class FaultyPortIo : public serial::impl::PortIo {
public:
    explicit FaultyPortIo(std::unique_ptr<PortIo> inner) : io(std::move(inner)) {}
    int open(const std::wstring& port, bool& not_found) override { return io->open(port, not_found); }
    bool has_handle() const override { return io->has_handle(); }
    int close() override {
        const int error = io->close();
        if (!fail_close) return error;
        ++failed_closes;
        return EIO;
    }
    bool load_state() override { return io->load_state(); }
    bool store_state(const serial::impl::LineSettings& s) override { return io->store_state(s); }
    bool store_timeouts(const serial::Timeout& t) override { return io->store_timeouts(t); }
    bool read(uint8_t* buffer, size_t size, size_t& count, int& error) override {
        if (!fail_reads) return io->read(buffer, size, count, error);
        count = 0;
        error = EIO;
        return false;
    }
    bool write(const uint8_t* data, size_t size, size_t& count, int& error) override {
        return io->write(data, size, count, error);
    }
    bool input_waiting(size_t& count, int& error) override { return io->input_waiting(count, error); }
    void flush() override { io->flush(); }
    void purge_input() override { io->purge_input(); }
    void purge_output() override { io->purge_output(); }
    void control(serial::impl::LineControl what) override { io->control(what); }
    bool wait_for_change() override { return io->wait_for_change(); }
    bool modem_status(uint32_t& bits) override { return io->modem_status(bits); }

private:
    std::unique_ptr<PortIo> io;
};

std::unique_ptr<serial::impl::PortIo> faulty(std::unique_ptr<serial::impl::PortIo> io) {
    return std::make_unique<FaultyPortIo>(std::move(io));
}

std::atomic<int> box_up{0}, box_down{0};
void on_box_up(Tz9Handle*) { ++box_up; }
void on_box_down(Tz9Handle*) { ++box_down; }

// A read fails and so does the close in its error handler: the failure is logged, the
// box reported down, and the port reopened once the device behaves again.
TEST(Faults, FailingCloseInTheErrorHandlerIsSurvived) {
    NEED_PTY();
    tz9test::LogCapture log;
    serial::set_port_io_wrap(faulty);
    SimBoxOnPort box;
    ASSERT_EQ(box.import(), 0);
    Tz9Handle* h = tz9_sdk_connect(box.mac(), nullptr);
    ASSERT_NE(h, nullptr);
    tz9_sdk_register_box_conn_notify(h, on_box_up, on_box_down);
    ASSERT_EQ(box_up, 1);
    fail_close = true;
    fail_reads = true;
    ASSERT_TRUE(wait_until([] { return box_down.load() == 1 && failed_closes.load() > 0; }, k_wait_ms));
    fail_reads = false;
    fail_close = false;
    ASSERT_TRUE(wait_until([] { return box_up.load() == 2; }, k_wait_ms));
    EXPECT_TRUE(wait_until([&] { return log.contains("serial_task: 815 "); }, k_wait_ms));
    EXPECT_TRUE(log.contains("Error while closing serial port: "));
    tz9_sdk_disconnect(h);
    serial::set_port_io_wrap(nullptr);
}

}  // namespace
