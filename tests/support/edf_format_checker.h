// An independent checker of EDF+ and BDF+ files against the published format rules,
// used on every file the writer makes. It shares no code with the library.
#pragma once

#include <string>
#include <vector>

namespace tz9test {

// Problems found in the file at path; empty when the file follows the rules.
std::vector<std::string> edf_plus_format_problems(const std::string& path);

} // namespace tz9test
