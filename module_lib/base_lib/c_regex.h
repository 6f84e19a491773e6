// Search and find-all over the standard regular-expression library (ECMAScript).
// Each pattern is compiled once per flag set and kept for later calls.
#pragma once

#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Regex {

// The first match: the whole match, then each group (empty for a group that took no
// part); empty when nothing matches. A bad pattern throws std::regex_error.
std::shared_ptr<std::vector<std::string>> search(const std::string& Regular, const std::string& text,
                                                 std::regex_constants::syntax_option_type flags = {});

// All matches, each search starting afresh after the previous match (so ^ matches at
// every cut). An entry holds groups 1..n, or the whole match for a pattern without
// groups. *last_position receives the characters consumed up to the end of the last
// match; never beyond the text.
std::shared_ptr<std::vector<std::vector<std::string>>> findall(const std::string& Regular, const std::string& text,
                                                               std::regex_constants::syntax_option_type flags = {},
                                                               size_t* last_position = nullptr);

}  // namespace Regex
