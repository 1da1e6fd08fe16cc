#include "masks/structops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::structops {
namespace {

// Bytes per chunk of the parallel byte loops.
constexpr std::size_t kGrain = std::size_t{1} << 18;

morphology::Spacing spacing_of(const volume::Grid& grid) { return {grid.spacing.x, grid.spacing.y, grid.spacing.z}; }

// The morphology checks every length itself; here a mismatch is a caller's broken promise.
template <class T>
T expect(Result<T> r) {
    if (!r) throw std::invalid_argument(fmt::format("{:#}", r.error()));
    return std::move(*r);
}

void expect(Status s) {
    if (!s) throw std::invalid_argument(fmt::format("{:#}", s.error()));
}

void check_size(std::size_t length, const volume::Grid& grid) {
    expect(morphology::check_length(length, grid.dims, "mask"));
}

// A value with its sign always shown, in its shortest plain form ("+5", "-2.5", "+0").
std::string signed_plain(double v) {
    std::string t = text::plain(v);
    if (std::isnan(v) || t.starts_with('-')) return t;
    return "+" + t;
}

double voxel_cm3(const volume::Grid& grid) { return grid.spacing.x * grid.spacing.y * grid.spacing.z / 1000.0; }

// ---- work on the box of the set voxels ------------------------------------------------------------
//
// Structures usually cover a small part of the lattice, so the morphology runs on the box of the
// set voxels grown by the reach of the operation and one more voxel, and the result is pasted
// back. This gives the very same voxels as the whole lattice: nothing outside the box is set, a
// dilation cannot reach past the grown box, and the layer of unset voxels around the box is at
// least as near to every voxel inside as any unset voxel farther out, so erosions, hole filling
// and pieces see the same background. Faces of the box on the grid's faces stay grid faces.

struct Box {
    morphology::Corner lo{0, 0, 0}, hi{0, 0, 0};  // inclusive
    morphology::Dims dims() const { return {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1}; }
};

// Voxels needed beyond the set voxels along an axis for a reach of `mm` millimetres: the reach in
// voxels, one for rounding in the single-precision distances and one for the unset layer. An axis
// whose spacing is not a positive finite number (distances along it are not measured), or a reach
// that is not finite, takes the whole axis.
std::size_t pad_of(double mm, double spacing, std::size_t axis_length) {
    if (!(spacing > 0.0) || !std::isfinite(spacing)) return axis_length;
    if (!(mm > 0.0)) return 1;
    const double v = std::ceil(mm / spacing) + 2.0;
    if (!std::isfinite(v) || v >= static_cast<double>(axis_length)) return axis_length;
    return static_cast<std::size_t>(v);
}

// The box of the set voxels grown by pads[2a] toward index 0 and pads[2a + 1] toward higher
// indices along axis a, clipped to the grid; nothing when no voxel is set.
std::optional<Box> grown_box(std::span<const std::uint8_t> mask, const morphology::Dims& dims,
                             const std::array<std::size_t, 6>& pads) {
    const auto extent = morphology::mask_extent(mask, dims);
    if (!extent.box) return std::nullopt;
    Box b;
    for (std::size_t a = 0; a < 3; ++a) {
        b.lo[a] = extent.box->first[a] - std::min(extent.box->first[a], pads[2 * a]);
        b.hi[a] = extent.box->second[a] + std::min(dims[a] - 1 - extent.box->second[a], pads[2 * a + 1]);
    }
    return b;
}

std::array<std::size_t, 6> pads_of(const morphology::Radii& radii, const volume::Grid& grid) {
    const double s[3] = {grid.spacing.x, grid.spacing.y, grid.spacing.z};
    std::array<std::size_t, 6> pads{};
    for (std::size_t i = 0; i < 6; ++i) pads[i] = pad_of(radii[i], s[i / 2], grid.dims[i / 2]);
    return pads;
}

// Runs row_fn(full_row_start, box_row_start, row_length) for every row of the box, in parallel.
template <class F>
void box_rows(const morphology::Dims& dims, const Box& b, F&& row_fn) {
    const morphology::Dims bd = b.dims();
    par::for_each_index(bd[1] * bd[2], [&](std::size_t r) {
        const std::size_t y = r % bd[1], z = r / bd[1];
        row_fn(b.lo[0] + dims[0] * (b.lo[1] + y + dims[1] * (b.lo[2] + z)), r * bd[0], bd[0]);
    });
}

Mask crop(std::span<const std::uint8_t> mask, const morphology::Dims& dims, const Box& b) {
    const morphology::Dims bd = b.dims();
    Mask out(bd[0] * bd[1] * bd[2]);
    box_rows(dims, b, [&](std::size_t full, std::size_t sub, std::size_t n) {
        std::copy_n(mask.data() + full, n, out.data() + sub);
    });
    return out;
}

void paste(std::span<std::uint8_t> mask, const morphology::Dims& dims, const Box& b,
           std::span<const std::uint8_t> sub) {
    box_rows(dims, b, [&](std::size_t full, std::size_t s, std::size_t n) {
        std::copy_n(sub.data() + s, n, mask.data() + full);
    });
}

// The 6-connected pieces of the mask's set voxels, within `b` (box indices), largest first.
std::vector<morphology::Component> pieces_in(std::span<const std::uint8_t> mask, const morphology::Dims& dims,
                                             const Box& b) {
    return expect(morphology::components(crop(mask, dims, b), b.dims()));
}

}  // namespace

