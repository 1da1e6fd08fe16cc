#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "base/par.hpp"
#include "contours/contours.hpp"
#include "masks/segmentation.hpp"
#include "rt/rtstruct.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::segmentation {
namespace {

using geometry::Vec3;
using volume::Grid;

Grid axial(Dims dims, Vec3 spacing = {1, 1, 1}, Vec3 origin = {}) {
    Grid g;
    g.dims = dims;
    g.spacing = spacing;
    g.origin = origin;
    return g;
}

// A grid with orthonormal axes turned by a random rotation, random spacing and origin.
Grid oblique(std::mt19937& rng, Dims dims) {
    std::normal_distribution<double> n(0.0, 1.0);
    double q[4];
    double len = 0;
    for (double& c : q) c = n(rng), len += c * c;
    len = std::sqrt(len);
    for (double& c : q) c /= len;
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    Grid g;
    g.dims = dims;
    g.row_dir = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)};
    g.col_dir = {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)};
    g.normal = {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)};
    std::uniform_real_distribution<double> sp(0.4, 3.0), org(-300.0, 300.0);
    g.spacing = {sp(rng), sp(rng), sp(rng)};
    g.origin = {org(rng), org(rng), org(rng)};
    return g;
}

std::size_t idx(const Dims& d, std::size_t x, std::size_t y, std::size_t z) { return x + d[0] * (y + d[1] * z); }

Segmentation seg_of(const Dims& d, std::vector<std::uint8_t> mask) {
    return Segmentation::from_mask("s", {10, 20, 30}, d, std::move(mask));
}

// The contour's points in continuous voxel coordinates.
std::vector<Vec3> in_voxels(const Grid& g, const rtstruct::Contour& c) {
    std::vector<Vec3> out;
    for (const Vec3& p : c.points) out.push_back(g.index_of(p));
    return out;
}

double signed_area(const std::vector<Vec3>& pts) {
    double twice = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const Vec3& a = pts[i];
        const Vec3& b = pts[(i + 1) % pts.size()];
        twice += a.x * b.y - b.x * a.y;
    }
    return 0.5 * twice;
}

rtstruct::Contour contour_of(const Grid& g, const std::vector<Vec3>& voxel_points, std::string type = "CLOSED_PLANAR") {
    rtstruct::Contour c;
    c.geometric_type = std::move(type);
    for (const Vec3& p : voxel_points) c.points.push_back(g.position(p.x, p.y, p.z));
    return c;
}

// ---- mask to contours ---------------------------------------------------------------------------

TEST(ContourMask, OneVoxelTracesToItsFourCorners) {
    const Grid g = axial({5, 4, 3}, {0.8, 1.2, 2.5}, {-10, 20, 30});
    std::vector<std::uint8_t> m(60, 0);
    m[idx(g.dims, 3, 1, 2)] = 1;
    auto seg = seg_of(g.dims, m);
    seg.name = "dot";
    const rtstruct::Roi roi = mask_to_roi(seg, g, 7);
    EXPECT_EQ(roi.name, "dot");
    EXPECT_EQ(roi.interpreted_type, "ORGAN");
    EXPECT_EQ(roi.description, "");
    EXPECT_EQ(roi.number, 7);
    EXPECT_EQ(roi.color, (std::array<std::uint8_t, 3>{10, 20, 30}));
    ASSERT_EQ(roi.contours.size(), 1u);
    EXPECT_EQ(roi.contours[0].geometric_type, "CLOSED_PLANAR");
    const std::vector<Vec3> want = {g.position(2.5, 0.5, 2), g.position(3.5, 0.5, 2), g.position(3.5, 1.5, 2),
                                    g.position(2.5, 1.5, 2)};
    EXPECT_EQ(roi.contours[0].points, want);

    // No voxel: no contour.
    EXPECT_TRUE(mask_to_roi(seg_of(g.dims, {}), g, 0).contours.empty());
}

