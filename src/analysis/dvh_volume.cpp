/*
 * Weighs the volume that a structure's contours enclose against the voxels a lattice counts for
 * it, and puts the gap into words as terms that add up. `contour_volume` turns the contour layout
 * into slabs of area × thickness, and both notes split the difference with its figures.
 * `structure_volume` starts from the closed surface instead, so it adds terms for the surface's
 * shape and for contours pulled onto a shared plane by `joined_planes`. `no_voxel_reason` covers
 * the structure that fills nothing, trying its explanations in a fixed order. Lengths are in mm
 * and results in cm³, hence the divisions by 1000.
 */
#include "analysis/dvh_volume.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "contours/contours.hpp"
#include "contours/rt_surface.hpp"
#include "masks/segmentation.hpp"

namespace qrv::dvh {

namespace {

std::string cc(double v) { return text::plain(std::round(v * 100.0) / 100.0); }
std::string signed_cc(double v) {
    // Rounding can leave a negative zero: -0.004 becomes -0.0, which passes `>= 0.0` and gets the
    // plus sign. The replacement by 0.0 below keeps a minus from being printed after it.
    const double r = std::round(v * 100.0) / 100.0;
    return fmt::format("{}{}", r >= 0.0 ? "+" : "", text::plain(r == 0.0 ? 0.0 : r));
}
std::string mm(double v) { return text::plain(std::round(v * 1000.0) / 1000.0); }

// Mean position of a contour's points along the lattice's normal, from its origin.
double level_of(const rtstruct::Contour& c, const volume::Grid& lattice) {
    double sum = 0.0;
    for (const geometry::Vec3& q : c.points) sum += (q - lattice.origin).dot(lattice.normal);
    // A contour without points is put at level 0 instead of dividing by zero.
    return c.points.empty() ? 0.0 : sum / static_cast<double>(c.points.size());
}

// Contours a fill lays on one plane whose own planes lie further apart than this are ones the
// surface may take as planes of their own.
constexpr double kOffPlaneMm = 0.01;

// The structure with the contours of every plane whose contours' own planes lie further apart
// than that moved along the normal onto the plane's mean level (its points'), how many contours
// such planes hold, and how far apart their contours lie at most.
struct Joined {
    rtstruct::Roi roi;
    std::size_t moved = 0;
    double apart_mm = 0.0;
};

Joined joined_planes(const rtstruct::Roi& roi, const volume::Grid& lattice) {
    Joined out;
    out.roi = roi;
    for (const auto& plane : segmentation::contour_layout(lattice, roi).planes) {
        double sum = 0.0, lo = 0.0, hi = 0.0;
        std::size_t points = 0;
        for (const std::size_t ci : plane) {
            const double at = level_of(roi.contours[ci], lattice);
            lo = points == 0 ? at : std::min(lo, at);
            hi = points == 0 ? at : std::max(hi, at);
            // Weighting by point count gives the mean over the points, not over the contours. With
            // 10 points at 3.0 mm and 30 at 3.5 mm, the common level is 135 / 40 = 3.375 mm, so
            // the first contour moves by +0.375 and the second by -0.125.
            sum += at * static_cast<double>(roi.contours[ci].points.size());
            points += roi.contours[ci].points.size();
        }
        // Written as a negated comparison so that a NaN spread is skipped as well as a small one.
        // A plane skipped here keeps its contours where they were drawn and adds nothing to
        // `moved`.
        if (points == 0 || !(hi - lo > kOffPlaneMm)) continue;
        const double at = sum / static_cast<double>(points);
        out.moved += plane.size();
        out.apart_mm = std::max(out.apart_mm, hi - lo);
        for (const std::size_t ci : plane) {
            // The level is read from the untouched `roi`, while the shift is applied to the copy
            // in `out`. The shift is the same for all points of a contour, so its shape and any
            // tilt survive.
            const double by = at - level_of(roi.contours[ci], lattice);
            for (geometry::Vec3& q : out.roi.contours[ci].points) q += lattice.normal * by;
        }
    }
    return out;
}

}  // namespace

std::optional<ContourVolume> contour_volume(const rtstruct::Roi& roi, const volume::Grid& lattice, bool beyond) {
    const double dz = lattice.spacing.z;
    // The negated test also turns away a NaN spacing, which `dz <= 0.0` would let through.
    if (!(dz > 0.0) || lattice.dims[2] == 0) return std::nullopt;
    // The lattice as the fill sees it: continued by its own size each way along the normal.
    volume::Grid grid = lattice;
    if (beyond) {
        // With 100 slices of 2 mm the origin moves back 200 mm and the grid grows to 300 slices,
        // so the lattice's own slice 0 becomes slice 100 of `grid`. Levels below are still
        // measured from `lattice.origin`; that is harmless because they are used as differences
        // between planes.
        grid.origin = lattice.origin - lattice.normal * (dz * static_cast<double>(lattice.dims[2]));
        grid.dims[2] = 3 * lattice.dims[2];
    }
    const segmentation::ContourLayout layout = segmentation::contour_layout(grid, roi);
    const std::size_t np = layout.planes.size();
    if (np == 0) return std::nullopt;

    std::vector<double> area(np, 0.0), at(np, 0.0), slices(np, 0.0);
    for (std::size_t p = 0; p < np; ++p) {
        // All loops of a plane go into one region before the area is taken, so that a loop inside
        // another counts as a hole: an outer loop of 400 mm² around one of 100 mm² gives 300,
        // where separate areas would sum to 500.
        contours::Region region;
        double sum = 0.0;
        std::size_t points = 0;
        for (const std::size_t ci : layout.planes[p]) {
            contours::Poly ring;
            for (const geometry::Vec3& q : roi.contours[ci].points) {
                const geometry::Vec3 d = q - lattice.origin;
                ring.points.push_back({d.dot(lattice.row_dir), d.dot(lattice.col_dir)});
                sum += d.dot(lattice.normal);
                ++points;
            }
            region.rings.push_back(std::move(ring));
        }
        area[p] = region.area();
        at[p] = points > 0 ? sum / static_cast<double>(points) : 0.0;
    }
    // Counts how many slices take their fill from each plane. An entry not below `np` names no
    // plane and is left out.
    for (const std::size_t c : layout.covering)
        if (c < np) slices[c] += 1.0;

    ContourVolume out;
    std::vector<double> gaps(np > 1 ? np - 1 : 0);
    // The differences are signed, so the step is a real distance as long as the layout lists its
    // planes by rising level.
    for (std::size_t i = 0; i + 1 < np; ++i) gaps[i] = at[i + 1] - at[i];
    out.step_mm = gaps.empty() ? 0.0 : *std::min_element(gaps.begin(), gaps.end());
    const double step = out.step_mm;
    // Half the thickness a plane gets on the side of one gap. With planes at 0, 3, 6 and 15 mm the
    // step is 3; the 9 mm gap exceeds 4.5, so the planes at 6 and 15 each reach 1.5 mm into it and
    // the middle stays empty. A gap of 4 mm would be shared in full, 2 mm to each side.
    const auto half = [&](std::size_t gap) { return gaps[gap] <= 1.5 * step ? 0.5 * gaps[gap] : 0.5 * step; };
    double contours_mm3 = 0.0, slabs_mm3 = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
        const double thick = np == 1 ? dz : (p > 0 ? half(p - 1) : 0.5 * step) + (p + 1 < np ? half(p) : 0.5 * step);
        contours_mm3 += area[p] * thick;
        // A plane of 100 mm² that is 3 mm thick but fills two slices of 2 mm adds 100 × (4 - 3) =
        // 100 mm³; filling one slice it would take 100 mm³ away.
        slabs_mm3 += area[p] * (slices[p] * dz - thick);
    }
    if (!(contours_mm3 > 0.0)) return std::nullopt;
    out.contours_cc = contours_mm3 / 1000.0;
    out.slabs_cc = slabs_mm3 / 1000.0;
    return out;
}