// ---- margins ----------------------------------------------------------------------------------

bool Margin::is_zero_value(double v) { return std::abs(v) < 1e-9; }

bool Margin::is_zero() const { return std::all_of(mm.begin(), mm.end(), is_zero_value); }

morphology::Radii Margin::grid_radii(const volume::Grid& grid) const {
    const auto [axes, flipped] = grid.canonical_axes();
    // For superior, anterior and right: the side the direction names and its opposite side.
    static constexpr std::size_t toward[3] = {S, A, R};
    static constexpr std::size_t away[3] = {I, P, L};
    morphology::Radii radii{0, 0, 0, 0, 0, 0};
    for (std::size_t t = 0; t < 3; ++t) {
        const std::size_t axis = axes[t];
        // The side the axis points to takes the higher indices.
        const double low = flipped[t] ? mm[toward[t]] : mm[away[t]];
        const double high = flipped[t] ? mm[away[t]] : mm[toward[t]];
        radii[2 * axis] = low;
        radii[2 * axis + 1] = high;
    }
    return radii;
}

Mask Margin::apply(std::span<const std::uint8_t> mask, const volume::Grid& grid, progress::ProgressSink& sink) const {
    check_size(mask.size(), grid);
    if (is_zero()) return Mask(mask.begin(), mask.end());
    const morphology::Radii radii = grid_radii(grid);
    morphology::Radii grow{}, shrink{};
    bool grows = false, shrinks = false;
    for (std::size_t i = 0; i < 6; ++i) {
        grow[i] = std::max(radii[i], 0.0);
        shrink[i] = std::max(-radii[i], 0.0);
        grows = grows || grow[i] > 0.0;
        shrinks = shrinks || shrink[i] > 0.0;
    }
    if (!grows && !shrinks) return Mask(mask.begin(), mask.end());
    const morphology::Spacing spacing = spacing_of(grid);
    Mask out(mask.size(), 0);
    // The erosion needs no reach of its own: only the unset layer round what the dilation left.
    const auto box = grown_box(mask, grid.dims, pads_of(grow, grid));
    Mask sub = box ? crop(mask, grid.dims, *box) : Mask();
    const morphology::Dims bd = box ? box->dims() : morphology::Dims{0, 0, 0};
    if (grows) {
        sink.report("Expanding", 0.0f);
        if (box) sub = expect(morphology::dilate_radii(sub, bd, spacing, grow));
    }
    if (shrinks) {
        sink.report("Contracting", 0.5f);
        if (box) sub = expect(morphology::erode_radii(sub, bd, spacing, shrink));
    }
    if (box) paste(out, grid.dims, *box, sub);
    return out;
}

