// Empties this process's device registry, so each test starts from what it
// registers itself (the registry only grows in the library).
#pragma once

#include <string>

#include "Tz9SDK.h"

namespace tz9test {

void reset_registry();

// Imports a box as another process would: a family 0x21 box text with the given
// MAC text, on the port named `port`. Returns user_update_scan_list's result;
// on success *imported receives the registered record.
int import_box(const std::string& mac_text, const std::string& port, Tz9Device* imported = nullptr);

// Whether this process's registry holds a record of the MAC.
bool registered(Tz9Mac mac);

}  // namespace tz9test