TEST(ContourMask, HoleAndCornerContacts) {
    const Grid g = axial({6, 5, 1});
    std::vector<std::uint8_t> ring(30, 0);
    for (std::size_t y = 1; y <= 3; ++y)
        for (std::size_t x = 1; x <= 3; ++x)
            if (x != 2 || y != 2) ring[idx(g.dims, x, y, 0)] = 1;
    const auto roi = mask_to_roi(seg_of(g.dims, ring), g, 0);
    ASSERT_EQ(roi.contours.size(), 2u);
    EXPECT_DOUBLE_EQ(signed_area(in_voxels(g, roi.contours[0])), 9.0);
    EXPECT_DOUBLE_EQ(signed_area(in_voxels(g, roi.contours[1])), -1.0);
    const auto back = rasterize_roi(g, roi);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ring);

    // Two voxels touching at a corner: two outlines.
    std::vector<std::uint8_t> diag(30, 0);
    diag[idx(g.dims, 1, 1, 0)] = diag[idx(g.dims, 2, 2, 0)] = 1;
    const auto two = mask_to_roi(seg_of(g.dims, diag), g, 0);
    ASSERT_EQ(two.contours.size(), 2u);
    EXPECT_EQ(two.contours[0].points.size(), 4u);
    EXPECT_EQ(two.contours[1].points.size(), 4u);
    EXPECT_EQ(rasterize_roi(g, two), diag);
}

// The contoured slice whose fill each slice of `nz` takes, for contoured slices (slice, mean
// position along the normal) in ascending order: its own when contoured; otherwise the one whose
// slab (half way to the neighbouring contoured slices, half the smallest spacing beyond the ends,
// no bridge over a gap above 1.5 smallest spacings) holds its centre.
std::vector<std::optional<std::size_t>> slab_owners(const std::vector<std::pair<std::size_t, double>>& planes,
                                                    std::size_t nz) {
    std::vector<std::optional<std::size_t>> owner(nz);
    for (const auto& [slice, level] : planes)
        if (slice < nz) owner[slice] = slice;
    if (planes.size() < 2) return owner;
    std::vector<double> gaps;
    for (std::size_t i = 0; i + 1 < planes.size(); ++i) gaps.push_back(planes[i + 1].second - planes[i].second);
    const double step = *std::min_element(gaps.begin(), gaps.end());
    const auto half = [&](double gap) { return gap <= 1.5 * step ? gap / 2 : step / 2; };
    for (std::size_t p = 0; p < planes.size(); ++p) {
        const double lo = planes[p].second - (p > 0 ? half(gaps[p - 1]) : step / 2);
        const double hi = planes[p].second + (p + 1 < planes.size() ? half(gaps[p]) : step / 2);
        for (std::size_t z = 0; z < nz; ++z)
            if (!owner[z] && static_cast<double>(z) >= lo - 1e-6 && static_cast<double>(z) < hi - 1e-6)
                owner[z] = planes[p].first;
    }
    return owner;
}

// The same for rings grouped by the slice they round to, each slice at the mean of its rings'
// mean positions.
std::vector<std::optional<std::size_t>> slab_owners(const std::map<std::size_t, std::vector<std::vector<Vec3>>>& rings,
                                                    std::size_t nz) {
    std::vector<std::pair<std::size_t, double>> planes;
    for (const auto& [slice, list] : rings) {
        double sum = 0;
        for (const auto& r : list) {
            double z = 0;
            for (const Vec3& p : r) z += p.z;
            sum += z / static_cast<double>(r.size());
        }
        planes.push_back({slice, sum / static_cast<double>(list.size())});
    }
    return slab_owners(planes, nz);
}