std::optional<std::string> volume_note(std::string_view name, double counted_cc, const ContourVolume& contours,
                                       const volume::Grid& lattice) {
    const double c = contours.contours_cc;
    // For contours of 50 cm³ a count of 50.8 stays silent and one of 52 gets a note. A volume that
    // is not positive gives none, as the tolerance would have no meaning.
    if (!(c > 0.0) || std::abs(counted_cc - c) <= 0.02 * c) return std::nullopt;
    const std::string step =
        contours.step_mm > 0.0 ? fmt::format("the {} mm it stands for", mm(contours.step_mm)) : "one slice";
    // The edge term is the remainder, not a measurement, which is what makes the two terms add up.
    // Counting 52 against 50 with slabs of +1.5 leaves +0.5 for the edges.
    const double edges = counted_cc - c - contours.slabs_cc;
    return fmt::format(
        "'{}': the DVH counts {} cm³, the voxels of its lattice ({} × {} × {} mm) whose centres lie inside its "
        "contours, which enclose {} cm³ (each contoured plane's area × {}); {} cm³ of the difference come from the "
        "lattice's slices standing for the planes (a plane that fills more slices than its thickness adds, one that "
        "fills fewer takes away), {} cm³ from the voxels along the contours' edges",
        name, cc(counted_cc), mm(lattice.spacing.x), mm(lattice.spacing.y), mm(lattice.spacing.z), cc(c), step,
        signed_cc(contours.slabs_cc), signed_cc(edges));
}

