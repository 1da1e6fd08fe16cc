// Registration images: the pyramid and its filter, trilinear values and gradients, the eligible
// voxels, reproducible draws, dense thinning, centres of gravity, the mean squared difference,
// the region with its box dilation, and the one-line summary of a result.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "base/par.hpp"
#include "registration/reg_image.hpp"
#include "registration/reg_params.hpp"

namespace qrv::registration {
namespace {

RegImage image_of(std::size_t nx, std::size_t ny, std::size_t nz, std::array<double, 3> sp = {1, 1, 1}) {
    RegImage im;
    im.dims = {nx, ny, nz};
    im.spacing = sp;
    im.voxels.assign(nx * ny * nz, 0.0f);
    return im;
}

// Every value of the converted image is written: the volume's own, then 0 where it holds fewer
// voxels than its lattice (the buffer is taken fresh, so a stale value would show), on the heap for
// a small image and on 2 MiB-aligned storage for a large one.
TEST(RegImageFromVolume, EveryValueWrittenAndTheMissingAreZero) {
    struct Case {
        std::array<std::size_t, 3> dims;
        std::size_t held;
    };
    const Case cases[] = {{{20, 20, 20}, 8000}, {{20, 20, 20}, 5000}, {{20, 20, 20}, 0}, {{256, 256, 40}, 2000000}};
    for (const Case& c : cases) {
        const std::size_t total = c.dims[0] * c.dims[1] * c.dims[2];
        {
            const std::vector<float> stale(total, 7.0f);
        }  // freed, likely the block taken next
        volume::Volume v;
        v.dims = c.dims;
        v.voxels.resize(c.held);
        for (std::size_t i = 0; i < c.held; ++i) v.voxels[i] = static_cast<std::int16_t>(i % 300 - 150);
        const RegImage im = RegImage::from_volume(v);
        ASSERT_EQ(im.voxels.size(), total);
        for (std::size_t i = 0; i < total; ++i)
            ASSERT_EQ(im.voxels[i], i < c.held ? static_cast<float>(i % 300) - 150.0f : 0.0f) << c.held << ' ' << i;
        if (total * sizeof(float) >= (std::size_t{8} << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(im.voxels.data()) % (std::size_t{2} << 20), 0u);
        }
    }
}

TEST(Pyramid, LevelSizesSpacingsAndOrigin) {
    RegImage big = image_of(512, 512, 100, {0.98, 0.98, 3.0});
    big.origin = {-250, -250, 0};
    const auto levels = build_pyramid(std::move(big), 4);
    ASSERT_EQ(levels.size(), 4u);
    const std::array<std::size_t, 3> want[4] = {{64, 64, 12}, {128, 128, 25}, {256, 256, 50}, {512, 512, 100}};
    for (std::size_t l = 0; l < 4; ++l) {
        EXPECT_EQ(levels[l].dims, want[l]) << l;
        const double f = static_cast<double>(1u << (3 - l));
        EXPECT_DOUBLE_EQ(levels[l].spacing[0], 0.98 * f);
        EXPECT_DOUBLE_EQ(levels[l].spacing[2], 3.0 * f);
    }
    // Each halving moves the origin half an old voxel along the axis.
    EXPECT_NEAR(levels[2].origin.x, -250 + 0.49, 1e-12);
    EXPECT_NEAR(levels[2].origin.z, 1.5, 1e-12);
    // Levels 0 and 1 both give the image alone.
    EXPECT_EQ(build_pyramid(image_of(9, 8, 7), 0).size(), 1u);
    EXPECT_EQ(build_pyramid(image_of(9, 8, 7), 1).size(), 1u);
    // 9 halves to 4 (factor 2), 8 to 4, 7 stays 7 with its origin and spacing.
    const auto small = build_pyramid(image_of(9, 8, 7), 2);
    EXPECT_EQ(small[0].dims, (std::array<std::size_t, 3>{4, 4, 7}));
    EXPECT_DOUBLE_EQ(small[0].spacing[0], 2.0);
    EXPECT_DOUBLE_EQ(small[0].spacing[2], 1.0);
    EXPECT_DOUBLE_EQ(small[0].origin.z, 0.0);
}

TEST(Pyramid, ConstantStaysConstantAndFilterMatchesBruteForce) {
    RegImage c = image_of(13, 9, 5);
    c.voxels.assign(c.voxels.size(), 123.25f);
    for (const auto& lv : build_pyramid(c, 3))
        for (float v : lv.voxels) EXPECT_NEAR(v, 123.25f, 1e-3f);
    // A random image against the 27-tap filter written out with clamped taps.
    RegImage r = image_of(10, 7, 9);
    std::uint64_t s = 42;
    for (float& v : r.voxels) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        v = static_cast<float>((s >> 40) % 1000);
    }
    const RegImage d = r.downsample();
    ASSERT_EQ(d.dims, (std::array<std::size_t, 3>{5, 7, 4}));  // 10→5, 7 kept, 9→4
    const std::size_t f[3] = {2, 1, 2};
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < 7; ++j)
            for (std::size_t i = 0; i < 5; ++i) {
                double acc = 0;
                for (int c3 = -1; c3 <= 1; ++c3)
                    for (int b = -1; b <= 1; ++b)
                        for (int a = -1; a <= 1; ++a) {
                            const auto tap = [](long x, long n) { return std::clamp<long>(x, 0, n - 1); };
                            const long ii = tap(static_cast<long>(i * f[0]) + a, 10);
                            const long jj = tap(static_cast<long>(j * f[1]) + b, 7);
                            const long kk = tap(static_cast<long>(k * f[2]) + c3, 9);
                            const double w = (a ? 0.25 : 0.5) * (b ? 0.25 : 0.5) * (c3 ? 0.25 : 0.5);
                            acc += w * r.voxels[(kk * 7 + jj) * 10 + ii];
                        }
                EXPECT_NEAR(d.voxels[(k * 7 + j) * 5 + i], acc, 1e-3) << i << ',' << j << ',' << k;
            }
}