// Random masks dense enough for holes, corner contacts and pinched outlines come back voxel for
// voxel through contours, on axial grids and on turned ones.
TEST(ContourMask, RoundTripOfRandomMasks) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<std::size_t> side(1, 11), depth(1, 4);
    std::uniform_real_distribution<double> density(0.2, 0.75);
    for (int round = 0; round < 300; ++round) {
        const Dims d{side(rng), side(rng), depth(rng)};
        std::bernoulli_distribution bit(density(rng));
        std::vector<std::uint8_t> m(d[0] * d[1] * d[2]);
        for (auto& b : m) b = bit(rng) ? 1 : 0;
        const Grid grids[2] = {axial(d, {0.7, 1.3, 3.0}, {-5, 7, 11}), oblique(rng, d)};
        for (const Grid& g : grids) {
            const auto roi = mask_to_roi(seg_of(d, m), g, 0);
            const auto back = rasterize_roi(g, roi);
            if (std::none_of(m.begin(), m.end(), [](std::uint8_t b) { return b != 0; })) {
                EXPECT_FALSE(back);
                EXPECT_TRUE(roi.contours.empty());
                continue;
            }
            ASSERT_TRUE(back) << "round " << round;
            // Slices without voxels between contoured ones come back filled as their slab's.
            std::vector<std::pair<std::size_t, double>> planes;
            const std::size_t plane = d[0] * d[1];
            for (std::size_t z = 0; z < d[2]; ++z)
                if (std::any_of(m.begin() + static_cast<std::ptrdiff_t>(z * plane),
                                m.begin() + static_cast<std::ptrdiff_t>((z + 1) * plane),
                                [](std::uint8_t b) { return b != 0; }))
                    planes.push_back({z, static_cast<double>(z)});
            const auto owner = slab_owners(planes, d[2]);
            std::vector<std::uint8_t> want(m.size(), 0);
            for (std::size_t z = 0; z < d[2]; ++z)
                if (owner[z])
                    std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(*owner[z] * plane), plane,
                                want.begin() + static_cast<std::ptrdiff_t>(z * plane));
            ASSERT_EQ(*back, want) << "round " << round << " dims " << d[0] << "x" << d[1] << "x" << d[2];
            // Every contour lies in the plane of its slice's voxel centres, on voxel corners.
            for (const auto& c : roi.contours)
                for (const Vec3& p : in_voxels(g, c)) {
                    ASSERT_NEAR(p.z, std::round(p.z), 1e-6);
                    ASSERT_NEAR(p.x - 0.5, std::round(p.x - 0.5), 1e-6);
                    ASSERT_NEAR(p.y - 0.5, std::round(p.y - 0.5), 1e-6);
                }
        }
    }
}

// ---- contours to mask ---------------------------------------------------------------------------

TEST(ContourMask, SliceChoiceAndIgnoredContours) {
    const Grid g = axial({8, 8, 3});
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::vector<Vec3> square = {{1.5, 1.5, 0}, {4.5, 1.5, 0}, {4.5, 4.5, 0}, {1.5, 4.5, 0}};
    auto at = [&](double w) {
        std::vector<Vec3> p = square;
        for (Vec3& q : p) q.z = w;
        return p;
    };
    rtstruct::Roi roi;
    roi.contours = {contour_of(g, at(-0.4))};
    auto m = rasterize_roi(g, roi);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::count(m->begin(), m->end(), 1), 9);
    EXPECT_EQ((*m)[idx(g.dims, 2, 2, 0)], 1);

    struct Case {
        const char* what;
        rtstruct::Contour contour;
    };
    const Case absent[] = {
        {"mean w of -0.5 rounds to -1", contour_of(g, at(-0.5))},
        {"beyond the last slice", contour_of(g, at(2.5))},
        {"a POINT contour", contour_of(g, at(1), "POINT")},
        {"two points", contour_of(g, {{1, 1, 1}, {5, 5, 1}})},
        {"a plane of constant x", contour_of(g, {{2, 1, 0}, {2, 5, 0}, {2, 5, 2}, {2, 1, 2}})},
        {"a sliver", contour_of(g, {{1, 1, 1}, {6, 1, 1}, {6, 1.0000001, 1}})},
        {"a NaN point", contour_of(g, {{1, 1, 1}, {6, 1, 1}, {6, std::nan(""), 1}, {1, 6, 1}})},
        {"an infinite point", contour_of(g, {{1, 1, 1}, {kInf, 1, 1}, {6, 6, 1}, {1, 6, 1}})},
        {"outside the lattice", contour_of(g, {{-9, -9, 1}, {-3, -9, 1}, {-3, -3, 1}})},
    };
    for (const Case& c : absent) {
        rtstruct::Roi r;
        r.contours = {c.contour};
        EXPECT_FALSE(rasterize_roi(g, r)) << c.what;
    }

    // Two copies of one outline cancel, by the even-odd rule.
    rtstruct::Roi twice;
    twice.contours = {contour_of(g, at(1)), contour_of(g, at(1))};
    EXPECT_FALSE(rasterize_roi(g, twice));

    // A POINT contour next to a real one is ignored, and a contour far larger than the lattice is
    // clipped to it.
    rtstruct::Roi big;
    big.contours = {contour_of(g, at(1), "POINT"),
                    contour_of(g, {{-1e9, -1e9, 2}, {1e9, -1e9, 2}, {1e9, 1e9, 2}, {-1e9, 1e9, 2}})};
    m = rasterize_roi(g, big);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::count(m->begin(), m->end(), 1), 64);
    EXPECT_EQ((*m)[idx(g.dims, 0, 0, 2)], 1);
}

