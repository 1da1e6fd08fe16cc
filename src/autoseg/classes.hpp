// The organ class table: the 117 class names the organ models label, in label order (0 is the
// background), and each class's fixed display colour.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qrv::autoseg::classes {

inline constexpr std::size_t kClassCount = 117;

// Indexed by label − 1.
extern const std::array<std::string_view, kClassCount> CLASS_NAMES;

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// The class name; empty for 0 and for labels above 117.
std::string_view class_name(std::uint8_t label);
// The class's colour, defined for every byte.
Rgb class_color(std::uint8_t label);
// Hue in degrees → the colour of saturation 0.65 and value 0.85.
Rgb hsv(float hue);

}  // namespace qrv::autoseg::classes