TEST(SampleGrad, RampGradientVoxelCentresAndBorders) {
    RegImage im = image_of(6, 5, 4, {2.0, 1.5, 3.0});
    im.origin = {10, -5, 2};
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < 5; ++j)
            for (std::size_t i = 0; i < 6; ++i)
                im.voxels[(k * 5 + j) * 6 + i] = 7.0f * static_cast<float>(i) + 0.5f * j;
    // The ramp a·i has gradient a / sx along the row everywhere inside, border cells included.
    for (double u : {0.0, 0.3, 2.5, 4.999})
        for (double w : {0.0, 2.9}) {
            const auto g = im.sample_grad(im.position(u, 3.2, w));
            ASSERT_TRUE(g) << u;
            EXPECT_NEAR(g->gradient.x, 7.0 / 2.0, 1e-5);
            EXPECT_NEAR(g->gradient.y, 0.5 / 1.5, 1e-5);
            EXPECT_NEAR(g->gradient.z, 0.0, 1e-6);
        }
    // A voxel centre gives the voxel exactly; the last plane of any axis is outside.
    EXPECT_EQ(im.sample_grad(im.position(2, 3, 1))->value, im.voxels[(1 * 5 + 3) * 6 + 2]);
    EXPECT_FALSE(im.sample_grad(im.position(5, 1, 1)));
    EXPECT_FALSE(im.sample_grad(im.position(1, 4, 1)));
    EXPECT_FALSE(im.sample_grad(im.position(1, 1, 3)));
    EXPECT_FALSE(im.sample_grad(im.position(-1e-9, 1, 1)));
    EXPECT_FALSE(im.sample_grad({std::nan(""), 0, 0}));
    EXPECT_FALSE(im.sample_grad({1e300, 0, 0}));
}

TEST(Sampling, EligibleVoxelsThresholdNanAndRange) {
    RegImage im = image_of(3, 3, 3);
    im.voxels.assign(27, 5.0f);
    im.prepare_sampling(5.0f, nullptr);
    EXPECT_EQ(im.eligible, (std::vector<std::uint32_t>{0, 1, 3, 4, 9, 10, 12, 13}));
    im.voxels[4] = std::numeric_limits<float>::quiet_NaN();
    im.voxels[10] = 4.99f;
    im.voxels[0] = 9.0f;
    im.prepare_sampling(5.0f, nullptr);
    EXPECT_EQ(im.eligible, (std::vector<std::uint32_t>{0, 1, 3, 9, 12, 13}));
    EXPECT_EQ(im.eligible_range(), (std::pair<float, float>{5.0f, 9.0f}));
    im.prepare_sampling(100.0f, nullptr);
    EXPECT_TRUE(im.eligible.empty());
    EXPECT_EQ(im.eligible_range(), (std::pair<float, float>{0.0f, 1.0f}));
    RegImage flat = image_of(4, 4, 1);
    flat.prepare_sampling(-1e30f, nullptr);
    EXPECT_TRUE(flat.eligible.empty());
}

