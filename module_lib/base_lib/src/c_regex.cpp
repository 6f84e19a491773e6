#include "base_lib/c_regex.h"

#include <map>
#include <mutex>
#include <utility>

#include "kq_os/kq_kept_at_exit.h"

namespace {

using CompiledRegex = std::shared_ptr<const std::regex>;

// The reply patterns run on every read; compiling them each time would dominate.
// Bounded so that callers building patterns from data cannot grow it without limit.
constexpr size_t k_cache_limit = 64;

struct Cache {
    std::mutex lock;
    std::map<std::pair<std::string, unsigned>, CompiledRegex> compiled;
};

// Kept through the process exit: a port may be opening on another thread then. Made
// at load, not on first use, so an unload destroys it only after the scan service and
// the connections that match replies with it have stopped.
KqKeptAtExit<Cache> kept;

CompiledRegex compiled(const std::string& pattern, std::regex_constants::syntax_option_type flags) {
    std::mutex& cache_lock = kept.get().lock;
    auto& cache = kept.get().compiled;
    const auto grammar_flags = flags | std::regex_constants::ECMAScript;
    auto key = std::make_pair(pattern, static_cast<unsigned>(grammar_flags));
    // Compiled under the lock: each pattern once, and the locale's lazily filled
    // character tables are never filled by two compilations at a time. A refused
    // pattern throws before anything is stored.
    std::lock_guard<std::mutex> guard(cache_lock);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    auto re = std::make_shared<const std::regex>(pattern, grammar_flags);
    if (cache.size() >= k_cache_limit) cache.clear();
    cache.emplace(std::move(key), re);
    return re;
}

}  // namespace

namespace Regex {

std::shared_ptr<std::vector<std::string>> search(const std::string& Regular, const std::string& text,
                                                 std::regex_constants::syntax_option_type flags) {
    auto result = std::make_shared<std::vector<std::string>>();
    CompiledRegex re = compiled(Regular, flags);
    std::smatch m;
    if (std::regex_search(text, m, *re)) {
        for (const auto& sub : m) result->push_back(sub.matched ? sub.str() : std::string());
    }
    return result;
}

std::shared_ptr<std::vector<std::vector<std::string>>> findall(const std::string& Regular, const std::string& text,
                                                               std::regex_constants::syntax_option_type flags,
                                                               size_t* last_position) {
    auto result = std::make_shared<std::vector<std::vector<std::string>>>();
    CompiledRegex re = compiled(Regular, flags);
    if (last_position) *last_position = 0;
    const size_t groups = re->mark_count();
    size_t offset = 0;
    std::smatch m;
    // Searching a sub-range is the same as searching a copy of the remainder: its first
    // character is a line start for ^.
    while (std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(offset), text.cend(), m, *re)) {
        std::vector<std::string> entry;
        if (groups == 0) {
            entry.push_back(m.str(0));
        } else {
            for (size_t g = 1; g <= groups; ++g) entry.push_back(m[g].matched ? m.str(g) : std::string());
        }
        result->push_back(std::move(entry));
        const size_t pos = offset + static_cast<size_t>(m.position(0));
        const size_t len = static_cast<size_t>(m.length(0));
        // An empty match steps one character on, but never past the end of the text.
        const size_t cut = std::min(pos + std::max<size_t>(1, len), text.size());
        if (last_position) *last_position = cut;
        if (len == 0 && pos == text.size()) break;
        offset = cut;
    }
    return result;
}

}  // namespace Regex
