// Carrying masks through a registration: exact landings under identity and integer shifts, the
// rounding of the occupancy, a smooth warp against the analytic shape, rigid bodies, progress,
// cancellation and thread-count independence; the post-processing of landed masks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analysis/propagate.hpp"
#include "base/par.hpp"
#include "masks/morphology.hpp"

namespace qrv {
namespace {

using geometry::Vec3;
using propagate::Propagated;
using propagate::Subject;
using registration::Transform3;

// Index (i, j, k) names a voxel's centre, at origin plus index times spacing; the tests below turn
// indices into millimetres through g.position.
volume::Grid grid(std::size_t nx, std::size_t ny, std::size_t nz, Vec3 spacing = {1, 1, 1}, Vec3 origin = {}) {
    volume::Grid g;
    g.dims = {nx, ny, nz};
    g.spacing = spacing;
    g.origin = origin;
    return g;
}

// Voxels whose centre lies within r mm of c.
std::vector<std::uint8_t> ball(const volume::Grid& g, Vec3 c, double r) {
    // The test is made in millimetres, so a ball on uneven spacing covers fewer voxels along the
    // coarser axis. A centre far off the lattice gives a mask of full length with nothing set,
    // which a later test uses as its empty subject.
    std::vector<std::uint8_t> m(g.voxel_count(), 0);
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i) {
                const Vec3 p = g.position(double(i), double(j), double(k));
                if ((p - c).length() <= r) m[(k * g.dims[1] + j) * g.dims[0] + i] = 1;
            }
    return m;
}

// keep_shape stays at its default, which the identity test shows to be off: no left-out
// deformation is reported. The fixed colour lets that test see that it is passed through.
Subject subject(std::string name, std::vector<std::uint8_t> mask) {
    Subject s;
    s.name = std::move(name);
    s.mask = std::move(mask);
    s.colour = {10, 20, 30};
    return s;
}

// Elements 3, 7 and 11 are the last column of a row-major matrix. Only they are written, so the
// shift tests depend on a default Mat4 being the identity.
Transform3 translation(Vec3 t) {
    registration::Mat4 m;
    m.m[3] = t.x;
    m.m[7] = t.y;
    m.m[11] = t.z;
    return Transform3::of_matrix(m);
}

// Keeps each report in order, so tests can compare the whole sequence of texts and fractions.
// Cancellation is tied to the number of reports instead of time: with cancel_after = 1 it reads
// false before the first report and true after it, while −1 turns it off.
struct Recorder final : progress::ProgressSink {
    std::vector<std::pair<std::string, float>> reports;
    int cancel_after = -1;  // cancelled once this many reports were made
    void report(std::string_view m, float f) override { reports.emplace_back(std::string(m), f); }
    bool cancelled() const override { return cancel_after >= 0 && int(reports.size()) >= cancel_after; }
};

std::vector<Propagated> run(const volume::Grid& src, const volume::Grid& dst, const Transform3& t, bool to_moving,
                            std::vector<Subject> subjects) {
    progress::Quiet q;
    auto r = propagate::propagate(src, dst, t, to_moving, subjects, q);
    // The streamed message is built only when the expectation fails, so r.error() is not touched
    // on success. After a failure the caller gets an empty list, which is why the tests assert the
    // size before they index it.
    EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
    return r ? std::move(*r) : std::vector<Propagated>{};
}

TEST(Propagate, IdentityOnTheSameGridLandsByteForByte) {
    // The second spacing has no exact binary form on x and y, and the origin is off zero. Rounding
    // in the trip from index to millimetres and back must still not move a voxel across the
    // landing limit.
    for (Vec3 sp : {Vec3{1, 1, 1}, Vec3{0.8, 1.2, 2.5}}) {
        const auto g = grid(40, 36, 24, sp, {-10, 5, 30});
        auto mask = ball(g, g.position(18.3, 17.1, 11.6), 9.0);
        // This is voxel (5, 3, 0), on the first slice: half its cell lies outside the slice
        // centres, and it has to land all the same.
        mask[g.dims[0] * 3 + 5] = 1;  // a lone voxel near an edge
        const auto out = run(g, g, Transform3::identity(), true, {subject("S", mask)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].mask == mask);
        EXPECT_EQ(out[0].landed_voxels, morphology::count_set(mask));
        EXPECT_DOUBLE_EQ(out[0].volume_after_cm3, out[0].volume_before_cm3);
        EXPECT_EQ(out[0].colour, (propagate::Colour{10, 20, 30}));
        EXPECT_FALSE(out[0].deformation_left_out_mm);
    }
}

TEST(Propagate, IntegerTranslationLandsAnExactShift) {
    struct Case {
        Vec3 spacing;
        std::array<int, 3> shift;  // voxels
        bool to_moving;
    };
    for (const Case& c :
         {Case{{1, 1, 1}, {3, -2, 1}, true}, Case{{2, 2, 3}, {-4, 1, 2}, true}, Case{{1, 1, 1}, {2, 5, -3}, false}}) {
        // At 1 mm spacing the ball spans columns 13 to 27, rows 12 to 26 and slices 7 to 21, and
        // fewer voxels at the coarser spacing. Each shift keeps it inside the lattice, so no part
        // is cut off and the index into want stays in range.
        const auto g = grid(40, 40, 30, c.spacing);
        const auto mask = ball(g, g.position(20, 19, 14), 7.5);
        // For the third case the wanted shift is (2, 5, −3) mm. The transform is built as (−2, −5,
        // 3), and unmap subtracts it, which gives the wanted shift again.
        const Vec3 t{c.shift[0] * c.spacing.x, c.shift[1] * c.spacing.y, c.shift[2] * c.spacing.z};
        // With to_moving false the source is the moving image: carrying it goes through unmap.
        const auto out = run(g, g, translation(c.to_moving ? t : t * -1.0), c.to_moving, {subject("S", mask)});
        ASSERT_EQ(out.size(), 1u);
        std::vector<std::uint8_t> want(g.voxel_count(), 0);
        for (std::size_t k = 0; k < 30; ++k)
            for (std::size_t j = 0; j < 40; ++j)
                for (std::size_t i = 0; i < 40; ++i) {
                    if (!mask[(k * 40 + j) * 40 + i]) continue;
                    // A negative shift wraps when added to the unsigned index, and the sum wraps
                    // back to the right value, as in 14 + (−3) = 11.
                    want[((k + c.shift[2]) * 40 + (j + c.shift[1])) * 40 + (i + c.shift[0])] = 1;
                }
        EXPECT_TRUE(out[0].mask == want) << c.shift[0] << "," << c.shift[1] << "," << c.shift[2];
    }
}

TEST(Propagate, LandingRoundsTheOccupancyAndBreaksTiesByIndex) {
    std::vector<std::uint8_t> m(10, 0);
    // 2.5 in total lands 3, the three most occupied.
    auto l = propagate::land({{0, 0.5f}, {1, 0.9f}, {2, 0.3f}, {3, 0.8f}}, m);
    EXPECT_EQ(l.voxels, 3u);
    // The values are widened from float one by one, because 0.9f as a double is not 0.9.
    EXPECT_DOUBLE_EQ(l.total, double(0.5f) + double(0.9f) + double(0.3f) + double(0.8f));
    EXPECT_EQ(m, (std::vector<std::uint8_t>{1, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    // 0.4 lands nothing although there are candidates.
    std::fill(m.begin(), m.end(), 0);
    // The sum 0.4 rounds to 0, so the mask stays clear.
    EXPECT_EQ(propagate::land({{4, 0.2f}, {5, 0.2f}}, m).voxels, 0u);
    EXPECT_EQ(std::count(m.begin(), m.end(), 1), 0);
    // Two equal occupancies compete for the last slot: the smaller index wins, in any order.
    std::fill(m.begin(), m.end(), 0);
    // The sum 2.1 gives two slots. Index 2 takes the first with 0.9, and 7 beats 9 for the second
    // though it is listed after it; without this rule the result would depend on the order in
    // which candidates arrive.
    EXPECT_EQ(propagate::land({{9, 0.6f}, {7, 0.6f}, {2, 0.9f}}, m).voxels, 2u);
    EXPECT_EQ(m, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 0, 1, 0, 0}));
}

// A smooth, invertible warp of a few millimetres.
Transform3 smooth_warp(const volume::Grid& g) {
    // Control nodes lie 10 mm apart. B-spline weights add up to one, so no displacement component
    // exceeds its amplitude of 2.5, 2.0 or 1.5 mm.
    auto b = registration::BSplineTransform::make(g, 10.0);
    for (std::size_t k = 0; k < b.nz; ++k)
        for (std::size_t j = 0; j < b.ny; ++j)
            for (std::size_t i = 0; i < b.nx; ++i) {
                // Three components are stored together per node, with x running fastest. Each is a
                // gentle wave over the node indices: the x part changes by at most about 2.5·0.7 =
                // 1.75 mm between neighbouring nodes on y, far less than the 10 mm between them,
                // so the warp does not fold.
                const std::size_t idx = 3 * (i + b.nx * (j + b.ny * k));
                b.coefficients[idx + 0] = 2.5 * std::sin(0.7 * double(j) + 0.3 * double(k));
                b.coefficients[idx + 1] = 2.0 * std::cos(0.5 * double(i) - 0.2 * double(k));
                b.coefficients[idx + 2] = 1.5 * std::sin(0.4 * double(i + j));
            }
    // A small rigid motion is added so that tests using this transform exercise both parts
    // together. The point (24, 24, 16) is the middle of the 48 × 48 × 32 lattices passed in.
    return Transform3::of_rigid(
        registration::RigidTransform::make({0.05, -0.03, 0.08, 1.5, -2.0, 0.5}, g.position(24, 24, 16)),
        registration::Warp(std::move(b)));
}

TEST(Propagate, SphereThroughASmoothWarpIsOffByAtMostOneLayer) {
    const auto src = grid(48, 48, 32, {1, 1, 1.5});
    // Dims, spacing and origin all differ from the source, so nothing can pass by treating an
    // index of one lattice as an index of the other.
    const auto dst = grid(40, 44, 20, {1.2, 1.1, 2.5}, {2, -1, 3});
    const Vec3 c = src.position(24, 23, 15);
    const double r = 10.0;
    const auto t = smooth_warp(src);
    // The source is the moving image, so a destination point goes to the source through map.
    const auto out = run(src, dst, t, false, {subject("Ball", ball(src, c, r))});
    ASSERT_EQ(out.size(), 1u);
    // The reference shape is found without any mask: each destination centre is mapped to the
    // source and tested against the ball itself. The landing instead samples a voxelised ball and
    // ranks occupancies, so the two may disagree at the border but nowhere else.
    std::vector<std::uint8_t> want(dst.voxel_count(), 0);
    for (std::size_t k = 0; k < dst.dims[2]; ++k)
        for (std::size_t j = 0; j < dst.dims[1]; ++j)
            for (std::size_t i = 0; i < dst.dims[0]; ++i)
                if ((t.map(dst.position(double(i), double(j), double(k))) - c).length() <= r)
                    want[(k * dst.dims[1] + j) * dst.dims[0] + i] = 1;
    std::size_t differ = 0;
    const auto& d = dst.dims;
    for (std::size_t k = 0; k < d[2]; ++k)
        for (std::size_t j = 0; j < d[1]; ++j)
            for (std::size_t i = 0; i < d[0]; ++i) {
                const std::size_t idx = (k * d[1] + j) * d[0] + i;
                if (out[0].mask[idx] == want[idx]) continue;
                ++differ;
                // A differing voxel must sit on the analytic boundary: some face neighbour differs.
                bool boundary = false;
                // The offsets are signed, so a neighbour at −1 can be recognised and skipped
                // before the index is turned back to unsigned.
                const long n[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
                for (const auto& o : n) {
                    const long a = long(i) + o[0], b = long(j) + o[1], e = long(k) + o[2];
                    if (a < 0 || b < 0 || e < 0 || a >= long(d[0]) || b >= long(d[1]) || e >= long(d[2])) continue;
                    if (want[(std::size_t(e) * d[1] + std::size_t(b)) * d[0] + std::size_t(a)] != want[idx])
                        boundary = true;
                }
                EXPECT_TRUE(boundary) << i << "," << j << "," << k;
            }
    const std::size_t expected = morphology::count_set(want);
    // Guards against a hollow pass: with an empty reference the loop above would have little to
    // compare. The ball has about 4189 mm³ and a destination voxel 3.3 mm³, so some 1270 voxels
    // are expected.
    EXPECT_GT(expected, 500u);
    EXPECT_LT(double(differ), 0.25 * double(expected));
    // The landing keeps the volume the occupancy aims at.
    EXPECT_NEAR(out[0].volume_after_cm3, out[0].occupancy_cm3,
                1.1 * dst.spacing.x * dst.spacing.y * dst.spacing.z / 1000);
}

TEST(Propagate, IdenticalWithOneAndManyThreads) {
    const auto src = grid(48, 48, 32, {1, 1, 1.5});
    const auto dst = grid(60, 50, 30, {0.9, 1.3, 1.0}, {-3, 2, 1});
    const auto t = smooth_warp(src);
    std::vector<Subject> subjects{subject("A", ball(src, src.position(20, 22, 14), 9)),
                                  subject("B", ball(src, src.position(30, 25, 18), 6))};
    // B goes through the rigid fit and A through the map itself, so both routes are compared
    // across thread counts.
    subjects[1].keep_shape = true;
    for (bool to_moving : {true, false}) {
        const auto one = par::with_threads(1, [&] { return run(src, dst, t, to_moving, subjects); });
        const auto many = par::with_threads(32, [&] { return run(src, dst, t, to_moving, subjects); });
        ASSERT_EQ(one.size(), 2u);
        ASSERT_EQ(many.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(one[i].mask == many[i].mask);
            EXPECT_GT(one[i].landed_voxels, 0u);
            // These doubles are compared exactly. A sum gathered in the order in which threads
            // finish would differ in its last bits and fail here.
            EXPECT_EQ(one[i].occupancy_cm3, many[i].occupancy_cm3);
            // Both sides are optionals: for A both must be empty, for B both must hold the same
            // value.
            EXPECT_EQ(one[i].deformation_left_out_mm, many[i].deformation_left_out_mm);
        }
    }
}

// The source mask's trilinear value at a continuous index, 0 outside the half-cells around the
// lattice's centres, in floats along x, then y, then z.
float trilinear(const std::vector<std::uint8_t>& mask, const std::array<std::size_t, 3>& dims, const Vec3& s) {
    std::array<std::size_t, 3> i0{}, d{};
    std::array<float, 3> f{};
    for (int a = 0; a < 3; ++a) {
        const double top = double(dims[a]) - 1.0;
        // Written with negations so that a NaN coordinate also returns 0. The range is half-open:
        // with 48 voxels, −0.5 is inside and 47.5 is not.
        if (!(s[a] >= -0.5) || !(s[a] < top + 0.5)) return 0.0f;
        // In the outer half-cells the coordinate is pulled back to the nearest centre, so the edge
        // voxel's value holds there instead of fading out.
        const double c = std::clamp(s[a], 0.0, top);
        // An axis with a single voxel keeps step and fraction at 0, so both ends of its
        // interpolation read the same voxel and nothing past the array is touched.
        if (dims[a] < 2) continue;
        // The lower neighbour stops at the second-last voxel so that the upper one exists: with 48
        // voxels, c = 47 gives i0 = 46 and a fraction of 1.
        i0[a] = std::min(std::size_t(c), dims[a] - 2);
        d[a] = 1;
        f[a] = float(c - double(i0[a]));
    }
    const std::size_t row = dims[0] * d[1], slice = dims[0] * dims[1] * d[2];
    const std::size_t b = (i0[2] * dims[1] + i0[1]) * dims[0] + i0[0];
    const auto v = [&](std::size_t at) { return float(mask[at]); };
    // This form has to stay as it is: a·(1 − t) + c·t is equal on paper but rounds differently in
    // floats, and the test that uses it demands equal bits.
    const auto lerp = [](float a, float c, float t) { return a + (c - a) * t; };
    const auto along_x = [&](std::size_t at) { return lerp(v(at), v(at + d[0]), f[0]); };
    return lerp(lerp(along_x(b), along_x(b + row), f[1]), lerp(along_x(b + slice), along_x(b + slice + row), f[1]),
                f[2]);
}

// Every destination voxel visited one by one in index order (the structure's box is the whole
// destination lattice here): the occupancy aimed at, Σ occupancy in that order, is the carry's to
// the bit, and so is the landed count; however the pass is split across the pool.
TEST(Propagate, OccupancyIsTheSumOverTheVoxelsInIndexOrder) {
    const auto src = grid(48, 48, 32, {1, 1, 1.5});
    const auto dst = grid(24, 48, 16, {2, 1, 3}, {0.5, 0, 0.75});  // 2 x 1 x 2 sub-samples a voxel
    const auto t = smooth_warp(src);
    const auto s = subject("A", ball(src, src.position(22, 24, 15), 9));
    const std::array<std::size_t, 3> step{propagate::node_step(2), propagate::node_step(1), propagate::node_step(3)};
    std::array<std::size_t, 3> nodes{};
    // The extra nodes carry the cache past the last voxel: 48 voxels at a step of 3 give 47/3 + 2
    // = 17 nodes, the last at 48. Sub-samples beyond the last centre then still lie between two
    // nodes.
    for (int a = 0; a < 3; ++a) nodes[a] = (dst.dims[a] - 1) / step[a] + 2;
    // The carry under test goes towards the moving image, so a destination point finds its source
    // through unmap. The cache is sampled instead of calling unmap directly, since interpolating
    // between nodes gives slightly different positions and the sums would no longer match.
    const auto cache =
        propagate::MapCache::build(dst, {0, 0, 0}, step, nodes, [&](const Vec3& p) { return t.unmap(p); });
    const auto ox = propagate::sub_sample_offsets(2, 1), oy = propagate::sub_sample_offsets(1, 1),
               oz = propagate::sub_sample_offsets(3, 1.5);
    // Two offsets on x, one on y and two on z make 4 sub-samples, each with a weight of 0.25.
    const float w = 1.0f / float(ox.size() * oy.size() * oz.size());
    double total = 0.0;
    for (std::size_t z = 0; z < dst.dims[2]; ++z)
        for (std::size_t y = 0; y < dst.dims[1]; ++y)
            for (std::size_t x = 0; x < dst.dims[0]; ++x) {
                float acc = 0.0f;
                // Sub-samples are added in floats with z outermost and x innermost. Float addition
                // depends on order, so swapping these loops could change the last bits of the sum.
                for (const double c : oz)
                    for (const double b : oy)
                        for (const double a : ox)
                            acc += trilinear(s.mask, src.dims,
                                             src.index_of(cache.sample(double(x) + a, double(y) + b, double(z) + c)));
                // The float product is formed first and widened afterwards, and the total grows in
                // doubles in index order. Both choices decide the exact bits expected below.
                if (acc * w > 0.0f) total += double(acc * w);
            }
    // Makes sure that the ball really landed, as two empty results would agree as well.
    ASSERT_GT(total, 100.0);
    const double voxel = 2.0 * 1.0 * 3.0 / 1000.0;
    for (const int threads : {1, 7, 32}) {
        const auto out = par::with_threads(threads, [&] { return run(src, dst, t, true, {s}); });
        ASSERT_EQ(out.size(), 1u);
        // The same total is asked for at each thread count, so a carry split over the pool must
        // still add up as one pass in index order does.
        EXPECT_EQ(out[0].occupancy_cm3, total * voxel) << threads << " threads";
        EXPECT_EQ(out[0].landed_voxels, std::size_t(std::round(total)));
    }
}

// One subject landed into the caller's buffer is the list's entry for it, bit for bit; an empty
// subject gives nothing, and a buffer of another size is refused.
TEST(Propagate, IntoTheCallersMaskIsTheListsEntry) {
    const auto src = grid(48, 48, 32, {1, 1, 1.5});
    const auto dst = grid(60, 50, 30, {0.9, 1.3, 1.0}, {-3, 2, 1});
    const auto t = smooth_warp(src);
    std::vector<Subject> subjects{subject("A", ball(src, src.position(20, 22, 14), 9)),
                                  subject("B", ball(src, src.position(30, 25, 18), 6)),
                                  subject("far", ball(src, src.position(-400, 0, 0), 3))};
    subjects[1].keep_shape = true;
    for (bool to_moving : {true, false}) {
        // The third subject has nothing set and yields no entry. It stands last, so the indices of
        // the two remaining entries still match those of subjects.
        const auto list = run(src, dst, t, to_moving, subjects);
        ASSERT_EQ(list.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            std::vector<std::uint8_t> mask(dst.voxel_count(), 0);
            // The result has two layers: the outer one holds an error or a success, the inner one
            // an entry or nothing. Both are checked before the double dereference.
            const auto one = propagate::propagate_into(src, dst, t, to_moving, subjects[i], mask);
            ASSERT_TRUE(one && *one);
            const Propagated& e = **one;
            // The voxels are in the caller's buffer, so the entry's own mask stays empty while its
            // counts and volumes are filled in.
            EXPECT_TRUE(e.mask.empty());
            EXPECT_TRUE(mask == list[i].mask);
            EXPECT_EQ(e.name, list[i].name);
            EXPECT_EQ(e.landed_voxels, list[i].landed_voxels);
            EXPECT_EQ(e.volume_before_cm3, list[i].volume_before_cm3);
            EXPECT_EQ(e.volume_after_cm3, list[i].volume_after_cm3);
            EXPECT_EQ(e.occupancy_cm3, list[i].occupancy_cm3);
            EXPECT_EQ(e.deformation_left_out_mm, list[i].deformation_left_out_mm);
        }
        std::vector<std::uint8_t> mask(dst.voxel_count(), 0);
        // A subject with nothing set is a success without an entry, not an error.
        const auto empty = propagate::propagate_into(src, dst, t, to_moving, subjects[2], mask);
        ASSERT_TRUE(empty);
        EXPECT_FALSE(*empty);
        // One byte short is enough to be refused: the buffer must have exactly one byte per
        // destination voxel.
        std::vector<std::uint8_t> short_mask(dst.voxel_count() - 1, 0);
        const auto refused = propagate::propagate_into(src, dst, t, to_moving, subjects[0], short_mask);
        ASSERT_FALSE(refused);
        EXPECT_EQ(fmt::format("{:#}", refused.error()), "the mask to land in is not of the destination lattice");
    }
}

TEST(Propagate, KeepShapeUnderARigidMapLeavesAlmostNothingOut) {
    const auto g = grid(50, 50, 40, {1, 1, 1.25});
    const auto rigid = registration::RigidTransform::make({0.12, -0.05, 0.2, 3.2, -1.7, 2.4}, g.position(25, 25, 20));
    const auto t = Transform3::of_rigid(rigid);
    auto s = subject("R", ball(g, g.position(22, 26, 18), 8));
    // The two subjects differ only in keep_shape, so any difference in the landing comes from
    // replacing the map by its rigid fit.
    auto kept = s;
    kept.keep_shape = true;
    const auto out = run(g, g, t, true, {s, kept});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].deformation_left_out_mm);
    ASSERT_TRUE(out[1].deformation_left_out_mm);
    EXPECT_LT(*out[1].deformation_left_out_mm, 0.1);
    // The fitted body lands where the map itself lands it.
    std::size_t differ = 0;
    // Voxels are compared one by one, since two landings could have equal counts and still lie in
    // different places. The limit is one in fifty of the landed voxels.
    for (std::size_t i = 0; i < out[0].mask.size(); ++i) differ += out[0].mask[i] != out[1].mask[i];
    EXPECT_LE(differ, out[0].landed_voxels / 50);

    // The fit itself reproduces the map over the structure: backward(forward(p)) = p.
    const propagate::PointMap forward = [&](const Vec3& p) { return t.map(p); };
    // The fit runs backwards, from mapped points to the structure. rigid_apply therefore undoes
    // t.map, and rigid_inverse stands in for it; confusing the two would move a body the wrong
    // way.
    const auto fit = propagate::rigid_fit_over(s.mask, g, forward);
    ASSERT_TRUE(fit);
    EXPECT_LT(fit->residual_mm, 1e-6);
    for (const Vec3 p : {g.position(22, 26, 18), g.position(28, 20, 22), g.position(15, 30, 12)}) {
        EXPECT_LT((registration::rigid_apply(fit->rigid, t.map(p)) - p).length(), 1e-6);
        EXPECT_LT((registration::rigid_inverse(fit->rigid, p) - t.map(p)).length(), 1e-6);
    }
}

TEST(Propagate, RigidFitTakesEveryKthVoxelFromTheFirst) {
    const auto g = grid(100, 100, 1);
    std::vector<std::uint8_t> m(g.voxel_count(), 1);  // 10 000 set voxels: every 3rd, 3334 points
    // The counter is atomic so that the count holds even if the callback is run from several
    // threads.
    std::atomic<int> calls{0};
    const propagate::PointMap forward = [&](const Vec3& p) {
        ++calls;
        return p + Vec3{1, 2, 3};
    };
    const auto fit = propagate::rigid_fit_over(m, g, forward);
    ASSERT_TRUE(fit);
    EXPECT_EQ(calls.load(), 3334);
    // The callback adds (1, 2, 3) and the fit leads back, so its translation is the negative. The
    // points all lie in one plane, which still fixes the rigid motion.
    EXPECT_NEAR(fit->rigid.translation.x, -1, 1e-9);
    EXPECT_NEAR(fit->rigid.translation.z, -3, 1e-9);
    // A mask with nothing set gives no points to fit, and one of 5 bytes does not belong to the
    // lattice of 10 000 voxels; both return nothing.
    EXPECT_FALSE(propagate::rigid_fit_over(std::vector<std::uint8_t>(g.voxel_count(), 0), g, forward));
    EXPECT_FALSE(propagate::rigid_fit_over(std::vector<std::uint8_t>(5, 1), g, forward));
}

TEST(Propagate, ProgressTextsAndSkippedSubjects) {
    const auto g = grid(30, 30, 20);
    Recorder rec;
    std::vector<Subject> subjects{subject("A", ball(g, g.position(15, 15, 10), 5)), subject("B", {1, 1, 1}),
                                  subject("C", std::vector<std::uint8_t>(g.voxel_count(), 0))};
    auto out = propagate::propagate(g, g, Transform3::identity(), true, subjects, rec);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);  // B has the wrong length, C nothing set: no entries
    EXPECT_EQ((*out)[0].name, "A");
    // The fraction is the subject's index over the full count, with skipped subjects included, so
    // the numbering matches the list the caller passed in. The floats are compared exactly, hence
    // the divisions in float here.
    const std::vector<std::pair<std::string, float>> want{{"Propagating A (1/3)", 0.0f},
                                                          {"Propagating B (2/3)", 1.0f / 3.0f},
                                                          {"Propagating C (3/3)", 2.0f / 3.0f},
                                                          {"done", 1.0f}};
    EXPECT_EQ(rec.reports, want);