TEST(Sampling, BandReachesPastTheThresholdByWholeVoxelsAlongEachAxis) {
    // Two voxels above the threshold, a NaN and the lattice's last planes: a band of b mm takes
    // every voxel within ⌈b / spacing⌉ voxels on each axis of one at or above the threshold,
    // never a NaN nor a voxel without a +1 neighbour.
    RegImage im = image_of(9, 9, 9, {1.0, 2.0, 0.5});
    const auto at = [](std::size_t i, std::size_t j, std::size_t k) { return i + 9 * (j + 9 * k); };
    im.voxels[at(4, 4, 4)] = 10.0f;
    im.voxels[at(0, 8, 1)] = 10.0f;
    im.voxels[at(3, 4, 4)] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        double band;
        std::array<std::size_t, 3> reach;
    };
    for (const Case& c : {Case{0.0, {0, 0, 0}}, Case{0.5, {1, 1, 1}}, Case{2.0, {2, 1, 4}}, Case{2.1, {3, 2, 5}}}) {
        im.prepare_sampling(5.0f, nullptr, c.band);
        std::vector<std::uint32_t> want;
        for (std::size_t k = 0; k + 1 < 9; ++k)
            for (std::size_t j = 0; j + 1 < 9; ++j)
                for (std::size_t i = 0; i + 1 < 9; ++i) {
                    if (std::isnan(im.voxels[at(i, j, k)])) continue;
                    const auto near = [&](std::size_t ci, std::size_t cj, std::size_t ck) {
                        const auto d = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };
                        return d(i, ci) <= c.reach[0] && d(j, cj) <= c.reach[1] && d(k, ck) <= c.reach[2];
                    };
                    if (near(4, 4, 4) || near(0, 8, 1)) want.push_back(static_cast<std::uint32_t>(at(i, j, k)));
                }
        EXPECT_EQ(im.eligible, want) << c.band;
    }
}

// Bit-for-bit equality of two sample lists over their first n entries (fields only, not padding).
bool same_bits(const std::vector<Sample>& a, const std::vector<Sample>& b, std::size_t n) {
    if (a.size() < n || b.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const double pa[3] = {a[i].position.x, a[i].position.y, a[i].position.z};
        const double pb[3] = {b[i].position.x, b[i].position.y, b[i].position.z};
        if (std::memcmp(pa, pb, sizeof pa) != 0 || std::memcmp(&a[i].value, &b[i].value, sizeof(float)) != 0)
            return false;
    }
    return true;
}

TEST(Sampling, DrawIsReproduciblePrefixStableThreadIndependentAndNearItsVoxel) {
    RegImage im = image_of(20, 17, 9, {1.2, 0.8, 2.5});
    im.origin = {3, 4, 5};
    for (std::size_t i = 0; i < im.voxels.size(); ++i) im.voxels[i] = static_cast<float>((i * 37) % 101);
    im.prepare_sampling(30.0f, nullptr);
    ASSERT_FALSE(im.eligible.empty());
    const auto a = draw_samples(im, 20, 99);
    const auto b = draw_samples(im, 10, 99);
    ASSERT_EQ(a.size(), 20u);
    ASSERT_EQ(b.size(), 10u);
    EXPECT_TRUE(same_bits(a, b, 10));
    const auto one = par::with_threads(1, [&] { return draw_samples(im, 5000, 7); });
    const auto many = par::with_threads(32, [&] { return draw_samples(im, 5000, 7); });
    ASSERT_EQ(one.size(), many.size());
    EXPECT_TRUE(same_bits(one, many, one.size()));
    EXPECT_NE(draw_samples(im, 1, 8)[0].position.x, one[0].position.x);
    for (const auto& s : one) {
        const Vec3 d = s.position - im.origin;
        const double u = d.x / 1.2, v = d.y / 0.8, w = d.z / 2.5;
        const std::uint32_t idx = static_cast<std::uint32_t>(std::round(u) + 20 * (std::round(v) + 17 * std::round(w)));
        EXPECT_TRUE(std::binary_search(im.eligible.begin(), im.eligible.end(), idx));
        EXPECT_NEAR(s.value, *im.sample(s.position), 1e-3);
    }
    EXPECT_TRUE(draw_samples(im, 0, 1).empty());
    // One eligible voxel: every sample within half a voxel of it, on both sides alike (samples
    // that lean one way see only one side of every edge), at different fractions.
    im.eligible = {im.eligible[3]};
    ASSERT_GT(im.eligible[0] % 20, 0u);
    const auto single = draw_samples(im, 2000, 3);
    double mean = 0;
    for (const auto& s : single) {
        const double off = (s.position - im.origin).x / 1.2 - static_cast<double>(im.eligible[0] % 20);
        EXPECT_LE(std::abs(off), 0.5);
        mean += off / 2000.0;
    }
    EXPECT_NEAR(mean, 0.0, 0.03);
    EXPECT_NE(single[0].position.x, single[1].position.x);
    // At the lattice's low face the half below is mirrored inside.
    im.eligible = {0};
    for (const auto& s : draw_samples(im, 200, 4)) {
        EXPECT_GE((s.position - im.origin).x, 0.0);
        EXPECT_LE((s.position - im.origin).x, 0.6);
    }
    im.eligible.clear();
    EXPECT_TRUE(draw_samples(im, 10, 3).empty());
}

