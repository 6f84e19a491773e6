#include "tz9_wine.h"

namespace tz9test {

bool running_under_wine() { return false; }

}  // namespace tz9test