    rec.reports.clear();
    // A list whose subjects are all skipped succeeds with no entries and still ends with \"done\";
    // an empty list, tested next, is an error.
    auto none = propagate::propagate(g, g, Transform3::identity(), true, {subjects[1], subjects[2]}, rec);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(rec.reports.back(), (std::pair<std::string, float>{"done", 1.0f}));

    auto empty = propagate::propagate(g, g, Transform3::identity(), true, {}, rec);
    ASSERT_FALSE(empty);
    EXPECT_EQ(fmt::format("{:#}", empty.error()), "nothing selected to propagate");

    // A cancel request during the first subject takes effect at the second.
    Recorder cancel;
    // The first subject is reported and carried through. The request is then seen before the
    // second is reported, which leaves exactly one report, and no partial list is returned.
    cancel.cancel_after = 1;
    auto c = propagate::propagate(g, g, Transform3::identity(), true, {subjects[0], subjects[0]}, cancel);
    ASSERT_FALSE(c);
    EXPECT_EQ(fmt::format("{:#}", c.error()), "cancelled");
    EXPECT_EQ(c.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(cancel.reports.size(), 1u);
}

TEST(Propagate, StructureCarriedOutsideTheDestinationLandsNothing) {
    const auto g = grid(30, 30, 20);
    const auto mask = ball(g, g.position(15, 15, 10), 4);
    // A shift of 500 mm leaves the 30 mm lattice entirely. Unlike a subject with nothing set, this
    // one keeps its entry, with its source volume and a full-length mask of zeros, so a caller can
    // tell that the structure was lost on the way.
    const auto out = run(g, g, translation({500, 0, 0}), true, {subject("Far", mask)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].landed_voxels, 0u);
    EXPECT_EQ(out[0].volume_after_cm3, 0.0);
    EXPECT_EQ(out[0].occupancy_cm3, 0.0);
    EXPECT_DOUBLE_EQ(out[0].volume_before_cm3, double(morphology::count_set(mask)) / 1000.0);
    EXPECT_EQ(out[0].mask.size(), g.voxel_count());
    EXPECT_EQ(morphology::count_set(out[0].mask), 0u);
}

TEST(Propagate, CoarserDestinationKeepsTheVolume) {
    // Twice as coarse on x: two sub-samples per voxel; the landed volume follows the source's.
    const auto src = grid(60, 40, 30);
    const auto dst = grid(30, 40, 30, {2, 1, 1});
    const auto mask = ball(src, src.position(30, 20, 15), 8);
    const auto out = run(src, dst, Transform3::identity(), true, {subject("S", mask)});
    ASSERT_EQ(out.size(), 1u);
    // The fixed 0.002 cm³ is one destination voxel of 2 mm³, to which 1 % of the source volume is
    // added.
    EXPECT_NEAR(out[0].volume_after_cm3, out[0].volume_before_cm3, 0.002 + 0.01 * out[0].volume_before_cm3);
}

TEST(Propagate, StructureOnTheTopSliceKeepsItsVolumeUnderAShift) {
    // A box that fills the last slices of the lattice: each top-slice voxel owns the half-cell
    // above its centre, so an in-plane shift keeps the top slice and the whole volume.
    const auto g = grid(32, 30, 16, {1, 1, 2.5});
    std::vector<std::uint8_t> mask(g.voxel_count(), 0);
    // The box covers slices 10 to 15 with 13 columns and 12 rows in each, so 156 voxels lie in the
    // top slice.
    for (std::size_t k = 10; k < 16; ++k)
        for (std::size_t j = 8; j < 20; ++j)
            for (std::size_t i = 9; i < 22; ++i) mask[(k * 30 + j) * 32 + i] = 1;
    // The shifts cover less than one voxel, more than one, an exact half, where two neighbours
    // tie, and none at all. z stays 0, since a move along it would push the box off the lattice.
    for (const Vec3 t : {Vec3{0.4, -0.3, 0}, Vec3{-1.35, 0.45, 0}, Vec3{2.5, 0, 0}, Vec3{0, 0, 0}}) {
        const auto out = run(g, g, translation(t), true, {subject("Top", mask)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NEAR(out[0].volume_after_cm3, out[0].volume_before_cm3, 0.01 * out[0].volume_before_cm3)
            << t.x << "," << t.y;
        std::size_t top = 0;
        // The sum starts at the first voxel of slice 15 and runs to the end of the array. The
        // margin of 13 allows one row of the box to come or go.
        for (std::size_t i = 15 * 30 * 32; i < g.voxel_count(); ++i) top += out[0].mask[i];
        EXPECT_NEAR(double(top), 13.0 * 12.0, 13.0) << "the top slice is kept: " << t.x << "," << t.y;
    }
}

TEST(MapCache, StepsOffsetsAndSampling) {
    // The step is counted in voxels and keeps nodes about 3 mm apart: 3 voxels of 1 mm, 6 of 0.5
    // mm. It does not fall below 1, even for 10 mm voxels.
    EXPECT_EQ(propagate::node_step(1.0), 3u);
    EXPECT_EQ(propagate::node_step(2.5), 1u);
    EXPECT_EQ(propagate::node_step(0.5), 6u);
    EXPECT_EQ(propagate::node_step(10.0), 1u);
    struct Off {
        double d, s;
        std::vector<double> want;
    };
    // d is the destination spacing and s the source's. A voxel is cut into equal parts, each
    // sampled at its middle, in fractions of the voxel: a ratio of 2 gives ±0.25. A finer
    // destination keeps its centre alone, and a ratio of 9 still gives 4 parts, which bounds the
    // work per voxel.
    for (const Off& o : {Off{1, 1, {0}}, Off{0.5, 1, {0}}, Off{2, 1, {-0.25, 0.25}}, Off{3, 1, {-1.0 / 3, 0, 1.0 / 3}},
                         Off{3.5, 1, {-0.375, -0.125, 0.125, 0.375}}, Off{9, 1, {-0.375, -0.125, 0.125, 0.375}}}) {
        const auto got = propagate::sub_sample_offsets(o.d, o.s);
        ASSERT_EQ(got.size(), o.want.size()) << o.d;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], o.want[i], 1e-15);
    }
    const auto g = grid(20, 20, 20, {1, 1, 1}, {5, 6, 7});
    // A box with hi = lo + 1 and step 3 has 2 nodes, at lo and lo + 3.
    const auto c = propagate::MapCache::build(g, {4, 4, 4}, {3, 3, 3}, {(5 - 4) / 3 + 2, 2, 2},
                                              [](const Vec3& p) { return Vec3{p.x * p.x, p.y, -p.z}; });
    ASSERT_EQ(c.points.size(), 8u);
    // The function sees millimetres, not indices: the origin of 5 puts voxel 4 at 9, and 9² = 81.
    EXPECT_EQ(c.points[0].x, 81.0);   // voxel 4 at x = 9 mm
    EXPECT_EQ(c.points[1].x, 144.0);  // voxel 7 at x = 12 mm
    const Vec3 at_node = c.sample(7, 4, 7);
    EXPECT_EQ(at_node.x, 144.0);
    EXPECT_EQ(at_node.z, -14.0);
    // Between nodes the cached values are blended linearly: 112.5 halfway, where the function
    // itself would give 10.5² = 110.25. The squared coordinate is there to tell the two apart.
    EXPECT_DOUBLE_EQ(c.sample(5.5, 4, 4).x, (81.0 + 144.0) / 2);
    EXPECT_EQ(c.sample(1, 4, 4).x, 81.0);  // below lo: the first node
}

TEST(Finish, ClosingAndFilling) {
    const auto g = grid(30, 30, 30);
    auto entry_of = [&](std::vector<std::uint8_t> m) {
        Propagated p;
        // Voxels are counted before the mask is moved away. The 7 and 8 are markers: finishing
        // must update the landed count and volume but leave the source volume and the occupancy
        // alone.
        p.landed_voxels = morphology::count_set(m);
        p.volume_after_cm3 = double(p.landed_voxels) / 1000;
        p.volume_before_cm3 = 7;
        p.occupancy_cm3 = 8;
        p.mask = std::move(m);
        return p;
    };
    Recorder rec;
    // Nothing to do, or nothing landed: untouched.
    auto lone = std::vector<std::uint8_t>(g.voxel_count(), 0);
    lone[(15 * 30 + 15) * 30 + 15] = 1;
    auto e = entry_of(lone);
    propagate::Finish{0.0, false}.apply(e, g, rec);
    EXPECT_EQ(e.mask, lone);
    auto zero = entry_of(std::vector<std::uint8_t>(g.voxel_count(), 0));
    // The landed count is 0 here, so even a requested filling is skipped, and no progress is
    // reported.
    zero.landed_voxels = 0;
    propagate::Finish{0.0, true}.apply(zero, g, rec);
    EXPECT_EQ(morphology::count_set(zero.mask), 0u);
    EXPECT_TRUE(rec.reports.empty());

    // Filling alone turns a hollow shell into a solid.
    auto solid = ball(g, g.position(15, 15, 15), 8);
    auto inner = ball(g, g.position(15, 15, 15), 6);
    std::vector<std::uint8_t> shell(solid.size());
    // The shell is about 2 mm thick and closed all round, so the cavity has no way out and counts
    // as a hole.
    for (std::size_t i = 0; i < shell.size(); ++i) shell[i] = solid[i] && !inner[i];
    auto s = entry_of(shell);
    propagate::Finish{0.0, true}.apply(s, g, rec);
    EXPECT_EQ(s.mask, solid);
    EXPECT_EQ(s.landed_voxels, morphology::count_set(solid));
    EXPECT_DOUBLE_EQ(s.volume_after_cm3, double(s.landed_voxels) / 1000);
    EXPECT_EQ(s.volume_before_cm3, 7);
    EXPECT_EQ(s.occupancy_cm3, 8);
    EXPECT_EQ(rec.reports, (std::vector<std::pair<std::string, float>>{{"Filling", 0.0f}}));

    // close 4 mm on 1 mm voxels: with filling an isolated voxel stays alone; without, it grows to
    // the voxels within 2 mm.
    rec.reports.clear();
    auto both = entry_of(lone);
    // Both steps run, closing first. Filling is then reported at 0.4 instead of the 0.0 it has
    // when it runs alone.
    propagate::Finish{4.0, true}.apply(both, g, rec);
    EXPECT_EQ(both.mask, lone);
    EXPECT_EQ(rec.reports, (std::vector<std::pair<std::string, float>>{{"Closing gaps", 0.0f}, {"Filling", 0.4f}}));
    // The sink only appends, so it is cleared before each run whose reports are compared.
    rec.reports.clear();
    auto grown = entry_of(lone);
    propagate::Finish{4.0, false}.apply(grown, g, rec);
    EXPECT_EQ(grown.mask, ball(g, g.position(15, 15, 15), 2.0));
    EXPECT_EQ(grown.landed_voxels, morphology::count_set(grown.mask));
    EXPECT_EQ(rec.reports, (std::vector<std::pair<std::string, float>>{{"Closing gaps", 0.0f}}));

    // Two bars 2 voxels apart join under a closing radius of 2 mm, and no landed voxel is lost.
    std::vector<std::uint8_t> two(g.voxel_count(), 0);
    for (std::size_t k = 13; k < 18; ++k)
        for (std::size_t j = 13; j < 18; ++j)
            for (std::size_t i = 6; i < 20; ++i)
                if (i < 12 || i > 13) two[(k * 30 + j) * 30 + i] = 1;
    auto joined = entry_of(two);
    propagate::Finish{2.0, true}.apply(joined, g, rec);
    for (std::size_t i = 6; i < 20; ++i) EXPECT_EQ(joined.mask[(15 * 30 + 15) * 30 + i], 1) << i;
    // Each voxel of the input is looked up again, because a closing may only add to a landing,
    // including at the corners of the bars.
    for (std::size_t i = 0; i < two.size(); ++i) {
        if (two[i]) {
            ASSERT_EQ(joined.mask[i], 1);
        }
    }
}

// A landing that does not look like its source says so, checked without the truth: empty, under
// half or over twice the source; nothing between, or for a source of no volume.
TEST(Propagate, ALandingUnlikeItsSourceWarns) {
    struct Case {
        double before, after;
        std::size_t voxels;
        const char* warning;  // nullptr: none
    };
    // 6.4 of 53.3 is 12 %, and 21 of 10 is 210 %. Exactly half and exactly double stay silent, so
    // both limits are strict, and a source of zero volume has no ratio to judge. A voxel count of
    // 0 selects the \"landed empty\" text.
    const Case cases[] = {
        {53.3, 0.0, 0,
         "'GTV' landed empty: 53.30 cm³ mapped to no destination voxel - the registration probably "
         "does not align the images; nothing was added"},
        {53.3, 6.4, 80,
         "'GTV' landed with 12 % of its source volume (53.30 cm³ ▶ 6.40 cm³) - check the registration "
         "and the landed structure"},
        {10.0, 21.0, 900,
         "'GTV' landed with 210 % of its source volume (10.00 cm³ ▶ 21.00 cm³) - check the "
         "registration and the landed structure"},
        {10.0, 5.0, 400, nullptr},
        {10.0, 20.0, 800, nullptr},
        {0.0, 0.0, 0, nullptr},
    };
    for (const auto& c : cases) {
        Propagated p;
        p.name = "GTV";
        p.volume_before_cm3 = c.before;
        p.volume_after_cm3 = c.after;
        p.landed_voxels = c.voxels;
        const auto w = p.warning();
        if (c.warning)
            EXPECT_EQ(w, std::optional<std::string>(c.warning)) << c.before << " " << c.after;
        else
            EXPECT_FALSE(w) << *w;
    }
}

}  // namespace
}  // namespace qrv