TEST(Sampling, DenseSamplesAndCentresOfGravity) {
    RegImage im = image_of(4, 4, 4, {2, 2, 2});
    for (std::size_t i = 0; i < 64; ++i) im.voxels[i] = static_cast<float>(i);
    im.eligible = {0, 1, 2, 4, 5, 6, 8, 9, 10, 16};
    const auto d = im.dense_samples(3);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[1].value, 4.0f);  // entry 3
    EXPECT_EQ(d[3].value, 16.0f);  // entry 9
    EXPECT_EQ(d[3].position, (Vec3{0, 0, 2}));
    EXPECT_EQ(im.dense_samples(100).size(), 1u);
    // The jittered form: the same entries, each within half a voxel of its voxel (inside the
    // lattice), with the trilinear value there; the same seed gives the same points.
    const auto j = im.jittered_samples(3, 5);
    ASSERT_EQ(j.size(), d.size());
    EXPECT_EQ(im.jittered_samples(0, 5).size(), 10u);
    for (std::size_t t = 0; t < j.size(); ++t) {
        const Vec3 off = j[t].position - d[t].position;
        for (double o : {off.x, off.y, off.z}) EXPECT_LE(std::abs(o), 1.0);
        ASSERT_TRUE(im.sample(j[t].position));
        EXPECT_NEAR(j[t].value, *im.sample(j[t].position), 1e-4);
        EXPECT_EQ(im.jittered_samples(3, 5)[t].position, j[t].position);
    }
    EXPECT_NE(im.jittered_samples(3, 6)[0].position, j[0].position);
    const auto c = center_of_gravity(im, 60.0f);  // voxels 60..63: (0..3, 3, 3)
    EXPECT_EQ(c.count, 4u);
    EXPECT_EQ(*c.centre(), (Vec3{3, 6, 6}));
    EXPECT_FALSE(center_of_gravity(im, 1000.0f).centre());
    EXPECT_EQ(eligible_center_of_gravity(im).count, 10u);
    im.voxels[63] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(center_of_gravity(im, 60.0f).count, 3u);
}

TEST(Sampling, MsdOfImageWithItselfAndOutside) {
    RegImage im = image_of(16, 16, 8);
    for (std::size_t i = 0; i < im.voxels.size(); ++i) im.voxels[i] = static_cast<float>((i * 13) % 50);
    im.prepare_sampling(0.0f, nullptr);
    EXPECT_NEAR(msd_value(im, im, Transform3::identity(), 3000), 0.0, 1e-6);
    Transform3 far = Transform3::of_rigid(RigidTransform::make({0, 0, 0, 500, 0, 0}, {}));
    EXPECT_EQ(msd_value(im, im, far, 100), std::numeric_limits<double>::max());
    const Transform3 shift = Transform3::of_rigid(RigidTransform::make({0, 0, 0, 1, 0, 0}, {}));
    EXPECT_GT(msd_value(im, im, shift, 2000), 10.0);
    RegImage none = im;
    none.eligible.clear();
    EXPECT_EQ(msd_value(none, im, shift, 100), std::numeric_limits<double>::max());
}

volume::Volume lattice_volume(std::size_t nx, std::size_t ny, std::size_t nz, Vec3 sp) {
    volume::Volume v;
    v.dims = {nx, ny, nz};
    v.spacing = sp;
    v.voxels.resize(nx * ny * nz, 0);
    return v;
}

