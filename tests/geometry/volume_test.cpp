#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/par.hpp"
#include "geometry/volume.hpp"

namespace qrv::volume {
namespace {

Volume ramp(std::size_t nx, std::size_t ny, std::size_t nz) {
    Volume v;
    v.dims = {nx, ny, nz};
    v.voxels.resize(nx * ny * nz, 0);
    for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i)
                v.voxels[(k * ny + j) * nx + i] = static_cast<int16_t>(i + 10 * j + 100 * k);
    v.update_range();
    return v;
}

// The image a plane shows, computed the obvious way.
std::vector<int16_t> naive_slice(const Volume& v, int plane, std::size_t index) {
    const std::size_t nx = v.dims[0], ny = v.dims[1], nz = v.dims[2];
    std::vector<int16_t> out;
    if (!nx || !ny || !nz) return out;
    if (plane == 0) {
        std::size_t k = std::min(index, nz - 1);
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) out.push_back(v.at(i, j, k));
    } else if (plane == 1) {
        std::size_t i = std::min(index, nx - 1);
        for (std::size_t r = 0; r < nz; ++r)
            for (std::size_t c = 0; c < ny; ++c) out.push_back(v.at(i, c, nz - 1 - r));
    } else {
        std::size_t j = std::min(index, ny - 1);
        for (std::size_t r = 0; r < nz; ++r)
            for (std::size_t c = 0; c < nx; ++c) out.push_back(v.at(c, j, nz - 1 - r));
    }
    return out;
}

TEST(Volume, ExtractSliceMatchesNaiveReference) {
    Volume v = ramp(7, 5, 4);
    std::vector<int16_t> out{1, 2, 3};  // stale content must go
    for (int plane : {0, 1, 2, 5}) {
        for (std::size_t idx : {0u, 1u, 3u, 99u}) {
            for (int threads : {1, 32}) {
                par::with_threads(threads, [&] { v.extract_slice(plane, idx, out); });
                EXPECT_EQ(out, naive_slice(v, plane, idx)) << "plane " << plane << " index " << idx;
            }
        }
    }
    // Superior (last slice) is the top row of sagittal and coronal images.
    v.extract_slice(2, 0, out);
    EXPECT_EQ(out[0], v.at(0, 0, 3));

    Volume empty = ramp(7, 0, 4);
    for (int plane : {0, 1, 2}) {
        out = {1};
        empty.extract_slice(plane, 0, out);
        EXPECT_TRUE(out.empty());
    }
}

// The sagittal image is filled in blocks of slices by columns: sizes that leave a ragged block on
// either side, a single slice or column, and a plane wider than one block all give the plain image.
TEST(Volume, BlockedPlanesEqualThePlainOnOddSizes) {
    struct Case {
        std::size_t nx, ny, nz;
    };
    const Case cases[] = {{1, 1, 1}, {3, 1, 17}, {5, 65, 1}, {67, 131, 19}, {2, 129, 9}, {9, 64, 8}};
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> val(-32768, 32767);
    for (const Case& c : cases) {
        Volume v = ramp(c.nx, c.ny, c.nz);
        for (auto& x : v.voxels) x = static_cast<int16_t>(val(rng));
        for (int plane : {1, 2}) {
            const std::size_t n = plane == 1 ? c.nx : c.ny;
            for (std::size_t idx : {std::size_t{0}, n / 2, n - 1}) {
                const auto want = naive_slice(v, plane, idx);
                for (int threads : {1, 3, 32}) {
                    std::vector<int16_t> out(want.size() + 5, 7);  // longer and stale
                    par::with_threads(threads, [&] { v.extract_slice(plane, idx, out); });
                    EXPECT_EQ(out, want) << c.nx << "x" << c.ny << "x" << c.nz << " plane " << plane << " index " << idx
                                         << " threads " << threads;
                }
            }
        }
    }
}

Volume oblique(std::mt19937& rng) {
    std::uniform_int_distribution<int> val(-1000, 3000);
    Volume v;
    v.dims = {6, 5, 4};
    v.spacing = {0.7, 1.3, 2.5};
    v.origin = {-12.5, 30.0, 4.25};
    v.row_dir = geometry::Vec3{0.9, 0.3, -0.1}.normalized();
    v.col_dir = v.row_dir.cross(geometry::Vec3{0.2, -0.1, 1.0}).normalized();
    v.normal = v.row_dir.cross(v.col_dir).normalized();
    v.voxels.resize(v.dims[0] * v.dims[1] * v.dims[2], 0);
    for (auto& x : v.voxels) x = static_cast<int16_t>(val(rng));
    v.update_range();
    return v;
}

// Trilinear value as a weighted sum over every voxel whose hat function covers the point.
double brute_trilinear(const Volume& v, double u, double w_, double s) {
    double sum = 0;
    for (std::size_t k = 0; k < v.dims[2]; ++k)
        for (std::size_t j = 0; j < v.dims[1]; ++j)
            for (std::size_t i = 0; i < v.dims[0]; ++i) {
                double a = 1 - std::fabs(u - i), b = 1 - std::fabs(w_ - j), c = 1 - std::fabs(s - k);
                if (a > 0 && b > 0 && c > 0) sum += a * b * c * v.at(i, j, k);
            }
    return sum;
}

