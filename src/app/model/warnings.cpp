/*
 * Compacts the list in place: a set remembers the texts already met, and each first occurrence
 * moves down over the gaps left by repeats.
 */
#include "app/model/warnings.hpp"

#include <string_view>
#include <unordered_set>

namespace qrv::app {

void keep_first_warnings(std::vector<std::string>& warnings) {
    std::unordered_set<std::string> seen;
    seen.reserve(warnings.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        if (!seen.insert(warnings[i]).second) continue;
        if (kept != i) warnings[kept] = std::move(warnings[i]);
        ++kept;
    }
    warnings.resize(kept);
}

}  // namespace qrv::app