TEST(ContourMask, CentresOnSpanEndsAreInside) {
    const Grid g = axial({8, 3, 1});
    rtstruct::Roi roi;
    // From u = 1 to u = 5 exactly, around row 1.
    roi.contours = {contour_of(g, {{1, 0.5, 0}, {5, 0.5, 0}, {5, 1.5, 0}, {1, 1.5, 0}})};
    const auto m = rasterize_roi(g, roi);
    ASSERT_TRUE(m);
    std::vector<std::uint8_t> want(24, 0);
    for (std::size_t x = 1; x <= 5; ++x) want[idx(g.dims, x, 1, 0)] = 1;
    EXPECT_EQ(*m, want);
}

// Crossing-number parity of a point over several rings: the fill of random (possibly
// self-crossing, overlapping) polygons must follow it at every voxel centre.
bool inside_odd(const std::vector<std::vector<Vec3>>& rings, double x, double y) {
    bool in = false;
    for (const auto& r : rings)
        for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++)
            if ((r[i].y > y) != (r[j].y > y) && x < r[j].x + (r[i].x - r[j].x) * (y - r[j].y) / (r[i].y - r[j].y))
                in = !in;
    return in;
}

TEST(ContourMask, RandomPolygonsFillByTheEvenOddRule) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> coord(-3.0, 15.0), tilt(-0.3, 0.3);
    for (int round = 0; round < 200; ++round) {
        const Grid g = round % 2 ? axial({12, 10, 3}, {0.9, 1.1, 2}) : oblique(rng, {12, 10, 3});
        rtstruct::Roi roi;
        std::map<std::size_t, std::vector<std::vector<Vec3>>> by_slice;
        // Each slice's contours lie on one plane, off the slice's centre by up to 0.3 slice.
        const std::array<double, 3> off{tilt(rng), tilt(rng), tilt(rng)};
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
            const std::size_t slice = rng() % 3;
            std::vector<Vec3> ring;
            for (int p = 0, np = 3 + static_cast<int>(rng() % 7); p < np; ++p)
                ring.push_back({coord(rng), coord(rng), static_cast<double>(slice) + off[slice]});
            roi.contours.push_back(contour_of(g, ring));
            by_slice[slice].push_back(ring);
        }
        const auto m = rasterize_roi(g, roi);
        const auto owner = slab_owners(by_slice, 3);
        std::size_t set = 0;
        for (std::size_t z = 0; z < 3; ++z)
            for (std::size_t y = 0; y < 10; ++y)
                for (std::size_t x = 0; x < 12; ++x) {
                    const bool want =
                        owner[z] && inside_odd(by_slice[*owner[z]], static_cast<double>(x), static_cast<double>(y));
                    set += want;
                    if (m) {
                        ASSERT_EQ((*m)[idx(g.dims, x, y, z)], want ? 1 : 0)
                            << round << " " << x << " " << y << " " << z;
                    }
                }
        EXPECT_EQ(m.has_value(), set > 0) << round;
    }
}

