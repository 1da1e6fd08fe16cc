// Filing masks that a tool produced into a workspace: as segments of its segmentation series, as
// structures of one of its structure sets, or both; per phase of a 4D group; or one mask as a new
// coloured segment. GUI thread only, right after a job handed its masks over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/landing.hpp"
#include "app/state/autotools/output.hpp"
#include "app/structure/tools/context_fwd.hpp"
#include "masks/segmentation.hpp"

namespace qrv::app::editor {

using seg_engines::ToolOutput;

// Files masks made on the displayed volume; the number of masks, or 0 when refused.
std::size_t land_masks(const Editing& ctx, int ws, const ToolOutput& output, std::string_view roi_type,
                       std::string_view default_set_name, std::vector<segmentation::Segmentation> masks);

// Files each phase's segments on its own phase of the group; the number of phases reached.
std::size_t land_phases(const Editing& ctx, int ws, std::string_view group, std::uint8_t kind,
                        std::string_view roi_type, std::vector<workflow::group::PhaseCopy> phases);

// A new segment of the voxels labelled 1 in the current segmentation series; its index, or nothing
// when nothing was filed.
std::optional<std::size_t> add_colored_segmentation(const Editing& ctx, int ws, std::string name,
                                                    std::array<std::uint8_t, 3> colour, std::array<std::size_t, 3> dims,
                                                    std::span<const std::uint8_t> labels);

// Polls the "Copy to phases" job (started by `sets::transfer_to_phases`) and files what it
// delivers on the phases.
void poll_phases_copy(const Editing& ctx);

}  // namespace qrv::app::editor
