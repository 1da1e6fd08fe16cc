// SegVol inference: a structure located on the whole prepared volume resized to the model grid,
// then refined in overlapping model-grid windows at the volume's own resolution, the logits of
// overlapping windows averaged and thresholded into a 0/1 mask on the prepared grid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "segvol/net.hpp"
#include "segvol/preprocess.hpp"
#include "segvol/prompt.hpp"

namespace qrv::segvol::infer {

using preprocess::Extent;
using prompt::Box;
using prompt::Point;

// The model grid: the search-pass grid and the size of every refinement window.
inline constexpr Extent MODEL_GRID{32, 256, 256};

struct SegmentOptions {
    float overlap = 0.5f;    // fraction of a window shared with its neighbour along each axis
    float threshold = 0.5f;  // probability above which a voxel is in the mask
    bool refine = true;
    bool skip_search = false;  // with a box: the region from the first box, no search pass
};

struct SegmentOutput {
    std::vector<std::uint8_t> mask;  // prepared-grid order, 1 inside
    std::size_t voxels = 0;
    std::size_t windows = 0;
    bool coarse_pass = false;
    // What the network passes had to say to the user, each sentence once (a GPU pass that failed
    // and fell back to the CPU, for one).
    std::vector<std::string> warnings;
};

// One network pass on a model-grid volume (32 × 256 × 256 values) with prompts in its voxel
// coordinates: 2,097,152 logits on the same grid.
using WindowPass =
    std::function<std::vector<float>(std::span<const float> image, std::span<const Point> points,
                                     std::span<const Box> boxes, std::optional<std::span<const float>> text)>;

// The pass's warnings are added to `warnings` (each sentence once) when it is given.
std::vector<float> run_window(const net::SegVolNet& net, std::span<const float> image, std::span<const Point> points,
                              std::span<const Box> boxes, std::optional<std::span<const float>> text,
                              std::vector<std::string>* warnings = nullptr);

Result<SegmentOutput> segment(const net::SegVolNet& net, const preprocess::Prepared& prepared,
                              std::span<const Point> points, std::span<const Box> boxes,
                              std::optional<std::span<const float>> text, const SegmentOptions& options,
                              progress::ProgressSink& progress);
// The same run with any window pass in place of the network's.
Result<SegmentOutput> segment_with(const WindowPass& pass, const preprocess::Prepared& prepared,
                                   std::span<const Point> points, std::span<const Box> boxes,
                                   std::optional<std::span<const float>> text, const SegmentOptions& options,
                                   progress::ProgressSink& progress);

// A box scaled from one grid to another, each coordinate clamped to [0, to_k − 1].
Box box_to_grid(const Box& box, const Extent& from, const Extent& to);
// Window starts along one axis: steps of `step`, the last window ending at the axis's end.
std::vector<std::size_t> window_starts(std::size_t len, std::size_t win, std::size_t step);
// Window origins over a padded region (axis 0 outermost).
std::vector<Extent> window_grid(const Extent& extent, float overlap);

}  // namespace qrv::segvol::infer
