/*
 * Tests voxel-mask morphology: distance maps, growing and shrinking in millimetres, connected
 * pieces, hole filling, smoothing and persistence along an axis. Hand-counted examples are paired
 * with random grids, whose results are compared with slow direct loops or a union-find labelling
 * written here. The random generators have fixed seeds and are passed by reference, so an added
 * draw shifts the later cases of that test. Masks are flat arrays with x fastest, and a non-zero
 * byte counts as set. The closing tests cover refused lengths and equal bytes on 1 and 32 threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "base/par.hpp"
#include "masks/morphology.hpp"
#include "support/result_matchers.hpp"

namespace qrv::morphology {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The inverse used throughout is x = i % d[0], y = (i / d[0]) % d[1], z = i / (d[0] · d[1]). On a
// 3×3×3 grid (2, 2, 1) is 2 + 3 · (2 + 3 · 1) = 17.
std::size_t idx(const Dims& d, std::size_t x, std::size_t y, std::size_t z) { return x + d[0] * (y + d[1] * z); }

Mask random_mask(std::mt19937& rng, const Dims& d, double density) {
    std::bernoulli_distribution bit(density);
    Mask m(d[0] * d[1] * d[2]);
    for (auto& b : m) b = bit(rng) ? 1 : 0;
    return m;
}

Dims random_dims(std::mt19937& rng, std::size_t max) {
    // Sizes start at 1, so random cases never have an empty axis; empty grids are tested by hand.
    // The braced list draws x, y and z in that order, which keeps the sequence reproducible.
    std::uniform_int_distribution<std::size_t> size(1, max);
    return {size(rng), size(rng), size(rng)};
}

// Squared distance from every voxel to the nearest voxel with `feature(m[i])`, by brute force.
std::vector<double> brute_dist2(const Mask& m, const Dims& d, const Spacing& s, bool to_background) {
    // The comparison with to_background selects set voxels when it is false and clear ones when it
    // is true. If none qualify the list stays empty and every distance stays infinite. Work grows
    // with voxels times features, which is why the random grids are small.
    std::vector<std::array<double, 3>> features;
    for (std::size_t z = 0; z < d[2]; ++z)
        for (std::size_t y = 0; y < d[1]; ++y)
            for (std::size_t x = 0; x < d[0]; ++x)
                if ((m[idx(d, x, y, z)] != 0) != to_background) features.push_back({x * s[0], y * s[1], z * s[2]});
    std::vector<double> out(m.size(), std::numeric_limits<double>::infinity());
    for (std::size_t z = 0; z < d[2]; ++z)
        for (std::size_t y = 0; y < d[1]; ++y)
            for (std::size_t x = 0; x < d[0]; ++x) {
                double best = std::numeric_limits<double>::infinity();
                for (const auto& f : features) {
                    const double dx = x * s[0] - f[0], dy = y * s[1] - f[1], dz = z * s[2] - f[2];
                    best = std::min(best, dx * dx + dy * dy + dz * dz);
                }
                out[idx(d, x, y, z)] = best;
            }
    return out;
}

void expect_close_map(std::span<const float> got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Infinite expectations are handled first, because a difference of two infinities is NaN
        // and would fail the tolerance check. The sign is tested too, since minus infinity also
        // satisfies isinf.
        if (std::isinf(want[i])) {
            ASSERT_TRUE(std::isinf(got[i]) && got[i] > 0) << what << " at " << i << ": " << got[i];
            continue;
        }
        // The tolerance is purely relative, so where the expected distance is 0 the result has to
        // be exactly 0. A failed ASSERT leaves only this helper; the calling loop goes on with its
        // next case.
        ASSERT_LE(std::abs(double(got[i]) - want[i]), 1e-5 * want[i]) << what << " at " << i;
    }
}

std::vector<float> run_pass(std::vector<float> line, Side side, float step, int axis) {
    // The line becomes a grid of size 1 on the other two axes, so the same values can be run along
    // x, y or z. EXPECT is used because ASSERT cannot return from a function with a result.
    Dims d{1, 1, 1};
    d[axis] = line.size();
    EXPECT_TRUE(pass_along(line, d, axis, side, step));
    return line;
}

// ---- distance transform and ball morphology ---------------------------------------------------

TEST(DistanceTransform, MatchesBruteForceOnRandomMasks) {
    std::mt19937 rng(12345);
    const double spacings[] = {0.5, 0.98, 1.25, 3.0};
    const double densities[] = {0.002, 0.03, 0.2, 0.6, 0.97};
    std::uniform_int_distribution<int> pick(0, 3), pickd(0, 4);
    for (int t = 0; t < 300; ++t) {
        const Dims d = random_dims(rng, 24);
        const Spacing s{spacings[pick(rng)], spacings[pick(rng)], spacings[pick(rng)]};
        const Mask m = random_mask(rng, d, densities[pickd(rng)]);
        const std::string what = fmt::format("case {} dims {}x{}x{}", t, d[0], d[1], d[2]);
        auto fg = dist2_to_foreground(m, d, s);
        auto bg = dist2_to_background(m, d, s);
        ASSERT_TRUE(fg && bg);
        expect_close_map(*fg, brute_dist2(m, d, s, false), what + " foreground");
        expect_close_map(*bg, brute_dist2(m, d, s, true), what + " background");
    }
}

TEST(DistanceTransform, EmptyMaskIsInfiniteEverywhere) {
    const Dims d{5, 4, 3};
    const Mask empty(60, 0), full(60, 1);
    auto fg = dist2_to_foreground(empty, d, {1, 1, 1});
    auto bg = dist2_to_background(full, d, {1, 1, 1});
    ASSERT_TRUE(fg && bg);
    // With no feature to measure to, the distance is infinity rather than some large finite
    // number, so no finite radius can reach a voxel and the dilation below stays empty.
    for (float v : *fg) EXPECT_EQ(v, kInf);
    for (float v : *bg) EXPECT_EQ(v, kInf);
    auto dil = dilate_mm(empty, d, {1, 1, 1}, 3.0);
    ASSERT_TRUE(dil);
    EXPECT_EQ(count_set(*dil), 0u);
}

TEST(DistanceTransform, UnusableSpacingSkipsItsAxis) {
    // One feature at (1, 1, 1) of a 3×3×3 grid; the y spacing is unusable in several ways.
    const Dims d{3, 3, 3};
    Mask m(27, 0);
    m[idx(d, 1, 1, 1)] = 1;
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        auto map = dist2_to_foreground(m, d, {2.0, bad, 1.0});
        ASSERT_TRUE(map);
        for (std::size_t z = 0; z < 3; ++z)
            for (std::size_t y = 0; y < 3; ++y)
                for (std::size_t x = 0; x < 3; ++x) {
                    const float v = (*map)[idx(d, x, y, z)];
                    // An unusable spacing means nothing travels along y, so rows y = 0 and y = 2
                    // stay infinite. In the row of the feature the x step of 2 gives 4 · (x - 1)²
                    // plus (z - 1)², small whole numbers that floats hold exactly.
                    if (y != 1)
                        EXPECT_EQ(v, kInf) << bad;
                    else
                        EXPECT_EQ(v, 4.0f * (x - 1.0f) * (x - 1.0f) + (z - 1.0f) * (z - 1.0f)) << bad;
                }
    }
}

TEST(DistancePass, LineExamples) {
    // A pass replaces each value by the minimum of in[p] + ((q - p) · step)² over the allowed
    // positions p. Lower admits p ≤ q, Upper p ≥ q, and Both every p. For {4, 0}, Upper gives the
    // first entry min(4, 0 + 1) = 1, while Lower lets it see only itself and leaves 4.
    struct Case {
        std::vector<float> in;
        Side side;
        std::vector<float> want;
    };
    const std::vector<Case> cases = {
        {{0, 9, kInf}, Side::Both, {0, 1, 4}},
        {{0, 9, kInf}, Side::Lower, {0, 1, 4}},
        {{0, 9, kInf}, Side::Upper, {0, 9, kInf}},
        {{4, 0}, Side::Lower, {4, 0}},
        {{4, 0}, Side::Upper, {1, 0}},
        {{4, 0}, Side::Both, {1, 0}},
        {{kInf, kInf, kInf}, Side::Both, {kInf, kInf, kInf}},
        {{kInf, kInf, kInf}, Side::Lower, {kInf, kInf, kInf}},
        {{kInf, kInf, kInf}, Side::Upper, {kInf, kInf, kInf}},
        {{kInf, 5, kInf, kInf}, Side::Both, {6, 5, 6, 9}},
        {{kInf, 5, kInf, kInf}, Side::Lower, {kInf, 5, 6, 9}},
        {{7}, Side::Upper, {7}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_EQ(run_pass(cases[c].in, cases[c].side, 1.0f, axis), cases[c].want)
                << "case " << c << " axis " << axis;
}

TEST(DistancePass, UnusableStepOrEmptyLineChangesNothing) {
    // The line would change under a usable step, for instance its infinite middle value would
    // become 1 with step 1 from the left, so an unchanged result shows that the step was rejected.
    const std::vector<float> line{0, kInf, 3};
    for (float step : {0.0f, -1.0f, kInf, std::nanf("")})
        for (Side side : {Side::Both, Side::Lower, Side::Upper}) EXPECT_EQ(run_pass(line, side, step, 0), line);
    // A grid with a zero size holds no values, and an empty vector matches it, so the call
    // succeeds with nothing to do.
    std::vector<float> none;
    EXPECT_TRUE(pass_along(none, {0, 4, 4}, 0, Side::Both, 1.0f));
}

TEST(DistancePass, GeneralValuesMatchBruteForce) {
    // Lower envelopes of arbitrary lines, both-sided and one-sided, in every axis direction.
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> val(0.0f, 50.0f), stepd(0.2f, 3.0f);
    // Of the ten kinds, three give infinity and one gives 0, so lines often contain gaps, several
    // minima and sometimes no finite value at all.
    std::uniform_int_distribution<int> len(1, 40), kind(0, 9);
    for (int t = 0; t < 400; ++t) {
        const std::size_t n = len(rng);
        std::vector<float> line(n);
        for (auto& v : line) {
            const int k = kind(rng);
            v = k < 3 ? kInf : (k == 3 ? 0.0f : val(rng));
        }
        const float step = stepd(rng);
        for (Side side : {Side::Both, Side::Lower, Side::Upper}) {
            for (int axis = 0; axis < 3; ++axis) {
                const auto got = run_pass(line, side, step, axis);
                for (std::size_t q = 0; q < n; ++q) {
                    double best = std::numeric_limits<double>::infinity();
                    for (std::size_t p = 0; p < n; ++p) {
                        // Positions on the excluded side and infinite sources contribute nothing.
                        // If none remain, best stays infinite and the result must be exactly
                        // infinity, not merely large.
                        if ((side == Side::Lower && p > q) || (side == Side::Upper && p < q) || std::isinf(line[p]))
                            continue;
                        const double dq = (double(q) - double(p)) * step;
                        best = std::min(best, double(line[p]) + dq * dq);
                    }
                    if (std::isinf(best))
                        ASSERT_EQ(got[q], kInf) << t;
                    else
                        ASSERT_NEAR(got[q], best, 1e-5 * best + 1e-5) << "case " << t << " q " << q;
                }
            }
        }
    }
}

TEST(BallMorphology, OneVoxelDilatedOnAnisotropicGrid) {
    const Dims d{7, 7, 5};
    Mask m(7 * 7 * 5, 0);
    m[idx(d, 3, 3, 2)] = 1;
    auto out = dilate_mm(m, d, {1, 1, 2.5}, 2.5);
    ASSERT_TRUE(out);
    // In the middle slice dx² + dy² ≤ 6.25 holds for 21 integer offsets. One slice away the 2.5 mm
    // step already uses the whole 6.25, so just the voxel directly above and the one directly
    // below join: 21 + 2 = 23.
    EXPECT_EQ(count_set(*out), 23u);
    for (std::size_t z = 0; z < 5; ++z)
        for (std::size_t y = 0; y < 7; ++y)
            for (std::size_t x = 0; x < 7; ++x) {
                const double dx = double(x) - 3, dy = double(y) - 3, dz = (double(z) - 2) * 2.5;
                EXPECT_EQ((*out)[idx(d, x, y, z)], dx * dx + dy * dy + dz * dz <= 6.25 ? 1 : 0);
            }
}

TEST(BallMorphology, ErosionIsTheComplementOfTheDilatedComplement) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> rad(0.3, 6.0);
    for (int t = 0; t < 40; ++t) {
        const Dims d = random_dims(rng, 16);
        const Mask m = random_mask(rng, d, 0.7);
        const Spacing s{0.98, 1.25, 3.0};
        const double r = rad(rng);
        // Both operations get the same radius: eroding the mask must equal growing its background
        // and inverting the result. The inverted mask is written as 0 and 1 so that it can be
        // compared byte for byte.
        Mask inv(m.size());
        for (std::size_t i = 0; i < m.size(); ++i) inv[i] = m[i] ? 0 : 1;
        auto er = erode_mm(m, d, s, r);
        auto di = dilate_mm(inv, d, s, r);
        ASSERT_TRUE(er && di);
        for (std::size_t i = 0; i < m.size(); ++i) ASSERT_EQ((*er)[i], (*di)[i] ? 0 : 1) << t;
        // Opening and closing are the compositions.
        auto op = open_mm(m, d, s, r);
        auto cl = close_mm(m, d, s, r);
        ASSERT_TRUE(op && cl);
        // Opening is erosion followed by dilation and closing the reverse. Swapping the two steps
        // would exchange the operations, so the order is checked against separately run steps.
        EXPECT_EQ(*op, *dilate_mm(*er, d, s, r));
        EXPECT_EQ(*cl, *erode_mm(*dilate_mm(m, d, s, r), d, s, r));
    }
}

TEST(BallMorphology, ExactRadiusAndGridFaces) {
    // On a line of 9 voxels, spacing 2: the voxel exactly 4 mm away is added by dilation and a set
    // voxel exactly 4 mm from background is removed by erosion.
    const Dims d{9, 1, 1};
    Mask one(9, 0);
    one[4] = 1;
    // Four millimetres are two voxels here. Dilation turns index 4 into 2 to 6; the erosion below
    // starts from 1 to 7, with background at 0 and 8, and keeps 3 to 5.
    EXPECT_EQ(*dilate_mm(one, d, {2, 1, 1}, 4.0), (Mask{0, 0, 1, 1, 1, 1, 1, 0, 0}));
    const Mask run{0, 1, 1, 1, 1, 1, 1, 1, 0};
    EXPECT_EQ(*erode_mm(run, d, {2, 1, 1}, 4.0), (Mask{0, 0, 0, 1, 1, 1, 0, 0, 0}));
    // The outside of the grid is not background: a full grid survives any erosion.
    const Dims g{6, 5, 4};
    const Mask full(120, 1);
    EXPECT_EQ(*erode_mm(full, g, {1, 1, 1}, 10.0), full);
    // Opening depends on the same border rule: the erosion removes nothing, so the dilation starts
    // from a full grid.
    EXPECT_EQ(*open_mm(full, g, {1, 1, 1}, 2.0), full);
}

TEST(BallMorphology, NonPositiveRadiusReturnsTheBytesUnchanged) {
    const Dims d{3, 2, 1};
    // Values other than 0 and 1 show that a radius of zero, below zero or NaN returns a copy,
    // where 7 and 255 survive, instead of a rewritten 0/1 mask.
    const Mask m{0, 7, 255, 0, 1, 2};
    for (double r : {0.0, -1.0, std::nan("")}) {
        EXPECT_EQ(*dilate_mm(m, d, {1, 1, 1}, r), m);
        EXPECT_EQ(*erode_mm(m, d, {1, 1, 1}, r), m);
        EXPECT_EQ(*open_mm(m, d, {1, 1, 1}, r), m);
        EXPECT_EQ(*close_mm(m, d, {1, 1, 1}, r), m);
    }
    // Half a millimetre reaches no neighbour at 1 mm spacing, but the radius is positive, so the
    // operation does run and its output is reduced to 0 and 1.
    const Mask grown = *dilate_mm(m, d, {1, 1, 1}, 0.5);
    for (auto b : grown) EXPECT_LE(b, 1);
}

TEST(BallMorphology, CountSet) {
    EXPECT_EQ(count_set({}), 0u);
    const Mask m{0, 1, 0, 200, 255, 0};
    EXPECT_EQ(count_set(m), 3u);
    Mask big(3'000'001, 0);
    // Every third index from 0 to 3,000,000 is set, which makes 1,000,001. The last one is the
    // final element, so a count that split the array and dropped its tail would come out one
    // short.
    for (std::size_t i = 0; i < big.size(); i += 3) big[i] = 9;
    EXPECT_EQ(count_set(big), 1'000'001u);
}

TEST(Lines, EnumerationCoversEveryVoxelOnce) {
    const Dims d{4, 3, 5};
    // Axis 7 stands for an out-of-range axis, which is treated as z: its stride is 4 · 3 = 12, the
    // size of one slice.
    for (int axis : {0, 1, 2, 7}) {
        const Lines l = lines_along(d, axis);
        std::vector<int> seen(60, 0);
        for (std::size_t s : l.starts)
            for (std::size_t i = 0; i < l.length; ++i) ++seen[s + i * l.stride];
        for (int c : seen) EXPECT_EQ(c, 1) << axis;
    }
    // Lines along y start at y = 0 for each x and z, so the starts are x + 12 · z: 0 to 3 in the
    // first slice, 12 to 15 in the next, 4 · 5 = 20 lines in all.
    const Lines y = lines_along(d, 1);
    EXPECT_EQ(y.length, 3u);
    EXPECT_EQ(y.stride, 4u);
    EXPECT_EQ(y.starts,
              (std::vector<std::size_t>{0, 1, 2, 3, 12, 13, 14, 15, 24, 25, 26, 27, 36, 37, 38, 39, 48, 49, 50, 51}));
    EXPECT_EQ(lines_along(d, 7).stride, 12u);
}

// ---- per-direction margins and extent ----------------------------------------------------------

// The dilation by six radii by brute force: a voxel is set when some set voxel reaches it with
// Σ (Δ·spacing / r)² ≤ 1, r being the radius of the direction of the offset on each axis. Returns
// the smallest such sum per voxel (so that callers can skip voxels too close to 1 to call).
std::vector<double> brute_radii(const Mask& m, const Dims& d, const Spacing& s, const Radii& r) {
    std::vector<double> best(m.size(), std::numeric_limits<double>::infinity());
    for (std::size_t f = 0; f < m.size(); ++f) {
        if (!m[f]) continue;
        const std::size_t fx = f % d[0], fy = (f / d[0]) % d[1], fz = f / (d[0] * d[1]);
        for (std::size_t z = 0; z < d[2]; ++z)
            for (std::size_t y = 0; y < d[1]; ++y)
                for (std::size_t x = 0; x < d[0]; ++x) {
                    const std::array<double, 3> delta{double(x) - double(fx), double(y) - double(fy),
                                                      double(z) - double(fz)};
                    double sum = 0;
                    for (int a = 0; a < 3; ++a) {
                        // An axis without an offset is skipped, so a radius of 0 there does not
                        // rule the voxel out. Any non-zero offset in a direction without a
                        // positive radius makes the sum infinite.
                        if (delta[a] == 0) continue;
                        // Radii come in pairs per axis, the negative direction first: r[0] is
                        // towards -x and r[1] towards +x. With r[0] = 2 and 1 mm spacing, an
                        // offset of -2 adds (2 / 2)² = 1, just on the surface.
                        const double rad = r[2 * a + (delta[a] > 0 ? 1 : 0)];
                        const double t = rad > 0 ? delta[a] * s[a] / rad : std::numeric_limits<double>::infinity();
                        sum += t * t;
                    }
                    double& b = best[idx(d, x, y, z)];
                    b = std::min(b, sum);
                }
    }
    return best;
}

TEST(Margins, OneVoxelWithUnequalRadiiIsTheOctantEllipsoid) {
    const Dims d{15, 15, 1};
    Mask m(225, 0);
    m[idx(d, 7, 7, 0)] = 1;
    const Radii r{2, 5, 3, 1, 0, 0};
    auto out = dilate_radii(m, d, {1, 1, 1}, r);
    ASSERT_TRUE(out);
    // By rows relative to the voxel: offset 0 spans x from -2 to 5 and holds 8, offset -1 holds 6,
    // -2 holds 5, -3 holds 1 and +1 holds 1, together 21.
    EXPECT_EQ(count_set(*out), 21u);
    const auto want = brute_radii(m, d, {1, 1, 1}, r);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*out)[i], want[i] <= 1.0 ? 1 : 0) << i;
    // These pin down which radius belongs to which direction: 2 towards -x reaches x = 5, 5
    // towards +x reaches 12 but not 13, 3 towards -y reaches y = 4, and 1 towards +y reaches 8 but
    // not 9.
    EXPECT_EQ((*out)[idx(d, 5, 7, 0)], 1);
    EXPECT_EQ((*out)[idx(d, 12, 7, 0)], 1);
    EXPECT_EQ((*out)[idx(d, 13, 7, 0)], 0);
    EXPECT_EQ((*out)[idx(d, 7, 4, 0)], 1);
    EXPECT_EQ((*out)[idx(d, 7, 8, 0)], 1);
    EXPECT_EQ((*out)[idx(d, 7, 9, 0)], 0);
}

TEST(Margins, EqualRadiiAndSymmetricVersusOctantCase) {
    const Dims d{15, 15, 1};
    Mask m(225, 0);
    m[idx(d, 7, 7, 0)] = 1;
    // The integer offsets with x² + y² ≤ 9 number 29.
    EXPECT_EQ(count_set(*dilate_radii(m, d, {1, 1, 1}, {3, 3, 3, 3, 0, 0})), 29u);

    const Dims g{12, 8, 1};
    Mask two(96, 0);
    two[idx(g, 3, 1, 0)] = 1;
    two[idx(g, 6, 2, 0)] = 1;
    auto sym = dilate_radii(two, g, {1, 1, 1}, {2, 2, 2, 2, 0, 0});
    // One radius is larger by 2e-9, enough to make the radii unequal but too little to add a
    // voxel, so both ways of computing must give the same mask.
    auto oct = dilate_radii(two, g, {1, 1, 1}, {2, 2.000000002, 2, 2, 0, 0});
    ASSERT_TRUE(sym && oct);
    // Each disc of radius 2 holds 13 voxels. The one at (3, 1) loses (3, -1) to the border, and
    // the two share (4, 2) and (5, 1), so 12 + 13 - 2 = 23.
    EXPECT_EQ(count_set(*sym), 23u);
    EXPECT_EQ(*sym, *oct);
    EXPECT_EQ((*sym)[idx(g, 7, 1, 0)], 1);
    EXPECT_EQ((*sym)[idx(g, 2, 2, 0)], 1);
}

TEST(Margins, OneDirectionOnly) {
    // A U: base row y = 1, x = 2..8; arms x = 2 and x = 8 rising to y = 5.
    const Dims d{11, 12, 1};
    Mask u(132, 0);
    for (std::size_t x = 2; x <= 8; ++x) u[idx(d, x, 1, 0)] = 1;
    for (std::size_t y = 1; y <= 5; ++y) u[idx(d, 2, y, 0)] = u[idx(d, 8, y, 0)] = 1;
    // Only the +y radius is positive. Nothing may spread sideways or downwards, so the gap between
    // the arms closes just from the base upwards.
    auto out = dilate_radii(u, d, {1, 1, 1}, {0, 0, 0, 3, 0, 0});
    ASSERT_TRUE(out);
    for (std::size_t y = 0; y < 12; ++y)
        for (std::size_t x = 0; x < 11; ++x) {
            bool want = x >= 2 && x <= 8 && y >= 1 && y <= 4;       // base thickened between the arms
            want = want || ((x == 2 || x == 8) && y >= 1 && y <= 8);  // arms grown by 3 rows
            EXPECT_EQ((*out)[idx(d, x, y, 0)], want ? 1 : 0) << x << "," << y;
        }
}

TEST(Margins, GridBorderFaces) {
    const Dims d{10, 6, 1};
    Mask m(60, 0);
    for (std::size_t y = 0; y < 6; ++y)
        for (std::size_t x = 0; x <= 5; ++x) m[idx(d, x, y, 0)] = 1;
    // Requires all rows to be alike and the set columns to form one run starting at x = 0, so that
    // the last set column describes the whole mask.
    auto columns = [&](const Mask& r) {
        std::size_t last = 0;
        for (std::size_t x = 0; x < 10; ++x) {
            for (std::size_t y = 0; y < 6; ++y) EXPECT_EQ(r[idx(d, x, y, 0)], r[idx(d, x, 0, 0)]);
            if (r[idx(d, x, 0, 0)]) last = x;
            if (x > 0 && r[idx(d, x, 0, 0)]) {
                EXPECT_TRUE(r[idx(d, x - 1, 0, 0)]);
            }
        }
        EXPECT_TRUE(r[0]);
        return last;
    };
    // The radius towards +x peels the +x face, from column 5 back to 3. With the radius towards -x
    // the mask keeps column 5, since its other face lies on the grid border and no background is
    // there to eat into it.
    EXPECT_EQ(columns(*erode_radii(m, d, {1, 1, 1}, {0, 2, 0, 0, 0, 0})), 3u);
    EXPECT_EQ(columns(*erode_radii(m, d, {1, 1, 1}, {2, 0, 0, 0, 0, 0})), 5u);
    EXPECT_EQ(columns(*dilate_radii(m, d, {1, 1, 1}, {0, 2, 0, 0, 0, 0})), 7u);
    EXPECT_EQ(columns(*dilate_radii(m, d, {1, 1, 1}, {2, 0, 0, 0, 0, 0})), 5u);
    const Mask full(60, 1);
    EXPECT_EQ(*erode_radii(full, d, {1, 1, 1}, {1, 2, 3, 4, 5, 6}), full);
    EXPECT_EQ(*erode_radii(full, d, {1, 1, 1}, {3, 3, 3, 3, 3, 3}), full);
}

TEST(Margins, NoMarginAndZeroSpacing) {
    const Dims d{3, 2, 1};
    const Mask m{0, 7, 255, 0, 1, 2};
    // Negative radii count as none, so with no positive radius the original bytes come back, as
    // they do for a non-positive ball radius.
    EXPECT_EQ(*dilate_radii(m, d, {1, 1, 1}, {0, -1, 0, 0, -3, 0}), m);
    EXPECT_EQ(*erode_radii(m, d, {1, 1, 1}, {0, 0, 0, 0, 0, 0}), m);
    // Spacing 0 along x: nothing grows along x, y still grows.
    const Dims g{5, 5, 1};
    Mask one(25, 0);
    one[12] = 1;
    // The first set is equal in opposite directions and the second is not, so zero spacing is
    // tried with both kinds of radii. In the second, +y has radius 1: rows 0 to 3 are set and row
    // 4 is not.
    for (const Radii& r : {Radii{2, 2, 2, 2, 0, 0}, Radii{2, 3, 2, 1, 0, 0}}) {
        auto out = dilate_radii(one, g, {0, 1, 1}, r);
        ASSERT_TRUE(out);
        for (std::size_t y = 0; y < 5; ++y)
            for (std::size_t x = 0; x < 5; ++x)
                EXPECT_EQ((*out)[idx(g, x, y, 0)],
                          x == 2 && (y == 2 || (y < 2 ? 2 - y <= r[2] : y - 2 <= r[3])) ? 1 : 0);
    }
}

TEST(Margins, RandomMasksMatchBruteForce) {
    std::mt19937 rng(99);
    // Zero is listed twice so that about a third of the directions have no margin, which mixes
    // one-sided and flat shapes into the cases.
    const double radii_set[] = {0, 0, 0.7, 1.3, 2.6, 4.1};
    const double spacings[] = {0.5, 0.98, 1.25, 3};
    std::uniform_int_distribution<int> pr(0, 5), ps(0, 3);
    for (int t = 0; t < 120; ++t) {
        const Dims d = random_dims(rng, 10);
        const Mask m = random_mask(rng, d, t % 3 == 0 ? 0.03 : 0.3);
        Radii r;
        for (auto& v : r) v = radii_set[pr(rng)];
        if (t % 4 == 0) r = {r[0], r[0], r[2], r[2], r[4], r[4]};  // the symmetric path
        const Spacing s{spacings[ps(rng)], spacings[ps(rng)], spacings[ps(rng)]};
        auto out = dilate_radii(m, d, s, r);
        ASSERT_TRUE(out);
        const bool none = std::none_of(r.begin(), r.end(), [](double v) { return v > 0; });
        const auto want = brute_radii(m, d, s, r);
        for (std::size_t i = 0; i < m.size(); ++i) {
            // Without a positive radius the expected result is the input itself, which brute_radii
            // also gives; testing it apart avoids the tolerance logic.
            if (none) {
                ASSERT_EQ((*out)[i], m[i]);
                continue;
            }
            if (std::abs(want[i] - 1.0) < 1e-5) continue;  // too close to the surface to call in f32
            ASSERT_EQ((*out)[i], want[i] <= 1.0 ? 1 : 0) << "case " << t << " voxel " << i;
        }
        // Erosion: the complement of the dilated complement with the radii mirrored.
        Mask inv(m.size());
        for (std::size_t i = 0; i < m.size(); ++i) inv[i] = m[i] ? 0 : 1;
        auto er = erode_radii(m, d, s, r);
        // Each pair is swapped because shrinking a +x face by r[1] means that the background
        // beyond it grows by r[1] towards -x.
        auto di = dilate_radii(inv, d, s, {r[1], r[0], r[3], r[2], r[5], r[4]});
        ASSERT_TRUE(er && di);
        for (std::size_t i = 0; i < m.size(); ++i) ASSERT_EQ((*er)[i], none ? m[i] : ((*di)[i] ? 0 : 1));
    }
}

TEST(Extent, BoxesAndCounts) {
    const Dims d{6, 7, 9};
    Mask m(6 * 7 * 9, 0);
    Extent e = mask_extent(m, d);
    EXPECT_FALSE(e.box);
    EXPECT_EQ(e.count, 0u);
    // An empty mask is accepted with a non-empty grid: the extent has no error to report, only an
    // absent box.
    EXPECT_FALSE(mask_extent({}, d).box);

    m[idx(d, 3, 2, 5)] = 4;
    e = mask_extent(m, d);
    ASSERT_TRUE(e.box);
    // Both corners are inclusive, so a single voxel gives the same corner twice. Its value 4 adds
    // one to the count, not four.
    EXPECT_EQ(e.box->first, (Corner{3, 2, 5}));
    EXPECT_EQ(e.box->second, (Corner{3, 2, 5}));
    EXPECT_EQ(e.count, 1u);

    m.assign(m.size(), 0);
    m[idx(d, 1, 5, 2)] = 1;
    m[idx(d, 4, 0, 7)] = 1;
    e = mask_extent(m, d);
    ASSERT_TRUE(e.box);
    // Each corner is built axis by axis: the lowest x comes from the first voxel and the lowest y
    // from the second, so neither corner has to be a set voxel.
    EXPECT_EQ(e.box->first, (Corner{1, 0, 2}));
    EXPECT_EQ(e.box->second, (Corner{4, 5, 7}));
    EXPECT_EQ(e.count, 2u);

    // Any length: a final short slice counts, and a brute-force check on random masks.
    const Mask ragged{0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Slices hold four values here, so index 8 is the first and only value of slice 2. The nine
    // values need not fill the stated 99 slices.
    e = mask_extent(ragged, {2, 2, 99});
    EXPECT_EQ(e.box->first, (Corner{0, 0, 2}));
    std::mt19937 rng(3);
    for (int t = 0; t < 50; ++t) {
        const Dims g = random_dims(rng, 12);
        const Mask r = random_mask(rng, g, 0.01);
        e = mask_extent(r, g);
        // The lower corner starts at the largest unsigned value and the upper at 0, so the first
        // set voxel replaces both. With no set voxel they are meaningless and are not compared.
        Corner lo{~0ul, ~0ul, ~0ul}, hi{0, 0, 0};
        std::size_t count = 0;
        for (std::size_t i = 0; i < r.size(); ++i)
            if (r[i]) {
                const Corner c{i % g[0], (i / g[0]) % g[1], i / (g[0] * g[1])};
                for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
                ++count;
            }
        EXPECT_EQ(e.count, count);
        ASSERT_EQ(bool(e.box), count > 0);
        if (count) {
            EXPECT_EQ(e.box->first, lo);
            EXPECT_EQ(e.box->second, hi);
        }
    }
}

// ---- connectivity ------------------------------------------------------------------------------

struct UnionFind {
    // A parent never has a higher index than its child. This makes the root of a set its lowest
    // index, which the component test uses as the key and for the order of equal sizes.
    std::vector<std::size_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    // Each step points a node at its grandparent while walking up, so chains shorten with use. The
    // lookup therefore changes the structure, though not which root a node has.
    std::size_t find(std::size_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    }
    void join(std::size_t a, std::size_t b) {
        a = find(a), b = find(b);
        // The larger root is hung under the smaller one, never by size or rank; anything else
        // would break the lowest-index rule.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

// Joins face neighbours for which `same(i, j)` holds, on the 6-neighbourhood.
template <class Same>
UnionFind label(const Dims& d, Same same) {
    UnionFind uf(d[0] * d[1] * d[2]);
    for (std::size_t z = 0; z < d[2]; ++z)
        for (std::size_t y = 0; y < d[1]; ++y)
            for (std::size_t x = 0; x < d[0]; ++x) {
                const std::size_t i = idx(d, x, y, z);
                // Looking only at the next voxel on each axis visits each face-sharing pair once.
                // The bound test keeps the end of one row from being joined to the start of the
                // next.
                if (x + 1 < d[0] && same(i, idx(d, x + 1, y, z))) uf.join(i, idx(d, x + 1, y, z));
                if (y + 1 < d[1] && same(i, idx(d, x, y + 1, z))) uf.join(i, idx(d, x, y + 1, z));
                if (z + 1 < d[2] && same(i, idx(d, x, y, z + 1))) uf.join(i, idx(d, x, y, z + 1));
            }
    return uf;
}

TEST(Components, MatchUnionFindOnRandomMasks) {
    std::mt19937 rng(2024);
    const double densities[] = {0.05, 0.3, 0.5, 0.7};
    std::uniform_int_distribution<int> pd(0, 3);
    for (int t = 0; t < 200; ++t) {
        const Dims d = random_dims(rng, 14);
        const Mask m = random_mask(rng, d, densities[pd(rng)]);
        auto pieces = components(m, d);
        ASSERT_TRUE(pieces);
        UnionFind uf = label(d, [&](std::size_t a, std::size_t b) { return m[a] && m[b]; });
        // Oracle pieces keyed by their lowest index (the union-find root is the lowest index).
        std::map<std::size_t, std::vector<std::uint32_t>> want;
        for (std::size_t i = 0; i < m.size(); ++i)
            if (m[i]) want[uf.find(i)].push_back(static_cast<std::uint32_t>(i));
        ASSERT_EQ(pieces->size(), want.size()) << t;
        std::vector<std::pair<std::size_t, std::size_t>> order;  // (−size, lowest index)
        for (auto& [root, v] : want) order.push_back({v.size(), root});
        // The map yields roots in ascending order and the sort is stable, so pieces go from
        // largest to smallest, with equal sizes ordered by lowest index.
        std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
        for (std::size_t p = 0; p < pieces->size(); ++p) {
            const Component& c = (*pieces)[p];
            const auto& w = want[order[p].second];
            ASSERT_EQ(c.voxels.front(), order[p].second) << t;
            // Only the first voxel of a piece is fixed, as its lowest index. The rest may come in
            // any order, so a sorted copy is compared.
            std::vector<std::uint32_t> got = c.voxels;
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, w) << t;
            Corner lo{~0ul, ~0ul, ~0ul}, hi{0, 0, 0};
            for (std::uint32_t v : w) {
                const Corner q{v % d[0], (v / d[0]) % d[1], v / (d[0] * d[1])};
                for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], q[a]), hi[a] = std::max(hi[a], q[a]);
            }
            EXPECT_EQ(c.min_corner, lo);
            EXPECT_EQ(c.max_corner, hi);
        }
    }
}

TEST(Components, EdgeAndCornerContactSeparateAndTiesByLowestIndex) {
    const Dims d{3, 3, 3};
    Mask m(27, 0);
    m[idx(d, 0, 0, 0)] = 1;
    m[idx(d, 1, 1, 0)] = 1;  // edge contact
    m[idx(d, 2, 2, 1)] = 1;  // corner contact with (1, 1, 0)
    auto p = components(m, d);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 3u);
    // The three voxels touch only at edges or corners, so each is a piece of its own. Equal sizes
    // leave the order to the indices 0, 4 and 17.
    EXPECT_EQ((*p)[0].voxels, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ((*p)[1].voxels, (std::vector<std::uint32_t>{4}));
    EXPECT_EQ((*p)[2].voxels, (std::vector<std::uint32_t>{17}));
    EXPECT_EQ((*p)[2].min_corner, (Corner{2, 2, 1}));
    EXPECT_EQ((*p)[2].max_corner, (Corner{2, 2, 1}));
    EXPECT_TRUE(components(Mask(27, 0), d)->empty());
    EXPECT_TRUE(components({}, {0, 5, 5})->empty());
}

// Holes of a mask by union-find over background: background not joined to the border.
Mask oracle_fill(const Mask& m, const Dims& d, int axis, bool three_d) {
    // Axis numbers above 2 are read as z, in line with lines_along.
    const int a = axis > 2 ? 2 : axis;
    UnionFind uf = label(d, [&](std::size_t i, std::size_t j) {
        if (m[i] || m[j]) return false;
        if (three_d) return true;
        // Only within a slice across `a`: the coordinate along a must match.
        const Corner ci{i % d[0], (i / d[0]) % d[1], i / (d[0] * d[1])};
        const Corner cj{j % d[0], (j / d[0]) % d[1], j / (d[0] * d[1])};
        return ci[a] == cj[a];
    });
    // Holds the roots of background regions that reach the border. For slices only the two
    // in-plane axes count as border, so a region is not open merely because its slice is the first
    // or last.
    std::set<std::size_t> outside;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const Corner c{i % d[0], (i / d[0]) % d[1], i / (d[0] * d[1])};
        bool border = false;
        for (int k = 0; k < 3; ++k)
            if ((three_d || k != a) && (c[k] == 0 || c[k] + 1 == d[k])) border = true;
        if (border && !m[i]) outside.insert(uf.find(i));
    }
    // Set bytes are copied as they are and only enclosed background becomes 1, so filling never
    // clears a voxel.
    Mask out = m;
    for (std::size_t i = 0; i < m.size(); ++i)
        if (!m[i] && !outside.count(uf.find(i))) out[i] = 1;
    return out;
}

TEST(HoleFilling, MatchesUnionFindOnRandomMasks) {
    std::mt19937 rng(8);
    for (int t = 0; t < 150; ++t) {
        const Dims d = random_dims(rng, 12);
        const Mask m = random_mask(rng, d, 0.55);
        // Filling works in place, so each variant gets its own copy and the untouched mask remains
        // for the oracle.
        Mask three = m;
        ASSERT_TRUE(fill_holes_3d(three, d));
        ASSERT_EQ(three, oracle_fill(m, d, 2, true)) << t;
        for (int axis : {0, 1, 2, 5}) {
            Mask two = m;
            ASSERT_TRUE(fill_holes_2d(two, d, axis));
            ASSERT_EQ(two, oracle_fill(m, d, axis, false)) << t << " axis " << axis;
        }
    }
}

TEST(HoleFilling, RingsTubesAndCavities) {
    // Slice rings: edge-connected ring filled, ring with a gap not filled, diagonal ring filled.
    const Dims d{7, 7, 1};
    auto ring = [&](bool gap, bool diagonal) {
        Mask m(49, 0);
        // The diagonal ring is joined only at corners. It still closes, because background is
        // followed across faces and cannot slip between two voxels that meet at a corner.
        if (diagonal) {
            for (auto [x, y] :
                 std::vector<std::pair<int, int>>{{3, 1}, {4, 2}, {5, 3}, {4, 4}, {3, 5}, {2, 4}, {1, 3}, {2, 2}})
                m[idx(d, x, y, 0)] = 1;
        } else {
            for (std::size_t i = 1; i <= 5; ++i)
                m[idx(d, i, 1, 0)] = m[idx(d, i, 5, 0)] = m[idx(d, 1, i, 0)] = m[idx(d, 5, i, 0)] = 1;
            if (gap) m[idx(d, 3, 1, 0)] = 0;
        }
        EXPECT_TRUE(fill_holes_2d(m, d, 2));
        return m[idx(d, 3, 3, 0)];
    };
    EXPECT_EQ(ring(false, false), 1);
    EXPECT_EQ(ring(true, false), 0);
    EXPECT_EQ(ring(false, true), 1);

    // A tube open at both ends along z: every slice is a closed ring.
    const Dims t{5, 5, 6};
    Mask tube(150, 0);
    for (std::size_t z = 0; z < 6; ++z)
        for (std::size_t i = 1; i <= 3; ++i)
            tube[idx(t, i, 1, z)] = tube[idx(t, i, 3, z)] = tube[idx(t, 1, i, z)] = tube[idx(t, 3, i, z)] = 1;
    Mask two = tube, three = tube;
    ASSERT_TRUE(fill_holes_2d(two, t, 2));
    ASSERT_TRUE(fill_holes_3d(three, t));
    // Slice by slice the centre is enclosed and gets filled, but in 3D the channel leads out
    // through both end faces, so the tube must come back unchanged.
    for (std::size_t z = 0; z < 6; ++z) EXPECT_EQ(two[idx(t, 2, 2, z)], 1);
    EXPECT_EQ(three, tube);

    // A cavity whose only contact with outside background is a corner is filled in 3D.
    const Dims c{5, 5, 5};
    Mask shell(125, 0);
    for (std::size_t z = 1; z <= 3; ++z)
        for (std::size_t y = 1; y <= 3; ++y)
            for (std::size_t x = 1; x <= 3; ++x) shell[idx(c, x, y, z)] = (x == 2 && y == 2 && z == 2) ? 0 : 1;
    shell[idx(c, 3, 3, 3)] = 0;  // corner notch: touches (2,2,2) only at a corner
    shell[idx(c, 2, 2, 2)] = 0;
    Mask filled = shell;
    ASSERT_TRUE(fill_holes_3d(filled, c));
    EXPECT_EQ(filled[idx(c, 2, 2, 2)], 1);
    // The notch shares faces with background outside the block, so it stays clear although the
    // cavity diagonal to it is filled.
    EXPECT_EQ(filled[idx(c, 3, 3, 3)], 0);

    // A one-voxel-wide slice never gets anything filled; an all-background mask stays.
    Mask thin{1, 0, 1};
    // The clear voxel lies between two set ones in x, but the slice is one voxel high, so it is
    // itself on the border in y and counts as open.
    ASSERT_TRUE(fill_holes_2d(thin, {3, 1, 1}, 2));
    EXPECT_EQ(thin, (Mask{1, 0, 1}));
    Mask empty(27, 0);
    ASSERT_TRUE(fill_holes_3d(empty, {3, 3, 3}));
    ASSERT_TRUE(fill_holes_2d(empty, {3, 3, 3}, 1));
    EXPECT_EQ(empty, Mask(27, 0));
}

TEST(Touches, FaceNeighboursOnly) {
    const Dims d{3, 3, 3};
    Mask m(27, 0);
    m[idx(d, 1, 1, 1)] = 1;
    auto t = [&](std::vector<std::uint32_t> v) { return *touches(v, m, d); };
    EXPECT_FALSE(t({}));
    EXPECT_TRUE(t({static_cast<std::uint32_t>(idx(d, 1, 1, 0))}));
    EXPECT_FALSE(t({static_cast<std::uint32_t>(idx(d, 0, 0, 1))}));  // edge contact only
    // A listed voxel does not touch the mask by being part of it; a face neighbour has to be set.
    EXPECT_FALSE(t({static_cast<std::uint32_t>(idx(d, 1, 1, 1))}));  // itself set, no set neighbour
    EXPECT_FALSE(t({0, 2, 26}));
    EXPECT_FALSE(*touches(std::vector<std::uint32_t>{5}, Mask(27, 0), d));
    // Wrapping at a row end is not adjacency: (2, 0, 0) and (0, 1, 0) are consecutive indices.
    Mask w(27, 0);
    w[idx(d, 0, 1, 0)] = 1;
    // Index 2 ends a row and index 3, the set one, starts the next. A test by index ± 1 alone
    // would wrongly call them neighbours.
    EXPECT_FALSE(*touches(std::vector<std::uint32_t>{2}, w, d));
    // Many listed voxels, one of them touching, far into the list.
    std::vector<std::uint32_t> many(100000, 26);
    // The filler index 26 is a corner of the grid without a set neighbour, so the answer hangs on
    // this single entry.
    many[77777] = static_cast<std::uint32_t>(idx(d, 1, 2, 1));
    EXPECT_TRUE(*touches(many, m, d));
    // Index 27 is one past the last voxel. The entry 3 before it is valid, and the whole list is
    // refused rather than the bad entry skipped.
    auto bad = touches(std::vector<std::uint32_t>{3, 27}, m, d);
    EXPECT_THAT(bad,
                testing::FailsWith(ErrorKind::InvalidArgument, "voxel index 27 lies outside the grid of 27 voxels"));
}

TEST(SurfaceVoxels, Visits) {
    std::vector<Corner> got;
    auto collect = [&](std::size_t x, std::size_t y, std::size_t z) { got.push_back({x, y, z}); };
    const Mask full(27, 1);
    for_each_surface_voxel(full, {3, 3, 3}, collect);
    // Here the outside of the grid does expose a voxel, unlike in erosion: a full 3×3×3 grid has
    // 27 - 1 = 26 surface voxels.
    EXPECT_EQ(got.size(), 26u);
    EXPECT_TRUE(std::find(got.begin(), got.end(), Corner{1, 1, 1}) == got.end());
    // Voxels are visited in memory order, with z as the slowest coordinate, so the comparison
    // looks at z, then y, then x.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Corner& a, const Corner& b) {
        return std::tie(a[2], a[1], a[0]) < std::tie(b[2], b[1], b[0]);
    }));
    got.clear();
    Mask slab(5 * 5 * 1, 1);
    slab[3] = 0;
    for_each_surface_voxel(slab, {5, 5, 1}, collect);
    // With one slice every voxel lies on the border in z, so all 24 set ones are visited.
    EXPECT_EQ(got.size(), 24u);
    got.clear();
    // A mask one value too short or too long leads to no visits instead of an error, the same
    // outcome as an empty mask.
    for_each_surface_voxel(Mask(26, 1), {3, 3, 3}, collect);
    for_each_surface_voxel(Mask(28, 1), {3, 3, 3}, collect);
    for_each_surface_voxel(Mask(27, 0), {3, 3, 3}, collect);
    EXPECT_TRUE(got.empty());
    // A 5×5×5 block with an inner voxel cleared exposes its six neighbours.
    Mask block(125, 1);
    block[idx({5, 5, 5}, 2, 2, 2)] = 0;
    for_each_surface_voxel(block, {5, 5, 5}, collect);
    // The outer layer has 125 - 27 = 98 voxels, and the cleared centre adds the six that share a
    // face with it.
    EXPECT_EQ(got.size(), 98u + 6u);
}

// ---- filters -----------------------------------------------------------------------------------

TEST(Blur, ThreeBoxPassesOnAnImpulse) {
    const Dims d{21, 1, 1};
    std::vector<float> f(21, 0.0f);
    f[10] = 1.0f;
    // Radius 1 averages three values. Starting from a single 1, the passes give 1 1 1, then 1 2 3
    // 2 1, then 1 3 6 7 6 3 1, over 3 · 3 · 3 = 27.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(box_pass(f, d, 0, 1));
    const float want[] = {1, 3, 6, 7, 6, 3, 1};
    for (std::size_t i = 0; i < 21; ++i) {
        const float w = (i >= 7 && i <= 13) ? want[i - 7] / 27.0f : 0.0f;
        EXPECT_NEAR(f[i], w, 1e-7f) << i;
    }
    // The same along the other axes.
    for (int axis : {1, 2}) {
        Dims g{1, 1, 1};
        g[axis] = 21;
        std::vector<float> h(21, 0.0f);
        h[10] = 1.0f;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(box_pass(h, g, axis, 1));
        // Equality is exact: the axis may change only where the values lie in memory, not the
        // order in which they are added.
        for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(h[i], f[i]);
    }
}

TEST(Blur, ConstantsEdgesAndSkippedAxes) {
    const Dims d{9, 8, 7};
    std::vector<float> c(9 * 8 * 7, 3.25f);
    auto b = blur_mm(c, d, {1, 1, 1}, 2.0);
    ASSERT_TRUE(b);
    // A constant field must stay constant right up to the faces; treating the outside as 0 would
    // darken the edges.
    for (float v : *b) EXPECT_NEAR(v, 3.25f, 1e-5f);
    std::vector<float> one{5.0f};
    // The radius is larger than the line, and the average must still come out as the single value.
    ASSERT_TRUE(box_pass(one, {1, 1, 1}, 0, 4));
    EXPECT_EQ(one[0], 5.0f);

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> val(-100, 100);
    std::vector<float> f(9 * 8 * 7);
    for (auto& v : f) v = val(rng);
    for (double sigma : {0.0, -1.0, std::nan("")}) EXPECT_EQ(*blur_mm(f, d, {1, 1, 1}, sigma), f);
    EXPECT_EQ(*blur_mm(f, d, {1, 1, 1}, 0.55), f);  // below about 0.559 voxels on every axis
    // σ/s = 2 gives radius 2 along x; an unusable spacing leaves y alone; σ/s = 0.5 skips z.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        auto got = blur_mm(f, d, {1, bad, 4}, 2.0);
        ASSERT_TRUE(got);
        std::vector<float> want = f;
        // The reference makes passes along x alone. A result that also touched y or z would
        // differ, since the field is random.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(box_pass(want, d, 0, 2));
        EXPECT_EQ(*got, want) << bad;
    }
    // Width table: σ/s = 1.5 → 3 (r 1), 3 → 7 (r 3), 5 → 11 (r 5).
    for (auto [ratio, r] : std::vector<std::pair<double, std::size_t>>{{1.5, 1}, {3, 3}, {5, 5}}) {
        auto got = blur_mm(f, d, {1, 1, 1}, ratio);
        std::vector<float> want = f;
        // All three passes on one axis are finished before the next axis starts. The comparison is
        // exact, so the reference has to round in the same order as the function under test.
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(box_pass(want, d, a, std::min<std::size_t>(r, d[a])));
        EXPECT_EQ(*got, want) << ratio;
    }
}

// Puts a column of m values along `axis` of a 3-wide grid (the other two sizes 3) at position (1, 1).
std::pair<Mask, Dims> column_along(int axis, const std::vector<int>& set_slices, std::size_t m) {
    Dims d{3, 3, 3};
    d[axis] = m;
    Mask mask(d[0] * d[1] * d[2], 0);
    for (int k : set_slices) {
        Corner c{1, 1, 1};
        c[axis] = k;
        mask[idx(d, c[0], c[1], c[2])] = 1;
    }
    return {mask, d};
}

// Reads back just the column at (1, 1) that column_along fills. Stray voxels elsewhere do not show
// here, which is why the test also compares the total count.
std::vector<int> kept_slices(const Mask& r, const Dims& d, int axis) {
    std::vector<int> kept;
    for (std::size_t k = 0; k < d[axis]; ++k) {
        Corner c{1, 1, 1};
        c[axis] = k;
        if (r[idx(d, c[0], c[1], c[2])]) kept.push_back(int(k));
    }
    return kept;
}

// Both ends are included, so range(0, 9) has ten entries; b below a gives none.
std::vector<int> range(int a, int b) {
    std::vector<int> v;
    for (int i = a; i <= b; ++i) v.push_back(i);
    return v;
}

TEST(Persistence, WindowExamplesAlongEveryAxis) {
    for (int axis = 0; axis < 3; ++axis) {
        Spacing s{1, 1, 1};
        s[axis] = 2.0;
        std::vector<int> runs = range(0, 9);
        for (int k : range(20, 29)) runs.push_back(k);
        auto [mask, d] = column_along(axis, runs, 100);
        auto r = axis_persistence(mask, d, s, axis, 10.0, 1.0);  // w = 5, q = 5
        ASSERT_TRUE(r);
        // The window reaches two slices to each side. Slice 7 sees 5 to 9 and stays, while slice 8
        // sees the gap at 10 and goes. At the start of the grid the window is shifted inwards, so
        // slices 0 and 1 see 0 to 4 and stay, whereas the second run loses 20 and 21.
        std::vector<int> want = range(0, 7);
        for (int k : range(22, 27)) want.push_back(k);
        EXPECT_EQ(kept_slices(*r, d, axis), want) << axis;
        EXPECT_EQ(count_set(*r), want.size());
    }
}

TEST(Persistence, DegenerateWindowsAndFractions) {
    auto [mask, d] = column_along(2, {1, 2, 5, 9}, 12);
    // A byte of 7 shows that the output is written as 1 and does not carry the input value over.
    mask[idx(d, 1, 1, 5)] = 7;
    const Spacing s{1, 1, 2};
    auto bin = [&](const Mask& m) {
        Mask b(m.size());
        for (std::size_t i = 0; i < m.size(); ++i) b[i] = m[i] ? 1 : 0;
        return b;
    };
    // One-slice windows return the set voxels as 1.
    EXPECT_EQ(*axis_persistence(mask, d, s, 2, 2.9, 1.0), bin(mask));
    EXPECT_EQ(*axis_persistence(mask, d, s, 2, 0.0, 0.5), bin(mask));
    EXPECT_EQ(*axis_persistence(mask, d, s, 2, -5.0, 1.0), bin(mask));
    EXPECT_EQ(*axis_persistence(mask, d, s, 2, 10.0, -1.0), bin(mask));
    EXPECT_EQ(*axis_persistence(mask, d, s, 2, 10.0, std::nan("")), bin(mask));
    // A fraction above 1 keeps nothing.
    EXPECT_EQ(count_set(*axis_persistence(mask, d, s, 2, 10.0, 1.01)), 0u);
    // A window longer than the grid is the whole column: 4 set voxels of 12.
    EXPECT_EQ(count_set(*axis_persistence(mask, d, s, 2, 1000.0, 0.3)), 4u);  // q = ceil(3.6)
    EXPECT_EQ(count_set(*axis_persistence(mask, d, s, 2, 1000.0, 0.35)), 0u);  // q = ceil(4.2)
    EXPECT_EQ(count_set(*axis_persistence(Mask{}, {0, 3, 3}, s, 2, 10.0, 1.0)), 0u);
}

TEST(Persistence, MatchesBruteForce) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> len(0, 12), frac(0, 1);
    for (int t = 0; t < 60; ++t) {
        const Dims d = random_dims(rng, 9);
        const Mask m = random_mask(rng, d, 0.6);
        const Spacing s{1.0, 0.8, 1.5};
        const int axis = t % 3;
        const double l = len(rng), f = frac(rng);
        auto r = axis_persistence(m, d, s, axis, l, f);
        ASSERT_TRUE(r);
        const std::size_t mm = d[axis];
        // The length is rounded to whole slices, then held between 1 and the axis size: 6 / 0.8 =
        // 7.5 becomes 8, and on an axis of 5 slices it becomes 5.
        std::size_t w = static_cast<std::size_t>(std::round(l / s[axis]));
        w = w == 0 ? 1 : std::min(w, mm);
        const double q = std::max(1.0, std::ceil(f * w));
        for (std::size_t i = 0; i < m.size(); ++i) {
            Corner c{i % d[0], (i / d[0]) % d[1], i / (d[0] * d[1])};
            const std::size_t k = c[axis];
            // The window is shifted at the ends and keeps its width. An even width leans towards
            // lower indices: with w = 4, slice 5 sees 3 to 6. The test k > w / 2 prevents an
            // unsigned result below zero.
            const std::size_t start = std::min(k > w / 2 ? k - w / 2 : 0, mm - w);
            std::size_t count = 0;
            for (std::size_t j = start; j < start + w; ++j) {
                Corner e = c;
                e[axis] = j;
                count += m[idx(d, e[0], e[1], e[2])] != 0;
            }
            // A voxel that was clear stays clear however full its window is, so the filter only
            // removes voxels.
            ASSERT_EQ((*r)[i], (m[i] && count >= q) ? 1 : 0) << t;
        }
    }
}

// ---- refused input -----------------------------------------------------------------------------

TEST(MorphologyInput, WrongLengthIsRefused) {
    const Dims d{4, 4, 4};
    // One value too few and one too many for 64 voxels, so both directions of the length check are
    // tried.
    const Mask short_mask(63, 1), long_mask(65, 1);
    const Spacing s{1, 1, 1};
    for (const Mask* m : {&short_mask, &long_mask}) {
        Mask copy = *m;
        std::vector<float> values(m->size(), 0.0f);
        EXPECT_FALSE(dist2_to_foreground(*m, d, s));
        EXPECT_FALSE(dist2_to_background(*m, d, s));
        EXPECT_FALSE(dilate_mm(*m, d, s, 1.0));
        EXPECT_FALSE(erode_mm(*m, d, s, 1.0));
        // Radius 0 would return the mask as it is, yet the length is still checked first. The zero
        // radii for erode_radii below test the same.
        EXPECT_FALSE(open_mm(*m, d, s, 0.0));
        EXPECT_FALSE(close_mm(*m, d, s, 1.0));
        EXPECT_FALSE(dilate_radii(*m, d, s, {1, 0, 0, 0, 0, 0}));
        EXPECT_FALSE(erode_radii(*m, d, s, {0, 0, 0, 0, 0, 0}));
        EXPECT_FALSE(components(*m, d));
        EXPECT_FALSE(fill_holes_2d(copy, d, 2));
        EXPECT_FALSE(fill_holes_3d(copy, d));
        // Voxel 0 is a valid index, so the refusal can come only from the length of the mask.
        EXPECT_FALSE(touches(std::vector<std::uint32_t>{0}, *m, d));
        EXPECT_FALSE(pass_along(values, d, 0, Side::Both, 1.0f));
        EXPECT_FALSE(box_pass(values, d, 1, 1));
        EXPECT_FALSE(blur_mm(values, d, s, 1.0));
        EXPECT_FALSE(axis_persistence(*m, d, s, 0, 3.0, 0.5));
        // The in-place fills were handed this copy, and a refused call must leave it as it was.
        EXPECT_EQ(copy, *m);
    }
    auto e = dilate_mm(short_mask, d, s, 1.0);
    EXPECT_EQ(e.error().chain(), "the mask holds 63 values, but the 4x4x4 grid has 64 voxels");
    // The sizes multiply to 2^80, which wraps to 0 in 64-bit arithmetic. The overflow therefore
    // needs its own error, distinct from a length mismatch.
    auto huge = dist2_to_foreground(short_mask, {1ul << 40, 1ul << 40, 1}, s);
    EXPECT_THAT(huge,
                testing::FailsWith(ErrorKind::InvalidArgument,
                                   "the grid 1099511627776x1099511627776x1 holds more voxels than can be indexed"));
}

// ---- thread independence -----------------------------------------------------------------------

// A blobby mask: a few random balls with holes, so that every operation has work to do.
Mask blobs(const Dims& d, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0, d[0]), uy(0, d[1]), uz(0, d[2]), ur(2, 9);
    Mask m(d[0] * d[1] * d[2], 0);
    for (int b = 0; b < 12; ++b) {
        const double cx = ux(rng), cy = uy(rng), cz = uz(rng), r = ur(rng);
        // Balls 3, 7 and 11 clear voxels instead of setting them. Balls are applied in order, so a
        // hole cuts into what was drawn before it and a later solid ball may cover it again.
        const bool hole = b % 4 == 3;
        for (std::size_t z = 0; z < d[2]; ++z)
            for (std::size_t y = 0; y < d[1]; ++y)
                for (std::size_t x = 0; x < d[0]; ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r)
                        m[idx(d, x, y, z)] = hole ? 0 : 1;
    }
    return m;
}

// Not a *Concurrency suite: the thread pool's library is not built for ThreadSanitizer, which then
// takes the pool's own task hand-offs for races in any parallel loop.
TEST(MorphologyThreads, SameBytesWithOneAndManyThreads) {
    const Dims d{70, 53, 41};
    const Spacing s{0.98, 0.98, 2.5};
    const Mask m = blobs(d, 11);
    std::vector<float> field(m.size());
    // Set voxels lie 100 above the rest, and the ramp of 0 to 16 adds variation inside flat
    // regions, so smoothing has something to work on everywhere.
    for (std::size_t i = 0; i < m.size(); ++i) field[i] = float(m[i]) * 100.0f + float(i % 17);
    auto run = [&] {
        std::vector<std::vector<std::uint8_t>> out;
        // Results are compared as raw memory, which is stricter than comparing floats: 0 and -0
        // are equal as numbers but differ here. The bytes are copied, so temporaries may be
        // passed.
        auto bytes = [&](const auto& v) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
            out.emplace_back(p, p + v.size() * sizeof(v[0]));
        };
        bytes(*dist2_to_foreground(m, d, s));
        bytes(*dist2_to_background(m, d, s));
        bytes(*dilate_mm(m, d, s, 4.0));
        bytes(*erode_mm(m, d, s, 2.0));
        bytes(*close_mm(m, d, s, 3.0));
        bytes(*dilate_radii(m, d, s, {1, 5, 3, 2, 0, 6}));
        bytes(*erode_radii(m, d, s, {2, 2, 2, 2, 3, 3}));
        std::vector<float> lower = field;
        EXPECT_TRUE(pass_along(lower, d, 1, Side::Lower, 0.7f));
        EXPECT_TRUE(pass_along(lower, d, 2, Side::Upper, 1.3f));
        bytes(lower);
        const Extent e = mask_extent(m, d);
        // Counts are reduced modulo 251 to fit a byte. The box is dereferenced without a check, so
        // the mask must have at least one set voxel.
        out.push_back({std::uint8_t(e.count % 251), std::uint8_t(e.box->first[0]), std::uint8_t(e.box->second[2])});
        out.push_back({std::uint8_t(count_set(m) % 251)});
        const auto pieces = *components(m, d);
        // Each piece is added in its own voxel order, so here both the order of the pieces and the
        // order inside them must not depend on the thread count.
        for (const Component& c : pieces) bytes(c.voxels);
        Mask h2 = m, h3 = m;
        EXPECT_TRUE(fill_holes_2d(h2, d, 0));
        EXPECT_TRUE(fill_holes_3d(h3, d));
        bytes(h2);
        bytes(h3);
        bytes(*blur_mm(field, d, s, 3.0));
        bytes(*axis_persistence(m, d, s, 0, 6.0, 0.6));
        bytes(*axis_persistence(m, d, s, 2, 6.0, 0.6));
        return out;
    };
    const auto one = par::with_threads(1, run);
    const auto many = par::with_threads(32, run);
    // A different number of pieces changes the number of results, so the sizes must agree before
    // the two lists are indexed together.
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], many[i]) << "result " << i;
}

}  // namespace
}  // namespace qrv::morphology
