// Structure combination on one image lattice: margins in patient directions, the clean-up pass
// (closing, cavity filling, small-piece removal), and the combination of several structures by
// union, intersection, subtraction or exclusive or, with a margin per operand and on the result.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "masks/morphology.hpp"

namespace qrv::structops {

using Mask = morphology::Mask;

// Six signed distances in millimetres toward the patient's right, left, anterior, posterior,
// superior and inferior sides, in that order: positive grows the structure toward that side,
// negative shrinks it from that side.
struct Margin {
    std::array<double, 6> mm{0, 0, 0, 0, 0, 0};

    // Index of each direction in `mm`.
    static constexpr std::size_t R = 0, L = 1, A = 2, P = 3, S = 4, I = 5;

    bool operator==(const Margin&) const = default;

    // The same distance on all six sides.
    static Margin uniform(double v) { return Margin{{v, v, v, v, v, v}}; }

    // A value counts as zero when its size is below 1e-9 (so NaN never does); the margin is zero
    // when all six are.
    static bool is_zero_value(double v);
    bool is_zero() const;

    // The per-grid-direction radii (toward −x, +x, −y, +y, −z, +z) that carry the patient sides
    // onto the grid axes that best match them.
    morphology::Radii grid_radii(const volume::Grid& grid) const;

    // A new mask grown by the positive values in one dilation, then shrunk by the negative ones in
    // one erosion. A zero margin returns the bytes unchanged. The mask must hold the grid's
    // nx·ny·nz bytes (std::invalid_argument otherwise).
    Mask apply(std::span<const std::uint8_t> mask, const volume::Grid& grid, progress::ProgressSink& sink) const;

    // "none", "+5.0 mm" when all six are equal, else "R+5 L+5 A+0 P+0 S+10 I+10".
    std::string describe() const;
};

// The tidying pass after a combination. Each step is on when its setting is (NaN counts as off).
struct Cleanup {
    double close = 0.0;    // mm: radius of a ball closing, on when > 0
    double min = 0.0;      // cm³: pieces smaller than this are dropped, on when > 0
    bool fill = false;     // fill cavities slice by slice
    bool largest = false;  // keep only the largest piece

    bool operator==(const Cleanup&) const = default;

    bool active() const;
    // Closing, then cavity filling in the slices across the head–foot axis, then the piece step,
    // each only when on. The mask must hold the grid's nx·ny·nz bytes (std::invalid_argument
    // otherwise).
    void apply(Mask& mask, const volume::Grid& grid, progress::ProgressSink& sink) const;
};

// How operands combine: a result voxel is set when it is set in any operand (Union), in every
// operand (Intersect), in the first and none of the others (Subtract), or in an odd number of
// them (Xor), folding the operands in order with geometry::combine.
using geometry::BoolOp;

// "union", "intersect", "subtract", "xor".
std::string_view word(BoolOp op);
// "∪", "∩", "−" (the minus sign, not a hyphen), "⊕".
std::string_view symbol(BoolOp op);

// Folds `other` into `acc` byte by byte (both 0/1) over the shorter of the two lengths.
void apply(BoolOp op, std::span<std::uint8_t> acc, std::span<const std::uint8_t> other);

// One input of a combination: its name (for progress and error texts), its voxels on the
// combination's grid (any nonzero byte is set) and its own margin.
struct Operand {
    std::string name;
    Mask mask;
    Margin margin;
};

struct Recipe {
    std::vector<Operand> operands;  // the first is the base of a subtraction
    BoolOp op = BoolOp::Union;
    Margin margin;    // on the combined mask
    Cleanup cleanup;  // run last
};

struct Combined {
    Mask mask;  // 0 or 1 per voxel
    std::uint64_t voxels = 0;
    double volume_cm3 = 0.0;
    std::uint64_t pieces = 0;  // 6-connected; 0 when empty
};

// Runs the recipe on masks that all lie on `grid`. Fails with "nothing to combine - add at least
// one structure", "a subtraction needs something to subtract", "'{}' is on a different lattice
// ({} voxels, expected {})" or, when the sink asks to stop before the margin step, "cancelled".
Result<Combined> combine(const Recipe& recipe, const volume::Grid& grid, progress::ProgressSink& sink);

}  // namespace qrv::structops
