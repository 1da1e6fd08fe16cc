// Helpers the DVH metric catalogue shares with the DVH module.
#pragma once

#include <optional>
#include <string_view>

namespace qrv::dvh::detail {

// A decimal number filling the whole text, a leading "+" allowed; nothing otherwise.
std::optional<double> read_number(std::string_view s);

}  // namespace qrv::dvh::detail
