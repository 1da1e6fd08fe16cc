// The structure tools: combining structures of a dataset into a new segment, and comparing two
// structures on one lattice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "masks/structops.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools::segment {

// The six directions of a client's margin: each its own key, else `uniform_mm`, else 0.
structops::Margin resolve(const std::optional<MarginArg>& margin);
// The largest margin's magnitude: far more than any body spans.
inline constexpr double kMaxMarginMm = 1000.0;
// "the {side} margin of {where} is {} mm; a margin lies within ±1000 mm" for a side beyond it.
Status check_margin(const structops::Margin& m, std::string_view where);

Result<nlohmann::json> combine_structures(mcp::session::Session& s, const CombineArgs& args,
                                          progress::Progress& progress);

}  // namespace qrv::mcp::tools::segment

namespace qrv::mcp::tools::analysis {

// The voxels set in either of two masks of `grid`, inside their common box widened by one voxel
// each way (within the lattice), as masks of a lattice of that box. Surface distances, Dice,
// volumes and centroids are the same on it as on the whole lattice: every set voxel keeps its
// neighbours, and the nearest set voxel of either mask lies inside the box. None when both masks
// are empty or either is not of the lattice's length.
struct Cropped {
    volume::Grid grid;
    std::vector<std::uint8_t> a, b;
};
std::optional<Cropped> crop_pair(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                 const volume::Grid& grid);

Result<nlohmann::json> compare_structures(mcp::session::Session& s, const CompareArgs& args,
                                          progress::Progress& progress);

}  // namespace qrv::mcp::tools::analysis