TEST(Volume, SamplePatientEqualsBruteForceOnObliqueGrid) {
    std::mt19937 rng(42);
    Volume v = oblique(rng);
    const Grid g = v.grid();
    std::uniform_real_distribution<double> ui(0.0, 4.999), uj(0.0, 3.999), uk(0.0, 2.999);
    for (int n = 0; n < 2000; ++n) {
        const double i = ui(rng), j = uj(rng), k = uk(rng);
        auto got = v.sample_patient(g.position(i, j, k));
        ASSERT_TRUE(got);
        EXPECT_NEAR(*got, brute_trilinear(v, i, j, k), 1e-4 * 4000);
        // Relative check where the brute value is away from zero.
    }
    // The origin gives voxel (0,0,0); the far faces and points behind give nothing.
    EXPECT_EQ(*v.sample_patient(v.origin), v.at(0, 0, 0));
    EXPECT_FALSE(v.sample_patient(g.position(5 + 1e-9, 1, 1)));
    EXPECT_FALSE(v.sample_patient(g.position(1, 4 + 1e-9, 1)));
    EXPECT_FALSE(v.sample_patient(g.position(1, 1, 3 + 1e-9)));
    EXPECT_FALSE(v.sample_patient(g.position(1, 1, -1e-9)));
    EXPECT_FALSE(v.sample_patient({std::nan(""), 0, 0}));
    EXPECT_FALSE(v.sample_patient({1e300, 1e300, 1e300}));

    // Exactly on the last column, row or slice of an axial grid: nothing.
    Volume axial = ramp(4, 3, 2);
    EXPECT_FALSE(axial.sample_patient({3, 1, 0.5}));
    EXPECT_FALSE(axial.sample_patient({1, 2, 0.5}));
    EXPECT_FALSE(axial.sample_patient({1, 1, 1}));
    EXPECT_EQ(*axial.sample_patient({2.5, 1.5, 0.5}), 0.5f * (axial.at(2, 1, 0) + axial.at(3, 2, 1)));

    Volume single = ramp(4, 4, 1);
    EXPECT_FALSE(single.sample_patient(single.origin));
}

TEST(Volume, SamplePatientPrecision) {
    // A tight check: values small enough that float rounding stays far below 1e-4.
    std::mt19937 rng(7);
    Volume v = oblique(rng);
    for (auto& x : v.voxels) x = static_cast<int16_t>(x % 7);
    const Grid g = v.grid();
    std::uniform_real_distribution<double> ui(0.0, 4.999), uj(0.0, 3.999), uk(0.0, 2.999);
    for (int n = 0; n < 2000; ++n) {
        const double i = ui(rng), j = uj(rng), k = uk(rng);
        EXPECT_NEAR(*v.sample_patient(g.position(i, j, k)), brute_trilinear(v, i, j, k), 1e-4);
    }
}

TEST(Grid, MatchesTolerances) {
    Grid a;
    a.dims = {4, 4, 4};
    a.spacing = {1.0, 1.5, 2.0};
    a.frame_of_reference_uid = "1.2.3";
    Grid b = a;
    b.frame_of_reference_uid = "9.9.9";
    EXPECT_TRUE(a.matches(b));  // the frame of reference is not compared
    b.origin = {0.009, 0, 0};
    EXPECT_TRUE(a.matches(b));
    b.origin = {0.01, 0, 0};
    EXPECT_FALSE(a.matches(b));
    b = a;
    b.dims = {4, 4, 5};
    EXPECT_FALSE(a.matches(b));
    b = a;
    b.spacing.z = 2.0099;
    EXPECT_TRUE(a.matches(b));
    b.spacing.z = 2.0101;
    EXPECT_FALSE(a.matches(b));
    b = a;
    b.row_dir = geometry::Vec3{1, 2e-4, 0}.normalized();
    EXPECT_FALSE(a.matches(b));
    for (double* field : {&b.origin.x, &b.spacing.y, &b.normal.z, &b.col_dir.x}) {
        b = a;
        *field = std::nan("");
        EXPECT_FALSE(a.matches(b));
        EXPECT_FALSE(b.matches(a));
    }
}

TEST(Grid, CanonicalAxes) {
    Grid axial;
    auto [perm, flip] = axial.canonical_axes();
    EXPECT_EQ(perm, (std::array<std::size_t, 3>{2, 1, 0}));
    EXPECT_EQ(flip, (std::array<bool, 3>{false, true, true}));

    // Sagittal: rows along y, columns down z, slices along x.
    Grid sag;
    sag.row_dir = {0, 1, 0};
    sag.col_dir = {0, 0, -1};
    sag.normal = sag.row_dir.cross(sag.col_dir);
    auto [p2, f2] = sag.canonical_axes();
    EXPECT_EQ(p2, (std::array<std::size_t, 3>{1, 0, 2}));
    EXPECT_EQ(f2, (std::array<bool, 3>{true, true, false}));

    // All directions equally aligned with every target: the lowest free axis wins.
    Grid tie;
    const double c = 1.0 / std::sqrt(3.0);
    tie.row_dir = tie.col_dir = tie.normal = {c, c, c};
    auto [p3, f3] = tie.canonical_axes();
    EXPECT_EQ(p3, (std::array<std::size_t, 3>{0, 1, 2}));

    Grid zero_normal;
    zero_normal.normal = {0, 0, 0};
    // Nothing points superior: the tie goes to axis 0; still a permutation.
    auto [p4, f4] = zero_normal.canonical_axes();
    EXPECT_EQ(p4, (std::array<std::size_t, 3>{0, 1, 2}));
    EXPECT_EQ(f4, (std::array<bool, 3>{false, true, false}));
}

}  // namespace
}  // namespace qrv::volume
