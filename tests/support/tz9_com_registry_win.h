// COM ports made known to the system's device listing (SetupAPI), so that a port
// scan of the real DLL under Wine probes them, as it does a USB receiver's port on
// Windows. Wine keeps the devices in its prefix's registry: they are removed when
// this object goes, and a run that died leaves them to the next one's constructor.
#pragma once

#include <string>
#include <vector>

namespace tz9test {

class RegisteredComPorts {
public:
    RegisteredComPorts();  // removes what an earlier run left
    ~RegisteredComPorts();
    RegisteredComPorts(const RegisteredComPorts&) = delete;
    RegisteredComPorts& operator=(const RegisteredComPorts&) = delete;

    // Lists `port` (e.g. "COM123") as a box receiver's port (vendor 303A, product 4001).
    bool add(const std::string& port);
    // Removes every port this class listed, in any run.
    void remove_all();

private:
    int next_ = 0;
};

}  // namespace tz9test