double filled_cc(const segmentation::RoiFill& fill, const volume::Grid& lattice, bool beyond_only) {
    // Signed, because the fill's slice range can start before slice 0 and `k` is compared with it.
    const auto nz = static_cast<std::ptrdiff_t>(lattice.dims[2]);
    if (beyond_only && fill.lo[2] >= 0 && fill.hi[2] < nz) return 0.0;
    std::vector<std::uint8_t> slice(fill.width() * fill.height());
    std::size_t voxels = 0;
    for (std::ptrdiff_t k = fill.lo[2]; k <= fill.hi[2]; ++k)
        if ((!beyond_only || k < 0 || k >= nz) && fill.fill(k, slice))
            voxels += static_cast<std::size_t>(std::count(slice.begin(), slice.end(), std::uint8_t{1}));
    return static_cast<double>(voxels) * lattice.spacing.x * lattice.spacing.y * lattice.spacing.z / 1000.0;
}

StructureVolume structure_volume(const rtstruct::Roi& roi, const volume::Grid& lattice) {
    StructureVolume out;
    out.surface_cc = rt_surface::surface_volume_cm3(roi, lattice.spacing.z);
    const auto fill = segmentation::RoiFill::prepare(lattice, roi, segmentation::RoiFill::Extent::Beyond);
    // A count of zero leaves `counted_cc` empty, so callers see "nothing counted" and not a volume
    // of 0.
    if (fill)
        if (const double counted = filled_cc(*fill, lattice, false); counted > 0.0) out.counted_cc = counted;
    if (!out.surface_cc || !out.counted_cc) return out;
    const double surface = *out.surface_cc, counted = *out.counted_cc;
    if (std::abs(counted - surface) <= 0.02 * surface) return out;
    // Asked for with `beyond`, to match the extent the fill above was prepared with; otherwise the
    // slab term would describe other slices than those counted.
    const auto contours = contour_volume(roi, lattice, true);
    if (!contours) return out;

    const Joined joined = joined_planes(roi, lattice);
    // If no surface can be made from the joined contours, the plain surface stands in. The first
    // term then reads as zero and its share falls to the next one.
    const double joined_surface =
        joined.moved > 0 ? rt_surface::surface_volume_cm3(joined.roi, lattice.spacing.z).value_or(surface) : surface;
    std::string terms;
    if (joined.moved > 0)
        terms += fmt::format(
            "{} cm³ from {} contours drawn up to {} mm apart along the normal on one slice, which the DVH fills "
            "together by the even-odd rule (a second lesion adds, a hole subtracts) and the surface takes as planes "
            "of their own; ",
            signed_cc(joined_surface - surface), joined.moved, mm(joined.apart_mm));
    const double planes = contours->contours_cc;
    // The terms telescope to counted - surface. With surface 10, joined 11, planes 10.6, slabs
    // +0.3 and counted 11.5 they read +1, -0.4, +0.3 and +0.6, together +1.5. Each is rounded on
    // its own, so the printed figures can miss the total by a hundredth or so.
    terms += fmt::format(
        "{} cm³ from the surface's ends and the bands between its planes against each plane's area × the thickness "
        "it stands for ({} cm³); {} cm³ from the lattice's slices standing for the planes; {} cm³ from the voxels "
        "along the contours' edges",
        signed_cc(planes - joined_surface), cc(planes), signed_cc(contours->slabs_cc),
        signed_cc(counted - planes - contours->slabs_cc));
    if (fill->cut)
        terms += "; it reaches further past the image than the image's own size, and the rest is not counted";
    out.note = fmt::format(
        "'{}': the DVH counts {} cm³, the voxels of the image's lattice ({} × {} × {} mm) whose centres lie inside "
        "its contours; the surface through its contours encloses {} cm³. Of the {} cm³ between them: {}",
        roi.name, cc(counted), mm(lattice.spacing.x), mm(lattice.spacing.y), mm(lattice.spacing.z), cc(surface),
        signed_cc(counted - surface), terms);
    return out;
}

