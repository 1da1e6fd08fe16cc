// Interactive region growing: a geodesic flood from one clicked voxel in which every step costs its
// length in millimetres, inflated where the intensity departs from the seed's neighbourhood and
// where it jumps between neighbours, so that intensity changes and edges act as barriers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

#include "error.hpp"
#include "volume.hpp"

namespace qrv::segmentation {

// One region-grow session of the slice views. It keeps no reference to the image: every call that
// reads voxels receives the volume, which must be the one the flood was seeded on.
class GrowState {
public:
    // Settling stops here and `capped` is set.
    static constexpr std::size_t kMaxArrivals = 8'000'000;

    // Replaces the limit mask (volume lattice order; only voxels whose value is nonzero are entered;
    // voxels past its end are blocked). The seed itself is not tested against it.
    void set_limit(std::shared_ptr<const std::vector<std::uint8_t>> limit);
    // Starts a new flood at the voxel, grows it to cost 15 and selects the result. A voxel outside
    // the lattice leaves the state empty. A volume whose voxel list does not fit its dimensions,
    // or whose lattice is too large for 32-bit voxel indices, is refused.
    Status seed(const volume::Volume& volume, const std::array<std::size_t, 3>& voxel);
    // Target cost max(level, 0.001)·15: floods further when needed and selects anew. Does nothing
    // without a flood; refuses a volume of another lattice than the seed's.
    Status set_level(const volume::Volume& volume, float level);
    // Settles frontier voxels in cost order while their cost is at most `target`.
    Status expand_until(const volume::Volume& volume, float target);
    // Frees the flood; the limit, the box and the seed statistics stay.
    void release();

    // The region at the current level: volume voxel indices in arrival order.
    const std::vector<std::uint32_t>& selected() const { return selected_; }
    // Whether the flood stopped at kMaxArrivals settled voxels.
    bool capped() const { return capped_; }
    // Settled voxels (cost, volume voxel index), costs never decreasing.
    const std::vector<std::pair<float, std::uint32_t>>& arrivals() const { return arrivals_; }
    const std::array<std::size_t, 3>& box_origin() const { return box_origin_; }
    const std::array<std::size_t, 3>& box_size() const { return box_size_; }
    float median() const { return median_; }
    float inv_scale() const { return inv_scale_; }

private:
    using Entry = std::pair<std::uint32_t, std::uint32_t>;  // cost bits, box index
    void select(float target);
    Status check_volume(const volume::Volume& volume) const;

    struct FreeDeleter {
        void operator()(std::uint32_t* p) const;
    };
    // Best known cost of every voxel of the search box, by box index: 0 while the voxel has not
    // been reached, else the bit pattern of its (non-negative) f32 cost plus one. The block comes
    // zeroed from calloc, whose pages the system maps and zeroes only when the flood first touches
    // them, so a press does not pay for initialising the whole box.
    std::unique_ptr<std::uint32_t[], FreeDeleter> cost_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> frontier_;
    std::vector<std::pair<float, std::uint32_t>> arrivals_;
    std::vector<std::uint32_t> selected_;
    std::array<std::size_t, 3> box_origin_{0, 0, 0};
    std::array<std::size_t, 3> box_size_{0, 0, 0};
    std::array<std::size_t, 3> lattice_{0, 0, 0};  // dimensions of the seeded volume
    std::shared_ptr<const std::vector<std::uint8_t>> limit_;
    float median_ = 0.0f;
    float inv_scale_ = 0.0f;
    bool capped_ = false;
};

}  // namespace qrv::segmentation
