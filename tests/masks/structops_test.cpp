/*
 * Checks structure margins, clean-up and boolean combination on small synthetic lattices, then the
 * same work through the developer program on a phantom study. Most tests build a Grid and a byte
 * Mask, run Margin::apply, Cleanup::apply or combine, and compare the result with voxels worked
 * out by hand or by plain whole-lattice morphology. Masks are flat arrays that carry no shape, so
 * each one is only meaningful with the grid whose dims indexed it. A progress sink is passed to
 * the margin, clean-up and combine calls, and a recording one pins the messages, their fractions
 * and their order. Random cases use fixed seeds, so a failing round comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "masks/derived.hpp"
#include "masks/morphology.hpp"
#include "masks/structops.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::structops {
namespace {

using geometry::Vec3;
using volume::Grid;

// Keeps every report and answers `cancelled` with a fixed flag.
struct Recorder final : progress::ProgressSink {
    std::vector<std::pair<std::string, float>> reports;
    // Set before a call and left alone by report(), so a run sees the request to stop from its
    // very first check.
    bool stop = false;
    void report(std::string_view message, float fraction) override { reports.emplace_back(message, fraction); }
    bool cancelled() const override { return stop; }
};

// The direction defaults give the plain axial lattice: x toward the patient's left, y toward the
// back, z toward the head. Fields not named here, the origin among them, keep Grid's own defaults.
Grid make_grid(std::array<std::size_t, 3> dims, Vec3 spacing, Vec3 row = {1, 0, 0}, Vec3 col = {0, 1, 0},
               Vec3 normal = {0, 0, 1}) {
    Grid g;
    g.dims = dims;
    g.spacing = spacing;
    g.row_dir = row;
    g.col_dir = col;
    g.normal = normal;
    return g;
}

// x runs fastest, then y, then z, the same layout the masks use. In a 13×13×13 grid, voxel (6, 6,
// 6) is 6 + 13 · (6 + 13 · 6) = 1098.
std::size_t idx(const Grid& g, std::size_t x, std::size_t y, std::size_t z) {
    return x + g.dims[0] * (y + g.dims[1] * z);
}

// Draws once per voxel in index order, so the mask follows from the generator's state, the length
// and the density. Set voxels are 1; tests that need other nonzero bytes rewrite them afterwards.
Mask random_mask(std::mt19937& rng, std::size_t n, double density) {
    std::bernoulli_distribution bit(density);
    Mask m(n);
    for (auto& b : m) b = bit(rng) ? 1 : 0;
    return m;
}

// ---- margins ----------------------------------------------------------------------------------

// A margin on one side alone grows a voxel only toward that side of the patient, on grids whose
// rows, columns and slices run either way (head first or feet first).
TEST(StructMargin, OneSideGrowsOnlyTowardThatSide) {
    // The order must match the indices of Margin::mm, because s picks both the margin value and
    // the direction expected for it.
    const Vec3 side[6] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}};  // R L A P S I
    for (int flips = 0; flips < 8; ++flips)
        for (std::size_t s = 0; s < 6; ++s) {
            SCOPED_TRACE(::testing::Message() << "flips " << flips << ", side " << s);
            // Bits 0, 1 and 2 of flips reverse rows, columns and slices. The seed at index 6 of 13
            // has six voxels on either side, so a 5 mm margin at 1 mm spacing never meets a grid
            // face in any orientation.
            const Grid g = make_grid({13, 13, 13}, {1, 1, 1}, {flips & 1 ? -1.0 : 1.0, 0, 0},
                                     {0, flips & 2 ? -1.0 : 1.0, 0}, {0, 0, flips & 4 ? -1.0 : 1.0});
            Mask m(g.voxel_count(), 0);
            m[idx(g, 6, 6, 6)] = 1;
            Margin margin;
            margin.mm[s] = 5;
            progress::Quiet quiet;
            const Mask out = margin.apply(m, g, quiet);
            const Vec3 c = g.position(6, 6, 6);
            std::size_t set = 0;
            for (std::size_t z = 0; z < 13; ++z)
                for (std::size_t y = 0; y < 13; ++y)
                    for (std::size_t x = 0; x < 13; ++x) {
                        if (!out[idx(g, x, y, z)]) continue;
                        ++set;
                        // The offset is split into its part along the tested side, t, and the
                        // rest. The rest has to vanish, which rules out growth sideways as well as
                        // growth the wrong way.
                        const Vec3 d = g.position(x, y, z) - c;
                        const double t = d.dot(side[s]);
                        EXPECT_GE(t, 0.0);
                        EXPECT_LE(t, 5.0);
                        EXPECT_EQ((d - side[s] * t).length(), 0.0);
                    }
            // The seed itself and the voxels 1, 2, 3, 4 and 5 mm away. Without this count an empty
            // result would pass the checks in the loop.
            EXPECT_EQ(set, 6u);
        }
}

// Every axis order and direction of a grid gives, voxel for voxel, the result of the plain axial
// grid: the patient sides reach the right grid sides whatever the series' orientation (head first
// or feet first included).
TEST(StructMargin, AnyOrientationMatchesThePlainAxialGrid) {
    std::mt19937 rng(7);
    // Three different sizes and three different spacings, so that mixing up two axes changes the
    // result instead of going unnoticed.
    const std::array<std::size_t, 3> cdims{9, 8, 7};
    const Vec3 cspacing{1.0, 1.5, 2.0};
    const Grid canonical = make_grid(cdims, cspacing);
    const Vec3 unit[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Must start in ascending order: next_permutation stops after the last arrangement, so a later
    // start would skip some axis orders.
    std::array<std::size_t, 3> perm{0, 1, 2};
    // Both signs are drawn, so one margin can grow on some sides and shrink on others at the same
    // time.
    std::uniform_real_distribution<double> value(-4.0, 6.0);
    int cases = 0;
    do {
        for (int signs = 0; signs < 8; ++signs) {
            // Grid axis a runs along patient axis perm[a], backwards when its sign bit is set.
            Grid g;
            std::array<double, 3> sp{};
            Vec3 dir[3];
            for (std::size_t a = 0; a < 3; ++a) {
                // Size and spacing travel with the patient axis. For perm {2, 0, 1} the grid is
                // 7×9×8 voxels with spacing 2.0, 1.0 and 1.5 mm.
                g.dims[a] = cdims[perm[a]];
                sp[a] = std::array<double, 3>{cspacing.x, cspacing.y, cspacing.z}[perm[a]];
                dir[a] = unit[perm[a]] * ((signs >> a) & 1 ? -1.0 : 1.0);
            }
            g.spacing = {sp[0], sp[1], sp[2]};
            g.row_dir = dir[0], g.col_dir = dir[1], g.normal = dir[2];
            // The canonical voxel of every voxel of g.
            std::vector<std::size_t> to_canonical(g.voxel_count());
            for (std::size_t k = 0; k < g.dims[2]; ++k)
                for (std::size_t j = 0; j < g.dims[1]; ++j)
                    for (std::size_t i = 0; i < g.dims[0]; ++i) {
                        const std::size_t t[3] = {i, j, k};
                        std::array<std::size_t, 3> c{};
                        // A reversed axis counts from its far end. With perm[0] = 2 and sign bit 0
                        // set, dims[0] is 7, so i = 0 maps to canonical z = 6 and i = 6 to z = 0.
                        for (std::size_t a = 0; a < 3; ++a) c[perm[a]] = (signs >> a) & 1 ? g.dims[a] - 1 - t[a] : t[a];
                        to_canonical[idx(g, i, j, k)] = idx(canonical, c[0], c[1], c[2]);
                    }
            const Mask cm = random_mask(rng, canonical.voxel_count(), 0.08);
            Mask gm(g.voxel_count());
            // Both masks hold the same anatomy, matched by index and not by position: the origin
            // is not moved for reversed axes, so the two grids do not cover the same points in
            // space.
            for (std::size_t v = 0; v < gm.size(); ++v) gm[v] = cm[to_canonical[v]];
            Margin margin;
            for (double& v : margin.mm) v = value(rng);
            progress::Quiet quiet;
            const Mask want = margin.apply(cm, canonical, quiet);
            const Mask got = margin.apply(gm, g, quiet);
            for (std::size_t v = 0; v < got.size(); ++v)
                ASSERT_EQ(got[v], want[to_canonical[v]])
                    << "axes " << perm[0] << perm[1] << perm[2] << " signs " << signs << " voxel " << v;
            ++cases;
        }
    } while (std::next_permutation(perm.begin(), perm.end()));
    // Six axis orders times eight sign patterns; it proves that the loops really visited them all.
    EXPECT_EQ(cases, 48);
}

// Margins and clean-up work on the box round the set voxels; the result must be that of the
// morphology run over the whole lattice, near the grid's faces and far from them.
TEST(StructMargin, SameAsTheMorphologyOfTheWholeLattice) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> value(-5.0, 7.0), spacing(0.6, 2.5);
    for (int round = 0; round < 120; ++round) {
        Grid g =
            make_grid({6 + rng() % 20, 6 + rng() % 20, 3 + rng() % 12}, {spacing(rng), spacing(rng), spacing(rng)});
        // Now and then an axis whose distances are not measured.
        if (round % 10 == 9) g.spacing.z = 0.0;
        const morphology::Dims& d = g.dims;
        // Copied after the slice spacing may have been set to zero, so the reference morphology
        // sees the same unmeasured axis as the margin does.
        const morphology::Spacing sp{g.spacing.x, g.spacing.y, g.spacing.z};
        // A few blobs somewhere in the lattice, sometimes none.
        Mask m(g.voxel_count(), 0);
        // Zero, one or two blobs; zero gives the empty mask, which has no box round its set
        // voxels.
        for (int blob = static_cast<int>(rng() % 3); blob > 0; --blob) {
            const std::size_t x = rng() % d[0], y = rng() % d[1], z = rng() % d[2];
            // The limit is drawn anew on every pass. A blob therefore gets at least 3 writes and
            // at most 32, and several of them may hit the same voxel.
            for (std::size_t k = 0; k < 3 + rng() % 30; ++k) {
                // Clamping to the last index keeps the blob inside and piles voxels up against the
                // high faces, where a box-limited margin is most likely to differ from the whole
                // lattice.
                const std::size_t xx = std::min(d[0] - 1, x + rng() % 4), yy = std::min(d[1] - 1, y + rng() % 4),
                                  zz = std::min(d[2] - 1, z + rng() % 3);
                m[idx(g, xx, yy, zz)] = static_cast<std::uint8_t>(1 + rng() % 3);
            }
        }
        Margin margin;
        // About one side in three is exactly 0, so one-sided and partly zero margins come up
        // often.
        for (double& v : margin.mm) v = rng() % 3 ? value(rng) : 0.0;
        const morphology::Radii radii = margin.grid_radii(g);
        morphology::Radii grow{}, shrink{};
        // Signed radii are split into two sets of non-negative ones: +3 and −2 become grow 3, 0
        // and shrink 0, 2. The dilation has to come before the erosion, since swapping them gives
        // another shape.
        for (std::size_t i = 0; i < 6; ++i) grow[i] = std::max(radii[i], 0.0), shrink[i] = std::max(-radii[i], 0.0);
        Mask want = *morphology::dilate_radii(m, d, sp, grow);
        want = *morphology::erode_radii(want, d, sp, shrink);
        // The operands hold bytes from 1 to 3 and the comparison below is byte for byte, so the
        // expected mask is brought to 0 and 1 first.
        for (auto& b : want) b = b != 0;
        progress::Quiet quiet;
        Mask got = margin.apply(m, g, quiet);
        ASSERT_EQ(got, want) << "round " << round;

        // Every clean-up step on the grown result.
        Cleanup c{rng() % 2 ? value(rng) : 0.0, rng() % 2 ? 0.02 * spacing(rng) : 0.0, rng() % 2 == 0, rng() % 4 == 0};
        Mask expect = want;
        // The closing radius can be drawn as low as −5; a value that is not positive means the
        // step is off.
        if (c.close > 0) expect = *morphology::close_mm(expect, d, sp, c.close);
        if (c.fill) {
            ASSERT_TRUE(morphology::fill_holes_2d(expect, d, 2));
        }
        if (c.largest || c.min > 0) {
            // Taking piece 0 as the largest below relies on components() listing the biggest piece
            // first.
            const auto pieces = *morphology::components(expect, d);
            // Cubic millimetres to cubic centimetres. In the rounds with zero slice spacing this
            // is 0, and a positive minimum divided by it is infinite, so every piece is dropped
            // unless `largest` is set.
            const double voxel = sp[0] * sp[1] * sp[2] / 1000.0;
            std::fill(expect.begin(), expect.end(), 0);
            for (std::size_t p = 0; p < pieces.size(); ++p) {
                const bool kept = c.largest ? p == 0
                                            : static_cast<double>(pieces[p].voxels.size()) >=
                                                  std::floor(std::max(c.min / voxel, 1.0));
                if (kept)
                    for (auto v : pieces[p].voxels) expect[v] = 1;
            }
        }
        // Changes `got` in place, which is why the margin's own result had to be compared before
        // this point.
        c.apply(got, g, quiet);
        ASSERT_EQ(got, expect) << "round " << round;
    }
}

// Sides within about 1e-9 mm of zero, of either sign, count as no margin. The mask then comes back
// byte for byte, with 7 and 255 not rewritten to 1.
TEST(StructMargin, ZeroIsAnExactCopyAndReportsNothing) {
    const Grid g = make_grid({4, 3, 2}, {1, 1, 1});
    Mask m(24, 0);
    m[3] = 7, m[10] = 255, m[11] = 1;
    Margin margin{{1e-10, -5e-10, 0, 0, 0, 9.9e-10}};
    ASSERT_TRUE(margin.is_zero());
    Recorder rec;
    EXPECT_EQ(margin.apply(m, g, rec), m);
    EXPECT_TRUE(rec.reports.empty());
}

TEST(StructMargin, GrowsInOneDilationThenShrinksInOneErosion) {
    // Along x only: a run of 5 voxels, R +2 (toward index 0 here: the row points left) and L −1.
    const Grid g = make_grid({15, 1, 1}, {1, 1, 1});
    Mask m(15, 0);
    for (std::size_t x = 5; x < 10; ++x) m[x] = 1;
    Margin margin;
    margin.mm[Margin::R] = 2;
    margin.mm[Margin::L] = -1;
    Recorder rec;
    // The run covers 5 to 9. R +2 extends it to 3 to 9, then L −1 takes voxel 9 away and leaves 3
    // to 8.
    const Mask out = margin.apply(m, g, rec);
    Mask want(15, 0);
    for (std::size_t x = 3; x < 9; ++x) want[x] = 1;
    EXPECT_EQ(out, want);
    // One report for each phase, however many sides take part in it.
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[0], (std::pair<std::string, float>{"Expanding", 0.0f}));
    EXPECT_EQ(rec.reports[1], (std::pair<std::string, float>{"Contracting", 0.5f}));
    // A tiny value next to a real one is passed on as a radius of its own.
    Margin tiny;
    tiny.mm[Margin::A] = 1e-12;
    tiny.mm[Margin::S] = 3;
    EXPECT_FALSE(tiny.is_zero());
    // On this axial grid radius 2 is the low side of the columns, which is anterior. The tolerance
    // decides only whether the whole margin is zero; it does not round single sides.
    EXPECT_EQ(tiny.grid_radii(g)[2], 1e-12);
}

TEST(StructMargin, Describe) {
    // Sides that agree to within a tiny tolerance give one value with one decimal; otherwise all
    // six are listed with no more digits than needed. Very large and very small values are written
    // out without an exponent, and −0.0 reads as +0.
    const std::pair<Margin, std::string> cases[] = {
        {Margin{}, "none"},
        {Margin{{1e-10, 0, -9e-10, 0, 0, 0}}, "none"},
        {Margin::uniform(-3), "-3.0 mm"},
        {Margin::uniform(5), "+5.0 mm"},
        {Margin{{2, 2 + 1e-10, 2, 2 - 1e-10, 2, 2}}, "+2.0 mm"},
        {Margin{{5, 5, 0, 0, 10, 10}}, "R+5 L+5 A+0 P+0 S+10 I+10"},
        {Margin{{2.5, -1, 0.1, 0, 1e20, -0.0}}, "R+2.5 L-1 A+0.1 P+0 S+100000000000000000000 I+0"},
        {Margin{{3, 1e-12, 0, 0, 0, 0}}, "R+3 L+0.000000000001 A+0 P+0 S+0 I+0"},
    };
    for (const auto& [m, text] : cases) EXPECT_EQ(m.describe(), text);
}

// ---- clean-up ---------------------------------------------------------------------------------

TEST(StructCleanup, SmallestPieceThresholdWithTwoMillimetreVoxels) {
    // 0.1 cm³ of 0.008 cm³ voxels is 12.5 voxels: 12 stay, 11 go.
    const Grid g = make_grid({20, 6, 3}, {2, 2, 2});
    Mask m(g.voxel_count(), 0);
    for (std::size_t x = 0; x < 12; ++x) m[idx(g, x, 0, 0)] = 1;
    for (std::size_t x = 0; x < 11; ++x) m[idx(g, x, 3, 2)] = 5;
    Cleanup c;
    c.min = 0.1;
    Recorder rec;
    c.apply(m, g, rec);
    // The limit is rounded down to whole voxels, so the 12-voxel piece stays although its 0.096
    // cm³ is a little under the 0.1 cm³ asked for.
    EXPECT_EQ(morphology::count_set(m), 12u);
    EXPECT_EQ(m[idx(g, 11, 0, 0)], 1);
    EXPECT_EQ(m[idx(g, 0, 3, 2)], 0);
    ASSERT_EQ(rec.reports.size(), 1u);
    EXPECT_EQ(rec.reports[0], (std::pair<std::string, float>{"Dropping small pieces", 0.7f}));

    // `largest` wins over `min`: one piece stays, however small.
    Mask two(g.voxel_count(), 0);
    two[idx(g, 0, 0, 0)] = 1;
    two[idx(g, 5, 5, 2)] = 1;
    two[idx(g, 6, 5, 2)] = 1;
    Cleanup both;
    both.largest = true;
    // At 100 cm³ the minimum would drop both pieces if it were applied, so the surviving pair
    // shows that it is ignored.
    both.min = 100;
    both.apply(two, g, rec);
    EXPECT_EQ(morphology::count_set(two), 2u);
    EXPECT_EQ(two[idx(g, 0, 0, 0)], 0);

    // A minimum below one voxel keeps everything but rewrites it to 0/1.
    Mask raw(g.voxel_count(), 0);
    raw[1] = 9, raw[50] = 200;
    Cleanup tiny;
    // 1e-9 cm³ is far less than one 0.008 cm³ voxel; the limit is raised to one voxel, which any
    // piece meets.
    tiny.min = 1e-9;
    tiny.apply(raw, g, rec);
    EXPECT_EQ(raw[1], 1);
    EXPECT_EQ(raw[50], 1);
    EXPECT_EQ(morphology::count_set(raw), 2u);

    // An empty mask stays empty.
    Mask empty(g.voxel_count(), 0);
    Cleanup keep_largest;
    keep_largest.largest = true;
    keep_largest.apply(empty, g, rec);
    EXPECT_EQ(morphology::count_set(empty), 0u);
}

// A step that is off must not touch the bytes, not even to turn 3 into 1. When several are on, the
// order is closing, filling, then dropping pieces, so the size test sees the smoothed and filled
// shape.
TEST(StructCleanup, OffLeavesTheMaskAloneAndStepsRunInOrder) {
    const Grid g = make_grid({7, 7, 3}, {1, 1, 1});
    Mask m(g.voxel_count(), 0);
    m[5] = 3;
    const Mask before = m;
    Cleanup off;
    // NaN compares false with everything, so a "greater than zero" test treats it as off, just
    // like the negative minimum below.
    off.close = std::nan("");
    off.min = -1;
    EXPECT_FALSE(off.active());
    Recorder rec;
    off.apply(m, g, rec);
    EXPECT_EQ(m, before);
    EXPECT_TRUE(rec.reports.empty());

    Cleanup all{1.0, 0.001, true, false};
    EXPECT_TRUE(all.active());
    all.apply(m, g, rec);
    ASSERT_EQ(rec.reports.size(), 3u);
    EXPECT_EQ(rec.reports[0].first, "Smoothing");
    EXPECT_EQ(rec.reports[0].second, 0.0f);
    EXPECT_EQ(rec.reports[1].first, "Filling cavities");
    EXPECT_EQ(rec.reports[1].second, 0.4f);
    EXPECT_EQ(rec.reports[2].first, "Dropping small pieces");
}

// Cavities are filled in the planes across the head–foot axis, whichever grid axis that is.
TEST(StructCleanup, FillsCavitiesAcrossTheHeadFootAxis) {
    // A coronal series: rows run toward the feet, so grid axis 1 is the head–foot axis. A ring in
    // a plane of constant row (an axial plane) has its middle filled; a ring in a plane of
    // constant slice (a coronal plane) does not.
    const Grid g = make_grid({5, 5, 5}, {1, 1, 1}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0});
    // Guards the premise of the test: the first canonical axis is the head–foot one, and here it
    // is grid axis 1. If it were axis 2, the two expectations at the end would swap.
    ASSERT_EQ(g.canonical_axes().first[0], 1u);
    Mask ring_y(g.voxel_count(), 0), ring_z(g.voxel_count(), 0);
    for (std::size_t a = 1; a <= 3; ++a)
        for (std::size_t b = 1; b <= 3; ++b) {
            // Leaving out the centre makes a ring of eight voxels round (2, 2, 2), closed within
            // its own plane and open on both sides across it.
            if (a == 2 && b == 2) continue;
            ring_y[idx(g, a, 2, b)] = 1;  // in the plane y = 2
            ring_z[idx(g, a, b, 2)] = 1;  // in the plane z = 2
        }
    Cleanup fill;
    fill.fill = true;
    progress::Quiet quiet;
    fill.apply(ring_y, g, quiet);
    fill.apply(ring_z, g, quiet);
    EXPECT_EQ(ring_y[idx(g, 2, 2, 2)], 1);
    EXPECT_EQ(ring_z[idx(g, 2, 2, 2)], 0);
}

// ---- combination ------------------------------------------------------------------------------

std::string error_of(const Result<Combined>& r) { return r ? std::string("<ok>") : r.error().chain(); }

// Bad recipes are refused before any work starts, so no progress is reported. When several
// operands have the wrong length the error names the first: X with 31 voxels, not Y with 40.
TEST(StructCombine, Failures) {
    const Grid g = make_grid({4, 4, 2}, {1, 1, 1});
    const Mask full(32, 1), short_one(31, 1);
    struct Case {
        std::vector<Operand> operands;
        BoolOp op;
        std::string error;
    };
    const Case cases[] = {
        {{}, BoolOp::Subtract, "nothing to combine - add at least one structure"},
        {{}, BoolOp::Union, "nothing to combine - add at least one structure"},
        {{{"A", full, {}}}, BoolOp::Subtract, "a subtraction needs something to subtract"},
        {{{"A", full, {}}, {"X", short_one, {}}, {"Y", Mask(40, 0), {}}},
         BoolOp::Union,
         "'X' is on a different lattice (31 voxels, expected 32)"},
    };
    for (const Case& c : cases) {
        Recipe r;
        r.operands = c.operands;
        r.op = c.op;
        Recorder rec;
        const auto out = combine(r, g, rec);
        EXPECT_EQ(error_of(out), c.error);
        EXPECT_TRUE(rec.reports.empty());
    }
}

TEST(StructCombine, OperatorsMatchVoxelByVoxelDefinitions) {
    std::mt19937 rng(11);
    const Grid g = make_grid({13, 11, 7}, {1, 1, 1});
    const std::size_t n = g.voxel_count();
    for (int round = 0; round < 20; ++round) {
        std::vector<Mask> masks;
        for (int k = 0; k < 3; ++k) {
            Mask m = random_mask(rng, n, 0.4);
            // Any nonzero byte is set.
            for (auto& b : m)
                if (b) b = static_cast<std::uint8_t>(1 + rng() % 255);
            masks.push_back(std::move(m));
        }
        // `order` lists which masks become operands and in what sequence. The recipe takes copies,
        // so the same masks serve all five runs.
        auto run = [&](BoolOp op, std::vector<std::size_t> order) {
            Recipe r;
            r.op = op;
            for (std::size_t k : order) r.operands.push_back({std::to_string(k), masks[k], {}});
            progress::Quiet quiet;
            auto out = combine(r, g, quiet);
            EXPECT_TRUE(out) << error_of(out);
            return out ? out->mask : Mask();
        };
        const Mask uni = run(BoolOp::Union, {0, 1, 2});
        const Mask inter = run(BoolOp::Intersect, {2, 0, 1});
        const Mask abc = run(BoolOp::Subtract, {0, 1, 2});
        // Only the first operand of a subtraction is special; the others may be removed in either
        // order.
        const Mask acb = run(BoolOp::Subtract, {0, 2, 1});
        const Mask x = run(BoolOp::Xor, {1, 2, 0});
        EXPECT_EQ(abc, acb);
        for (std::size_t v = 0; v < n; ++v) {
            // Reduced to 0 or 1, so the comparisons below also require the output to be exactly 0
            // or 1 whatever nonzero bytes went in.
            const int a = masks[0][v] != 0, b = masks[1][v] != 0, c = masks[2][v] != 0;
            ASSERT_EQ(uni[v], a | b | c);
            ASSERT_EQ(inter[v], a & b & c);
            ASSERT_EQ(abc[v], a & !b & !c);
            // Exactly one of the three, or all three.
            ASSERT_EQ(x[v], (a + b + c) % 2);
        }
    }
}

TEST(StructCombine, MeasuresOfTheResult) {
    const Grid g = make_grid({20, 20, 10}, {2, 2, 2});
    const std::size_t n = g.voxel_count();
    progress::Quiet quiet;
    // 1000 voxels of 8 mm³ in one block: 8 cm³, one piece.
    Mask block(n, 0);
    for (std::size_t z = 0; z < 10; ++z)
        for (std::size_t y = 0; y < 10; ++y)
            for (std::size_t x = 0; x < 10; ++x) block[idx(g, x, y, z)] = 1;
    Recipe one;
    one.operands.push_back({"block", block, {}});
    auto r = combine(one, g, quiet);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->voxels, 1000u);
    EXPECT_DOUBLE_EQ(r->volume_cm3, 8.0);
    EXPECT_EQ(r->pieces, 1u);

    // Blobs touching only at an edge or a corner are separate pieces.
    Mask a(n, 0), b(n, 0);
    a[idx(g, 15, 15, 5)] = 1;
    // (16, 16, 5) shares only an edge with (15, 15, 5), and (14, 14, 4) only a corner. Pieces are
    // joined through faces, so three are counted.
    b[idx(g, 16, 16, 5)] = 1;
    b[idx(g, 14, 14, 4)] = 1;
    Recipe corners;
    corners.operands = {{"a", a, {}}, {"b", b, {}}};
    r = combine(corners, g, quiet);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pieces, 3u);

    // Disjoint operands intersect to nothing.
    corners.op = BoolOp::Intersect;
    r = combine(corners, g, quiet);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->voxels, 0u);
    EXPECT_EQ(r->volume_cm3, 0.0);
    EXPECT_EQ(r->pieces, 0u);
    EXPECT_EQ(r->mask, Mask(n, 0));

    // An intersection with a shrunk operand crops the first one to it.
    Recipe crop;
    crop.op = BoolOp::Intersect;
    Mask whole(n, 1);
    // Shrinking by 2 mm at 2 mm spacing takes one voxel layer off each face that has unset voxels
    // beyond it.
    crop.operands = {{"whole", whole, {}}, {"block", block, Margin::uniform(-2)}};
    r = combine(crop, g, quiet);
    ASSERT_TRUE(r);
    // Grid faces do not erode: the block loses one voxel at its high x and y faces only.
    EXPECT_EQ(r->voxels, 810u);
}

TEST(StructCombine, ProgressAndCancellation) {
    const Grid g = make_grid({12, 12, 6}, {1, 1, 1});
    Mask a(g.voxel_count(), 0), b(g.voxel_count(), 0);
    a[idx(g, 5, 5, 3)] = 1;
    b[idx(g, 6, 5, 3)] = 1;
    Recipe r;
    r.operands = {{"GTV", a, Margin::uniform(2)}, {"cord", b, {}}};
    r.op = BoolOp::Subtract;
    r.margin = Margin::uniform(1);
    r.cleanup.fill = true;
    r.cleanup.min = 0.0001;

    Recorder rec;
    ASSERT_TRUE(combine(r, g, rec));
    // The two operands share the first half of the bar, the margin starts at 0.5 and the clean-up
    // at 0.75. Messages from inside the steps, such as "Expanding", do not reach the caller's
    // sink.
    const std::vector<std::pair<std::string, float>> want = {{"Preparing 'GTV'", 0.0f},
                                                             {"Preparing 'cord'", 0.25f},
                                                             {"Applying the margin", 0.5f},
                                                             {"Cleaning up", 0.75f},
                                                             {"Done", 1.0f}};
    EXPECT_EQ(rec.reports, want);

    Recorder plain;
    r.margin = Margin{};
    r.cleanup = Cleanup{};
    ASSERT_TRUE(combine(r, g, plain));
    // Steps with nothing to do are not announced, and the operands keep the fractions they had
    // before.
    const std::vector<std::pair<std::string, float>> want_plain = {
        {"Preparing 'GTV'", 0.0f}, {"Preparing 'cord'", 0.25f}, {"Done", 1.0f}};
    EXPECT_EQ(plain.reports, want_plain);

    Recorder stop;
    stop.stop = true;
    const auto out = combine(r, g, stop);
    EXPECT_EQ(error_of(out), "cancelled");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::Cancelled);
    // The first operand is announced before the stop request is honoured, and nothing after it.
    // The error's kind lets a caller tell a cancelled run from a failed one.
    ASSERT_EQ(stop.reports.size(), 1u);
    EXPECT_EQ(stop.reports[0], (std::pair<std::string, float>{"Preparing 'GTV'", 0.0f}));
}

// The margin works on a copy, so the recipe can be run again. The seed's byte 42 stays in the
// operand, while the result holds only 0 and 1.
TEST(StructCombine, OperandsAreNotChangedAndOneOperandPassesThrough) {
    const Grid g = make_grid({9, 9, 9}, {1, 1, 1});
    Mask m(g.voxel_count(), 0);
    m[idx(g, 4, 4, 4)] = 42;
    Recipe r;
    r.op = BoolOp::Xor;
    r.operands = {{"seed", m, Margin::uniform(1)}};
    progress::Quiet quiet;
    const auto out = combine(r, g, quiet);
    ASSERT_TRUE(out);
    EXPECT_EQ(r.operands[0].mask, m);
    // At 1 mm spacing a diagonal neighbour is about 1.41 mm away, outside the 1 mm margin.
    EXPECT_EQ(out->voxels, 7u);  // the voxel and its six face neighbours
    EXPECT_TRUE(std::all_of(out->mask.begin(), out->mask.end(), [](std::uint8_t b) { return b <= 1; }));
}

// combine() refuses masks of unequal length, so this calls the fold directly. The fifth voxel has
// no partner and keeps its 1 through both operations; the two-voxel subtraction clears only the
// first two.
TEST(StructCombine, BoolOpFoldsOverTheShorterLength) {
    Mask acc{1, 1, 0, 0, 1};
    const Mask other{1, 0, 1, 0};
    apply(BoolOp::Xor, acc, other);
    EXPECT_EQ(acc, (Mask{0, 1, 1, 0, 1}));
    apply(BoolOp::Subtract, acc, Mask{1, 1});
    EXPECT_EQ(acc, (Mask{0, 0, 1, 0, 1}));
    EXPECT_EQ(word(BoolOp::Intersect), "intersect");
    // The symbol is the true minus sign, U+2212, not the ASCII hyphen; the result line of the
    // combine command contains it too.
    EXPECT_EQ(symbol(BoolOp::Subtract), "\u2212");
}

// The result does not depend on how many threads run the loops.
TEST(StructCombineSlow, SameResultOnOneThreadAndMany) {
    std::mt19937 rng(3);
    // Slices run along the patient's front–back axis, so the cavity filling takes its planes
    // across grid axis 1 and not along the stored slices.
    const Grid g = make_grid({96, 80, 40}, {0.9, 0.9, 2.5}, {1, 0, 0}, {0, 0, -1}, {0, 1, 0});
    Recipe r;
    r.op = BoolOp::Union;
    for (int k = 0; k < 3; ++k) {
        Mask m(g.voxel_count(), 0);
        std::uniform_int_distribution<std::size_t> x(10, 80), y(10, 60), z(5, 30);
        for (int s = 0; s < 40; ++s) m[idx(g, x(rng), y(rng), z(rng))] = 1;
        // Growing, shrinking and zero sides in one margin, so both the dilation and the erosion
        // loops run on several threads.
        r.operands.push_back({std::to_string(k), std::move(m), Margin{{3, 1, 0, 2, 5, -1}}});
    }
    r.margin = Margin{{-1, 0, 1, 0, 0, 2}};
    r.cleanup = Cleanup{2.0, 0.05, true, false};
    progress::Quiet quiet;
    const auto one = par::with_threads(1, [&] { return combine(r, g, quiet); });
    const auto many = par::with_threads(32, [&] { return combine(r, g, quiet); });
    ASSERT_TRUE(one);
    ASSERT_TRUE(many);
    EXPECT_EQ(one->mask, many->mask);
    EXPECT_EQ(one->pieces, many->pieces);
    // Two empty masks would be equal as well; this makes sure that there was something to compare.
    EXPECT_GT(one->voxels, 0u);
}

}  // namespace
}  // namespace qrv::structops

namespace qrv::structops {
namespace {

// The driver's combine command on the phantom study: structures filled into the CT lattice,
// combined, measured and described.
TEST(StructCombineDevCommand, CombinesThePhantomsStructures) {
    const std::string exe =
        std::string(qrv::testing::dev_exe()) + " combine " + qrv::testing::quoted(qrv::testing::phantom());
    // TARGET:5 gives that operand a uniform 5 mm margin, while --margin applies to the combined
    // result. Error output is thrown away so that only the JSON is left to parse.
    auto r = qrv::testing::run_command(exe + " subtract BODY TARGET:5 CORD --margin 1,1,1,1,0,0 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    auto j = nlohmann::json::parse(r.output);
    ASSERT_EQ(j["operands"].size(), 3u);
    const std::uint64_t body = j["operands"][0]["voxels"];
    EXPECT_GT(body, 1000u);
    EXPECT_LT(j["voxels"].get<std::uint64_t>(), body);
    EXPECT_EQ(j["pieces"], 1);
    // An operand with a margin gets its own brackets, and the margin of the result follows the
    // outer ones.
    EXPECT_EQ(j["line"], "Result = (BODY \u2212 (TARGET +5.0 mm) \u2212 CORD) R+1 L+1 A+1 P+1 S+0 I+0");
    // The recipe text in the output must decode back to the same operator and number of operands.
    const auto recipe = derived::Derived::decode(j["recipe"].get<std::string>());
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe->op, BoolOp::Subtract);
    EXPECT_EQ(recipe->deps.size(), 3u);

    // One operand comes back as itself.
    r = qrv::testing::run_command(exe + " union BODY 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["voxels"].get<std::uint64_t>(), body);

    // Status 1 is a readable request that cannot be carried out: an unknown structure, or a
    // subtraction with one operand. Status 2 is a command line that is not understood: an unknown
    // operator, or a margin with two values.
    EXPECT_EQ(qrv::testing::run_command(exe + " union NOPE 2>/dev/null").status, 1);
    EXPECT_EQ(qrv::testing::run_command(exe + " subtract BODY 2>/dev/null").status, 1);
    EXPECT_EQ(qrv::testing::run_command(exe + " join BODY 2>/dev/null").status, 2);
    EXPECT_EQ(qrv::testing::run_command(exe + " union BODY:5,5 2>/dev/null").status, 2);
}

}  // namespace
}  // namespace qrv::structops
