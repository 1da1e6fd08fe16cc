// A guard for JSON from outside (files, network answers): the nesting depth is checked on the
// raw text before any parser builds a tree from it.
#pragma once

#include <cstddef>
#include <string_view>

namespace qrv::store_json {

// Whether arrays and objects nest at most `limit` deep (brackets inside strings not counted).
inline bool nesting_within(std::string_view s, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace qrv::store_json