std::string Margin::describe() const {
    if (is_zero()) return "none";
    const double r = mm[R];
    if (std::all_of(mm.begin(), mm.end(), [r](double v) { return std::abs(v - r) <= 1e-9; }))
        return fmt::format("{:+.1f} mm", r);
    return fmt::format("R{} L{} A{} P{} S{} I{}", signed_plain(mm[R]), signed_plain(mm[L]), signed_plain(mm[A]),
                       signed_plain(mm[P]), signed_plain(mm[S]), signed_plain(mm[I]));
}

// ---- clean-up ---------------------------------------------------------------------------------

bool Cleanup::active() const { return fill || largest || close > 0.0 || min > 0.0; }

void Cleanup::apply(Mask& mask, const volume::Grid& grid, progress::ProgressSink& sink) const {
    check_size(mask.size(), grid);
    const morphology::Dims& dims = grid.dims;
    if (close > 0.0) {
        sink.report("Smoothing", 0.0f);
        if (const auto box =
                grown_box(mask, dims, pads_of(morphology::Radii{close, close, close, close, close, close}, grid))) {
            const Mask closed =
                expect(morphology::close_mm(crop(mask, dims, *box), box->dims(), spacing_of(grid), close));
            paste(mask, dims, *box, closed);
        }
    }
    if (fill) {
        sink.report("Filling cavities", 0.4f);
        const std::size_t head_foot = grid.canonical_axes().first[0];
        if (const auto box = grown_box(mask, dims, {1, 1, 1, 1, 1, 1})) {
            Mask sub = crop(mask, dims, *box);
            expect(morphology::fill_holes_2d(sub, box->dims(), static_cast<int>(head_foot)));
            paste(mask, dims, *box, sub);
        }
    }
    if (largest || min > 0.0) {
        sink.report("Dropping small pieces", 0.7f);
        const auto box = grown_box(mask, dims, {0, 0, 0, 0, 0, 0});
        if (!box) return;
        const auto pieces = pieces_in(mask, dims, *box);
        std::size_t keep = pieces.empty() ? 0 : 1;
        if (!largest) {
            // Pieces of fewer voxels than this go; at least one voxel, saturating far beyond.
            const double t = std::max(min / voxel_cm3(grid), 1.0);
            const std::size_t threshold =
                t >= 1.8e19 || std::isnan(t) ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(t);
            // Pieces come largest first, so the kept ones are a prefix.
            keep = static_cast<std::size_t>(
                std::find_if(pieces.begin(), pieces.end(),
                             [threshold](const morphology::Component& c) { return c.voxels.size() < threshold; }) -
                pieces.begin());
        }
        // Everything set lies in the box: clear it and write the kept pieces back.
        const morphology::Dims bd = box->dims();
        Mask sub(bd[0] * bd[1] * bd[2], 0);
        std::uint8_t* s = sub.data();
        par::for_each_index(keep, [&](std::size_t p) {
            for (std::uint32_t v : pieces[p].voxels) s[v] = 1;
        });
        paste(mask, dims, *box, sub);
    }
}

// ---- the operators ----------------------------------------------------------------------------

std::string_view word(BoolOp op) {
    switch (op) {
        case BoolOp::Union: return "union";
        case BoolOp::Intersect: return "intersect";
        case BoolOp::Subtract: return "subtract";
        case BoolOp::Xor: return "xor";
    }
    return "union";
}

std::string_view symbol(BoolOp op) {
    switch (op) {
        case BoolOp::Union: return "\u222A";
        case BoolOp::Intersect: return "\u2229";
        case BoolOp::Subtract: return "\u2212";
        case BoolOp::Xor: return "\u2295";
    }
    return "\u222A";
}

