// Words of script lines that several command groups read: a workspace letter and on/off.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qrv::ui {

// A to D as 0 to 3.
inline int workspace_of(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

inline bool on_off(const std::string& s) {
    if (s == "on") return true;
    if (s == "off") return false;
    throw std::runtime_error("expected on or off");
}

// The command groups with a wait for their jobs. A script writes it "GROUP-wait" in either mode;
// "GROUP wait" is read as the same command in either mode too.
inline constexpr std::string_view kWaitGroups[] = {"reg", "prop", "dvh", "motion", "autotools", "d3", "drr"};

// A line's words with a group's wait in the form the mode's own commands read: one word
// ("dvh-wait", the real window's) when `joined`, else two ("dvh wait", the harness's).
inline void wait_words(std::vector<std::string>& w, bool joined) {
    const auto group = [](std::string_view g) { return std::ranges::find(kWaitGroups, g) != std::end(kWaitGroups); };
    if (joined && w.size() >= 2 && w[1] == "wait" && group(w[0])) {
        w[0] += "-wait";
        w.erase(w.begin() + 1);
    } else if (!joined && !w.empty() && w[0].ends_with("-wait") &&
               group(std::string_view(w[0]).substr(0, w[0].size() - 5))) {
        w[0].resize(w[0].size() - 5);
        w.insert(w.begin() + 1, "wait");
    }
}

}  // namespace qrv::ui
