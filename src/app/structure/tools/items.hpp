// The pickable structures and segments of a workspace: one ordered candidate list with display
// labels, and a reference turned back into a name or a voxel mask. Read only; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/workspace.hpp"
#include "app/widgets/item_ref.hpp"
#include "geometry/volume.hpp"

namespace qrv::app::editor {

// Every structure of every set ("{set} / {name}"), then every segment of every series
// ("{series} / {name}"), each in list order; empty for an empty workspace.
std::vector<std::pair<ItemRef, std::string>> combine_candidates(const Slots& slots, int ws);
// The item's own name; nothing when it is gone.
std::optional<std::string> combine_item_name(const Slots& slots, int ws, const ItemRef& ref);
// The candidate label of the reference, or "(gone)".
std::string combine_label(const Slots& slots, int ws, const ItemRef& ref);
// The item's mask on `grid`: a structure rasterised onto it, a segment copied when its series lies
// on the same lattice and resampled otherwise. Nothing when the item is gone or empty.
std::optional<std::vector<std::uint8_t>> operand_mask(const Slots& slots, int ws, const ItemRef& ref,
                                                      const volume::Grid& grid);

// A mask on its own lattice with the item's name and colour.
struct ItemMask {
    std::vector<std::uint8_t> mask;
    volume::Grid grid;
    std::string name;
    std::array<std::uint8_t, 3> colour{0, 0, 0};
};
// A structure on the displayed volume's lattice, a segment on its series' lattice.
std::optional<ItemMask> item_mask_grid(const Slots& slots, int ws, const ItemRef& ref);

}  // namespace qrv::app::editor
