// Landing a tool's run over the phases of a 4D group, each result on its own phase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/autotools/context.hpp"
#include "app/state/autotools/state.hpp"
#include "app/structure/tools/filing.hpp"

namespace qrv::app::seg_engines {

// Files each phase's result: a result without a voxel files nothing and is noted
// "phase {label}: {empty_text}", any other files the segment `segment(result)` makes (its mask is
// released once made). The outcome line "✔ {name} on {reached} of {phases} phases of {group}",
// with " - {} came out empty" when some did; empty when no phase was reached.
template <class R, class Segment>
std::string land_on_phases(const auto_tools::Tooling& ctx, int ws, std::vector<std::pair<PhaseInfo, R>>& list,
                           std::uint8_t kind, std::string_view roi_type, std::string_view empty_text,
                           Segment&& segment) {
    if (list.empty() || !list.front().first.group) return {};
    const std::string group = *list.front().first.group;
    const std::string name = list.front().second.name;
    std::size_t empty = 0;
    std::vector<workflow::group::PhaseCopy> copies;
    for (auto& [info, r] : list) {
        if (r.voxels == 0) {
            ++empty;
            copies.push_back(info.copy({}, {fmt::format("phase {}: {}", info.label, empty_text)}));
        } else {
            std::vector<segmentation::Segmentation> segs;
            segs.push_back(segment(r));
            r.mask = {};
            copies.push_back(info.copy(std::move(segs), {}));
        }
    }
    const std::size_t reached = editor::land_phases(ctx.editing, ws, group, kind, roi_type, std::move(copies));
    if (reached == 0) return {};
    return fmt::format("✔ {} on {} of {} phases of {}{}", name, reached, list.size(), group,
                       empty > 0 ? fmt::format(" - {} came out empty", empty) : std::string());
}

}  // namespace qrv::app::seg_engines
