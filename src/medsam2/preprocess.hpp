// The axial 8-bit stack the slice tracker works on: the volume windowed to bytes and reordered so
// that stack index, row and column run towards superior, posterior and the patient's left
// whatever the acquisition order; the way back from per-slice masks to the volume's voxels; and
// the slice source that turns one stack slice into the network's 512 × 512 input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "geometry/volume.hpp"
#include "medsam2/ops.hpp"
#include "medsam2/prompt.hpp"
#include "medsam2/resample.hpp"

namespace qrv::medsam2::preprocess {

using Index3 = std::array<std::size_t, 3>;

// For depth, rows and columns: the volume axis each runs along (0 columns, 1 rows, 2 slices) and
// whether the stack index runs against it.
struct Orientation {
    Index3 axes{0, 1, 2};
    std::array<bool, 3> flips{false, false, false};
};

// The orientation `Prepared::prepare` gives a volume.
Orientation axial_axes(const volume::Volume& vol);

// The stack position (k, i, j) of voxel (x, y, z); each index below the volume's size on its axis.
Index3 volume_index_to_prepared(const volume::Volume& vol, const Index3& voxel);

struct Prepared {
    std::vector<std::vector<std::uint8_t>> slices;  // depth slices of rows × cols bytes
    std::size_t depth = 0;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::array<double, 3> spacing{1.0, 1.0, 1.0};  // mm along depth, rows, columns
    Index3 axes{0, 1, 2};
    std::array<bool, 3> flips{false, false, false};

    // The volume windowed to [lo, hi] and spread over 0 … 255 by the clamped values' own range.
    // Fails when lo > hi, when a bound is not a number, and when the voxels do not fill the dims.
    static Result<Prepared> prepare(const volume::Volume& vol, float lo, float hi);

    // Per-slice masks in stack order (each empty or rows × cols bytes) as a byte mask of the
    // volume (x fastest), 1 where a mask byte is nonzero. Masks beyond the depth are ignored.
    // Fails when the volume is not of the stack's size or a mask has another length.
    Result<std::vector<std::uint8_t>> mask_to_volume_grid(std::span<const std::vector<std::uint8_t>> masks,
                                                          const volume::Volume& vol) const;
};

// The per-channel normalisation of the network input.
inline constexpr std::array<float, 3> kMean{0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> kStd{0.229f, 0.224f, 0.225f};

// Stack slice bytes (rows × cols) -> the 3 × 512 × 512 normalised input values.
std::vector<float> slice_input(std::span<const std::uint8_t> bytes, std::size_t rows, std::size_t cols);

// The slice source over a prepared stack on a backend's device.
template <class B>
struct Stack {
    const Prepared* prepared = nullptr;
    typename B::Device device{};

    std::size_t depth() const { return prepared->depth; }
    std::size_t rows() const { return prepared->rows; }
    std::size_t cols() const { return prepared->cols; }

    // The network input of stack slice k (below the depth), [1, 3, 512, 512].
    typename B::Tensor slice(std::size_t k) const {
        const std::size_t n = prompt::input_size;
        return ops::from_slice<B>(slice_input(prepared->slices[k], prepared->rows, prepared->cols),
                                  nn::tl::Shape{1, 3, n, n}, device);
    }
};

}  // namespace qrv::medsam2::preprocess
