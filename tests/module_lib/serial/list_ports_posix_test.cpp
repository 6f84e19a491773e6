// The sysfs listing over a fake tree: which ttys are ports, and how USB ids
// become a hardware id that the box probe's pattern reads.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "serial/src/impl/list_ports/list_ports_platform.h"
#include "support/tz9_child_process.h"
#include "support/tz9_wait.h"

namespace {

class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tz9-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf " + root_).c_str()); }

    void dir(const std::string& path) { (void)system(("mkdir -p " + root_ + path).c_str()); }
    void file(const std::string& path, const std::string& text) {
        std::ofstream(root_ + path) << text << "\n";
    }
    void link(const std::string& target, const std::string& path) {
        ASSERT_EQ(symlink((root_ + target).c_str(), (root_ + path).c_str()), 0);
    }
    // A tty with a device behind it.
    void tty(const std::string& name, const std::string& device) {
        dir("/class/tty/" + name);
        dir(device);
        link(device, "/class/tty/" + name + "/device");
    }

    std::string root_;
};

TEST_F(FakeSysfs, UsbPortsCarryVendorAndProductInTheHardwareId) {
    dir("/devices/usb1/1-2");
    file("/devices/usb1/1-2/idVendor", "303a");
    file("/devices/usb1/1-2/idProduct", "4001");
    file("/devices/usb1/1-2/bcdDevice", "0100");
    file("/devices/usb1/1-2/product", "Tz9 Receiver");
    tty("ttyACM0", "/devices/usb1/1-2/1-2:1.0");
    dir("/devices/usb1/1-3");
    file("/devices/usb1/1-3/idVendor", "1a86");
    file("/devices/usb1/1-3/idProduct", "7523");
    tty("ttyUSB0", "/devices/usb1/1-3/1-3:1.0/ttyUSB0");
    dir("/class/tty/tty0");                          // no device: a console
    tty("ttyS0", "/devices/platform/serial8250");     // placeholder port
    tty("ttyS1", "/devices/pnp0/00:01");              // a real on-board port

    std::vector<serial::PortInfo> ports = serial::impl::list_sysfs_ports(root_);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].port, "/dev/ttyACM0");
    EXPECT_EQ(ports[0].hardware_id, "USB\\VID_303A&PID_4001&REV_0100");
    EXPECT_EQ(ports[0].description, "Tz9 Receiver (ttyACM0)");
    EXPECT_EQ(ports[1].port, "/dev/ttyS1");
    EXPECT_EQ(ports[1].hardware_id, "");
    EXPECT_EQ(ports[2].port, "/dev/ttyUSB0");
    EXPECT_EQ(ports[2].hardware_id, "USB\\VID_1A86&PID_7523");

    std::smatch m;
    ASSERT_TRUE(std::regex_search(ports[0].hardware_id, m,
                                  std::regex("VID_([\\da-fA-F]+)&PID_([\\da-fA-F]+)")));
    EXPECT_EQ(std::stoi(m[1].str(), nullptr, 16), 0x303A);
    EXPECT_EQ(std::stoi(m[2].str(), nullptr, 16), 0x4001);
}

TEST_F(FakeSysfs, MissingTreeListsNothing) {
    EXPECT_TRUE(serial::impl::list_sysfs_ports(root_ + "/none").empty());
}

// Whether this process has the file at path open.
bool held_here(const std::string& path) {
    char wanted[PATH_MAX];
    if (realpath(path.c_str(), wanted) == nullptr) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) return false;
    while (dirent* entry = readdir(dir.get())) {
        char target[PATH_MAX];
        const ssize_t n = readlinkat(dirfd(dir.get()), entry->d_name, target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) return true;
    }
    return false;
}

TEST(FakeSysfsChild, DISABLED_WaitsForParent) {
    tz9test::child_say("waiting");
    tz9test::child_wait_for_parent();
}

// A child process the application starts while a listing reads an attribute gets no
// copy of it. The attribute is a FIFO, so the listing holds it open until told to go on.
TEST_F(FakeSysfs, AnAttributeBeingReadIsHeldByNoChild) {
    dir("/devices/usb1/1-2");
    const std::string vendor = root_ + "/devices/usb1/1-2/idVendor";
    ASSERT_EQ(mkfifo(vendor.c_str(), 0600), 0);
    file("/devices/usb1/1-2/idProduct", "4001");
    tty("ttyACM0", "/devices/usb1/1-2/1-2:1.0");

    std::vector<serial::PortInfo> ports;
    std::thread listing([&] { ports = serial::impl::list_sysfs_ports(root_); });
    // A writer opens without waiting once the listing opens the FIFO, which then
    // waits for bytes with its descriptor in place.
    int writer = -1;
    const bool reading = tz9test::wait_until([&] {
        if (writer < 0) writer = open(vendor.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0 && held_here(vendor);
    });
    std::unique_ptr<tz9test::ChildProcess> child;
    if (reading) child = tz9test::start_child_saying("FakeSysfsChild.DISABLED_WaitsForParent", "waiting");
    const bool held = child != nullptr && child->holds_file(vendor);
    if (writer >= 0) {
        EXPECT_EQ(write(writer, "303a\n", 5), 5);
        close(writer);
    }
    listing.join();
    ASSERT_TRUE(reading) << "the listing never opened the attribute";
    ASSERT_NE(child, nullptr) << "the child did not start";
    EXPECT_FALSE(held);
    child->release();
    EXPECT_EQ(child->wait(), 0);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].hardware_id, "USB\\VID_303A&PID_4001");
}

}  // namespace