// A structure contoured more coarsely than the lattice fills the slabs between its contours: a
// 100 mm cube contoured every 5 mm (21 planes, a contour stack of 100 × 100 × 105 mm, 1,050 cm³)
// on 2 mm slices; where its contours lie on every slice, each fills only its own.
TEST(ContourMask, ContoursStandForTheirSlabs) {
    const Grid g = axial({110, 110, 60}, {1, 1, 2}, {0.5 - 5, 0.5 - 5, -10});
    const auto square_at = [](double z) {
        rtstruct::Contour c;
        c.geometric_type = "CLOSED_PLANAR";
        c.points = {{0, 0, z}, {100, 0, z}, {100, 100, z}, {0, 100, z}};
        return c;
    };
    // The voxels set on each slice.
    const auto per_slice = [](const std::vector<std::uint8_t>& m, std::size_t z) {
        return std::count(m.begin() + static_cast<std::ptrdiff_t>(z * 110 * 110),
                          m.begin() + static_cast<std::ptrdiff_t>((z + 1) * 110 * 110), 1);
    };
    rtstruct::Roi cube;
    for (int k = 0; k <= 20; ++k) cube.contours.push_back(square_at(5.0 * k));
    const auto m = rasterize_roi(g, cube);
    ASSERT_TRUE(m);
    const double cm3 = static_cast<double>(std::count(m->begin(), m->end(), 1)) * 2.0 / 1000.0;
    EXPECT_NEAR(cm3, 1050.0, 0.05 * 1050.0);
    // Every slice from 2.5 mm below the lowest contour to 2.5 mm above the highest is full.
    for (std::size_t z = 0; z < 60; ++z) {
        const double at = -10.0 + 2.0 * static_cast<double>(z);
        EXPECT_EQ(per_slice(*m, z), at >= -2.5 && at < 102.5 ? 100 * 100 : 0) << "z " << at;
    }

    // The same cube contoured on every 2 mm slice fills exactly those slices: a slice left without
    // its contour, or five, is a gap of more than one and a half contour spacings and stays empty.
    rtstruct::Roi fine;
    for (int k = 5; k <= 55; ++k)
        if (k != 20 && !(k >= 30 && k < 35)) fine.contours.push_back(square_at(-10.0 + 2.0 * k));
    const auto f = rasterize_roi(g, fine);
    ASSERT_TRUE(f);
    for (std::size_t z = 0; z < 60; ++z) {
        const bool full = z >= 5 && z <= 55 && z != 20 && !(z >= 30 && z < 35);
        EXPECT_EQ(per_slice(*f, z), full ? 100 * 100 : 0) << "slice " << z;
    }
}

// ---- hole filling of a voxel list ---------------------------------------------------------------

TEST(ContourMask, SliceHoleFillingOfAVoxelList) {
    const Dims d{9, 9, 4};
    // A diamond of voxels touching only at corners around (4, 4) on slice 1, and a U that stays
    // open on slice 3; slice 2 of the box holds nothing.
    std::vector<std::uint32_t> list;
    auto add = [&](std::size_t x, std::size_t y, std::size_t z) {
        list.push_back(static_cast<std::uint32_t>(idx(d, x, y, z)));
    };
    add(4, 2, 1), add(5, 3, 1), add(6, 4, 1), add(5, 5, 1), add(4, 6, 1), add(3, 5, 1), add(2, 4, 1), add(3, 3, 1);
    add(1, 1, 3), add(1, 2, 3), add(1, 3, 3), add(2, 3, 3), add(3, 3, 3), add(3, 2, 3), add(3, 1, 3);
    const auto given = list;
    fill_holes_slicewise(list, d);
    ASSERT_GE(list.size(), given.size());
    EXPECT_TRUE(std::equal(given.begin(), given.end(), list.begin()));
    const std::vector<std::uint32_t> added(list.begin() + static_cast<std::ptrdiff_t>(given.size()), list.end());
    std::vector<std::uint32_t> want;
    for (auto [x, y] : {std::pair{4, 3}, {3, 4}, {4, 4}, {5, 4}, {4, 5}})
        want.push_back(static_cast<std::uint32_t>(idx(d, x, y, 1)));
    EXPECT_EQ(added, want);

    std::vector<std::uint32_t> empty;
    fill_holes_slicewise(empty, d);
    EXPECT_TRUE(empty.empty());
}

