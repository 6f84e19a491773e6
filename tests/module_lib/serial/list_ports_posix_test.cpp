// The sysfs listing over a fake tree: which ttys are ports, and how USB ids
// become a hardware id that the box probe's pattern reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "serial/src/impl/list_ports/list_ports_platform.h"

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

}  // namespace
