/*
 * Turns client requests to combine or compare structures into voxel masks on one shared lattice,
 * hands these to the algebra or overlap code and shapes the numbers as JSON. Combining resolves
 * and checks the margins first, loads the series volume, rasterizes the operands on its grid and
 * files the result in the session as a new segment. Comparing rasterizes both structures on the
 * first one's grid and crops the pair to a common box before measuring. A failed session or mask
 * call returns early, so later steps can rely on earlier results.
 */
#include "mcp/tools/structures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/motion.hpp"
#include "analysis/select.hpp"
#include "base/text.hpp"
#include "mcp/phi.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/dvh.hpp"
#include "mcp/tools/session_tools.hpp"

namespace qrv::mcp::tools {

namespace {

using json = nlohmann::json;
using analysis::rounded;

// The view borrows the characters of s, so s has to outlive it; the callers below pass fields of
// their argument records, which live through the whole call.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (s) return std::string_view(*s);
    return std::nullopt;
}

}  // namespace

namespace segment {

// A side given as 0 counts as given and beats uniform_mm, because only an absent value falls back.
// With uniform_mm 5 and left 0, left becomes 0 and the other five sides 5. The range is not
// checked here; check_margin does that on the result.
structops::Margin resolve(const std::optional<MarginArg>& margin) {
    structops::Margin out;
    if (!margin) return out;
    const double u = margin->uniform_mm.value_or(0.0);
    // The position in this list is the index into mm, and check_margin names the sides in the same
    // order. Reordering one list alone would blame the wrong side in the message.
    const std::optional<double>* sides[6] = {&margin->right,     &margin->left,     &margin->anterior,
                                             &margin->posterior, &margin->superior, &margin->inferior};
    for (std::size_t i = 0; i < 6; ++i) out.mm[i] = sides[i]->value_or(u);
    return out;
}

// Negative margins pass down to -1000 mm, so shrinking is allowed. The test is a negated <=
// because NaN fails every comparison: this way it is refused, where a plain > would let it
// through. The first side out of range ends the loop, so one call reports one side.
Status check_margin(const structops::Margin& m, std::string_view where) {
    static constexpr std::array<std::string_view, 6> kSides{"right",     "left",     "anterior",
                                                            "posterior", "superior", "inferior"};
    for (std::size_t i = 0; i < 6; ++i)
        if (!(std::abs(m.mm[i]) <= kMaxMarginMm))
            return fail(ErrorKind::InvalidArgument, "the {} margin of {} is {} mm; a margin lies within ±{} mm",
                        kSides[i], where, text::plain(m.mm[i]), kMaxMarginMm);
    return {};
}

Result<json> combine_structures(mcp::session::Session& s, const CombineArgs& args, progress::Progress& progress) {
    // Checked before anything is read: a margin of a kilometre would grow over the whole grid (or
    // shrink everything away) only after minutes of work.
    for (const auto& o : args.operands)
        QRV_CHECK(check_margin(resolve(o.margin), fmt::format("'{}'", args::echo(o.structure))));
    QRV_CHECK(check_margin(resolve(args.margin), "the result"));
    structops::BoolOp op{};
    std::string_view label;
    if (args.op == "union") {
        op = structops::BoolOp::Union;
        label = "Union (A ∪ B)";
    } else if (args.op == "intersect") {
        op = structops::BoolOp::Intersect;
        label = "Intersection (A ∩ B)";
    } else if (args.op == "subtract") {
        op = structops::BoolOp::Subtract;
        label = "Subtraction (A − B)";
    } else {
        // An unknown op ends here, before the volume is loaded, so a misspelling costs no reading.
        return fail(ErrorKind::InvalidArgument, "op must be union, intersect or subtract (got '{}')", args.op);
    }
    QRV_TRY(const mcp::session::Dataset* d, s.dataset(args.dataset));
    QRV_TRY(const std::size_t series, mcp::session::Session::series_index(*d, args.series));
    QRV_TRY(const auto vol, s.volume(args.dataset, series, progress));
    const volume::Grid grid = vol->grid();

    structops::Recipe recipe;
    recipe.op = op;
    // Operands keep the client's order, since subtraction takes the rest from the first. All masks
    // are made on the same grid, so one index means the same place in each of them.
    for (const auto& o : args.operands) {
        QRV_TRY(const workflow::select::Structure st, s.structure(args.dataset, o.structure, view(o.set)));
        QRV_TRY(auto mask, st.mask_on(grid));
        recipe.operands.push_back({st.name, std::move(mask), resolve(o.margin)});
    }
    recipe.margin = resolve(args.margin);
    recipe.cleanup = {args.close_mm, args.min_volume_cm3, args.fill_holes, args.keep_largest};

    QRV_TRY(auto combined, structops::combine(recipe, grid, progress));
    const std::uint64_t voxels = combined.voxels;
    const std::uint64_t pieces = combined.pieces;
    const double volume = combined.volume_cm3;
    std::vector<mcp::session::LandMask> masks;
    masks.push_back({args.name, {255, 200, 0}, std::move(combined.mask)});
    QRV_TRY(const std::string set, s.land_masks(args.dataset, series, grid, masks));
    return json{{"dataset", args.dataset}, {"op", label},
                {"pieces", pieces},        {"set", phi::clean_text(set)},
                {"structure", args.name},  {"volume_cm3", rounded(volume, 2)},
                {"voxels", voxels}};
}

}  // namespace segment