TEST(ContourMask, SliceHoleFillingMatchesTheMaskFill) {
    std::mt19937 rng(4);
    for (int round = 0; round < 100; ++round) {
        const Dims d{3 + rng() % 12, 3 + rng() % 12, 1 + rng() % 3};
        std::vector<std::uint32_t> list;
        std::vector<std::uint8_t> mask(d[0] * d[1] * d[2], 0);
        std::bernoulli_distribution bit(0.45);
        for (std::uint32_t i = 0; i < mask.size(); ++i)
            if (bit(rng)) list.push_back(i), mask[i] = 1;
        std::shuffle(list.begin(), list.end(), rng);
        fill_holes_slicewise(list, d);
        std::vector<std::uint8_t> filled(mask.size(), 0);
        for (auto i : list) {
            ASSERT_LT(i, filled.size());
            ASSERT_EQ(filled[i], 0) << "listed twice: " << i;
            filled[i] = 1;
        }
        // Oracle: a 4-connected flood of the background from outside each slice's box.
        std::size_t x0 = d[0], y0 = d[1], x1 = 0, y1 = 0;
        for (std::size_t i = 0; i < mask.size(); ++i)
            if (mask[i]) {
                x0 = std::min(x0, i % d[0]), x1 = std::max(x1, i % d[0]);
                y0 = std::min(y0, i / d[0] % d[1]), y1 = std::max(y1, i / d[0] % d[1]);
            }
        if (list.empty()) continue;
        for (std::size_t z = 0; z < d[2]; ++z) {
            bool any = false;
            for (std::size_t i = z * d[0] * d[1]; i < (z + 1) * d[0] * d[1]; ++i) any = any || mask[i];
            const std::size_t w = x1 - x0 + 3, h = y1 - y0 + 3;
            std::vector<int> out(w * h, 0);
            // Repeated relaxation: slow and obviously right.
            out[0] = 1;
            for (bool changed = true; changed;) {
                changed = false;
                for (std::size_t cy = 0; cy < h; ++cy)
                    for (std::size_t cx = 0; cx < w; ++cx) {
                        const std::size_t c = cy * w + cx;
                        if (out[c]) continue;
                        const bool wall =
                            cx >= 1 && cy >= 1 && cx + 1 < w && cy + 1 < h && mask[idx(d, x0 + cx - 1, y0 + cy - 1, z)];
                        if (wall) continue;
                        if ((cx > 0 && out[c - 1]) || (cx + 1 < w && out[c + 1]) || (cy > 0 && out[c - w]) ||
                            (cy + 1 < h && out[c + w]))
                            out[c] = 1, changed = true;
                    }
            }
            for (std::size_t y = y0; y <= y1; ++y)
                for (std::size_t x = x0; x <= x1; ++x) {
                    const bool want = mask[idx(d, x, y, z)] || (any && !out[(y - y0 + 1) * w + (x - x0 + 1)]);
                    ASSERT_EQ(filled[idx(d, x, y, z)], want ? 1 : 0) << round << " " << x << " " << y << " " << z;
                }
        }
    }
}

// ---- real structures ----------------------------------------------------------------------------

// Even-odd area of the rings of one slice, in the squared units of the points.
double even_odd_area(const std::vector<std::vector<Vec3>>& rings) {
    contours::Region r;
    for (const auto& ring : rings) {
        contours::Poly p;
        for (const Vec3& q : ring) p.points.push_back({q.x, q.y});
        r.rings.push_back(std::move(p));
    }
    return r.area();
}

