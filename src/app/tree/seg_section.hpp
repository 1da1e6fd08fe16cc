// The segmentation-series section of a study in the data tree: the header with its count and
// "+" button, one row per series of the study (click: show or hide the active series, or make
// another active), and for the active series the rows of its segments with colour, tick, name
// and volume, the "All" and "None" buttons and the selection buttons. Drawing changes no data;
// the section applies what its rows asked for right after it is drawn.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/model/job.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/windows/motion_state.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/tree/context.hpp"
#include "app/tree/layout.hpp"
#include "base/progress.hpp"

namespace qrv::app::tree {

// "{:.2} cm³" of `voxels` voxels of the given spacing (mm).
std::string volume_text(std::size_t voxels, const std::array<double, 3>& spacing);

inline constexpr const char* kNewSegTip =
    "New: an empty segmentation series, drawn on the displayed image series - exports as one DICOM SEG file";
inline constexpr const char* kNoVolumeTip = "This workspace has no image volume to draw on";
inline constexpr const char* kNotOnScreenTip =
    "Display this study's images first - a new series is drawn on the series on screen";

// The icons of the jobs that fill segmentations, in the order the section looks for a running one,
// and their kinds in the job table.
inline constexpr std::array<const char*, 6> kSegmentJobIcons{"🔬", "💬", "⏩", "👤", "∪", "📈"};
inline constexpr std::array<JobKind, 6> kSegmentJobKinds{auto_tools::kAutosegKind, auto_tools::kSegvolKind,
                                                         auto_tools::kMedsam2Kind, auto_tools::kBodyKind,
                                                         editor::kCombineKind,     motion_win::kMotionKind};
struct BusyJob {
    std::string icon;
    std::shared_ptr<progress::Progress> progress;
};
// The first job of `kSegmentJobIcons`' order in the job table that runs for the workspace (the
// motion run: for the workspace the motion window ran it on); nothing when none runs.
std::optional<BusyJob> busy_job(const Model& model, int motion_ws, int ws);

// The section of study node `node` (placed at patient `p`, study `s` of the tree) of workspace
// `ws`; `on_screen` when the workspace's displayed image series belongs to this study.
void seg_section(const TreeCtx& ctx, int ws, std::size_t p, std::size_t s, const StudyNode& node, bool on_screen);

}  // namespace qrv::app::tree
