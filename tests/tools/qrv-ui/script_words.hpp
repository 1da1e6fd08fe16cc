// Words of script lines that several command groups read: a workspace letter and on/off.
#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace qrv::ui