void apply(BoolOp op, std::span<std::uint8_t> acc, std::span<const std::uint8_t> other) {
    const std::size_t n = std::min(acc.size(), other.size());
    std::uint8_t* a = acc.data();
    const std::uint8_t* o = other.data();
    par::for_each_range(n, kGrain, [op, a, o](std::size_t b, std::size_t e) {
        switch (op) {
            case BoolOp::Union:
                for (std::size_t i = b; i < e; ++i) a[i] |= o[i];
                break;
            case BoolOp::Intersect:
                for (std::size_t i = b; i < e; ++i) a[i] &= o[i];
                break;
            case BoolOp::Subtract:
                for (std::size_t i = b; i < e; ++i) a[i] &= static_cast<std::uint8_t>(1 - o[i]);
                break;
            case BoolOp::Xor:
                for (std::size_t i = b; i < e; ++i) a[i] ^= o[i];
                break;
        }
    });
}

// ---- combination ------------------------------------------------------------------------------

Result<Combined> combine(const Recipe& recipe, const volume::Grid& grid, progress::ProgressSink& sink) {
    const std::size_t n = recipe.operands.size();
    if (n == 0) return fail(ErrorKind::InvalidArgument, "nothing to combine - add at least one structure");
    if (recipe.op == BoolOp::Subtract && n == 1)
        return fail(ErrorKind::InvalidArgument, "a subtraction needs something to subtract");
    QRV_TRY(const std::size_t size, morphology::voxel_count(grid.dims));
    // Pieces are listed by 32-bit voxel indices.
    if (size > std::numeric_limits<std::uint32_t>::max())
        return fail("the {}x{}x{} grid has too many voxels to combine structures on", grid.dims[0], grid.dims[1],
                    grid.dims[2]);
    for (const Operand& o : recipe.operands)
        if (o.mask.size() != size)
            return fail(ErrorKind::InvalidArgument, "'{}' is on a different lattice ({} voxels, expected {})", o.name,
                        o.mask.size(), size);

    progress::Quiet quiet;
    const float steps = static_cast<float>(n) + 2.0f;
    Mask acc;
    Mask work;  // the normalised copy of every later operand, reused
    for (std::size_t i = 0; i < n; ++i) {
        const Operand& operand = recipe.operands[i];
        sink.report(fmt::format("Preparing '{}'", operand.name), static_cast<float>(i) / steps);
        if (sink.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        Mask& copy = i == 0 ? acc : work;
        copy.resize(size);
        const std::uint8_t* src = operand.mask.data();
        std::uint8_t* dst = copy.data();
        par::for_each_range(size, kGrain, [src, dst](std::size_t b, std::size_t e) {
            for (std::size_t k = b; k < e; ++k) dst[k] = src[k] != 0;
        });
        if (!operand.margin.is_zero()) copy = operand.margin.apply(copy, grid, quiet);
        if (i > 0) apply(recipe.op, acc, work);
    }
    if (sink.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    work = Mask();
    if (!recipe.margin.is_zero()) {
        sink.report("Applying the margin", static_cast<float>(n) / steps);
        acc = recipe.margin.apply(acc, grid, quiet);
    }
    if (recipe.cleanup.active()) {
        sink.report("Cleaning up", static_cast<float>(n + 1) / steps);
        recipe.cleanup.apply(acc, grid, quiet);
    }
    Combined out;
    out.voxels = morphology::count_set(acc);
    out.volume_cm3 = static_cast<double>(out.voxels) * voxel_cm3(grid);
    if (out.voxels > 0) {
        const auto box = grown_box(acc, grid.dims, {0, 0, 0, 0, 0, 0});
        QRV_TRY(const auto pieces, morphology::components(crop(acc, grid.dims, *box), box->dims()));
        out.pieces = pieces.size();
    }
    sink.report("Done", 1.0f);
    out.mask = std::move(acc);
    return out;
}

}  // namespace qrv::structops
