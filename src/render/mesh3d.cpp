/*
 * Turns a yes/no sample lattice into a smoothed triangle surface, and prepares such lattices from
 * planar contours or takes them ready made from voxel masks. Contours are grouped into slice
 * levels, scan-converted plane by plane into bytes and passed to net_surface; a mask grid goes
 * there directly. Both routes supply a function that places lattice coordinates in patient space,
 * so smoothing and normals work in millimetres. A whole structure set is meshed in parallel, one
 * result slot per ROI, and then ordered by triangle count. An empty optional means that there is
 * nothing to draw, while a mask whose size contradicts its dimensions throws.
 */
#include "render/mesh3d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::mesh3d {

namespace {

// Marks a cell without a vertex, so no real vertex index may reach this value; net_surface refuses
// lattices with that many cells.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A cell's 12 edges as corner pairs; corner c sits at offset (c & 1, (c >> 1) & 1, (c >> 2) & 1).
constexpr int kEdges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                               {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

using F3 = std::array<float, 3>;

F3 sub(const F3& a, const F3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
F3 cross(const F3& a, const F3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace

std::optional<Surface> net_surface(std::span<const std::uint8_t> mask, std::array<std::size_t, 3> dims,
                                   const LatticeMap& map) {
    const auto [nx, ny, nz] = dims;
    // This test precedes the size check, so a lattice that is too thin returns nothing even when
    // its mask has the wrong length.
    if (nx < 3 || ny < 3 || nz < 3) return std::nullopt;
    std::size_t total = 0;
    // The products are checked for overflow, because a wrapped total could equal the mask size by
    // chance and the sample lookups below do no bounds check.
    if (__builtin_mul_overflow(nx, ny, &total) || __builtin_mul_overflow(total, nz, &total) || total != mask.size())
        throw std::invalid_argument("net_surface: the mask does not hold nx·ny·nz samples");
    // Cells lie between samples, so each axis has one cell fewer than samples: 3 samples make 2
    // cells.
    const std::size_t cx = nx - 1, cy = ny - 1, cz = nz - 1;
    const std::size_t cells = cx * cy * cz;
    // Vertex indices are 32-bit; callers bound their lattices far below this.
    if (cells >= kNone) return std::nullopt;

    auto at = [&](std::size_t i, std::size_t j, std::size_t k) { return mask[i + nx * (j + ny * k)] != 0; };
    std::vector<std::uint32_t> cell_map(cells, kNone);
    Surface out;
    for (std::size_t k = 0; k < cz; ++k)
        for (std::size_t j = 0; j < cy; ++j)
            for (std::size_t i = 0; i < cx; ++i) {
                bool corner[8];
                int set = 0;
                for (int c = 0; c < 8; ++c) {
                    corner[c] = at(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1));
                    set += corner[c];
                }
                // Equal corners mean that the surface does not pass through the cell. In a mixed
                // cell at least one edge joins unlike corners, so count is above zero when it
                // divides the sums.
                if (set == 0 || set == 8) continue;
                double sx = 0, sy = 0, sz = 0;
                int count = 0;
                for (const auto& e : kEdges) {
                    // The vertex is the mean of the midpoints of the crossed edges. With only
                    // corner 0 set, the edges to corners 1, 2 and 4 are crossed, and the vertex
                    // lies at (1/6, 1/6, 1/6) within the cell.
                    if (corner[e[0]] == corner[e[1]]) continue;
                    const int a = e[0], b = e[1];
                    sx += 0.5 * ((a & 1) + (b & 1));
                    sy += 0.5 * (((a >> 1) & 1) + ((b >> 1) & 1));
                    sz += 0.5 * (((a >> 2) & 1) + ((b >> 2) & 1));
                    ++count;
                }
                // The index is taken before the push, so it names the vertex added by the next
                // statement.
                cell_map[i + cx * (j + cy * k)] = static_cast<std::uint32_t>(out.positions.size());
                out.positions.push_back(map(static_cast<double>(i) + sx / count, static_cast<double>(j) + sy / count,
                                            static_cast<double>(k) + sz / count));
            }
    if (out.positions.empty()) return std::nullopt;

    auto cell = [&](std::size_t i, std::size_t j, std::size_t k) { return cell_map[i + cx * (j + cy * k)]; };
    // The four vertices must come in order around the lattice edge, since the split runs along the
    // diagonal from a to c; another order would fold the quad.
    auto quad = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        if (a == kNone || b == kNone || c == kNone || d == kNone) return;
        out.triangles.push_back({a, b, c});
        out.triangles.push_back({a, c, d});
    };
    for (std::size_t k = 0; k + 1 < nz; ++k)
        for (std::size_t j = 0; j + 1 < ny; ++j)
            for (std::size_t i = 0; i + 1 < nx; ++i) {
                const bool p = at(i, j, k);
                // An edge along x is shared by four cells that differ in j and k. For sample (5,
                // 3, 2) these are (5, 2, 1), (5, 3, 1), (5, 3, 2) and (5, 2, 2). The tests for 1
                // keep the unsigned subtraction from wrapping; edges on the lattice border get no
                // quad, which is why callers pad the mask.
                if (j >= 1 && k >= 1 && p != at(i + 1, j, k))
                    quad(cell(i, j - 1, k - 1), cell(i, j, k - 1), cell(i, j, k), cell(i, j - 1, k));
                if (i >= 1 && k >= 1 && p != at(i, j + 1, k))
                    quad(cell(i - 1, j, k - 1), cell(i, j, k - 1), cell(i, j, k), cell(i - 1, j, k));
                if (i >= 1 && j >= 1 && p != at(i, j, k + 1))
                    quad(cell(i - 1, j - 1, k), cell(i, j - 1, k), cell(i, j, k), cell(i - 1, j, k));
            }
    if (out.triangles.empty()) return std::nullopt;

    // Neighbour lists as compressed rows: two entries per triangle corner, then sorted and unique.
    const std::size_t nv = out.positions.size();
    // Counts go one place to the right, so that the running sum turns them into row starts: counts
    // of 4 and 2 become offsets 0, 4, 6. Vertex v then owns the entries from offset[v] up to
    // offset[v + 1].
    std::vector<std::uint32_t> offset(nv + 1, 0);
    for (const auto& t : out.triangles)
        for (std::uint32_t v : t) offset[v + 1] += 2;
    for (std::size_t v = 0; v < nv; ++v) offset[v + 1] += offset[v];
    // A second copy of the row starts serves as write cursors, because offset itself is still
    // needed to find the rows.
    std::vector<std::uint32_t> fill(offset.begin(), offset.end() - 1);
    std::vector<std::uint32_t> nbr(offset[nv]);
    for (const auto& t : out.triangles) {
        const auto [a, b, c] = t;
        nbr[fill[a]++] = b;
        nbr[fill[a]++] = c;
        nbr[fill[b]++] = a;
        nbr[fill[b]++] = c;
        nbr[fill[c]++] = b;
        nbr[fill[c]++] = a;
    }
    std::vector<std::uint32_t> count(nv, 0);
    par::for_each_range(nv, 1024, [&](std::size_t b, std::size_t e) {
        for (std::size_t v = b; v < e; ++v) {
            auto first = nbr.begin() + offset[v], last = nbr.begin() + offset[v + 1];
            std::sort(first, last);
            // An edge shared by two triangles enters a neighbour twice, which would give it double
            // weight in the mean. The rows keep their full length; count tells how many leading
            // entries are valid. Vertices own separate rows, so the ranges can run in parallel.
            count[v] = static_cast<std::uint32_t>(std::unique(first, last) - first);
        }
    });

    // Laplacian smoothing in patient space: halfway towards the mean of the neighbours.
    std::vector<F3> copy(nv);
    for (int pass = 0; pass < 3; ++pass) {
        // Each pass reads the old positions and writes the new ones. Without the copy the result
        // would depend on vertex order and on how threads interleave.
        copy = out.positions;
        par::for_each_range(nv, 1024, [&](std::size_t b, std::size_t e) {
            for (std::size_t v = b; v < e; ++v) {
                const std::uint32_t n = count[v];
                // A vertex that no triangle uses has no neighbours and stays put, which also
                // avoids dividing by zero.
                if (n == 0) continue;
                F3 m{0, 0, 0};
                for (std::uint32_t q = 0; q < n; ++q) {
                    const F3& p = copy[nbr[offset[v] + q]];
                    m[0] += p[0];
                    m[1] += p[1];
                    m[2] += p[2];
                }
                const F3& s = copy[v];
                for (int a = 0; a < 3; ++a) {
                    const float mean = m[a] / static_cast<float>(n);
                    // A coordinate of 10 whose neighbours average 14 moves to 12.
                    out.positions[v][a] = s[a] + 0.5f * (mean - s[a]);
                }
            }
        });
    }

    // Area-weighted vertex normals.
    out.normals.assign(nv, F3{0, 0, 0});
    for (const auto& t : out.triangles) {
        // The cross product is as long as twice the triangle's area, so adding it without
        // normalising gives the area weighting. This has to follow smoothing, which moves the
        // vertices.
        const F3 n =
            cross(sub(out.positions[t[1]], out.positions[t[0]]), sub(out.positions[t[2]], out.positions[t[0]]));
        for (std::uint32_t v : t)
            for (int a = 0; a < 3; ++a) out.normals[v][a] += n[a];
    }
    for (auto& n : out.normals) {
        // The lower bound lets a zero sum remain a zero vector instead of becoming NaN.
        const float len = std::max(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1e-12f);
        for (float& x : n) x /= len;
    }
    return out;
}

bool is_body(const rtstruct::Roi& roi) {
    if (roi.interpreted_type == "EXTERNAL") return true;
    // The name is compared in lower case, so any search word added here must be lower case too.
    const std::string name = text::lower(roi.name);
    return name.find("body") != std::string::npos || name.find("external") != std::string::npos ||
           name.find("outer") != std::string::npos;
}

namespace {

// The most samples a contour lattice may hold (one byte each, plus four bytes of cell map).
constexpr double kMaxLatticeSamples = 33'554'432.0;

// Contours that share one slice plane. The pointers refer to the ROI's own contours, so the ROI
// must outlive the level.
struct Level {
    double z = 0.0;
    std::vector<const rtstruct::Contour*> contours;
};

}  // namespace

std::optional<RoiMesh> build_roi_mesh(std::size_t roi_index, const rtstruct::Roi& roi) {
    std::vector<const rtstruct::Contour*> usable;
    for (const auto& c : roi.contours)
        if (c.geometric_type != "POINT" && c.points.size() >= 3) usable.push_back(&c);
    if (usable.empty()) return std::nullopt;

    constexpr double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    for (const auto* c : usable)
        for (const auto& p : c->points)
            for (int a = 0; a < 3; ++a) {
                const double v = p[a];
                // NaN coordinates are left out of the box. An axis without a single number keeps
                // its infinite bounds and is rejected by the next check.
                if (std::isnan(v)) continue;
                lo[a] = std::min(lo[a], v);
                hi[a] = std::max(hi[a], v);
            }
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(lo[a]) || !std::isfinite(hi[a])) return std::nullopt;
    const double ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
    // Two finite bounds can still differ by more than a double holds, so the extents are checked
    // as well.
    if (!std::isfinite(ex) || !std::isfinite(ey) || !std::isfinite(ez)) return std::nullopt;
    // The longest side is split into about 110 cells, within 0.8 to 4 mm: 220 mm gives 2 mm, 50 mm
    // gives 0.8 mm and 600 mm gives 4 mm.
    const double cell = std::min(4.0, std::max(0.8, std::max({ex, ey, ez, 1.0}) / 110.0));

    // Slice levels: contours within 0.1 mm of a level's z join it; a contour with a z that is not
    // a number can lie on no plane and is left out.
    std::vector<Level> levels;
    for (const auto* c : usable) {
        double sum = 0.0;
        for (const auto& p : c->points) sum += p.z;
        const double z = sum / static_cast<double>(c->points.size());
        if (std::isnan(z)) continue;
        // A level keeps the mean z of the contour that opened it. Heights 10.00, 10.08 and 10.16
        // in that order give two levels, since the third is 0.16 from the first.
        auto it = std::find_if(levels.begin(), levels.end(), [&](const Level& l) { return std::fabs(l.z - z) < 0.1; });
        if (it == levels.end())
            levels.push_back({z, {c}});
        else
            it->contours.push_back(c);
    }
    if (levels.empty()) return std::nullopt;
    std::stable_sort(levels.begin(), levels.end(), [](const Level& a, const Level& b) { return a.z < b.z; });
    double t = 2.0 * cell;
    if (levels.size() >= 2) {
        std::vector<double> d;
        for (std::size_t i = 1; i < levels.size(); ++i) d.push_back(levels[i].z - levels[i - 1].z);
        std::sort(d.begin(), d.end());
        // The median gap, the upper one for an even count, stands for the slice thickness. Gaps of
        // 3, 3, 3 and 9 give 3, so one skipped slice does not thicken the others.
        t = d[d.size() / 2];
    }
    // A level fills the planes within h of it, half a slice but no less than half a cell. The
    // small addition keeps a plane lying exactly midway from being lost to rounding.
    const double h = std::max(t / 2.0, cell / 2.0) + 0.000001;

    // Two empty samples below the box and at least three above it in-plane. Along z the padding
    // grows with the half-thickness, so that no level fills the outermost planes and the surface
    // stays closed on thick slices too.
    const double pz = std::max(2.0, std::floor(h / cell) + 1.0);
    const double counts[3] = {
        std::ceil((ex + 4.0 * cell) / cell) + 2.0, std::ceil((ey + 4.0 * cell) / cell) + 2.0,
        std::max(std::ceil((ez + 4.0 * cell) / cell) + 2.0, std::ceil((ez + h) / cell) + pz + 2.0)};
    for (double n : counts)
        if (!(n >= 3.0) || !std::isfinite(n)) return std::nullopt;
    // The product is formed in doubles, before the casts, so a huge box is turned away instead of
    // overflowing an integer.
    if (counts[0] * counts[1] * counts[2] > kMaxLatticeSamples) return std::nullopt;
    const std::size_t nx = static_cast<std::size_t>(counts[0]), ny = static_cast<std::size_t>(counts[1]),
                      nz = static_cast<std::size_t>(counts[2]);
    const double ox = lo[0] - 2.0 * cell, oy = lo[1] - 2.0 * cell, oz = lo[2] - pz * cell;

    std::vector<std::uint8_t> lattice(nx * ny * nz, 0);
    // Each task writes only the bytes of its own plane, so the planes need no lock.
    par::for_each_index(nz, [&](std::size_t k) {
        const double zk = oz + static_cast<double>(k) * cell;
        const Level* best = nullptr;
        double best_d = inf;
        for (const auto& l : levels) {
            const double d = std::fabs(l.z - zk);
            // The strict comparison gives a plane midway between two levels to the lower one,
            // because the levels are sorted by z.
            if (d < best_d) {
                best_d = d;
                best = &l;
            }
        }
        if (!best || best_d > h) return;
        // Every edge adds its crossing to the rows it spans, so the work grows with the edges and
        // crossings, not with rows × edges. Half-open: an edge counts on row y when exactly one end
        // lies at or below it, so a vertex on the row is counted once where the outline passes
        // through it and twice or never at a turning point.
        std::vector<std::pair<std::size_t, double>> hits;  // (row, x)
        for (const auto* c : best->contours) {
            const auto& pts = c->points;
            for (std::size_t a = 0; a < pts.size(); ++a) {
                const auto& pa = pts[a];
                // The last point connects back to the first, so outlines need not repeat their
                // start; a repeated one makes an edge of no height, which is skipped.
                const auto& pb = pts[(a + 1) % pts.size()];
                const double ylo = std::min(pa.y, pb.y), yhi = std::max(pa.y, pb.y);
                if (!(ylo < yhi)) continue;  // level edges and NaN
                // Candidate rows with a margin of one; the exact test below decides.
                const double jl = std::floor((ylo - oy) / cell) - 1.0, jh = std::ceil((yhi - oy) / cell) + 1.0;
                // Rows outside the lattice are dropped while still doubles, as a negative value
                // cannot be converted to an unsigned index.
                if (jh < 0.0 || jl > static_cast<double>(ny - 1)) continue;
                const auto j0 = static_cast<std::size_t>(std::max(jl, 0.0));
                const auto j1 = static_cast<std::size_t>(std::min(jh, static_cast<double>(ny - 1)));
                for (std::size_t j = j0; j <= j1; ++j) {
                    const double yj = oy + static_cast<double>(j) * cell;
                    if ((pa.y <= yj) == (pb.y <= yj)) continue;
                    // The edge from (0, 0) to (10, 5) crosses row y = 2 at x = 4. The divisor is
                    // not zero, because flat edges were skipped above.
                    const double x = pa.x + (pb.x - pa.x) * (yj - pa.y) / (pb.y - pa.y);
                    if (!std::isnan(x)) hits.emplace_back(j, x);
                }
            }
        }
        // Pairs sort by row and then by x, which the grouping and pairing below depend on.
        std::sort(hits.begin(), hits.end());
        std::uint8_t* plane = lattice.data() + nx * ny * k;
        for (std::size_t b = 0; b < hits.size();) {
            std::size_t e = b;
            while (e < hits.size() && hits[e].first == hits[b].first) ++e;
            // The sorted crossings of one row, filled between pairs (even-odd over all contours of
            // the level); an odd last crossing is ignored.
            std::uint8_t* row = plane + nx * hits[b].first;
            // An outer outline crossing at 10 and 40 and an inner one at 20 and 30 fill 10 to 20
            // and 30 to 40, which leaves a hole.
            for (std::size_t q = b; q + 1 < e; q += 2) {
                const double fr = (hits[q + 1].second - ox) / cell;
                if (fr < 0.0) continue;
                const double fl = std::max(std::ceil((hits[q].second - ox) / cell), 0.0);
                const double fh = std::min(std::floor(fr), static_cast<double>(nx - 1));
                // Only samples inside the span are set. With ox = 0 and 2 mm cells, 3 to 9 mm sets
                // samples 2 to 4, while 4.2 to 5.8 mm gives 3 and 2 and sets none.
                if (!(fl <= fh)) continue;
                std::fill(row + static_cast<std::size_t>(fl), row + static_cast<std::size_t>(fh) + 1, 1);
            }
            b = e;
        }
    });

    auto surface = net_surface(lattice, {nx, ny, nz}, [&](double gx, double gy, double gz) {
        return F3{static_cast<float>(ox + gx * cell), static_cast<float>(oy + gy * cell),
                  static_cast<float>(oz + gz * cell)};
    });
    if (!surface) return std::nullopt;
    RoiMesh m;
    m.positions = std::move(surface->positions);
    m.normals = std::move(surface->normals);
    m.triangles = std::move(surface->triangles);
    m.roi_index = roi_index;
    m.color = roi.color;
    m.body = is_body(roi);
    return m;
}

std::vector<RoiMesh> build_meshes(const rtstruct::StructureSet& set, progress::Progress& progress) {
    const std::size_t n = set.rois.size();
    progress::ItemCount meshed(progress, "Meshing structures", n);
    // Results land in ROI order whichever task finishes first, so the stable sort below can keep
    // that order for ties.
    auto slots = par::map_index(n, [&](std::size_t i) {
        auto mesh = build_roi_mesh(i, set.rois[i]);
        // Counted for ROIs without a mesh too, so that the progress reaches n.
        meshed.done();
        return mesh;
    });
    std::vector<RoiMesh> meshes;
    for (auto& s : slots)
        if (s) meshes.push_back(std::move(*s));
    std::stable_sort(meshes.begin(), meshes.end(),
                     [](const RoiMesh& a, const RoiMesh& b) { return a.triangles.size() > b.triangles.size(); });
    progress.report("done", 1.0f);
    return meshes;
}

MaskGrid MaskGrid::from(segmentation::MeshGrid grid) {
    return {std::move(grid.cells), grid.cell_dims, grid.first_voxel, grid.step};
}

MaskGrid MaskGrid::from(rtdose::IsoGrid grid) { return {std::move(grid.mask), grid.dims, grid.start, grid.step}; }

std::optional<RoiMesh> mesh_from_mask(std::size_t index, std::array<std::uint8_t, 3> color, MaskGrid grid,
                                      const LatticeGeometry& lattice) {
    const double step = static_cast<double>(grid.step);
    const double off[3] = {static_cast<double>(grid.offset[0]), static_cast<double>(grid.offset[1]),
                           static_cast<double>(grid.offset[2])};
    auto surface = net_surface(grid.mask, grid.dims, [&](double gx, double gy, double gz) {
        // With step 2 and offset 10, g = 1 maps to voxel 10 and g = 2 to voxel 12. The arithmetic
        // is in doubles, since the padding cell g = 0 with offset 0 lies at a negative position.
        const double a = ((gx - 1.0) * step + off[0]) * lattice.spacing.x;
        const double b = ((gy - 1.0) * step + off[1]) * lattice.spacing.y;
        const double c = ((gz - 1.0) * step + off[2]) * lattice.spacing.z;
        const geometry::Vec3 p = lattice.origin + lattice.row_dir * a + lattice.col_dir * b + lattice.normal * c;
        return F3{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
    });
    if (!surface) return std::nullopt;
    RoiMesh m;
    m.positions = std::move(surface->positions);
    m.normals = std::move(surface->normals);
    m.triangles = std::move(surface->triangles);
    m.roi_index = index;
    m.color = color;
    m.body = false;
    return m;
}

}  // namespace qrv::mesh3d