std::string no_voxel_reason(std::string_view name, const rtstruct::Roi& roi, const volume::Grid& lattice,
                            bool dose_lattice) {
    std::string out =
        fmt::format("'{}' fills no voxel of the {} lattice", name, dose_lattice ? "dose grid's" : "image");
    if (roi.contours.empty()) return out;
    const double dz = lattice.spacing.z;
    // Each outline's spread along the slices' normal, its level and its area in the slices' plane.
    struct Outline {
        std::size_t index = 0;
        double spread = 0.0, level = 0.0, area = 0.0;
    };
    std::vector<Outline> outlines;
    for (std::size_t i = 0; i < roi.contours.size(); ++i) {
        const rtstruct::Contour& c = roi.contours[i];
        // Fewer than three points span no area. Contours dropped here or for non-finite
        // coordinates take no part in the tests below, whose messages count `outlines` and not the
        // structure's contours.
        if (c.points.size() < 3 || c.geometric_type == "POINT") continue;
        Outline o{i, 0.0, level_of(c, lattice), 0.0};
        double lo = 0.0, hi = 0.0, twice = 0.0;
        bool finite = true;
        for (std::size_t k = 0; k < c.points.size(); ++k) {
            const geometry::Vec3 d = c.points[k] - lattice.origin,
                                 e = c.points[(k + 1) % c.points.size()] - lattice.origin;
            const double at = d.dot(lattice.normal);
            // A NaN or infinite coordinate makes this product non-finite too, since infinity times
            // zero is NaN. Such outlines must go before `drawn` is built, because NaN breaks the
            // ordering a map relies on for its keys.
            finite = finite && std::isfinite(at);
            lo = k == 0 ? at : std::min(lo, at);
            hi = k == 0 ? at : std::max(hi, at);
            // Shoelace sum in the row and column axes, giving twice the signed area; the modulo
            // above closes the loop from the last point to the first. An outline standing upright
            // on the slices comes out near zero.
            twice += d.dot(lattice.row_dir) * e.dot(lattice.col_dir) - e.dot(lattice.row_dir) * d.dot(lattice.col_dir);
        }
        if (!finite) continue;
        o.spread = hi - lo;
        o.area = 0.5 * std::abs(twice);
        outlines.push_back(o);
    }
    const std::size_t n = roi.contours.size();
    if (outlines.empty())
        return out + fmt::format(
                         ": its {} contour(s) are points, lines or hold coordinates that are not numbers, "
                         "and enclose no area",
                         n);
    double widest = 0.0;
    for (const Outline& o : outlines) widest = std::max(widest, o.spread);
    std::size_t across = 0;
    for (const Outline& o : outlines) across += o.spread > 0.5 * dz ? 1 : 0;
    // Applies when all outlines are steep. At 3 mm spacing, a single one spanning 1.5 mm or less
    // sends the structure on to the later tests.
    if (across == outlines.size())
        return out + fmt::format(
                         ": its {} contour(s) are drawn across the image's slices rather than along them, each "
                         "spanning up to {} mm along the slices' normal (the slices lie {} mm apart), as contours of "
                         "another orientation do (sagittal or coronal ones on an axial image); in a slice's plane "
                         "they enclose no area",
                         outlines.size(), mm(widest), mm(dz));
    // Beyond the slices: every outline's plane further than half a slice from the first or last.
    const double first = -0.5 * dz, last = (static_cast<double>(lattice.dims[2]) - 0.5) * dz;
    double lo = outlines.front().level, hi = lo;
    for (const Outline& o : outlines) lo = std::min(lo, o.level), hi = std::max(hi, o.level);
    if (lo > last || hi < first) {
        const double centre = lo > last ? last - 0.5 * dz : 0.0;  // the nearest slice's
        return out +
               fmt::format(
                   ": its {} contour(s) lie {} to {} mm {} the centre of the lattice's {} slice along its normal, "
                   "beyond its slices ({} mm apart)",
                   outlines.size(), mm(lo > last ? lo - centre : centre - hi),
                   mm(lo > last ? hi - centre : centre - lo), lo > last ? "past" : "before",
                   lo > last ? "last" : "first", mm(dz));
    }
    // Outlines drawn twice over (the same points): the even-odd rule makes each the other's hole.
    std::map<std::vector<double>, std::size_t> drawn;
    for (const Outline& o : outlines) {
        // The key holds the coordinates in drawing order and compares them exactly, so the same
        // loop begun at another point or run the other way counts as a different outline.
        std::vector<double> key;
        key.reserve(3 * roi.contours[o.index].points.size());
        for (const geometry::Vec3& q : roi.contours[o.index].points) key.insert(key.end(), {q.x, q.y, q.z});
        ++drawn[std::move(key)];
    }
    std::size_t twice = 0;
    // Repeated outlines are added with their full count: two pairs give 2 + 2 = 4 of 4 and match,
    // while a pair beside a single one gives 2 of 3 and falls through to the last reason.
    for (const auto& [points, times] : drawn) twice += times >= 2 ? times : 0;
    if (twice == outlines.size())
        return out + fmt::format(
                         ": each of its {} contour(s) is drawn twice over on its plane (the same points), and by the "
                         "even-odd rule an outline drawn twice is the other's hole, so together they enclose no area",
                         outlines.size());
    // The largest single outline is reported, not the sum, and holes are not taken off.
    double largest = 0.0;
    for (const Outline& o : outlines) largest = std::max(largest, o.area);
    return out + fmt::format(
                     ": its {} contour(s) enclose at most {} mm² on one plane, and no voxel centre of the lattice "
                     "({} × {} mm in plane) lies inside them",
                     outlines.size(), text::plain(std::round(largest * 100.0) / 100.0), mm(lattice.spacing.x),
                     mm(lattice.spacing.y));
}

}  // namespace qrv::dvh
