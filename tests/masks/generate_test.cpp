/*
 * Tests functions that build voxel masks from geometric shapes, value ranges, padded volumes and
 * dose levels. Small builders make grids, volumes and a dose grid whose contents follow simple
 * formulas, so the tests can count the expected voxels by hand or recompute them with a direct
 * loop. Masks are flat byte arrays with x running fastest, then y, then z, and the index
 * arithmetic here depends on that layout. Two tests also run the same work on 1 and on 32 threads
 * and require equal masks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/par.hpp"
#include "masks/generate.hpp"
#include "support/result_matchers.hpp"

namespace qrv::generate {
namespace {

using geometry::Vec3;

// Only size and origin are set, so spacing and axis directions stay at the Grid defaults. The
// counts below rest on 1 mm steps: with n = 11 and origin -5, index i lies at i - 5 and the
// lattice covers -5 to 5.
volume::Grid unit_grid(std::size_t n, double origin) {
    volume::Grid g;
    g.dims = {n, n, n};
    g.origin = {origin, origin, origin};
    return g;
}

// Every voxel of the grid tested against the shape, without any bounding box.
Mask brute_shape(ShapeKind kind, const volume::Grid& g, const Vec3& c, const Vec3& h) {
    Mask m(g.voxel_count(), 0);
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i) {
                const Vec3 q = g.position(double(i), double(j), double(k));
                // Offsets are scaled so that the surface lies at 1 on each axis. The half-sizes
                // are divisors, so callers must pass non-zero ones; the test of zero half-sizes
                // compares counts instead.
                const double u = (q.x - c.x) / h.x, v = (q.y - c.y) / h.y, w = (q.z - c.z) / h.z;
                bool in = false;
                if (kind == ShapeKind::Box) in = std::abs(u) <= 1 && std::abs(v) <= 1 && std::abs(w) <= 1;
                if (kind == ShapeKind::Cylinder) in = u * u + v * v <= 1 && std::abs(w) <= 1;
                if (kind == ShapeKind::Sphere || kind == ShapeKind::Ellipsoid) in = u * u + v * v + w * w <= 1;
                m[i + g.dims[0] * (j + g.dims[1] * k)] = in ? 1 : 0;
            }
    return m;
}

std::size_t count(const Mask& m) { return morphology::count_set(m); }

TEST(ShapeMask, SurfaceCentresAreInside) {
    const volume::Grid g = unit_grid(11, -5.0);
    const Vec3 c{0, 0, 0}, h{2, 2, 2};
    // Whole-millimetre centres with half-size 2 give 5 per axis, so the box has 5 · 5 · 5 = 125.
    // The sphere holds the integer points with x² + y² + z² ≤ 4, which are 1 + 6 + 12 + 8 + 6 =
    // 33, and the cylinder has 13 points per disc over 5 slices.
    EXPECT_EQ(count(shape_mask(ShapeKind::Box, g, c, h)), 125u);
    EXPECT_EQ(count(shape_mask(ShapeKind::Sphere, g, c, h)), 33u);
    EXPECT_EQ(count(shape_mask(ShapeKind::Cylinder, g, c, h)), 13u * 5u);
    const Mask s = shape_mask(ShapeKind::Sphere, g, c, h);
    EXPECT_EQ(s[(5 + 2) + 11 * (5 + 11 * 5)], 1);  // (2, 0, 0) mm, exactly on the surface
    const Vec3 e{3, 2, 1};
    EXPECT_EQ(shape_mask(ShapeKind::Ellipsoid, g, c, e), brute_shape(ShapeKind::Ellipsoid, g, c, e));
}

TEST(ShapeMask, OutsideTheLatticeAndZeroHalfSizes) {
    const volume::Grid g = unit_grid(11, -5.0);
    const Mask far = shape_mask(ShapeKind::Sphere, g, {100, 0, 0}, {3, 3, 3});
    EXPECT_EQ(far.size(), 1331u);
    EXPECT_EQ(count(far), 0u);
    EXPECT_EQ(count(shape_mask(ShapeKind::Box, g, {-100, -100, -100}, {1, 1, 1})), 0u);
    // A half-size of 0 acts as 1e-6 mm.
    EXPECT_EQ(count(shape_mask(ShapeKind::Box, g, {0, 0, 0}, {2, 2, 0})), 25u);
    // A negative half-size is expected to act like 0, not like its absolute value. The slice z = 0
    // is 0.5e-6 from the centre, inside the 1e-6 limit, and gives 25 voxels; a half-size of 3
    // would give 7 slices and 175.
    EXPECT_EQ(count(shape_mask(ShapeKind::Box, g, {0, 0, 0.5e-6}, {2, 2, -3})), 25u);
    // The nearest slice is 0.3 mm from the centre, so a flat box falls between slices and holds
    // nothing.
    EXPECT_EQ(count(shape_mask(ShapeKind::Box, g, {0, 0, 0.3}, {2, 2, 0})), 0u);
    volume::Grid empty = g;
    empty.dims = {0, 4, 4};
    EXPECT_TRUE(shape_mask(ShapeKind::Box, empty, {0, 0, 0}, {2, 2, 2}).empty());
}

TEST(ShapeMask, CylinderOnATiltedGridRunsAlongPatientZ) {
    volume::Grid g;
    g.dims = {40, 34, 30};
    g.spacing = {0.9, 1.1, 1.7};
    g.origin = {-19, -17, -24};
    // Rotate the lattice by 25° about patient x, then 30° about patient z.
    const double a = 25 * M_PI / 180, b = 30 * M_PI / 180;
    // Applying one rotation to all three unit vectors keeps them perpendicular and of length 1, so
    // the voxel spacing along each lattice axis is unchanged.
    auto rot = [&](Vec3 v) {
        v = {v.x, v.y * std::cos(a) - v.z * std::sin(a), v.y * std::sin(a) + v.z * std::cos(a)};
        return Vec3{v.x * std::cos(b) - v.y * std::sin(b), v.x * std::sin(b) + v.y * std::cos(b), v.z};
    };
    g.row_dir = rot({1, 0, 0});
    g.col_dir = rot({0, 1, 0});
    g.normal = rot({0, 0, 1});
    const Vec3 c{1, 2, 3}, h{6, 6, 10};
    const Mask m = shape_mask(ShapeKind::Cylinder, g, c, h);
    EXPECT_EQ(m, brute_shape(ShapeKind::Cylinder, g, c, h));
    // Its voxel centres span about 20 mm along patient z and 12 mm across, whatever the tilt.
    double zlo = 1e9, zhi = -1e9, rmax = 0;
    for (std::size_t k = 0; k < 30; ++k)
        for (std::size_t j = 0; j < 34; ++j)
            for (std::size_t i = 0; i < 40; ++i)
                if (m[i + 40 * (j + 34 * k)]) {
                    const Vec3 q = g.position(double(i), double(j), double(k));
                    zlo = std::min(zlo, q.z), zhi = std::max(zhi, q.z);
                    rmax = std::max(rmax, std::hypot(q.x - c.x, q.y - c.y));
                }
    // The upper limits are exact consequences of the half-sizes (2 · 10 and 6). The lower ones are
    // looser because no voxel centre has to lie on the surface.
    EXPECT_GT(zhi - zlo, 18.0);
    EXPECT_LE(zhi - zlo, 20.0);
    EXPECT_GT(rmax, 5.0);
    EXPECT_LE(rmax, 6.0);
}

volume::Volume small_volume() {
    volume::Volume v;
    v.dims = {4, 3, 2};
    // The values cycle through -20, -10, 0, 10, 20, 30, so each of the six occurs four times in
    // the 24 voxels.
    for (int i = 0; i < 24; ++i) v.voxels.push_back(static_cast<std::int16_t>(i % 6 * 10 - 20));
    v.update_range();
    return v;
}

TEST(ThresholdMask, RangesAndLimits) {
    const volume::Volume v = small_volume();
    // The result is dereferenced unchecked, so this helper is only for calls that must succeed;
    // the refused volume below calls threshold_mask directly.
    auto at = [&](float lo, float hi, std::optional<std::span<const std::uint8_t>> lim = std::nullopt) {
        return *threshold_mask(v, lim, lo, hi);
    };
    EXPECT_EQ(count(at(5, 4)), 0u);
    const Mask ten = at(10, 10);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(ten[i], v.voxels[i] == 10 ? 1 : 0);
    EXPECT_EQ(count(at(-20, 30)), 24u);
    // Both limits are inclusive, so -20 to 30 takes all 24 voxels, while these slightly narrower
    // ones drop the four -20s and the four 30s: 24 - 8 = 16.
    EXPECT_EQ(count(at(-19.5f, 29.5f)), 16u);
    const Mask zeros(24, 0);
    EXPECT_EQ(count(at(-100, 100, zeros)), 0u);
    const Mask first_ten(10, 1);
    // The limiting mask may be shorter than the volume: voxels from index 10 on have no entry in
    // it and count as excluded.
    const Mask limited = at(-100, 100, first_ten);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(limited[i], i < 10 ? 1 : 0);
    // Thresholds are in the modality's unit: with a value scale, voxel 10 reads 0.25.
    volume::Volume scaled = v;
    scaled.value_scale = 0.025;
    const Mask quarter = *threshold_mask(scaled, std::nullopt, 0.2f, 0.3f);
    EXPECT_EQ(quarter, ten);
    volume::Volume broken = v;
    broken.voxels.resize(23, 0);
    auto r = threshold_mask(broken, std::nullopt, 0, 1);
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::InvalidArgument,
                                      "the volume holds 23 values, but the 4x3x2 grid has 24 voxels"));
}

// A 12×12×3 CT padded with -2000 outside a disc of data (value 40) that holds a padded hole, and
// a separate padded-apart object at (10, 1).
volume::Volume fov_volume() {
    volume::Volume v;
    v.dims = {12, 12, 3};
    v.voxels.assign(432, -2000);
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t j = 0; j < 12; ++j)
            for (std::size_t i = 0; i < 12; ++i) {
                // The disc is centred between voxels at 5.5 with radius 4. The hole at (3, 5) is
                // at squared distance 6.5, inside it, and must be written after the disc value;
                // (10, 1) is at 40.5, well outside.
                const double dx = i - 5.5, dy = j - 5.5;
                std::int16_t& x = v.voxels[i + 12 * (j + 12 * k)];
                if (dx * dx + dy * dy <= 16) x = 40;
                if (i == 3 && j == 5) x = -2000;
                if (i == 10 && j == 1) x = 40;
            }
    v.update_range();
    return v;
}

TEST(FovMask, DiscWithHoleFilledAndSeparateObjectLeftOut) {
    volume::Volume v = fov_volume();
    // The expected mask is the plain disc: it includes the hole at (3, 5) and omits the object at
    // (10, 1).
    auto want = [&] {
        Mask m(432, 0);
        for (std::size_t k = 0; k < 3; ++k)
            for (std::size_t j = 0; j < 12; ++j)
                for (std::size_t i = 0; i < 12; ++i) {
                    const double dx = i - 5.5, dy = j - 5.5;
                    m[i + 12 * (j + 12 * k)] = dx * dx + dy * dy <= 16 ? 1 : 0;
                }
        return m;
    }();
    auto r = fov_mask(v);
    // Two layers are checked: the outer result says whether the call succeeded, the inner optional
    // whether an outline was found. Finding none is a success with an empty optional.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, want);
    // Three corners of the middle slice share the padding value: still found.
    v.voxels[0 + 12 * (0 + 12 * 1)] = 40;
    r = fov_mask(v);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, want);
    // Two pairs of corners: nothing.
    v.voxels[11 + 12 * (0 + 12 * 1)] = 40;
    r = fov_mask(v);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(FovMask, NothingToOutline) {
    volume::Volume v = fov_volume();
    v.voxels[6 + 12 * (6 + 12 * 1)] = -2000;  // centre of the middle slice is padding
    EXPECT_FALSE(*fov_mask(v));
    volume::Volume full;
    full.dims = {6, 6, 2};
    full.voxels.assign(72, 5);  // corners hold data like the rest
    EXPECT_FALSE(*fov_mask(full));
    // Three voxels across in x or y, or no slices at all, must give an empty optional rather than
    // an error.
    for (auto dims : {std::array<std::size_t, 3>{3, 8, 2}, {8, 3, 2}, {8, 8, 0}}) {
        volume::Volume t;
        t.dims = dims;
        t.voxels.assign(dims[0] * dims[1] * dims[2], 0);
        auto r = fov_mask(t);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    volume::Volume broken = fov_volume();
    broken.voxels.pop_back();
    EXPECT_FALSE(fov_mask(broken));
}

// Not a *Concurrency suite: the thread pool's library is not built for ThreadSanitizer, which then
// takes the pool's own task hand-offs for races in any parallel loop.
TEST(GenerateThreads, SameBytesWithOneAndManyThreads) {
    volume::Volume v;
    v.dims = {64, 60, 40};
    v.voxels.resize(v.dims[0] * v.dims[1] * v.dims[2], 0);
    for (std::size_t k = 0; k < 40; ++k)
        for (std::size_t j = 0; j < 60; ++j)
            for (std::size_t i = 0; i < 64; ++i) {
                const double dx = i - 32.0, dy = j - 30.0;
                // The subtraction is done in an unsigned type and wraps below zero; the cast to 16
                // bits brings it back, so a remainder of 0 becomes -100. Data thus spans -100 to
                // 99, far from the -3000 padding.
                v.voxels[i + 64 * (j + 60 * k)] = dx * dx + dy * dy < 27.0 * 27.0
                                                      ? static_cast<std::int16_t>((i * 7 + j * 3 + k) % 200 - 100)
                                                      : -3000;
            }
    auto run = [&] {
        std::vector<Mask> out;
        out.push_back(*threshold_mask(v, std::nullopt, -20, 40));
        out.push_back(**fov_mask(v));
        return out;
    };
    EXPECT_EQ(par::with_threads(1, run), par::with_threads(32, run));
}

}  // namespace
}  // namespace qrv::generate

namespace qrv::generate {
namespace {

// The samples span x 10 to 16 (3 steps of 2), y 20 to 25 (2 steps of 2.5) and z 30 to 36, the box
// that the dose tests check against.
rtdose::DoseGrid linear_dose() {
    rtdose::DoseGrid d;
    d.cols = 4;
    d.rows = 3;
    d.frames = 3;
    d.spacing = {2.0, 2.5};
    d.origin = {10, 20, 30};
    d.row_dir = {1, 0, 0};
    d.col_dir = {0, 1, 0};
    d.normal = {0, 0, 1};
    d.frame_offsets = {0, 3, 6};
    d.dose.resize(4 * 3 * 3);
    for (std::size_t f = 0; f < 3; ++f)
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 4; ++c) d.dose[(f * 3 + r) * 4 + c] = 1.0f + float(c);  // 1 Gy per 2 mm in x
    d.max_dose = 4.0f;
    return d;
}

TEST(DoseMask, LevelZeroCoversExactlyTheDoseExtent) {
    volume::Grid g;
    g.dims = {20, 20, 15};
    g.origin = {5, 15, 25};
    const auto dose = linear_dose();
    // The dose inside is at least 1, so level 0 admits every voxel within the extent. Voxels
    // beyond it must stay clear, which shows that outside is not read as a dose of 0.
    const Mask m = dose_mask(g, dose, 0.0f);
    ASSERT_EQ(m.size(), g.voxel_count());
    for (std::size_t k = 0; k < 15; ++k)
        for (std::size_t j = 0; j < 20; ++j)
            for (std::size_t i = 0; i < 20; ++i) {
                const auto p = g.position(double(i), double(j), double(k));
                const bool inside = p.x >= 10 && p.x <= 16 && p.y >= 20 && p.y <= 25 && p.z >= 30 && p.z <= 36;
                ASSERT_EQ(m[(k * 20 + j) * 20 + i], inside ? 1 : 0) << p.x << "," << p.y << "," << p.z;
            }
}

TEST(DoseMask, LevelIsInclusiveAndThreadCountFree) {
    volume::Grid g;
    g.dims = {20, 20, 15};
    g.origin = {5, 15, 25};
    const auto dose = linear_dose();
    // Dose at x is 1 + (x − 10)/2: 2.5 Gy is reached from x = 13 on, inclusive.
    const Mask one = par::with_threads(1, [&] { return dose_mask(g, dose, 2.5f); });
    const Mask many = par::with_threads(32, [&] { return dose_mask(g, dose, 2.5f); });
    EXPECT_EQ(one, many);
    // The row j = 7, k = 7 lies at y = 22, z = 32, inside the dose box. It ends at x = 16 because
    // the dose is not extrapolated past its last column.
    for (std::size_t i = 0; i < 20; ++i) {
        const double x = 5.0 + double(i);
        EXPECT_EQ(one[(7 * 20 + 7) * 20 + i], (x >= 13 && x <= 16) ? 1 : 0) << x;
    }
    // An empty lattice gives an empty mask.
    volume::Grid empty;
    empty.dims = {0, 4, 4};
    EXPECT_TRUE(dose_mask(empty, dose, 0.0f).empty());
}

}  // namespace
}  // namespace qrv::generate