TEST(Region, BoxDilationExampleAndRefusals) {
    const auto v = lattice_volume(30, 40, 12, {1, 1, 3});
    std::vector<std::uint8_t> m(30 * 40 * 12, 0);
    m[(5 * 40 + 20) * 30 + 10] = 7;
    const auto r = RegionMask::from_mask(v, m, "GTV", 5.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->box_lo, (std::array<std::size_t, 3>{5, 15, 3}));
    EXPECT_EQ(r->box_hi, (std::array<std::size_t, 3>{15, 25, 7}));
    EXPECT_EQ(r->count, 605u);
    EXPECT_EQ(r->label, "GTV");
    for (auto b : r->mask) EXPECT_LE(b, 1);
    // Margins: 1.4 mm → radius 1, 1.5 mm → radius 2; ≤ 0 leaves the mask as it was.
    EXPECT_EQ(RegionMask::from_mask(v, m, "a", 1.4)->count, 3u * 3u * 1u);
    EXPECT_EQ(RegionMask::from_mask(v, m, "a", 1.5)->count, 5u * 5u * 3u);  // z: round(0.5) = 1
    const auto same = RegionMask::from_mask(v, m, "a", -3.0);
    EXPECT_EQ(same->count, 1u);
    EXPECT_EQ(same->mask[(5 * 40 + 20) * 30 + 10], 7);
    EXPECT_FALSE(RegionMask::from_mask(v, {}, "a", 1.0));
    EXPECT_FALSE(RegionMask::from_mask(v, std::vector<std::uint8_t>(m.size() - 1, 1), "a", 1.0));
    EXPECT_FALSE(RegionMask::from_mask(v, std::vector<std::uint8_t>(m.size(), 0), "a", 1.0));
}

TEST(Region, DilateAxisMatchesBruteForceAndNeverWraps) {
    const std::array<std::size_t, 3> dims{7, 5, 4};
    std::uint64_t s = 5;
    for (int trial = 0; trial < 30; ++trial) {
        std::vector<std::uint8_t> m(140);
        for (auto& b : m) {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            b = (s >> 60) == 0 ? 1 : 0;
        }
        const int axis = trial % 3;
        const std::size_t r = 1 + static_cast<std::size_t>(trial % 9);  // up to beyond the line
        std::vector<std::uint8_t> got = m;
        dilate_axis(got, dims, axis, r);
        for (std::size_t k = 0; k < 4; ++k)
            for (std::size_t j = 0; j < 5; ++j)
                for (std::size_t i = 0; i < 7; ++i) {
                    std::size_t pos[3] = {i, j, k};
                    std::uint8_t want = 0;
                    for (std::size_t q = 0; q < dims[axis]; ++q) {
                        const std::size_t dq = q > pos[axis] ? q - pos[axis] : pos[axis] - q;
                        if (dq > r) continue;
                        std::size_t p2[3] = {i, j, k};
                        p2[axis] = q;
                        if (m[(p2[2] * 5 + p2[1]) * 7 + p2[0]]) want = 1;
                    }
                    EXPECT_EQ(got[(k * 5 + j) * 7 + i], want) << axis << ' ' << r;
                }
    }
}

