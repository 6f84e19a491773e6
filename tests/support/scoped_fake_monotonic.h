// The settable monotonic clock under the name some tests use.
#pragma once

#include "support/fake_clock.h"

namespace tz9test {
using ScopedFakeMonotonic = FakeClock;
}  // namespace tz9test