// A structure set written by a planning system: every structure fills a grid built around its
// contours and traces back to the same area per slice, within one row of voxels per contour.
TEST(ContourMaskSlow, RealStructureSetRoundTrip) {
    const auto set = rtstruct::load(testing::real_data("dicompyler-core-example/rtss.dcm"));
    ASSERT_TRUE(set) << testing::error_text(set);
    std::size_t checked = 0;
    for (const rtstruct::Roi& roi : set->rois) {
        std::map<double, std::vector<std::vector<Vec3>>> levels;
        Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
        for (const auto& c : roi.contours) {
            if (c.geometric_type == "POINT" || c.points.size() < 3) continue;
            levels[c.points[0].z].push_back(c.points);
            for (const Vec3& p : c.points) {
                lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
                hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
            }
        }
        if (levels.empty()) continue;
        double dz = 0;
        for (auto it = std::next(levels.begin()); it != levels.end(); ++it) {
            const double gap = it->first - std::prev(it)->first;
            dz = dz == 0 ? gap : std::min(dz, gap);
        }
        if (dz == 0) dz = 1;
        const double s = 0.7;
        Grid g = axial({static_cast<std::size_t>(std::ceil((hi.x - lo.x) / s)) + 5,
                        static_cast<std::size_t>(std::ceil((hi.y - lo.y) / s)) + 5,
                        static_cast<std::size_t>(std::llround((hi.z - lo.z) / dz)) + 1},
                       {s, s, dz}, {lo.x - 2 * s, lo.y - 2 * s, lo.z});
        const auto mask = rasterize_roi(g, roi);
        ASSERT_TRUE(mask) << roi.name;
        const auto traced = mask_to_roi(seg_of(g.dims, *mask), g, roi.number);
        std::map<long long, double> traced_area;
        for (const auto& c : traced.contours) {
            const auto v = in_voxels(g, c);
            traced_area[std::llround(v[0].z)] += signed_area(v) * s * s;
        }
        for (const auto& [z, rings] : levels) {
            const long long k = std::llround((z - lo.z) / dz);
            double tolerance = 0;
            for (const auto& r : rings) {
                double x0 = 1e300, x1 = -1e300;
                for (const Vec3& p : r) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
                tolerance += ((x1 - x0) / s + 1) * s * s;
            }
            const double want = even_odd_area(rings);
            EXPECT_NEAR(traced_area[k], want, tolerance) << roi.name << " z " << z;
            ++checked;
        }
        std::printf("%-16s %4zu contours on %3zu slices, grid %zux%zux%zu\n", roi.name.c_str(), roi.contours.size(),
                    levels.size(), g.dims[0], g.dims[1], g.dims[2]);
    }
    EXPECT_GT(checked, 300u);
}

// The conversions do not depend on how many threads run them.
TEST(ContourMask, SameResultOnOneThreadAndMany) {
    std::mt19937 rng(8);
    const Dims d{40, 30, 20};
    std::vector<std::uint8_t> m(d[0] * d[1] * d[2]);
    std::bernoulli_distribution bit(0.5);
    for (auto& b : m) b = bit(rng);
    const Grid g = oblique(rng, d);
    const auto one = par::with_threads(1, [&] { return mask_to_roi(seg_of(d, m), g, 0); });
    const auto many = par::with_threads(32, [&] { return mask_to_roi(seg_of(d, m), g, 0); });
    ASSERT_EQ(one.contours.size(), many.contours.size());
    for (std::size_t i = 0; i < one.contours.size(); ++i) EXPECT_EQ(one.contours[i].points, many.contours[i].points);
    EXPECT_EQ(par::with_threads(1, [&] { return rasterize_roi(g, one); }),
              par::with_threads(32, [&] { return rasterize_roi(g, one); }));
}

}  // namespace
}  // namespace qrv::segmentation