// The region against a brute-force box dilation over the whole volume: its mask voxel by voxel,
// its box and its count, for sparse and clustered masks touching the volume's faces, radii of 0 on
// some axes, radii beyond the volume, and no radius at all (the values kept as they were).
TEST(Region, FromMaskMatchesBruteForce) {
    struct Case {
        std::array<std::size_t, 3> dims;
        Vec3 sp;
        double margin;
        unsigned density;  // a voxel is set when a 6-bit draw is below this
        bool faces;        // the first and last voxels set too
    };
    const Case cases[] = {
        {{9, 7, 5}, {1, 1, 1}, 2.0, 1, false},  {{11, 6, 8}, {0.7, 1.3, 2.5}, 3.2, 1, true},
        {{8, 8, 8}, {1, 1, 1}, 20.0, 1, false}, {{10, 9, 6}, {1, 1, 10}, 2.0, 2, true},
        {{7, 5, 4}, {1, 1, 1}, 0.0, 3, true},   {{13, 4, 1}, {0.5, 2, 3}, 1.0, 2, false},
        {{12, 10, 7}, {1, 2, 3}, 0.4, 1, true}, {{16, 12, 9}, {0.9, 0.9, 2}, 1.8, 12, false},
    };
    std::uint64_t s = 11;
    for (const Case& c : cases) {
        const auto [nx, ny, nz] = c.dims;
        const auto v = lattice_volume(nx, ny, nz, c.sp);
        std::vector<std::uint8_t> m(nx * ny * nz, 0);
        for (auto& b : m) {
            s = s * 6364136223846793005ULL + 1442695040888963407ULL;
            b = (s >> 58) < c.density ? static_cast<std::uint8_t>(1 + (s >> 40) % 9) : 0;
        }
        if (c.faces) m.front() = m.back() = 5;
        const std::size_t r[3] = {static_cast<std::size_t>(std::round(c.margin / c.sp.x)),
                                  static_cast<std::size_t>(std::round(c.margin / c.sp.y)),
                                  static_cast<std::size_t>(std::round(c.margin / c.sp.z))};
        const bool grows = r[0] + r[1] + r[2] > 0;
        std::vector<std::uint8_t> want(m.size(), 0);
        std::array<std::size_t, 3> lo{nx, ny, nz}, hi{0, 0, 0};
        std::size_t count = 0;
        const auto near = [](std::size_t a, std::size_t b, std::size_t rad) { return (a > b ? a - b : b - a) <= rad; };
        for (std::size_t k = 0; k < nz; ++k)
            for (std::size_t j = 0; j < ny; ++j)
                for (std::size_t i = 0; i < nx; ++i) {
                    const std::size_t at = (k * ny + j) * nx + i;
                    if (grows) {
                        for (std::size_t q = 0; q < m.size() && !want[at]; ++q)
                            if (m[q] && near(q % nx, i, r[0]) && near((q / nx) % ny, j, r[1]) &&
                                near(q / (nx * ny), k, r[2]))
                                want[at] = 1;
                    } else {
                        want[at] = m[at];
                    }
                    if (!want[at]) continue;
                    ++count;
                    lo = {std::min(lo[0], i), std::min(lo[1], j), std::min(lo[2], k)};
                    hi = {std::max(hi[0], i), std::max(hi[1], j), std::max(hi[2], k)};
                }
        const auto got = RegionMask::from_mask(v, m, "T", c.margin);
        ASSERT_EQ(got.has_value(), count > 0) << nx << 'x' << ny << 'x' << nz;
        if (!got) continue;
        EXPECT_EQ(got->mask, want) << nx << 'x' << ny << 'x' << nz << " margin " << c.margin;
        EXPECT_EQ(got->box_lo, lo) << nx << 'x' << ny << 'x' << nz;
        EXPECT_EQ(got->box_hi, hi) << nx << 'x' << ny << 'x' << nz;
        EXPECT_EQ(got->count, count) << nx << 'x' << ny << 'x' << nz;
    }
}

TEST(Sampling, RegionRestrictsEligibleVoxels) {
    const auto v = lattice_volume(10, 10, 10, {1, 1, 1});
    std::vector<std::uint8_t> m(1000, 0);
    m[(4 * 10 + 4) * 10 + 4] = 1;
    const auto r = RegionMask::from_mask(v, m, "pt", 1.0);
    RegImage im = image_of(10, 10, 10);
    im.prepare_sampling(0.0f, &*r);
    EXPECT_EQ(im.eligible.size(), 27u);
    EXPECT_EQ(im.eligible.front(), (3u * 10 + 3) * 10 + 3);
    // A level whose lattice misses the region gets nothing.
    im.origin = {100, 0, 0};
    im.prepare_sampling(0.0f, &*r);
    EXPECT_TRUE(im.eligible.empty());
}

TEST(RegResult, MetricLine) {
    RegistrationResult r;
    r.initial_metric = 1234.56;
    r.final_metric = 56.78;
    r.iterations = 400;
    r.elapsed_s = 12.34;
    EXPECT_EQ(r.metric_line(), "MSD 1234.6 \u25B6 56.8  (400 iters, 12.3 s)");
    r.metric = Metric::MutualInformation;
    r.initial_metric = -0.42;
    r.final_metric = -0.91;
    // Mutual information is a small number: four decimals, so that a change shows.
    EXPECT_EQ(r.metric_line(), "\u2212MI -0.4200 \u25B6 -0.9100  (400 iters, 12.3 s)");
    EXPECT_EQ(method_label(RegMethod::ElastixBSpline), "Deformable - rigid + B-spline FFD (elastix, ASGD)");
    EXPECT_EQ(method_label(RegMethod::Given), "Given - a transform matrix, not a recovered one");
}

}  // namespace
}  // namespace qrv::registration