namespace analysis {

// The first pass finds the box around the set voxels of either mask, the second copies its rows.
// On an axis of 10 voxels with set indices 0 to 3 the box runs from 0 to 4 and is 5 long, since
// the widening stops at the lattice edge.
std::optional<Cropped> crop_pair(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                 const volume::Grid& grid) {
    const std::size_t nx = grid.dims[0], ny = grid.dims[1], nz = grid.dims[2];
    if (a.size() != grid.voxel_count() || b.size() != a.size()) return std::nullopt;
    // lo starts past the end and hi at zero, so the first set voxel replaces lo on every axis. A
    // hi of 0 cannot tell an empty pair from a single voxel at index 0, which is why any is kept.
    std::array<std::size_t, 3> lo{nx, ny, nz}, hi{0, 0, 0};
    bool any = false;
    for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t j = 0; j < ny; ++j) {
            const std::size_t row = (k * ny + j) * nx;
            for (std::size_t i = 0; i < nx; ++i) {
                if (a[row + i] == 0 && b[row + i] == 0) continue;
                any = true;
                lo = {std::min(lo[0], i), std::min(lo[1], j), std::min(lo[2], k)};
                hi = {std::max(hi[0], i), std::max(hi[1], j), std::max(hi[2], k)};
            }
        }
    if (!any) return std::nullopt;
    for (std::size_t d = 0; d < 3; ++d) {
        // The indices are unsigned: taking 1 from 0 would wrap to a huge value, so 0 stays as it
        // is.
        lo[d] = lo[d] == 0 ? 0 : lo[d] - 1;
        hi[d] = std::min(hi[d] + 1, grid.dims[d] - 1);
    }
    Cropped c;
    c.grid = grid;
    c.grid.dims = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
    // The origin becomes the position of the box's first voxel, so voxels keep their patient
    // coordinates and centroids need no correction afterwards. It is computed from the uncropped
    // grid; the remaining geometry came over with the copy.
    c.grid.origin = grid.position(static_cast<double>(lo[0]), static_cast<double>(lo[1]), static_cast<double>(lo[2]));
    c.a.resize(c.grid.voxel_count());
    c.b.resize(c.grid.voxel_count());
    const std::size_t w = c.grid.dims[0];
    for (std::size_t k = 0; k < c.grid.dims[2]; ++k)
        for (std::size_t j = 0; j < c.grid.dims[1]; ++j) {
            // x runs fastest, then y, then z, so a row of w voxels is contiguous in both lattices.
            // With nx = ny = 10 and a box starting at (2, 3, 4), the first row is read from (4 *
            // 10 + 3) * 10 + 2 = 432 and written to 0.
            const std::size_t from = ((lo[2] + k) * ny + lo[1] + j) * nx + lo[0];
            const std::size_t to = (k * c.grid.dims[1] + j) * w;
            std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(from), w,
                        c.a.begin() + static_cast<std::ptrdiff_t>(to));
            std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(from), w,
                        c.b.begin() + static_cast<std::ptrdiff_t>(to));
        }
    return c;
}

