/*
 * Puts a simulated box behind a serial port the library can open and enters it in the library's
 * scan list. make_box_port_link tries a plain pty first and, only under Wine, a pty shown as a COM
 * port. SimBoxOnPort starts a runner only when a link exists, so port() is empty otherwise.
 * import_sim_box builds the device record and a port description and passes both as text with
 * explicit lengths to the import function.
 */
#include "support/tz9_sim_box.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "serial_ab/serial_ab.h"
#include "support/tz9_com_pty.h"
#include "support/tz9_wine.h"

namespace tz9test {

namespace {

// The box end of a Linux pty that Wine shows as a COM port.
class ComPtyLink : public SimLink {
public:
    // Waits up to timeout_ms for at most len bytes and returns how many came, 0 when none did.
    int read(uint8_t* buffer, int len, int timeout_ms) override {
        const std::string got = pty_.read(static_cast<size_t>(len), timeout_ms);
        memcpy(buffer, got.data(), got.size());
        return static_cast<int>(got.size());
    }
    void write(const uint8_t* data, size_t len) override {
        pty_.write(std::string(reinterpret_cast<const char*>(data), len));
    }
    std::string name() const override { return pty_.port(); }

private:
    ComPty pty_;
};

}  // namespace

std::unique_ptr<SimLink> make_box_port_link() {
    if (auto link = make_pty_link()) return link;
    if (!running_under_wine()) return nullptr;
    // ComPty's constructor may throw when it cannot set up the port; that is reported as no link.
    try {
        return std::unique_ptr<SimLink>(new ComPtyLink());
    } catch (const std::exception&) {
        return nullptr;
    }
}

SimBoxOnPort::SimBoxOnPort(BoxConfig config, double speed) : box(std::move(config)) {
    if (auto link = make_box_port_link()) runner_ = std::make_unique<BoxSimRunner>(box, std::move(link), speed);
}

SimBoxOnPort::~SimBoxOnPort() = default;

std::string SimBoxOnPort::port() const { return runner_ ? runner_->link().name() : std::string(); }

Tz9Mac SimBoxOnPort::mac() const { return sim_box_mac(box); }

int SimBoxOnPort::import(ImportScanListFn import) { return import_sim_box(box, port(), import); }

// box_mac is parsed as hexadecimal, so "A1B2C3D4E5F6" becomes 0xA1B2C3D4E5F6; text with no hex
// digits yields 0.
Tz9Mac sim_box_mac(const BoxSimulator& box) { return strtoull(box.config().box_mac.c_str(), nullptr, 16); }

int import_sim_box(const BoxSimulator& box, const std::string& port, ImportScanListFn import) {
    // Value-initialised, so every field except mac stays zero.
    Tz9Device dev{};
    dev.mac = sim_box_mac(box);
    const std::string info = box.box_info_json();
    PortInfoAb port_info;
    port_info.port = port;
    port_info.description = "simulated box";
    port_info.hardware_id = "USB\\VID_303A&PID_4001\\SIM";
    port_info.hub_name = "pc_usb_default";
    const std::string port_json = port_info.to_json();
    // The lengths passed leave out the terminating nul of both texts.
    return import(dev, info.c_str(), static_cast<int>(info.size()), port_json.c_str(),
                  static_cast<int>(port_json.size()));
}

}  // namespace tz9test
