// A simulated box on a pty, entered in the device registry as a scan would have
// found it, so that tz9_sdk_connect can open it.
#pragma once

#include <memory>
#include <string>

#include "Tz9SDK.h"
#include "support/sim/box_sim_runner.h"
#include "support/sim/box_simulator.h"

namespace tz9test {

// A serial port with the box's end in the test: a pty, or under Wine a pty shown as a
// COM port; null where neither exists.
std::unique_ptr<SimLink> make_box_port_link();

// The import export's type: the linked one, or one looked up in a loaded library.
using ImportScanListFn = int (*)(Tz9Device, const char*, int, const char*, int);

// user_update_scan_list (or `import`) for a simulated box on the named port, with its
// own box_info text and a local port description; returns the import's result.
int import_sim_box(const BoxSimulator& box, const std::string& port,
                   ImportScanListFn import = &user_update_scan_list);
// The box MAC of a simulated box as a number.
Tz9Mac sim_box_mac(const BoxSimulator& box);

class SimBoxOnPort {
public:
    // speed > 1 runs the box's clock faster than real time.
    explicit SimBoxOnPort(BoxConfig config = BoxConfig(), double speed = 1.0);
    ~SimBoxOnPort();
    SimBoxOnPort(const SimBoxOnPort&) = delete;
    SimBoxOnPort& operator=(const SimBoxOnPort&) = delete;

    // False where no pty link exists (the Windows build).
    bool available() const { return runner_ != nullptr; }
    std::string port() const;
    Tz9Mac mac() const;
    // user_update_scan_list (or `import`) with the box's own box_info text and a local
    // port description.
    int import(ImportScanListFn import = &user_update_scan_list);
    // The box's clock in ms: an application clock that runs with the box.
    int64_t now_ms() const { return runner_->now_us() / 1000; }

    BoxSimulator box;

private:
    std::unique_ptr<BoxSimRunner> runner_;
};

}  // namespace tz9test
