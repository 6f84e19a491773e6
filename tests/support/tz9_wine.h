#pragma once

namespace tz9test {

// True for a Windows build running under Wine, whose serial layer differs from
// Windows in places (see the tests that ask).
bool running_under_wine();

}  // namespace tz9test
