// Segmentation series of the workspaces and their voxel editing: which series a workspace edits
// and when a new one is made, new empty segments, re-binding the series to a new displayed
// volume, the region-grow preview mask, the mask readout and the mask actions of the editor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/structure/tools/context_fwd.hpp"
#include "masks/segmentation.hpp"

namespace qrv::app::editor {

// Makes the workspace's selected segmentation series one on the displayed volume's lattice:
// the selected series when it lies on it, else the first series bound to the displayed image
// series that does, else a new "Segmentations {n}". False only without a displayed volume.
bool ensure_seg_series(const Editing& ctx, int ws);

// Appends a new empty "Seg {n}" (palette colour) to the selected series and selects it.
void create_seg(const Editing& ctx, int ws);

// The selected segment when its series lies on the displayed volume's lattice.
segmentation::Segmentation* selected_segment(const Editing& ctx, int ws);

// Re-binds to the displayed volume the series bound to the displayed image series, and the
// unbound series on the volume's frame of reference; the change counter rises once when any
// series was resampled.
void rebind_seg_series(const Editing& ctx, int ws);

// Brings the grow preview mask (`stroke_mask`) in line with the region-grow state.
void sync_grow_preview(const Editing& ctx);
// Clears the preview's lit voxels (counting up the preview revision when there were any).
void clear_grow_preview(const Editing& ctx);
// Ends the region-grow session: preview cleared, grow state reset.
void end_grow_session(const Editing& ctx);

// The readout of the selected segment: volume in cm³, slices holding a voxel, voxel count.
struct MaskReadout {
    double cm3 = 0.0;
    std::size_t slices = 0;
    std::size_t voxels = 0;
    // "{:.2} cm³ · {} slice(s) · {} voxels".
    std::string text() const;
};
// Counted again only when the segment changed since the last call.
std::optional<MaskReadout> mask_readout(const Editing& ctx, int ws);

// The mask actions: 0 keep largest, 1 remove holes, 2 grow, 3 shrink, 4 clear, 5 delete, 6 to RT
// structure.
enum MaskAct : std::uint8_t {
    kKeepLargest = 0,
    kRemoveHoles = 1,
    kGrowMask = 2,
    kShrinkMask = 3,
    kClearMask = 4,
    kDeleteSegment = 5,
    kToRoi = 6,
};
void apply_mask_act(const Editing& ctx, int ws, MaskAct act);

// The mask rows of the Edit section for the selected segment of workspace ws, and the action a
// button recorded.
void seg_edit_section(const Editing& ctx, int ws);

}  // namespace qrv::app::editor
