// Structure displacement rows and the Dice scoring of same-named structure pairs.
#include "app/reg/scoring.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "analysis/propagate.hpp"
#include "app/structure/tools/items.hpp"
#include "base/par.hpp"
#include "masks/dicomseg.hpp"
#include "registration/analysis.hpp"

namespace qrv::app::reg {

namespace {

// Compares byte by byte and folds only A to Z, so "Lung_L" equals "lung_l" while accented letters
// must match exactly. The length test comes first and keeps b[i] in range.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

// The mask on the volume's lattice: as it is when the lattices match, else resampled.
std::vector<std::uint8_t> onto(editor::ItemMask m, const volume::Grid& target) {
    // The item is taken by value, so a matching lattice costs a move of the mask and no copy.
    if (m.grid.matches(target)) return std::move(m.mask);
    return dicomseg::resample_mask(m.mask, m.grid, target);
}

struct Counts {
    std::size_t fixed = 0, other = 0, both = 0;
};

// Both masks must have the same length, because `o` is read at the indices of `f`; the scoring
// checks this before it calls. For f = {1, 1, 0} and o = {0, 1, 1} the result is fixed 2, other 2,
// both 1. Chunks of 65536 voxels are counted apart and their counts added.
Counts count(const std::vector<std::uint8_t>& f, const std::vector<std::uint8_t>& o) {
    return par::reduce(
        f.size(), 1 << 16, Counts{},
        [&](std::size_t b, std::size_t e) {
            Counts c;
            for (std::size_t i = b; i < e; ++i) {
                const bool x = f[i] != 0, y = o[i] != 0;
                c.fixed += x;
                c.other += y;
                c.both += x && y;
            }
            return c;
        },
        [](Counts a, Counts b) { return Counts{a.fixed + b.fixed, a.other + b.other, a.both + b.both}; });
}

// The moving mask carried onto the fixed lattice; nothing on an error or an empty landing.
std::optional<std::vector<std::uint8_t>> carry(const volume::Grid& moving, const volume::Grid& fixed,
                                               const registration::Transform3& t, const propagate::Subject& s) {
    progress::ProgressSink quiet;
    auto r = propagate::propagate(moving, fixed, t, false, {s}, quiet);
    if (!r || r->empty()) return std::nullopt;
    return std::move(r->back().mask);
}

}  // namespace

// Both limits are inclusive, so 0.8 is green and 0.6 amber. A NaN fails both comparisons and gets
// the last colour.
Rgb dice_colour(double dice, bool dark) {
    if (dice >= 0.8) return dark ? Rgb{110, 205, 120} : Rgb{20, 118, 40};
    if (dice >= 0.6) return dark ? Rgb{240, 190, 60} : Rgb{146, 98, 0};
    return dark ? Rgb{240, 120, 60} : Rgb{176, 56, 8};
}

std::string residual_text(double residual_mm) {
    // The wording follows the unrounded value: 0.004 mm prints as "0.00" but still gets the first
    // sentence.
    if (residual_mm > 1e-6) return fmt::format("residual {:.2f} mm - what the six numbers do not explain", residual_mm);
    return "residual 0.00 mm - the result is a rigid body";
}

std::vector<geometry::Vec3> thinned_points(const rtstruct::Roi& roi) {
    std::vector<geometry::Vec3> out;
    // The count runs on across contours and is not reset: two contours of 5 points keep point 0 of
    // the first and point 2 of the second (indices 0 and 7).
    std::size_t n = 0;
    for (const auto& c : roi.contours)
        for (const auto& p : c.points)
            if (n++ % 7 == 0) out.push_back(p);
    return out;
}

std::string DisplacementRow::hover() const {
    return fmt::format(
        "mean {:.2f} · p95 {:.2f} · max {:.2f} mm\nmean ({:.2f}, {:.2f}, {:.2f}) mm over {} contour points", stats.mean,
        stats.p95, stats.max, mean_vector.x, mean_vector.y, mean_vector.z, points);
}

std::vector<DisplacementRow> displacement_rows(const registration::Transform3& transform,
                                               const rtstruct::StructureSet& set) {
    std::vector<DisplacementRow> out;
    for (const auto& roi : set.rois) {
        const auto pts = thinned_points(roi);
        // Four kept points need at least 22 contour points (indices 0, 7, 14 and 21); a ROI with
        // 21 keeps three and gets no row.
        if (pts.size() < 4) continue;
        auto [stats, mean] = registration::analysis::stats_over_points(transform, pts);
        out.push_back({roi.name, roi.color, stats, mean, pts.size()});
    }
    return out;
}

void score_registration_structures(const RegCtx& ctx) {
    if (!ctx.model.registration || !ctx.model.registration->fixed_volume || !ctx.model.registration->moving_volume ||
        !ctx.model.registration->transform)
        return;
    const int fws = ctx.model.registration->fixed_slot;
    const int mws = ctx.model.registration->moving_slot;
    const auto fixed_vol = ctx.model.registration->fixed_volume;
    const auto moving_vol = ctx.model.registration->moving_volume;
    const auto transform = ctx.model.registration->transform;
    const volume::Grid fgrid = fixed_vol->grid();
    const volume::Grid mgrid = moving_vol->grid();
    // Six zeros and an empty warp leave points where they are. "Before" thus goes through the same
    // carrying step as "after", and the two scores differ by the transform alone.
    const auto identity = registration::Transform3::of_rigid(
        registration::RigidTransform::make({0, 0, 0, 0, 0, 0}, geometry::Vec3{}), registration::Warp{});
    // Spacing is in mm and 1000 mm³ make 1 cm³: a voxel of 1 x 1 x 3 mm counts 0.003 cm³.
    const double voxel_cm3 = fixed_vol->spacing.x * fixed_vol->spacing.y * fixed_vol->spacing.z / 1000.0;

    // The pairs first (names only), then every pair scored on its own task, in candidate order.
    const auto moving_candidates = editor::combine_candidates(ctx.model.slots, mws);
    std::vector<std::pair<ItemRef, ItemRef>> pairs;
    for (const auto& [ref, label] : editor::combine_candidates(ctx.model.slots, fws)) {
        const auto fixed_name = editor::combine_item_name(ctx.model.slots, fws, ref);
        if (!fixed_name) continue;
        for (const auto& [mref, mlabel] : moving_candidates) {
            const auto name = editor::combine_item_name(ctx.model.slots, mws, mref);
            // The first match ends the search, so two fixed items of one name are both paired with
            // the same moving item.
            if (name && ascii_iequal(*name, *fixed_name)) {
                pairs.emplace_back(ref, mref);
                break;
            }
        }
    }
    const Slots& slots = ctx.model.slots;
    auto scored = par::map(pairs, [&](const std::pair<ItemRef, ItemRef>& pair) -> std::optional<StructDice> {
        auto fixed_item = editor::item_mask_grid(slots, fws, pair.first);
        if (!fixed_item) return std::nullopt;
        auto moving_item = editor::item_mask_grid(slots, mws, pair.second);
        if (!moving_item) return std::nullopt;
        // Name and colour are copied out before the item is moved into `onto` below.
        const std::string name = fixed_item->name;
        const auto colour = fixed_item->colour;
        const auto fixed_mask = onto(std::move(*fixed_item), fgrid);
        propagate::Subject subject;
        subject.name = name;
        subject.colour = colour;
        subject.mask = onto(std::move(*moving_item), mgrid);
        const auto after = carry(mgrid, fgrid, *transform, subject);
        // The identity pass is skipped when the first one failed, since the pair is dropped
        // without both.
        const auto before = after ? carry(mgrid, fgrid, identity, subject) : std::nullopt;
        if (!after || !before || after->size() != fixed_mask.size() || before->size() != fixed_mask.size())
            return std::nullopt;
        const Counts a = count(fixed_mask, *after);
        const Counts b = count(fixed_mask, *before);
        // `b.fixed` needs no test of its own: both counts use the same fixed mask. With these
        // three above zero, neither division below has a zero denominator.
        if (a.fixed == 0 || a.other == 0 || b.other == 0) return std::nullopt;
        StructDice d;
        d.name = name;
        d.colour = colour;
        // With 100 fixed voxels, 80 carried ones and 72 shared, this is 144 / 180 = 0.8.
        d.dice = 2.0 * static_cast<double>(a.both) / static_cast<double>(a.fixed + a.other);
        d.before = 2.0 * static_cast<double>(b.both) / static_cast<double>(b.fixed + b.other);
        d.fixed_cm3 = static_cast<double>(a.fixed) * voxel_cm3;
        // This is the volume of the carried mask, counted on the fixed lattice, hence the fixed
        // voxel size; it can differ from the volume in the moving image.
        d.moving_cm3 = static_cast<double>(a.other) * voxel_cm3;
        return d;
    });
    std::vector<StructDice> scores;
    for (auto& d : scored)
        if (d) scores.push_back(std::move(*d));
    // The list is replaced even when it is empty, so scores of an earlier call do not linger.
    if (ctx.model.registration) ctx.model.registration->dice = std::move(scores);
}

}  // namespace qrv::app::reg
