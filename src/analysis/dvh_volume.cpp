#include "analysis/dvh_volume.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "contours/contours.hpp"
#include "masks/segmentation.hpp"

namespace qrv::dvh {

std::optional<ContourVolume> contour_volume(const rtstruct::Roi& roi, const volume::Grid& lattice, bool beyond) {
    const double dz = lattice.spacing.z;
    if (!(dz > 0.0) || lattice.dims[2] == 0) return std::nullopt;
    // The lattice as the fill sees it: continued by its own size each way along the normal.
    volume::Grid grid = lattice;
    if (beyond) {
        grid.origin = lattice.origin - lattice.normal * (dz * static_cast<double>(lattice.dims[2]));
        grid.dims[2] = 3 * lattice.dims[2];
    }
    const segmentation::ContourLayout layout = segmentation::contour_layout(grid, roi);
    const std::size_t np = layout.planes.size();
    if (np == 0) return std::nullopt;

    std::vector<double> area(np, 0.0), at(np, 0.0), slices(np, 0.0);
    for (std::size_t p = 0; p < np; ++p) {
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
    for (const std::size_t c : layout.covering)
        if (c < np) slices[c] += 1.0;

    ContourVolume out;
    std::vector<double> gaps(np > 1 ? np - 1 : 0);
    for (std::size_t i = 0; i + 1 < np; ++i) gaps[i] = at[i + 1] - at[i];
    out.step_mm = gaps.empty() ? 0.0 : *std::min_element(gaps.begin(), gaps.end());
    const double step = out.step_mm;
    const auto half = [&](std::size_t gap) { return gaps[gap] <= 1.5 * step ? 0.5 * gaps[gap] : 0.5 * step; };
    double contours_mm3 = 0.0, slabs_mm3 = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
        const double thick = np == 1 ? dz : (p > 0 ? half(p - 1) : 0.5 * step) + (p + 1 < np ? half(p) : 0.5 * step);
        contours_mm3 += area[p] * thick;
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
    if (!(c > 0.0) || std::abs(counted_cc - c) <= 0.02 * c) return std::nullopt;
    const auto cc = [](double v) { return text::plain(std::round(v * 100.0) / 100.0); };
    const auto signed_cc = [&](double v) { return fmt::format("{}{}", v >= 0.0 ? "+" : "", cc(v)); };
    const auto mm = [](double v) { return text::plain(std::round(v * 1000.0) / 1000.0); };
    const std::string step =
        contours.step_mm > 0.0 ? fmt::format("the {} mm it stands for", mm(contours.step_mm)) : "one slice";
    const double edges = counted_cc - c - contours.slabs_cc;
    return fmt::format(
        "'{}': the DVH counts {} cm³, the voxels of its lattice ({} × {} × {} mm) whose centres lie inside its "
        "contours, which enclose {} cm³ (each contoured plane's area × {}); {} cm³ of the difference come from the "
        "lattice's slices standing for the planes (a plane that fills more slices than its thickness adds, one that "
        "fills fewer takes away), {} cm³ from the voxels along the contours' edges",
        name, cc(counted_cc), mm(lattice.spacing.x), mm(lattice.spacing.y), mm(lattice.spacing.z), cc(c), step,
        signed_cc(contours.slabs_cc), signed_cc(edges));
}

}  // namespace qrv::dvh
