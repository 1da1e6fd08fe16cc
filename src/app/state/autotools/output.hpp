// What a segmentation tool files and where. Plain data shared by the tool forms, the organ
// results window and the filing functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qrv::app::seg_engines {

// 0 segments, 1 RT structures, 2 both.
using OutputKind = std::uint8_t;
inline constexpr OutputKind kSegments = 0;
inline constexpr OutputKind kStructures = 1;
inline constexpr OutputKind kBoth = 2;

// The structure set (an index, else a new set named `set_name` trimmed, or the caller's default
// when that is blank), every phase or the displayed series, and the output kind.
struct ToolOutput {
    std::optional<std::size_t> target_set;
    std::string set_name;
    bool every_phase = false;
    OutputKind output = kSegments;
};

}  // namespace qrv::app::seg_engines