Result<json> compare_structures(mcp::session::Session& s, const CompareArgs& args, progress::Progress& progress) {
    using Session = mcp::session::Session;
    QRV_TRY(const mcp::session::Dataset* da, s.dataset(args.a.dataset));
    QRV_TRY(const std::size_t sa, Session::series_index(*da, args.a.series));
    QRV_TRY(const mcp::session::Dataset* db, s.dataset(args.b.dataset));
    QRV_TRY(const std::size_t sb, Session::series_index(*db, args.b.series));
    QRV_TRY(const auto va, s.volume(args.a.dataset, sa, progress));
    QRV_TRY(const auto vb, s.volume(args.b.dataset, sb, progress));
    // a's lattice serves both masks, so swapping a and b can change the figures when the two
    // series are sampled differently.
    const volume::Grid grid = va->grid();

    QRV_TRY(const workflow::select::Structure a, s.structure(args.a.dataset, args.a.structure, view(args.a.set)));
    QRV_TRY(const workflow::select::Structure b, s.structure(args.b.dataset, args.b.structure, view(args.b.set)));
    QRV_TRY(const auto ma, a.mask_on(grid));
    QRV_TRY_CTX(const auto mb, b.mask_on(grid), "b, rasterized on a's lattice");
    const bool same_for = va->frame_of_reference_uid == vb->frame_of_reference_uid;

    const auto box = crop_pair(ma, mb, grid);
    const auto o = box ? motion::overlap(box->a, box->b, box->grid) : std::nullopt;
    if (!o) return fail(ErrorKind::Failed, "one of the masks is empty");

    json out{{"a", json{{"dataset", args.a.dataset},
                        {"structure", phi::clean_text(a.name)},
                        {"volume_cm3", rounded(o->volume_a, 2)}}},
             {"b", json{{"dataset", args.b.dataset},
                        {"structure", phi::clean_text(b.name)},
                        {"volume_cm3", rounded(o->volume_b, 2)}}},
             {"dice", rounded(o->dice, 3)},
             {"hd95_mm", rounded(o->p95, 2)},
             {"mean_surface_distance_mm", rounded(o->mean, 2)},
             {"same_frame_of_reference", same_for}};
    // The shift points from a to b: 3 mm in x and 4 mm in y give a norm of 5. The norm is taken
    // from the unrounded shift, so it can differ in the last digit from one worked out from the
    // printed vector. When either centroid is missing both keys stay in the output as null.
    if (o->centroid_a && o->centroid_b) {
        const geometry::Vec3 shift = *o->centroid_b - *o->centroid_a;
        out["centroid_shift_mm"] = session::vec3(shift);
        out["centroid_shift_norm_mm"] =
            rounded(std::sqrt(shift.x * shift.x + shift.y * shift.y + shift.z * shift.z), 2);
    } else {
        out["centroid_shift_mm"] = nullptr;
        out["centroid_shift_norm_mm"] = nullptr;
    }
    if (!same_for)
        out["warning"] =
            "the two series are in different frames of reference; the comparison assumes their patient coordinates "
            "coincide, which they do only after a registration";
    return out;
}

}  // namespace analysis

}  // namespace qrv::mcp::tools
