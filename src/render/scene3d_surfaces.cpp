/*
 * Turns segment masks and dose thresholds into triangle surfaces in patient space. Both builders
 * work alike: a parallel loop handles one item per task, a task without a surface leaves its slot
 * empty, and a serial pass then moves the filled slots out in input order. Segments hand placement
 * to the mesher through the lattice, while shells place their own vertices and ask frame_distance
 * for the position along the normal, since frames may be unevenly spaced.
 */
#include "render/scene3d_surfaces.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/par.hpp"

namespace qrv::scene3d {

mesh3d::LatticeGeometry lattice_of(const volume::Grid& grid) {
    mesh3d::LatticeGeometry l;
    l.origin = grid.origin;
    l.row_dir = grid.row_dir;
    l.col_dir = grid.col_dir;
    l.normal = grid.normal;
    l.spacing = grid.spacing;
    return l;
}

std::vector<mesh3d::RoiMesh> segment_surfaces(std::vector<SegmentGrid> grids, const mesh3d::LatticeGeometry& lattice) {
    std::vector<std::optional<mesh3d::RoiMesh>> slots(grids.size());
    // Each task writes only its own slot and moves only its own grid, so no lock is needed; the
    // loop must finish before the slots are read.
    par::for_each_index(grids.size(), [&](std::size_t i) {
        slots[i] = mesh3d::mesh_from_mask(grids[i].index, grids[i].color, std::move(grids[i].grid), lattice);
    });
    std::vector<mesh3d::RoiMesh> out;
    for (auto& s : slots)
        if (s) out.push_back(std::move(*s));
    return out;
}

double frame_distance(const rtdose::DoseGrid& dose, double f) {
    const auto& o = dose.frame_offsets;
    const std::size_t n = std::min(o.size(), dose.frames);
    if (n < 2) return f;  // 1 mm a frame
    const auto gap = [&](std::size_t i) { return std::max(o[i + 1] - o[i], 1e-6); };
    if (f <= 0.0) return o[0] + f * gap(0);
    const double last = static_cast<double>(n - 1);
    // Past the end the last gap repeats: offsets 0, 3, 5 give 7 at f = 3. Returning here also
    // keeps i + 1 within the offsets below.
    if (f >= last) return o[n - 1] + (f - last) * gap(n - 2);
    const auto i = static_cast<std::size_t>(f);
    const double t = f - static_cast<double>(i);
    return o[i] + t * gap(i);
}

std::vector<mesh3d::RoiMesh> isodose_shells(const rtdose::DoseGrid& dose, float reference_gy,
                                            std::span<const ShellLevel> levels) {
    // A NaN reference passes through this max and is stopped by the finite check on the threshold.
    const double ref = std::max(static_cast<double>(reference_gy), 1e-6);
    std::vector<std::optional<mesh3d::RoiMesh>> slots(levels.size());
    par::for_each_index(levels.size(), [&](std::size_t li) {
        const ShellLevel& level = levels[li];
        const auto threshold = static_cast<float>(static_cast<double>(level.percent) / 100.0 * ref);
        if (!std::isfinite(threshold)) return;
        auto grid = dose.iso_mesh_grid(threshold);
        if (!grid) return;
        const double step = static_cast<double>(grid->step);
        const double s0 = static_cast<double>(grid->start[0]), s1 = static_cast<double>(grid->start[1]),
                     s2 = static_cast<double>(grid->start[2]);
        // Lattice point g is voxel (g − 1)·step + start, the first voxel of its block.
        auto surface = mesh3d::net_surface(grid->mask, grid->dims, [&](double gx, double gy, double gz) {
            // With step 2 and start 0, g = 3 is voxel 4. Below g = 1 the position can turn
            // negative, which frame_distance extrapolates.
            const double a = ((gx - 1.0) * step + s0) * dose.spacing[0];
            const double b = ((gy - 1.0) * step + s1) * dose.spacing[1];
            const double c = frame_distance(dose, (gz - 1.0) * step + s2);
            const geometry::Vec3 p = dose.origin + dose.row_dir * a + dose.col_dir * b + dose.normal * c;
            return std::array<float, 3>{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
        });
        if (!surface) return;
        mesh3d::RoiMesh m;
        m.positions = std::move(surface->positions);
        m.normals = std::move(surface->normals);
        m.triangles = std::move(surface->triangles);
        m.roi_index = level.index;
        m.color = level.color;
        m.body = false;
        slots[li] = std::move(m);
    });
    std::vector<mesh3d::RoiMesh> out;
    for (auto& s : slots)
        if (s) out.push_back(std::move(*s));
    return out;
}

}  // namespace qrv::scene3d
